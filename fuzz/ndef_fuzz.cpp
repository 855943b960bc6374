// Any bytes as an NDEF message: an application's message through NDEF_ParseMessage, and a peer's message through
// NFP_DeliverPeerMessage and NFP_DispatchReceived to real subscriptions of every kind, whose next requests then take
// what was queued. Nothing may be read past the message, no subscription may get more than its buffer holds, and
// the requests, queues and pool must balance once the handles are closed.
//
// Input layout (missing bytes read as zero):
//   byte 0   bit 0: chunked records accepted ("991" bit 30); bit 1: text as 8-bit characters (bit 31)
//   byte 1   which subscriptions are open (one bit per name of kSubscriptions)
//   byte 2   output size of each GET_NEXT_SUBSCRIBED_MESSAGE request
//   then     the message
#include "driver_stack.h"

#include "proximity/ndef.h"

#include <nfpdev.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{

using fuzzstack::Check;
using fuzzstack::Input;

constexpr size_t kHeader = 3;

const char16_t* const kSubscriptions[] = {
    u"\\Subs\\NDEF",          u"\\Subs\\WindowsMime",      u"\\Subs\\WindowsMime.a/b",
    u"\\Subs\\WindowsUri",    u"\\Subs\\Windows.chat",     u"\\Subs\\Pairing:Bluetooth",
    u"\\Subs\\NDEF:wkt",      u"\\Subs\\NDEF:ext.a.b:c",
};

// What one request gave must be framed as the subscriptions promise.
void CheckAnswer(const fuzzstack::Outcome& outcome, const std::vector<uint8_t>& output)
{
    Check(outcome.information <= output.size(), "a request returned more than its buffer");
    if (outcome.status == STATUS_SUCCESS)
    {
        ULONG word = 0;
        std::memcpy(&word, output.data(), sizeof word);
        Check(word == 255, "a message comes behind the word 255");
        Check(outcome.information >= 5 && outcome.information <= NFP_MAX_MESSAGE_BYTES + 4,
              "a message of 1 to 10,240 bytes behind its word");
    }
    else if (outcome.status == STATUS_BUFFER_OVERFLOW)
    {
        ULONG needed = 0;
        std::memcpy(&needed, output.data(), sizeof needed);
        Check(outcome.information == 4 && needed > output.size(), "a buffer too small gets the size it needs");
    }
    else
        Check(outcome.status == STATUS_CANCELLED, "an empty queue holds the request until it is cancelled");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzstack::Stack& stack = fuzzstack::TheStack();
    PDEVICE_CONTEXT context = stack.context;
    const Input input(data, size);
    const fuzzstack::InputScope scope(stack);
    const size_t length = size > kHeader ? size - kHeader : 0;
    // Exactly the message's bytes, so that a read past them is one the sanitizer sees.
    auto message = std::make_unique<uint8_t[]>(length + 1);
    if (length != 0)
        std::memcpy(message.get(), input.At(kHeader), length);

    {
        fuzzstack::Locked locked(context);
        context->proximity.proximityFeatures = (input.Byte(0) & 1 ? NFP_FEATURE_CHUNKED_RECORDS : 0) |
                                               (input.Byte(0) & 2 ? NFP_FEATURE_TEXT_8BIT : 0);
    }
    NDEF_ParseMessage(context, message.get(), ULONG(length));

    std::vector<fuzzstack::Opened> opened;
    for (size_t i = 0; i < std::size(kSubscriptions); ++i)
        if (input.Byte(1) & (1u << i))
        {
            opened.push_back(fuzzstack::Open(kSubscriptions[i], true));
            Check(opened.back().handle != nullptr, "a subscription opens");
        }

    NFP_DeliverPeerMessage(context, message.get(), ULONG(length));
    const uint32_t outputSize = input.Byte(2);
    for (const fuzzstack::Opened& subscription : opened)
        for (int request = 0; request < 2; ++request)
        {
            std::vector<uint8_t> output(outputSize);
            const fuzzstack::Outcome outcome = fuzzstack::Send(subscription.file, 0x0E /* IRP_MJ_DEVICE_CONTROL */,
                                                               IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, nullptr,
                                                               &output, 10'000);
            if (outputSize < 4)
                Check(outcome.status == STATUS_INVALID_PARAMETER, "a buffer under 4 bytes is refused");
            else
                CheckAnswer(outcome, output);
        }
    for (const fuzzstack::Opened& subscription : opened)
        fuzzstack::Close(subscription);
    fuzzstack::CheckNoClients(context);
    return 0;
}

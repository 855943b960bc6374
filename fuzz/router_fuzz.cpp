// The request router sees every I/O control, read and write an application sends, on every kind of handle. No code,
// size or content may crash the driver, leave a request hanging after it was cancelled, report more bytes than the
// buffer holds, or keep anything of the handle once it is closed.
//
// Input layout (missing bytes read as zero, so every input is a request):
//   byte 0     bits 0-2: handle kind (modulo 5: control, ordinary, no-name, publication, subscription)
//              bits 3-4: 1 a read, 2 a write after the I/O control
//              bits 5-7: which proximity name a publication or subscription opens
//   byte 1     bit 0 clear: the code is one of the driver's own families, chosen by bits 1-2 and the code word;
//              bit 0 set: the code word is the code
//   bytes 2-5  code word, little-endian
//   bytes 6-7  input length modulo 1,025
//   bytes 8-9  output length (and read length) modulo 1,025
//   bytes 10-  input bytes, cut or zero-filled to the input length (also what a write sends)
#include "driver_stack.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

constexpr uint32_t kLongestBuffer = 1024;
// How long a request may stay pending before it is cancelled, in virtual time: long enough for any answer of the
// reader chip, so that only requests that wait for an event (a card, a message) are cancelled.
constexpr int64_t kPatience = 2LL * 10000000;

const char16_t* const kPublications[] = {
    u"\\Pubs\\Windows.x",
    u"\\Pubs\\Windows:WriteTag.x",
    u"\\Pubs\\WindowsUri",
    u"\\Pubs\\WindowsUri:WriteTag",
    u"\\Pubs\\WindowsMime.text/plain",
    u"\\Pubs\\LaunchApp:WriteTag",
    u"\\Pubs\\NDEF",
    u"\\Pubs\\NDEF:WriteTag",
};
const char16_t* const kSubscriptions[] = {
    u"\\Subs\\Windows.x",     u"\\Subs\\WindowsUri",     u"\\Subs\\WindowsMime.text/plain",
    u"\\Subs\\DeviceArrived", u"\\Subs\\DeviceDeparted", u"\\Subs\\WriteableTag",
    u"\\Subs\\NDEF",          u"\\Subs\\NDEF:wkt.U",
};

std::u16string HandleName(uint8_t selector)
{
    const unsigned proximityName = selector >> 5;
    switch ((selector & 7) % 5)
    {
        case 0: return u"\\+ioctl";
        case 1: return u"\\" + std::u16string(1, static_cast<char16_t>(u'0' + fuzzstack::kUnitNumber));
        case 2: return u"";
        case 3: return kPublications[proximityName];
        default: return kSubscriptions[proximityName];
    }
}

// The driver's own code families: its private codes (client and control), the lower driver's vendor range in any
// transfer method, the smart-card codes in any function, and the proximity codes.
uint32_t CodeOf(uint8_t selector, uint32_t word)
{
    if (selector & 1)
        return word;
    switch ((selector >> 1) & 3)
    {
        case 0: return 0x2221C0 + 4 * (word % 106);
        case 1: return 0x222800 + 4 * (word & 0xFF) + ((word >> 8) & 3);
        case 2: return 0x310000 + ((word & 0xFFF) << 2);
        default: return 0x510040 + 4 * (word % 18);
    }
}

void CheckTransfer(const char* what, const fuzzstack::Outcome& outcome, size_t room)
{
    if (outcome.status == STATUS_PENDING)
        Fail(std::string(what) + " ended as pending");
    if (!NT_ERROR(outcome.status) && outcome.information > room)
        Fail(std::string(what) + " reported " + std::to_string(outcome.information) + " bytes for a buffer of " +
             std::to_string(room));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzstack::Stack& stack = fuzzstack::TheStack();
    const Input input(data, size);
    const uint8_t handleSelector = input.Byte(0);
    const uint32_t code = CodeOf(input.Byte(1), input.Word32(2));
    const uint32_t inputLength = input.Word16(6) % (kLongestBuffer + 1);
    const uint32_t outputLength = input.Word16(8) % (kLongestBuffer + 1);
    const unsigned transfer = (handleSelector >> 3) & 3;

    const fuzzstack::Balance before = fuzzstack::TakeBalance();
    const fuzzstack::Opened opened = fuzzstack::Open(HandleName(handleSelector), true);
    if (opened.handle != nullptr)
    {
        // Exactly sized buffers, so that the sanitizer sees any access past what the application gave.
        std::vector<uint8_t> in = input.Bytes(10, inputLength);
        std::vector<uint8_t> out(outputLength, 0xA5);
        CheckTransfer("the I/O control",
                      fuzzstack::Send(opened.file, IRP_MJ_DEVICE_CONTROL, code, &in, &out, kPatience), out.size());
        if (transfer == 1)
        {
            std::vector<uint8_t> buffer(outputLength, 0xA5);
            CheckTransfer("the read", fuzzstack::Send(opened.file, IRP_MJ_READ, 0, nullptr, &buffer, kPatience),
                          buffer.size());
        }
        else if (transfer == 2)
        {
            std::vector<uint8_t> written = input.Bytes(10, inputLength);
            CheckTransfer("the write", fuzzstack::Send(opened.file, IRP_MJ_WRITE, 0, &written, nullptr, kPatience),
                          written.size());
        }
        fuzzstack::CheckClientTable(stack.context);
        fuzzstack::Close(opened);
    }
    fuzzstack::CheckNoClients(stack.context);
    fuzzstack::CheckBalance(before);
    stack.reader->ClearRequests();
    return 0;
}

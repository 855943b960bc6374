// The request router sees every I/O control, read and write an application sends, on every kind of handle. No code,
// size or content may crash the driver, leave a request hanging after it was cancelled, report more bytes than the
// buffer holds, or keep anything of the handle once it is closed. One handle carries several requests of an input,
// while the polling thread runs and cards come and go, so a request meets the state earlier ones left: a session
// opened, a setting written, the reader locked, a card found.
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
//   then       up to 7 more requests on the same handle, each laid out as bytes 0-9 and its input bytes, where
//              bits 0-2 of its byte 0 change the field first: 1 an ISO-DEP card arrives, 2 a Mifare Classic 1K,
//              3 a Qantor card, 4 the card leaves, else no change
#include "driver_stack.h"

#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/qantor_card.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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
constexpr size_t kMostRequests = 8;
// How long the driver is given to notice that the input's card has left, in virtual time.
constexpr int64_t kGoneStep = 10LL * 10000; // 10 ms
constexpr int kGoneSteps = 500;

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

// The field the input's requests meet: empty at first, one card at a time.
class Field
{
  public:
    explicit Field(fuzzstack::Stack& stack) : stack_(stack), field_(std::make_shared<sim::rf::CardField>())
    {
        stack_.reader->Chip().SetRfField(field_);
    }
    // The next input starts with no card the driver still takes for current: it notices the card gone at its next
    // presence check.
    ~Field()
    {
        field_->RemoveAll();
        for (int step = 0; step < kGoneSteps && HasCurrentCard(); ++step)
            machine::Sleep100ns(kGoneStep);
    }
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    void Change(uint8_t selector)
    {
        std::shared_ptr<sim::rf::Card> card;
        switch (selector & 7)
        {
            case 1: {
                auto application = std::make_shared<sim::rf::CardApplication>();
                application->AddDirectory({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}, 0x1000);
                application->AddFile(0x1001, sim::rf::Pattern(64), 0x1000);
                card = sim::rf::MakeIsoDepCard({0x08, 0x11, 0x22, 0x33}, application);
                break;
            }
            case 2:
                card = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                                    sim::rf::Bytes{0x04, 0xA1, 0xB2, 0xC3});
                break;
            case 3: card = std::make_shared<sim::rf::QantorCard>(sim::rf::QantorConfig{}); break;
            case 4: field_->RemoveAll(); return;
            default: return;
        }
        field_->RemoveAll();
        field_->Place(card);
    }

  private:
    bool HasCurrentCard() const
    {
        fuzzstack::Locked locked(stack_.context);
        return stack_.context->worker.currentCard.technology != 0;
    }

    fuzzstack::Stack& stack_;
    std::shared_ptr<sim::rf::CardField> field_;
};

// One request of the input from `at` on: the I/O control, then the read or write its header asks for. Returns where
// the next request starts.
size_t RunRequest(const Input& input, size_t at, const fuzzstack::Opened& opened)
{
    const uint32_t code = CodeOf(input.Byte(at + 1), input.Word32(at + 2));
    const uint32_t inputLength = input.Word16(at + 6) % (kLongestBuffer + 1);
    const uint32_t outputLength = input.Word16(at + 8) % (kLongestBuffer + 1);
    const unsigned transfer = (input.Byte(at) >> 3) & 3;
    // Exactly sized buffers, so that the sanitizer sees any access past what the application gave.
    std::vector<uint8_t> in = input.Bytes(at + 10, inputLength);
    std::vector<uint8_t> out(outputLength, 0xA5);
    CheckTransfer("the I/O control", fuzzstack::Send(opened.file, IRP_MJ_DEVICE_CONTROL, code, &in, &out, kPatience),
                  out.size());
    if (transfer == 1)
    {
        std::vector<uint8_t> buffer(outputLength, 0xA5);
        CheckTransfer("the read", fuzzstack::Send(opened.file, IRP_MJ_READ, 0, nullptr, &buffer, kPatience),
                      buffer.size());
    }
    else if (transfer == 2)
    {
        std::vector<uint8_t> written = input.Bytes(at + 10, inputLength);
        CheckTransfer("the write", fuzzstack::Send(opened.file, IRP_MJ_WRITE, 0, &written, nullptr, kPatience),
                      written.size());
    }
    return at + 10 + inputLength;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzstack::Stack& stack = fuzzstack::TheStack();
    const fuzzstack::InputScope scope(stack);
    const Input input(data, size);
    Field field(stack);
    const fuzzstack::Opened opened = fuzzstack::Open(HandleName(input.Byte(0)), true);
    if (opened.handle != nullptr)
    {
        size_t at = 0;
        for (size_t request = 0; request < kMostRequests && (request == 0 || at < size); ++request)
        {
            if (request > 0)
                field.Change(input.Byte(at));
            at = RunRequest(input, at, opened);
            fuzzstack::CheckClientTable(stack.context);
        }
        fuzzstack::Close(opened);
    }
    fuzzstack::CheckNoClients(stack.context);
    return 0;
}

// Any command APDU, with any reply buffer, for any kind of current card: whatever the class, instruction and length
// fields say, the dispatcher must not crash, write past the reply buffer or report more bytes than it holds, and a
// pseudo-APDU it accepts must end in a status word. The card on the field answers every frame with the same bytes,
// so APDUs that go to the card meet answers of any shape.
//
// Input layout (missing bytes read as zero):
//   byte 0     technology (modulo 6)
//   byte 1     subtype
//   byte 2     bit 0: ISO-DEP capable; bit 1: NFC-DEP active; bit 2: NFC-DEP capable; bit 3: Mifare emulation;
//              bit 4: APDUs may go to an NFC-DEP target; bit 5: the card stays silent
//   byte 3     bits 0-1: reader owner (1 another client, 2 the smart-card client, else none);
//              bits 2-3: the card's reported state
//   bytes 4-5  reply size, little-endian, modulo 0x2C01 (the largest reply any caller offers)
//   byte 6     APDU length (modulo 256; an APDU runs at most to the end of the input)
//   then       the APDU, then the card's answer to every frame
#include "driver_stack.h"

#include "card/card_exchange.h"
#include "card/target_info.h"
#include "core/worker.h"
#include "pcsc/pcsc_apdu.h"
#include "sim/chip/rf_field.h"

#include <km/interlocked.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

constexpr size_t kLargestReply = 0x2C00;

class AnsweringCard : public sim::RfField
{
  public:
    explicit AnsweringCard(std::vector<uint8_t> answer) : answer_(std::move(answer)) {}

    std::optional<sim::RfReply> Exchange(const sim::RfRequest& request) override
    {
        static_cast<void>(request);
        sim::RfReply reply;
        reply.data = answer_;
        reply.duration = 1000;
        return reply;
    }

  private:
    std::vector<uint8_t> answer_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fuzzer is the reader's only user.
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const uint8_t cardFlags = input.Byte(2);
    const uint8_t readerState = input.Byte(3);
    const size_t replySize = (size_t(input.Byte(4)) | size_t(input.Byte(5)) << 8) % (kLargestReply + 1);
    const size_t apduStart = 7;
    const size_t apduLength = std::min<size_t>(input.Byte(6), size > apduStart ? size - apduStart : 0);
    const std::vector<uint8_t> apdu(input.At(apduStart), input.At(apduStart + apduLength));
    const std::vector<uint8_t> answer(input.At(apduStart + apduLength), input.At(size));

    std::shared_ptr<sim::RfField> card;
    if ((cardFlags & 0x20) == 0)
        card = std::make_shared<AnsweringCard>(answer);
    stack.reader->Chip().SetRfField(card);

    PTARGET_INFO record = &device->worker.currentCard;
    *record = TARGET_INFO{};
    record->ulDetectSerial = 1;
    record->technology = CARD_TECHNOLOGY(input.Byte(0) % 6);
    record->identity.ucSubtype = input.Byte(1);
    record->bIsoDepCapable = cardFlags & 0x01;
    record->bNfcDepActive = (cardFlags >> 1) & 0x01;
    record->bNfcDepCapable = (cardFlags >> 2) & 0x01;
    record->bMifareEmulation = (cardFlags >> 3) & 0x01;
    record->ucFsdi = 8;
    record->ulFwtMs = 5;
    const ULONG optionsB = ReadULongNoFence(&device->config.cardOptionsB);
    WriteULongNoFence(&device->config.cardOptionsB, (cardFlags & 0x10) != 0 ? (optionsB | CARD_B_APDU_TO_NFC_DEP)
                                                                            : (optionsB & ~CARD_B_APDU_TO_NFC_DEP));

    CLIENT_RECORD other{};
    CLIENT_RECORD smartcard{};
    smartcard.smartcardClient = 1;
    const uint8_t owner = readerState & 0x03;
    device->worker.ownerClient = owner == 1 ? &other : owner == 2 ? &smartcard : nullptr;
    WriteNoFence(&device->worker.cardReported, LONG((readerState >> 2) & 0x03));

    const auto [status, replyLength, reply] = fuzzstack::DispatchGuarded(device, record, apdu, replySize);
    if (!apdu.empty() && apdu[0] == 0xFF && replySize >= 2)
    {
        // Every pseudo-APDU that gets past the argument checks is answered with a status word.
        if ((NT_SUCCESS(status) || status == STATUS_INVALID_DEVICE_STATE) && replyLength < 2)
            Fail("a pseudo-APDU answered without a status word");
        if (status == STATUS_INVALID_DEVICE_STATE &&
            (replyLength != 2 || reply[0] != 0x69 || reply[1] != 0x85 || owner != 1))
            Fail("a busy answer other than 69 85 for a reader owned by another client");
    }
    if (!NT_SUCCESS(status) && status != STATUS_INVALID_DEVICE_STATE && replyLength != 0 &&
        (apdu.empty() || apdu[0] == 0xFF))
        Fail("a refused pseudo-APDU left a reply");

    device->worker.ownerClient = nullptr;
    WriteNoFence(&device->worker.cardReported, 0);
    WriteULongNoFence(&device->config.cardOptionsB, optionsB);
    *record = TARGET_INFO{};
    return 0;
}

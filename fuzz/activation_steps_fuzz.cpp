// The single activation steps of the reader-control pseudo-APDUs (INS 96 and 98) against a hostile card: a run of
// steps with any P1, P2, data and Le, in any order, on a card that answers each frame with anything or nothing. A
// step may fail; it must not crash, write past the reply buffer, report more than it holds, answer without a
// status word or leave a record field past its size.
//
// Input layout (missing bytes read as zero):
//   byte 0     bit 0: the current card is Type B (else Type A); bit 1: ISO-DEP capable
//   byte 1     number of steps (at most 16)
//   then       each step: instruction bit (bit 0: 98, else 96), P1, P2, reply size (modulo 300), Lc (modulo 17),
//              Lc data bytes, Le
//   then       the card's answers, each: a control byte (bits 6-7 silence and receive error, bits 0-2 the valid
//              bits of the last byte), a length (modulo 65) and that many bytes
#include "driver_stack.h"

#include "card/target_info.h"
#include "pcsc/pcsc_apdu.h"

#include <km/interlocked.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

constexpr size_t kMostSteps = 16;
// Sixteen steps of four attempts, each a few frames (anticollision and select over three levels), or an ISO-DEP
// exchange with its recoveries.
constexpr size_t kMostExchanges = 4096;

struct Step
{
    std::vector<uint8_t> apdu;
    size_t replySize;
};

// Reads one step at `at` and moves past it.
Step ReadStep(const Input& input, size_t* at)
{
    const uint8_t instruction = (input.Byte(*at) & 1) != 0 ? 0x98 : 0x96;
    const size_t replySize = input.Word16(*at + 3) % 300;
    const size_t lc = input.Byte(*at + 5) % 17;
    Step step{{0xFF, instruction, input.Byte(*at + 1), input.Byte(*at + 2)}, replySize};
    if (lc != 0)
    {
        step.apdu.push_back(uint8_t(lc));
        const std::vector<uint8_t> data = input.Bytes(*at + 6, lc);
        step.apdu.insert(step.apdu.end(), data.begin(), data.end());
    }
    step.apdu.push_back(input.Byte(*at + 6 + lc));
    *at += 7 + lc;
    return step;
}

// The record fields a step that succeeded wrote (the identity area is one union: a step of the other technology
// writes over what the last one left).
void CheckRecord(const TARGET_INFO& record, const Step& step, bool succeeded)
{
    const uint8_t p1 = step.apdu[2];
    const bool activationStep = step.apdu[1] == 0x96 && (p1 & 0x80) == 0;
    const bool typeB = (p1 & 0x10) != 0;
    if (succeeded && activationStep && !typeB && (p1 & 0x0F) == 4 &&
        (record.identity.typeA.ucUidLength < 4 || record.identity.typeA.ucUidLength > CARD_MAX_UID_LENGTH))
        Fail("a UID length no card has");
    if (succeeded && activationStep && typeB && (p1 & 0x0F) == 5 &&
        record.identity.typeB.ucAttribAnswerLength > CARD_MAX_ATTRIB_ANSWER)
        Fail("an ATTRIB answer length past the record's field");
    if (record.ucCascadeLevel > 3)
        Fail("a cascade level that does not exist");
}

void RunStep(PDEVICE_CONTEXT device, PTARGET_INFO record, const Step& step)
{
    const auto [status, replyLength, reply] = fuzzstack::DispatchGuarded(device, record, step.apdu, step.replySize);
    if (step.replySize >= 2 && NT_SUCCESS(status) && replyLength < 2)
        Fail("a step answered without a status word");
    const bool succeeded = NT_SUCCESS(status) && replyLength >= 2 &&
                           (reply[replyLength - 2] == 0x90 || reply[replyLength - 2] == 0x62);
    CheckRecord(*record, step, succeeded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fuzzer is the reader's only user.
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const uint8_t card = input.Byte(0);

    std::vector<Step> steps;
    size_t at = 2;
    for (size_t i = 0; i < std::min<size_t>(input.Byte(1), kMostSteps) && at < size; ++i)
        steps.push_back(ReadStep(input, &at));
    fuzzstack::PlaceHostileCard(stack, fuzzstack::ReadAnswers(input, at), kMostExchanges, 0x01);

    PTARGET_INFO record = &device->worker.currentCard;
    *record = TARGET_INFO{};
    record->ulDetectSerial = 1;
    record->technology = (card & 0x01) != 0 ? TECHNOLOGY_TYPE_B : TECHNOLOGY_TYPE_A;
    record->bIsoDepCapable = (card >> 1) & 0x01;
    record->ucFsdi = 8;
    record->ulFwtMs = 5;
    WriteNoFence(&device->worker.cardReported, 1);

    for (const Step& step : steps)
        RunStep(device, record, step);

    WriteNoFence(&device->worker.cardReported, 0);
    *record = TARGET_INFO{};
    return 0;
}

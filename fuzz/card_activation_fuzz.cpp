// A hostile card of any technology the driver activates: whatever the reader sends, the card answers with the next
// answer of the input, of any length and content, or not at all, with any RF status. The activation may fail; it
// must not crash or hang, and a record it reports found must hold what a record may hold: no length past its field,
// the stage of a finished activation, a subtype of the technology. The presence check, the warm reset and the release
// then run on what was found.
//
// Input layout (missing bytes read as zero):
//   byte 0     technology: 1 Type A, 2 Type B, 3 Picopass, 5 Type 1 (by its value modulo 4, 0 standing for 5)
//   byte 1     option word A, low byte; byte 2: its second byte; byte 3 bit 0: the poll mode is detect-then-complete
//   then       card answers, each: a status byte, a length byte (modulo 257), that many bytes. Status bits 0-3 go
//              into the RF status word (0x08 the collision), bit 6: silent.
#include "driver_stack.h"

#include "card/card.h"
#include "card/card_records.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

// A Type B request is tried 17 times; every other step a few times at most.
constexpr size_t kMostExchanges = 256;
// An answer's status byte: bits 0-3 its RF status word, bit 6 silence (as the hostile card's timing byte has it).
constexpr uint8_t kRfStatusBits = 0x0F;
constexpr uint8_t kSilent = 0x40;

ULONG TechnologyOf(uint8_t byte)
{
    const ULONG pick = byte % 4;
    return pick == 0 ? TECHNOLOGY_TYPE1 : pick;
}

// What any found record may hold.
void CheckRecord(const TARGET_INFO& record, ULONG technology)
{
    if (record.lStage != CARD_STAGE_READY)
        Fail("a found card at a stage other than ready");
    const CARD_SUBTYPE subtype = record.identity.ucSubtype;
    switch (technology)
    {
        case TECHNOLOGY_TYPE_B:
            if (!CARD_IsTypeBSubtype(subtype) || record.identity.typeB.Atqb[0] != 0x50)
                Fail("a Type B record without a Type B subtype or ATQB");
            if (record.identity.typeB.ucAttribAnswerLength > CARD_MAX_ATTRIB_ANSWER)
                Fail("an ATTRIB answer length past its field");
            break;
        case TECHNOLOGY_PICOPASS:
            if (!CARD_IsPicopassSubtype(subtype) || record.identity.picopass.ucConfigurationState > 2)
                Fail("a Picopass record out of its ranges");
            break;
        default:
            if (record.identity.typeA.ucUidLength > CARD_MAX_UID_LENGTH ||
                record.identity.typeA.ucAtsLength > CARD_MAX_ATS_LENGTH)
                Fail("a Type A record length past its field");
            if (CARD_IsType1Subtype(subtype) && record.identity.typeA.ucUidLength != 7)
                Fail("a Type 1 tag without its 7-byte UID");
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fuzzer is the reader's only user.
    fuzzstack::Stack& stack = fuzzstack::TheStackAlone();
    PDEVICE_CONTEXT device = stack.context;
    const Input input(data, size);
    const ULONG technology = TechnologyOf(input.Byte(0));

    std::vector<fuzzstack::HostileCard::Answer> answers;
    for (size_t at = 4; at < size && answers.size() < 64;)
    {
        const uint8_t status = input.Byte(at);
        fuzzstack::HostileCard::Answer answer;
        answer.timing = status & kSilent;
        answer.rfStatus = status & kRfStatusBits;
        const size_t length = input.Byte(at + 1) % 257;
        for (size_t i = 0; i < length; ++i)
            answer.data.push_back(input.Byte(at + 2 + i));
        at += 2 + length;
        answers.push_back(std::move(answer));
    }
    auto hostile = std::make_shared<fuzzstack::HostileCard>(std::move(answers), kMostExchanges, 0);
    stack.reader->Chip().SetRfField(hostile);
    const ULONG savedA = device->config.cardOptionsA;
    device->config.cardOptionsA = input.Byte(1) | ULONG(input.Byte(2)) << 8;

    TARGET_INFO record{};
    NTSTATUS status;
    if ((input.Byte(3) & 1) != 0)
    {
        status = CARD_PollTechnology(device, technology, 0, &record, nullptr, POLL_MODE_DETECT);
        if (NT_SUCCESS(status))
            status = CARD_PollTechnology(device, technology, record.lTxBitRate, &record, nullptr, POLL_MODE_COMPLETE);
    }
    else
        status = CARD_PollTechnology(device, technology, 0, &record, nullptr, POLL_MODE_ACTIVATE);
    if (NT_SUCCESS(status))
    {
        // A Type 1 tag may answer the Type A request, and then it is a Type A card.
        CheckRecord(record, CARD_IsType1Subtype(record.identity.ucSubtype) ? TECHNOLOGY_TYPE1 : technology);
        hostile->Forget();
        CARD_CheckPresence(device, &record, nullptr);
        hostile->Forget();
        CARD_ResetTarget(device, &record, nullptr);
        hostile->Forget();
        CARD_Release(device, &record, nullptr);
        if (record.lStage != CARD_STAGE_RELEASED)
            Fail("a released card not at the released stage");
    }
    device->config.cardOptionsA = savedA;
    stack.reader->Chip().SetRfField(nullptr);
    return 0;
}

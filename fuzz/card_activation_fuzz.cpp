// A hostile card of any technology the driver activates: whatever the reader sends, the card answers with the next
// answer of the input, of any length and content, or not at all, with any RF status. The activation (ATQA,
// anticollision, SAK, ATS and PPS of Type A; ATQB and ATTRIB; the Picopass and Type 1 steps) may fail; it must not
// crash or hang, and a record it reports found must hold what a record may hold: no length past its field, the stage
// of a finished activation, a subtype of the technology. Presence checks, the warm reset and the release then run on
// what was found, or on a card of any subtype found before the input, so that presence answers are reached without
// an activation first.
//
// Input layout (missing bytes read as zero):
//   byte 0     technology: 1 Type A, 2 Type B, 3 Picopass, 5 Type 1 (by its value modulo 4, 0 standing for 5)
//   byte 1     option word A, low byte; byte 2: its second byte
//   byte 3     bit 0: the poll mode is detect-then-complete; bit 1: no activation, a card found before (its subtype
//              chosen by bits 2-7 among the technology's)
//   then       card answers, each: a status byte, a length byte (modulo 257), that many bytes. Status bits 0-3 go
//              into the RF status word (0x08 the collision), bit 6: silent.
#include "driver_stack.h"

#include "card/card.h"
#include "card/card_records.h"
#include "sim/chip/rf_field.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// Presence checks after the activation: a card is checked again and again while it stays.
constexpr int kPresenceChecks = 3;

// A record as an activation of the technology leaves it, of one of the technology's subtypes.
TARGET_INFO FoundBefore(ULONG technology, uint8_t selector)
{
    static const CARD_SUBTYPE kTypeA[] = {
        CARD_SUBTYPE_MIFARE_1K,          CARD_SUBTYPE_MIFARE_4K,      CARD_SUBTYPE_MIFARE_MINI,
        CARD_SUBTYPE_ULTRALIGHT,         CARD_SUBTYPE_ULTRALIGHT_C,   CARD_SUBTYPE_MIFARE_PLUS_2K_SL1,
        CARD_SUBTYPE_MIFARE_PLUS_4K_SL2, CARD_SUBTYPE_TYPE_A_NFC_DEP, CARD_SUBTYPE_TYPE_A_UNKNOWN,
        CARD_SUBTYPE_TYPE_A_ISO_DEP,     CARD_SUBTYPE_DESFIRE,        CARD_SUBTYPE_MIFARE_PLUS,
    };
    TARGET_INFO record{};
    record.ulDetectSerial = 1;
    record.technology = technology;
    record.lTxBitRate = CARD_RATE_106;
    record.lRxBitRate = CARD_RATE_106;
    record.lStage = CARD_STAGE_READY;
    record.ucFsdi = 8;
    record.ulFwtMs = 5;
    CARD_IDENTITY_AREA& identity = record.identity;
    switch (technology)
    {
        case TECHNOLOGY_TYPE_B: {
            const bool isoDep = (selector & 1) != 0;
            identity.ucSubtype = isoDep ? CARD_SUBTYPE_TYPE_B_ISO_DEP : CARD_SUBTYPE_TYPE_B;
            const UCHAR atqb[CARD_ATQB_LENGTH] = {
                0x50, 0x5A, 0x11, 0x22, 0x33, 0, 0, 0, 0, 0x00, UCHAR(isoDep ? 0x81 : 0x80), 0x71};
            std::copy(std::begin(atqb), std::end(atqb), identity.typeB.Atqb);
            record.bIsoDepCapable = isoDep;
            break;
        }
        case TECHNOLOGY_PICOPASS:
            identity.ucSubtype = UCHAR(CARD_SUBTYPE_PICOPASS_2K +
                                       selector % (CARD_SUBTYPE_PICOPASS_32KS_8X2_8X2 - CARD_SUBTYPE_PICOPASS_2K + 1));
            for (UCHAR i = 0; i < CARD_PICOPASS_CSN_LENGTH; ++i)
                identity.picopass.CsnSelect[i] = identity.picopass.CsnIdentify[i] = UCHAR(0x10 + i);
            break;
        case TECHNOLOGY_TYPE1:
            identity.ucSubtype = UCHAR(CARD_SUBTYPE_TYPE1_TAG + selector % 5);
            identity.typeA.ucUidLength = 7;
            for (UCHAR i = 0; i < 7; ++i)
                identity.typeA.Uid[i] = UCHAR(0x31 + i);
            break;
        default: {
            identity.ucSubtype = kTypeA[selector % std::size(kTypeA)];
            identity.typeA.ucUidLength =
                identity.ucSubtype == CARD_SUBTYPE_ULTRALIGHT || identity.ucSubtype == CARD_SUBTYPE_ULTRALIGHT_C ? 7
                                                                                                                 : 4;
            for (UCHAR i = 0; i < identity.typeA.ucUidLength; ++i)
                identity.typeA.Uid[i] = UCHAR(0x04 + 0x11 * i);
            const bool isoDep = CARD_IsTypeAIsoDepSubtype(identity.ucSubtype);
            const bool nfcDep = identity.ucSubtype == CARD_SUBTYPE_TYPE_A_NFC_DEP;
            identity.typeA.ucSak = isoDep ? 0x20 : nfcDep ? 0x40 : 0x08;
            record.bIsoDepCapable = isoDep;
            record.bNfcDepCapable = nfcDep;
            if (isoDep)
            {
                const UCHAR ats[] = {0x05, 0x78, 0x80, 0x70, 0x02};
                identity.typeA.ucAtsLength = sizeof ats;
                std::copy(std::begin(ats), std::end(ats), identity.typeA.Ats);
            }
            break;
        }
    }
    return record;
}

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
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const ULONG technology = TechnologyOf(input.Byte(0));

    std::vector<fuzzstack::HostileCard::Answer> answers;
    for (size_t at = 4; at < size && answers.size() < 64;)
    {
        const uint8_t status = input.Byte(at);
        const size_t length = input.Byte(at + 1) % 257;
        // Every answer comes at once, silent or with the RF status the input gives.
        answers.push_back({input.Bytes(at + 2, length), uint8_t(status & kSilent), 8, uint32_t(status & kRfStatusBits)});
        at += 2 + length;
    }
    const auto hostile = fuzzstack::PlaceHostileCard(stack, std::move(answers), kMostExchanges, 0);
    const ULONG savedA = device->config.cardOptionsA;
    device->config.cardOptionsA = input.Byte(1) | ULONG(input.Byte(2)) << 8;

    TARGET_INFO record{};
    NTSTATUS status;
    if ((input.Byte(3) & 2) != 0)
    {
        record = FoundBefore(technology, input.Byte(3) >> 2);
        status = STATUS_SUCCESS;
    }
    else if ((input.Byte(3) & 1) != 0)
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
        for (int check = 0; check < kPresenceChecks; ++check)
        {
            hostile->Forget();
            CARD_CheckPresence(device, &record, nullptr);
        }
        hostile->Forget();
        CARD_ResetTarget(device, &record, nullptr);
        hostile->Forget();
        CARD_Release(device, &record, nullptr);
        if (record.lStage != CARD_STAGE_RELEASED)
            Fail("a released card not at the released stage");
    }
    device->config.cardOptionsA = savedA;
    return 0;
}

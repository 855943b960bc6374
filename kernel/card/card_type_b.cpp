/*
 * Brings a Type B card from request to active protocol, wakes it again later, halts it and packs
 * its poll result. Activation stores the ATQB in the target record, derives the timing, frame size
 * and CID from it, then sends ATTRIB and keeps the answer and the rates. Nearly every later step
 * works from that record: re-activation repeats the request with the stored AFI and PARAM bits,
 * and accepts the card only if its new answers match the stored ones. The record must therefore
 * hold a complete ATQB before anything but the request runs on it.
 */
#include "card/card_type_b.h"

#include "card/card_activation.h"
#include "card/card_frames.h"
#include "card/card_tag_probe.h"
#include "card/card_type_a.h"
#include "card/isodep_context.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "core/util.h"

namespace
{

// ATQB bytes behind its first byte: the PUPI, the application data, then the protocol info.
constexpr ULONG kPupiAt = 1;
// The fields follow each other without gaps: start byte at 0, PUPI at 1 to 4, application data at
// 5 to 8, protocol info from 9. Three protocol bytes give an ATQB of 12 bytes, four give the
// extended one of 13.
constexpr ULONG kApplicationDataAt = 5;
constexpr ULONG kProtocolAt = 9; // bit rates, then frame size and protocol type, FWI and options, SFGI (extended)
constexpr ULONG kApplicationDataSize = 4;
constexpr ULONG kProtocolSize = 3;
constexpr ULONG kExtendedProtocolSize = 4;

constexpr UCHAR kProtocolIsoDep = 0x01; // protocol byte 2: the card follows ISO/IEC 14443-4
constexpr UCHAR kProtocolCid = 0x01;    // protocol byte 3: the card takes a CID
constexpr UCHAR kProtocolTypeNibble = 0x0F;
// 15 is a reserved value in both timing nibbles. ReadProtocolInfo replaces it with 4 for the FWI
// and with 0 for the SFGI, so it never enters the time calculation.
constexpr UCHAR kFwiUndefined = 15;
constexpr UCHAR kFwiForUndefined = 4;
constexpr UCHAR kSfgiUndefined = 15;

constexpr ULONG kAttribMinimumTimeoutMs = 1000;
constexpr ULONG kWakeTimeoutMs = 10;
constexpr ULONG kAfiNone = 0;
constexpr ULONG kAfiMax = 0xFF;
// Slot codes as they stand in PARAM, where the slot count is 2 to the power of the code: 0 gives
// one slot, 2 gives four.
constexpr UCHAR kOneSlot = 0;
constexpr UCHAR kFourSlots = 2;

CARD_IDENTITY_TYPE_B& TypeB(PTARGET_INFO record)
{
    return record->identity.typeB;
}

const CARD_IDENTITY_TYPE_B& TypeB(const TARGET_INFO* record)
{
    return record->identity.typeB;
}

// Points into the record's own ATQB, so a PUPI replaced by a re-activation is what the next halt
// or ATTRIB addresses.
const UCHAR* Pupi(const TARGET_INFO* record)
{
    return TypeB(record).Atqb + kPupiAt;
}

// number counts from 1 as in the standard's tables: 1 reads index 9, 4 reads index 12. Number 4
// exists only in an extended ATQB, so test bExtendedAtqb before asking for it.
UCHAR ProtocolByte(const TARGET_INFO* record, ULONG number)
{
    return TypeB(record).Atqb[kProtocolAt + number - 1];
}

// TypeBReqAFI: 0xFFFFFFFF means none, and so does any value that is no AFI byte; none goes on the air as 0.
UCHAR ConfiguredAfi(PDEVICE_CONTEXT device)
{
    const ULONG afi = device->config.typeBReqAfi;
    return static_cast<UCHAR>(afi > kAfiMax ? kAfiNone : afi);
}

// The PARAM of the driver's own request.
UCHAR OwnRequestParam(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    const ULONG a = device->config.cardOptionsA;
    UCHAR param = (a & CARD_A_USE_WAKE_UP) != 0 ? CARD_TYPE_B_PARAM_WAKE_UP : 0;
    // Both further bits change how the answer has to be read: the extended bit allows a 13-byte
    // ATQB, and the full-type bit makes ProtocolTypeParam return the whole nibble. The wake-up bit
    // above does not depend on the client.
    if (CARD_FullActivationFor(client))
    {
        if ((a & CARD_A_TYPE_B_EXTENDED) != 0)
            param |= CARD_TYPE_B_PARAM_EXTENDED;
        if ((a & CARD_A_TYPE_B_FULL_TYPE) != 0)
            param |= CARD_TYPE_B_PARAM_FULL_TYPE;
    }
    return param;
}

// Collision or reception flags, or silence after a first answer that was no clean one: another try may separate
// the cards.
bool WorthRetrying(ULONG rfStatus, ULONG attempt)
{
    constexpr ULONG kReceptionFlags = 0x0F;
    // Silence on attempt 0 means no card is there and ends the polling quickly. Silence on attempt
    // 1 or later follows an answer that carried reception flags, so a card is probably still in
    // the field.
    return (rfStatus & kReceptionFlags) != 0 || (rfStatus == CARD_RF_STATUS_NO_ANSWER && attempt > 0);
}

// The request (with its retries) into the record's ATQB; STATUS_NO_MEDIA unless a well-formed ATQB came last.
// Collision flags on the last answer are not tested again: its ATQB is taken as it is.
NTSTATUS RequestCard(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client)
{
    CARD_IDENTITY_TYPE_B& identity = TypeB(record);
    UCHAR afi = ConfiguredAfi(device);
    UCHAR param = OwnRequestParam(device, client);
    ULONG retries = CARD_TYPE_B_REQUEST_RETRIES;
    if (request != nullptr)
    {
        // A caller's request is two bytes, AFI then PARAM. It goes out exactly once and unchanged,
        // because with no retries the loop ends before the slot count is widened.
        afi = request[0];
        param = request[1];
        retries = 0;
    }

    NTSTATUS status = STATUS_NO_MEDIA;
    ULONG length = 0;
    for (ULONG attempt = 0;; ++attempt)
    {
        // Cleared on every pass, so that bytes of an earlier collided answer cannot mix with a
        // shorter later one.
        RtlZeroMemory(identity.Atqb, sizeof identity.Atqb);
        ULONG rfStatus = 0;
        status = CARD_TypeBRequestFrame(device, afi, param, identity.Atqb, &length, nullptr, &rfStatus, 0);
        // These two errors end the request at once as an absent card. A timeout goes on to the
        // retry test, and any other failure reaches the caller as it is.
        if (status == STATUS_DATA_ERROR || status == STATUS_SMARTCARD_IO_ERROR)
            return STATUS_NO_MEDIA;
        if (!NT_SUCCESS(status) && status != STATUS_IO_TIMEOUT)
            return status;
        if (attempt >= retries || !WorthRetrying(rfStatus, attempt))
            break;
        // One slot was too few: the cards get four to spread over.
        if ((param & CARD_TYPE_B_PARAM_SLOT_CODE) == kOneSlot)
            param |= kFourSlots;
    }
    // A timeout on the last attempt also ends here. The length is tested along with the start byte
    // because the readers of the protocol info index the ATQB without checks of their own.
    if (!NT_SUCCESS(status) || (length != CARD_ATQB_LENGTH && length != CARD_ATQB_EXTENDED_LENGTH) ||
        identity.Atqb[0] != CARD_TYPE_B_ATQB_START)
        return STATUS_NO_MEDIA;
    identity.bExtendedAtqb = length == CARD_ATQB_EXTENDED_LENGTH;
    // The AFI and PARAM that drew this answer, including a slot code raised during the retries.
    // CARD_TypeBWakeAttrib needs them to ask for the same kind of ATQB again.
    identity.ucAfi = afi;
    identity.ucParam = param;
    return STATUS_SUCCESS;
}

// FSCI, FWI and FWT, SFGT, and the ISO-DEP and CID flags from the ATQB's protocol info.
VOID ReadProtocolInfo(PTARGET_INFO record)
{
    // Example: a frame byte of 0x81 gives FSCI 8 and an ISO-DEP card; a timing byte of 0x71 gives
    // FWI 7 and CID support. With 0xF1 the FWI would be 4 instead of 15.
    const UCHAR frame = ProtocolByte(record, 2);
    const UCHAR timing = ProtocolByte(record, 3);
    record->ucFsci = frame >> 4;
    const UCHAR fwi = timing >> 4;
    record->ucFwi = fwi == kFwiUndefined ? kFwiForUndefined : fwi;
    record->ulFwtMs = CARD_WaitTimeMs(CARD_FWT_BASE_US, record->ucFwi);
    // Stays 0 for a plain ATQB, which has no SFGI, so WaitStartupGuardTime has nothing to wait
    // for.
    record->ulSfgtMs = 0;
    if (TypeB(record).bExtendedAtqb)
    {
        UCHAR sfgi = ProtocolByte(record, 4) >> 4;
        if (sfgi == kSfgiUndefined)
            sfgi = 0;
        record->ulSfgtMs = CARD_WaitTimeMs(CARD_SFGT_BASE_US, sfgi);
    }
    record->bIsoDepCapable = (frame & kProtocolIsoDep) != 0;
    record->bCidSupported = (timing & kProtocolCid) != 0;
}

// The CID and FSDI the card gets in ATTRIB.
VOID ChooseIsoDepParameters(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    const CARD_SESSION_CHOICE session = CARD_GetSessionChoice(device);
    // A card without CID support gets CID 0. The flag comes from ReadProtocolInfo, which therefore
    // has to run first.
    record->ucCid = record->bCidSupported ? CARD_ChooseCid(device, session.cidSet, session.cid) : 0;
    if (!session.keepFsdi)
        record->ucFsdi = CARD_DEFAULT_FSDI;
}

// Param 3: the protocol type the reader takes on, its full nibble only when the request said the reader reads it.
UCHAR ProtocolTypeParam(const TARGET_INFO* record)
{
    const UCHAR type = ProtocolByte(record, 2) & kProtocolTypeNibble;
    // For a type nibble of 5 the result is 5 when the request carried the full-type bit, otherwise
    // only its lowest bit, 1.
    return (TypeB(record).ucParam & CARD_TYPE_B_PARAM_FULL_TYPE) != 0 ? type : type & kProtocolIsoDep;
}

ULONG AttribTimeoutMs(const TARGET_INFO* record)
{
    // The card's own FWT counts only above the floor of 1000 ms: an FWT of 5 ms waits up to 1000,
    // one of 2000 ms waits up to 2000.
    return record->ulFwtMs > kAttribMinimumTimeoutMs ? record->ulFwtMs : kAttribMinimumTimeoutMs;
}

// After its ATTRIB answer a card may need this time before it can take the next frame. Times up to
// CARD_SFGT_WAIT_ABOVE_MS are not waited for separately.
VOID WaitStartupGuardTime(const TARGET_INFO* record)
{
    if (record->ulSfgtMs > CARD_SFGT_WAIT_ABOVE_MS)
        UTIL_DelayMs(record->ulSfgtMs);
}

VOID KeepAttribAnswer(PTARGET_INFO record, ULONG length, BOOLEAN cut)
{
    TypeB(record).ucAttribAnswerLength = static_cast<UCHAR>(length);
    record->bAttribAnswerCut = cut;
}

// Caller-supplied parameters fix the rates themselves. Without them the rates come from the card's
// capability byte, limited by what the reader can do.
NTSTATUS Attrib(PDEVICE_CONTEXT device, PTARGET_INFO record, const CARD_TYPE_B_ATTRIB_PARAMS* parameters)
{
    if (parameters != nullptr)
        return CARD_TypeBAttribWithData(device, record, parameters);
    LONG send = CARD_RATE_106;
    LONG receive = CARD_RATE_106;
    CARD_PickBitRateCodes(device, TECHNOLOGY_TYPE_B, ProtocolByte(record, 1), &send, &receive);
    return CARD_TypeBAttrib(device, record, send, receive);
}

// Whether the card that answered the re-activation is the one of the record: the ATQB but for the PUPI, and the
// ATTRIB answer. A changed PUPI is left to the caller.
bool SameCard(const TARGET_INFO* record, const UCHAR* atqb, ULONG atqbLength, const UCHAR* attrib, ULONG attribLength)
{
    const CARD_IDENTITY_TYPE_B& identity = TypeB(record);
    const bool extended = atqbLength == CARD_ATQB_EXTENDED_LENGTH;
    // The comparison starts at the application data and runs on through the protocol info: 4 + 3 =
    // 7 bytes for a plain ATQB, 4 + 4 = 8 for an extended one. It is used only after the length
    // has proved to be one of the two and of the same kind as the stored one.
    const ULONG compared = kApplicationDataSize + (extended ? kExtendedProtocolSize : kProtocolSize);
    return (atqbLength == CARD_ATQB_LENGTH || extended) && extended == (identity.bExtendedAtqb != 0) &&
           atqb[0] == identity.Atqb[0] &&
           RtlCompareMemory(atqb + kApplicationDataAt, identity.Atqb + kApplicationDataAt, compared) == compared &&
           attribLength == identity.ucAttribAnswerLength &&
           RtlCompareMemory(attrib, identity.AttribAnswer, attribLength) == attribLength;
}

// The number is kept in the record and, if there is one, in the ISO-DEP context; both must restart
// together or the two would disagree about the next block.
VOID ResetBlockNumbers(PTARGET_INFO record)
{
    record->ucBlockNumber = 0;
    if (record->pIsoDepContext != nullptr)
        record->pIsoDepContext->blockNumber = 0;
}

} // namespace

NTSTATUS CARD_ActivateTypeB(PDEVICE_CONTEXT device, const UCHAR* request,
                            const CARD_TYPE_B_ATTRIB_PARAMS* attribParameters, PTARGET_INFO record,
                            PCLIENT_RECORD client, POLL_MODE mode)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;

    CHIP_LoadProtocolDefaults(device, TECHNOLOGY_TYPE_B);
    // This comes before the request, and CARD_ReadChipRates takes up the chip's rates only after
    // it.
    if ((device->config.cardOptionsB & CARD_B_MAX_RATE_FIRST) != 0)
    {
        const LONG maxRate = static_cast<LONG>(CHIP_GetMaxBitRate(device, TECHNOLOGY_TYPE_B));
        CHIP_SetRfTechnology(device, maxRate, maxRate);
    }

    // POLL_MODE_COMPLETE continues from a record that an earlier detection filled. Clearing it or
    // asking again would lose the ATQB and PARAM that the steps below read.
    if (mode != POLL_MODE_COMPLETE)
    {
        RtlZeroMemory(record, sizeof *record);
        record->lStage = CARD_STAGE_STARTED;
        const NTSTATUS status = RequestCard(device, request, record, client);
        if (!NT_SUCCESS(status))
            return status;
        record->lStage = CARD_STAGE_REQUESTED;
    }

    record->technology = TECHNOLOGY_TYPE_B;
    CARD_ReadChipRates(device, record);
    // Detection ends before ATTRIB: the card has only answered the request, the stage stays at
    // CARD_STAGE_REQUESTED, and no protocol info has been read yet.
    if (mode == POLL_MODE_DETECT)
    {
        record->identity.ucSubtype = CARD_DETECTED_TYPE_B;
        return STATUS_SUCCESS;
    }

    record->lStage = CARD_STAGE_SELECTED;
    record->ulDetectSerial = CARD_NextDetectSerial(device);
    // The order matters: the CID choice needs the CID flag read here, and ATTRIB then needs the
    // CID, the FSDI and the FWT.
    ReadProtocolInfo(record);
    ChooseIsoDepParameters(device, record);

    record->lStage = CARD_STAGE_PROTOCOL;
    // If ATTRIB fails, the record stays at CARD_STAGE_PROTOCOL, which shows how far the activation
    // got.
    const NTSTATUS status = Attrib(device, record, attribParameters);
    if (!NT_SUCCESS(status))
        return CARD_NoCardAsNoMedia(status);
    WaitStartupGuardTime(record);

    record->lStage = CARD_STAGE_PROTOCOL_ACTIVE;
    record->identity.ucSubtype = CARD_IdentifyTypeB(record);
    CARD_ProbeTagTypeAtActivation(device, record, client);
    record->lStage = CARD_STAGE_READY;
    return STATUS_SUCCESS;
}

// Relies on bIsoDepCapable alone, so the answer is meaningful only after ReadProtocolInfo has run
// on the record.
UCHAR CARD_IdentifyTypeB(const TARGET_INFO* record)
{
    if (record == nullptr)
        return CARD_SUBTYPE_UNKNOWN;
    return record->bIsoDepCapable ? CARD_SUBTYPE_TYPE_B_ISO_DEP : CARD_SUBTYPE_TYPE_B;
}

// Sends ATTRIB with the record's PUPI, CID and FSDI and the given rate codes. The answer length,
// the cut flag and both rates change only on success, though the answer buffer is handed to the
// exchange directly.
NTSTATUS CARD_TypeBAttrib(PDEVICE_CONTEXT device, PTARGET_INFO record, LONG sendRate, LONG receiveRate)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    CARD_IDENTITY_TYPE_B& identity = TypeB(record);
    ULONG length = 0;
    BOOLEAN cut = FALSE;
    const NTSTATUS status =
        CARD_TypeBSendAttribRates(device, Pupi(record), record->ucCid, record->ucFsdi, ProtocolTypeParam(record),
                                  sendRate, receiveRate, identity.AttribAnswer, &length, &cut, AttribTimeoutMs(record));
    if (!NT_SUCCESS(status))
        return status;
    KeepAttribAnswer(record, length, cut);
    record->lTxBitRate = sendRate;
    record->lRxBitRate = receiveRate;
    return status;
}

NTSTATUS CARD_TypeBAttribWithData(PDEVICE_CONTEXT device, PTARGET_INFO record,
                                  const CARD_TYPE_B_ATTRIB_PARAMS* parameters)
{
    if (device == nullptr || record == nullptr || parameters == nullptr)
        return STATUS_INVALID_PARAMETER;
    CARD_IDENTITY_TYPE_B& identity = TypeB(record);
    ULONG length = 0;
    BOOLEAN cut = FALSE;
    const NTSTATUS status =
        CARD_TypeBSendAttrib(device, Pupi(record), parameters->params, parameters->infLength, parameters->inf,
                             identity.AttribAnswer, &length, &cut, AttribTimeoutMs(record));
    if (!NT_SUCCESS(status))
        return status;
    KeepAttribAnswer(record, length, cut);
    // The second parameter byte holds the rates as indexes, and adding 1 turns them into rate
    // codes. For 0x90, bits 4 and 5 give 1, so the send code is 2 (212 kbit/s); bits 6 and 7 give
    // 2, so the receive code is 3 (424 kbit/s).
    const UCHAR rates = parameters->params[1];
    record->lTxBitRate = ((rates >> 4) & 0x3) + 1;
    record->lRxBitRate = (rates >> 6) + 1;
    // The card answers at the rates it was given from now on: the chip follows it.
    CHIP_SetRfTechnology(device, record->lTxBitRate, record->lRxBitRate);
    return status;
}

// Wakes the card of the record and repeats its ATTRIB, after a deselect, a halt or a field-off.
// The answers land in local buffers first, so the stored ones stay intact for the comparison.
NTSTATUS CARD_TypeBReactivate(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG kind, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr ||
        (kind != CARD_TYPE_B_REACTIVATE_IN_PLACE && kind != CARD_TYPE_B_REACTIVATE_AFTER_RF &&
         kind != CARD_TYPE_B_REACTIVATE_SAME_PUPI))
        return STATUS_INVALID_PARAMETER;

    if (kind == CARD_TYPE_B_REACTIVATE_AFTER_RF)
    {
        const NTSTATUS status = CHIP_SetRfField(device, FALSE, CARD_RF_OFF_SETTLE_MS, client);
        if (!NT_SUCCESS(status))
            return status;
    }
    // A deselected card is halted already; one that would not be deselected starts over at block 0.
    bool deselected = false;
    if (record->bIsoDepCapable)
    {
        // With the field switched off the card has lost its protocol state, so there is nothing to
        // deselect.
        if (kind != CARD_TYPE_B_REACTIVATE_AFTER_RF)
            deselected = NT_SUCCESS(CARD_IsoDepDeselect(device, record, client));
        if (!deselected)
            ResetBlockNumbers(record);
    }

    // A woken card starts at 106 kbit/s. Only the chip is set back; the record keeps the
    // negotiated rates, and CARD_TypeBWakeAttrib asks for them again in ATTRIB.
    CHIP_SetRfTechnology(device, CARD_RATE_106, CARD_RATE_106);
    UCHAR atqb[CARD_ATQB_EXTENDED_LENGTH] = {};
    ULONG atqbLength = 0;
    UCHAR attrib[CARD_MAX_ATTRIB_ANSWER] = {};
    ULONG attribLength = 0;
    // A halt is needed only if the card may still be active: not after a field-off, and not after
    // a successful deselect, which already halted it.
    const BOOLEAN haltFirst = kind != CARD_TYPE_B_REACTIVATE_AFTER_RF && !deselected;
    const NTSTATUS status =
        CARD_TypeBWakeAttrib(device, record, haltFirst, atqb, &atqbLength, attrib, &attribLength, kWakeTimeoutMs);
    // Done before the status is tested, so a mode stage is left even when the wake-up failed.
    if (CARD_IsModeStage(record->lStage))
        record->lStage = CARD_STAGE_READY;
    if (!NT_SUCCESS(status))
        return status;

    // Equal protocol info also means that the FSCI, the times and the flags derived from it at
    // activation still hold, so they are not read again.
    if (!SameCard(record, atqb, atqbLength, attrib, attribLength))
        return STATUS_DATA_ERROR;
    // RtlCompareMemory returns the number of leading bytes that match, so anything below the full
    // length means a different PUPI.
    if (RtlCompareMemory(atqb + kPupiAt, Pupi(record), CARD_PUPI_LENGTH) != CARD_PUPI_LENGTH)
    {
        if (kind == CARD_TYPE_B_REACTIVATE_SAME_PUPI)
            return STATUS_DATA_ERROR;
        // A card that draws a new PUPI for every activation is still the same card.
        RtlCopyMemory(TypeB(record).Atqb + kPupiAt, atqb + kPupiAt, CARD_PUPI_LENGTH);
    }
    return STATUS_SUCCESS;
}

// The caller's buffers must hold CARD_ATQB_EXTENDED_LENGTH and CARD_MAX_ATTRIB_ANSWER bytes. The
// record is only read here; accepting the new answers is up to the caller.
NTSTATUS CARD_TypeBWakeAttrib(PDEVICE_CONTEXT device, PTARGET_INFO record, BOOLEAN haltFirst, PUCHAR atqb,
                              PULONG atqbLength, PUCHAR attribAnswer, PULONG attribLength, ULONG timeoutMs)
{
    if (device == nullptr || record == nullptr || atqb == nullptr || atqbLength == nullptr || attribAnswer == nullptr ||
        attribLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    *attribLength = 0;
    const CARD_IDENTITY_TYPE_B& identity = TypeB(record);
    // The result is ignored: a card that is already halted or gone does not answer, and the
    // wake-up below decides whether one is there.
    if (haltFirst)
        CARD_TypeBHalt(device, Pupi(record), timeoutMs);

    // Only the option bits of the stored PARAM are reused. Its slot code is dropped, since one
    // known card is expected and a single slot is enough.
    const UCHAR paramBits = identity.ucParam & CARD_TYPE_B_PARAM_HIGH_NIBBLE;
    NTSTATUS status =
        CARD_TypeBWakeUp(device, identity.ucAfi, paramBits, kOneSlot, atqb, atqbLength, nullptr, nullptr, timeoutMs);
    // One more try with the same parameters after any kind of failure; the status of the second
    // try is the one that counts.
    if (!NT_SUCCESS(status))
        status = CARD_TypeBWakeUp(device, identity.ucAfi, paramBits, kOneSlot, atqb, atqbLength, nullptr, nullptr,
                                  timeoutMs);
    if (!NT_SUCCESS(status))
        return status;

    // ATTRIB goes to the PUPI that answered now.
    BOOLEAN cut = FALSE;
    status = CARD_TypeBSendAttribRates(device, atqb + kPupiAt, record->ucCid, record->ucFsdi, ProtocolTypeParam(record),
                                       record->lTxBitRate, record->lRxBitRate, attribAnswer, attribLength, &cut,
                                       AttribTimeoutMs(record));
    if (!NT_SUCCESS(status))
        return status;
    WaitStartupGuardTime(record);
    return status;
}

NTSTATUS CARD_TypeBHaltCurrent(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    static_cast<void>(client);
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The halt names the card by its stored PUPI, so the record must hold the PUPI of the latest
    // activation.
    return CARD_TypeBHalt(device, Pupi(record), 0);
}

// Both pointers must be valid, and output must have room for CARD_IDENTITY_SIZE_TYPE_B_PLAIN
// bytes.
VOID CARD_CopyTypeBPollResult(const TARGET_INFO* record, PUCHAR output)
{
    const CARD_IDENTITY_TYPE_B& identity = TypeB(record);
    ULONG at = 0;
    output[at++] = record->identity.ucSubtype;
    // The layout is fixed, so an extended ATQB loses its 13th byte here.
    RtlCopyMemory(output + at, identity.Atqb, CARD_ATQB_LENGTH);
    at += CARD_ATQB_LENGTH;
    output[at++] = identity.ucAttribAnswerLength;
    // The whole answer buffer is copied whatever its used length; the length byte before it tells
    // how much of it counts. With a 12-byte ATQB that length is at offset 13 and the answer starts
    // at 14.
    RtlCopyMemory(output + at, identity.AttribAnswer, CARD_MAX_ATTRIB_ANSWER);
    static_assert(1 + CARD_ATQB_LENGTH + 1 + CARD_MAX_ATTRIB_ANSWER == CARD_IDENTITY_SIZE_TYPE_B_PLAIN);
}

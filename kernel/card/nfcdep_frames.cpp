/*
 * Wraps NFC-DEP requests into air frames, exchanges them with the peer and checks the answers
 * before handing on their payload. NFCDEP_ExchangeFrame is the one path to CARD_Exchange: it adds
 * the length byte, and for Type A records the start byte, and strips both from the answer. The
 * ATR, PSL, DEP, DSL and RLS senders build their payload on top of it and compare the answer's
 * code with their own plus one; attention is a DEP exchange with a supervisory PDU. The functions
 * at the end take DID, waiting time and framing from the peer's record, and deselect and bit rate
 * also write to it.
 */
#include "card/nfcdep_frames.h"

#include "card/card_frames.h"
#include "card/card_records.h"
#include "chip/chip_settings.h"

namespace
{

constexpr UCHAR kStartByte = 0xF0;
constexpr UCHAR kRequest = 0xD4;
constexpr UCHAR kResponse = 0xD5;
constexpr UCHAR kAtrReq = 0x00;
constexpr UCHAR kPslReq = 0x04;
constexpr UCHAR kDepReq = 0x06;
constexpr UCHAR kDslReq = 0x08;
constexpr UCHAR kRlsReq = 0x0A;
constexpr UCHAR kAttentionPfb = 0x80;
constexpr UCHAR kPfbDid = 0x04;

// NFCID3, DID, BS, BR, TO (answer only) and PP: the fixed part of ATR_REQ and ATR_RES behind the command bytes.
constexpr ULONG kAtrReqFixed = CARD_NFCID3_LENGTH + 4;
constexpr ULONG kAtrResFixed = CARD_NFCID3_LENGTH + 5;
constexpr ULONG kAtrResMin = 2 + kAtrResFixed;
// Start byte, length byte and the largest payload: 1 + 1 + 254 = 256.
constexpr ULONG kAirFrameMax = 2 + NFCDEP_PAYLOAD_MAX;
// Two more than the longest answer that NFCDEP_ExchangeFrame accepts, which is 256 bytes with its
// start byte.
constexpr ULONG kAirAnswerMax = 258;
constexpr ULONG kAttentionCapacity = 16;

// Type A targets frame every payload with the start byte; Qantor-framed ones do not.
bool HasStartByte(const TARGET_INFO* record)
{
    return CARD_IsTypeASubtype(record->identity.ucSubtype);
}

// The codes start at 1 for 106 kbit/s, so the lower bound keeps the rate - 1 terms in
// NFCDEP_SetBitRate from going negative.
bool IsRate(LONG rate)
{
    return rate >= CARD_RATE_106 && rate <= CARD_RATE_848;
}

// DSL_REQ and RLS_REQ share their form: the command, the DID when there is one, and the same back.
NTSTATUS SendShortRequest(PDEVICE_CONTEXT device, const TARGET_INFO* record, UCHAR command, UCHAR did, ULONG timeoutMs)
{
    const UCHAR payload[3] = {kRequest, command, did};
    // A DID of 0 means none: the request is then just D4 08 or D4 0A, and the answer must be two
    // bytes as well.
    const ULONG length = did != 0 ? 3 : 2;
    // One byte more than the longest right answer. The received length is capped at the capacity,
    // so an overlong answer shows as 4 and fails the length check instead of passing as 3.
    UCHAR answer[4] = {};
    ULONG received = 0;
    const NTSTATUS status =
        NFCDEP_ExchangeFrame(device, record, payload, length, answer, sizeof answer, &received, timeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    // DSL_REQ with DID 1 goes out as D4 08 01 and must come back as exactly D5 09 01.
    if (received != length || answer[0] != kResponse || answer[1] != command + 1 || (did != 0 && answer[2] != did))
        return STATUS_DATA_ERROR;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS NFCDEP_ExchangeFrame(PDEVICE_CONTEXT device, const TARGET_INFO* record, const UCHAR* payload, ULONG length,
                              PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs)
{
    // The length limits also protect the frame buffer below: 254 bytes of payload behind two
    // header bytes fill it exactly.
    if (device == nullptr || record == nullptr || payload == nullptr || length < NFCDEP_PAYLOAD_MIN ||
        length > NFCDEP_PAYLOAD_MAX || (capacity != 0 && answer == nullptr))
        return STATUS_INVALID_PARAMETER;
    if (answerLength != nullptr)
        *answerLength = 0;

    // Index of the length byte in both directions: 1 behind a start byte, 0 without one.
    const ULONG start = HasStartByte(record) ? 1 : 0;
    UCHAR frame[kAirFrameMax];
    if (start != 0)
        frame[0] = kStartByte;
    // The length byte counts itself, so a two-byte payload to a Type A target goes out as F0 03
    // and the payload.
    frame[start] = static_cast<UCHAR>(length + 1);
    RtlCopyMemory(frame + start + 1, payload, length);

    UCHAR reply[kAirAnswerMax];
    ULONG received = 0;
    const NTSTATUS status = CARD_Exchange(device, frame, start + 1 + length, reply, sizeof reply, &received, nullptr,
                                          timeoutMs != 0 ? timeoutMs : NFCDEP_DEFAULT_TIMEOUT_MS);
    if (!NT_SUCCESS(status))
        return status;

    // The count is checked first, since reply[start] holds received data only when more than start
    // bytes came in. A length byte of 0 is refused here because air - 1 would wrap around.
    if (received < start + 1 || reply[start] == 0 || (start != 0 && reply[0] != kStartByte))
        return STATUS_DATA_ERROR;
    const ULONG air = reply[start];
    const ULONG size = air - 1;
    // The length byte must agree with what arrived: with a start byte, a length of 3 needs exactly
    // 4 received bytes.
    if (size < NFCDEP_PAYLOAD_MIN || size > NFCDEP_PAYLOAD_MAX || received != start + air)
        return STATUS_DATA_ERROR;
    // An answer longer than the caller's buffer is cut without an error; a caller that must notice
    // this passes a buffer larger than the answer it expects.
    const ULONG copied = size < capacity ? size : capacity;
    if (copied != 0)
        RtlCopyMemory(answer, reply + start + 1, copied);
    if (answerLength != nullptr)
        *answerLength = capacity != 0 ? copied : size;
    return STATUS_SUCCESS;
}

NTSTATUS NFCDEP_AtrRequest(PDEVICE_CONTEXT device, const TARGET_INFO* record, const NFCDEP_ATR_REQ_PARAMS* params,
                           NFCDEP_ATR_RES* response, ULONG timeoutMs)
{
    // The limit on the general bytes comes before the copy, as the payload buffer has room for no
    // more than CARD_ATR_REQ_GI_SIZE of them.
    if (device == nullptr || record == nullptr || params == nullptr || response == nullptr ||
        params->ulGiLength > CARD_ATR_REQ_GI_SIZE)
        return STATUS_INVALID_PARAMETER;

    UCHAR payload[2 + kAtrReqFixed + CARD_ATR_REQ_GI_SIZE];
    payload[0] = kRequest;
    payload[1] = kAtrReq;
    // The caller's NFCID3i fills the whole field first; the identifier below overwrites only its
    // start. With a four-byte UID, the bytes from index 4 on stay the caller's.
    RtlCopyMemory(payload + 2, params->Nfcid3i, CARD_NFCID3_LENGTH);
    payload[2 + CARD_NFCID3_LENGTH] = params->ucDidi;
    payload[3 + CARD_NFCID3_LENGTH] = params->ucBsi;
    payload[4 + CARD_NFCID3_LENGTH] = params->ucBri;
    payload[5 + CARD_NFCID3_LENGTH] = params->ucPpi;
    RtlCopyMemory(payload + 2 + kAtrReqFixed, params->Gi, params->ulGiLength);
    // The target knows its initiator by its own identifier.
    if (HasStartByte(record))
    {
        ULONG uidLength = record->identity.typeA.ucUidLength;
        // The record's length is capped, so the copy never takes more than CARD_MAX_UID_LENGTH
        // bytes.
        if (uidLength > CARD_MAX_UID_LENGTH)
            uidLength = CARD_MAX_UID_LENGTH;
        RtlCopyMemory(payload + 2, record->identity.typeA.Uid, uidLength);
    }
    else
        RtlCopyMemory(payload + 2, record->identity.qantor.Idm, CARD_QANTOR_ID_LENGTH);

    UCHAR answer[NFCDEP_PAYLOAD_MAX];
    ULONG received = 0;
    const NTSTATUS status =
        NFCDEP_ExchangeFrame(device, record, payload, 2 + kAtrReqFixed + params->ulGiLength, answer, sizeof answer,
                             &received, timeoutMs != 0 ? timeoutMs : NFCDEP_ATR_TIMEOUT_MS);
    if (!NT_SUCCESS(status))
        return status;
    // The rest relies on this minimum: the fixed fields are read without further checks, and
    // received - kAtrResMin cannot wrap around.
    if (received < kAtrResMin || answer[0] != kResponse || answer[1] != kAtrReq + 1)
        return STATUS_DATA_ERROR;

    // Up to here a failure leaves the response untouched; from here on it is filled in, even when
    // the result is STATUS_DATA_ERROR.
    RtlZeroMemory(response, sizeof *response);
    RtlCopyMemory(response->Nfcid3t, answer + 2, CARD_NFCID3_LENGTH);
    response->ucDidt = answer[2 + CARD_NFCID3_LENGTH];
    response->ucBst = answer[3 + CARD_NFCID3_LENGTH];
    response->ucBrt = answer[4 + CARD_NFCID3_LENGTH];
    response->ucTo = answer[5 + CARD_NFCID3_LENGTH];
    response->ucPpt = answer[6 + CARD_NFCID3_LENGTH];
    // General bytes beyond what the record holds make a wrong answer; the record keeps only what fits, since the
    // link-parameter parse reads as many bytes as the length says.
    const ULONG general = received - kAtrResMin;
    const ULONG kept = general > CARD_ATR_RES_GT_SIZE ? CARD_ATR_RES_GT_SIZE : general;
    RtlCopyMemory(response->Gt, answer + kAtrResMin, kept);
    response->ulGtLength = kept;
    if (general > CARD_ATR_RES_GT_SIZE)
        return STATUS_DATA_ERROR;
    return response->ucDidt == params->ucDidi ? STATUS_SUCCESS : STATUS_DATA_ERROR;
}

NTSTATUS NFCDEP_ParameterSelect(PDEVICE_CONTEXT device, const TARGET_INFO* record, UCHAR did, UCHAR brs, UCHAR fsl,
                                ULONG timeoutMs)
{
    const UCHAR payload[5] = {kRequest, kPslReq, did, brs, fsl};
    UCHAR answer[8] = {};
    ULONG received = 0;
    const NTSTATUS status = NFCDEP_ExchangeFrame(device, record, payload, sizeof payload, answer, sizeof answer,
                                                 &received, timeoutMs != 0 ? timeoutMs : NFCDEP_ATR_TIMEOUT_MS);
    if (!NT_SUCCESS(status))
        return status;
    // At least three bytes are needed for the DID to be read, and longer answers pass. Unlike in
    // the short requests, a DID of 0 is sent and compared too.
    if (received <= 2 || answer[0] != kResponse || answer[1] != kPslReq + 1 || answer[2] != did)
        return STATUS_DATA_ERROR;
    return STATUS_SUCCESS;
}

NTSTATUS NFCDEP_DepExchange(PDEVICE_CONTEXT device, const TARGET_INFO* record, const UCHAR* pdu, ULONG length,
                            PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs)
{
    // 252 bytes of PDU and the two command bytes make up the 254 that NFCDEP_ExchangeFrame allows.
    if (pdu == nullptr || length < 1 || length > NFCDEP_PDU_MAX || (capacity != 0 && answer == nullptr))
        return STATUS_INVALID_PARAMETER;
    if (answerLength != nullptr)
        *answerLength = 0;
    UCHAR payload[NFCDEP_PAYLOAD_MAX];
    payload[0] = kRequest;
    payload[1] = kDepReq;
    RtlCopyMemory(payload + 2, pdu, length);
    // The reply gets a full-size buffer of its own, so the command bytes can be checked and
    // removed however small the caller's buffer is.
    UCHAR reply[NFCDEP_PAYLOAD_MAX];
    ULONG received = 0;
    const NTSTATUS status =
        NFCDEP_ExchangeFrame(device, record, payload, length + 2, reply, sizeof reply, &received, timeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    if (received < 2 || reply[0] != kResponse || reply[1] != kDepReq + 1)
        return STATUS_DATA_ERROR;
    // The size counts the PDU alone: an answer D5 07 and three more bytes gives 3.
    const ULONG size = received - 2;
    const ULONG copied = size < capacity ? size : capacity;
    if (copied != 0)
        RtlCopyMemory(answer, reply + 2, copied);
    if (answerLength != nullptr)
        *answerLength = capacity != 0 ? copied : size;
    return STATUS_SUCCESS;
}

NTSTATUS NFCDEP_Deselect(PDEVICE_CONTEXT device, const TARGET_INFO* record, UCHAR did, ULONG timeoutMs)
{
    return SendShortRequest(device, record, kDslReq, did, timeoutMs);
}

NTSTATUS NFCDEP_Release(PDEVICE_CONTEXT device, const TARGET_INFO* record, UCHAR did, ULONG timeoutMs)
{
    return SendShortRequest(device, record, kRlsReq, did, timeoutMs);
}

NTSTATUS NFCDEP_Attention(PDEVICE_CONTEXT device, const TARGET_INFO* record, ULONG timeoutMs)
{
    // Checked here because the DID is read from the record before the lower functions test it.
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    const UCHAR did = record->ucCid;
    // The DID flag and the DID byte go together: without a DID the PDU is 80 alone, with DID 1 it
    // is 84 01.
    const UCHAR pdu[2] = {static_cast<UCHAR>(kAttentionPfb | (did != 0 ? kPfbDid : 0)), did};
    UCHAR answer[kAttentionCapacity] = {};
    ULONG received = 0;
    const NTSTATUS status = NFCDEP_DepExchange(device, record, pdu, did != 0 ? 2 : 1, answer, sizeof answer, &received,
                                               timeoutMs != 0 ? timeoutMs : NFCDEP_ATTENTION_TIMEOUT_MS);
    if (!NT_SUCCESS(status))
        return status;
    // Any DEP_RES with at least one PDU byte counts as a sign of life; its content is not
    // compared.
    return received != 0 ? STATUS_SUCCESS : STATUS_DATA_ERROR;
}

NTSTATUS NFCDEP_DeselectTarget(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The record's own waiting time is used when it is known, otherwise 50 ms.
    const NTSTATUS status = NFCDEP_Deselect(device, record, record->ucCid,
                                            record->ulFwtMs != 0 ? record->ulFwtMs : NFCDEP_TARGET_TIMEOUT_MS);
    // DSL ends the peer's packet numbering: the next link starts from PNI 0.
    if (NT_SUCCESS(status))
    {
        record->ucBlockNumber = 0;
        // A record may have no protocol context yet. After a failed DSL neither counter is
        // touched, so the numbering goes on where it was.
        if (record->pNfcDepContext != nullptr)
            record->pNfcDepContext->pni = 0;
    }
    return status;
}

NTSTATUS NFCDEP_ReleaseTarget(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    // In contrast to the deselect, a release leaves the packet numbers in the record and its
    // context as they are.
    return NFCDEP_Release(device, record, record->ucCid,
                          record->ulFwtMs != 0 ? record->ulFwtMs : NFCDEP_TARGET_TIMEOUT_MS);
}

// The PSL_REQ still travels at the old rate and framing. Only when the target has agreed do the
// chip, the subtype and the recorded rates change, so that both sides switch together; after a
// failure only ucPslBrs and ucPslFsl hold the attempted values.
NTSTATUS NFCDEP_SetBitRate(PDEVICE_CONTEXT device, PTARGET_INFO record, LONG sendRate, LONG receiveRate)
{
    if (device == nullptr || record == nullptr || !IsRate(sendRate) || !IsRate(receiveRate))
        return STATUS_INVALID_PARAMETER;
    const ULONG timeoutMs = record->ulFwtMs > NFCDEP_ATR_TIMEOUT_MS ? record->ulFwtMs : NFCDEP_ATR_TIMEOUT_MS;
    UCHAR* lr = CARD_NfcDepLrBytes(record);
    // The send rate goes to the bits from 3 up, the receive rate to the bits below: 212 kbit/s
    // both ways (code 2) gives 1 * 8 + 1 = 9, and 106 out with 424 back gives 0 * 8 + 2 = 2.
    record->ucPslBrs = static_cast<UCHAR>((sendRate - 1) * 8 + (receiveRate - 1));
    // The smaller of the two frame size codes, so neither side has to take more than it can.
    record->ucPslFsl = record->ucFsdi < lr[0] ? record->ucFsdi : lr[0];
    const NTSTATUS status =
        NFCDEP_ParameterSelect(device, record, record->ucCid, record->ucPslBrs, record->ucPslFsl, timeoutMs);
    if (!NT_SUCCESS(status))
        return status;

    // The framing follows the send rate alone. HasStartByte reads the subtype for every frame, so
    // it has to change together with the chip's protocol defaults. Rates that stay within one
    // framing skip both.
    if (record->identity.ucSubtype == CARD_SUBTYPE_QANTOR_NFC_DEP)
    {
        if (sendRate == CARD_RATE_106)
        {
            CHIP_LoadProtocolDefaults(device, TECHNOLOGY_TYPE_A);
            record->identity.ucSubtype = CARD_SUBTYPE_TYPE_A_NFC_DEP;
        }
    }
    else if (sendRate > CARD_RATE_106)
    {
        CHIP_LoadProtocolDefaults(device, TECHNOLOGY_QANTOR);
        record->identity.ucSubtype = CARD_SUBTYPE_QANTOR_NFC_DEP;
    }
    CHIP_SetRfTechnology(device, sendRate, receiveRate);
    record->lTxBitRate = sendRate;
    record->lRxBitRate = receiveRate;
    // Only the two bits of the length code are kept for later use.
    lr[1] = record->ucPslFsl & 0x3;
    return STATUS_SUCCESS;
}

// A Qantor card on the smart-card side: its presence by Request Response, and APDUs carried to a Tarn card in the
// card's own wrapper command. The card may answer an APDU late, or with an empty wrapper while it still works, so
// a missing answer is not yet a missing card: the presence check tells the two apart.
#include "pcsc/pcsc.h"

#include "card/card.h"
#include "card/card_qantor.h"
#include "card/isodep.h"
#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "core/util.h"

namespace
{

constexpr UCHAR kRequestResponse = 0x04;
constexpr UCHAR kRequestResponseAnswer = 0x05;
constexpr UCHAR kWrapper = 0xC2;
constexpr UCHAR kWrapperAnswer = 0xC3;
constexpr ULONG kIdmLength = CARD_QANTOR_ID_LENGTH;
// LEN, code, IDm.
constexpr ULONG kRequestResponseLength = 2 + kIdmLength;
constexpr ULONG kRequestResponseAnswerLength = kRequestResponseLength + 1;
// LEN, code, a reserved byte, IDm: ahead of the APDU in both directions.
constexpr ULONG kWrapperHead = 3 + kIdmLength;
constexpr ULONG kWrapperMaxData = 0xFF - kWrapperHead;
constexpr ULONG kMaxWorkingTimeMs = ISODEP_MAX_WTX_TOTAL_MS;

bool IsGone(PDEVICE_CONTEXT device)
{
    return !NT_SUCCESS(CHIP_CheckDeviceAlive(device));
}

bool IsAbsent(PDEVICE_CONTEXT device)
{
    return ReadULongNoFence(&device->pcsc.cardState) == PCSC_CARD_ABSENT;
}

// A wrapper answer for this card, with its payload length. Its length byte must say exactly what arrived: one that
// claims more is as wrong as a short answer, and more than it says is what the chip leaves of an answer whose CRC
// it found bad (the exchange for a client does not report the chip's status).
bool IsWrapperAnswer(const UCHAR* answer, ULONG received, const UCHAR* idm, PULONG payload)
{
    if (received < kWrapperHead || answer[0] != received || answer[1] != kWrapperAnswer ||
        !CARD_QantorCompareIdm(answer + 3, idm, nullptr))
        return false;
    *payload = received - kWrapperHead;
    return true;
}

// The card is gone in the middle of an APDU: every client that works with it over the pass-through channel hears
// so once, and the field goes off so that the next poll starts afresh.
NTSTATUS LoseCard(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    PCSC_SetClientsCardLost(device, 1);
    CHIP_SetRfField(device, FALSE, CHIP_RF_USUAL_OFF_DELAY, client);
    return STATUS_NO_MEDIA;
}

} // namespace

BOOLEAN PCSC_CheckQantorPresence(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    if (IsAbsent(device))
        return FALSE;
    UCHAR idm[kIdmLength];
    PCSC_ReadStoredIdm(device, idm);
    UCHAR frame[kRequestResponseLength] = {static_cast<UCHAR>(kRequestResponseLength), kRequestResponse};
    RtlCopyMemory(frame + 2, idm, kIdmLength);

    bool found = false;
    BOOLEAN lateAnswer = FALSE;
    const ULONG tries = device->pcsc.qantorCheckCount;
    for (ULONG attempt = 0; attempt < tries && !found; ++attempt)
    {
        if (attempt != 0)
            UTIL_DelayMs(device->pcsc.qantorCheckDelayMs);
        if (IsGone(device))
            break;
        if (!NT_SUCCESS(CHIP_ExchangeForClient(device, frame, sizeof frame, device->pcsc.qantorCheckTimeoutMs, client)))
            continue;
        const UCHAR* answer = client->pass.answer;
        const ULONG received = client->pass.answerLength;
        if (received == kRequestResponseAnswerLength && answer[1] == kRequestResponseAnswer &&
            CARD_QantorCompareIdm(answer + 2, idm, nullptr))
        {
            found = true;
        }
        else if (received == kWrapperHead && answer[0] == kWrapperHead && answer[1] == kWrapperAnswer &&
                 CARD_QantorCompareIdm(answer + 3, idm, nullptr))
        {
            // The APDU's answer, late and empty: the card is there and still working on it.
            found = true;
            lateAnswer = TRUE;
        }
    }
    if (!found)
        PCSC_CardRemoved(device, TRUE);
    return lateAnswer;
}

NTSTATUS PCSC_RetryQantorRequestResponse(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    NTSTATUS status = STATUS_IO_TIMEOUT;
    const ULONG tries = device->pcsc.qantorRetryCount;
    for (ULONG attempt = 0; attempt < tries; ++attempt)
    {
        if (attempt != 0)
            UTIL_DelayMs(device->pcsc.qantorRetryDelayMs);
        if (IsGone(device))
            return STATUS_INVALID_DEVICE_STATE;
        UCHAR mode = 0;
        status = CARD_QantorRequestResponseStored(device, &device->worker.currentCard, &mode,
                                                  device->pcsc.qantorCheckTimeoutMs);
        CARD_StampActivityTime(device);
        if (status != STATUS_IO_TIMEOUT)
            break;
    }
    return status;
}

NTSTATUS PCSC_ExchangeQantorCommand(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer,
                                    ULONG capacity, PULONG answerLength, PCLIENT_RECORD client)
{
    if (answerLength != nullptr)
        *answerLength = 0;
    if (device == nullptr || client == nullptr || answerLength == nullptr || (length != 0 && data == nullptr) ||
        (capacity != 0 && answer == nullptr) || length > kWrapperMaxData)
        return STATUS_INVALID_PARAMETER;
    if (IsAbsent(device))
        return STATUS_NO_MEDIA;
    if (IsGone(device))
        return STATUS_INVALID_DEVICE_STATE;

    UCHAR idm[kIdmLength];
    PCSC_ReadStoredIdm(device, idm);
    UCHAR frame[kWrapperHead + kWrapperMaxData];
    frame[0] = static_cast<UCHAR>(kWrapperHead + length);
    frame[1] = kWrapper;
    frame[2] = 0;
    RtlCopyMemory(frame + 3, idm, kIdmLength);
    if (length != 0)
        RtlCopyMemory(frame + kWrapperHead, data, length);
    ULONG frameLength = kWrapperHead + length;

    // A card that keeps saying it is still working holds the reader's turn: as long as an ISO-DEP card may ask for
    // more time in all, and no longer.
    const ULONGLONG giveUpAt = KeQueryInterruptTime() + ULONGLONG(kMaxWorkingTimeMs) * 10'000;
    for (;;)
    {
        NTSTATUS status = CHIP_ExchangeForClient(device, frame, frameLength, device->pcsc.qantorApduTimeoutMs, client);
        ULONG payload = 0;
        if (NT_SUCCESS(status) && !IsWrapperAnswer(client->pass.answer, client->pass.answerLength, idm, &payload))
            status = STATUS_IO_TIMEOUT;

        if (status == STATUS_IO_TIMEOUT)
        {
            if (!PCSC_CheckQantorPresence(device, client))
                return IsAbsent(device) ? LoseCard(device, client) : STATUS_IO_TIMEOUT;
            payload = 0;
        }
        else if (!NT_SUCCESS(status))
        {
            if (NT_SUCCESS(PCSC_RetryQantorRequestResponse(device, client)))
                return STATUS_IO_TIMEOUT;
            PCSC_CardRemoved(device, TRUE);
            return LoseCard(device, client);
        }

        if (payload != 0)
        {
            if (capacity < payload)
                return STATUS_BUFFER_TOO_SMALL;
            RtlCopyMemory(answer, client->pass.answer + kWrapperHead, payload);
            *answerLength = payload;
            return STATUS_SUCCESS;
        }
        // An empty answer: the card is still working on the APDU. Ask again for its answer.
        if (KeQueryInterruptTime() >= giveUpAt)
            return STATUS_IO_TIMEOUT;
        frame[0] = static_cast<UCHAR>(kWrapperHead);
        frameLength = kWrapperHead;
    }
}

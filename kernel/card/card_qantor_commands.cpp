// The Qantor command set: frames built in local buffers, answers checked for length, code and IDm before anything
// is copied out of them.
#include "card/card_qantor_commands.h"

#include "card/card_frames.h"
#include "card/card_qantor.h"
#include "card/card_records.h"
#include "chip/chip_settings.h"
#include "core/admission.h"
#include "pcsc/pcsc_services.h"

namespace
{

constexpr ULONG kIdmLength = CARD_QANTOR_ID_LENGTH;
constexpr ULONG kIdmOffset = 2;
constexpr ULONG kAnswerCapacity = 272;
constexpr UCHAR kPollFrameLength = 6;
constexpr UCHAR kPollAnswerCode = QANTOR_CMD_POLLING + 1;
constexpr ULONG kPollSlotSetting = CARD_SETTING_3; // the chip collects the answers of every time slot
constexpr UCHAR kSubIdMax = 16;
constexpr ULONG kSubIdExtraMs = 4;
constexpr ULONG kSetParameterLength = 8;
constexpr ULONG kAuthenticateValue = 8;
constexpr ULONG kAuthenticateAnswer = 26;
constexpr ULONG kAuthenticate2Data = 24;
constexpr ULONG kApduHead = 3 + kIdmLength;  // LEN, C2, a reserved byte, IDm
constexpr UCHAR kReadOptionExtraWait = 0x01; // "107F" bit 0: the polling waits 20 ms longer
constexpr ULONG kPollExtraWaitMs = 20;
constexpr UCHAR kModeAuthenticated1 = 1;
constexpr UCHAR kModeAuthenticated2 = 2;

// A command frame under construction; a frame that would not fit LEN is refused before it is sent.
struct Frame
{
    UCHAR bytes[QANTOR_MAX_FRAME];
    ULONG length = 0;
    bool overflow = false;

    void Put(const UCHAR* data, ULONG count)
    {
        if (overflow || count > QANTOR_MAX_FRAME - length)
        {
            overflow = true;
            return;
        }
        if (count != 0)
            RtlCopyMemory(bytes + length, data, count);
        length += count;
    }
    void Put(UCHAR value) { Put(&value, 1); }
    UCHAR Code() const { return bytes[1]; }
};

// LEN, code, IDm.
Frame Head(UCHAR code, const UCHAR* idm)
{
    Frame frame;
    frame.Put(0);
    frame.Put(code);
    frame.Put(idm, kIdmLength);
    return frame;
}

const UCHAR* RecordIdm(const TARGET_INFO* record)
{
    return record->identity.qantor.Idm;
}

ULONG NodeCodeSize(const TARGET_INFO* record)
{
    return record->identity.qantor.ucNodeCodeSize == 4 ? 4 : 2;
}

ULONG Timeout(const TARGET_INFO* record, QANTOR_TIMEOUT_KIND kind, ULONG n)
{
    return CARD_QantorResponseTimeout(record->identity.qantor.Pmm, kind, n);
}

// A count and its list of node codes, the list lying within the data given.
bool PutNodes(Frame& frame, ULONG count, const UCHAR* codes, ULONG size)
{
    if (count == 0 || codes == nullptr || count > QANTOR_MAX_FRAME / size)
        return false;
    frame.Put(static_cast<UCHAR>(count));
    frame.Put(codes, count * size);
    return !frame.overflow;
}

struct Answer
{
    UCHAR bytes[kAnswerCapacity];
    ULONG length = 0;
};

// Sends the frame and checks what every answer with an IDm must be: at least LEN, code and IDm, its LEN what
// arrived, the answer code the command's + 1, the IDm the one expected (strictly).
NTSTATUS Send(PDEVICE_CONTEXT device, PTARGET_INFO record, Frame& frame, Answer& answer, ULONG timeoutMs,
              const UCHAR* expectedIdm)
{
    if (frame.overflow)
        return STATUS_INVALID_PARAMETER;
    frame.bytes[0] = static_cast<UCHAR>(frame.length);
    const NTSTATUS status = CARD_QantorExchange(device, record, frame.bytes, frame.length, answer.bytes,
                                                sizeof answer.bytes, &answer.length, timeoutMs, FALSE);
    if (!NT_SUCCESS(status))
        return status;
    if (answer.length < QANTOR_HEAD_LENGTH || answer.bytes[0] != answer.length || answer.bytes[1] != frame.Code() + 1)
        return STATUS_DATA_ERROR;
    if (expectedIdm != nullptr && !CARD_QantorCompareIdm(answer.bytes + kIdmOffset, expectedIdm, nullptr))
        return STATUS_DATA_ERROR;
    return STATUS_SUCCESS;
}

bool IsCardMode(UCHAR mode)
{
    return mode <= CARD_STAGE_MODE_LAST;
}

// The block list's elements and, for a write, their data: the service list, the block count, the list.
bool PutBlockAccess(Frame& frame, const TARGET_INFO* record, ULONG serviceCount, const UCHAR* serviceCodes,
                    ULONG blockCount, const UCHAR* blockList, ULONG listLength)
{
    if (blockCount == 0 || blockList == nullptr || blockCount > QANTOR_MAX_FRAME)
        return false;
    if (!PutNodes(frame, serviceCount, serviceCodes, NodeCodeSize(record)))
        return false;
    const ULONG elements = CARD_QantorBlockListLength(blockCount, blockList, listLength);
    if (elements == 0)
        return false;
    frame.Put(static_cast<UCHAR>(blockCount));
    frame.Put(blockList, elements);
    return !frame.overflow;
}

} // namespace

// ---- Helpers ----

BOOLEAN CARD_QantorCompareIdm(const UCHAR* a, const UCHAR* b, PBOOLEAN changed)
{
    if (changed != nullptr)
        *changed = FALSE;
    if (a == nullptr || b == nullptr)
        return a == nullptr && b == nullptr;
    if (changed == nullptr)
        return RtlCompareMemory(a, b, kIdmLength) == kIdmLength;
    if ((a[0] & 0x0F) != (b[0] & 0x0F) || RtlCompareMemory(a + 1, b + 1, kIdmLength - 1) != kIdmLength - 1)
        return FALSE;
    *changed = (a[0] & 0xF0) != (b[0] & 0xF0);
    return TRUE;
}

BOOLEAN CARD_QantorMatchPollRecord(const QANTOR_POLL_RECORD* record, const UCHAR* idm, const UCHAR* mask)
{
    if (record == nullptr || idm == nullptr)
        return record == nullptr && idm == nullptr;
    if (mask == nullptr)
    {
        BOOLEAN changed = FALSE;
        return CARD_QantorCompareIdm(record->Idm, idm, &changed);
    }
    for (ULONG i = 0; i < kIdmLength; ++i)
    {
        if ((record->Idm[i] & mask[i]) != (idm[i] & mask[i]))
            return FALSE;
    }
    return TRUE;
}

ULONG CARD_QantorResponseTimeout(const UCHAR* pmm, ULONG kind, ULONG n)
{
    if (pmm == nullptr || kind > QANTOR_TIMEOUT_UNUSED)
        return 0;
    const ULONG parameter = pmm[kind + 2] != 0 ? pmm[kind + 2] : 0xFF;
    const ULONGLONG a = parameter & 0x07;
    const ULONGLONG b = (parameter >> 3) & 0x07;
    const ULONGLONG e = parameter >> 6;
    const ULONGLONG units = ((b + 1) * n + a + 1) << (2 * e);
    const ULONGLONG ms = (units * 31 + 99) / 100 + 5;
    return ms > MAXULONG ? MAXULONG : static_cast<ULONG>(ms);
}

ULONG CARD_QantorBlockListLength(ULONG count, const UCHAR* list, ULONG available)
{
    if (count == 0 || list == nullptr)
        return 0;
    ULONG at = 0;
    for (ULONG i = 0; i < count; ++i)
    {
        if (at >= available)
            return 0;
        at += (list[at] & 0x80) != 0 ? 2 : 3;
    }
    return at <= available ? at : 0;
}

ULONG CARD_QantorBuildBlockList(UCHAR serviceIndex, UCHAR accessMode, ULONG firstBlock, ULONG count, PUCHAR out)
{
    if (count == 0 || out == nullptr)
        return 0;
    const UCHAR head = static_cast<UCHAR>(((accessMode & 7) << 4) | (serviceIndex & 0x0F));
    ULONG at = 0;
    for (ULONG block = firstBlock; block < firstBlock + count; ++block)
    {
        const bool shortForm = block < 256;
        out[at++] = static_cast<UCHAR>(head | (shortForm ? 0x80 : 0));
        out[at++] = static_cast<UCHAR>(block);
        if (!shortForm)
            out[at++] = static_cast<UCHAR>(block >> 8);
    }
    return at;
}

VOID CARD_SwapCodeBytes(ULONG count, PUCHAR codes)
{
    if (codes == nullptr)
        return;
    for (ULONG i = 0; i < count; ++i)
    {
        const UCHAR first = codes[2 * i];
        codes[2 * i] = codes[2 * i + 1];
        codes[2 * i + 1] = first;
    }
}

const UCHAR* CARD_GetSmartCardIdm(PDEVICE_CONTEXT device, PUCHAR idm)
{
    if (device == nullptr || idm == nullptr || !PCSC_IsCardActivated(device) || !PCSC_IsQantorCard(device) ||
        !WRK_IsReaderOwned(device))
        return nullptr;
    PCSC_ReadStoredIdm(device, idm);
    return idm;
}

// ---- The exchange ----

NTSTATUS CARD_QantorExchange(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* frame, ULONG length,
                             PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs, BOOLEAN adopt)
{
    if (device == nullptr || record == nullptr || frame == nullptr || answer == nullptr || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = CARD_Exchange(device, frame, length, answer, capacity, answerLength, nullptr,
                                          timeoutMs != 0 ? timeoutMs : QANTOR_DEFAULT_TIMEOUT_MS);
    if (NT_SUCCESS(status) && adopt && *answerLength > kIdmOffset + kIdmLength - 1 &&
        !CARD_QantorCompareIdm(answer + kIdmOffset, RecordIdm(record), nullptr))
        RtlCopyMemory(record->identity.qantor.Idm, answer + kIdmOffset, kIdmLength);
    return status;
}

// ---- Polling ----

NTSTATUS CARD_QantorPollResponses(PDEVICE_CONTEXT device, USHORT systemCode, UCHAR requestCode, UCHAR slotCode,
                                  PQANTOR_POLL_RECORD records, ULONG capacity, PULONG count, PULONG rfStatus,
                                  ULONG timeoutMs)
{
    if (count != nullptr)
        *count = 0;
    if (rfStatus != nullptr)
        *rfStatus = 0;
    if (device == nullptr || slotCode > QANTOR_MAX_SLOT_CODE || (capacity != 0 && records == nullptr))
        return STATUS_INVALID_PARAMETER;

    const UCHAR high = static_cast<UCHAR>(systemCode >> 8);
    const UCHAR low = static_cast<UCHAR>(systemCode);
    const UCHAR frame[kPollFrameLength] = {kPollFrameLength, QANTOR_CMD_POLLING, high, low, requestCode, slotCode};
    const ULONG slots = slotCode + 1u;
    if (timeoutMs == 0)
    {
        timeoutMs = (slots * 13 + 25 + 9) / 10;
        if ((device->config.cardOptionsA & kReadOptionExtraWait) != 0)
            timeoutMs += kPollExtraWaitMs;
    }
    UCHAR answer[QANTOR_POLL_CAPACITY * QANTOR_POLL_ANSWER_MAX];
    ULONG received = 0;
    ULONG chipStatus = 0;
    const LONG saved = slotCode != 0 ? CHIP_SwapSetting(device, kPollSlotSetting, 1) : CHIP_NO_SETTING;
    const NTSTATUS status = CARD_Exchange(device, frame, sizeof frame, answer, slots * QANTOR_POLL_ANSWER_MAX,
                                          &received, &chipStatus, timeoutMs);
    if (saved != CHIP_NO_SETTING)
        CHIP_SetSetting(device, kPollSlotSetting, saved);
    if (rfStatus != nullptr)
        *rfStatus = chipStatus;
    if (!NT_SUCCESS(status))
        return status;
    if (received < QANTOR_POLL_ANSWER_MIN)
        return STATUS_DATA_ERROR;

    ULONG answers = 0;
    for (ULONG at = 0; at < received;)
    {
        const ULONG length = answer[at];
        if ((length != QANTOR_POLL_ANSWER_MIN && length != QANTOR_POLL_ANSWER_MAX) || length > received - at ||
            answer[at + 1] != kPollAnswerCode)
            return STATUS_DATA_ERROR;
        // Every answer is counted; only those the caller has room for are kept.
        if (answers < capacity)
        {
            QANTOR_POLL_RECORD& record = records[answers];
            RtlZeroMemory(&record, sizeof record);
            RtlCopyMemory(record.Idm, answer + at + 2, kIdmLength);
            RtlCopyMemory(record.Pmm, answer + at + 2 + kIdmLength, kIdmLength);
            if (length == QANTOR_POLL_ANSWER_MAX)
            {
                record.ucRequestDataLength = 2;
                record.RequestData[0] = answer[at + 18];
                record.RequestData[1] = answer[at + 19];
            }
        }
        ++answers;
        if (count != nullptr)
            *count = answers;
        at += length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorPoll(PDEVICE_CONTEXT device, USHORT systemCode, UCHAR requestCode, UCHAR slotCode,
                         PQANTOR_POLL_RECORD record, PULONG rfStatus, ULONG timeoutMs)
{
    ULONG count = 0;
    return CARD_QantorPollResponses(device, systemCode, requestCode, slotCode, record, record != nullptr ? 1 : 0,
                                    &count, rfStatus, timeoutMs);
}

NTSTATUS CARD_QantorPollForIdm(PDEVICE_CONTEXT device, USHORT systemCode, UCHAR requestCode, UCHAR slotCode,
                               const UCHAR* idm, const UCHAR* mask, PQANTOR_POLL_RECORD out, PBOOLEAN found,
                               PULONG rfStatus, ULONG timeoutMs)
{
    if (found != nullptr)
        *found = FALSE;
    QANTOR_POLL_RECORD answers[QANTOR_POLL_CAPACITY];
    ULONG count = 0;
    const NTSTATUS status = CARD_QantorPollResponses(device, systemCode, requestCode, slotCode, answers,
                                                     QANTOR_POLL_CAPACITY, &count, rfStatus, timeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    // Answers past the capacity were counted but not kept.
    const ULONG kept = count < QANTOR_POLL_CAPACITY ? count : QANTOR_POLL_CAPACITY;
    for (ULONG i = 0; i < kept; ++i)
    {
        if (CARD_QantorMatchPollRecord(&answers[i], idm, mask))
        {
            if (out != nullptr)
                *out = answers[i];
            if (found != nullptr)
                *found = TRUE;
            return STATUS_SUCCESS;
        }
    }
    if (out != nullptr && kept != 0)
        *out = answers[0];
    return found != nullptr ? STATUS_SUCCESS : STATUS_DATA_ERROR;
}

// ---- Commands ----

NTSTATUS CARD_QantorRequestResponseEx(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR mode, LONG subId,
                                      PBOOLEAN changed, BOOLEAN keepRecord, const UCHAR* idm, ULONG timeoutMs)
{
    if (changed != nullptr)
        *changed = FALSE;
    if (device == nullptr || record == nullptr || subId > kSubIdMax)
        return STATUS_INVALID_PARAMETER;
    const UCHAR* base = idm != nullptr ? idm : RecordIdm(record);
    UCHAR sent[kIdmLength];
    RtlCopyMemory(sent, base, kIdmLength);
    const bool bySystem = subId >= 0;
    if (bySystem)
        sent[0] = static_cast<UCHAR>(((subId & 0x0F) << 4) | (sent[0] & 0x0F));
    if (timeoutMs == 0)
        timeoutMs = Timeout(record, QANTOR_TIMEOUT_SIMPLE, 0) + (bySystem ? kSubIdExtraMs : 0);

    Frame frame = Head(QANTOR_CMD_REQUEST_RESPONSE, sent);
    Answer answer;
    NTSTATUS status = Send(device, record, frame, answer, timeoutMs, bySystem ? nullptr : sent);
    if (!NT_SUCCESS(status))
        return status;
    // Whether the card answered from another system than the one the IDm names.
    BOOLEAN otherSystem = FALSE;
    if (bySystem && !CARD_QantorCompareIdm(answer.bytes + kIdmOffset, base, &otherSystem))
        return STATUS_DATA_ERROR;
    const UCHAR reported = answer.bytes[QANTOR_HEAD_LENGTH];
    // A mode the stage could not hold is no mode a card reports.
    if (answer.length != QANTOR_HEAD_LENGTH + 1 || !IsCardMode(reported))
        return STATUS_DATA_ERROR;
    if (mode != nullptr)
        *mode = reported;
    if (changed != nullptr)
        *changed = otherSystem;
    if (otherSystem && !keepRecord)
        CARD_QantorAdoptSubId(record, answer.bytes + kIdmOffset);
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorRequestResponse(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR mode, ULONG timeoutMs)
{
    return CARD_QantorRequestResponseEx(device, record, mode, -1, nullptr, TRUE, nullptr, timeoutMs);
}

NTSTATUS CARD_QantorRequestResponseStored(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR mode, ULONG timeoutMs)
{
    UCHAR stored[kIdmLength];
    return CARD_QantorRequestResponseEx(device, record, mode, -1, nullptr, TRUE, CARD_GetSmartCardIdm(device, stored),
                                        timeoutMs);
}

NTSTATUS CARD_QantorRequestResponseIndexed(PDEVICE_CONTEXT device, PTARGET_INFO record, LONG subId)
{
    return CARD_QantorRequestResponseEx(device, record, nullptr, subId, nullptr, FALSE, nullptr, 0);
}

NTSTATUS CARD_QantorRequestService(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG nodeCount, const UCHAR* nodeCodes,
                                   PULONG count, PUCHAR keyVersions)
{
    if (device == nullptr || record == nullptr || count == nullptr || keyVersions == nullptr || nodeCount == 0 ||
        nodeCount > QANTOR_MAX_SERVICE_NODES)
        return STATUS_INVALID_PARAMETER;
    Frame frame = Head(QANTOR_CMD_REQUEST_SERVICE, RecordIdm(record));
    if (!PutNodes(frame, nodeCount, nodeCodes, NodeCodeSize(record)))
        return STATUS_INVALID_PARAMETER;
    Answer answer;
    const NTSTATUS status =
        Send(device, record, frame, answer, Timeout(record, QANTOR_TIMEOUT_SERVICE, nodeCount), RecordIdm(record));
    if (!NT_SUCCESS(status))
        return status;
    if (answer.length < QANTOR_HEAD_LENGTH + 1)
        return STATUS_DATA_ERROR;
    const ULONG answered = answer.bytes[QANTOR_HEAD_LENGTH];
    if (answered > nodeCount || answer.length != QANTOR_HEAD_LENGTH + 1 + 2 * answered)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(keyVersions, answer.bytes + QANTOR_HEAD_LENGTH + 1, 2 * answered);
    *count = answered;
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorRequestSystemCode(PDEVICE_CONTEXT device, PTARGET_INFO record, PULONG count, PUSHORT codes)
{
    if (device == nullptr || record == nullptr || count == nullptr || codes == nullptr)
        return STATUS_INVALID_PARAMETER;
    Frame frame = Head(QANTOR_CMD_REQUEST_SYSTEM_CODE, RecordIdm(record));
    Answer answer;
    const NTSTATUS status =
        Send(device, record, frame, answer, Timeout(record, QANTOR_TIMEOUT_SIMPLE, 0), RecordIdm(record));
    if (!NT_SUCCESS(status))
        return status;
    if (answer.length < QANTOR_HEAD_LENGTH + 1)
        return STATUS_DATA_ERROR;
    const ULONG answered = answer.bytes[QANTOR_HEAD_LENGTH];
    if (answered > QANTOR_MAX_SYSTEM_CODES || answer.length != QANTOR_HEAD_LENGTH + 1 + 2 * answered)
        return STATUS_DATA_ERROR;
    // The card sends each code most significant byte first.
    for (ULONG i = 0; i < answered; ++i)
    {
        const UCHAR* code = answer.bytes + QANTOR_HEAD_LENGTH + 1 + 2 * i;
        codes[i] = static_cast<USHORT>(code[0] << 8 | code[1]);
    }
    *count = answered;
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorSearchServiceCode(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT index, PUCHAR codes,
                                      PULONG length)
{
    if (device == nullptr || record == nullptr || codes == nullptr || length == nullptr)
        return STATUS_INVALID_PARAMETER;
    *length = 0;
    Frame frame = Head(QANTOR_CMD_SEARCH_SERVICE_CODE, RecordIdm(record));
    frame.Put(static_cast<UCHAR>(index));
    frame.Put(static_cast<UCHAR>(index >> 8));
    Answer answer;
    const NTSTATUS status =
        Send(device, record, frame, answer, Timeout(record, QANTOR_TIMEOUT_SERVICE, 1), RecordIdm(record));
    if (!NT_SUCCESS(status))
        return status;
    const ULONG data = answer.length - QANTOR_HEAD_LENGTH;
    if (data != 2 && data != 4 && data != 8)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(codes, answer.bytes + QANTOR_HEAD_LENGTH, data);
    *length = data;
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorReadRootArea(PDEVICE_CONTEXT device, PTARGET_INFO record, PULONG firstCode, PULONG secondCode,
                                 PULONG nodeSize)
{
    if (firstCode == nullptr || secondCode == nullptr || nodeSize == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR codes[8] = {};
    ULONG length = 0;
    const NTSTATUS status = CARD_QantorSearchServiceCode(device, record, 0, codes, &length);
    if (!NT_SUCCESS(status))
        return status;
    if (length != 4 && length != 8)
        return STATUS_DATA_ERROR;
    const ULONG half = length / 2;
    ULONG first = 0;
    ULONG second = 0;
    // Node codes go low byte first.
    for (ULONG i = half; i-- > 0;)
    {
        first = first << 8 | codes[i];
        second = second << 8 | codes[half + i];
    }
    *firstCode = first;
    *secondCode = second;
    *nodeSize = half;
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorSetParameter(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR sizeChoice, UCHAR extra,
                                 PUCHAR statusFlags)
{
    if (device == nullptr || record == nullptr || statusFlags == nullptr)
        return STATUS_INVALID_PARAMETER;
    Frame frame = Head(QANTOR_CMD_SET_PARAMETER, RecordIdm(record));
    const UCHAR parameters[kSetParameterLength] = {0, 0, 0, 0, extra, sizeChoice, 0, 0};
    frame.Put(parameters, sizeof parameters);
    Answer answer;
    const NTSTATUS status =
        Send(device, record, frame, answer, Timeout(record, QANTOR_TIMEOUT_SIMPLE, 0), RecordIdm(record));
    if (!NT_SUCCESS(status))
        return status;
    if (answer.length != QANTOR_HEAD_LENGTH + 2)
        return STATUS_DATA_ERROR;
    statusFlags[0] = answer.bytes[QANTOR_HEAD_LENGTH];
    statusFlags[1] = answer.bytes[QANTOR_HEAD_LENGTH + 1];
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorAuthenticate1(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG areaCount, const UCHAR* areaCodes,
                                  ULONG serviceCount, const UCHAR* serviceCodes, const UCHAR* challenge, PUCHAR first,
                                  PUCHAR second)
{
    if (first != nullptr)
        RtlZeroMemory(first, kAuthenticateValue);
    if (second != nullptr)
        RtlZeroMemory(second, kAuthenticateValue);
    if (device == nullptr || record == nullptr || challenge == nullptr || first == nullptr || second == nullptr)
        return STATUS_INVALID_PARAMETER;
    Frame frame = Head(QANTOR_CMD_AUTHENTICATE1, RecordIdm(record));
    const ULONG size = NodeCodeSize(record);
    if (!PutNodes(frame, areaCount, areaCodes, size) || !PutNodes(frame, serviceCount, serviceCodes, size))
        return STATUS_INVALID_PARAMETER;
    frame.Put(challenge, kAuthenticateValue);
    Answer answer;
    const NTSTATUS status =
        Send(device, record, frame, answer, Timeout(record, QANTOR_TIMEOUT_AUTHENTICATE, 0), RecordIdm(record));
    if (!NT_SUCCESS(status))
        return status;
    // The card is in its first authentication step from here on, whatever the rest of its answer holds.
    record->identity.qantor.ucCardMode = kModeAuthenticated1;
    record->lStage = kModeAuthenticated1;
    if (answer.length != kAuthenticateAnswer)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(first, answer.bytes + QANTOR_HEAD_LENGTH, kAuthenticateValue);
    RtlCopyMemory(second, answer.bytes + QANTOR_HEAD_LENGTH + kAuthenticateValue, kAuthenticateValue);
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorAuthenticate2(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, PUCHAR answerOut)
{
    if (answerOut != nullptr)
        RtlZeroMemory(answerOut, kAuthenticate2Data);
    if (device == nullptr || record == nullptr || data == nullptr || answerOut == nullptr)
        return STATUS_INVALID_PARAMETER;
    Frame frame = Head(QANTOR_CMD_AUTHENTICATE2, RecordIdm(record));
    frame.Put(data, kAuthenticateValue);
    Answer answer;
    // The answer carries no IDm where the others do.
    const NTSTATUS status =
        Send(device, record, frame, answer, Timeout(record, QANTOR_TIMEOUT_AUTHENTICATE, 0), nullptr);
    if (!NT_SUCCESS(status))
        return status;
    record->identity.qantor.ucCardMode = kModeAuthenticated2;
    record->lStage = kModeAuthenticated2;
    if (answer.length != kAuthenticateAnswer)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(answerOut, answer.bytes + 2, kAuthenticate2Data);
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorReadBlocks(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG serviceCount,
                               const UCHAR* serviceCodes, ULONG blockCount, const UCHAR* blockList, ULONG listLength,
                               PUCHAR statusFlags, PULONG blocksRead, PUCHAR data, ULONG dataCapacity)
{
    if (device == nullptr || record == nullptr || statusFlags == nullptr || blocksRead == nullptr || data == nullptr)
        return STATUS_INVALID_PARAMETER;
    Frame frame = Head(QANTOR_CMD_READ, RecordIdm(record));
    if (!PutBlockAccess(frame, record, serviceCount, serviceCodes, blockCount, blockList, listLength))
        return STATUS_INVALID_PARAMETER;
    Answer answer;
    const NTSTATUS status =
        Send(device, record, frame, answer, Timeout(record, QANTOR_TIMEOUT_READ, blockCount), RecordIdm(record));
    if (!NT_SUCCESS(status))
        return status;
    if (answer.length < QANTOR_HEAD_LENGTH + 2)
        return STATUS_DATA_ERROR;
    statusFlags[0] = answer.bytes[QANTOR_HEAD_LENGTH];
    statusFlags[1] = answer.bytes[QANTOR_HEAD_LENGTH + 1];
    // Only the status flags: the card refused the read.
    if (answer.length == QANTOR_HEAD_LENGTH + 2)
    {
        *blocksRead = 0;
        return STATUS_SUCCESS;
    }
    const ULONG blocks = answer.bytes[QANTOR_HEAD_LENGTH + 2];
    // Never more blocks than were asked for, nor than the caller has room for.
    if (answer.length != QANTOR_HEAD_LENGTH + 3 + blocks * QANTOR_BLOCK_SIZE || blocks > blockCount ||
        blocks * QANTOR_BLOCK_SIZE > dataCapacity)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(data, answer.bytes + QANTOR_HEAD_LENGTH + 3, blocks * QANTOR_BLOCK_SIZE);
    *blocksRead = blocks;
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorWriteBlocks(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG serviceCount,
                                const UCHAR* serviceCodes, ULONG blockCount, const UCHAR* blockList, ULONG listLength,
                                const UCHAR* data, PUCHAR statusFlags)
{
    if (device == nullptr || record == nullptr || data == nullptr || statusFlags == nullptr)
        return STATUS_INVALID_PARAMETER;
    Frame frame = Head(QANTOR_CMD_WRITE, RecordIdm(record));
    if (!PutBlockAccess(frame, record, serviceCount, serviceCodes, blockCount, blockList, listLength))
        return STATUS_INVALID_PARAMETER;
    frame.Put(data, blockCount * QANTOR_BLOCK_SIZE);
    Answer answer;
    const NTSTATUS status =
        Send(device, record, frame, answer, Timeout(record, QANTOR_TIMEOUT_WRITE, blockCount), RecordIdm(record));
    if (!NT_SUCCESS(status))
        return status;
    if (answer.length != QANTOR_HEAD_LENGTH + 2)
        return STATUS_DATA_ERROR;
    statusFlags[0] = answer.bytes[QANTOR_HEAD_LENGTH];
    statusFlags[1] = answer.bytes[QANTOR_HEAD_LENGTH + 1];
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorSendApdu(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length,
                             PUCHAR answerOut, ULONG capacity, PULONG answerLength, ULONG timeoutMs)
{
    if (answerLength != nullptr)
        *answerLength = 0;
    if (device == nullptr || record == nullptr || answerLength == nullptr || (length != 0 && data == nullptr) ||
        (capacity != 0 && answerOut == nullptr) || length > QANTOR_APDU_MAX_DATA)
        return STATUS_INVALID_PARAMETER;
    UCHAR stored[kIdmLength];
    const UCHAR* smartCardIdm = CARD_GetSmartCardIdm(device, stored);
    const UCHAR* idm = smartCardIdm != nullptr ? smartCardIdm : RecordIdm(record);

    Frame frame;
    frame.Put(0);
    frame.Put(QANTOR_CMD_APDU);
    frame.Put(0);
    frame.Put(idm, kIdmLength);
    frame.Put(data, length);
    frame.bytes[0] = static_cast<UCHAR>(frame.length);
    Answer answer;
    const NTSTATUS status = CARD_QantorExchange(device, record, frame.bytes, frame.length, answer.bytes,
                                                sizeof answer.bytes, &answer.length, timeoutMs, FALSE);
    if (!NT_SUCCESS(status))
        return status;
    // Only bytes that arrived are taken: a LEN that claims more, or less, than came is a wrong answer.
    if (answer.length < kApduHead || answer.bytes[0] != answer.length || answer.bytes[1] != QANTOR_CMD_APDU + 1 ||
        !CARD_QantorCompareIdm(answer.bytes + 3, idm, nullptr))
        return STATUS_DATA_ERROR;
    const ULONG payload = answer.length - kApduHead;
    const ULONG copied = payload < capacity ? payload : capacity;
    if (copied != 0)
        RtlCopyMemory(answerOut, answer.bytes + kApduHead, copied);
    *answerLength = payload;
    return payload > capacity ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

namespace
{

enum class Framing
{
    WithIdm,     // LEN, code, IDm, the rest
    WithByteIdm, // LEN, code, the command's second byte, IDm, the rest
    AsGiven,     // LEN, the command
};

Framing FramingOf(UCHAR code)
{
    if ((code >= 0x02 && code <= 0x12) || (code >= 0x1E && code <= 0x25) || (code >= 0xA4 && code <= 0xAB) ||
        code == 0xB0 || code == 0xB1 || code == 0xBE || code == 0xBF)
        return Framing::WithIdm;
    if (code >= 0xC0 && code <= 0xDF)
        return Framing::WithByteIdm;
    return Framing::AsGiven;
}

// The commands whose answer may come from another of the card's systems, or from another card altogether.
bool AdoptsAnswerIdm(UCHAR code)
{
    constexpr UCHAR kAdopting[] = {0x00, 0x02, 0x04, 0x06, 0x08, 0x0C, 0x0E, 0x10, 0x12, 0x1E, 0x20, 0x22, 0x24};
    for (const UCHAR adopting : kAdopting)
    {
        if (code == adopting)
            return true;
    }
    return false;
}

} // namespace

NTSTATUS CARD_QantorTransparentCommand(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* command, ULONG length,
                                       PUCHAR answerOut, ULONG capacity, PULONG answerLength, ULONG timeoutMs)
{
    if (answerLength != nullptr)
        *answerLength = 0;
    if (device == nullptr || record == nullptr || command == nullptr || answerLength == nullptr || length == 0 ||
        length > QANTOR_TRANSPARENT_MAX || (capacity != 0 && answerOut == nullptr))
        return STATUS_INVALID_PARAMETER;
    const UCHAR code = command[0];
    const Framing framing = FramingOf(code);
    if (framing == Framing::WithByteIdm && length < 2)
        return STATUS_INVALID_PARAMETER;

    Frame frame;
    frame.Put(0);
    frame.Put(code);
    ULONG idmAt = kIdmOffset;
    if (framing == Framing::WithIdm)
    {
        frame.Put(RecordIdm(record), kIdmLength);
        frame.Put(command + 1, length - 1);
    }
    else if (framing == Framing::WithByteIdm)
    {
        frame.Put(command[1]);
        frame.Put(RecordIdm(record), kIdmLength);
        frame.Put(command + 2, length - 2);
        idmAt = 3;
    }
    else
        frame.Put(command + 1, length - 1);
    frame.bytes[0] = static_cast<UCHAR>(frame.length);

    Answer answer;
    const NTSTATUS status = CARD_QantorExchange(device, record, frame.bytes, frame.length, answer.bytes,
                                                sizeof answer.bytes, &answer.length, timeoutMs, AdoptsAnswerIdm(code));
    if (!NT_SUCCESS(status))
        return status;
    if (answer.length < QANTOR_HEAD_LENGTH || answer.bytes[0] != answer.length ||
        (framing != Framing::AsGiven && answer.length < idmAt + kIdmLength))
        return STATUS_DATA_ERROR;
    const ULONG out = framing == Framing::AsGiven ? answer.length - 1 : answer.length - kIdmLength - 1;
    if (capacity < out)
        return STATUS_INVALID_PARAMETER;
    if (framing != Framing::AsGiven && !CARD_QantorCompareIdm(answer.bytes + idmAt, RecordIdm(record), nullptr))
        return STATUS_DATA_ERROR;

    // The answer as the application sees it: without LEN and without the IDm.
    if (framing == Framing::AsGiven)
        RtlCopyMemory(answerOut, answer.bytes + 1, out);
    else
    {
        const ULONG head = idmAt - 1; // the answer code, and for the second framing its byte behind it
        RtlCopyMemory(answerOut, answer.bytes + 1, head);
        RtlCopyMemory(answerOut + head, answer.bytes + idmAt + kIdmLength, out - head);
    }
    *answerLength = out;
    return STATUS_SUCCESS;
}

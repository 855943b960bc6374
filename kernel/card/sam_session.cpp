// The SAM session's start and state, and the capability word that says which kinds of card go through the SAM.
#include "card/sam_internal.h"

#include "chip/chip_commands.h"
#include "core/config.h"

// The identities are the driver's own: the SAMs this driver knows by identifier, each with what it handles. A SAM
// with no identifier (all zero) handles presence checks and keys, one of all 0xFF everything.
const SAM_CAPABILITY_ROW SAM_CAPABILITY_TABLE[SAM_CAPABILITY_ROWS] = {
    {0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x0C}, {0x0001, {0x4B, 0x53, 0x00, 0x00, 0x00, 0x01}, 0x08},
    {0x0002, {0x4B, 0x53, 0x00, 0x00, 0x00, 0x02}, 0x02}, {0x0003, {0x4B, 0x53, 0x00, 0x00, 0x01, 0x00}, 0x3F},
    {0x0004, {0x4B, 0x53, 0x00, 0x00, 0x02, 0x00}, 0x3F}, {0x0005, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFF},
};

// The driver's own mark of a SAM that must not be used: the answer-to-reset of a SAM left blank, with no
// application loaded.
const UCHAR SAM_UNUSABLE_ATR[SAM_UNUSABLE_ATR_SIZE] = {0x3B, 0x9F, 0x11, 0x80, 0x31, 0xFE, 0x45, 0x00, 0x00, 0x00,
                                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD1};

namespace
{

// ISO/IEC 7816-3 PPS for T=1 with PPS1 0x96, and the largest IFSD.
const UCHAR PPS_REQUEST[] = {0xFF, 0x11, 0x96, 0x78};
const UCHAR IFSD_REQUEST[] = {0xFE};
const UCHAR INFORMATION_COMMAND[] = {SAM_TAG_INFORMATION, 0x00};
constexpr ULONG INFORMATION_ANSWER_SIZE = 32;
constexpr ULONG INFORMATION_FULL_LENGTH = 12;
constexpr ULONG INFORMATION_VERSION_LENGTH = 2;
constexpr ULONG PPS_ANSWER_SIZE = 16;
constexpr USHORT PARAMETER_LIMIT = 0xFFFF;

NTSTATUS Operate(PDEVICE_CONTEXT device, UCHAR operation, const UCHAR* data, ULONG length, PUCHAR answer, ULONG size,
                 PULONG answerLength, PUCHAR status)
{
    ULONG ignored = 0;
    return CHIP_SamOperation(device, operation, data, length, answer, size,
                             answerLength != nullptr ? answerLength : &ignored, status);
}

bool Worked(NTSTATUS result, UCHAR status)
{
    return NT_SUCCESS(result) && status == 0;
}

NTSTATUS PowerOn(PDEVICE_CONTEXT device, PUCHAR chipStatus)
{
    NTSTATUS result = Operate(device, SAM_OP_POWER_ON, nullptr, 0, nullptr, 0, nullptr, chipStatus);
    if (!Worked(result, *chipStatus))
        result = Operate(device, SAM_OP_POWER_ON, nullptr, 0, nullptr, 0, nullptr, chipStatus);
    return result;
}

NTSTATUS ReadAnswerToReset(PDEVICE_CONTEXT device, PUCHAR answerToReset, PLONG answerToResetLength, PUCHAR chipStatus)
{
    ULONG length = 0;
    NTSTATUS result =
        Operate(device, SAM_OP_ANSWER_RESET, nullptr, 0, answerToReset, SAM_ATR_SIZE, &length, chipStatus);
    if (!NT_SUCCESS(result) || *chipStatus == SAM_CHIP_STATUS_NO_ATR)
        result = Operate(device, SAM_OP_ANSWER_RESET, nullptr, 0, answerToReset, SAM_ATR_SIZE, &length, chipStatus);
    *answerToResetLength = NT_SUCCESS(result) ? static_cast<LONG>(length) : 0;
    return result;
}

NTSTATUS NegotiateProtocol(PDEVICE_CONTEXT device, PUCHAR chipStatus)
{
    UCHAR answer[PPS_ANSWER_SIZE];
    NTSTATUS result =
        Operate(device, SAM_OP_PPS, PPS_REQUEST, sizeof PPS_REQUEST, answer, sizeof answer, nullptr, chipStatus);
    if (!Worked(result, *chipStatus))
        return result;
    return Operate(device, SAM_OP_IFSD, IFSD_REQUEST, sizeof IFSD_REQUEST, answer, 1, nullptr, chipStatus);
}

bool IsUnusableAnswer(const SAM_STATE* sam)
{
    return sam->answerToResetLength == SAM_UNUSABLE_ATR_SIZE &&
           RtlCompareMemory(sam->answerToReset, SAM_UNUSABLE_ATR, SAM_UNUSABLE_ATR_SIZE) == SAM_UNUSABLE_ATR_SIZE;
}

VOID ForgetIdentity(PSAM_STATE sam, USHORT version)
{
    sam->version = version;
    RtlZeroMemory(sam->identifier, sizeof sam->identifier);
}

} // namespace

BOOLEAN SAM_IsReady(PDEVICE_CONTEXT device)
{
    const LONG state = ReadNoFence(&device->sam.state);
    return state == SAM_STATE_READY || state == SAM_STATE_RELAYING;
}

BOOLEAN SAM_IsUsable(PDEVICE_CONTEXT device)
{
    return SAM_IsReady(device) && !ReadUCharNoFence(&device->sam.unusable);
}

ULONG SAM_GetCapabilities(PDEVICE_CONTEXT device)
{
    return ReadULongNoFence(&device->sam.capability);
}

BOOLEAN SAM_IsSessionHeld(PDEVICE_CONTEXT device)
{
    return ReadNoFence(&device->sam.sessionHeld) != 0;
}

NTSTATUS SAM_Restart(PDEVICE_CONTEXT device)
{
    PSAM_STATE sam = &device->sam;
    const UCHAR wasUnusable = sam->unusable;
    const LONG stateBefore = sam->state;
    const NTSTATUS result = SAM_StartSession(device, SAM_RESTART_PARAMETER);
    if (!NT_SUCCESS(result))
        ForgetIdentity(sam, 0);
    else if (sam->unusable && !wasUnusable)
        ForgetIdentity(sam, SAM_VERSION_UNUSABLE);
    else if (!sam->unusable && (stateBefore < SAM_STATE_READY || wasUnusable))
        SAM_ReadCapability(device);
    return NT_SUCCESS(result) ? STATUS_SUCCESS : result;
}

NTSTATUS SAM_StartSession(PDEVICE_CONTEXT device, LONG parameter)
{
    PSAM_STATE sam = &device->sam;
    if (sam->state == SAM_STATE_NEVER_STARTED)
        parameter = SAM_NO_PARAMETER;
    else if (parameter > PARAMETER_LIMIT)
        parameter = PARAMETER_LIMIT;
    WriteNoFence(&sam->state, SAM_STATE_UNAVAILABLE);
    WriteNoFence(&sam->sessionHeld, 0);
    WriteUCharNoFence(&sam->unusable, 0);
    UCHAR chipStatus = 0;
    NTSTATUS result = SAM_Setup(device, sam->answerToReset, &sam->answerToResetLength, &chipStatus, parameter);
    if (!Worked(result, chipStatus) && parameter != SAM_NO_PARAMETER)
        result = SAM_Setup(device, sam->answerToReset, &sam->answerToResetLength, &chipStatus, parameter);
    if (Worked(result, chipStatus) && IsUnusableAnswer(sam))
        WriteUCharNoFence(&sam->unusable, 1);
    return result;
}

NTSTATUS SAM_Setup(PDEVICE_CONTEXT device, PUCHAR answerToReset, PLONG answerToResetLength, PUCHAR chipStatus,
                   LONG parameter)
{
    PSAM_STATE sam = &device->sam;
    if (parameter != SAM_NO_PARAMETER)
    {
        const UCHAR value[] = {static_cast<UCHAR>(parameter), static_cast<UCHAR>(parameter >> 8)};
        UCHAR ignored = 0;
        Operate(device, SAM_OP_SET_PARAMETER, value, sizeof value, nullptr, 0, nullptr, &ignored);
    }
    NTSTATUS result = PowerOn(device, chipStatus);
    if (!Worked(result, *chipStatus))
        return result;
    WriteNoFence(&sam->state, SAM_STATE_SETTING_UP);
    result = ReadAnswerToReset(device, answerToReset, answerToResetLength, chipStatus);
    if (!Worked(result, *chipStatus))
    {
        WriteNoFence(&sam->state, SAM_STATE_UNAVAILABLE);
        return result;
    }
    result = NegotiateProtocol(device, chipStatus);
    if (Worked(result, *chipStatus))
        WriteNoFence(&sam->state, SAM_STATE_READY);
    return result;
}

VOID SAM_ReadCapability(PDEVICE_CONTEXT device)
{
    PSAM_STATE sam = &device->sam;
    if (!NT_SUCCESS(SAM_ReadInformation(device, &sam->version, sam->identifier)))
    {
        WriteULongNoFence(&sam->capability, 0);
        return;
    }
    ULONG capability = CFG_ReadSamCapabilities(device, u"SamCapablities", 0) & 0xFF;
    if (capability == 0)
        capability = SAM_LookupCapability(sam->version, sam->identifier);
    WriteULongNoFence(&sam->capability, capability);
}

NTSTATUS SAM_ReadInformation(PDEVICE_CONTEXT device, PUSHORT version, PUCHAR identifier)
{
    UCHAR answer[INFORMATION_ANSWER_SIZE];
    ULONG length = 0;
    const NTSTATUS result =
        SAM_Command(device, INFORMATION_COMMAND, sizeof INFORMATION_COMMAND, answer, sizeof answer, &length);
    if (!NT_SUCCESS(result))
        return result;
    if (length < 2 || answer[0] != SAM_TAG_ANSWER || answer[1] != length - 2)
        return STATUS_DATA_ERROR;
    *version = 0;
    RtlZeroMemory(identifier, SAM_IDENTIFIER_SIZE);
    if (answer[1] == INFORMATION_FULL_LENGTH)
    {
        if (answer[2] != 0x80 || answer[3] != 2 || answer[6] != 0x81 || answer[7] != SAM_IDENTIFIER_SIZE)
            return STATUS_DATA_ERROR;
        *version = static_cast<USHORT>(answer[4] << 8 | answer[5]);
        RtlCopyMemory(identifier, answer + 8, SAM_IDENTIFIER_SIZE);
    }
    else if (answer[1] == INFORMATION_VERSION_LENGTH)
        *version = static_cast<USHORT>(answer[2] << 8 | answer[3]);
    return STATUS_SUCCESS;
}

ULONG SAM_LookupCapability(USHORT version, const UCHAR* identifier)
{
    if (version < SAM_VERSION_MIN_KNOWN)
        return 0;
    for (const SAM_CAPABILITY_ROW& row : SAM_CAPABILITY_TABLE)
        if (RtlCompareMemory(row.identifier, identifier, SAM_IDENTIFIER_SIZE) == SAM_IDENTIFIER_SIZE)
            return row.mask | 0x01;
    return 0x3F;
}

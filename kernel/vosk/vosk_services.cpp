// The VOSK link as the driver core sees it. Sessions, packets and the session log come with the VOSK library;
// until then no client has a session.
#include "vosk/vosk.h"

#include "core/config.h"

INT VOSK_Close(PVOSK_SESSION session)
{
    return session == nullptr ? VOSK_NO_SESSION : VOSK_OK;
}

INT VOSK_Cancel(PVOSK_SESSION session)
{
    return session == nullptr ? VOSK_NO_SESSION : VOSK_OK;
}

VOID VOSK_CancelAll(PDEVICE_CONTEXT device, BOOLEAN takeMutex) {}

BOOLEAN VOSK_IsThreadRunning(PVOSK_SESSION session)
{
    return FALSE;
}

ULONG VOSK_ReadSpeedSetting(PDEVICE_CONTEXT device)
{
    ULONG value = 0;
    const NTSTATUS status = CFG_ReadDwordValue(DRV_GetServiceRegistryPath(),
                                               CFG_PairedValueName(device, u"VoskSpeed0", u"VoskSpeed1"), &value);
    if (!NT_SUCCESS(status) || value == 0 || value > VOSK_SPEED_MAX)
        return VOSK_SPEED_DEFAULT;
    return value;
}

NTSTATUS VOSK_ReadOptionFlag(PDEVICE_CONTEXT device)
{
    ULONG value = 0;
    const NTSTATUS status =
        CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), CFG_PairedValueName(device, u"1180", u"1181"), &value);
    device->proximity.voskOff = NT_SUCCESS(status) && (value & VOSK_OPTION_OFF) != 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

// Opening a session completes with the client record's session pointer and latched error.
NTSTATUS VOSK_DrvOpen(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG speed)
{
    return STATUS_NOT_SUPPORTED;
}

// Connecting completes with the client record's session.
NTSTATUS VOSK_DrvConnect(PDEVICE_CONTEXT device, PUCHAR connectBlock, PCLIENT_RECORD client)
{
    return STATUS_NOT_SUPPORTED;
}

// Without a session the wrappers answer as for a client whose link is gone. Latching -104 into the client's VOSK
// error completes with the client record.
NTSTATUS VOSK_DrvRecv(PDEVICE_CONTEXT device, PUCHAR buffer, ULONG length, PULONG bytes, PCLIENT_RECORD client)
{
    if (bytes != nullptr)
        *bytes = 0;
    return STATUS_PIPE_DISCONNECTED;
}

NTSTATUS VOSK_DrvSend(PDEVICE_CONTEXT device, const UCHAR* buffer, ULONG length, PULONG bytes, PCLIENT_RECORD client)
{
    if (bytes != nullptr)
        *bytes = 0;
    return STATUS_PIPE_DISCONNECTED;
}

NTSTATUS VOSK_DrvShutdown(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG flag)
{
    return STATUS_PIPE_DISCONNECTED;
}

NTSTATUS VOSK_DrvWaitEvent(PDEVICE_CONTEXT device, PUCHAR eventBlock, PCLIENT_RECORD client)
{
    return STATUS_PIPE_DISCONNECTED;
}

// The log buffer lives in the client record.
NTSTATUS VOSK_DrvSetupLog(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG categoryMask)
{
    return STATUS_NOT_SUPPORTED;
}

// The log buffer lives in the client record; none was ever set up.
NTSTATUS VOSK_DrvFreeLog(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    return STATUS_SUCCESS;
}

// The log buffer lives in the client record; an empty log reads as 0 bytes.
NTSTATUS VOSK_DrvReadLog(PDEVICE_CONTEXT device, PCLIENT_RECORD client, PUCHAR buffer, ULONG length, PULONG bytes)
{
    if (bytes != nullptr)
        *bytes = 0;
    return STATUS_SUCCESS;
}

ULONG VOSK_GetActiveState(PDEVICE_CONTEXT device)
{
    return 0;
}

// The session pointer lives in the client record.
ULONG VOSK_GetClientState(PCLIENT_RECORD client)
{
    return 0;
}

VOID VOSK_FreeRingBuffer(PVOID ring) {}

// The driver binding of the VOSK library: what the driver core's handlers call with the device and the caller's
// client record.
#include "vosk/vosk.h"

#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "chip/chip_settings.h"
#include "card/target_info.h"
#include "common/chip_command_set.h"
#include "common/chip_frame.h"
#include "common/rw_command_set.h"
#include "core/admission.h"
#include "core/client_records.h"
#include "core/config.h"
#include "core/device_mutex.h"
#include "core/error_level.h"
#include "core/pass_through.h"
#include "vosk/vosk_log.h"
#include "vosk/vosk_session.h"

#include <string.h>

namespace
{

// The connect block.
constexpr ULONG kProposeTimeoutAt = 0;
constexpr ULONG kHandshakeTimeoutAt = 2;
constexpr ULONG kApplicationDataAt = 4;
constexpr ULONG kApplicationLengthAt = 36;
constexpr ULONG kIdentifierAt = 37;
constexpr ULONG kInitialLengthAt = 45;
// The wait-event block.
constexpr ULONG kEventTimeoutAt = 0;
constexpr ULONG kEventWordAt = 2;
constexpr ULONG kEventMaskAt = 6;

// The peer polling: system code FFFF, request code 2 (the communication performance), one time slot.
constexpr UCHAR kPeerPollingFrame[] = {6, RW_CARD_POLLING, 0xFF, 0xFF, 0x02, 0x00};
constexpr UCHAR kPeerSystemCode[2] = {0xFF, 0xFF};
constexpr UCHAR kPeerRequestCode = 0x02;
// What the client's pass-through command reads while its link is set up.
constexpr UCHAR kConnectCommandCode = 0x80;

USHORT Le16(const UCHAR* p)
{
    return static_cast<USHORT>(p[0] | p[1] << 8);
}

ULONG Le32(const UCHAR* p)
{
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}

VOID PutLe32(PUCHAR p, ULONG value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(value >> (8 * i));
}

bool Latched(PCLIENT_RECORD client)
{
    return InterlockedCompareExchange(&client->voskError, 0, 0) != 0;
}

NTSTATUS Result(PCLIENT_RECORD client)
{
    return Latched(client) ? STATUS_PIPE_DISCONNECTED : STATUS_SUCCESS;
}

// The client's session, held for a request until ReleaseSession; null when it has none.
PVOSK_SESSION AcquireSession(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    DRV_AcquireDeviceMutex(device);
    PVOSK_SESSION session = client->voskSession;
    if (session != nullptr)
        InterlockedIncrement(&session->users);
    DRV_ReleaseDeviceMutex(device);
    return session;
}

VOID ReleaseSession(PVOSK_SESSION session)
{
    if (session != nullptr)
        InterlockedDecrement(&session->users);
}

// The pattern of every request on a running link: the end state checked before and after, the operation only
// while nothing is latched and the client has a session.
template <typename Operation>
NTSTATUS OnLink(PDEVICE_CONTEXT device, PCLIENT_RECORD client, Operation operation)
{
    PVOSK_SESSION session = AcquireSession(device, client);
    VOSK_CheckEndState(session);
    if (!Latched(client))
    {
        if (session == nullptr)
            VOSK_SetError(client, VOSK_ERR_STATE);
        else
        {
            operation(session);
            VOSK_CheckEndState(session);
        }
    }
    ReleaseSession(session);
    return Result(client);
}

} // namespace

VOID VOSK_CancelAll(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    for (ULONG slot = DRV_ORDINARY_FIRST_SLOT; slot < DRV_ORDINARY_FIRST_SLOT + DRV_ORDINARY_SLOTS; ++slot)
    {
        PCLIENT_RECORD client = device->clientTable.clients[slot];
        if (client != nullptr)
            VOSK_Cancel(client->voskSession);
    }
    VOSK_Cancel(device->worker.deviceClient.voskSession);
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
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

NTSTATUS VOSK_DrvOpen(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG speed)
{
    // The earlier session goes first: its link may still latch a code on the way out.
    DRV_CloseClientSession(device, client);
    InterlockedExchange(&client->voskError, 0);
    PVOSK_SESSION session = nullptr;
    ULONG commandTimeout = 0;
    if (VOSK_Open(client, device->unitNumber, &commandTimeout, &session, speed) == VOSK_OK)
    {
        DRV_AcquireDeviceMutex(device);
        client->voskSession = session;
        client->voskCommandTimeout = commandTimeout;
        DRV_ReleaseDeviceMutex(device);
    }
    return Result(client);
}

NTSTATUS VOSK_DrvSetChipParameters(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    PPASS_CLIENT_BLOCK pass = &client->pass;
    pass->systemCode[0] = kPeerSystemCode[0];
    pass->systemCode[1] = kPeerSystemCode[1];
    pass->requestCode = kPeerRequestCode;
    pass->timeSlots = 0;
    pass->cardCommand = RW_CARD_POLLING;
    const ULONG rfTimeout = PASS_GetRfTimeout(client);
    const USHORT units = CHIP_MsToChipUnits(rfTimeout);
    UCHAR command[3 + sizeof kPeerPollingFrame] = {CHIPCMD_RF_COMMUNICATE, static_cast<UCHAR>(units),
                                                   static_cast<UCHAR>(units >> 8)};
    memcpy(command + 3, kPeerPollingFrame, sizeof kPeerPollingFrame);
    uint32_t length = 0;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (CHIP_BuildExtendedFrame(command, sizeof command, pass->request, sizeof pass->request, &length))
    {
        pass->requestLength = length;
        pass->chipCommand = CHIPCMD_RF_COMMUNICATE;
        status = PASS_ExchangeQantorFrame(device, rfTimeout + PASS_RF_EXTRA_WAIT_MS, client);
    }
    if (!NT_SUCCESS(status) || pass->lastError != 0)
        VOSK_SetError(client, VOSK_ERR_PEER_POLLING);
    return Latched(client) ? STATUS_PIPE_DISCONNECTED : status;
}

NTSTATUS VOSK_DrvConnect(PDEVICE_CONTEXT device, PUCHAR connectBlock, PCLIENT_RECORD client)
{
    UCHAR applicationData[VOSK_MAX_APPLICATION_DATA];
    memcpy(applicationData, connectBlock + kApplicationDataAt, sizeof applicationData);
    const UCHAR applicationLength = connectBlock[kApplicationLengthAt];
    client->pass.lastError = 0;
    client->pass.hostCode = kConnectCommandCode;

    // A device whose error level is raised has no reader to link through.
    if (!NT_SUCCESS(WRK_GetErrorStatus(device)))
        VOSK_SetError(client, VOSK_ERR_DEVICE);
    if (!Latched(client))
        VOSK_DrvSetChipParameters(device, client);
    if (!Latched(client))
        PASS_PrepareExchange(device, client, client->voskCommandTimeout);
    if (!Latched(client))
    {
        if (CHIP_GetSetting(device, CHIP_ITEM_TX_TECHNOLOGY) != TECHNOLOGY_QANTOR)
            CHIP_LoadProtocolDefaults(device, TECHNOLOGY_QANTOR);
        if (!NT_SUCCESS(CHIP_ApplySettings(device, client)))
            VOSK_SetError(client, VOSK_ERR_DEVICE);
    }
    bool started = false;
    if (!Latched(client))
    {
        CHIP_NotifyLowerSessionStart(device);
        started = true;
    }
    INT code = VOSK_OK;
    if (!Latched(client))
    {
        PVOSK_SESSION session = AcquireSession(device, client);
        ULONG initialLength = Le32(connectBlock + kInitialLengthAt);
        code = session == nullptr
                   ? VOSK_SetError(client, VOSK_ERR_STATE)
                   : VOSK_Connect(session, Le16(connectBlock + kProposeTimeoutAt),
                                  Le16(connectBlock + kHandshakeTimeoutAt), applicationData, applicationLength,
                                  connectBlock + kIdentifierAt,
                                  initialLength != 0 ? connectBlock + VOSK_CONNECT_BLOCK_SIZE : nullptr,
                                  &initialLength, client->qantorRate);
        ReleaseSession(session);
        PutLe32(connectBlock + kInitialLengthAt, initialLength);
    }
    const NTSTATUS status = Latched(client) || code != VOSK_OK ? STATUS_PIPE_DISCONNECTED : STATUS_SUCCESS;
    // The lower driver hears of the end of a session only when it heard of its start.
    if (!NT_SUCCESS(status) && started)
        CHIP_NotifyLowerSessionEnd(device);
    return status;
}

NTSTATUS VOSK_DrvRecv(PDEVICE_CONTEXT device, PUCHAR buffer, ULONG length, PULONG bytes, PCLIENT_RECORD client)
{
    ULONG size = 0;
    const NTSTATUS status = OnLink(device, client, [&](PVOSK_SESSION session) {
        size = length;
        VOSK_Recv(session, buffer, &size);
    });
    if (bytes != nullptr)
        *bytes = NT_SUCCESS(status) ? size : 0;
    return status;
}

NTSTATUS VOSK_DrvSend(PDEVICE_CONTEXT device, const UCHAR* buffer, ULONG length, PULONG bytes, PCLIENT_RECORD client)
{
    ULONG size = 0;
    const NTSTATUS status = OnLink(device, client, [&](PVOSK_SESSION session) {
        size = length;
        VOSK_Send(session, buffer, &size);
    });
    if (bytes != nullptr)
        *bytes = NT_SUCCESS(status) ? size : 0;
    return status;
}

NTSTATUS VOSK_DrvShutdown(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG flag)
{
    return OnLink(device, client, [&](PVOSK_SESSION session) { VOSK_Shutdown(session, flag); });
}

NTSTATUS VOSK_DrvWaitEvent(PDEVICE_CONTEXT device, PUCHAR eventBlock, PCLIENT_RECORD client)
{
    return OnLink(device, client, [&](PVOSK_SESSION session) {
        ULONG events = 0;
        VOSK_WaitEvent(session, Le16(eventBlock + kEventTimeoutAt), &events, Le32(eventBlock + kEventMaskAt));
        PutLe32(eventBlock + kEventWordAt, events);
    });
}

NTSTATUS VOSK_DrvSetupLog(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG categoryMask)
{
    DRV_AcquireDeviceMutex(device);
    VOSK_LogLock(client);
    VOSK_FreeLog(client);
    VOSK_SetupLog(client, categoryMask);
    VOSK_LogUnlock(client);
    DRV_ReleaseDeviceMutex(device);
    return Result(client);
}

NTSTATUS VOSK_DrvFreeLog(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    DRV_AcquireDeviceMutex(device);
    VOSK_LogLock(client);
    VOSK_FreeLog(client);
    VOSK_LogUnlock(client);
    DRV_ReleaseDeviceMutex(device);
    return Result(client);
}

NTSTATUS VOSK_DrvReadLog(PDEVICE_CONTEXT device, PCLIENT_RECORD client, PUCHAR buffer, ULONG length, PULONG bytes)
{
    static_cast<void>(device);
    VOSK_ReadLog(client, buffer, length, bytes);
    return STATUS_SUCCESS;
}

ULONG VOSK_GetActiveState(PDEVICE_CONTEXT device)
{
    PCLIENT_RECORD client = WRK_FindClientByKey(device, device->worker.voskConnectKey);
    return client == nullptr ? 0 : static_cast<ULONG>(VOSK_GetState(client->voskSession, nullptr));
}

ULONG VOSK_GetClientState(PCLIENT_RECORD client)
{
    if (client == nullptr)
        return 0;
    BOOLEAN connected = FALSE;
    VOSK_GetState(client->voskSession, &connected);
    return connected ? 1 : 0;
}

VOID VOSK_FreeRingBuffer(PVOID ring)
{
    RING_Free(static_cast<PVOSK_RING_BUFFER>(ring));
}

// The polling-parameter block, the reader's power states and the device error level.
//
// While the host sleeps, the chip polls and listens by itself with the block sent at power-down; resume checks
// whether the chip kept its state. Start-up waits for the lower driver to report the reader ready before the
// driver trusts anything it knows about it.
#include "core/worker_power.h"

#include "card/card.h"
#include "card/sam_relay.h"
#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "core/config.h"
#include "core/device_mutex.h"
#include "core/device_pnp.h"
#include "core/util.h"
#include "core/worker.h"
#include "pcsc/pcsc.h"
#include "vosk/vosk.h"

namespace
{

// Layout of the polling-parameter block.
constexpr ULONG BLOCK_LISTEN_ON = 0;
constexpr ULONG BLOCK_LISTEN_KIND = 1;
constexpr ULONG BLOCK_LISTEN_AND_POLL = 2;
constexpr ULONG BLOCK_FIRST_ENTRY = 3;
constexpr ULONG BLOCK_ENTRY_SIZE = 6;
constexpr ULONG BLOCK_MAX_ENTRIES = 5;
constexpr ULONG BLOCK_INTERVAL = 33;
constexpr ULONG BLOCK_TRAILER = 34;
constexpr UCHAR LISTEN_KIND = 0x0B;
constexpr UCHAR ENTRY_MARKER = 0x0F;
constexpr UCHAR TRAILER[] = {0xFF, 0xFF, 0x00, 0x03, 0x00};
constexpr UCHAR INTERVAL_WITHOUT_POLLING = 100; // 1 s in 10 ms units
constexpr ULONG INTERVAL_LIMIT = 0xFF;          // the byte's limit: intervals beyond 2,550 ms are cut to it

static_assert(BLOCK_FIRST_ENTRY + BLOCK_MAX_ENTRIES * BLOCK_ENTRY_SIZE == BLOCK_INTERVAL);
static_assert(BLOCK_TRAILER + sizeof TRAILER == WRK_POLLING_PARAMETERS_SIZE);

constexpr ULONG LAST_FLAG_LISTEN = 0x1;
constexpr ULONG LAST_FLAG_POLL_ENTRIES = 0x2;

// Option bits that shape the poll entries.
constexpr ULONG OPTION_B_SHORT_COUNTS = 0x100000;  // "107E": half the repeat counts of Type A and Type B
constexpr ULONG OPTION_B_SCALED_COUNTS = 0x200000; // "107E": later entries repeat less, by the time spent before
constexpr ULONG OPTION_A_QANTOR_EXTRA = 0x10;      // "107F"
constexpr ULONG OPTION_A_QANTOR_ONLY_EXTRA = 0x20; // "107F", with the bit above: the extra kind replaces the usual

constexpr ULONG STARTUP_STEP_MS = 100;
constexpr ULONG SENSE_PERIOD_LIMIT_MS = 100;
constexpr ULONG SENSE_WAIT_MARGIN_MS = 1500;
constexpr ULONG TICKS_PER_MS = 10000;

struct POLL_ENTRY
{
    UCHAR kind;
    UCHAR baseCount;
    UCHAR parameter;
    USHORT timeValue;
};

constexpr POLL_ENTRY ENTRY_TYPE_A = {1, 10, 2, 30};
constexpr POLL_ENTRY ENTRY_TYPE_B = {2, 20, 3, 27};
constexpr POLL_ENTRY ENTRY_PICOPASS = {5, 5, 7, 17};
constexpr POLL_ENTRY ENTRY_QANTOR = {4, 24, 1, 77};
constexpr POLL_ENTRY ENTRY_QANTOR_EXTRA = {3, 24, 1, 77};

struct BLOCK_WRITER
{
    PUCHAR block;
    ULONG count;
    ULONG spent; // time value plus ten times the repeat count, summed over the entries written
    BOOLEAN scaled;
};

VOID AddEntry(BLOCK_WRITER* writer, POLL_ENTRY entry, BOOLEAN shortCounts)
{
    if (writer->count >= BLOCK_MAX_ENTRIES)
        return;
    ULONG repeat = entry.baseCount;
    if (shortCounts)
        repeat /= 2;
    if (writer->scaled)
    {
        const ULONG already = writer->spent / 10;
        repeat = repeat > already ? repeat - already : 1;
    }
    PUCHAR at = writer->block + BLOCK_FIRST_ENTRY + writer->count * BLOCK_ENTRY_SIZE;
    at[0] = entry.kind;
    at[1] = static_cast<UCHAR>(repeat);
    at[2] = entry.parameter;
    at[3] = ENTRY_MARKER;
    at[4] = static_cast<UCHAR>(entry.timeValue & 0xFF);
    at[5] = static_cast<UCHAR>(entry.timeValue >> 8);
    writer->spent += entry.timeValue + 10 * repeat;
    ++writer->count;
}

VOID WritePollEntries(PDEVICE_CONTEXT device, PUCHAR block)
{
    BLOCK_WRITER writer = {block, 0, 0, (device->config.cardOptionsB & OPTION_B_SCALED_COUNTS) != 0};
    const BOOLEAN shortCounts = (device->config.cardOptionsB & OPTION_B_SHORT_COUNTS) != 0;
    const ULONG a = device->config.cardOptionsA;
    const ULONG count = device->config.pollingOrder.count < RTL_NUMBER_OF(device->config.pollingOrder.technologies)
                            ? device->config.pollingOrder.count
                            : RTL_NUMBER_OF(device->config.pollingOrder.technologies);
    for (ULONG i = 0; i < count; ++i)
    {
        switch (device->config.pollingOrder.technologies[i])
        {
            case CARD_TECH_TYPE_A:
            case CARD_TECH_TYPE_1: AddEntry(&writer, ENTRY_TYPE_A, shortCounts); break;
            case CARD_TECH_TYPE_B: AddEntry(&writer, ENTRY_TYPE_B, shortCounts); break;
            case CARD_TECH_PICOPASS: AddEntry(&writer, ENTRY_PICOPASS, FALSE); break;
            case CARD_TECH_QANTOR:
                if ((a & OPTION_A_QANTOR_EXTRA) && (a & OPTION_A_QANTOR_ONLY_EXTRA))
                    AddEntry(&writer, ENTRY_QANTOR_EXTRA, FALSE);
                else
                {
                    AddEntry(&writer, ENTRY_QANTOR, FALSE);
                    if (a & OPTION_A_QANTOR_EXTRA)
                        AddEntry(&writer, ENTRY_QANTOR_EXTRA, FALSE);
                }
                break;
            default: break;
        }
    }
}

BOOLEAN ProximityActive(const DEVICE_CONTEXT* device)
{
    return ReadUCharNoFence(&device->proximity.proximityMode) && !ReadUCharNoFence(&device->proximity.proximityOff);
}

// The listen part (L) and the poll part (P) of the block.
struct PARTS
{
    BOOLEAN listen;
    BOOLEAN poll;
};

PARTS ChooseParts(PDEVICE_CONTEXT device)
{
    // With the radio switched off the chip must not drive the field; a client that talks to the reader itself
    // must find it as it left it.
    if (ReadULongNoFence(&device->proximity.radioOffSetting) == NFP_RADIO_OFF ||
        ReadULongNoFence(&device->clientTable.ordinaryClientCount) != 0)
        return {FALSE, FALSE};
    if (ProximityActive(device) && device->proximity.anyEntryEnabled)
        return {TRUE, TRUE};
    if (!ReadUCharNoFence(&device->pcsc.smartcardMode))
        return {FALSE, FALSE};
    if (CHIP_TargetStartPending(&device->chip))
        return {TRUE, CHIP_TargetListensWithPolling(&device->chip)};
    if (PCSC_IsTargetSessionActive(device))
        return {TRUE, FALSE};
    return {FALSE, static_cast<BOOLEAN>(ReadULongNoFence(&device->pcsc.readerAccess) == PCSC_READER_ACCESS_OPEN)};
}

// The reader keeps sensing cards for a side that wants them.
BOOLEAN SensingWanted(const DEVICE_CONTEXT* device)
{
    return device->power.senseSupported && (ReadUCharNoFence(&device->pcsc.smartcardMode) || ProximityActive(device));
}

BOOLEAN IsSleepAction(POWER_ACTION action)
{
    return action == PowerActionSleep || action == PowerActionHibernate;
}

ULONG ElapsedMs(ULONG64 since)
{
    ULONGLONG now = 0;
    UTIL_GetTick100ns(&now);
    if (now <= since)
        return 0;
    const ULONGLONG elapsed = (now - since) / TICKS_PER_MS;
    return elapsed < MAXULONG ? static_cast<ULONG>(elapsed) : MAXULONG;
}

} // namespace

NTSTATUS WRK_RaiseErrorLevel(PDEVICE_CONTEXT device, ULONG level, BOOLEAN takeMutex)
{
    if (level == WRK_ERROR_HEALTHY)
        return STATUS_SUCCESS;
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    const ULONG old = ReadULongNoFence(&device->power.errorLevel);
    if (level > old)
        WriteULongNoFence(&device->power.errorLevel, level);
    const ULONG now = ReadULongNoFence(&device->power.errorLevel);
    // The first fault ends whatever sessions and card state were built on a working reader.
    if (old == WRK_ERROR_HEALTHY)
    {
        VOSK_CancelAll(device, FALSE);
        PCSC_ResetCardState(device);
    }
    // A reader that is not ready has lost whatever state the driver had set up in it.
    if (now == WRK_ERROR_POLL_STATE || now == WRK_ERROR_NOT_READY)
        DRV_ResetReaderState(device);
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
    if (now != old)
        KeSetEvent(&device->power.workerWakeEvent, IO_NO_INCREMENT, FALSE);
    return now == WRK_ERROR_REMOVED ? STATUS_DELETE_PENDING : STATUS_DEVICE_NOT_READY;
}

NTSTATUS WRK_GetErrorStatus(PDEVICE_CONTEXT device)
{
    switch (ReadULongNoFence(&device->power.errorLevel))
    {
        case WRK_ERROR_HEALTHY: return STATUS_SUCCESS;
        case WRK_ERROR_REMOVED: return STATUS_DELETE_PENDING;
        default: return STATUS_DEVICE_NOT_READY;
    }
}

NTSTATUS WRK_BuildPollingParameters(PDEVICE_CONTEXT device, PUCHAR block, BOOLEAN wake)
{
    if (block == nullptr)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(block, WRK_POLLING_PARAMETERS_SIZE);

    const PARTS parts = ChooseParts(device);
    BOOLEAN listen = parts.listen;
    BOOLEAN poll = parts.poll;

    // Waking the system needs the chip to watch for something, even with nobody asking.
    if (wake && device->power.senseStatus0 != 0 && device->power.senseStatus2 != 0 && !listen && !poll)
    {
        if (ReadULongNoFence(&device->proximity.radioOffSetting) == NFP_RADIO_OFF)
            listen = TRUE;
        else
            poll = TRUE;
    }

    if (listen)
    {
        block[BLOCK_LISTEN_ON] = 1;
        block[BLOCK_LISTEN_KIND] = LISTEN_KIND;
    }
    if (poll)
    {
        if (listen)
            block[BLOCK_LISTEN_AND_POLL] = 1;
        WritePollEntries(device, block);
        const ULONG interval = (ReadULongNoFence(&device->worker.pollIntervalMs) + 9) / 10;
        block[BLOCK_INTERVAL] = static_cast<UCHAR>(interval < INTERVAL_LIMIT ? interval : INTERVAL_LIMIT);
    }
    else
    {
        block[BLOCK_FIRST_ENTRY] = 0;
        block[BLOCK_INTERVAL] = INTERVAL_WITHOUT_POLLING;
    }
    RtlCopyMemory(block + BLOCK_TRAILER, TRAILER, sizeof TRAILER);
    return STATUS_SUCCESS;
}

BOOLEAN WRK_PollingParametersChanged(PDEVICE_CONTEXT device)
{
    if ((device->power.lastPollingFlags & LAST_FLAG_POLL_ENTRIES) == 0)
        return FALSE;
    CFG_ReadPollingIntervals(device);
    CFG_ReadCardOptions(device);
    UCHAR block[WRK_POLLING_PARAMETERS_SIZE];
    WRK_BuildPollingParameters(device, block, FALSE);
    return RtlCompareMemory(block, device->power.lastPollingParameters, sizeof block) != sizeof block;
}

NTSTATUS WRK_PreparePowerDown(PDEVICE_CONTEXT device)
{
    const BOOLEAN wake = IsSleepAction(WRK_GetPowerAction(device));
    KeClearEvent(&device->power.resumeEvent);
    device->firmware.chipStatus = 0;
    if (wake)
        CHIP_RefreshSenseStatus(device, FALSE);

    UCHAR block[WRK_POLLING_PARAMETERS_SIZE];
    WRK_BuildPollingParameters(device, block, wake);
    NTSTATUS status = STATUS_SUCCESS;
    if (RtlCompareMemory(block, device->power.lastPollingParameters, sizeof block) != sizeof block)
    {
        status = CHIP_CheckDeviceAlive(device);
        if (NT_SUCCESS(status))
            status = CHIP_CmdSetPollingParameters(device, block, nullptr);
        // Left unarmed and unrecorded, so that the next power-down tries again.
        if (!NT_SUCCESS(status))
            return status;
        RtlCopyMemory(device->power.lastPollingParameters, block, sizeof block);
        device->power.lastPollingFlags = (block[BLOCK_LISTEN_ON] != 0 ? LAST_FLAG_LISTEN : 0) |
                                         (block[BLOCK_FIRST_ENTRY] != 0 ? LAST_FLAG_POLL_ENTRIES : 0);
    }
    WriteUCharNoFence(&device->power.wakePollingArmed, 1);
    KeSetEvent(&device->power.senseEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

NTSTATUS WRK_ResumeFromPowerDown(PDEVICE_CONTEXT device)
{
    const BOOLEAN wake = IsSleepAction(WRK_GetPowerAction(device));
    KeClearEvent(&device->power.senseEvent);
    if (SensingWanted(device))
        CHIP_SetSenseMode(device, TRUE, FALSE);

    NTSTATUS status = STATUS_SUCCESS;
    if (NT_SUCCESS(CHIP_CheckDeviceAlive(device)))
        status = CHIP_GetChipStatus(device, &device->firmware.chipStatus);

    // A chip that answers the status query with a protocol error has lost its state while the host slept.
    BOOLEAN reset = FALSE;
    if (status == STATUS_DEVICE_PROTOCOL_ERROR)
    {
        device->firmware.chipStatus = 0;
        DRV_ResetReaderState(device);
        CHIP_CmdSetCommandType(device, device->firmware.commandType, nullptr);
        reset = TRUE;
        status = STATUS_SUCCESS;
    }

    const BOOLEAN wakeThread = device->firmware.chipStatus != 0 || device->power.lastPollingFlags == 0 || reset;
    if ((device->firmware.chipStatus == 0 || wake) && SensingWanted(device))
        CARD_StampActivityTime(device);

    WRK_StampActivity(device);
    WriteUCharNoFence(&device->power.wakePollingArmed, 0);
    KeSetEvent(&device->power.resumeEvent, IO_NO_INCREMENT, FALSE);
    if (wakeThread)
        KeSetEvent(&device->power.workerWakeEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

POWER_ACTION WRK_GetPowerAction(PDEVICE_CONTEXT device)
{
    return WdfDeviceGetSystemPowerAction(device->device);
}

BOOLEAN WRK_WaitForLowerSense(PDEVICE_CONTEXT device, BOOLEAN listen)
{
    // A thread on its way out neither polls nor puts the reader to sleep.
    if (ReadUCharNoFence(&device->worker.stopThread))
        return TRUE;
    if (!device->power.senseSupported)
        return FALSE;
    if (ReadUCharNoFence(&device->power.wakePollingArmed))
    {
        // The chip polls by itself with what was sent at power-down, as long as that is still what is wanted.
        if (!WRK_PollingParametersChanged(device))
            return TRUE;
        CHIP_SyncLowerStatus(device, TRUE);
        return FALSE;
    }
    if (ReadULongNoFence(&device->clientTable.ordinaryClientCount) != 0)
        return FALSE;
    CHIP_RefreshSenseStatus(device, FALSE);
    if (device->power.senseStatus0 == 0 || device->power.senseStatus1 == 0)
        return FALSE;
    const ULONG64 since =
        ReadULong64NoFence(listen ? &device->worker.listenActivityTime : &device->worker.readerActivityTime);
    if (ElapsedMs(since) < device->power.senseIdleMs)
        return FALSE;
    if (!NT_SUCCESS(CHIP_CheckDeviceAlive(device)))
        return FALSE;

    KeClearEvent(&device->power.senseEvent);
    KeClearEvent(&device->power.resumeEvent);
    device->firmware.chipStatus = 0;
    // Whoever set the event before it was cleared wanted the thread, not a sleeping reader.
    if (ReadUCharNoFence(&device->worker.stopThread) || ReadULongNoFence(&device->worker.queuedCount) != 0)
        return TRUE;

    const ULONG interval = WRK_GetPollingInterval(device);
    const ULONG period = interval / 2 < SENSE_PERIOD_LIMIT_MS ? interval / 2 : SENSE_PERIOD_LIMIT_MS;
    if (device->power.sensePeriod != period && !NT_SUCCESS(CHIP_SetSensePeriod(device, TRUE, period)))
        return FALSE;
    if (!NT_SUCCESS(CHIP_SetSenseMode(device, FALSE, FALSE)))
        return FALSE;

    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(interval + SENSE_WAIT_MARGIN_MS) * TICKS_PER_MS;
    const NTSTATUS waited = KeWaitForSingleObject(&device->power.senseEvent, Executive, KernelMode, FALSE, &timeout);
    // A power-down, a stop or a queued request ended the wait: none of them wants a poll now.
    return waited == STATUS_SUCCESS || ReadUCharNoFence(&device->worker.stopThread);
}

NTSTATUS WRK_RunStartupSequence(PDEVICE_CONTEXT device)
{
    for (;;)
    {
        // A thread asked to stop does not wait for a reader that may never get ready.
        if (ReadUCharNoFence(&device->worker.stopThread))
            return STATUS_SUCCESS;
        ULONG flags = 0;
        if (!NT_SUCCESS(CHIP_CheckDeviceAlive(device)) || !NT_SUCCESS(CHIP_QueryLowerFlags(device, &flags)) ||
            (flags & LOWER_FLAG_READER_FAILED) != 0)
        {
            WRK_RaiseErrorLevel(device, WRK_ERROR_NOT_READY, TRUE);
            return STATUS_SUCCESS;
        }
        if (flags & LOWER_FLAG_READER_READY)
            break;
        UTIL_DelayMs(STARTUP_STEP_MS);
    }

    WriteUCharNoFence(&device->power.startupDone, 1);
    WriteUCharNoFence(&device->power.powered, 1);
    device->vosk.voskDefaultsSet = 0;
    DRV_AcquireDeviceMutex(device);
    // Removal is final: a reader that reports ready on its way out stays removed.
    if (ReadULongNoFence(&device->power.errorLevel) == WRK_ERROR_POLL_STATE ||
        ReadULongNoFence(&device->power.errorLevel) == WRK_ERROR_NOT_READY)
        WriteULongNoFence(&device->power.errorLevel, WRK_ERROR_HEALTHY);
    DRV_ReleaseDeviceMutex(device);

    UCHAR commandType = 0;
    if (NT_SUCCESS(CHIP_SelectCommandType(device, 2, &commandType)))
        device->firmware.commandType = commandType;
    CHIP_GetFirmwareVersion(device, CHIP_VERSION_SELECTOR_CHIP_ID, &device->firmware.chipId);
    CHIP_GetFirmwareVersionPlain(device, &device->firmware.firmwareVersion);
    if (NT_SUCCESS(CHIP_ReadInfoBlock(device, device->firmware.infoBlock)))
        device->firmware.infoWord14 =
            static_cast<USHORT>(device->firmware.infoBlock[14] << 8 | device->firmware.infoBlock[15]);
    CHIP_GetSecondVersion(device, &device->firmware.secondVersion);

    CHIP_QueryReaderType(device);
    CHIP_QueryReaderCode(device);

    RtlZeroMemory(device->power.lastPollingParameters, sizeof device->power.lastPollingParameters);
    // A chip without a SAM refuses the first operation and leaves the session unavailable for good.
    SAM_Restart(device);
    return STATUS_SUCCESS;
}

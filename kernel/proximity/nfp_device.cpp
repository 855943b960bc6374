// The proximity device as the driver core sees it. Publications, subscriptions and the tag and peer work come with
// the proximity side; until then no entry exists, so every query finds nothing and every handler finds no entry.
#include "proximity/proximity.h"

#include "chip/chip_lower.h"
#include "core/config.h"
#include "core/device_mutex.h"

NTSTATUS NFP_CancelPending(WDFDEVICE device, PDEVICE_CONTEXT context, NTSTATUS completionStatus)
{
    return STATUS_SUCCESS;
}

VOID NFP_Start(PDEVICE_CONTEXT device) {}

NTSTATUS NFP_RegisterInterface(PDEVICE_CONTEXT device)
{
    if (device == nullptr || device->physicalDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Registering again gives the same name in a new buffer: drop the one kept from the last start.
    if (device->proximity.nfpInterfaceName.Buffer != nullptr)
        RtlFreeUnicodeString(&device->proximity.nfpInterfaceName);
    NTSTATUS status = IoRegisterDeviceInterface(device->physicalDevice, &GUID_DEVINTERFACE_NFP, nullptr,
                                                &device->proximity.nfpInterfaceName);
    if (!NT_SUCCESS(status))
    {
        RtlZeroMemory(&device->proximity.nfpInterfaceName, sizeof device->proximity.nfpInterfaceName);
        return status;
    }
    status = IoSetDeviceInterfaceState(&device->proximity.nfpInterfaceName, TRUE);
    if (!NT_SUCCESS(status))
    {
        RtlFreeUnicodeString(&device->proximity.nfpInterfaceName);
        return status;
    }
    device->proximity.nfpInterfaceEnabled = 1;
    return STATUS_SUCCESS;
}

NTSTATUS NFP_DisableInterface(PDEVICE_CONTEXT device)
{
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    if (device->proximity.nfpInterfaceEnabled && device->proximity.nfpInterfaceName.Buffer != nullptr)
        status = IoSetDeviceInterfaceState(&device->proximity.nfpInterfaceName, FALSE);
    device->proximity.nfpInterfaceEnabled = 0;
    if (device->proximity.nfpInterfaceName.Buffer != nullptr)
        RtlFreeUnicodeString(&device->proximity.nfpInterfaceName);
    return status;
}

// The proximity setting word keeps the value its caller put there until the proximity side reads its own values.
VOID NFP_ReadSettings(PDEVICE_CONTEXT device, BOOLEAN flag)
{
    if (device->osVersionCode != NFP_WINDOWS8_CODE)
        return;
    PCUNICODE_STRING path = DRV_GetServiceRegistryPath();
    ULONG value = 0;
    CFG_ReadDwordValue(path, CFG_PairedValueName(device, u"1150", u"1151"), &value);
    device->proximity.proximitySettings = value & NFP_PROXIMITY_OFF_BIT;
    if (flag)
        CFG_WriteDwordValue(path, CFG_PairedValueName(device, u"1160", u"1161"), device->proximity.proximitySettings);

    static const WCHAR defaultType[] = u"Microsoft/NFC";
    ULONG length = 0;
    const NTSTATUS status = CFG_ReadStringValue(path, u"1144", device->proximity.nfpApduType,
                                                sizeof device->proximity.nfpApduType - sizeof(WCHAR), &length);
    if (!NT_SUCCESS(status) || length <= 2)
    {
        RtlCopyMemory(device->proximity.nfpApduType, defaultType, sizeof defaultType);
        length = sizeof defaultType;
    }
    device->proximity.nfpApduTypeBytes = length;
}

VOID NFP_ReadFeatureFlags(PDEVICE_CONTEXT device)
{
    ULONG value = 0;
    device->proximity.p2pSettings =
        NT_SUCCESS(CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), u"990", &value)) ? value : 0;
    value = 0;
    device->proximity.p2pSettingsB =
        NT_SUCCESS(CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), u"991", &value)) ? value : 0;
}

VOID NFP_ReadDisableSetting(PDEVICE_CONTEXT device)
{
    if (device->osVersionCode != NFP_WINDOWS8_CODE)
    {
        WriteULongNoFence(&device->proximity.radioOffSetting, 0);
        return;
    }
    const ULONG old = ReadULongNoFence(&device->proximity.radioOffSetting);
    ULONG value = 0;
    if (NT_SUCCESS(CFG_ReadDeviceKeyDword(device->physicalDevice, nullptr, u"1134", &value)))
        value &= NFP_PROXIMITY_OFF_BIT;
    else
    {
        value = 0;
        CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), CFG_PairedValueName(device, u"1120", u"1121"), &value);
        value &= NFP_PROXIMITY_OFF_BIT;
        CFG_WriteDeviceKeyDword(device->physicalDevice, nullptr, u"1134", value);
    }
    WriteULongNoFence(&device->proximity.radioOffSetting, value);
    if (value != old)
    {
        NFP_UpdateState(device, TRUE, nullptr);
        if (device->power.senseSupported)
            CHIP_SyncLowerStatus(device, FALSE);
    }
}

// Counting a proximity client needs the client record's proximity fields; without them no handle becomes one.
NTSTATUS NFP_CountClientOpen(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    // A no-name record claimed by a proximity request counts without limit: the limit is on proximity opens.
    if (client->unclaimedNoName)
        ++device->proximity.proximityClientCount;
    else if (client->openCount == 1)
    {
        if (device->proximity.proximityClientCount > NFP_MAX_PROXIMITY_CLIENTS - 1)
            return STATUS_SHARING_VIOLATION;
        ++device->proximity.proximityClientCount;
    }
    WriteUCharNoFence(&client->unclaimedNoName, 0);
    client->proximityClient = 1;
    client->state = 4; // a card-watching client without a card
    return STATUS_SUCCESS;
}

PCLIENT_RECORD NFP_GetRfOwner(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    PCLIENT_RECORD owner =
        ReadUCharNoFence(&device->pcsc.smartcardMode) ? device->clientTable.clients[DRV_SMARTCARD_SLOT] : nullptr;
    if (owner == nullptr)
        owner = &device->worker.deviceClient;
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
    return owner;
}

VOID NFP_UpdateState(PDEVICE_CONTEXT device, BOOLEAN takeMutex, PVOID unused)
{
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    device->proximity.subscriptionEnabled = 0;
    if (ReadUCharNoFence(&device->proximity.proximityMode))
    {
        // With no entries nothing is enabled and no write-tag publication waits.
        device->proximity.anyEntryEnabled = 0;
        device->proximity.tagWritePending = 0;
    }
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
}

// The entry list lives in the client record.
PNFP_ENTRY NFP_FindEntryByRequest(PCLIENT_RECORD client, PFILE_OBJECT fileObject, BOOLEAN takeMutex)
{
    return nullptr;
}

// The message list lives in the entry, which comes with the client record.
VOID NFP_FreeEntryMessages(PDEVICE_CONTEXT device, PNFP_ENTRY entry, BOOLEAN takeMutex) {}

PNFP_ENTRY NFP_FindApduEntry(PDEVICE_CONTEXT device, BOOLEAN takeMutex, UCHAR direction, BOOLEAN onlyEnabled,
                             BOOLEAN skipMarked)
{
    return nullptr;
}

namespace
{

// No handle has an entry yet: the request is left for the router to complete.
NTSTATUS NoEntry(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return STATUS_INVALID_DEVICE_STATE;
}

} // namespace

NTSTATUS NFP_IoctlGetNextSubscribedMessage(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return NoEntry(device, request, client);
}

NTSTATUS NFP_IoctlSetPayload(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return NoEntry(device, request, client);
}

NTSTATUS NFP_IoctlGetNextTransmittedMessage(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return NoEntry(device, request, client);
}

NTSTATUS NFP_IoctlDisable(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return NoEntry(device, request, client);
}

NTSTATUS NFP_IoctlEnable(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return NoEntry(device, request, client);
}

NTSTATUS NFP_IoctlGetMaxMessageBytes(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return NoEntry(device, request, client);
}

NTSTATUS NFP_IoctlGetKilobytesPerSecond(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return NoEntry(device, request, client);
}

BOOLEAN NFP_HasApduEntry(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    return FALSE;
}

// Nothing is enabled, so a tag or peer is never announced.
VOID NFP_ReadTagMessage(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN peer) {}

NTSTATUS NFP_OnTagArrival(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    return STATUS_SUCCESS;
}

BOOLEAN NFP_IsApduRequestPending(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    return FALSE;
}

BOOLEAN NFP_AnyEntryEnabled(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    return FALSE;
}

// The proximity side never holds the card, so a departure concerns nobody here.
VOID NFP_OnDeparture(PDEVICE_CONTEXT device, BOOLEAN takeMutex) {}

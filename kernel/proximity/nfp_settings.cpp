// The proximity device's registry settings and its device interface.
#include "proximity/nfp.h"

#include "chip/chip_lower.h"
#include "core/config.h"

namespace
{

constexpr WCHAR kDefaultApduType[] = u"Microsoft/NFC";
// A "1144" string of one character or less (its terminator included) names no type.
constexpr ULONG kShortestApduTypeBytes = 2;

// Characters of a registry string up to its first NUL, within the bytes read.
ULONG StringCharacters(const WCHAR* text, ULONG bytes)
{
    ULONG characters = 0;
    while (characters < bytes / sizeof(WCHAR) && text[characters] != 0)
        ++characters;
    return characters;
}

} // namespace

NTSTATUS NFP_ReadSettings(PDEVICE_CONTEXT device, BOOLEAN writeBack)
{
    if (device->osVersionCode != NFP_WINDOWS8_CODE)
        return STATUS_SUCCESS;
    PNFP_STATE state = &device->proximity;
    PCUNICODE_STRING path = DRV_GetServiceRegistryPath();
    ULONG value = 0;
    CFG_ReadDwordValue(path, CFG_PairedValueName(device, u"1150", u"1151"), &value);
    state->proximitySettings = value & NFP_PROXIMITY_OFF_BIT;
    if (writeBack)
        CFG_WriteDwordValue(path, CFG_PairedValueName(device, u"1160", u"1161"), state->proximitySettings);

    ULONG bytes = 0;
    const NTSTATUS status =
        CFG_ReadStringValue(path, u"1144", state->nfpApduType, sizeof state->nfpApduType - sizeof(WCHAR), &bytes);
    if (!NT_SUCCESS(status) || bytes <= kShortestApduTypeBytes)
    {
        RtlCopyMemory(state->nfpApduType, kDefaultApduType, sizeof kDefaultApduType);
        state->nfpApduTypeBytes = sizeof kDefaultApduType;
        return STATUS_SUCCESS;
    }
    // Kept terminated whatever the value held, so that its length is what the file names compare against.
    const ULONG characters = StringCharacters(state->nfpApduType, bytes);
    state->nfpApduType[characters] = 0;
    state->nfpApduTypeBytes = (characters + 1) * sizeof(WCHAR);
    return status;
}

NTSTATUS NFP_ReadFeatureFlags(PDEVICE_CONTEXT device)
{
    PCUNICODE_STRING path = DRV_GetServiceRegistryPath();
    ULONG value = 0;
    device->proximity.p2pSettings = NT_SUCCESS(CFG_ReadDwordValue(path, u"990", &value)) ? value : 0;
    value = 0;
    const NTSTATUS status = CFG_ReadDwordValue(path, u"991", &value);
    device->proximity.proximityFeatures = NT_SUCCESS(status) ? value : 0;
    return status;
}

NTSTATUS NFP_ReadDisableSetting(PDEVICE_CONTEXT device)
{
    if (device->osVersionCode != NFP_WINDOWS8_CODE)
    {
        WriteULongNoFence(&device->proximity.radioOffSetting, 0);
        return STATUS_SUCCESS;
    }
    const ULONG old = ReadULongNoFence(&device->proximity.radioOffSetting);
    ULONG value = 0;
    NTSTATUS status = CFG_ReadDeviceKeyDword(device->physicalDevice, nullptr, u"1134", &value);
    if (NT_SUCCESS(status))
        value &= NFP_RADIO_OFF;
    else
    {
        // The service's value seeds the device key once; from then on the device key is the setting.
        value = 0;
        CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), CFG_PairedValueName(device, u"1120", u"1121"), &value);
        value &= NFP_RADIO_OFF;
        status = CFG_WriteDeviceKeyDword(device->physicalDevice, nullptr, u"1134", value);
    }
    WriteULongNoFence(&device->proximity.radioOffSetting, value);
    if (value != old)
    {
        NFP_UpdateState(device, TRUE, nullptr);
        const bool senseEventInUse = ReadUCharNoFence(&device->power.wakePollingArmed) != 0;
        if (device->power.senseSupported && (value != NFP_RADIO_OFF || senseEventInUse))
            CHIP_SyncLowerStatus(device, FALSE);
    }
    return status;
}

NTSTATUS NFP_RegisterInterface(PDEVICE_CONTEXT device)
{
    PNFP_STATE state = &device->proximity;
    if (state->interfaceRegistered)
        return STATUS_SUCCESS;
    UNICODE_STRING link;
    RtlZeroMemory(&link, sizeof link);
    NTSTATUS status = IoRegisterDeviceInterface(device->physicalDevice, &GUID_DEVINTERFACE_NFP, nullptr, &link);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG characters = link.Length / sizeof(WCHAR);
    if (characters >= NFP_LINK_NAME_CHARS)
    {
        // The disable at removal needs the whole name: an interface it could not name is never switched on.
        RtlFreeUnicodeString(&link);
        return STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(state->linkName, link.Buffer, characters * sizeof(WCHAR));
    state->linkName[characters] = 0;
    status = IoSetDeviceInterfaceState(&link, TRUE);
    RtlFreeUnicodeString(&link);
    state->interfaceRegistered = 1;
    return status;
}

NTSTATUS NFP_DisableInterface(PDEVICE_CONTEXT device)
{
    PNFP_STATE state = &device->proximity;
    if (!state->interfaceRegistered)
        return STATUS_SUCCESS;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, state->linkName);
    const NTSTATUS status = IoSetDeviceInterfaceState(&link, FALSE);
    state->interfaceRegistered = 0;
    return status;
}

NTSTATUS NFP_Start(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

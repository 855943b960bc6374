// Escape classes C0 and C1: what the reader tells of itself, and the run-time settings a reader tool changes.
#include "pcsc/escape.h"

#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "core/config.h"
#include "core/private_ioctls.h"
#include "core/trace.h"

namespace
{

constexpr UCHAR kPresent = 0x01;
constexpr UCHAR kInterfaceWord[2] = {0x00, 0x01};
constexpr USHORT kHighestRate848 = 848;
constexpr USHORT kHighestRate424 = 424;
constexpr UCHAR kTargetSessionSubtype = 0xFF;
constexpr ULONG kDescriptorVendorId = 8;
constexpr ULONG kDescriptorProductId = 10;
constexpr ULONG kInfoWord14 = 14;
constexpr ULONG kInfoWord30 = 30;
constexpr char kVendorName[] = PCSC_VENDOR_NAME;
constexpr char kDefaultProductName[] = PCSC_DEFAULT_PRODUCT_NAME;
constexpr ULONG kNoFixedRoom = 0; // the handler judges the room itself

// One reader-information request: the sub-command's arguments and the caller's output.
struct InfoCall
{
    PDEVICE_CONTEXT device;
    PTARGET_INFO card;
    const UCHAR* args;
    ULONG argCount;
    PUCHAR output;
    ULONG room;
    PULONG returned;
};

NTSTATUS Put(const InfoCall& call, const VOID* bytes, ULONG length)
{
    if (call.room < length)
        return STATUS_INVALID_BUFFER_SIZE;
    RtlCopyMemory(call.output, bytes, length);
    *call.returned = length;
    return STATUS_SUCCESS;
}

NTSTATUS PutByte(const InfoCall& call, UCHAR value)
{
    return Put(call, &value, 1);
}

NTSTATUS PutBigEndian16(const InfoCall& call, USHORT value)
{
    const UCHAR bytes[2] = {UCHAR(value >> 8), UCHAR(value)};
    return Put(call, bytes, sizeof bytes);
}

NTSTATUS PutLittleEndian16(const InfoCall& call, USHORT value)
{
    const UCHAR bytes[2] = {UCHAR(value), UCHAR(value >> 8)};
    return Put(call, bytes, sizeof bytes);
}

NTSTATUS PutLittleEndian32(const InfoCall& call, ULONG value)
{
    const UCHAR bytes[4] = {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)};
    return Put(call, bytes, sizeof bytes);
}

NTSTATUS PutBigEndian32(const InfoCall& call, ULONG value)
{
    const UCHAR bytes[4] = {UCHAR(value >> 24), UCHAR(value >> 16), UCHAR(value >> 8), UCHAR(value)};
    return Put(call, bytes, sizeof bytes);
}

NTSTATUS InfoPresent(const InfoCall& call)
{
    return PutByte(call, kPresent);
}

// The driver's version, or with the one argument 01 the lower driver's.
NTSTATUS InfoVersion(const InfoCall& call)
{
    if (call.argCount != 1 || call.args[0] != ESC_VERSION_OF_LOWER)
        return PutBigEndian32(call, DRV_DRIVER_VERSION);
    ULONG value = 0;
    ULONG delivered = 0;
    const NTSTATUS status =
        CHIP_SendLowerIoctl(call.device, LOWER_IOCTL_GET_VERSION, nullptr, 0, &value, sizeof value, &delivered);
    if (!NT_SUCCESS(status))
        return status;
    // A lower driver that answers with another length has given no version.
    if (delivered != sizeof value)
        return STATUS_INVALID_PARAMETER;
    return PutBigEndian32(call, value);
}

NTSTATUS FirmwareValue(const InfoCall& call, PUSHORT value)
{
    if (call.argCount != 1)
    {
        *value = call.device->firmware.firmwareVersion;
        return STATUS_SUCCESS;
    }
    const UCHAR selector = call.args[0];
    if (selector == ESC_FIRMWARE_SECOND_VERSION)
        return CHIP_GetSecondVersion(call.device, value);
    if (selector == ESC_FIRMWARE_INFO_WORD_14 || selector == ESC_FIRMWARE_INFO_WORD_30)
    {
        UCHAR block[CHIP_INFO_BLOCK_SIZE];
        const NTSTATUS status = CHIP_ReadInfoBlock(call.device, block);
        if (!NT_SUCCESS(status))
            return status;
        const ULONG at = selector == ESC_FIRMWARE_INFO_WORD_14 ? kInfoWord14 : kInfoWord30;
        *value = USHORT(block[at] << 8 | block[at + 1]);
        return STATUS_SUCCESS;
    }
    return NT_SUCCESS(CHIP_GetFirmwareVersion(call.device, selector, value)) ? STATUS_SUCCESS
                                                                             : STATUS_INVALID_PARAMETER;
}

NTSTATUS InfoFirmware(const InfoCall& call)
{
    USHORT value = 0;
    const NTSTATUS status = FirmwareValue(call, &value);
    return NT_SUCCESS(status) ? PutBigEndian16(call, value) : status;
}

NTSTATUS InfoSamVersion(const InfoCall& call)
{
    return PutBigEndian16(call, call.device->sam.version);
}

NTSTATUS InfoVendorId(const InfoCall& call)
{
    return Put(call, call.device->identity.readerDescriptor + kDescriptorVendorId, 2);
}

NTSTATUS InfoVendorName(const InfoCall& call)
{
    return Put(call, kVendorName, sizeof kVendorName);
}

NTSTATUS InfoProductId(const InfoCall& call)
{
    return Put(call, call.device->identity.readerDescriptor + kDescriptorProductId, 2);
}

// The lower driver's name as it gives it, within the room; the built-in name when it has none (no bytes, or a name
// that ends before its first character).
NTSTATUS InfoProductName(const InfoCall& call)
{
    ULONG delivered = 0;
    if (call.room != 0 && NT_SUCCESS(CHIP_GetProductName(call.device, call.output, call.room, &delivered)) &&
        delivered != 0 && call.output[0] != 0)
    {
        *call.returned = delivered < call.room ? delivered : call.room;
        return STATUS_SUCCESS;
    }
    return Put(call, kDefaultProductName, sizeof kDefaultProductName);
}

// A terminated string in every case: the last byte of a full output becomes the terminator.
NTSTATUS InfoSerialNumber(const InfoCall& call)
{
    const ULONG size = call.room < ESC_SERIAL_NUMBER_MAX_ROOM ? call.room : ESC_SERIAL_NUMBER_MAX_ROOM;
    ULONG length = 0;
    if (!NT_SUCCESS(CHIP_GetSerialNumber(call.device, reinterpret_cast<PCHAR>(call.output), size, &length)) ||
        length == 0)
        return PutByte(call, 0);
    if (length < size)
    {
        call.output[length] = 0;
        *call.returned = length + 1;
    }
    else
    {
        call.output[size - 1] = 0;
        *call.returned = size;
    }
    return STATUS_SUCCESS;
}

NTSTATUS InfoInterface(const InfoCall& call)
{
    return Put(call, kInterfaceWord, sizeof kInterfaceWord);
}

NTSTATUS InfoMaxBitRate(const InfoCall& call)
{
    return PutLittleEndian16(call, CHIP_Supports848Kbps(call.device) ? kHighestRate848 : kHighestRate424);
}

NTSTATUS InfoMifareEmulation(const InfoCall& call)
{
    return PutByte(call, UCHAR(ReadULongNoFence(&call.device->config.mifareEmulation)));
}

NTSTATUS InfoPollingOrder(const InfoCall& call)
{
    const POLLING_ORDER& order = call.device->config.pollingOrder;
    const ULONG count = order.count < sizeof order.technologies ? order.count : sizeof order.technologies;
    return Put(call, order.technologies, count);
}

NTSTATUS InfoReaderAccess(const InfoCall& call)
{
    return PutByte(call, ReadULongNoFence(&call.device->pcsc.readerAccess) == PCSC_READER_ACCESS_OPEN ? 0 : 1);
}

NTSTATUS InfoPollInterval(const InfoCall& call)
{
    return PutLittleEndian32(call, ReadULongNoFence(&call.device->worker.pollIntervalMs));
}

NTSTATUS InfoPresenceInterval(const InfoCall& call)
{
    return PutLittleEndian32(call, ReadULongNoFence(&call.device->worker.presenceIntervalMs));
}

NTSTATUS InfoCardSubtype(const InfoCall& call)
{
    if (PCSC_IsTargetSessionActive(call.device))
        return PutByte(call, kTargetSessionSubtype);
    return PutByte(call, call.card != nullptr ? UCHAR(call.card->identity.ucSubtype) : 0);
}

NTSTATUS InfoSamIdentifier(const InfoCall& call)
{
    return Put(call, call.device->sam.identifier, sizeof call.device->sam.identifier);
}

NTSTATUS InfoGeneralBytes(const InfoCall& call)
{
    const DEVICE_CONFIG& config = call.device->config;
    const ULONG length = config.nfcDepAtrReqGbLength < sizeof config.nfcDepAtrReqGb ? config.nfcDepAtrReqGbLength
                                                                                    : sizeof config.nfcDepAtrReqGb;
    return Put(call, config.nfcDepAtrReqGb, length);
}

NTSTATUS InfoChipInfoBlock(const InfoCall& call)
{
    UCHAR block[CHIP_INFO_BLOCK_SIZE];
    const NTSTATUS status = CHIP_ReadInfoBlock(call.device, block);
    return NT_SUCCESS(status) ? Put(call, block, sizeof block) : status;
}

struct InfoItem
{
    NTSTATUS (*answer)(const InfoCall& call);
    ULONG room; // judged before the item is looked up, so that a short output costs the reader nothing
};

// By sub-command number.
const InfoItem kInfoItems[] = {
    {InfoPresent, 1},
    {InfoVersion, 4},
    {InfoFirmware, 2},
    {InfoSamVersion, 2},
    {InfoVendorId, 2},
    {InfoVendorName, sizeof kVendorName},
    {InfoProductId, 2},
    {InfoProductName, kNoFixedRoom},
    {InfoSerialNumber, ESC_SERIAL_NUMBER_MIN_ROOM},
    {InfoInterface, 2},
    {InfoMaxBitRate, 2},
    {InfoMifareEmulation, 1},
    {InfoPollingOrder, kNoFixedRoom},
    {InfoReaderAccess, 1},
    {InfoPollInterval, 4},
    {InfoPresenceInterval, 4},
    {InfoCardSubtype, 1},
    {InfoSamIdentifier, SAM_IDENTIFIER_SIZE},
    {InfoGeneralBytes, kNoFixedRoom},
    {InfoChipInfoBlock, CHIP_INFO_BLOCK_SIZE},
};
static_assert(ARRAYSIZE(kInfoItems) == ESC_INFO_CHIP_INFO_BLOCK + 1);

// ---- Settings ----

ULONG ReadLittleEndian32(const UCHAR* bytes)
{
    return ULONG(bytes[0]) | ULONG(bytes[1]) << 8 | ULONG(bytes[2]) << 16 | ULONG(bytes[3]) << 24;
}

NTSTATUS SetMifareEmulation(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length)
{
    return CFG_SetMifareEmulation(device, length != 0 ? data[0] : CFG_DEFAULT_MIFARE_EMULATION);
}

NTSTATUS SetPollingOrder(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length)
{
    return CFG_SetPollingOrder(device, data, length);
}

NTSTATUS SetReaderAccess(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length)
{
    if (length == 0)
        return STATUS_INVALID_PARAMETER;
    PCSC_SetReaderAccess(device, data[0] != 0);
    return STATUS_SUCCESS;
}

// No data: back to the registry's interval; four bytes: that many ms, within what the polling thread takes.
NTSTATUS TakeIntervalOverride(const UCHAR* data, ULONG length, PULONG ms)
{
    if (length == 0)
    {
        *ms = 0;
        return STATUS_SUCCESS;
    }
    if (length != sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    *ms = ReadLittleEndian32(data);
    return CFG_IsValidIntervalOverride(*ms) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS SetIntervalOverride(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PULONG override)
{
    ULONG ms = 0;
    const NTSTATUS status = TakeIntervalOverride(data, length, &ms);
    if (!NT_SUCCESS(status))
        return status;
    WriteULongNoFence(override, ms);
    return CFG_ReadPollingIntervals(device);
}

NTSTATUS SetPollInterval(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length)
{
    return SetIntervalOverride(device, data, length, &device->config.pollIntervalOverride);
}

NTSTATUS SetPresenceInterval(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length)
{
    return SetIntervalOverride(device, data, length, &device->config.presenceIntervalOverride);
}

// Given general bytes stay until cleared; clearing them takes the registry's again.
NTSTATUS SetGeneralBytes(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length)
{
    DEVICE_CONFIG& config = device->config;
    if (length > sizeof config.nfcDepAtrReqGb)
        return STATUS_INVALID_PARAMETER;
    if (length == 0)
    {
        config.nfcDepAtrReqGbLength = 0;
        config.nfcDepGbOverride = FALSE;
        return CFG_ReadCardOptions(device);
    }
    RtlCopyMemory(config.nfcDepAtrReqGb, data, length);
    config.nfcDepAtrReqGbLength = length;
    config.nfcDepGbOverride = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS ApplySetting(PDEVICE_CONTEXT device, UCHAR subcommand, const UCHAR* data, ULONG length)
{
    switch (subcommand)
    {
        case ESC_SET_MIFARE_EMULATION: return SetMifareEmulation(device, data, length);
        case ESC_SET_POLLING_ORDER: return SetPollingOrder(device, data, length);
        case ESC_SET_READER_ACCESS: return SetReaderAccess(device, data, length);
        case ESC_SET_POLL_INTERVAL: return SetPollInterval(device, data, length);
        case ESC_SET_PRESENCE_INTERVAL: return SetPresenceInterval(device, data, length);
        case ESC_SET_GENERAL_BYTES: return SetGeneralBytes(device, data, length);
        default: return STATUS_INVALID_PARAMETER;
    }
}

} // namespace

NTSTATUS ESC_ReaderInfo(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client)
{
    ULONG returned = 0;
    *request->bytesReturned = 0;
    if (request->inputLength == 0 || request->input[0] >= ARRAYSIZE(kInfoItems))
        return STATUS_INVALID_PARAMETER;
    const InfoItem& item = kInfoItems[request->input[0]];
    const ULONG room = request->output != nullptr ? request->outputLength : 0;
    if (room < item.room)
        return STATUS_INVALID_BUFFER_SIZE;
    const InfoCall call{
        device, card, ESC_SubcommandData(request), ESC_SubcommandDataLength(request), request->output, room, &returned};
    const NTSTATUS status = item.answer(call);
    *request->bytesReturned = returned;
    return status;
}

NTSTATUS ESC_Settings(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client)
{
    *request->bytesReturned = 0;
    if (request->output == nullptr || request->outputLength == 0)
        return STATUS_INVALID_BUFFER_SIZE;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (request->inputLength != 0)
        status =
            ApplySetting(device, request->input[0], ESC_SubcommandData(request), ESC_SubcommandDataLength(request));
    if (NT_SUCCESS(status))
        CHIP_SyncLowerStatus(device, FALSE);
    else
        DRV_TRACE(device, "escape setting refused: %08lX", ULONG(status));
    request->output[0] = NT_SUCCESS(status) ? ESC_SETTING_DONE : ESC_SETTING_FAILED;
    *request->bytesReturned = 1;
    return status;
}

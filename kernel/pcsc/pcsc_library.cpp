// The smart-card library binding: the extension the library works on, the reader interface, the six reader
// callbacks and the card-tracking request.
#include "pcsc/pcsc.h"
#include "pcsc/pcsc_session.h"

#include "card/card.h"
#include "card/card_atr.h"
#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "core/admission.h"
#include "core/device_mutex.h"
#include "core/trace.h"
#include "core/util.h"
#include "core/worker.h"

namespace
{

constexpr ULONG kLibraryBufferSize = 288;
constexpr char kVendorName[] = PCSC_VENDOR_NAME;
constexpr char kIfdTypePortName[] = "Qantor Port/Dorvik 3.0";
constexpr char kIfdTypeName[] = "Corvane/Dorvik 3.0";
constexpr ULONG kReaderOptionShutOut = 0x1;  // "101F" bit 0: the smart-card side starts shut out
constexpr ULONG kReaderOptionPortName = 0x2; // "101F" bit 1: the IFD type names the port product
constexpr USHORT kIfdBuildNumber = 0x0D01;
constexpr ULONG kClockKhz = 13560;
constexpr ULONG kDefaultDataRate = 212000;
constexpr ULONG kFastDataRate = 848000;
constexpr ULONG kSlowDataRate = 424000;
constexpr ULONG kMaxIfsd = 227;
constexpr ULONG kEjectSettleMs = 300;
constexpr ULONG kTransmitHeaderSize = sizeof(SCARD_IO_REQUEST);
constexpr UCHAR kTd1ContactlessT1 = 0x80; // TD1 of a contactless ATR: protocol nibble 0, T=1 offered by TD2
constexpr UCHAR kTd1T1 = 0x81;
constexpr LONG kWindows7Code = 3;
constexpr LONG kWindows8Code = 4;

PDEVICE_CONTEXT DeviceOfExtension(PSMARTCARD_EXTENSION extension)
{
    if (extension == nullptr || extension->OsData == nullptr || extension->OsData->DeviceObject == nullptr)
        return nullptr;
    WDFDEVICE device = WdfWdmDeviceGetWdfDeviceHandle(extension->OsData->DeviceObject);
    return device != nullptr ? DRV_GetDeviceContext(device) : nullptr;
}

PCLIENT_RECORD SmartcardClient(PDEVICE_CONTEXT device)
{
    DRV_AcquireDeviceMutex(device);
    PCLIENT_RECORD client = device->clientTable.clients[DRV_SMARTCARD_SLOT];
    DRV_ReleaseDeviceMutex(device);
    return client;
}

// The smart-card client takes the reader's turn for a callback; *client null (and `noClient` returned) when there
// is none.
NTSTATUS AdmitSmartcardClient(PDEVICE_CONTEXT device, BOOLEAN cardNeeded, NTSTATUS noClient, PCLIENT_RECORD* client,
                              PBOOLEAN queued)
{
    *queued = FALSE;
    *client = SmartcardClient(device);
    if (*client == nullptr)
        return noClient;
    return PCSC_AdmitSmartcardRequest(device, *client, cardNeeded, queued);
}

ULONG CardState(PDEVICE_CONTEXT device)
{
    return ReadULongNoFence(&device->pcsc.cardState);
}

// The proximity side reads or writes the present tag: the smart-card side leaves it alone.
bool ProximityHoldsCard(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->proximity.tagInUse) != 0;
}

// Guards CurrentState, the ATR and the tracking request. Without OS data there is no one to race with.
class LibraryLock
{
  public:
    explicit LibraryLock(PSMARTCARD_EXTENSION extension) : os_(extension->OsData)
    {
        if (os_ != nullptr)
            KeAcquireSpinLock(&os_->SpinLock, &irql_);
    }
    ~LibraryLock() { Release(); }
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;
    void Release()
    {
        if (os_ != nullptr)
            KeReleaseSpinLock(&os_->SpinLock, irql_);
        os_ = nullptr;
    }

  private:
    PSMARTCARD_OS_DATA os_;
    KIRQL irql_ = PASSIVE_LEVEL;
};

VOID SetCurrentState(PSMARTCARD_EXTENSION extension, ULONG state)
{
    LibraryLock lock(extension);
    extension->ReaderCapabilities.CurrentState = state;
}

VOID SetInformation(PSMARTCARD_EXTENSION extension, ULONG value)
{
    if (extension->IoRequest.Information != nullptr)
        *extension->IoRequest.Information = value;
}

VOID SetAttrString(SCARD_ATTR_STRING* attribute, const char* text, ULONG length)
{
    if (length > sizeof attribute->Buffer - 1)
        length = sizeof attribute->Buffer - 1;
    RtlCopyMemory(attribute->Buffer, text, length);
    attribute->Buffer[length] = 0;
    attribute->Length = static_cast<USHORT>(length);
}

// The smart-card client has no card any more: its state and the report mark say so.
VOID ForgetReportedCard(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    DRV_AcquireDeviceMutex(device);
    WRK_SetClientState(client, CLIENT_STATE_NO_CARD);
    DRV_ReleaseDeviceMutex(device);
    if (ReadNoFence(&device->worker.cardReported) != WRK_CARD_NOT_REPORTED)
    {
        WriteNoFence(&device->worker.cardReported, WRK_CARD_NOT_REPORTED);
        WRK_StampActivity(device);
    }
}

ULONG ClientState(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    DRV_AcquireDeviceMutex(device);
    const ULONG state = client->state;
    DRV_ReleaseDeviceMutex(device);
    return state;
}

VOID PowerDown(PDEVICE_CONTEXT device, PSMARTCARD_EXTENSION extension, PCLIENT_RECORD client)
{
    const bool present = CardState(device) == PCSC_CARD_PRESENT;
    if (present)
        CARD_ResetTarget(device, &device->worker.currentCard, client);
    // The card stays in the field, unpowered: the service sees it present and must reset it before use.
    SetCurrentState(extension, present ? SCARD_PRESENT : SCARD_ABSENT);
    if (present)
        WriteNoFence(&device->worker.cardReported, WRK_CARD_REPORTED);
    else
        ForgetReportedCard(device, client);
    if (ClientState(device, client) == CLIENT_STATE_NO_CARD)
    {
        CHIP_SetRfField(device, FALSE, UTIL_INFINITE_TIMEOUT, client);
        CARD_StampActivityTime(device);
    }
}

// The library's parser knows contactless TD1 0x80 only as T=1 (0x81); the service is still given the ATR as built.
NTSTATUS PowerUp(PDEVICE_CONTEXT device, PSMARTCARD_EXTENSION extension)
{
    PCSC_BuildCardAtr(device);
    PSCARD_CARD_CAPABILITIES card = &extension->CardCapabilities;
    ULONG length = device->pcsc.atrLength;
    if (length > sizeof card->ATR.Buffer)
        length = sizeof card->ATR.Buffer;
    bool rewritten = false;
    {
        LibraryLock lock(extension);
        RtlCopyMemory(card->ATR.Buffer, device->pcsc.atr, length);
        card->ATR.Length = static_cast<UCHAR>(length);
        if (length > 2 && card->ATR.Buffer[2] == kTd1ContactlessT1)
        {
            card->ATR.Buffer[2] = kTd1T1;
            card->ATR.Buffer[length - 1] ^= 0x01; // the check byte follows TD1's change
            rewritten = true;
        }
    }
    NTSTATUS status = SmartcardUpdateCardCapabilities(extension);
    {
        LibraryLock lock(extension);
        if (rewritten)
        {
            card->ATR.Buffer[2] = kTd1ContactlessT1;
            card->ATR.Buffer[length - 1] ^= 0x01;
            card->Protocol.Supported |= SCARD_PROTOCOL_T0;
        }
        if (extension->IoRequest.ReplyBufferLength < length)
            status = STATUS_BUFFER_TOO_SMALL;
        else
        {
            if (length != 0)
                RtlCopyMemory(extension->IoRequest.ReplyBuffer, card->ATR.Buffer, length);
            SetInformation(extension, length);
        }
    }
    WriteNoFence(&device->worker.cardReported, WRK_CARD_POWERED);
    return status;
}

NTSTATUS PowerUpWithoutCard(PDEVICE_CONTEXT device, PSMARTCARD_EXTENSION extension, PCLIENT_RECORD client)
{
    {
        LibraryLock lock(extension);
        extension->CardCapabilities.ATR.Length = 0;
    }
    const NTSTATUS status = SmartcardUpdateCardCapabilities(extension);
    ForgetReportedCard(device, client);
    return status;
}

} // namespace

// ---- Set-up and tear-down ----

NTSTATUS PCSC_InitSmartcard(PDEVICE_CONTEXT device)
{
    if (ReadUCharNoFence(&device->pcsc.libraryInitialised))
    {
        PCSC_ResetTrackingState(device);
        PCSC_DisableReaderInterface(device);
        PCSC_ExitSmartcard(device);
    }
    WriteULongNoFence(&device->pcsc.readerAccess, (device->config.readerOptions & kReaderOptionShutOut) != 0
                                                      ? PCSC_READER_ACCESS_SHUT
                                                      : PCSC_READER_ACCESS_OPEN);
    WriteULongNoFence(&device->pcsc.cardState, PCSC_CARD_UNKNOWN);
    RtlZeroMemory(&device->pcsc.session, sizeof device->pcsc.session);

    PSMARTCARD_EXTENSION extension = &device->pcsc.smartcardExtension;
    RtlZeroMemory(extension, sizeof *extension);
    extension->Version = SMCLIB_VERSION;
    extension->SmartcardReply.BufferSize = kLibraryBufferSize;
    extension->SmartcardRequest.BufferSize = kLibraryBufferSize;
    if (!NT_SUCCESS(SmartcardInitialize(extension)))
        return STATUS_INSUFFICIENT_RESOURCES;
    WriteUCharNoFence(&device->pcsc.libraryInitialised, 1);
    extension->OsData->DeviceObject = device->deviceObject;

    extension->ReaderFunction[RDF_CARD_POWER] = PCSC_CardPower;
    extension->ReaderFunction[RDF_TRANSMIT] = PCSC_Transmit;
    extension->ReaderFunction[RDF_CARD_EJECT] = PCSC_CardEject;
    extension->ReaderFunction[RDF_CARD_TRACKING] = PCSC_CardTracking;
    extension->ReaderFunction[RDF_SET_PROTOCOL] = PCSC_SetProtocol;
    extension->ReaderFunction[RDF_IOCTL_VENDOR] = PCSC_VendorIoctl;

    PVENDOR_ATTR vendor = &extension->VendorAttr;
    SetAttrString(&vendor->VendorName, kVendorName, sizeof kVendorName - 1);
    if ((device->config.readerOptions & kReaderOptionPortName) != 0)
        SetAttrString(&vendor->IfdType, kIfdTypePortName, sizeof kIfdTypePortName - 1);
    else
        SetAttrString(&vendor->IfdType, kIfdTypeName, sizeof kIfdTypeName - 1);
    vendor->UnitNo = device->unitNumber;
    vendor->IfdVersion.BuildNumber = kIfdBuildNumber;
    vendor->IfdVersion.VersionMinor = 1;
    vendor->IfdVersion.VersionMajor = 1;
    ULONG serialLength = 0;
    CHAR serial[MAXIMUM_ATTR_STRING_LENGTH];
    RtlZeroMemory(serial, sizeof serial);
    if (!NT_SUCCESS(CHIP_GetSerialNumber(device, serial, sizeof serial, &serialLength)))
        serialLength = 0;
    RtlCopyMemory(vendor->IfdSerialNo.Buffer, serial, serialLength);
    vendor->IfdSerialNo.Length = static_cast<USHORT>(serialLength);

    PSCARD_READER_CAPABILITIES reader = &extension->ReaderCapabilities;
    reader->SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    reader->ReaderType = SCARD_READER_TYPE_USB;
    reader->MechProperties = SCARD_READER_EJECTS;
    reader->Channel = device->unitNumber;
    reader->CLKFrequency.Default = kClockKhz;
    reader->CLKFrequency.Max = kClockKhz;
    reader->DataRate.Default = kDefaultDataRate;
    reader->DataRate.Max = CHIP_Supports848Kbps(device) ? kFastDataRate : kSlowDataRate;
    reader->MaxIFSD = kMaxIfsd;
    SetCurrentState(extension, SCARD_UNKNOWN);
    extension->CardCapabilities.Protocol.Supported = 0;
    extension->CardCapabilities.Protocol.Selected = 0;
    return STATUS_SUCCESS;
}

VOID PCSC_SetInitialCardState(PDEVICE_CONTEXT device)
{
    PSMARTCARD_EXTENSION extension = &device->pcsc.smartcardExtension;
    LibraryLock lock(extension);
    extension->ReaderCapabilities.CurrentState = SCARD_SWALLOWED;
    extension->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
}

VOID PCSC_ExitSmartcard(PDEVICE_CONTEXT device)
{
    PCSC_WipeKeyStore(device);
    PCSC_SetInitialCardState(device);
    if (ReadUCharNoFence(&device->pcsc.libraryInitialised))
    {
        SmartcardExit(&device->pcsc.smartcardExtension);
        WriteUCharNoFence(&device->pcsc.libraryInitialised, 0);
    }
}

NTSTATUS PCSC_EnableReaderInterface(PDEVICE_CONTEXT device)
{
    if (device->pcsc.interfaceEnabled)
        return STATUS_SUCCESS;
    UNICODE_STRING link;
    RtlZeroMemory(&link, sizeof link);
    NTSTATUS status =
        IoRegisterDeviceInterface(device->physicalDevice, &GUID_DEVINTERFACE_SMARTCARD_READER, nullptr, &link);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG characters = link.Length / sizeof(WCHAR);
    if (characters >= PCSC_LINK_NAME_CHARS)
    {
        // The disable at removal needs the whole name: an interface it could not name is never switched on.
        RtlFreeUnicodeString(&link);
        return STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(device->pcsc.interfaceLinkName, link.Buffer, characters * sizeof(WCHAR));
    device->pcsc.interfaceLinkName[characters] = 0;
    status = IoSetDeviceInterfaceState(&link, TRUE);
    RtlFreeUnicodeString(&link);
    device->pcsc.interfaceEnabled = 1;
    return status;
}

NTSTATUS PCSC_DisableReaderInterface(PDEVICE_CONTEXT device)
{
    if (!device->pcsc.interfaceEnabled)
        return STATUS_SUCCESS;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, device->pcsc.interfaceLinkName);
    const NTSTATUS status = IoSetDeviceInterfaceState(&link, FALSE);
    device->pcsc.interfaceEnabled = 0;
    return status;
}

VOID PCSC_ResetTrackingState(PDEVICE_CONTEXT device)
{
    PSMARTCARD_EXTENSION extension = &device->pcsc.smartcardExtension;
    SetCurrentState(extension, SCARD_UNKNOWN);
    if (extension->OsData != nullptr)
        PCSC_CompleteCardTracking(extension);
}

PSMARTCARD_EXTENSION PCSC_GetSmartcardExtension(PDEVICE_CONTEXT device)
{
    return &device->pcsc.smartcardExtension;
}

// ---- Reader callbacks ----

NTSTATUS PCSC_CardPower(PSMARTCARD_EXTENSION extension)
{
    PDEVICE_CONTEXT device = DeviceOfExtension(extension);
    if (device == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    PCLIENT_RECORD client = nullptr;
    BOOLEAN queued = FALSE;
    NTSTATUS status = AdmitSmartcardClient(device, FALSE, STATUS_INVALID_DEVICE_STATE, &client, &queued);
    if (status != STATUS_SUCCESS)
        return status;
    if (ProximityHoldsCard(device))
    {
        WRK_SignalClient(device, client, queued, TRUE);
        return STATUS_SUCCESS;
    }

    // A power-down or reset ends whatever the last application held of the reader: it may have gone.
    PCSC_EndReaderHolds(device);
    switch (extension->MinorIoControlCode)
    {
        case SCARD_POWER_DOWN: PowerDown(device, extension, client); break;
        case SCARD_WARM_RESET:
            // A reset that leaves the card's session as it was would be no reset: the card is taken through its
            // kind's reset before its ATR goes back. A cold reset comes at a card's arrival, freshly activated,
            // or after a power down, which reset it already.
            if (CardState(device) == PCSC_CARD_PRESENT)
                CARD_ResetTarget(device, &device->worker.currentCard, client);
            [[fallthrough]];
        case SCARD_COLD_RESET:
            status = CardState(device) == PCSC_CARD_PRESENT ? PowerUp(device, extension)
                                                            : PowerUpWithoutCard(device, extension, client);
            break;
        default: break;
    }

    if (CardState(device) == PCSC_CARD_ABSENT)
        status = STATUS_NO_MEDIA;
    else if (status == STATUS_BUFFER_TOO_SMALL)
        CARD_ClearActivityTime(device); // the service retries at once: the card is checked before then
    WRK_SignalClient(device, client, queued, TRUE);
    return status;
}

namespace
{

// The transmit request block: its code, both buffers, the headers they start with and the PCI length. Each
// refusal says which part was wrong.
NTSTATUS CheckTransmitRequest(PSMARTCARD_EXTENSION extension, PDEVICE_CONTEXT device, SCARD_IO_REQUEST* header)
{
    const auto& io = extension->IoRequest;
    NTSTATUS status = STATUS_SUCCESS;
    if (extension->MajorIoControlCode != IOCTL_SMARTCARD_TRANSMIT)
    {
        DRV_TRACE(device, "transmit refused: control code %08lX is not a transmit", extension->MajorIoControlCode);
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    else if (io.RequestBuffer == nullptr || io.ReplyBuffer == nullptr)
    {
        DRV_TRACE(device, "transmit refused: no %s buffer", io.RequestBuffer == nullptr ? "request" : "reply");
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    else if (io.RequestBufferLength < kTransmitHeaderSize)
    {
        DRV_TRACE(device, "transmit refused: the %lu-byte request is shorter than its header", io.RequestBufferLength);
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    else if (io.ReplyBufferLength < kTransmitHeaderSize)
    {
        DRV_TRACE(device, "transmit refused: the %lu-byte reply buffer is shorter than its header",
                  io.ReplyBufferLength);
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!NT_SUCCESS(status))
    {
        SetInformation(extension, 0);
        return status;
    }
    RtlCopyMemory(header, io.RequestBuffer, sizeof *header);
    SetInformation(extension, 0);
    if (io.RequestBufferLength < header->cbPciLength)
    {
        DRV_TRACE(device, "transmit refused: PCI length %lu past the %lu-byte request", header->cbPciLength,
                  io.RequestBufferLength);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

// The APDU to the card, read from the PC/SC region's copy (PCSC_STATE.transmitApdu); at most
// PCSC_MAX_APDU_LENGTH bytes, which the caller checked.
NTSTATUS SendApdu(PDEVICE_CONTEXT device, PSMARTCARD_EXTENSION extension, const SCARD_IO_REQUEST& header,
                  PCLIENT_RECORD client)
{
    const auto& io = extension->IoRequest;
    const ULONG apduLength = io.RequestBufferLength - header.cbPciLength;
    device->chip.chipUsed = 0;
    client->pass.answerLength = 0;
    ULONG answerLength = 0;
    PUCHAR apdu = device->pcsc.transmitApdu;
    RtlCopyMemory(apdu, io.RequestBuffer + header.cbPciLength, apduLength);
    NTSTATUS status =
        PCSC_DispatchApdu(device, &device->worker.currentCard, apdu, apduLength, io.ReplyBuffer + kTransmitHeaderSize,
                          io.ReplyBufferLength - kTransmitHeaderSize, &answerLength, client);
    RtlSecureZeroMemory(apdu, apduLength); // a LOAD KEYS carries its key
    if (NT_SUCCESS(status))
    {
        SCARD_IO_REQUEST reply = {header.dwProtocol, kTransmitHeaderSize};
        RtlCopyMemory(io.ReplyBuffer, &reply, sizeof reply);
        SetInformation(extension, answerLength + kTransmitHeaderSize);
        if (device->chip.chipUsed)
            CARD_StampActivityTime(device);
    }
    else if (status == STATUS_IO_TIMEOUT)
        CARD_ClearActivityTime(device); // the polling thread checks at once whether the card is still there
    return status;
}

} // namespace

NTSTATUS PCSC_Transmit(PSMARTCARD_EXTENSION extension)
{
    if (extension == nullptr)
    {
        DRV_TRACE(nullptr, "transmit refused: no smart-card extension");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PDEVICE_CONTEXT device = DeviceOfExtension(extension);
    SCARD_IO_REQUEST header;
    NTSTATUS status = CheckTransmitRequest(extension, device, &header);
    if (!NT_SUCCESS(status))
        return status;
    if (device == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    PCLIENT_RECORD client = nullptr;
    BOOLEAN queued = FALSE;
    status = AdmitSmartcardClient(device, TRUE, STATUS_INVALID_DEVICE_REQUEST, &client, &queued);
    if (status != STATUS_SUCCESS)
    {
        if (client == nullptr)
            DRV_TRACE(device, "transmit refused: no smart-card client");
        return status;
    }

    const ULONG apduLength = extension->IoRequest.RequestBufferLength - header.cbPciLength;
    if (ProximityHoldsCard(device))
        status = STATUS_DEVICE_BUSY;
    else if (CardState(device) == PCSC_CARD_ABSENT)
        status = STATUS_NO_MEDIA;
    else if (apduLength == 0)
    {
        DRV_TRACE(device, "transmit refused: no APDU behind the %lu-byte PCI", header.cbPciLength);
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    else if (apduLength > PCSC_MAX_APDU_LENGTH)
    {
        DRV_TRACE(device, "transmit refused: the %lu-byte APDU is longer than the reader takes (%lu)", apduLength,
                  PCSC_MAX_APDU_LENGTH);
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    else if (ReadNoFence(&device->worker.cardReported) < WRK_CARD_POWERED)
    {
        // A card is powered by a reset before it takes APDUs.
        DRV_TRACE(device, "transmit refused: the card is not powered (reported state %ld)",
                  ReadNoFence(&device->worker.cardReported));
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    else
        status = SendApdu(device, extension, header, client);
    WRK_SignalClient(device, client, queued, NT_SUCCESS(status) ? FALSE : TRUE);
    return status;
}

NTSTATUS PCSC_CardEject(PSMARTCARD_EXTENSION extension)
{
    PDEVICE_CONTEXT device = DeviceOfExtension(extension);
    if (device == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    SetInformation(extension, 0);
    if (CardState(device) != PCSC_CARD_PRESENT)
        return STATUS_NO_MEDIA;
    PCLIENT_RECORD client = nullptr;
    BOOLEAN queued = FALSE;
    NTSTATUS status = AdmitSmartcardClient(device, TRUE, STATUS_INVALID_DEVICE_STATE, &client, &queued);
    if (status != STATUS_SUCCESS)
        return status;
    if (!ProximityHoldsCard(device))
    {
        status = CHIP_SetRfField(device, FALSE, kEjectSettleMs, client);
        PCSC_CardRemoved(device, TRUE);
    }
    WRK_SignalClient(device, client, queued, TRUE);
    return status;
}

NTSTATUS PCSC_SetProtocol(PSMARTCARD_EXTENSION extension)
{
    PDEVICE_CONTEXT device = DeviceOfExtension(extension);
    if (device == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    SetInformation(extension, 0);
    if (extension->IoRequest.ReplyBuffer == nullptr || extension->IoRequest.ReplyBufferLength < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG selected = SCARD_PROTOCOL_UNDEFINED;
    NTSTATUS status = STATUS_SUCCESS;
    if (CardState(device) == PCSC_CARD_ABSENT)
    {
        selected = SCARD_PROTOCOL_T1;
        status = STATUS_NO_MEDIA;
    }
    else
    {
        switch (extension->MinorIoControlCode)
        {
            case SCARD_PROTOCOL_T0: selected = SCARD_PROTOCOL_T0; break;
            case SCARD_PROTOCOL_T1:
            case SCARD_PROTOCOL_Tx: selected = SCARD_PROTOCOL_T1; break;
            case SCARD_PROTOCOL_RAW: selected = SCARD_PROTOCOL_RAW; break;
            default: status = STATUS_INVALID_DEVICE_REQUEST; break;
        }
    }
    RtlCopyMemory(extension->IoRequest.ReplyBuffer, &selected, sizeof selected);
    SetInformation(extension, sizeof selected);
    return status;
}

namespace
{

// The framework request whose IRP the library runs now, or null.
WDFREQUEST CarryingRequest(PSMARTCARD_EXTENSION extension)
{
    PIRP irp = extension->OsData != nullptr ? extension->OsData->CurrentIrp : nullptr;
    return irp != nullptr ? static_cast<WDFREQUEST>(irp->Tail.Overlay.DriverContext[DRV_IRP_REQUEST_SLOT]) : nullptr;
}

} // namespace

NTSTATUS PCSC_VendorIoctl(PSMARTCARD_EXTENSION extension)
{
    PDEVICE_CONTEXT device = DeviceOfExtension(extension);
    if (device == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    SetInformation(extension, 0);
    PCLIENT_RECORD client = SmartcardClient(device);
    if (client == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    const ULONG code = extension->MajorIoControlCode;
    const bool hasClass =
        extension->IoRequest.RequestBufferLength != 0 && extension->IoRequest.RequestBuffer != nullptr;
    const UCHAR classByte = hasClass ? extension->IoRequest.RequestBuffer[0] : 0;
    auto* request = reinterpret_cast<PESCAPE_REQUEST>(&extension->IoRequest);
    PTARGET_INFO card = &device->worker.currentCard;

    // Peer-to-peer and the LLCP socket commands wait for the peer, not for the reader; the framework request the
    // library was handed lets a cancel of the service's call end the wait.
    if (code == IOCTL_CCID_ESCAPE && hasClass && ESC_RunsWithoutTurn(&classByte, 1))
        return ESC_DispatchRequest(device, card, request, client, CarryingRequest(extension));

    BOOLEAN queued = FALSE;
    NTSTATUS status = PCSC_AdmitSmartcardRequest(device, client, FALSE, &queued);
    if (status != STATUS_SUCCESS)
        return status;
    bool passes = true;
    if (ReadUCharNoFence(&device->proximity.anyEntryEnabled))
    {
        // While the proximity side has entries the field is its: only what leaves the card alone runs.
        passes = (code == IOCTL_CCID_ESCAPE && hasClass && classByte == ESC_CLASS_LLCP_SOCKETS) ||
                 (ESC_ClassifyIoctl(device, card, code, request) & 0xFF) == 1;
    }
    status = passes ? ESC_HandleVendorIoctl(device, card, code, request, client) : STATUS_DEVICE_BUSY;
    WRK_SignalClient(device, client, queued, TRUE);
    return status;
}

// ---- Card tracking ----

namespace
{

// Its file's last handle was cleaned up before the request got here: nothing would ever end it.
bool FileCleanedUp(PIRP irp)
{
    const auto* file =
        static_cast<const FILE_OBJECT_CONTEXT*>(irp->Tail.Overlay.DriverContext[DRV_IRP_FILE_CONTEXT_SLOT]);
    return file != nullptr && ReadNoFence(&file->cleanedUp) != 0;
}

} // namespace

NTSTATUS PCSC_CardTracking(PSMARTCARD_EXTENSION extension)
{
    PDEVICE_CONTEXT device = DeviceOfExtension(extension);
    if (device == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    PSMARTCARD_OS_DATA os = extension->OsData;
    PIRP cancelled = nullptr;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&os->SpinLock, &irql);
    PIRP irp = os->NotificationIrp;
    if (irp != nullptr)
    {
        IoSetCancelRoutine(irp, PCSC_CancelCardTracking);
        // The issuer may have cancelled before the routine was there to hear it, or closed its last handle before
        // the request came: nobody else completes it then.
        if ((irp->Cancel || FileCleanedUp(irp)) && IoSetCancelRoutine(irp, nullptr) != nullptr)
        {
            // Completed here, so it is pending whatever the system: the library must not complete it again.
            os->NotificationIrp = nullptr;
            IoMarkIrpPending(irp);
            cancelled = irp;
        }
        else if (device->osVersionCode == kWindows7Code || device->osVersionCode == kWindows8Code)
            IoMarkIrpPending(irp);
    }
    KeReleaseSpinLock(&os->SpinLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
    if (cancelled != nullptr)
    {
        cancelled->IoStatus.Status = STATUS_CANCELLED;
        cancelled->IoStatus.Information = 0;
        IoCompleteRequest(cancelled, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

namespace
{

// Takes the pending tracking request out of the library's slot and completes it: any request, or only `expected`
// (a cancel routine's own; by the time it runs, a card change may have completed that one and the service may
// have sent the next, which is not cancelled).
VOID CompleteTrackingRequest(PSMARTCARD_EXTENSION extension, PIRP expected, PFILE_OBJECT ofFile = nullptr)
{
    PSMARTCARD_OS_DATA os = extension->OsData;
    if (os == nullptr)
        return;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&os->SpinLock, &irql);
    PIRP irp = os->NotificationIrp;
    if (expected != nullptr && irp != expected)
        irp = nullptr;
    if (ofFile != nullptr && irp != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject != ofFile)
        irp = nullptr;
    if (irp != nullptr)
        os->NotificationIrp = nullptr;
    KeReleaseSpinLock(&os->SpinLock, irql);
    if (irp != nullptr)
        IoSetCancelRoutine(irp, nullptr);
    // Read under the cancel spin lock: a second cancel of the same request (the service's and the framework's at a
    // removal) sets the flag under it.
    const bool cancelled = irp != nullptr && irp->Cancel;
    IoReleaseCancelSpinLock(cancelIrql);
    if (irp == nullptr)
        return;
    irp->IoStatus.Status = cancelled || ofFile != nullptr ? STATUS_CANCELLED : STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

} // namespace

VOID PCSC_CancelCardTracking(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    WDFDEVICE device = deviceObject != nullptr ? WdfWdmDeviceGetWdfDeviceHandle(deviceObject) : nullptr;
    if (device != nullptr)
        CompleteTrackingRequest(&DRV_GetDeviceContext(device)->pcsc.smartcardExtension, irp);
}

VOID PCSC_CompleteCardTracking(PSMARTCARD_EXTENSION extension)
{
    CompleteTrackingRequest(extension, nullptr);
}

VOID PCSC_CancelFileTracking(PDEVICE_CONTEXT device, PFILE_OBJECT fileObject)
{
    CompleteTrackingRequest(&device->pcsc.smartcardExtension, nullptr, fileObject);
}

NTSTATUS PCSC_ReportCardState(PDEVICE_CONTEXT device)
{
    ULONG state;
    switch (CardState(device))
    {
        case PCSC_CARD_PRESENT: state = SCARD_SWALLOWED; break;
        case PCSC_CARD_ABSENT: state = SCARD_ABSENT; break;
        default: return STATUS_SUCCESS;
    }
    PSMARTCARD_EXTENSION extension = &device->pcsc.smartcardExtension;
    SetCurrentState(extension, state);
    PCSC_CompleteCardTracking(extension);
    return STATUS_SUCCESS;
}

ULONG PCSC_GetSmartcardState(PDEVICE_CONTEXT device)
{
    PSMARTCARD_EXTENSION extension = &device->pcsc.smartcardExtension;
    if (!ReadUCharNoFence(&device->pcsc.smartcardClientPresent) ||
        !ReadUCharNoFence(&device->pcsc.libraryInitialised) || extension->OsData == nullptr)
        return 0;
    LibraryLock lock(extension);
    return extension->ReaderCapabilities.CurrentState;
}

// ---- Other operations ----

NTSTATUS PCSC_AdmitSmartcardRequest(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN cardNeeded, PBOOLEAN queued)
{
    return WRK_AdmitRequest(device, client, cardNeeded ? WRK_CODE_SMARTCARD_CARD : WRK_CODE_SMARTCARD, nullptr, TRUE,
                            queued);
}

NTSTATUS PCSC_BuildCardAtr(PDEVICE_CONTEXT device)
{
    device->pcsc.atrLength = CARD_BuildAtr(device, &device->worker.currentCard, device->pcsc.atr);
    return STATUS_SUCCESS;
}

// The smart-card driver library.
//
// Choices where a reader driver cannot tell the difference from the outside:
// - Versions 0x100 up to SMCLIB_VERSION are accepted; anything else is a driver written for a library we are not.
// - A request that lacks its input word (POWER, SET_PROTOCOL, GET/SET_ATTRIBUTE, TRANSMIT header) is
//   STATUS_INVALID_PARAMETER; an output buffer too small for what the library itself writes is
//   STATUS_BUFFER_TOO_SMALL.
// - Requests that reach a reader callback are taken one at a time (a per-reader gate, a plain event: the callback
//   still runs at PASSIVE_LEVEL with no spin lock held), because the extension has one IoRequest block. Requests
//   the library answers alone never wait for the gate.
// - The callback gets a private copy of the input, so that it may write its reply into the (shared, buffered)
//   output while it still reads the request.
// - SCARD_UNKNOWN counts as absent for card tracking: IS_ABSENT is answered at once, IS_PRESENT waits for the
//   reader to report.
// - TRANSMIT needs a protocol selected by SET_PROTOCOL and the same protocol in its header, and a header length
//   (cbPciLength) of at least the header itself (STATUS_INVALID_PARAMETER otherwise).
#include "smclib.h"

#include <cstring>

namespace
{

constexpr ULONG kLibraryTag = 'lcmS'; // "Smcl" in memory
constexpr ULONG kOldestVersion = 0x100;

// What OsData points at: the public part first, the library's own after it.
struct LIBRARY_OS_DATA
{
    SMARTCARD_OS_DATA os;
    KEVENT requestGate; // signalled while no callback request runs
};

LIBRARY_OS_DATA* LibraryData(PSMARTCARD_EXTENSION extension)
{
    return reinterpret_cast<LIBRARY_OS_DATA*>(extension->OsData);
}

class SpinGuard
{
  public:
    explicit SpinGuard(PSMARTCARD_EXTENSION extension) : lock_(&extension->OsData->SpinLock)
    {
        KeAcquireSpinLock(lock_, &irql_);
    }
    ~SpinGuard() { KeReleaseSpinLock(lock_, irql_); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

  private:
    PKSPIN_LOCK lock_;
    KIRQL irql_ = PASSIVE_LEVEL;
};

void FreeBlock(PVOID& block)
{
    if (block != nullptr)
        ExFreePoolWithTag(block, kLibraryTag);
    block = nullptr;
}

void FreeBuffer(PUCHAR& buffer)
{
    PVOID block = buffer;
    FreeBlock(block);
    buffer = nullptr;
}

constexpr UCHAR kLeastGuardTime = 255; // TC1 asking for the protocol's least guard time

// TC1 = 255 asks for the least guard time the protocol in use allows: 12 etu under T=0, 11 under T=1.
ULONG GuardTime(const SCARD_CARD_CAPABILITIES& card, ULONG protocol)
{
    if (card.N != kLeastGuardTime)
        return (12 + card.N) * card.etu;
    return (protocol == SCARD_PROTOCOL_T1 ? 11 : 12) * card.etu;
}

// ---- Requests ----

struct Request
{
    PIRP irp;
    ULONG code;
    PUCHAR buffer; // METHOD_BUFFERED: input on the way down, output on the way up
    ULONG inputLength;
    ULONG outputLength;
    ULONG information = 0;
};

ULONG ReadUlong(const UCHAR* bytes)
{
    ULONG value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

NTSTATUS PutBytes(Request& request, const void* bytes, ULONG length)
{
    if (request.outputLength < length)
        return STATUS_BUFFER_TOO_SMALL;
    if (length != 0)
        std::memcpy(request.buffer, bytes, length);
    request.information = length;
    return STATUS_SUCCESS;
}

NTSTATUS PutUlong(Request& request, ULONG value)
{
    return PutBytes(request, &value, sizeof value);
}

NTSTATUS PutString(Request& request, const SCARD_ATTR_STRING& text)
{
    // A string the reader left empty is an attribute it does not have.
    if (text.Length == 0)
        return STATUS_NOT_SUPPORTED;
    return PutBytes(request, text.Buffer, text.Length > sizeof text.Buffer ? sizeof text.Buffer : text.Length);
}

void RecordError(PSMARTCARD_EXTENSION extension, NTSTATUS status)
{
    if (!NT_SUCCESS(status))
    {
        SpinGuard guard(extension);
        extension->LastError = ULONG(status);
    }
}

void Complete(PIRP irp, NTSTATUS status, ULONG information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

UCHAR PresenceOf(ULONG state)
{
    if (state <= SCARD_ABSENT)
        return 0;
    return state == SCARD_PRESENT ? 1 : 2;
}

NTSTATUS GetAttribute(PSMARTCARD_EXTENSION extension, Request& request)
{
    if (request.inputLength < sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    const ULONG tag = ReadUlong(request.buffer);
    const VENDOR_ATTR& vendor = extension->VendorAttr;
    const SCARD_READER_CAPABILITIES& reader = extension->ReaderCapabilities;
    switch (tag)
    {
        case SCARD_ATTR_VENDOR_NAME: return PutString(request, vendor.VendorName);
        case SCARD_ATTR_VENDOR_IFD_TYPE: return PutString(request, vendor.IfdType);
        case SCARD_ATTR_VENDOR_IFD_SERIAL_NO: return PutString(request, vendor.IfdSerialNo);
        case SCARD_ATTR_VENDOR_IFD_VERSION:
            return PutUlong(request, ULONG(vendor.IfdVersion.VersionMajor) << 24 |
                                         ULONG(vendor.IfdVersion.VersionMinor) << 16 | vendor.IfdVersion.BuildNumber);
        case SCARD_ATTR_CHANNEL_ID: return PutUlong(request, reader.ReaderType << 16 | (reader.Channel & 0xFFFF));
        case SCARD_ATTR_PROTOCOL_TYPES: return PutUlong(request, reader.SupportedProtocols);
        case SCARD_ATTR_DEFAULT_CLK: return PutUlong(request, reader.CLKFrequency.Default);
        case SCARD_ATTR_MAX_CLK: return PutUlong(request, reader.CLKFrequency.Max);
        case SCARD_ATTR_DEFAULT_DATA_RATE: return PutUlong(request, reader.DataRate.Default);
        case SCARD_ATTR_MAX_DATA_RATE: return PutUlong(request, reader.DataRate.Max);
        case SCARD_ATTR_MAX_IFSD:
        case SCARD_ATTR_CURRENT_IFSD: return PutUlong(request, reader.MaxIFSD);
        case SCARD_ATTR_POWER_MGMT_SUPPORT: return PutUlong(request, reader.PowerMgmtSupport);
        case SCARD_ATTR_CHARACTERISTICS: return PutUlong(request, reader.MechProperties);
        case SCARD_ATTR_DEVICE_UNIT: return PutUlong(request, vendor.UnitNo);
        default: break;
    }

    // What the card and its state decide, copied under the lock the reader writes them with.
    ULONG state;
    SCARD_CARD_CAPABILITIES card;
    {
        SpinGuard guard(extension);
        state = reader.CurrentState;
        card = extension->CardCapabilities;
    }
    switch (tag)
    {
        case SCARD_ATTR_CURRENT_PROTOCOL_TYPE: return PutUlong(request, card.Protocol.Selected);
        case SCARD_ATTR_CURRENT_N: return PutUlong(request, card.N);
        case SCARD_ATTR_CURRENT_W: return PutUlong(request, card.T0.WI);
        case SCARD_ATTR_CURRENT_IFSC: return PutUlong(request, card.T1.IFSC);
        case SCARD_ATTR_CURRENT_EBC_ENCODING: return PutUlong(request, card.T1.EDC);
        case SCARD_ATTR_ATR_STRING: {
            const ULONG length = card.ATR.Length > MAXIMUM_ATR_LENGTH ? MAXIMUM_ATR_LENGTH : card.ATR.Length;
            if (length == 0)
                return STATUS_NO_MEDIA;
            return PutBytes(request, card.ATR.Buffer, length);
        }
        case SCARD_ATTR_ICC_PRESENCE: {
            const UCHAR presence = PresenceOf(state);
            return PutBytes(request, &presence, 1);
        }
        default: return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS SetAttribute(Request& request)
{
    if (request.inputLength < sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    return ReadUlong(request.buffer) == SCARD_ATTR_DEVICE_IN_USE ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// Calls one reader callback with the request described in IoRequest, behind the gate; `reply` says whether the
// output buffer is handed over for the reply. The input is where the request brought it, in the buffer the reply
// goes to, as a buffered request's is: a callback that writes its reply before it has read the request loses it.
NTSTATUS CallReader(PSMARTCARD_EXTENSION extension, Request& request, ULONG function, ULONG minor, bool reply)
{
    const PRDF_FUNCTION callback = extension->ReaderFunction[function];
    if (callback == nullptr)
        return STATUS_NOT_SUPPORTED;
    PUCHAR input = request.inputLength != 0 ? request.buffer : nullptr;

    LIBRARY_OS_DATA* data = LibraryData(extension);
    KeWaitForSingleObject(&data->requestGate, Executive, KernelMode, FALSE, nullptr);
    extension->IoRequest.Information = &request.information;
    extension->IoRequest.RequestBuffer = input;
    extension->IoRequest.RequestBufferLength = request.inputLength;
    extension->IoRequest.ReplyBuffer = reply && request.outputLength != 0 ? request.buffer : nullptr;
    extension->IoRequest.ReplyBufferLength = reply ? request.outputLength : 0;
    extension->MajorIoControlCode = request.code;
    extension->MinorIoControlCode = minor;
    extension->OsData->CurrentIrp = request.irp;

    const NTSTATUS status = callback(extension);

    extension->OsData->CurrentIrp = nullptr;
    std::memset(&extension->IoRequest, 0, sizeof extension->IoRequest);
    KeSetEvent(&data->requestGate, IO_NO_INCREMENT, FALSE);

    const ULONG room = reply ? request.outputLength : 0;
    if (request.information > room)
        request.information = room;
    return status;
}

NTSTATUS Power(PSMARTCARD_EXTENSION extension, Request& request)
{
    if (request.inputLength < sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    return CallReader(extension, request, RDF_CARD_POWER, ReadUlong(request.buffer), true);
}

NTSTATUS SetProtocol(PSMARTCARD_EXTENSION extension, Request& request)
{
    if (request.inputLength < sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    if (request.outputLength < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    const NTSTATUS status = CallReader(extension, request, RDF_SET_PROTOCOL, ReadUlong(request.buffer), true);
    if (NT_SUCCESS(status) && request.information >= sizeof(ULONG))
    {
        const ULONG selected = ReadUlong(request.buffer);
        SpinGuard guard(extension);
        // The card may have been reported gone while the callback ran: that report stands.
        if (extension->ReaderCapabilities.CurrentState > SCARD_ABSENT)
        {
            extension->CardCapabilities.Protocol.Selected = selected;
            extension->CardCapabilities.GT = GuardTime(extension->CardCapabilities, selected);
            extension->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        }
    }
    return status;
}

NTSTATUS Transmit(PSMARTCARD_EXTENSION extension, Request& request)
{
    if (request.inputLength < sizeof(SCARD_IO_REQUEST))
        return STATUS_INVALID_PARAMETER;
    ULONG selected;
    {
        SpinGuard guard(extension);
        selected = extension->CardCapabilities.Protocol.Selected;
    }
    const ULONG wanted = ReadUlong(request.buffer);
    if (selected == SCARD_PROTOCOL_UNDEFINED || wanted != selected)
        return STATUS_INVALID_DEVICE_STATE;
    // The APDU starts after the header's own length: a length shorter than the header would have it read from
    // the header's bytes.
    if (ReadUlong(request.buffer + sizeof(ULONG)) < sizeof(SCARD_IO_REQUEST))
        return STATUS_INVALID_PARAMETER;
    return CallReader(extension, request, RDF_TRANSMIT, 0, true);
}

// IS_PRESENT / IS_ABSENT. Returns STATUS_PENDING when the IRP has gone to the reader (completed already or not).
NTSTATUS TrackCard(PSMARTCARD_EXTENSION extension, Request& request, bool& handedOver)
{
    handedOver = false;
    const bool wantPresent = request.code == IOCTL_SMARTCARD_IS_PRESENT;
    {
        SpinGuard guard(extension);
        const ULONG state = extension->ReaderCapabilities.CurrentState;
        if (wantPresent ? state > SCARD_ABSENT : state <= SCARD_ABSENT)
            return STATUS_SUCCESS;
        if (extension->OsData->NotificationIrp != nullptr)
            return STATUS_DEVICE_BUSY;
        if (extension->ReaderFunction[RDF_CARD_TRACKING] == nullptr)
            return STATUS_NOT_SUPPORTED;
        // Marked before it is published: the reader may complete it from the slot at any time from here on.
        IoMarkIrpPending(request.irp);
        extension->OsData->NotificationIrp = request.irp;
    }
    handedOver = true;

    const NTSTATUS status = CallReader(extension, request, RDF_CARD_TRACKING, 0, false);
    if (status == STATUS_PENDING)
        return STATUS_PENDING;

    // The reader would not keep it: take it back unless the reader completed it already.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    bool taken = false;
    {
        SpinGuard guard(extension);
        if (extension->OsData->NotificationIrp == request.irp)
        {
            extension->OsData->NotificationIrp = nullptr;
            taken = true;
        }
    }
    if (taken)
        IoSetCancelRoutine(request.irp, nullptr);
    IoReleaseCancelSpinLock(cancelIrql);
    if (taken)
    {
        RecordError(extension, status);
        Complete(request.irp, status, 0);
    }
    return STATUS_PENDING;
}

// Only buffered smart-card codes of the vendor range: the callback is handed the system buffer as its reply room,
// which a direct or neither-method code does not describe.
bool IsVendorCode(ULONG code)
{
    const ULONG deviceType = code >> 16;
    const ULONG method = code & 0x3;
    const ULONG function = (code >> 2) & 0xFFF;
    return deviceType == FILE_DEVICE_SMARTCARD && method == METHOD_BUFFERED && function >= SCARD_CTL_CODE_VENDOR_FIRST;
}

NTSTATUS Serve(PSMARTCARD_EXTENSION extension, Request& request)
{
    switch (request.code)
    {
        case IOCTL_SMARTCARD_GET_ATTRIBUTE: return GetAttribute(extension, request);
        case IOCTL_SMARTCARD_SET_ATTRIBUTE: return SetAttribute(request);
        case IOCTL_SMARTCARD_POWER: return Power(extension, request);
        case IOCTL_SMARTCARD_SET_PROTOCOL: return SetProtocol(extension, request);
        case IOCTL_SMARTCARD_TRANSMIT: return Transmit(extension, request);
        case IOCTL_SMARTCARD_EJECT: return CallReader(extension, request, RDF_CARD_EJECT, 0, true);
        case IOCTL_SMARTCARD_SWALLOW: return CallReader(extension, request, RDF_READER_SWALLOW, 0, true);
        case IOCTL_SMARTCARD_CONFISCATE: return CallReader(extension, request, RDF_CARD_CONFISCATE, 0, true);
        case IOCTL_SMARTCARD_GET_STATE: {
            ULONG state;
            {
                SpinGuard guard(extension);
                state = extension->ReaderCapabilities.CurrentState;
            }
            return PutUlong(request, state);
        }
        case IOCTL_SMARTCARD_GET_LAST_ERROR: {
            ULONG lastError;
            {
                SpinGuard guard(extension);
                lastError = extension->LastError;
            }
            return PutUlong(request, lastError);
        }
        default:
            if (IsVendorCode(request.code))
                return CallReader(extension, request, RDF_IOCTL_VENDOR, 0, true);
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// ---- Answer to reset ----

// Fi and Di by their TA1 nibbles; 0 where the value is reserved.
constexpr ULONG kClockRateConversion[16] = {372, 372, 558, 744,  1116, 1488, 1860, 0,
                                            0,   512, 768, 1024, 1536, 2048, 0,    0};
constexpr ULONG kBitRateAdjustment[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};
constexpr UCHAR kDefaultRateIndex = 1; // Fi 372, Di 1: the rates every card starts at
constexpr ULONG kProtocolT0 = 0;
constexpr ULONG kProtocolT1 = 1;

UCHAR ReverseBits(UCHAR value)
{
    UCHAR reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (value & (1u << bit))
            reversed |= UCHAR(0x80u >> bit);
    return reversed;
}

ULONG ProtocolMask(ULONG protocol)
{
    return protocol == kProtocolT0 ? SCARD_PROTOCOL_T0
           : protocol == kProtocolT1 ? SCARD_PROTOCOL_T1
                                     : SCARD_PROTOCOL_UNDEFINED;
}

// The interface bytes of an ATR, -1 where the ATR leaves one out.
struct INTERFACE_BYTES
{
    int ta1 = -1, tb1 = -1, tc1 = -1, ta2 = -1, tc2 = -1;
    // The first TA, TB and TC for T=1: each from the first group after a TDi (i >= 2) saying T=1 that has it,
    // which need not be the first such group.
    int taT1 = -1, tbT1 = -1, tcT1 = -1;
    ULONG supported = 0;
    ULONG firstProtocol = SCARD_PROTOCOL_T0; // TD1's protocol, what the card runs until a PPS; T=0 without TD1
    bool onlyT0 = true;                      // no TD names another protocol: the ATR ends without TCK
    ULONG end = 2;                           // where the historical bytes start
};

void KeepFirst(int& kept, int value)
{
    if (kept < 0)
        kept = value;
}

// Reads T0 and the interface bytes; false when they run past the ATR's end.
bool ReadInterfaceBytes(const UCHAR* atr, ULONG length, INTERFACE_BYTES& bytes)
{
    ULONG y = atr[1] >> 4;
    ULONG position = 2;
    ULONG groupProtocol = kProtocolT0; // the protocol the TD before this group named
    bool anyProtocol = false;
    for (int group = 1; y != 0; ++group)
    {
        int values[3] = {-1, -1, -1};
        for (int kind = 0; kind < 3; ++kind)
            if (y & (1u << kind))
            {
                if (position >= length)
                    return false;
                values[kind] = atr[position++];
            }
        if (group == 1)
        {
            bytes.ta1 = values[0];
            bytes.tb1 = values[1];
            bytes.tc1 = values[2];
        }
        else if (group == 2)
        {
            bytes.ta2 = values[0];
            bytes.tc2 = values[2];
        }
        else if (groupProtocol == kProtocolT1)
        {
            KeepFirst(bytes.taT1, values[0]);
            KeepFirst(bytes.tbT1, values[1]);
            KeepFirst(bytes.tcT1, values[2]);
        }
        if (!(y & 8))
            break;
        if (position >= length)
            return false;
        const UCHAR td = atr[position++];
        groupProtocol = td & 0x0F;
        if (!anyProtocol)
            bytes.firstProtocol = ProtocolMask(groupProtocol);
        anyProtocol = true;
        if (groupProtocol != kProtocolT0)
            bytes.onlyT0 = false;
        bytes.supported |= ProtocolMask(groupProtocol);
        y = td >> 4;
    }
    if (!anyProtocol)
        bytes.supported = SCARD_PROTOCOL_T0;
    bytes.end = position;
    return true;
}

// The historical bytes and the check byte fill the rest of the ATR exactly, and the check byte checks.
bool CheckLengthAndTck(const UCHAR* atr, ULONG length, const INTERFACE_BYTES& bytes)
{
    ULONG expected = bytes.end + (atr[1] & 0x0F);
    bool hasCheck = !bytes.onlyT0;
    // A T=0-only card that sends a check byte anyway: taken as one when it checks.
    if (bytes.onlyT0 && length == expected + 1)
        hasCheck = true;
    if (hasCheck)
        ++expected;
    if (length != expected)
        return false;
    UCHAR check = 0;
    if (hasCheck)
        for (ULONG i = 1; i < length; ++i)
            check ^= atr[i];
    return check == 0;
}

// Fl and Dl from TA1. A card in its specific mode runs at TA1's rates from the reset, so a reserved index there
// leaves no usable timing; a negotiable card runs at the default rates until a PPS, and a reserved index is only
// an offer never to be taken up: the default stands in for it.
bool SetRates(const INTERFACE_BYTES& bytes, SCARD_CARD_CAPABILITIES& card)
{
    card.Fl = bytes.ta1 >= 0 ? UCHAR(bytes.ta1 >> 4) : kDefaultRateIndex;
    card.Dl = bytes.ta1 >= 0 ? UCHAR(bytes.ta1 & 0x0F) : kDefaultRateIndex;
    const bool reservedFi = kClockRateConversion[card.Fl] == 0;
    const bool reservedDi = kBitRateAdjustment[card.Dl] == 0;
    if (card.SpecificMode && (reservedFi || reservedDi))
        return false;
    if (reservedFi)
        card.Fl = kDefaultRateIndex;
    if (reservedDi)
        card.Dl = kDefaultRateIndex;
    return true;
}

void SetParameters(const INTERFACE_BYTES& bytes, SCARD_CARD_CAPABILITIES& card)
{
    card.Protocol.Supported = bytes.supported;
    if (bytes.tb1 >= 0)
    {
        card.II = UCHAR((bytes.tb1 >> 5) & 0x03);
        card.P = UCHAR(bytes.tb1 & 0x1F);
    }
    card.N = bytes.tc1 >= 0 ? UCHAR(bytes.tc1) : 0;
    card.T0.WI = bytes.tc2 >= 0 ? UCHAR(bytes.tc2) : 10;
    card.T1.IFSC = bytes.taT1 >= 0 ? UCHAR(bytes.taT1) : 32;
    card.T1.CWI = bytes.tbT1 >= 0 ? UCHAR(bytes.tbT1 & 0x0F) : 13;
    card.T1.BWI = bytes.tbT1 >= 0 ? UCHAR(bytes.tbT1 >> 4) : 4;
    card.T1.EDC = bytes.tcT1 >= 0 ? UCHAR(bytes.tcT1 & 0x01) : 0;
    if (bytes.ta2 >= 0)
    {
        card.SpecificMode = TRUE;
        card.SpecificProtocol = ProtocolMask(ULONG(bytes.ta2) & 0x0F);
    }
}

// Times in microseconds, where the clock allows them.
void SetTimes(ULONG clockKhz, ULONG protocol, SCARD_CARD_CAPABILITIES& card)
{
    if (clockKhz == 0)
        return;
    const ULONG fi = kClockRateConversion[card.Fl];
    const ULONG di = kBitRateAdjustment[card.Dl];
    const ULONGLONG etuNs = ULONGLONG(fi) * 1000000 / (ULONGLONG(di) * clockKhz);
    card.etu = ULONG((etuNs + 999) / 1000);
    card.GT = GuardTime(card, protocol);
    card.T0.WT = ULONG(ULONGLONG(960) * card.T0.WI * fi * 1000 / clockKhz);
    card.T1.CWT = ((1u << (card.T1.CWI & 0x0F)) + 11) * card.etu;
    card.T1.BWT = ULONG((ULONGLONG(1) << (card.T1.BWI & 0x0F)) * 960 * 372 * 1000 / clockKhz) + 11 * card.etu;
    card.T1.BGT = 22 * card.etu;
}

// The capabilities an ATR gives, with every default for what it leaves out; false when it is not well formed.
// `selected` is the protocol in use, SCARD_PROTOCOL_UNDEFINED before a selection.
bool ParseAtr(const UCHAR* raw, ULONG length, ULONG clockKhz, ULONG selected, SCARD_CARD_CAPABILITIES& card)
{
    if (length < 2 || length > MAXIMUM_ATR_LENGTH)
        return false;
    UCHAR atr[MAXIMUM_ATR_LENGTH];
    std::memcpy(atr, raw, length);
    if (atr[0] == 0x03)
    {
        // Inverse convention read as direct: every byte arrives complemented and in reverse bit order.
        for (ULONG i = 0; i < length; ++i)
            atr[i] = ReverseBits(UCHAR(~atr[i]));
    }
    if (atr[0] != 0x3B && atr[0] != 0x3F)
        return false;
    card.InversConvention = atr[0] == 0x3F;

    INTERFACE_BYTES bytes;
    if (!ReadInterfaceBytes(atr, length, bytes) || !CheckLengthAndTck(atr, length, bytes))
        return false;
    SetParameters(bytes, card);
    if (!SetRates(bytes, card))
        return false;
    card.HistoricalChars.Length = UCHAR(atr[1] & 0x0F);
    std::memcpy(card.HistoricalChars.Buffer, atr + bytes.end, card.HistoricalChars.Length);

    ULONG protocol = selected;
    if (protocol != SCARD_PROTOCOL_T0 && protocol != SCARD_PROTOCOL_T1)
        protocol = card.SpecificMode ? card.SpecificProtocol : bytes.firstProtocol;
    SetTimes(clockKhz, protocol, card);
    return true;
}

} // namespace

NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION SmartcardExtension)
{
    if (SmartcardExtension == nullptr)
        return STATUS_INVALID_PARAMETER;
    PSMARTCARD_EXTENSION extension = SmartcardExtension;
    if (extension->Version < kOldestVersion || extension->Version > SMCLIB_VERSION ||
        extension->SmartcardRequest.BufferSize == 0 || extension->SmartcardReply.BufferSize == 0)
        return STATUS_UNSUCCESSFUL;

    PVOID data = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(LIBRARY_OS_DATA), kLibraryTag);
    PVOID request = ExAllocatePoolWithTag(NonPagedPoolNx, extension->SmartcardRequest.BufferSize, kLibraryTag);
    PVOID reply = ExAllocatePoolWithTag(NonPagedPoolNx, extension->SmartcardReply.BufferSize, kLibraryTag);
    if (data == nullptr || request == nullptr || reply == nullptr)
    {
        FreeBlock(data);
        FreeBlock(request);
        FreeBlock(reply);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    auto* library = static_cast<LIBRARY_OS_DATA*>(data);
    std::memset(library, 0, sizeof *library);
    KeInitializeSpinLock(&library->os.SpinLock);
    KeInitializeEvent(&library->requestGate, SynchronizationEvent, TRUE);
    std::memset(request, 0, extension->SmartcardRequest.BufferSize);
    std::memset(reply, 0, extension->SmartcardReply.BufferSize);

    extension->OsData = &library->os;
    extension->SmartcardRequest.Buffer = static_cast<PUCHAR>(request);
    extension->SmartcardRequest.BufferLength = 0;
    extension->SmartcardReply.Buffer = static_cast<PUCHAR>(reply);
    extension->SmartcardReply.BufferLength = 0;
    extension->LastError = 0;
    return STATUS_SUCCESS;
}

VOID SmartcardExit(PSMARTCARD_EXTENSION SmartcardExtension)
{
    if (SmartcardExtension == nullptr)
        return;
    if (SmartcardExtension->OsData != nullptr)
    {
        // A tracking request still in the slot would outlive the slot: end it now, unless a canceller already owns
        // it (its cancel routine is gone) and completes it itself.
        PIRP pending = nullptr;
        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        {
            SpinGuard guard(SmartcardExtension);
            pending = SmartcardExtension->OsData->NotificationIrp;
            SmartcardExtension->OsData->NotificationIrp = nullptr;
        }
        if (pending != nullptr && IoSetCancelRoutine(pending, nullptr) == nullptr)
            pending = nullptr;
        IoReleaseCancelSpinLock(cancelIrql);
        if (pending != nullptr)
            Complete(pending, STATUS_CANCELLED, 0);
    }
    FreeBuffer(SmartcardExtension->SmartcardRequest.Buffer);
    FreeBuffer(SmartcardExtension->SmartcardReply.Buffer);
    SmartcardExtension->SmartcardRequest.BufferLength = 0;
    SmartcardExtension->SmartcardReply.BufferLength = 0;
    PVOID data = SmartcardExtension->OsData;
    FreeBlock(data);
    SmartcardExtension->OsData = nullptr;
}

NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION SmartcardExtension, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (SmartcardExtension == nullptr || SmartcardExtension->OsData == nullptr)
    {
        Complete(Irp, STATUS_DEVICE_NOT_READY, 0);
        return STATUS_DEVICE_NOT_READY;
    }
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
    {
        RecordError(SmartcardExtension, STATUS_INVALID_DEVICE_REQUEST);
        Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    Request request{
        Irp, stack->Parameters.DeviceIoControl.IoControlCode, static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer),
        stack->Parameters.DeviceIoControl.InputBufferLength, stack->Parameters.DeviceIoControl.OutputBufferLength};
    if (request.buffer == nullptr)
        request.inputLength = request.outputLength = 0;

    NTSTATUS status;
    if (request.code == IOCTL_SMARTCARD_IS_PRESENT || request.code == IOCTL_SMARTCARD_IS_ABSENT)
    {
        bool handedOver = false;
        status = TrackCard(SmartcardExtension, request, handedOver);
        if (handedOver)
            return status;
    }
    else
        status = Serve(SmartcardExtension, request);
    RecordError(SmartcardExtension, status);
    Complete(Irp, status, request.information);
    return status;
}

NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION SmartcardExtension)
{
    if (SmartcardExtension == nullptr)
        return STATUS_INVALID_PARAMETER;
    PSMARTCARD_EXTENSION extension = SmartcardExtension;
    const bool locked = extension->OsData != nullptr;
    KIRQL irql = PASSIVE_LEVEL;

    UCHAR atr[MAXIMUM_ATR_BUFFER_LENGTH];
    ULONG length;
    if (locked)
        KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
    length = extension->CardCapabilities.ATR.Length;
    std::memcpy(atr, extension->CardCapabilities.ATR.Buffer, sizeof atr);
    const ULONG selected = extension->CardCapabilities.Protocol.Selected;
    if (locked)
        KeReleaseSpinLock(&extension->OsData->SpinLock, irql);

    // Everything the ATR decides starts from nothing; the ATR itself and the selection are not the ATR's to change.
    SCARD_CARD_CAPABILITIES parsed;
    std::memset(&parsed, 0, sizeof parsed);
    NTSTATUS status = STATUS_SUCCESS;
    if (length != 0 && !ParseAtr(atr, length, extension->ReaderCapabilities.CLKFrequency.Default, selected, parsed))
    {
        std::memset(&parsed, 0, sizeof parsed);
        status = STATUS_UNRECOGNIZED_MEDIA;
    }

    if (locked)
        KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
    SCARD_CARD_CAPABILITIES& card = extension->CardCapabilities;
    std::memcpy(parsed.ATR.Buffer, card.ATR.Buffer, sizeof parsed.ATR.Buffer);
    parsed.ATR.Length = card.ATR.Length;
    parsed.Protocol.Selected = card.Protocol.Selected;
    card = parsed;
    if (locked)
        KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
    return status;
}

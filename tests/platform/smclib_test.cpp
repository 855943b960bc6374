// The smart-card driver library seen from a small fake reader: which callback each request reaches and with what,
// the library's own answers (attributes, state, buffer rules), card tracking, the protocol selection it records,
// parsing of answers to reset, and the pool it takes and gives back.
#include "host_test.h"

#include "smclib.h"
#include "wdm.h"

#include "machine/io_manager.h"
#include "machine/machine.h"
#include "machine/pnp.h"
#include "machine/pool.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t kLibraryTag = machine::pool::TagFromString("Smcl");
constexpr ULONG kNoCallback = ~0u;
// The request and reply buffers a reader driver gives the library.
constexpr ULONG kBufferSize = 288;
constexpr ULONG kVendorDriverId = (0x31u << 16) | (0x801u << 2); // a vendor code of the reader's own

using Bytes = std::vector<UCHAR>;

// What one callback saw.
struct Call
{
    ULONG function;
    ULONG major;
    ULONG minor;
    Bytes request;
    bool replyGiven;
    ULONG replyLength;
    bool hadIrp;
    bool requestInReply; // the request lies where the reply goes, as a buffered request's does
};

// The fake reader: an extension whose callbacks record their call and answer as scripted.
struct FakeReader
{
    SMARTCARD_EXTENSION extension;
    std::vector<Call> calls;
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS trackingStatus = STATUS_PENDING;
    Bytes reply;                         // written to the reply buffer when it fits
    ULONG claimed = ~0u;                 // Information to report; ~0: the reply's length
    bool holdPower = false;              // the power callback signals `entered` and waits for `release`
    ULONG stateDuringCall = kNoCallback; // the state the reader reports while its callback runs
    bool cancellableTracking = false;    // the tracking callback gives its request a cancel routine
    KEVENT entered;
    KEVENT release;
};

FakeReader g_reader;

VOID CancelTracking(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ADD_FAILURE() << "the test reader's tracking request was cancelled";
}

NTSTATUS Answer(PSMARTCARD_EXTENSION extension, ULONG function)
{
    auto& io = extension->IoRequest;
    g_reader.calls.push_back({function, extension->MajorIoControlCode, extension->MinorIoControlCode,
                              Bytes(io.RequestBuffer, io.RequestBuffer + io.RequestBufferLength),
                              io.ReplyBuffer != nullptr, io.ReplyBufferLength,
                              extension->OsData->CurrentIrp != nullptr,
                              io.RequestBuffer != nullptr && io.RequestBuffer == io.ReplyBuffer});
    if (g_reader.stateDuringCall != kNoCallback)
    {
        KIRQL irql;
        KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
        extension->ReaderCapabilities.CurrentState = g_reader.stateDuringCall;
        KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
    }
    if (function == RDF_CARD_TRACKING)
    {
        if (g_reader.cancellableTracking)
        {
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            IoSetCancelRoutine(extension->OsData->NotificationIrp, CancelTracking);
            IoReleaseCancelSpinLock(irql);
        }
        return g_reader.trackingStatus;
    }
    if (function == RDF_CARD_POWER && g_reader.holdPower)
    {
        KeSetEvent(&g_reader.entered, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&g_reader.release, Executive, KernelMode, FALSE, nullptr);
    }
    ULONG information = 0;
    if (io.ReplyBuffer != nullptr && io.ReplyBufferLength >= g_reader.reply.size())
    {
        if (!g_reader.reply.empty())
            std::memcpy(io.ReplyBuffer, g_reader.reply.data(), g_reader.reply.size());
        information = ULONG(g_reader.reply.size());
    }
    *io.Information = g_reader.claimed != ~0u ? g_reader.claimed : information;
    return g_reader.status;
}

template <ULONG Function> NTSTATUS Callback(PSMARTCARD_EXTENSION extension)
{
    return Answer(extension, Function);
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP Irp)
{
    return SmartcardDeviceControl(&g_reader.extension, Irp);
}

DRIVER_INITIALIZE ReaderEntry;
NTSTATUS ReaderEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

void SetAtr(const Bytes& atr)
{
    ASSERT_LE(atr.size(), sizeof g_reader.extension.CardCapabilities.ATR.Buffer);
    if (!atr.empty())
        std::memcpy(g_reader.extension.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
    g_reader.extension.CardCapabilities.ATR.Length = UCHAR(atr.size());
}

Bytes Ulong(ULONG value)
{
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Result
{
    NTSTATUS returned;
    NTSTATUS status;
    ULONG_PTR information;
    Bytes output;
};

class SmclibTest : public HostTest
{
  protected:
    void SetUp() override
    {
        g_reader = FakeReader{};
        std::memset(&g_reader.extension, 0, sizeof g_reader.extension);
        SMARTCARD_EXTENSION& ext = g_reader.extension;
        ext.Version = SMCLIB_VERSION;
        ext.SmartcardRequest.BufferSize = kBufferSize;
        ext.SmartcardReply.BufferSize = kBufferSize;
        ASSERT_EQ(SmartcardInitialize(&ext), STATUS_SUCCESS);
        for (auto [index, routine] : {std::pair{RDF_CARD_POWER, &Callback<RDF_CARD_POWER>},
                                      {RDF_TRANSMIT, &Callback<RDF_TRANSMIT>},
                                      {RDF_CARD_EJECT, &Callback<RDF_CARD_EJECT>},
                                      {RDF_CARD_TRACKING, &Callback<RDF_CARD_TRACKING>},
                                      {RDF_SET_PROTOCOL, &Callback<RDF_SET_PROTOCOL>},
                                      {RDF_IOCTL_VENDOR, &Callback<RDF_IOCTL_VENDOR>}})
            ext.ReaderFunction[index] = routine;
        std::strcpy(reinterpret_cast<char*>(ext.VendorAttr.VendorName.Buffer), "Vend");
        ext.VendorAttr.VendorName.Length = 4;
        std::strcpy(reinterpret_cast<char*>(ext.VendorAttr.IfdType.Buffer), "Model 7");
        ext.VendorAttr.IfdType.Length = 7;
        ext.VendorAttr.UnitNo = 3;
        ext.VendorAttr.IfdVersion = {0x0D01, 1, 1};
        ext.ReaderCapabilities = {};
        ext.ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
        ext.ReaderCapabilities.ReaderType = SCARD_READER_TYPE_USB;
        ext.ReaderCapabilities.MechProperties = SCARD_READER_EJECTS;
        ext.ReaderCapabilities.Channel = 3;
        ext.ReaderCapabilities.CLKFrequency = {13560, 13560};
        ext.ReaderCapabilities.DataRate = {212000, 848000};
        ext.ReaderCapabilities.MaxIFSD = 227;

        machine::pnp::Report report;
        driver_ = machine::pnp::LoadDriver({u"tsmcard", ReaderEntry, {}, {kLibraryTag}}, &report);
        ASSERT_NE(driver_, nullptr) << report.Describe();
        ASSERT_EQ(IoCreateDevice(machine::pnp::DriverObjectOf(driver_), 0, nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE,
                                 &device_),
                  STATUS_SUCCESS);
        device_->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
        ext.OsData->DeviceObject = device_;
    }

    void TearDown() override
    {
        SmartcardExit(&g_reader.extension);
        EXPECT_EQ(machine::pool::OutstandingCount(kLibraryTag), 0u) << machine::pool::Describe();
        if (device_ != nullptr)
            IoDeleteDevice(device_);
        if (driver_ != nullptr)
        {
            const machine::pnp::Report report = machine::pnp::UnloadDriver(driver_);
            EXPECT_TRUE(report.ok()) << report.Describe();
        }
        EXPECT_EQ(machine::io::LiveIrpCount(), 0u);
    }

    // Sends one request; a request left pending is handed to `whilePending`, which must see it completed.
    Result Send(ULONG code, const Bytes& input, ULONG outputLength, void (*whilePending)(PIRP) = nullptr)
    {
        Bytes in = input;
        Result result{};
        result.output.assign(outputLength, 0xEE);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, device_, in.empty() ? nullptr : in.data(), ULONG(in.size()),
                                                 outputLength ? result.output.data() : nullptr, outputLength, FALSE,
                                                 &event, &iosb);
        EXPECT_NE(irp, nullptr);
        if (irp == nullptr)
            return result;
        result.returned = IoCallDriver(device_, irp);
        if (result.returned == STATUS_PENDING)
        {
            EXPECT_NE(whilePending, nullptr) << "left pending";
            if (whilePending != nullptr)
                whilePending(irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        result.status = iosb.Status;
        result.information = iosb.Information;
        result.output.resize(iosb.Information <= outputLength ? iosb.Information : outputLength);
        return result;
    }

    void SetState(ULONG state) { g_reader.extension.ReaderCapabilities.CurrentState = state; }

    machine::pnp::Driver* driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

// The reader side of a tracking request: it completes the IRP it finds in the slot.
void CompleteFromSlot(PIRP irp)
{
    PSMARTCARD_OS_DATA os = g_reader.extension.OsData;
    EXPECT_EQ(os->NotificationIrp, irp);
    os->NotificationIrp = nullptr;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_F(SmclibTest, RequestsReachTheirCallbackWithTheRequestDescribed)
{
    const Bytes escape = {0xC0, 0x01, 0x02};
    struct Case
    {
        const char* name;
        ULONG code;
        Bytes input = {};
        ULONG outputLength = 0;
        ULONG function = kNoCallback; // kNoCallback: the library answers alone
        ULONG minor = 0;
        NTSTATUS status = STATUS_SUCCESS;
    };
    const Case cases[] = {
        {.name = "cold reset",
         .code = IOCTL_SMARTCARD_POWER,
         .input = Ulong(SCARD_COLD_RESET),
         .outputLength = 33,
         .function = RDF_CARD_POWER,
         .minor = SCARD_COLD_RESET},
        {.name = "power down",
         .code = IOCTL_SMARTCARD_POWER,
         .input = Ulong(SCARD_POWER_DOWN),
         .function = RDF_CARD_POWER,
         .minor = SCARD_POWER_DOWN},
        {.name = "power without its operation",
         .code = IOCTL_SMARTCARD_POWER,
         .input = {1, 0},
         .outputLength = 33,
         .status = STATUS_INVALID_PARAMETER},
        {.name = "set protocol",
         .code = IOCTL_SMARTCARD_SET_PROTOCOL,
         .input = Ulong(SCARD_PROTOCOL_Tx),
         .outputLength = 4,
         .function = RDF_SET_PROTOCOL,
         .minor = SCARD_PROTOCOL_Tx},
        {.name = "set protocol without a mask",
         .code = IOCTL_SMARTCARD_SET_PROTOCOL,
         .outputLength = 4,
         .status = STATUS_INVALID_PARAMETER},
        {.name = "set protocol without room for the answer",
         .code = IOCTL_SMARTCARD_SET_PROTOCOL,
         .input = Ulong(SCARD_PROTOCOL_T1),
         .outputLength = 3,
         .status = STATUS_BUFFER_TOO_SMALL},
        {.name = "eject", .code = IOCTL_SMARTCARD_EJECT, .function = RDF_CARD_EJECT},
        {.name = "swallow, left empty by the reader", .code = IOCTL_SMARTCARD_SWALLOW, .status = STATUS_NOT_SUPPORTED},
        {.name = "confiscate, left empty", .code = IOCTL_SMARTCARD_CONFISCATE, .status = STATUS_NOT_SUPPORTED},
        {.name = "escape",
         .code = IOCTL_CCID_ESCAPE,
         .input = escape,
         .outputLength = 16,
         .function = RDF_IOCTL_VENDOR},
        {.name = "another vendor code", .code = kVendorDriverId, .outputLength = 16, .function = RDF_IOCTL_VENDOR},
        {.name = "a code the library does not know",
         .code = IOCTL_SMARTCARD_GET_PERF_CNTR,
         .outputLength = 16,
         .status = STATUS_INVALID_DEVICE_REQUEST},
        {.name = "a code below the vendor range",
         .code = SCARD_CTL_CODE(2047),
         .outputLength = 16,
         .status = STATUS_INVALID_DEVICE_REQUEST},
        // Only buffered codes of the smart-card type are vendor codes: others describe no buffer the reader may use.
        {.name = "a vendor function of another device type",
         .code = (0x22u << 16) | (0x801u << 2),
         .outputLength = 16,
         .status = STATUS_INVALID_DEVICE_REQUEST},
        {.name = "a direct-out vendor code",
         .code = (0x31u << 16) | (0x802u << 2) | METHOD_OUT_DIRECT,
         .input = {0xC0},
         .outputLength = 16,
         .status = STATUS_INVALID_DEVICE_REQUEST},
        {.name = "a neither-method vendor code",
         .code = (0x31u << 16) | (0x802u << 2) | METHOD_NEITHER,
         .input = {0xC0},
         .outputLength = 16,
         .status = STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_reader.calls.clear();
        g_reader.reply = {0x3B, 0x80, 0x80, 0x01, 0x01};
        const Result result = Send(c.code, c.input, c.outputLength);
        EXPECT_EQ(result.returned, c.status);
        EXPECT_EQ(result.status, c.status);
        if (c.function == kNoCallback)
        {
            EXPECT_TRUE(g_reader.calls.empty());
            EXPECT_EQ(result.information, 0u);
            continue;
        }
        ASSERT_EQ(g_reader.calls.size(), 1u);
        const Call& call = g_reader.calls[0];
        EXPECT_EQ(call.function, c.function);
        EXPECT_EQ(call.major, c.code);
        EXPECT_EQ(call.minor, c.minor);
        EXPECT_EQ(call.request, c.input);
        EXPECT_EQ(call.replyGiven, c.outputLength != 0);
        EXPECT_EQ(call.replyLength, c.outputLength);
        EXPECT_TRUE(call.hadIrp);
        const bool fits = c.outputLength >= g_reader.reply.size();
        EXPECT_EQ(result.output, fits ? g_reader.reply : Bytes{});
        // The request is gone from the extension once its callback is done.
        EXPECT_EQ(g_reader.extension.IoRequest.Information, nullptr);
        EXPECT_EQ(g_reader.extension.OsData->CurrentIrp, nullptr);
    }
}

TEST_F(SmclibTest, AFailureIsKeptAsTheLastErrorAndACallbackCannotClaimMoreThanTheOutput)
{
    g_reader.status = STATUS_NO_MEDIA;
    EXPECT_EQ(Send(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 33).status, STATUS_NO_MEDIA);
    const Result lastError = Send(IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 4);
    EXPECT_EQ(lastError.status, STATUS_SUCCESS);
    EXPECT_EQ(lastError.output, Ulong(ULONG(STATUS_NO_MEDIA)));
    // A request that succeeds leaves the last error alone.
    EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 4).output, Ulong(ULONG(STATUS_NO_MEDIA)));

    g_reader.status = STATUS_SUCCESS;
    g_reader.claimed = 500;
    EXPECT_EQ(Send(IOCTL_CCID_ESCAPE, {0xC0}, 8).information, 8u);
}

TEST_F(SmclibTest, AttributesComeFromTheExtension)
{
    SetAtr({0x3B, 0x80, 0x80, 0x01, 0x01});
    g_reader.extension.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    SetState(SCARD_SWALLOWED);
    const auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
    struct Case
    {
        ULONG tag;
        ULONG outputLength;
        NTSTATUS status;
        Bytes value;
    };
    const Case cases[] = {
        {SCARD_ATTR_VENDOR_NAME, 32, STATUS_SUCCESS, text("Vend")},
        {SCARD_ATTR_VENDOR_IFD_TYPE, 32, STATUS_SUCCESS, text("Model 7")},
        {SCARD_ATTR_VENDOR_IFD_TYPE, 6, STATUS_BUFFER_TOO_SMALL, {}},
        {SCARD_ATTR_VENDOR_IFD_SERIAL_NO, 32, STATUS_NOT_SUPPORTED, {}}, // the reader gave none
        {SCARD_ATTR_VENDOR_IFD_VERSION, 4, STATUS_SUCCESS, Ulong(0x01010D01)},
        {SCARD_ATTR_CHANNEL_ID, 4, STATUS_SUCCESS, Ulong(0x00200003)},
        {SCARD_ATTR_CHANNEL_ID, 3, STATUS_BUFFER_TOO_SMALL, {}},
        {SCARD_ATTR_PROTOCOL_TYPES, 4, STATUS_SUCCESS, Ulong(3)},
        {SCARD_ATTR_DEFAULT_CLK, 4, STATUS_SUCCESS, Ulong(13560)},
        {SCARD_ATTR_MAX_CLK, 8, STATUS_SUCCESS, Ulong(13560)},
        {SCARD_ATTR_DEFAULT_DATA_RATE, 4, STATUS_SUCCESS, Ulong(212000)},
        {SCARD_ATTR_MAX_DATA_RATE, 4, STATUS_SUCCESS, Ulong(848000)},
        {SCARD_ATTR_MAX_IFSD, 4, STATUS_SUCCESS, Ulong(227)},
        {SCARD_ATTR_CHARACTERISTICS, 4, STATUS_SUCCESS, Ulong(SCARD_READER_EJECTS)},
        {SCARD_ATTR_CURRENT_PROTOCOL_TYPE, 4, STATUS_SUCCESS, Ulong(SCARD_PROTOCOL_T1)},
        {SCARD_ATTR_ATR_STRING, 33, STATUS_SUCCESS, {0x3B, 0x80, 0x80, 0x01, 0x01}},
        {SCARD_ATTR_ATR_STRING, 4, STATUS_BUFFER_TOO_SMALL, {}},
        {SCARD_ATTR_ICC_PRESENCE, 1, STATUS_SUCCESS, {2}},
        {SCARD_ATTR_DEVICE_UNIT, 4, STATUS_SUCCESS, Ulong(3)},
        {SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0x0A), 32, STATUS_NOT_SUPPORTED, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << "tag " << c.tag << " into " << c.outputLength);
        const Result result = Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(c.tag), c.outputLength);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.value);
    }
    EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, {0x00, 0x01}, 32).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(g_reader.calls.empty());

    // Presence as one byte: absent, present, in position (swallowed and every powered state).
    for (auto [state, presence] : {std::pair{SCARD_UNKNOWN, 0},
                                   {SCARD_ABSENT, 0},
                                   {SCARD_PRESENT, 1},
                                   {SCARD_SWALLOWED, 2},
                                   {SCARD_SPECIFIC, 2}})
    {
        SetState(state);
        EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ICC_PRESENCE), 4).output, Bytes{UCHAR(presence)})
            << "state " << state;
        EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_STATE, {}, 4).output, Ulong(state));
    }
    EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_STATE, {}, 3).status, STATUS_BUFFER_TOO_SMALL);

    SetAtr({});
    EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ATR_STRING), 33).status, STATUS_NO_MEDIA);

    EXPECT_EQ(Send(IOCTL_SMARTCARD_SET_ATTRIBUTE, Concat(Ulong(SCARD_ATTR_DEVICE_IN_USE), {1}), 0).status,
              STATUS_SUCCESS);
    EXPECT_EQ(Send(IOCTL_SMARTCARD_SET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_NAME), 0).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Send(IOCTL_SMARTCARD_SET_ATTRIBUTE, {}, 0).status, STATUS_INVALID_PARAMETER);
}

TEST_F(SmclibTest, TrackingIsAnsweredAtOnceWhenTheStateAlreadyAnswersIt)
{
    struct Case
    {
        ULONG state;
        bool presentAtOnce;
        bool absentAtOnce;
    };
    // Unknown counts as absent: a reader that cannot tell holds no card to use yet.
    const Case cases[] = {{SCARD_UNKNOWN, false, true},
                          {SCARD_ABSENT, false, true},
                          {SCARD_PRESENT, true, false},
                          {SCARD_SWALLOWED, true, false},
                          {SCARD_SPECIFIC, true, false}};
    for (const Case& c : cases)
    {
        for (ULONG code : {IOCTL_SMARTCARD_IS_PRESENT, IOCTL_SMARTCARD_IS_ABSENT})
        {
            SCOPED_TRACE(testing::Message()
                         << "state " << c.state << (code == IOCTL_SMARTCARD_IS_PRESENT ? " is-present" : " is-absent"));
            SetState(c.state);
            g_reader.calls.clear();
            const bool atOnce = code == IOCTL_SMARTCARD_IS_PRESENT ? c.presentAtOnce : c.absentAtOnce;
            const Result result = Send(code, {}, 0, CompleteFromSlot);
            EXPECT_EQ(result.returned, atOnce ? STATUS_SUCCESS : STATUS_PENDING);
            EXPECT_EQ(result.status, STATUS_SUCCESS);
            ASSERT_EQ(g_reader.calls.size(), atOnce ? 0u : 1u);
            if (!atOnce)
            {
                EXPECT_EQ(g_reader.calls[0].function, ULONG(RDF_CARD_TRACKING));
                EXPECT_EQ(g_reader.calls[0].major, code);
            }
            EXPECT_EQ(g_reader.extension.OsData->NotificationIrp, nullptr);
        }
    }
}

TEST_F(SmclibTest, APendingTrackingRequestStaysWithTheReaderAndASecondOneIsBusy)
{
    SetState(SCARD_ABSENT);
    Send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0, [](PIRP irp) {
        EXPECT_EQ(g_reader.extension.OsData->NotificationIrp, irp);
        EXPECT_TRUE(IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED);
        // Another one while the first waits, from the reader's own point of view.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP second = IoBuildDeviceIoControlRequest(IOCTL_SMARTCARD_IS_PRESENT, g_reader.extension.OsData->DeviceObject,
                                                    nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
        EXPECT_EQ(IoCallDriver(g_reader.extension.OsData->DeviceObject, second), STATUS_DEVICE_BUSY);
        EXPECT_EQ(iosb.Status, STATUS_DEVICE_BUSY);
        EXPECT_EQ(g_reader.extension.OsData->NotificationIrp, irp);
        CompleteFromSlot(irp);
    });
    EXPECT_EQ(g_reader.calls.size(), 1u);

    // A reader that will not keep the request: it comes back completed with the reader's status (pending as far as
    // the issuer is told, since it was marked before the reader saw it).
    for (NTSTATUS refusal : {STATUS_DEVICE_NOT_READY, STATUS_SUCCESS})
    {
        g_reader.trackingStatus = refusal;
        const Result result = Send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0, [](PIRP) {});
        EXPECT_EQ(result.returned, STATUS_PENDING);
        EXPECT_EQ(result.status, refusal);
        EXPECT_EQ(g_reader.extension.OsData->NotificationIrp, nullptr);
    }

    // A reader without card tracking.
    g_reader.calls.clear();
    g_reader.extension.ReaderFunction[RDF_CARD_TRACKING] = nullptr;
    EXPECT_EQ(Send(IOCTL_SMARTCARD_IS_ABSENT, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(g_reader.extension.OsData->NotificationIrp, nullptr);
}

TEST_F(SmclibTest, ExitEndsATrackingRequestStillInTheSlotUnlessACancellerOwnsIt)
{
    SetState(SCARD_ABSENT);
    g_reader.cancellableTracking = true;
    const Result ended = Send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0, [](PIRP irp) {
        EXPECT_EQ(g_reader.extension.OsData->NotificationIrp, irp);
        SmartcardExit(&g_reader.extension);
    });
    EXPECT_EQ(ended.returned, STATUS_PENDING);
    EXPECT_EQ(ended.status, STATUS_CANCELLED);
    EXPECT_EQ(g_reader.extension.OsData, nullptr);

    // Without a cancel routine the request is someone else's to complete: the library must not complete it too.
    ASSERT_EQ(SmartcardInitialize(&g_reader.extension), STATUS_SUCCESS);
    g_reader.extension.OsData->DeviceObject = device_;
    g_reader.cancellableTracking = false;
    const Result owned = Send(IOCTL_SMARTCARD_IS_PRESENT, {}, 0, [](PIRP irp) {
        SmartcardExit(&g_reader.extension);
        EXPECT_EQ(machine::io::LiveIrpCount(), 1u);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
    EXPECT_EQ(owned.status, STATUS_CANCELLED);
}

TEST_F(SmclibTest, SetProtocolRecordsTheSelectionAndTransmitMustUseIt)
{
    SetState(SCARD_SWALLOWED);
    const Bytes header = Concat(Ulong(SCARD_PROTOCOL_T1), Ulong(8));
    const Bytes apdu = Concat(header, {0x00, 0xA4, 0x04, 0x00});

    // Before any selection no protocol is in use.
    EXPECT_EQ(Send(IOCTL_SMARTCARD_TRANSMIT, apdu, 64).status, STATUS_INVALID_DEVICE_STATE);

    // A card reported gone while the selection ran stays gone, with nothing selected.
    g_reader.reply = Ulong(SCARD_PROTOCOL_T1);
    for (ULONG gone : {SCARD_ABSENT, SCARD_UNKNOWN})
    {
        SetState(SCARD_SWALLOWED);
        g_reader.stateDuringCall = gone;
        EXPECT_EQ(Send(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_Tx), 4).status, STATUS_SUCCESS);
        EXPECT_EQ(g_reader.extension.CardCapabilities.Protocol.Selected, SCARD_PROTOCOL_UNDEFINED) << gone;
        EXPECT_EQ(g_reader.extension.ReaderCapabilities.CurrentState, gone);
    }
    g_reader.stateDuringCall = kNoCallback;
    SetState(SCARD_SWALLOWED);

    // A refused selection changes nothing.
    g_reader.status = STATUS_NO_MEDIA;
    g_reader.reply = Ulong(SCARD_PROTOCOL_T1);
    EXPECT_EQ(Send(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_Tx), 4).status, STATUS_NO_MEDIA);
    EXPECT_EQ(g_reader.extension.CardCapabilities.Protocol.Selected, SCARD_PROTOCOL_UNDEFINED);
    EXPECT_EQ(g_reader.extension.ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));

    // A card that offers T=0 first and asks for the least guard time: T=0's 12 etu until T=1 is selected.
    SetAtr({0x3B, 0xC0, 0xFF, 0x80, 0x01, 0xBE});
    ASSERT_EQ(SmartcardUpdateCardCapabilities(&g_reader.extension), STATUS_SUCCESS);
    const SCARD_CARD_CAPABILITIES& card = g_reader.extension.CardCapabilities;
    EXPECT_EQ(card.GT, 12 * card.etu);

    g_reader.status = STATUS_SUCCESS;
    const Result selected = Send(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_Tx), 4);
    EXPECT_EQ(selected.status, STATUS_SUCCESS);
    EXPECT_EQ(selected.output, Ulong(SCARD_PROTOCOL_T1));
    EXPECT_EQ(g_reader.extension.CardCapabilities.Protocol.Selected, SCARD_PROTOCOL_T1);
    EXPECT_EQ(g_reader.extension.ReaderCapabilities.CurrentState, ULONG(SCARD_SPECIFIC));
    EXPECT_EQ(card.GT, 11 * card.etu);

    struct Case
    {
        const char* name;
        Bytes input;
        NTSTATUS status;
        bool reachesReader;
    };
    const Case cases[] = {
        {"the selected protocol", apdu, STATUS_SUCCESS, true},
        {"a header alone is the reader's to judge", header, STATUS_SUCCESS, true},
        {"another protocol", Concat(Concat(Ulong(SCARD_PROTOCOL_T0), Ulong(8)), {0x00, 0xB0, 0x00, 0x00}),
         STATUS_INVALID_DEVICE_STATE, false},
        {"less than a header", {0x02, 0x00, 0x00, 0x00, 0x08, 0x00}, STATUS_INVALID_PARAMETER, false},
        // Its APDU would start inside the header.
        {"a header length shorter than the header", Concat(Concat(Ulong(SCARD_PROTOCOL_T1), Ulong(4)), {0x00, 0xB0}),
         STATUS_INVALID_PARAMETER, false},
    };
    g_reader.reply = Concat(header, {0x90, 0x00});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_reader.calls.clear();
        const uint64_t blocks = machine::pool::AllocationsMade(kLibraryTag);
        const Result result = Send(IOCTL_SMARTCARD_TRANSMIT, c.input, 64);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(machine::pool::AllocationsMade(kLibraryTag), blocks);
        ASSERT_EQ(g_reader.calls.size(), c.reachesReader ? 1u : 0u);
        if (!c.reachesReader)
            continue;
        // The whole input, header included, in place, and the whole output for the answer with its header.
        EXPECT_EQ(g_reader.calls[0].function, ULONG(RDF_TRANSMIT));
        EXPECT_EQ(g_reader.calls[0].request, c.input);
        EXPECT_TRUE(g_reader.calls[0].requestInReply);
        EXPECT_EQ(g_reader.calls[0].replyLength, 64u);
        EXPECT_EQ(result.output, g_reader.reply);
    }
}

TEST_F(SmclibTest, OneCallbackRunsAtATimeWhileTheLibraryKeepsAnsweringAlone)
{
    KeInitializeEvent(&g_reader.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&g_reader.release, NotificationEvent, FALSE);
    g_reader.holdPower = true;
    g_reader.extension.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    const Bytes apdu = Concat(Concat(Ulong(SCARD_PROTOCOL_T1), Ulong(8)), {0x00, 0xB0, 0x00, 0x00});

    Result power{}, transmit{};
    machine::ThreadObject* powering = machine::StartThread(machine::SystemProcess(), "power",
                                                           [&] { power = Send(IOCTL_SMARTCARD_POWER, Ulong(1), 33); });
    KeWaitForSingleObject(&g_reader.entered, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(Send(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
    machine::ThreadObject* transmitting = machine::StartThread(
        machine::SystemProcess(), "transmit", [&] { transmit = Send(IOCTL_SMARTCARD_TRANSMIT, apdu, 64); });
    machine::Sleep100ns(Ms(20));
    EXPECT_EQ(g_reader.calls.size(), 1u) << "the transmit ran into the power request's callback";
    KeSetEvent(&g_reader.release, IO_NO_INCREMENT, FALSE);
    for (machine::ThreadObject* thread : {powering, transmitting})
    {
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }

    EXPECT_EQ(power.status, STATUS_SUCCESS);
    EXPECT_EQ(transmit.status, STATUS_SUCCESS);
    ASSERT_EQ(g_reader.calls.size(), 2u);
    EXPECT_EQ(g_reader.calls[0].major, ULONG(IOCTL_SMARTCARD_POWER));
    EXPECT_EQ(g_reader.calls[1].major, ULONG(IOCTL_SMARTCARD_TRANSMIT));
    EXPECT_EQ(g_reader.calls[1].request, apdu);
}

// ---- Answers to reset ----

// "The default" of a card capability in the table below.
constexpr UCHAR kD = 0xFF;

struct AtrCase
{
    const char* name;
    Bytes atr;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG supported = 0;
    int historical = -1; // count, -1 not checked
    UCHAR fl = kD;
    UCHAR dl = kD;
    int n = -1; // TC1 takes every value: -1 the default
    UCHAR wi = kD;
    UCHAR ifsc = kD;
    UCHAR cwi = kD;
    UCHAR bwi = kD;
    UCHAR edc = kD;
    bool inverse = false;
    bool specific = false;
    ULONG selected = SCARD_PROTOCOL_T1; // what the service selected before the ATR was read
    int guardEtu = -1;                  // the guard time in etu, -1 not checked
};

TEST_F(SmclibTest, AnswersToResetAreParsedIntoTheCardCapabilities)
{
    const Bytes contactless = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                               0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
    // The same with TD1 saying T=1 and bit 0 of TCK flipped to match, as the reader driver hands it over.
    Bytes rewritten = contactless;
    rewritten[2] = 0x81;
    rewritten.back() ^= 0x01;
    Bytes badCheck = contactless;
    badCheck.back() ^= 0x10;
    const AtrCase cases[] = {
        {.name = "contactless T=1 as the card sends it",
         .atr = contactless,
         .supported = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
         .historical = 15,
         .fl = 1,
         .dl = 1,
         .n = 0,
         .wi = 10,
         .ifsc = 32,
         .cwi = 13,
         .bwi = 4,
         .edc = 0},
        {.name = "the same with TD1 rewritten to T=1",
         .atr = rewritten,
         .supported = SCARD_PROTOCOL_T1,
         .historical = 15,
         .fl = 1,
         .dl = 1,
         .n = 0,
         .wi = 10,
         .ifsc = 32,
         .cwi = 13,
         .bwi = 4,
         .edc = 0},
        {.name = "T=0 without TCK: TA1 TB1 TC1, TD1 to TC2",
         .atr = {0x3B, 0xF2, 0x95, 0x00, 0x02, 0x40, 0x20, 0x41, 0x42},
         .supported = SCARD_PROTOCOL_T0,
         .historical = 2,
         .fl = 9,
         .dl = 5,
         .n = 2,
         .wi = 0x20,
         .guardEtu = 14},
        // TC1 = FF: the least guard time of the protocol in use, the selected one or else the one TD1 names.
        {.name = "TC1 = FF on a T=0 card, nothing selected",
         .atr = {0x3B, 0x40, 0xFF},
         .supported = SCARD_PROTOCOL_T0,
         .historical = 0,
         .n = 255,
         .selected = SCARD_PROTOCOL_UNDEFINED,
         .guardEtu = 12},
        {.name = "TC1 = FF on a T=1 card, nothing selected",
         .atr = {0x3B, 0xC0, 0xFF, 0x01, 0x3E},
         .supported = SCARD_PROTOCOL_T1,
         .historical = 0,
         .n = 255,
         .selected = SCARD_PROTOCOL_UNDEFINED,
         .guardEtu = 11},
        {.name = "TC1 = FF on a card offering T=0 and T=1, T=0 selected",
         .atr = {0x3B, 0xC0, 0xFF, 0x80, 0x01, 0xBE},
         .supported = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
         .historical = 0,
         .n = 255,
         .selected = SCARD_PROTOCOL_T0,
         .guardEtu = 12},
        {.name = "TC1 = FF on a card offering T=0 and T=1, T=1 selected",
         .atr = {0x3B, 0xC0, 0xFF, 0x80, 0x01, 0xBE},
         .supported = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
         .historical = 0,
         .n = 255,
         .guardEtu = 11},
        // TD2 names T=1 with TA3 only; TD3 names T=1 again with the first TC for T=1 in the fourth group.
        {.name = "the first TC for T=1 in a later T=1 group",
         .atr = {0x3B, 0x80, 0x80, 0x91, 0xB6, 0x41, 0xBB, 0xDD},
         .supported = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
         .historical = 0,
         .ifsc = 0xB6,
         .edc = 1},
        {.name = "T=0 alone, no interface bytes",
         .atr = {0x3B, 0x02, 0x14, 0x50},
         .supported = SCARD_PROTOCOL_T0,
         .historical = 2},
        {.name = "TA2 puts the card in a specific mode",
         .atr = {0x3B, 0x80, 0x11, 0x11, 0x80},
         .supported = SCARD_PROTOCOL_T1,
         .historical = 0,
         .specific = true},
        {.name = "inverse convention",
         .atr = {0x3F, 0x10, 0x13},
         .supported = SCARD_PROTOCOL_T0,
         .historical = 0,
         .fl = 1,
         .dl = 3,
         .inverse = true},
        {.name = "inverse convention read as direct",
         .atr = {0x03, 0xF7, 0x37},
         .supported = SCARD_PROTOCOL_T0,
         .historical = 0,
         .fl = 1,
         .dl = 3,
         .inverse = true},
        {.name = "bad TCK",
         .atr = badCheck,
         .status = STATUS_UNRECOGNIZED_MEDIA,
         .fl = 0,
         .dl = 0,
         .n = 0,
         .wi = 0,
         .ifsc = 0,
         .cwi = 0,
         .bwi = 0,
         .edc = 0},
        {.name = "bad TS",
         .atr = {0x3A, 0x00},
         .status = STATUS_UNRECOGNIZED_MEDIA,
         .fl = 0,
         .dl = 0,
         .n = 0,
         .wi = 0,
         .ifsc = 0,
         .cwi = 0,
         .bwi = 0,
         .edc = 0},
        {.name = "one byte",
         .atr = {0x3B},
         .status = STATUS_UNRECOGNIZED_MEDIA,
         .fl = 0,
         .dl = 0,
         .n = 0,
         .wi = 0,
         .ifsc = 0,
         .cwi = 0,
         .bwi = 0,
         .edc = 0},
        {.name = "interface bytes past the end",
         .atr = {0x3B, 0xF0, 0x11},
         .status = STATUS_UNRECOGNIZED_MEDIA,
         .fl = 0,
         .dl = 0,
         .n = 0,
         .wi = 0,
         .ifsc = 0,
         .cwi = 0,
         .bwi = 0,
         .edc = 0},
        {.name = "historical bytes past the end",
         .atr = {0x3B, 0x05, 0x01, 0x02},
         .status = STATUS_UNRECOGNIZED_MEDIA,
         .fl = 0,
         .dl = 0,
         .n = 0,
         .wi = 0,
         .ifsc = 0,
         .cwi = 0,
         .bwi = 0,
         .edc = 0},
        {.name = "T=1 without its TCK",
         .atr = {0x3B, 0x80, 0x01},
         .status = STATUS_UNRECOGNIZED_MEDIA,
         .fl = 0,
         .dl = 0,
         .n = 0,
         .wi = 0,
         .ifsc = 0,
         .cwi = 0,
         .bwi = 0,
         .edc = 0},
        // Fi and Di indices the conversion tables reserve: a negotiable card runs at the default rates until a PPS,
        // so the default stands in for the reserved index (and is what a PPS may propose) ...
        {.name = "reserved Fi, negotiable",
         .atr = {0x3B, 0x10, 0x73},
         .supported = SCARD_PROTOCOL_T0,
         .historical = 0,
         .fl = 1,
         .dl = 3},
        {.name = "reserved Di, negotiable",
         .atr = {0x3B, 0x10, 0x9A},
         .supported = SCARD_PROTOCOL_T0,
         .historical = 0,
         .fl = 9,
         .dl = 1},
        {.name = "reserved Fi and Di, negotiable",
         .atr = {0x3B, 0x10, 0xFA},
         .supported = SCARD_PROTOCOL_T0,
         .historical = 0,
         .fl = 1,
         .dl = 1},
        // ... while a card in its specific mode (TA2) runs at them from the reset.
        {.name = "reserved Fi, specific mode",
         .atr = {0x3B, 0x90, 0x71, 0x10, 0x00},
         .status = STATUS_UNRECOGNIZED_MEDIA,
         .fl = 0,
         .dl = 0,
         .n = 0,
         .wi = 0,
         .ifsc = 0,
         .cwi = 0,
         .bwi = 0,
         .edc = 0},
        {.name = "reserved Di, specific mode",
         .atr = {0x3B, 0x90, 0x9A, 0x10, 0x00},
         .status = STATUS_UNRECOGNIZED_MEDIA,
         .fl = 0,
         .dl = 0,
         .n = 0,
         .wi = 0,
         .ifsc = 0,
         .cwi = 0,
         .bwi = 0,
         .edc = 0},
        {.name = "longer than an ATR can be",
         .atr = Bytes(34, 0x3B),
         .status = STATUS_UNRECOGNIZED_MEDIA,
         .fl = 0,
         .dl = 0,
         .n = 0,
         .wi = 0,
         .ifsc = 0,
         .cwi = 0,
         .bwi = 0,
         .edc = 0},
        {.name = "no card",
         .atr = {},
         .historical = 0,
         .fl = 0,
         .dl = 0,
         .n = 0,
         .wi = 0,
         .ifsc = 0,
         .cwi = 0,
         .bwi = 0,
         .edc = 0},
    };
    for (const AtrCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SCARD_CARD_CAPABILITIES& card = g_reader.extension.CardCapabilities;
        card.Protocol.Supported = 0x55;
        card.Protocol.Selected = c.selected;
        card.HistoricalChars.Length = 9;
        if (!c.atr.empty())
            std::memcpy(card.ATR.Buffer, c.atr.data(), c.atr.size() < 64 ? c.atr.size() : 64);
        card.ATR.Length = UCHAR(c.atr.size());
        ASSERT_EQ(SmartcardUpdateCardCapabilities(&g_reader.extension), c.status);
        // The ATR and the selection belong to the reader and the service.
        EXPECT_EQ(card.ATR.Length, c.atr.size());
        EXPECT_EQ(card.Protocol.Selected, c.selected);
        EXPECT_EQ(card.Protocol.Supported, c.supported);
        if (c.status != STATUS_SUCCESS || c.atr.empty())
        {
            EXPECT_EQ(card.HistoricalChars.Length, 0u);
            continue;
        }
        const auto value = [](UCHAR expected, UCHAR fallback) { return expected == kD ? fallback : expected; };
        EXPECT_EQ(card.HistoricalChars.Length, c.historical);
        EXPECT_EQ(card.Fl, value(c.fl, 1));
        EXPECT_EQ(card.Dl, value(c.dl, 1));
        EXPECT_EQ(card.N, c.n < 0 ? 0 : c.n);
        EXPECT_EQ(card.T0.WI, value(c.wi, 10));
        EXPECT_EQ(card.T1.IFSC, value(c.ifsc, 32));
        EXPECT_EQ(card.T1.CWI, value(c.cwi, 13));
        EXPECT_EQ(card.T1.BWI, value(c.bwi, 4));
        EXPECT_EQ(card.T1.EDC, value(c.edc, 0));
        EXPECT_EQ(bool(card.InversConvention), c.inverse);
        EXPECT_EQ(bool(card.SpecificMode), c.specific);
        EXPECT_GT(card.etu, 0u);
        if (c.guardEtu >= 0)
        {
            EXPECT_EQ(card.GT, ULONG(c.guardEtu) * card.etu);
        }
    }

    // The historical bytes of the contactless card, and the T=1 parameters of its first T=1 group.
    SetAtr(contactless);
    ASSERT_EQ(SmartcardUpdateCardCapabilities(&g_reader.extension), STATUS_SUCCESS);
    const auto& historical = g_reader.extension.CardCapabilities.HistoricalChars;
    EXPECT_EQ(Bytes(historical.Buffer, historical.Buffer + historical.Length),
              Bytes(contactless.begin() + 4, contactless.end() - 1));
    const Bytes t1 = {0x3B, 0x81, 0x80, 0x71, 0xFE, 0x45, 0x01, 0x00, 0x00};
    Bytes checked = t1;
    for (size_t i = 1; i + 1 < checked.size(); ++i)
        checked.back() ^= checked[i];
    SetAtr(checked);
    ASSERT_EQ(SmartcardUpdateCardCapabilities(&g_reader.extension), STATUS_SUCCESS);
    const SCARD_CARD_CAPABILITIES& card = g_reader.extension.CardCapabilities;
    EXPECT_EQ(card.Protocol.Supported, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    EXPECT_EQ(card.T1.IFSC, 0xFE);
    EXPECT_EQ(card.T1.CWI, 5);
    EXPECT_EQ(card.T1.BWI, 4);
    EXPECT_EQ(card.T1.EDC, 1);
    EXPECT_EQ(card.HistoricalChars.Length, 1);
}

// ---- Initialisation ----

class SmclibLifeTest : public HostTest
{
  protected:
    void TearDown() override
    {
        machine::pool::ClearInjectedFailures();
        EXPECT_EQ(machine::pool::OutstandingCount(kLibraryTag), 0u) << machine::pool::Describe();
    }
};

TEST_F(SmclibLifeTest, InitializeTakesWhatExitGivesBackAndAFailureLeavesNothing)
{
    struct Case
    {
        const char* name;
        ULONG version = SMCLIB_VERSION;
        ULONG requestSize = kBufferSize;
        ULONG replySize = kBufferSize;
        uint32_t failures = 0; // allocations of the library that fail, from the first
        NTSTATUS status = STATUS_SUCCESS;
    };
    const Case cases[] = {
        {.name = "current version"},
        {.name = "oldest version", .version = 0x100, .requestSize = 16, .replySize = 32},
        {.name = "a version too new", .version = SMCLIB_VERSION + 1, .status = STATUS_UNSUCCESSFUL},
        {.name = "a version too old", .version = 0xFF, .status = STATUS_UNSUCCESSFUL},
        {.name = "no request buffer", .requestSize = 0, .status = STATUS_UNSUCCESSFUL},
        {.name = "no reply buffer", .replySize = 0, .status = STATUS_UNSUCCESSFUL},
        // The buffers that were allocated go back.
        {.name = "out of memory for the OS data alone", .failures = 1, .status = STATUS_INSUFFICIENT_RESOURCES},
        {.name = "out of memory", .failures = 3, .status = STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SMARTCARD_EXTENSION extension;
        std::memset(&extension, 0, sizeof extension);
        extension.Version = c.version;
        extension.SmartcardRequest.BufferSize = c.requestSize;
        extension.SmartcardReply.BufferSize = c.replySize;
        if (c.failures != 0)
            machine::pool::FailNextAllocations(kLibraryTag, c.failures);
        const NTSTATUS status = SmartcardInitialize(&extension);
        EXPECT_EQ(status, c.status);
        machine::pool::ClearInjectedFailures();
        if (status == STATUS_SUCCESS)
        {
            ASSERT_NE(extension.OsData, nullptr);
            EXPECT_EQ(extension.OsData->NotificationIrp, nullptr);
            EXPECT_NE(extension.SmartcardRequest.Buffer, nullptr);
            EXPECT_NE(extension.SmartcardReply.Buffer, nullptr);
            EXPECT_GE(machine::pool::Lookup(extension.SmartcardRequest.Buffer)->size, c.requestSize);
            EXPECT_GE(machine::pool::Lookup(extension.SmartcardReply.Buffer)->size, c.replySize);
            EXPECT_EQ(machine::pool::OutstandingCount(kLibraryTag), 3u);
        }
        else
        {
            EXPECT_EQ(extension.OsData, nullptr);
            EXPECT_EQ(extension.SmartcardRequest.Buffer, nullptr);
            EXPECT_EQ(extension.SmartcardReply.Buffer, nullptr);
            EXPECT_EQ(machine::pool::OutstandingCount(kLibraryTag), 0u);
        }
        SmartcardExit(&extension);
        SmartcardExit(&extension);
        EXPECT_EQ(extension.OsData, nullptr);
        EXPECT_EQ(extension.SmartcardRequest.Buffer, nullptr);
        EXPECT_EQ(extension.SmartcardReply.Buffer, nullptr);
        EXPECT_EQ(machine::pool::OutstandingCount(kLibraryTag), 0u);
    }
}

} // namespace

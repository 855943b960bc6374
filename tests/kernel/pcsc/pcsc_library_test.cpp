// The driver's binding to the smart-card library on a simulated reader: what the extension holds after start,
// the reader callbacks as the library calls them, card tracking and the reader interface.
#include "background_call.h"
#include "usb_stack_fixture.h"

#include "sim/app/smartcard_app.h"

#include "card/card.h"
#include "chip/chip_commands.h"
#include "core/device_mutex.h"
#include "machine/debug_output.h"
#include "machine/io_manager.h"
#include "machine/machine.h"
#include "pcsc/escape.h"
#include "pcsc/pcsc.h"
#include "proximity/p2p.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<UCHAR>;

constexpr uint32_t kGenericReadWrite = 0xC0000000u;
constexpr uint32_t kOpenExisting = 3;
constexpr uint8_t kDeviceControl = 0x0E;
constexpr ULONG kHourMs = 3600000;
constexpr NTSTATUS kNotDone = static_cast<NTSTATUS>(0x7FFFFFFF);

// A contactless ATR as the card layer builds it: TD1 0x80, T=1 offered only through TD2.
const Bytes kContactlessAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                               0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
// TD1 0x81 (T=1), TD2 0x01: nothing for the driver to rewrite.
const Bytes kPlainT1Atr = {0x3B, 0x80, 0x81, 0x01, 0x00};

class PcscLibraryTest : public UsbStackTest
{
  protected:
    // The cards these tests report are not on the field: the polling thread polls or checks only when asked to,
    // never because an interval ran out.
    void SetUp() override
    {
        // The test is the reader's smart-card client itself: the service stays out of its way.
        app::scard::StopService();
        InstallParameters();
        context_ = Plug();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        context_->config.pollIntervalOverride = kHourMs;
        context_->config.presenceIntervalOverride = kHourMs;
        report_ = machine::pnp::StartDevice(device_);
        ASSERT_TRUE(report_.ok()) << report_.Describe();
        Settle(context_);
        extension_ = PCSC_GetSmartcardExtension(context_);
    }

    void TearDown() override
    {
        if (handle_ != nullptr)
            app::Close(handle_);
        if (file_ != nullptr)
            machine::io::ReleaseFile(file_);
        UsbStackTest::TearDown();
    }

    bool LibraryReady() const { return context_->pcsc.libraryInitialised && extension_->OsData != nullptr; }

    // A no-name handle whose first smart-card request makes it the smart-card client.
    void ClaimClient()
    {
        const std::u16string path = InterfacePath();
        ASSERT_EQ(machine::io::OpenFile(path, kGenericReadWrite, 3, kOpenExisting, true, &file_), STATUS_SUCCESS);
        handle_ = machine::io::InsertFileHandle(machine::CurrentProcess(), file_, kGenericReadWrite);
        ULONG state = 0;
        machine::io::Request request;
        request.majorFunction = kDeviceControl;
        request.ioControlCode = IOCTL_SMARTCARD_GET_STATE;
        request.outputBuffer = &state;
        request.outputLength = sizeof state;
        machine::io::Call(file_, request);
        ASSERT_NE(context_->clientTable.clients[DRV_SMARTCARD_SLOT], nullptr);
        machine::Sleep100ns(Ms(50)); // the poll step the claim asks for finds the field empty
    }

    // Starts an IS_PRESENT / IS_ABSENT request that stays with the driver.
    void StartTracking(ULONG code)
    {
        machine::io::Request request;
        request.majorFunction = kDeviceControl;
        request.ioControlCode = code;
        request.asynchronous = true;
        request.statusOut = &statusOut_;
        request.informationOut = &informationOut_;
        request.key = &trackingKey_;
        statusOut_ = uintptr_t(ULONG(kNotDone));
        const machine::io::Result result = machine::io::Call(file_, request);
        ASSERT_EQ(result.status, STATUS_PENDING);
    }

    NTSTATUS TrackingStatus()
    {
        for (int i = 0; i < 100; ++i)
        {
            const auto value = NTSTATUS(ULONG(__atomic_load_n(&statusOut_, __ATOMIC_SEQ_CST)));
            if (value != kNotDone)
                return value;
            machine::Sleep100ns(Ms(1));
        }
        return kNotDone;
    }

    PIRP PendingIrp()
    {
        KIRQL irql;
        KeAcquireSpinLock(&extension_->OsData->SpinLock, &irql);
        PIRP irp = extension_->OsData->NotificationIrp;
        KeReleaseSpinLock(&extension_->OsData->SpinLock, irql);
        return irp;
    }

    ULONG CurrentState() { return PCSC_GetSmartcardState(context_); }

    // The card state as the smart-card side would report it, and its report to the library.
    void ReportCard(ULONG state)
    {
        WriteULongNoFence(&context_->pcsc.cardState, state);
        PCSC_ReportCardState(context_);
    }

    // A Qantor Tarn card with the given ATR, reported to the smart-card side but never powered.
    void FakeTarnCard(const Bytes& atr)
    {
        DRV_AcquireDeviceMutex(context_);
        RtlZeroMemory(&context_->worker.currentCard, sizeof context_->worker.currentCard);
        context_->worker.currentCard.technology = CARD_TECH_QANTOR;
        context_->worker.currentCard.identity.ucSubtype = CARD_SUBTYPE_QANTOR_TARN;
        std::memcpy(context_->pcsc.tarnAtr, atr.data(), atr.size());
        context_->pcsc.tarnAtrLength = ULONG(atr.size());
        DRV_ReleaseDeviceMutex(context_);
        WriteNoFence(&context_->worker.cardReported, 1);
        ReportCard(PCSC_CARD_PRESENT);
        CARD_StampActivityTime(context_);
    }

    // Describes one callback request in IoRequest, as the library does before a call.
    void Prepare(ULONG major, ULONG minor, Bytes* request, Bytes* reply)
    {
        information_ = 0xFFFFFFFFu;
        extension_->MajorIoControlCode = major;
        extension_->MinorIoControlCode = minor;
        extension_->IoRequest.Information = &information_;
        extension_->IoRequest.RequestBuffer = request != nullptr && !request->empty() ? request->data() : nullptr;
        extension_->IoRequest.RequestBufferLength = request != nullptr ? ULONG(request->size()) : 0;
        extension_->IoRequest.ReplyBuffer = reply != nullptr && !reply->empty() ? reply->data() : nullptr;
        extension_->IoRequest.ReplyBufferLength = reply != nullptr ? ULONG(reply->size()) : 0;
    }

    NTSTATUS Power(ULONG minor, Bytes* reply)
    {
        Prepare(IOCTL_SMARTCARD_POWER, minor, nullptr, reply);
        return PCSC_CardPower(extension_);
    }

    PDEVICE_CONTEXT context_ = nullptr;
    PSMARTCARD_EXTENSION extension_ = nullptr;
    void* file_ = nullptr;
    void* handle_ = nullptr;
    ULONG information_ = 0;
    int trackingKey_ = 0; // names the tracking request to a cancel
    uintptr_t statusOut_ = 0;
    uintptr_t informationOut_ = 0;
};

#define REQUIRE_LIBRARY()                                                                                              \
    if (!LibraryReady())                                                                                               \
    GTEST_SKIP() << "the host's smart-card library does not initialise yet"

// A transmit request: its SCARD_IO_REQUEST header, then the APDU.
Bytes TransmitRequest(ULONG protocol, ULONG pciLength, const Bytes& apdu)
{
    Bytes request(8 + apdu.size());
    std::memcpy(request.data(), &protocol, 4);
    std::memcpy(request.data() + 4, &pciLength, 4);
    if (!apdu.empty())
        std::memcpy(request.data() + 8, apdu.data(), apdu.size());
    return request;
}

std::string Text(const SCARD_ATTR_STRING& attribute)
{
    return std::string(reinterpret_cast<const char*>(attribute.Buffer), attribute.Length);
}

TEST_F(PcscLibraryTest, ExtensionDescribesTheReaderAfterStart)
{
    REQUIRE_LIBRARY();
    const SMARTCARD_EXTENSION& e = *extension_;
    EXPECT_EQ(e.Version, ULONG(SMCLIB_VERSION));
    EXPECT_EQ(e.SmartcardReply.BufferSize, 288u);
    EXPECT_EQ(e.SmartcardRequest.BufferSize, 288u);
    EXPECT_EQ(Text(e.VendorAttr.VendorName), "Narv");
    EXPECT_EQ(e.VendorAttr.VendorName.Buffer[4], 0);
    EXPECT_EQ(Text(e.VendorAttr.IfdType), "Qantor Port/Dorvik 3.0"); // "101F" defaults to 2
    EXPECT_EQ(e.VendorAttr.UnitNo, context_->unitNumber);
    EXPECT_EQ(e.VendorAttr.IfdVersion.BuildNumber, 0x0D01);
    EXPECT_EQ(e.VendorAttr.IfdVersion.VersionMinor, 1);
    EXPECT_EQ(e.VendorAttr.IfdVersion.VersionMajor, 1);
    EXPECT_LE(e.VendorAttr.IfdSerialNo.Length, MAXIMUM_ATTR_STRING_LENGTH);

    EXPECT_EQ(e.ReaderFunction[RDF_CARD_POWER], &PCSC_CardPower);
    EXPECT_EQ(e.ReaderFunction[RDF_TRANSMIT], &PCSC_Transmit);
    EXPECT_EQ(e.ReaderFunction[RDF_CARD_EJECT], &PCSC_CardEject);
    EXPECT_EQ(e.ReaderFunction[RDF_CARD_TRACKING], &PCSC_CardTracking);
    EXPECT_EQ(e.ReaderFunction[RDF_SET_PROTOCOL], &PCSC_SetProtocol);
    EXPECT_EQ(e.ReaderFunction[RDF_IOCTL_VENDOR], &PCSC_VendorIoctl);
    for (ULONG i : {RDF_READER_SWALLOW, RDF_DEBUG_LEVEL, RDF_CARD_CONFISCATE, RDF_ATR_PARSE})
        EXPECT_EQ(e.ReaderFunction[i], nullptr) << "entry " << i;
    EXPECT_EQ(e.OsData->DeviceObject, context_->deviceObject);

    const SCARD_READER_CAPABILITIES& r = e.ReaderCapabilities;
    EXPECT_EQ(r.SupportedProtocols, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    EXPECT_EQ(r.ReaderType, ULONG(SCARD_READER_TYPE_USB));
    EXPECT_EQ(r.MechProperties, ULONG(SCARD_READER_EJECTS));
    EXPECT_EQ(r.Channel, context_->unitNumber);
    EXPECT_EQ(r.CLKFrequency.Default, 13560u);
    EXPECT_EQ(r.CLKFrequency.Max, 13560u);
    EXPECT_EQ(r.DataRate.Default, 212000u);
    EXPECT_EQ(r.DataRate.Max, CHIP_Supports848Kbps(context_) ? 848000u : 424000u);
    EXPECT_EQ(r.MaxIFSD, 227u);
    EXPECT_EQ(r.CurrentState, ULONG(SCARD_SWALLOWED)); // nothing is known of a card at start
    EXPECT_EQ(e.CardCapabilities.Protocol.Selected, 0u);
    EXPECT_EQ(context_->pcsc.readerAccess, 1u);

    EXPECT_TRUE(context_->pcsc.interfaceEnabled);
    std::u16string link(reinterpret_cast<const char16_t*>(context_->pcsc.interfaceLinkName));
    for (char16_t& c : link)
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - 0x20);
    EXPECT_NE(link.find(u"{50DD5230-BA8A-11D1-BF5D-0000F805F530}"), std::u16string::npos);
}

TEST_F(PcscLibraryTest, ReaderOptionsChooseTheIfdTypeAndTheReaderAccess)
{
    REQUIRE_LIBRARY();
    const struct
    {
        ULONG options;
        const char* ifdType;
        ULONG access;
    } cases[] = {{0, "Corvane/Dorvik 3.0", 1}, {1, "Corvane/Dorvik 3.0", 2}, {3, "Qantor Port/Dorvik 3.0", 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.options);
        context_->config.readerOptions = c.options;
        ASSERT_EQ(PCSC_InitSmartcard(context_), STATUS_SUCCESS);
        EXPECT_EQ(Text(extension_->VendorAttr.IfdType), c.ifdType);
        EXPECT_EQ(context_->pcsc.readerAccess, c.access);
    }
    PCSC_EnableReaderInterface(context_);
}

TEST_F(PcscLibraryTest, SetProtocolAnswersTheChosenProtocol)
{
    REQUIRE_LIBRARY();
    const struct
    {
        ULONG cardState;
        ULONG mask;
        size_t replySize;
        NTSTATUS status;
        ULONG information;
        ULONG written;
    } cases[] = {
        {PCSC_CARD_PRESENT, SCARD_PROTOCOL_T0, 4, STATUS_SUCCESS, 4, SCARD_PROTOCOL_T0},
        {PCSC_CARD_PRESENT, SCARD_PROTOCOL_T1, 4, STATUS_SUCCESS, 4, SCARD_PROTOCOL_T1},
        {PCSC_CARD_PRESENT, SCARD_PROTOCOL_Tx, 8, STATUS_SUCCESS, 4, SCARD_PROTOCOL_T1},
        {PCSC_CARD_PRESENT, SCARD_PROTOCOL_RAW, 4, STATUS_SUCCESS, 4, SCARD_PROTOCOL_RAW},
        {PCSC_CARD_PRESENT, 0x4, 4, STATUS_INVALID_DEVICE_REQUEST, 4, 0},
        {PCSC_CARD_UNKNOWN, SCARD_PROTOCOL_T0, 4, STATUS_SUCCESS, 4, SCARD_PROTOCOL_T0},
        {PCSC_CARD_ABSENT, SCARD_PROTOCOL_T0, 4, STATUS_NO_MEDIA, 4, SCARD_PROTOCOL_T1},
        {PCSC_CARD_PRESENT, SCARD_PROTOCOL_T0, 3, STATUS_BUFFER_TOO_SMALL, 0, 0xEEEEEEEE},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "state " << c.cardState << " mask " << c.mask << " room " << c.replySize);
        WriteULongNoFence(&context_->pcsc.cardState, c.cardState);
        Bytes reply(c.replySize, 0xEE);
        Prepare(IOCTL_SMARTCARD_SET_PROTOCOL, c.mask, nullptr, &reply);
        EXPECT_EQ(PCSC_SetProtocol(extension_), c.status);
        EXPECT_EQ(information_, c.information);
        ULONG written = 0xEEEEEEEE;
        if (reply.size() >= 4)
            std::memcpy(&written, reply.data(), 4);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(extension_->CardCapabilities.Protocol.Selected, 0u);
    }
}

TEST_F(PcscLibraryTest, TransmitRefusesMalformedRequestsAndCardsNotPowered)
{
    REQUIRE_LIBRARY();
    ClaimClient();
    auto header = TransmitRequest;
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x00};
    struct Case
    {
        const char* what;
        ULONG major = IOCTL_SMARTCARD_TRANSMIT;
        Bytes request;
        size_t replySize = 64;
        ULONG cardState = PCSC_CARD_PRESENT;
        LONG reported = 2;
        NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
        const char* traced = nullptr; // what the refusal's trace line says
    };
    const Case cases[] = {
        {.what = "other code",
         .major = IOCTL_SMARTCARD_POWER,
         .request = header(2, 8, select),
         .traced = "is not a transmit"},
        {.what = "no request", .traced = "no request buffer"},
        {.what = "short request", .request = Bytes(7, 0), .traced = "the 7-byte request is shorter"},
        {.what = "short reply",
         .request = header(2, 8, select),
         .replySize = 7,
         .traced = "the 7-byte reply buffer is shorter"},
        {.what = "header longer than request",
         .request = header(2, 16, {0x00}),
         .traced = "PCI length 16 past the 9-byte request"},
        {.what = "no card",
         .request = header(2, 8, select),
         .cardState = PCSC_CARD_ABSENT,
         .reported = 0,
         .status = STATUS_NO_MEDIA},
        {.what = "header only", .request = header(2, 8, {}), .traced = "no APDU behind the 8-byte PCI"},
        {.what = "longer than an extended APDU",
         .request = header(2, 8, Bytes(PCSC_MAX_APDU_LENGTH + 1, 0)),
         .traced = "the 65545-byte APDU is longer than the reader takes (65544)"},
        {.what = "never powered",
         .request = header(2, 8, select),
         .reported = 1,
         .traced = "the card is not powered (reported state 1)"},
    };
    std::vector<std::string> traced;
    machine::SetDebugOutput([&traced](std::string_view line) { traced.emplace_back(line); });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        traced.clear();
        WriteULongNoFence(&context_->pcsc.cardState, c.cardState);
        WriteNoFence(&context_->worker.cardReported, c.reported);
        CARD_StampActivityTime(context_);
        Bytes request = c.request;
        Bytes reply(c.replySize, 0xEE);
        Prepare(c.major, 0, &request, &reply);
        EXPECT_EQ(PCSC_Transmit(extension_), c.status);
        EXPECT_EQ(information_, 0u);
        EXPECT_EQ(reply, Bytes(c.replySize, 0xEE));
        if (c.traced == nullptr)
            EXPECT_THAT(traced, testing::IsEmpty());
        else
            EXPECT_THAT(traced, testing::ElementsAre(testing::AllOf(testing::StartsWith("marlokusb "),
                                                                    testing::HasSubstr(": transmit refused: "),
                                                                    testing::HasSubstr(c.traced))));
    }
    machine::SetDebugOutput({});
    WriteNoFence(&context_->worker.cardReported, 0);
}

TEST_F(PcscLibraryTest, ColdResetHandsTheLibraryAT1AtrAndTheServiceTheAtrAsBuilt)
{
    REQUIRE_LIBRARY();
    ClaimClient();
    const struct
    {
        const Bytes* atr;
        ULONG supported;
    } cases[] = {{&kContactlessAtr, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1}, {&kPlainT1Atr, SCARD_PROTOCOL_T1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.atr->size());
        FakeTarnCard(*c.atr);
        Bytes reply(64, 0xEE);
        ASSERT_EQ(Power(SCARD_COLD_RESET, &reply), STATUS_SUCCESS);
        ASSERT_EQ(information_, c.atr->size());
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + information_), *c.atr);
        EXPECT_EQ(Bytes(extension_->CardCapabilities.ATR.Buffer,
                        extension_->CardCapabilities.ATR.Buffer + extension_->CardCapabilities.ATR.Length),
                  *c.atr);
        EXPECT_EQ(extension_->CardCapabilities.Protocol.Supported, c.supported);
        EXPECT_EQ(context_->worker.cardReported, 2);
    }

    // A reply that cannot hold the ATR: nothing copied, and the polling thread looks at the card at once (this
    // one is not really there, so the look ends its report) instead of a presence interval later.
    FakeTarnCard(kContactlessAtr);
    Bytes reply(kContactlessAtr.size() - 1, 0xEE);
    EXPECT_EQ(Power(SCARD_WARM_RESET, &reply), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reply, Bytes(kContactlessAtr.size() - 1, 0xEE));
    // The look is a Request Response, which waits as long as the card's PMm allows.
    for (int i = 0; i < 500 && ReadNoFence(&context_->worker.cardReported) != 0; ++i)
        machine::Sleep100ns(Ms(1));
    EXPECT_EQ(ReadNoFence(&context_->worker.cardReported), 0);
}

TEST_F(PcscLibraryTest, PowerDownKeepsThePresentCardUnpoweredUntilTheNextReset)
{
    REQUIRE_LIBRARY();
    ClaimClient();
    FakeTarnCard(kContactlessAtr);
    Bytes atr(64);
    ASSERT_EQ(Power(SCARD_COLD_RESET, &atr), STATUS_SUCCESS);

    EXPECT_EQ(Power(SCARD_POWER_DOWN, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(CurrentState(), ULONG(SCARD_PRESENT));
    EXPECT_EQ(context_->worker.cardReported, 1);

    Bytes request = TransmitRequest(SCARD_PROTOCOL_T1, 8, {0x00, 0xB0, 0x00, 0x00, 0x00});
    Bytes reply(64);
    Prepare(IOCTL_SMARTCARD_TRANSMIT, 0, &request, &reply);
    EXPECT_EQ(PCSC_Transmit(extension_), STATUS_INVALID_DEVICE_REQUEST);

    // Without a card, power down and reset both tell the service there is none.
    ReportCard(PCSC_CARD_ABSENT);
    EXPECT_EQ(Power(SCARD_POWER_DOWN, nullptr), STATUS_NO_MEDIA);
    EXPECT_EQ(CurrentState(), ULONG(SCARD_ABSENT));
    EXPECT_EQ(context_->worker.cardReported, 0);
    EXPECT_EQ(Power(SCARD_COLD_RESET, &atr), STATUS_NO_MEDIA);
    EXPECT_EQ(extension_->CardCapabilities.ATR.Length, 0);
}

TEST_F(PcscLibraryTest, EjectSwitchesTheFieldOffAndTheCardIsGone)
{
    REQUIRE_LIBRARY();
    ClaimClient();
    FakeTarnCard(kContactlessAtr);
    Prepare(IOCTL_SMARTCARD_EJECT, 0, nullptr, nullptr);
    EXPECT_EQ(PCSC_CardEject(extension_), STATUS_SUCCESS);
    EXPECT_EQ(information_, 0u);
    EXPECT_EQ(context_->worker.cardReported, 0);
    EXPECT_FALSE(context_->chip.rfOn);
    EXPECT_EQ(CurrentState(), ULONG(SCARD_ABSENT));
    Prepare(IOCTL_SMARTCARD_EJECT, 0, nullptr, nullptr);
    EXPECT_EQ(PCSC_CardEject(extension_), STATUS_NO_MEDIA);
}

TEST_F(PcscLibraryTest, VendorRequestsWhileAProximityEntryIsEnabled)
{
    REQUIRE_LIBRARY();
    ClaimClient();
    // Each request is its class and the byte 01: C0 01 is the driver's version, C5 01 the LLCP link start, C6 01 the
    // peer-to-peer start (no peer: its status byte FF), C3 01 a card command too short for its header.
    const struct
    {
        ULONG code;
        UCHAR classByte;
        bool entryEnabled;
        NTSTATUS status;
        ULONG information;
    } cases[] = {
        {IOCTL_CCID_ESCAPE, 0xC0, true, STATUS_SUCCESS, 4},
        {IOCTL_CCID_ESCAPE, 0xC5, true, STATUS_SUCCESS, 1},
        {0x312004, 0x00, true, STATUS_SUCCESS, 8},
        {IOCTL_CCID_ESCAPE, 0xC3, true, STATUS_DEVICE_BUSY, 0},
        {IOCTL_CCID_ESCAPE, 0xC6, true, STATUS_SUCCESS, 1},
        {IOCTL_CCID_ESCAPE, 0xC3, false, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " class " << int(c.classByte));
        WriteUCharNoFence(&context_->proximity.anyEntryEnabled, c.entryEnabled ? 1 : 0);
        Bytes request = {c.classByte, 0x01};
        Bytes reply(16);
        Prepare(c.code, 0, &request, &reply);
        EXPECT_EQ(PCSC_VendorIoctl(extension_), c.status);
        EXPECT_EQ(information_, c.information);
    }
    WriteUCharNoFence(&context_->proximity.anyEntryEnabled, 0);
}

TEST_F(PcscLibraryTest, CallbacksWithoutASmartcardClientAreRefusedBeforeAdmission)
{
    REQUIRE_LIBRARY();
    WriteULongNoFence(&context_->pcsc.cardState, PCSC_CARD_PRESENT);
    Bytes request = {0xC0};
    Bytes reply(64);
    EXPECT_EQ(Power(SCARD_COLD_RESET, &reply), STATUS_INVALID_DEVICE_STATE);
    Prepare(IOCTL_SMARTCARD_EJECT, 0, nullptr, nullptr);
    EXPECT_EQ(PCSC_CardEject(extension_), STATUS_INVALID_DEVICE_STATE);
    Prepare(IOCTL_CCID_ESCAPE, 0, &request, &reply);
    EXPECT_EQ(PCSC_VendorIoctl(extension_), STATUS_INVALID_DEVICE_STATE);
    WriteULongNoFence(&context_->pcsc.cardState, PCSC_CARD_ABSENT);
    Prepare(IOCTL_SMARTCARD_EJECT, 0, nullptr, nullptr);
    EXPECT_EQ(PCSC_CardEject(extension_), STATUS_NO_MEDIA);
}

TEST_F(PcscLibraryTest, TrackingEndsByCardChangeOrByCancel)
{
    REQUIRE_LIBRARY();
    ClaimClient();
    ReportCard(PCSC_CARD_ABSENT);

    // A card change completes the waiting request with success.
    StartTracking(IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_NE(PendingIrp(), nullptr);
    ReportCard(PCSC_CARD_PRESENT);
    EXPECT_EQ(TrackingStatus(), STATUS_SUCCESS);
    EXPECT_EQ(PendingIrp(), nullptr);
    EXPECT_EQ(CurrentState(), ULONG(SCARD_SWALLOWED));

    // The issuer's cancel completes it with STATUS_CANCELLED.
    StartTracking(IOCTL_SMARTCARD_IS_ABSENT);
    ASSERT_NE(PendingIrp(), nullptr);
    EXPECT_EQ(machine::io::CancelFileIo(file_, machine::CurrentProcess(), nullptr, &trackingKey_), 1);
    EXPECT_EQ(TrackingStatus(), STATUS_CANCELLED);
    EXPECT_EQ(PendingIrp(), nullptr);

    // A request cancelled before its cancel routine was set is completed by the tracking callback itself, which
    // still answers pending: the library must not complete it a second time.
    StartTracking(IOCTL_SMARTCARD_IS_ABSENT);
    PIRP irp = PendingIrp();
    ASSERT_NE(irp, nullptr);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    EXPECT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
    irp->Cancel = TRUE;
    IoReleaseCancelSpinLock(irql);
    EXPECT_EQ(PCSC_CardTracking(extension_), STATUS_PENDING);
    EXPECT_EQ(TrackingStatus(), STATUS_CANCELLED);
    EXPECT_EQ(PendingIrp(), nullptr);
}

// A tracking request on its way in while another thread closes the file's last handle reaches the library after
// the cleanup's sweep: it ends at once, so the close comes and the smart-card claim is given back.
TEST_F(PcscLibraryTest, TrackingThatArrivesAfterItsFilesCleanupEndsAtOnce)
{
    REQUIRE_LIBRARY();
    ClaimClient();
    ReportCard(PCSC_CARD_ABSENT);
    StartTracking(IOCTL_SMARTCARD_IS_PRESENT);
    PIRP irp = PendingIrp();
    ASSERT_NE(irp, nullptr);

    // The request has not reached the library yet when the handle closes: the sweep finds nothing.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&extension_->OsData->SpinLock, &irql);
    extension_->OsData->NotificationIrp = nullptr;
    KeReleaseSpinLock(&extension_->OsData->SpinLock, irql);
    EXPECT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
    IoReleaseCancelSpinLock(cancelIrql);
    ASSERT_TRUE(app::Close(handle_));
    handle_ = nullptr;
    machine::Sleep100ns(Ms(10));
    EXPECT_EQ(TrackingStatus(), STATUS_PENDING) << "still with the driver";

    // Now it gets there, as the library hands it over.
    KeAcquireSpinLock(&extension_->OsData->SpinLock, &irql);
    extension_->OsData->NotificationIrp = irp;
    KeReleaseSpinLock(&extension_->OsData->SpinLock, irql);
    EXPECT_EQ(PCSC_CardTracking(extension_), STATUS_PENDING);
    EXPECT_EQ(TrackingStatus(), STATUS_CANCELLED);
    EXPECT_EQ(PendingIrp(), nullptr);
    machine::io::ReleaseFile(file_);
    file_ = nullptr;
    machine::Sleep100ns(Ms(10));
    EXPECT_EQ(context_->clientTable.clients[DRV_SMARTCARD_SLOT], nullptr) << "the close came";
    EXPECT_EQ(context_->pcsc.smartcardClientPresent, 0);
}

TEST_F(PcscLibraryTest, SecondInitialisationEndsTheFirstLibraryInstance)
{
    REQUIRE_LIBRARY();
    ClaimClient();
    ReportCard(PCSC_CARD_ABSENT);
    StartTracking(IOCTL_SMARTCARD_IS_PRESENT);

    ASSERT_EQ(PCSC_InitSmartcard(context_), STATUS_SUCCESS);
    EXPECT_EQ(TrackingStatus(), STATUS_SUCCESS); // the state went back to unknown
    EXPECT_FALSE(context_->pcsc.interfaceEnabled);
    EXPECT_TRUE(context_->pcsc.libraryInitialised);
    ASSERT_NE(extension_->OsData, nullptr);
    EXPECT_EQ(extension_->OsData->NotificationIrp, nullptr);
    EXPECT_EQ(extension_->ReaderCapabilities.CurrentState, ULONG(SCARD_UNKNOWN));
    EXPECT_EQ(extension_->ReaderFunction[RDF_CARD_POWER], &PCSC_CardPower);

    EXPECT_EQ(PCSC_EnableReaderInterface(context_), STATUS_SUCCESS);
    EXPECT_TRUE(context_->pcsc.interfaceEnabled);
    EXPECT_EQ(PCSC_EnableReaderInterface(context_), STATUS_SUCCESS); // already on: nothing to do
}

// A reader whose instance path gives a link name longer than the driver keeps.
class PcscLongLinkTest : public UsbStackTest
{
};

TEST_F(PcscLongLinkTest, ALinkNameTooLongLeavesTheInterfaceOff)
{
    PDEVICE_CONTEXT context = PlugAndStartAt(u"USB\\VID_0A5C&PID_5800\\" + std::u16string(220, u'7'));
    ASSERT_NE(context, nullptr) << report_.Describe();

    EXPECT_FALSE(context->pcsc.interfaceEnabled);
    EXPECT_EQ(context->pcsc.interfaceLinkName[0], 0);
    EXPECT_EQ(PCSC_EnableReaderInterface(context), STATUS_BUFFER_OVERFLOW);
    EXPECT_FALSE(context->pcsc.interfaceEnabled);
    EXPECT_EQ(PCSC_DisableReaderInterface(context), STATUS_SUCCESS);
}

// ---- An escape that waits for the peer, through the library ----

// A peer-to-peer receive, which needs no link, waits through the library's vendor control. The framework request the
// library was handed is cancelable while it waits: a cancel of the caller's IRP ends it with STATUS_CANCELLED and
// nothing answered, and the receiver's place is free again for the next receive.
TEST_F(PcscLibraryTest, AnEscapeWaitingForThePeerEndsWithItsRequestsCancel)
{
    REQUIRE_LIBRARY();
    ClaimClient();
    struct Answer
    {
        NTSTATUS status;
        Bytes output;
    };
    auto escape = [this](Bytes input) {
        Bytes output(16, 0xA5);
        machine::io::Request request;
        request.majorFunction = kDeviceControl;
        request.ioControlCode = IOCTL_CCID_ESCAPE;
        request.inputBuffer = input.data();
        request.inputLength = ULONG(input.size());
        request.outputBuffer = output.data();
        request.outputLength = ULONG(output.size());
        const machine::io::Result result = machine::io::Call(file_, request);
        output.resize(NT_SUCCESS(result.status) ? result.information : 0);
        return Answer{result.status, output};
    };
    auto setReceiveTimeout = [&](ULONG ms) {
        Bytes input = {ESC_CLASS_PEER_TO_PEER, ESC_P2P_TIMEOUTS, P2P_TIMEOUTS_SET, P2P_TIMEOUTS_RECEIVE};
        input.resize(input.size() + sizeof ms);
        std::memcpy(input.data() + 4, &ms, sizeof ms);
        return escape(input).output;
    };
    ASSERT_EQ(escape({ESC_CLASS_PEER_TO_PEER, ESC_P2P_START}).output, Bytes{P2P_ESC_OK});
    ASSERT_EQ(setReceiveTimeout(600000), Bytes{P2P_ESC_OK});

    Answer waited{};
    BackgroundCall receive;
    receive.Start("receive", [&] { waited = escape({ESC_CLASS_PEER_TO_PEER, ESC_P2P_RECEIVE, P2P_TNF_ANY}); });
    machine::Sleep100ns(Ms(300));
    ASSERT_FALSE(receive.Done());
    EXPECT_EQ(machine::io::CancelFileIo(file_, machine::CurrentProcess(), nullptr, nullptr), 1);
    receive.Join();
    EXPECT_EQ(waited.status, STATUS_CANCELLED);
    EXPECT_TRUE(waited.output.empty());

    ASSERT_EQ(setReceiveTimeout(100), Bytes{P2P_ESC_OK});
    EXPECT_EQ(escape({ESC_CLASS_PEER_TO_PEER, ESC_P2P_RECEIVE, P2P_TNF_ANY}).output, Bytes{P2P_ESC_TIMED_OUT});
    EXPECT_EQ(escape({ESC_CLASS_PEER_TO_PEER, ESC_P2P_STOP}).output, Bytes{P2P_ESC_OK});
}

} // namespace

// The Bluetooth LE reader driver through the driver host, as applications use it: the open rules, the I/O
// controls, host frames by write and read, the device's events, a lost link and unplugging, in virtual time.
#include "ble_driver_fixture.h"

#include "ble/reader_api.h"
#include "sim/rf/card_field.h"
#include "sim/rf/qantor_card.h"

#include "common/ioctl_codes.h"
#include "machine/io_manager.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{

constexpr uint32_t kOk = 0;
constexpr uint32_t kReaderFailed = 677;
const sim::rf::Idm kIdm = {0x01, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

bool ExclusiveLockHeld(uint16_t index)
{
    const std::u16string name = u"Global\\marlokbtle_lock_" + std::u16string(1, char16_t(u'0' + index));
    HANDLE exclusive = OpenSemaphoreW(SYNCHRONIZE, FALSE, name.c_str());
    if (exclusive != nullptr)
        CloseHandle(exclusive);
    return exclusive != nullptr;
}

uint32_t ErrorOf(const app::IoctlResult& result)
{
    return result.ok ? kOk : result.error;
}

class DriverOpenTest : public BleDriverTest
{
};

TEST_F(DriverOpenTest, FileNamesShareModesAndOneFilePerProcess)
{
    AddReader(0x0A0000000001);
    AddReader(0x0A0000000002);
    AddReader(0x0A0000000003);
    Plug();
    struct Case
    {
        const char* name;
        std::u16string fileName;
        uint32_t share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        uint32_t error = kOk;
        bool exclusive = false; // the reader's exclusive lock is held while the file is open
    };
    // In order: an index keeps the reader it was bound to first, and each reader goes to one index.
    const Case cases[] = {
        {.name = "no name", .fileName = u"", .error = ERROR_PATH_NOT_FOUND},
        {.name = "a backslash alone", .fileName = u"\\", .error = ERROR_PATH_NOT_FOUND},
        {.name = "four digits", .fileName = u"\\1234", .error = ERROR_PATH_NOT_FOUND},
        {.name = "reader 0", .fileName = u"\\0"},
        {.name = "a letter is reader 0", .fileName = u"\\x"},
        {.name = "reader 5", .fileName = u"\\5"},
        {.name = "a sign", .fileName = u"\\+2"},
        {.name = "above the busy table", .fileName = u"\\6", .error = ERROR_PATH_NOT_FOUND},
        {.name = "256 is not reader 0", .fileName = u"\\256", .error = ERROR_PATH_NOT_FOUND},
        {.name = "a negative index", .fileName = u"\\-1", .error = ERROR_PATH_NOT_FOUND},
        {.name = "no reader left for index 3", .fileName = u"\\3", .error = ERROR_OPEN_FAILED},
        {.name = "exclusive without sharing", .fileName = u"\\0", .share = 0, .exclusive = true},
        {.name = "shared with read sharing", .fileName = u"\\0", .share = FILE_SHARE_READ},
        {.name = "shared with write sharing", .fileName = u"\\0", .share = FILE_SHARE_WRITE},
    };
    for (const Case& c : cases)
    {
        const app::OpenResult opened = Open(c.fileName, c.share);
        EXPECT_EQ(opened.handle != nullptr ? kOk : opened.error, c.error) << c.name;
        if (opened.handle == nullptr)
            continue;
        EXPECT_EQ(ExclusiveLockHeld(0), c.exclusive) << c.name;
        // The process holds its one file: another open fails whatever the index, until the close.
        EXPECT_EQ(Open(u"\\5").error, uint32_t(ERROR_TOO_MANY_OPEN_FILES)) << c.name;
        EXPECT_TRUE(app::Close(opened.handle)) << c.name;
    }
    // Two processes hold files at once; a third waits for the exclusive holder's reader and gives up.
    AppProcess first("first");
    AppProcess second("second");
    void* held = nullptr;
    first.Run([&] { held = Open(u"\\0", 0).handle; });
    ASSERT_NE(held, nullptr);
    second.Run([&] { EXPECT_EQ(Open(u"\\0").error, uint32_t(ERROR_OPEN_FAILED)); });
    second.Run([&] {
        const app::OpenResult other = Open(u"\\5");
        ASSERT_NE(other.handle, nullptr) << other.error;
        app::Close(other.handle);
    });
    first.Run([&] { app::Close(held); });
    second.Run([&] {
        const app::OpenResult again = Open(u"\\0");
        ASSERT_NE(again.handle, nullptr) << again.error;
        app::Close(again.handle);
    });
}

TEST_F(DriverOpenTest, AnOpenWithoutAReaderFailsAndLeavesNothing)
{
    Plug();
    const size_t objects = umdf::LiveObjectCount();
    EXPECT_EQ(Open(u"\\0").error, uint32_t(ERROR_OPEN_FAILED));
    umdf::WaitUntilIdle(device_);
    EXPECT_EQ(umdf::LiveObjectCount(), objects);
    EXPECT_EQ(machine::io::LiveFileObjectCount(), 0u);
    // The refused open left no entry: the process opens once a reader is there.
    AddReader(0x0A0000000001);
    const app::OpenResult opened = Open(u"\\0");
    ASSERT_NE(opened.handle, nullptr) << opened.error;
    app::Close(opened.handle);
}

// One open file of reader 0, initialised, with a Qantor card on the reader's field.
class DriverControlTest : public BleDriverTest
{
  protected:
    void SetUp() override
    {
        BleDriverTest::SetUp();
        reader_ = &AddReader(0x0A1B2C3D4E5F);
        reader_->Chip().SetRfField(field_);
        sim::rf::QantorConfig config;
        config.idm = kIdm;
        card_ = std::make_shared<sim::rf::QantorCard>(config);
        card_->SetPollSlot(0);
        field_->Place(card_);
        Plug();
        const app::OpenResult opened = Open(u"\\0");
        ASSERT_NE(opened.handle, nullptr) << opened.error;
        file_ = std::make_unique<ReaderFile>(opened.handle);
        ASSERT_EQ(ErrorOf(file_->Control(IOCTL_RW_RESET_CLIENT)), kOk);
    }
    void TearDown() override
    {
        if (file_)
            app::Close(file_->Handle());
        BleDriverTest::TearDown();
    }
    Bytes Idm() const { return Bytes(kIdm.begin(), kIdm.end()); }

    sim::BleReader* reader_ = nullptr;
    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    std::shared_ptr<sim::rf::QantorCard> card_;
    std::unique_ptr<ReaderFile> file_;
};

TEST_F(DriverControlTest, EachCodeWithGoodAndBadSizes)
{
    const std::array<uint8_t, 32> block = reader_->Chip().Identity().infoBlock;
    struct Case
    {
        const char* name;
        uint32_t code;
        Bytes input;
        uint32_t outputSize = 0;
        uint32_t error = kOk;
        std::optional<Bytes> output;      // what came back, when checked
        uint32_t lastError = 0;           // the slot after a reader failure
    };
    const Case cases[] = {
        {.name = "exchange time-out of 3 bytes", .code = IOCTL_RW_SET_EXCHANGE_TIMEOUT, .input = {1, 2, 3},
         .error = ERROR_BAD_ARGUMENTS},
        {.name = "exchange time-out", .code = IOCTL_RW_SET_EXCHANGE_TIMEOUT, .input = {0xC4, 0x09, 0, 0}, .output = Bytes{}},
        {.name = "RF time-out, 0 taken", .code = IOCTL_RW_SET_RF_TIMEOUT, .input = {0, 0, 0, 0}},
        {.name = "read time-out with more bytes", .code = IOCTL_RW_SET_READ_TIMEOUT, .input = {0xA0, 0x0F, 0, 0, 9}},
        {.name = "last error into 3 bytes", .code = IOCTL_RW_GET_LAST_ERROR, .outputSize = 3, .error = ERROR_BAD_ARGUMENTS},
        {.name = "last error after a good open", .code = IOCTL_RW_GET_LAST_ERROR, .outputSize = 8,
         .output = Bytes{0, 0, 0, 0}},
        {.name = "re-initialisation into 2 bytes", .code = IOCTL_RW_RESET_CLIENT, .outputSize = 2,
         .error = ERROR_BAD_ARGUMENTS},
        {.name = "re-initialisation into 4 bytes", .code = IOCTL_RW_RESET_CLIENT, .outputSize = 4,
         .output = Bytes{block[14], block[15], block[30], block[31]}},
        {.name = "reader information without a request", .code = IOCTL_RW_QUERY_READER_INFO, .input = {30, 0},
         .outputSize = 2, .error = ERROR_BAD_ARGUMENTS},
        {.name = "reader information into too little", .code = IOCTL_RW_QUERY_READER_INFO, .input = {30, 0, 2},
         .outputSize = 1, .error = ERROR_BAD_ARGUMENTS},
        {.name = "reader information outside a session", .code = IOCTL_RW_QUERY_READER_INFO, .input = {30, 0, 2},
         .outputSize = 2, .error = kReaderFailed, .lastError = RwErrNotAuthenticated},
        {.name = "lock", .code = IOCTL_RW_LOCK_READER},
        {.name = "unlock", .code = IOCTL_RW_UNLOCK_READER},
        {.name = "session reset outside a session", .code = IOCTL_RW_RESET_SESSION, .error = kReaderFailed,
         .lastError = RwErrNotAuthenticated},
        {.name = "resynchronisation", .code = IOCTL_RW_RESYNC},
        {.name = "connection events on", .code = IOCTL_RW_START_PNP_NOTIFY},
        {.name = "connection events on twice", .code = IOCTL_RW_START_PNP_NOTIFY, .error = kReaderFailed,
         .lastError = RwErrAlreadyStarted},
        // Reserved in one request and released in another, each on a thread of its own, while the connection is
        // watched.
        {.name = "lock while the connection is watched", .code = IOCTL_RW_LOCK_READER},
        {.name = "unlock while the connection is watched", .code = IOCTL_RW_UNLOCK_READER},
        {.name = "connection events off", .code = IOCTL_RW_STOP_PNP_NOTIFY},
        {.name = "link parameters without input", .code = IOCTL_RW_SET_LINK_PARAMETERS, .outputSize = 1,
         .error = ERROR_BAD_ARGUMENTS},
        {.name = "no link parameters", .code = IOCTL_RW_SET_LINK_PARAMETERS, .input = {0}, .output = Bytes{}},
        {.name = "link parameters without room for results", .code = IOCTL_RW_SET_LINK_PARAMETERS,
         .input = {1, 1, 0, 2, 0x0C, 0}, .error = ERROR_BAD_ARGUMENTS},
        {.name = "two link parameters, one given", .code = IOCTL_RW_SET_LINK_PARAMETERS,
         .input = {2, 1, 0, 2, 0x0C, 0}, .outputSize = 2, .error = ERROR_BAD_ARGUMENTS},
        {.name = "a value past the input", .code = IOCTL_RW_SET_LINK_PARAMETERS, .input = {1, 1, 0, 4, 0x0C, 0},
         .outputSize = 1, .error = ERROR_BAD_ARGUMENTS},
        {.name = "only unknown ids ask nobody", .code = IOCTL_RW_SET_LINK_PARAMETERS,
         .input = {2, 9, 0, 2, 1, 0, 1, 0, 4, 1, 2, 3, 4}, .outputSize = 2, .output = Bytes{1, 1}},
        {.name = "link parameters outside a session", .code = IOCTL_RW_SET_LINK_PARAMETERS,
         .input = {1, 1, 0, 2, 0x0C, 0}, .outputSize = 1, .error = kReaderFailed,
         .lastError = RwErrNotAuthenticated},
        {.name = "reading into too little", .code = IOCTL_RW_GET_LINK_PARAMETERS, .input = {2, 4, 0, 2, 7, 0, 1},
         .outputSize = 4, .error = ERROR_BAD_ARGUMENTS},
        {.name = "reading with a short list", .code = IOCTL_RW_GET_LINK_PARAMETERS, .input = {2, 4, 0, 2},
         .outputSize = 8, .error = ERROR_BAD_ARGUMENTS},
        {.name = "reading outside a session", .code = IOCTL_RW_GET_LINK_PARAMETERS, .input = {2, 4, 0, 2, 7, 0, 1},
         .outputSize = 5, .error = kReaderFailed, .lastError = RwErrNotAuthenticated},
        {.name = "maintenance of 131 bytes", .code = IOCTL_RW_MAINTENANCE_COMMAND_BLE, .input = Bytes(131, 0),
         .error = ERROR_BAD_ARGUMENTS},
        {.name = "maintenance outside a session", .code = IOCTL_RW_MAINTENANCE_COMMAND_BLE, .input = Bytes(140, 0),
         .error = kReaderFailed, .lastError = RwErrNotAuthenticated},
        {.name = "the USB driver's read-back of a time-out", .code = IOCTL_RW_GET_EXCHANGE_TIMEOUT, .outputSize = 4,
         .error = ERROR_CALL_NOT_IMPLEMENTED},
        {.name = "the USB driver's card poll", .code = IOCTL_RW_POLL_QANTOR, .input = {0, 0, 0, 0}, .outputSize = 64,
         .error = ERROR_CALL_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases)
    {
        const app::IoctlResult result = file_->Control(c.code, c.input, c.outputSize);
        EXPECT_EQ(ErrorOf(result), c.error) << c.name;
        if (c.output)
        {
            EXPECT_EQ(result.output, *c.output) << c.name;
        }
        if (c.error == kReaderFailed)
        {
            EXPECT_EQ(file_->LastError(), c.lastError) << c.name;
        }
    }
}

TEST_F(DriverControlTest, InASessionTheLinkParametersAndTheInformationBlock)
{
    ASSERT_TRUE(file_->Authenticate(kHostValue)) << file_->error;
    const std::array<uint8_t, 32> block = reader_->Chip().Identity().infoBlock;
    app::IoctlResult result = file_->Control(IOCTL_RW_QUERY_READER_INFO, {30, 0, 2}, 8);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.output, (Bytes{block[30], block[31]}));

    // Id 1 applied, a repeated id 1 and an id of 4 bytes not; the others go as "unchanged".
    result = file_->Control(IOCTL_RW_SET_LINK_PARAMETERS, {3, 1, 0, 2, 0x0C, 0, 1, 0, 2, 0x18, 0, 0, 0, 4, 1, 2, 3, 4}, 3);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.output, (Bytes{0, 1, 1}));
    EXPECT_EQ(reader_->LinkParameters().intervalMax, 12);

    // Ids 4 and 7: the first value into the first area, the second area left as it was.
    result = file_->Control(IOCTL_RW_GET_LINK_PARAMETERS, {2, 4, 0, 2, 7, 0, 1}, 5);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.output.size(), 5u);
    EXPECT_EQ(Bytes(result.output.begin(), result.output.begin() + 2), (Bytes{0, 1}));
    EXPECT_EQ(result.output[2] | result.output[3] << 8, reader_->LinkParameters().intervalMax);
    EXPECT_EQ(result.output[4], 0);

    // Ids 5 and 2 in that order: the third and the second value.
    result = file_->Control(IOCTL_RW_GET_LINK_PARAMETERS, {2, 5, 0, 2, 2, 0, 2}, 6);
    ASSERT_TRUE(result.ok) << result.error;
    const sim::BleLinkParameters link = reader_->LinkParameters();
    EXPECT_EQ(result.output, (Bytes{0, 0, uint8_t(link.timeoutMultiplier), uint8_t(link.timeoutMultiplier >> 8),
                                    uint8_t(link.latency), uint8_t(link.latency >> 8)}));

    // The maintenance block needs the chip's own access: whatever it answers reaches the slot.
    result = file_->Control(IOCTL_RW_MAINTENANCE_COMMAND_BLE, Join({{1, 0, 2, 0}, Bytes(128, 0x5A)}));
    if (!result.ok)
    {
        EXPECT_GT(file_->LastError(), 100u);
    }
}

TEST_F(DriverControlTest, AWriteReportsNoByteCountAndAReadNoMoreThanTheAnswer)
{
    const app::TransferResult written = app::Write(file_->Handle(), HostFrame({RWCMD_IDENTIFY, 0x12, 0x34}));
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.transferred, 0u);
    const app::TransferResult ack = app::Read(file_->Handle(), 64);
    ASSERT_TRUE(ack.ok) << ack.error;
    EXPECT_EQ(ack.data, Bytes(CHIP_ACK_FRAME, CHIP_ACK_FRAME + CHIP_ACK_FRAME_SIZE));
    // A frame the reader cannot take: the write fails and the slot tells why.
    const app::TransferResult bad = app::Write(file_->Handle(), {0x00, 0x00, 0xFF, 0x05});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, kReaderFailed);
    EXPECT_EQ(file_->LastError(), RwErrBadFrame);
}

// Requests on one file run at once: two threads whose requests fail for different reasons, each reading the last
// error between its requests, always find one of the two numbers whole (under ThreadSanitizer: no race on it).
TEST_F(DriverControlTest, TwoRequestsFailingAtOnceOnOneFileLeaveOneWholeError)
{
    constexpr int kRounds = 20;
    std::atomic<int> torn{0};
    const auto expectWhole = [&] {
        const uint32_t error = file_->LastError();
        if (error != RwErrBadFrame && error != RwErrNotAuthenticated)
            ++torn;
    };
    machine::ThreadObject* writer = machine::StartThread(machine::CurrentProcess(), "bad frames", [&] {
        for (int round = 0; round < kRounds; ++round)
        {
            EXPECT_EQ(app::Write(file_->Handle(), {0x00, 0x00, 0xFF, 0x05}).error, kReaderFailed);
            expectWhole();
        }
    });
    machine::ThreadObject* resetter = machine::StartThread(machine::CurrentProcess(), "resets", [&] {
        for (int round = 0; round < kRounds; ++round)
        {
            EXPECT_EQ(ErrorOf(file_->Control(IOCTL_RW_RESET_SESSION)), kReaderFailed);
            expectWhole();
        }
    });
    for (machine::ThreadObject* thread : {writer, resetter})
    {
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }
    EXPECT_EQ(torn, 0);
}

// The main road of the Bluetooth LE reader: an application in a process of its own opens reader 0 exclusively,
// hears the reader's connection events, runs the host session, polls the Qantor card and reads its blocks through
// host frames, sets and reads the link parameters; another process is refused meanwhile; the link drops and comes
// back, the lost reader's index is busy until the file is closed, and a new open works again; the reader is
// unplugged with a file open; nothing is left.
TEST_F(DriverControlTest, TheMainRoadThroughTheDriverHost)
{
    app::Close(file_->Handle());
    file_.reset();
    AppProcess application("application");
    AppProcess other("other");
    DeviceEvents events;
    application.Run([&] {
        const app::OpenResult opened = Open(u"\\0", 0);
        ASSERT_NE(opened.handle, nullptr) << opened.error;
        file_ = std::make_unique<ReaderFile>(opened.handle);
        ASSERT_TRUE(events.Register(opened.handle));
        ASSERT_EQ(ErrorOf(file_->Control(IOCTL_RW_START_PNP_NOTIFY)), kOk);
        ASSERT_EQ(ErrorOf(file_->Control(IOCTL_RW_RESET_CLIENT)), kOk);
        ASSERT_TRUE(file_->Authenticate(kHostValue)) << file_->error;
        const std::optional<Bytes> polled = file_->Command(file_->WithTv(RWCMD_POLLING, {0xFF, 0xFF, 0x00}));
        ASSERT_TRUE(polled) << file_->LastError();
        EXPECT_EQ(Bytes(polled->begin() + 10, polled->begin() + 18), Idm());
        Bytes blocks(32);
        for (size_t i = 0; i < blocks.size(); ++i)
            blocks[i] = uint8_t(0xA0 + i);
        const Bytes services = {0x01, 0x09, 0x10, 0x02, 0x80, 0x00, 0x00, 0x02, 0x00};
        ASSERT_TRUE(file_->Command(file_->WithTv(RWCMD_WRITE_WITHOUT_ENCRYPTION, Join({Idm(), services, blocks}))));
        const std::optional<Bytes> read = file_->Command(file_->WithTv(RWCMD_READ_WITHOUT_ENCRYPTION, Join({Idm(), services})));
        ASSERT_TRUE(read) << file_->LastError();
        EXPECT_EQ(Bytes(read->begin() + 9, read->end()), Join({{0x00, 0x00, 0x02}, blocks}));
        const app::IoctlResult set = file_->Control(IOCTL_RW_SET_LINK_PARAMETERS, {1, 1, 0, 2, 0x18, 0}, 1);
        ASSERT_TRUE(set.ok) << set.error;
        const app::IoctlResult got = file_->Control(IOCTL_RW_GET_LINK_PARAMETERS, {1, 4, 0, 2}, 3);
        EXPECT_EQ(got.output, (Bytes{0, 0x18, 0}));
    });
    other.Run([&] { EXPECT_EQ(Open(u"\\0").error, uint32_t(ERROR_OPEN_FAILED)); });

    // The link drops under a command: the read fails with the reader's number, the index is busy.
    card_->SetAnswerDelay(Ms(400));
    application.Run([&] {
        ASSERT_TRUE(app::Write(file_->Handle(), HostFrame(file_->WithTv(RWCMD_REQUEST_RESPONSE, Idm()))).ok);
        EXPECT_TRUE(app::Read(file_->Handle(), CHIP_ACK_FRAME_SIZE).ok);
        Sleep(50);
        reader_->DropLink();
        const app::TransferResult lost = app::Read(file_->Handle(), CHIP_FRAME_DATA_OFFSET);
        EXPECT_FALSE(lost.ok);
        EXPECT_EQ(lost.error, kReaderFailed);
    });
    EXPECT_TRUE(events.WaitFor(1));
    reader_->RestoreLink();
    card_->SetAnswerDelay(0);
    EXPECT_TRUE(events.WaitFor(2));
    const std::vector<Bytes> heard = events.Taken();
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0], (Bytes{0, 0, kReaderEventUnavailable}));
    EXPECT_EQ(heard.back(), (Bytes{0, 0, kReaderEventAvailable}));
    application.Run([&] {
        EXPECT_EQ(ErrorOf(file_->Control(IOCTL_RW_GET_LAST_ERROR, {}, 4)), uint32_t(ERROR_BUSY));
        EXPECT_EQ(app::Write(file_->Handle(), HostFrame({RWCMD_IDENTIFY, 0, 0})).error, uint32_t(ERROR_BUSY));
    });
    other.Run([&] { EXPECT_EQ(Open(u"\\0").error, uint32_t(ERROR_BUSY)); });
    events.Unregister();
    application.Run([&] {
        app::Close(file_->Handle());
        file_.reset();
    });

    // Recovered: a new open, a new session, the card answers again.
    application.Run([&] {
        const app::OpenResult opened = Open(u"\\0");
        ASSERT_NE(opened.handle, nullptr) << opened.error;
        file_ = std::make_unique<ReaderFile>(opened.handle);
        ASSERT_EQ(ErrorOf(file_->Control(IOCTL_RW_RESET_CLIENT)), kOk);
        ASSERT_TRUE(file_->Authenticate(kHostValue)) << file_->error;
        EXPECT_TRUE(file_->Command(file_->WithTv(RWCMD_REQUEST_RESPONSE, Idm()))) << file_->LastError();
        ASSERT_TRUE(events.Register(opened.handle));
    });

    // Unplugged with the file open: the application closes its handle, and the driver's device goes.
    umdf::SurpriseRemoveDevice(device_);
    application.Run([&] {
        app::Close(file_->Handle());
        file_.reset();
    });
    const machine::pnp::Report report = umdf::RemoveDevice(device_);
    device_ = nullptr;
    EXPECT_TRUE(report.ok()) << report.Describe();
    EXPECT_TRUE(events.WaitFor(1));
    EXPECT_EQ(events.Taken().back(), (Bytes{0xFF, 0xFF, kReaderEventDeviceGone}));
    events.Unregister();
    EXPECT_EQ(umdf::LiveObjectCount(), 0u);
    EXPECT_EQ(machine::io::LiveFileObjectCount(), 0u);
    EXPECT_EQ(machine::io::LiveIrpCount(), 0u);
    EXPECT_FALSE(ExclusiveLockHeld(0));
}

} // namespace

namespace
{

// The driver as it ships: the module loaded by its two exports in the driver host process.
TEST_F(DriverOpenTest, TheModuleLoadsByItsExportsAndServesAReader)
{
    AddReader(0x0A0000000001);
    Plug(MARLOKBLE_MODULE_PATH);
    const app::OpenResult opened = Open(u"\\0");
    ASSERT_NE(opened.handle, nullptr) << opened.error;
    ReaderFile file(opened.handle);
    EXPECT_EQ(ErrorOf(file.Control(IOCTL_RW_RESET_CLIENT, {}, 4)), kOk);
    EXPECT_EQ(file.LastError(), 0u);
    EXPECT_TRUE(app::Close(opened.handle));
    const machine::pnp::Report report = Unplug();
    EXPECT_TRUE(report.ok()) << report.Describe();
    EXPECT_EQ(umdf::LiveObjectCount(), 0u);
}

} // namespace

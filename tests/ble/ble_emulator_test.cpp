// The reader/writer emulator end to end in virtual time: host frames written and answers read as an application
// does, over the raw device, the simulated Bluetooth LE reader and Qantor cards on its field.
#include "ble_fixture.h"
#include "fake_raw_device.h"

#include "ble/rw_emulator.h"
#include "sim/rf/card_field.h"
#include "sim/rf/qantor_card.h"

#include "common/chip_frame.h"
#include "common/rw_command_set.h"
#include "machine/registry.h"
#include "um/bcrypt_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace
{

constexpr char16_t kParameters[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\marlokble\\Parameters";
const Bytes kHostValue = {0x10, 0x20, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
const sim::rf::Idm kIdm = {0x01, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

class FileDelegate : public IDeviceDelegate
{
  public:
    void OnDeviceError() override { ++errors; }
    uint32_t GetTimeoutScale() override { return scale; }
    std::atomic<int> errors{0};
    uint32_t scale = 1;
};

Bytes Frame(const Bytes& data)
{
    Bytes frame(data.size() + CHIP_FRAME_OVERHEAD);
    uint32_t length = 0;
    EXPECT_TRUE(CHIP_BuildFrame(data.data(), uint32_t(data.size()), frame.data(), uint32_t(frame.size()), &length));
    return frame;
}

// An open emulator over the first reader, with a field of its own in front of the reader's chip.
class EmulatorTest : public BleTest
{
  protected:
    void SetUp() override
    {
        machine::TheRegistry().CreateKey(kParameters);
        reader_ = &AddReader(0x0A1B2C3D4E5F);
        reader_->Chip().SetRfField(field_);
        Build();
    }
    void TearDown() override
    {
        RwErrorNumber error = 0;
        if (emulator_)
            emulator_->Close(error);
    }
    void Build()
    {
        if (emulator_)
        {
            RwErrorNumber error = 0;
            emulator_->Close(error);
        }
        emulator_ = std::make_unique<TolvarRwEmulator>(&device_, &device_);
    }
    bool Open(bool exclusive = false)
    {
        const uint16_t index = 0;
        return emulator_->Open(&index, 2000, 0, 0, exclusive, &delegate_, error_);
    }
    bool Initialize(uint8_t* info = nullptr) { return emulator_->InitializeReader(2000, 500, 800, info, error_); }
    void OpenAndInitialize()
    {
        ASSERT_TRUE(Open()) << error_;
        ASSERT_TRUE(Initialize()) << error_;
    }
    std::shared_ptr<sim::rf::QantorCard> PlaceCard()
    {
        sim::rf::QantorConfig config;
        config.idm = kIdm;
        auto card = std::make_shared<sim::rf::QantorCard>(config);
        card->SetPollSlot(0);
        field_->Place(card);
        return card;
    }

    bool Write(const Bytes& frame) { return emulator_->SendFrame(frame.data(), uint32_t(frame.size()), 2500, 2000, 800, error_); }
    // `wanted` bytes of the answer queue, or nullopt with error_.
    std::optional<Bytes> Read(uint32_t wanted)
    {
        Bytes buffer(wanted);
        uint32_t length = wanted;
        if (!emulator_->ReceiveFrame(buffer.data(), length, 4000, 2000, error_))
            return std::nullopt;
        buffer.resize(length);
        return buffer;
    }
    // The answer frame's data behind the acknowledgement, read as an application does: the header, then the rest.
    std::optional<Bytes> ReadAnswer()
    {
        const std::optional<Bytes> head = Read(CHIP_FRAME_DATA_OFFSET);
        if (!head)
            return std::nullopt;
        const std::optional<Bytes> rest = Read((*head)[3] + 2u);
        if (!rest)
            return std::nullopt;
        return Bytes(rest->begin(), rest->end() - 2);
    }
    // One host command: its frame written, the acknowledgement and the answer read; the answer's data.
    std::optional<Bytes> Command(const Bytes& data)
    {
        if (!Write(Frame(data)))
            return std::nullopt;
        const std::optional<Bytes> ack = Read(CHIP_ACK_FRAME_SIZE);
        EXPECT_EQ(ack, Bytes(CHIP_ACK_FRAME, CHIP_ACK_FRAME + CHIP_ACK_FRAME_SIZE));
        std::optional<Bytes> answer = ReadAnswer();
        if (answer && answer->size() >= RW_TV_END && data[0] != RWCMD_IDENTIFY && data[0] != RWCMD_CHALLENGE &&
            data[0] != RWCMD_AUTHENTICATE)
            counter_ = uint16_t((*answer)[1] | (*answer)[2] << 8);
        return answer;
    }
    Bytes Session(uint8_t code, const Bytes& value)
    {
        return Join({{code, 0x00, 0x00}, Bytes(kReaderIdentity.begin(), kReaderIdentity.end()), value});
    }
    void Authenticate()
    {
        const std::optional<Bytes> challenged = Command(Session(RWCMD_CHALLENGE, kHostValue));
        ASSERT_TRUE(challenged) << error_;
        const std::optional<Bytes> done =
            Command(Session(RWCMD_AUTHENTICATE, Bytes(challenged->begin() + 9, challenged->end())));
        ASSERT_EQ(done, (Bytes{0x05, 0x00}));
        counter_ = 0;
    }
    // The next transaction value: a counter above the last one, and the session's bytes.
    Bytes Tv(int step = 1)
    {
        const uint16_t counter = uint16_t(counter_ + step);
        counter_ = counter;
        return Join({{uint8_t(counter), uint8_t(counter >> 8)}, Bytes(kHostValue.begin() + 2, kHostValue.end())});
    }
    Bytes WithTv(uint8_t code, const Bytes& rest = {}) { return Join({{code}, Tv(), rest}); }
    Bytes Idm() const { return Bytes(kIdm.begin(), kIdm.end()); }
    std::vector<uint8_t> ChipCodes() const
    {
        std::vector<uint8_t> codes;
        for (const auto& command : reader_->Chip().ReceivedCommands())
            codes.push_back(command.code);
        return codes;
    }
    bool LockNamesGone() const
    {
        HANDLE exclusive = OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\marlokbtle_lock_0");
        HANDLE shared = OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\marlokbtle_lock_0_0");
        for (HANDLE handle : {exclusive, shared})
            if (handle != nullptr)
                CloseHandle(handle);
        return exclusive == nullptr && shared == nullptr;
    }

    sim::BleReader* reader_ = nullptr;
    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    Tolvar device_;
    std::unique_ptr<TolvarRwEmulator> emulator_;
    FileDelegate delegate_;
    RwErrorNumber error_ = 0;
    uint16_t counter_ = 0;
};

TEST_F(EmulatorTest, TheHostSessionIdentifiesChallengesAndAuthenticates)
{
    OpenAndInitialize();
    const std::optional<Bytes> identity = Command({RWCMD_IDENTIFY, 0x12, 0x34});
    ASSERT_TRUE(identity) << error_;
    EXPECT_EQ(*identity, Join({{0x01}, Bytes(kReaderIdentity.begin(), kReaderIdentity.end()), Bytes(8, 0), {1, 0}}));
    EXPECT_FALSE(Command({RWCMD_IDENTIFY, 0x12, 0x34, 0x56}));
    EXPECT_EQ(error_, RwErrBadCommand);

    Bytes wrongMarker = Session(RWCMD_CHALLENGE, kHostValue);
    wrongMarker[10] ^= 1;
    EXPECT_FALSE(Command(wrongMarker));
    EXPECT_EQ(error_, RwErrMarker);
    EXPECT_FALSE(Command(Session(RWCMD_AUTHENTICATE, Bytes(8, 0))));
    EXPECT_EQ(error_, RwErrBadCommand); // no challenge yet

    const std::optional<Bytes> first = Command(Session(RWCMD_CHALLENGE, kHostValue));
    ASSERT_TRUE(first) << error_;
    ASSERT_EQ(first->size(), 17u);
    EXPECT_EQ(Bytes(first->begin() + 1, first->begin() + 9), kHostValue);
    const std::optional<Bytes> second = Command(Session(RWCMD_CHALLENGE, kHostValue));
    ASSERT_TRUE(second);
    EXPECT_NE(Bytes(first->begin() + 9, first->end()), Bytes(second->begin() + 9, second->end()));
    // The old challenge is no answer to the new one: refused, and the session is back to idle.
    EXPECT_EQ(Command(Session(RWCMD_AUTHENTICATE, Bytes(first->begin() + 9, first->end()))), (Bytes{0x05, 0xFF}));
    EXPECT_FALSE(Write(Frame(WithTv(RWCMD_SET_OPTION, {0x02, 0x01, 0x00}))));
    EXPECT_EQ(error_, RwErrBadCommand);

    Authenticate();
    EXPECT_FALSE(Command(Session(RWCMD_AUTHENTICATE, Bytes(8, 0))));
    EXPECT_EQ(error_, RwErrBadCommand);
    // A failing random source leaves the session as it was.
    BCryptHostInjectFailure(STATUS_UNSUCCESSFUL, 1);
    EXPECT_FALSE(Command(Session(RWCMD_CHALLENGE, kHostValue)));
    EXPECT_EQ(error_, RwErrUnspecified);
    EXPECT_TRUE(Command(WithTv(RWCMD_SET_OPTION, {0x02, 0x01, 0x00})));
}

TEST_F(EmulatorTest, TransactionValuesMustRiseAndCarryTheSessionsBytes)
{
    OpenAndInitialize();
    Authenticate();
    // Counter 3: the answer carries 4.
    std::optional<Bytes> answer = Command(Join({{RWCMD_SET_OPTION}, Tv(3), {0x02, 0x01, 0x00}}));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ((*answer)[1], 4);
    EXPECT_EQ(Bytes(answer->begin() + 3, answer->begin() + 9), Bytes(kHostValue.begin() + 2, kHostValue.end()));
    EXPECT_EQ(Bytes(answer->begin() + 9, answer->end()), (Bytes{0x00, 0x00}));

    struct Case
    {
        const char* name;
        uint16_t counter;
        bool otherBytes;
        RwErrorNumber error;
    };
    const Case cases[] = {
        {"the answer's own counter", 4, false, RwErrTransactionValue},
        {"no counter left", 0xFFFF, false, RwErrBadCommand},
        {"another session's bytes", 7, true, RwErrTransactionValue},
    };
    for (const Case& c : cases)
    {
        Bytes tv = Join({{uint8_t(c.counter), uint8_t(c.counter >> 8)}, Bytes(kHostValue.begin() + 2, kHostValue.end())});
        if (c.otherBytes)
            tv[5] ^= 0xFF;
        EXPECT_FALSE(Write(Frame(Join({{RWCMD_SET_OPTION}, tv, {0x02, 0x01, 0x00}})))) << c.name;
        EXPECT_EQ(error_, c.error) << c.name;
    }
    // The refusal of another session's bytes still moved the counter to 7.
    counter_ = 7;
    EXPECT_TRUE(Command(WithTv(RWCMD_SET_OPTION, {0x02, 0x01, 0x01})));
    answer = Command(WithTv(RWCMD_FINISH));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ(answer->size(), 9u);
    EXPECT_FALSE(Write(Frame(WithTv(RWCMD_GET_VERSION, {RW_VERSION_SELECTOR}))));
    EXPECT_EQ(error_, RwErrBadCommand);
}

TEST_F(EmulatorTest, FramesAreCheckedAtTheWriteAndAnswersReadInPieces)
{
    const Bytes identify = Frame({RWCMD_IDENTIFY, 0, 0});
    EXPECT_FALSE(Write(identify));
    EXPECT_EQ(error_, RwErrNotOpen);
    OpenAndInitialize();
    Bytes badChecksum = identify;
    badChecksum[8] ^= 1;
    Bytes extended = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x00};
    struct Case
    {
        const char* name;
        Bytes frame;
        RwErrorNumber error; // 0: accepted, nothing done
    };
    const Case cases[] = {
        {"acknowledgement", {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00}, 0},
        {"negative acknowledgement", {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}, 0},
        {"five bytes", {0x00, 0x00, 0xFF, 0x00, 0xFF}, RwErrBadFrame},
        {"no start code", {0x00, 0x01, 0xFF, 0x00, 0xFF, 0x00}, RwErrBadFrame},
        {"LEN 0 without the acknowledgement's bytes", {0x00, 0x00, 0xFF, 0x00, 0xFE, 0x00}, RwErrBadFrame},
        {"wrong data checksum", badChecksum, RwErrBadFrame},
        {"extended", extended, RwErrBadFrame},
        {"cut short", Bytes(identify.begin(), identify.end() - 1), RwErrBadFrame},
        {"the status command", Frame({RWCMD_GET_STATUS}), RwErrUnknownCommand},
        {"a card command before the session", Frame(Join({{RWCMD_POLLING}, Bytes(11, 0)})), RwErrBadCommand},
    };
    for (const Case& c : cases)
    {
        error_ = 0;
        EXPECT_EQ(Write(c.frame), c.error == 0) << c.name;
        EXPECT_EQ(error_, c.error) << c.name;
    }
    Bytes trailing = identify;
    trailing.push_back(0x77);
    ASSERT_TRUE(Write(trailing)) << error_;
    uint8_t small[5];
    uint32_t length = 5;
    EXPECT_FALSE(emulator_->ReceiveFrame(small, length, 1000, 1000, error_));
    EXPECT_EQ(error_, RwErrBadArgument);
    EXPECT_EQ(Read(6), Bytes(CHIP_ACK_FRAME, CHIP_ACK_FRAME + 6));
    // More than the answer holds: refused, and the answer stays for a read of its size.
    EXPECT_FALSE(Read(64));
    EXPECT_EQ(error_, RwErrBadAnswer);
    const std::optional<Bytes> whole = Read(RW_IDENTIFY_ANSWER + CHIP_FRAME_OVERHEAD);
    ASSERT_TRUE(whole) << error_;
    EXPECT_EQ((*whole)[5], 0x01);
}

TEST_F(EmulatorTest, ASecondCommandWhileOneRunsIsBusyAndAnUnreadAnswerIsNoAnswerToTheNext)
{
    OpenAndInitialize();
    Authenticate();
    auto card = PlaceCard();
    card->SetAnswerDelay(Ms(300));
    ASSERT_TRUE(Write(Frame(WithTv(RWCMD_REQUEST_RESPONSE, Idm())))) << error_;
    EXPECT_FALSE(Write(Frame(WithTv(RWCMD_GET_VERSION, {RW_VERSION_SELECTOR}))));
    EXPECT_EQ(error_, RwErrBusy);
    EXPECT_EQ(Read(6), Bytes(CHIP_ACK_FRAME, CHIP_ACK_FRAME + 6));
    // The answer is there but never read: the next command's read gets its own answer.
    const std::optional<Bytes> head = Read(CHIP_FRAME_DATA_OFFSET);
    ASSERT_TRUE(head) << error_;
    EXPECT_EQ((*head)[3], 10);
    counter_ = 2;
    const std::optional<Bytes> version = Command(WithTv(RWCMD_GET_VERSION, {RW_VERSION_SELECTOR}));
    ASSERT_TRUE(version) << error_;
    EXPECT_EQ((*version)[0], 0x45);
    const uint16_t firmware = reader_->Chip().Identity().firmwareVersion;
    EXPECT_EQ(Bytes(version->begin() + 9, version->end()), (Bytes{uint8_t(firmware), uint8_t(firmware >> 8)}));
}

TEST_F(EmulatorTest, AQantorPollABlockWriteAndReadAndTheOtherCardCommandsThroughHostFrames)
{
    auto card = PlaceCard();
    OpenAndInitialize();
    Authenticate();
    std::optional<Bytes> answer = Command(WithTv(RWCMD_POLLING, {0xFF, 0xFF, 0x00}));
    ASSERT_TRUE(answer) << error_;
    const sim::rf::Pmm pmm = card->PmmValue();
    EXPECT_EQ(*answer, Join({{0x81}, Bytes(answer->begin() + 1, answer->begin() + 9), {0x01}, Idm(),
                             Bytes(pmm.begin(), pmm.end())}));

    Bytes blocks(32);
    for (size_t i = 0; i < blocks.size(); ++i)
        blocks[i] = uint8_t(0xA0 + i);
    // Service 1009, blocks 0 (2-byte element) and 2 (3-byte element).
    const Bytes services = {0x01, 0x09, 0x10, 0x02, 0x80, 0x00, 0x00, 0x02, 0x00};
    answer = Command(WithTv(RWCMD_WRITE_WITHOUT_ENCRYPTION, Join({Idm(), services, blocks})));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ(Bytes(answer->begin() + 9, answer->end()), (Bytes{0x00, 0x00}));
    EXPECT_EQ(card->Block(0x1009, 2)[15], 0xBF);
    answer = Command(WithTv(RWCMD_READ_WITHOUT_ENCRYPTION, Join({Idm(), services})));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ(Bytes(answer->begin() + 9, answer->end()), Join({{0x00, 0x00, 0x02}, blocks}));

    answer = Command(WithTv(RWCMD_REQUEST_SERVICE, Join({Idm(), {0x02, 0x09, 0x10, 0x08, 0x12}})));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ(Bytes(answer->begin() + 9, answer->end()), (Bytes{0x02, 0x01, 0x00, 0x02, 0x00}));
    answer = Command(WithTv(RWCMD_REQUEST_RESPONSE, Idm()));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ(answer->back(), 0x00);

    // A card command: the card's frame in, its answer frame out.
    const Bytes requestResponse = Join({{0x0A, 0x04}, Idm()});
    answer = Command(WithTv(RWCMD_CARD_COMMAND, Join({{0x03, 0xE8, 0x00, 0x00}, requestResponse})));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ(Bytes(answer->begin() + 9, answer->end()), Join({{0x0B, 0x05}, Idm(), {0x00}}));
    // A polling card frame goes through the card transport's poll.
    answer = Command(WithTv(RWCMD_CARD_COMMAND, {0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ(Bytes(answer->begin() + 9, answer->begin() + 11), (Bytes{18, 0x01}));

    // A read-only service: the card's status flag refuses the write, and no answer is queued.
    const Bytes readOnly = {0x01, 0x0B, 0x10, 0x01, 0x80, 0x00};
    EXPECT_FALSE(Command(WithTv(RWCMD_WRITE_WITHOUT_ENCRYPTION, Join({Idm(), readOnly, Bytes(16, 0)}))));
    EXPECT_EQ(error_, RwErrBadCommand);
}

TEST_F(EmulatorTest, CommandDataIsRefusedWithinItsOwnLengthBeforeTheReaderIsAsked)
{
    PlaceCard();
    OpenAndInitialize();
    Authenticate();
    const Bytes one = {0x01, 0x09, 0x10};
    struct Case
    {
        const char* name;
        uint8_t code;
        Bytes rest;
        RwErrorNumber error;
    };
    const Case cases[] = {
        {"option value 2", RWCMD_SET_OPTION, {0x02, 0x01, 0x02}, RwErrBadOption},
        {"option of another number", RWCMD_SET_OPTION, {0x03, 0x01, 0x00}, RwErrBadCommand},
        {"polling with two time slots", RWCMD_POLLING, {0xFF, 0xFF, 0x02}, RwErrBadFrame},
        {"version without selector", RWCMD_GET_VERSION, {}, RwErrBadCommand},
        {"request service of no node", RWCMD_REQUEST_SERVICE, Join({Idm(), {0x00, 0x09, 0x10}}), RwErrBadCommand},
        {"request service past its nodes", RWCMD_REQUEST_SERVICE, Join({Idm(), {0x02, 0x09, 0x10}}), RwErrBadCommand},
        {"card frame of length 0", RWCMD_CARD_COMMAND, {0x00, 0x00, 0x00, 0x00, 0x00}, RwErrBadCommand},
        {"card frame past the command", RWCMD_CARD_COMMAND, {0x00, 0x00, 0x00, 0x00, 0x09, 0x04}, RwErrBadCommand},
        {"block list past the command", RWCMD_READ_WITHOUT_ENCRYPTION, Join({Idm(), one, {0x02, 0x80, 0x00, 0x00}}),
         RwErrBadCommand},
        {"bytes behind the block list", RWCMD_READ_WITHOUT_ENCRYPTION, Join({Idm(), one, {0x01, 0x80, 0x00, 0x00}}),
         RwErrBadCommand},
        {"fifteen blocks", RWCMD_READ_WITHOUT_ENCRYPTION, Join({Idm(), one, {15}, Bytes(30, 0x80)}), RwErrBadCommand},
        {"write data short of its blocks", RWCMD_WRITE_WITHOUT_ENCRYPTION,
         Join({Idm(), one, {0x02, 0x80, 0x00, 0x80, 0x01}, Bytes(31, 0)}), RwErrBadCommand},
        {"echo of 245 bytes", RWCMD_DIAGNOSE, {0x00, 245}, RwErrBadArgument},
        {"echo past the command", RWCMD_DIAGNOSE, {0x00, 0x04, 0x01}, RwErrBadCommand},
        {"link test with a byte behind it", RWCMD_DIAGNOSE, {0x0A, 0x00, 0x01}, RwErrBadCommand},
        {"an unknown self-test", RWCMD_DIAGNOSE, {0x07, 0x00}, RwErrBadCommand},
    };
    for (const Case& c : cases)
    {
        reader_->Chip().ClearRecord();
        EXPECT_FALSE(Command(WithTv(c.code, c.rest))) << c.name;
        EXPECT_EQ(error_, c.error) << c.name;
        EXPECT_TRUE(reader_->Chip().ReceivedCommands().empty()) << c.name;
        // Nothing of it is left behind to trip the next command.
        EXPECT_TRUE(Command(WithTv(RWCMD_SET_OPTION, {0x02, 0x01, 0x00}))) << c.name << ": " << error_;
    }
}

TEST_F(EmulatorTest, SelfTestsEchoTheirDataAndTheLinkTestsGoRoundAReservation)
{
    OpenAndInitialize();
    Authenticate();
    std::optional<Bytes> answer = Command(WithTv(RWCMD_DIAGNOSE, {0x00, 0x00}));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ(Bytes(answer->begin() + 9, answer->end()), (Bytes{0x01, 0x00}));
    answer = Command(WithTv(RWCMD_DIAGNOSE, {0x00, 0x03, 0xAA, 0xBB, 0xCC}));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ(Bytes(answer->begin() + 9, answer->end()), (Bytes{0x03, 0xAA, 0xBB, 0xCC}));
    // The longest echo fills the longest answer frame.
    answer = Command(WithTv(RWCMD_DIAGNOSE, Join({{0x00, 244}, Bytes(244, 0x5A)})));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ(answer->size(), 254u);
    for (const uint8_t subTest : {RW_DIAGNOSE_FIELD_OFF_1, RW_DIAGNOSE_FIELD_OFF_2})
    {
        answer = Command(WithTv(RWCMD_DIAGNOSE, {subTest, 0x00}));
        ASSERT_TRUE(answer) << error_;
        EXPECT_EQ(Bytes(answer->begin() + 9, answer->end()), (Bytes{0x01, 0x00}));
    }
    answer = Command(WithTv(RWCMD_DIAGNOSE, {0x0A, 0x00}));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ(Bytes(answer->begin() + 9, answer->end()), (Bytes{0x01, 0x01}));
    answer = Command(WithTv(RWCMD_DIAGNOSE, Join({{0x03, 0x06}, {0x10, 0x27, 0x00, 0x01, 0x00, 0x00}})));
    ASSERT_TRUE(answer) << error_;
    EXPECT_EQ((*answer)[9], 6);

    // A field test whose answer is longer than one frame can carry is refused, not cut.
    reader_->Chip().SetDiagnoseAnswer(RW_DIAGNOSE_CARD, Bytes(245, 0x11));
    EXPECT_FALSE(Command(WithTv(RWCMD_DIAGNOSE, Join({{0x03, 0x06}, Bytes(6, 0)}))));
    EXPECT_EQ(error_, RwErrBadAnswer);

    ASSERT_TRUE(emulator_->LockReader(1000, error_)) << error_;
    for (const Bytes& test : {Bytes{0x0A, 0x00}, Join({{0x03, 0x06}, Bytes(6, 0)})})
    {
        EXPECT_FALSE(Command(WithTv(RWCMD_DIAGNOSE, test)));
        EXPECT_EQ(error_, RwErrDeadline);
    }
    ASSERT_TRUE(emulator_->UnlockReader(error_));
    EXPECT_TRUE(Command(WithTv(RWCMD_DIAGNOSE, {0x0A, 0x00}))) << error_;
}

TEST_F(EmulatorTest, AFailureNeverLeavesTheReaderLockedForTheCommandsAfterIt)
{
    OpenAndInitialize();
    Authenticate();
    const Bytes version = {RW_VERSION_SELECTOR};
    // Nothing on the field: the poll fails, and so does a card that never answers.
    EXPECT_FALSE(Command(WithTv(RWCMD_POLLING, {0xFF, 0xFF, 0x00})));
    EXPECT_EQ(error_, RwErrNoCard);
    ASSERT_TRUE(Command(WithTv(RWCMD_GET_VERSION, version))) << error_;
    EXPECT_FALSE(Command(WithTv(RWCMD_CARD_COMMAND, Join({{0x00, 0x64, 0x00, 0x02, 0x0A, 0x04}, Idm()}))));
    EXPECT_EQ(error_, RwErrCardSilent);
    ASSERT_TRUE(Command(WithTv(RWCMD_GET_VERSION, version))) << error_;
    // A chip that refuses to switch its field off: the session still ends.
    reader_->Chip().SetSwitchRfStatus(0x01);
    ASSERT_TRUE(Command(WithTv(RWCMD_FINISH))) << error_;
    reader_->Chip().SetSwitchRfStatus(0x00);
    Authenticate();
    // A chip that fails the version query.
    reader_->Chip().InjectFault(sim::ChipFault::ErrorFrame);
    EXPECT_FALSE(Command(WithTv(RWCMD_GET_VERSION, version)));
    EXPECT_EQ(error_, RwErrBadAnswer);
    ASSERT_TRUE(Command(WithTv(RWCMD_GET_VERSION, version))) << error_;
    uint8_t info[2];
    EXPECT_TRUE(emulator_->QueryReaderInfo(0, 2, info, 1000, error_)) << error_;
    EXPECT_TRUE(emulator_->ResetReader(error_)) << error_;
}

TEST_F(EmulatorTest, ALinkDropDuringACommandIsRecoveredByAResynchronisation)
{
    auto card = PlaceCard();
    card->SetAnswerDelay(Ms(400));
    OpenAndInitialize();
    Authenticate();
    ASSERT_TRUE(Write(Frame(WithTv(RWCMD_REQUEST_RESPONSE, Idm())))) << error_;
    EXPECT_TRUE(Read(6));
    Sleep(50);
    reader_->DropLink();
    // The command's answer is lost with the link: the read fails, and the file hears of the loss.
    EXPECT_FALSE(ReadAnswer());
    EXPECT_GT(delegate_.errors, 0);
    reader_->RestoreLink();
    ASSERT_TRUE(emulator_->Resynchronize(error_)) << error_;
    card->SetAnswerDelay(0);
    std::optional<Bytes> answer = Command(WithTv(RWCMD_REQUEST_RESPONSE, Idm()));
    ASSERT_TRUE(answer) << error_;

    // A resynchronisation while a command runs cancels it and recovers the chip link once it ended.
    card->SetAnswerDelay(Ms(400));
    ASSERT_TRUE(Write(Frame(WithTv(RWCMD_REQUEST_RESPONSE, Idm())))) << error_;
    Sleep(50);
    ASSERT_TRUE(emulator_->Resynchronize(error_)) << error_;
    EXPECT_FALSE(ReadAnswer());
    card->SetAnswerDelay(0);
    answer = Command(WithTv(RWCMD_REQUEST_RESPONSE, Idm()));
    ASSERT_TRUE(answer) << error_;
    EXPECT_TRUE(emulator_->Close(error_)) << error_;
    EXPECT_TRUE(LockNamesGone());
}

TEST_F(EmulatorTest, ReaderInformationResetAndTheReservationOfTheReader)
{
    OpenAndInitialize();
    uint8_t info[4];
    EXPECT_FALSE(emulator_->QueryReaderInfo(0, 4, info, 1000, error_));
    EXPECT_EQ(error_, RwErrNotAuthenticated);
    Authenticate();
    const std::array<uint8_t, 32> block = reader_->Chip().Identity().infoBlock;
    ASSERT_TRUE(emulator_->QueryReaderInfo(30, 2, info, 1000, error_)) << error_;
    EXPECT_EQ(Bytes(info, info + 2), Bytes(block.begin() + 30, block.end()));
    EXPECT_FALSE(emulator_->QueryReaderInfo(31, 2, info, 1000, error_));
    EXPECT_EQ(error_, RwErrBadArgument);
    EXPECT_FALSE(emulator_->QueryReaderInfo(0, 0, info, 1000, error_));

    // A reset ends the session.
    ASSERT_TRUE(emulator_->ResetReader(error_)) << error_;
    EXPECT_FALSE(Write(Frame(WithTv(RWCMD_GET_VERSION, {RW_VERSION_SELECTOR}))));
    EXPECT_EQ(error_, RwErrBadCommand);

    // Reserved twice, released once.
    ASSERT_TRUE(emulator_->LockReader(1000, error_));
    ASSERT_TRUE(emulator_->LockReader(1000, error_));
    HANDLE exclusive = OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\marlokbtle_lock_0");
    EXPECT_NE(exclusive, nullptr);
    CloseHandle(exclusive);
    ASSERT_TRUE(emulator_->UnlockReader(error_));
    EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\marlokbtle_lock_0"), nullptr);
    ASSERT_TRUE(emulator_->UnlockReader(error_));

    // An exclusive open keeps the reader reserved until the close.
    ASSERT_TRUE(emulator_->Close(error_));
    ASSERT_TRUE(Open(true)) << error_;
    exclusive = OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\marlokbtle_lock_0");
    EXPECT_NE(exclusive, nullptr);
    CloseHandle(exclusive);
    ASSERT_TRUE(emulator_->Close(error_));
    EXPECT_TRUE(LockNamesGone());
}

TEST_F(EmulatorTest, EachFurtherProcessAddsASecondToTheTimeAnOperationWaitsForTheWorker)
{
    auto card = PlaceCard();
    card->InjectFault(sim::rf::CardFault::Silent, 0);
    delegate_.scale = 3;
    OpenAndInitialize();
    Authenticate();
    // A card command of one 5-second try, on a card that never answers.
    ASSERT_TRUE(Write(Frame(WithTv(RWCMD_CARD_COMMAND, Join({{0xC3, 0x50, 0x00, 0x01, 0x0A, 0x04}, Idm()})))));
    const int64_t start = machine::Now();
    uint8_t info[2];
    EXPECT_FALSE(emulator_->QueryReaderInfo(0, 2, info, 1000, error_));
    EXPECT_EQ(error_, RwErrDeadline);
    EXPECT_GE(machine::Now() - start, Ms(2800));
    EXPECT_LT(machine::Now() - start, Ms(2900));
}

TEST_F(EmulatorTest, ACardCommandWithAPerTryTimeTriesAsOftenAsTheOperationTimeAllows)
{
    auto card = PlaceCard();
    card->InjectFault(sim::rf::CardFault::Silent, 0);
    OpenAndInitialize();
    Authenticate();
    reader_->Chip().ClearRecord();
    // 100 ms a try, no count: 2.5 s of exchange time-out makes 25 tries.
    EXPECT_FALSE(Command(WithTv(RWCMD_CARD_COMMAND, Join({{0x03, 0xE8, 0x00, 0x00, 0x0A, 0x04}, Idm()}))));
    EXPECT_EQ(error_, RwErrCardSilent);
    size_t tries = 0;
    for (uint8_t code : ChipCodes())
        tries += code == 0x04;
    EXPECT_EQ(tries, 25u);
}

TEST_F(EmulatorTest, LinkParametersComeFromTheRegistryAndReachTheReader)
{
    struct Case
    {
        const char* name;
        uint32_t type;
        Bytes data;
        uint16_t expected;
    };
    const Case cases[] = {
        {"none", 0, {}, 960},
        {"a DWORD past 16 bits", REG_DWORD, {0x45, 0x23, 0x01, 0x00}, 0x2345},
        {"big-endian", REG_DWORD_BIG_ENDIAN, {0x00, 0x00, 0x01, 0x40}, 0x0140},
        {"a string", REG_SZ, {'7', 0, 0, 0}, 960},
        {"binary", REG_BINARY, {0x11, 0x00, 0x00, 0x00}, 960},
        {"too long", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 960},
    };
    for (const Case& c : cases)
    {
        machine::TheRegistry().DeleteValue(kParameters, u"timeout_multiplier");
        if (c.type != 0)
            machine::TheRegistry().SetValue(kParameters, u"timeout_multiplier", c.type, c.data);
        Build();
        EXPECT_EQ(emulator_->RegistryLinkParameters().timeoutMultiplier, c.expected) << c.name;
        EXPECT_EQ(emulator_->RegistryLinkParameters().intervalMax, 12) << c.name;
    }
    machine::TheRegistry().SetDword(kParameters, u"timeout_multiplier", 0x12345);
    machine::TheRegistry().SetDword(kParameters, u"interval_max", 24);
    Build();
    reader_->Chip().ClearRecord();
    uint8_t info[4] = {};
    ASSERT_TRUE(Open()) << error_;
    ASSERT_TRUE(Initialize(info)) << error_;
    const std::array<uint8_t, 32> block = reader_->Chip().Identity().infoBlock;
    EXPECT_EQ(Bytes(info, info + 4), (Bytes{block[14], block[15], block[30], block[31]}));
    EXPECT_EQ(reader_->LinkParameters(), (sim::BleLinkParameters{6, 24, 0, 0x2345}));

    const std::array<uint16_t, 4> values = {8, 16, 2, 400};
    EXPECT_FALSE(emulator_->SetLinkParameters(values, 1000, error_));
    EXPECT_EQ(error_, RwErrNotAuthenticated);
    Authenticate();
    ASSERT_TRUE(emulator_->SetLinkParameters(values, 1000, error_)) << error_;
    EXPECT_EQ(reader_->LinkParameters(), (sim::BleLinkParameters{8, 16, 2, 400}));
    std::array<uint16_t, 3> read{};
    ASSERT_TRUE(emulator_->GetLinkParameters(read, 1000, error_)) << error_;
    EXPECT_EQ(read, (std::array<uint16_t, 3>{16, 2, 400}));
    // The registry's values are what a new initialisation sends.
    ASSERT_TRUE(Initialize()) << error_;
    EXPECT_EQ(reader_->LinkParameters().intervalMax, 24);
}

TEST_F(EmulatorTest, TheAccessKeysComeFromTheDriversSettingsWhenTheyAreThere)
{
    ChipAccessKeyTable keys = ProvisionedAccessKeys();
    const std::array<uint8_t, 16> provisioned = {0xC0, 0xFF, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    keys[1].key = provisioned;
    Bytes value;
    for (const ChipAccessKeyRow& row : keys)
        value.insert(value.end(), row.key.begin(), row.key.end());
    reader_->Chip().SetRegisterAccessValue(provisioned);

    // The driver carries no key of its own: without the setting the start-up goes on without the configuration
    // entry, and the chip sees no configuration command.
    OpenAndInitialize();
    for (const auto& command : reader_->Chip().ReceivedCommands())
        EXPECT_TRUE(command.code != 0x30 && command.code != 0x32) << "command " << int(command.code);
    EXPECT_TRUE(reader_->Chip().RegisterRecord().second.empty());
    ASSERT_TRUE(emulator_->Close(error_));

    // Half a table is no table.
    machine::TheRegistry().SetBinary(kParameters, u"ConfigAccessKeys", std::span(value).first(32));
    Build();
    OpenAndInitialize();
    EXPECT_TRUE(reader_->Chip().RegisterRecord().second.empty());
    ASSERT_TRUE(emulator_->Close(error_));

    machine::TheRegistry().SetBinary(kParameters, u"ConfigAccessKeys", value);
    Build();
    OpenAndInitialize();
    ASSERT_EQ(reader_->Chip().RegisterRecord().second.size(), 1u);
    EXPECT_EQ(reader_->Chip().RegisterRecord().second[0], (sim::ChipRegisterEntry{0x1A, 0xC0, 0x40}));
}

TEST_F(EmulatorTest, TheMaintenanceCommandNeedsTheSessionAndMapsTheChipsStatus)
{
    OpenAndInitialize();
    uint8_t block[128] = {0x01};
    EXPECT_FALSE(emulator_->RunMaintenanceCommand(block, 1, 2, 1000, error_));
    EXPECT_EQ(error_, RwErrNotAuthenticated);
    Authenticate();
    ASSERT_TRUE(emulator_->RunMaintenanceCommand(block, 1, 2, 1000, error_)) << error_;
    for (const auto& [status, error] : {std::pair{uint8_t(10), RwErrBadCommand}, std::pair{uint8_t(2), RwErrChipFailure}})
    {
        reader_->Chip().SetCommandStatus(0x10, status);
        EXPECT_FALSE(emulator_->RunMaintenanceCommand(block, 1, 2, 1000, error_));
        EXPECT_EQ(error_, error);
    }
}

TEST_F(EmulatorTest, InitialisationFailsAsAWholeAndLeavesTheReaderFree)
{
    ASSERT_TRUE(Open()) << error_;
    // A chip that offers no command type for the link.
    sim::ChipIdentity identity = reader_->Chip().Identity();
    identity.commandTypes = 0x07;
    reader_->Chip().SetIdentity(identity);
    EXPECT_FALSE(Initialize());
    EXPECT_EQ(error_, RwErrInitialize);
    identity.commandTypes = 0x0F;
    reader_->Chip().SetIdentity(identity);
    EXPECT_TRUE(Initialize()) << error_;
}

// Two application threads at once on one file: one write gets the worker, the other finds it busy; a status query
// during a command waits for the command and then runs.
TEST_F(EmulatorTest, TwoWritersOnOneFileAndAQueryDuringACommand)
{
    auto card = PlaceCard();
    OpenAndInitialize();
    Authenticate();
    card->SetAnswerDelay(Ms(50));
    for (int round = 0; round < 4; ++round)
    {
        // Well above what the last round left, so that only the worker decides which write is refused.
        counter_ = uint16_t(counter_ + 10);
        const Bytes first = Frame(WithTv(RWCMD_REQUEST_RESPONSE, Idm()));
        const Bytes second = Frame(WithTv(RWCMD_REQUEST_RESPONSE, Idm()));
        std::atomic<int> accepted{0};
        std::atomic<int> busy{0};
        auto writer = [&](const Bytes& frame) {
            RwErrorNumber error = 0;
            if (emulator_->SendFrame(frame.data(), uint32_t(frame.size()), 2500, 2000, 800, error))
                ++accepted;
            else if (error == RwErrBusy || error == RwErrTransactionValue)
                ++busy;
        };
        std::thread a(writer, first), b(writer, second);
        a.join();
        b.join();
        EXPECT_EQ(accepted, 1) << round;
        EXPECT_EQ(busy, 1) << round;
        uint8_t info[2];
        RwErrorNumber error = 0;
        std::thread query([&] { EXPECT_TRUE(emulator_->QueryReaderInfo(0, 2, info, 1000, error)) << error; });
        EXPECT_TRUE(Read(6));
        EXPECT_TRUE(ReadAnswer()) << error_;
        query.join();
    }
}

} // namespace

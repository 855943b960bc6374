// The pass-through frame channel through an application's handle: what each kind of written frame does, partial
// reads, the card-lost mark, repeated card commands and their bound, the Qantor bit-rate switch, faults of the
// lower driver, and clients that never share the chip.
#include "host_client_fixture.h"

#include "chip/chip_lower.h"
#include "chip/chip_settings.h"
#include "common/chip_command_set.h"
#include "core/device_context.h"
#include "machine/machine.h"
#include "pcsc/pcsc.h"
#include "sim/rf/card_field.h"
#include "sim/rf/qantor_card.h"

#include <gtest/gtest.h>

#include <map>

namespace
{

using namespace host_client;

class PassThroughTest : public HostClientTest
{
  protected:
    bool ChipSawAck() const
    {
        for (const sim::HostWrite& write : reader_->Chip().HostWrites())
        {
            if (write.kind == sim::HostWriteKind::Ack)
                return true;
        }
        return false;
    }
};

TEST_F(PassThroughTest, WrittenFramesByKind)
{
    Bytes badChecksum = NormalFrame({RWCMD_IDENTIFY, 0, 0});
    badChecksum[badChecksum.size() - 2] ^= 0x01;
    Bytes extended(CHIP_EXTENDED_FRAME_MAX_SIZE);
    uint32_t extendedLength = 0;
    const uint8_t version[] = {CHIPCMD_GET_FIRMWARE_VERSION};
    ASSERT_TRUE(CHIP_BuildExtendedFrame(version, 1, extended.data(), uint32_t(extended.size()), &extendedLength));
    extended.resize(extendedLength);

    struct Case
    {
        const char* name;
        Bytes bytes;
        uint32_t error;
        bool errorAnswer; // else nothing to read
        bool ackToChip;
    };
    const Case cases[] = {
        {"acknowledgement", Ack(), RW_ERROR_NONE, false, true},
        {"negative acknowledgement", Bytes(std::begin(CHIP_NACK_FRAME), std::end(CHIP_NACK_FRAME)), RW_ERROR_NONE,
         false, false},
        {"extended frame", extended, RW_ERROR_MALFORMED_FRAME, true, false},
        {"bad data checksum", badChecksum, RW_ERROR_CHECKSUM, true, false},
        {"error frame", Bytes(std::begin(CHIP_ERROR_FRAME), std::end(CHIP_ERROR_FRAME)), RW_ERROR_UNKNOWN_COMMAND, true,
         false},
        {"not a frame", {0x01, 0x02, 0x03}, RW_ERROR_MALFORMED_FRAME, true, false},
    };
    for (const Case& c : cases)
    {
        // An answer left unread is dropped by the next write, whatever that write is.
        ASSERT_EQ(app::Write(handle_, NormalFrame({RWCMD_IDENTIFY, 0, 0})).error, kOk);
        reader_->Chip().ClearRecord();
        const Reply reply = WriteRaw(handle_, c.bytes);
        EXPECT_EQ(reply.writeError, kOk) << c.name;
        EXPECT_EQ(reply.lastError, c.error) << c.name;
        EXPECT_EQ(reply.raw, c.errorAnswer ? ErrorAnswer() : Bytes{}) << c.name;
        EXPECT_EQ(ChipSawAck(), c.ackToChip) << c.name;
        EXPECT_TRUE(reader_->Chip().ReceivedCommands().empty()) << c.name << ": no chip command is passed through";
    }
}

TEST_F(PassThroughTest, ReadsTakeTheAnswerInPieces)
{
    ASSERT_EQ(app::Write(handle_, NormalFrame({RWCMD_IDENTIFY, 0, 0})).error, kOk);
    Bytes whole;
    const std::pair<uint32_t, uint32_t> reads[] = {{4, 4}, {10, 10}, {100, 18}, {10, 0}};
    for (const auto& [size, expected] : reads)
    {
        const app::TransferResult read = app::Read(handle_, size);
        ASSERT_TRUE(read.ok) << "read of " << size;
        EXPECT_EQ(read.transferred, expected) << "read of " << size;
        whole.insert(whole.end(), read.data.begin(), read.data.end());
    }
    ASSERT_EQ(whole.size(), CHIP_ACK_FRAME_SIZE + CHIP_FRAME_OVERHEAD + RW_IDENTIFY_ANSWER);
    EXPECT_EQ(Slice(whole, 0, CHIP_ACK_FRAME_SIZE), Ack());
    EXPECT_EQ(Slice(whole, CHIP_ACK_FRAME_SIZE + CHIP_FRAME_DATA_OFFSET, 9), Cat({{0x01}, DeviceId()}));
}

// Reads take no turn at the reader: reads at once on one handle, and a read beside the handle's own write, share
// the answer queue under one lock, so each answer byte is delivered once (the thread sanitizer sees the rest).
TEST_F(PassThroughTest, ReadsAtOnceDeliverEachAnswerByteOnce)
{
    constexpr uint32_t kAnswer = CHIP_ACK_FRAME_SIZE + CHIP_FRAME_OVERHEAD + RW_IDENTIFY_ANSWER;
    const Bytes identify = NormalFrame({RWCMD_IDENTIFY, 0, 0});
    for (int round = 0; round < 8; ++round)
    {
        ASSERT_EQ(app::Write(handle_, identify).error, kOk);
        const bool withWrite = round % 2 == 1;
        uint32_t taken[2] = {};
        bool failed[3] = {}; // by thread
        std::vector<machine::ThreadObject*> threads;
        for (int i = 0; i < 2; ++i)
        {
            threads.push_back(machine::StartThread(machine::CurrentProcess(), "reader", [&, i] {
                for (;;)
                {
                    const app::TransferResult read = app::Read(handle_, 3);
                    failed[i] |= !read.ok || read.transferred > 3;
                    if (!read.ok || read.transferred == 0)
                        return;
                    taken[i] += read.transferred;
                }
            }));
        }
        if (withWrite)
            threads.push_back(machine::StartThread(machine::CurrentProcess(), "writer",
                                                   [&] { failed[2] = app::Write(handle_, identify).error != kOk; }));
        for (machine::ThreadObject* thread : threads)
        {
            machine::JoinThread(thread);
            machine::ReleaseThread(thread);
        }
        const uint32_t rest = app::Read(handle_, kAnswer).transferred;
        EXPECT_FALSE(failed[0] || failed[1] || failed[2]) << "round " << round;
        if (withWrite)
            EXPECT_LE(taken[0] + taken[1] + rest, 2 * kAnswer) << "round " << round;
        else
            EXPECT_EQ(taken[0] + taken[1] + rest, kAnswer) << "round " << round;
    }
}

TEST_F(PassThroughTest, CardLostMarkFailsOneCardCommand)
{
    OpenSession();
    PCSC_SetClientsCardLost(context_, 1);
    card_->ClearFrames();

    EXPECT_TRUE(Session(RWCMD_GET_STATUS, {1, 8, 0, 0, 0, 0, 0, 0, 0, 0}).data) << "not a card command";
    const int64_t start = machine::Now();
    const Reply lost = Session(RWCMD_REQUEST_RESPONSE, card_->idm);
    EXPECT_EQ(lost.lastError, RW_ERROR_TIMEOUT);
    EXPECT_EQ(lost.raw, ErrorAnswer());
    EXPECT_GE(machine::Now() - start, Ms(1000)) << "the write waits out the command's time-out";
    EXPECT_TRUE(card_->Frames().empty()) << "the card is not asked";

    const Reply next = Session(RWCMD_REQUEST_RESPONSE, card_->idm);
    EXPECT_TRUE(next.data) << "the mark is spent: error " << next.lastError;
    EXPECT_EQ(card_->Frames().size(), 1u);
}

TEST_F(PassThroughTest, RepeatedCardCommands)
{
    OpenSession();
    struct Case
    {
        const char* name;
        uint16_t timeoutUnits; // per try, 0.1 ms
        uint16_t tries;
        bool silent;
        size_t expectTries; // 0: check only that tries stopped short of what was asked
        uint16_t chipUnits; // the card time-out of each try
        int64_t minMs;
        int64_t maxMs;
    };
    const Case cases[] = {
        {"defaults", 0, 0, false, 1, 10000, 0, 100},
        {"answered at once", 500, 3, false, 1, 500, 0, 100},
        {"three silent tries", 100, 3, true, 3, 100, 30, 100},
        {"tries from the exchange time-out", 500, 0, true, 20, 500, 1000, 1100},
        {"per-try time-out under 1 ms", 5, 2, true, 2, 10, 2, 50},
        {"bounded by the longest exchange time-out", 60000, 100, true, 0, 60000, 30000, 34000},
    };
    for (const Case& c : cases)
    {
        card_->SetFault(c.silent ? QantorCard::Fault::Silent : QantorCard::Fault::None);
        card_->ClearFrames();
        reader_->Chip().ClearRecord();
        const int64_t start = machine::Now();
        const Bytes head = {uint8_t(c.timeoutUnits >> 8), uint8_t(c.timeoutUnits), uint8_t(c.tries >> 8),
                            uint8_t(c.tries)};
        const Reply reply = Session(RWCMD_CARD_COMMAND, Cat({head, {10, RW_CARD_REQUEST_RESPONSE}, card_->idm}));
        const int64_t took = machine::Now() - start;
        EXPECT_EQ(reply.lastError, c.silent ? RW_ERROR_TIMEOUT : RW_ERROR_NONE) << c.name;
        const size_t tries = card_->Frames().size();
        if (c.expectTries != 0)
            EXPECT_EQ(tries, c.expectTries) << c.name;
        else
            EXPECT_LT(tries, c.tries) << c.name;
        for (const sim::ReceivedCommand& sent : ChipCommands(CHIPCMD_RF_COMMUNICATE))
            EXPECT_EQ(sent.parameters[0] | sent.parameters[1] << 8, c.chipUnits) << c.name;
        EXPECT_GE(took, Ms(c.minMs)) << c.name;
        EXPECT_LE(took, Ms(c.maxMs)) << c.name;
    }
}

TEST_F(PassThroughTest, QantorRateSwitch)
{
    OpenSession();
    struct Case
    {
        const char* name;
        uint8_t optionFlag;
        std::optional<Bytes> requestData;
        uint8_t pmmByte1;
        uint8_t rate;
    };
    const Case cases[] = {
        {"announced and allowed", 1, Bytes{0x00, 0x82}, 0x01, 3},
        {"not allowed", 0, Bytes{0x00, 0x82}, 0x01, 2},
        {"PMm takes it away", 1, Bytes{0x00, 0x82}, 11, 2},
        {"half announced", 1, Bytes{0x00, 0x80}, 0x01, 2},
        {"no request data", 1, std::nullopt, 0x01, 2},
        {"announced again", 1, Bytes{0x00, 0x83}, 0x01, 3},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(Session(RWCMD_SET_OPTION, {2, 1, c.optionFlag}).data) << c.name;
        card_->requestData = c.requestData;
        card_->pmm[1] = c.pmmByte1;
        const Reply polled = Session(RWCMD_POLLING, {0xFF, 0xFF, 0x00});
        ASSERT_TRUE(polled.data) << c.name << ": error " << polled.lastError;
        EXPECT_EQ(polled.data->size(), RW_POLLING_ANSWER) << c.name << ": request data is not passed on";
        const Reply status = Session(RWCMD_GET_STATUS, {1, 8, 0, 0, 0, 0, 0, 0, 0, 0});
        ASSERT_TRUE(status.data) << c.name;
        EXPECT_EQ(status.data->back(), c.rate == 3 ? RW_STATUS_RATE_424 : RW_STATUS_RATE_212) << c.name;
        EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), c.rate) << c.name;
        EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_RX_RATE), c.rate) << c.name;
        ASSERT_TRUE(Session(RWCMD_REQUEST_RESPONSE, card_->idm).data) << c.name;
        EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), c.rate) << c.name << ": card commands keep the rate";
    }
}

TEST_F(PassThroughTest, LowerDriverFaults)
{
    struct Case
    {
        const char* name;
        sim::UsbCall call;
        sim::UsbFault fault;
        uint32_t writeError;
        uint32_t error;
    };
    const Case cases[] = {
        {"link time-out on the time-out control", sim::UsbCall::Control(LOWER_IOCTL_SET_TIMEOUT),
         sim::UsbFault::Fail(STATUS_LINK_TIMEOUT), kNotReady, RW_ERROR_NONE},
        {"protocol error on the time-out control", sim::UsbCall::Control(LOWER_IOCTL_SET_TIMEOUT),
         sim::UsbFault::Fail(STATUS_DEVICE_PROTOCOL_ERROR), kNotReady, RW_ERROR_NONE},
        {"link time-out on the frame write", sim::UsbCall::Write(), sim::UsbFault::Fail(STATUS_LINK_TIMEOUT), kOk,
         RW_ERROR_TIMEOUT},
        {"protocol error on the frame write", sim::UsbCall::Write(), sim::UsbFault::Fail(STATUS_DEVICE_PROTOCOL_ERROR),
         kOk, RW_ERROR_CHIP_ERROR},
        {"silent read", sim::UsbCall::Read(), sim::UsbFault::Silence(), kOk, RW_ERROR_TIMEOUT},
    };
    for (const Case& c : cases)
    {
        reader_->InjectFault(c.call, c.fault);
        const Reply reply = Host({RWCMD_IDENTIFY, 0, 0});
        reader_->ClearFaults();
        EXPECT_EQ(reply.writeError, c.writeError) << c.name;
        if (c.writeError == kOk)
        {
            EXPECT_EQ(reply.lastError, c.error) << c.name;
            EXPECT_EQ(reply.raw, ErrorAnswer()) << c.name;
        }
        else
            EXPECT_TRUE(reply.raw.empty()) << c.name << ": a failed write queues nothing";
        EXPECT_EQ(context_->power.errorLevel, 0u) << c.name;
        EXPECT_TRUE(Host({RWCMD_IDENTIFY, 0, 0}).data) << c.name << ": the next write works";
    }
}

TEST_F(PassThroughTest, AcknowledgementWaitsForItsTurn)
{
    ASSERT_EQ(app::Control(handle_, IOCTL_RW_LOCK_READER, {}, 0).error, kOk);
    reader_->Chip().ClearRecord();
    uint32_t error = ~0u;
    machine::Process* process = machine::CreateProcess("other");
    machine::ThreadObject* thread = machine::StartThread(process, "other", [&] {
        void* other = OpenHostClient();
        ASSERT_NE(other, nullptr);
        error = app::Write(other, Ack()).error;
        app::Close(other);
    });
    machine::Sleep100ns(Ms(500));
    EXPECT_FALSE(ChipSawAck()) << "another client's acknowledgement cannot cancel the owner's command";
    EXPECT_EQ(error, ~0u);
    ASSERT_EQ(app::Control(handle_, IOCTL_RW_UNLOCK_READER, {}, 0).error, kOk);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    machine::TerminateProcess(process);
    EXPECT_EQ(error, kOk);
    EXPECT_TRUE(ChipSawAck());
}

TEST_F(PassThroughTest, TwoClientsFramesNeverInterleave)
{
    constexpr int kWrites = 4;
    card_->SetFault(QantorCard::Fault::Silent); // every write makes three tries at the chip
    reader_->ClearRequests();
    std::vector<machine::Process*> processes;
    std::vector<machine::ThreadObject*> threads;
    std::vector<uint32_t> errors(2 * kWrites, ~0u);
    const Bytes id = DeviceId();
    for (int i = 0; i < 2; ++i)
    {
        processes.push_back(machine::CreateProcess("client" + std::to_string(i)));
        threads.push_back(machine::StartThread(processes.back(), "client", [this, i, &errors, &id] {
            void* handle = OpenHostClient();
            ASSERT_NE(handle, nullptr);
            const Reply challenge = Host(Cat({{RWCMD_CHALLENGE, 0, 0}, id, hostValue_}), handle);
            ASSERT_TRUE(challenge.data);
            ASSERT_TRUE(Host(Cat({{RWCMD_AUTHENTICATE, 0, 0}, id, Slice(*challenge.data, 9, 8)}), handle).data);
            for (int w = 0; w < kWrites; ++w)
            {
                const Reply reply = Host(
                    Cat({{RWCMD_CARD_COMMAND}, Tv(uint16_t(2 * w + 1)), {0, 100, 0, 3, 10, 0x04}, card_->idm}), handle);
                errors[size_t(i * kWrites + w)] = reply.lastError;
            }
            app::Close(handle);
        }));
    }
    for (machine::ThreadObject* thread : threads)
    {
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }
    for (uint32_t error : errors)
        EXPECT_EQ(error, RW_ERROR_TIMEOUT);

    // Each host write is one run of transfers at the reader: runs of one client number at most its writes.
    std::vector<PEPROCESS> runs;
    for (const sim::UsbRequestRecord& r : reader_->Requests())
    {
        if (r.kind != sim::UsbRequestKind::Write && r.kind != sim::UsbRequestKind::Read)
            continue;
        if (runs.empty() || runs.back() != r.process)
            runs.push_back(r.process);
    }
    std::map<PEPROCESS, int> runsOf;
    for (PEPROCESS process : runs)
        ++runsOf[process];
    EXPECT_GE(runsOf.size(), 2u);
    for (const auto& [process, count] : runsOf)
        EXPECT_LE(count, kWrites + 2) << "a client's write was split by another's";
    for (machine::Process* process : processes)
        machine::TerminateProcess(process);
}

// The whole way to a card of the simulated field and back: the chip settings the channel sets up must let the card
// hear and answer.
TEST_F(PassThroughTest, SessionWithACardOnTheField)
{
    sim::rf::QantorConfig config;
    config.idm = {0x01, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    auto card = std::make_shared<sim::rf::QantorCard>(config);
    card->SetPollSlot(0);
    auto field = std::make_shared<sim::rf::CardField>();
    field->Place(card);
    reader_->Chip().SetRfField(field);
    OpenSession();
    const Bytes idm(config.idm.begin(), config.idm.end());

    const Reply polled = Session(RWCMD_POLLING, {0xFF, 0xFF, 0x00});
    ASSERT_TRUE(polled.data) << "error " << polled.lastError;
    EXPECT_EQ(Slice(*polled.data, 10, 8), idm);
    EXPECT_EQ(Slice(*polled.data, 18, 8), Bytes(config.pmm.begin(), config.pmm.end()));

    const Bytes block0 = {1, 0x09, 0x10, 1, 0x80, 0x00};
    const Bytes data = Seq(16, 0x30);
    const Reply written = Session(RWCMD_WRITE_WITHOUT_ENCRYPTION, Cat({idm, block0, data}));
    ASSERT_TRUE(written.data) << "error " << written.lastError;
    EXPECT_EQ(*written.data, Cat({Head(RWCMD_WRITE_WITHOUT_ENCRYPTION), {0x00, 0x00}}));
    const Reply read = Session(RWCMD_READ_WITHOUT_ENCRYPTION, Cat({idm, block0}));
    ASSERT_TRUE(read.data) << "error " << read.lastError;
    EXPECT_EQ(*read.data, Cat({Head(RWCMD_READ_WITHOUT_ENCRYPTION), {0x00, 0x00, 0x01}, data}));

    const Reply readOnly = Session(RWCMD_WRITE_WITHOUT_ENCRYPTION, Cat({idm, {1, 0x0B, 0x10, 1, 0x80, 0x00}, data}));
    ASSERT_TRUE(readOnly.data) << "a refusal of the card is its answer: error " << readOnly.lastError;
    EXPECT_NE((*readOnly.data)[9], 0x00) << "status flag 1";

    field->Remove(card);
    EXPECT_EQ(Session(RWCMD_REQUEST_RESPONSE, idm).lastError, RW_ERROR_TIMEOUT);
}

} // namespace

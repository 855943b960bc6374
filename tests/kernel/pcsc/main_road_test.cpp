// The main road of the smart-card side, end to end: an application finds the reader through the smart-card
// service, sees an ISO-DEP card (of Type A, and of Type B) arrive, connects, exchanges APDUs with it (one answer
// longer than a frame), and sees the card leave and its connection report the removal, each within one polling
// interval.
#include "reader_state_wait.h"
#include "road_fixture.h"

#include "sim/rf/card_application.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/iso_dep_picc.h"
#include "sim/rf/type_b_card.h"

#include <winsmcrd.h>

#include "machine/machine.h"
#include "machine/pool.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

namespace scard = app::scard;
using sim::rf::Bytes;

// The ISO-DEP card of each technology, with the block protocol and the application behind it.
struct RoadCard
{
    const char* name;
    std::shared_ptr<sim::rf::Card> (*make)(std::shared_ptr<sim::rf::IsoDepPicc> picc);
    // The ATR the driver builds for it.
    Bytes (*atr)(const sim::rf::Card& card);
};

std::shared_ptr<sim::rf::Card> TypeACard(std::shared_ptr<sim::rf::IsoDepPicc> picc)
{
    sim::rf::IsoDepConfig config;
    config.picc = std::move(picc);
    return std::make_shared<sim::rf::IsoDepCard>(Bytes{0x08, 0x11, 0x22, 0x33}, config);
}

// Historical bytes from the ATS, which has none: the ATR is its head and check byte alone.
Bytes TypeAAtr(const sim::rf::Card&)
{
    return {0x3B, 0x80, 0x80, 0x01, 0x01};
}

std::shared_ptr<sim::rf::Card> TypeBCard(std::shared_ptr<sim::rf::IsoDepPicc> picc)
{
    sim::rf::TypeBConfig config;
    config.applicationData = {0xA1, 0xA2, 0xA3, 0xA4};
    config.mbli = 2;
    config.picc = std::move(picc);
    return std::make_shared<sim::rf::TypeBCard>(config);
}

// The head of a Type B card's ATR, eight historical bytes announced.
constexpr uint8_t kTypeBAtrHead[] = {0x3B, 0x88, 0x80, 0x01};

// The application data and protocol info of the ATQB, and the MBLI of the ATTRIB answer.
Bytes TypeBAtr(const sim::rf::Card& card)
{
    const Bytes atqb = static_cast<const sim::rf::TypeBCard&>(card).Atqb(false);
    Bytes atr(atqb.begin() + 1, atqb.end());
    std::copy(std::begin(kTypeBAtrHead), std::end(kTypeBAtrHead), atr.begin());
    atr.push_back(0x20);
    uint8_t check = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        check ^= atr[i];
    atr.push_back(check);
    return atr;
}

const RoadCard kRoadCards[] = {
    {"TypeAIsoDep", TypeACard, TypeAAtr},
    {"TypeBIsoDep", TypeBCard, TypeBAtr},
};

class MainRoadTest : public RoadTest, public testing::WithParamInterface<RoadCard>
{
  protected:
    void BeforePlug() override
    {
        application_->AddDirectory(kAid, 0x1000);
        application_->AddFile(kFile, sim::rf::Pattern(kFileSize), 0x1000);
    }

    // Beyond the interval: the card's activation on the air, and the service's own turn.
    static constexpr int64_t kSlackUnits = 200 * 10000;
    // Beyond the interval a departure also takes the failed check's own time-outs (R(NAK)s, DESELECT, the wake-up).
    static constexpr int64_t kDepartureSlackUnits = 500 * 10000;
    static constexpr uint16_t kFile = 0x1001;
    static constexpr size_t kFileSize = 1024;
    static constexpr size_t kReadLength = 256;
    const Bytes kAid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};

    std::shared_ptr<sim::rf::CardApplication> application_ = std::make_shared<sim::rf::CardApplication>();
    std::shared_ptr<sim::rf::IsoDepPicc> picc_ = std::make_shared<sim::rf::IsoDepPicc>(application_);
    std::shared_ptr<sim::rf::Card> card_ = GetParam().make(picc_);
};

TEST_P(MainRoadTest, AnApduReachesTheCardThroughTheServiceUntilTheCardLeaves)
{
    scard::Context context = 0;
    std::u16string reader;
    uint32_t state = 0;
    ASSERT_NO_FATAL_FAILURE(OpenService(&context, &reader, &state));
    EXPECT_EQ(reader.substr(0, 5), u"Narv ");
    EXPECT_EQ(reader.substr(reader.size() - 2), u" 0");

    // No card yet; then one on the field, which the next poll step reports within one polling interval.
    const int64_t pollInterval = int64_t(ReadULongNoFence(&context_->worker.pollIntervalMs)) * 10000;
    const int64_t presenceInterval = int64_t(ReadULongNoFence(&context_->worker.presenceIntervalMs)) * 10000;
    ASSERT_NE(pollInterval, 0);
    const int64_t placed = machine::Now();
    field_->Place(card_);
    state = WaitForReaderChange(context, reader, state, 5000);
    ASSERT_EQ(state & 0xFFFF, scard::kStatePresent);
    EXPECT_LE(machine::Now() - placed, pollInterval + kSlackUnits);

    scard::Card card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(
        scard::Connect(context, reader, scard::kShareShared, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
        scard::kSuccess);
    EXPECT_EQ(protocol, SCARD_PROTOCOL_T1);
    const scard::StatusResult status = scard::Status(card);
    ASSERT_EQ(status.result, scard::kSuccess);
    EXPECT_EQ(status.reader, reader);
    EXPECT_EQ(status.state, uint32_t(SCARD_SPECIFIC));
    EXPECT_EQ(status.atr, GetParam().atr(*card_));
    Bytes waitAtr;
    state = WaitForReaderChange(context, reader, state, 0, &waitAtr);
    EXPECT_EQ(state & 0xFFFF, scard::kStatePresent | scard::kStateInUse);
    EXPECT_EQ(waitAtr, status.atr);

    // SELECT by name, the file, and a READ BINARY whose answer the card sends in more than one block.
    scard::TransmitResult answer = scard::Transmit(card, protocol, sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, kAid));
    ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);
    EXPECT_EQ(answer.answer, (Bytes{0x90, 0x00}));
    EXPECT_EQ(answer.answerProtocol, SCARD_PROTOCOL_T1);
    answer = scard::Transmit(card, protocol, sim::rf::Apdu(0x00, 0xA4, 0x00, 0x0C, Bytes{0x10, 0x01}));
    EXPECT_EQ(answer.answer, (Bytes{0x90, 0x00}));
    // An exchange takes no pool block of the driver's or of the smart-card library's.
    const uint64_t driverBlocks = machine::pool::AllocationsMade(DRV_POOL_TAG);
    const uint64_t libraryBlocks = machine::pool::AllocationsMade(machine::pool::TagFromString("Smcl"));
    answer = scard::Transmit(card, protocol, sim::rf::Apdu(0x00, 0xB0, 0x00, 0x00, {}, kReadLength), 300);
    EXPECT_EQ(machine::pool::AllocationsMade(DRV_POOL_TAG), driverBlocks);
    EXPECT_EQ(machine::pool::AllocationsMade(machine::pool::TagFromString("Smcl")), libraryBlocks);
    ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);
    ASSERT_EQ(answer.answer.size(), kReadLength + 2);
    EXPECT_EQ(sim::rf::StatusWord(answer.answer), sim::rf::kSwOk);
    EXPECT_EQ(Bytes(answer.answer.begin(), answer.answer.end() - 2), sim::rf::Pattern(kReadLength));
    size_t chainedFromCard = 0;
    for (const Bytes& block : picc_->Record().sent)
        chainedFromCard += !block.empty() && (block[0] & 0xE0) == 0x00 && (block[0] & 0x10) != 0;
    EXPECT_GT(chainedFromCard, 0u);

    // The card leaves: the wait sees it within one interval, and the connection reports the removal.
    const int64_t taken = machine::Now();
    field_->Remove(card_);
    state = WaitForReaderChange(context, reader, state, 5000);
    EXPECT_EQ(state & 0xFFFF, scard::kStateEmpty);
    EXPECT_LE(machine::Now() - taken, presenceInterval + kDepartureSlackUnits);
    EXPECT_EQ(scard::Transmit(card, protocol, sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, kAid)).result, scard::kRemovedCard);
    EXPECT_EQ(scard::Disconnect(card, scard::kLeaveCard), scard::kSuccess);
    EXPECT_EQ(scard::ReleaseContext(context), scard::kSuccess);
}

// A receive buffer too short for a chained answer: the service asks the driver with room for any answer and tells the
// caller the length it needs; a request with the short room itself (a control call carrying the transmit) has the
// driver finish the card's chain before it says the buffer is too small. Either way the next APDU on the connection
// finds the card in step, and the card never seems to have left.
TEST_P(MainRoadTest, AnAnswerLongerThanTheReceiveBufferLeavesTheConnectionAndTheCardInStep)
{
    scard::Context context = 0;
    std::u16string reader;
    ASSERT_NO_FATAL_FAILURE(OpenService(&context, &reader));
    field_->Place(card_);
    uint32_t state = WaitForReaderChange(context, reader, scard::kStateEmpty, 5000);
    ASSERT_EQ(state & 0xFFFF, scard::kStatePresent);
    scard::Card card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(
        scard::Connect(context, reader, scard::kShareShared, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
        scard::kSuccess);
    state = WaitForReaderChange(context, reader, scard::kStateUnaware, 0);
    const Bytes select = sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, kAid);
    const Bytes selectFile = sim::rf::Apdu(0x00, 0xA4, 0x00, 0x0C, Bytes{0x10, 0x01});
    const Bytes readAll = sim::rf::Apdu(0x00, 0xB0, 0x00, 0x00, {}, kFileSize);
    ASSERT_EQ(scard::Transmit(card, protocol, select).result, scard::kSuccess);
    ASSERT_EQ(scard::Transmit(card, protocol, selectFile).result, scard::kSuccess);

    constexpr uint32_t kShortRoom = 258;
    EXPECT_EQ(scard::Transmit(card, protocol, readAll, kShortRoom).result, scard::kInsufficientBuffer);
    scard::TransmitResult answer = scard::Transmit(card, protocol, readAll, kFileSize + 2);
    ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);
    EXPECT_EQ(Bytes(answer.answer.begin(), answer.answer.end() - 2), sim::rf::Pattern(kFileSize));

    const SCARD_IO_REQUEST header = {protocol, sizeof(SCARD_IO_REQUEST)};
    Bytes request(sizeof header + readAll.size());
    std::memcpy(request.data(), &header, sizeof header);
    std::copy(readAll.begin(), readAll.end(), request.begin() + sizeof header);
    Bytes reply;
    EXPECT_EQ(scard::Control(card, IOCTL_SMARTCARD_TRANSMIT, request, sizeof header + kShortRoom, &reply),
              scard::kInsufficientBuffer);
    answer = scard::Transmit(card, protocol, select);
    ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);
    EXPECT_EQ(answer.answer, (Bytes{0x90, 0x00}));

    // The card stayed on the reader all along.
    std::vector<scard::ReaderState> states(1);
    states[0].reader = reader;
    states[0].currentState = state;
    EXPECT_EQ(scard::GetStatusChange(context, 0, states), scard::kTimeout);
    EXPECT_EQ(scard::Disconnect(card, scard::kLeaveCard), scard::kSuccess);
    EXPECT_EQ(scard::ReleaseContext(context), scard::kSuccess);
}

// The service runs from the machine's start and follows the reader from its arrival: a card put on the reader before
// any application runs is present, with its ATR, at a program's first call, and it connects at once.
TEST_P(MainRoadTest, ACardOnTheReaderBeforeAnyProgramRunsIsPresentAtTheFirstCall)
{
    field_->Place(card_);
    const int64_t pollInterval = int64_t(ReadULongNoFence(&context_->worker.pollIntervalMs)) * 10000;
    machine::Sleep100ns(pollInterval + kSlackUnits);

    scard::Context context = 0;
    std::u16string reader;
    ASSERT_NO_FATAL_FAILURE(OpenService(&context, &reader));
    std::vector<scard::ReaderState> states(1);
    states[0].reader = reader;
    ASSERT_EQ(scard::GetStatusChange(context, 0, states), scard::kSuccess);
    EXPECT_EQ(states[0].eventState & 0xFFFF, scard::kStatePresent | scard::kStateChanged);
    EXPECT_EQ(states[0].atr, GetParam().atr(*card_));
    scard::Card card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(
        scard::Connect(context, reader, scard::kShareShared, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
        scard::kSuccess);
    EXPECT_EQ(scard::Transmit(card, protocol, sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, kAid)).answer,
              (Bytes{0x90, 0x00}));
    EXPECT_EQ(scard::Disconnect(card, scard::kLeaveCard), scard::kSuccess);
    EXPECT_EQ(scard::ReleaseContext(context), scard::kSuccess);
}

// A reset or an unpower, at reconnect or at disconnect, reaches the card: it is deactivated and activated again
// (which takes its time on the air), and the application's session is gone (the DF chosen before is no longer
// current, so its file is not found from the MF). Leaving the card keeps the session.
TEST_P(MainRoadTest, AResetOrAnUnpowerEndsTheCardsSessionAndLeavingTheCardKeepsIt)
{
    enum class Path
    {
        Reconnect,
        DisconnectAndConnect,
    };
    struct Case
    {
        const char* what;
        Path path;
        uint32_t disposition;
        bool resets;
    };
    const Case cases[] = {
        {.what = "reconnect, leave", .path = Path::Reconnect, .disposition = scard::kLeaveCard, .resets = false},
        {.what = "reconnect, reset",
         .path = Path::Reconnect,
         .disposition = scard::kResetCardDisposition,
         .resets = true},
        {.what = "reconnect, unpower", .path = Path::Reconnect, .disposition = scard::kUnpowerCard, .resets = true},
        {.what = "disconnect, reset",
         .path = Path::DisconnectAndConnect,
         .disposition = scard::kResetCardDisposition,
         .resets = true},
        {.what = "disconnect, unpower",
         .path = Path::DisconnectAndConnect,
         .disposition = scard::kUnpowerCard,
         .resets = true},
    };
    scard::Context context = 0;
    std::u16string reader;
    ASSERT_NO_FATAL_FAILURE(OpenService(&context, &reader));
    field_->Place(card_);
    ASSERT_EQ(WaitForReaderChange(context, reader, scard::kStateEmpty, 5000) & 0xFFFF, scard::kStatePresent);
    constexpr uint32_t kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    const Bytes selectDf = sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, kAid);
    const Bytes selectFile = sim::rf::Apdu(0x00, 0xA4, 0x00, 0x0C, Bytes{0x10, 0x01});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        scard::Card card = 0;
        uint32_t protocol = 0;
        ASSERT_EQ(scard::Connect(context, reader, scard::kShareShared, kProtocols, &card, &protocol),
                  scard::kSuccess);
        ASSERT_EQ(scard::Transmit(card, protocol, selectDf).answer, (Bytes{0x90, 0x00}));
        ASSERT_EQ(scard::Transmit(card, protocol, selectFile).answer, (Bytes{0x90, 0x00}));
        const sim::rf::PiccRecord before = picc_->Record();
        const int64_t start = machine::Now();
        if (c.path == Path::Reconnect)
        {
            ASSERT_EQ(scard::Reconnect(card, scard::kShareShared, kProtocols, c.disposition, &protocol),
                      scard::kSuccess);
        }
        else
        {
            ASSERT_EQ(scard::Disconnect(card, c.disposition), scard::kSuccess);
            ASSERT_EQ(scard::Connect(context, reader, scard::kShareShared, kProtocols, &card, &protocol),
                      scard::kSuccess);
        }
        const int64_t took = machine::Now() - start;
        const sim::rf::PiccRecord after = picc_->Record();
        const uint16_t expected = c.resets ? sim::rf::kSwNotFound : sim::rf::kSwOk;
        EXPECT_EQ(sim::rf::StatusWord(scard::Transmit(card, protocol, selectFile).answer), expected);
        if (c.resets)
        {
            EXPECT_GT(after.deactivations, before.deactivations);
            EXPECT_GT(after.activations, before.activations);
            EXPECT_GT(took, 0) << "a reset on the air takes its time";
        }
        else
        {
            EXPECT_EQ(after.activations, before.activations);
        }
        EXPECT_EQ(scard::Disconnect(card, scard::kLeaveCard), scard::kSuccess);
    }
    EXPECT_EQ(scard::ReleaseContext(context), scard::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(Cards, MainRoadTest, testing::ValuesIn(kRoadCards),
                         [](const testing::TestParamInfo<RoadCard>& param) { return std::string(param.param.name); });

} // namespace

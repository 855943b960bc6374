// The ISO-DEP card's block protocol and its card application: block rules straight on the engine, chaining at the
// frame size limits, waiting-time extensions, DESELECT and the faults through the reader chip and the field, and the
// file system's commands.
#include "rf_test_harness.h"

#include "sim/rf/card_application.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/iso_dep_picc.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace sim::rf;
using rftest::Reply;
using rftest::RfHarness;

const Bytes kUid = {0x08, 0x21, 0x22, 0x23};
const Bytes kAid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
constexpr uint16_t kDf = 0x1000;
constexpr uint16_t kEf = 0x1001;
// FSCI 8 (256), TA, TB FWI 7, TC with CID and NAD.
const Bytes kAtsCidNad = {0x05, 0x78, 0x80, 0x70, 0x03};
const Bytes kAtsDefault = {0x05, 0x78, 0x80, 0x70, 0x02};
// FSCI 2 (32), TC without CID.
const Bytes kAtsSmall = {0x05, 0x72, 0x80, 0x70, 0x00};

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Echo(const Bytes& data)
{
    return Apdu(kClaProprietary, kInsEcho, 0, 0, data);
}

Bytes FileContents()
{
    Bytes data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

std::shared_ptr<CardApplication> MakeApplication()
{
    auto app = std::make_shared<CardApplication>();
    app->AddDirectory(kAid, kDf);
    app->AddFile(kEf, FileContents(), kDf, 0x01);
    app->AddFile(0x1002, Bytes{0x11, 0x22, 0x33}, kDf, 0x02);
    app->AddFile(0x2F00, Bytes{0x61, 0x00});
    app->AddDirectory({}, 0x2000);
    app->AddFile(0x2001, Bytes{0xAB}, 0x2000);
    return app;
}

// The engine on its own, activated as if by RATS with `param` and answered with `ats`.
struct Engine
{
    explicit Engine(Bytes ats = kAtsDefault, uint8_t param = 0x80, PiccConfig config = {})
        : picc(std::make_shared<CardApplication>(), config)
    {
        picc.Activate(Bytes{0xE0, param}, ats);
    }

    std::optional<Bytes> Block(const Bytes& block)
    {
        auto answer = picc.Receive(block);
        return answer ? std::optional(answer->block) : std::nullopt;
    }

    IsoDepPicc picc;
};

struct BlockStep
{
    Bytes in;
    std::optional<Bytes> out;
};

struct BlockRuleCase
{
    std::string name;
    Bytes ats;
    uint8_t param;
    std::vector<BlockStep> steps;
};

class RfPiccBlockRules : public testing::TestWithParam<BlockRuleCase>
{
};

TEST_P(RfPiccBlockRules, AnswersEachBlockByTheCardsRules)
{
    const BlockRuleCase& c = GetParam();
    Engine engine(c.ats, c.param);
    for (size_t i = 0; i < c.steps.size(); ++i)
        EXPECT_EQ(engine.Block(c.steps[i].in), c.steps[i].out) << "step " << i;
}

// Echo of 01 02: 80 5E 00 00 02 01 02; the answer 01 02 90 00.
const Bytes kEcho = {0x80, 0x5E, 0x00, 0x00, 0x02, 0x01, 0x02};
const Bytes kEchoed = {0x01, 0x02, 0x90, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Blocks, RfPiccBlockRules,
    testing::Values(
        BlockRuleCase{"BothBlockNumbers",
                      kAtsDefault,
                      0x80,
                      {{Concat({0x02}, kEcho), Concat({0x02}, kEchoed)},
                       {Concat({0x03}, kEcho), Concat({0x03}, kEchoed)},
                       {Concat({0x02}, kEcho), Concat({0x02}, kEchoed)}}},
        BlockRuleCase{"OwnNumberRepeatsTheLastBlock",
                      kAtsDefault,
                      0x80,
                      {{Concat({0x02}, kEcho), Concat({0x02}, kEchoed)},
                       {{0xB2}, Concat({0x02}, kEchoed)},
                       {{0xA2}, Concat({0x02}, kEchoed)}}},
        BlockRuleCase{"OtherNumberNakIsAcknowledged",
                      kAtsDefault,
                      0x80,
                      {{{0xB2}, Bytes{0xA3}},
                       {Concat({0x02}, kEcho), Concat({0x02}, kEchoed)},
                       {{0xB3}, Bytes{0xA2}},
                       // An R(ACK) of the other number outside a chain asks for nothing.
                       {{0xA3}, std::nullopt}}},
        BlockRuleCase{"ChainedCommandIsAcknowledgedBlockByBlock",
                      kAtsDefault,
                      0x80,
                      {{{0x12, 0x80, 0x5E, 0x00}, Bytes{0xA2}},
                       {{0x13, 0x00, 0x02}, Bytes{0xA3}},
                       // A lost R(ACK): the repeat request gets it again.
                       {{0xB3}, Bytes{0xA3}},
                       {{0x02, 0x01, 0x02}, Concat({0x02}, kEchoed)}}},
        BlockRuleCase{"CidAnsweredWithTheCid",
                      kAtsDefault,
                      0x83,
                      {{Concat({0x0A, 0x03}, kEcho), Concat({0x0A, 0x03}, kEchoed)},
                       {{0xBB, 0x03}, Bytes{0xAA, 0x03}},
                       // Another CID, and none at all, are for other cards.
                       {Concat({0x0B, 0x04}, kEcho), std::nullopt},
                       {Concat({0x03}, kEcho), std::nullopt}}},
        BlockRuleCase{"CidNotInTheAts",
                      kAtsSmall,
                      0x80,
                      {{Concat({0x0A, 0x00}, kEcho), std::nullopt}, {Concat({0x02}, kEcho), Concat({0x02}, kEchoed)}}},
        // The CID a RATS gives a card that offers none is not its own: blocks without one are still its blocks.
        BlockRuleCase{"CidNotInTheAtsGivenOneByRats",
                      kAtsSmall,
                      0x82,
                      {{Concat({0x02}, kEcho), Concat({0x02}, kEchoed)},
                       {Concat({0x0B, 0x02}, kEcho), std::nullopt},
                       {Concat({0x03}, kEcho), Concat({0x03}, kEchoed)}}},
        // A card given CID 0 answers blocks with CID 0 and blocks without a CID, each in kind; other CIDs are not
        // its own.
        BlockRuleCase{"CidZeroAnswersBlocksWithAndWithoutIt",
                      kAtsDefault,
                      0x80,
                      {{Concat({0x0A, 0x00}, kEcho), Concat({0x0A, 0x00}, kEchoed)},
                       {Concat({0x03}, kEcho), Concat({0x03}, kEchoed)},
                       {Concat({0x0A, 0x02}, kEcho), std::nullopt}}},
        BlockRuleCase{"NadSwappedOnTheAnswer",
                      kAtsCidNad,
                      0x80,
                      {{Concat({0x06, 0x12}, kEcho), Concat({0x06, 0x21}, kEchoed)},
                       {Concat({0x03}, kEcho), Concat({0x03}, kEchoed)}}},
        BlockRuleCase{"NadNotInTheAts", kAtsDefault, 0x80, {{Concat({0x06, 0x12}, kEcho), std::nullopt}}},
        // TL 3 ends the ATS after TA: the TC behind it is not the card's, so no NAD and the default CID support.
        BlockRuleCase{"InterfaceBytesBeyondTheAtsLength",
                      {0x03, 0x78, 0x80, 0x70, 0x03},
                      0x80,
                      {{Concat({0x06, 0x12}, kEcho), std::nullopt},
                       {Concat({0x0A, 0x00}, kEcho), Concat({0x0A, 0x00}, kEchoed)}}},
        BlockRuleCase{"InvalidBlocksIgnored",
                      kAtsDefault,
                      0x80,
                      {{{0x22, 0x00}, std::nullopt},
                       {{0xA6}, std::nullopt},
                       {{0xE2}, std::nullopt},
                       // An S(WTX) response the card never asked for.
                       {{0xF2, 0x01}, std::nullopt},
                       {Concat({0x02}, kEcho), Concat({0x02}, kEchoed)}}}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(RfPiccEngine, TakesBlocksUpToItsFscOnly)
{
    // FSC 32: a block of 30 bytes plus its CRC is the largest.
    Engine engine(kAtsSmall);
    const Bytes fits = Concat({0x02}, Concat({0x80, 0x5E, 0x00}, Bytes(26, 0x44)));
    ASSERT_EQ(fits.size(), 30u);
    EXPECT_EQ(engine.Block(Concat(fits, {0x44})), std::nullopt);
    EXPECT_TRUE(engine.Block(fits));
}

TEST(RfPiccEngine, IgnoresAnIBlockWhileItChains)
{
    Engine engine(kAtsDefault, 0x00); // FSD 16: 13 INF bytes a block
    auto first = engine.Block(Concat({0x02}, Apdu(kClaProprietary, kInsAnswerOfLength, 0, 40)));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 0x12);
    EXPECT_EQ(engine.Block(Concat({0x03}, kEcho)), std::nullopt);
    EXPECT_EQ(engine.Block({0xA3}).value_or(Bytes{}).at(0), 0x13);
}

// The card over the field, with a reader side that knows just enough ISO-DEP.
class RfPicc : public testing::Test
{
  protected:
    void Place(PiccConfig protocol = {}, Bytes ats = kAtsDefault)
    {
        app_ = MakeApplication();
        card_ = MakeIsoDepCard(kUid, app_, protocol, std::move(ats));
        reader_.field->Place(card_);
    }

    // WUPA, SELECT, RATS; the ATS.
    Bytes Activate(uint8_t param = 0x80)
    {
        EXPECT_EQ(reader_.WakeSelect(kUid), 0x20);
        const Reply ats = reader_.Exchange({0xE0, param}, {}, 100);
        EXPECT_EQ(ats.status, 0u);
        cid_ = param & 0x0F;
        number_ = 0;
        return ats.data;
    }

    // 200 ms: above the FWT of FWI 7 and the air time of a 1 KB block.
    Reply Block(const Bytes& block, uint16_t timeout = 2000) { return reader_.Exchange(block, {}, timeout); }

    Bytes Header(uint8_t pcb) const { return withCid_ ? Bytes{static_cast<uint8_t>(pcb | 0x08), cid_} : Bytes{pcb}; }

    // An APDU the way a reader sends it: chained at `fsc` bytes a block, the answer's chain acknowledged; every
    // block the card sends is noted.
    Bytes Transceive(const Bytes& apdu, size_t fsc = 256)
    {
        const size_t inf = fsc - 2 - Header(0).size();
        size_t sent = 0;
        Reply reply;
        while (true)
        {
            const size_t piece = std::min(inf, apdu.size() - sent);
            const bool more = sent + piece < apdu.size();
            Bytes block = Header(static_cast<uint8_t>(0x02 | number_ | (more ? 0x10 : 0)));
            block.insert(block.end(), apdu.begin() + static_cast<std::ptrdiff_t>(sent),
                         apdu.begin() + static_cast<std::ptrdiff_t>(sent + piece));
            EXPECT_LE(block.size() + 2, fsc);
            sent += piece;
            reply = Block(block);
            EXPECT_EQ(reply.status, 0u);
            cardBlocks_.push_back(reply.data);
            if (!more)
                break;
            EXPECT_EQ(reply.data, Header(static_cast<uint8_t>(0xA2 | number_)));
            number_ ^= 1;
        }
        Bytes answer;
        while (true)
        {
            const size_t header = Header(0).size();
            if (reply.data.size() < header || (reply.data[0] & 0xEF) != (Header(0x02 | number_)[0]))
            {
                ADD_FAILURE() << "not the I-block expected";
                return answer;
            }
            answer.insert(answer.end(), reply.data.begin() + static_cast<std::ptrdiff_t>(header), reply.data.end());
            number_ ^= 1;
            if ((reply.data[0] & 0x10) == 0)
                return answer;
            reply = Block(Header(static_cast<uint8_t>(0xA2 | number_)));
            EXPECT_EQ(reply.status, 0u);
            cardBlocks_.push_back(reply.data);
        }
    }

    RfHarness reader_;
    std::shared_ptr<CardApplication> app_;
    std::shared_ptr<IsoDepCard> card_;
    bool withCid_ = false;
    uint8_t cid_ = 0;
    uint8_t number_ = 0;
    std::vector<Bytes> cardBlocks_;
};

struct ChainCase
{
    std::string name;
    uint8_t param;
    bool cid = false;
    // The reader's FSD from the param, and the FSC the card announces.
    size_t fsd;
    Bytes ats;
    size_t fsc;
};

class RfPiccChaining : public RfPicc, public testing::WithParamInterface<ChainCase>
{
};

TEST_P(RfPiccChaining, KiloByteBothWaysAtTheFrameSizeLimits)
{
    const ChainCase& c = GetParam();
    Place({}, c.ats);
    Activate(c.param);
    withCid_ = c.cid;
    EXPECT_EQ(StatusWord(Transceive(Apdu(0x00, 0xA4, 0x04, 0x00, kAid), c.fsc)), kSwOk);
    EXPECT_EQ(StatusWord(Transceive(Apdu(0x00, 0xA4, 0x02, 0x0C, Bytes{0x10, 0x01}), c.fsc)), kSwOk);

    Bytes update(1024);
    for (size_t i = 0; i < update.size(); ++i)
        update[i] = static_cast<uint8_t>(0xFF - i);
    const Bytes command = Apdu(0x00, 0xD6, 0x00, 0x00, update);
    cardBlocks_.clear();
    EXPECT_EQ(Transceive(command, c.fsc), (Bytes{0x90, 0x00}));
    EXPECT_EQ(app_->File(kEf, kDf), update);
    // Every block of the command was as large as the card takes (FSC less PCB, CID and CRC), and each was taken.
    const size_t inf = c.fsc - 3 - (c.cid ? 1 : 0);
    EXPECT_EQ(cardBlocks_.size(), (command.size() + inf - 1) / inf);

    cardBlocks_.clear();
    const Bytes read = Transceive(Apdu(0x00, 0xB0, 0x00, 0x00, {}, 1024), c.fsc);
    EXPECT_EQ(read, Concat(update, {0x90, 0x00}));
    ASSERT_GT(cardBlocks_.size(), 1u);
    for (size_t i = 0; i + 1 < cardBlocks_.size(); ++i)
        EXPECT_EQ(cardBlocks_[i].size() + 2, c.fsd) << "block " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RfPiccChaining,
    testing::Values(
        ChainCase{.name = "Fsd256Fsc256", .param = 0x80, .fsd = 256, .ats = kAtsDefault, .fsc = 256},
        ChainCase{.name = "Fsd256Fsc256Cid", .param = 0x85, .cid = true, .fsd = 256, .ats = kAtsDefault, .fsc = 256},
        ChainCase{.name = "Fsd32Fsc32", .param = 0x20, .fsd = 32, .ats = kAtsSmall, .fsc = 32},
        ChainCase{.name = "Fsd16Fsc256Cid", .param = 0x01, .cid = true, .fsd = 16, .ats = kAtsDefault, .fsc = 256},
        ChainCase{.name = "Fsd128Fsc32", .param = 0x70, .fsd = 128, .ats = kAtsSmall, .fsc = 32}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(RfPicc, AnswersOfAnyLength)
{
    Place();
    Activate();
    for (const size_t length : {size_t{0}, size_t{1}, size_t{251}, size_t{252}, size_t{253}, size_t{4000}})
        EXPECT_EQ(Transceive(Apdu(kClaProprietary, kInsAnswerOfLength, static_cast<uint8_t>(length >> 8),
                                  static_cast<uint8_t>(length))),
                  Concat(Pattern(length), {0x90, 0x00}))
            << length;
}

struct WtxCase
{
    uint8_t multiplier;
    unsigned requests;
};

class RfPiccWtx : public RfPicc, public testing::WithParamInterface<WtxCase>
{
};

TEST_P(RfPiccWtx, AsksForTimeAndAnswersInTheExtendedTime)
{
    const WtxCase& c = GetParam();
    PiccConfig protocol;
    protocol.wtxRequests = c.requests;
    protocol.wtxMultiplier = c.multiplier;
    Place(protocol);
    Activate();
    Reply reply = Block(Concat({0x02}, kEcho));
    for (unsigned i = 0; i < c.requests; ++i)
    {
        // Multipliers out of range go out as they are, for the reader to refuse.
        ASSERT_EQ(reply.data, (Bytes{0xF2, c.multiplier})) << i;
        // A lost request comes again; an I-block is not what the card waits for.
        EXPECT_EQ(Block({0xB2}).data, (Bytes{0xF2, c.multiplier}));
        EXPECT_TRUE(Block(Concat({0x03}, kEcho)).Silent());
        reply = Block({0xF2, c.multiplier}, 60000);
    }
    EXPECT_EQ(reply.data, Concat({0x02}, kEchoed));
    const int64_t fwt = FrameWaitingTime(7);
    if (c.requests > 0 && c.multiplier >= 2 && c.multiplier <= 59)
    {
        // Late for the plain waiting time, in time for the extended one.
        EXPECT_GT(reply.time, fwt);
        EXPECT_LT(reply.time, fwt * c.multiplier);
    }
    EXPECT_EQ(card_->Picc()->Record().wtxRequests, c.requests);
}

INSTANTIATE_TEST_SUITE_P(Multipliers, RfPiccWtx,
                         testing::Values(WtxCase{1, 1}, WtxCase{4, 2}, WtxCase{59, 1}, WtxCase{0, 1}, WtxCase{60, 1},
                                         WtxCase{1, 0}));

TEST_F(RfPicc, DeselectEndsTheProtocolAndAFreshOneStartsAtBlockOne)
{
    Place();
    Activate();
    EXPECT_EQ(StatusWord(Transceive(Apdu(0x00, 0xA4, 0x04, 0x0C, kAid))), kSwOk);
    EXPECT_EQ(Block({0xC2}).data, (Bytes{0xC2}));
    EXPECT_EQ(card_->State(), TypeAState::Halt);
    EXPECT_EQ(card_->Picc()->Record().deactivations, 1u);
    // Deselected, the card forgets its block numbers and the selected file.
    Activate();
    EXPECT_EQ(Transceive(Apdu(0x00, 0xB0, 0x81, 0x00, {}, 3)), (Bytes{0x6A, 0x82}));
    EXPECT_EQ(card_->Picc()->Record().activations, 2u);
}

struct FaultCase
{
    std::string name;
    PiccFault fault;
    // What the reader hears for the echo.
    uint32_t status = 0;
    Bytes heard;
    // What the card answers the reader's R(NAK) 0 next.
    Bytes afterNak;
};

class RfPiccFaults : public RfPicc, public testing::WithParamInterface<FaultCase>
{
};

TEST_P(RfPiccFaults, SpoilsOneAnswerAndRecovers)
{
    const FaultCase& c = GetParam();
    Place({}, kAtsCidNad);
    Activate();
    card_->Picc()->InjectFault(c.fault);
    const Reply reply = Block(Concat({0x02}, kEcho));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.data, c.heard);
    EXPECT_EQ(Block({0xB2}).data, c.afterNak);
    // An R(ACK) of the other number tells the reader its block never arrived: it sends it again.
    const uint8_t next = c.afterNak == Bytes{0xA3} ? 0x02 : 0x03;
    EXPECT_EQ(Block(Concat({next}, kEcho)).data, Concat({next}, kEchoed));
}

const Bytes kAnswer0 = Concat({0x02}, kEchoed);

Bytes Spoiled(const Bytes& block)
{
    Bytes air = WithCrcA(block);
    air.back() ^= 0x5A;
    return air;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RfPiccFaults,
    testing::Values(
        // Unheard, the block leaves the card's number at 1: the R(NAK) gets an R(ACK), and the reader sends again.
        FaultCase{
            .name = "LoseBlock", .fault = PiccFault::LoseBlock, .status = sim::kRfStatusTimeout, .afterNak = {0xA3}},
        FaultCase{.name = "LoseAnswer",
                  .fault = PiccFault::LoseAnswer,
                  .status = sim::kRfStatusTimeout,
                  .afterNak = kAnswer0},
        FaultCase{.name = "CorruptAnswer",
                  .fault = PiccFault::CorruptAnswer,
                  .status = kRfStatusCrcError,
                  .heard = Spoiled(kAnswer0),
                  .afterNak = kAnswer0},
        FaultCase{.name = "WrongCid",
                  .fault = PiccFault::WrongCid,
                  .heard = Concat({0x0A, 0x01}, kEchoed),
                  .afterNak = kAnswer0},
        FaultCase{.name = "BlockNumberOutOfTurn",
                  .fault = PiccFault::BlockNumberOutOfTurn,
                  .heard = Concat({0x03}, kEchoed),
                  .afterNak = kAnswer0},
        FaultCase{.name = "SendNak", .fault = PiccFault::SendNak, .heard = {0xB2}, .afterNak = kAnswer0},
        FaultCase{.name = "SendNad",
                  .fault = PiccFault::SendNad,
                  .heard = Concat({0x06, 0x01}, kEchoed),
                  .afterNak = kAnswer0}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(RfPicc, CardThatKeepsAskingForTime)
{
    Place();
    Activate();
    card_->Picc()->InjectFault(PiccFault::KeepWaiting, 0);
    Reply reply = Block(Concat({0x02}, kEcho));
    for (int i = 0; i < 50; ++i)
    {
        ASSERT_EQ(reply.data, (Bytes{0xF2, 0x01})) << i;
        reply = Block({0xF2, 0x01});
    }
    card_->Picc()->ClearFaults();
    EXPECT_EQ(Block({0xF2, 0x01}).data, kAnswer0);
}

struct LeaveCase
{
    std::string name;
    // The block at which the card leaves.
    Bytes block;
};

class RfPiccLeaving : public RfPicc, public testing::WithParamInterface<LeaveCase>
{
};

TEST_P(RfPiccLeaving, CardThatLeavesMidChainIsGoneForGood)
{
    Place();
    Activate();
    card_->Picc()->InjectFault(PiccFault::LeaveMidChain);
    // A short answer is no chain: the fault waits for one.
    EXPECT_EQ(Transceive(kEcho), kEchoed);
    const Reply cut = Block(GetParam().block);
    EXPECT_NE(cut.status, 0u);
    EXPECT_TRUE(card_->Picc()->Departed());
    EXPECT_TRUE(Block({0xB2}).Silent());
    reader_.SwitchField(false);
    reader_.SwitchField(true);
    EXPECT_TRUE(reader_.Request(rftest::kWupa).Silent());
    card_->Picc()->Return();
    EXPECT_EQ(reader_.Request(rftest::kWupa).data.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Chains, RfPiccLeaving,
                         testing::Values(LeaveCase{"InItsAnswer", Concat({0x02}, Apdu(kClaProprietary,
                                                                                      kInsAnswerOfLength, 0x04, 0x00))},
                                         LeaveCase{"InTheReadersCommand", {0x12, 0x80, 0x5E, 0x00, 0x02, 0x01}}),
                         [](const auto& testCase) { return testCase.param.name; });

TEST_F(RfPicc, BlockHandlerTakesPrecedence)
{
    Place();
    card_->SetBlockHandler([](std::span<const uint8_t>) { return std::optional(Bytes{0x02, 0x6F, 0x00}); });
    Activate();
    EXPECT_EQ(Block(Concat({0x02}, kEcho)).data, (Bytes{0x02, 0x6F, 0x00}));
    EXPECT_TRUE(card_->Picc()->Record().heard.empty());
}

struct ApduCase
{
    std::string name;
    std::vector<Bytes> before;
    Bytes apdu;
    Bytes answer;
};

class RfCardApplication : public testing::TestWithParam<ApduCase>
{
};

TEST_P(RfCardApplication, Answers)
{
    const ApduCase& c = GetParam();
    auto app = MakeApplication();
    for (const Bytes& apdu : c.before)
        ASSERT_EQ(StatusWord(app->Process(apdu)), kSwOk);
    EXPECT_EQ(app->Process(c.apdu), c.answer);
}

const Bytes kSelectAid = Apdu(0x00, 0xA4, 0x04, 0x0C, kAid);
const Bytes kSelectEf = Apdu(0x00, 0xA4, 0x00, 0x0C, Bytes{0x10, 0x01});

Bytes FileBytes(size_t from, size_t count, uint16_t sw)
{
    const Bytes file = FileContents();
    Bytes data(file.begin() + static_cast<std::ptrdiff_t>(from),
               file.begin() + static_cast<std::ptrdiff_t>(from + count));
    return Concat(data, {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)});
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RfCardApplication,
    testing::Values(
        ApduCase{"SelectByNameWithFci",
                 {},
                 Apdu(0x00, 0xA4, 0x04, 0x00, kAid),
                 {0x6F, 0x0C, 0x84, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x83, 0x02, 0x10, 0x00, 0x90, 0x00}},
        ApduCase{"SelectByPartialName", {}, Apdu(0x00, 0xA4, 0x04, 0x0C, Bytes{0xF0, 0x01}), {0x90, 0x00}},
        ApduCase{"SelectByUnknownName", {}, Apdu(0x00, 0xA4, 0x04, 0x0C, Bytes{0xF0, 0x02}), {0x6A, 0x82}},
        ApduCase{"SelectEfWithFcp",
                 {kSelectAid},
                 Apdu(0x00, 0xA4, 0x00, 0x00, Bytes{0x10, 0x02}),
                 {0x62, 0x0B, 0x80, 0x02, 0x00, 0x03, 0x82, 0x01, 0x01, 0x83, 0x02, 0x10, 0x02, 0x90, 0x00}},
        ApduCase{"EfOfAnotherDfNotVisible", {}, Apdu(0x00, 0xA4, 0x00, 0x0C, Bytes{0x10, 0x01}), {0x6A, 0x82}},
        ApduCase{"SiblingDfByIdentifier", {kSelectAid}, Apdu(0x00, 0xA4, 0x00, 0x0C, Bytes{0x20, 0x00}), {0x90, 0x00}},
        ApduCase{"ParentByIdentifier",
                 {kSelectAid},
                 Apdu(0x00, 0xA4, 0x00, 0x00, Bytes{0x3F, 0x00}),
                 {0x6F, 0x04, 0x83, 0x02, 0x3F, 0x00, 0x90, 0x00}},
        ApduCase{"SelectWrongP2", {}, Apdu(0x00, 0xA4, 0x04, 0x01, kAid), {0x6A, 0x86}},
        ApduCase{"ReadWithoutCurrentEf", {kSelectAid}, Apdu(0x00, 0xB0, 0x00, 0x00, {}, 4), {0x69, 0x86}},
        ApduCase{
            "ReadAtOffset", {kSelectAid, kSelectEf}, Apdu(0x00, 0xB0, 0x01, 0x02, {}, 16), FileBytes(0x102, 16, kSwOk)},
        ApduCase{"ReadLeZeroIs256",
                 {kSelectAid, kSelectEf},
                 Apdu(0x00, 0xB0, 0x00, 0x00, {}, 256),
                 FileBytes(0, 256, kSwOk)},
        ApduCase{"ReadExtended",
                 {kSelectAid, kSelectEf},
                 Apdu(0x00, 0xB0, 0x00, 0x10, {}, 1000),
                 FileBytes(0x10, 1000, kSwOk)},
        ApduCase{"ReadPastTheEndShortens",
                 {kSelectAid, kSelectEf},
                 Apdu(0x00, 0xB0, 0x03, 0xF8, {}, 16),
                 FileBytes(0x3F8, 8, kSwEndOfFile)},
        ApduCase{"ReadOffsetBeyondTheFile", {kSelectAid, kSelectEf}, Apdu(0x00, 0xB0, 0x04, 0x00, {}, 1), {0x6B, 0x00}},
        ApduCase{"ReadByShortIdentifier", {kSelectAid}, Apdu(0x00, 0xB0, 0x82, 0x01, {}, 2), {0x22, 0x33, 0x90, 0x00}},
        ApduCase{"ShortIdentifierUnknown", {kSelectAid}, Apdu(0x00, 0xB0, 0x85, 0x00, {}, 2), {0x6A, 0x82}},
        ApduCase{"UpdateThenRead",
                 {kSelectAid, Apdu(0x00, 0xD6, 0x82, 0x01, Bytes{0xEE, 0xFF})},
                 Apdu(0x00, 0xB0, 0x82, 0x00, {}, 3),
                 {0x11, 0xEE, 0xFF, 0x90, 0x00}},
        ApduCase{"UpdatePastTheEnd", {kSelectAid}, Apdu(0x00, 0xD6, 0x82, 0x02, Bytes{0x01, 0x02}), {0x6A, 0x84}},
        ApduCase{"ReadWithDataIsWrongLength",
                 {kSelectAid, kSelectEf},
                 Apdu(0x00, 0xB0, 0x00, 0x00, Bytes{0x01}, 1),
                 {0x67, 0x00}},
        ApduCase{"LcBeyondTheData", {}, {0x00, 0xA4, 0x04, 0x00, 0x07, 0xF0}, {0x67, 0x00}},
        ApduCase{"TooShort", {}, {0x00, 0xA4, 0x04}, {0x67, 0x00}},
        ApduCase{"UnknownInstruction", {}, {0x00, 0x12, 0x00, 0x00}, {0x6D, 0x00}},
        ApduCase{"UnknownClass", {}, {0xA0, 0xA4, 0x00, 0x00}, {0x6E, 0x00}},
        ApduCase{"EchoExtended", {}, Echo(Bytes(300, 0x31)), Concat(Bytes(300, 0x31), {0x90, 0x00})}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(RfCardApplicationHandler, TakesOverWhereItAnswers)
{
    auto app = MakeApplication();
    app->SetHandler([](std::span<const uint8_t> apdu) -> std::optional<Bytes> {
        if (apdu.size() >= 2 && apdu[1] == 0xCA)
            return Bytes{0x01, 0x90, 0x00};
        return std::nullopt;
    });
    EXPECT_EQ(app->Process(Bytes{0x00, 0xCA, 0x00, 0x00, 0x00}), (Bytes{0x01, 0x90, 0x00}));
    EXPECT_EQ(StatusWord(app->Process(kSelectAid)), kSwOk);
    EXPECT_EQ(app->Commands().size(), 2u);
}

} // namespace

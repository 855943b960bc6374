// The ISO-DEP block protocol against a small block-level card behind the simulated reader chip: the card answers
// every block the driver sends as a well-behaved card would, and a test injects the faults it wants by frame index.
#include "card/isodep.h"

#include "card/card_records.h"
#include "chip/chip_commands.h"
#include "core/device_context.h"

#include "chip_command_fixture.h"
#include "common/chip_command_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace
{

// What the reader chip reports for one frame sent. A nonzero `rfStatus` may still come with data:
// `{0x01, {0x02}}` is how the tests below hand the driver a damaged frame.
struct CardReply
{
    uint32_t rfStatus = 0;
    Bytes data;
};

const CardReply kSilence{CHIP_RF_STATUS_NO_ANSWER, {}};

// One frame as it left the driver. The time-out is kept beside the block because the waiting-time
// tests check which time-out went out with which block.
struct SentBlock
{
    Bytes block;
    uint16_t timeoutUnits;
};

// A card that speaks the block protocol: it acknowledges chained I-blocks, answers a complete command with
// `answer` in blocks of at most `chunk` INF bytes, repeats its last block for an R(NAK) or an S(WTX) response and
// confirms S(DESELECT). Its blocks carry the block number of the reader's block they answer.
struct FakeCard
{
    uint8_t cid = 0; // 0: no CID byte
    Bytes answer = {0x90, 0x00};
    // Must be above 0: `NextChunk` would otherwise take no bytes, never move `answerOffset` and
    // mark every block as chained.
    size_t chunk = 250;
    // Replaces the card's reply to frame n (counted from 0); the card's own state moves on as if it had answered.
    std::function<std::optional<CardReply>(size_t n, const Bytes& frame)> fault;

    // INF bytes of all I-blocks received so far, across commands too. Nothing but a fresh
    // `FakeCard` clears it, so a test that compares it after several exchanges sees them joined.
    Bytes command;
    size_t answerOffset = 0;
    // The card's own reply to the last frame, stored even when a fault replaced it on the way to
    // the driver. This is what lets an R(NAK) recover an answer that was lost.
    Bytes lastReply;
    std::vector<SentBlock> sent;

    Bytes Block(uint8_t pcb, const Bytes& inf = {}) const
    {
        // The CID bit and the CID byte go together: with `cid` 3, `Block(0xA2)` yields AA 03, and
        // with `cid` 0 it yields A2 alone.
        Bytes block{uint8_t(pcb | (cid != 0 ? 0x08 : 0))};
        if (cid != 0)
            block.push_back(cid);
        block.insert(block.end(), inf.begin(), inf.end());
        return block;
    }

    Bytes NextChunk(uint8_t bn)
    {
        // `answerOffset` never passes the end of `answer`, so the subtraction cannot wrap. Once
        // everything is handed out, `count` is 0 and the block has no INF.
        const size_t count = std::min(chunk, answer.size() - answerOffset);
        const Bytes inf(answer.begin() + std::ptrdiff_t(answerOffset),
                        answer.begin() + std::ptrdiff_t(answerOffset + count));
        answerOffset += count;
        // The chaining bit 0x10 tells the reader to ask for more. An answer of 300 bytes with
        // `chunk` 200 goes out as 200 bytes with the bit set, then 100 bytes without it.
        const bool more = answerOffset < answer.size();
        return Block(uint8_t(0x02 | bn | (more ? 0x10 : 0)), inf);
    }

    // Tells the block types apart by masks that leave out the bits which may vary. The CID bit
    // 0x08 is ignored for each type, and the block number 0x01 for I- and R-blocks, whose number
    // is taken into `bn`.
    Bytes Reply(const Bytes& frame)
    {
        const uint8_t pcb = frame[0];
        const size_t header = 1 + ((pcb & 0x08) != 0 ? 1 : 0);
        const uint8_t bn = pcb & 0x01;
        // I-block: the top three bits are clear and 0x02 is set. The chaining bit is not part of
        // the mask, so 0x02, 0x13 and 0x1A all match.
        if ((pcb & 0xE2) == 0x02)
        {
            command.insert(command.end(), frame.begin() + std::ptrdiff_t(header), frame.end());
            // More of the command follows, so the card only acknowledges, with the number of the
            // block it received. The answer starts with the first I-block that lacks the chaining
            // bit.
            if ((pcb & 0x10) != 0)
                return Block(uint8_t(0xA2 | bn));
            answerOffset = 0;
            return NextChunk(bn);
        }
        // R(ACK) from the reader asks for the next part of a chained answer. The offset set when
        // the command was complete carries over from call to call.
        if ((pcb & 0xF6) == 0xA2)
            return NextChunk(bn);
        if ((pcb & 0xF6) == 0xB2 || (pcb & 0xF7) == 0xF2)
            return lastReply;
        if ((pcb & 0xF7) == 0xC2)
            return Block(0xC2);
        // Any other block gets no reply; `Answer` turns the empty result into the no-answer
        // status.
        return {};
    }

    // Takes the parameters of one chip command: two bytes of time-out, low byte first, then the
    // block. There must be at least those two bytes.
    CardReply Answer(std::span<const uint8_t> parameters)
    {
        const Bytes frame(parameters.begin() + 2, parameters.end());
        sent.push_back({frame, uint16_t(parameters[0] | parameters[1] << 8)});
        const size_t n = sent.size() - 1;
        // The fault is only looked up here; the card still works out its own reply below. In the
        // waiting-time test, frame 0 gets an injected S(WTX) request while the true answer goes to
        // `lastReply`, and the S(WTX) response in frame 1 then fetches it.
        std::optional<CardReply> injected = fault ? fault(n, frame) : std::nullopt;
        const Bytes reply = frame.empty() ? Bytes{} : Reply(frame);
        if ((frame[0] & 0xF6) != 0xB2 && (frame[0] & 0xF7) != 0xF2)
            lastReply = reply;
        if (injected)
            return *injected;
        return {reply.empty() ? CHIP_RF_STATUS_NO_ANSWER : 0u, reply};
    }

    std::vector<Bytes> Blocks() const
    {
        std::vector<Bytes> blocks;
        for (const SentBlock& s : sent)
            blocks.push_back(s.block);
        return blocks;
    }
};

// Type A ATS: TL, T0 with TB(1) and TC(1) (CID supported), TB(1) for FWI 4 and SFGI 0, TC(1).
Bytes Ats(uint8_t fsci, uint8_t fwi = 4, bool cidSupported = true)
{
    // T0 is 0x60 plus the FSCI, which announces TB(1) and TC(1) but no TA(1). The FWI sits in the
    // high half of TB(1), so `Ats(8, 14)` has 0x68 and 0xE0 in these two places.
    return {5, uint8_t(0x60 | fsci), uint8_t(fwi << 4), uint8_t(cidSupported ? 0x02 : 0x00)};
}

// Connects the driver under test with `card_`: each block passes through the simulated chip's
// communicate command to `FakeCard::Answer`. GoogleTest builds a new fixture for each test, but
// the cases looped over inside one test share it, so they reset `card_` and call `SetCard`
// themselves.
class IsoDepTest : public ChipCommandTest
{
  protected:
    void SetUp() override
    {
        // The base class goes first because the lines below need its device context and its chip.
        // If the assertion fails, GoogleTest does not run the test body.
        ChipCommandTest::SetUp();
        ASSERT_NE(context_, nullptr);
        // The handler captures `this` and reads `card_` at each call, so a test may assign a new
        // `FakeCard` or fault at any time without registering again.
        Chip().RegisterCommand(CHIPCMD_RF_COMMUNICATE, [this](std::span<const uint8_t> parameters) -> sim::ChipAnswer {
            const CardReply reply = card_.Answer(parameters);
            // The chip's answer is the status in four little-endian bytes, one byte that tells
            // data from no data, then the block as the card sent it.
            Bytes answer = Le32(reply.rfStatus);
            answer.push_back(reply.data.empty() ? 0 : 8);
            answer.insert(answer.end(), reply.data.begin(), reply.data.end());
            return answer;
        });
    }

    PTARGET_INFO Card() { return &context_->worker.currentCard; }
    PCLIENT_RECORD Client() { return &context_->worker.deviceClient; }

    // The current card: a Type A ISO-DEP card with this ATS and CID.
    void SetCard(const Bytes& ats, uint8_t cid = 0, ULONG optionsA = 0)
    {
        // Works on the live record in the device context, which the driver also changes: a
        // deselect moves `lStage`. Clearing it first removes what an earlier case left behind.
        TARGET_INFO& card = *Card();
        card = {};
        card.ulDetectSerial = 7;
        card.technology = TECHNOLOGY_TYPE_A;
        card.identity.ucSubtype = CARD_SUBTYPE_TYPE_A_ISO_DEP;
        card.bIsoDepCapable = 1;
        card.ucCid = cid;
        card.ucFsdi = 8;
        card.ulFwtMs = 6;
        card.lStage = CARD_STAGE_PROTOCOL_ACTIVE;
        card.identity.typeA.ucAtsLength = UCHAR(ats.size());
        std::copy(ats.begin(), ats.end(), card.identity.typeA.Ats);
        // Has to be set before `ISODEP_InitContext`, which fills in the context's retry limit.
        context_->config.cardOptionsA = optionsA;
        card_.cid = cid;
        // Gives `iso_` a fresh start, so the next I-block has number 0. A failed assertion leaves
        // only this helper, not the test that called it.
        ASSERT_EQ(ISODEP_InitContext(&iso_, Card(), context_->device, Client()), STATUS_SUCCESS);
    }

    FakeCard card_;
    // For the tests that pass a context to the driver themselves. `ISODEP_TransceiveCurrent` uses
    // the one in the worker instead.
    ISODEP_CONTEXT iso_{};
};

// The INF field without the PCB and, if its bit is set, the CID byte. The block must not be empty,
// and a NAD byte would be counted as INF.
Bytes Inf(const Bytes& block)
{
    const size_t header = 1 + ((block[0] & 0x08) != 0 ? 1 : 0);
    return Bytes(block.begin() + std::ptrdiff_t(header), block.end());
}

// Checks the split of a command into I-blocks and the joining of a chained answer, byte for byte
// and header by header.
TEST_F(IsoDepTest, ChainsAtTheFrameSizeBoundariesWithAndWithoutCid)
{
    struct Case
    {
        const char* name;
        uint8_t fsci = 0;
        uint8_t cid = 0;
        size_t sendLength;
        std::vector<size_t> infLengths; // of the reader's I-blocks
        size_t answerLength = 2;
        size_t answerChunk = 250;
    };
    // A frame of FSC bytes also holds the PCB, two CRC bytes and perhaps a CID. FSC 16 therefore
    // leaves 13 INF bytes, or 12 with a CID, and FSC 256 leaves 253 or 252. With FSC 32 there are
    // 29 per block, so 100 bytes go out as 29, 29, 29 and 13.
    const Case cases[] = {
        {.name = "FSC 16 fits one block", .sendLength = 13, .infLengths = {13}},
        {.name = "FSC 16 one byte more", .sendLength = 14, .infLengths = {13, 1}},
        {.name = "FSC 16 with CID fits", .cid = 3, .sendLength = 12, .infLengths = {12}},
        {.name = "FSC 16 with CID one byte more", .cid = 3, .sendLength = 13, .infLengths = {12, 1}},
        {.name = "FSC 256 fits one block", .fsci = 8, .sendLength = 253, .infLengths = {253}},
        {.name = "FSC 256 one byte more", .fsci = 8, .sendLength = 254, .infLengths = {253, 1}},
        {.name = "FSCI above 8 counts as 8", .fsci = 12, .cid = 5, .sendLength = 253, .infLengths = {252, 1}},
        {.name = "FSC 32 long send, chained answer",
         .fsci = 2,
         .sendLength = 100,
         .infLengths = {29, 29, 29, 13},
         .answerLength = 600,
         .answerChunk = 100},
        {.name = "chained answer with CID",
         .fsci = 8,
         .cid = 9,
         .sendLength = 10,
         .infLengths = {10},
         .answerLength = 1000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        card_ = {};
        card_.answer = Seq(c.answerLength, 0x40);
        card_.chunk = c.answerChunk;
        SetCard(Ats(c.fsci), c.cid);
        const Bytes command = Seq(c.sendLength, 1);
        // Larger than the longest answer in the table, 1000 bytes, so no case ends with part of
        // the answer pending.
        Bytes reply(1024);
        ULONG got = 0;
        // Starts at a value the driver should not leave there, so the check for 0 shows that the
        // word was written.
        ULONG statusWord = 0xFF;
        ASSERT_EQ(ISODEP_Exchange(&iso_, command.data(), ULONG(command.size()), reply.data(), ULONG(reply.size()), &got,
                                  0, &statusWord),
                  STATUS_SUCCESS);
        EXPECT_EQ(statusWord, 0u);
        reply.resize(got);
        EXPECT_EQ(reply, card_.answer);
        EXPECT_EQ(card_.command, command);

        // Reader I-blocks first, then one R(ACK) per chained answer block; block numbers alternate from 0.
        const std::vector<Bytes> blocks = card_.Blocks();
        // Rounded up. The first answer block is the reply to the last I-block and needs no R(ACK),
        // hence the minus 1 in the next check: 600 bytes in blocks of 100 make 6, and with 4
        // I-blocks the reader sends 4 + 6 - 1 = 9 blocks.
        const size_t answerBlocks = (c.answerLength + c.answerChunk - 1) / c.answerChunk;
        ASSERT_EQ(blocks.size(), c.infLengths.size() + answerBlocks - 1);
        for (size_t i = 0; i < blocks.size(); ++i)
        {
            const Bytes& b = blocks[i];
            EXPECT_EQ(b[0] & 0x01, int(i % 2)) << "block " << i;
            EXPECT_EQ((b[0] & 0x08) != 0, c.cid != 0) << "block " << i;
            EXPECT_TRUE(c.cid == 0 || b[1] == c.cid) << "block " << i;
            if (i < c.infLengths.size())
            {
                // The mask leaves out the block number, CID and chaining bits, which have their
                // own checks. It keeps 0x04, so an I-block that announces a NAD byte fails here.
                EXPECT_EQ(b[0] & 0xE6, 0x02);
                EXPECT_EQ(Inf(b).size(), c.infLengths[i]) << "block " << i;
                EXPECT_EQ((b[0] & 0x10) != 0, i + 1 < c.infLengths.size()) << "block " << i;
            }
            else
            {
                // With the block number and the CID bit removed, only R(ACK) is left; an R(NAK)
                // would show 0xB2.
                EXPECT_EQ(b[0] & 0xFE & ~0x08, 0xA2) << "block " << i;
            }
        }
    }
}

// Follows the bytes that do not fit the caller's buffer: the driver holds them until a call
// without data collects them, and the two parts together must equal the whole answer.
TEST_F(IsoDepTest, AnswerLargerThanTheBufferWaitsForAContinuation)
{
    struct Case
    {
        const char* name;
        bool statusOut = true;
        size_t answerChunk = 200;
        ULONG capacity;
        ULONG firstLength;
        ULONG restLength;
        size_t blocksForRest = 0; // blocks the continuation sends
    };
    // The 300-byte answer arrives as 200 chained bytes and a final 100. With room for 256, both
    // blocks are received and 44 bytes wait in the driver, so the continuation sends nothing. With
    // room for 150, 50 bytes of the first block wait; the continuation delivers them, sends one
    // R(ACK) and adds the last 100.
    const Case cases[] = {
        {.name = "status word, last block did not fit", .capacity = 256, .firstLength = 256, .restLength = 44},
        {.name = "no status word, last block did not fit",
         .statusOut = false,
         .capacity = 256,
         .firstLength = 256,
         .restLength = 44},
        {.name = "status word, chained block did not fit",
         .capacity = 150,
         .firstLength = 150,
         .restLength = 150,
         .blocksForRest = 1},
        {.name = "no status word, chained block did not fit",
         .statusOut = false,
         .capacity = 150,
         .firstLength = 150,
         .restLength = 150,
         .blocksForRest = 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        card_ = {};
        card_.answer = Seq(300, 0x10);
        card_.chunk = c.answerChunk;
        SetCard(Ats(8));
        const Bytes apdu{0x00, 0xB0, 0x00, 0x00, 0x00};
        Bytes reply(c.capacity);
        ULONG got = 0;
        ULONG word = 0;
        // Without a place for the status word the driver reports the remainder as
        // STATUS_BUFFER_TOO_SMALL. The buffer and `got` are filled in either way, so that status
        // does not mean the data is lost.
        PULONG wordOut = c.statusOut ? &word : nullptr;
        EXPECT_EQ(ISODEP_Exchange(&iso_, apdu.data(), ULONG(apdu.size()), reply.data(), c.capacity, &got, 0, wordOut),
                  c.statusOut ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(got, c.firstLength);
        EXPECT_EQ(word, c.statusOut ? ISODEP_STATUS_ANSWER_PENDING : 0u);
        Bytes all(reply.begin(), reply.begin() + got);

        const size_t before = card_.sent.size();
        // A null pointer with length 0 asks for the remainder. It differs from `ISODEP_EMPTY_INF`
        // with length 0, which sends an empty I-block.
        EXPECT_EQ(ISODEP_Exchange(&iso_, nullptr, 0, reply.data(), c.capacity, &got, 0, wordOut), STATUS_SUCCESS);
        EXPECT_EQ(got, c.restLength);
        EXPECT_EQ(word, c.statusOut ? ISODEP_STATUS_CONTINUED : 0u);
        EXPECT_EQ(card_.sent.size() - before, c.blocksForRest);
        all.insert(all.end(), reply.begin(), reply.begin() + got);
        EXPECT_EQ(all, card_.answer);

        // Nothing is left: another continuation is refused.
        EXPECT_EQ(ISODEP_Exchange(&iso_, nullptr, 0, reply.data(), c.capacity, &got, 0, wordOut),
                  STATUS_INVALID_PARAMETER);
    }
}

// Lets one fault persist and compares the exact series of blocks the reader sends before it gives
// up, the status it returns and the stage it leaves the card in.
TEST_F(IsoDepTest, RetriesRunOutInEachState)
{
    constexpr uint8_t I = 0x02, ICH = 0x12, ACK = 0xA2, NAK = 0xB2, DES = 0xC2;
    // An acknowledgement with number 1, while the first I-block of an exchange carries 0.
    const CardReply ackOther{0, {0xA3}};
    struct Case
    {
        const char* name;
        size_t sendLength;  // above 253: the reader chains
        size_t answerChunk; // below 2: the card chains
        size_t faultFrom;   // the card's replies from this frame on are replaced
        std::optional<CardReply> reply;
        ULONG retryBits;           // option word A bits 26-27
        std::vector<uint8_t> pcbs; // the reader's blocks, block number and CID bits cleared
        NTSTATUS result;
        bool deselects;
    };
    const Case cases[] = {
        {"state 1 time-outs", 5, 250, 0, kSilence, 0, {I, NAK, NAK}, STATUS_IO_TIMEOUT, true},
        {"state 1 time-outs, retry limit 5",
         5,
         250,
         0,
         kSilence,
         3,
         {I, NAK, NAK, NAK, NAK, NAK},
         STATUS_IO_TIMEOUT,
         true},
        {"state 1 damaged frames", 5, 250, 0, CardReply{0x01, {0x02}}, 0, {I, NAK, NAK}, STATUS_IO_DEVICE_ERROR, true},
        {"state 1 invalid answer", 5, 250, 0, CardReply{0, {0xB2}}, 0, {I}, STATUS_DATA_ERROR, true},
        {"state 1 R(ACK) out of turn", 5, 250, 0, ackOther, 0, {I, I, I}, STATUS_DEVICE_PROTOCOL_ERROR, false},
        {"state 2 answered by an I-block",
         300,
         250,
         0,
         CardReply{0, {0x02, 0x90, 0x00}},
         0,
         {ICH},
         STATUS_DEVICE_PROTOCOL_ERROR,
         false},
        {"state 2 time-outs", 300, 250, 0, kSilence, 0, {ICH, NAK, NAK}, STATUS_IO_TIMEOUT, true},
        {"state 3 time-outs", 5, 1, 1, kSilence, 0, {I, ACK, ACK, ACK}, STATUS_IO_TIMEOUT, true},
        {"state 3 invalid answer", 5, 1, 1, CardReply{0, {0xB2}}, 0, {I, ACK, ACK, ACK}, STATUS_DATA_ERROR, true},
    };
    // Every case runs twice. The keep-card option must change neither the status nor the retries,
    // only suppress the closing S(DESELECT) and leave the card active.
    for (bool keepCard : {false, true})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (keepCard ? ", keep card" : ""));
            card_ = {};
            card_.answer = Seq(4, 0x61);
            card_.chunk = c.answerChunk;
            const size_t faultFrom = c.faultFrom;
            const CardReply reply = *c.reply;
            card_.fault = [faultFrom, reply](size_t n, const Bytes& frame) -> std::optional<CardReply> {
                // S(DESELECT) is left to the card, which confirms it, so the case does not also
                // test a deselect that fails.
                if (n >= faultFrom && (frame[0] & 0xF7) != 0xC2)
                    return reply;
                return std::nullopt;
            };
            SetCard(Ats(8), 0, (c.retryBits << ISODEP_A_RETRY_SHIFT) | (keepCard ? ISODEP_A_KEEP_CARD_ON_FAILURE : 0));
            const Bytes command = Seq(c.sendLength);
            Bytes reply4(16);
            ULONG got = 0;
            EXPECT_EQ(ISODEP_Transceive(&iso_, command.data(), ULONG(command.size()), reply4.data(), 16, &got),
                      c.result);
            std::vector<uint8_t> pcbs = c.pcbs;
            if (c.deselects && !keepCard)
                pcbs.push_back(DES);
            std::vector<uint8_t> sent;
            for (const Bytes& b : card_.Blocks())
                sent.push_back(uint8_t(b[0] & ~0x09));
            EXPECT_EQ(sent, pcbs);
            const bool gone = c.deselects && !keepCard;
            EXPECT_EQ(Card()->lStage, gone ? CARD_STAGE_DEACTIVATED : CARD_STAGE_PROTOCOL_ACTIVE);
        }
    }
}

// Injects one S(WTX) request in place of the first answer, then checks the reader's response and
// the time-out that goes to the chip with it.
TEST_F(IsoDepTest, WaitingTimeExtensionReachesTheChip)
{
    struct Case
    {
        uint8_t fwi;
        uint8_t wtxmByte; // as the card sends it (power-level bits included)
        bool valid;
        ULONG extendedMs;
    };
    // WTXM 10 turns the 6 ms of FWI 4 into 53 ms, not 60, so the factor is not applied to the
    // rounded value. The result stops at 5407 ms, which FWI 14 reaches even without an extension.
    // In 0xC2 the top two bits are power level, leaving WTXM 2. The values 0, 60 and 63 are
    // refused.
    const Case cases[] = {
        {4, 1, true, 6},     {4, 10, true, 53}, {8, 3, true, 254}, {14, 59, true, 5407}, {10, 59, true, 5407},
        {4, 0xC2, true, 11}, {4, 0, false, 0},  {4, 60, false, 0}, {4, 63, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "FWI " << int(c.fwi) << " WTXM byte " << int(c.wtxmByte));
        card_ = {};
        card_.cid = 2;
        const uint8_t wtxm = c.wtxmByte;
        card_.fault = [wtxm](size_t n, const Bytes&) -> std::optional<CardReply> {
            if (n == 0)
                return CardReply{0, {0xFA, 0x02, wtxm}};
            return std::nullopt;
        };
        SetCard(Ats(8, c.fwi), 2);
        const Bytes apdu{0x00, 0xA4};
        Bytes reply(16);
        ULONG got = 0;
        const NTSTATUS status = ISODEP_Transceive(&iso_, apdu.data(), 2, reply.data(), 16, &got);
        // A reference, so it also shows the third block that the second exchange adds below.
        const std::vector<SentBlock>& sent = card_.sent;
        const uint16_t normal = CHIP_MsToChipUnits(ISODEP_ComputeFwt(c.fwi, 0));
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0].timeoutUnits, normal);
        if (c.valid)
        {
            EXPECT_EQ(status, STATUS_SUCCESS);
            ASSERT_EQ(sent.size(), 2u);
            // The response repeats the WTXM with the power-level bits cleared: a request with 0xC2
            // is answered with 0x02.
            EXPECT_EQ(sent[1].block, (Bytes{0xFA, 0x02, uint8_t(c.wtxmByte & 0x3F)}));
            EXPECT_EQ(sent[1].timeoutUnits, CHIP_MsToChipUnits(c.extendedMs));
            // The fault applies to frame 0 only, so this exchange runs undisturbed as frame 2 and
            // must be back at the normal time-out.
            EXPECT_EQ(ISODEP_Transceive(&iso_, apdu.data(), 2, reply.data(), 16, &got), STATUS_SUCCESS);
            ASSERT_EQ(sent.size(), 3u);
            EXPECT_EQ(sent[2].timeoutUnits, normal) << "the extension is for one answer only";
        }
        else
        {
            EXPECT_EQ(status, STATUS_DATA_ERROR);
            // An invalid WTXM gets no response and no retry; the next block is already S(DESELECT)
            // with the CID.
            EXPECT_EQ(sent[1].block, (Bytes{0xCA, 0x02}));
        }
    }
}

TEST_F(IsoDepTest, AcknowledgedLastBlockWithoutAnAnswerEndsTheExchange)
{
    // The answer to the I-block is lost; the card acknowledges the R(NAK) instead of repeating an answer.
    card_.fault = [](size_t n, const Bytes&) -> std::optional<CardReply> {
        if (n == 0)
            return kSilence;
        if (n == 1)
            return CardReply{0, {0xA2}};
        return std::nullopt;
    };
    SetCard(Ats(8));
    const Bytes apdu{0x00, 0xA4};
    Bytes reply(16);
    // Not 0 beforehand, so the check below shows that the driver reset the length.
    ULONG got = 7;
    EXPECT_EQ(ISODEP_Transceive(&iso_, apdu.data(), 2, reply.data(), 16, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 0u);
    // The R(ACK) carries the number of the I-block, 0, which means the card has received it. The
    // reader must not send the command again, and reports success with no data.
    EXPECT_EQ(card_.Blocks(), (std::vector<Bytes>{{0x02, 0x00, 0xA4}, {0xB2}}));
}

// Each single reply here is valid, so no retry limit applies; only the bounds on total extension
// time and on empty blocks end the exchange.
TEST_F(IsoDepTest, CardThatStallsCannotHoldTheReader)
{
    using Fault = std::function<std::optional<CardReply>(size_t, const Bytes&)>;
    const struct
    {
        const char* name;
        Fault fault;
        NTSTATUS result;
        // For the extensions, this is the I-block plus one response for each full 5,407 ms within
        // the bound. For the empty blocks, it is the I-block plus an R(ACK) for each empty block
        // except the last, which reaches the bound.
        size_t blocks;
    } cases[] = {
        // Every extension granted waits 5,407 ms; the one that would pass the bound is not answered.
        {"endless waiting-time extensions",
         [](size_t, const Bytes&) -> std::optional<CardReply> {
             return CardReply{0, {0xF2, 59}};
         },
         STATUS_IO_TIMEOUT, 1 + ISODEP_MAX_WTX_TOTAL_MS / 5407},
        {"endless chain of empty I-blocks",
         [](size_t, const Bytes& frame) -> std::optional<CardReply> {
             // Copies the reader's block number, so the chained block is in sequence and its
             // missing INF is the only thing unusual about it.
             return CardReply{0, {uint8_t(0x12 | (frame[0] & 0x01))}};
         },
         STATUS_DEVICE_PROTOCOL_ERROR, ISODEP_MAX_EMPTY_CHAINED_BLOCKS},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        card_ = {};
        card_.fault = c.fault;
        // FWI 14 with WTXM 59 puts each extension at the 5407 ms limit on which the expected block
        // count is based.
        SetCard(Ats(8, 14));
        const Bytes apdu{0x00, 0xA4};
        Bytes reply(16);
        ULONG got = 0;
        EXPECT_EQ(ISODEP_Transceive(&iso_, apdu.data(), 2, reply.data(), 16, &got), c.result);
        EXPECT_EQ(card_.sent.size(), c.blocks);
        // Neither bound leads to a deselect, unlike the exhausted time-out retries above.
        EXPECT_EQ(Card()->lStage, CARD_STAGE_PROTOCOL_ACTIVE);
    }
}

TEST_F(IsoDepTest, CardAlternatingFaultsCannotRecoverForEver)
{
    // Each acknowledgement out of turn resets the retry count before its resend, and the damaged frame that follows
    // sends the reader back to R(NAK): only the bound on recoveries per call ends the cycle.
    card_.fault = [](size_t n, const Bytes& frame) -> std::optional<CardReply> {
        // The 300 bytes need two I-blocks, 253 and 47. The first is acknowledged normally, so the
        // cycle runs on the second: damaged reply, R(NAK), wrong acknowledgement, resend.
        if (n == 0)
            return std::nullopt;
        if (n % 2 == 1)
            return CardReply{0x01, {0x02}};
        return CardReply{0, {uint8_t(0xA2 | ((frame[0] & 0x01) ^ 1))}};
    };
    SetCard(Ats(8));
    const Bytes command = Seq(300);
    Bytes reply(16);
    ULONG got = 0;
    EXPECT_FALSE(NT_SUCCESS(ISODEP_Transceive(&iso_, command.data(), 300, reply.data(), 16, &got)));
    // The lower limit shows that the bound on recoveries ended the call and not an earlier retry
    // limit; the upper one leaves room for the few blocks that are not recoveries.
    EXPECT_GT(card_.sent.size(), ISODEP_MAX_RECOVERIES_PER_CALL);
    EXPECT_LE(card_.sent.size(), ISODEP_MAX_RECOVERIES_PER_CALL + 4);
}

// The table is written with the names of its bits; these are its words as the block protocol prints them.
TEST(IsoDepActionTableTest, HoldsThePrintedWords)
{
    const ULONG printed[ISODEP_STATE_COUNT][ISODEP_EVENT_COUNT] = {
        {0x1000006, 0x5, 0x1400003, 0x5, 0x5, 0x14FFFF, 0x200FFFF, 0x7, 0x5, 0x110004, 0x110004},
        {0x7, 0x7, 0x7, 0x7, 0x400002, 0x14FFFF, 0x200FFFF, 0x7, 0x7, 0x110004, 0x110004},
        {0x1000006, 0x120003, 0x1400003, 0x120003, 0x7, 0x7, 0x200FFFF, 0x7, 0x320003, 0x120003, 0x120003},
        {0x1000006, 0x7, 0x1400003, 0x7, 0x400002, 0x54FFFF, 0x200FFFF, 0x7, 0x7, 0x110004, 0x110004},
        {0x7, 0x7, 0x7, 0x7, 0x7, 0x14FFFF, 0x7, 0x7, 0x7, 0x7, 0x7},
    };
    // States and events are numbered from 1 in the failure message but from 0 as indexes, so state
    // 1, event 1 is the first word of the first row.
    for (LONG state = 0; state < ISODEP_STATE_COUNT; ++state)
    {
        for (LONG event = 0; event < ISODEP_EVENT_COUNT; ++event)
            EXPECT_EQ(ISODEP_ACTION_TABLE[state][event], printed[state][event])
                << std::hex << "state " << state + 1 << ", event " << event + 1;
    }
}

// Runs each block through two contexts, one without a CID and one with CID 3. A block valid for
// one must be refused by the other, since the CID byte has to be present exactly when a CID is in
// use.
TEST_F(IsoDepTest, ClassifiesBlocksByCidAndNadRules)
{
    struct Case
    {
        Bytes block;
        LONG withoutCid;
        LONG withCid3;
    };
    // Expected event numbers: 1 is a last I-block, 3 a chained one, 5 R(ACK), 7 an S(WTX) request,
    // 8 S(DESELECT) and 9 anything refused. The CID is compared in its low six bits, so 0xC3 is
    // CID 3 but 0x13 is not. Extra bytes after an R-block or S(DESELECT) make it invalid.
    const Case cases[] = {
        {{0x02, 0x90, 0x00}, 1, 9},
        {{0x12}, 3, 9},
        {{0x0A, 0x03, 0x90}, 9, 1},
        {{0x0A, 0xC3, 0x90}, 9, 1}, // power-level bits ignored
        {{0x0A, 0x04, 0x90}, 9, 9},
        {{0x0A, 0x13, 0x90}, 9, 9}, // another CID, bits 0x30
        {{0x0A}, 9, 9},
        {{0x06, 0x00, 0x90}, 9, 9}, // NAD never accepted
        {{0x0E, 0x03, 0x00, 0x90}, 9, 9},
        {{0xA2}, 5, 9},
        {{0xAB, 0x03}, 9, 5},
        {{0xA2, 0x00}, 9, 9},
        {{0xB2}, 9, 9},
        {{0xBA, 0x03}, 9, 9}, // R(NAK) from the card
        {{0xF2, 0x01}, 7, 9},
        {{0xF2, 0xC1}, 7, 9},
        {{0xFA, 0x03, 59}, 9, 7},
        {{0xF2, 0x00}, 9, 9},
        {{0xF2, 60}, 9, 9},
        {{0xF2}, 9, 9},
        {{0xC2}, 8, 9},
        {{0xCA, 0x03}, 9, 8},
        {{0xC2, 0x00}, 9, 9},
        {{0x22}, 9, 9},
    };
    ISODEP_CONTEXT plain{};
    ISODEP_CONTEXT withCid{};
    withCid.cid = 3;
    withCid.cidInUse = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.block));
        EXPECT_EQ(ISODEP_ClassifyBlock(&plain, c.block.data(), ULONG(c.block.size())), c.withoutCid);
        EXPECT_EQ(ISODEP_ClassifyBlock(&withCid, c.block.data(), ULONG(c.block.size())), c.withCid3);
    }
}

// Covers the defaults used when the ATS leaves a value out, and the position of TB(1) and TC(1),
// which depends on the bytes T0 announces.
TEST_F(IsoDepTest, ContextFromTheAts)
{
    struct Case
    {
        const char* name;
        Bytes ats;
        uint8_t cid = 0;
        ULONG fsc;
        UCHAR fwi;
        ULONG fwtMs;
        ULONG cidInUse = 1;
    };
    // Missing bytes mean FSCI 2 (32 bytes), FWI 4 and CID supported. In {3, 0x64, 0x20}, T0 gives
    // FSCI 4, so 48 bytes, and TB(1) gives FWI 2; TC(1) is not stored, so CID 5 stays in use. A
    // card with CID 0 uses no CID, whatever TC(1) says.
    const Case cases[] = {
        {.name = "TL only", .ats = {1}, .cid = 4, .fsc = 32, .fwi = 4, .fwtMs = 6},
        {.name = "no ATS stored", .fsc = 32, .fwi = 4, .fwtMs = 6, .cidInUse = 0},
        {.name = "FWI 15 counts as 4", .ats = {4, 0x68, 0xF0, 0x02}, .cid = 1, .fsc = 256, .fwi = 4, .fwtMs = 6},
        {.name = "FSCI 15 gives 256", .ats = {4, 0x6F, 0x80, 0x02}, .fsc = 256, .fwi = 8, .fwtMs = 85, .cidInUse = 0},
        {.name = "no CID support",
         .ats = {4, 0x68, 0xE0, 0x00},
         .cid = 6,
         .fsc = 256,
         .fwi = 14,
         .fwtMs = 5407,
         .cidInUse = 0},
        {.name = "TA present", .ats = {5, 0x75, 0x00, 0x80, 0x02}, .cid = 2, .fsc = 64, .fwi = 8, .fwtMs = 85},
        {.name = "TB and TC announced, not stored", .ats = {2, 0x72}, .cid = 5, .fsc = 32, .fwi = 4, .fwtMs = 6},
        {.name = "TC announced, not stored", .ats = {3, 0x64, 0x20}, .cid = 5, .fsc = 48, .fwi = 2, .fwtMs = 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetCard(c.ats, c.cid);
        EXPECT_EQ(iso_.fsc, c.fsc);
        EXPECT_EQ(iso_.fwi, c.fwi);
        EXPECT_EQ(iso_.fwtMs, c.fwtMs);
        EXPECT_EQ(iso_.cidInUse, c.cidInUse);
        // These three do not depend on the ATS: `SetCard` sets FSDI 8 and leaves the option word
        // at 0.
        EXPECT_EQ(iso_.fsd, 256u);
        EXPECT_EQ(iso_.retryLimit, 2u);
        EXPECT_EQ(iso_.nadInUse, 0u);
    }
    Card()->bIsoDepCapable = 0;
    EXPECT_EQ(ISODEP_InitContext(&iso_, Card(), context_->device, Client()), STATUS_INVALID_PARAMETER);
}

TEST_F(IsoDepTest, ContextFromTheAtqbAndAttribAnswer)
{
    // Fills the record by hand because `SetCard` makes Type A cards only.
    TARGET_INFO& card = *Card();
    card = {};
    card.technology = TECHNOLOGY_TYPE_B;
    card.identity.ucSubtype = 0xB4;
    card.bIsoDepCapable = 1;
    card.ucFsdi = 5;
    CARD_IDENTITY_TYPE_B& b = card.identity.typeB;
    b.Atqb[10] = 0x21; // FSCI 2
    b.Atqb[11] = 0x71; // FWI 7, CID supported
    b.ucAttribAnswerLength = 1;
    b.AttribAnswer[0] = 0x35; // MBLI 3, CID 5
    ASSERT_EQ(ISODEP_InitContext(&iso_, &card, context_->device, Client()), STATUS_SUCCESS);
    EXPECT_EQ(iso_.fsc, 32u);
    EXPECT_EQ(iso_.fsd, 64u);
    EXPECT_EQ(iso_.fwtMs, 43u);
    EXPECT_EQ(iso_.cid, 5);
    EXPECT_EQ(iso_.cidInUse, 1u);
    // The limit follows from the card's frame size and MBLI: 32 * 2^(3 - 1) = 128 bytes.
    EXPECT_EQ(iso_.mbl, 128u);
    // One byte above that limit. The call must be refused before any block goes out, with the
    // length reset to 0.
    const Bytes tooLong = Seq(129);
    ULONG got = 7;
    EXPECT_EQ(ISODEP_Transceive(&iso_, tooLong.data(), 129, nullptr, 0, &got), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(card_.sent.empty());
}

TEST_F(IsoDepTest, FrameWaitingTime)
{
    const struct
    {
        UCHAR fwi, wtxm;
        ULONG ms;
    } cases[] = {{0, 0, 1}, {4, 0, 6}, {8, 0, 85}, {14, 0, 5407}, {15, 0, 6}, {4, 2, 11}, {14, 2, 5407}, {0, 200, 20}};
    for (const auto& c : cases)
        EXPECT_EQ(ISODEP_ComputeFwt(c.fwi, c.wtxm), c.ms) << int(c.fwi) << " " << int(c.wtxm);
}

TEST_F(IsoDepTest, CallerChainsItsOwnData)
{
    SetCard(Ats(8));
    const Bytes first = Seq(10);
    const Bytes second = Seq(5, 0x50);
    Bytes reply(16);
    ULONG got = 0;
    ULONG word = 0;
    // With more data announced, the block goes out with the chaining bit (0x12) and the card only
    // acknowledges it. The call succeeds with no data, and the context stays in the chaining state
    // for the next call.
    ASSERT_EQ(ISODEP_Exchange(&iso_, first.data(), 10, reply.data(), 16, &got, ISODEP_OPTION_MORE_DATA, &word),
              STATUS_SUCCESS);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(iso_.state, ISODEP_STATE_CHAINING);
    // Continues the open chain: block number 1 and no chaining bit, hence 0x03, after which the
    // card answers the joined command.
    ASSERT_EQ(ISODEP_Exchange(&iso_, second.data(), 5, reply.data(), 16, &got, ISODEP_OPTION_KEEP_STATE, &word),
              STATUS_SUCCESS);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(card_.command, Cat({first, second}));
    ASSERT_EQ(card_.sent.size(), 2u);
    EXPECT_EQ(card_.sent[0].block[0], 0x12);
    EXPECT_EQ(card_.sent[1].block[0], 0x03);

    // An empty I-block is a header alone.
    ASSERT_EQ(ISODEP_Exchange(&iso_, ISODEP_EMPTY_INF, 0, reply.data(), 16, &got, 0, &word), STATUS_SUCCESS);
    EXPECT_EQ(card_.sent.back().block, Bytes{0x02});
}

// Each step builds on the context and block number the previous one left, so the steps cannot be
// reordered or run alone.
TEST_F(IsoDepTest, CurrentCardContextIsRebuiltWhenStale)
{
    SetCard(Ats(8));
    CLIENT_RECORD other{};
    const Bytes apdu{0x00, 0xA4};
    Bytes reply(16);
    ULONG got = 0;
    auto exchange = [&](PCLIENT_RECORD client) {
        EXPECT_EQ(ISODEP_TransceiveCurrent(context_, apdu.data(), 2, reply.data(), 16, &got, 0, nullptr, client),
                  STATUS_SUCCESS);
        // A rebuilt context starts at block number 0; a 1 shows that the context of the step
        // before was kept.
        return card_.sent.back().block[0] & 0x01;
    };
    const struct
    {
        const char* name;
        std::function<PCLIENT_RECORD()> before;
        int blockNumber; // of the I-block the exchange sends
    } steps[] = {
        {"first exchange builds the context", [&] { return Client(); }, 0},
        {"same card and client keep it", [&] { return Client(); }, 1},
        {"another client rebuilds it", [&] { return &other; }, 0},
        {"a client made the owner keeps it",
         [&] {
             // Hands the context over from `other`, which owns it after the previous step, so the
             // change of client no longer causes a rebuild.
             ISODEP_SetContextClient(context_, Client());
             return Client();
         },
         1},
        {"a new card rebuilds it",
         [&] {
             // A different detection serial marks a new card even though the rest of the record is
             // the same.
             Card()->ulDetectSerial++;
             return Client();
         },
         0},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(exchange(step.before()), step.blockNumber);
        EXPECT_EQ(Card()->pIsoDepContext, &context_->worker.isoDepInitiator);
    }
    // Refused although a context for this card already exists.
    Card()->bIsoDepCapable = 0;
    EXPECT_EQ(ISODEP_TransceiveCurrent(context_, apdu.data(), 2, reply.data(), 16, &got, 0, nullptr, Client()),
              STATUS_INVALID_PARAMETER);
}

} // namespace

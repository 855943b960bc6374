// The chip in listen mode with a phone on the field: the chip answers the phone's polling from the target block and
// the frames its listen records cover, hands everything else to the host with the link's activation type, and ends
// the link when the phone leaves or deselects it; the phone activates the reader over ISO-DEP and NFC-DEP and runs
// the block protocols against whatever the host answers.
#include "sim/chip/reader_chip.h"
#include "sim/rf/card_field.h"
#include "sim/rf/phone.h"

#include "common/chip_command_set.h"

#include "host_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace
{

using sim::rf::Bytes;
using sim::rf::Phone;
using sim::rf::PhoneConfig;
using sim::rf::PhoneProtocol;
using sim::rf::Technology;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Le16(uint16_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

constexpr uint16_t k100Ms = 1000; // chip units
constexpr uint8_t kSelResIsoDep = 0x20;
constexpr uint8_t kSelResNfcDep = 0x40;
const Bytes kAts = {0x05, 0x78, 0x80, 0x70, 0x02};
const Bytes kNfcid2 = {0x01, 0xFE, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};

// The host's target block: listen phase, SENS_RES 04 00, NFCID1 11 22 33, SEL_RES, NFCID2, PAD, system code 12 FC.
Bytes Block(bool listening, uint8_t selRes = kSelResIsoDep)
{
    return Cat({{uint8_t(listening ? 1 : 0), 0x04, 0x00, 0x11, 0x22, 0x33, selRes}, kNfcid2,
                {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, {0x12, 0xFC}, {0, 0, 0, 0}});
}

// A listen record as the host builds it: class, listen phase after the answer, deselect flag, request, response.
Bytes Record(uint8_t recordClass, uint8_t phaseAfter, uint8_t deselects, const Bytes& request, const Bytes& response)
{
    Bytes block = Block(phaseAfter == 1);
    block[25] = deselects;
    return Cat({{11, 9, recordClass}, Le16(100), block, {uint8_t(request.size()), uint8_t(response.size())}, request,
                response});
}

struct Heard
{
    uint8_t type = 0;
    uint8_t record = 0;
    uint8_t detail = 0;
    uint32_t status = 0;
    Bytes data;
    bool answered = true;
};

class TargetListenTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        chip_.SetRfField(field_);
        // Target RF set: the chip takes the single byte FF as a resume.
        chip_.Write(simtest::Extended({0xD6, CHIPCMD_TARGET_SET_RF, 9, 11}));
        while (chip_.Read())
        {
        }
    }

    void Place(const std::shared_ptr<Phone>& phone, int64_t at = 0) { field_->PlaceInitiator(phone, now_ + at); }

    // One target command (the data phase unless `block` says otherwise); the clock moves on by the chip's time.
    Heard Target(const Bytes& frame, uint16_t timeout = k100Ms, std::optional<Bytes> block = std::nullopt)
    {
        Bytes parameters = Cat({Le16(0xFFFF), Le16(100), block.value_or(Block(false))});
        parameters[parameters.size() - 2] = static_cast<uint8_t>(timeout);
        parameters[parameters.size() - 1] = static_cast<uint8_t>(timeout >> 8);
        chip_.Write(simtest::Extended(Cat({{0xD6, CHIPCMD_TARGET_COMMUNICATE}, parameters, frame})));
        return Answer();
    }
    Heard Listen(uint16_t timeout = k100Ms, uint8_t selRes = kSelResIsoDep) { return Target({}, timeout, Block(true, selRes)); }
    Heard Resume()
    {
        chip_.Write(Bytes{0xFF});
        return Answer();
    }
    Heard Answer()
    {
        now_ += chip_.AnswerDelay();
        std::vector<Bytes> frames;
        while (auto frame = chip_.Read())
            frames.push_back(*frame);
        Heard heard;
        const auto answer = std::find_if(frames.begin(), frames.end(), [](const Bytes& f) {
            return f.size() > 10 && f[8] == 0xD7 && f[9] == CHIP_AnswerCode(CHIPCMD_TARGET_COMMUNICATE);
        });
        if (answer == frames.end())
        {
            heard.answered = false;
            return heard;
        }
        const Bytes bytes(answer->begin() + 10, answer->end() - 2);
        heard.type = bytes[0];
        heard.record = bytes[1];
        heard.detail = bytes[2];
        heard.status = uint32_t{bytes[3]} | uint32_t{bytes[4]} << 8 | uint32_t{bytes[5]} << 16 |
                       uint32_t{bytes[6]} << 24;
        heard.data.assign(bytes.begin() + 7, bytes.end());
        return heard;
    }
    void SetRecords(std::initializer_list<Bytes> records)
    {
        chip_.Write(simtest::Extended(Cat({{0xD6, CHIPCMD_TARGET_SET_LISTEN}, Cat(records)})));
        while (chip_.Read())
        {
        }
    }
    // Listens until the phone's activation frame arrives.
    Heard Activated(uint8_t selRes = kSelResIsoDep)
    {
        const Heard first = Listen(k100Ms, selRes);
        EXPECT_EQ(first.status, 0u);
        return first;
    }

    int64_t now_ = 0;
    sim::ReaderChip chip_;
    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>([this] { return now_; });
};

TEST_F(TargetListenTest, ThePhonesNfcAPollingIsAnsweredByTheChipAndItsRatsReachesTheHost)
{
    auto phone = std::make_shared<Phone>();
    phone->Send({0x00, 0xA4, 0x04, 0x00});
    Place(phone, 20'000); // 2 ms into the listen
    const Heard rats = Activated();
    EXPECT_EQ(rats.type, 11) << "NFC-A at 106 kbit/s";
    EXPECT_EQ(rats.detail, sim::kTargetDetailPolled | sim::kTargetDetailProtocolFrame);
    EXPECT_EQ(rats.record, 0);
    EXPECT_EQ(rats.data, (Bytes{0xE0, 0x80}));
    EXPECT_GT(now_, 20'000) << "the answer comes when the phone's RATS has ended";
    const sim::rf::PhoneRecord polled = phone->Record();
    EXPECT_EQ(polled.sensRes, (Bytes{0x04, 0x00}));
    EXPECT_EQ(polled.nfcid1, (Bytes{0x08, 0x11, 0x22, 0x33}));
    EXPECT_EQ(polled.selRes, kSelResIsoDep);

    const Heard block = Target(kAts);
    EXPECT_EQ(block.type, 11);
    EXPECT_EQ(block.data, (Bytes{0x02, 0x00, 0xA4, 0x04, 0x00}));
    Target({0x02, 0x90, 0x00}, 0);
    EXPECT_EQ(phone->Record().ats, kAts);
    EXPECT_EQ(phone->Record().answers, (std::vector<Bytes>{{0x90, 0x00}}));
    EXPECT_TRUE(phone->Done());
}

TEST_F(TargetListenTest, AnEmptyFieldTimesOutAfterTheCommandsWaitAndAnEndlessWaitNeverAnswers)
{
    const Heard quiet = Listen(k100Ms);
    EXPECT_EQ(quiet.status, sim::kRfStatusTimeout);
    EXPECT_EQ(now_, int64_t{k100Ms} * sim::kChipUnit);
    EXPECT_FALSE(Listen(sim::kChipWaitForever).answered);
}

TEST_F(TargetListenTest, APhoneThatLeavesEndsAnActivatedLinkButNotAListen)
{
    auto early = std::make_shared<Phone>();
    Place(early);
    field_->RemoveInitiator(early, 1); // gone before its first poll is over
    EXPECT_EQ(Listen().status, sim::kRfStatusTimeout) << "nothing was activated: the chip listens on";

    auto phone = std::make_shared<Phone>();
    phone->Pause(300'000);
    phone->Send({0x01});
    phone->Leave();
    Place(phone);
    Activated();
    const Heard block = Target(kAts);
    ASSERT_EQ(block.data, (Bytes{0x02, 0x01}));
    const int64_t answered = now_;
    const Heard gone = Target({0x02, 0x90, 0x00});
    EXPECT_EQ(gone.status, sim::kTargetLinkEnded);
    EXPECT_TRUE(gone.data.empty());
    EXPECT_LT(now_ - answered, 20'000) << "the chip notices the phone's field going at once";
    EXPECT_FALSE(chip_.TargetLinkUp());
}

TEST_F(TargetListenTest, NfcFPollingIsAnsweredWithTheIdentityWhenTheSystemCodeMatches)
{
    struct Case
    {
        const char* name;
        uint16_t systemCode;
        bool answered;
    };
    const Case cases[] = {
        {.name = "own system code", .systemCode = 0x12FC, .answered = true},
        {.name = "wildcard", .systemCode = 0xFFFF, .answered = true},
        {.name = "wildcard low byte", .systemCode = 0x12FF, .answered = true},
        {.name = "other system code", .systemCode = 0x0003, .answered = false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto phone = std::make_shared<Phone>(PhoneConfig{
            .technology = Technology::Qantor, .rate = 2, .protocol = PhoneProtocol::NfcDep, .systemCode = c.systemCode});
        Place(phone);
        const Heard heard = Listen();
        field_->RemoveInitiator(phone, now_);
        Listen(1); // the phone's leaving is heard
        if (!c.answered)
        {
            EXPECT_EQ(heard.status, sim::kRfStatusTimeout);
            EXPECT_GE(phone->Record().sent.size(), 2u) << "the phone polls again";
            continue;
        }
        EXPECT_EQ(heard.type, 12) << "NFC-F at 212 kbit/s";
        EXPECT_EQ(heard.detail, sim::kTargetDetailPolled | sim::kTargetDetailProtocolFrame);
        EXPECT_EQ(phone->Record().sensfRes, Cat({{20, 0x01}, kNfcid2, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, {0x12, 0xFC}}));
        // ATR_REQ behind LEN, NFCID3i from the NFCID2.
        ASSERT_GE(heard.data.size(), 17u);
        EXPECT_EQ(heard.data[0], heard.data.size());
        EXPECT_EQ(Bytes(heard.data.begin() + 1, heard.data.begin() + 3), (Bytes{0xD4, 0x00}));
        EXPECT_EQ(Bytes(heard.data.begin() + 3, heard.data.begin() + 11), kNfcid2);
    }
}

TEST_F(TargetListenTest, ListenRecordsAreAnsweredByTheChipAndReportedByTheirIndex)
{
    SetRecords({Record(2, 1, 1, {0xC2}, {0xC2}), Record(2, 0, 0, {0xE0, 0x80}, kAts)});
    auto phone = std::make_shared<Phone>();
    phone->Send({0x0A});
    phone->Deselect();
    phone->Send({0x0B});
    Place(phone);
    const Heard rats = Activated();
    EXPECT_EQ(rats.type, 11);
    EXPECT_EQ(rats.record, 2) << "the record's class";
    EXPECT_EQ(rats.data, (Bytes{1})) << "the RATS record's index";
    EXPECT_EQ(phone->Record().ats, kAts) << "the chip answered the RATS itself";
    EXPECT_EQ(Resume().data, (Bytes{0x02, 0x0A}));
    const Heard deselect = Target({0x02, 0x90, 0x00});
    EXPECT_EQ(deselect.record, 2);
    EXPECT_EQ(deselect.data, (Bytes{0}));
    EXPECT_FALSE(chip_.TargetLinkUp()) << "the DESELECT record deselected the reader";
    EXPECT_EQ(phone->Record().deselections, 1u);
    // Halted: the phone wakes the reader with WUPA and activates it again for its next step.
    const Heard again = Listen();
    EXPECT_EQ(again.record, 2);
    EXPECT_EQ(again.data, (Bytes{1}));
    EXPECT_EQ(Resume().data, (Bytes{0x02, 0x0B}));
    EXPECT_EQ(phone->Record().activations, 2u);
    EXPECT_EQ(phone->Record().sent[phone->Record().sent.size() - 5], (Bytes{0x52})) << "WUPA after the deselection";
}

TEST_F(TargetListenTest, ThePhonesFieldKeepsTheChipsOwnFieldOff)
{
    const auto command = [this](uint8_t code, const Bytes& parameters) {
        chip_.Write(simtest::Extended(Cat({{0xD6, code}, parameters})));
        Bytes answer;
        while (auto frame = chip_.Read())
            if (frame->size() > 10 && (*frame)[8] == 0xD7)
                answer.assign(frame->begin() + 10, frame->end() - 2);
        return answer;
    };
    auto phone = std::make_shared<Phone>();
    Place(phone);
    field_->RemoveInitiator(phone, now_ + 1000);
    EXPECT_EQ(command(CHIPCMD_SWITCH_RF, {1}), (Bytes{sim::kChipStatusFieldRefused}));
    EXPECT_EQ(command(CHIPCMD_RF_COMMUNICATE, {0x10, 0x00, 0x26}), (Bytes{0x00, 0x02, 0x00, 0x00, 0x00}))
        << "a card exchange is refused at once";
    EXPECT_FALSE(chip_.FieldOn());
    now_ += 1000; // the phone has gone
    EXPECT_EQ(command(CHIPCMD_SWITCH_RF, {1}), (Bytes{sim::kChipStatusOk}));
    EXPECT_TRUE(chip_.FieldOn());
}

// ---- The phone's block protocols against the host as card or target ----

TEST_F(TargetListenTest, IsoDepChainsBothWaysAnswersWtxAndNaksASpoiledAnswer)
{
    auto phone = std::make_shared<Phone>(PhoneConfig{.fsdi = 0}); // FSD 16: the reader chains its answers
    phone->Send(Cat({{0x00, 0xD6, 0x00, 0x00, 0x14}, Bytes(20, 0x5A)}));
    phone->Send({0x00, 0xB0, 0x00, 0x00, 0x00});
    phone->NackNextAnswer();
    Place(phone);
    Activated();
    // An ATS with FSCI 0: the phone's blocks carry at most 13 bytes (16, less PCB and CRC).
    Heard block = Target({0x05, 0x70, 0x80, 0x70, 0x02});
    EXPECT_EQ(block.data.size(), 14u);
    EXPECT_EQ(block.data[0], 0x12) << "I-block 0 with chaining";
    block = Target({0xA2}); // R(ACK) 0
    EXPECT_EQ(block.data[0], 0x03) << "the last block, number 1";
    EXPECT_EQ(block.data.size(), 1u + 25 - 13);
    // S(WTX) first; the phone answers with the multiplier, then the answer goes out.
    block = Target({0xF2, 0x05});
    EXPECT_EQ(block.data, (Bytes{0xF2, 0x05}));
    block = Target({0x03, 0x90, 0x00});
    // The phone NAKs the spoiled first answer; the card sends it again.
    EXPECT_EQ(block.data, (Bytes{0xB3})) << "R(NAK) with the phone's block number 1";
    block = Target({0x03, 0x90, 0x00});
    EXPECT_EQ(block.data, (Bytes{0x02, 0x00, 0xB0, 0x00, 0x00, 0x00}));
    // A chained answer: the phone acknowledges each block.
    block = Target(Cat({{0x12}, Bytes(10, 0x77)}));
    EXPECT_EQ(block.data, (Bytes{0xA3}));
    Target({0x03, 0x90, 0x00}, 0);
    const sim::rf::PhoneRecord record = phone->Record();
    EXPECT_EQ(record.answers, (std::vector<Bytes>{{0x90, 0x00}, Cat({Bytes(10, 0x77), {0x90, 0x00}})}));
    EXPECT_EQ(record.wtxAnswered, 1u);
    EXPECT_EQ(record.nacksSent, 1u);
    EXPECT_FALSE(record.failed);
}

TEST_F(TargetListenTest, NfcDepActivatesWithPslChainsAndAnswersRtoxAttentionAndTheLinkEnds)
{
    auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::NfcDep,
                                                     .did = 1,
                                                     .generalBytes = {0x46, 0x66, 0x6D},
                                                     .pslRate = 2});
    phone->Send(Bytes(300, 0x42));
    phone->Attention();
    phone->Release();
    Place(phone);
    const Heard atr = Activated(kSelResNfcDep);
    ASSERT_GE(atr.data.size(), 19u);
    EXPECT_EQ(Bytes(atr.data.begin(), atr.data.begin() + 4), (Bytes{0xF0, uint8_t(atr.data.size() - 1), 0xD4, 0x00}));
    EXPECT_EQ(atr.data[14], 1) << "DIDi";
    EXPECT_EQ(atr.data[17], 0x32) << "PPi: LRi 3 and general bytes";
    // ATR_RES with TO 8 and LRt 0 (64-byte frames), then PSL_RES; the phone moves to 212 kbit/s NFC-F framing.
    const Bytes atrRes = Cat({{0xD5, 0x01}, Bytes(10, 0x33), {0x01, 0x00, 0x00, 0x08, 0x00}});
    Heard psl = Target(Cat({{0xF0, uint8_t(atrRes.size() + 1)}, atrRes}));
    EXPECT_EQ(psl.data, (Bytes{0xF0, 0x06, 0xD4, 0x04, 0x01, 0x09, 0x03}));
    Heard dep = Target({0xF0, 0x04, 0xD5, 0x05, 0x01});
    EXPECT_EQ(dep.type, 12) << "the link now runs NFC-F at 212 kbit/s";
    ASSERT_GE(dep.data.size(), 6u);
    EXPECT_EQ(Bytes(dep.data.begin(), dep.data.begin() + 5), (Bytes{0x41, 0xD4, 0x06, 0x14, 0x01}))
        << "LEN 65 (64-byte frames), a DEP_REQ with DID and more information";
    size_t sent = dep.data.size() - 5;
    // RTOX: the phone sends the value back.
    dep = Target({0x06, 0xD5, 0x07, 0x94, 0x01, 0x03});
    EXPECT_EQ(dep.data, (Bytes{0x06, 0xD4, 0x06, 0x94, 0x01, 0x03}));
    uint8_t pni = 0;
    while (sent < 300)
    {
        // ACK of the chained PDU with its PNI.
        dep = Target({0x05, 0xD5, 0x07, uint8_t(0x44 | pni), 0x01});
        pni = (pni + 1) & 3;
        ASSERT_GE(dep.data.size(), 5u);
        EXPECT_EQ(dep.data[3] & 0x03, pni);
        sent += dep.data.size() - 5;
    }
    EXPECT_EQ(sent, 300u);
    dep = Target({0x07, 0xD5, 0x07, uint8_t(0x04 | pni), 0x01, 0x90, 0x00});
    EXPECT_EQ(dep.data, (Bytes{0x05, 0xD4, 0x06, 0x84, 0x01})) << "ATN";
    dep = Target({0x05, 0xD5, 0x07, 0x84, 0x01});
    EXPECT_EQ(dep.data, (Bytes{0x04, 0xD4, 0x0A, 0x01})) << "RLS_REQ";
    const Heard released = Target({0x04, 0xD5, 0x0B, 0x01}, 0);
    static_cast<void>(released);
    const sim::rf::PhoneRecord record = phone->Record();
    EXPECT_EQ(record.answers, (std::vector<Bytes>{{0x90, 0x00}}));
    EXPECT_EQ(record.rtoxAnswered, 1u);
    EXPECT_EQ(record.attentionsAnswered, 1u);
    EXPECT_EQ(record.releases, 1u);
    EXPECT_FALSE(record.failed);
    EXPECT_FALSE(chip_.TargetLinkUp()) << "RLS_REQ ended the link";
    EXPECT_TRUE(phone->Done());
}

} // namespace

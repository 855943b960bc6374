// The NFC-DEP block protocol. As initiator against the simulated peer device behind the reader chip (its own
// NFC-DEP implementation, faults injected by PDU); as target through a transfer the fixture plays with the
// simulated initiator.
#include "card/nfcdep.h"

#include "card/card_qantor.h"
#include "card/card_type_a.h"
#include "card/nfcdep_frames.h"

#include "card_field_fixture.h"
#include "chip_command_fixture.h"

#include "chip/chip_commands.h"

#include "sim/rf/nfc_dep_peer.h"
#include "sim/rf/nfc_dep_target.h"
#include "sim/rf/qantor_nfc_dep_target.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>

namespace
{

using sim::rf::NfcDepFault;
using Fault = sim::rf::NfcDepFault::Kind;

const Bytes kUid = {0x08, 0x11, 0x22, 0x33};

Bytes Pattern(size_t size, uint8_t seed = 0)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    return bytes;
}

int64_t Ms(int64_t ms)
{
    return ms * 10'000;
}

class NfcDepInitiatorTest : public CardFieldTest
{
  protected:
    // A Type A peer with this LR and TO, activated, and the device's initiator context built for it. The chip's
    // time-out runs to the end of the answer: TO 8 (RWT 85 ms) leaves room for the longest frame at 106 kbit/s.
    void Activate(uint8_t lr = 3, uint8_t to = 8, ULONG optionsA = CARD_A_NO_CID)
    {
        CardOptions options;
        options.a = optionsA;
        SetOptions(options);
        sim::rf::NfcDepConfig config;
        config.lr = lr;
        config.to = to;
        config.peer = peer_;
        PlaceOnly(std::make_shared<sim::rf::NfcDepTarget>(kUid, config));
        TARGET_INFO& record = context_->worker.currentCard;
        record = {};
        ASSERT_EQ(CARD_ActivateTypeA(context_, TRUE, &record, nullptr, POLL_MODE_ACTIVATE), STATUS_SUCCESS);
        ASSERT_EQ(record.bNfcDepActive, 1);
        ASSERT_EQ(NFCDEP_InitInitiatorContext(Context(), &record, context_->device, Client()), STATUS_SUCCESS);
    }

    PNFCDEP_CONTEXT Context() { return &context_->worker.nfcDepInitiator; }
    PCLIENT_RECORD Client() { return &context_->worker.deviceClient; }

    struct Result
    {
        NTSTATUS status;
        Bytes data;
    };

    Result Exchange(const Bytes& send, size_t capacity = 2048, ULONG overallMs = 0)
    {
        Bytes buffer(capacity);
        ULONG received = 0;
        const NTSTATUS status = NFCDEP_Exchange(Context(), send.data(), ULONG(send.size()), buffer.data(),
                                                ULONG(capacity), &received, 0, nullptr, 0, overallMs);
        buffer.resize(received);
        return {status, buffer};
    }

    std::shared_ptr<sim::rf::NfcDepPeer> peer_ = std::make_shared<sim::rf::NfcDepPeer>();
};

TEST_F(NfcDepInitiatorTest, FrameSizesByLrAndDidSetWhereChainingStarts)
{
    struct Case
    {
        const char* name;
        uint8_t lr;
        ULONG optionsA; // the DID: none, or 3 from the option word's top nibble
        size_t largest; // transport data that still goes in one PDU
    };
    const Case cases[] = {
        {.name = "LR 0, no DID", .lr = 0, .optionsA = CARD_A_NO_CID, .largest = 61},
        {.name = "LR 0, DID 3", .lr = 0, .optionsA = 3u << 28, .largest = 60},
        {.name = "LR 1, no DID", .lr = 1, .optionsA = CARD_A_NO_CID, .largest = 125},
        {.name = "LR 1, DID 3", .lr = 1, .optionsA = 3u << 28, .largest = 124},
        {.name = "LR 2, no DID", .lr = 2, .optionsA = CARD_A_NO_CID, .largest = 189},
        {.name = "LR 2, DID 3", .lr = 2, .optionsA = 3u << 28, .largest = 188},
        {.name = "LR 3, no DID", .lr = 3, .optionsA = CARD_A_NO_CID, .largest = 251},
        {.name = "LR 3, DID 3", .lr = 3, .optionsA = 3u << 28, .largest = 250},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        peer_ = std::make_shared<sim::rf::NfcDepPeer>();
        Activate(c.lr, 8, c.optionsA);
        EXPECT_EQ(Context()->targetFrameSize, LONG(NFCDEP_LR_TABLE[c.lr]));
        for (const size_t size : {c.largest, c.largest + 1})
        {
            const size_t before = peer_->InformationPdus();
            const Bytes data = Pattern(size);
            const Result result = Exchange(data);
            EXPECT_EQ(result.status, STATUS_SUCCESS);
            EXPECT_EQ(result.data, data) << "echoed";
            EXPECT_EQ(peer_->InformationPdus() - before, size == c.largest ? 1u : 2u) << size << " bytes";
        }
    }
}

TEST_F(NfcDepInitiatorTest, KilobyteGoesBothWaysInChainsThroughTypeAAndQantorPolling)
{
    struct Case
    {
        const char* name;
        uint8_t qantorRate; // 0: a Type A peer at 106 kbit/s
    };
    const Case cases[] = {
        {.name = "Type A, 106 kbit/s"},
        {.name = "Qantor, 212 kbit/s", .qantorRate = 2},
        {.name = "Qantor, 424 kbit/s", .qantorRate = 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        peer_ = std::make_shared<sim::rf::NfcDepPeer>();
        peer_->SetHandler([](const Bytes& request) { return Cat({request, request}); });
        CardOptions options;
        // The reader polls Qantor cards at 424 kbit/s only when told to.
        options.a = CARD_A_NO_CID | (c.qantorRate == 3 ? CARD_A_QANTOR_424_ONLY : 0u);
        SetOptions(options);
        sim::rf::NfcDepConfig config;
        config.to = 8;
        config.peer = peer_;
        TARGET_INFO& record = context_->worker.currentCard;
        record = {};
        ASSERT_EQ(CHIP_SetRfField(context_, FALSE, 0, nullptr), STATUS_SUCCESS);
        if (c.qantorRate == 0)
        {
            PlaceOnly(std::make_shared<sim::rf::NfcDepTarget>(kUid, config));
            ASSERT_EQ(CARD_ActivateTypeA(context_, TRUE, &record, nullptr, POLL_MODE_ACTIVATE), STATUS_SUCCESS);
            EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_TYPE_A_NFC_DEP);
        }
        else
        {
            auto target = std::make_shared<sim::rf::QantorNfcDepTarget>(
                sim::rf::Idm{0x01, 0xFE, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, config, c.qantorRate);
            target->SetPollSlot(0);
            PlaceOnly(target);
            PCLIENT_RECORD client = Client();
            client->state = CLIENT_STATE_NO_CARD;
            ASSERT_EQ(CARD_PollQantor(context_, nullptr, &record, client), STATUS_SUCCESS);
            EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_QANTOR_NFC_DEP);
        }
        ASSERT_EQ(record.bNfcDepActive, 1);
        const Bytes data = Pattern(1024, c.qantorRate);
        Bytes reply(4096);
        ULONG received = 0;
        // The current-peer form builds the device's context for the peer itself.
        EXPECT_EQ(NFCDEP_TransceiveCurrent(context_, data.data(), ULONG(data.size()), reply.data(), ULONG(reply.size()),
                                           &received, 0, nullptr, Client()),
                  STATUS_SUCCESS);
        reply.resize(received);
        EXPECT_EQ(reply, Cat({data, data}));
        EXPECT_EQ(record.pNfcDepContext, Context());
        ASSERT_EQ(peer_->Requests().size(), 1u);
        EXPECT_EQ(peer_->Requests().back(), data);
    }
}

TEST_F(NfcDepInitiatorTest, LostAndBrokenAnswersAreRecoveredWithinTheLimits)
{
    struct Case
    {
        const char* name;
        std::vector<NfcDepFault> faults;
        size_t size = 40;
        ULONG optionsA = CARD_A_NO_CID;
        NTSTATUS expected;
        size_t attentions = 0;
        size_t nacks = 0;
    };
    const Case cases[] = {
        {.name = "a lost answer: time-out, ATN, the request again",
         .faults = {{Fault::Drop}},
         .expected = STATUS_SUCCESS,
         .attentions = 1},
        {.name = "a lost ACK in a chained request",
         .faults = {{Fault::Drop}},
         .size = 300,
         .expected = STATUS_SUCCESS,
         .attentions = 1},
        {.name = "two broken frames: two NACKs",
         .faults = {{Fault::BadLength}, {Fault::BadLength}},
         .expected = STATUS_SUCCESS,
         .nacks = 2},
        {.name = "three broken frames exhaust the NACK limit of 2",
         .faults = {{Fault::BadLength}, {Fault::BadLength}, {Fault::BadLength}},
         .expected = STATUS_IO_DEVICE_ERROR,
         .nacks = 2},
        {.name = "a NACK limit of 3 from option word A",
         .faults = {{Fault::BadLength}, {Fault::BadLength}, {Fault::BadLength}},
         .optionsA = CARD_A_NO_CID | (1u << 26),
         .expected = STATUS_SUCCESS,
         .nacks = 3},
        {.name = "an answer with the wrong PNI",
         .faults = {{Fault::WrongPni}},
         .expected = STATUS_DEVICE_PROTOCOL_ERROR},
        {.name = "the peer leaves: three attentions go unanswered",
         .faults = {{Fault::Leave}},
         .expected = STATUS_IO_TIMEOUT},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        peer_ = std::make_shared<sim::rf::NfcDepPeer>();
        Activate(3, 8, c.optionsA);
        for (const NfcDepFault& fault : c.faults)
            peer_->InjectFault(fault);
        const CARD_STAGE stage = context_->worker.currentCard.lStage;
        const Bytes data = Pattern(c.size);
        const Result result = Exchange(data);
        EXPECT_EQ(result.status, c.expected);
        if (NT_SUCCESS(c.expected))
        {
            EXPECT_EQ(result.data, data);
            EXPECT_EQ(peer_->Requests().size(), 1u) << "delivered once";
        }
        EXPECT_EQ(peer_->Attentions(), c.attentions);
        EXPECT_EQ(peer_->Nacks(), c.nacks);
        EXPECT_EQ(context_->worker.currentCard.lStage, stage) << "a failure leaves the peer's stage";
    }
}

// A peer whose DEP_RES PDUs the test writes itself.
class ScriptedPeerTest : public NfcDepInitiatorTest
{
  protected:
    void ActivateScripted(std::deque<Bytes> script)
    {
        script_ = std::move(script);
        CardOptions options;
        options.a = CARD_A_NO_CID;
        SetOptions(options);
        sim::rf::NfcDepConfig config;
        config.to = 8;
        config.depHandler = [this](std::span<const uint8_t> payload) -> std::optional<Bytes> {
            heard_.emplace_back(payload.begin() + 2, payload.end());
            if (script_.empty())
                return std::nullopt;
            Bytes answer = Cat({{0xD5, 0x07}, script_.front()});
            script_.pop_front();
            return answer;
        };
        PlaceOnly(std::make_shared<sim::rf::NfcDepTarget>(kUid, config));
        TARGET_INFO& record = context_->worker.currentCard;
        record = {};
        ASSERT_EQ(CARD_ActivateTypeA(context_, TRUE, &record, nullptr, POLL_MODE_ACTIVATE), STATUS_SUCCESS);
        ASSERT_EQ(NFCDEP_InitInitiatorContext(Context(), &record, context_->device, Client()), STATUS_SUCCESS);
    }

    std::deque<Bytes> script_;
    std::vector<Bytes> heard_;
};

TEST_F(ScriptedPeerTest, NackFromTheTargetIsAWrongAnswer)
{
    struct Case
    {
        const char* name;
        std::deque<Bytes> script;
        NTSTATUS expected;
        std::vector<Bytes> heard;
    };
    const Case cases[] = {
        {.name = "NACK to a request", .script = {{0x50}}, .expected = STATUS_DATA_ERROR, .heard = {{0x00, 0xAA}}},
        {.name = "NACK while the target chains, its last PDU with MI: the ACK again",
         .script = {{0x10, 0x01}, {0x51}, {0x01, 0x02}},
         .expected = STATUS_SUCCESS,
         .heard = {{0x00, 0xAA}, {0x41}, {0x41}}},
        {.name = "NACKs to every ACK: the third ends the exchange",
         .script = {{0x10, 0x01}, {0x51}, {0x51}, {0x51}},
         .expected = STATUS_DATA_ERROR,
         .heard = {{0x00, 0xAA}, {0x41}, {0x41}, {0x41}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        heard_.clear();
        ActivateScripted(c.script);
        EXPECT_EQ(Exchange({0xAA}).status, c.expected);
        EXPECT_EQ(heard_, c.heard);
    }
}

TEST_F(NfcDepInitiatorTest, RtoxExtendsTheNextAnswerOnly)
{
    // TO 8: RWT 85 ms. The RTOX response carries the value back; the answer after it may take RWT x value.
    struct Case
    {
        const char* name;
        uint8_t rtox;
        int64_t late; // how long the answer to the RTOX response takes
        bool attention;
    };
    const Case cases[] = {
        {.name = "RTOX 0 is accepted and leaves RWT as it is", .rtox = 0, .late = Ms(150), .attention = true},
        {.name = "RTOX 1 is RWT", .rtox = 1, .late = Ms(150), .attention = true},
        {.name = "RTOX 59 waits 59 x RWT", .rtox = 59, .late = Ms(3000), .attention = false},
        {.name = "but no longer", .rtox = 59, .late = Ms(6000), .attention = true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        peer_ = std::make_shared<sim::rf::NfcDepPeer>();
        Activate();
        peer_->SetRtox(c.rtox);
        // The answer itself is the third PDU the peer sends after the request: RTOX request, then answer.
        peer_->InjectFault({Fault::Late, 1, c.late});
        const Result result = Exchange({0x01, 0x02, 0x03});
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.data, (Bytes{0x01, 0x02, 0x03}));
        EXPECT_EQ(peer_->RtoxResponses(), 1u) << "answered with the value asked for";
        EXPECT_EQ(peer_->Attentions() != 0, c.attention);

        // The next request gets no extension: the same lateness is a time-out.
        peer_->SetRtox(std::nullopt);
        peer_->InjectFault({Fault::Late, 0, Ms(150)});
        const size_t attentions = peer_->Attentions();
        EXPECT_EQ(Exchange({0x04}).status, STATUS_SUCCESS);
        EXPECT_EQ(peer_->Attentions(), attentions + 1);
    }
}

TEST_F(NfcDepInitiatorTest, RtoxWithoutEndEndsAtTheLimitInVirtualTime)
{
    Activate();
    peer_->SetRtox(59, true);
    const Bytes data = {0x01};
    Bytes reply(16);
    ULONG received = 0;
    int64_t start = machine::Now();
    EXPECT_EQ(
        NFCDEP_TransceiveCurrentTimed(context_, data.data(), 1, reply.data(), 16, &received, 0, nullptr, Client(), 100),
        STATUS_IO_TIMEOUT);
    int64_t took = machine::Now() - start;
    EXPECT_GE(took, Ms(100));
    EXPECT_LT(took, Ms(130)) << "the overall limit, not the extensions, ends it";

    // The untimed form grants extensions up to 60 s in all.
    Activate();
    peer_->SetRtox(59, true);
    const size_t before = peer_->RtoxResponses();
    EXPECT_EQ(NFCDEP_TransceiveCurrent(context_, data.data(), 1, reply.data(), 16, &received, 0, nullptr, Client()),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(peer_->RtoxResponses() - before, NFCDEP_MAX_RTOX_TOTAL_MS / NFCDEP_ComputeRwt(8, 59));
    EXPECT_EQ(context_->worker.currentCard.bNfcDepActive, 1) << "the peer stays active";
}

TEST_F(NfcDepInitiatorTest, GeneralBytesBeyondTheRecordAreAWrongAnswer)
{
    for (const size_t count : {size_t(CARD_ATR_RES_GT_SIZE), size_t(CARD_ATR_RES_GT_SIZE + 1)})
    {
        SCOPED_TRACE(count);
        sim::rf::NfcDepConfig config;
        config.generalBytes = Pattern(count);
        PlaceOnly(std::make_shared<sim::rf::NfcDepTarget>(kUid, config));
        TARGET_INFO record{};
        const NTSTATUS status = CARD_ActivateTypeA(context_, TRUE, &record, nullptr, POLL_MODE_ACTIVATE);
        const bool fits = count <= CARD_ATR_RES_GT_SIZE;
        EXPECT_EQ(status, fits ? STATUS_SUCCESS : STATUS_NO_MEDIA);
        EXPECT_EQ(record.bNfcDepActive, fits ? 1 : 0);
        EXPECT_EQ(record.AtrRes.ulGtLength, ULONG(CARD_ATR_RES_GT_SIZE)) << "never more than the record holds";

        NFCDEP_ATR_RES response{};
        ASSERT_EQ(CHIP_SetRfField(context_, FALSE, 0, nullptr), STATUS_SUCCESS);
        record = {};
        (void)CARD_ActivateTypeA(context_, FALSE, &record, nullptr, POLL_MODE_ACTIVATE);
        EXPECT_EQ(NFCDEP_AtrRequest(context_, &record, &record.AtrReqParams, &response, 0),
                  fits ? STATUS_SUCCESS : STATUS_DATA_ERROR);
        EXPECT_EQ(response.ulGtLength, ULONG(CARD_ATR_RES_GT_SIZE));
    }
}

TEST_F(NfcDepInitiatorTest, DeselectRestartsThePacketNumbering)
{
    Activate();
    TARGET_INFO& record = context_->worker.currentCard;
    record.pNfcDepContext = Context();
    ASSERT_EQ(Exchange({0x01}).status, STATUS_SUCCESS);
    EXPECT_EQ(Context()->pni, 1);
    EXPECT_EQ(NFCDEP_DeselectTarget(context_, &record), STATUS_SUCCESS);
    EXPECT_EQ(Context()->pni, 0);
    EXPECT_EQ(record.bNfcDepActive, 1) << "deselected, not forgotten";
}

TEST(NfcDepRwt, WaitingTimeFromToAndRtox)
{
    struct Case
    {
        UCHAR wt;
        UCHAR rtox;
        ULONG ms;
    };
    const Case cases[] = {
        {0, 0, 1}, {4, 0, 6}, {4, 1, 6}, {4, 59, 312}, {4, 63, 312}, {14, 0, 5407}, {15, 0, 5407}, {9, 59, 5407},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NFCDEP_ComputeRwt(c.wt, c.rtox), c.ms) << "WT " << int(c.wt) << ", RTOX " << int(c.rtox);
}

// ---- Target role ----

// The remote initiator, played through the target's transfer: every PDU the target sends goes to the simulated
// initiator, whose next PDU comes back; once its request is answered it starts the next one, or the link goes down.
struct PlayedLink
{
    sim::rf::NfcDepInitiator initiator{0, 3};
    std::deque<Bytes> requests;
    std::optional<Bytes> pending;
    std::vector<Bytes> answers;
    std::vector<Bytes> sent;
    bool linkDown = false;
    bool consumed = false;

    std::optional<Bytes> NextRequest()
    {
        if (requests.empty())
        {
            linkDown = true;
            return std::nullopt;
        }
        Bytes first = initiator.Start(requests.front());
        requests.pop_front();
        return first;
    }
};

PlayedLink* g_link = nullptr;

NTSTATUS PlayedTransfer(PDEVICE_CONTEXT, PTARGET_MODE_STATE, const UCHAR* send, ULONG sendLength, PUCHAR receive,
                        ULONG capacity, PULONG received, PUCHAR, ULONG, PCLIENT_RECORD)
{
    PlayedLink& link = *g_link;
    *received = 0;
    std::optional<Bytes> next;
    if (sendLength != 0)
    {
        link.sent.emplace_back(send, send + sendLength);
        next = link.initiator.Next(link.sent.back());
        if (!next && !link.initiator.Failed())
        {
            link.answers.push_back(link.initiator.Answer());
            next = link.NextRequest();
        }
    }
    else
        next = link.pending ? std::exchange(link.pending, std::nullopt) : link.NextRequest();
    if (!next)
        return link.linkDown ? STATUS_END_OF_MEDIA : STATUS_IO_TIMEOUT;
    const ULONG count = std::min<ULONG>(capacity, ULONG(next->size()));
    std::copy_n(next->begin(), count, receive);
    *received = count;
    return STATUS_SUCCESS;
}

BOOLEAN PlayedLinkDown(PTARGET_MODE_STATE)
{
    return g_link->linkDown;
}

BOOLEAN PlayedConsume(PDEVICE_CONTEXT, PTARGET_MODE_STATE)
{
    g_link->consumed = true;
    return FALSE;
}

const NFCDEP_TARGET_TRANSPORT kPlayedTransport = {PlayedTransfer, PlayedLinkDown, PlayedConsume};

class NfcDepTargetTest : public CardFieldTest
{
  protected:
    void SetUp() override
    {
        CardFieldTest::SetUp();
        g_link = &link_;
    }
    void TearDown() override
    {
        g_link = nullptr;
        CardFieldTest::TearDown();
    }

    void Build(bool adoptPni = false)
    {
        CardOptions options;
        options.b = CFG_DEFAULT_CARD_OPTIONS_B | (adoptPni ? NFCDEP_B_ADOPT_PNI : 0u);
        SetOptions(options);
        state_.link.to = 4;
        state_.link.lri = 3;
        state_.link.lrt = 3;
        ASSERT_EQ(NFCDEP_InitTargetContext(&context_nfc_, &state_, context_->device, &context_->worker.deviceClient),
                  STATUS_SUCCESS);
        EXPECT_EQ(context_nfc_.targetTransport, &NFCDEP_TARGET_MODE_TRANSPORT);
        context_nfc_.targetTransport = &kPlayedTransport;
    }

    // The initiator's next request, collected by a call without send data.
    Bytes Receive(NTSTATUS expected = STATUS_SUCCESS)
    {
        Bytes buffer(2048);
        ULONG received = 0;
        EXPECT_EQ(NFCDEP_Exchange(&context_nfc_, nullptr, 0, buffer.data(), ULONG(buffer.size()), &received, 0, nullptr,
                                  0, 0),
                  expected);
        buffer.resize(received);
        return buffer;
    }

    // Our answer; the engine then holds the initiator's next request, if one came.
    NTSTATUS Answer(const Bytes& data)
    {
        ULONG status = 0;
        return NFCDEP_Exchange(&context_nfc_, data.data(), ULONG(data.size()), nullptr, 0, nullptr, 0, &status, 0, 0);
    }

    PlayedLink link_;
    TARGET_MODE_STATE state_{};
    NFCDEP_CONTEXT context_nfc_{};
};

TEST_F(NfcDepTargetTest, KilobyteRequestsAndAnswersChainBothWays)
{
    Build();
    const Bytes first = Pattern(1024, 1);
    const Bytes second = Pattern(300, 2);
    link_.requests = {first, second};
    EXPECT_EQ(Receive(), first);
    EXPECT_EQ(Answer(Pattern(1024, 3)), STATUS_SUCCESS);
    EXPECT_TRUE(NFCDEP_CanReceive(&context_nfc_)) << "the next request waits";
    EXPECT_EQ(Receive(), second);
    EXPECT_EQ(Answer({0x90, 0x00}), STATUS_SUCCESS) << "the link went down after the answer";
    EXPECT_FALSE(NFCDEP_CanReceive(&context_nfc_));
    ASSERT_EQ(link_.answers.size(), 2u);
    EXPECT_EQ(link_.answers[0], Pattern(1024, 3));
    EXPECT_EQ(link_.answers[1], (Bytes{0x90, 0x00}));
    EXPECT_FALSE(link_.consumed);
}

TEST_F(NfcDepTargetTest, RequestRepeatedAfterAttentionGetsTheSavedAnswerAndIsDeliveredOnce)
{
    Build();
    link_.requests = {{0x01, 0x02}, {0x03}};
    EXPECT_EQ(Receive(), (Bytes{0x01, 0x02}));
    link_.initiator.LoseNextAnswer();
    EXPECT_EQ(Answer({0xA1}), STATUS_SUCCESS);
    // Sent: the answer, the ATN answering the initiator's attention, the saved answer again.
    ASSERT_EQ(link_.sent.size(), 3u);
    EXPECT_EQ(link_.sent[1], (Bytes{0x80}));
    EXPECT_EQ(link_.sent[2], link_.sent[0]);
    ASSERT_EQ(link_.answers.size(), 1u);
    EXPECT_EQ(link_.answers[0], (Bytes{0xA1}));
    EXPECT_EQ(Receive(), (Bytes{0x03})) << "the next request, not the repeated one";

    // A NACK of the answer gets it again too.
    link_.requests = {{0x04}};
    link_.initiator.NackNextAnswer();
    EXPECT_EQ(Answer({0xA2}), STATUS_SUCCESS);
    EXPECT_EQ(link_.answers.back(), (Bytes{0xA2}));
    EXPECT_EQ(Receive(), (Bytes{0x04}));
}

TEST_F(NfcDepTargetTest, AnUnexpectedPniIsAdoptedOnlyWhenTheOptionSaysSo)
{
    for (const bool adopt : {true, false})
    {
        SCOPED_TRACE(adopt ? "adopt PNI on" : "adopt PNI off");
        link_ = PlayedLink{};
        Build(adopt);
        link_.initiator.SetPni(2);
        link_.requests = {{0x11}, {0x22}};
        if (!adopt)
        {
            EXPECT_TRUE(Receive(STATUS_DEVICE_PROTOCOL_ERROR).empty());
            EXPECT_TRUE(link_.consumed) << "a failed exchange consumes the received-frame flag";
            continue;
        }
        EXPECT_EQ(Receive(), (Bytes{0x11}));
        EXPECT_EQ(Answer({0xB1}), STATUS_SUCCESS);
        ASSERT_FALSE(link_.sent.empty());
        EXPECT_EQ(link_.sent[0][0] & 0x03, 2) << "the answer carries the initiator's PNI";
        EXPECT_EQ(Receive(), (Bytes{0x22}));
    }
}

TEST_F(NfcDepTargetTest, LinkDownEndsTheCallQuietly)
{
    Build();
    // Nothing arrives: the link is down.
    EXPECT_TRUE(Receive().empty());
    link_.linkDown = false;
    link_.requests = {{0x01}};
    EXPECT_EQ(Receive(), (Bytes{0x01}));
    EXPECT_EQ(Answer({0x02}), STATUS_SUCCESS);
    EXPECT_TRUE(link_.linkDown);
    EXPECT_FALSE(NFCDEP_CanReceive(&context_nfc_));
    EXPECT_FALSE(link_.consumed);
}

TEST_F(NfcDepTargetTest, SupervisoryPdusAndClassification)
{
    Build();
    EXPECT_EQ(NFCDEP_BuildRtoxPdu(&context_nfc_, 1), 2u);
    EXPECT_EQ(Bytes(context_nfc_.pduBuffer, context_nfc_.pduBuffer + 2), (Bytes{0x90, 0x01}));
    struct Case
    {
        Bytes pdu;
        LONG kind;
    };
    const Case cases[] = {
        {{0x00, 0x01}, NFCDEP_EVENT_I_SAME},  {{0x10}, NFCDEP_EVENT_I_CHAINED_SAME},
        {{0x41}, NFCDEP_EVENT_ACK_SAME},      {{0x52}, NFCDEP_EVENT_NACK_SAME},
        {{0x90, 0x05}, NFCDEP_EVENT_RTOX},    {{0x80}, NFCDEP_EVENT_ATN},
        {{0x90}, NFCDEP_EVENT_INVALID},       {{0x41, 0x00}, NFCDEP_EVENT_INVALID},
        {{0x08, 0x00}, NFCDEP_EVENT_INVALID}, {{0x04, 0x01}, NFCDEP_EVENT_INVALID},
        {{0x20}, NFCDEP_EVENT_INVALID},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NFCDEP_ClassifyPdu(&context_nfc_, c.pdu.data(), ULONG(c.pdu.size())), c.kind)
            << ::testing::PrintToString(c.pdu);
    // The initiator takes a NACK as a wrong answer.
    NFCDEP_CONTEXT initiator = context_nfc_;
    initiator.role = NFCDEP_ROLE_INITIATOR;
    const UCHAR nack = 0x50;
    EXPECT_EQ(NFCDEP_ClassifyPdu(&initiator, &nack, 1), NFCDEP_EVENT_INVALID);
}

} // namespace

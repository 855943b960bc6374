// The card as the smart-card side sees it: which handle becomes the smart-card client, how the card state follows
// the poll step and removals, how far the client has used the card, and a Qantor card's presence checks and APDU
// wrapper exchange on a field that plays the card frame by frame.
#include "usb_stack_fixture.h"

#include "sim/app/smartcard_app.h"

#include "card/card.h"
#include "card/isodep.h"
#include "core/admission.h"
#include "core/device_mutex.h"
#include "pcsc/pcsc.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"

#include <winsmcrd.h>

#include "machine/io_manager.h"
#include "machine/machine.h"
#include "machine/pool.h"
#include "sim/app/reader_app.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace
{

using sim::rf::Bytes;

constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kSmartcardGetState = 0x310038;

// Byte 0 matters by halves: the pass-through polling test changes its high nibble (0x01 to 0x31)
// for another system of the same card, and its low nibble (0x01 to 0x00) for another card.
const UCHAR kIdm[8] = {0x01, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// Reads exactly eight bytes from the pointer, so the caller must pass a full IDm. StoredIdm uses
// it on the driver's own copy.
Bytes IdmBytes(const UCHAR* idm = kIdm)
{
    return Bytes(idm, idm + 8);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A wrapper answer: LEN, C3, 00, IDm, payload. len overrides the length byte.
Bytes WrapperAnswer(const Bytes& payload, std::optional<UCHAR> len = std::nullopt, const Bytes& idm = IdmBytes())
{
    // LEN counts itself: one length byte, C3, 00 and eight IDm bytes make 11, so a four-byte
    // payload gives 15. The cast to a byte limits a truthful length to a payload of 244 bytes.
    Bytes answer = Concat({{static_cast<UCHAR>(11 + payload.size()), 0xC3, 0x00}, idm, payload});
    // Only the length byte is replaced and the bytes behind it stay, which gives a frame whose
    // claim and size disagree: two payload bytes with len 0x20 are 13 bytes that claim to be 32.
    if (len)
        answer[0] = *len;
    return answer;
}

// The length byte inside the frame is not adjusted. An empty wrapper answer cut to ten bytes still
// says 11, which is the mismatch the callers want. A length beyond the current size would pad with
// zeros instead.
Bytes Truncated(Bytes bytes, size_t length)
{
    bytes.resize(length);
    return bytes;
}

// LEN is 11: itself, the answer code 05, eight IDm bytes and one mode byte. The mode 00 is the one
// the tests treat as that of the present card; 0x80 in its place makes the driver lose the card.
Bytes RequestResponseAnswer()
{
    return Concat({{0x0B, 0x05}, IdmBytes(), {0x00}});
}

// The size must match exactly: LEN, the code 04 and eight IDm bytes make ten. The IDm itself is
// not compared, so tests that care which card was asked compare the whole frame.
bool IsRequestResponse(const Bytes& frame)
{
    return frame.size() == 10 && frame[0] == 0x0A && frame[1] == 0x04;
}

// Eleven bytes are the wrapper without an APDU, so the header-only frame that asks a working card
// again counts as a wrapper too. LEN and the IDm are not looked at.
bool IsWrapper(const Bytes& frame)
{
    return frame.size() >= 11 && frame[1] == 0xC2;
}

// A field on which the test plays the card: each frame the chip sends is noted and answered by the script.
class ScriptedField : public sim::RfField
{
  public:
    using Script = std::function<std::optional<sim::RfReply>(const Bytes& frame)>;

    // The frame is noted before the script decides, so frames that get no answer are counted as
    // well. The script runs with the mutex held and therefore must not call SetScript or Frames on
    // this field. Without a script every frame meets silence, which is how the tests get an empty
    // field.
    std::optional<sim::RfReply> Exchange(const sim::RfRequest& request) override
    {
        std::lock_guard lock(mutex_);
        Bytes frame(request.frame.begin(), request.frame.end());
        frames_.push_back(frame);
        return script_ ? script_(frame) : std::nullopt;
    }

    // The frames noted so far are kept. A test that changes the script between cases has to
    // remember the count before the case and compare the difference.
    void SetScript(Script script)
    {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }

    // Returns a copy taken under the lock, so a test can walk through it while the chip may still
    // be sending.
    std::vector<Bytes> Frames() const
    {
        std::lock_guard lock(mutex_);
        return frames_;
    }

  private:
    mutable machine::HostMutex mutex_;
    Script script_;
    std::vector<Bytes> frames_;
};

// A reply with an rfStatus other than 0 still counts as a reply, unlike nullopt, which is silence.
// The tests use an empty reply with a status to make the chip report a failure instead of a
// time-out.
std::optional<sim::RfReply> Reply(Bytes data, uint32_t rfStatus = 0)
{
    sim::RfReply reply;
    reply.data = std::move(data);
    reply.rfStatus = rfStatus;
    reply.duration = Ms(2);
    return reply;
}

// Answers wrapper frames from a queue (nullopt: silence) and Request Response as the card would, or not.
ScriptedField::Script Card(std::deque<std::optional<Bytes>> wrapperAnswers, bool answersRequestResponse,
                           std::optional<Bytes> requestResponseAnswer = std::nullopt)
{
    // The queue sits behind a shared pointer because std::function may copy the lambda, and all
    // copies have to consume the same answers. It also lets the lambda pop from the queue without
    // being mutable.
    auto queue = std::make_shared<std::deque<std::optional<Bytes>>>(std::move(wrapperAnswers));
    return [=](const Bytes& frame) -> std::optional<sim::RfReply> {
        if (IsRequestResponse(frame))
        {
            // A given answer wins over answersRequestResponse and is repeated for every Request
            // Response; it is not taken from the queue.
            if (requestResponseAnswer)
                return Reply(*requestResponseAnswer);
            return answersRequestResponse ? Reply(RequestResponseAnswer()) : std::nullopt;
        }
        // A wrapper frame beyond the queued answers gets silence, and so does any frame that is
        // neither a wrapper nor a Request Response.
        if (!IsWrapper(frame) || queue->empty())
            return std::nullopt;
        // The answer is copied out before the pop, which destroys the front element.
        std::optional<Bytes> next = queue->front();
        queue->pop_front();
        return next ? Reply(*next) : std::nullopt;
    };
}

// The smart-card side with the polling thread stopped: the test drives the state and the card itself.
class PresenceStateTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        // The test is the reader's smart-card client itself: the service stays out of its way.
        app::scard::StopService();
        // The field is in place before the driver starts, so a frame sent during the start would
        // be noted as well. Tests that expect one frame in total rely on the start sending none.
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        // No handle is opened here, so the claim is set by hand. A client present together with
        // access 1 is the combination in which card reports take effect; the state test below
        // varies both.
        context_->pcsc.smartcardClientPresent = 1;
        context_->pcsc.readerAccess = 1;
    }

    // smartcard_ and other_ are members of the fixture that tests put straight into the driver's
    // table. They have to leave it before the base class takes the device down, or the driver
    // would meet records it never allocated. Other slots are left alone.
    void TearDown() override
    {
        for (PCLIENT_RECORD& slot : context_->clientTable.clients)
        {
            if (slot == &smartcard_ || slot == &other_)
                slot = nullptr;
        }
        context_->pcsc.smartcardClientPresent = 0;
        UsbStackTest::TearDown();
    }

    // A Qantor Tarn card, reported to the smart-card side with its IDm.
    void QantorCardPresent()
    {
        // Starting from a cleared record and the unknown state makes each call a fresh report,
        // even if the case before left the card present or lost. The IDm has to be in the record
        // before the report, because the report is what copies it to storedIdm.
        RtlZeroMemory(&context_->worker.currentCard, sizeof context_->worker.currentCard);
        context_->worker.currentCard.technology = CARD_TECH_QANTOR;
        context_->worker.currentCard.identity.ucSubtype = CARD_SUBTYPE_QANTOR_TARN;
        memcpy(context_->worker.currentCard.identity.qantor.Idm, kIdm, 8);
        context_->pcsc.cardState = PCSC_CARD_UNKNOWN;
        ASSERT_EQ(PCSC_SetCardPresent(context_), STATUS_SUCCESS);
        ASSERT_EQ(context_->pcsc.cardState, PCSC_CARD_PRESENT);
        // 4 is the reported state at which a Tarn card counts as ready for the smart-card client;
        // at 3 it does not yet.
        context_->worker.cardReported = 4;
    }

    // Runs one APDU through the driver and checks the rule for its length output. The length
    // starts at 0xDEAD, so a failing call passes only if it wrote 0 there. On failure the answer
    // is emptied, so no caller compares the 0xEE filling by mistake.
    NTSTATUS Exchange(const Bytes& apdu, Bytes* answer, ULONG capacity = 64)
    {
        answer->assign(capacity, 0xEE);
        ULONG length = 0xDEAD;
        const NTSTATUS status = PCSC_ExchangeQantorCommand(context_, apdu.data(), static_cast<ULONG>(apdu.size()),
                                                           answer->data(), capacity, &length, client_);
        EXPECT_TRUE(length == 0 || NT_SUCCESS(status)) << "no answer length without an answer";
        answer->resize(NT_SUCCESS(status) ? length : 0);
        return status;
    }

    Bytes StoredIdm() const { return IdmBytes(context_->pcsc.storedIdm); }

    std::shared_ptr<ScriptedField> field_ = std::make_shared<ScriptedField>();
    PDEVICE_CONTEXT context_ = nullptr;
    // Stays null in the plain state tests; QantorExchangeTest sets it before any exchange.
    PCLIENT_RECORD client_ = nullptr;
    CLIENT_RECORD smartcard_{};
    CLIENT_RECORD other_{};
};

// Adds a reported Tarn card and a client for the exchange, so each test only has to script what
// the card answers.
class QantorExchangeTest : public PresenceStateTest
{
  protected:
    void SetUp() override
    {
        PresenceStateTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only. Without this check
        // the next line would use a null context.
        if (HasFatalFailure())
            return;
        client_ = &context_->worker.deviceClient;
        QantorCardPresent();
    }
};

// A report or a removal takes effect only with a client present and access 1. Otherwise the call
// still returns success but leaves both the state and the card record as they were. The card
// record is cleared on the change to absent, not on a repeated absent.
TEST_F(PresenceStateTest, CardStateFollowsReportsOnlyWhileTheSmartcardSideMayUseTheCard)
{
    enum class Op
    {
        Present,
        Absent,
        Removed,
    };
    struct Case
    {
        const char* what;
        // The defaults describe the case where reports count, so a row names clientPresent or
        // access only when it shuts the smart-card side out.
        UCHAR clientPresent = 1;
        ULONG access = 1;
        ULONG before;
        Op op;
        ULONG after;
        bool cardForgotten = false;
    };
    const Case cases[] = {
        {.what = "unknown, then reported", .before = PCSC_CARD_UNKNOWN, .op = Op::Present, .after = PCSC_CARD_PRESENT},
        {.what = "absent, then reported", .before = PCSC_CARD_ABSENT, .op = Op::Present, .after = PCSC_CARD_PRESENT},
        {.what = "present, reported again", .before = PCSC_CARD_PRESENT, .op = Op::Present, .after = PCSC_CARD_PRESENT},
        {.what = "present, then absent",
         .before = PCSC_CARD_PRESENT,
         .op = Op::Absent,
         .after = PCSC_CARD_ABSENT,
         .cardForgotten = true},
        {.what = "unknown, then absent",
         .before = PCSC_CARD_UNKNOWN,
         .op = Op::Absent,
         .after = PCSC_CARD_ABSENT,
         .cardForgotten = true},
        {.what = "already absent: the card record is not touched",
         .before = PCSC_CARD_ABSENT,
         .op = Op::Absent,
         .after = PCSC_CARD_ABSENT},
        {.what = "present, then removed",
         .before = PCSC_CARD_PRESENT,
         .op = Op::Removed,
         .after = PCSC_CARD_ABSENT,
         .cardForgotten = true},
        {.what = "shut out: a report changes nothing",
         .access = 2,
         .before = PCSC_CARD_UNKNOWN,
         .op = Op::Present,
         .after = PCSC_CARD_UNKNOWN},
        {.what = "shut out: absent stays absent",
         .access = 2,
         .before = PCSC_CARD_ABSENT,
         .op = Op::Present,
         .after = PCSC_CARD_ABSENT},
        {.what = "shut out: present stays present",
         .access = 2,
         .before = PCSC_CARD_PRESENT,
         .op = Op::Absent,
         .after = PCSC_CARD_PRESENT},
        {.what = "shut out: removal leaves the state",
         .access = 2,
         .before = PCSC_CARD_PRESENT,
         .op = Op::Removed,
         .after = PCSC_CARD_PRESENT},
        {.what = "no smart-card client",
         .clientPresent = 0,
         .before = PCSC_CARD_UNKNOWN,
         .op = Op::Present,
         .after = PCSC_CARD_UNKNOWN},
        {.what = "no smart-card client: removal leaves the state",
         .clientPresent = 0,
         .before = PCSC_CARD_PRESENT,
         .op = Op::Removed,
         .after = PCSC_CARD_PRESENT},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        context_->pcsc.smartcardClientPresent = c.clientPresent;
        context_->pcsc.readerAccess = c.access;
        context_->pcsc.cardState = c.before;
        // Each case starts with a Type A card in the record, so a technology of 0 afterwards can
        // only come from the driver clearing it.
        RtlZeroMemory(&context_->worker.currentCard, sizeof context_->worker.currentCard);
        context_->worker.currentCard.technology = CARD_TECH_TYPE_A;
        context_->worker.currentCard.identity.ucSubtype = CARD_SUBTYPE_TYPE_A_ISO_DEP;
        switch (c.op)
        {
            case Op::Present: EXPECT_EQ(PCSC_SetCardPresent(context_), STATUS_SUCCESS); break;
            case Op::Absent: EXPECT_EQ(PCSC_SetCardAbsent(context_), STATUS_SUCCESS); break;
            // The removal answers TRUE in every case here, also when the smart-card side is shut
            // out and the state does not move.
            case Op::Removed: EXPECT_TRUE(PCSC_CardRemoved(context_, TRUE)); break;
        }
        EXPECT_EQ(context_->pcsc.cardState, c.after);
        EXPECT_EQ(context_->worker.currentCard.technology, c.cardForgotten ? 0 : CARD_TECH_TYPE_A);
    }
}

TEST_F(PresenceStateTest, QantorCardKeepsItsIdmUntilItIsGone)
{
    QantorCardPresent();
    EXPECT_EQ(StoredIdm(), IdmBytes());
    EXPECT_TRUE(PCSC_IsQantorTarnCard(context_));

    PCSC_CardRemoved(context_, TRUE);
    EXPECT_EQ(context_->pcsc.cardState, PCSC_CARD_ABSENT);
    EXPECT_EQ(StoredIdm(), Bytes(8, 0));
    // The comparison covers the whole structure, so a field of the record that the removal forgets
    // to clear fails the test, not just the technology.
    const TARGET_INFO zero{};
    EXPECT_EQ(memcmp(&context_->worker.currentCard, &zero, sizeof zero), 0) << "the whole card record is cleared";
}

// The report can be withdrawn in two ways: PCSC_ResetCardState for a caller that already holds the
// device mutex, and PCSC_CardRemoved for one that does not. Both must leave the client without a
// card, the reported state at 0 and the card state absent.
TEST_F(PresenceStateTest, RemovalWithdrawsTheReportFromTheSmartcardClient)
{
    smartcard_.state = CLIENT_STATE_CARD;
    context_->clientTable.clients[DRV_SMARTCARD_SLOT] = &smartcard_;
    for (BOOLEAN holdsMutex : {FALSE, TRUE})
    {
        SCOPED_TRACE(holdsMutex ? "caller holds the mutex" : "removal takes the mutex");
        context_->pcsc.cardState = PCSC_CARD_PRESENT;
        context_->worker.cardReported = 2;
        // The state is set again for each pass because the pass before ended in
        // CLIENT_STATE_NO_CARD; otherwise the second check would hold without any work by the
        // driver.
        smartcard_.state = CLIENT_STATE_CARD;
        if (holdsMutex)
        {
            DRV_AcquireDeviceMutex(context_);
            PCSC_ResetCardState(context_);
            DRV_ReleaseDeviceMutex(context_);
        }
        else
        {
            EXPECT_TRUE(PCSC_CardRemoved(context_, TRUE));
        }
        EXPECT_EQ(smartcard_.state, CLIENT_STATE_NO_CARD);
        EXPECT_EQ(context_->worker.cardReported, 0);
        EXPECT_EQ(context_->pcsc.cardState, PCSC_CARD_ABSENT);
    }
}

// The reported state only moves up. With the APDU flag 1 and 2 become 3; without it 1, 2 and 3
// become 4. A state of 4 stays 4 even with the flag, and 0, nothing reported, is refused and stays
// 0.
TEST_F(PresenceStateTest, ActivationStateRecordsHowFarTheClientUsedTheCard)
{
    struct Case
    {
        LONG before;
        BOOLEAN apdu;
        NTSTATUS status;
        LONG after;
    };
    const Case cases[] = {
        {0, TRUE, STATUS_INVALID_DEVICE_STATE, 0},
        {0, FALSE, STATUS_INVALID_DEVICE_STATE, 0},
        {1, TRUE, STATUS_SUCCESS, 3},
        {1, FALSE, STATUS_SUCCESS, 4},
        {2, TRUE, STATUS_SUCCESS, 3},
        {2, FALSE, STATUS_SUCCESS, 4},
        {3, TRUE, STATUS_SUCCESS, 3},
        {3, FALSE, STATUS_SUCCESS, 4},
        {4, TRUE, STATUS_SUCCESS, 4},
        {4, FALSE, STATUS_SUCCESS, 4},
    };
    for (const Case& c : cases)
    {
        context_->worker.cardReported = c.before;
        EXPECT_EQ(PCSC_SetActivationState(context_, &context_->worker.currentCard, c.apdu), c.status)
            << c.before << (c.apdu ? " with" : " without") << " the APDU flag";
        EXPECT_EQ(context_->worker.cardReported, c.after)
            << c.before << (c.apdu ? " with" : " without") << " the APDU flag";
    }
    context_->worker.cardReported = 0;
}

// Ready and in use have separate thresholds. An ISO-DEP card is ready at 1 and in use from 2. A
// plain Qantor card becomes ready at 3 and a Tarn card at 4, though both are already in use below
// that: at 2 a plain Qantor card is in use but not ready.
TEST_F(PresenceStateTest, CardIsReadyForTheSmartcardClientByKindAndProgress)
{
    struct Case
    {
        LONG technology;
        UCHAR subtype;
        // The first row leaves this out, and aggregate initialisation makes it 0: nothing
        // reported.
        LONG reported;
        ULONG libraryState = SCARD_PRESENT;
        bool ready = true;
        bool inUse = true;
    };
    const Case cases[] = {
        {.technology = CARD_TECH_TYPE_A,
         .subtype = CARD_SUBTYPE_TYPE_A_ISO_DEP,
         .libraryState = SCARD_ABSENT,
         .ready = false,
         .inUse = false},
        {.technology = CARD_TECH_TYPE_A, .subtype = CARD_SUBTYPE_TYPE_A_ISO_DEP, .reported = 1, .inUse = false},
        {.technology = CARD_TECH_TYPE_A, .subtype = CARD_SUBTYPE_TYPE_A_ISO_DEP, .reported = 2},
        {.technology = CARD_TECH_QANTOR, .subtype = CARD_SUBTYPE_QANTOR, .reported = 2, .ready = false},
        {.technology = CARD_TECH_QANTOR, .subtype = CARD_SUBTYPE_QANTOR, .reported = 3},
        {.technology = CARD_TECH_QANTOR, .subtype = CARD_SUBTYPE_QANTOR_TARN, .reported = 3, .ready = false},
        {.technology = CARD_TECH_QANTOR, .subtype = CARD_SUBTYPE_QANTOR_TARN, .reported = 4},
    };
    for (const Case& c : cases)
    {
        context_->worker.currentCard.technology = c.technology;
        context_->worker.currentCard.identity.ucSubtype = c.subtype;
        context_->worker.cardReported = c.reported;
        context_->pcsc.smartcardExtension.ReaderCapabilities.CurrentState = c.libraryState;
        EXPECT_EQ(bool(PCSC_IsCardReady(context_)), c.ready) << "subtype " << int(c.subtype) << ", " << c.reported;
        EXPECT_EQ(bool(PCSC_IsCardInUse(context_)), c.inUse) << "subtype " << int(c.subtype) << ", " << c.reported;
    }

    // A card the service has powered is in use whatever the report says, once the library holds the state.
    context_->worker.cardReported = 1;
    context_->pcsc.smartcardExtension.ReaderCapabilities.CurrentState = SCARD_SWALLOWED;
    // The expected value is libraryInitialised itself. Where the library is not bound, its
    // CurrentState does not count and a reported state of 1 means not in use, so the test holds on
    // both kinds of host.
    EXPECT_EQ(bool(PCSC_IsCardInUse(context_)), context_->pcsc.libraryInitialised != 0);
    context_->worker.cardReported = 0;
}

TEST_F(PresenceStateTest, PassThroughPollingAnswerWithAnotherIdmIsAnotherCard)
{
    // A polling answer as the pass-through channel returns it: 05 00 00 00 00, a byte, the length after it, the
    // response code, the IDm, PMm.
    auto answer = [](const Bytes& idm, size_t length = 24) {
        // The length byte at index 6 counts itself and all that follows: 24 bytes in total give
        // 18, and the shortest answer of 16 gives 10. The IDm fills indexes 8 to 15, which is why
        // 15 bytes are too short to hold one.
        Bytes bytes = Concat({{0x05, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<UCHAR>(length - 6), 0x01}, idm});
        bytes.resize(length, 0x00);
        return bytes;
    };
    Bytes highNibble = IdmBytes();
    // 0x01 becomes 0x31. A change in the high nibble of byte 0 alone keeps the card, and the new
    // IDm replaces the stored one.
    highNibble[0] ^= 0x30;
    Bytes otherCard = IdmBytes();
    otherCard[7] ^= 0x01;
    Bytes lowNibble = IdmBytes();
    lowNibble[0] ^= 0x01;
    // Changes one byte in an answer that carries another card's IDm. If the driver skipped the
    // check of that byte it would take the card as removed, so each malformed row fails visibly.
    // The length row puts 17 where 18 belongs.
    auto spoil = [&](size_t at, UCHAR value) {
        Bytes bytes = answer(otherCard);
        bytes[at] = value;
        return bytes;
    };
    struct Case
    {
        const char* what;
        Bytes answer;
        ULONG access;
        bool removed;
        Bytes storedAfter;
    };
    const Case cases[] = {
        {"the same IDm", answer(IdmBytes()), 1, false, IdmBytes()},
        {"another system of the same card", answer(highNibble), 1, false, highNibble},
        {"another card", answer(otherCard), 1, true, Bytes(8, 0)},
        {"another card, low nibble of byte 0", answer(lowNibble), 1, true, Bytes(8, 0)},
        {"the shortest polling answer", answer(otherCard, 16), 1, true, Bytes(8, 0)},
        {"too short to hold an IDm", Truncated(answer(otherCard), 15), 1, false, IdmBytes()},
        {"not a polling answer", spoil(0, 0x07), 1, false, IdmBytes()},
        {"byte 1 set", spoil(1, 0x01), 1, false, IdmBytes()},
        {"byte 4 set", spoil(4, 0x01), 1, false, IdmBytes()},
        {"length byte wrong", spoil(6, 17), 1, false, IdmBytes()},
        {"response code above 0x11", spoil(7, 0x12), 1, false, IdmBytes()},
        {"response code 0x11", spoil(7, 0x11), 1, true, Bytes(8, 0)},
        {"smart-card side shut out: the IDm is forgotten", answer(otherCard), 2, false, Bytes(8, 0)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The card has to be reported while access is 1, since a shut-out side ignores reports and
        // QantorCardPresent asserts the state. The access of the case is set only afterwards.
        context_->pcsc.readerAccess = 1;
        QantorCardPresent();
        context_->pcsc.readerAccess = c.access;
        PCSC_CheckIdmChange(context_, c.answer.data(), static_cast<ULONG>(c.answer.size()));
        // With access 2 the state stays present although the stored IDm is cleared, so the state
        // and the IDm are checked separately.
        EXPECT_EQ(context_->pcsc.cardState, c.removed ? PCSC_CARD_ABSENT : PCSC_CARD_PRESENT);
        EXPECT_EQ(StoredIdm(), c.storedAfter);
    }
}

// Either sign of a report is enough for a check: the card state present, or a reported state other
// than 0. An unknown card state with nothing reported does not count, so the poll leaves the
// client's state and the card state alone.
TEST_F(PresenceStateTest, PresencePollChecksOnlyACardThatWasReported)
{
    struct Case
    {
        const char* what;
        ULONG state;
        LONG reported;
        bool checked;
    };
    const Case cases[] = {
        {"reported to the smart-card side", PCSC_CARD_PRESENT, 0, true},
        {"reported by the poll step", PCSC_CARD_ABSENT, 1, true},
        {"nothing reported", PCSC_CARD_ABSENT, 0, false},
        {"nothing known yet", PCSC_CARD_UNKNOWN, 0, false},
    };
    // The record stands in the smart-card slot so that the outcome shows in it: a check that finds
    // no card turns its state to CLIENT_STATE_NO_CARD, while a skipped check leaves
    // CLIENT_STATE_CARD.
    context_->clientTable.clients[DRV_SMARTCARD_SLOT] = &smartcard_;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        RtlZeroMemory(&context_->worker.currentCard, sizeof context_->worker.currentCard);
        context_->worker.currentCard.technology = CARD_TECH_TYPE_A;
        context_->worker.currentCard.identity.ucSubtype = CARD_SUBTYPE_MIFARE_1K;
        context_->pcsc.cardState = c.state;
        context_->worker.cardReported = c.reported;
        smartcard_.state = CLIENT_STATE_CARD;
        // The field is empty: a card that is checked is found gone.
        EXPECT_EQ(PCSC_PollCardPresence(context_), STATUS_SUCCESS);
        EXPECT_EQ(smartcard_.state, c.checked ? CLIENT_STATE_NO_CARD : CLIENT_STATE_CARD);
        EXPECT_EQ(context_->worker.cardReported, 0);
        EXPECT_EQ(context_->pcsc.cardState, c.checked ? PCSC_CARD_ABSENT : c.state);
    }
}

// The seven-byte APDU travels behind 11 header bytes, so LEN is 18. One frame in total also shows
// that an answered APDU causes no presence check.
TEST_F(QantorExchangeTest, ApduTravelsInTheWrapperAndTheAnswerComesBackWithoutIt)
{
    const Bytes apdu = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    field_->SetScript(Card({WrapperAnswer({0x6F, 0x01, 0x90, 0x00})}, true));
    Bytes answer;
    ASSERT_EQ(Exchange(apdu, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, (Bytes{0x6F, 0x01, 0x90, 0x00}));
    const std::vector<Bytes> frames = field_->Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Concat({{static_cast<UCHAR>(11 + apdu.size()), 0xC2, 0x00}, IdmBytes(), apdu}));
}

// An empty answer is followed by a wrapper without an APDU (LEN 11), never by the APDU itself,
// which could make the card run the command twice. Two empty answers therefore give three frames:
// the APDU and two header-only ones.
TEST_F(QantorExchangeTest, EmptyAnswerMeansTheCardStillWorksAndIsAskedAgain)
{
    field_->SetScript(Card({WrapperAnswer({}), WrapperAnswer({}), WrapperAnswer({0x90, 0x00})}, true));
    Bytes answer;
    ASSERT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, (Bytes{0x90, 0x00}));
    const std::vector<Bytes> frames = field_->Frames();
    ASSERT_EQ(frames.size(), 3u);
    const Bytes poll = Concat({{0x0B, 0xC2, 0x00}, IdmBytes()});
    EXPECT_EQ(frames[1], poll);
    EXPECT_EQ(frames[2], poll);
}

// A card that answers "still working" for ever holds the reader's turn only as long as an ISO-DEP card may ask for
// more time in all.
TEST_F(QantorExchangeTest, CardThatKeepsAnsweringStillWorkingIsGivenUp)
{
    field_->SetScript([](const Bytes& frame) -> std::optional<sim::RfReply> {
        if (IsRequestResponse(frame))
            return Reply(RequestResponseAnswer());
        return IsWrapper(frame) ? Reply(WrapperAnswer({})) : std::nullopt;
    });
    const int64_t start = machine::Now();
    Bytes answer;
    EXPECT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer), STATUS_IO_TIMEOUT);
    const int64_t took = machine::Now() - start;
    // The clock is read around the whole exchange. The lower bound shows the card got its full
    // time; the upper one allows 100 ms for the last answer to come in after the limit.
    EXPECT_GE(took, Ms(ISODEP_MAX_WTX_TOTAL_MS));
    EXPECT_LT(took, Ms(ISODEP_MAX_WTX_TOTAL_MS + 100)) << "given up at the first answer past the limit";
    EXPECT_EQ(context_->pcsc.cardState, PCSC_CARD_PRESENT) << "the card itself is not lost";
}

// An answer that does not fit the request is treated like none: the driver asks once by Request
// Response, and as the card replies, the APDU ends as a time-out and the card state stays present.
TEST_F(QantorExchangeTest, MissingOrWrongAnswerOfAPresentCardIsATimeOut)
{
    Bytes otherIdm = IdmBytes();
    otherIdm[3] ^= 0xFF;
    struct Case
    {
        const char* what;
        std::optional<Bytes> answer;
    };
    const Case cases[] = {
        {"no answer", std::nullopt},
        {"ten bytes", Truncated(WrapperAnswer({}), 10)},
        {"another answer code", Concat({{0x0D, 0xC5, 0x00}, IdmBytes(), {0x90, 0x00}})},
        {"another card's IDm", WrapperAnswer({0x90, 0x00}, std::nullopt, otherIdm)},
        {"a payload longer than what arrived", WrapperAnswer({0x90, 0x00}, 0x20)},
        // What the chip leaves of an answer whose CRC it found bad: the two CRC bytes behind the frame.
        {"more than the length byte says", Concat({WrapperAnswer({0x90, 0x00}), {0x3C, 0x5A}})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The field keeps the frames of all cases, so each case counts from here.
        const size_t before = field_->Frames().size();
        // The queue holds just this one answer for the APDU, with nullopt as silence; the Request
        // Response that follows is answered through the flag.
        field_->SetScript(Card({c.answer}, true));
        Bytes answer;
        EXPECT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer), STATUS_IO_TIMEOUT);
        EXPECT_EQ(context_->pcsc.cardState, PCSC_CARD_PRESENT) << "the card answers Request Response: it stays";
        const std::vector<Bytes> frames = field_->Frames();
        ASSERT_EQ(frames.size(), before + 2) << "the APDU, then one Request Response that found the card";
        EXPECT_EQ(frames.back(), Concat({{0x0A, 0x04}, IdmBytes()}));
    }
}

TEST_F(QantorExchangeTest, LateEmptyAnswerToThePresenceCheckResumesTheApdu)
{
    // The counter lives in the lambda, hence mutable, and tells the first frame, the APDU, from
    // those after it.
    field_->SetScript([calls = 0](const Bytes& frame) mutable -> std::optional<sim::RfReply> {
        ++calls;
        if (calls == 1)
            return std::nullopt; // the APDU's answer is late
        if (IsRequestResponse(frame))
            return Reply(WrapperAnswer({})); // and shows up in answer to the presence check
        return Reply(WrapperAnswer({0x90, 0x00}));
    });
    Bytes answer;
    ASSERT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, (Bytes{0x90, 0x00}));
    const std::vector<Bytes> frames = field_->Frames();
    // The three frames are the APDU, which meets silence, the Request Response, which gets the
    // empty wrapper answer, and a header-only wrapper that fetches 90 00. The late answer proves
    // the card is still working, so the APDU is not sent again.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(IsRequestResponse(frames[1]));
    EXPECT_EQ(frames[2], Concat({{0x0B, 0xC2, 0x00}, IdmBytes()}));
}

// A card that falls silent is asked qantorCheckCount times before it is given up. After that the
// loss reaches beyond the caller: another client with a Qantor card is marked, the field goes off
// and the state becomes absent.
TEST_F(QantorExchangeTest, SilentCardIsCheckedEveryDelayThenLostToEveryClient)
{
    other_.state = CLIENT_STATE_QANTOR;
    context_->clientTable.clients[DRV_SHARED_FIRST_SLOT] = &other_;
    context_->pcsc.qantorCheckCount = 3;
    context_->pcsc.qantorCheckDelayMs = 500;
    field_->SetScript(Card({}, false));
    const int64_t start = machine::Now();
    Bytes answer;
    EXPECT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer), STATUS_NO_MEDIA);
    const int64_t elapsed = machine::Now() - start;

    size_t checks = 0;
    for (const Bytes& frame : field_->Frames())
        checks += IsRequestResponse(frame);
    EXPECT_EQ(checks, 3u);
    // The least time is one APDU time-out, three check time-outs and the delays between the
    // checks. Three checks have two gaps of 500 ms, which is the Ms(1000); a delay after the last
    // check as well would break the upper bound of 200 ms more.
    const int64_t waits =
        Ms(context_->pcsc.qantorApduTimeoutMs) + 3 * Ms(context_->pcsc.qantorCheckTimeoutMs) + Ms(1000);
    EXPECT_GE(elapsed, waits);
    EXPECT_LT(elapsed, waits + Ms(200));
    EXPECT_EQ(context_->pcsc.cardState, PCSC_CARD_ABSENT);
    EXPECT_EQ(other_.cardLostMark, 1);
    EXPECT_FALSE(reader_->Chip().FieldOn());
}

TEST_F(QantorExchangeTest, ChipFailureWithACardThatNoLongerAnswersLosesTheCard)
{
    other_.state = CLIENT_STATE_QANTOR;
    context_->clientTable.clients[DRV_SHARED_FIRST_SLOT] = &other_;
    constexpr uint32_t kNotReady = 0x40;
    // Every frame fails this way, the Request Response included, so the check that follows the
    // failed APDU finds no card either.
    field_->SetScript([](const Bytes&) { return Reply({}, kNotReady); });
    Bytes answer;
    EXPECT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer), STATUS_NO_MEDIA);
    EXPECT_EQ(context_->pcsc.cardState, PCSC_CARD_ABSENT);
    EXPECT_EQ(other_.cardLostMark, 1);
    EXPECT_FALSE(reader_->Chip().FieldOn());
}

// A failure other than a time-out asks the card by Request Response to the stored IDm: when it answers, the APDU
// only timed out and the card stays.
TEST_F(QantorExchangeTest, ChipFailureWithACardThatStillAnswersIsATimeOut)
{
    constexpr uint32_t kNotReady = 0x40;
    // The counter is shared with the script, since the field keeps its own copy of the lambda and
    // the test reads the count afterwards.
    auto requestResponses = std::make_shared<int>(0);
    field_->SetScript([requestResponses](const Bytes& frame) -> std::optional<sim::RfReply> {
        if (IsRequestResponse(frame))
        {
            ++*requestResponses;
            return Reply(RequestResponseAnswer());
        }
        return Reply({}, kNotReady);
    });
    Bytes answer;
    EXPECT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer), STATUS_IO_TIMEOUT);
    EXPECT_EQ(*requestResponses, 1);
    EXPECT_EQ(context_->pcsc.cardState, PCSC_CARD_PRESENT);

    // A card that answers with another mode byte than the stage can hold is not the card: it is lost.
    field_->SetScript([](const Bytes& frame) -> std::optional<sim::RfReply> {
        if (IsRequestResponse(frame))
            return Reply(Concat({{0x0B, 0x05}, IdmBytes(), {0x80}}));
        return Reply({}, kNotReady);
    });
    // The same failing APDU now ends in STATUS_NO_MEDIA. Only the mode byte in the Request
    // Response answer differs from the first half, so that byte decides between a time-out and a
    // lost card.
    EXPECT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer), STATUS_NO_MEDIA);
    EXPECT_EQ(context_->pcsc.cardState, PCSC_CARD_ABSENT);
}

TEST_F(QantorExchangeTest, RefusalsBeforeAnythingIsSent)
{
    field_->SetScript(Card({WrapperAnswer({0x01, 0x02, 0x03, 0x04})}, true));
    Bytes answer;
    // 11 header bytes and 245 of APDU make 256, one more than LEN can say.
    EXPECT_EQ(Exchange(Bytes(245, 0x00), &answer), STATUS_INVALID_PARAMETER) << "LEN would not fit a byte";
    ULONG length = 0;
    // Called directly because the helper takes its pointer and length from a vector and would not
    // pass a null command with a length of 4.
    EXPECT_EQ(PCSC_ExchangeQantorCommand(context_, nullptr, 4, answer.data(), 0, &length, client_),
              STATUS_INVALID_PARAMETER);
    context_->pcsc.cardState = PCSC_CARD_ABSENT;
    EXPECT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer), STATUS_NO_MEDIA);
    // This check has to come before the last call, which does send its APDU.
    EXPECT_TRUE(field_->Frames().empty());

    context_->pcsc.cardState = PCSC_CARD_PRESENT;
    // The card's payload is four bytes and the room is three. The size is known only once the
    // answer is in, so this refusal comes after the exchange. The scripted answer is still in the
    // queue because none of the calls above reached the field.
    EXPECT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer, 3), STATUS_BUFFER_TOO_SMALL);
}

// 244 bytes of APDU and 11 of header give 255, the highest value of LEN. One byte more is refused
// in the test above.
TEST_F(QantorExchangeTest, LongestApduFillsTheLengthByte)
{
    field_->SetScript(Card({WrapperAnswer({0x90, 0x00})}, true));
    Bytes answer;
    ASSERT_EQ(Exchange(Bytes(244, 0x5A), &answer), STATUS_SUCCESS);
    const std::vector<Bytes> frames = field_->Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 255u);
    EXPECT_EQ(frames[0][0], 0xFF);
}

// The return value tells whether the check met the late empty answer to an APDU, in which case the
// card is there and still working. Any other wrapper answer, even one with a valid payload, does
// not count as presence.
TEST_F(QantorExchangeTest, PresenceCheckAcceptsOnlyAnswersOfTheStoredCard)
{
    Bytes otherIdm = IdmBytes();
    otherIdm[5] ^= 0x10;
    struct Case
    {
        const char* what;
        Bytes answer;
        bool present;
        BOOLEAN late;
    };
    const Case cases[] = {
        {"Request Response answer", RequestResponseAnswer(), true, FALSE},
        {"Request Response answer of another card", Concat({{0x0B, 0x05}, otherIdm, {0x00}}), false, FALSE},
        {"Request Response answer one byte long", Concat({{0x0C, 0x05}, IdmBytes(), {0x00, 0x00}}), false, FALSE},
        {"empty wrapper answer", WrapperAnswer({}), true, TRUE},
        {"wrapper answer cut short", Truncated(WrapperAnswer({}), 10), false, FALSE},
        {"wrapper answer with a payload", WrapperAnswer({0x90, 0x00}), false, FALSE},
        {"empty wrapper answer with more behind it", Concat({WrapperAnswer({}), {0x3C, 0x5A}}), false, FALSE},
    };
    // With two checks and no delay the number of frames shows the outcome: an accepted answer ends
    // the check after one frame, a refused one uses up both.
    context_->pcsc.qantorCheckCount = 2;
    context_->pcsc.qantorCheckDelayMs = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A refused answer makes the card lost, so it has to be reported anew for each case.
        QantorCardPresent();
        const size_t before = field_->Frames().size();
        field_->SetScript(Card({}, true, c.answer));
        EXPECT_EQ(PCSC_CheckQantorPresence(context_, client_), c.late);
        EXPECT_EQ(context_->pcsc.cardState, c.present ? PCSC_CARD_PRESENT : PCSC_CARD_ABSENT);
        EXPECT_EQ(field_->Frames().size() - before, c.present ? 1u : 2u);
    }
}

// The driver on a simulated reader with its polling thread, a field of real cards and the smart-card client.
class SmartcardClientTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        // The test is the reader's smart-card client itself: the service stays out of its way.
        app::scard::StopService();
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStart();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        path_ = InterfacePath();
        ASSERT_FALSE(path_.empty());
    }

    // The record of a no-name handle not yet claimed by any kind of request.
    static PCLIENT_RECORD SharedRecord(PDEVICE_CONTEXT context)
    {
        for (ULONG slot = DRV_SHARED_FIRST_SLOT; slot < DRV_SHARED_FIRST_SLOT + DRV_SHARED_SLOTS; ++slot)
        {
            if (context->clientTable.clients[slot] != nullptr)
                return context->clientTable.clients[slot];
        }
        return nullptr;
    }

    // The polling thread can change the state while a test runs, so it is read under the device
    // mutex.
    ULONG ClientState(PCLIENT_RECORD record)
    {
        DRV_AcquireDeviceMutex(context_);
        const ULONG state = record->state;
        DRV_ReleaseDeviceMutex(context_);
        return state;
    }

    // Runs the body on a thread of a new process, so the driver sees its requests as those of
    // another caller. The thread is joined before the process ends, which also lets the body
    // capture locals by reference. An ASSERT inside the body leaves only the body, not the test.
    void InProcess(const std::string& name, const std::function<void()>& body)
    {
        machine::Process* process = machine::CreateProcess(name);
        machine::ThreadObject* thread = machine::StartThread(process, name, body);
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
        machine::TerminateProcess(process);
    }

    // Waits up to `ms` of virtual time for the card state.
    // What the service reads, once the library holds the reader's state.
    void ExpectLibraryState(ULONG expected)
    {
        // Does nothing where the library is not bound, so the tests also run on such a host; the
        // driver's own cardState is checked apart from this.
        if (context_->pcsc.libraryInitialised)
        {
            EXPECT_EQ(PCSC_GetSmartcardState(context_), expected);
        }
    }

    // Looks every 10 ms and once more after the last sleep, so a change in the final step still
    // counts. The state is written by other threads, hence the ReadULongNoFence.
    bool WaitForCardState(ULONG state, int ms = 5000)
    {
        for (int waited = 0; waited < ms; waited += 10)
        {
            if (ReadULongNoFence(&context_->pcsc.cardState) == state)
                return true;
            machine::Sleep100ns(Ms(10));
        }
        // The last look, for a change that came during the final sleep.
        return ReadULongNoFence(&context_->pcsc.cardState) == state;
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    PDEVICE_CONTEXT context_ = nullptr;
    std::u16string path_;
};

TEST_F(SmartcardClientTest, FirstSmartcardRequestClaimsTheHandleAndOnlyOneProcessHoldsTheClaim)
{
    const app::OpenResult first = app::Open(path_);
    ASSERT_NE(first.handle, nullptr) << first.error;
    PCLIENT_RECORD record = SharedRecord(context_);
    ASSERT_NE(record, nullptr) << "a no-name handle starts among the shared slots";
    EXPECT_TRUE(record->unclaimedNoName);

    // Only ERROR_INVALID_PARAMETER would mean a refused claim. Success and other errors are both
    // accepted, and the lines below check the claim itself.
    EXPECT_NE(app::Control(first.handle, kSmartcardGetState, {}, 4).error, kInvalidParameter);
    EXPECT_EQ(context_->clientTable.clients[DRV_SMARTCARD_SLOT], record);
    EXPECT_EQ(SharedRecord(context_), nullptr);
    EXPECT_TRUE(record->smartcardClient);
    EXPECT_FALSE(record->unclaimedNoName);
    EXPECT_EQ(record->state, CLIENT_STATE_NO_CARD);
    EXPECT_EQ(record->optionFlag, 1);
    EXPECT_EQ(ReadUCharNoFence(&context_->pcsc.smartcardClientPresent), 1);
    EXPECT_EQ(ReadULongNoFence(&context_->pcsc.cardState), PCSC_CARD_ABSENT) << "the service first hears of no card";
    ExpectLibraryState(SCARD_ABSENT);

    InProcess("second", [&] {
        const app::OpenResult second = app::Open(path_);
        ASSERT_NE(second.handle, nullptr) << second.error;
        // The first process still holds the claim, so the request is refused. The shared slots
        // were empty after the first claim, so the record found next is the one of this second
        // handle.
        EXPECT_EQ(app::Control(second.handle, kSmartcardGetState, {}, 4).error, kInvalidParameter);
        EXPECT_NE(SharedRecord(context_), nullptr) << "the refused handle stays an unclaimed no-name handle";
        EXPECT_TRUE(app::Close(second.handle));
    });
    EXPECT_EQ(context_->clientTable.clients[DRV_SMARTCARD_SLOT], record);

    // Closing the handle that holds the claim must empty the slot and clear
    // smartcardClientPresent; only then can the third process claim.
    EXPECT_TRUE(app::Close(first.handle));
    EXPECT_EQ(context_->clientTable.clients[DRV_SMARTCARD_SLOT], nullptr);
    EXPECT_EQ(ReadUCharNoFence(&context_->pcsc.smartcardClientPresent), 0);

    InProcess("third", [&] {
        const app::OpenResult third = app::Open(path_);
        ASSERT_NE(third.handle, nullptr) << third.error;
        EXPECT_NE(app::Control(third.handle, kSmartcardGetState, {}, 4).error, kInvalidParameter);
        EXPECT_NE(context_->clientTable.clients[DRV_SMARTCARD_SLOT], nullptr) << "the claim is free again";
        EXPECT_TRUE(app::Close(third.handle));
    });
}

TEST_F(SmartcardClientTest, IsoDepCardOnTheFieldIsReportedPresentAndItsRemovalAbsent)
{
    const app::OpenResult opened = app::Open(path_);
    ASSERT_NE(opened.handle, nullptr) << opened.error;
    // The answer does not matter here; the request is sent only because the first smart-card
    // request claims the handle.
    app::Control(opened.handle, kSmartcardGetState, {}, 4);
    PCLIENT_RECORD record = context_->clientTable.clients[DRV_SMARTCARD_SLOT];
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(ReadULongNoFence(&context_->pcsc.cardState), PCSC_CARD_ABSENT);

    // Acknowledges every R(NAK), so that the presence checks find it while it stays.
    sim::rf::IsoDepConfig config;
    // The mask 0xF6 ignores bit 0, the block number, and bit 3, the CID flag. The answer is an
    // R(ACK) with the same block number: B2 gives A2 and B3 gives A3. Other blocks get no answer.
    config.blockHandler = [](std::span<const uint8_t> block) -> std::optional<Bytes> {
        if (block.empty() || (block[0] & 0xF6) != 0xB2)
            return std::nullopt;
        return Bytes{static_cast<uint8_t>(0xA2 | (block[0] & 1))};
    };
    auto card = std::make_shared<sim::rf::IsoDepCard>(Bytes{0x08, 0x12, 0x34, 0x56}, config);
    field_->Place(card);
    ASSERT_TRUE(WaitForCardState(PCSC_CARD_PRESENT));
    ExpectLibraryState(SCARD_SWALLOWED);
    // 1 means reported but not yet used: the test sends no power request and no APDU, so the state
    // does not move further.
    EXPECT_EQ(ReadNoFence(&context_->worker.cardReported), 1);
    EXPECT_EQ(ClientState(record), CLIENT_STATE_CARD);
    DRV_AcquireDeviceMutex(context_);
    EXPECT_EQ(context_->worker.currentCard.technology, CARD_TECH_TYPE_A);
    DRV_ReleaseDeviceMutex(context_);

    // It stays through several presence checks.
    machine::Sleep100ns(Ms(2000));
    // The polling thread runs its presence checks during the sleep. A card that did not
    // acknowledge them would be absent by now.
    EXPECT_EQ(ReadULongNoFence(&context_->pcsc.cardState), PCSC_CARD_PRESENT);

    field_->RemoveAll();
    ASSERT_TRUE(WaitForCardState(PCSC_CARD_ABSENT));
    ExpectLibraryState(SCARD_ABSENT);
    EXPECT_EQ(ReadNoFence(&context_->worker.cardReported), 0);
    EXPECT_EQ(ClientState(record), CLIENT_STATE_NO_CARD);
    // The mutex keeps the polling thread from changing the record while it is compared.
    DRV_AcquireDeviceMutex(context_);
    const TARGET_INFO zero{};
    EXPECT_EQ(memcmp(&context_->worker.currentCard, &zero, sizeof zero), 0);
    DRV_ReleaseDeviceMutex(context_);

    EXPECT_TRUE(app::Close(opened.handle));
}

} // namespace

namespace
{

constexpr uint32_t kReadWrite = 0xC0000000u;
constexpr uint32_t kOpenExisting = 3;
constexpr uint8_t kDeviceControl = 0x0E;

// Sends the request on the file object itself, without a handle, and returns the NTSTATUS instead
// of a Win32 error. The output buffer is on the stack, so use it only for codes that are answered
// before the call returns.
NTSTATUS SendSmartcardCode(void* file, uint32_t code)
{
    ULONG state = 0;
    machine::io::Request request;
    request.majorFunction = kDeviceControl;
    request.ioControlCode = code;
    request.outputBuffer = &state;
    request.outputLength = sizeof state;
    return machine::io::Call(file, request).status;
}

// The first smart-card requests of two processes at the same moment: exactly one claims the smart-card client,
// and both records stay in the table.
TEST_F(SmartcardClientTest, OnlyOneOfTwoSimultaneousFirstRequestsClaims)
{
    for (int round = 0; round < 20; ++round)
    {
        // Three steps line up each round. Both threads open their file and count in ready; go lets
        // them send at the same moment; release keeps both files open until the main thread has
        // looked at the table.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<bool> release{false};
        // A thread whose open fails leaves this value, which counts as no success in the check
        // below.
        NTSTATUS results[2] = {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL};
        std::atomic<int> finished{0};
        machine::ThreadObject* threads[2];
        machine::Process* processes[2];
        for (int i = 0; i < 2; ++i)
        {
            processes[i] = machine::CreateProcess("app" + std::to_string(round * 2 + i));
            threads[i] = machine::StartThread(processes[i], "first request", [&, i] {
                void* file = nullptr;
                const bool opened =
                    machine::io::OpenFile(path_, kReadWrite, 3, kOpenExisting, false, &file) == STATUS_SUCCESS;
                // Counted even if the open failed, or the main thread would wait for ever.
                ++ready;
                while (!go.load())
                    machine::YieldThread();
                if (opened)
                    results[i] = SendSmartcardCode(file, IOCTL_SMARTCARD_GET_STATE);
                // The file is held open past this point, because closing it would take its record
                // out of the table before it is counted.
                ++finished;
                while (!release.load())
                    machine::YieldThread();
                if (opened)
                    machine::io::ReleaseFile(file);
            });
        }
        while (ready.load() < 2)
            machine::YieldThread();
        go = true;
        while (finished.load() < 2)
            machine::YieldThread();
        int claimed = 0;
        int records = 0;
        // The table is counted under the device mutex so that it cannot change halfway. Each
        // comparison adds 0 or 1.
        DRV_AcquireDeviceMutex(context_);
        for (PCLIENT_RECORD record : context_->clientTable.clients)
        {
            records += record != nullptr;
            claimed += record != nullptr && record->smartcardClient;
        }
        DRV_ReleaseDeviceMutex(context_);
        EXPECT_EQ((results[0] == STATUS_SUCCESS) + (results[1] == STATUS_SUCCESS), 1) << "round " << round;
        EXPECT_EQ(records, 2) << "round " << round;
        EXPECT_EQ(claimed, 1) << "round " << round;
        release = true;
        // Both threads use locals of this round by reference, so they must have ended before the
        // round does.
        for (int i = 0; i < 2; ++i)
        {
            machine::JoinThread(threads[i]);
            machine::ReleaseThread(threads[i]);
            machine::TerminateProcess(processes[i]);
        }
        // A claim left behind would make both requests of the next round fail, so the test stops
        // here instead of going on.
        ASSERT_EQ(ReadUCharNoFence(&context_->pcsc.smartcardClientPresent), 0) << "round " << round;
    }
}

// A pending card-tracking request holds its file object: the last handle's cleanup ends it, so the close comes and
// the claim is free for the next process.
TEST_F(SmartcardClientTest, CleanupEndsAPendingTrackingRequestAndFreesTheClaim)
{
    constexpr uint32_t kOperationAborted = 995;
    const app::OpenResult opened = app::Open(path_);
    ASSERT_NE(opened.handle, nullptr) << opened.error;
    ASSERT_TRUE(app::Control(opened.handle, IOCTL_SMARTCARD_GET_STATE, {}, 4).ok);
    // Written by the waiting thread and read only after the join.
    app::IoctlResult tracking;
    machine::ThreadObject* waiter = machine::StartThread(machine::CurrentProcess(), "tracking", [&] {
        tracking = app::Control(opened.handle, IOCTL_SMARTCARD_IS_PRESENT, {}, 0); // no card: it waits
    });
    // Gives the other thread time to get its request to the library; the next line makes sure it
    // is really pending, as the close would otherwise test nothing.
    machine::Sleep100ns(Ms(50));
    ASSERT_NE(PCSC_GetSmartcardExtension(context_)->OsData->NotificationIrp, nullptr);
    // The close comes while the request is still waiting. If the cleanup did not end the request,
    // the join below would never return.
    EXPECT_TRUE(app::Close(opened.handle));
    machine::JoinThread(waiter);
    machine::ReleaseThread(waiter);
    EXPECT_FALSE(tracking.ok);
    // 995 is the Win32 form of STATUS_CANCELLED.
    EXPECT_EQ(tracking.error, kOperationAborted);
    EXPECT_EQ(ReadUCharNoFence(&context_->pcsc.smartcardClientPresent), 0);
    InProcess("next", [&] {
        const app::OpenResult next = app::Open(path_);
        ASSERT_NE(next.handle, nullptr) << next.error;
        EXPECT_TRUE(app::Control(next.handle, IOCTL_SMARTCARD_GET_STATE, {}, 4).ok) << "the claim is free again";
        EXPECT_TRUE(app::Close(next.handle));
    });
}

class UnboundLibraryTest : public UsbStackTest
{
};

// A start whose library could not be bound still runs; smart-card requests are refused instead of reaching a
// library without its state, and nothing is claimed.
TEST_F(UnboundLibraryTest, SmartcardRequestsWaitForTheLibrary)
{
    InstallParameters();
    PDEVICE_CONTEXT context = Plug();
    ASSERT_NE(context, nullptr);
    // One allocation with the library's pool tag fails. It is armed after the plug and before the
    // start, so it hits the binding of the library, and it is cleared right after the start so
    // that later allocations work.
    machine::pool::FailNextAllocations(kSmartcardLibraryPoolTag, 1);
    report_ = machine::pnp::StartDevice(device_);
    machine::pool::ClearInjectedFailures();
    ASSERT_TRUE(report_.ok()) << report_.Describe();
    Settle(context);
    // Makes sure the injected failure had its effect; with a bound library the checks below would
    // say nothing.
    ASSERT_FALSE(ReadUCharNoFence(&context->pcsc.libraryInitialised));
    void* file = nullptr;
    ASSERT_EQ(machine::io::OpenFile(InterfacePath(), kReadWrite, 3, kOpenExisting, false, &file), STATUS_SUCCESS);
    // The open itself works and only the smart-card request is refused. The two checks after it
    // show that the refusal comes before the claim: no client is noted and the slot stays empty.
    EXPECT_EQ(SendSmartcardCode(file, IOCTL_SMARTCARD_GET_STATE), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(ReadUCharNoFence(&context->pcsc.smartcardClientPresent), 0);
    EXPECT_EQ(context->clientTable.clients[DRV_SMARTCARD_SLOT], nullptr);
    machine::io::ReleaseFile(file);
}

} // namespace

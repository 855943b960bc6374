// The poll step and the technology walk on a simulated reader with Type A cards on its field: which technologies
// are asked in which mode, which card wins, what the poll step makes of the winner.
#include "usb_stack_fixture.h"

#include "card/card.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "core/admission.h"
#include "core/config.h"
#include "core/device_mutex.h"
#include "sim/rf/card_field.h"
#include "sim/rf/mifare_classic_card.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace
{

using sim::rf::Bytes;

// The field, noting every frame the chip sent over it.
class RecordingField : public sim::rf::CardField
{
  public:
    std::optional<sim::RfReply> Exchange(const sim::RfRequest& request) override
    {
        {
            // The lock covers only the list. It is released before the base class handles the
            // exchange, and the frame is noted whether or not a card answers.
            std::lock_guard lock(mutex_);
            frames_.emplace_back(request.frame.begin(), request.frame.end());
        }
        return CardField::Exchange(request);
    }

    // REQA and WUPA: every detection of a Type A card starts with one.
    size_t TypeARequests() const
    {
        std::lock_guard lock(mutex_);
        size_t count = 0;
        // REQA (0x26) and WUPA (0x52) are frames of a single byte. Checking the size first keeps
        // longer frames that merely begin with one of these values out of the count.
        for (const Bytes& frame : frames_)
            count += frame.size() == 1 && (frame[0] == 0x26 || frame[0] == 0x52);
        return count;
    }

    size_t Frames() const
    {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

    // Starts the count afresh, so a test can leave out frames from its own preparation.
    void Forget()
    {
        std::lock_guard lock(mutex_);
        frames_.clear();
    }

  private:
    // Mutable, because the counting methods are const and still have to lock it.
    mutable machine::HostMutex mutex_;
    std::vector<Bytes> frames_;
};

const Bytes kUidX = {0x11, 0x22, 0x33, 0x44};
const Bytes kUidY = {0x55, 0x66, 0x77, 0x88};

std::shared_ptr<sim::rf::MifareClassicCard> Classic(const Bytes& uid)
{
    return std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K, uid);
}

Bytes UidOf(const TARGET_INFO& record)
{
    return Bytes(record.identity.typeA.Uid, record.identity.typeA.Uid + record.identity.typeA.ucUidLength);
}

class CardPollTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        // The field is attached before the device starts, so anything the start-up sends over RF
        // is recorded as well.
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
    }

    void TearDown() override
    {
        // The option words feed driver-wide flags that outlive this device.
        if (context_ != nullptr)
        {
            // SetUp may have failed before there was a context, and TearDown still runs then;
            // hence the null check. Word B goes back to its default constant, not to zero.
            CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, 0);
            CFG_SetOptionWord(context_, CFG_OPTION_WORD_B, CFG_DEFAULT_CARD_OPTIONS_B);
        }
        // Comes last, because the option words above still need the running device.
        UsbStackTest::TearDown();
    }

    // Walks with the worker's own client, as the other uses of deviceClient here do. An empty
    // order becomes count 0 with a null pointer, which asks for the built-in order.
    NTSTATUS Walk(const std::vector<UCHAR>& order, PTARGET_INFO record)
    {
        return CARD_PollTechnologies(context_, static_cast<ULONG>(order.size()), order.empty() ? nullptr : order.data(),
                                     record, &context_->worker.deviceClient);
    }

    std::shared_ptr<RecordingField> field_ = std::make_shared<RecordingField>();
    PDEVICE_CONTEXT context_ = nullptr;
};

TEST_F(CardPollTest, WalkFindsTheCardByOrderDirectionAndScan)
{
    // The number of Type A requests shows which path the walk took. A row that leaves out both
    // bounds gets 0 for them, which means that no frame at all may be sent.
    struct Case
    {
        const char* what;
        ULONG optionsA = 0;
        std::vector<UCHAR> order;
        bool card = true;
        NTSTATUS expected = STATUS_SUCCESS;
        size_t minRequests; // REQA/WUPA frames: one per detection, at least one per full activation
        size_t maxRequests;
    };
    // A backward walk starts at the end of the list: {4, 3, 2, 1} asks Type A (1) first. That
    // detection is one request and the later activation at least one more, hence the minimum of 2.
    // Forwards with {2, 4, 1}, Type A is detected once in each pass and completed without a
    // further request, which makes exactly 2.
    const Case cases[] = {
        {.what = "backwards: Type A detected, Qantor (first) activated and silent, then Type A activated",
         .order = {4, 3, 2, 1},
         .minRequests = 2,
         .maxRequests = 8},
        {.what = "backwards with every code activated",
         .optionsA = 0x0001,
         .order = {4, 3, 2, 1},
         .minRequests = 2,
         .maxRequests = 8},
        {.what = "an empty list walks the built-in order", .minRequests = 2, .maxRequests = 8},
        {.what = "forwards: the first entry answers, so there is no second pass and the completion sends no request",
         .optionsA = 0x0800,
         .order = {1, 2, 4, 3},
         .minRequests = 1,
         .maxRequests = 1},
        {.what = "forwards: the entries ahead of the winner get a second pass, the winner is detected again last",
         .optionsA = 0x0800,
         .order = {2, 4, 1},
         .minRequests = 2,
         .maxRequests = 2},
        {.what = "detect-only scan over the alternative order, completed from the saved record",
         .optionsA = 0x8000,
         .minRequests = 1,
         .maxRequests = 1},
        {.what = "detect-only scan forwards ends at the first answer",
         .optionsA = 0x8800,
         .minRequests = 1,
         .maxRequests = 1},
        {.what = "the alternative order without the scan activates its first entry",
         .optionsA = 0x9000,
         .minRequests = 2,
         .maxRequests = 8},
        {.what = "nothing on the field",
         .order = {4, 3, 2, 1},
         .card = false,
         .expected = STATUS_NO_MEDIA,
         .minRequests = 1,
         .maxRequests = 1},
        {.what = "nothing on the field, forwards",
         .optionsA = 0x0800,
         .order = {1, 2, 4, 3},
         .card = false,
         .expected = STATUS_NO_MEDIA,
         .minRequests = 1,
         .maxRequests = 1},
        {.what = "only invalid codes", .order = {0, 6, 9, 0xFF}, .expected = STATUS_NO_MEDIA},
    };
    auto card = Classic(kUidX);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Written for every row, zero included, so no walk option survives from the row before.
        CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, c.optionsA);
        field_->RemoveAll();
        if (c.card)
            field_->Place(card);
        // Switching the field off takes power from the card, so no state from the previous row
        // remains. Only then is the record of frames cleared, so the counts cover the walk alone.
        CHIP_SetRfField(context_, FALSE, 0, &context_->worker.deviceClient);
        field_->Forget();

        TARGET_INFO record;
        // Filled with a pattern, not zeros, so that TECHNOLOGY_NONE after a failed walk must have
        // been written by the walk itself.
        std::memset(&record, 0xA5, sizeof record);
        EXPECT_EQ(Walk(c.order, &record), c.expected);
        EXPECT_GE(field_->TypeARequests(), c.minRequests);
        EXPECT_LE(field_->TypeARequests(), c.maxRequests);
        // Stricter than the request count: with only invalid codes, no technology may send
        // anything.
        if (c.maxRequests == 0)
        {
            EXPECT_EQ(field_->Frames(), 0u);
        }
        if (c.expected == STATUS_SUCCESS)
        {
            EXPECT_EQ(record.technology, TECHNOLOGY_TYPE_A);
            EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_MIFARE_1K);
            EXPECT_EQ(record.lStage, CARD_STAGE_READY);
            EXPECT_EQ(UidOf(record), kUidX);
        }
        else
        {
            EXPECT_EQ(record.technology, TECHNOLOGY_NONE);
        }
    }
}

TEST_F(CardPollTest, WalkFailsWithoutDeviceOrRecordAndWhenTheChipRefusesTheField)
{
    TARGET_INFO record{};
    const UCHAR order[] = {1};
    EXPECT_EQ(CARD_PollTechnologies(nullptr, 1, order, &record, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_PollTechnologies(context_, 1, order, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    // The single-technology call refuses code 6 with an error, whereas the walk above passes over
    // such codes and ends with STATUS_NO_MEDIA.
    EXPECT_EQ(CARD_PollTechnology(context_, 6, 0, &record, nullptr, POLL_MODE_ACTIVATE), STATUS_INVALID_PARAMETER);

    field_->Place(Classic(kUidX));
    // A card is in place, but the chip will not switch the field on. The walk reports this just
    // like an empty field, so its status does not tell the two apart.
    reader_->Chip().SetFieldRefused(true);
    EXPECT_EQ(Walk({4, 3, 2, 1}, &record), STATUS_NO_MEDIA);
    EXPECT_EQ(record.technology, TECHNOLOGY_NONE);
    reader_->Chip().SetFieldRefused(false);
}

// The second pass of a forward walk polls again: a card that took the first one's place between the passes wins.
TEST_F(CardPollTest, ForwardWalkCompletesTheCardOfTheSecondPass)
{
    CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, CARD_A_WALK_FORWARDS);
    auto first = Classic(kUidX);
    auto second = Classic(kUidY);
    field_->Place(first);
    // The first pass switches the field off (6 ms) before Type A; the second pass twice more before its Type A.
    const int64_t swap = machine::Now() + Ms(9);
    // At 6 ms per switch-off, the first Type A request comes after about 6 ms and the second after
    // about 6 + 2 * 6 = 18 ms. A change at 9 ms falls between them, so the first pass sees X and
    // the second sees Y.
    field_->Remove(first, swap);
    field_->Place(second, swap);

    TARGET_INFO record{};
    ASSERT_EQ(Walk({2, 4, 1}, &record), STATUS_SUCCESS);
    // UID Y shows that the completion uses the detection of the second pass; the record saved in
    // the first would have given X.
    EXPECT_EQ(UidOf(record), kUidY);
    EXPECT_EQ(field_->TypeARequests(), 2u);
}

TEST_F(CardPollTest, StepOrderPutsQantorFirstWhileTheFieldIsReleased)
{
    struct Case
    {
        std::vector<UCHAR> configured;
        LONG fieldRelease;
        std::vector<UCHAR> expected;
    };
    // Field release states 1 and 2 have the same effect. A Qantor code further back is moved to
    // the front and not added twice, while {4, 1, 4} already starts with it and stays as it is,
    // second 4 included.
    const Case cases[] = {
        {{1, 2, 3}, 0, {1, 2, 3}},
        {{1, 2, 3}, 1, {4, 1, 2, 3}},
        {{1, 2, 3}, 2, {4, 1, 2, 3}},
        {{1, 4, 2}, 1, {4, 1, 2}},
        {{4, 1, 4}, 1, {4, 1, 4}},
        // Five codes without Qantor: the last one gives way.
        {{1, 2, 3, 5, 2}, 1, {4, 1, 2, 3, 5}},
    };
    for (const Case& c : cases)
    {
        // The polling order and the release state are changed together under the device mutex, so
        // the worker cannot see one without the other.
        DRV_AcquireDeviceMutex(context_);
        // Clears the whole list first, so codes of a longer row before cannot remain behind the
        // new count.
        std::memset(&context_->config.pollingOrder, 0, sizeof context_->config.pollingOrder);
        std::copy(c.configured.begin(), c.configured.end(), context_->config.pollingOrder.technologies);
        context_->config.pollingOrder.count = static_cast<ULONG>(c.configured.size());
        context_->worker.fieldReleaseState = c.fieldRelease;
        DRV_ReleaseDeviceMutex(context_);

        UCHAR order[CARD_POLL_ORDER_MAX] = {};
        const ULONG count = CARD_BuildStepOrder(context_, order);
        EXPECT_EQ(std::vector<UCHAR>(order, order + count), c.expected);
    }
}

TEST_F(CardPollTest, PollStepMakesTheWinnerTheCurrentCardAndReportsIt)
{
    field_->Place(Classic(kUidX));
    ASSERT_EQ(CARD_PollStep(context_), STATUS_SUCCESS);

    // A reference to the worker's own record: the poll step leaves its result there and returns
    // only a status.
    const TARGET_INFO& card = context_->worker.currentCard;
    EXPECT_EQ(card.technology, TECHNOLOGY_TYPE_A);
    EXPECT_EQ(UidOf(card), kUidX);
    EXPECT_EQ(ReadNoFence(&context_->worker.cardReported), 1);
    EXPECT_EQ(context_->worker.deviceClient.state, CLIENT_STATE_CARD);
    EXPECT_NE(context_->worker.cardActivityTime, 0u);
    // The field stays on for the card that was found; after an empty step it is off, as the next
    // test checks.
    EXPECT_TRUE(reader_->Chip().FieldOn());
}

TEST_F(CardPollTest, EmptyPollStepLeavesTheFieldOffAndStampsActivity)
{
    // Set to 0 so that a later nonzero value can only come from a stamp made after this point.
    context_->worker.cardActivityTime = 0;
    // Finding no card is a normal result for the poll step, so it returns success where the walk
    // returns STATUS_NO_MEDIA. Whether a card was found has to be read from currentCard.
    ASSERT_EQ(CARD_PollStep(context_), STATUS_SUCCESS);
    EXPECT_EQ(context_->worker.currentCard.technology, TECHNOLOGY_NONE);
    EXPECT_EQ(ReadNoFence(&context_->worker.cardReported), 0);
    EXPECT_FALSE(reader_->Chip().FieldOn());
    // The driver's own note of the field must agree with the chip, which the line above asks
    // directly.
    EXPECT_EQ(context_->chip.rfOn, 0);
    EXPECT_NE(context_->worker.cardActivityTime, 0u);
    // Proves that the step did poll. Without this check, a step that did nothing would also leave
    // the field off and the record empty.
    EXPECT_GT(field_->TypeARequests(), 0u);
}

TEST_F(CardPollTest, PollStepDoesNotPollWhilePeerToPeerSaysSo)
{
    // With a card in reach, the lack of a result can only come from the setting and not from an
    // empty field.
    field_->Place(Classic(kUidX));
    context_->worker.cardActivityTime = 0;
    WriteULongNoFence(&context_->proximity.p2pSettings, CARD_P2P_NO_POLLING);
    ASSERT_EQ(CARD_PollStep(context_), STATUS_SUCCESS);
    // Cleared before the checks, so the setting is gone even if one of them fails.
    WriteULongNoFence(&context_->proximity.p2pSettings, 0);
    // Nothing was forgotten since the field was attached, so this also requires that the start-up
    // sent no frames.
    EXPECT_EQ(field_->Frames(), 0u);
    EXPECT_EQ(context_->worker.currentCard.technology, TECHNOLOGY_NONE);
    // The time is stamped although polling was left out, just as after an empty step.
    EXPECT_NE(context_->worker.cardActivityTime, 0u);
}

// Settings a frame switches for its one exchange (CRC, parity, framing, bits of the last byte) are back after the
// walk, whether it found the card or not.
TEST_F(CardPollTest, WalkLeavesTheFrameSettingsAsItFoundThem)
{
    // Each technology starts from its own defaults; what a frame switches for its one exchange never outlives it, so
    // after any walk the frame items are the defaults of the technology the chip was left on.
    const LONG items[] = {1, 2, 3, 4, 5, 6, 7, 17};
    // Reads the settings through CHIP_GetSetting in a fixed order, so two snapshots can be
    // compared as whole vectors.
    auto snapshot = [&] {
        std::vector<LONG> values;
        for (LONG id : items)
            values.push_back(CHIP_GetSetting(context_, id));
        return values;
    };
    auto card = Classic(kUidX);
    TARGET_INFO record{};
    for (const bool present : {true, false})
    {
        SCOPED_TRACE(present ? "card found" : "no card");
        field_->RemoveAll();
        if (present)
            field_->Place(card);
        EXPECT_EQ(Walk({4, 3, 2, 1}, &record), present ? STATUS_SUCCESS : STATUS_NO_MEDIA);
        // Must be taken before the defaults are loaded, since loading them overwrites the values
        // to be checked.
        const std::vector<LONG> after = snapshot();
        // Which defaults apply depends on the technology the chip was last set to, so it is read
        // back from the chip settings. Without a card, that is not known from the record.
        CHIP_LoadProtocolDefaults(context_, static_cast<ULONG>(CHIP_GetSetting(context_, CHIP_ITEM_TX_TECHNOLOGY)));
        EXPECT_EQ(after, snapshot());
    }
}

} // namespace

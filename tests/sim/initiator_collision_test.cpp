// Two initiators on the field: one that comes while another's field is on waits for it to go (and the idle delay)
// before it switches its own on and polls; two that switch on at the same instant garble each other until one goes.
// What a listening chip hears of them, and when the external field is on.
#include "sim/rf/card_field.h"
#include "sim/rf/phone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace
{

using sim::rf::Bytes;
using sim::rf::kInitiatorIdleDelay;
using sim::rf::Phone;

constexpr int64_t kMs = 10'000;
const Bytes kReqa = {0x26};
const Bytes kSensRes = {0x04, 0x00};

class InitiatorCollisionTest : public ::testing::Test
{
  protected:
    // What the chip hears when it listens now for up to a second: the frame, or the leaving (empty), and when
    // (absolute); nothing at all in that second gives nullopt.
    struct Heard
    {
        Bytes frame;
        bool left = false;
        int64_t at = 0;
    };
    std::optional<Heard> Listen()
    {
        const std::optional<sim::InitiatorHeard> heard = field_.ListenForInitiator(0, 1000 * kMs);
        if (!heard)
            return std::nullopt;
        Heard result{.left = !heard->frame, .at = now_ + heard->at};
        if (heard->frame)
            result.frame = heard->frame->bytes;
        now_ = result.at;
        return result;
    }

    int64_t now_ = 0;
    sim::rf::CardField field_{[this] { return now_; }};
    std::shared_ptr<Phone> first_ = std::make_shared<Phone>();
    std::shared_ptr<Phone> second_ = std::make_shared<Phone>();
};

TEST_F(InitiatorCollisionTest, ALaterInitiatorWaitsUntilTheFirstFieldHasGone)
{
    struct Case
    {
        const char* name;
        int64_t secondComes;
        // When the chip first hears the second phone's poll.
        int64_t secondPolls;
    };
    const int64_t firstLeaves = 300 * kMs;
    const Case cases[] = {
        {.name = "while the first is there",
         .secondComes = 100 * kMs,
         .secondPolls = firstLeaves + kInitiatorIdleDelay},
        {.name = "the instant the first goes", .secondComes = firstLeaves, .secondPolls = firstLeaves},
        {.name = "after the first has gone", .secondComes = 400 * kMs, .secondPolls = 400 * kMs},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        now_ = 0;
        sim::rf::CardField field([this] { return now_; });
        auto first = std::make_shared<Phone>();
        auto second = std::make_shared<Phone>();
        field.PlaceInitiator(first, 0);
        field.PlaceInitiator(second, c.secondComes);
        field.RemoveInitiator(first, firstLeaves);

        const std::optional<sim::InitiatorHeard> poll = field.ListenForInitiator(0, 10 * kMs);
        ASSERT_TRUE(poll && poll->frame);
        EXPECT_EQ(poll->frame->bytes, kReqa) << "the first phone's poll";
        field.AnswerInitiator(kSensRes, poll->at + 1000);
        EXPECT_EQ(first->Record().sensRes, kSensRes);
        EXPECT_TRUE(second->Record().heard.empty()) << "the second phone's field is not on: it hears nothing";

        now_ = 200 * kMs;
        EXPECT_TRUE(field.ExternalFieldOn());
        // The first phone is the only one the chip hears until it goes, however long it polls unanswered.
        for (std::optional<sim::InitiatorHeard> heard = field.ListenForInitiator(0, 1000 * kMs); heard;
             heard = field.ListenForInitiator(0, 1000 * kMs))
        {
            now_ += heard->at;
            if (!heard->frame)
                break;
            EXPECT_LE(now_, firstLeaves);
        }
        EXPECT_EQ(now_, firstLeaves) << "the chip heard the first phone leave";
        EXPECT_EQ(field.ExternalFieldOn(), c.secondPolls == firstLeaves);
        const std::optional<sim::InitiatorHeard> next = field.ListenForInitiator(0, 1000 * kMs);
        ASSERT_TRUE(next && next->frame);
        EXPECT_EQ(next->frame->bytes, kReqa);
        EXPECT_GE(now_ + next->at, c.secondPolls) << "the second phone polls only once its field is on";
        EXPECT_LT(now_ + next->at, c.secondPolls + 1 * kMs);
        now_ = c.secondPolls;
        EXPECT_TRUE(field.ExternalFieldOn());
    }
}

TEST_F(InitiatorCollisionTest, TwoFieldsSwitchedOnAtOnceGarbleEachOtherUntilOneGoes)
{
    field_.PlaceInitiator(first_, 0);
    field_.PlaceInitiator(second_, 0);
    EXPECT_TRUE(field_.ExternalFieldOn());
    EXPECT_FALSE(Listen()) << "neither phone is heard while both fields are on";
    field_.AnswerInitiator(kSensRes, 0);
    EXPECT_TRUE(first_->Record().heard.empty()) << "what the chip sends is lost in the two fields";
    EXPECT_TRUE(second_->Record().heard.empty());

    field_.RemoveInitiator(second_, now_ + 50 * kMs);
    const std::optional<Heard> gone = Listen();
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->left) << "the chip hears one field go";
    const std::optional<Heard> poll = Listen();
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->frame, kReqa) << "the phone that stayed is heard from then on";
    EXPECT_GE(poll->at, gone->at);
    field_.AnswerInitiator(kSensRes, 1000);
    EXPECT_EQ(first_->Record().sensRes, kSensRes);
    EXPECT_TRUE(second_->Record().heard.empty());
}

TEST_F(InitiatorCollisionTest, AnInitiatorThatWaitsForAFieldThatStaysNeverSwitchesOn)
{
    field_.PlaceInitiator(first_, 0);
    field_.PlaceInitiator(second_, 10 * kMs);
    now_ = 20 * kMs;
    // The first phone polls on, unanswered; the second one is never heard.
    for (int i = 0; i < 5; ++i)
    {
        const std::optional<Heard> heard = Listen();
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->frame, kReqa);
    }
    EXPECT_TRUE(second_->Record().sent.empty());
    // It leaves before its field ever went on: the chip never hears of it.
    field_.RemoveInitiator(second_, now_);
    field_.RemoveInitiator(first_, now_ + 10 * kMs);
    const std::optional<Heard> gone = Listen();
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->left);
    EXPECT_FALSE(Listen());
    EXPECT_FALSE(field_.ExternalFieldOn());
}

} // namespace

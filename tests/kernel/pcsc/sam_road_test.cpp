// The road through the SAM, end to end in virtual time: with a SAM whose capability covers Type A ISO-DEP cards
// and their presence, an application's APDU goes through the smart-card service, the driver and the SAM to the card
// and back, the polling thread's presence checks are the SAM's, and the card's departure reaches the service.
#include "reader_state_wait.h"
#include "road_fixture.h"

#include "sim/chip/secure_module.h"
#include "sim/rf/card_application.h"
#include "sim/rf/iso_dep_card.h"

#include <winsmcrd.h>

#include "machine/machine.h"

#include <memory>
#include <string>
#include <vector>

namespace
{

namespace scard = app::scard;
using sim::rf::Bytes;

class SamRoadTest : public RoadTest
{
  protected:
    void BeforePlug() override
    {
        application_->AddDirectory(kAid, 0x1000);
        application_->AddFile(0x1001, sim::rf::Pattern(1024), 0x1000);
        reader_->Chip().SetSam(sam_);
        // Type A ISO-DEP cards and presence checks through the SAM.
        SetParameter(u"SamCapablities", 0x44);
    }

    const Bytes kAid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
    std::shared_ptr<sim::SecureModule> sam_ = std::make_shared<sim::SecureModule>();
    std::shared_ptr<sim::rf::CardApplication> application_ = std::make_shared<sim::rf::CardApplication>();
    std::shared_ptr<sim::rf::IsoDepCard> card_ = sim::rf::MakeIsoDepCard({0x08, 0x11, 0x22, 0x33}, application_);
};

TEST_F(SamRoadTest, AnApduGoesThroughTheSamToTheCardAndTheSamWatchesTheCard)
{
    scard::Context context = 0;
    std::u16string reader;
    uint32_t state = 0;
    ASSERT_NO_FATAL_FAILURE(OpenService(&context, &reader, &state));

    field_->Place(card_);
    state = WaitForReaderChange(context, reader, state, 5000);
    ASSERT_EQ(state & 0xFFFF, scard::kStatePresent);
    // The poll step told the SAM of the card.
    ASSERT_TRUE(sam_->Card().has_value());
    EXPECT_EQ(sam_->Card()->identifier, (Bytes{0x08, 0x11, 0x22, 0x33}));

    scard::Card card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(scard::Connect(context, reader, scard::kShareShared, SCARD_PROTOCOL_T1, &card, &protocol),
              scard::kSuccess);
    const size_t answersBefore = sam_->Answers().size();
    const Bytes select = sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, kAid);
    scard::TransmitResult answer = scard::Transmit(card, protocol, select);
    ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);
    EXPECT_EQ(answer.answer, (Bytes{0x90, 0x00}));
    EXPECT_EQ(card_->Picc()->Record().apdus.back(), select);
    // The card's frame went out at the SAM's request and its answer back to the SAM.
    EXPECT_GT(sam_->Answers().size(), answersBefore);

    // The polling thread's presence checks are the SAM's own, one polling interval after the card's last use.
    const size_t queries = sam_->PresenceQueries();
    machine::Sleep100ns(int64_t(ReadULongNoFence(&context_->worker.presenceIntervalMs) + 500) * 10000);
    EXPECT_GT(sam_->PresenceQueries(), queries);

    // The connection changed the state the service reports: the card is in use until it leaves.
    state = WaitForReaderChange(context, reader, state, 0);
    EXPECT_EQ(state & 0xFFFF, scard::kStatePresent | scard::kStateInUse);
    field_->Remove(card_);
    state = WaitForReaderChange(context, reader, state, 5000);
    EXPECT_EQ(state & 0xFFFF, scard::kStateEmpty);
    EXPECT_GT(sam_->PresenceQueries(), queries + 1);
    EXPECT_EQ(scard::Transmit(card, protocol, select).result, scard::kRemovedCard);
    EXPECT_EQ(scard::Disconnect(card, scard::kLeaveCard), scard::kSuccess);
    EXPECT_EQ(scard::ReleaseContext(context), scard::kSuccess);
}

} // namespace

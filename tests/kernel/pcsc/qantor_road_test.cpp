// A Qantor Tarn card through the smart-card service, end to end in virtual time: found within one polling interval,
// connected with its ATR, APDUs in the card's wrapper command, a missed answer settled by the Qantor presence check
// and its tries, a failure of the reader by the Request Response retries, and the card's departure reported
// within one interval.
#include "reader_state_wait.h"
#include "road_fixture.h"

#include "sim/rf/card_application.h"
#include "sim/rf/qantor_models.h"

#include <winsmcrd.h>

#include "machine/machine.h"

#include <memory>
#include <string>
#include <vector>

namespace
{

namespace scard = app::scard;
using sim::rf::Bytes;

constexpr uint32_t kOneInterval = 1000 + 100; // the polling interval, and the poll step's own time

class QantorRoadTest : public RoadTest
{
  protected:
    void BeforePlug() override { card_->SetPollSlot(0); }

    Bytes SelectApplication() const
    {
        return sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, sim::rf::QantorTarnApplicationName());
    }

    std::shared_ptr<sim::rf::QantorCard> card_ = sim::rf::MakeQantorTarnCard();
};

TEST_F(QantorRoadTest, ATarnCardIsFoundUsedCheckedAndReportedGone)
{
    scard::Context context = 0;
    std::u16string reader;
    uint32_t state = 0;
    ASSERT_NO_FATAL_FAILURE(OpenService(&context, &reader, &state));

    // Found within one polling interval.
    field_->Place(card_);
    const int64_t placed = machine::Now();
    state = WaitForReaderChange(context, reader, state, kOneInterval);
    ASSERT_EQ(state & 0xFFFF, scard::kStatePresent);
    EXPECT_LE(machine::Now() - placed, int64_t{kOneInterval} * 10'000);
    EXPECT_EQ(context_->worker.currentCard.identity.ucSubtype, 0xF1);

    scard::Card card = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(
        scard::Connect(context, reader, scard::kShareShared, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
        scard::kSuccess);
    const scard::StatusResult status = scard::Status(card);
    ASSERT_EQ(status.result, scard::kSuccess);
    ASSERT_GE(status.atr.size(), 2u);
    EXPECT_EQ(status.atr[0], 0x3B);

    // An APDU in the wrapper command, answered by the card's application.
    scard::TransmitResult answer = scard::Transmit(card, protocol, SelectApplication());
    ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);
    EXPECT_EQ(answer.answer, (Bytes{0x90, 0x00}));
    answer = scard::Transmit(card, protocol, sim::rf::Apdu(0x00, 0xB0, 0x81, 0x00, {}, 16));
    ASSERT_EQ(answer.result, scard::kSuccess);
    EXPECT_EQ(Bytes(answer.answer.begin(), answer.answer.end() - 2), sim::rf::Pattern(16));

    // The card misses the next answer and the first Request Response after it: the presence check's second try
    // finds it, so the APDU fails but the card stays.
    context_->pcsc.qantorCheckCount = 3;
    context_->pcsc.qantorCheckDelayMs = 100;
    card_->InjectFault(sim::rf::CardFault::Silent, 2);
    answer = scard::Transmit(card, protocol, SelectApplication());
    EXPECT_NE(answer.result, scard::kSuccess);
    answer = scard::Transmit(card, protocol, SelectApplication());
    ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);
    EXPECT_EQ(answer.answer, (Bytes{0x90, 0x00}));

    // An answer whose CRC arrives broken is no answer: the presence check finds the card, the APDU fails, the card
    // stays.
    card_->InjectFault(sim::rf::CardFault::BrokenCrc);
    answer = scard::Transmit(card, protocol, SelectApplication());
    EXPECT_NE(answer.result, scard::kSuccess);
    EXPECT_EQ(context_->pcsc.cardState, PCSC_CARD_PRESENT);
    // The failed APDU has the polling thread check the card at once; an APDU that works leaves it a whole interval.
    answer = scard::Transmit(card, protocol, SelectApplication());
    ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);

    // A failure of the reader itself is no time-out: Request Response to the stored IDm asks whether the card is
    // still there, its first try unanswered, its second answered. The APDU fails, the card stays.
    context_->pcsc.qantorRetryCount = 3;
    context_->pcsc.qantorRetryDelayMs = 100;
    reader_->Chip().InjectFault(sim::ChipFault::ErrorFrame);
    card_->InjectFault(sim::rf::CardFault::Silent);
    reader_->Chip().ClearRecord();
    answer = scard::Transmit(card, protocol, SelectApplication());
    EXPECT_NE(answer.result, scard::kSuccess);
    EXPECT_EQ(context_->pcsc.cardState, PCSC_CARD_PRESENT);
    const sim::rf::Idm idm = card_->SystemIdm();
    Bytes requestResponse = {0x0A, 0x04};
    requestResponse.insert(requestResponse.end(), idm.begin(), idm.end());
    std::vector<Bytes> sent;
    for (const sim::ReceivedCommand& command : reader_->Chip().ReceivedCommands())
        sent.emplace_back(command.parameters.begin() + 2, command.parameters.end()); // behind the time-out
    // The APDU the chip refused, then two Request Responses: the first went unanswered, so the card never heard
    // the APDU.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][1], 0xC2);
    EXPECT_EQ(sent[1], requestResponse);
    EXPECT_EQ(sent[2], requestResponse);
    answer = scard::Transmit(card, protocol, SelectApplication());
    ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);

    // Left alone, the card is checked every interval by Request Response, and stays.
    machine::Sleep100ns(Ms(3 * 1000));
    EXPECT_EQ(WaitForReaderChange(context, reader, scard::kStateUnaware, 0) & 0xFFFF,
              scard::kStatePresent | scard::kStateInUse);

    // Taken off: reported gone within one interval.
    field_->Remove(card_);
    const int64_t taken = machine::Now();
    state = WaitForReaderChange(context, reader, scard::kStatePresent | scard::kStateInUse, kOneInterval + 500);
    EXPECT_EQ(state & 0xFFFF, scard::kStateEmpty);
    EXPECT_LE(machine::Now() - taken, int64_t{kOneInterval + 500} * 10'000);
    EXPECT_EQ(scard::Transmit(card, protocol, SelectApplication()).result, scard::kRemovedCard);
    EXPECT_EQ(scard::Disconnect(card, scard::kLeaveCard), scard::kSuccess);
    EXPECT_EQ(scard::ReleaseContext(context), scard::kSuccess);
}

} // namespace

// The main road of the smart-card side, end to end: an application finds the reader through the smart-card
// service, sees an ISO-DEP card arrive, connects, exchanges APDUs with it (one answer longer than a frame), and
// sees the card leave and its connection report the removal.
#include "reader_state_wait.h"
#include "usb_stack_fixture.h"

#include "sim/app/smartcard_app.h"
#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/iso_dep_picc.h"

#include <winsmcrd.h>

#include "machine/machine.h"

#include <memory>
#include <string>
#include <vector>

namespace
{

namespace scard = app::scard;
using sim::rf::Bytes;

class MainRoadTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        application_->AddDirectory(kAid, 0x1000);
        application_->AddFile(kFile, sim::rf::Pattern(kFileSize), 0x1000);
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStart();
        ASSERT_NE(context_, nullptr) << report_.Describe();
    }

    void TearDown() override
    {
        // The service holds the reader open: it lets go before the reader is unplugged.
        scard::StopService();
        UsbStackTest::TearDown();
    }

    static constexpr uint16_t kFile = 0x1001;
    static constexpr size_t kFileSize = 1024;
    static constexpr size_t kReadLength = 256;
    const Bytes kAid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    std::shared_ptr<sim::rf::CardApplication> application_ = std::make_shared<sim::rf::CardApplication>();
    std::shared_ptr<sim::rf::IsoDepCard> card_ = sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, application_);
    PDEVICE_CONTEXT context_ = nullptr;
};

TEST_F(MainRoadTest, AnApduReachesTheCardThroughTheServiceUntilTheCardLeaves)
{
    scard::Context context = 0;
    ASSERT_EQ(scard::EstablishContext(&context), scard::kSuccess);
    int32_t listed = 0;
    const std::vector<std::u16string> readers = scard::ListReaders(context, &listed);
    ASSERT_EQ(listed, scard::kSuccess) << std::hex << uint32_t(listed);
    ASSERT_EQ(readers.size(), 1u);
    const std::u16string& reader = readers[0];
    EXPECT_EQ(reader.substr(0, 5), u"Narv ");
    EXPECT_EQ(reader.substr(reader.size() - 2), u" 0");

    // No card yet; then one on the field, which the next poll step reports.
    uint32_t state = WaitForReaderChange(context, reader, scard::kStateUnaware, 0);
    EXPECT_EQ(state & 0xFFFF, scard::kStateEmpty);
    field_->Place(card_);
    state = WaitForReaderChange(context, reader, state, 5000);
    ASSERT_EQ(state & 0xFFFF, scard::kStatePresent);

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
    ASSERT_GE(status.atr.size(), 2u);
    EXPECT_EQ(status.atr[0], 0x3B);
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
    answer = scard::Transmit(card, protocol, sim::rf::Apdu(0x00, 0xB0, 0x00, 0x00, {}, kReadLength), 300);
    ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);
    ASSERT_EQ(answer.answer.size(), kReadLength + 2);
    EXPECT_EQ(sim::rf::StatusWord(answer.answer), sim::rf::kSwOk);
    EXPECT_EQ(Bytes(answer.answer.begin(), answer.answer.end() - 2), sim::rf::Pattern(kReadLength));
    size_t chainedFromCard = 0;
    for (const Bytes& block : card_->Picc()->Record().sent)
        chainedFromCard += !block.empty() && (block[0] & 0xE0) == 0x00 && (block[0] & 0x10) != 0;
    EXPECT_GT(chainedFromCard, 0u);

    // The card leaves: the wait sees it, and the connection reports the removal.
    field_->Remove(card_);
    state = WaitForReaderChange(context, reader, state, 5000);
    EXPECT_EQ(state & 0xFFFF, scard::kStateEmpty);
    EXPECT_EQ(scard::Transmit(card, protocol, sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, kAid)).result, scard::kRemovedCard);
    EXPECT_EQ(scard::Disconnect(card, scard::kLeaveCard), scard::kSuccess);
    EXPECT_EQ(scard::ReleaseContext(context), scard::kSuccess);
}

} // namespace

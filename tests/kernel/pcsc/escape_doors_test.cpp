// The escape command set's three doors, end to end: the smart-card service's SCardControl with IOCTL_CCID_ESCAPE on
// a connection of every share mode (a direct one without a card too), IOCTL_RW_ESCAPE on a private handle, and the
// escape APDU through SCardTransmit. The same reader-information request gives the same answer through each.
#include "reader_state_wait.h"
#include "usb_stack_fixture.h"

#include "common/ioctl_codes.h"
#include "pcsc/pcsc_apdu.h"
#include "sim/app/reader_app.h"
#include "sim/app/smartcard_app.h"
#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"

#include <winsmcrd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{

namespace scard = app::scard;
using sim::rf::Bytes;

constexpr uint32_t kRoom = 64;
constexpr uint32_t kDriverIdentifierCode = 0x312004;

// Reader information a tool reads: versions, names, the serial, the polling order and interval, the information
// block of the chip.
const Bytes kRequests[] = {
    {0xC0, 0x00}, {0xC0, 0x01}, {0xC0, 0x01, 0x01}, {0xC0, 0x02}, {0xC0, 0x05}, {0xC0, 0x07},
    {0xC0, 0x08}, {0xC0, 0x0A}, {0xC0, 0x0C},       {0xC0, 0x0E}, {0xC0, 0x13},
};

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class EscapeDoorsTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStart();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        ASSERT_EQ(scard::EstablishContext(&scardContext_), scard::kSuccess);
        const std::vector<std::u16string> readers = scard::ListReaders(scardContext_);
        ASSERT_EQ(readers.size(), 1u);
        readerName_ = readers[0];
    }

    void TearDown() override
    {
        EXPECT_EQ(scard::ReleaseContext(scardContext_), scard::kSuccess);
        // The service holds the reader open: it lets go before the reader is unplugged.
        scard::StopService();
        UsbStackTest::TearDown();
    }

    void PlaceCard()
    {
        field_->Place(
            sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, std::make_shared<sim::rf::CardApplication>()));
        ASSERT_EQ(WaitForReaderChange(scardContext_, readerName_, scard::kStateEmpty, 5000) & 0xFFFF,
                  scard::kStatePresent);
    }

    scard::Card Connect(uint32_t share, uint32_t* protocol = nullptr)
    {
        scard::Card card = 0;
        uint32_t active = 0;
        const uint32_t protocols = share == scard::kShareDirect ? 0 : SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
        EXPECT_EQ(scard::Connect(scardContext_, readerName_, share, protocols, &card, &active), scard::kSuccess)
            << "share mode " << share;
        if (protocol != nullptr)
            *protocol = active;
        return card;
    }

    static Bytes Control(scard::Card card, uint32_t code, const Bytes& input)
    {
        Bytes output;
        EXPECT_EQ(scard::Control(card, code, input, kRoom, &output), scard::kSuccess);
        return output;
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    PDEVICE_CONTEXT context_ = nullptr;
    scard::Context scardContext_ = 0;
    std::u16string readerName_;
};

TEST_F(EscapeDoorsTest, SCardControlCarriesEscapesInEveryShareMode)
{
    const Bytes version = {0x01, 0x01, 0x0D, 0x01};
    const Bytes identifier = {0x78, 0x56, 0x34, 0x12, 0x01, 0x02, 0x03, 0x04};

    // No card on the reader: a direct connection reaches the reader all the same.
    scard::Card direct = Connect(scard::kShareDirect);
    EXPECT_EQ(Control(direct, IOCTL_CCID_ESCAPE, {0xC0, 0x01}), version);
    EXPECT_EQ(Control(direct, kDriverIdentifierCode, {}), identifier);
    Bytes output;
    EXPECT_NE(scard::Control(direct, IOCTL_CCID_ESCAPE, {0xC7}, kRoom, &output), scard::kSuccess)
        << "an unknown class is the driver's refusal";
    EXPECT_EQ(scard::Disconnect(direct, scard::kLeaveCard), scard::kSuccess);

    PlaceCard();
    for (uint32_t share : {scard::kShareShared, scard::kShareExclusive, scard::kShareDirect})
    {
        SCOPED_TRACE(testing::Message() << "share mode " << share);
        scard::Card card = Connect(share);
        EXPECT_EQ(Control(card, IOCTL_CCID_ESCAPE, {0xC0, 0x01}), version);
        EXPECT_EQ(Control(card, kDriverIdentifierCode, {}), identifier);
        EXPECT_EQ(scard::Disconnect(card, scard::kLeaveCard), scard::kSuccess);
    }
}

TEST_F(EscapeDoorsTest, TheThreeDoorsGiveTheSameAnswer)
{
    // The service's direct connection and a private handle, with no card on the reader.
    std::vector<Bytes> throughService;
    scard::Card direct = Connect(scard::kShareDirect);
    for (const Bytes& request : kRequests)
        throughService.push_back(Control(direct, IOCTL_CCID_ESCAPE, request));
    EXPECT_EQ(scard::Disconnect(direct, scard::kLeaveCard), scard::kSuccess);

    const app::OpenResult opened = app::Open(InterfacePath() + u"\\0");
    ASSERT_NE(opened.handle, nullptr) << opened.error;
    for (size_t i = 0; i < std::size(kRequests); ++i)
    {
        SCOPED_TRACE(testing::Message() << "request " << i);
        const app::IoctlResult result = app::Control(opened.handle, IOCTL_RW_ESCAPE, kRequests[i], kRoom);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.output, throughService[i]);
        EXPECT_FALSE(result.output.empty());
    }
    EXPECT_TRUE(app::Close(opened.handle));

    // The escape APDU needs a connection with a card; its answer is the escape's, then 90 00.
    PlaceCard();
    uint32_t protocol = 0;
    scard::Card card = Connect(scard::kShareShared, &protocol);
    for (size_t i = 0; i < std::size(kRequests); ++i)
    {
        SCOPED_TRACE(testing::Message() << "request " << i);
        const Bytes apdu =
            Concat({0xFF, 0x70, PCSC_ESCAPE_GUARD >> 8, PCSC_ESCAPE_GUARD & 0xFF, uint8_t(kRequests[i].size())},
                   Concat(kRequests[i], {0x00}));
        const scard::TransmitResult answer = scard::Transmit(card, protocol, apdu, kRoom + 2);
        ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);
        EXPECT_EQ(answer.answer, Concat(throughService[i], {0x90, 0x00}));
    }
    EXPECT_EQ(scard::Disconnect(card, scard::kLeaveCard), scard::kSuccess);
}

} // namespace

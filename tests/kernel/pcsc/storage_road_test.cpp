// Memory cards as smart cards, end to end through the smart-card service in virtual time: an application loads a
// key, authenticates, reads, writes and reads back a Mifare Classic block, changes a value block, gets the UID of
// every kind of card, reads and writes Qantor blocks through SELECT FILE's node list, and keeps using a card after
// a wrong key.
#include "reader_state_wait.h"
#include "usb_stack_fixture.h"

#include "machine/pool.h"
#include "sim/app/smartcard_app.h"
#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/picopass_card.h"
#include "sim/rf/qantor_card.h"
#include "sim/rf/type1_tag.h"
#include "sim/rf/type_b_card.h"
#include "sim/rf/ultralight_card.h"

#include <winsmcrd.h>

#include <algorithm>
#include <atomic>

#include <memory>
#include <string>
#include <vector>

namespace
{

namespace scard = app::scard;
using sim::rf::Bytes;

constexpr uint32_t kOneInterval = 1000 + 100; // the polling interval, and the poll step's own time
const Bytes kOk = {0x90, 0x00};
const sim::rf::MifareKey kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class StorageRoadTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStart();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        ASSERT_EQ(scard::EstablishContext(&scard_), scard::kSuccess);
        int32_t listed = 0;
        const std::vector<std::u16string> readers = scard::ListReaders(scard_, &listed);
        ASSERT_EQ(readers.size(), 1u);
        reader_name_ = readers[0];
        state_ = WaitForReaderChange(scard_, reader_name_, scard::kStateUnaware, 0);
    }

    void TearDown() override
    {
        if (card_ != 0)
            scard::Disconnect(card_, scard::kLeaveCard);
        scard::ReleaseContext(scard_);
        scard::StopService();
        UsbStackTest::TearDown();
    }

    // The card alone on the field, found by the polling thread and connected.
    void Present(std::shared_ptr<sim::rf::Card> card)
    {
        if (card_ != 0)
        {
            ASSERT_EQ(scard::Disconnect(card_, scard::kLeaveCard), scard::kSuccess);
            card_ = 0;
        }
        if (placed_)
        {
            field_->Remove(placed_);
            while ((state_ & scard::kStateEmpty) == 0)
            {
                state_ = WaitForReaderChange(scard_, reader_name_, state_, 2 * kOneInterval);
                ASSERT_NE(state_, 0u);
            }
        }
        placed_ = std::move(card);
        field_->Place(placed_);
        while ((state_ & scard::kStatePresent) == 0)
        {
            state_ = WaitForReaderChange(scard_, reader_name_, state_, 2 * kOneInterval);
            ASSERT_NE(state_, 0u);
        }
        ASSERT_EQ(scard::Connect(scard_, reader_name_, scard::kShareShared, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                 &card_, &protocol_),
                  scard::kSuccess);
    }

    Bytes Transmit(const Bytes& apdu)
    {
        const scard::TransmitResult result = scard::Transmit(card_, protocol_, apdu);
        EXPECT_EQ(result.result, scard::kSuccess) << std::hex << uint32_t(result.result);
        return result.answer;
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    PDEVICE_CONTEXT context_ = nullptr;
    scard::Context scard_ = 0;
    std::u16string reader_name_;
    uint32_t state_ = 0;
    std::shared_ptr<sim::rf::Card> placed_;
    scard::Card card_ = 0;
    uint32_t protocol_ = 0;
};

TEST_F(StorageRoadTest, AMifareClassicIsReadWrittenAndItsValueChanged)
{
    auto classic = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                                Bytes{0x01, 0x02, 0x03, 0x04});
    classic->SetKeys(1, kKeyA, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5});
    classic->SetValueBlock(6, 1000, 6);
    Present(classic);

    // A wrong key: its status word, and the card stays usable.
    EXPECT_EQ(Transmit({0xFF, 0x82, 0x00, 0x01, 0x06, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}), kOk);
    EXPECT_EQ(Transmit({0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x01}), (Bytes{0x69, 0x83}));
    // The card leaves its session after a failed authentication: the read finds no answer.
    EXPECT_EQ(Transmit({0xFF, 0xB0, 0x00, 0x04, 0x10}), (Bytes{0x63, 0x00}));

    EXPECT_EQ(Transmit(Concat({0xFF, 0x82, 0x00, 0x00, 0x06}, Bytes(kKeyA.begin(), kKeyA.end()))), kOk);
    EXPECT_EQ(Transmit({0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00}), kOk);
    EXPECT_EQ(Transmit({0xFF, 0xB0, 0x00, 0x04, 0x10}), Concat(Bytes(16, 0x00), kOk));
    const Bytes data = sim::rf::Pattern(16);
    EXPECT_EQ(Transmit(Concat({0xFF, 0xD6, 0x00, 0x04, 0x10}, data)), kOk);
    EXPECT_EQ(Transmit({0xFF, 0xB0, 0x00, 0x04, 0x10}), Concat(data, kOk));

    EXPECT_EQ(Transmit({0xFF, 0xD8, 0x00, 0x06, 0x04, 0x64, 0x00, 0x00, 0x00}), kOk); // 100 off
    EXPECT_EQ(Transmit({0xFF, 0xD4, 0x00, 0x06, 0x04, 0x0A, 0x00, 0x00, 0x00}), kOk); // 10 on
    EXPECT_EQ(classic->Value(6), 910);
    EXPECT_EQ(context_->pcsc.cardState, PCSC_CARD_PRESENT);
}

// An application's key reaches the key store and the card, and no block of the driver's pool holds it once it is
// given back: not the copy of the transmitted APDU, not the copy an escape of the same APDU needs.
TEST_F(StorageRoadTest, ALoadedKeyStaysInNoPoolBlockTheDriverGivesBack)
{
    const sim::rf::MifareKey key = {0x3A, 0xC5, 0x9E, 0x61, 0xD2, 0x47};
    auto classic = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                                Bytes{0x01, 0x02, 0x03, 0x04});
    classic->SetKeys(1, key, key);
    Present(classic);
    std::atomic<unsigned> freedHoldingKey{0};
    machine::pool::SetFreeObserver([&](uint32_t tag, std::span<const uint8_t> contents) {
        if (tag == machine::pool::TagFromString("JrWW") &&
            std::search(contents.begin(), contents.end(), key.begin(), key.end()) != contents.end())
            ++freedHoldingKey;
    });
    const Bytes loadKey = Concat({0xFF, 0x82, 0x00, 0x07, 0x06}, Bytes(key.begin(), key.end()));
    EXPECT_EQ(Transmit(loadKey), kOk);
    std::vector<uint8_t> output;
    EXPECT_EQ(scard::Control(card_, IOCTL_CCID_ESCAPE, loadKey, 16, &output), scard::kSuccess);
    EXPECT_EQ(output, kOk);
    EXPECT_EQ(Transmit({0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x07}), kOk);
    EXPECT_EQ(Transmit({0xFF, 0xB0, 0x00, 0x04, 0x10}), Concat(Bytes(16, 0x00), kOk));
    machine::pool::SetFreeObserver(nullptr);
    EXPECT_EQ(freedHoldingKey.load(), 0u);
}

TEST_F(StorageRoadTest, GetDataGivesTheUidOfEveryKindOfCard)
{
    auto application = std::make_shared<sim::rf::CardApplication>();
    sim::rf::PicopassConfig picopass;
    sim::rf::QantorConfig qantor;
    sim::rf::TypeBConfig typeB;
    typeB.picc = std::make_shared<sim::rf::IsoDepPicc>(application);
    const struct
    {
        const char* name;
        std::shared_ptr<sim::rf::Card> card;
        Bytes uid;
    } cases[] = {
        {"Mifare Classic",
         std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K, Bytes{0x11, 0x12, 0x13, 0x14}),
         {0x11, 0x12, 0x13, 0x14}},
        {"Ultralight",
         std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::Ultralight,
                                                   Bytes{0x04, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26}),
         {0x04, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26}},
        {"Type 1 tag",
         std::make_shared<sim::rf::Type1Tag>(sim::rf::Type1Kind::Topaz96, Bytes{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37}),
         {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37}},
        {"ISO-DEP card", sim::rf::MakeIsoDepCard({0x08, 0x41, 0x42, 0x43}, application), {0x08, 0x41, 0x42, 0x43}},
        {"Type B card", std::make_shared<sim::rf::TypeBCard>(typeB),
         Bytes(typeB.pupi.begin(), typeB.pupi.end())},
        {"Picopass card", std::make_shared<sim::rf::PicopassCard>(picopass),
         Bytes(picopass.csn.begin(), picopass.csn.end())},
        {"Qantor card", std::make_shared<sim::rf::QantorCard>(qantor), Bytes(qantor.idm.begin(), qantor.idm.end())},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Present(c.card);
        EXPECT_EQ(Transmit({0xFF, 0xCA, 0x00, 0x00, 0x00}), Concat(c.uid, kOk));
    }
}

TEST_F(StorageRoadTest, QantorBlocksAreReadAndWrittenThroughTheNodeList)
{
    auto qantor = std::make_shared<sim::rf::QantorCard>();
    qantor->SetBlock(0x1009, 0, sim::rf::QantorBlock{0x10, 0x11});
    qantor->SetBlock(0x100B, 1, sim::rf::QantorBlock{0x20, 0x21});
    Present(qantor);
    // Services 1009 (read and write) and 100B (read only), in the card's byte order.
    EXPECT_EQ(Transmit({0xFF, 0xA4, 0x00, 0x02, 0x04, 0x09, 0x10, 0x0B, 0x10}), kOk);

    const Bytes written = sim::rf::Pattern(32);
    EXPECT_EQ(Transmit(Concat({0xFF, 0xD6, 0x00, 0x02, 0x20}, written)), kOk);
    EXPECT_EQ(Transmit({0xFF, 0xB0, 0x00, 0x02, 0x20}), Concat(written, kOk));
    Bytes block0(16, 0);
    block0[0] = 0x10;
    block0[1] = 0x11;
    EXPECT_EQ(Transmit({0xFF, 0xB0, 0x00, 0x00, 0x10}), Concat(block0, kOk));
    // Service index 1, its block 1; then an own list: block 0 of service 0 and block 1 of service 1.
    Bytes block1(16, 0);
    block1[0] = 0x20;
    block1[1] = 0x21;
    EXPECT_EQ(Transmit({0xFF, 0xB0, 0x01, 0x01, 0x10}), Concat(block1, kOk));
    EXPECT_EQ(Transmit({0xFF, 0xB0, 0x80, 0x02, 0x04, 0x80, 0x00, 0x81, 0x01, 0x20}),
              Concat(Concat(block0, block1), kOk));
    // The read-only service refuses the write with its status flags.
    EXPECT_EQ(Transmit(Concat({0xFF, 0xD6, 0x01, 0x00, 0x10}, Bytes(16, 0))), (Bytes{0x01, 0xA9, 0x91, 0x00}));
}

} // namespace

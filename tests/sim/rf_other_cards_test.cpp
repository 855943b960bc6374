// The Type B, Picopass and Type 1 card models on the field, driven by the chip's own commands and a reader side
// written here from the card standards: requests, time slots and Slot-MARKER, ATTRIB, HLTB and WUPB, the ISO-DEP
// block protocol behind ATTRIB; Picopass selection, books, pages and writes; Type 1 commands, locks and OTP.
#include "sim/rf/card_application.h"
#include "sim/rf/picopass_card.h"
#include "sim/rf/type1_tag.h"
#include "sim/rf/type_b_card.h"

#include "rf_test_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

using namespace sim::rf;
using rftest::Items;
using rftest::Reply;
using rftest::RfHarness;

constexpr uint8_t kProtocolTypeB = 3;
constexpr uint8_t kProtocolPicopass = 7;
constexpr uint8_t kRate106 = 7; // Type B and Picopass rate codes 7 to 10
constexpr uint16_t kTimeout = 100;

// The field's frames at 106 kbit/s in a technology other than Type A.
struct Reader : RfHarness
{
    // Each test sets its technology once here, before the first frame. The Type 1 tests use
    // RfHarness directly and skip this command.
    explicit Reader(uint8_t protocol) { Command(CHIPCMD_SET_RF, {protocol, kRate106, 15, kRate106}); }

    // The items hold for this one exchange, so a frame sent with none goes out with its CRC even
    // right after one sent without. Answers too long for kTimeout have to go through Exchange with
    // their own timeout.
    Reply Send(const Bytes& frame, const Items& items = {}) { return Exchange(frame, items, kTimeout); }
};

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- Type B ----

Bytes Attrib(const Pupi& pupi, uint8_t param2 = 0x08, uint8_t param3 = 0x01, uint8_t cid = 0, Bytes inf = {})
{
    // The high half of param2 picks the bit rates, two bits for each direction, and the low half
    // the reader's frame size. 0x08 therefore stays at 106 kbit/s both ways, which any card
    // accepts.
    Bytes frame = {0x1D, pupi[0], pupi[1], pupi[2], pupi[3], 0x00, param2, param3, cid};
    return Cat(frame, inf);
}

TEST(RfTypeBCard, AnswersRequestsWithItsAtqbByAfiAndGoesActiveOnAttrib)
{
    Reader reader(kProtocolTypeB);
    TypeBConfig config;
    config.afi = 0x12;
    config.applicationData = {0xA1, 0xA2, 0xA3, 0xA4};
    config.bitRates = 0x11;
    config.fsci = 5;
    config.fwi = 7;
    config.cid = true;
    config.sfgi = 3;
    config.mbli = 2;
    config.higherLayer = [](std::span<const uint8_t> inf) { return Cat(Bytes{0xEE}, Bytes(inf.begin(), inf.end())); };
    auto card = std::make_shared<TypeBCard>(config);
    reader.field->Place(card);

    // 0x50, the PUPI and the application data, then three protocol bytes built from the config:
    // the bit rates 0x11, FSCI 5 over protocol type 1 as 0x51, and FWI 7 over the CID flag as
    // 0x71.
    const Bytes atqb = {0x50, 0x5A, 0x11, 0x22, 0x33, 0xA1, 0xA2, 0xA3, 0xA4, 0x11, 0x51, 0x71};
    const struct
    {
        uint8_t afi;
        bool answers;
    } afis[] = {{0x00, true}, {0x12, true}, {0x10, true}, {0x02, true}, {0x13, false}, {0x20, false}, {0x03, false}};
    // A zero half of the AFI matches anything. For a card of 0x12, 0x10 asks for the whole of
    // family 1 and 0x02 for sub-family 2 of any family, while 0x13 and 0x20 each name a half that
    // differs.
    for (const auto& c : afis)
        EXPECT_EQ(reader.Send({0x05, c.afi, 0x00}).data, c.answers ? atqb : Bytes{}) << std::hex << int(c.afi);
    // Bit 0x10 of the request's last byte announces a reader that takes the extended form. The
    // extra byte carries SFGI 3 in its high half, giving 0x30.
    EXPECT_EQ(reader.Send({0x05, 0x00, 0x10}).data, Cat(atqb, {0x30})) << "the extended ATQB when the reader takes it";
    EXPECT_EQ(card->State(), TypeBState::ReadyDeclared);

    // ATTRIB to another PUPI, or at rates the card does not offer, is not answered.
    EXPECT_TRUE(reader.Send(Attrib({1, 2, 3, 4})).Silent());
    // 0x28 asks for rate code 2 towards the card, but bitRates 0x11 offers only code 1 in each
    // direction.
    EXPECT_TRUE(reader.Send(Attrib(card->CurrentPupi(), 0x28)).Silent());
    // 0x58 asks for code 1, twice 106 kbit/s, both ways, which is why both rates read 2 below. The
    // first answer byte puts MBLI 2 over CID 3 as 0x23, and the rest is what the higherLayer
    // function made of 90 01.
    const Reply answer = reader.Send(Attrib(card->CurrentPupi(), 0x58, 0x01, 0x03, {0x90, 0x01}));
    EXPECT_EQ(answer.data, (Bytes{0x23, 0xEE, 0x90, 0x01})) << "MBLI, CID, then the higher layer's answer";
    EXPECT_EQ(card->State(), TypeBState::Active);
    EXPECT_EQ(card->ListenRate(), 2);
    EXPECT_EQ(card->AnswerRate(), 2);
}

TEST(RfTypeBCard, CardsInOtherSlotsWaitForTheirSlotMarker)
{
    Reader reader(kProtocolTypeB);
    TypeBConfig a;
    a.pupi = {0xA0, 0xA1, 0xA2, 0xA3};
    TypeBConfig b;
    b.pupi = {0xB0, 0xB1, 0xB2, 0xB3};
    auto first = std::make_shared<TypeBCard>(a);
    auto second = std::make_shared<TypeBCard>(b);
    // The slots are fixed so that the test knows which marker each card answers. With a single
    // slot they make no difference, and both cards answer the request itself.
    first->SetSlot(1);
    second->SetSlot(3);
    reader.field->Place(first);
    reader.field->Place(second);

    // One slot: both answer at once and collide.
    EXPECT_EQ(reader.Send({0x05, 0x00, 0x00}).status, kRfStatusCollision);
    // Four slots: each answers in its own.
    const Reply slot1 = reader.Send({0x05, 0x00, 0x02});
    EXPECT_EQ(slot1.status, 0u);
    // The four bytes after 0x50 are the PUPI, which tells whose ATQB came back.
    EXPECT_EQ(Bytes(slot1.data.begin() + 1, slot1.data.begin() + 5), (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
    // A Slot-MARKER carries the slot number less one in its high half: 0x15 calls slot 2 and 0x25
    // calls slot 3.
    EXPECT_TRUE(reader.Send({0x15}).Silent()) << "slot 2 is empty";
    const Reply slot3 = reader.Send({0x25});
    EXPECT_EQ(Bytes(slot3.data.begin() + 1, slot3.data.begin() + 5), (Bytes{0xB0, 0xB1, 0xB2, 0xB3}));
    EXPECT_EQ(first->State(), TypeBState::ReadyDeclared);
    EXPECT_EQ(second->State(), TypeBState::ReadyDeclared);
}

TEST(RfTypeBCard, HaltedCardWakesOnlyWithWupbAndMayDrawANewPupi)
{
    Reader reader(kProtocolTypeB);
    TypeBConfig config;
    config.protocolType = 0x00;
    config.newPupiOnWakeUp = true;
    auto card = std::make_shared<TypeBCard>(config);
    reader.field->Place(card);
    // A copy taken before the wake-up, since waking replaces the card's PUPI. HLTB below must name
    // this one to be obeyed.
    const Pupi before = card->CurrentPupi();
    ASSERT_EQ(reader.Send({0x05, 0x00, 0x00}).data.size(), 12u);
    EXPECT_EQ(reader.Send({0x50, before[0], before[1], before[2], before[3]}).data, Bytes{0x00});
    EXPECT_EQ(card->State(), TypeBState::Halt);
    EXPECT_TRUE(reader.Send({0x05, 0x00, 0x00}).Silent()) << "REQB leaves a halted card alone";
    // Bit 0x08 of the last byte turns REQB into WUPB, the only difference from the request ignored
    // above.
    const Reply woken = reader.Send({0x05, 0x00, 0x08});
    ASSERT_EQ(woken.data.size(), 12u);
    EXPECT_NE(Bytes(woken.data.begin() + 1, woken.data.begin() + 5), Bytes(before.begin(), before.end()));
    const Pupi now = card->CurrentPupi();
    EXPECT_EQ(Bytes(woken.data.begin() + 1, woken.data.begin() + 5), Bytes(now.begin(), now.end()));
}

TEST(RfTypeBCard, IsoDepBlocksReachTheSameBlockProtocolAndFilesAsTypeA)
{
    Reader reader(kProtocolTypeB);
    auto application = std::make_shared<CardApplication>();
    application->AddDirectory({0xF0, 0x01, 0x02}, 0x1000);
    application->AddFile(0x1001, Pattern(64), 0x1000);
    TypeBConfig config;
    config.cid = true;
    // The test reads the record through config.picc, which shares the protocol object with the
    // card, so it sees the blocks the card received.
    config.picc = std::make_shared<IsoDepPicc>(application);
    auto card = std::make_shared<TypeBCard>(config);
    reader.field->Place(card);
    ASSERT_EQ(reader.Send({0x05, 0x00, 0x00}).data.size(), 12u);
    // The card keeps the CID given here, and the blocks that follow carry it. The answer 0x02 is
    // MBLI 0 over CID 2.
    ASSERT_EQ(reader.Send(Attrib(card->CurrentPupi(), 0x08, 0x01, 0x02)).data, Bytes{0x02});

    // An I-block with CID 2: SELECT by name.
    const Reply selected = reader.Send(Cat({0x0A, 0x02}, Apdu(0x00, 0xA4, 0x04, 0x0C, Bytes{0xF0, 0x01, 0x02})));
    // Bit 0x08 in the block's first byte says that a CID byte follows. P2 0x0C asks for no file
    // information, so the answer holds only the status 90 00.
    EXPECT_EQ(selected.data, (Bytes{0x0A, 0x02, 0x90, 0x00}));
    EXPECT_EQ(config.picc->Record().apdus.size(), 1u);
    // S(DESELECT) is echoed and halts the card.
    EXPECT_EQ(reader.Send({0xCA, 0x02}).data, (Bytes{0xCA, 0x02}));
    EXPECT_EQ(card->State(), TypeBState::Halt);
    EXPECT_EQ(config.picc->Record().deactivations, 1u);
}

TEST(RfTypeBCard, FramesWithoutAGoodCrcBAreNotHeard)
{
    Reader reader(kProtocolTypeB);
    reader.field->Place(std::make_shared<TypeBCard>());
    // Item 1 at 0 sends the frame without its CRC. The same bytes with the CRC are answered next,
    // so the silence comes from the CRC alone.
    EXPECT_TRUE(reader.Send({0x05, 0x00, 0x00}, {{1, 0}}).Silent());
    EXPECT_EQ(reader.Send({0x05, 0x00, 0x00}).data.size(), 12u);
}

// ---- Picopass ----

TEST(RfPicopassCard, ActivatesIdentifiesAndSelectsByItsAnticollisionSerial)
{
    Reader reader(kProtocolPicopass);
    auto card = std::make_shared<PicopassCard>();
    reader.field->Place(card);
    // Item 1 at 0 sends no CRC and item 2 at 0 expects none. ACTALL needs both, while IDENTIFY and
    // SELECT go out bare but get answers that carry one.
    const Items noCrc = {{1, 0}, {2, 0}};
    const Items noTxCrc = {{1, 0}};
    EXPECT_TRUE(reader.Send({0x0C}, noTxCrc).Silent()) << "IDENTIFY before ACTALL";
    // ACTALL brings back no data even when it is obeyed, so only the card's state shows that it
    // was taken.
    EXPECT_TRUE(reader.Send({0x0A}, noCrc).Silent());
    EXPECT_EQ(card->State(), PicopassState::Active);
    const Csn serial = card->AnticollisionSerial();
    EXPECT_EQ(reader.Send({0x0C}, noTxCrc).data, Bytes(serial.begin(), serial.end()));
    const Csn csn = card->CardSerial();
    EXPECT_TRUE(reader.Send(Cat({0x81}, Bytes(csn.begin(), csn.end())), noTxCrc).Silent())
        << "SELECT names the anticollision serial, not the CSN";
    // A SELECT with the wrong serial puts an active card in Halt, so another ACTALL must come
    // before the next try.
    EXPECT_EQ(card->State(), PicopassState::Halt);
    reader.Send({0x0A}, noCrc);
    EXPECT_EQ(reader.Send(Cat({0x81}, Bytes(serial.begin(), serial.end())), noTxCrc).data,
              Bytes(csn.begin(), csn.end()));
    EXPECT_EQ(card->State(), PicopassState::Selected);
    EXPECT_EQ(reader.Send({0x0C, 0x00}).data, Bytes(csn.begin(), csn.end())) << "block 0 is the CSN";
}

TEST(RfPicopassCard, ReadsPagesOfBothBooksAndTakesUpdatesWhereAllowed)
{
    Reader reader(kProtocolPicopass);
    PicopassConfig config;
    config.books = {PicopassBook::WithBlocks(32, 0x20 | 0x80), PicopassBook::WithBlocks(64, 0x80, 0x00, 0x18)};
    auto card = std::make_shared<PicopassCard>(config);
    reader.field->Place(card);
    reader.Send({0x0A}, {{1, 0}, {2, 0}});
    const Csn serial = card->AnticollisionSerial();
    ASSERT_EQ(reader.Send(Cat({0x81}, Bytes(serial.begin(), serial.end())), {{1, 0}}).data.size(), 8u);

    // Block 1 is the page's configuration. Its first byte is the last block number, 32 - 1 = 0x1F,
    // and the 0xA0 is the 0x20 | 0x80 given to WithBlocks.
    EXPECT_EQ(reader.Send({0x0C, 0x01}).data, (Bytes{0x1F, 0xFF, 0xFF, 0xFF, 0x00, 0xA0, 0xFF, 0x08}));
    EXPECT_EQ(reader.Send({0x0C, 0x03}).data, Bytes(8, 0xFF)) << "keys read as FF";
    EXPECT_TRUE(reader.Send({0x0C, 0x20}).Silent()) << "past the page";
    // Command 0x06 reads four blocks at once from the one named: 4 * 8 = 32 bytes.
    EXPECT_EQ(reader.Send({0x06, 0x02}).data.size(), 32u);
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(reader.Send(Cat({0x87, 0x06}, data)).data, data);
    EXPECT_TRUE(reader.Send(Cat({0x87, 0x00}, data)).Silent()) << "the CSN takes no update";
    EXPECT_TRUE(reader.Send({0x84, 0x20}).Silent()) << "no book 2";
    // The book is in bit 0x10 of the argument. A page selection is answered with the new page's
    // configuration block, here 64 - 1 = 0x3F, and later block numbers refer to that page.
    EXPECT_EQ(reader.Send({0x84, 0x10}).data, (Bytes{0x3F, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x18}));
    EXPECT_EQ(card->CurrentPage(), (std::pair<size_t, size_t>{1, 0}));
    EXPECT_EQ(reader.Send({0x0C, 0x06}).data, Bytes(8, 0x00)) << "book 1 has its own blocks";
    // The update made to block 6 before the switch is still in book 0.
    EXPECT_EQ(card->Block(0, 0, 6), (PicopassBlock{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(RfPicopassCard, TwoCardsCollideOnIdentifyAndNeitherTakesAGarbledSelect)
{
    Reader reader(kProtocolPicopass);
    PicopassConfig other;
    other.csn = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    auto first = std::make_shared<PicopassCard>();
    auto second = std::make_shared<PicopassCard>(other);
    reader.field->Place(first);
    reader.field->Place(second);
    reader.Send({0x0A}, {{1, 0}, {2, 0}});
    const Reply identify = reader.Send({0x0C}, {{1, 0}});
    EXPECT_EQ(identify.status, kRfStatusCollision);
    // The bytes left by the collision match neither card's serial, so neither one answers as
    // selected.
    EXPECT_TRUE(reader.Send(Cat({0x81}, identify.data), {{1, 0}}).Silent());
}

// ---- Type 1 ----

const Bytes kUid7 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
const Items kType1 = {{1, 2}, {2, 2}};
// The longest answers (RALL, RSEG) take more than 10 ms on the air.
constexpr uint16_t kLongAnswer = 200;

// Appends the first four bytes of kUid7. A tag answers these commands only when they match its own
// UID.
Bytes Type1Frame(Bytes head)
{
    return Cat(std::move(head), {0x11, 0x22, 0x33, 0x44});
}

TEST(RfType1Tag, AnswersTheRequestWithItsAtqaAndCommandsCarryingItsUid)
{
    RfHarness reader;
    auto tag = std::make_shared<Type1Tag>(Type1Kind::Topaz96, kUid7);
    tag->SetMemory(8, Bytes{0xE1, 0x10, 0x0E, 0x00});
    reader.field->Place(tag);
    EXPECT_EQ(reader.Request(rftest::kReqa).data, (Bytes{0x00, 0x0C}));
    // RID goes out with zeros for the UID because the reader does not know it yet. The answer is
    // two header bytes, then the first four UID bytes.
    EXPECT_EQ(reader.Exchange({0x78, 0, 0, 0, 0, 0, 0}, kType1).data, (Bytes{0x11, 0x48, 0x11, 0x22, 0x33, 0x44}));
    const Reply all = reader.Exchange(Type1Frame({0x00, 0x00, 0x00}), kType1, kLongAnswer);
    // Two header bytes and 15 blocks of 8 bytes: 2 + 120 = 122.
    ASSERT_EQ(all.data.size(), 122u);
    EXPECT_EQ(Bytes(all.data.begin() + 2, all.data.begin() + 9), kUid7);
    // The address holds the block in its upper bits and the byte in the low three, so 0x08 is byte
    // 0 of block 1, where SetMemory put 0xE1. The answer repeats the address first.
    EXPECT_EQ(reader.Exchange(Type1Frame({0x01, 0x08, 0x00}), kType1).data, (Bytes{0x08, 0xE1}));
    EXPECT_TRUE(reader.Exchange({0x01, 0x08, 0x00, 0x11, 0x22, 0x33, 0x45}, kType1).Silent()) << "another UID";
    EXPECT_TRUE(reader.Exchange(Type1Frame({0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), kType1).Silent())
        << "a 96-byte tag has no 8-byte commands";
}

TEST(RfType1Tag, WritesHonourLocksOtpAndTheEraseFlag)
{
    RfHarness reader;
    auto tag = std::make_shared<Type1Tag>(Type1Kind::Topaz512, kUid7);
    reader.field->Place(tag);
    reader.Request(rftest::kReqa);
    // Returns the byte the tag reports as stored, which differs from the value sent when a write
    // is refused or merged. No answer gives -1, which no byte can equal.
    auto write = [&](uint8_t code, uint8_t address, uint8_t value) {
        const Reply reply = reader.Exchange(Type1Frame({code, address, value}), kType1);
        return reply.data.size() == 2 ? reply.data[1] : -1;
    };
    EXPECT_EQ(write(0x53, 0x10, 0xF0), 0xF0);
    // 0xF0 | 0x0F = 0xFF. The erasing write after it clears the byte first, so 0x01 is stored as
    // sent.
    EXPECT_EQ(write(0x1A, 0x10, 0x0F), 0xFF) << "without erase bits are only set";
    EXPECT_EQ(write(0x53, 0x10, 0x01), 0x01);
    EXPECT_EQ(write(0x53, 0x00, 0x99), 0x11) << "block 0 holds the UID";
    EXPECT_EQ(write(0x53, 0x72, 0x0F), 0x0F);
    // 0x72 is byte 2 of block 0x0E. Even the erasing command only adds bits there: 0x0F | 0xF0 =
    // 0xFF.
    EXPECT_EQ(write(0x53, 0x72, 0xF0), 0xFF) << "OTP bits are only ever set";
    EXPECT_EQ(write(0x53, 0x70, 0x04), 0x04) << "LOCK-0 bit 2 locks block 2";
    // Address 0x10 is byte 0 of the block just locked, so the tag reports the 0x01 already there.
    EXPECT_EQ(write(0x53, 0x10, 0x55), 0x01);
    EXPECT_EQ(write(0x53, 0x18, 0x55), 0x55) << "block 3 stays open";

    // The 8-byte commands address a whole block, so 0x20 is block 32 here and not byte 0 of block
    // 4.
    const Reply block = reader.Exchange(Type1Frame({0x54, 0x20, 1, 2, 3, 4, 5, 6, 7, 8}), kType1);
    EXPECT_EQ(block.data, (Bytes{0x20, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(reader.Exchange(Type1Frame({0x02, 0x20, 0, 0, 0, 0, 0, 0, 0, 0}), kType1).data, block.data);
    // A segment is 16 blocks, with its number in the high half of the address. Segment 2 begins at
    // block 2 * 16 = 32, the one just written, and the answer is the address plus 128 bytes.
    const Reply segment = reader.Exchange(Type1Frame({0x10, 0x20, 0, 0, 0, 0, 0, 0, 0, 0}), kType1, kLongAnswer);
    ASSERT_EQ(segment.data.size(), 129u);
    EXPECT_EQ(Bytes(segment.data.begin() + 1, segment.data.begin() + 9), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}))
        << "segment 2 starts with block 20";
}

} // namespace

// Picopass and Type 1 activation against simulated cards on the RF field (identification by configuration and by
// HR0, the UID completion, the least activation for a fresh client), presence, warm reset and release; then the two
// command sets frame by frame against scripted card answers.
#include "card_field_fixture.h"
#include "chip_command_fixture.h"

#include "card/card.h"
#include "card/card_exchange.h"
#include "card/card_frames.h"
#include "card/card_picopass.h"
#include "card/card_type1.h"
#include "card/card_type_a.h"
#include "common/chip_command_set.h"

#include "sim/rf/picopass_card.h"
#include "sim/rf/type1_tag.h"

#include <memory>
#include <vector>

namespace
{

using sim::rf::PicopassBook;
using sim::rf::PicopassCard;
using sim::rf::PicopassConfig;
using sim::rf::Type1Kind;
using sim::rf::Type1Tag;

constexpr NTSTATUS kSuccess = STATUS_SUCCESS;
// Bit of option word A that cuts activation short. With it a Picopass record keeps configuration
// state 0, and a Type 1 record has zeros for the last three UID bytes.
constexpr ULONG kSkipProbes = 0x4000;

// The first four bytes come back in the RID answer and travel in the tag commands. The last three
// have to be read from tag memory, so a result ending in zeros shows that this read did not take
// place.
const Bytes kUid7 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

class StorageCardTest : public CardFieldTest
{
};

Bytes CsnOf(const TARGET_INFO& record)
{
    return Bytes(record.identity.picopass.CsnSelect, record.identity.picopass.CsnSelect + 8);
}

// The length comes from the record, so comparing the result with an expected UID checks
// ucUidLength as well as the bytes.
Bytes UidOf(const TARGET_INFO& record)
{
    return Bytes(record.identity.typeA.Uid, record.identity.typeA.Uid + record.identity.typeA.ucUidLength);
}

// ---- Picopass activation ----

TEST_F(StorageCardTest, PicopassIsIdentifiedByTheConfigurationOfItsBooks)
{
    // One simulated card and what activation must make of it. The expected state equals the number
    // of books: 1 for a single book, 2 for a pair.
    struct Case
    {
        const char* name;
        std::vector<PicopassBook> books;
        UCHAR subtype;
        UCHAR state;
    };
    // The order of the books counts: a 16 book before an 8x2 book gives 0xC9, the reverse gives
    // 0xCB. Activation therefore has to look at both books and remember which came first.
    const Case cases[] = {
        {"2K", {PicopassBook::WithBlocks(32, 0x00, 0x10)}, 0xC1, 1},
        {"2KS", {PicopassBook::WithBlocks(32, 0x00, 0x10, 0x18)}, 0xC2, 1},
        {"16K", {PicopassBook::WithBlocks(256, 0x80)}, 0xC3, 1},
        {"16KS", {PicopassBook::WithBlocks(256, 0x80, 0x00, 0x00)}, 0xC4, 1},
        {"16K(8x2)", {PicopassBook::WithBlocks(32, 0x00, 0x00, 0x08, 8)}, 0xC5, 1},
        {"16KS(8x2)", {PicopassBook::WithBlocks(32, 0x00, 0x00, 0x18, 8)}, 0xC6, 1},
        {"32K(16+16)", {PicopassBook::WithBlocks(256, 0xA0), PicopassBook::WithBlocks(256, 0x80)}, 0xC7, 2},
        {"32KS(16+16)",
         {PicopassBook::WithBlocks(256, 0xA0, 0x00, 0x18), PicopassBook::WithBlocks(256, 0x80)},
         0xC8,
         2},
        {"32K(16+8x2)", {PicopassBook::WithBlocks(256, 0xA0), PicopassBook::WithBlocks(32, 0x00, 0, 8, 8)}, 0xC9, 2},
        {"32K(8x2+16)", {PicopassBook::WithBlocks(32, 0x30, 0, 8, 8), PicopassBook::WithBlocks(256, 0x80)}, 0xCB, 2},
        {"32KS(8x2+8x2)",
         {PicopassBook::WithBlocks(32, 0x20, 0, 0x18, 8), PicopassBook::WithBlocks(32, 0x00, 0, 8, 8)},
         0xCE,
         2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PicopassConfig config;
        config.books = c.books;
        auto card = std::make_shared<PicopassCard>(config);
        PlaceOnly(card);
        TARGET_INFO record{};
        // No client is passed here, and the configuration is read. The next test passes a zeroed
        // client and gets configuration state 0 instead.
        ASSERT_EQ(CARD_ActivatePicopass(context_, &record, nullptr, POLL_MODE_ACTIVATE), kSuccess);
        EXPECT_EQ(record.identity.ucSubtype, c.subtype);
        EXPECT_EQ(record.identity.picopass.ucConfigurationState, c.state);
        EXPECT_EQ(record.technology, TECHNOLOGY_PICOPASS);
        EXPECT_EQ(record.lStage, CARD_STAGE_READY);
        // A full activation assigns a detect serial; a mere detection leaves it 0, as the next
        // test shows.
        EXPECT_NE(record.ulDetectSerial, 0u);
        // The card has two serials, and the record keeps both: CsnIdentify is the one given during
        // anticollision, CsnSelect the one returned once the card is selected. Mixing them up
        // would fail one of the two comparisons below.
        const sim::rf::Csn csn = card->CardSerial();
        const sim::rf::Csn serial = card->AnticollisionSerial();
        EXPECT_EQ(CsnOf(record), Bytes(csn.begin(), csn.end()));
        EXPECT_EQ(Bytes(record.identity.picopass.CsnIdentify, record.identity.picopass.CsnIdentify + 8),
                  Bytes(serial.begin(), serial.end()));
        // Block 1 of the first book is the expected configuration, also for cards with two books.
        // The second book's configuration must not overwrite it in ConfigBlock0.
        const sim::rf::PicopassBlock book0 = card->Block(0, 0, 1);
        EXPECT_EQ(Bytes(record.identity.picopass.ConfigBlock0, record.identity.picopass.ConfigBlock0 + 8),
                  Bytes(book0.begin(), book0.end()));
        // Telling the two-book cards apart needs a visit to the second book. If activation stayed
        // there, later block commands would address the wrong book.
        EXPECT_EQ(card->CurrentPage(), (std::pair<size_t, size_t>{0, 0})) << "book 0 is selected again";
    }
}

TEST_F(StorageCardTest, PicopassActivationStopsWithoutConfigurationForAFreshClientOrSkippedProbes)
{
    auto card = std::make_shared<PicopassCard>();
    PlaceOnly(card);
    TARGET_INFO record{};
    // Detection alone leaves the record at the requested stage with a provisional subtype; the
    // completion below goes on from this same record.
    ASSERT_EQ(CARD_ActivatePicopass(context_, &record, nullptr, POLL_MODE_DETECT), kSuccess);
    EXPECT_EQ(record.lStage, CARD_STAGE_REQUESTED);
    EXPECT_EQ(record.identity.ucSubtype, CARD_DETECTED_PICOPASS);
    EXPECT_EQ(record.ulDetectSerial, 0u);

    // A zeroed client record stands for a client that has just appeared. The completion then
    // selects the card but reads no configuration, so the subtype stays the general Picopass one.
    CLIENT_RECORD fresh{};
    ASSERT_EQ(CARD_ActivatePicopass(context_, &record, &fresh, POLL_MODE_COMPLETE), kSuccess);
    EXPECT_EQ(record.identity.picopass.ucConfigurationState, 0);
    EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_PICOPASS);
    // Doing less for a fresh client does not mean stopping early on the card side: the card must
    // be selected and ready for commands.
    EXPECT_EQ(card->State(), sim::rf::PicopassState::Selected);

    SetOptions({.a = kSkipProbes});
    PlaceOnly(card);
    ASSERT_EQ(CARD_ActivatePicopass(context_, &record, nullptr, POLL_MODE_ACTIVATE), kSuccess);
    EXPECT_EQ(record.identity.picopass.ucConfigurationState, 0);
    // The record still holds the last successful activation here, so the status has to come from
    // the empty field and not from old contents.
    field_->RemoveAll();
    EXPECT_EQ(CARD_ActivatePicopass(context_, &record, nullptr, POLL_MODE_ACTIVATE), STATUS_NO_MEDIA);
}

// One record is followed through its life: activated, checked, reset, emptied by a card change,
// activated again and released. The steps build on each other, so their order matters.
TEST_F(StorageCardTest, PicopassPresenceWarmResetAndRelease)
{
    auto card = std::make_shared<PicopassCard>();
    PlaceOnly(card);
    TARGET_INFO record{};
    ASSERT_EQ(CARD_ActivatePicopass(context_, &record, nullptr, POLL_MODE_ACTIVATE), kSuccess);
    EXPECT_EQ(CARD_CheckPresence(context_, &record, nullptr), kSuccess);

    // At an authentication stage the warm reset polls the card again; another CSN in its place empties the record.
    record.lStage = 1;
    // Success alone would not show that the card was polled again; the stage going from 1 back to
    // ready and the card being selected do.
    EXPECT_EQ(CARD_ResetTarget(context_, &record, nullptr), kSuccess);
    EXPECT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_EQ(card->State(), sim::rf::PicopassState::Selected);
    PicopassConfig other;
    // Only the CSN differs from the default configuration, so the failed presence check and the
    // emptied record below come from the serial and not from another kind of card.
    other.csn = {1, 2, 3, 4, 5, 6, 7, 8};
    PlaceOnly(std::make_shared<PicopassCard>(other));
    EXPECT_EQ(CARD_CheckPresence(context_, &record, nullptr), STATUS_NO_MEDIA) << "block 0 is another CSN";
    // The first reset put the stage back to ready, so the authentication stage has to be set again
    // by hand to take the polling path once more.
    record.lStage = 1;
    // The reset reports success even though the recorded card is gone. A caller learns of the loss
    // from technology being TECHNOLOGY_NONE, not from the status.
    EXPECT_EQ(CARD_ResetTarget(context_, &record, nullptr), kSuccess);
    EXPECT_EQ(record.technology, TECHNOLOGY_NONE);

    PlaceOnly(card);
    // The reset emptied the record, so it must be filled by a new activation before there is
    // anything to release.
    ASSERT_EQ(CARD_ActivatePicopass(context_, &record, nullptr, POLL_MODE_ACTIVATE), kSuccess);
    EXPECT_EQ(CARD_Release(context_, &record, nullptr), kSuccess);
    EXPECT_EQ(record.lStage, CARD_STAGE_RELEASED);
    // Releasing a Picopass card switches the RF field off, which is checked on the simulated chip
    // rather than on the driver's own bookkeeping.
    EXPECT_FALSE(reader_->Chip().FieldOn());
    field_->RemoveAll();
    EXPECT_EQ(CARD_CheckPresence(context_, &record, nullptr), STATUS_NO_MEDIA);
}

// ---- Type 1 activation ----

TEST_F(StorageCardTest, Type1TagsAreIdentifiedByHr0AndTheirUidCompletedFromMemory)
{
    // A row names only what differs from the usual case: no options and the complete seven-byte
    // UID.
    struct Case
    {
        const char* name;
        Type1Kind kind;
        ULONG optionsA = 0;
        UCHAR subtype;
        Bytes uid = kUid7;
    };
    const Case cases[] = {
        {.name = "Topaz 96 (HR0 11)", .kind = Type1Kind::Topaz96, .subtype = 0x42},
        {.name = "Topaz 512 (HR0 12)", .kind = Type1Kind::Topaz512, .subtype = 0x44},
        {.name = "HR0 02", .kind = Type1Kind::Hr0x02, .subtype = 0x43},
        {.name = "probes skipped: four bytes read, the rest zero",
         .kind = Type1Kind::Topaz96,
         .optionsA = kSkipProbes,
         .subtype = 0x42,
         .uid = {0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00}},
        {.name = "WUPA", .kind = Type1Kind::Topaz512, .optionsA = 0x0100, .subtype = 0x44},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Set for every row, zero included, so that the skipped probes of the fourth row do not
        // carry over into the WUPA row.
        SetOptions({.a = c.optionsA});
        // The tag has the full UID in all rows. In the row with skipped probes the three zeros
        // therefore come from the driver not reading them, not from the tag.
        auto tag = std::make_shared<Type1Tag>(c.kind, kUid7);
        PlaceOnly(tag);
        TARGET_INFO record{};
        ASSERT_EQ(CARD_ActivateType1(context_, &record, nullptr, POLL_MODE_ACTIVATE), kSuccess);
        EXPECT_EQ(record.identity.ucSubtype, c.subtype);
        EXPECT_EQ(record.technology, TECHNOLOGY_TYPE1);
        EXPECT_EQ(record.lStage, CARD_STAGE_READY);
        EXPECT_EQ(UidOf(record), c.uid);
        // The ATS field of the Type A identity is reused for the six bytes of the RID answer: HR0,
        // HR1 and the first four UID bytes.
        EXPECT_EQ(Bytes(record.identity.typeA.Ats, record.identity.typeA.Ats + 6),
                  (Bytes{tag->Hr0(), tag->Hr1(), 0x11, 0x22, 0x33, 0x44}));
        // The ATQA 0x0C00 is stored low byte first.
        EXPECT_EQ(Bytes(record.identity.typeA.Atqa, record.identity.typeA.Atqa + 2), (Bytes{0x00, 0x0C}));
    }
}

TEST_F(StorageCardTest, Type1TagBehindTheTypeARequestKeepsTypeA)
{
    PlaceOnly(std::make_shared<Type1Tag>(Type1Kind::Topaz512, kUid7));
    TARGET_INFO record{};
    // The same Topaz 512 gets subtype 0x44 on this path as through CARD_ActivateType1, but the
    // technology stays Type A. Code that has to recognise a Type 1 tag must look at the subtype,
    // not at the technology.
    ASSERT_EQ(CARD_ActivateTypeA(context_, TRUE, &record, nullptr, POLL_MODE_ACTIVATE), kSuccess);
    EXPECT_EQ(record.technology, TECHNOLOGY_TYPE_A);
    EXPECT_EQ(record.identity.ucSubtype, 0x44);
    EXPECT_EQ(UidOf(record), kUid7);
    // Detect-only through Type A: the provisional Type 1 subtype.
    ASSERT_EQ(CARD_ActivateTypeA(context_, FALSE, &record, nullptr, POLL_MODE_DETECT), kSuccess);
    // The record still held 0x44 from the activation above, so this also shows that a detection
    // replaces the old subtype.
    EXPECT_EQ(record.identity.ucSubtype, CARD_DETECTED_TYPE_1);
    EXPECT_EQ(record.technology, TECHNOLOGY_TYPE_A);
    EXPECT_EQ(record.lStage, CARD_STAGE_REQUESTED);
}

TEST_F(StorageCardTest, Type1PresenceReadsByteZeroAndReleaseSendsNothing)
{
    auto tag = std::make_shared<Type1Tag>(Type1Kind::Topaz96, kUid7);
    PlaceOnly(tag);
    TARGET_INFO record{};
    ASSERT_EQ(CARD_ActivateType1(context_, &record, nullptr, POLL_MODE_ACTIVATE), kSuccess);
    EXPECT_EQ(CARD_CheckPresence(context_, &record, nullptr), kSuccess);
    // The warm reset leaves a tag as it is.
    EXPECT_EQ(CARD_ResetTarget(context_, &record, nullptr), kSuccess);
    EXPECT_EQ(CARD_CheckPresence(context_, &record, nullptr), kSuccess);
    // Tag commands carry the first four UID bytes. The new tag has 9, 9, 9, 9 there, so it stays
    // silent when addressed with 0x11, 0x22, 0x33, 0x44, and presence fails although a tag of the
    // same kind is on the field.
    PlaceOnly(std::make_shared<Type1Tag>(Type1Kind::Topaz96, Bytes{9, 9, 9, 9, 5, 6, 7}));
    EXPECT_EQ(CARD_CheckPresence(context_, &record, nullptr), STATUS_NO_MEDIA) << "another UID does not answer";
    // Release succeeds although the recorded tag has been replaced, so it does not depend on an
    // answer from that tag.
    EXPECT_EQ(CARD_Release(context_, &record, nullptr), kSuccess);
    EXPECT_EQ(record.lStage, CARD_STAGE_RELEASED);
}

// An application's raw command reaches the tag with its UID behind it, and the tag's answer comes back as it is.
TEST_F(StorageCardTest, Type1TagTakesRawCommandsThroughTheExchangeByCardKind)
{
    auto tag = std::make_shared<Type1Tag>(Type1Kind::Topaz96, kUid7);
    // Byte 0x08 becomes 0xE1 and byte 0x09 becomes 0x10. The second value gives the write below
    // something to erase.
    tag->SetMemory(0x08, Bytes{0xE1, 0x10});
    PlaceOnly(tag);
    TARGET_INFO record{};
    ASSERT_EQ(CARD_ActivateType1(context_, &record, nullptr, POLL_MODE_ACTIVATE), kSuccess);
    // Sends a command without its UID and returns just the bytes reported in length, so the
    // comparisons below also check the answer's size.
    auto exchange = [&](const Bytes& command) {
        UCHAR reply[16];
        ULONG length = 0;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a lambda that returns Bytes.
        EXPECT_EQ(CARD_ExchangeByCardType(context_, &record, command.data(), ULONG(command.size()), reply, sizeof reply,
                                          &length, 0, nullptr),
                  kSuccess);
        return Bytes(reply, reply + length);
    };
    EXPECT_EQ(exchange({0x01, 0x08, 0x00}), (Bytes{0x08, 0xE1})) << "READ";
    // Byte 0x09 held 0x10. A write that only added bits would leave 0x10 | 0xAB = 0xBB, so reading
    // 0xAB proves the erase.
    EXPECT_EQ(exchange({0x53, 0x09, 0xAB}), (Bytes{0x09, 0xAB})) << "WRITE-E";
    EXPECT_EQ(tag->Memory()[0x09], 0xAB);
    // RID has no address to echo: its answer starts directly with HR0 and HR1.
    EXPECT_EQ(exchange({0x78, 0x00, 0x00}), (Bytes{tag->Hr0(), tag->Hr1(), 0x11, 0x22, 0x33, 0x44})) << "RID";
}

TEST_F(StorageCardTest, Type1MemoryAccessByTagSize)
{
    // Both sizes go through the same calls, so a caller need not know which commands a particular
    // tag understands.
    for (const Type1Kind kind : {Type1Kind::Topaz96, Type1Kind::Topaz512})
    {
        SCOPED_TRACE(kind == Type1Kind::Topaz96 ? "96" : "512");
        auto tag = std::make_shared<Type1Tag>(kind, kUid7);
        PlaceOnly(tag);
        TARGET_INFO record{};
        ASSERT_EQ(CARD_ActivateType1(context_, &record, nullptr, POLL_MODE_ACTIVATE), kSuccess);
        const UCHAR data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        UCHAR answer[8] = {};
        // Block 2 covers bytes 0x10 to 0x17, so byte 0x11, used below, holds the value 2 after
        // this write.
        ASSERT_EQ(CARD_Type1WriteBlockErase(context_, &record, 2, data, answer), kSuccess);
        EXPECT_EQ(Bytes(answer, answer + 8), Bytes(data, data + 8));
        UCHAR block[8] = {};
        ASSERT_EQ(CARD_Type1ReadBlock(context_, &record, 2, block), kSuccess);
        EXPECT_EQ(Bytes(block, block + 8), Bytes(data, data + 8));
        UCHAR value = 0;
        // 0x02 is already stored, and 0x02 | 0x80 = 0x82. The returned value is what the byte now
        // holds, not what was passed in.
        ASSERT_EQ(CARD_Type1WriteByteNoErase(context_, &record, 0x11, 0x80, &value), kSuccess);
        EXPECT_EQ(value, 0x82) << "without erase the bits are added";
        UCHAR all[CARD_TYPE1_RALL_SIZE] = {};
        ASSERT_EQ(CARD_Type1ReadAll(context_, &record, all), kSuccess);
        // The answer to a read of all memory starts with HR0 and HR1, so memory byte n is found at
        // index n + 2.
        EXPECT_EQ(all[2 + 0x11], 0x82);
        // Byte 130 and segment reads exist only on the larger tag; the smaller one ends before
        // that address.
        if (kind == Type1Kind::Topaz512)
        {
            ASSERT_EQ(CARD_Type1WriteByteErase(context_, &record, 130, 0x5A, &value), kSuccess);
            ASSERT_EQ(CARD_Type1ReadByte(context_, &record, 130, &value), kSuccess);
            EXPECT_EQ(value, 0x5A);
            UCHAR segment[CARD_TYPE1_SEGMENT_SIZE] = {};
            // The segment number sits in the high nibble of the address, so 0x10 is segment 1. It
            // starts at byte 128, and 130 - 128 = 2.
            ASSERT_EQ(CARD_Type1ReadSegment(context_, &record, 0x10, segment), kSuccess);
            EXPECT_EQ(segment[2], 0x5A) << "byte 130 is byte 2 of segment 1";
        }
    }
}

// ---- The command sets, frame by frame ----

class StorageCommandTest : public ChipCommandTest
{
  protected:
    // The card answers each frame with the next reply (data and RF status word); then it is silent.
    void Replies(std::vector<std::pair<uint32_t, Bytes>> replies)
    {
        // Shared, so that copies of the handler advance one common position and do not each start
        // the script again.
        auto next = std::make_shared<size_t>(0);
        Chip().RegisterCommand(CHIPCMD_RF_COMMUNICATE, [replies, next](std::span<const uint8_t>) -> sim::ChipAnswer {
            // When the script has run out, the answer is status 0x80 without data, which the
            // driver reports as a time-out. A command sent once too often thus fails instead of
            // repeating the last reply.
            const std::pair<uint32_t, Bytes> reply =
                *next < replies.size() ? replies[(*next)++] : std::pair<uint32_t, Bytes>{0x80, {}};
            // Layout of the chip's answer: the RF status word in four bytes, low byte first, then
            // one byte that is 8 with data and 0 without, then the data.
            Bytes answer = Le32(reply.first);
            answer.push_back(reply.second.empty() ? 0 : 8);
            answer.insert(answer.end(), reply.second.begin(), reply.second.end());
            return answer;
        });
    }

    // Frames sent, with the time-out each went with (ms) and whether the chip added a CRC.
    struct Frame
    {
        Bytes data;
        uint16_t timeoutMs;
    };
    // Picks the RF exchanges out of all commands the chip received, so the indices used in the
    // tests match the card frames in the order they were sent.
    std::vector<Frame> Frames() const
    {
        std::vector<Frame> frames;
        for (const sim::ReceivedCommand& command : Sent())
        {
            // The first two parameter bytes hold the time-out in tenths of a millisecond, low byte
            // first. For example 0x3C, 0x00 is 60 and gives 6 ms; the division drops the
            // remainder, so anything under 1 ms appears as 0.
            if (command.code == CHIPCMD_RF_COMMUNICATE)
                frames.push_back({Bytes(command.parameters.begin() + 2, command.parameters.end()),
                                  uint16_t((command.parameters[0] | command.parameters[1] << 8) / 10)});
        }
        return frames;
    }

    // A record filled by hand, without activation. No frames precede the command under test, and
    // the first scripted reply belongs to it.
    TARGET_INFO Tag() const
    {
        TARGET_INFO record{};
        record.identity.ucSubtype = CARD_SUBTYPE_TOPAZ_512;
        const UCHAR uid[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
        record.identity.typeA.ucUidLength = 7;
        std::copy(std::begin(uid), std::end(uid), record.identity.typeA.Uid);
        return record;
    }
};

TEST_F(StorageCommandTest, Type1CommandsCarryTheUidAndWantTheirAddressEchoed)
{
    TARGET_INFO tag = Tag();
    // One reply per call below, in order. The second echoes address 0x09 to a read of 0x08 and
    // must be refused although its status is clean. The block answers have 1 + 8 bytes, the
    // segment answer 1 + 128.
    Replies({{0, {0x08, 0xAB}},
             {0, {0x09, 0xAB}},
             {0, Seq(9, 0x20)},
             {0, Cat({{0x20}, Seq(8)})},
             {0, Cat({{0x20}, Seq(8)})},
             {0, Cat({{0x30}, Seq(128)})}});
    UCHAR value = 0;
    EXPECT_EQ(CARD_Type1Read(context_, &tag, 0x08, &value), kSuccess);
    EXPECT_EQ(value, 0xAB);
    EXPECT_EQ(CARD_Type1Read(context_, &tag, 0x08, &value), STATUS_DATA_ERROR) << "another address echoed";
    UCHAR block[8];
    EXPECT_EQ(CARD_Type1Read8(context_, &tag, 0x20, block), kSuccess);
    const UCHAR data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // The answer buffer may be null when the caller does not want the data returned. The echoed
    // address is still needed for success.
    EXPECT_EQ(CARD_Type1WriteErase8(context_, &tag, 0x20, data, nullptr), kSuccess);
    EXPECT_EQ(CARD_Type1WriteNoErase8(context_, &tag, 0x20, data, nullptr), kSuccess);
    UCHAR segment[128];
    EXPECT_EQ(CARD_Type1ReadSegment(context_, &tag, 0x30, segment), kSuccess);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 6u);
    // Only the first four of the seven UID bytes go into a frame.
    const Bytes uid = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(frames[0].data, Cat({{0x01, 0x08, 0x00}, uid}));
    EXPECT_EQ(frames[0].timeoutMs, 6);
    // A read carries eight zero bytes where a write has its data, so both frames are 2 + 8 + 4 =
    // 14 bytes long.
    EXPECT_EQ(frames[2].data, Cat({{0x02, 0x20}, Bytes(8, 0), uid}));
    EXPECT_EQ(frames[3].data, Cat({{0x54, 0x20}, Bytes(data, data + 8), uid}));
    // The write with erase is given more time than the one without: 11 ms against 8 ms.
    EXPECT_EQ(frames[3].timeoutMs, 11);
    EXPECT_EQ(frames[4].data[0], 0x1B);
    EXPECT_EQ(frames[4].timeoutMs, 8);
    EXPECT_EQ(frames[5].data, Cat({{0x10, 0x30}, Bytes(8, 0), uid}));
    EXPECT_EQ(frames[5].timeoutMs, 16);
}

TEST_F(StorageCommandTest, Type1ReadIdJudgesTheStatusWordBeforeTheLength)
{
    // The rows with a collision and a CRC error carry the full six bytes, so a check of the length
    // alone would accept them. The row with five bytes has a clean status and fails on length
    // only.
    const struct
    {
        const char* name;
        uint32_t rfStatus;
        Bytes answer;
        NTSTATUS expected;
    } cases[] = {
        {"a clean answer", 0, Seq(6), kSuccess},
        {"a collision, even of six bytes", 0x08, Seq(6), STATUS_DATA_ERROR},
        {"a CRC error", 0x02, Seq(6), STATUS_SMARTCARD_IO_ERROR},
        {"five bytes", 0, Seq(5), STATUS_DATA_ERROR},
        {"silence", 0x80, {}, STATUS_IO_TIMEOUT},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new script for each row starts at its own first reply.
        Replies({{c.rfStatus, c.answer}});
        UCHAR id[CARD_TYPE1_RID_SIZE];
        EXPECT_EQ(CARD_Type1ReadId(context_, id), c.expected);
    }
    EXPECT_EQ(CARD_Type1ReadId(context_, nullptr), STATUS_INVALID_PARAMETER);
    // RID is what yields the UID, so none is known yet and four zeros go in its place.
    EXPECT_EQ(Frames().back().data, (Bytes{0x78, 0, 0, 0, 0, 0, 0}));
}

TEST_F(StorageCommandTest, Type1RawCommandAppendsUidOrZerosWithinItsBounds)
{
    TARGET_INFO tag = Tag();
    // The second and third answers are longer than the 16-byte buffer, so both calls have to cut
    // them.
    Replies({{0, Seq(6)}, {0, Seq(122)}, {0, Seq(20)}});
    UCHAR answer[16];
    ULONG length = 0;
    const UCHAR rid[] = {0x78, 0x00, 0x00};
    EXPECT_EQ(CARD_Type1Command(context_, &tag, rid, sizeof rid, answer, sizeof answer, &length, 0), kSuccess);
    EXPECT_EQ(length, 6u);
    const UCHAR rall[] = {0x00, 0x00, 0x00};
    EXPECT_EQ(CARD_Type1Command(context_, &tag, rall, sizeof rall, answer, sizeof answer, &length, 0), kSuccess);
    // The length is the number of bytes copied, 16, and not the 122 received. As the status is
    // success too, a caller cannot tell a cut answer from one that fits exactly.
    EXPECT_EQ(length, sizeof answer) << "the answer is cut at the caller's capacity";
    const Bytes longest(256, 0x01);
    // 256 bytes is the longest command accepted; with the four UID bytes behind it the frame has
    // 260.
    EXPECT_EQ(CARD_Type1Command(context_, &tag, longest.data(), 256, answer, sizeof answer, &length, 0), kSuccess);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 3u);
    // RID goes out with zeros even though the record has a UID, unlike the RALL command in the
    // next frame.
    EXPECT_EQ(frames[0].data, (Bytes{0x78, 0x00, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(frames[0].timeoutMs, 1000);
    EXPECT_EQ(frames[1].data, (Bytes{0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(frames[2].data.size(), 260u);

    const Bytes tooLong(257, 0x01);
    EXPECT_EQ(CARD_Type1Command(context_, &tag, tooLong.data(), 257, answer, sizeof answer, &length, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_Type1Command(context_, &tag, rid, 0, answer, sizeof answer, &length, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_Type1Command(context_, &tag, rid, sizeof rid, nullptr, 16, &length, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_Type1Command(context_, &tag, rid, sizeof rid, answer, 0, &length, 0), STATUS_INVALID_PARAMETER);
    // The count is still three, so the four bad calls were refused before anything was sent to the
    // card.
    EXPECT_EQ(Frames().size(), 3u);
}

TEST_F(StorageCommandTest, PicopassCommandsAndTheirAnswerLengths)
{
    // Seven replies for the seven calls that reach the chip. The last one has an error status and
    // no data, to set it apart from the plain silence of the first.
    Replies({{0x80, {}}, {0, Seq(8)}, {0, Seq(8)}, {0, Seq(8)}, {0, Seq(31)}, {0, Seq(8)}, {0x02, {}}});
    // Silence counts as success here, so this call does not tell whether a card is present; the
    // identify command that follows does.
    EXPECT_EQ(CARD_PicopassActivateAll(context_), kSuccess) << "a silent card";
    UCHAR serial[8];
    EXPECT_EQ(CARD_PicopassIdentify(context_, serial, 0), kSuccess);
    UCHAR csn[8];
    EXPECT_EQ(CARD_PicopassSelect(context_, serial, csn, 0), kSuccess);
    EXPECT_EQ(CARD_PicopassPageSelect(context_, 1, 0, nullptr), kSuccess);
    UCHAR four[CARD_PICOPASS_READ4_SIZE];
    // Four blocks of eight bytes make 32, so an answer of 31 is refused although its status is
    // clean.
    EXPECT_EQ(CARD_PicopassRead4(context_, 5, four), STATUS_DATA_ERROR) << "31 bytes";
    const UCHAR data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(CARD_PicopassUpdate(context_, 6, data, nullptr), kSuccess);
    EXPECT_EQ(CARD_PicopassActivateAll(context_), STATUS_SMARTCARD_IO_ERROR) << "an answer with a status";
    // Both numbers share one byte of the frame, a nibble for each, so 15 is the highest value
    // either can have.
    EXPECT_EQ(CARD_PicopassPageSelect(context_, 16, 0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_PicopassPageSelect(context_, 0, 16, nullptr), STATUS_INVALID_PARAMETER);

    const auto frames = Frames();
    // Nine calls were made but only seven frames went out: the two page selects with a 16 were
    // refused beforehand.
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[0].data, Bytes{0x0A});
    // Less than 1 ms, which the division in Frames() turns into 0.
    EXPECT_EQ(frames[0].timeoutMs, 0);
    EXPECT_EQ(frames[1].data, Bytes{0x0C});
    EXPECT_EQ(frames[1].timeoutMs, 2);
    // Select repeats the serial that identify returned, so the two commands have to be used in
    // this order.
    EXPECT_EQ(frames[2].data, Cat({{0x81}, Seq(8)}));
    // The first number goes into the high nibble: 1 and 0 give 0x10.
    EXPECT_EQ(frames[3].data, (Bytes{0x84, 0x10}));
    EXPECT_EQ(frames[4].data, (Bytes{0x06, 0x05}));
    EXPECT_EQ(frames[5].data, Cat({{0x87, 0x06}, Bytes(data, data + 8)}));
}

} // namespace

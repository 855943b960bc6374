// The tag-type probe on a simulated reader: the capability-container checks of Type 2 and Type 4 tags row by row,
// the subtypes that are never asked, the force flag, and each NFC Forum tag type found by the poll step and probed
// at the end of its activation.
#include "card_command_fixture.h"

#include "card/card.h"
#include "card/card_activation.h"
#include "card/card_tag_probe.h"
#include "core/admission.h"
#include "core/config.h"
#include "pcsc/pcsc_services.h"
#include "sim/rf/card_field.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/qantor_models.h"
#include "sim/rf/type1_tag.h"
#include "sim/rf/type2_tag.h"
#include "sim/rf/type4_tag.h"
#include "sim/rf/type_b_card.h"

#include <array>
#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <vector>

namespace
{

using sim::rf::Bytes;

// A Type 4 capability container of mapping version 2 for an NDEF file E104 of 0x0400 bytes.
Bytes Cc(std::initializer_list<std::pair<size_t, Bytes>> patches = {})
{
    // The fields are CCLEN at 0, version at 2, MLe at 3, MLc at 5, the file control TLV at 7, file
    // identifier at 9, file size at 11 and the access bytes at 13 and 14. A patch overwrites in
    // place and must end within these 15 bytes; {2, {0x10}} turns version 2.0 into 1.0.
    Bytes cc = {0x00, 0x0F, 0x20, 0x00, 0xFF, 0x00, 0xFF, 0x04, 0x06, 0xE1, 0x04, 0x04, 0x00, 0x00, 0x00};
    for (const auto& [offset, bytes] : patches)
        std::copy(bytes.begin(), bytes.end(), cc.begin() + static_cast<ptrdiff_t>(offset));
    return cc;
}

// What a probe leaves in a record, reduced to the values the tests compare. The defaults matter: a
// row that expects only NFC_TAG_NONE also demands capacity 0 and no read-only mark, so a rejected
// tag must not leave partial results behind.
struct TagResult
{
    NFC_TAG_TYPE type;
    LONG capacity = 0;
    bool readOnly = false;

    bool operator==(const TagResult&) const = default;
};

// A Type B ISO-DEP card that carries an application.
std::shared_ptr<sim::rf::Card> TypeBCardWith(std::shared_ptr<sim::rf::CardApplication> application)
{
    sim::rf::TypeBConfig config;
    config.picc = std::make_shared<sim::rf::IsoDepPicc>(std::move(application));
    return std::make_shared<sim::rf::TypeBCard>(config);
}

// Lets GoogleTest print readable values when a comparison fails. It has to stay in the namespace
// of TagResult, or the lookup from inside GoogleTest will not find it.
std::ostream& operator<<(std::ostream& out, const TagResult& r)
{
    return out << "type " << r.type << ", capacity " << r.capacity << (r.readOnly ? ", read-only" : "");
}

TagResult ResultOf(const TARGET_INFO& record)
{
    // The comparison with 0 turns any nonzero flag value into true, so the results compare by
    // meaning and not by the stored byte.
    return {record.tagType, record.lNdefCapacity, record.bReadOnly != 0};
}

class TagProbeTest : public CardCommandTest
{
  protected:
    // Activates the card and probes it with the force flag set. Finding no tag is not an error:
    // the status is still STATUS_SUCCESS and the answer is in the returned result.
    TagResult Probe(std::shared_ptr<sim::rf::Card> card)
    {
        TARGET_INFO record = Activate(std::move(card));
        EXPECT_EQ(CARD_ProbeTagType(context_, &record, client_, TRUE), STATUS_SUCCESS);
        return ResultOf(record);
    }

    // The poll step with the probe at the end of every activation; the current card as it left it.
    const TARGET_INFO& PollWithProbe(std::shared_ptr<sim::rf::Card> card)
    {
        // The option has to be set before the poll step, because the probe runs inside the
        // activation which that step performs.
        CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, CARD_A_PROBE_TAG_TYPE);
        // Cards left from an earlier row would otherwise share the field with the new one.
        field_->RemoveAll();
        field_->Place(std::move(card));
        EXPECT_EQ(CARD_PollStep(context_), STATUS_SUCCESS);
        // This is a reference to the worker's own record, so a later probe or release changes what
        // the caller sees.
        return context_->worker.currentCard;
    }
};

TEST_F(TagProbeTest, Type4CapabilityContainerChecks)
{
    // Rows name only what they change; otherwise the application has version 2 and the container
    // is the unpatched Cc().
    struct Case
    {
        const char* what;
        int version = 2;
        Bytes cc = Cc();
        TagResult expected;
    };
    // The capacity is the file size less the two bytes that hold the NDEF length: 0x0400 gives
    // 0x03FE, 3 bytes give 1, and FFFF gives FFFD. A file of 2 bytes has no room for data and is
    // refused. The identifier rules depend on the version: E102 and 3F00 are refused under version
    // 1 but accepted under version 2, where 0000 and FFFF still fail.
    const Case cases[] = {
        {.what = "version 2", .expected = {NFC_TAG_TYPE_4A, 0x03FE}},
        {.what = "version 1", .version = 1, .cc = Cc({{2, {0x10}}}), .expected = {NFC_TAG_TYPE_4A, 0x03FE}},
        {.what = "version 1 application, version 2 CC", .version = 1, .expected = {NFC_TAG_NONE}},
        {.what = "version 2 application, version 1 CC", .cc = Cc({{2, {0x10}}}), .expected = {NFC_TAG_NONE}},
        {.what = "CCLEN 000E", .cc = Cc({{0, {0x00, 0x0E}}}), .expected = {NFC_TAG_NONE}},
        {.what = "MLe 000E", .cc = Cc({{3, {0x00, 0x0E}}}), .expected = {NFC_TAG_NONE}},
        {.what = "MLe 000F", .cc = Cc({{3, {0x00, 0x0F}}}), .expected = {NFC_TAG_TYPE_4A, 0x03FE}},
        {.what = "MLc 0", .cc = Cc({{5, {0x00, 0x00}}}), .expected = {NFC_TAG_NONE}},
        {.what = "file control TLV tag 05", .cc = Cc({{7, {0x05}}}), .expected = {NFC_TAG_NONE}},
        {.what = "file control TLV length 07", .cc = Cc({{8, {0x07}}}), .expected = {NFC_TAG_NONE}},
        {.what = "file E102 under version 2", .cc = Cc({{9, {0xE1, 0x02}}}), .expected = {NFC_TAG_TYPE_4A, 0x03FE}},
        {.what = "file E102 under version 1", .version = 1, .cc = Cc({{2, {0x10}}, {9, {0xE1, 0x02}}}),
         .expected = {NFC_TAG_NONE}},
        {.what = "file 3F00 under version 2", .cc = Cc({{9, {0x3F, 0x00}}}), .expected = {NFC_TAG_TYPE_4A, 0x03FE}},
        {.what = "file 3F00 under version 1", .version = 1, .cc = Cc({{2, {0x10}}, {9, {0x3F, 0x00}}}),
         .expected = {NFC_TAG_NONE}},
        {.what = "file 3FFF under version 1", .version = 1, .cc = Cc({{2, {0x10}}, {9, {0x3F, 0xFF}}}),
         .expected = {NFC_TAG_NONE}},
        {.what = "file FFFF under version 2", .cc = Cc({{9, {0xFF, 0xFF}}}), .expected = {NFC_TAG_NONE}},
        {.what = "file 0000 under version 2", .cc = Cc({{9, {0x00, 0x00}}}), .expected = {NFC_TAG_NONE}},
        {.what = "largest file 2 bytes", .cc = Cc({{11, {0x00, 0x02}}}), .expected = {NFC_TAG_NONE}},
        {.what = "largest file 0 bytes", .cc = Cc({{11, {0x00, 0x00}}}), .expected = {NFC_TAG_NONE}},
        {.what = "largest file 3 bytes", .cc = Cc({{11, {0x00, 0x03}}}), .expected = {NFC_TAG_TYPE_4A, 1}},
        {.what = "largest file FFFF", .cc = Cc({{11, {0xFF, 0xFF}}}), .expected = {NFC_TAG_TYPE_4A, 0xFFFD}},
        {.what = "read access 80", .cc = Cc({{13, {0x80}}}), .expected = {NFC_TAG_NONE}},
        {.what = "write access FF", .cc = Cc({{14, {0xFF}}}), .expected = {NFC_TAG_TYPE_4A, 0x03FE, true}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The application version and the container are set separately, which is what makes the
        // rows with mismatched versions possible.
        sim::rf::Type4Tag tag(sim::rf::RandomUid(7, 11), {.version = c.version, .cc = c.cc});
        TARGET_INFO record = Activate(tag.Card());
        EXPECT_EQ(CARD_ProbeTagType(context_, &record, client_, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(ResultOf(record), c.expected);
        if (c.expected.type != NFC_TAG_NONE)
        {
            // The container of a Type 4 tag is kept from offset 4 of TagCc, 15 bytes long; the
            // Type 2 test finds its four bytes at offset 0. It is compared only for accepted tags.
            EXPECT_EQ(Bytes(record.TagCc + 4, record.TagCc + 19), c.cc);
        }
    }
}

TEST_F(TagProbeTest, Type4CapabilityContainerOfAnotherLengthIsNoTag)
{
    // A CC file that ends early answers READ BINARY with fewer bytes and 62 82.
    const Bytes full = Cc();
    // The shortened container still announces 000F in its first two bytes, so only the number of
    // bytes actually read gives it away.
    sim::rf::Type4Tag tag(sim::rf::RandomUid(7, 12), {.cc = Bytes(full.begin(), full.begin() + 10)});
    EXPECT_EQ(Probe(tag.Card()), TagResult{NFC_TAG_NONE});
    // An ISO-DEP card without the application.
    auto card = std::make_shared<sim::rf::IsoDepCard>(sim::rf::RandomUid(7, 14));
    EXPECT_EQ(Probe(card), TagResult{NFC_TAG_NONE});
}

TEST_F(TagProbeTest, Type2CapabilityContainerAndLockBytes)
{
    struct Case
    {
        const char* what;
        std::array<uint8_t, 4> cc;
        std::array<uint8_t, 2> locks = {0x00, 0x00};
        TagResult expected;
    };
    // The capacity is the third container byte times 8: 06 gives 48 and FE gives 2032. The
    // announced size is reported as it stands, even where the tag has less memory. Either lock
    // byte, or 0F in the fourth container byte, makes the tag read-only without changing its type
    // or capacity.
    const Case cases[] = {
        {.what = "48 bytes", .cc = {0xE1, 0x10, 0x06, 0x00}, .expected = {NFC_TAG_TYPE_2, 48}},
        {.what = "read-only by CC3", .cc = {0xE1, 0x10, 0x06, 0x0F}, .expected = {NFC_TAG_TYPE_2, 48, true}},
        {.what = "read-only by lock byte 0", .cc = {0xE1, 0x10, 0x06, 0x00}, .locks = {0x08, 0x00},
         .expected = {NFC_TAG_TYPE_2, 48, true}},
        {.what = "read-only by lock byte 1", .cc = {0xE1, 0x10, 0x06, 0x00}, .locks = {0x00, 0x01},
         .expected = {NFC_TAG_TYPE_2, 48, true}},
        {.what = "announced beyond the memory", .cc = {0xE1, 0x11, 0xFE, 0x00}, .expected = {NFC_TAG_TYPE_2, 2032}},
        {.what = "no magic number", .cc = {0xE2, 0x10, 0x06, 0x00}, .expected = {NFC_TAG_NONE}},
        {.what = "version 1.2", .cc = {0xE1, 0x12, 0x06, 0x00}, .expected = {NFC_TAG_NONE}},
        {.what = "size 0", .cc = {0xE1, 0x10, 0x00, 0x00}, .expected = {NFC_TAG_NONE}},
        {.what = "read access not granted", .cc = {0xE1, 0x10, 0x06, 0x10}, .expected = {NFC_TAG_NONE}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto tag = std::make_shared<sim::rf::Type2Tag>(sim::rf::RandomUid(7, 5));
        // The lock bytes are the last two bytes of page 2. The page is read first and written
        // back, so its first two bytes stay as the tag had them.
        auto page2 = tag->Page(2);
        page2[2] = c.locks[0];
        page2[3] = c.locks[1];
        tag->SetPage(2, page2);
        tag->SetPage(3, c.cc);
        TARGET_INFO record = Activate(tag);
        // The probe picks its method by subtype, so with another subtype the checks below would
        // say nothing about Type 2.
        ASSERT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_ULTRALIGHT);
        EXPECT_EQ(CARD_ProbeTagType(context_, &record, client_, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(ResultOf(record), c.expected);
        // The container and the lock bytes are expected in the record for refused tags too, so
        // this check stands outside the condition; only the data size depends on acceptance.
        EXPECT_EQ(Bytes(record.TagCc, record.TagCc + 4), Bytes(c.cc.begin(), c.cc.end()));
        EXPECT_EQ(record.ucT2Lock0, c.locks[0]);
        EXPECT_EQ(record.ucT2Lock1, c.locks[1]);
        if (c.expected.type == NFC_TAG_TYPE_2)
        {
            EXPECT_EQ(record.lTagDataSize, c.expected.capacity);
        }
    }
}

TEST_F(TagProbeTest, Type1CapabilityContainerAndLockBytes)
{
    struct Case
    {
        const char* what;
        sim::rf::Type1Kind kind = sim::rf::Type1Kind::Topaz96;
        Bytes cc = {0xE1, 0x10, 0x0E, 0x00};
        Bytes locks = {0x00, 0x00};
        TagResult expected;
        LONG dataSize = 0;
    };
    // The third container byte must match the tag's memory: 0E stands for (14 + 1) * 8 = 120 bytes
    // and 3F for (63 + 1) * 8 = 512, so swapping them between the two kinds gives no tag. The
    // capacity is the data size less 12 bytes, the 8 of the UID block and the 4 of the container:
    // 104 gives 92 and 488 gives 476. LOCK-0 01 and LOCK-1 E0 concern block 0 and blocks 0D to 0F,
    // outside the NDEF data, so they do not make the tag read-only.
    const Case cases[] = {
        {.what = "Topaz 96", .expected = {NFC_TAG_TYPE_1, 92}, .dataSize = 104},
        {.what = "Topaz 96, read-only by CC3", .cc = {0xE1, 0x10, 0x0E, 0x0F}, .expected = {NFC_TAG_TYPE_1, 92, true},
         .dataSize = 104},
        {.what = "Topaz 96, read access not granted", .cc = {0xE1, 0x10, 0x0E, 0x10}, .expected = {NFC_TAG_NONE}},
        {.what = "Topaz 96, version 1.2", .cc = {0xE1, 0x12, 0x0E, 0x00}, .expected = {NFC_TAG_NONE}},
        {.what = "Topaz 96, no magic number", .cc = {0xE0, 0x10, 0x0E, 0x00}, .expected = {NFC_TAG_NONE}},
        {.what = "Topaz 96 announcing 512 bytes", .cc = {0xE1, 0x10, 0x3F, 0x00}, .expected = {NFC_TAG_NONE}},
        {.what = "Topaz 96, LOCK-0 01", .locks = {0x01, 0x00}, .expected = {NFC_TAG_TYPE_1, 92}, .dataSize = 104},
        {.what = "Topaz 96, LOCK-0 02", .locks = {0x02, 0x00}, .expected = {NFC_TAG_TYPE_1, 92, true}, .dataSize = 104},
        {.what = "Topaz 96, LOCK-1 01", .locks = {0x00, 0x01}, .expected = {NFC_TAG_TYPE_1, 92, true}, .dataSize = 104},
        {.what = "Topaz 96, LOCK-1 E0", .locks = {0x00, 0xE0}, .expected = {NFC_TAG_TYPE_1, 92}, .dataSize = 104},
        {.what = "Topaz 512", .kind = sim::rf::Type1Kind::Topaz512, .cc = {0xE1, 0x10, 0x3F, 0x00},
         .expected = {NFC_TAG_TYPE_1, 476}, .dataSize = 488},
        {.what = "Topaz 512, read-only by CC3", .kind = sim::rf::Type1Kind::Topaz512, .cc = {0xE1, 0x10, 0x3F, 0x0F},
         .expected = {NFC_TAG_TYPE_1, 476, true}, .dataSize = 488},
        {.what = "Topaz 512 announcing 96 bytes", .kind = sim::rf::Type1Kind::Topaz512,
         .expected = {NFC_TAG_NONE}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto tag = std::make_shared<sim::rf::Type1Tag>(c.kind, Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
        // The container follows the 8-byte UID block. The lock bytes at 0x70 lie in block 0E,
        // which is one of the reserved blocks.
        tag->SetMemory(0x08, c.cc);
        tag->SetMemory(0x70, c.locks);
        TARGET_INFO record = Activate(tag);
        EXPECT_EQ(record.identity.ucSubtype, c.kind == sim::rf::Type1Kind::Topaz96 ? CARD_SUBTYPE_TOPAZ_96
                                                                                    : CARD_SUBTYPE_TOPAZ_512);
        EXPECT_EQ(CARD_ProbeTagType(context_, &record, client_, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(ResultOf(record), c.expected);
        if (c.expected.type == NFC_TAG_TYPE_1)
        {
            EXPECT_EQ(record.lTagDataSize, c.dataSize);
            EXPECT_EQ(record.ucLock0, c.locks[0]);
            EXPECT_EQ(record.ucLock1, c.locks[1]);
            // The image starts with the header byte HR0, not with tag memory.
            EXPECT_EQ(record.TagImage[0], tag->Hr0());
        }
    }
}

TEST_F(TagProbeTest, Topaz512ImageIsCompactedPastTheReservedBlocks)
{
    auto tag =
        std::make_shared<sim::rf::Type1Tag>(sim::rf::Type1Kind::Topaz512, Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    // The pattern starts at address 8 to leave the UID block alone, hence 504 bytes.
    Bytes memory(512 - 8);
    // Each byte holds the low byte of its own address, so a value in the image tells where it came
    // from: address 128 holds 128, and address 511 holds 255.
    for (size_t i = 0; i < memory.size(); ++i)
        memory[i] = static_cast<uint8_t>(i + 8);
    tag->SetMemory(0x08, memory);
    // This must come after the pattern, which has just overwritten the container; without it the
    // probe would find no magic number. The pattern also stays in the lock bytes, which is why the
    // read-only mark is not checked here.
    tag->SetMemory(0x08, Bytes{0xE1, 0x10, 0x3F, 0x00});
    TARGET_INFO record = Activate(tag);
    ASSERT_EQ(CARD_ProbeTagType(context_, &record, client_, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(record.tagType, NFC_TAG_TYPE_1);
    // Two header bytes come before the 512 bytes of memory, so the memory runs from offset 2 to
    // 513.
    const Bytes asRead(record.TagImageAsRead + 2, record.TagImageAsRead + 514);
    EXPECT_EQ(asRead, tag->Memory());
    const UCHAR* compacted = record.TagImage + 2;
    // Data byte 103 is followed by memory byte 128: blocks 0D to 0F leave the data area.
    EXPECT_EQ(compacted[103], 103);
    // Three reserved blocks of 8 bytes drop out, so from here on an address is its compacted
    // position plus 24: 104 + 24 = 128, and 487 + 24 = 511.
    EXPECT_EQ(compacted[104], 128);
    EXPECT_EQ(compacted[487], static_cast<UCHAR>(511));
    // The 24 bytes gained by closing the gap must be cleared at the end, not left with a copy of
    // the last data.
    EXPECT_EQ(Bytes(compacted + 488, compacted + 512), Bytes(24, 0x00));
    EXPECT_EQ(record.TagImage[0], record.TagImageAsRead[0]);
}

TEST_F(TagProbeTest, Type3AttributeBlockChecks)
{
    // The attribute block as a Type 3 tag of `blocks` blocks carries it, with a byte changed and the checksum
    // recomputed unless the row spoils it.
    const auto attributes = [](uint16_t blocks, bool writable, std::optional<std::pair<size_t, uint8_t>> change,
                               bool badSum) {
        sim::rf::QantorBlock block = sim::rf::QantorAttributeBlock(blocks, writable, 7);
        // A change must address bytes 0 to 13; bytes 14 and 15 are overwritten by the checksum
        // below.
        if (change)
            block[change->first] = change->second;
        // The checksum is the plain sum of the first 14 bytes, stored high byte first.
        unsigned sum = 0;
        for (size_t i = 0; i < 14; ++i)
            sum += block[i];
        block[14] = static_cast<uint8_t>(sum >> 8);
        // Only the low byte is spoiled. Adding 1 changes it even when it wraps from FF to 00.
        block[15] = static_cast<uint8_t>(sum + (badSum ? 1 : 0));
        return block;
    };
    struct Case
    {
        const char* what;
        sim::rf::QantorBlock block;
        TagResult expected;
    };
    // The capacity is the announced number of blocks times 16, so 8 blocks give 128. Setting byte
    // 3 to 01 raises the high byte of that number, making it 0x0108 blocks, and the probe reports
    // them although the tag has 8. In the version byte the high half must be 1, while the low half
    // is free: 1F passes, 0F and 20 do not.
    const Case cases[] = {
        {"writable, 8 blocks", attributes(8, true, std::nullopt, false), {NFC_TAG_TYPE_3, 128}},
        {"read-only", attributes(8, false, std::nullopt, false), {NFC_TAG_TYPE_3, 128, true}},
        {"announced beyond the tag", attributes(8, true, std::pair(3, 0x01), false), {NFC_TAG_TYPE_3, 0x108 * 16}},
        {"version 2.0", attributes(8, true, std::pair(0, 0x20), false), {NFC_TAG_NONE}},
        {"version 0.F", attributes(8, true, std::pair(0, 0x0F), false), {NFC_TAG_NONE}},
        {"version 1.F", attributes(8, true, std::pair(0, 0x1F), false), {NFC_TAG_TYPE_3, 128}},
        {"checksum off by one", attributes(8, true, std::nullopt, true), {NFC_TAG_NONE}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto tag = sim::rf::MakeQantorNdefTag({0xD1, 0x01, 0x03, 0x54, 0x02, 0x65, 0x6E}, true, 8);
        // Replaces the attribute block the tag was built with, before the tag is placed in the
        // field, so the poll and the probe see only the block of this row.
        tag->SetBlock(sim::rf::kQantorNdefReadService, 0, c.block);
        field_->RemoveAll();
        field_->Place(tag);
        TARGET_INFO record{};
        // The record comes from the Qantor poll instead of Activate. Without a successful poll it
        // would still be all zeros, so the row stops here on failure.
        ASSERT_EQ(CARD_PollQantor(context_, nullptr, &record, client_), STATUS_SUCCESS);
        EXPECT_EQ(CARD_ProbeTagType(context_, &record, client_, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(ResultOf(record), c.expected);
        // The attribute block is kept in the identity as it was read, also when its checksum or
        // version is refused.
        EXPECT_EQ(Bytes(record.identity.qantor.AttributeInfo, record.identity.qantor.AttributeInfo + 16),
                  Bytes(c.block.begin(), c.block.end()));
    }
}

TEST_F(TagProbeTest, ForceFlagAndSubtypesThatAreNeverAsked)
{
    auto tag = std::make_shared<sim::rf::Type2Tag>(sim::rf::RandomUid(7, 6));
    TARGET_INFO record = Activate(tag);
    // The record already carries a tag type, which is what lets the unforced call return early.
    // Capacity 7 serves as a marker: Type 2 capacities are multiples of 8, so a real probe could
    // not produce it.
    record.tagType = NFC_TAG_TYPE_2;
    record.lNdefCapacity = 7;
    const uint64_t before = field_->ExchangeCount();
    EXPECT_EQ(CARD_ProbeTagType(context_, &record, client_, FALSE), STATUS_SUCCESS);
    // An unchanged exchange count shows that nothing was sent to the card, which the status alone
    // could not tell.
    EXPECT_EQ(field_->ExchangeCount(), before);
    EXPECT_EQ(record.lNdefCapacity, 7);
    EXPECT_EQ(CARD_ProbeTagType(context_, &record, client_, TRUE), STATUS_SUCCESS);
    EXPECT_GT(field_->ExchangeCount(), before);
    // The forced call replaces the marker 7 with the 48 bytes that the tag announces.
    EXPECT_EQ(ResultOf(record), (TagResult{NFC_TAG_TYPE_2, 48}));

    // These calls are unforced and the records hold no tag type, so it is the subtype that must
    // stop the probe. A record with nothing but a subtype is enough, because no frame may go out.
    for (CARD_SUBTYPE subtype : {CARD_SUBTYPE_MIFARE_1K, CARD_SUBTYPE_TYPE1_TAG, CARD_SUBTYPE_JEWEL_96,
                                 CARD_SUBTYPE_PICOPASS, CARD_SUBTYPE_UNKNOWN, CARD_SUBTYPE_TYPE_B})
    {
        TARGET_INFO other{};
        other.identity.ucSubtype = subtype;
        const uint64_t count = field_->ExchangeCount();
        EXPECT_EQ(CARD_ProbeTagType(context_, &other, client_, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(other.tagType, NFC_TAG_NONE) << int{subtype};
        EXPECT_EQ(field_->ExchangeCount(), count) << int{subtype};
    }
    EXPECT_EQ(CARD_ProbeTagType(context_, nullptr, client_, TRUE), STATUS_INVALID_PARAMETER);
}

TEST_F(TagProbeTest, PollStepFindsEachTagTypeWithItsSizes)
{
    struct Case
    {
        const char* what;
        // A function and not a ready card, so each card is created only when its row runs. The
        // lambdas for the Type 4 rows hold references to version1 and version2, which therefore
        // have to be declared before the table and outlive it.
        std::function<std::shared_ptr<sim::rf::Card>()> make;
        TagResult expected;
        LONG dataSize;
    };
    sim::rf::Type4Tag version1(sim::rf::RandomUid(7, 31), {.version = 1, .maxNdefSize = 0x0100});
    sim::rf::Type4Tag version2(sim::rf::RandomUid(7, 32), {.maxNdefSize = 0x0800, .readOnly = true});
    // The data size counts more than the capacity for some types: a Type 4 file of 0x0100 bytes
    // holds 0xFE, and the Topaz 512 has 488 against 476. For Types 2 and 3 both are equal. The
    // Type B row reuses the application of version2, so only the card type around it turns 4A into
    // 4B. The Mifare Classic row comes last and also shows that results of earlier rows do not
    // linger in the current card.
    const Case cases[] = {
        {"Type 2 on an Ultralight", [] { return std::make_shared<sim::rf::Type2Tag>(sim::rf::RandomUid(7, 33)); },
         {NFC_TAG_TYPE_2, 48}, 48},
        {"read-only Type 2 on an Ultralight C",
         [] {
             return std::make_shared<sim::rf::Type2Tag>(
                 sim::rf::RandomUid(7, 34),
                 sim::rf::Type2TagConfig{.kind = sim::rf::UltralightKind::UltralightC, .readOnly = true});
         },
         {NFC_TAG_TYPE_2, 144, true}, 144},
        {"Type 4, mapping version 1", [&] { return version1.Card(); }, {NFC_TAG_TYPE_4A, 0xFE}, 0x0100},
        {"read-only Type 4, mapping version 2", [&] { return version2.Card(); }, {NFC_TAG_TYPE_4A, 0x07FE, true},
         0x0800},
        {"Type 3 on a Qantor card",
         [] { return sim::rf::MakeQantorNdefTag({0xD1, 0x01, 0x03, 0x54, 0x02, 0x65, 0x6E}, false, 4); },
         {NFC_TAG_TYPE_3, 64, true}, 64},
        {"Type 1 on a Topaz 512",
         [] {
             auto tag = std::make_shared<sim::rf::Type1Tag>(sim::rf::Type1Kind::Topaz512,
                                                            Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
             tag->SetMemory(0x08, Bytes{0xE1, 0x10, 0x3F, 0x00});
             return tag;
         },
         {NFC_TAG_TYPE_1, 476}, 488},
        {"Type 4 on a Type B card", [&] { return TypeBCardWith(version2.Application()); },
         {NFC_TAG_TYPE_4B, 0x07FE, true}, 0x0800},
        {"Mifare Classic", [] {
             return std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                                 Bytes{0x11, 0x22, 0x33, 0x44});
         },
         {NFC_TAG_NONE}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const TARGET_INFO& card = PollWithProbe(c.make());
        EXPECT_EQ(ResultOf(card), c.expected);
        EXPECT_EQ(card.lTagDataSize, c.dataSize);
        // The current card is probed through its own block-protocol context, and finds the same.
        TARGET_INFO copy = card;
        EXPECT_EQ(CARD_ProbeTagType(context_, &context_->worker.currentCard, client_, TRUE), STATUS_SUCCESS);
        // The comparison needs the copy because card refers to the very record that was just
        // probed again; comparing with card would compare the record with itself.
        EXPECT_EQ(ResultOf(context_->worker.currentCard), ResultOf(copy));
        // The card is released and its removal reported at the end of each row, so the next poll
        // step does not start with the old card still current.
        CARD_Release(context_, &context_->worker.currentCard, client_);
        PCSC_CardRemoved(context_, TRUE);
    }
}

} // namespace

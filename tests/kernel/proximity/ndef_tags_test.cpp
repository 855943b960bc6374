// NDEF on simulated tags of every type: the readers' TLV walks, attribute blocks and NDEF files row by row (empty
// tags, messages behind NULL and control TLVs, the one- and three-byte lengths, malformed and overlong TLVs), and
// the writers (a message that fits exactly, one byte too many, read-only tags, only what changes written, the
// "no message" mark set first and cleared last, a tag taken away half way).
#include "card_command_fixture.h"

#include "card/card_activation.h"
#include "card/card_tag_probe.h"
#include "core/config.h"
#include "proximity/ndef_tags.h"
#include "sim/rf/qantor_models.h"
#include "sim/rf/type1_tag.h"
#include "sim/rf/type2_tag.h"
#include "sim/rf/type4_tag.h"

#include <memory>
#include <optional>
#include <vector>

namespace
{

using sim::rf::Bytes;

const Bytes kUid7 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

Bytes Pattern(size_t length, uint8_t seed = 0x40)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct ReadResult
{
    NTSTATUS status;
    Bytes message;
    LONG place = -1; // -1: not looked at
    LONG capacity = -1;
    bool readOnly = false;

    bool operator==(const ReadResult&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ReadResult& r)
{
    return out << std::hex << "status " << r.status << std::dec << ", " << r.message.size() << " bytes, place "
               << r.place << ", capacity " << r.capacity << (r.readOnly ? ", read-only" : "");
}

class NdefTagTest : public CardCommandTest
{
  protected:
    // The poll step finds and probes the tag; it is then the device's current card.
    PTARGET_INFO Present(std::shared_ptr<sim::rf::Card> card)
    {
        CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, CARD_A_PROBE_TAG_TYPE);
        field_->RemoveAll();
        field_->Place(std::move(card));
        EXPECT_EQ(CARD_PollStep(context_), STATUS_SUCCESS);
        return &context_->worker.currentCard;
    }

    ReadResult Read(std::shared_ptr<sim::rf::Card> card, bool withPlace = true)
    {
        PTARGET_INFO record = Present(std::move(card));
        EXPECT_NE(record->tagType, NFC_TAG_NONE);
        // As at an arrival: nothing of an earlier tag is left.
        RtlZeroMemory(&context_->proximity.received, sizeof context_->proximity.received);
        const NTSTATUS status = NDEF_ReadTag(context_, client_);
        const NDEF_RECEIVED_STORE& store = context_->proximity.received;
        ReadResult result{status, Bytes(store.message, store.message + store.messageLength)};
        if (withPlace)
        {
            result.place = record->lNdefPlace;
            result.capacity = record->lNdefCapacity;
        }
        result.readOnly = record->bReadOnly != 0;
        return result;
    }

    // Reads the tag, as the arrival does, then writes the message.
    NTSTATUS Write(std::shared_ptr<sim::rf::Card> card, const Bytes& message)
    {
        PTARGET_INFO record = Present(std::move(card));
        if (NDEF_ReadTag(context_, client_) == STATUS_NOT_SUPPORTED)
            record->bReadOnly = 1;
        PNFP_STATE state = &context_->proximity;
        std::copy(message.begin(), message.end(), state->outgoing);
        state->outgoingLength = static_cast<ULONG>(message.size());
        return NDEF_WriteTag(context_, client_);
    }
};

// ---- Type 1 ----

std::shared_ptr<sim::rf::Type1Tag> Type1(sim::rf::Type1Kind kind, const Bytes& area, uint8_t access = 0x00)
{
    auto tag = std::make_shared<sim::rf::Type1Tag>(kind, kUid7);
    const uint8_t size = kind == sim::rf::Type1Kind::Topaz96 ? 0x0E : 0x3F;
    tag->SetMemory(0x08, Bytes{0xE1, 0x10, size, access});
    tag->SetMemory(12, area);
    return tag;
}

// A dynamic tag's lock control TLV (bytes 122 to 127) and memory control TLV (104 to 111).
const Bytes kDynamicControls = {0x01, 0x03, 0xF2, 0x30, 0x33, 0x02, 0x03, 0xD0, 0x08, 0x03};

TEST_F(NdefTagTest, Type1Reads)
{
    using sim::rf::Type1Kind;
    struct Case
    {
        const char* what;
        Type1Kind kind = Type1Kind::Topaz96;
        Bytes area;
        ReadResult expected;
        Bytes otp = {}; // the static tag's OTP bytes from 0x72 on
    };
    const Bytes m5 = Pattern(5);
    const Case cases[] = {
        {.what = "empty", .area = {0x03, 0x00, 0xFE}, .expected = {STATUS_SUCCESS, {}, 12, 90}},
        {.what = "one message", .area = Join({{0x03, 0x05}, m5, {0xFE}}), .expected = {STATUS_SUCCESS, m5, 12, 90}},
        {.what = "terminator only", .area = {0xFE}, .expected = {STATUS_SUCCESS, {}, 12, 90}},
        {.what = "NULL and lock control first",
         .area = Join({{0x00, 0x00, 0x01, 0x03, 0xE0, 0x10, 0x33, 0x03, 0x05}, m5}),
         .expected = {STATUS_SUCCESS, m5, 19, 83}},
        {.what = "lock control over a set OTP byte",
         .area = Join({{0x01, 0x03, 0xE2, 0x30, 0x33, 0x03, 0x05}, m5}),
         .expected = {STATUS_SUCCESS, m5, 17, 85, true},
         .otp = {0x00, 0x01}},
        {.what = "lock control with page control 44", .area = {0x01, 0x03, 0xE0, 0x10, 0x44, 0x03, 0x00},
         .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "lock control outside 104..119", .area = {0x01, 0x03, 0xC0, 0x10, 0x33, 0x03, 0x00},
         .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "control TLV of two bytes", .area = {0x01, 0x02, 0xE0, 0x10, 0x03, 0x00},
         .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "proprietary TLV", .area = {0xFD, 0x01, 0x00, 0x03, 0x00}, .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "unknown TLV", .area = {0x05, 0x00, 0x03, 0x00}, .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "length past the data area", .area = {0x03, 0x5D}, .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "long length past the data area", .area = {0x03, 0xFF, 0x2C, 0x00},
         .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "length up to the area's end", .area = Join({{0x03, 0x5A}, Pattern(90)}),
         .expected = {STATUS_SUCCESS, Pattern(90), 12, 90}},
        {.what = "dynamic, 254 bytes", .kind = Type1Kind::Topaz512,
         .area = Join({kDynamicControls, {0x03, 0xFE}, Pattern(254)}),
         .expected = {STATUS_SUCCESS, Pattern(254), 22, 462}},
        {.what = "dynamic, 255 bytes", .kind = Type1Kind::Topaz512,
         .area = Join({kDynamicControls, {0x03, 0xFF, 0x00, 0xFF}, Pattern(255)}),
         .expected = {STATUS_SUCCESS, Pattern(255), 22, 462}},
        {.what = "dynamic, 256 bytes", .kind = Type1Kind::Topaz512,
         .area = Join({kDynamicControls, {0x03, 0xFF, 0x01, 0x00}, Pattern(256)}),
         .expected = {STATUS_SUCCESS, Pattern(256), 22, 462}},
        {.what = "dynamic, the message across the reserved blocks", .kind = Type1Kind::Topaz512,
         .area = Join({kDynamicControls, {0x03, 0xFF, 0x00, 0xFA}, Pattern(250)}),
         .expected = {STATUS_SUCCESS, Pattern(250), 22, 462}},
        {.what = "dynamic, NDEF behind one control TLV", .kind = Type1Kind::Topaz512,
         .area = {0x01, 0x03, 0xF2, 0x30, 0x33, 0x03, 0x00}, .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "dynamic, empty", .kind = Type1Kind::Topaz512, .area = Join({kDynamicControls, {0x03, 0x00, 0xFE}}),
         .expected = {STATUS_SUCCESS, {}, 22, 462}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes area = c.area;
        auto tag = Type1(c.kind, {});
        if (c.kind == Type1Kind::Topaz512 && area.size() > 92)
        {
            // Memory bytes 104 to 127 are no data area: the area goes on at 128.
            tag->SetMemory(12, Bytes(area.begin(), area.begin() + 92));
            tag->SetMemory(128, Bytes(area.begin() + 92, area.end()));
        }
        else
            tag->SetMemory(12, area);
        if (!c.otp.empty())
            tag->SetMemory(0x72, c.otp);
        ReadResult result = Read(tag, c.expected.status == STATUS_SUCCESS);
        if (c.expected.status != STATUS_SUCCESS)
            result.readOnly = c.expected.readOnly;
        EXPECT_EQ(result, c.expected);
    }
}

TEST_F(NdefTagTest, Type1Writes)
{
    using sim::rf::Type1Kind;
    struct Case
    {
        const char* what;
        Type1Kind kind = Type1Kind::Topaz96;
        Bytes area = {0x03, 0x00, 0xFE};
        uint8_t access = 0x00;
        Bytes message;
        NTSTATUS expected = STATUS_SUCCESS;
        Bytes written = {}; // the area from byte 12 as the tag then holds it (checked on success)
    };
    const Case cases[] = {
        {.what = "fits exactly, no terminator", .message = Pattern(90),
         .written = Join({{0x03, 0x5A}, Pattern(90)})},
        {.what = "one byte shorter, terminator", .message = Pattern(89),
         .written = Join({{0x03, 0x59}, Pattern(89), {0xFE}})},
        {.what = "one byte too long", .message = Pattern(91), .expected = STATUS_BUFFER_OVERFLOW},
        {.what = "read-only", .access = 0x0F, .message = Pattern(4), .expected = STATUS_MEDIA_WRITE_PROTECTED},
        {.what = "behind a lock control TLV", .area = {0x01, 0x03, 0xE0, 0x10, 0x33, 0x03, 0x00, 0xFE},
         .message = Pattern(3), .written = Join({{0x01, 0x03, 0xE0, 0x10, 0x33, 0x03, 0x03}, Pattern(3), {0xFE}})},
        {.what = "no NDEF structure", .area = {0x05, 0x00}, .message = Pattern(3),
         .expected = STATUS_MEDIA_WRITE_PROTECTED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto tag = Type1(c.kind, c.area, c.access);
        EXPECT_EQ(Write(tag, c.message), c.expected);
        const Bytes memory = tag->Memory();
        if (c.expected != STATUS_SUCCESS)
        {
            EXPECT_TRUE(tag->Writes().empty());
            continue;
        }
        EXPECT_EQ(Bytes(memory.begin() + 12, memory.begin() + 12 + long(c.written.size())), c.written);
        EXPECT_EQ(memory[8], 0xE1);
        // The magic number is cleared by the first write and set by the last, which is its own.
        ASSERT_GE(tag->Writes().size(), 3u);
        EXPECT_EQ(tag->Writes().front(), 8u);
        EXPECT_EQ(tag->Writes().back(), 8u);
    }
}

TEST_F(NdefTagTest, DynamicType1WriteSkipsTheReservedBlocksAndSetsTheMagicNumberLast)
{
    auto tag = Type1(sim::rf::Type1Kind::Topaz512, Join({kDynamicControls, {0x03, 0x00, 0xFE}}));
    const Bytes message = Pattern(300);
    ASSERT_EQ(Write(tag, message), STATUS_SUCCESS);
    const Bytes memory = tag->Memory();
    // Data bytes 12 to 103, then from 128 on.
    Bytes area(memory.begin() + 12, memory.begin() + 104);
    area.insert(area.end(), memory.begin() + 128, memory.end());
    EXPECT_EQ(Bytes(area.begin(), area.begin() + 14), Join({kDynamicControls, {0x03, 0xFF, 0x01, 0x2C}}));
    EXPECT_EQ(Bytes(area.begin() + 14, area.begin() + 314), message);
    EXPECT_EQ(area[314], 0xFE);
    const std::vector<size_t> writes = tag->Writes();
    for (size_t address : writes)
        EXPECT_TRUE(address < 104 || address >= 128) << address;
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.front(), 8u);
    EXPECT_EQ(writes.back(), 8u);
    EXPECT_EQ(memory[8], 0xE1);

    // The same message again: only block 1 changes, twice.
    ASSERT_EQ(NDEF_WriteTag(context_, client_), STATUS_SUCCESS);
    const std::vector<size_t> all = tag->Writes();
    const std::vector<size_t> again(all.begin() + long(writes.size()), all.end());
    EXPECT_EQ(again, (std::vector<size_t>{8, 8}));
}

// ---- Type 2 ----

// An Ultralight (48 bytes of data area, or `pages` in all) whose data area starts with the bytes given.
std::shared_ptr<sim::rf::Type2Tag> Type2(const Bytes& area, size_t pages = 0, bool readOnly = false)
{
    auto tag = std::make_shared<sim::rf::Type2Tag>(kUid7, sim::rf::Type2TagConfig{.pages = pages, .readOnly = readOnly});
    Bytes padded = area;
    padded.resize(tag->DataAreaSize(), 0x00);
    for (size_t page = 0; page < padded.size() / 4; ++page)
        tag->SetPage(4 + page, {padded[page * 4], padded[page * 4 + 1], padded[page * 4 + 2], padded[page * 4 + 3]});
    tag->ClearWrittenPages();
    return tag;
}

TEST_F(NdefTagTest, Type2Reads)
{
    struct Case
    {
        const char* what;
        Bytes area;
        size_t pages = 0;
        ReadResult expected;
    };
    const Bytes m11 = Pattern(11);
    const Case cases[] = {
        {.what = "empty", .area = {0x03, 0x00, 0xFE}, .expected = {STATUS_SUCCESS, {}, 0, 46}},
        {.what = "one message", .area = Join({{0x03, 0x0B}, m11, {0xFE}}), .expected = {STATUS_SUCCESS, m11, 0, 46}},
        {.what = "NULL, lock and memory control first",
         .area = Join({{0x00, 0x01, 0x03, 0x40, 0x10, 0x44, 0x02, 0x03, 0x42, 0x04, 0x04, 0x03, 0x0B}, m11}),
         .expected = {STATUS_SUCCESS, m11, 11, 35}},
        {.what = "control area inside the data area", .area = {0x01, 0x03, 0x20, 0x10, 0x44, 0x03, 0x00},
         .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "control area below page 4", .area = {0x02, 0x03, 0x00, 0x04, 0x00, 0x03, 0x00},
         .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "memory control of no bytes", .area = {0x02, 0x03, 0x40, 0x00, 0x04, 0x03, 0x00},
         .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "proprietary TLV", .area = {0xFD, 0x00, 0x03, 0x00}, .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "length past the data area", .area = {0x03, 0x2F}, .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "long length past the data area", .area = {0x03, 0xFF, 0xFF, 0xFF},
         .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "length up to the area's end", .area = Join({{0x03, 0x2E}, Pattern(46)}),
         .expected = {STATUS_SUCCESS, Pattern(46), 0, 46}},
        {.what = "254 bytes", .area = Join({{0x03, 0xFE}, Pattern(254)}), .pages = 80,
         .expected = {STATUS_SUCCESS, Pattern(254), 0, 302}},
        {.what = "255 bytes", .area = Join({{0x03, 0xFF, 0x00, 0xFF}, Pattern(255)}), .pages = 80,
         .expected = {STATUS_SUCCESS, Pattern(255), 0, 302}},
        {.what = "256 bytes", .area = Join({{0x03, 0xFF, 0x01, 0x00}, Pattern(256)}), .pages = 80,
         .expected = {STATUS_SUCCESS, Pattern(256), 0, 302}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReadResult result = Read(Type2(c.area, c.pages), c.expected.status == STATUS_SUCCESS);
        result.readOnly = false;
        EXPECT_EQ(result, c.expected);
    }
}

TEST_F(NdefTagTest, Type2Writes)
{
    struct Case
    {
        const char* what;
        Bytes area = {0x03, 0x00, 0xFE};
        size_t pages = 0;
        bool readOnly = false;
        Bytes message;
        NTSTATUS expected = STATUS_SUCCESS;
        Bytes written = {};
    };
    const Case cases[] = {
        {.what = "fits exactly", .message = Pattern(46), .written = Join({{0x03, 0x2E}, Pattern(46)})},
        {.what = "one byte shorter", .message = Pattern(45), .written = Join({{0x03, 0x2D}, Pattern(45), {0xFE}})},
        {.what = "one byte too long", .message = Pattern(47), .expected = STATUS_BUFFER_OVERFLOW},
        {.what = "read-only", .readOnly = true, .message = Pattern(4), .expected = STATUS_MEDIA_WRITE_PROTECTED},
        {.what = "254 bytes", .pages = 80, .message = Pattern(254),
         .written = Join({{0x03, 0xFE}, Pattern(254), {0xFE}})},
        {.what = "255 bytes", .pages = 80, .message = Pattern(255), .expected = STATUS_NOT_SUPPORTED},
        {.what = "behind control TLVs", .area = {0x01, 0x03, 0x40, 0x10, 0x44, 0x03, 0x00, 0xFE},
         .message = Pattern(3), .written = Join({{0x01, 0x03, 0x40, 0x10, 0x44, 0x03, 0x03}, Pattern(3), {0xFE}})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto tag = Type2(c.area, c.pages, c.readOnly);
        EXPECT_EQ(Write(tag, c.message), c.expected);
        if (c.expected != STATUS_SUCCESS)
        {
            EXPECT_TRUE(tag->WrittenPages().empty());
            continue;
        }
        Bytes area;
        for (size_t page = 4; page < 4 + tag->DataAreaSize() / 4; ++page)
        {
            const auto data = tag->Page(page);
            area.insert(area.end(), data.begin(), data.end());
        }
        Bytes expected = c.written;
        expected.resize(area.size(), 0x00);
        EXPECT_EQ(area, expected);
        EXPECT_EQ(tag->Ndef(), c.message);
    }
}

TEST_F(NdefTagTest, Type2WritesOnlyChangedPagesAndTheLengthPageLast)
{
    // The old message differs from the new one in its last bytes only.
    const Bytes old = Pattern(20);
    Bytes fresh = old;
    fresh[18] = 0x00;
    auto tag = Type2(Join({{0x03, 0x14}, old, {0xFE}}));
    ASSERT_EQ(Write(tag, fresh), STATUS_SUCCESS);
    // Page 4 holds the length (0 first, 20 last); page 9 holds message bytes 18 and 19 (area bytes 20..23).
    EXPECT_EQ(tag->WrittenPages(), (std::vector<size_t>{4, 9, 4}));
    EXPECT_EQ(tag->Ndef(), fresh);
}

// ---- Type 3 ----

std::shared_ptr<sim::rf::QantorCard> Type3(const Bytes& message, bool writable = true, uint16_t blocks = 8)
{
    return sim::rf::MakeQantorNdefTag(message, writable, blocks);
}

// The tag's attribute block with fields changed, its checksum made again.
void PatchAttributeBlock(sim::rf::QantorCard& tag, const std::vector<std::pair<size_t, uint8_t>>& patches)
{
    sim::rf::QantorBlock block = tag.Block(sim::rf::kQantorNdefReadService, 0);
    for (const auto& [at, value] : patches)
        block[at] = value;
    unsigned sum = 0;
    for (size_t i = 0; i < 14; ++i)
        sum += block[i];
    block[14] = uint8_t(sum >> 8);
    block[15] = uint8_t(sum);
    tag.SetBlock(sim::rf::kQantorNdefReadService, 0, block);
}

TEST_F(NdefTagTest, Type3Reads)
{
    struct Case
    {
        const char* what;
        Bytes message;
        uint16_t blocks = 8;
        std::vector<std::pair<size_t, uint8_t>> patches = {};
        ReadResult expected;
    };
    const Case cases[] = {
        {.what = "one message", .message = Pattern(100), .expected = {STATUS_SUCCESS, Pattern(100)}},
        {.what = "288 bytes in runs of four", .message = Pattern(288), .blocks = 20,
         .expected = {STATUS_SUCCESS, Pattern(288)}},
        {.what = "256 bytes", .message = Pattern(256), .blocks = 16, .expected = {STATUS_SUCCESS, Pattern(256)}},
        {.what = "empty", .message = {}, .expected = {STATUS_UNRECOGNIZED_MEDIA}},
        {.what = "write flag set", .message = Pattern(20), .patches = {{9, 0x0F}},
         .expected = {STATUS_UNRECOGNIZED_MEDIA}},
        {.what = "no blocks per read", .message = Pattern(20), .patches = {{1, 0x00}},
         .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "no blocks per write", .message = Pattern(20), .patches = {{2, 0x00}},
         .expected = {STATUS_SUCCESS, Pattern(20), -1, -1, true}},
        {.what = "longer than Nmaxb blocks", .message = Pattern(20), .patches = {{13, 0x81}},
         .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "above 10,240 bytes", .message = Pattern(20), .patches = {{3, 0x03}, {11, 0x00}, {12, 0x28}, {13, 0x01}},
         .expected = {STATUS_NOT_SUPPORTED}},
        // Nmaxb says 4 more blocks than the card has: it refuses the read of them.
        {.what = "card refuses a block", .message = Pattern(20), .blocks = 2, .patches = {{4, 0x06}, {13, 0x50}},
         .expected = {STATUS_DATA_ERROR, {}, -1, -1, true}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto tag = Type3(c.message, true, c.blocks);
        PatchAttributeBlock(*tag, c.patches);
        EXPECT_EQ(Read(tag, false), c.expected);
    }
}

TEST_F(NdefTagTest, Type3Writes)
{
    struct Case
    {
        const char* what;
        bool writable = true;
        uint16_t blocks = 8;
        std::vector<std::pair<size_t, uint8_t>> patches = {};
        Bytes message;
        NTSTATUS expected = STATUS_SUCCESS;
        std::vector<std::vector<uint16_t>> writes = {};
    };
    const Case cases[] = {
        {.what = "100 bytes, one block per write", .message = Pattern(100),
         .writes = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {0}}},
        {.what = "fits exactly", .blocks = 2, .message = Pattern(32), .writes = {{0}, {1}, {2}, {0}}},
        {.what = "one byte too long", .blocks = 2, .message = Pattern(33), .expected = STATUS_BUFFER_OVERFLOW},
        {.what = "read-only", .writable = false, .message = Pattern(4), .expected = STATUS_MEDIA_WRITE_PROTECTED},
        // No block per read: the message could never be read back.
        {.what = "no blocks per read", .patches = {{1, 0x00}}, .message = Pattern(4), .expected = STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto tag = Type3(Pattern(5), c.writable, c.blocks);
        PatchAttributeBlock(*tag, c.patches);
        EXPECT_EQ(Write(tag, c.message), c.expected);
        EXPECT_EQ(tag->Writes(), c.writes);
        if (c.expected != STATUS_SUCCESS)
            continue;
        const sim::rf::QantorBlock aib = tag->Block(sim::rf::kQantorNdefReadService, 0);
        EXPECT_EQ(aib, sim::rf::QantorAttributeBlock(c.blocks, true, uint32_t(c.message.size())));
        Bytes data;
        for (uint16_t block = 1; block <= (c.message.size() + 15) / 16; ++block)
        {
            const auto bytes = tag->Block(sim::rf::kQantorNdefReadService, block);
            data.insert(data.end(), bytes.begin(), bytes.end());
        }
        data.resize(c.message.size());
        EXPECT_EQ(data, c.message);
    }
}

TEST_F(NdefTagTest, Type3WriteRunsFollowBlocksPerWrite)
{
    auto tag = Type3(Pattern(5));
    PatchAttributeBlock(*tag, {{2, 0x04}});
    ASSERT_EQ(Write(tag, Pattern(100)), STATUS_SUCCESS);
    EXPECT_EQ(tag->Writes(), (std::vector<std::vector<uint16_t>>{{0}, {1, 2, 3, 4}, {5, 6, 7}, {0}}));
    const sim::rf::QantorBlock aib = tag->Block(sim::rf::kQantorNdefReadService, 0);
    EXPECT_EQ(aib[9], 0x00);
    EXPECT_EQ((Bytes{aib[11], aib[12], aib[13]}), (Bytes{0x00, 0x00, 0x64}));
}

// ---- Type 4 ----

TEST_F(NdefTagTest, Type4Reads)
{
    struct Case
    {
        const char* what;
        sim::rf::Type4TagConfig config = {};
        Bytes message;
        ReadResult expected;
    };
    const Case cases[] = {
        {.what = "MLe 3B, 100 bytes in two pieces", .config = {.mle = 0x003B}, .message = Pattern(100),
         .expected = {STATUS_SUCCESS, Pattern(100)}},
        {.what = "MLe 0F", .config = {.mle = 0x000F}, .message = Pattern(30), .expected = {STATUS_SUCCESS, Pattern(30)}},
        {.what = "MLe 0100", .config = {.mle = 0x0100}, .message = Pattern(600),
         .expected = {STATUS_SUCCESS, Pattern(600)}},
        {.what = "MLe FFFF is capped", .config = {.mle = 0xFFFF}, .message = Pattern(600),
         .expected = {STATUS_SUCCESS, Pattern(600)}},
        {.what = "version 1", .config = {.version = 1}, .message = Pattern(10), .expected = {STATUS_SUCCESS, Pattern(10)}},
        {.what = "empty", .message = {}, .expected = {STATUS_UNRECOGNIZED_MEDIA}},
        {.what = "NLEN above the capacity",
         .config = {.cc = Bytes{0x00, 0x0F, 0x20, 0x00, 0xFF, 0x00, 0xFF, 0x04, 0x06, 0xE1, 0x04, 0x00, 0x10, 0x00, 0x00}},
         .message = Pattern(100), .expected = {STATUS_UNRECOGNIZED_MEDIA}},
        {.what = "NLEN above 10,240", .config = {.maxNdefSize = 0x3000}, .message = Pattern(10241),
         .expected = {STATUS_NOT_SUPPORTED}},
        {.what = "NDEF file not found",
         .config = {.cc = Bytes{0x00, 0x0F, 0x20, 0x00, 0xFF, 0x00, 0xFF, 0x04, 0x06, 0xE1, 0x05, 0x04, 0x00, 0x00, 0x00}},
         .message = Pattern(10), .expected = {STATUS_NOT_SUPPORTED}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        sim::rf::Type4Tag tag(kUid7, c.config);
        tag.SetNdef(c.message);
        EXPECT_EQ(Read(tag.Card(), false), c.expected);
    }
}

TEST_F(NdefTagTest, Type4Writes)
{
    using sim::rf::Type4Update;
    struct Case
    {
        const char* what;
        sim::rf::Type4TagConfig config = {};
        Bytes message;
        NTSTATUS expected = STATUS_SUCCESS;
        std::vector<Type4Update> updates = {};
    };
    const Bytes m100 = Pattern(100);
    const Bytes m300 = Pattern(300);
    const Case cases[] = {
        {.what = "MLc 52: NLEN 0, the message in pieces, NLEN", .config = {.mlc = 52}, .message = m100,
         .updates = {{0, {0x00, 0x00}},
                     {2, Bytes(m100.begin(), m100.begin() + 52)},
                     {54, Bytes(m100.begin() + 52, m100.end())},
                     {0, {0x00, 0x64}}}},
        {.what = "MLc above 255 is capped", .config = {.maxNdefSize = 0x0200, .mlc = 0x0400}, .message = m300,
         .updates = {{0, {0x00, 0x00}},
                     {2, Pattern(255)},
                     {257, Bytes(m300.begin() + 255, m300.end())},
                     {0, {0x01, 0x2C}}}},
        {.what = "fits exactly", .config = {.maxNdefSize = 0x0010}, .message = Pattern(14),
         .updates = {{0, {0x00, 0x00}}, {2, Pattern(14)}, {0, {0x00, 0x0E}}}},
        {.what = "one byte too long", .config = {.maxNdefSize = 0x0010}, .message = Pattern(15),
         .expected = STATUS_BUFFER_OVERFLOW},
        {.what = "read-only", .config = {.readOnly = true}, .message = Pattern(4),
         .expected = STATUS_MEDIA_WRITE_PROTECTED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        sim::rf::Type4Tag tag(kUid7, c.config);
        EXPECT_EQ(Write(tag.Card(), c.message), c.expected);
        EXPECT_EQ(tag.Updates(), c.updates);
        if (c.expected == STATUS_SUCCESS)
        {
            EXPECT_EQ(tag.Ndef(), c.message);
        }
    }
}

TEST_F(NdefTagTest, Type4TagTakenAwayHalfWayHoldsNoMessage)
{
    sim::rf::Type4Tag tag(kUid7, {.mlc = 52, .leaveAtUpdate = 2});
    tag.SetNdef(Pattern(30, 0x10));
    EXPECT_FALSE(NT_SUCCESS(Write(tag.Card(), Pattern(100))));
    EXPECT_EQ(tag.Nlen(), 0);
    EXPECT_EQ(tag.Updates().size(), 2u);
}

} // namespace

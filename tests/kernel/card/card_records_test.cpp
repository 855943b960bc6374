// The card-type tables and their lookups, and the identity area as applications receive it.
#include "card/card_records.h"

#include "usb_stack_fixture.h"

#include "common/chip_command_set.h"
#include "common/ioctl_codes.h"

#include "sim/app/reader_app.h"
#include "sim/chip/reader_chip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace
{

// Checks the card-type lookups against literal values, then reads the identity area the way an
// application would. The table tests call the lookups directly with subtypes, hand-built records
// and null pointers, so they need no reader. The fixture at the end plugs in a simulated reader
// whose chip passes RF frames to a scripted Mifare card; a poll travels from the client handle
// through the driver to that script and comes back as bytes. The script and the final expectations
// share the same UID, ATQA and SAK constants, so changing a constant moves both sides together.
struct SubtypeCase
{
    CARD_SUBTYPE subtype;
    const char* name;
    USHORT nameCode;
};

TEST(CardSubtypeTable, NamesAndCodesByFirstMatch)
{
    // Listed subtypes stand next to gaps: 0x45, 0xB5 and 0xCF expect an empty name and code 0. A
    // name does not imply a code, since 0x5F, 0xA1 and 0xB4 are named and still expect 0.
    const SubtypeCase cases[] = {
        {0x01, "Mifare 1K", 0x0001},
        {0x03, "Mifare Mini", 0x0026},
        {0x05, "Mifare Ultralight C", 0x003A},
        {0x09, "Mifare Plus 4K SL2", 0x0039},
        {0x40, "NFC Type 1 Tag", 0x0030},
        {0x41, "Jewel Tag(96bytes)", 0x002F},
        {0x42, "Topaz Tag(96bytes)", 0x0030},
        {0x43, "Jewel Tag(512bytes)", 0x002F},
        {0x44, "Topaz Tag(512bytes)", 0x0030},
        {0x45, "", 0},
        {0x50, "Type A NFC-DEP Target", 0xFFDE},
        {0x5F, "Type A(Unknown)", 0},
        {0xA1, "Mifare DESFire", 0},
        {0xB4, "Type B(T=CL)", 0},
        {0xB5, "", 0},
        {0xC1, "Picopass 2K", 0x0017},
        {0xC8, "Picopass 32KS(16+16)", 0x001D},
        {0xCE, "Picopass 32KS(8x2+8x2)", 0x0020},
        {0xCF, "", 0},
        {0xE0, "", 0},
        {0xF3, "Qantor Bexa", 0x003B},
        {0xF4, "Qantor NFC-DEP Target", 0xFFDF},
        {0xFF, "", 0},
        {0x00, "Unknown Card", 0},
    };
    for (const SubtypeCase& c : cases)
    {
        // The conversion to std::string makes this compare characters; two const char pointers
        // would be compared by address.
        EXPECT_EQ(std::string(CARD_GetSubtypeName(c.subtype)), c.name) << std::hex << int(c.subtype);
        EXPECT_EQ(CARD_GetPcscNameCode(c.subtype), c.nameCode) << std::hex << int(c.subtype);
    }
}

TEST(CardSubtypeTable, HoldsEachSubtypeOnceWithANonEmptyName)
{
    std::set<int> seen;
    for (const CARD_SUBTYPE_ROW& row : CARD_SUBTYPE_TABLE)
    {
        // insert() reports false in .second when the subtype is already in the set, so a duplicate
        // row is named in the failure instead of only lowering the count below.
        EXPECT_TRUE(seen.insert(row.subtype).second) << "subtype " << std::hex << int(row.subtype) << " twice";
        EXPECT_NE(std::string(row.name), "");
    }
    // Adding or removing a subtype in the table means changing this number too.
    EXPECT_EQ(seen.size(), 42u);
}

// The base category is the broad family and the own category the finer one. They differ only in
// some ranges: 0xA0 has base 1 but own 7, while 0x9F has 1 for both.
struct RangeCase
{
    CARD_SUBTYPE subtype;
    UCHAR standard;
    CARD_CATEGORY base;
    CARD_CATEGORY own;
};

// The range boundaries decide every subtype-driven branch of the driver.
TEST(CardSubtypeRanges, StandardByteAndCategoriesAtEveryBoundary)
{
    // Rows sit on both sides of each change, for example 0x3F and 0x40, or 0xBF and 0xC0. 0xF4 is
    // a single-value exception: its own category is 10, while its neighbours 0xF3 and 0xF5 stay at
    // 4.
    const RangeCase cases[] = {
        {0x00, 0x00, 0, 0}, {0x01, 0x03, 1, 1},  {0x09, 0x03, 1, 1}, {0x3F, 0x03, 1, 1}, {0x40, 0x02, 1, 5},
        {0x4F, 0x02, 1, 5}, {0x50, 0x03, 1, 9},  {0x5F, 0x03, 1, 1}, {0x9F, 0x03, 1, 1}, {0xA0, 0x03, 1, 7},
        {0xAF, 0x03, 1, 7}, {0xB0, 0x07, 2, 2},  {0xB3, 0x07, 2, 2}, {0xB4, 0x07, 2, 8}, {0xBF, 0x07, 2, 8},
        {0xC0, 0x06, 3, 3}, {0xDF, 0x06, 3, 3},  {0xE0, 0x00, 0, 0}, {0xEF, 0x00, 0, 0}, {0xF0, 0x11, 4, 4},
        {0xF3, 0x11, 4, 4}, {0xF4, 0x11, 4, 10}, {0xF5, 0x11, 4, 4}, {0xFF, 0x11, 4, 4},
    };
    for (const RangeCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "subtype 0x" << std::hex << int(c.subtype));
        EXPECT_EQ(CARD_GetPcscStandard(c.subtype), c.standard);
        EXPECT_EQ(CARD_GetBaseCategory(c.subtype), c.base);
        EXPECT_EQ(CARD_GetSubtypeCategory(c.subtype), c.own);
    }
}

TEST(CardCategory, OfARecordSetsMifareEmulationApart)
{
    struct Case
    {
        CARD_SUBTYPE subtype;
        UCHAR emulation;
        CARD_CATEGORY expected;
    };
    // The emulation flag changes the result only for the Mifare subtypes 0x02 and 0x09 here; 0xA0
    // and 0x5F keep their range category although the flag is set.
    const Case cases[] = {
        {0x02, 1, CARD_CATEGORY_MIFARE_EMULATION}, {0x09, 1, CARD_CATEGORY_MIFARE_EMULATION},
        {0x02, 0, CARD_CATEGORY_TYPE_A},           {0xA0, 1, CARD_CATEGORY_TYPE_A_ISO_DEP},
        {0x5F, 1, CARD_CATEGORY_TYPE_A},           {0xB2, 0, CARD_CATEGORY_TYPE_B},
        {0xB4, 0, CARD_CATEGORY_TYPE_B_ISO_DEP},   {0xE5, 0, CARD_CATEGORY_UNKNOWN},
    };
    for (const Case& c : cases)
    {
        TARGET_INFO record{};
        record.identity.ucSubtype = c.subtype;
        record.bMifareEmulation = c.emulation;
        EXPECT_EQ(CARD_GetCategory(&record), c.expected)
            << "subtype 0x" << std::hex << int(c.subtype) << " emulation " << int(c.emulation);
    }
    EXPECT_EQ(CARD_GetCategory(nullptr), CARD_CATEGORY_UNKNOWN);
}

TEST(CardCategory, NamesEndAfterTheLastCategory)
{
    EXPECT_EQ(std::string(CARD_GetCategoryName(0)), "Unknown");
    EXPECT_EQ(std::string(CARD_GetCategoryName(3)), "Picopass(iCLASS)");
    EXPECT_EQ(std::string(CARD_GetCategoryName(6)), "Type A(Mifare Emulation)");
    EXPECT_EQ(std::string(CARD_GetCategoryName(10)), "Qantor(NFC-DEP Target)");
    // Both ends outside 0 to 10 must give an empty string, not a null pointer, which std::string
    // could not be built from.
    EXPECT_EQ(std::string(CARD_GetCategoryName(11)), "");
    EXPECT_EQ(std::string(CARD_GetCategoryName(-1)), "");
}

TEST(CardStage, SetAndMarkDeactivatedNeedARecord)
{
    TARGET_INFO record{};
    EXPECT_EQ(CARD_SetStage(&record, CARD_STAGE_PROTOCOL), STATUS_SUCCESS);
    // The stage is compared with a plain number, so renumbering the constants fails here even if
    // the code stays consistent with itself.
    EXPECT_EQ(record.lStage, 251);
    EXPECT_EQ(CARD_MarkDeactivated(&record), STATUS_SUCCESS);
    EXPECT_EQ(record.lStage, 253);
    EXPECT_EQ(CARD_SetStage(nullptr, CARD_STAGE_READY), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_MarkDeactivated(nullptr), STATUS_INVALID_PARAMETER);
}

TEST(CardQantorIdm, NfcDepMarkNeedsBothBytes)
{
    struct Case
    {
        UCHAR byte0, byte1;
        BOOLEAN expected;
    };
    // Only the low half of the first byte counts: A1 passes like 01, whereas 10 and 02 fail. The
    // second byte must be exactly FE.
    const Case cases[] = {
        {0x01, 0xFE, TRUE}, {0xA1, 0xFE, TRUE}, {0x02, 0xFE, FALSE}, {0x10, 0xFE, FALSE}, {0x01, 0xFF, FALSE},
    };
    for (const Case& c : cases)
    {
        const UCHAR idm[8] = {c.byte0, c.byte1, 1, 2, 3, 4, 5, 6};
        EXPECT_EQ(CARD_IsQantorNfcDepIdm(idm), c.expected) << std::hex << int(c.byte0) << " " << int(c.byte1);
    }
    EXPECT_FALSE(CARD_IsQantorNfcDepIdm(nullptr));
}

// ---- The identity area through the private Type A poll ----
// A Mifare card on the field answers the driver's frames; the bytes the poll hands out must sit where the external
// layout puts them.

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kUnit = 3;
const Bytes kUid = {0x3A, 0x91, 0x5C, 0x07};
const Bytes kAtqa = {0x04, 0x00};
constexpr uint8_t kSak = 0x08;

// Builds a chip answer: the status in four bytes, lowest first, then a byte that is 8 with data
// and 0 without, then the data. The ATQA answer becomes 00 00 00 00 08 04 00.
Bytes RfAnswer(uint32_t rfStatus, const Bytes& data)
{
    Bytes answer = {uint8_t(rfStatus), uint8_t(rfStatus >> 8), uint8_t(rfStatus >> 16), uint8_t(rfStatus >> 24)};
    answer.push_back(data.empty() ? 0 : 8);
    answer.insert(answer.end(), data.begin(), data.end());
    return answer;
}

// A 4-byte-UID Mifare card that answers every request: enough for the driver to find and identify it, whatever
// order it sends its frames in. Anything it does not know it ignores.
sim::ChipAnswer MifareCard(std::span<const uint8_t> parameters)
{
    // The RF frame starts after two leading parameter bytes, so the parameters must hold at least
    // two.
    const Bytes frame(parameters.begin() + 2, parameters.end());
    // The check byte is the XOR of the UID bytes: 3A ^ 91 ^ 5C ^ 07 = F0.
    const uint8_t bcc = kUid[0] ^ kUid[1] ^ kUid[2] ^ kUid[3];
    if (frame == Bytes{0x26} || frame == Bytes{0x52})
        return RfAnswer(0, kAtqa);
    if (frame == Bytes{0x93, 0x20})
        return RfAnswer(0, {kUid[0], kUid[1], kUid[2], kUid[3], bcc});
    // The length test comes first because the UID comparison reads up to the sixth byte. Whatever
    // follows the UID in the frame is not compared.
    if (frame.size() >= 7 && frame[0] == 0x93 && frame[1] == 0x70 &&
        Bytes(frame.begin() + 2, frame.begin() + 6) == kUid)
        return RfAnswer(0, {kSak});
    return RfAnswer(CHIP_RF_STATUS_NO_ANSWER, {});
}

class CardIdentityTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        sim::UsbReaderConfig config;
        config.unitNumber = kUnit;
        reader_ = std::make_unique<sim::UsbReader>(config);
        // Registered before the device starts, so the driver's first RF command already meets this
        // card.
        reader_->Chip().RegisterCommand(CHIPCMD_RF_COMMUNICATE, MifareCard);
        ASSERT_NE(PlugAndStart(), nullptr) << report_.Describe();
    }

    void TearDown() override
    {
        // The handle is closed before the base class takes the stack down. This also runs after a
        // failed ASSERT in the test body.
        if (handle_ != nullptr)
        {
            EXPECT_TRUE(app::Close(handle_));
        }
        UsbStackTest::TearDown();
    }

    // Stores the handle for TearDown to close. There is room for one, so call this once per test.
    void* OpenClient()
    {
        const std::vector<std::u16string> paths = app::FindInterfaces(sim::UsbReaderInterfaceId());
        EXPECT_EQ(paths.size(), 1u);
        if (paths.empty())
            return nullptr;
        // The unit number is appended as one character, giving a path ending in \3 here; a unit
        // above 9 would not form a digit.
        const app::OpenResult opened = app::Open(paths[0] + u"\\" + std::u16string(1, char16_t(u'0' + kUnit)));
        EXPECT_NE(opened.handle, nullptr) << "error " << opened.error;
        handle_ = opened.handle;
        return handle_;
    }

    void* handle_ = nullptr;
};

TEST_F(CardIdentityTest, TypeAPollReturnsTheIdentityAreaFromTheSubtypeOn)
{
    void* client = OpenClient();
    ASSERT_NE(client, nullptr);
    const app::IoctlResult result = app::Control(client, IOCTL_RW_POLL_TYPE_A, {}, CARD_IDENTITY_SIZE_TYPE_A);
    ASSERT_TRUE(result.ok) << "error " << result.error;
    ASSERT_EQ(result.output.size(), size_t{CARD_IDENTITY_SIZE_TYPE_A});
    const Bytes& out = result.output;
    EXPECT_EQ(out[0], CARD_SUBTYPE_MIFARE_1K);
    EXPECT_EQ(out[1], kUid.size());
    EXPECT_EQ(Bytes(out.begin() + 2, out.begin() + 6), kUid);
    // The UID field is ten bytes wide, from offset 2 to 11, whatever the UID length; a 4-byte UID
    // leaves six zeros and the ATQA stays at 12.
    EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 12), Bytes(6, 0)) << "the rest of the UID field is empty";
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 14), kAtqa);
    EXPECT_EQ(out[14], kSak);
    EXPECT_EQ(out[15], 0) << "no RATS to a Mifare card";
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(CARD_IDENTITY_SIZE_TYPE_A - 16, 0));
}

} // namespace

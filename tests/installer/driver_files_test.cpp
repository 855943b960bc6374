// Installed drivers by their files: version packing, which files give a record and with what version and flags,
// on each system the library handles and with WOW64 on and off.
#include "host_test.h"

#include "installer/reader_enum.h"

#include <winver.h>

#include "machine/file_system.h"
#include "machine/os_config.h"
#include "machine/registry.h"
#include "sim/drivers/driver_image.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace marlokinst;

TEST(PackVersion, PacksFourNumbersAsScanfReadsThem)
{
    struct Case
    {
        const char* text;
        uint32_t packed;
    };
    // 300 is 0x12C, so in a later place it leaves 0x2C, and in the first place its upper bit is
    // shifted out of the 32. A minus one leaves 0xFF. Fewer than four numbers, or a blank before a
    // dot, give 0 for the whole text, which is the same result as a real 0.0.0.0.
    const Case cases[] = {
        {"1.0.5.0", 0x01000500},
        {"2.10.300.4", 0x020A2C04},   // 300 keeps its low byte
        {"1.2.3.4.5", 0x01020304},    // what follows the fourth number is not read
        {" 1. 2.\t3. 4", 0x01020304}, // blanks before a number, as %d skips them
        {"+1.-1.0.0", 0x01FF0000},
        {"300.0.0.1", 0x2C000001},    // the first number is not masked: its high bits leave the 32
        {"4294967295.0.0.0", 0xFF000000},
        {"1.2.3", 0},
        {"1 .2.3.4", 0},
        {"1.2.x.4", 0},
        {"", 0},
        {"v1.0.0.0", 0},
    };
    for (const Case& row : cases)
        EXPECT_EQ(PackVersion(row.text), row.packed) << '"' << row.text << '"';
    // A null text is treated like one that does not scan.
    EXPECT_EQ(PackVersion(nullptr), 0u);
}

TEST(ArrayBytes, TheRecordArraysSizeIsCheckedForOverflow)
{
    // 1510 for ten records means a record of 151 bytes. A change to the record's packing or fields
    // shows up here.
    EXPECT_EQ(ArrayBytes(10, READER_RECORD_BYTES), 1510u);
    // No records need 0 bytes, which is a valid size and differs from the empty result that
    // reports an overflow.
    EXPECT_EQ(ArrayBytes(0, READER_RECORD_BYTES), 0u);
    // The largest count whose product still fits in size_t; one more, in the next check, must give
    // no value instead of a small wrapped size that would lead to a short buffer.
    EXPECT_EQ(ArrayBytes(SIZE_MAX / READER_RECORD_BYTES, READER_RECORD_BYTES),
              SIZE_MAX / READER_RECORD_BYTES * READER_RECORD_BYTES);
    EXPECT_EQ(ArrayBytes(SIZE_MAX / READER_RECORD_BYTES + 1, READER_RECORD_BYTES), std::nullopt);
}

class DriverFilesTest : public HostTest
{
  protected:
    // Runs the detection with space for the given number of records and returns those it reported.
    // The status goes through the optional pointer, so tests that look just at the records can
    // leave it out.
    static std::vector<DriverRecord> Detect(uint32_t* result = nullptr, uint32_t room = DRIVER_KIND_COUNT)
    {
        std::vector<DriverRecord> records(room);
        // The count goes in as the room in the array and comes back as the number of records.
        uint32_t count = room;
        const uint32_t status = DetectDriverFiles(&count, records.data());
        if (result != nullptr)
            *result = status;
        // Cut to the reported count, but never grown past the room, which would add zeroed records
        // that the library did not write.
        records.resize(count <= room ? count : room);
        return records;
    }
};

// What the three USB drivers carry at the least. The PC-card driver, brelwix, gets the found flag
// without the USB flag.
constexpr uint32_t kUsbFlags = DRIVER_FLAG_FOUND | DRIVER_FLAG_USB;

TEST_F(DriverFilesTest, EachFileFoundGivesARecordWithItsPackedVersion)
{
    // An empty optional builds a driver file whose version resource has no ProductVersion, which
    // differs from a ProductVersion that is present but unreadable.
    const std::optional<std::string> noValue;
    struct Case
    {
        const char* name;
        std::map<std::string, sim::DriverFileVersion> files;
        // The expected records stand in the library's own search order. The map sorts the files by
        // name, so the order of installation has no influence.
        std::vector<DriverRecord> records;
    };
    // A record needs a ProductVersion that can be found through the file's first translation. In
    // the language row brelvex lists 0411/03A4 but keeps its strings under 0409/04B0, so it gives
    // nothing. Text that is found but does not scan still gives a record, with version 0, so
    // version 0 does not mean that the driver is absent.
    const Case cases[] = {
        {"all four, in the order the library looks",
         {{"brelvex.sys", {.productVersion = "1.0.0.1"}},
          {"brelhon.sys", {.productVersion = "1.1.0.2"}},
          {"marlokusb.sys", {.productVersion = "3.2.1.0"}},
          {"brelwix.sys", {.productVersion = "2.0.0.0"}}},
         {{DRIVER_KIND_BRELVEX, kUsbFlags, 0x01000001},
          {DRIVER_KIND_BRELHON, kUsbFlags, 0x01010002},
          {DRIVER_KIND_MARLOKUSB, kUsbFlags, 0x03020100},
          {DRIVER_KIND_BRELWIX, DRIVER_FLAG_FOUND, 0x02000000}}},
        {"only the USB reader driver", {{"marlokusb.sys", {.productVersion = "1.0.5.0"}}},
         {{DRIVER_KIND_MARLOKUSB, kUsbFlags, 0x01000500}}},
        {"a file without ProductVersion adds nothing",
         {{"brelhon.sys", {.productVersion = noValue}}, {"brelwix.sys", {}}},
         {{DRIVER_KIND_BRELWIX, DRIVER_FLAG_FOUND, 0x01000000}}},
        {"the value is read in the first translation's language",
         {{"marlokusb.sys", {.productVersion = "4.0.0.0", .translations = {{0x0411, 0x03A4}, {0x0409, 0x04B0}}}},
          {"brelvex.sys",
           {.productVersion = "5.0.0.0", .translations = {{0x0411, 0x03A4}}, .stringTable = {{0x0409, 0x04B0}}}}},
         {{DRIVER_KIND_MARLOKUSB, kUsbFlags, 0x04000000}}},
        {"no translation list, no version resource",
         {{"brelvex.sys", {.translations = {}}}, {"brelhon.sys", {.withVersionResource = false}}},
         {}},
        {"a version that does not scan packs to 0", {{"brelwix.sys", {.productVersion = "beta"}}},
         {{DRIVER_KIND_BRELWIX, DRIVER_FLAG_FOUND, 0}}},
        {"nothing installed", {}, {}},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.name);
        // All rows share one simulated machine, so the files of the previous row have to go first,
        // or they would give extra records here.
        for (const char* file : {"brelvex.sys", "brelhon.sys", "marlokusb.sys", "brelwix.sys"})
            machine::files::Remove(sim::DriverFilePath(file));
        for (const auto& [file, version] : row.files)
            sim::InstallDriverFile(file, version);
        uint32_t result = 1;
        const std::vector<DriverRecord> records = Detect(&result);
        EXPECT_EQ(result, QANTORDRVLIB_ERR_SUCCESS);
        // An assertion, because the loop below indexes the expected records by the size of the
        // detected ones.
        ASSERT_EQ(records.size(), row.records.size());
        for (size_t i = 0; i < records.size(); ++i)
        {
            EXPECT_EQ(records[i].kind, row.records[i].kind) << i;
            EXPECT_EQ(records[i].flags, row.records[i].flags) << i;
            EXPECT_EQ(records[i].version, row.records[i].version) << i;
        }
    }
}

// Room for three is accepted even with four drivers installed, and the last one found is left out.
// Room for two is refused as an argument error.
TEST_F(DriverFilesTest, NoMoreRecordsThanTheRoomAndNoLessRoomThanThree)
{
    for (const char* file : {"brelvex.sys", "brelhon.sys", "marlokusb.sys", "brelwix.sys"})
        sim::InstallDriverFile(file);
    const std::vector<DriverRecord> three = Detect(nullptr, 3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[2].kind, DRIVER_KIND_MARLOKUSB) << "brelwix, looked for last, finds no room";
    uint32_t result = 0;
    Detect(&result, 2);
    EXPECT_EQ(result, QANTORDRVLIB_ERR_INVALID_ARGUMENT);
    // Null pointers give the same error as too little room and are not written through.
    EXPECT_EQ(DetectDriverFiles(nullptr, nullptr), QANTORDRVLIB_ERR_INVALID_ARGUMENT);
}

TEST_F(DriverFilesTest, ThePortSoftwareKindFlagsTheUsbDrivers)
{
    // One USB driver and the PC-card driver, so that every row checks both a record that can get
    // the port software flag and one that cannot.
    sim::InstallDriverFile("brelhon.sys");
    sim::InstallDriverFile("brelwix.sys");
    const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\Narv Corporation\\Qantor Port Software";
    machine::Registry& registry = machine::TheRegistry();
    // The key exists in all rows, so the first row tests a key without the Kind value, not an
    // absent key.
    registry.CreateKey(key);
    struct Case
    {
        const char* name;
        std::optional<uint32_t> kind;
        bool qword;
        bool flagged;
    };
    // Bits 0 and 2 count, bit 1 does not. The value 5 has both counting bits set, so that row is
    // false purely because the value is stored as 8 bytes instead of 4.
    const Case cases[] = {
        {"no value", std::nullopt, false, false}, {"bit 0", 1, false, true},       {"bit 2", 4, false, true},
        {"bit 1 only", 2, false, false},          {"8 bytes do not count", 5, true, false},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.name);
        // Removes the value of the previous row, whose type may differ, so that the "no value"
        // case is a real one.
        registry.DeleteValue(key, u"Kind");
        if (row.kind && row.qword)
            registry.SetQword(key, u"Kind", *row.kind);
        else if (row.kind)
            registry.SetDword(key, u"Kind", *row.kind);
        // The function's answer and the flag in the records are both checked, as the two have to
        // agree.
        EXPECT_EQ(GetPortSoftwareKind(), row.flagged);
        const std::vector<DriverRecord> records = Detect();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].flags, kUsbFlags | (row.flagged ? DRIVER_FLAG_PORT_SOFTWARE : 0));
        EXPECT_EQ(records[1].flags, DRIVER_FLAG_FOUND) << "the PC-card driver never has it";
    }
}

TEST_F(DriverFilesTest, OnlyWindowsNt5To10AreHandled)
{
    sim::InstallDriverFile("marlokusb.sys");
    struct Case
    {
        uint32_t major, minor;
        bool handled;
    };
    // Of these majors 5, 6 and 10 are handled. 7 is refused although it lies between them, so a
    // plain range check from 5 to 10 would fail this table. The minor number makes no difference
    // between 5.0 and 5.1.
    const Case cases[] = {{4, 0, false}, {5, 0, true}, {5, 1, true}, {6, 3, true}, {7, 0, false}, {10, 0, true},
                          {11, 0, false}};
    for (const Case& row : cases)
    {
        machine::SetWindowsVersion(row.major, row.minor, 1000, 0);
        uint32_t result = 0;
        const std::vector<DriverRecord> records = Detect(&result);
        EXPECT_EQ(result, row.handled ? QANTORDRVLIB_ERR_SUCCESS : QANTORDRVLIB_ERR_SYSTEM) << row.major;
        // The driver file is installed in all rows, so an unhandled system has to report no
        // records of its own accord.
        EXPECT_EQ(records.size(), row.handled ? 1u : 0u) << row.major;
    }
}

// Two files with the same name but different versions lie in the two system folders, so the
// version in the record tells which folder was read.
TEST_F(DriverFilesTest, DriversAreReadFromSystem32WhateverTheProgramsWordSize)
{
    struct Case
    {
        const char* name;
        bool is64Bit;
        bool wow64;
        uint32_t major, minor;
    };
    const Case cases[] = {
        {"64-bit program on a 64-bit system", true, false, 10, 0},
        {"32-bit program on a 64-bit system", true, true, 6, 1},
        {"32-bit system", false, false, 6, 1},
        {"Windows 2000, without the WOW64 calls", false, false, 5, 0},
    };
    sim::InstallDriverFile("marlokusb.sys", {.productVersion = "1.0.5.0"});
    // What a 32-bit program would read instead, were redirection left on.
    machine::files::Put(std::u16string(machine::files::kWow64SystemFolder) + u"\\drivers\\marlokusb.sys",
                        sim::BuildDriverImage({.productVersion = "9.9.9.9"}));
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.name);
        // The architecture and the version are set anew for each row, before the detection that
        // has to adapt to them.
        machine::SetSystemArchitecture(row.is64Bit, row.wow64);
        machine::SetWindowsVersion(row.major, row.minor, 1000, 0);
        const std::vector<DriverRecord> records = Detect();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].version, 0x01000500u);
        // Redirection is back as it was: this thread of a 32-bit program sees SysWOW64 again.
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeA("C:\\Windows\\System32\\drivers\\marlokusb.sys", &handle);
        std::vector<uint8_t> block(size);
        ASSERT_TRUE(GetFileVersionInfoA("C:\\Windows\\System32\\drivers\\marlokusb.sys", 0, size, block.data()));
        void* value = nullptr;
        UINT length = 0;
        // The value pointer points into the block, so the block has to live until the comparison
        // below is done.
        ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\ProductVersion", &value, &length));
        EXPECT_STREQ(static_cast<const char*>(value), row.wow64 ? "9.9.9.9" : "1.0.5.0");
    }
}

} // namespace

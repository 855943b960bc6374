// Reader enumeration end to end: the USB reader driver's readers (the shipped module on simulated readers) and the
// readers of the maker's other drivers, found through their interfaces, asked through their control channels, and
// written into records; readers that come and go between the two passes, interfaces setup left incomplete, and
// the answers that leave a reader out.
#include "reader_machine.h"

#include "installer/reader_enum.h"

#include "um/registry_host.h"

#include "common/ioctl_codes.h"
#include "machine/registry.h"
#include "sim/chip/reader_chip.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace
{

using namespace marlokinst;

using ReaderEnumTest = ReaderMachineTest;

// Both passes, as the detection objects run them.
std::vector<marlokinst::ReaderRecord> Enumerate(uint32_t* result = nullptr, LANGID language = 0x0409)
{
    uint32_t count = 0;
    uint32_t status = marlokinst::EnumerateReaders(language, &count, nullptr);
    std::vector<marlokinst::ReaderRecord> records(count);
    if (status == marlokinst::QANTORDRVLIB_ERR_SUCCESS && count != 0)
        status = marlokinst::EnumerateReaders(language, &count, records.data());
    records.resize(count);
    if (result != nullptr)
        *result = status;
    return records;
}

std::string NameOf(const ReaderRecord& record)
{
    return std::string(record.productName, strnlen(record.productName, sizeof record.productName));
}

TEST_F(ReaderEnumTest, TwoUsbReadersAndOneOfAnOlderDriverFillTheirRecords)
{
    PlugUsbReader({.unitNumber = 5, .deviceFlags = 0xC041, .statusWord = 0x9000, .productName = "Dorvik Port 5"});
    PlugUsbReader({.unitNumber = 2, .deviceFlags = 0x2C010, .statusWord = 0x6A81, .productName = "Dorvik Port 2",
                   .driverVersion = u"1.2.3.4"});
    std::vector<uint8_t> longName(128, 'N'); // every byte of the answer used, no terminator
    PlugOtherReader({.kind = sim::OtherReaderKind::CurrentUsb, .unitNumber = 0x101, .statusWord = 0x1234,
                     .deviceFlags = 0x4011, .productName = longName},
                    u"3.0.10.255");

    uint32_t result = 0;
    const std::vector<ReaderRecord> records = Enumerate(&result);
    ASSERT_EQ(result, QANTORDRVLIB_ERR_SUCCESS);
    ASSERT_EQ(records.size(), 3u);

    // The USB reader driver's readers first, in the order their interfaces came.
    EXPECT_EQ(+records[0].kind, DRIVER_KIND_MARLOKUSB);
    EXPECT_EQ(+records[0].unitNumber, 5);
    EXPECT_EQ(+records[0].deviceType, DEVICE_TYPE_PERIPHERAL | 0xC041) << "both kind bits, peripheral model bits";
    EXPECT_EQ(+records[0].options, READER_OPTION_SETTING);
    EXPECT_EQ(+records[0].statusWord, 0x9000);
    EXPECT_EQ(+records[0].driverVersion, 0x01000500u);
    EXPECT_EQ(NameOf(records[0]), "Dorvik Port 5");
    // The driver's escape commands answer them: the chip's identifier (firmware selector 60) and bytes 14 and 15
    // of its information block, high byte first.
    const sim::ChipIdentity chip;
    EXPECT_EQ(+records[0].firstIdentifier, chip.chipId);
    EXPECT_EQ(+records[0].secondIdentifier, chip.infoBlock[14] << 8 | chip.infoBlock[15]);

    EXPECT_EQ(+records[1].kind, DRIVER_KIND_MARLOKUSB);
    EXPECT_EQ(+records[1].unitNumber, 2);
    EXPECT_EQ(+records[1].deviceType, DEVICE_TYPE_EXTERNAL | 0x2C010);
    EXPECT_EQ(+records[1].statusWord, 0x6A81);
    EXPECT_EQ(+records[1].driverVersion, 0x01020304u);
    EXPECT_EQ(NameOf(records[1]), "Dorvik Port 2");

    EXPECT_EQ(+records[2].kind, DRIVER_KIND_BRELHON);
    EXPECT_EQ(+records[2].unitNumber, 0x01) << "the low byte of the answer";
    EXPECT_EQ(+records[2].deviceType, DEVICE_TYPE_INTERNAL | 0x4011) << "one kind bit only: built in";
    EXPECT_EQ(+records[2].options, READER_OPTION_CURRENT_CODES);
    EXPECT_EQ(+records[2].statusWord, 0x1234);
    EXPECT_EQ(+records[2].driverVersion, 0x03000AFFu);
    EXPECT_EQ(NameOf(records[2]), std::string(127, 'N')) << "a 128-byte answer is cut to 127 bytes and a zero";
    EXPECT_EQ(+records[2].firstIdentifier, 0) << "identifiers belong to the USB reader driver's readers";

    // Every reader of the USB class is tried with each USB driver's name, in both passes; only its own opens it.
    EXPECT_EQ(otherReaders_[0]->Creates(),
              (std::vector<std::u16string>{u"\\KQ\\+ioctl", u"\\KW\\+ioctl", u"\\KZ\\+ioctl", u"\\KQ\\+ioctl",
                                           u"\\KW\\+ioctl", u"\\KZ\\+ioctl"}));
}

TEST_F(ReaderEnumTest, EscapeIdentifiersComeFromTheSecondHandleOfTheUnit)
{
    PlugOtherReader({.kind = sim::OtherReaderKind::EscapeAnswering, .unitNumber = 7, .statusWord = 0x9000,
                     .deviceFlags = 0xC011, .productName = sim::ProductNameBytes("Dorvik Mini"),
                     .firstIdentifier = 0x1234, .secondIdentifier = 0xABCD});
    const std::vector<ReaderRecord> records = Enumerate();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(+records[0].kind, DRIVER_KIND_MARLOKUSB);
    EXPECT_EQ(+records[0].firstIdentifier, 0x1234);
    EXPECT_EQ(+records[0].secondIdentifier, 0xABCD);
    EXPECT_EQ(+records[0].deviceType, DEVICE_TYPE_EXTERNAL | 0xC011);
    EXPECT_EQ(otherReaders_[0]->Creates(),
              (std::vector<std::u16string>{u"\\KQ\\+ioctl", u"\\KW\\+ioctl", u"\\KZ\\+ioctl", u"\\KQ\\+ioctl",
                                           u"\\KQ07", u"\\KW\\+ioctl", u"\\KZ\\+ioctl"}))
        << "the second handle, of unit 07, in the filling pass only";
}

TEST_F(ReaderEnumTest, TheUsbReaderDriversEdgeAnswers)
{
    // Flags 0xFFFFFFFF: exactly an external reader with no options, and no second handle.
    PlugOtherReader({.kind = sim::OtherReaderKind::EscapeAnswering, .unitNumber = 3, .deviceFlags = 0xFFFFFFFF,
                     .firstIdentifier = 0x1111});
    // Unit 64: counted, but it has no handle of its own to ask for identifiers, so no record.
    PlugOtherReader({.kind = sim::OtherReaderKind::EscapeAnswering, .unitNumber = 64, .deviceFlags = 0xC011});
    // A second handle that does not open: no record either.
    PlugOtherReader({.kind = sim::OtherReaderKind::CurrentUsb, .unitNumber = 9});

    uint32_t count = 0;
    ASSERT_EQ(EnumerateReaders(0x0409, &count, nullptr), QANTORDRVLIB_ERR_SUCCESS);
    EXPECT_EQ(count, 3u);
    std::vector<ReaderRecord> records(count);
    ASSERT_EQ(EnumerateReaders(0x0409, &count, records.data()), QANTORDRVLIB_ERR_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(+records[0].kind, DRIVER_KIND_MARLOKUSB);
    EXPECT_EQ(+records[0].deviceType, DEVICE_TYPE_EXTERNAL);
    EXPECT_EQ(+records[0].options, 0u);
    EXPECT_EQ(+records[0].firstIdentifier, READER_IDENTIFIER_NONE);
    EXPECT_EQ(+records[1].kind, DRIVER_KIND_BRELHON);
    for (const std::u16string& name : otherReaders_[0]->Creates())
        EXPECT_EQ(name.find(u"\\KQ0"), std::u16string::npos) << "no second handle for flags 0xFFFFFFFF";
    const std::vector<std::u16string> creates = otherReaders_[1]->Creates();
    EXPECT_EQ(std::count(creates.begin(), creates.end(), u"\\KQ64"), 0) << "unit 64 has no second handle";
}

TEST_F(ReaderEnumTest, OlderDriversClassifyByTheirOwnBitsAndSettings)
{
    machine::Registry& registry = machine::TheRegistry();
    const std::u16string services = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    for (const char16_t* service : {u"Brelvex", u"brelwix", u"brelhon"})
        registry.CreateKey(services + service + u"\\Parameters");
    registry.SetDword(services + u"Brelvex\\Parameters", u"101", 0x20);
    registry.SetDword(services + u"brelwix\\Parameters", u"101", 0x21);
    registry.SetQword(services + u"brelhon\\Parameters", u"101c", 0x20); // 8 bytes: does not count

    PlugOtherReader({.kind = sim::OtherReaderKind::OlderUsb, .unitNumber = 1, .deviceFlags = 0x1235});
    PlugOtherReader({.kind = sim::OtherReaderKind::OlderUsb, .unitNumber = 2, .deviceFlags = 0x0002});
    PlugOtherReader({.kind = sim::OtherReaderKind::OlderUsb, .unitNumber = 3, .deviceFlags = std::nullopt,
                     .productName = sim::ProductNameBytes("Old One")});
    PlugOtherReader({.kind = sim::OtherReaderKind::PcCard, .unitNumber = 4, .statusWord = 0x55,
                     .deviceFlags = 0x7001, .productName = sim::ProductNameBytes("never asked")});
    PlugOtherReader({.kind = sim::OtherReaderKind::CurrentUsb, .unitNumber = 5, .deviceFlags = 0xFFFFFFFF});

    const std::vector<ReaderRecord> records = Enumerate();
    ASSERT_EQ(records.size(), 5u);
    struct Expected
    {
        uint32_t kind;
        uint8_t unit;
        uint32_t deviceType;
        uint32_t options;
        uint32_t driverVersion;
        const char* name;
    };
    const Expected expected[] = {
        {DRIVER_KIND_BRELHON, 5, DEVICE_TYPE_EXTERNAL, 0, 0x02030001, ""},
        {DRIVER_KIND_BRELVEX, 1, DEVICE_TYPE_PERIPHERAL | 0x1235, 0, 0x02030001, ""},
        {DRIVER_KIND_BRELVEX, 2, DEVICE_TYPE_EXTERNAL | 0x0002, READER_OPTION_SETTING, 0x02030001, ""},
        {DRIVER_KIND_BRELVEX, 3, DEVICE_TYPE_INTERNAL, READER_OPTION_SETTING, 0x02030001, "Old One"},
        {DRIVER_KIND_BRELWIX, 4, DEVICE_TYPE_PC_CARD | 0x7001, READER_OPTION_SETTING, 0, ""},
    };
    for (size_t i = 0; i < records.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(+records[i].kind, expected[i].kind);
        EXPECT_EQ(+records[i].unitNumber, expected[i].unit);
        EXPECT_EQ(+records[i].deviceType, expected[i].deviceType);
        EXPECT_EQ(+records[i].options, expected[i].options);
        EXPECT_EQ(+records[i].driverVersion, expected[i].driverVersion);
        EXPECT_EQ(NameOf(records[i]), expected[i].name);
    }
    EXPECT_EQ(+records[4].statusWord, 0x55);
}

TEST_F(ReaderEnumTest, AReaderThatDoesNotAnswerIsLeftOut)
{
    struct Case
    {
        const char* name;
        sim::OtherReaderRecord record;
        bool listed;
    };
    const Case cases[] = {
        {"current driver without flags", {.kind = sim::OtherReaderKind::CurrentUsb, .deviceFlags = std::nullopt},
         false},
        {"current driver without a unit number",
         {.kind = sim::OtherReaderKind::CurrentUsb, .failingCodes = {IOCTL_RW_GET_UNIT_NUMBER}}, false},
        {"older driver without flags", {.kind = sim::OtherReaderKind::OlderUsb, .deviceFlags = std::nullopt}, true},
        {"older driver without a status word",
         {.kind = sim::OtherReaderKind::OlderUsb, .failingCodes = {0x222450}}, false},
        {"PC-card driver without a unit number", {.kind = sim::OtherReaderKind::PcCard, .failingCodes = {0x22244C}},
         false},
        {"a product name that fails", {.kind = sim::OtherReaderKind::CurrentUsb, .failingCodes = {0x222804}}, true},
    };
    for (const Case& row : cases)
        PlugOtherReader(row.record);
    const std::vector<ReaderRecord> records = Enumerate();
    size_t listed = 0;
    for (const Case& row : cases)
        listed += row.listed ? 1 : 0;
    EXPECT_EQ(records.size(), listed);
    for (const ReaderRecord& record : records)
        EXPECT_EQ(NameOf(record), "");
}

TEST_F(ReaderEnumTest, AReaderUnpluggedBetweenThePassesIsNotWritten)
{
    PlugUsbReader({.unitNumber = 1});
    const size_t middle = PlugUsbReader({.unitNumber = 2});
    PlugOtherReader({.kind = sim::OtherReaderKind::PcCard, .unitNumber = 3});
    uint32_t count = 0;
    ASSERT_EQ(EnumerateReaders(0x0409, &count, nullptr), QANTORDRVLIB_ERR_SUCCESS);
    ASSERT_EQ(count, 3u);

    Unplug(middle);
    std::vector<ReaderRecord> records(count);
    ASSERT_EQ(EnumerateReaders(0x0409, &count, records.data()), QANTORDRVLIB_ERR_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(+records[0].unitNumber, 1);
    EXPECT_EQ(+records[1].kind, DRIVER_KIND_BRELWIX);
    EXPECT_EQ(+records[2].kind, 0u) << "the room left stays as it was";
}

TEST_F(ReaderEnumTest, AReaderPluggedBetweenThePassesFindsNoRoom)
{
    PlugOtherReader({.kind = sim::OtherReaderKind::CurrentUsb, .unitNumber = 1});
    uint32_t count = 0;
    ASSERT_EQ(EnumerateReaders(0x0409, &count, nullptr), QANTORDRVLIB_ERR_SUCCESS);
    ASSERT_EQ(count, 1u);
    PlugUsbReader({.unitNumber = 2});
    ReaderRecord record{};
    ASSERT_EQ(EnumerateReaders(0x0409, &count, &record), QANTORDRVLIB_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(+record.kind, DRIVER_KIND_MARLOKUSB) << "the first reader found takes the one place";
}

TEST_F(ReaderEnumTest, AnInterfaceWithoutADriverVersionIsPassedOver)
{
    const size_t noVersion = PlugOtherReader({.kind = sim::OtherReaderKind::CurrentUsb, .unitNumber = 1});
    const size_t noInstance = PlugOtherReader({.kind = sim::OtherReaderKind::CurrentUsb, .unitNumber = 2});
    const size_t wrongType = PlugOtherReader({.kind = sim::OtherReaderKind::CurrentUsb, .unitNumber = 3});
    PlugOtherReader({.kind = sim::OtherReaderKind::CurrentUsb, .unitNumber = 4});
    PlugUsbReader({.unitNumber = 5});

    machine::Registry& registry = machine::TheRegistry();
    registry.DeleteValue(SoftwareKeyOf(InstancePath(noVersion)), u"DriverVersion");
    registry.DeleteValue(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + InstancePath(noInstance),
                         u"Driver");
    registry.SetDword(SoftwareKeyOf(InstancePath(wrongType)), u"DriverVersion", 0x01000000);

    const std::vector<ReaderRecord> records = Enumerate();
    ASSERT_EQ(records.size(), 2u) << "every reader behind an unreadable interface is still found";
    EXPECT_EQ(+records[0].unitNumber, 5);
    EXPECT_EQ(+records[1].unitNumber, 4);
}

TEST_F(ReaderEnumTest, DriverVersionFollowsTheRegistryChain)
{
    PlugOtherReader({.kind = sim::OtherReaderKind::CurrentUsb}, u"4.5.6.7");
    const std::u16string instance = InstancePath(0);
    std::string path = "\\\\?\\";
    for (char16_t c : instance)
        path += c == u'\\' ? '#' : char(c);
    path += "#{0c729742-85a4-4105-8fcd-579e5f2d821e}";
    uint32_t version = 0;
    EXPECT_EQ(GetInterfaceDriverVersion(path, "{0c729742-85a4-4105-8fcd-579e5f2d821e}", &version), 0);
    EXPECT_EQ(version, 0x04050607u);
    EXPECT_EQ(GetInterfaceDriverVersion(path, "{0770faa2-7892-4947-a1c5-4d8054b22297}", &version), -1)
        << "the interface is not of that class";
}

TEST_F(ReaderEnumTest, NothingAttachedIsSuccessWithNoReaders)
{
    uint32_t count = 99;
    EXPECT_EQ(EnumerateReaders(0x0409, &count, nullptr), QANTORDRVLIB_ERR_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(EnumerateReaders(0x0409, nullptr, nullptr), QANTORDRVLIB_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(RegHostOpenKeyCount(), 0u);
}

TEST_F(ReaderEnumTest, TheProductNameIsAskedInTheSystemLanguage)
{
    PlugOtherReader({.kind = sim::OtherReaderKind::CurrentUsb, .productName = sim::ProductNameBytes("Name")});
    PlugUsbReader({.productName = "Dorvik"});
    const std::vector<ReaderRecord> records = Enumerate(nullptr, 0x0411);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(NameOf(records[0]), "Dorvik") << "the USB reader's own driver takes the language in the upper word";
    EXPECT_EQ(NameOf(records[1]), "Name");
    EXPECT_EQ(RegHostOpenKeyCount(), 0u) << "every key the walk opened is closed";
}

} // namespace

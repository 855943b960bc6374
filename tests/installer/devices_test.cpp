// The detection objects: readers sorted into lists by their type bits, named by their product name or a model
// name, with a capability object for the USB reader driver's readers; the card-type and category tables.
#include "module_resources.h"
#include "reader_machine.h"

#include "installer/card_types.h"
#include "installer/devices.h"
#include "installer/module_text.h"

#include "machine/file_system.h"
#include "machine/os_config.h"

#include <cstring>
#include <string>

namespace
{

using namespace marlokinst;

using DevicesTest = ReaderMachineTest;

// Puts all four driver files in place, so that a reader of whichever kind a test plugs in finds
// its driver and gets an object.
void InstallAllDriverFiles()
{
    for (const char* file : {"brelvex.sys", "brelhon.sys", "marlokusb.sys", "brelwix.sys"})
        sim::InstallDriverFile(file);
}

TEST_F(DevicesTest, ReadersAreSortedByTheirTypeBitsAndNamed)
{
    const ModuleResources resources;
    InstallAllDriverFiles();
    PlugUsbReader({.unitNumber = 1, .deviceFlags = 0xC041, .productName = "Dorvik Port"});   // peripheral
    PlugUsbReader({.unitNumber = 2, .deviceFlags = 0x4000, .productName = ""});              // internal
    PlugOtherReader({.kind = sim::OtherReaderKind::CurrentUsb, .deviceFlags = 0xC011});      // external, KV-T104/P
    PlugOtherReader({.kind = sim::OtherReaderKind::OlderUsb, .deviceFlags = 0x0003});        // external, KV-T102
    PlugOtherReader({.kind = sim::OtherReaderKind::PcCard, .deviceFlags = 0x0001});          // PC card, KV-T109

    Devices devices;
    // The drivers are detected first because DetectDevices gives objects only to readers whose
    // driver was found. Swapping the two calls would leave the lists without these readers.
    ASSERT_EQ(devices.DetectDrivers(), QANTORDRVLIB_ERR_SUCCESS);
    ASSERT_EQ(devices.DetectDevices(), QANTORDRVLIB_ERR_SUCCESS);
    // The five readers plugged in above split into 1 + 1 + 2 + 1, so a reader put in a wrong list,
    // or in two, changes at least one of the four counts.
    EXPECT_EQ(devices.GetDeviceCount(DEVICE_TYPE_PERIPHERAL), 1u);
    EXPECT_EQ(devices.GetDeviceCount(DEVICE_TYPE_INTERNAL), 1u);
    EXPECT_EQ(devices.GetDeviceCount(DEVICE_TYPE_EXTERNAL), 2u);
    EXPECT_EQ(devices.GetDeviceCount(DEVICE_TYPE_PC_CARD), 1u);

    const DeviceInfo* peripheral = devices.GetDevice(DEVICE_TYPE_PERIPHERAL, 0);
    ASSERT_NE(peripheral, nullptr);
    EXPECT_EQ(peripheral->GetDeviceName(), "Dorvik Port");
    EXPECT_EQ(peripheral->Driver().kind, DRIVER_KIND_MARLOKUSB);
    // The capability comes back as a base pointer, and the cast checks the object's real type. A
    // plain null check would also accept some other capability class.
    EXPECT_NE(dynamic_cast<UsbReaderCapability*>(peripheral->Capability()), nullptr);
    EXPECT_EQ(devices.GetDevice(DEVICE_TYPE_INTERNAL, 0)->GetDeviceName(), "unknown")
        << "the USB reader driver's reader without a product name";
    EXPECT_EQ(devices.GetDevice(DEVICE_TYPE_EXTERNAL, 0)->GetDeviceName(), "KV-T104/P");
    // Readers of the other drivers have no capability object, so a caller has to test this pointer
    // before using it.
    EXPECT_EQ(devices.GetDevice(DEVICE_TYPE_EXTERNAL, 0)->Capability(), nullptr);
    // Index 1 is the second external reader plugged in above; the name tells the two entries of
    // the list apart.
    EXPECT_EQ(devices.GetDevice(DEVICE_TYPE_EXTERNAL, 1)->GetDeviceName(), "KV-T102");
    EXPECT_EQ(devices.GetDevice(DEVICE_TYPE_PC_CARD, 0)->GetDeviceName(), "KV-T109");

    // Two external readers have the indexes 0 and 1. Index 2, one past the end, gives null instead
    // of reading outside the list.
    EXPECT_EQ(devices.GetDevice(DEVICE_TYPE_EXTERNAL, 2), nullptr);
    // A type word that matches no list is answered with null here and with a count of 0 below, not
    // with an error.
    EXPECT_EQ(devices.GetDevice(0x30000000, 0), nullptr);
    EXPECT_EQ(devices.GetDeviceCount(0), 0u);

    // Detecting the drivers again empties their map: the objects keep their own copy of their driver's record.
    machine::files::Remove(sim::DriverFilePath("marlokusb.sys"));
    // The pointer taken before this call is still used after it: detecting drivers leaves the
    // device objects alone. The test reads it for the last time before DetectDevices, which builds
    // the lists anew and drops this reader.
    ASSERT_EQ(devices.DetectDrivers(), QANTORDRVLIB_ERR_SUCCESS);
    EXPECT_EQ(peripheral->Driver().kind, DRIVER_KIND_MARLOKUSB);
    ASSERT_EQ(devices.DetectDevices(), QANTORDRVLIB_ERR_SUCCESS);
    EXPECT_EQ(devices.GetDeviceCount(DEVICE_TYPE_PERIPHERAL), 0u)
        << "a reader whose driver file is not in the drivers folder gets no object";
    // Still 2 and not 4: a second detection replaces the lists and does not append to them.
    EXPECT_EQ(devices.GetDeviceCount(DEVICE_TYPE_EXTERNAL), 2u);
}

// Covers detection without any reader and without a preceding DetectDrivers, which is a success
// with empty lists, and then a system version the driver detection refuses.
TEST_F(DevicesTest, NoReaderAndAFailedDriverDetection)
{
    Devices devices;
    EXPECT_EQ(devices.DetectDevices(), QANTORDRVLIB_ERR_SUCCESS);
    EXPECT_EQ(devices.GetDeviceCount(DEVICE_TYPE_EXTERNAL), 0u);
    // Major version 4 is below what the driver detection handles, so the call fails before the
    // question of installed files matters.
    machine::SetWindowsVersion(4, 0, 1381, 6);
    EXPECT_EQ(devices.DetectDrivers(), QANTORDRVLIB_ERR_SYSTEM);
}

// Feeds hand-made records to DeviceInfo::Init, so the naming rules are checked without plugging in
// simulated readers.
TEST(ModelNames, OlderReadersAreNamedByTheirTypeWord)
{
    const ModuleResources resources;
    struct Case
    {
        uint32_t kind;
        // The type bits are in the high part of the word and the model bits in the low 16, so a
        // row joins the two with a bitwise or.
        uint32_t word;
        const char* name;
    };
    // The driver kind decides how the low bits are read: 0x01 is KV-T101 for BRELVEX, KV-T109 for
    // BRELWIX and unknown for MARLOKUSB. For BRELHON bit 14 matters too: 0x11 needs it set, 0x31
    // needs it clear, and 0x41 gives the same name either way.
    const Case cases[] = {
        {DRIVER_KIND_BRELVEX, DEVICE_TYPE_EXTERNAL | 0x01, "KV-T101"},
        {DRIVER_KIND_BRELVEX, DEVICE_TYPE_EXTERNAL | 0x02, "KV-T101"},
        {DRIVER_KIND_BRELVEX, DEVICE_TYPE_EXTERNAL | 0x03, "KV-T102"},
        {DRIVER_KIND_BRELVEX, DEVICE_TYPE_INTERNAL | 0x04, "KV-T103"},
        {DRIVER_KIND_BRELVEX, DEVICE_TYPE_PERIPHERAL | 0x105, "QMV"},
        {DRIVER_KIND_BRELVEX, DEVICE_TYPE_INTERNAL | 0x06, "unknown"},
        {DRIVER_KIND_BRELHON, DEVICE_TYPE_INTERNAL | 0x4011, "KV-T104/P"},
        {DRIVER_KIND_BRELHON, DEVICE_TYPE_EXTERNAL | 0xC012, "KV-T104/S"},
        {DRIVER_KIND_BRELHON, DEVICE_TYPE_INTERNAL | 0x0011, "unknown"}, // bit 14 clear
        {DRIVER_KIND_BRELHON, DEVICE_TYPE_INTERNAL | 0x0031, "KV-T105"},
        {DRIVER_KIND_BRELHON, DEVICE_TYPE_INTERNAL | 0x0032, "KV-T106"},
        {DRIVER_KIND_BRELHON, DEVICE_TYPE_INTERNAL | 0x0033, "KV-T107"},
        {DRIVER_KIND_BRELHON, DEVICE_TYPE_INTERNAL | 0x0034, "KV-T108"},
        {DRIVER_KIND_BRELHON, DEVICE_TYPE_INTERNAL | 0x4031, "unknown"}, // bit 14 set
        {DRIVER_KIND_BRELHON, DEVICE_TYPE_INTERNAL | 0x0041, "KV-T105/UC"},
        {DRIVER_KIND_BRELHON, DEVICE_TYPE_EXTERNAL | 0xC041, "KV-T105/UC"},
        {DRIVER_KIND_BRELHON, DEVICE_TYPE_INTERNAL | 0x10041, "KV-T105/UC"}, // only the low 16 bits count
        {DRIVER_KIND_BRELWIX, DEVICE_TYPE_PC_CARD | 0x01, "KV-T109"},
        {DRIVER_KIND_BRELWIX, DEVICE_TYPE_PC_CARD | 0x02, "unknown"},
        {DRIVER_KIND_MARLOKUSB, DEVICE_TYPE_EXTERNAL | 0x01, "unknown"},
    };
    for (const Case& row : cases)
    {
        // Value-initialised, so the product name is empty and GetDeviceName has to fall back on
        // the model name.
        ReaderRecord record{};
        record.kind = row.kind;
        record.deviceType = row.word;
        DeviceInfo device;
        device.Init(DriverRecord{row.kind, DRIVER_FLAG_FOUND, 0}, record);
        EXPECT_EQ(device.GetDeviceName(), row.name) << row.kind << " " << std::hex << row.word;
    }
    ReaderRecord named{};
    named.kind = DRIVER_KIND_BRELVEX;
    // The table above names this model value KV-T101 for the same kind, so the name "Given" can
    // come from nowhere but the record's product name.
    named.deviceType = 0x01;
    // Six bytes are the five letters and their terminating null.
    std::memcpy(named.productName, "Given", 6);
    DeviceInfo device;
    device.Init(DriverRecord{}, named);
    EXPECT_EQ(device.GetDeviceName(), "Given") << "a product name wins over the model";
}

// The name fields are fixed arrays, and strnlen stops at their end even when a name fills the
// array and leaves no terminator. Taking the array by reference keeps its size in the type, so a
// bare pointer does not compile here.
std::string Name(const char (&text)[CARD_NAME_BYTES])
{
    return std::string(text, strnlen(text, CARD_NAME_BYTES));
}

TEST(CardTypes, TheFirstRowOfACodeWinsAndAnUnknownCodeHasEmptyNames)
{
    // Both rows are reused by the lookups below. The empty names expected for 0x107 therefore also
    // show that a lookup overwrites what the previous one left.
    CardTypeRow type{};
    CardCategoryRow category{};
    ASSERT_TRUE(GetCardTypeName(0xCB, &type, &category));
    EXPECT_EQ(Name(type.name), "PicoPass 32KS(8x2+16)") << "0xCB stands twice: the first row answers";
    EXPECT_EQ(Name(category.name), "PicoPass");
    // Counts the rows directly, because a lookup stops at the first match and could not show that
    // the second row exists. The order of the rows matters for the same reason.
    size_t rowsOfCb = 0;
    for (size_t i = 0; i < kCardTypeCount; ++i)
        rowsOfCb += kCardTypes[i].code == 0xCB ? 1 : 0;
    EXPECT_EQ(rowsOfCb, 2u) << "the table keeps its second 0xCB row";

    // The low byte 0x07 has no row, yet the call returns true and hands out the end row. Callers
    // recognise an unknown card by the end code or the empty name, not by the return value.
    ASSERT_TRUE(GetCardTypeName(0x107, &type, &category));
    EXPECT_EQ(type.code, CARD_TABLE_END);
    EXPECT_EQ(Name(type.name), "");
    EXPECT_EQ(Name(category.name), "");
    ASSERT_TRUE(GetCardTypeName(0x1A1, &type, &category)) << "the low byte of the code counts";
    EXPECT_EQ(Name(type.name), "Mifare DesFire");
    EXPECT_EQ(Name(category.name), "ISO/IEC 14443-4A");
    ASSERT_TRUE(GetCardTypeName(0xCE, &type, &category));
    // The trailing blank belongs to the name in the table.
    EXPECT_EQ(Name(type.name), "PicoPass 32KS(8x2+8x2) ");
    ASSERT_TRUE(GetCardTypeName(0xF1, &type, &category));
    EXPECT_EQ(Name(category.name), "ISO/IEC 18092");
    // An unknown code alone would still return true, so the false comes from the null category
    // pointer.
    EXPECT_FALSE(GetCardTypeName(0x01, &type, nullptr));
    // The counts include the closing end row, so the last real row is at count - 2.
    EXPECT_EQ(kCardTypes[kCardTypeCount - 1].code, CARD_TABLE_END);
    EXPECT_EQ(kCardCategories[kCardCategoryCount - 1].code, CARD_TABLE_END);
}

TEST(UsbReaderCapability, BitRatesCardNamesAndData)
{
    UsbReaderCapability capability;
    EXPECT_TRUE(capability.GetBitRates().empty());
    EXPECT_EQ(capability.GetBitRateText(), "PCD->PICC : 0, PICC->PCD : 0");
    EXPECT_EQ(capability.GetCardTypeName(), "") << "card type 255 at first: none";

    // The arguments are codes, not rates: 2 stands for 212, and 9 stands for no rate. GetBitRates
    // leaves an unknown rate out, so with one entry its position does not tell the direction; the
    // text keeps both directions and shows 0.
    capability.SetBitRates(2, 9);
    EXPECT_EQ(capability.GetBitRates(), (std::vector<uint32_t>{212}));
    EXPECT_EQ(capability.GetBitRateText(), "PCD->PICC : 212, PICC->PCD : 0");
    capability.SetBitRates(4, 1);
    // The new pair replaces the old one, with the PCD->PICC rate first.
    EXPECT_EQ(capability.GetBitRates(), (std::vector<uint32_t>{848, 106}));
    EXPECT_EQ(capability.GetBitRateText(), "PCD->PICC : 848, PICC->PCD : 106");

    capability.SetCardType(0xCB);
    EXPECT_EQ(capability.GetCardTypeName(), "PicoPass 32KS(8x2+16)");
    EXPECT_EQ(capability.GetCardCategoryName(), "PicoPass");
    // Setting an unknown code after a known one clears both names, so the names of the previous
    // card do not linger.
    capability.SetCardType(0x07);
    EXPECT_EQ(capability.GetCardTypeName(), "");
    EXPECT_EQ(capability.GetCardCategoryName(), "");

    const uint8_t data[] = {0x00, 0x0A, 0xFF, 0x10};
    capability.SetData(data, sizeof data);
    // The bytes turn into "0", "a", "ff" and "10", joined without separators. The text cannot be
    // split back into bytes, and its length does not give their number.
    EXPECT_EQ(capability.GetDataHex(), "0aff10") << "each byte without its leading zero";
    // Null with length 0 is the way to clear the data.
    capability.SetData(nullptr, 0);
    EXPECT_EQ(capability.GetDataHex(), "");
}

} // namespace

// The proximity device's settings as prepare hardware reads them, the matching-off setting with its fall-back into
// the device key, and the interface an application finds, or does not.
#include "proximity_test_support.h"
#include "usb_stack_fixture.h"

#include "core/config.h"
#include "core/device_mutex.h"
#include "proximity/nfp.h"

#include "machine/os_config.h"
#include "sim/app/proximity_app.h"

#include <optional>

namespace
{

const std::u16string kParameters = machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters";

class ProximitySettingsTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        machine::SetWindowsVersion(10, 0, 19041, 0);
    }

    static void Set(std::u16string_view key, std::u16string_view name, std::optional<uint32_t> value)
    {
        machine::Registry& registry = machine::TheRegistry();
        registry.CreateKey(key);
        if (value) {
            ASSERT_TRUE(registry.SetDword(key, name, *value));
        }
        else
            registry.DeleteValue(key, name);
    }

    PDEVICE_CONTEXT Start(uint32_t deviceFlags)
    {
        sim::UsbReaderConfig config;
        config.deviceFlags = deviceFlags;
        reader_ = std::make_unique<sim::UsbReader>(config);
        return PlugAndStart();
    }
};

TEST_F(ProximitySettingsTest, EachValueIsRead)
{
    constexpr uint32_t kFirst = 0xC000;  // both reader-kind bits: the first name of each pair
    constexpr uint32_t kSecond = 0x8000; // the second
    const std::u16string device = machine::pnp::HardwareKeyPath(kReaderInstance);
    struct Case
    {
        const char* name;
        uint32_t flags = kSecond;
        std::optional<uint32_t> v1150, v1151, v1120, v1121, v1134, v990, v991;
        std::optional<std::u16string> v1144;
        bool suspended = false;
        uint32_t written1160 = 0, written1161 = 0; // the kept bit, written back
        uint32_t matchingOff = 0;
        uint32_t deviceKey1134 = 0; // afterwards
        std::u16string apduType = u"Microsoft/NFC";
        uint32_t features990 = 0, features991 = 0;
    };
    const Case cases[] = {
        {.name = "nothing set"},
        {.name = "1151 with bit 0x20 suspends the second kind", .v1151 = 0x21, .suspended = true,
         .written1161 = 0x20},
        {.name = "1150 is the first kind's", .flags = kFirst, .v1150 = 0x21, .v1151 = 0, .suspended = true,
         .written1160 = 0x20},
        {.name = "other bits are not kept", .v1151 = 0xFFDF},
        {.name = "1121 seeds the device key", .v1121 = 0x21, .matchingOff = 0x20, .deviceKey1134 = 0x20},
        {.name = "1120 is the first kind's", .flags = kFirst, .v1120 = 0x20, .v1121 = 0, .matchingOff = 0x20,
         .deviceKey1134 = 0x20},
        {.name = "the device key wins", .v1121 = 0x20, .v1134 = 0x10, .deviceKey1134 = 0x10},
        {.name = "an APDU type", .v1144 = u"Vendor/Exchange", .apduType = u"Vendor/Exchange"},
        {.name = "one character and its terminator", .v1144 = u"A", .apduType = u"A"},
        {.name = "an empty string takes the default", .v1144 = u""},
        {.name = "the feature words", .v990 = 0x10000123, .v991 = 0xC0000000, .features990 = 0x10000123,
         .features991 = 0xC0000000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : {std::pair{u"1150", c.v1150}, {u"1151", c.v1151}, {u"1120", c.v1120},
                                          {u"1121", c.v1121}, {u"990", c.v990}, {u"991", c.v991},
                                          {u"1160", std::optional<uint32_t>(0xEE)},
                                          {u"1161", std::optional<uint32_t>(0xEE)}})
            Set(kParameters, name, value);
        Set(device, u"1134", c.v1134);
        machine::Registry& registry = machine::TheRegistry();
        if (c.v1144)
            registry.SetString(kParameters, u"1144", *c.v1144);
        else
            registry.DeleteValue(kParameters, u"1144");

        PDEVICE_CONTEXT context = Start(c.flags);
        ASSERT_NE(context, nullptr) << report_.Describe();
        EXPECT_EQ(context->proximity.proximityOff, c.suspended ? 1 : 0);
        EXPECT_EQ(registry.GetDword(kParameters, u"1160"), c.flags == kFirst ? c.written1160 : 0xEE);
        EXPECT_EQ(registry.GetDword(kParameters, u"1161"), c.flags == kFirst ? 0xEE : c.written1161);
        EXPECT_EQ(context->proximity.radioOffSetting, c.matchingOff);
        EXPECT_EQ(registry.GetDword(device, u"1134"), c.deviceKey1134);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(context->proximity.nfpApduType)), c.apduType);
        EXPECT_EQ(context->proximity.nfpApduTypeBytes, (c.apduType.size() + 1) * 2);
        EXPECT_EQ(context->proximity.p2pSettings, c.features990);
        EXPECT_EQ(context->proximity.proximityFeatures, c.features991);
        EXPECT_EQ(app::nfp::FindDevices().size(), c.suspended ? 0u : 1u) << "no interface while suspended";
        if (!c.suspended)
        {
            // The APDU exchange type is a file name.
            void* apdu = app::nfp::OpenPublication(app::nfp::FindDevices()[0], c.apduType).handle;
            EXPECT_NE(apdu, nullptr);
            if (apdu != nullptr)
                app::Close(apdu);
        }
        const machine::pnp::Report report = machine::pnp::RemoveDevice(device_);
        EXPECT_TRUE(report.ok()) << report.Describe();
        device_ = nullptr;
    }
}

TEST_F(ProximitySettingsTest, MatchingOffFollowsTheDeviceKey)
{
    PDEVICE_CONTEXT context = Start(0);
    ASSERT_NE(context, nullptr);
    PDEVICE_OBJECT pdo = context->physicalDevice;
    void* subscription = app::nfp::OpenSubscription(app::nfp::FindDevices()[0], u"NDEF").handle;
    ASSERT_NE(subscription, nullptr);
    EXPECT_TRUE(context->proximity.anyEntryEnabled);
    Set(machine::pnp::HardwareKeyPath(kReaderInstance), u"1134", 0x20);
    ULONG value = 0;
    EXPECT_EQ(CFG_ReadDeviceKeyDword(pdo, nullptr, u"1134", &value), STATUS_SUCCESS); // goes on: the subscription is closed below
    EXPECT_EQ(NFP_ReadDisableSetting(context), STATUS_SUCCESS);
    EXPECT_EQ(context->proximity.radioOffSetting, 0x20u);
    EXPECT_FALSE(context->proximity.anyEntryEnabled) << "the change updated the state: nothing is matched";
    Set(machine::pnp::HardwareKeyPath(kReaderInstance), u"1134", 0);
    EXPECT_EQ(NFP_ReadDisableSetting(context), STATUS_SUCCESS);
    EXPECT_TRUE(context->proximity.anyEntryEnabled);
    app::Close(subscription);
}

TEST_F(ProximitySettingsTest, OlderSystemsHaveNoProximityDevice)
{
    machine::SetWindowsVersion(6, 1, 7601, 1);
    Set(kParameters, u"1121", 0x20);
    Set(kParameters, u"991", 5);
    PDEVICE_CONTEXT context = Start(0);
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(app::nfp::FindDevices().empty());
    EXPECT_EQ(context->proximity.radioOffSetting, 0u);
    EXPECT_EQ(context->proximity.proximityFeatures, 5u) << "the feature words are read all the same";
    EXPECT_EQ(context->proximity.proximitySettings, 0xFFFFFFFFu) << "so proximity counts as suspended";
}

TEST_F(ProximitySettingsTest, TheInterfaceIsRegisteredOnceAndDisabledAtRemoval)
{
    PDEVICE_CONTEXT context = Start(0);
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(context->proximity.interfaceRegistered);
    const std::vector<std::u16string> found = app::nfp::FindDevices();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(NFP_RegisterInterface(context), STATUS_SUCCESS) << "registered already: nothing to do";
    void* handle = app::nfp::OpenDevice(found[0]).handle;
    ASSERT_NE(handle, nullptr) << "an application opens what SetupDi found";
    app::Close(handle);
    EXPECT_EQ(NFP_DisableInterface(context), STATUS_SUCCESS);
    EXPECT_FALSE(context->proximity.interfaceRegistered);
    EXPECT_TRUE(app::nfp::FindDevices().empty());
    EXPECT_EQ(NFP_DisableInterface(context), STATUS_SUCCESS);
    EXPECT_EQ(NFP_RegisterInterface(context), STATUS_SUCCESS);
    EXPECT_EQ(app::nfp::FindDevices(), found);
}

TEST_F(ProximitySettingsTest, ALinkNameTooLongLeavesTheInterfaceOff)
{
    PDEVICE_CONTEXT context = PlugAndStartAt(u"USB\\VID_0A5C&PID_5800\\" + std::u16string(220, u'7'));
    ASSERT_NE(context, nullptr) << report_.Describe();
    EXPECT_FALSE(context->proximity.interfaceRegistered);
    EXPECT_EQ(NFP_RegisterInterface(context), STATUS_BUFFER_OVERFLOW);
    EXPECT_TRUE(app::nfp::FindDevices().empty());
    EXPECT_EQ(NFP_DisableInterface(context), STATUS_SUCCESS);
}

} // namespace

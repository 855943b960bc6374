// What the driver core calls of the VOSK peer link: the link's registry settings.
#include "service_registry_fixture.h"

#include "proximity/proximity.h"
#include "vosk/vosk.h"

#include <optional>

namespace
{

using LinkSettingsTest = ServiceRegistryTest;

TEST_F(LinkSettingsTest, SpeedByReaderKind)
{
    struct Case
    {
        std::optional<uint32_t> first, second;
        ULONG firstKind, secondKind;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 1, 1},
        {2, std::nullopt, 2, 1},
        {std::nullopt, 2, 1, 2},
        {1, 2, 1, 2},
        {3, 0xFFFFFFFF, 1, 1},
        {0, 0, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "VoskSpeed0 " << c.first.value_or(~0u) << " VoskSpeed1 "
                                        << c.second.value_or(~0u));
        Set(u"VoskSpeed0", c.first);
        Set(u"VoskSpeed1", c.second);
        EXPECT_EQ(VOSK_ReadSpeedSetting(NewDevice(kFirstKind).get()), c.firstKind);
        EXPECT_EQ(VOSK_ReadSpeedSetting(NewDevice(kSecondKind).get()), c.secondKind);
        EXPECT_EQ(VOSK_ReadSpeedSetting(NewDevice(0x4000).get()), c.secondKind);
    }
}

TEST_F(LinkSettingsTest, OptionFlagAndFeatureWords)
{
    Set(u"1180", 0x20);
    Set(u"1181", 0xDF);
    auto first = NewDevice(kFirstKind);
    auto second = NewDevice(kSecondKind);
    second->proximity.voskOff = 1;
    EXPECT_EQ(VOSK_ReadOptionFlag(first.get()), STATUS_SUCCESS);
    EXPECT_EQ(VOSK_ReadOptionFlag(second.get()), STATUS_SUCCESS);
    EXPECT_EQ(first->proximity.voskOff, 1);
    EXPECT_EQ(second->proximity.voskOff, 0);
    Set(u"1180", std::nullopt);
    EXPECT_EQ(VOSK_ReadOptionFlag(first.get()), STATUS_SUCCESS);
    EXPECT_EQ(first->proximity.voskOff, 0);

    Set(u"990", 0xC0000064);
    first->proximity.proximityFeatures = 5;
    NFP_ReadFeatureFlags(first.get());
    EXPECT_EQ(first->proximity.p2pSettings, 0xC0000064u);
    EXPECT_EQ(first->proximity.proximityFeatures, 0u);
}

} // namespace

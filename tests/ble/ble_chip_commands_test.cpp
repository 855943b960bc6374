// The chip commands: each command's payload and the answers it takes, as a table against a scripted reader; the
// configuration lists and the access-key lookup; the start-up settings against the simulated reader's chip.
#include "ble_fixture.h"
#include "fake_raw_device.h"

#include "ble/chip_channel.h"
#include "ble/raw_device.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

const std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kBlock128[128] = {0xAB};

struct CommandCase
{
    const char* name;
    std::function<ChipStatus(ChipChannel&)> run;
    Bytes sent;
    Bytes answer; // empty: the reader stays silent
    ChipStatus status = ChipOk;
};

Bytes Head(uint8_t code, Bytes rest = {})
{
    rest.insert(rest.begin(), {0xD7, uint8_t(code + 1)});
    return rest;
}

TEST_F(BleTest, EachChipCommandSendsItsPayloadAndChecksItsAnswer)
{
    uint16_t version = 0;
    std::array<uint8_t, 2> second{};
    std::array<uint8_t, 32> info{};
    std::array<uint8_t, 8> status{};
    ChipConfigList listA, listB;
    uint16_t a = 0, b = 0, c = 0;
    uint8_t result = 0;
    Bytes maintenance = {0xD6, 0x10, 0x34, 0x12, 0x78, 0x56};
    maintenance.insert(maintenance.end(), std::begin(kBlock128), std::end(kBlock128));
    Bytes readConfig = {0xD6, 0x32};
    readConfig.insert(readConfig.end(), kKey.begin(), kKey.end());
    Bytes writeConfig = {0xD6, 0x30};
    writeConfig.insert(writeConfig.end(), kKey.begin(), kKey.end());
    writeConfig.insert(writeConfig.end(), {0x01, 0x1A, 0xC0, 0x40, 0x00});
    ChipConfigList one;
    UpsertConfigEntry(&one, {0x1A, 0xC0, 0x40});

    const CommandCase cases[] = {
        {"bit rates", [](ChipChannel& ch) { return ch.SetBitRate(1, 2, 500); }, {0xD6, 0x00, 0x01, 0x01, 0x01, 0x02},
         Head(0x00, {0x00})},
        {"bit rates, chip time-out", [](ChipChannel& ch) { return ch.SetBitRate(1, 1, 500); },
         {0xD6, 0x00, 0x01, 0x01, 0x01, 0x01}, Head(0x00, {0x03}), ChipTimeout},
        {"bit rates, status 9", [](ChipChannel& ch) { return ch.SetBitRate(1, 1, 500); },
         {0xD6, 0x00, 0x01, 0x01, 0x01, 0x01}, Head(0x00, {0x09}), ChipStatusNine},
        {"bit rates, other status", [](ChipChannel& ch) { return ch.SetBitRate(1, 1, 500); },
         {0xD6, 0x00, 0x01, 0x01, 0x01, 0x01}, Head(0x00, {0x01}), ChipFailure},
        {"bit rates, answer too long", [](ChipChannel& ch) { return ch.SetBitRate(1, 1, 500); },
         {0xD6, 0x00, 0x01, 0x01, 0x01, 0x01}, Head(0x00, {0x00, 0x00}), ChipBadAnswer},
        {"protocol", [](ChipChannel& ch) { return ch.SetProtocol(kChipStartupProtocol, 500); },
         {0xD6, 0x02, 0x0E, 0x00, 0x0F, 0x05, 0x10, 0xFF}, Head(0x02, {0x00})},
        {"RF off", [](ChipChannel& ch) { return ch.RfOff(500); }, {0xD6, 0x06, 0x00}, Head(0x06, {0x00})},
        {"RF off, wrong code", [](ChipChannel& ch) { return ch.RfOff(500); }, {0xD6, 0x06, 0x00},
         {0xD7, 0x09, 0x00}, ChipBadAnswer},
        {"maintenance", [](ChipChannel& ch) { return ch.Maintenance(kBlock128, 0x1234, 0x5678, 500); }, maintenance,
         Head(0x10, {0x34, 0x12, 0x01})},
        {"maintenance refused", [](ChipChannel& ch) { return ch.Maintenance(kBlock128, 0x1234, 0x5678, 500); },
         maintenance, Head(0x10, {0x34, 0x12, 48}), ChipListTooLong},
        {"maintenance failed", [](ChipChannel& ch) { return ch.Maintenance(kBlock128, 0x1234, 0x5678, 500); },
         maintenance, Head(0x10, {0x34, 0x12, 2}), ChipFailure},
        {"maintenance, other echo", [](ChipChannel& ch) { return ch.Maintenance(kBlock128, 0x1234, 0x5678, 500); },
         maintenance, Head(0x10, {0x35, 0x12, 0x00}), ChipBadAnswer},
        {"reset", [](ChipChannel& ch) { return ch.Reset(500); }, {0xD6, 0x12, 0x00, 0x00, 0x01}, Head(0x12)},
        {"link parameters", [](ChipChannel& ch) { return ch.SetLinkParameters({6, 12, 0, 960}, 500); },
         {0xD6, 0x1C, 0x06, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xC0, 0x03}, Head(0x1C, {0x00})},
        {"link parameters, reader time-out", [](ChipChannel& ch) { return ch.SetLinkParameters({6, 12, 0, 960}, 500); },
         {0xD6, 0x1C, 0x06, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xC0, 0x03}, Head(0x1C, {0x03}), ChipTimeout},
        {"version", [&](ChipChannel& ch) { return ch.GetFirmwareVersion(&version, 500); }, {0xD6, 0x20},
         Head(0x20, {0x34, 0x12})},
        {"version by selector", [&](ChipChannel& ch) { return ch.GetFirmwareVersion(0x60, &version, 500); },
         {0xD6, 0x20, 0x60}, Head(0x20, {0x06, 0x00})},
        {"version, short", [&](ChipChannel& ch) { return ch.GetFirmwareVersion(&version, 500); }, {0xD6, 0x20},
         Head(0x20, {0x34}), ChipBadAnswer},
        {"second version", [&](ChipChannel& ch) { return ch.GetSecondVersion(&second, 500); }, {0xD6, 0x22},
         Head(0x22, {0x01, 0x02})},
        {"information block", [&](ChipChannel& ch) { return ch.ReadInfoBlock(&info, 500); }, {0xD6, 0x24},
         Head(0x24, Bytes(32, 0x44))},
        {"information block, short", [&](ChipChannel& ch) { return ch.ReadInfoBlock(&info, 500); }, {0xD6, 0x24},
         Head(0x24, Bytes(31, 0x44)), ChipBadAnswer},
        {"status block", [&](ChipChannel& ch) { return ch.GetStatus(&status); }, {0xD6, 0x28},
         Head(0x28, Bytes(8, 0x0F))},
        {"write lists", [&](ChipChannel& ch) { return ch.WriteConfig(kKey, one, ChipConfigList{}, 500); }, writeConfig,
         Head(0x30, {0x00})},
        {"read lists", [&](ChipChannel& ch) { return ch.ReadConfig(kKey, &listA, &listB, 500); }, readConfig,
         Head(0x32, {0x00, 0x01, 0x1A, 0xC0, 0x40, 0x00})},
        {"read lists, refused", [&](ChipChannel& ch) { return ch.ReadConfig(kKey, &listA, &listB, 500); }, readConfig,
         Head(0x32, {0x01}), ChipFailure},
        {"read lists, list A past its count", [&](ChipChannel& ch) { return ch.ReadConfig(kKey, &listA, &listB, 500); },
         readConfig, Head(0x32, {0x00, 0x02, 0x1A, 0xC0, 0x40, 0x00}), ChipBadAnswer},
        {"read lists, 17 entries", [&](ChipChannel& ch) { return ch.ReadConfig(kKey, &listA, &listB, 500); },
         readConfig, Head(0x32, {0x00, 17, 0x00}), ChipListTooLong},
        {"link parameters read", [&](ChipChannel& ch) { return ch.GetLinkParameters(&a, nullptr, &c, 500); },
         {0xD6, 0x52}, Head(0x52, {0x00, 0x0C, 0x00, 0x00, 0x00, 0xC0, 0x03})},
        {"link parameters read, status", [&](ChipChannel& ch) { return ch.GetLinkParameters(&a, &b, &c, 500); },
         {0xD6, 0x52}, Head(0x52, {0x09, 0x0C, 0x00, 0x00, 0x00, 0xC0, 0x03}), ChipStatusNine},
        {"link self-test", [&](ChipChannel& ch) { return ch.Diagnose(&result, 500); }, {0xD6, 0xF0, 0x0A},
         Head(0xF0, {0x0A, 0xFF})},
        {"link self-test, result 0", [&](ChipChannel& ch) { return ch.Diagnose(&result, 500); }, {0xD6, 0xF0, 0x0A},
         Head(0xF0, {0x0A, 0x00}), ChipBadAnswer},
        {"link self-test, result 4", [&](ChipChannel& ch) { return ch.Diagnose(&result, 500); }, {0xD6, 0xF0, 0x0A},
         Head(0xF0, {0x0A, 0x04}), ChipBadAnswer},
        {"silent reader", [&](ChipChannel& ch) { return ch.GetFirmwareVersion(&version, 200); }, {0xD6, 0x20}, {},
         ChipTimeout},
    };
    for (const CommandCase& row : cases)
    {
        FakeRawDevice device;
        ChipChannel channel;
        channel.SetUp(&device);
        device.Respond([&](const Bytes&) { return row.answer.empty() ? std::vector<Bytes>{} : AckAndAnswer(row.answer); });
        EXPECT_EQ(row.run(channel), row.status) << row.name;
        ASSERT_FALSE(device.Payloads().empty()) << row.name;
        EXPECT_EQ(device.Payloads().front(), row.sent) << row.name;
    }
}

TEST_F(BleTest, ChipCommandOutputsAndArgumentsRefusedBeforeAnythingIsSent)
{
    FakeRawDevice device;
    ChipChannel channel;
    channel.SetUp(&device);
    // The bit-rate codes go into the channel's state word.
    device.Respond([](const Bytes& payload) { return AckAndAnswer(Head(payload[1], {0x00})); });
    ASSERT_EQ(channel.SetBitRate(1, 1, 500), ChipOk);
    EXPECT_EQ(channel.stateWord, (1u << 12) | (1u << 17) | (1u << 22) | (1u << 27));
    channel.stateWord = 0;
    ASSERT_EQ(channel.SetBitRate(2, 2, 500), ChipOk);
    EXPECT_EQ(channel.stateWord, (1u << 12) | (1u << 18) | (1u << 22) | (1u << 28));

    device.Respond([](const Bytes&) { return AckAndAnswer(Head(0x22, {0x01, 0x02})); });
    std::array<uint8_t, 2> second{};
    ASSERT_EQ(channel.GetSecondVersion(&second, 500), ChipOk);
    EXPECT_EQ(second, (std::array<uint8_t, 2>{0x02, 0x01}));
    device.Respond([](const Bytes&) { return AckAndAnswer(Head(0x52, {0x00, 0x0C, 0x00, 0x01, 0x00, 0xC0, 0x03})); });
    uint16_t first = 0, third = 0;
    ASSERT_EQ(channel.GetLinkParameters(&first, nullptr, &third, 500), ChipOk);
    EXPECT_EQ(first, 12);
    EXPECT_EQ(third, 960);

    const size_t sent = device.Payloads().size();
    ChipConfigList tooMany;
    tooMany.count = 17;
    EXPECT_EQ(channel.SetBitRate(0, 1, 500), ChipBadArgument);
    EXPECT_EQ(channel.SetBitRate(1, 11, 500), ChipBadArgument);
    EXPECT_EQ(channel.WriteConfig(kKey, tooMany, ChipConfigList{}, 500), ChipBadArgument);
    EXPECT_EQ(channel.GetLinkParameters(nullptr, nullptr, nullptr, 500), ChipBadArgument);
    EXPECT_EQ(channel.Maintenance(nullptr, 0, 0, 500), ChipBadArgument);
    EXPECT_EQ(device.Payloads().size(), sent);
}

TEST_F(BleTest, ReadingListsTakesSixteenEntriesEachAndTheUpsertReportsWhatItDid)
{
    FakeRawDevice device;
    ChipChannel channel;
    channel.SetUp(&device);
    Bytes full = {0xD7, 0x33, 0x00, 16};
    for (int i = 0; i < 16; ++i)
        full.insert(full.end(), {uint8_t(i), 0x00, uint8_t(i)});
    full.push_back(16);
    for (int i = 0; i < 16; ++i)
        full.insert(full.end(), {uint8_t(i), 0x01, uint8_t(i)});
    ASSERT_EQ(full.size(), 101u);
    device.Respond([&](const Bytes&) { return AckAndAnswer(full); });
    ChipConfigList listA, listB;
    ASSERT_EQ(channel.ReadConfig(kKey, &listA, &listB, 500), ChipOk);
    EXPECT_EQ(listA.count, 16);
    EXPECT_EQ(listB.entries[15], (std::array<uint8_t, 3>{15, 0x01, 15}));

    struct Upsert
    {
        const char* name;
        ChipConfigList* list;
        std::array<uint8_t, 3> entry;
        ChipStatus status;
    };
    ChipConfigList some;
    UpsertConfigEntry(&some, {0x1A, 0xC0, 0x40});
    const Upsert upserts[] = {
        {"same value", &some, {0x1A, 0xC0, 0x40}, ChipAlreadySet},
        {"new value", &some, {0x1A, 0xC0, 0x41}, ChipOk},
        {"appended", &some, {0x1B, 0xC0, 0x40}, ChipOk},
        {"full", &listB, {0x1A, 0xC0, 0x40}, ChipAnswerTooLong},
        {"no list", nullptr, {0x1A, 0xC0, 0x40}, ChipBadArgument},
    };
    for (const Upsert& u : upserts)
        EXPECT_EQ(UpsertConfigEntry(u.list, u.entry), u.status) << u.name;
    EXPECT_EQ(some.count, 2);
    EXPECT_EQ(some.entries[0][2], 0x41);
}

// The simulated reader's chip, told which key its configuration commands take.
class StartupSettingsTest : public LinkedChipTest
{
  protected:
    void SetUp() override
    {
        LinkedChipTest::SetUp();
        reader_->Chip().ClearRecord();
    }
    std::vector<uint8_t> Codes()
    {
        std::vector<uint8_t> codes;
        for (const auto& command : reader_->Chip().ReceivedCommands())
            codes.push_back(command.code);
        return codes;
    }
};

TEST_F(StartupSettingsTest, TheReadersKeyFindsItsListsAndTheEntryIsWrittenOnlyWhenItChanges)
{
    ChipAccessKeyTable keys = ProvisionedAccessKeys();
    // The simulated reader is the second row's model and version.
    reader_->Chip().SetRegisterAccessValue(keys[1].key);
    std::array<uint8_t, 16> key{};
    ASSERT_EQ(channel_.FindConfigKey(keys, &key, 1000), ChipOk);
    EXPECT_EQ(key, keys[1].key);

    reader_->Chip().ClearRecord();
    ASSERT_EQ(channel_.ApplyStartupSettings(keys, 1000), ChipOk);
    EXPECT_EQ(Codes(), (std::vector<uint8_t>{0x00, 0x24, 0x22, 0x32, 0x30, 0x02}));
    const sim::ChipRegisterRecord record = reader_->Chip().RegisterRecord();
    ASSERT_EQ(record.second.size(), 1u);
    EXPECT_EQ(record.second[0], (sim::ChipRegisterEntry{0x1A, 0xC0, 0x40}));
    EXPECT_EQ(reader_->Chip().RfSettings(), (sim::ChipRfSettings{1, 1, 1, 1}));
    EXPECT_EQ(reader_->Chip().ProtocolItems().at(0x0F), 0x05);

    // Set already: no write the second time.
    reader_->Chip().ClearRecord();
    ASSERT_EQ(channel_.ApplyStartupSettings(keys, 1000), ChipOk);
    EXPECT_EQ(Codes(), (std::vector<uint8_t>{0x00, 0x24, 0x22, 0x32, 0x02}));
}

TEST_F(StartupSettingsTest, ANoMatchingKeyOrARefusedOneLeavesTheListsAloneAndTheStartUpGoesOn)
{
    ChipAccessKeyTable keys = ProvisionedAccessKeys();
    // A model the table knows, in a version it does not: no key, no configuration command.
    keys[1].version = {0x09, 0x09};
    std::array<uint8_t, 16> key{};
    EXPECT_EQ(channel_.FindConfigKey(keys, &key, 1000), ChipNoMatch);
    reader_->Chip().ClearRecord();
    ASSERT_EQ(channel_.ApplyStartupSettings(keys, 1000), ChipOk);
    EXPECT_EQ(Codes(), (std::vector<uint8_t>{0x00, 0x24, 0x22, 0x02}));

    // Rows without their provisioned keys match no reader.
    EXPECT_EQ(channel_.FindConfigKey(ChipAccessKeyRows(), &key, 1000), ChipNoMatch);
    reader_->Chip().ClearRecord();
    ASSERT_EQ(channel_.ApplyStartupSettings(ChipAccessKeyRows(), 1000), ChipOk);
    EXPECT_EQ(Codes(), (std::vector<uint8_t>{0x00, 0x24, 0x02}));

    // The right row, but the chip takes another key: the read is refused and nothing is written.
    reader_->Chip().SetRegisterAccessValue(std::array<uint8_t, 16>{0xEE});
    reader_->Chip().ClearRecord();
    ASSERT_EQ(channel_.ApplyStartupSettings(ProvisionedAccessKeys(), 1000), ChipOk);
    EXPECT_EQ(Codes(), (std::vector<uint8_t>{0x00, 0x24, 0x22, 0x32, 0x02}));
    EXPECT_TRUE(reader_->Chip().RegisterRecord().second.empty());

    // Only a refused bit rate fails the start-up.
    reader_->Chip().SetCommandStatus(0x00, 0x01);
    EXPECT_EQ(channel_.ApplyStartupSettings(keys, 1000), ChipFailure);
}

} // namespace

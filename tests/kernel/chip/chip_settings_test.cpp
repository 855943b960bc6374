// The reader-chip settings caches through the simulated reader: defaults, what one apply sends on each firmware,
// change counting, failed applies, the switch between initiator and target mode, and the Qantor register patch.
#include "chip_command_fixture.h"

#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "common/chip_command_set.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace
{

using Commands = std::vector<std::pair<uint8_t, Bytes>>;

// Items 0 to 19 of the Type A defaults, as {id, value}.
const std::vector<std::pair<uint8_t, uint8_t>> kTypeASwitches = {
    {0, 6},  {1, 1},  {2, 1},  {3, 0},  {4, 1},  {5, 1},  {6, 0},  {7, 8},  {8, 0},  {9, 0},
    {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 8}, {15, 9}, {16, 3}, {17, 0}, {18, 0}, {19, 6},
};

// The SET_PROTOCOL parameters for these items, leaving out the ids in skip and giving items 14 to 16 the values
// of technology 0 when timingDefaults is set.
Bytes Pairs(const std::vector<std::pair<uint8_t, uint8_t>>& items, std::initializer_list<uint8_t> skip,
            bool timingDefaults = false)
{
    const uint8_t technologyZero[] = {4, 0, 0};
    Bytes pairs;
    for (auto [id, value] : items)
    {
        // Filtering goes by id and not by position, so the remaining pairs keep the order in which
        // the driver sends them.
        if (std::find(skip.begin(), skip.end(), id) != skip.end())
            continue;
        pairs.push_back(id);
        // The range test also keeps the index within the three values: id 15 reads element 1, so
        // the defaults 8, 9, 3 of items 14 to 16 become 4, 0, 0.
        pairs.push_back(timingDefaults && id >= 14 && id <= 16 ? technologyZero[id - 14] : value);
    }
    return pairs;
}

const Bytes kTypeARf = {0x02, 0x03, 0x0F, 0x03}; // Type A 106 both ways: receive protocol 15, "the same"

// The tests change the two caches, one for talking to cards and one for target mode, and then
// compare the commands recorded by the simulated chip with the expected ones. The fixture supplies
// accepting answers and plain caches, so a test overrides only what it is about.
class ChipSettingsTest : public ChipCommandTest
{
  protected:
    void SetUp() override
    {
        ChipCommandTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the lines below would go on to use a context that may not have been set up.
        if (HasFatalFailure())
            return;
        // An answer stays in force for every later command of its code until it is replaced, so
        // tests that make one fail put the accepting answer back themselves.
        for (uint8_t code : {CHIPCMD_SET_RF, CHIPCMD_SET_PROTOCOL, CHIPCMD_TARGET_SET_RF, CHIPCMD_TARGET_SET_PROTOCOL,
                             CHIPCMD_WRITE_REGISTERS, CHIPCMD_TARGET_WRITE_REGISTERS})
            Answer(code, {0x00});
        Answer(CHIPCMD_RF_COMMUNICATE, Cat({Le32(0), {0x08, 0x90, 0x00}}));
        Answer(CHIPCMD_TARGET_COMMUNICATE, Cat({{0x00, 0x00, 0x00}, Le32(0), {0x90, 0x00}}));
        // A firmware that takes only the basic items, whatever the reader reported at start.
        context_->firmware.chipId = 0;
        // With both fields at 0, an apply of the Type A defaults sends items 0 to 19 except 13 and
        // leaves items 14 to 16 at their loaded values, the same list as for chip 6 with firmware
        // 0x0800.
        context_->firmware.firmwareVersion = 0;
        // Caches as a new reader has them: power-up marks everything unapplied.
        CHIP_InitSettings(context_);
        // Option words as plain as they come: the defaults of the tables alone.
        context_->config.cardOptionsA = 0;
        context_->config.cardOptionsB = 0;
        CHIP_InitSettings(context_);
    }

    // Pairs each code with its parameters, so that one comparison covers the content, number and
    // order of the commands.
    Commands SentCommands() const
    {
        Commands all;
        for (const sim::ReceivedCommand& c : Sent())
            all.emplace_back(c.code, c.parameters);
        return all;
    }

    // Type A defaults applied, the record cleared.
    void StartTypeA()
    {
        // An ASSERT here ends only this helper, not the test that called it. On success nothing is
        // left to apply and the record is empty, so whatever is sent later was caused by the test.
        ASSERT_TRUE(CHIP_LoadProtocolDefaults(context_, 1));
        ASSERT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
        Chip().ClearRecord();
    }

    // Sends the single byte 0x26 with a limit of 100; both reappear in the command's parameters as
    // 100, 0, 0x26. Pending settings are applied first, within the same call.
    NTSTATUS ExchangeWithCard()
    {
        const UCHAR data[] = {0x26};
        UCHAR answer[16];
        ULONG length = 0;
        return CHIP_ExchangeWithCard(context_, data, 1, answer, sizeof answer, &length, nullptr, nullptr, 100);
    }

    // Passes no data to send and only collects what is received. The call brings the chip into
    // target mode first if it is not there yet.
    NTSTATUS TargetExchange()
    {
        UCHAR received[16];
        ULONG length = 0;
        return CHIP_TargetExchange(context_, nullptr, 0, received, sizeof received, &length, nullptr, nullptr, nullptr,
                                   nullptr, 0, 0, 100, nullptr);
    }
};

TEST_F(ChipSettingsTest, DefaultsThenOneApplySendsExactlyWhatTheFirmwareTakes)
{
    // The pairs are the complete expected parameter list of the one SET_PROTOCOL command, so an
    // extra, missing or reordered item fails the case.
    struct Case
    {
        const char* name;
        USHORT chipId;
        USHORT firmware;
        Bytes pairs;
    };
    // Chip 5 with 0x0600 drops items 13 and 19, while 0x0550 and 0x0250 do send item 13 but drop
    // 18 and 19. All three send 4, 0, 0 for items 14 to 16 in place of 8, 9, 3.
    const Case cases[] = {
        {"current firmware: item 13 is never sent", 6, 0x0800, Pairs(kTypeASwitches, {13})},
        {"no item 19, timing items at their technology-0 values", 5, 0x0600, Pairs(kTypeASwitches, {13, 19}, true)},
        {"item 18 is never sent", 5, 0x0550, Pairs(kTypeASwitches, {18, 19}, true)},
        {"oldest firmware", 5, 0x0250, Pairs(kTypeASwitches, {18, 19}, true)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        context_->firmware.chipId = c.chipId;
        context_->firmware.firmwareVersion = c.firmware;
        // The previous case left everything applied, and loading the same defaults again would
        // change nothing. Marking all items unapplied makes this firmware receive its full list.
        CHIP_InitSettings(context_);
        Chip().ClearRecord();
        ASSERT_TRUE(CHIP_LoadProtocolDefaults(context_, 1));
        EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(SentCommands(), (Commands{{CHIPCMD_SET_RF, kTypeARf}, {CHIPCMD_SET_PROTOCOL, c.pairs}}));
        // The count reaches zero although some items were withheld: an item the firmware does not
        // take must count as settled, or each later apply would find work.
        EXPECT_EQ(context_->chip.changedProtocolItems, 0);

        Chip().ClearRecord();
        EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
        EXPECT_TRUE(Sent().empty()) << "a second apply has nothing to send";
    }
}

TEST_F(ChipSettingsTest, OnlyRealChangesAreSent)
{
    StartTypeA();
    // Setting an item to the value it already has succeeds but does not mark it as changed.
    EXPECT_TRUE(CHIP_SetSetting(context_, 7, 8)); // its current value
    // The swap returns the previous value, here 6, which equals the new one, so the count stays at
    // 0.
    EXPECT_EQ(CHIP_SwapSetting(context_, 0, 6), 6);
    EXPECT_EQ(context_->chip.changedProtocolItems, 0);

    // An unknown id is reported by the return value alone and leaves both caches and counts
    // untouched. Id 4 is refused on the target side, whose items run from 0 to 3.
    EXPECT_EQ(CHIP_SwapSetting(context_, 999, 1), CHIP_NO_SETTING);
    EXPECT_FALSE(CHIP_SetSetting(context_, 999, 1));
    EXPECT_EQ(CHIP_GetSetting(context_, 999), CHIP_NO_SETTING);
    EXPECT_EQ(CHIP_SwapTargetSetting(context_, 4, 1), CHIP_NO_SETTING);
    EXPECT_EQ(context_->chip.changedProtocolItems, 0);
    EXPECT_EQ(context_->chip.changedTargetItems, 0);

    // The old value 8 comes back, and the apply then sends just the pair 7, 9.
    EXPECT_EQ(CHIP_SwapSetting(context_, 7, 9), 8);
    EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(SentCommands(), (Commands{{CHIPCMD_SET_PROTOCOL, {7, 9}}})) << "no RF item changed";

    // A new bit rate changes the RF, and the chip then takes every protocol item again.
    Chip().ClearRecord();
    CHIP_SetRfTechnology(context_, 2, 2);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_PROTOCOL), 4);
    // Both directions use the same technology and rate, so the receive side holds the "same" code
    // instead of repeating the 4.
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_RX_PROTOCOL), CHIP_RX_PROTOCOL_SAME);
    EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
    std::vector<std::pair<uint8_t, uint8_t>> items = kTypeASwitches;
    // Item 7 still holds the 9 from above: a full resend carries the current cache values, not the
    // defaults of the table.
    items[7].second = 9;
    EXPECT_EQ(SentCommands(),
              (Commands{{CHIPCMD_SET_RF, {0x04, 0x04, 0x0F, 0x04}}, {CHIPCMD_SET_PROTOCOL, Pairs(items, {13})}}));
}

TEST_F(ChipSettingsTest, FailedApplyMarksNothingApplied)
{
    struct Case
    {
        const char* name;
        uint8_t failing;
    };
    // The two refusals hit different points of an apply: the first before the chip has accepted
    // anything, the second when it has already taken the RF.
    for (const Case& c : {Case{"RF refused", CHIPCMD_SET_RF}, Case{"protocol items refused", CHIPCMD_SET_PROTOCOL}})
    {
        SCOPED_TRACE(c.name);
        // The case before ended with a successful apply, so the caches are marked unapplied again
        // to give this one something to send.
        CHIP_InitSettings(context_);
        Chip().ClearRecord();
        ASSERT_TRUE(CHIP_LoadProtocolDefaults(context_, 1));
        // Taken before the attempt, as a failed apply must leave the count exactly as it was.
        const LONG changes = context_->chip.changedProtocolItems;
        Answer(c.failing, {0x01});
        // The chip's status 0x01 reaches the caller as STATUS_INVALID_PARAMETER.
        EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Sent().back().code, c.failing) << "the apply stops at the refusal";
        EXPECT_EQ(context_->chip.changedProtocolItems, changes);

        Answer(c.failing, {0x00});
        Chip().ClearRecord();
        EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
        // The RF is sent again even in the case where the chip had accepted it, because an apply
        // counts only when all of it went through.
        EXPECT_EQ(SentCommands(),
                  (Commands{{CHIPCMD_SET_RF, kTypeARf}, {CHIPCMD_SET_PROTOCOL, Pairs(kTypeASwitches, {13})}}));
    }
}

TEST_F(ChipSettingsTest, ApplyThatFailsAfterTheRfWentOutIsRedoneInFull)
{
    // Leaving target mode forces the RF with no item changed; if what follows fails, the next apply must still find
    // work to do.
    StartTypeA();
    ASSERT_TRUE(CHIP_LoadTargetDefaults(context_, 1));
    ASSERT_EQ(CHIP_ApplyTargetSettings(context_), STATUS_SUCCESS);
    // The change count is 0 here, so the count alone gives the next apply no reason to act; what
    // calls for the RF is that the chip is in target mode.
    ASSERT_EQ(context_->chip.changedProtocolItems, 0);
    Answer(CHIPCMD_SET_PROTOCOL, {0x01});
    // The RF is accepted and the items behind it are refused. The chip has then left target mode,
    // so that reason is gone as well and the failure itself must leave the settings marked as
    // unsent.
    EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_INVALID_PARAMETER);
    Answer(CHIPCMD_SET_PROTOCOL, {0x00});
    Chip().ClearRecord();
    EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(SentCommands(),
              (Commands{{CHIPCMD_SET_RF, kTypeARf}, {CHIPCMD_SET_PROTOCOL, Pairs(kTypeASwitches, {13})}}));

    // The same for a register record that the chip refuses behind the RF.
    CHIP_REGISTER_REQUEST request{};
    // The record names technology 1, the one whose defaults are loaded, so it goes out along with
    // those settings.
    request.technology = 1;
    request.record.n = 1;
    request.record.m = 1;
    ASSERT_EQ(CHIP_SetRegisterRecord(context_, &request, nullptr), STATUS_SUCCESS);
    // Going to target mode again makes the next apply send the RF, with the stored record
    // following it.
    ASSERT_EQ(CHIP_ApplyTargetSettings(context_), STATUS_SUCCESS);
    Answer(CHIPCMD_WRITE_REGISTERS, {0x01});
    EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_INVALID_PARAMETER);
    Answer(CHIPCMD_WRITE_REGISTERS, {0x00});
    Chip().ClearRecord();
    EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
    // The record is written between the RF and the protocol items. Its parameters are the 16
    // access bytes, zero in this request, then a count of 1 with a three-byte entry, twice.
    EXPECT_EQ(SentCommands(), (Commands{{CHIPCMD_SET_RF, kTypeARf},
                                        {CHIPCMD_WRITE_REGISTERS, Cat({Bytes(16, 0), {1, 0, 0, 0, 1, 0, 0, 0}})},
                                        {CHIPCMD_SET_PROTOCOL, Pairs(kTypeASwitches, {13})}}));
}

TEST_F(ChipSettingsTest, TargetModeAndBackResendWhatEachSideNeeds)
{
    // The two command types differ in target item 3, which is sent only for types above 1.
    for (UCHAR commandType : {UCHAR(0), UCHAR(2)})
    {
        SCOPED_TRACE(int(commandType));
        context_->firmware.commandType = commandType;
        CHIP_InitSettings(context_);
        Chip().ClearRecord();
        StartTypeA();
        ASSERT_TRUE(CHIP_LoadTargetDefaults(context_, 1));
        EXPECT_EQ(CHIP_GetTargetSetting(context_, CHIP_ITEM_TARGET_COMM_TYPE), 9);

        const Bytes targetPairs = commandType > 1 ? Bytes{0, 100, 1, 1, 2, 7, 3, 0} : Bytes{0, 100, 1, 1, 2, 7};
        EXPECT_EQ(TargetExchange(), STATUS_SUCCESS);
        // The parameters of the exchange are taken from the record itself, so for that last
        // command only the code and the position are compared.
        EXPECT_EQ(SentCommands(), (Commands{{CHIPCMD_TARGET_SET_RF, {0x09, 0x0B}},
                                            {CHIPCMD_TARGET_SET_PROTOCOL, targetPairs},
                                            {CHIPCMD_TARGET_COMMUNICATE, Sent().back().parameters}}));
        // This flag records which side the chip is set up for: 1 once the target RF was accepted,
        // 0 again after the RF for cards. It is what makes the switch back resend settings that
        // never changed.
        EXPECT_EQ(context_->chip.targetRfSet, 1);

        Chip().ClearRecord();
        EXPECT_EQ(TargetExchange(), STATUS_SUCCESS);
        EXPECT_EQ(Sent().size(), 1u) << "still in target mode: only the exchange";

        // Back to the card: RF and every protocol item again, though none changed.
        Chip().ClearRecord();
        EXPECT_EQ(ExchangeWithCard(), STATUS_SUCCESS);
        EXPECT_EQ(SentCommands(), (Commands{{CHIPCMD_SET_RF, kTypeARf},
                                            {CHIPCMD_SET_PROTOCOL, Pairs(kTypeASwitches, {13})},
                                            {CHIPCMD_RF_COMMUNICATE, {100, 0, 0x26}}}));
        EXPECT_EQ(context_->chip.targetRfSet, 0);

        // And to target mode once more: its RF and items again.
        Chip().ClearRecord();
        EXPECT_EQ(TargetExchange(), STATUS_SUCCESS);
        // The element access below needs the size to be right, hence an ASSERT. The three commands
        // are the target RF, its items and the exchange.
        ASSERT_EQ(Sent().size(), 3u);
        EXPECT_EQ(Sent()[1].parameters, targetPairs);
    }
}

TEST_F(ChipSettingsTest, TargetApplyThatFailsAfterItsRfIsRedoneInFull)
{
    ASSERT_TRUE(CHIP_LoadTargetDefaults(context_, 4));
    Answer(CHIPCMD_TARGET_SET_PROTOCOL, {0x01});
    EXPECT_EQ(CHIP_ApplyTargetSettings(context_), STATUS_INVALID_PARAMETER);
    // The flag follows what the chip accepted, not the outcome of the whole apply. It therefore
    // cannot serve as proof that the target settings are complete.
    EXPECT_EQ(context_->chip.targetRfSet, 1) << "the chip did take the target RF";
    Answer(CHIPCMD_TARGET_SET_PROTOCOL, {0x00});
    Chip().ClearRecord();
    // The retry sends the target RF once more although the flag is already 1, and then the items
    // that were refused.
    EXPECT_EQ(CHIP_ApplyTargetSettings(context_), STATUS_SUCCESS);
    EXPECT_EQ(SentCommands(),
              (Commands{{CHIPCMD_TARGET_SET_RF, {10, 12}}, {CHIPCMD_TARGET_SET_PROTOCOL, {0, 100, 1, 1, 2, 7, 3, 0}}}))
        << "fresh caches: the RF item the mode leaves at 0 has never been sent either";
}

TEST_F(ChipSettingsTest, StoredTargetRecordFollowsTheTargetRf)
{
    CHIP_TARGET_REGISTER_REQUEST request{};
    std::memcpy(request.accessValue, Seq(16, 0x70).data(), 16);
    request.technology = 1;
    request.record.n = 1;
    request.record.entries[0][0] = 0x33;
    ASSERT_EQ(CHIP_SetTargetRegisterRecord(context_, &request, nullptr), STATUS_SUCCESS);
    // The request only stores the record; it is written when the target settings are applied.
    EXPECT_TRUE(Sent().empty());
    ASSERT_TRUE(CHIP_LoadTargetDefaults(context_, 1));
    EXPECT_EQ(CHIP_ApplyTargetSettings(context_), STATUS_SUCCESS);
    ASSERT_EQ(Sent().size(), 3u);
    // The record sits between the target RF and the target items, the same place the card side
    // gives to its own record.
    EXPECT_EQ(Sent()[1].code, CHIPCMD_TARGET_WRITE_REGISTERS);
    // Unlike the card side's record this one has a single list: the 16 access bytes, a count of 1
    // and one three-byte entry that begins with 0x33.
    EXPECT_EQ(Sent()[1].parameters, Cat({Seq(16, 0x70), {1, 0x33, 0, 0}}));
}

TEST_F(ChipSettingsTest, ForgottenSettingsAreAllSentAgain)
{
    StartTypeA();
    // Forgetting touches only the marks, not the values: both counts jump to their full item
    // numbers, and the next apply sends the same Type A list as before.
    CHIP_ForgetAppliedSettings(context_);
    EXPECT_EQ(context_->chip.changedProtocolItems, CHIP_PROTOCOL_ITEM_COUNT);
    EXPECT_EQ(context_->chip.changedTargetItems, CHIP_TARGET_ITEM_COUNT);
    EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(SentCommands(),
              (Commands{{CHIPCMD_SET_RF, kTypeARf}, {CHIPCMD_SET_PROTOCOL, Pairs(kTypeASwitches, {13})}}));
}

TEST_F(ChipSettingsTest, CardOptionsAdjustTheDefaults)
{
    // Members without a default that an entry does not name are zero. Type 1, Picopass and Qantor
    // entries use this to expect 0 for item 14.
    struct Case
    {
        const char* name;
        ULONG technology;
        ULONG optionsA = 0;
        ULONG optionsB = 0;
        UCHAR listenPending = 0;
        LONG item0, item14, item15 = 0, item16 = 0, item18 = 0;
    };
    // Bit 0x01 of optionsA changes only item 0: 6 becomes 21 for Type A, and technologies 2 and 3
    // get 50. Bit 0x01 of optionsB puts 4, 0, 0 into items 14 to 16, but for technology 4 only if
    // bit 0x8000000 is set too. Technology 9 is not refused; it gets 24 and 4, 0, 0.
    const Case cases[] = {
        {.name = "Type A as in the table", .technology = 1, .item0 = 6, .item14 = 8, .item15 = 9, .item16 = 3},
        {.name = "short start for Type A",
         .technology = 1,
         .optionsA = 0x01,
         .item0 = 21,
         .item14 = 8,
         .item15 = 9,
         .item16 = 3},
        {.name = "short start for Type 1", .technology = 5, .optionsA = 0x01, .item0 = 21},
        {.name = "long start for Type B",
         .technology = 2,
         .optionsA = 0x01,
         .item0 = 50,
         .item14 = 8,
         .item15 = 3,
         .item16 = 3},
        {.name = "long start for Picopass", .technology = 3, .optionsA = 0x01, .item0 = 50},
        {.name = "Qantor keeps its start", .technology = 4, .optionsA = 0x01, .item0 = 24, .item15 = 5, .item16 = 255},
        {.name = "listen start pending",
         .technology = 1,
         .listenPending = 1,
         .item0 = 6,
         .item14 = 8,
         .item15 = 9,
         .item16 = 3,
         .item18 = 1},
        {.name = "timing items of technology 0", .technology = 1, .optionsB = 0x01, .item0 = 6, .item14 = 4},
        {.name = "not for Qantor", .technology = 4, .optionsB = 0x01, .item0 = 24, .item15 = 5, .item16 = 255},
        {.name = "unless asked for", .technology = 4, .optionsB = 0x8000001, .item0 = 24, .item14 = 4},
        {.name = "technology out of range", .technology = 9, .item0 = 24, .item14 = 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CHIP_InitSettings(context_);
        // The option words and the pending flag are read while the defaults are loaded, so they
        // have to be in place before that call.
        context_->config.cardOptionsA = c.optionsA;
        context_->config.cardOptionsB = c.optionsB;
        context_->chip.targetStartPending = c.listenPending;
        EXPECT_TRUE(CHIP_LoadProtocolDefaults(context_, c.technology));
        EXPECT_EQ(CHIP_GetSetting(context_, 0), c.item0);
        EXPECT_EQ(CHIP_GetSetting(context_, 14), c.item14);
        EXPECT_EQ(CHIP_GetSetting(context_, 15), c.item15);
        EXPECT_EQ(CHIP_GetSetting(context_, 16), c.item16);
        EXPECT_EQ(CHIP_GetSetting(context_, 18), c.item18);
    }
    context_->chip.targetStartPending = 0;
}

TEST_F(ChipSettingsTest, TimingItemsGoBackToTheirDefaults)
{
    ASSERT_TRUE(CHIP_LoadProtocolDefaults(context_, 2));
    // 77 differs from both sets of defaults, so each value read back below must come from the
    // reset.
    for (LONG id : {14, 15, 16})
        CHIP_SetSetting(context_, id, 77);
    // TRUE brings back the values of the loaded technology, 8, 3, 3 for Type B; FALSE gives those
    // of technology 0, which are 4, 0, 0.
    CHIP_ResetTimingItems(context_, TRUE);
    EXPECT_EQ(CHIP_GetSetting(context_, 14), 8);
    EXPECT_EQ(CHIP_GetSetting(context_, 15), 3);
    EXPECT_EQ(CHIP_GetSetting(context_, 16), 3);
    CHIP_ResetTimingItems(context_, FALSE);
    EXPECT_EQ(CHIP_GetSetting(context_, 14), 4);
    EXPECT_EQ(CHIP_GetSetting(context_, 15), 0);
    EXPECT_EQ(CHIP_GetSetting(context_, 16), 0);
}

TEST(ChipSettingsTables, CodesOfTechnologiesAndRates)
{
    // The lookups need no reader: a zeroed context with the chip id and firmware version filled in
    // is enough, and two of them show where the firmware changes a code.
    DEVICE_CONTEXT device{};
    device.firmware.chipId = 6;
    device.firmware.firmwareVersion = 0x0800;
    DEVICE_CONTEXT old{};
    old.firmware.chipId = 5;
    old.firmware.firmwareVersion = 0x0200; // without 848 kbit/s, Picopass code 3

    EXPECT_EQ(CHIP_LookupRfRateCode(&device, 5, 4), 6);
    // The arguments are technology and rate. The older firmware answers 5 where the newer one
    // gives 6, and likewise 8 instead of 9 for technology 2 at rate 3.
    EXPECT_EQ(CHIP_LookupRfRateCode(&old, 5, 4), 5);
    EXPECT_EQ(CHIP_LookupRfRateCode(&device, 2, 0), 0);
    EXPECT_EQ(CHIP_LookupRfRateCode(&device, 2, 3), 9);
    EXPECT_EQ(CHIP_LookupRfRateCode(&old, 2, 3), 8);
    EXPECT_EQ(CHIP_LookupRfRateCode(&device, 4, 1), 3);
    // Combinations outside the tables give 0 and not an error: here an unknown technology, below a
    // rate of 5, and above a rate of 0.
    EXPECT_EQ(CHIP_LookupRfRateCode(&device, 6, 1), 0);
    EXPECT_EQ(CHIP_LookupRfRateCode(&device, 1, 5), 0);
    EXPECT_EQ(CHIP_LookupBitRateCode(&device, 1, 2), 14);
    EXPECT_EQ(CHIP_LookupBitRateCode(&device, 4, 2), 12);
    EXPECT_EQ(CHIP_LookupBitRateCode(&device, 5, 4), 16);
    EXPECT_EQ(CHIP_LookupBitRateCode(&device, 0, 1), 0);

    EXPECT_EQ(CHIP_MapRfProtocol(&device, 1, 1), 2);
    EXPECT_EQ(CHIP_MapRfProtocol(&device, 1, 4), 6);
    EXPECT_EQ(CHIP_MapRfProtocol(&device, 3, 1), 7);
    // For technology 3 the code depends on the firmware, 3 on the old one against 7 on the new
    // one.
    EXPECT_EQ(CHIP_MapRfProtocol(&old, 3, 1), 3);
    EXPECT_EQ(CHIP_MapRfProtocol(&device, 0, 1), 0);

    struct Activation
    {
        LONG type, technology, rate;
    };
    // Types 11 to 16 are the known ones; 10 and 17, just outside that range, must give 0 for both
    // technology and rate.
    for (const Activation& a : {Activation{11, 1, 1}, Activation{12, 4, 2}, Activation{13, 4, 3}, Activation{14, 1, 2},
                                Activation{15, 1, 3}, Activation{16, 1, 4}, Activation{10, 0, 0}, Activation{17, 0, 0}})
    {
        // Starts at a value the decoder does not return, so the 0 expected for unknown types shows
        // that the output is written in that case too.
        LONG rate = -5;
        EXPECT_EQ(CHIP_DecodeTargetActivation(a.type, &rate), a.technology) << a.type;
        EXPECT_EQ(rate, a.rate) << a.type;
    }
}

TEST_F(ChipSettingsTest, DerivedCodesFollowTechnologyAndRate)
{
    ASSERT_TRUE(CHIP_LoadProtocolDefaults(context_, 1));
    // Transmit stays at technology 1 while receive moves to 2. The receive code can then no longer
    // be the "same" marker and becomes a 3 of its own.
    CHIP_SetSetting(context_, CHIP_ITEM_RX_TECHNOLOGY, 2);
    CHIP_UpdateRfProtocolCodes(context_, 1, 1);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_PROTOCOL), 2);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_RX_PROTOCOL), 3) << "different from the transmit code";

    ASSERT_TRUE(CHIP_LoadTargetDefaults(context_, 2));
    EXPECT_EQ(CHIP_GetTargetSetting(context_, CHIP_ITEM_TARGET_COMM_TYPE), 0) << "Type B has no target type";
    CHIP_SetTargetTechnology(context_, 5);
    // Technology and rate are set one after the other; the type then reads 8 and the rate 3, while
    // item 0 keeps its default of 100.
    CHIP_SetTargetBitRate(context_, 3);
    EXPECT_EQ(CHIP_GetTargetSetting(context_, CHIP_ITEM_TARGET_COMM_TYPE), 8);
    EXPECT_EQ(CHIP_GetTargetSetting(context_, CHIP_ITEM_TARGET_RATE), 3);
    EXPECT_EQ(CHIP_GetTargetSetting(context_, 0), 100);
}

// ---- Qantor register patch ----

class QantorPatchTest : public ChipSettingsTest
{
  protected:
    void SetUp() override
    {
        ChipSettingsTest::SetUp();
        if (HasFatalFailure())
            return;
        // Set after the base SetUp, which puts the chip id and version to 0 and initialises the
        // caches. The table row is chosen from these two words.
        context_->firmware.infoWord14 = 0x0001; // the second row of the patch table
        context_->firmware.secondVersion = 0x0100;
    }
};

TEST_F(QantorPatchTest, QantorRfAddsTheEntryToTheChipsList)
{
    // Status 0, then a first list with the entry 1, 2, 3 and a second list with the entry 4, 5, 6.
    Answer(CHIPCMD_READ_REGISTERS, {0x00, 1, 1, 2, 3, 1, 4, 5, 6});
    ASSERT_TRUE(CHIP_LoadProtocolDefaults(context_, 4));
    EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
    const Bytes key = Seq(16, 0x20); // the built-in placeholder of the second row
    const Commands sent = SentCommands();
    // The patch runs inside the apply: its read and write come after the RF and before the
    // protocol items.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], (std::pair<uint8_t, Bytes>{CHIPCMD_SET_RF, {0x01, 0x01, 0x0F, 0x01}}));
    EXPECT_EQ(sent[1], (std::pair<uint8_t, Bytes>{CHIPCMD_READ_REGISTERS, key}));
    // The first count goes from 1 to 2 and the entry 0x1A, 0xC0, 0x40 is appended to the first
    // list. The second list moves back three bytes but keeps its content, so the chip's own
    // entries survive the patch.
    EXPECT_EQ(sent[2], (std::pair<uint8_t, Bytes>{CHIPCMD_WRITE_REGISTERS,
                                                  Cat({key, {2, 1, 2, 3, 0x1A, 0xC0, 0x40, 1, 4, 5, 6}})}));
    EXPECT_EQ(sent[3].first, CHIPCMD_SET_PROTOCOL);
}

TEST_F(QantorPatchTest, PatchOutcomes)
{
    // The number of commands shows how far the patch got: 0 when it gave up before reading, 1 when
    // it read but did not write.
    struct Case
    {
        const char* name;
        USHORT infoWord14;
        Bytes record; // the chip's answer behind its status
        NTSTATUS expected;
        size_t commands;
    };
    // A first list of 16 entries, 48 bytes, has no room for another, so nothing is written. An
    // entry that is already present counts as success without a write, so patching again does not
    // add a duplicate.
    const Case cases[] = {
        {"chip not in the table", 0x0005, {1, 1, 2, 3, 1, 4, 5, 6}, STATUS_NOT_SUPPORTED, 0},
        {"full list", 0x0001, Cat({{16}, Bytes(48, 1), {1, 4, 5, 6}}), STATUS_TOO_MANY_ADDRESSES, 1},
        {"entry already there", 0x0001, {1, 0x1A, 0xC0, 0x40, 1, 4, 5, 6}, STATUS_SUCCESS, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Chip().ClearRecord();
        context_->firmware.infoWord14 = c.infoWord14;
        Answer(CHIPCMD_READ_REGISTERS, Cat({{0x00}, c.record}));
        EXPECT_EQ(CHIP_PatchQantorRegisters(context_), c.expected);
        EXPECT_EQ(Sent().size(), c.commands);
    }
    // A refused read ends the patch with the chip's error, translated as for any other command.
    Answer(CHIPCMD_READ_REGISTERS, {0x01});
    context_->firmware.infoWord14 = 0x0001;
    EXPECT_EQ(CHIP_PatchQantorRegisters(context_), STATUS_INVALID_PARAMETER);
}

TEST_F(QantorPatchTest, AccessValuesComeFromTheRegistry)
{
    // Eleven rows of 16 bytes, the full length of the setting.
    const Bytes keys = Seq(11 * 16, 0x01);
    SetRegistryBinary(u"QantorRegisterKeys", keys);
    // The reader is already running, so the mark is cleared to have the values read again, now
    // with the setting just written.
    context_->chip.registerKeysLoaded = 0;
    context_->firmware.infoWord14 = 0x0010; // the last row
    Answer(CHIPCMD_READ_REGISTERS, {0x00, 1, 1, 2, 3, 1, 4, 5, 6});
    EXPECT_EQ(CHIP_PatchQantorRegisters(context_), STATUS_SUCCESS);
    const std::vector<sim::ReceivedCommand> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    // Row 10, counted from 0, starts at 10 * 16 = 160 and ends with the setting at 176. The last
    // row also shows that the length is read to its end.
    const Bytes lastRow(keys.begin() + 160, keys.end());
    EXPECT_EQ(sent[0].parameters, lastRow);
    EXPECT_EQ(Bytes(sent[1].parameters.begin(), sent[1].parameters.begin() + 16), lastRow);
}

} // namespace

// The chip's own register access values come from the installation's settings alone: with a setting absent or of
// another length, what presents that value fails before anything reaches the chip, and the rest of the driver runs.
#include "chip_command_fixture.h"

#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "common/chip_command_set.h"

#include "machine/debug_output.h"

#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <vector>

namespace
{

// These two constants serve both as the default settings of a case and as the expected command
// bytes, so a match shows that the registry value itself travelled through the driver to the chip.
const Bytes kFieldStateKey(sim::kUsbProvisionedRegisterKeys.fieldState.begin(),
                           sim::kUsbProvisionedRegisterKeys.fieldState.end());
const Bytes kPatchKeys(sim::kUsbProvisionedRegisterKeys.registerPatch.begin(),
                       sim::kUsbProvisionedRegisterKeys.registerPatch.end());
constexpr size_t kAccessValueSize = 16;
// Counted from 0: row 1 is bytes 16 to 31 of the patch setting, whose full length of 176 bytes is
// 11 rows of 16.
constexpr size_t kPatchRow = 1; // the chip the fixture gives the driver: information word 0x0001, version 0x0100

// Each case is one complete cycle: the settings are written, a reader is plugged in and started on
// them, the three users of an access value are tried, and the reader is removed again. SetUp is
// therefore empty, as a reader started there would come up before its case has written its
// settings.
class RegisterKeysTest : public ChipCommandTest
{
  protected:
    // Each case plugs its own reader, on the settings it names.
    void SetUp() override {}

    void TearDown() override
    {
        // The sink holds a reference to a vector local to the test body, and an ASSERT can leave
        // that body early. It is taken out before the base teardown, which could otherwise print
        // into a vector that no longer exists.
        machine::SetDebugOutput({});
        ChipCommandTest::TearDown();
    }

    void Unplug()
    {
        if (device_ == nullptr)
            return;
        const machine::pnp::Report report = machine::pnp::RemoveDevice(device_);
        EXPECT_TRUE(report.ok()) << report.Describe();
        // Both pointers refer to the removed device, so they are cleared together; a second call
        // then returns at the null check.
        device_ = nullptr;
        context_ = nullptr;
    }

    // A setting as the case names it: absent, or these bytes.
    static void Provision(std::u16string_view name, const std::optional<Bytes>& value)
    {
        // An absent value is deleted rather than merely not written, so it is gone whatever was
        // stored under that name before.
        if (value)
            SetRegistryBinary(name, *value);
        else
            machine::TheRegistry().DeleteValue(machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters", name);
    }
};

TEST_F(RegisterKeysTest, OnlyProvisionedValuesReachTheChipAndTheDriverRunsWithoutThem)
{
    // The member defaults describe a fully provisioned driver on which everything succeeds, so an
    // entry names only what differs from that.
    struct Case
    {
        const char* name;
        std::optional<Bytes> fieldStateKey = kFieldStateKey;
        std::optional<Bytes> patchKeys = kPatchKeys;
        NTSTATUS fieldState = STATUS_SUCCESS;
        NTSTATUS patch = STATUS_SUCCESS;
        // Fragments of the expected trace lines, in order; an empty list demands that no such line
        // appears.
        std::vector<const char*> traced = {};
    };
    // The length must match exactly: 15 is one byte short of 16, 177 one byte over 176, and 16 is
    // a valid row but not the whole table. The status in the trace tells the two causes apart:
    // nonzero with 0 bytes when the value is absent, zero when it was read but has the wrong
    // length.
    const Case cases[] = {
        {.name = "both provisioned"},
        {.name = "field-state value absent",
         .fieldStateKey = std::nullopt,
         .fieldState = STATUS_INVALID_PARAMETER,
         .traced = {"RegisterAccessKey not provisioned (status 0xc0000034, 0 of 16 bytes)"}},
        {.name = "field-state value short",
         .fieldStateKey = Seq(15, 0x50),
         .fieldState = STATUS_INVALID_PARAMETER,
         .traced = {"RegisterAccessKey not provisioned (status 0x00000000, 15 of 16 bytes)"}},
        {.name = "patch values long",
         .patchKeys = Seq(177, 0x50),
         .patch = STATUS_INVALID_PARAMETER,
         .traced = {"QantorRegisterKeys not provisioned (status 0x00000000, 177 of 176 bytes)"}},
        {.name = "patch values of one row",
         .patchKeys = Seq(16, 0x50),
         .patch = STATUS_INVALID_PARAMETER,
         .traced = {"QantorRegisterKeys not provisioned (status 0x00000000, 16 of 176 bytes)"}},
        {.name = "both absent",
         .fieldStateKey = std::nullopt,
         .patchKeys = std::nullopt,
         .fieldState = STATUS_INVALID_PARAMETER,
         .patch = STATUS_INVALID_PARAMETER,
         .traced = {"RegisterAccessKey not provisioned", "QantorRegisterKeys not provisioned"}},
    };
    std::vector<std::string> traced;
    machine::SetDebugOutput([&traced](std::string_view line) { traced.emplace_back(line); });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cleared before the plug, so that lines printed during start count for this case and
        // those from the previous removal do not.
        traced.clear();
        InstallParameters();
        // These follow InstallParameters so that the case has the last word on both values, and
        // precede the plug so that the driver starts on them.
        Provision(u"RegisterAccessKey", c.fieldStateKey);
        Provision(u"QantorRegisterKeys", c.patchKeys);
        context_ = Alone(PlugAndStartAsInstalled());
        ASSERT_NE(context_, nullptr) << report_.Describe();
        EXPECT_TRUE(context_->power.startupDone) << "the reader comes up without the chip's access values";
        context_->firmware.infoWord14 = 0x0001;
        context_->firmware.secondVersion = 0x0100;

        // Drops the commands of the start, since the checks below count what is sent from here on.
        Chip().ClearRecord();
        // The first byte is the chip's status, the second the register value that must come back
        // in state.
        Answer(CHIPCMD_READ_REGISTER_VALUES, {0x00, 0x80});
        UCHAR state = 0;
        EXPECT_EQ(CHIP_ReadRfState(context_, &state), c.fieldState);
        if (c.fieldState == STATUS_SUCCESS)
        {
            EXPECT_EQ(state, 0x80);
            ASSERT_EQ(Sent().size(), 1u);
            // The access value leads the command, followed by one more byte: 17 bytes in all.
            EXPECT_EQ(Sent()[0].parameters, Cat({kFieldStateKey, {0x14}}));
        }
        else
            EXPECT_THAT(Sent(), testing::IsEmpty()) << "no command without its access value";

        Chip().ClearRecord();
        // Behind the status come two lists, each a count and then entries of three bytes: one
        // entry 1, 2, 3 and one entry 4, 5, 6.
        Answer(CHIPCMD_READ_REGISTERS, {0x00, 1, 1, 2, 3, 1, 4, 5, 6});
        Answer(CHIPCMD_WRITE_REGISTERS, {0x00});
        EXPECT_EQ(CHIP_PatchQantorRegisters(context_), c.patch);
        if (c.patch == STATUS_SUCCESS)
        {
            const Bytes row(kPatchKeys.begin() + kPatchRow * kAccessValueSize,
                            kPatchKeys.begin() + (kPatchRow + 1) * kAccessValueSize);
            const std::vector<sim::ReceivedCommand> sent = Sent();
            // The patch reads the chip's record and then writes it back extended, presenting the
            // same row both times.
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0].parameters, row);
            // The write carries the new record behind the row, so only its first 16 bytes are
            // compared.
            EXPECT_EQ(Bytes(sent[1].parameters.begin(), sent[1].parameters.begin() + kAccessValueSize), row);
        }
        else
            EXPECT_THAT(Sent(), testing::IsEmpty());

        // A client's register record carries the client's own access value: no setting stands in its way.
        Chip().ClearRecord();
        CHIP_REGISTER_REQUEST request = {};
        std::memset(request.accessValue, 0x70, sizeof request.accessValue);
        request.record.n = 1;
        request.record.m = 1;
        EXPECT_EQ(CHIP_SetRegisterRecord(context_, &request, nullptr), STATUS_SUCCESS);
        // The record is sent within the call itself, as a single command that starts with the
        // request's 16 bytes of 0x70.
        const std::vector<sim::ReceivedCommand> written = Sent();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(Bytes(written[0].parameters.begin(), written[0].parameters.begin() + kAccessValueSize),
                  Bytes(kAccessValueSize, 0x70));

        std::vector<testing::Matcher<const std::string&>> expected;
        for (const char* line : c.traced)
            expected.push_back(testing::AllOf(testing::StartsWith("marlokusb "), testing::HasSubstr(line)));
        // Other driver output is ignored by picking out lines with this phrase. The match below is
        // exact in number and order, so a message traced twice in one case fails too.
        const auto keyTraces = [&traced] {
            std::vector<std::string> lines;
            for (const std::string& line : traced)
                if (line.find("register access value") != std::string::npos)
                    lines.push_back(line);
            return lines;
        }();
        EXPECT_THAT(keyTraces, testing::ElementsAreArray(expected));
        Unplug();
    }
}

} // namespace

// The escape command set on a started reader: every reader-information sub-command with enough room and too little,
// every setting with what it writes to the registry and what it refuses (the registry and the driver's copies then
// as they were), the card commands of each kind against simulated cards, the vendor I/O controls and the classes
// handed on to target mode, peer-to-peer and the pseudo-APDU dispatcher.
#include "pcsc/escape.h"

#include "card/card.h"
#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "core/config.h"
#include "core/device_mutex.h"

#include "common/chip_command_set.h"

#include "machine/pool.h"
#include "machine/registry.h"
#include "sim/rf/card_application.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/ultralight_card.h"
#include "pseudo_apdu_fixture.h"

#include <km/interlocked.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr ULONG kGuard = 8;
constexpr uint16_t kSecondVersion = 0x0123;
constexpr uint8_t kExtraSelector = 0x05;
constexpr uint16_t kExtraSelectorValue = 0x0A0B;
const Bytes kOk = {0x90, 0x00};

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes Text(const char* text, bool terminated)
{
    Bytes bytes(text, text + std::strlen(text));
    if (terminated)
        bytes.push_back(0);
    return bytes;
}

Bytes Le32(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

struct EscapeOutcome
{
    NTSTATUS status;
    Bytes output;
    bool operator==(const EscapeOutcome&) const = default;
};

void PrintTo(const EscapeOutcome& outcome, std::ostream* os)
{
    *os << "status " << std::hex << ULONG(outcome.status) << ", output";
    for (uint8_t b : outcome.output)
        *os << ' ' << std::hex << int(b);
}

// Guard bytes behind the output catch a write past its room; a count past it fails the test.
template <typename Call> EscapeOutcome Guarded(ULONG room, Call call)
{
    Bytes buffer(room + kGuard, 0xEE);
    ULONG returned = 0xDEAD;
    const NTSTATUS status = call(buffer.data(), &returned);
    for (size_t i = room; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xEE) << "written past the output at " << i;
    EXPECT_LE(returned, room);
    buffer.resize(std::min<size_t>(returned, room));
    return {status, buffer};
}

// One escape command and what it must answer.
struct EscapeCase
{
    const char* name;
    Bytes input;
    ULONG room;
    NTSTATUS status = STATUS_SUCCESS;
    Bytes output;
};

std::array<uint8_t, 32> InfoBlockPattern()
{
    std::array<uint8_t, 32> block{};
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(0xA0 + i);
    return block;
}

sim::ChipIdentity Identity()
{
    sim::ChipIdentity identity;
    identity.secondVersion = kSecondVersion;
    identity.infoBlock = InfoBlockPattern();
    identity.versionSelectors[kExtraSelector] = kExtraSelectorValue;
    return identity;
}

class EscapeTest : public PseudoApduTest
{
  protected:
    EscapeTest() { reader_ = std::make_unique<sim::UsbReader>(sim::UsbReaderConfig{}, Identity()); }

    EscapeOutcome Escape(const Bytes& input, ULONG room, PCLIENT_RECORD client = nullptr)
    {
        Bytes in = input;
        return Guarded(room, [&](PUCHAR output, PULONG returned) {
            ESCAPE_REQUEST request{returned, in.empty() ? nullptr : in.data(), ULONG(in.size()), output, room};
            return ESC_Dispatch(context_, Current(), &request, client != nullptr ? client : client_);
        });
    }

    EscapeOutcome Vendor(ULONG code, const Bytes& input, ULONG room)
    {
        Bytes in = input;
        return Guarded(room, [&](PUCHAR output, PULONG returned) {
            ESCAPE_REQUEST request{returned, in.empty() ? nullptr : in.data(), ULONG(in.size()), output, room};
            return ESC_HandleVendorIoctl(context_, Current(), code, &request, client_);
        });
    }

    template <size_t N> void RunCases(const EscapeCase (&cases)[N])
    {
        for (const EscapeCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Escape(c.input, c.room), (EscapeOutcome{c.status, c.output}));
        }
    }

    static machine::Registry& Registry() { return machine::TheRegistry(); }
    static std::u16string Parameters() { return machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters"; }
    std::u16string OrderName() const { return CFG_ReaderKindValueName(context_, CfgGroupPollingOrder); }

    Bytes Order() const
    {
        const POLLING_ORDER& order = context_->config.pollingOrder;
        return Bytes(order.technologies, order.technologies + order.count);
    }

    Bytes GeneralBytes() const
    {
        return Bytes(context_->config.nfcDepAtrReqGb,
                     context_->config.nfcDepAtrReqGb + context_->config.nfcDepAtrReqGbLength);
    }

    // The settings as a reader comes up with an empty Parameters key.
    void FreshSettings()
    {
        Registry().ClearInjectedFailures();
        Registry().DeleteValue(Parameters(), u"EnableMifareEmulation");
        Registry().DeleteValue(Parameters(), OrderName());
        Registry().DeleteValue(Parameters(), u"NfcDepAtrReqGb");
        context_->config.pollIntervalOverride = 0;
        context_->config.presenceIntervalOverride = 0;
        context_->config.nfcDepGbOverride = 0;
        context_->config.nfcDepAtrReqGbLength = 0;
        WriteULongNoFence(&context_->pcsc.readerAccess, PCSC_READER_ACCESS_OPEN);
        CFG_ReadCardOptions(context_);
        CFG_ReadPollingIntervals(context_);
    }

    size_t RfExchanges() const
    {
        const auto commands = reader_->Chip().ReceivedCommands();
        return size_t(std::count_if(commands.begin(), commands.end(),
                                    [](const auto& c) { return c.code == CHIPCMD_RF_COMMUNICATE; }));
    }
};

// ---- C0: reader information ----

TEST_F(EscapeTest, ReaderInformationWithEnoughRoomAndTooLittle)
{
    const Bytes descriptor = sim::DefaultReaderDeviceDescriptor();
    const uint16_t firmware = sim::ChipIdentity{}.firmwareVersion;
    const uint32_t lower = sim::UsbReaderConfig{}.lowerVersion;
    const std::array<uint8_t, 32> block = InfoBlockPattern();
    Bytes productName = Text("Simulated USB NFC Reader", false);
    productName.resize(64);
    const EscapeCase cases[] = {
        {.name = "00 present", .input = {0xC0, 0x00}, .room = 1, .output = {0x01}},
        {.name = "00 without room", .input = {0xC0, 0x00}, .room = 0, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "01 the driver's version", .input = {0xC0, 0x01}, .room = 4, .output = {0x01, 0x01, 0x0D, 0x01}},
        {.name = "01 with 3 bytes", .input = {0xC0, 0x01}, .room = 3, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "01 01 the lower driver's version, high byte first",
         .input = {0xC0, 0x01, 0x01},
         .room = 4,
         .output = {uint8_t(lower >> 24), uint8_t(lower >> 16), uint8_t(lower >> 8), uint8_t(lower)}},
        {.name = "01 02 is the driver's version", .input = {0xC0, 0x01, 0x02}, .room = 4, .output = {1, 1, 0x0D, 1}},
        {.name = "02 the firmware read at start",
         .input = {0xC0, 0x02},
         .room = 2,
         .output = {uint8_t(firmware >> 8), uint8_t(firmware)}},
        {.name = "02 with two arguments",
         .input = {0xC0, 0x02, 0x01, 0x02},
         .room = 2,
         .output = {uint8_t(firmware >> 8), uint8_t(firmware)}},
        {.name = "02 FF the second version", .input = {0xC0, 0x02, 0xFF}, .room = 2, .output = {0x01, 0x23}},
        {.name = "02 FE information bytes 14 and 15",
         .input = {0xC0, 0x02, 0xFE},
         .room = 2,
         .output = {block[14], block[15]}},
        {.name = "02 FD information bytes 30 and 31",
         .input = {0xC0, 0x02, 0xFD},
         .room = 2,
         .output = {block[30], block[31]}},
        {.name = "02 a selector the chip knows",
         .input = {0xC0, 0x02, kExtraSelector},
         .room = 2,
         .output = {0x0A, 0x0B}},
        {.name = "02 a selector the chip refuses",
         .input = {0xC0, 0x02, 0x42},
         .room = 2,
         .status = STATUS_INVALID_PARAMETER},
        {.name = "02 with 1 byte", .input = {0xC0, 0x02}, .room = 1, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "03 no SAM: version 0", .input = {0xC0, 0x03}, .room = 2, .output = {0x00, 0x00}},
        {.name = "03 with 1 byte", .input = {0xC0, 0x03}, .room = 1, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "04 vendor id as stored", .input = {0xC0, 0x04}, .room = 2, .output = {descriptor[8], descriptor[9]}},
        {.name = "04 with 1 byte", .input = {0xC0, 0x04}, .room = 1, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "05 vendor name", .input = {0xC0, 0x05}, .room = 8, .output = Text("Narv", true)},
        {.name = "05 with 4 bytes", .input = {0xC0, 0x05}, .room = 4, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "06 product id as stored",
         .input = {0xC0, 0x06},
         .room = 2,
         .output = {descriptor[10], descriptor[11]}},
        {.name = "06 with 1 byte", .input = {0xC0, 0x06}, .room = 1, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "07 product name as the lower driver gives it",
         .input = {0xC0, 0x07},
         .room = 80,
         .output = productName},
        {.name = "07 cut to the room", .input = {0xC0, 0x07}, .room = 8, .output = Text("Simulate", false)},
        {.name = "08 serial number terminated", .input = {0xC0, 0x08}, .room = 16, .output = Text("00000001", true)},
        {.name = "08 in 8 bytes: the last becomes the terminator",
         .input = {0xC0, 0x08},
         .room = 8,
         .output = Text("0000000", true)},
        {.name = "08 in 7 bytes", .input = {0xC0, 0x08}, .room = 7, .output = Text("000000", true)},
        {.name = "08 with 6 bytes", .input = {0xC0, 0x08}, .room = 6, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "09 interface", .input = {0xC0, 0x09}, .room = 2, .output = {0x00, 0x01}},
        {.name = "09 with 1 byte", .input = {0xC0, 0x09}, .room = 1, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "0A with 1 byte", .input = {0xC0, 0x0A}, .room = 1, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "0B Mifare emulation", .input = {0xC0, 0x0B}, .room = 1, .output = {0x01}},
        {.name = "0B without room", .input = {0xC0, 0x0B}, .room = 0, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "0C polling order", .input = {0xC0, 0x0C}, .room = 5, .output = {4, 3, 2, 1}},
        {.name = "0C with 3 bytes", .input = {0xC0, 0x0C}, .room = 3, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "0D reader open to the smart-card side", .input = {0xC0, 0x0D}, .room = 1, .output = {0x00}},
        {.name = "0D without room", .input = {0xC0, 0x0D}, .room = 0, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "0E polling interval", .input = {0xC0, 0x0E}, .room = 4, .output = Le32(1000)},
        {.name = "0E with 3 bytes", .input = {0xC0, 0x0E}, .room = 3, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "0F presence interval", .input = {0xC0, 0x0F}, .room = 4, .output = Le32(1000)},
        {.name = "0F with 3 bytes", .input = {0xC0, 0x0F}, .room = 3, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "10 no card: subtype 0", .input = {0xC0, 0x10}, .room = 1, .output = {0x00}},
        {.name = "10 without room", .input = {0xC0, 0x10}, .room = 0, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "11 no SAM: identifier 0", .input = {0xC0, 0x11}, .room = 6, .output = Bytes(6, 0)},
        {.name = "11 with 5 bytes", .input = {0xC0, 0x11}, .room = 5, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "12 no general bytes", .input = {0xC0, 0x12}, .room = 0},
        {.name = "13 information block",
         .input = {0xC0, 0x13},
         .room = 32,
         .output = Bytes(block.begin(), block.end())},
        {.name = "13 with 31 bytes", .input = {0xC0, 0x13}, .room = 31, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "14 no such sub-command", .input = {0xC0, 0x14}, .room = 64, .status = STATUS_INVALID_PARAMETER},
        {.name = "no sub-command", .input = {0xC0}, .room = 64, .status = STATUS_INVALID_PARAMETER},
    };
    RunCases(cases);
}

TEST_F(EscapeTest, ReaderInformationThatDependsOnTheReader)
{
    // The highest bit rate, both ways.
    const bool fast = CHIP_Supports848Kbps(context_);
    EXPECT_EQ(Escape({0xC0, 0x0A}, 2).output, fast ? Bytes({0x50, 0x03}) : Bytes({0xA8, 0x01}));
    context_->config.cardOptionsA ^= CHIP_CARD_A_NO_848;
    EXPECT_EQ(Escape({0xC0, 0x0A}, 2).output, fast ? Bytes({0xA8, 0x01}) : Bytes({0x50, 0x03}));
    context_->config.cardOptionsA ^= CHIP_CARD_A_NO_848;

    // A lower driver that gives a version of another length has given none.
    reader_->InjectFault(sim::UsbCall::Control(LOWER_IOCTL_GET_VERSION), sim::UsbFault::Short(2));
    EXPECT_EQ(Escape({0xC0, 0x01, 0x01}, 4).status, STATUS_INVALID_PARAMETER);

    // No product name below: the built-in one, which needs its 11 bytes.
    reader_->UpdateConfig([](sim::UsbReaderConfig& config) { config.productName.clear(); });
    EXPECT_EQ(Escape({0xC0, 0x07}, 8).status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(Escape({0xC0, 0x07}, 11).output, Text("CORVANE-10", true));
    reader_->InjectFault(sim::UsbCall::Control(LOWER_IOCTL_GET_PRODUCT_NAME),
                         sim::UsbFault::Fail(STATUS_IO_DEVICE_ERROR));
    EXPECT_EQ(Escape({0xC0, 0x07}, 20).output, Text("CORVANE-10", true));

    // No serial number: one terminator.
    reader_->UpdateConfig([](sim::UsbReaderConfig& config) { config.serialNumber.clear(); });
    EXPECT_EQ(Escape({0xC0, 0x08}, 7), (EscapeOutcome{STATUS_SUCCESS, {0x00}}));

    // What settings and the card change: the reader shut out, general bytes given, a card's subtype.
    WriteULongNoFence(&context_->pcsc.readerAccess, PCSC_READER_ACCESS_SHUT);
    EXPECT_EQ(Escape({0xC0, 0x0D}, 1).output, Bytes{0x01});
    WriteULongNoFence(&context_->pcsc.readerAccess, PCSC_READER_ACCESS_OPEN);
    ASSERT_EQ(Escape({0xC1, 0x12, 0x46, 0x66, 0x6D}, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(Escape({0xC0, 0x12}, 2).status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(Escape({0xC0, 0x12}, 3).output, (Bytes{0x46, 0x66, 0x6D}));
    Current()->identity.ucSubtype = CARD_SUBTYPE_TYPE_A_ISO_DEP;
    EXPECT_EQ(Escape({0xC0, 0x10}, 1).output, Bytes{UCHAR(CARD_SUBTYPE_TYPE_A_ISO_DEP)});
}

// ---- C1: settings ----

TEST_F(EscapeTest, SettingsWrittenBackAndRefused)
{
    const Bytes gb48(48, 0x5A);
    const struct
    {
        const char* name;
        Bytes input;
        ULONG room = 1;
        NTSTATUS status = STATUS_SUCCESS;
        Bytes answer = {0x00};
        bool registryRefuses = false;
        Bytes registryGb;                          // "NfcDepAtrReqGb" before the command
        std::optional<uint32_t> registryEmulation; // what the registry holds after it; nullopt: nothing
        std::optional<Bytes> registryOrder;
        uint32_t emulation = 1;
        Bytes order = {4, 3, 2, 1};
        ULONG readerAccess = PCSC_READER_ACCESS_OPEN;
        ULONG pollMs = 1000;
        ULONG presenceMs = 1000;
        Bytes gb;
        bool gbOverride = false;
    } cases[] = {
        {.name = "0B 00 Mifare emulation off", .input = {0xC1, 0x0B, 0x00}, .registryEmulation = 0u, .emulation = 0},
        {.name = "0B without data turns it on", .input = {0xC1, 0x0B}, .registryEmulation = 1u},
        {.name = "0B without room",
         .input = {0xC1, 0x0B, 0x00},
         .room = 0,
         .status = STATUS_INVALID_BUFFER_SIZE,
         .answer = {}},
        {.name = "0B the registry refuses",
         .input = {0xC1, 0x0B, 0x00},
         .status = STATUS_ACCESS_DENIED,
         .answer = {0xFF},
         .registryRefuses = true},
        {.name = "0C order 1 2", .input = {0xC1, 0x0C, 0x01, 0x02}, .registryOrder = Bytes{1, 2}, .order = {1, 2}},
        {.name = "0C five codes",
         .input = {0xC1, 0x0C, 5, 4, 3, 2, 1},
         .registryOrder = Bytes{5, 4, 3, 2, 1},
         .order = {5, 4, 3, 2, 1}},
        {.name = "0C six codes",
         .input = {0xC1, 0x0C, 1, 2, 3, 4, 5, 1},
         .status = STATUS_INVALID_PARAMETER,
         .answer = {0xFF}},
        {.name = "0C an unknown code",
         .input = {0xC1, 0x0C, 0x04, 0x09},
         .status = STATUS_INVALID_PARAMETER,
         .answer = {0xFF}},
        {.name = "0C code 0", .input = {0xC1, 0x0C, 0x00}, .status = STATUS_INVALID_PARAMETER, .answer = {0xFF}},
        {.name = "0C the registry refuses",
         .input = {0xC1, 0x0C, 0x01},
         .status = STATUS_ACCESS_DENIED,
         .answer = {0xFF},
         .registryRefuses = true},
        {.name = "0D 01 shuts the smart-card side out",
         .input = {0xC1, 0x0D, 0x01},
         .readerAccess = PCSC_READER_ACCESS_SHUT},
        {.name = "0D 00 opens it", .input = {0xC1, 0x0D, 0x00}},
        {.name = "0D without its data byte",
         .input = {0xC1, 0x0D},
         .status = STATUS_INVALID_PARAMETER,
         .answer = {0xFF}},
        {.name = "0E 250 ms", .input = Concat({0xC1, 0x0E}, Le32(250)), .pollMs = 250, .presenceMs = 250},
        {.name = "0E a day", .input = Concat({0xC1, 0x0E}, Le32(86400000)), .pollMs = 86400000, .presenceMs = 86400000},
        {.name = "0E without data: the registry's", .input = {0xC1, 0x0E}},
        {.name = "0E 99 ms",
         .input = Concat({0xC1, 0x0E}, Le32(99)),
         .status = STATUS_INVALID_PARAMETER,
         .answer = {0xFF}},
        {.name = "0E past a day",
         .input = Concat({0xC1, 0x0E}, Le32(86400001)),
         .status = STATUS_INVALID_PARAMETER,
         .answer = {0xFF}},
        {.name = "0E three bytes",
         .input = {0xC1, 0x0E, 0xE8, 0x03, 0x00},
         .status = STATUS_INVALID_PARAMETER,
         .answer = {0xFF}},
        {.name = "0E five bytes",
         .input = {0xC1, 0x0E, 0xE8, 0x03, 0x00, 0x00, 0x00},
         .status = STATUS_INVALID_PARAMETER,
         .answer = {0xFF}},
        {.name = "0F 300 ms", .input = Concat({0xC1, 0x0F}, Le32(300)), .presenceMs = 300},
        {.name = "0F 0 ms: the registry's", .input = Concat({0xC1, 0x0F}, Le32(0))},
        {.name = "0F 2 bytes", .input = {0xC1, 0x0F, 0x2C, 0x01}, .status = STATUS_INVALID_PARAMETER, .answer = {0xFF}},
        {.name = "12 three general bytes",
         .input = {0xC1, 0x12, 0x46, 0x66, 0x6D},
         .gb = {0x46, 0x66, 0x6D},
         .gbOverride = true},
        {.name = "12 48 general bytes", .input = Concat({0xC1, 0x12}, gb48), .gb = gb48, .gbOverride = true},
        {.name = "12 49 general bytes",
         .input = Concat({0xC1, 0x12, 0x01}, gb48),
         .status = STATUS_INVALID_PARAMETER,
         .answer = {0xFF}},
        {.name = "12 without data: the registry's again",
         .input = {0xC1, 0x12},
         .registryGb = {0xAA, 0xBB},
         .gb = {0xAA, 0xBB}},
        {.name = "no sub-command", .input = {0xC1}, .status = STATUS_INVALID_PARAMETER, .answer = {0xFF}},
        {.name = "10 no such setting",
         .input = {0xC1, 0x10, 0x01},
         .status = STATUS_INVALID_PARAMETER,
         .answer = {0xFF}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshSettings();
        if (!c.registryGb.empty())
        {
            ASSERT_TRUE(Registry().SetBinary(Parameters(), u"NfcDepAtrReqGb", c.registryGb));
        }
        if (c.registryRefuses)
            Registry().InjectFailure({machine::RegistryOp::SetValue, Parameters(), std::nullopt, STATUS_ACCESS_DENIED});
        const EscapeOutcome outcome = Escape(c.input, c.room);
        Registry().ClearInjectedFailures();
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output, c.answer);
        EXPECT_EQ(Registry().GetDword(Parameters(), u"EnableMifareEmulation"), c.registryEmulation);
        EXPECT_EQ(Registry().GetBinary(Parameters(), OrderName()), c.registryOrder);
        EXPECT_EQ(context_->config.mifareEmulation, c.emulation);
        EXPECT_EQ(Order(), c.order);
        EXPECT_EQ(context_->pcsc.readerAccess, c.readerAccess);
        EXPECT_EQ(context_->worker.pollIntervalMs, c.pollMs);
        EXPECT_EQ(context_->worker.presenceIntervalMs, c.presenceMs);
        EXPECT_EQ(GeneralBytes(), c.gb);
        EXPECT_EQ(context_->config.nfcDepGbOverride != 0, c.gbOverride);
    }
    FreshSettings();
}

TEST_F(EscapeTest, IntervalOverridesOutlastARegistryChangeUntilCleared)
{
    // The registry's interval is taken up at every poll step; an override stands in front of it.
    ASSERT_TRUE(Registry().SetDword(Parameters(), CFG_ReaderKindValueName(context_, CfgGroupPollInterval), 500));
    ASSERT_EQ(Escape(Concat({0xC1, 0x0E}, Le32(250)), 1).status, STATUS_SUCCESS);
    CFG_ReadPollingIntervals(context_);
    EXPECT_EQ(context_->worker.pollIntervalMs, 250u);
    ASSERT_EQ(Escape({0xC1, 0x0E}, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(context_->worker.pollIntervalMs, 500u);
    EXPECT_EQ(context_->worker.presenceIntervalMs, 500u);
    Registry().DeleteValue(Parameters(), CFG_ReaderKindValueName(context_, CfgGroupPollInterval));
    CFG_ReadPollingIntervals(context_);
}

TEST_F(EscapeTest, ShuttingTheSmartcardSideOutForgetsItsCard)
{
    ASSERT_EQ(context_->worker.cardReported, WRK_CARD_REPORTED);
    ASSERT_EQ(Escape({0xC1, 0x0D, 0x01}, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(context_->worker.cardReported, WRK_CARD_NOT_REPORTED);
    // Shut out already: nothing more is forgotten.
    WriteNoFence(&context_->worker.cardReported, WRK_CARD_REPORTED);
    ASSERT_EQ(Escape({0xC1, 0x0D, 0x02}, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(context_->worker.cardReported, WRK_CARD_REPORTED);
    ASSERT_EQ(Escape({0xC1, 0x0D, 0x00}, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(context_->pcsc.readerAccess, ULONG(PCSC_READER_ACCESS_OPEN));
}

// ---- C3: card commands ----

TEST_F(EscapeTest, CardCommandsThatAreRefusedSendNothing)
{
    const struct
    {
        const char* name;
        Bytes input;
        NTSTATUS status;
    } cases[] = {
        {"only the kind", {0xC3, 0x00}, STATUS_INVALID_PARAMETER},
        {"kind and one time-out byte", {0xC3, 0x01, 0x10}, STATUS_INVALID_PARAMETER},
        {"kind 2 without its valid bits", {0xC3, 0x02, 0x10, 0x00, 0x00}, STATUS_INVALID_PARAMETER},
        {"kind 2 with 9 valid bits", {0xC3, 0x02, 0x10, 0x00, 0x00, 0x09, 0x26}, STATUS_INVALID_PARAMETER},
        {"kind 3 continuing with data", {0xC3, 0x03, 0x00, 0x01, 0x00}, STATUS_INVALID_PARAMETER},
        {"kind 3 continuing with options", {0xC3, 0x03, 0x01, 0x01}, STATUS_INVALID_PARAMETER},
        {"kind 4", {0xC3, 0x04, 0x10, 0x00, 0x26}, STATUS_INVALID_PARAMETER},
        {"no kind at all", {0xC3}, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const size_t exchanges = RfExchanges();
        EXPECT_EQ(Escape(c.input, 64), (EscapeOutcome{c.status, {}}));
        EXPECT_EQ(RfExchanges(), exchanges);
    }

    // Another client holding the reader: refused; the holder itself may.
    CLIENT_RECORD holder{};
    DRV_AcquireDeviceMutex(context_);
    context_->worker.ownerClient = &holder;
    DRV_ReleaseDeviceMutex(context_);
    const size_t before = RfExchanges();
    EXPECT_EQ(Escape({0xC3, 0x00, 0x10, 0x00, 0x26}, 16).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(RfExchanges(), before);
    EXPECT_NE(Escape({0xC3, 0x00, 0x10, 0x00, 0x26}, 16, &holder).status, STATUS_INVALID_DEVICE_STATE);
    DRV_AcquireDeviceMutex(context_);
    context_->worker.ownerClient = nullptr;
    DRV_ReleaseDeviceMutex(context_);
}

TEST_F(EscapeTest, CardCommandsOfEachKindReachTheCard)
{
    auto card = std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::Ultralight,
                                                          Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    field_->Place(card);
    ASSERT_EQ(CARD_PollStep(context_), STATUS_SUCCESS);
    ASSERT_NE(Current()->identity.ucSubtype, 0);
    Bytes page0;
    for (size_t page = 0; page < 4; ++page)
    {
        const auto bytes = card->Page(page);
        page0.insert(page0.end(), bytes.begin(), bytes.end());
    }

    // Kind 0, a plain frame; kind 1, by the card's kind (a plain frame for an Ultralight too): READ of page 0.
    EXPECT_EQ(Escape({0xC3, 0x00, 0xE8, 0x03, 0x30, 0x00}, 32), (EscapeOutcome{STATUS_SUCCESS, page0}));
    EXPECT_EQ(Escape({0xC3, 0x01, 0x00, 0x00, 0x30, 0x00}, 32), (EscapeOutcome{STATUS_SUCCESS, page0}));

    // Kind 2: the answer's valid bits first. A HLTA gets no answer; a 7-bit WUPA wakes the card with its ATQA.
    EXPECT_EQ(Escape({0xC3, 0x02, 0x32, 0x00, 0x00, 0x00, 0x50, 0x00}, 8).status, STATUS_IO_TIMEOUT);
    const EscapeOutcome wake = Escape({0xC3, 0x02, 0x32, 0x00, 0x01, 0x07, 0x52}, 8);
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    ASSERT_EQ(wake.output.size(), 3u);
    const sim::rf::Atqa atqa = card->AtqaValue();
    EXPECT_EQ(Bytes(wake.output.begin() + 1, wake.output.end()), Bytes(atqa.begin(), atqa.end()));

    // Kind 3 on a card without a block protocol.
    EXPECT_EQ(Escape({0xC3, 0x03, 0x00, 0x00, 0x00, 0xA4, 0x04, 0x00}, 16).status, STATUS_NOT_SUPPORTED);
    EXPECT_GE(context_->worker.cardReported, WRK_CARD_READER_COMMAND) << "the card counts as used by a reader command";
}

TEST_F(EscapeTest, BlockProtocolCommandsChainAnAnswerThatDoesNotFit)
{
    const Bytes aid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
    auto application = std::make_shared<sim::rf::CardApplication>();
    application->AddDirectory(aid, 0x1000);
    Bytes contents(200);
    for (size_t i = 0; i < contents.size(); ++i)
        contents[i] = uint8_t(i);
    application->AddFile(0x1001, contents, 0x1000, 0x01);
    field_->Place(sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, application));
    ASSERT_EQ(CARD_PollStep(context_), STATUS_SUCCESS);
    ASSERT_EQ(Current()->identity.ucSubtype, CARD_SUBTYPE_TYPE_A_ISO_DEP);

    const Bytes select = sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, aid);
    EXPECT_EQ(Escape(Concat({0xC3, 0x03, 0x00, 0x00}, select), 16),
              (EscapeOutcome{STATUS_SUCCESS, {0x00, 0x90, 0x00}}));
    EXPECT_EQ(Escape(Concat({0xC3, 0x01, 0x00, 0x00}, sim::rf::Apdu(0x00, 0xA4, 0x00, 0x0C, Bytes{0x10, 0x01})), 16),
              (EscapeOutcome{STATUS_SUCCESS, kOk}));

    // READ BINARY of 200 bytes into 65: 64 bytes and "more pending", then the rest by the continue flag.
    const EscapeOutcome first = Escape({0xC3, 0x03, 0x00, 0x00, 0x00, 0xB0, 0x00, 0x00, 0xC8}, 65);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    ASSERT_EQ(first.output.size(), 65u);
    EXPECT_EQ(first.output[0] & 0x02, 0x02) << "more answer pending";
    Bytes answer(first.output.begin() + 1, first.output.end());
    for (int call = 0; call < 8 && answer.size() < contents.size() + 2; ++call)
    {
        const EscapeOutcome next = Escape({0xC3, 0x03, 0x00, 0x01}, 65);
        ASSERT_EQ(next.status, STATUS_SUCCESS);
        ASSERT_GE(next.output.size(), 1u);
        EXPECT_EQ(next.output[0] & 0x01, 0x01) << "a continuation";
        answer.insert(answer.end(), next.output.begin() + 1, next.output.end());
    }
    EXPECT_EQ(answer, Concat(contents, kOk));
}

// ---- Vendor codes and the classes handed on ----

TEST_F(EscapeTest, VendorCodes)
{
    const struct
    {
        const char* name;
        ULONG code;
        Bytes input;
        ULONG room;
        NTSTATUS status = STATUS_SUCCESS;
        Bytes output;
    } cases[] = {
        {.name = "power echoes", .code = IOCTL_SMARTCARD_POWER, .room = 4, .output = Le32(0x310004)},
        {.name = "perf counter echoes", .code = IOCTL_SMARTCARD_GET_PERF_CNTR, .room = 8, .output = Le32(0x310040)},
        {.name = "swallow with 3 bytes",
         .code = IOCTL_SMARTCARD_SWALLOW,
         .room = 3,
         .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "driver identifier",
         .code = 0x312004,
         .room = 8,
         .output = {0x78, 0x56, 0x34, 0x12, 0x01, 0x02, 0x03, 0x04}},
        {.name = "driver identifier with 4 bytes", .code = 0x312004, .room = 4, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "an unknown code", .code = 0x313000, .room = 16, .output = {0, 0, 0, 0}},
        {.name = "an unknown code with 2 bytes", .code = 0x313000, .room = 2},
        {.name = "the escape", .code = IOCTL_CCID_ESCAPE, .input = {0xC0, 0x00}, .room = 4, .output = {0x01}},
        {.name = "the escape without input", .code = IOCTL_CCID_ESCAPE, .room = 4, .status = STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Vendor(c.code, c.input, c.room), (EscapeOutcome{c.status, c.output}));
    }
    for (ULONG code :
         {IOCTL_SMARTCARD_GET_ATTRIBUTE, IOCTL_SMARTCARD_SET_ATTRIBUTE, IOCTL_SMARTCARD_CONFISCATE,
          IOCTL_SMARTCARD_TRANSMIT, IOCTL_SMARTCARD_EJECT, IOCTL_SMARTCARD_IS_PRESENT, IOCTL_SMARTCARD_IS_ABSENT,
          IOCTL_SMARTCARD_SET_PROTOCOL, IOCTL_SMARTCARD_GET_STATE, IOCTL_SMARTCARD_GET_LAST_ERROR})
        EXPECT_EQ(Vendor(code, {}, 4), (EscapeOutcome{STATUS_SUCCESS, Le32(code)})) << std::hex << code;
}

TEST_F(EscapeTest, ClassesHandedOn)
{
    const EscapeCase cases[] = {
        {.name = "C2", .input = {0xC2, 0x00}, .room = 8, .status = STATUS_NOT_SUPPORTED},
        {.name = "C4: the target command's reply byte before its answer", .input = {0xC4, 0x01}, .room = 8,
         .output = {0x00}},
        {.name = "C4: an unknown target command", .input = {0xC4, 0x0F}, .room = 8,
         .status = STATUS_INVALID_PARAMETER, .output = {0xFF}},
        {.name = "C4 without a command", .input = {0xC4}, .room = 8, .status = STATUS_INVALID_PARAMETER},
        {.name = "C4 without room", .input = {0xC4, 0x01}, .room = 0, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "C5 03 link state: no peer", .input = {0xC5, 0x03}, .room = 8, .output = {0x00, 0x01}},
        {.name = "C5 without a sub-command", .input = {0xC5}, .room = 8, .status = STATUS_INVALID_PARAMETER},
        {.name = "C6 01 start", .input = {0xC6, 0x01}, .room = 8, .output = {0x00}},
        {.name = "C6 01 start with data", .input = {0xC6, 0x01, 0x00}, .room = 8, .output = {0x01}},
        {.name = "C6 03 send: no peer takes it within the time-out", .input = {0xC6, 0x03, 0x01, 0x02}, .room = 8,
         .output = {0x03}},
        {.name = "C6 05 time-outs without an operation", .input = {0xC6, 0x05}, .room = 8, .output = {0x01}},
        {.name = "C6 without room", .input = {0xC6, 0x02}, .room = 0, .status = STATUS_INVALID_PARAMETER},
        {.name = "C6 06", .input = {0xC6, 0x06}, .room = 8, .status = STATUS_INVALID_PARAMETER},
        {.name = "C6 without a sub-command", .input = {0xC6}, .room = 8, .status = STATUS_INVALID_PARAMETER},
        {.name = "C7", .input = {0xC7, 0x00}, .room = 8, .status = STATUS_INVALID_PARAMETER},
        {.name = "00", .input = {0x00}, .room = 8, .status = STATUS_INVALID_PARAMETER},
        {.name = "no input", .input = {}, .room = 8, .status = STATUS_INVALID_PARAMETER},
        {.name = "FF: a pseudo-APDU with its status word",
         .input = {0xFF, 0x9A, 0x01, 0x07, 0x00},
         .room = 8,
         .output = Concat({0x01, 0x01, 0x0D, 0x01}, kOk)},
        {.name = "FF: a malformed pseudo-APDU", .input = {0xFF, 0x9A}, .room = 8, .output = {0x67, 0x00}},
        {.name = "FF: an escape APDU inside",
         .input = {0xFF, 0x70, 0x4D, 0x4B, 0x02, 0xC0, 0x00},
         .room = 8,
         .output = Concat({0x01}, kOk)},
    };
    RunCases(cases);
}

TEST_F(EscapeTest, AnInputThatSharesItsBufferWithTheAnswerIsReadWhole)
{
    // A buffered request's reply overwrites its input: the set reads the whole command before it answers.
    Bytes buffer = Concat({0xC1, 0x0C}, {5, 4, 3, 2, 1});
    buffer.resize(16);
    ULONG returned = 0;
    ESCAPE_REQUEST request{&returned, buffer.data(), 7, buffer.data(), ULONG(buffer.size())};
    EXPECT_EQ(ESC_HandleVendorIoctl(context_, Current(), IOCTL_CCID_ESCAPE, &request, client_), STATUS_SUCCESS);
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(Order(), (Bytes{5, 4, 3, 2, 1}));
    FreshSettings();
}

TEST_F(EscapeTest, TheCopyOfALoadKeysThatSharesItsBufferKeepsNoKey)
{
    const Bytes key = {0x3A, 0xC5, 0x9E, 0x61, 0xD2, 0x47};
    Bytes buffer = Concat({0xFF, 0x82, 0x00, 0x02, 0x06}, key);
    buffer.resize(16);
    unsigned freedHoldingKey = 0;
    machine::pool::SetFreeObserver([&](uint32_t, std::span<const uint8_t> contents) {
        if (std::search(contents.begin(), contents.end(), key.begin(), key.end()) != contents.end())
            ++freedHoldingKey;
    });
    ULONG returned = 0;
    ESCAPE_REQUEST request{&returned, buffer.data(), 11, buffer.data(), ULONG(buffer.size())};
    EXPECT_EQ(ESC_HandleVendorIoctl(context_, Current(), IOCTL_CCID_ESCAPE, &request, client_), STATUS_SUCCESS);
    machine::pool::SetFreeObserver(nullptr);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + returned), kOk);
    EXPECT_EQ(Bytes(context_->pcsc.keyStore[2], context_->pcsc.keyStore[2] + 6), key);
    EXPECT_EQ(freedHoldingKey, 0u);
}

} // namespace

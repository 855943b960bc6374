// The reader-chip command set through the simulated reader: the bytes of every builder, the answer checks, the
// argument limits, the card exchange's status mapping, field switching and the register records.
#include "chip_command_fixture.h"

#include "chip/chip_commands.h"
#include "chip/chip_commands_internal.h"
#include "chip/chip_lower.h"
#include "chip/chip_settings.h"
#include "common/chip_command_set.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace
{

// Seq counts up from its second argument, so these are A0 to AF. A shifted, shortened or repeated
// copy in a sent command therefore shows as a mismatch. Builders that take it get a bare pointer
// without a length and send exactly 16 bytes of it ahead of their other parameters.
const Bytes kAccess = Seq(16, 0xA0);
// A settings block of 29 bytes, 40 to 5C. Target settings sends it whole behind a flag byte;
// target communicate may replace its last two bytes with the receive time-out, which is why
// several expectations use the block without its last two bytes.
const Bytes kBlock = Seq(29, 0x40);

// Builds a record from flat byte lists, three bytes to an entry. Record({1, 2, 3}, {4, 5, 6, 7, 8,
// 9}) gives n = 1 and m = 2. The lists must be multiples of three, because a remainder would be
// copied but not counted, and nothing here checks them against the room in the record. Tests that
// need a count of 17 therefore raise n or m afterwards instead of passing 17 entries.
CHIP_REGISTER_RECORD Record(Bytes first, Bytes second)
{
    CHIP_REGISTER_RECORD record{};
    record.n = UCHAR(first.size() / 3);
    std::copy(first.begin(), first.end(), &record.first[0][0]);
    record.m = UCHAR(second.size() / 3);
    std::copy(second.begin(), second.end(), &record.second[0][0]);
    return record;
}

// Lays a record out as it travels to and from the chip: n, 3 * n entry bytes, m, 3 * m entry
// bytes. Only counted entries appear, so Record({1, 2, 3}, {4, 5, 6}) becomes 1, 1, 2, 3, 1, 4, 5,
// 6. Both counts are trusted, so the record must have been filled before it comes here.
Bytes RecordBytes(const CHIP_REGISTER_RECORD& record)
{
    return Cat({{record.n},
                Bytes(&record.first[0][0], &record.first[0][0] + 3 * record.n),
                {record.m},
                Bytes(&record.second[0][0], &record.second[0][0] + 3 * record.m)});
}

// A listen record with parts of the given lengths; the parts hold bytes that show which part they came from.
Bytes ListenRecord(uint8_t first, uint8_t second)
{
    // In memory a record always takes 34 + 2 + 255 + 255 = 546 bytes, whatever the two lengths
    // say. Both part areas are filled to the end, so a builder that sends more than the stated
    // length brings extra B1 or B2 bytes into the command and fails the comparison.
    Bytes record = Cat({Seq(34, 0x01), {first, second}, Bytes(255, 0xB1), Bytes(255, 0xB2)});
    return record;
}

class ChipBuilderTest : public ChipCommandTest
{
};

// Each row sets the chip's answer to one command code, calls one builder and then compares the one
// command that went out and the outputs the row names. A new builder needs a row here; its limits
// and its short answers belong to the tests further down.
TEST_F(ChipBuilderTest, EveryBuilderSendsItsParametersAndReadsItsAnswer)
{
    // What a builder hands back through its outputs.
    struct Outputs
    {
        // Preset to a value that no row expects, so that an expected status of 0 proves the
        // builder wrote it.
        UCHAR status = 0xEE;
        USHORT value = 0; // a version, a status value, an echo
        ULONG rf = 0;
        UCHAR bits = 0;
        Bytes data;  // an answer, a block, register values
        Bytes three; // a target answer's three bytes
    };
    // The code serves twice: it selects the command that the answer is set for, and it is the code
    // the sent command must carry. The answer and parameters hold only what follows the code byte.
    // The call wraps the builder in one common signature, since the builders themselves differ in
    // their arguments.
    struct Case
    {
        const char* name;
        uint8_t code;
        Bytes answer;
        Bytes parameters;
        std::function<NTSTATUS(PDEVICE_CONTEXT, Outputs&)> call;
        std::optional<UCHAR> expectedStatus;
        std::optional<USHORT> expectedValue;
        std::optional<ULONG> expectedRf;
        std::optional<UCHAR> expectedBits;
        std::optional<Bytes> expectedData;
        std::optional<Bytes> expectedThree;
    };
    // The maintenance builder takes a pointer and no length, so the caller must always supply all
    // 128 bytes.
    const Bytes maintenanceData = Seq(128, 0x80);
    // 39 bytes, again the fixed size that the builder reads through a bare pointer.
    const Bytes pollingBlock = Seq(39, 0x10);
    const CHIP_REGISTER_RECORD written = Record({1, 2, 3}, {4, 5, 6, 7, 8, 9});
    const Bytes listen = ListenRecord(2, 1);
    // An answer of up to size bytes read into the outputs' data; guard bytes behind the room show a copy past it.
    auto intoData = [](Outputs& out, size_t size, auto read) {
        constexpr size_t kGuard = 8;
        constexpr UCHAR kGuardByte = 0xC5;
        // The builder is told only about size bytes, while the buffer has eight more filled with
        // C5. A copy that ignores the room lands in those eight bytes and is seen, instead of
        // damaging other memory.
        out.data.assign(size + kGuard, kGuardByte);
        ULONG length = 0;
        const NTSTATUS status = read(out.data.data(), static_cast<ULONG>(size), &length);
        // This has to run before the resize below, which cuts the guard bytes off.
        EXPECT_TRUE(std::all_of(out.data.begin() + size, out.data.end(), [](UCHAR b) { return b == kGuardByte; }))
            << "written past the room given";
        EXPECT_LE(length, size);
        // The smaller of the two keeps a wrong length from growing the vector: if a builder
        // reported 6 for a room of 3, the check above would fail and the data would still be cut
        // to 3 bytes.
        out.data.resize(std::min<size_t>(length, size));
        return status;
    };
    // The same read of two register values, answered as a list or in pairs.
    auto readRegisterValues = [](PDEVICE_CONTEXT d, Outputs& out) {
        // Two registers can be answered with status and values, 00 83 80, or with status and
        // number-value pairs, 00 14 83 15 80. Both rows that use this call expect the same two
        // values, 83 80, in the order in which the registers were asked for.
        const UCHAR registers[] = {0x14, 0x15};
        out.data.assign(2, 0);
        return CHIP_CmdReadRegisterValues(d, kAccess.data(), registers, 2, out.data.data(), nullptr);
    };
    const Case cases[] = {
        {.name = "set RF",
         .code = CHIPCMD_SET_RF,
         .answer = {0x00},
         .parameters = {0x02, 0x03, 0x0F, 0x03},
         .call = [](PDEVICE_CONTEXT d, Outputs& out) { return CHIP_CmdSetRf(d, 0x02, 0x03, 0x0F, 0x03, &out.status); },
         .expectedStatus = 0},
        {.name = "set protocol",
         .code = CHIPCMD_SET_PROTOCOL,
         .answer = {0x07},
         .parameters = {0x00, 0x18, 0x05, 0x01},
         .call =
             [](PDEVICE_CONTEXT d, Outputs& out) {
                 // The count passed is in pairs, not bytes: 2 pairs send 4 bytes. The chip's
                 // status 07 comes back through the output while the call itself succeeds, because
                 // a caller who takes the status is left to judge it.
                 const UCHAR pairs[] = {0x00, 0x18, 0x05, 0x01};
                 return CHIP_CmdSetProtocol(d, pairs, 2, &out.status);
             },
         .expectedStatus = 0x07},
        {.name = "RF communicate",
         .code = CHIPCMD_RF_COMMUNICATE,
         .answer = Cat({Le32(0x208), {0x07, 0x04, 0x00}}),
         .parameters = {0x34, 0x12, 0x26},
         .call =
             [&](PDEVICE_CONTEXT d, Outputs& out) {
                 // The time-out 0x1234 goes out low byte first, 34 12, followed by the data. In
                 // the answer, 08 02 00 00 is the RF status 0x208, the next byte 07 is the number
                 // of valid bits, and only 04 00 behind it counts as card data.
                 const UCHAR data[] = {0x26};
                 return intoData(out, 8, [&](PUCHAR received, ULONG size, PULONG length) {
                     return CHIP_CmdRfCommunicate(d, 0x1234, data, 1, received, size, length, &out.rf, &out.bits);
                 });
             },
         .expectedRf = 0x208u,
         .expectedBits = 0x07,
         .expectedData = Bytes({0x04, 0x00})},
        {.name = "RF communicate with less room than the card's answer",
         .code = CHIPCMD_RF_COMMUNICATE,
         .answer = Cat({Le32(0), {0x08, 0x01, 0x02, 0x03, 0x04, 0x05}}),
         .parameters = {0x34, 0x12, 0x30},
         .call =
             [&](PDEVICE_CONTEXT d, Outputs& out) {
                 // The card's answer has five data bytes for a room of three. The builder hands
                 // over 01 02 03, reports that many and still returns success, so the length alone
                 // does not tell the caller that something was cut.
                 const UCHAR data[] = {0x30};
                 return intoData(out, 3, [&](PUCHAR received, ULONG size, PULONG length) {
                     return CHIP_CmdRfCommunicate(d, 0x1234, data, 1, received, size, length, &out.rf, &out.bits);
                 });
             },
         .expectedRf = 0u,
         .expectedBits = 0x08,
         .expectedData = Bytes({0x01, 0x02, 0x03})},
        {.name = "switch RF",
         .code = CHIPCMD_SWITCH_RF,
         .answer = {0x00},
         .parameters = {0x01},
         .call = [](PDEVICE_CONTEXT d, Outputs&) { return CHIP_CmdSwitchRf(d, TRUE, nullptr); }},
        {.name = "maintenance",
         .code = CHIPCMD_MAINTENANCE,
         .answer = {0x02, 0x01, 0x05},
         .parameters = Cat({{0x02, 0x01, 0x04, 0x03}, maintenanceData}),
         .call =
             [&](PDEVICE_CONTEXT d, Outputs& out) {
                 // Both numbers go out low byte first, 02 01 and 04 03, ahead of the 128 data
                 // bytes: 132 parameter bytes in all. In the answer 02 01 is the value 0x0102 and
                 // the third byte, 05, the status.
                 return CHIP_CmdMaintenance(d, 0x0102, 0x0304, maintenanceData.data(), &out.value, &out.status);
             },
         .expectedStatus = 0x05,
         .expectedValue = 0x0102},
        {.name = "firmware version with selector",
         .code = CHIPCMD_GET_FIRMWARE_VERSION,
         .answer = {0x34, 0x12},
         .parameters = {0x60},
         .call = [](PDEVICE_CONTEXT d, Outputs& out) { return CHIP_GetFirmwareVersion(d, 0x60, &out.value); },
         .expectedValue = 0x1234},
        {.name = "firmware version",
         .code = CHIPCMD_GET_FIRMWARE_VERSION,
         .answer = {0x10, 0x07},
         .call = [](PDEVICE_CONTEXT d, Outputs& out) { return CHIP_GetFirmwareVersionPlain(d, &out.value); },
         .expectedValue = 0x0710},
        {.name = "second version",
         .code = CHIPCMD_GET_SECOND_VERSION,
         .answer = {0x01, 0x01},
         .call = [](PDEVICE_CONTEXT d, Outputs& out) { return CHIP_GetSecondVersion(d, &out.value); },
         .expectedValue = 0x0101},
        {.name = "information block",
         .code = CHIPCMD_READ_INFO_BLOCK,
         .answer = Seq(32, 0x20),
         .call =
             [](PDEVICE_CONTEXT d, Outputs& out) {
                 // No length is passed, so the caller's buffer must hold the full 32 bytes.
                 out.data.assign(32, 0);
                 return CHIP_ReadInfoBlock(d, out.data.data());
             },
         .expectedData = Seq(32, 0x20)},
        {.name = "command types",
         .code = CHIPCMD_GET_COMMAND_TYPES,
         .answer = Seq(8, 1),
         .call =
             [](PDEVICE_CONTEXT d, Outputs& out) {
                 // The map of command types is always eight bytes and, like the information block,
                 // is copied without a length argument.
                 out.data.assign(8, 0);
                 return CHIP_CmdGetCommandTypes(d, out.data.data());
             },
         .expectedData = Seq(8, 1)},
        {.name = "set command type",
         .code = CHIPCMD_SET_COMMAND_TYPE,
         .answer = {0x00},
         .parameters = {0x02},
         .call = [](PDEVICE_CONTEXT d, Outputs&) { return CHIP_CmdSetCommandType(d, 2, nullptr); }},
        {.name = "chip status",
         .code = CHIPCMD_GET_STATUS,
         .answer = {0x5A},
         .call = [](PDEVICE_CONTEXT d, Outputs& out) { return CHIP_GetChipStatus(d, &out.status); },
         .expectedStatus = 0x5A},
        {.name = "write registers",
         .code = CHIPCMD_WRITE_REGISTERS,
         .answer = {0x00},
         .parameters = Cat({kAccess, {1, 1, 2, 3, 2, 4, 5, 6, 7, 8, 9}}),
         .call = [&](PDEVICE_CONTEXT d,
                     Outputs&) { return CHIP_CmdWriteRegisters(d, kAccess.data(), &written, nullptr); }},
        {.name = "read registers",
         .code = CHIPCMD_READ_REGISTERS,
         .answer = {0x00, 1, 0x0A, 0x0B, 0x0C, 1, 0x0D, 0x0E, 0x0F},
         .parameters = kAccess,
         .call =
             [](PDEVICE_CONTEXT d, Outputs& out) {
                 CHIP_REGISTER_RECORD record;
                 // The answer's first byte goes to the status output and the rest into the record.
                 // RecordBytes then restores the chip's order, so the expected data is simply the
                 // answer without its first byte.
                 const NTSTATUS s = CHIP_CmdReadRegisters(d, kAccess.data(), &record, &out.status);
                 out.data = RecordBytes(record);
                 return s;
             },
         .expectedStatus = 0,
         .expectedData = Bytes({1, 0x0A, 0x0B, 0x0C, 1, 0x0D, 0x0E, 0x0F})},
        {.name = "read data area",
         .code = CHIPCMD_READ_DATA_AREA,
         .answer = Cat({{0x00}, Seq(16, 0x30)}),
         .parameters = Cat({kAccess, {0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}}),
         .call =
             [](PDEVICE_CONTEXT d, Outputs& out) {
                 out.data.assign(16, 0);
                 // Offset and length travel as 32-bit numbers, low byte first: 0x100 becomes 00 01
                 // 00 00 and 16 becomes 10 00 00 00. With the 16 access bytes that makes 24
                 // parameter bytes; another test covers the 16-bit form that older firmware gets.
                 return CHIP_CmdReadDataArea(d, kAccess.data(), 0x100, 16, out.data.data(), &out.status);
             },
         .expectedData = Seq(16, 0x30)},
        {.name = "register values",
         .code = CHIPCMD_READ_REGISTER_VALUES,
         .answer = {0x00, 0x83, 0x80},
         .parameters = Cat({kAccess, {0x14, 0x15}}),
         .call = readRegisterValues,
         .expectedData = Bytes({0x83, 0x80})},
        {.name = "register values in pairs",
         .code = CHIPCMD_READ_REGISTER_VALUES,
         .answer = {0x00, 0x14, 0x83, 0x15, 0x80},
         .parameters = Cat({kAccess, {0x14, 0x15}}),
         .call = readRegisterValues,
         .expectedData = Bytes({0x83, 0x80})},
        {.name = "polling parameters",
         .code = CHIPCMD_SET_POLLING_PARAMETERS,
         .answer = {0x00},
         .parameters = pollingBlock,
         .call = [&](PDEVICE_CONTEXT d,
                     Outputs&) { return CHIP_CmdSetPollingParameters(d, pollingBlock.data(), nullptr); }},
        {.name = "target RF",
         .code = CHIPCMD_TARGET_SET_RF,
         .answer = {0x00},
         .parameters = {0x09, 0x0B},
         .call = [](PDEVICE_CONTEXT d, Outputs&) { return CHIP_CmdTargetSetRf(d, 9, 11, nullptr); }},
        {.name = "target protocol",
         .code = CHIPCMD_TARGET_SET_PROTOCOL,
         .answer = {0x00},
         .parameters = {0x00, 0x64, 0x02, 0x07},
         .call =
             [](PDEVICE_CONTEXT d, Outputs&) {
                 const UCHAR pairs[] = {0x00, 0x64, 0x02, 0x07};
                 return CHIP_CmdTargetSetProtocol(d, pairs, 2, nullptr);
             }},
        {.name = "listen records",
         .code = CHIPCMD_TARGET_SET_LISTEN,
         .answer = {0x00},
         .parameters = Cat({Seq(34, 0x01), {2, 1}, {0xB1, 0xB1}, {0xB2}, Seq(34, 0x01), {2, 1}, {0xB1, 0xB1}, {0xB2}}),
         .call =
             [&](PDEVICE_CONTEXT d, Outputs&) {
                 // The two records lie 546 bytes apart in memory but are sent packed. Lengths 2
                 // and 1 leave 34 + 2 + 2 + 1 = 39 bytes of each, so the command carries 78 bytes
                 // and none of the filler.
                 const Bytes records = Cat({listen, listen});
                 return CHIP_SetListenParameters(d, 2, records.data(), nullptr);
             }},
        {.name = "target settings",
         .code = CHIPCMD_TARGET_SETTINGS,
         .answer = {0x00},
         .parameters = Cat({{0x01}, kBlock}),
         .call = [](PDEVICE_CONTEXT d, Outputs&) { return CHIP_SetListenSettings(d, TRUE, kBlock.data(), nullptr); }},
        {.name = "target settings without a block",
         .code = CHIPCMD_TARGET_SETTINGS,
         .answer = {0x00},
         .parameters = Cat({{0x00}, Bytes(29, 0)}),
         .call = [](PDEVICE_CONTEXT d, Outputs&) { return CHIP_CmdTargetSettings(d, FALSE, nullptr, nullptr); }},
        {.name = "target communicate",
         .code = CHIPCMD_TARGET_COMMUNICATE,
         .answer = Cat({{0x11, 0x22, 0x33}, Le32(0x80), {0xAA, 0xBB}}),
         .parameters = Cat({{0x00, 0x02, 0x00, 0x01}, Bytes(kBlock.begin(), kBlock.end() - 2), {0x00, 0x03}, {0xCC}}),
         .call =
             [&](PDEVICE_CONTEXT d, Outputs& out) {
                 const UCHAR data[] = {0xCC};
                 out.three.assign(3, 0);
                 return intoData(out, 4, [&](PUCHAR received, ULONG size, PULONG length) {
                     // The wire order differs from the argument order. The second time, 0x200,
                     // goes first as 00 02, then 0x100 as 00 01, then the block with 0x300 written
                     // over its last two bytes as 00 03, and the data last. In the answer three
                     // single bytes come before the 32-bit RF status and the peer's data.
                     return CHIP_CmdTargetCommunicate(d, data, 1, received, size, length, &out.rf, &out.three[0],
                                                      &out.three[1], &out.three[2], 0x100, 0x200, 0x300, kBlock.data());
                 });
             },
         .expectedRf = 0x80u,
         .expectedData = Bytes({0xAA, 0xBB}),
         .expectedThree = Bytes({0x11, 0x22, 0x33})},
        {.name = "target communicate with less room than the peer's answer",
         .code = CHIPCMD_TARGET_COMMUNICATE,
         .answer = Cat({{0x11, 0x22, 0x33}, Le32(0), {0xAA, 0xBB, 0xCC, 0xDD}}),
         .parameters = Cat({{0x00, 0x02, 0x00, 0x01}, Bytes(kBlock.begin(), kBlock.end() - 2), {0x00, 0x03}, {0xCC}}),
         .call =
             [&](PDEVICE_CONTEXT d, Outputs& out) {
                 const UCHAR data[] = {0xCC};
                 out.three.assign(3, 0);
                 // Four bytes from the peer meet a room of two: the builder keeps AA BB, reports 2
                 // and returns success. The bytes in front of the data still reach their outputs
                 // in full.
                 return intoData(out, 2, [&](PUCHAR received, ULONG size, PULONG length) {
                     return CHIP_CmdTargetCommunicate(d, data, 1, received, size, length, &out.rf, &out.three[0],
                                                      &out.three[1], &out.three[2], 0x100, 0x200, 0x300, kBlock.data());
                 });
             },
         .expectedData = Bytes({0xAA, 0xBB}),
         .expectedThree = Bytes({0x11, 0x22, 0x33})},
        {.name = "target write registers",
         .code = CHIPCMD_TARGET_WRITE_REGISTERS,
         .answer = {0x00},
         .parameters = Cat({kAccess, {2, 1, 2, 3, 4, 5, 6}}),
         .call =
             [](PDEVICE_CONTEXT d, Outputs&) {
                 CHIP_TARGET_REGISTER_RECORD record{};
                 record.n = 2;
                 // The temporary Bytes lives until the end of this statement, which is long enough
                 // for the copy. Six bytes match the count of 2 set above; this record has one
                 // list, not two.
                 std::memcpy(record.entries, Bytes({1, 2, 3, 4, 5, 6}).data(), 6);
                 return CHIP_CmdTargetWriteRegisters(d, kAccess.data(), &record, nullptr);
             }},
        {.name = "target read registers",
         .code = CHIPCMD_TARGET_READ_REGISTERS,
         .answer = {0x00, 1, 7, 8, 9},
         .parameters = kAccess,
         .call =
             [](PDEVICE_CONTEXT d, Outputs& out) {
                 CHIP_TARGET_REGISTER_RECORD record;
                 const NTSTATUS s = CHIP_CmdTargetReadRegisters(d, kAccess.data(), &record, nullptr);
                 // Takes the count and the first entry as one run of four bytes, which relies on
                 // the entries following n directly in the structure.
                 out.data = Bytes(&record.n, &record.n + 4);
                 return s;
             },
         .expectedData = Bytes({1, 7, 8, 9})},
        {.name = "SAM exchange",
         .code = CHIPCMD_SAM_EXCHANGE,
         .answer = {0x00, 0x90, 0x00},
         .parameters = {0x00, 0xA4},
         .call =
             [&](PDEVICE_CONTEXT d, Outputs& out) {
                 const UCHAR data[] = {0x00, 0xA4};
                 return intoData(out, 4, [&](PUCHAR answer, ULONG size, PULONG length) {
                     // The data goes out with nothing in front of it. The answer's first byte is
                     // the chip's status and is not part of the data, so 00 90 00 gives the two
                     // bytes 90 00.
                     return CHIP_ExchangeWithSam(d, data, 2, answer, size, length, nullptr);
                 });
             },
         .expectedData = Bytes({0x90, 0x00})},
        {.name = "SAM exchange with less room than the answer",
         .code = CHIPCMD_SAM_EXCHANGE,
         .answer = {0x00, 0x01, 0x02, 0x03, 0x90, 0x00},
         .parameters = {0x00, 0xB0},
         .call =
             [&](PDEVICE_CONTEXT d, Outputs& out) {
                 const UCHAR data[] = {0x00, 0xB0};
                 // Five bytes follow the status, the room is two, and so the closing 90 00 is
                 // lost. A caller that needs the end of the answer must supply room for all of it.
                 return intoData(out, 2, [&](PUCHAR answer, ULONG size, PULONG length) {
                     return CHIP_ExchangeWithSam(d, data, 2, answer, size, length, nullptr);
                 });
             },
         .expectedData = Bytes({0x01, 0x02})},
        {.name = "SAM operation",
         .code = CHIPCMD_SAM_OPERATION,
         .answer = {0x00, 0xEE, 0x01, 0x02},
         .parameters = {0x05, 0x10},
         .call =
             [&](PDEVICE_CONTEXT d, Outputs& out) {
                 const UCHAR data[] = {0x10};
                 return intoData(out, 4, [&](PUCHAR answer, ULONG size, PULONG length) {
                     // The operation number leads the parameters. Behind the status the chip sends
                     // one more byte, EE here, which the builder skips: only 01 02 count as data.
                     return CHIP_SamOperation(d, 0x05, data, 1, answer, size, length, nullptr);
                 });
             },
         .expectedData = Bytes({0x01, 0x02})},
        {.name = "self-test",
         .code = CHIPCMD_DIAGNOSE,
         .answer = {0xEE, 0x42, 0x43},
         .parameters = {0x05, 0x01},
         .call =
             [&](PDEVICE_CONTEXT d, Outputs& out) {
                 const UCHAR data[] = {0x01};
                 return intoData(out, 4, [&](PUCHAR answer, ULONG size, PULONG length) {
                     // The sub-test number 05 goes first and the data follows. The answer's first
                     // byte is neither handed over nor turned into an error: EE still ends in
                     // success with 42 43 as data.
                     return CHIP_CmdDiagnose(d, 0x05, data, 1, answer, size, length);
                 });
             },
         .expectedData = Bytes({0x42, 0x43})},
        {.name = "reset",
         .code = CHIPCMD_RESET,
         .parameters = {0x0B, 0x0A},
         .call = [](PDEVICE_CONTEXT d, Outputs&) { return CHIP_ResetReader(d, 0x0A0B, nullptr); }},
    };
    // An output the row names is checked; one it does not name is not.
    auto expectNamed = [](const auto& expected, const auto& actual, const char* what) {
        if (expected.has_value())
        {
            EXPECT_EQ(actual, *expected) << what;
        }
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Without this the count of commands below would include those of earlier rows. Several
        // rows also use the same code, so each sets its own answer anew.
        Chip().ClearRecord();
        Answer(c.code, c.answer);
        Outputs out;
        EXPECT_EQ(c.call(context_, out), STATUS_SUCCESS);
        const std::vector<sim::ReceivedCommand> sent = Sent();
        // Exactly one command, so a builder that also sent settings or a second query would fail.
        // This has to be an ASSERT because sent[0] is read next; a failure ends the whole test,
        // not just the row.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].code, c.code);
        EXPECT_EQ(sent[0].parameters, c.parameters);
        expectNamed(c.expectedStatus, out.status, "status");
        expectNamed(c.expectedValue, out.value, "value");
        expectNamed(c.expectedRf, out.rf, "RF status");
        expectNamed(c.expectedBits, out.bits, "valid bits");
        expectNamed(c.expectedData, out.data, "data");
        expectNamed(c.expectedThree, out.three, "three bytes");
    }
}

TEST_F(ChipBuilderTest, ResetEndsWithAnAcknowledgement)
{
    Answer(CHIPCMD_RESET, {});
    EXPECT_EQ(CHIP_ResetReader(context_, 1, nullptr), STATUS_SUCCESS);
    const std::vector<sim::HostWrite> writes = Chip().HostWrites();
    // The row for the reset in the table above counts one command. The full list of host writes
    // shows two, because the acknowledgement that follows the chip's empty answer is a write but
    // not a command.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].kind, sim::HostWriteKind::Command);
    EXPECT_EQ(writes[1].kind, sim::HostWriteKind::Ack);
}

TEST_F(ChipBuilderTest, DataAreaOffsetsAreSixteenBitOnFirmwareWithout848)
{
    context_->firmware.chipId = 5;
    context_->firmware.firmwareVersion = 0x0200;
    Answer(CHIPCMD_READ_DATA_AREA, Cat({{0x00}, Bytes(16, 0)}));
    UCHAR data[16];
    EXPECT_EQ(CHIP_CmdReadDataArea(context_, kAccess.data(), 0x100, 16, data, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(Sent().size(), 1u);
    // The same offset and length as in the table above, now two bytes each: 0x100 as 00 01 and 16
    // as 10 00. That makes 20 parameter bytes instead of 24. The form depends on the chip and
    // firmware numbers in the context, so those must be set before the builder runs.
    EXPECT_EQ(Sent()[0].parameters, Cat({kAccess, {0x00, 0x01, 0x10, 0x00}}));
}

// All rows but the last bring one byte less than the layout needs, for example 31 of 32
// information bytes or three of the four RF status bytes. The last one brings two bytes behind the
// first where the caller has room for one. Each must end in the same error instead of in partly
// filled outputs passed off as success.
TEST_F(ChipBuilderTest, AnswersTooShortForTheirLayoutAreDataErrors)
{
    struct Case
    {
        const char* name;
        uint8_t code;
        Bytes answer;
        std::function<NTSTATUS(PDEVICE_CONTEXT)> call;
    };
    const Case cases[] = {
        {"status missing", CHIPCMD_SET_RF, {}, [](PDEVICE_CONTEXT d) { return CHIP_CmdSetRf(d, 2, 3, 2, 3, nullptr); }},
        {"half a version",
         CHIPCMD_GET_FIRMWARE_VERSION,
         {0x01},
         [](PDEVICE_CONTEXT d) {
             USHORT v = 0;
             return CHIP_GetFirmwareVersionPlain(d, &v);
         }},
        {"short information block", CHIPCMD_READ_INFO_BLOCK, Seq(31),
         [](PDEVICE_CONTEXT d) {
             UCHAR block[32];
             return CHIP_ReadInfoBlock(d, block);
         }},
        {"RF status word cut",
         CHIPCMD_RF_COMMUNICATE,
         {0x00, 0x00, 0x00},
         [](PDEVICE_CONTEXT d) {
             UCHAR answer[8];
             ULONG length = 0;
             return CHIP_CmdRfCommunicate(d, 100, nullptr, 0, answer, sizeof answer, &length, nullptr, nullptr);
         }},
        {"maintenance without status",
         CHIPCMD_MAINTENANCE,
         {0x01, 0x00},
         [](PDEVICE_CONTEXT d) {
             const Bytes data(128, 0);
             return CHIP_CmdMaintenance(d, 1, 0, data.data(), nullptr, nullptr);
         }},
        {"target answer without status word",
         CHIPCMD_TARGET_COMMUNICATE,
         {1, 2, 3, 0, 0, 0},
         [](PDEVICE_CONTEXT d) {
             UCHAR answer[8];
             ULONG length = 0;
             // Six bytes hold the three single bytes and only three of the four status bytes. On
             // firmware whose answers lack the third byte the same six would be complete, 2 + 4,
             // so the check depends on the firmware in the context.
             return CHIP_CmdTargetCommunicate(d, nullptr, 0, answer, sizeof answer, &length, nullptr, nullptr, nullptr,
                                              nullptr, 0, 0, 0, nullptr);
         }},
        {"data area shorter than asked", CHIPCMD_READ_DATA_AREA, Cat({{0x00}, Bytes(15, 0)}),
         [](PDEVICE_CONTEXT d) {
             UCHAR data[16];
             return CHIP_CmdReadDataArea(d, kAccess.data(), 0, 16, data, nullptr);
         }},
        {"register values missing",
         CHIPCMD_READ_REGISTER_VALUES,
         {0x00, 0x83},
         [](PDEVICE_CONTEXT d) {
             const UCHAR registers[] = {0x14, 0x15};
             UCHAR values[2];
             return CHIP_CmdReadRegisterValues(d, kAccess.data(), registers, 2, values, nullptr);
         }},
        {"two-byte command with two answer bytes",
         CHIPCMD_DIAGNOSE,
         {0x00, 0x01, 0x02},
         [](PDEVICE_CONTEXT d) {
             const UCHAR bytes[] = {1, 2};
             UCHAR answer = 0;
             return CHIP_SendTwoByteCommand(d, bytes, &answer);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Answer(c.code, c.answer);
        EXPECT_EQ(c.call(context_), STATUS_DATA_ERROR);
    }

    // The sim's chip always answers with the right code; the check that refuses any other sits in one place.
    const UCHAR answer[] = {0x21, 0x00, 0x08};
    // The arguments are the answer, its length, the command it should belong to and the length
    // asked for. The first byte, 0x21, is the answer code of the firmware version command, so the
    // same three bytes pass here, fail below for another command, and fail again when only two of
    // them count.
    EXPECT_EQ(CHIP_CheckAnswer(answer, 3, CHIPCMD_GET_FIRMWARE_VERSION, 3), STATUS_SUCCESS);
    EXPECT_EQ(CHIP_CheckAnswer(answer, 3, CHIPCMD_GET_SECOND_VERSION, 3), STATUS_DATA_ERROR);
    EXPECT_EQ(CHIP_CheckAnswer(answer, 2, CHIPCMD_GET_FIRMWARE_VERSION, 3), STATUS_DATA_ERROR);
}

// Each row goes just past one limit, or breaks one rule, and must come back with the same error.
// The refusal has to come before any traffic, including settings that are still waiting to be
// sent, since a half-done call would leave the chip changed for a command that never went out.
TEST_F(ChipBuilderTest, ArgumentsOutOfRangeAreRefusedBeforeAnythingIsSent)
{
    // Enough bytes for the length rows, the longest of which names 788. The 129 listen records
    // would need far more than 800, so their count has to be refused before any record is walked.
    const Bytes big(800, 0);
    UCHAR out[800];
    ULONG length = 0;
    const CHIP_REGISTER_RECORD noFirst = Record({}, {1, 2, 3});
    const CHIP_REGISTER_RECORD noSecond = Record({1, 2, 3}, {});
    CHIP_REGISTER_RECORD tooMany = Record({1, 2, 3}, {1, 2, 3});
    // Only the count is raised, and the record still holds one real entry. The builder has to
    // refuse on the count itself, before it copies 17 * 3 = 51 bytes.
    tooMany.m = 17;
    struct Case
    {
        const char* name;
        std::function<NTSTATUS()> call;
    };
    // Some rows break a sum rather than a single value: 2000 + 49 and 1 + 2048 both end at 2049,
    // past the 2048 bytes of the data area, although neither number is too large alone. The timed
    // self-test, number 3, has three bytes where its parameters take four.
    const Case cases[] = {
        {"129 protocol pairs", [&] { return CHIP_CmdSetProtocol(context_, big.data(), 129, nullptr); }},
        {"291 bytes for the card",
         [&] {
             return CHIP_CmdRfCommunicate(context_, 0, big.data(), 291, out, sizeof out, &length, nullptr, nullptr);
         }},
        {"291 bytes for the card, through the exchange",
         [&] {
             // The exchange sends waiting settings before its own command, so it must check the
             // length itself first. Left to the inner builder, the refusal would come only after
             // the settings had gone out.
             return CHIP_ExchangeWithCard(context_, big.data(), 291, out, sizeof out, &length, nullptr, nullptr, 0);
         }},
        {"788 bytes for the SAM",
         [&] { return CHIP_ExchangeWithSam(context_, big.data(), 788, out, sizeof out, &length, nullptr); }},
        {"255 bytes for a SAM operation",
         [&] { return CHIP_SamOperation(context_, 1, big.data(), 255, out, sizeof out, &length, nullptr); }},
        {"759 bytes for the self-test",
         [&] { return CHIP_Diagnose(context_, 1, big.data(), 759, out, sizeof out, &length); }},
        {"timed self-test without its parameters",
         [&] { return CHIP_Diagnose(context_, 3, big.data(), 3, out, sizeof out, &length); }},
        {"data area offset 2048",
         [&] { return CHIP_CmdReadDataArea(context_, kAccess.data(), 2048, 0, out, nullptr); }},
        {"757 bytes of data area",
         [&] { return CHIP_CmdReadDataArea(context_, kAccess.data(), 0, 757, out, nullptr); }},
        {"data area past its end",
         [&] { return CHIP_CmdReadDataArea(context_, kAccess.data(), 2000, 49, out, nullptr); }},
        {"data area read past its end", [&] { return CHIP_ReadDataArea(context_, kAccess.data(), 1, 2048, out); }},
        {"65 register numbers",
         [&] { return CHIP_CmdReadRegisterValues(context_, kAccess.data(), big.data(), 65, out, nullptr); }},
        {"register list without first entries",
         [&] { return CHIP_CmdWriteRegisters(context_, kAccess.data(), &noFirst, nullptr); }},
        {"register list without second entries",
         [&] { return CHIP_CmdWriteRegisters(context_, kAccess.data(), &noSecond, nullptr); }},
        {"17 register entries", [&] { return CHIP_CmdWriteRegisters(context_, kAccess.data(), &tooMany, nullptr); }},
        {"129 listen records", [&] { return CHIP_CmdTargetSetListen(context_, 129, big.data(), nullptr); }},
        {"target settings flag without block",
         [&] { return CHIP_CmdTargetSettings(context_, TRUE, nullptr, nullptr); }},
        {"command type 64", [&] { return CHIP_CmdSetCommandType(context_, 64, nullptr); }},
        {"wanted command type 64",
         [&] {
             UCHAR chosen = 0;
             return CHIP_SelectCommandType(context_, 64, &chosen);
         }},
        {"firmware selector 256",
         [&] {
             USHORT v = 0;
             return CHIP_CmdGetFirmwareVersion(context_, 256, &v);
         }},
        {"information byte 32",
         [&] {
             const UCHAR pairs[] = {0x00, 0x01, 0x00, 0x20};
             // The first pair is valid and the second asks for byte 0x20 = 32, one past the end of
             // the 32-byte block. As nothing may be sent, all pairs have to be checked before the
             // block is read from the chip.
             return CHIP_ReadInfoBytes(context_, pairs, 2, out, sizeof out, &length);
         }},
        {"information pair not starting with 0",
         [&] {
             const UCHAR pairs[] = {0x01, 0x01};
             return CHIP_ReadInfoBytes(context_, pairs, 1, out, sizeof out, &length);
         }},
    };
    CHIP_SetSetting(context_, 0, 1); // a pending setting must not go out either
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), STATUS_INVALID_PARAMETER);
    }
    // One check covers the table, because the loop never clears the record and anything a row had
    // sent would still be listed.
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ChipBuilderTest, InformationBytesComeFromTheBlock)
{
    Answer(CHIPCMD_READ_INFO_BLOCK, Seq(32, 0x60));
    // Each pair is a 0 and the position of a byte in the block. Positions 0x0E, 0x1F and 0 of a
    // block that counts up from 0x60 give 6E, 7F and 60, in the order of the pairs. 0x1F is the
    // last valid position.
    const UCHAR pairs[] = {0x00, 0x0E, 0x00, 0x1F, 0x00, 0x00};
    UCHAR out[3] = {};
    ULONG length = 0;
    EXPECT_EQ(CHIP_ReadInfoBytes(context_, pairs, 3, out, sizeof out, &length), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out, out + length), Bytes({0x6E, 0x7F, 0x60}));
}

TEST_F(ChipBuilderTest, DataAreaIsReadInPiecesUntilTheChipRefuses)
{
    // Stands in for the chip's data area. The 16 access bytes come first, so the offset starts at
    // byte 16 and the length at byte 20; the low two bytes of each are enough for the numbers used
    // here. Every piece is filled with its own offset divided by four, which fits a byte (612 / 4
    // = 153) and shows which request the data came from.
    Chip().RegisterCommand(CHIPCMD_READ_DATA_AREA, [](std::span<const uint8_t> p) -> sim::ChipAnswer {
        const uint32_t offset = p[16] | p[17] << 8;
        const uint32_t length = p[20] | p[21] << 8;
        return Cat({{0x00}, Bytes(length, uint8_t(offset >> 2))});
    });
    Bytes out(1000);
    // 1000 bytes from offset 100 take two commands: 512 bytes at 100, then the remaining 488 at
    // 612. The offset advances by the size of the piece just read.
    EXPECT_EQ(CHIP_ReadDataArea(context_, kAccess.data(), 100, 1000, out.data()), STATUS_SUCCESS);
    const std::vector<sim::ReceivedCommand> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Bytes(sent[0].parameters.begin() + 16, sent[0].parameters.end()), Cat({Le32(100), Le32(512)}));
    EXPECT_EQ(Bytes(sent[1].parameters.begin() + 16, sent[1].parameters.end()), Cat({Le32(612), Le32(488)}));
    // The last byte of the first piece and the first byte of the second. 25 next to 153 shows that
    // the second piece was placed directly behind the first, with no gap and no overlap.
    EXPECT_EQ(out[511], 100 >> 2);
    EXPECT_EQ(out[512], 612 >> 2);

    Chip().ClearRecord();
    // A read of the full 2048 bytes would take four pieces. The second one is answered with status
    // 1 alone, which becomes the caller's error, and the two remaining pieces are never asked for.
    AnswerInTurn(CHIPCMD_READ_DATA_AREA, {Cat({{0x00}, Bytes(512, 0)}), {0x01}});
    EXPECT_EQ(CHIP_ReadDataArea(context_, kAccess.data(), 0, 2048, out.data()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Sent().size(), 2u) << "the first refusal ends the read";
}

// A caller that passes no status output must still learn of a refusal, so the builder turns the
// chip's status into its return value. The translation depends on the command: status 1 means not
// supported for the command type, invalid parameter for polling, and invalid server state for the
// SAM.
TEST_F(ChipBuilderTest, StatusWithoutAStatusOutput)
{
    struct Case
    {
        const char* name;
        uint8_t code;
        uint8_t chipStatus;
        NTSTATUS expected;
        std::function<NTSTATUS(PUCHAR status)> call; // status: the builder's status output, or null
        bool statusTaken = false;                    // the call gets a status output, which must show the status
    };
    const Bytes block(39, 0);
    UCHAR answer[8];
    ULONG length = 0;
    const Case cases[] = {
        {.name = "command type refused",
         .code = CHIPCMD_SET_COMMAND_TYPE,
         .chipStatus = 1,
         .expected = STATUS_NOT_SUPPORTED,
         .call = [&](PUCHAR status) { return CHIP_CmdSetCommandType(context_, 1, status); }},
        {.name = "polling parameters refused",
         .code = CHIPCMD_SET_POLLING_PARAMETERS,
         .chipStatus = 1,
         .expected = STATUS_INVALID_PARAMETER,
         .call = [&](PUCHAR status) { return CHIP_CmdSetPollingParameters(context_, block.data(), status); }},
        {.name = "polling parameters not taken",
         .code = CHIPCMD_SET_POLLING_PARAMETERS,
         .chipStatus = 2,
         .expected = STATUS_NOT_SUPPORTED,
         .call = [&](PUCHAR status) { return CHIP_CmdSetPollingParameters(context_, block.data(), status); }},
        {.name = "listen records refused",
         .code = CHIPCMD_TARGET_SET_LISTEN,
         .chipStatus = 1,
         .expected = STATUS_INVALID_PARAMETER,
         .call = [&](PUCHAR status) { return CHIP_SetListenParameters(context_, 0, nullptr, status); }},
        {.name = "SAM refused",
         .code = CHIPCMD_SAM_EXCHANGE,
         .chipStatus = 1,
         .expected = STATUS_INVALID_SERVER_STATE,
         .call =
             [&](PUCHAR status) {
                 return CHIP_ExchangeWithSam(context_, nullptr, 0, answer, sizeof answer, &length, status);
             }},
        {.name = "SAM refused, status taken",
         .code = CHIPCMD_SAM_EXCHANGE,
         .chipStatus = 1,
         .expected = STATUS_SUCCESS,
         .call =
             [&](PUCHAR status) {
                 // The chip gives the same answer as in the row before. With a status output the
                 // refusal moves there and the call returns success, so such a caller has to test
                 // both.
                 return CHIP_ExchangeWithSam(context_, nullptr, 0, answer, sizeof answer, &length, status);
             },
         .statusTaken = true},
        {.name = "SAM operation refused",
         .code = CHIPCMD_SAM_OPERATION,
         .chipStatus = 1,
         .expected = STATUS_INVALID_SERVER_STATE,
         .call =
             [&](PUCHAR status) {
                 return CHIP_SamOperation(context_, 1, nullptr, 0, answer, sizeof answer, &length, status);
             }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Answer(c.code, {c.chipStatus});
        UCHAR status = 0;
        EXPECT_EQ(c.call(c.statusTaken ? &status : nullptr), c.expected);
        // The status starts at 0 and the rows use 1 or 2, so a builder that did not write its
        // output is noticed.
        EXPECT_EQ(status, c.statusTaken ? c.chipStatus : 0);
    }
}

// ---- Time units, features, bit rates ----

TEST(ChipUnitsTest, MillisecondsAndChipUnitsAtTheirLimits)
{
    // One millisecond is ten chip units: 6552 ms give 65520.
    EXPECT_EQ(CHIP_MsToChipUnits(0), 0);
    EXPECT_EQ(CHIP_MsToChipUnits(6552), 65520);
    // 6553 * 10 would be 65530, yet the result is already 0xFFFE = 65534, the highest ordinary
    // value. Longer times stay there as well and do not wrap round in 16 bits.
    EXPECT_EQ(CHIP_MsToChipUnits(6553), 0xFFFE);
    EXPECT_EQ(CHIP_MsToChipUnits(100000), 0xFFFE);
    // ULONG(-1) is a value of its own and not a long time. It alone becomes 0xFFFF here, which is
    // why ordinary times stop one below.
    EXPECT_EQ(CHIP_MsToChipUnits(ULONG(-1)), 0xFFFF);
    EXPECT_EQ(CHIP_ClampChipUnits(0xFFFF), 0xFFFF);
    EXPECT_EQ(CHIP_ClampChipUnits(0xFFFE), 0xFFFE);
    // Without the clamp 0x10000 would be cut to 0 in 16 bits. It must not become 0xFFFF either,
    // since that would confuse it with ULONG(-1) below.
    EXPECT_EQ(CHIP_ClampChipUnits(0x10000), 0xFFFE);
    EXPECT_EQ(CHIP_ClampChipUnits(ULONG(-1)), 0xFFFF);
}

// A set feature marks old firmware: for chip 5 the features drop out one after another as the
// version rises. Feature 1 is still there at 0x0299 and gone at 0x0300, and feature 6 lasts until
// after 0x0700. The rows sit on both sides of these steps, so moving a limit breaks one of them.
TEST(ChipFeatureTest, FirmwareVersionsAreNormalisedForOldChips)
{
    struct Case
    {
        USHORT chipId;
        USHORT version;
        const char* features; // one character per feature 0 to 6
    };
    // Versions 0x0101 to 0x0199 of chip 5 count as sixteen times their number, so 0x0101 compares
    // as 0x1010 and is newer than 0x0712. 0x0100 stays as it is and ranks oldest. Version 0 has no
    // features although it is the smallest number, and chip 6 has none at either version tried.
    const Case cases[] = {
        {5, 0x0100, "1111111"}, // below the short numbering: compares as it is
        {5, 0x0101, "0000000"}, // 0x1010
        {5, 0x0110, "0000000"}, // 0x1100
        {5, 0x0199, "0000000"}, // 0x1990
        {5, 0x0200, "0111111"}, {5, 0x0299, "0111111"}, {5, 0x0300, "0011111"}, {5, 0x0519, "0011111"},
        {5, 0x0520, "0001111"}, {5, 0x0600, "0000111"}, {5, 0x0610, "0000011"}, {5, 0x0700, "0000001"},
        {5, 0x0712, "0000000"}, {0, 0x0001, "1111111"}, {5, 0x0000, "0000000"}, // not read yet
        {6, 0x0100, "0000000"}, {6, 0x0001, "0000000"},
    };
    for (const Case& c : cases)
    {
        std::string got;
        for (ULONG f = 0; f < CHIP_FEATURE_COUNT; ++f)
            got += CHIP_HasFirmwareFeature(f, c.chipId, c.version) ? '1' : '0';
        EXPECT_EQ(got, c.features) << "chip " << c.chipId << " version 0x" << std::hex << c.version;
    }
    // Chip 0 with version 0x0001 has all the known features, so the FALSE can only come from the
    // feature number being out of range.
    EXPECT_FALSE(CHIP_HasFirmwareFeature(CHIP_FEATURE_COUNT, 0, 0x0001));
}

TEST(ChipFeatureTest, HighestBitRateOfEachTechnology)
{
    struct Case
    {
        ULONG technology;
        ULONG optionsA;
        USHORT firmware; // on chip 5
        ULONG expected;
    };
    // The options hold a cap for technology 1 from bit 16 and one for technology 2 from bit 19. A
    // cap of 0 means none, 2 lowers the result from 4 to 2, and 7 lies above the highest rate and
    // changes nothing. Bit 0x08 or firmware 0x0200 lowers technology 1 from 4 to 3, while bit 0x10
    // raises technology 4 from 2 to 3.
    const Case cases[] = {
        {1, 0, 0x0800, 4},        {1, 0x08, 0x0800, 3},     {1, 0, 0x0200, 3}, {1, 2u << 16, 0x0800, 2},
        {1, 7u << 16, 0x0800, 4}, {2, 3u << 19, 0x0800, 3}, {2, 0, 0x0800, 4}, {3, 0, 0x0800, 1},
        {4, 0, 0x0800, 2},        {4, 0x10, 0x0800, 3},     {5, 0, 0x0800, 4}, {0, 0, 0x0200, 3},
    };
    for (const Case& c : cases)
    {
        // A zeroed context with three fields set is enough, because the rate is worked out from
        // the context alone and no command goes to a chip.
        DEVICE_CONTEXT device{};
        device.firmware.chipId = 5;
        device.firmware.firmwareVersion = c.firmware;
        device.config.cardOptionsA = c.optionsA;
        EXPECT_EQ(CHIP_GetMaxBitRate(&device, c.technology), c.expected)
            << "technology " << c.technology << " options 0x" << std::hex << c.optionsA;
    }
}

TEST(ChipFeatureTest, PassThroughStatusNumbers)
{
    ULONG error = 0;
    const UCHAR ok[] = {0, 0, 0, 0};
    const UCHAR timeout[] = {0x80, 0, 0, 0};
    const UCHAR other[] = {0x00, 0x02, 0, 0};
    // The status arrives as four bytes, low byte first: 80 00 00 00 is the time-out 0x80, and 00
    // 02 00 00 is 0x200, which falls under the general error. Each result also has its own number
    // in the error output: 0, 11 or 12. The device pointer is null, so the mapping must work
    // without it.
    EXPECT_EQ(CHIP_MapRfStatusToError(nullptr, ok, &error), STATUS_SUCCESS);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(CHIP_MapRfStatusToError(nullptr, timeout, &error), STATUS_IO_TIMEOUT);
    EXPECT_EQ(error, 11u);
    EXPECT_EQ(CHIP_MapRfStatusToError(nullptr, other, &error), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(error, 12u);
}

// ---- Command types and the self-test ----

TEST_F(ChipBuilderTest, CommandTypeStepsDownToOneTheChipHas)
{
    struct Case
    {
        // One bit per command type, with the lowest types at the end: the last byte holds types 0
        // to 7 and the first one types 56 to 63. Bit 1 of the seventh byte is therefore type 8 + 1
        // = 9.
        Bytes map;
        UCHAR wanted;
        UCHAR sent;
    };
    // The search starts at the wanted type and goes down to the first bit that is set: from 40,
    // with types 0 and 9 present, it ends at 9. If nothing is found, type 0 is sent all the same.
    // 255 is accepted and starts from 63, whereas 64 is refused as an argument in the test of the
    // limits.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0x03}, 2, 1}, // types 0 and 1
        {{0, 0, 0, 0, 0, 0, 0, 0x00}, 2, 0}, // none at all
        {{0, 0, 0, 0, 0, 0, 0, 0x07}, 2, 2},         {{0x80, 0, 0, 0, 0, 0, 0, 0x01}, 255, 63},
        {{0x40, 0, 0, 0, 0, 0, 0x02, 0x01}, 63, 62}, {{0x00, 0, 0, 0, 0, 0, 0x02, 0x01}, 40, 9},
    };
    Answer(CHIPCMD_SET_COMMAND_TYPE, {0x00});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(int(c.wanted));
        Chip().ClearRecord();
        Answer(CHIPCMD_GET_COMMAND_TYPES, c.map);
        UCHAR chosen = 0xEE;
        EXPECT_EQ(CHIP_SelectCommandType(context_, c.wanted, &chosen), STATUS_SUCCESS);
        EXPECT_EQ(chosen, c.sent);
        // The map is queried first and the choice sent second. The answer to the second command is
        // set once before the loop and serves all the rows.
        ASSERT_EQ(Sent().size(), 2u);
        EXPECT_EQ(Sent()[1].parameters, Bytes({c.sent}));
    }
}

TEST_F(ChipBuilderTest, TimedSelfTestWaitsForItsRoundsAndSwitchesTheFieldOn)
{
    Answer(CHIPCMD_DIAGNOSE, {0x00, 0x00});
    // 10,000 / 10 + 100 = 1,100 ms per round, 2 rounds, on top of Timeout006 and 500 ms.
    const UCHAR data[] = {0x10, 0x27, 0x00, 0x02};
    UCHAR answer[4];
    ULONG length = 0;
    context_->chip.rfOn = 0;
    // Sub-test 3 carries its timing in the data: 10 27 is 10,000 low byte first and the last byte
    // is the number of rounds. The cached field state starts at 0, so the 1 checked next comes
    // from this call.
    EXPECT_EQ(CHIP_Diagnose(context_, 3, data, sizeof data, answer, sizeof answer, &length), STATUS_SUCCESS);
    EXPECT_EQ(context_->chip.rfOn, 1);
    std::optional<uint32_t> timeout;
    for (const sim::UsbRequestRecord& r : reader_->Requests(sim::UsbRequestKind::Control))
    {
        // Several time-outs may be set during one command, and the loop keeps the last. The four
        // input bytes are a 32-bit number, low byte first; the cast on the top byte keeps a set
        // high bit from shifting into the sign of an int.
        if (r.code == LOWER_IOCTL_SET_TIMEOUT && r.input.size() == 4)
            timeout = r.input[0] | r.input[1] << 8 | r.input[2] << 16 | uint32_t(r.input[3]) << 24;
    }
    EXPECT_EQ(timeout, context_->config.Timeout006 + 2200 + 500);

    // This call starts with the cached field state at 1 from the previous one, so the 0 below is a
    // real change.
    EXPECT_EQ(CHIP_Diagnose(context_, 1, nullptr, 0, answer, sizeof answer, &length), STATUS_SUCCESS);
    EXPECT_EQ(context_->chip.rfOn, 0) << "sub-tests 1 and 2 leave the field off";
}

// ---- The card exchange ----

class CardExchangeTest : public ChipCommandTest
{
  protected:
    void SetUp() override
    {
        ChipCommandTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // the code below would go on with a device that was not set up.
        if (HasFatalFailure())
            return;
        // The settings are sent here once, so that the exchanges in the tests find nothing left to
        // send and their command counts stay exact. The answers must be in place before the
        // settings are applied, and the record is cleared last so that this traffic does not
        // count.
        Answer(CHIPCMD_SET_RF, {0x00});
        Answer(CHIPCMD_SET_PROTOCOL, {0x00});
        ASSERT_TRUE(CHIP_LoadProtocolDefaults(context_, 1));
        ASSERT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
        Chip().ClearRecord();
    }
};

TEST_F(CardExchangeTest, RfStatusMapsToTheCallersResult)
{
    struct Case
    {
        const char* name;
        Bytes answer; // behind the answer code
        ULONG timeout;
        NTSTATUS plain;     // caller without a status word
        NTSTATUS takesWord; // caller that takes it
        ULONG reported;     // status word the caller gets
        UCHAR refused;
    };
    // A caller without a status word gets every RF error as a failure. One that takes the word
    // gets success and must read it, except for not ready and time-out, which fail for both. Some
    // words are made by the driver: status 0 with 4 valid bits is reported as 0x04, and a silent
    // card under a time-out of 100 as 0x80. With a time-out of 0 the same silence is a success.
    const Case cases[] = {
        {"success", Cat({Le32(0), {0x08, 0x90, 0x00}}), 100, STATUS_SUCCESS, STATUS_SUCCESS, 0, 0},
        {"more entries", Cat({Le32(0x08), {0x08, 0x01}}), 100, STATUS_MORE_ENTRIES, STATUS_SUCCESS, 0x08, 0},
        {"not ready", Le32(0x40), 100, STATUS_DEVICE_NOT_READY, STATUS_DEVICE_NOT_READY, 0x40, 0},
        {"card time-out", Le32(0x80), 100, STATUS_IO_TIMEOUT, STATUS_IO_TIMEOUT, 0x80, 0},
        {"field refused", Le32(0x200), 100, STATUS_SMARTCARD_IO_ERROR, STATUS_SUCCESS, 0x200, 1},
        {"other error", Cat({Le32(0x01), {0x08, 0x01}}), 100, STATUS_SMARTCARD_IO_ERROR, STATUS_SUCCESS, 0x01, 0},
        {"partial byte", Cat({Le32(0), {0x04, 0x05}}), 100, STATUS_SMARTCARD_IO_ERROR, STATUS_SUCCESS, 0x04, 0},
        {"silent card", Cat({Le32(0), {0x00}}), 100, STATUS_IO_TIMEOUT, STATUS_IO_TIMEOUT, 0x80, 0},
        {"silent card without a time-out", Le32(0), 0, STATUS_SUCCESS, STATUS_SUCCESS, 0, 0},
    };
    for (const Case& c : cases)
    {
        for (bool takesWord : {false, true})
        {
            SCOPED_TRACE(testing::Message() << c.name << (takesWord ? ", status word taken" : ""));
            Chip().ClearRecord();
            Answer(CHIPCMD_RF_COMMUNICATE, c.answer);
            context_->chip.rfOn = 0;
            // Preset to the opposite of what the row expects, so a flag that was left alone fails
            // the check.
            context_->chip.rfOnRefused = 1 - c.refused;
            context_->chip.chipUsed = 0;
            const UCHAR data[] = {0x26};
            UCHAR answer[16];
            ULONG length = 0, word = 0xEEEE;
            const NTSTATUS status = CHIP_ExchangeWithCard(context_, data, 1, answer, sizeof answer, &length,
                                                          takesWord ? &word : nullptr, nullptr, c.timeout);
            EXPECT_EQ(status, takesWord ? c.takesWord : c.plain);
            if (takesWord)
            {
                EXPECT_EQ(word, c.reported);
            }
            EXPECT_EQ(context_->chip.rfOnRefused, c.refused);
            EXPECT_EQ(context_->chip.rfOn, 1 - c.refused);
            EXPECT_EQ(context_->chip.chipUsed, 1);
            ASSERT_EQ(Sent().size(), 1u) << "settings already applied: only the exchange goes out";
            // The time-out goes out in the caller's own numbers, low byte first, without
            // conversion: 100 becomes 64 00. The card's data follows directly.
            EXPECT_EQ(Sent()[0].parameters, Cat({{uint8_t(c.timeout), uint8_t(c.timeout >> 8)}, {0x26}}));
        }
    }
}

TEST_F(CardExchangeTest, ExpectedSilenceAndFullBytesAreNotReported)
{
    CHIP_SetSetting(context_, 8, 1); // the card layer expects silence or partial bytes
    // With the defaults from SetUp alone, silence under a time-out of 100 fails as a time-out and
    // an answer of 4 valid bits fails as an I/O error. Setting 8 turns both into success, because
    // the caller is then expected to look at what came back.
    Answer(CHIPCMD_RF_COMMUNICATE, Le32(0));
    UCHAR answer[16];
    ULONG length = 0;
    EXPECT_EQ(CHIP_ExchangeWithCard(context_, nullptr, 0, answer, sizeof answer, &length, nullptr, nullptr, 100),
              STATUS_SUCCESS);
    Answer(CHIPCMD_RF_COMMUNICATE, Cat({Le32(0), {0x04, 0x05}}));
    EXPECT_EQ(CHIP_ExchangeWithCard(context_, nullptr, 0, answer, sizeof answer, &length, nullptr, nullptr, 100),
              STATUS_SUCCESS);
}

TEST_F(CardExchangeTest, RawExchangesSwitchTheirItemsOffForOneExchange)
{
    Answer(CHIPCMD_RF_COMMUNICATE, Cat({Le32(0), {0x08, 0x01}}));
    UCHAR answer[16];
    ULONG length = 0;
    EXPECT_EQ(CHIP_ExchangeWithCardRaw(context_, nullptr, 0, answer, sizeof answer, &length, nullptr, nullptr, 100),
              STATUS_SUCCESS);
    std::vector<sim::ReceivedCommand> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, CHIPCMD_SET_PROTOCOL);
    // Items 1 and 2 go to the chip as 0 just before the exchange, while the two checks below show
    // the wanted values still at 1. What is wanted and what the chip holds are kept apart, and
    // that difference is what lets the next exchange put the items back.
    EXPECT_EQ(sent[0].parameters, Bytes({1, 0, 2, 0}));
    EXPECT_EQ(CHIP_GetSetting(context_, 1), 1);
    EXPECT_EQ(CHIP_GetSetting(context_, 2), 1);

    Chip().ClearRecord();
    EXPECT_EQ(
        CHIP_ExchangeWithCardNoRxCheck(context_, nullptr, 0, answer, sizeof answer, &length, nullptr, nullptr, 100),
        STATUS_SUCCESS);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    // Only differences are sent. The chip still has both items at 0 from the raw exchange; this
    // exchange wants item 1 on and item 2 off, so a single pair is enough.
    EXPECT_EQ(sent[0].parameters, Bytes({1, 1})) << "item 1 back, item 2 stays off for this exchange";
}

TEST_F(CardExchangeTest, FailedExchangeLeavesTheFieldStateAlone)
{
    // The chip itself does not answer here, unlike a silent card, where the chip answers and
    // reports a time-out. Both return the same status, but without an answer nothing is known
    // about the field.
    Chip().InjectFault(sim::ChipFault::Silent);
    // A successful exchange would change both of these, to 1 and 0, so they show that the failed
    // one left them alone. The mark that the chip was used is set even so.
    context_->chip.rfOn = 0;
    context_->chip.rfOnRefused = 1;
    UCHAR answer[16];
    ULONG length = 0;
    EXPECT_EQ(CHIP_ExchangeWithCard(context_, nullptr, 0, answer, sizeof answer, &length, nullptr, nullptr, 100),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(context_->chip.rfOn, 0);
    EXPECT_EQ(context_->chip.rfOnRefused, 1);
    EXPECT_EQ(context_->chip.chipUsed, 1);
}

// ---- The field ----

class FieldSwitchTest : public ChipCommandTest
{
  protected:
    void SetUp() override
    {
        ChipCommandTest::SetUp();
        if (HasFatalFailure())
            return;
        // By default the switch succeeds; tests that need another status set it again.
        Answer(CHIPCMD_SWITCH_RF, {0x00});
    }

    static Bytes Switch(bool on) { return {uint8_t(on ? 1 : 0)}; }

    // Code and parameters of all the commands in the order sent, so that one comparison covers
    // content, number and sequence.
    std::vector<std::pair<uint8_t, Bytes>> Commands() const
    {
        std::vector<std::pair<uint8_t, Bytes>> all;
        for (const sim::ReceivedCommand& c : Sent())
            all.emplace_back(c.code, c.parameters);
        return all;
    }
};

TEST_F(FieldSwitchTest, SwitchStatusDecidesTheResultAndTheFieldState)
{
    struct Case
    {
        uint8_t status;
        NTSTATUS expected;
        UCHAR rfOn;
        UCHAR refused;
    };
    const Case cases[] = {
        {0, STATUS_SUCCESS, 1, 0},
        {3, STATUS_RETRY, 0, 1},
        {4, STATUS_DEVICE_NOT_READY, 7, 7},
        {9, STATUS_UNSUCCESSFUL, 7, 7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(int(c.status));
        Answer(CHIPCMD_SWITCH_RF, {c.status});
        // 7 is neither on nor off and shows which results leave the cached state alone. Status 0
        // records the field as on, status 3 records a refusal and asks for a retry, and 4 and 9
        // only report an error.
        context_->chip.rfOn = 7;
        context_->chip.rfOnRefused = 7;
        EXPECT_EQ(CHIP_SwitchRf(context_, TRUE), c.expected);
        EXPECT_EQ(context_->chip.rfOn, c.rfOn);
        EXPECT_EQ(context_->chip.rfOnRefused, c.refused);
    }
}

TEST_F(FieldSwitchTest, VerifiedSwitchSendsNothingWhenTheFieldIsAlreadyAsWanted)
{
    context_->config.timeoutOptions = CHIP_OPTION_VERIFY_RF;
    // In both calls the cached state already equals the wanted one, so verification saves the
    // command. This makes the cache decide whether the chip is told at all, which is why it must
    // never say off while the field may be on.
    context_->chip.rfOn = 1;
    EXPECT_EQ(CHIP_SwitchRfVerified(context_, TRUE), STATUS_SUCCESS);
    context_->chip.rfOn = 0;
    EXPECT_EQ(CHIP_SwitchRfVerified(context_, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(Sent().empty());

    context_->config.timeoutOptions = 0;
    // The cached state is still 0 and the wanted one too, yet the command goes out.
    EXPECT_EQ(CHIP_SwitchRfVerified(context_, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Sent().size(), 1u) << "without verification every switch goes to the chip";
}

TEST_F(FieldSwitchTest, VerifiedSwitchReadsTheFieldStateBack)
{
    const Bytes readState = Cat({Seq(16), {0x14}}); // the placeholder access value and register 0x14
    context_->config.timeoutOptions = CHIP_OPTION_VERIFY_RF;
    // Status 0, then the value of register 0x14. In these tests 83 reads as field on and 80 as
    // field off.
    Answer(CHIPCMD_READ_REGISTER_VALUES, {0x00, 0x83});
    context_->chip.rfOn = 0;
    EXPECT_EQ(CHIP_SwitchRfVerified(context_, TRUE), STATUS_SUCCESS);
    using Commands = std::vector<std::pair<uint8_t, Bytes>>;
    // The local alias Commands hides the member function of the same name, so the call needs
    // this->.
    EXPECT_EQ(this->Commands(),
              (Commands{{CHIPCMD_SWITCH_RF, Switch(true)}, {CHIPCMD_READ_REGISTER_VALUES, readState}}));
    EXPECT_EQ(context_->chip.rfOn, 1);
}

TEST_F(FieldSwitchTest, UnconfirmedSwitchOffSucceedsButKeepsTheFieldOnInTheCache)
{
    const Bytes readState = Cat({Seq(16), {0x14}});
    // The bits from bit 9 on hold the extra attempts: the verify option alone makes one attempt,
    // and 1 there makes two.
    context_->config.timeoutOptions = CHIP_OPTION_VERIFY_RF | (1u << 9); // two attempts
    Answer(CHIPCMD_READ_REGISTER_VALUES, {0x00, 0x83});                  // the field stays on
    context_->chip.rfOn = 1;
    EXPECT_EQ(CHIP_SwitchRfVerified(context_, FALSE), STATUS_SUCCESS);
    using Commands = std::vector<std::pair<uint8_t, Bytes>>;
    // The second attempt does not just repeat the command: the field is switched on again and then
    // off, and the register is read once more. Both reads say on, and still the caller gets
    // success; only the cached state tells that the field was never seen to go off.
    EXPECT_EQ(this->Commands(), (Commands{{CHIPCMD_SWITCH_RF, Switch(false)},
                                          {CHIPCMD_READ_REGISTER_VALUES, readState},
                                          {CHIPCMD_SWITCH_RF, Switch(true)},
                                          {CHIPCMD_SWITCH_RF, Switch(false)},
                                          {CHIPCMD_READ_REGISTER_VALUES, readState}}));
    EXPECT_EQ(context_->chip.rfOn, 1) << "the chip never reported the field off";

    // So the next switch-off is tried again instead of being skipped.
    Chip().ClearRecord();
    Answer(CHIPCMD_READ_REGISTER_VALUES, {0x00, 0x80});
    EXPECT_EQ(CHIP_SwitchRfVerified(context_, FALSE), STATUS_SUCCESS);
    // Switch and read back, two commands. The cached 1 kept from the failed attempts is what makes
    // the call send anything, and the value 80 now ends it at the first of the two attempts.
    EXPECT_EQ(Sent().size(), 2u);
    EXPECT_EQ(context_->chip.rfOn, 0);
}

TEST_F(FieldSwitchTest, UnreadableFieldStateCountsAsUnconfirmed)
{
    context_->config.timeoutOptions = CHIP_OPTION_VERIFY_RF; // one attempt
    // An empty answer gives no register value to judge by. That differs from a value that says the
    // field is still on: here the cached state follows the accepted switch and becomes 0, while in
    // the test above it stays at 1.
    Chip().RegisterCommand(CHIPCMD_READ_REGISTER_VALUES, [](std::span<const uint8_t>) { return sim::ChipAnswer{}; });
    context_->chip.rfOn = 1;
    EXPECT_EQ(CHIP_SwitchRfVerified(context_, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(context_->chip.rfOn, 0) << "the switch answer is all the chip said";
    // Status 4 comes from the switch command itself. Its error reaches the caller, whereas a
    // missing confirmation above is still a success.
    Answer(CHIPCMD_SWITCH_RF, {0x04});
    context_->chip.rfOn = 1;
    EXPECT_EQ(CHIP_SwitchRfVerified(context_, FALSE), STATUS_DEVICE_NOT_READY) << "a failed switch stops at once";
}

TEST_F(FieldSwitchTest, FieldStateAccessValueComesFromTheRegistry)
{
    struct Case
    {
        const char* name;
        std::optional<Bytes> stored;
        std::optional<Bytes> sent; // none: refused before anything goes to the chip
    };
    // The access value must be exactly 16 bytes: 15, 17 and none at all are refused before any
    // command is sent. The configured row has to stay last, since the check after the loop uses
    // the value it leaves loaded.
    const Case cases[] = {
        {"too short", Seq(15, 0x50), std::nullopt},
        {"too long", Seq(17, 0x50), std::nullopt},
        {"missing", std::nullopt, std::nullopt},
        {"configured", Seq(16, 0x50), Seq(16, 0x50)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The value is deleted for the missing row because the row before it left one behind.
        if (c.stored)
            SetRegistryBinary(u"RegisterAccessKey", *c.stored);
        else
            machine::TheRegistry().DeleteValue(machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters",
                                               u"RegisterAccessKey");
        context_->chip.registerKeysLoaded = 0; // as a fresh device would
        Chip().ClearRecord();
        Answer(CHIPCMD_READ_REGISTER_VALUES, {0x00, 0x80});
        UCHAR state = 0;
        if (!c.sent)
        {
            EXPECT_EQ(CHIP_ReadRfState(context_, &state), STATUS_INVALID_PARAMETER);
            EXPECT_THAT(Sent(), testing::IsEmpty());
            continue;
        }
        EXPECT_EQ(CHIP_ReadRfState(context_, &state), STATUS_SUCCESS);
        EXPECT_EQ(state, 0x80);
        ASSERT_EQ(Sent().size(), 1u);
        EXPECT_EQ(Sent()[0].parameters, Cat({*c.sent, {0x14}}));
    }
    // The access value from the last row is still loaded, so this read does reach the chip and
    // fails only through the chip's status 1.
    Answer(CHIPCMD_READ_REGISTER_VALUES, {0x01});
    UCHAR state = 0;
    EXPECT_EQ(CHIP_ReadRfState(context_, &state), STATUS_UNSUCCESSFUL);
}

TEST_F(FieldSwitchTest, OldFirmwareClearsItem18BeforeTheFieldGoesOff)
{
    context_->firmware.chipId = 5;
    context_->firmware.firmwareVersion = 0x0700; // clears item 18 first; item 18 is still sent
    Answer(CHIPCMD_SET_RF, {0x00});
    Answer(CHIPCMD_SET_PROTOCOL, {0x00});
    ASSERT_TRUE(CHIP_LoadProtocolDefaults(context_, 1));
    // The item must be 1 on the chip beforehand; otherwise there would be nothing to clear and the
    // sequence below would be a single command. It is applied here and the record cleared, so only
    // the switch is compared.
    CHIP_SetSetting(context_, 18, 1);
    ASSERT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
    Chip().ClearRecord();
    EXPECT_EQ(CHIP_SwitchRf(context_, FALSE), STATUS_SUCCESS);
    using Commands = std::vector<std::pair<uint8_t, Bytes>>;
    // The switch-off goes out, item 18 is cleared, and the switch-off goes out again. Clearing is
    // for the chip only: the wanted value stays at 1, so the next apply finds a difference and
    // sends the item again.
    EXPECT_EQ(this->Commands(), (Commands{{CHIPCMD_SWITCH_RF, Switch(false)},
                                          {CHIPCMD_SET_PROTOCOL, {18, 0}},
                                          {CHIPCMD_SWITCH_RF, Switch(false)}}));
    EXPECT_EQ(CHIP_GetSetting(context_, 18), 1) << "the card layer's value is kept for the next apply";
    EXPECT_EQ(context_->chip.rfOn, 0);
}

TEST_F(FieldSwitchTest, SetRfFieldWaitsAfterSwitchingOff)
{
    struct Case
    {
        ULONG delay;
        int64_t waited;
    };
    // ULONG(-1) asks for the default wait of 6 ms, 0 for none, and any other value, such as 25, is
    // taken as milliseconds.
    for (const Case& c : {Case{ULONG(-1), Ms(6)}, Case{0, 0}, Case{25, Ms(25)}})
    {
        SCOPED_TRACE(c.delay);
        context_->chip.rfOn = 1;
        // Cleared for each row, so that the last read found below belongs to this row's switch.
        reader_->ClearRequests();
        const int64_t start = machine::Now();
        EXPECT_EQ(CHIP_SetRfField(context_, FALSE, c.delay, nullptr), STATUS_SUCCESS);
        const std::vector<sim::UsbRequestRecord> reads = reader_->Requests(sim::UsbRequestKind::Read);
        ASSERT_FALSE(reads.empty());
        // Measured from the end of the last read, which brings the chip's answer, so the time of
        // the command itself does not count. The wait must begin only after the chip has confirmed
        // the switch.
        EXPECT_EQ(machine::Now() - reads.back().completed, c.waited);
        EXPECT_GE(machine::Now() - start, c.waited);
    }
}

// The chip's own commands, without answers set by the test.
TEST_F(ChipCommandTest, VerifiedSwitchesAndAnExchangeWithNoCardAgainstTheChip)
{
    context_->config.timeoutOptions = CHIP_OPTION_VERIFY_RF;
    EXPECT_EQ(CHIP_SwitchRfVerified(context_, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(Chip().FieldOn());
    EXPECT_EQ(context_->chip.rfOn, 1);
    EXPECT_EQ(CHIP_SwitchRfVerified(context_, FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(Chip().FieldOn());
    EXPECT_EQ(context_->chip.rfOn, 0);
    // Two switches with one read each. A second attempt in either would raise the number.
    EXPECT_EQ(Sent().size(), 4u) << "each switch confirmed at the first attempt";

    ASSERT_TRUE(CHIP_LoadProtocolDefaults(context_, 1));
    const UCHAR request[] = {0x26};
    UCHAR answer[16];
    ULONG length = 0;
    // The defaults were loaded but not applied, so the exchange has to send them itself before its
    // own command. The check below that no changed items remain shows that it did, even though no
    // card answered.
    EXPECT_EQ(CHIP_ExchangeWithCard(context_, request, 1, answer, sizeof answer, &length, nullptr, nullptr, 50),
              STATUS_IO_TIMEOUT);
    EXPECT_TRUE(Chip().FieldOn()) << "switched on before the exchange";
    EXPECT_EQ(context_->chip.changedProtocolItems, 0);
}

// ---- Target mode ----

class TargetModeTest : public ChipCommandTest
{
};

TEST_F(TargetModeTest, ListenRecordsFillOneFrameAndNotAByteMore)
{
    Answer(CHIPCMD_TARGET_SET_LISTEN, {0x00});
    context_->firmware.commandType = 2;
    // 1 + (36 + 255 + 255) + (36 + 206) = 789 command bytes: an 800-byte frame.
    Bytes records = Cat({ListenRecord(255, 255), ListenRecord(206, 0)});
    EXPECT_EQ(CHIP_CmdTargetSetListen(context_, 2, records.data(), nullptr), STATUS_SUCCESS);
    const std::vector<sim::HostWrite> writes = Chip().HostWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].kind, sim::HostWriteKind::Command);
    // 789 command bytes make a frame of 800, so 11 bytes go to the framing. This is the largest
    // frame there is, and the second record's 206 bytes are the most that still fit behind a full
    // first one.
    EXPECT_EQ(writes[0].bytes.size(), CHIP_EXTENDED_FRAME_MAX_SIZE);

    Chip().ClearRecord();
    // One byte more in the first part here, or in the second part below, makes 790 command bytes.
    // The total decides and not either part, as both are well within 255.
    records = Cat({ListenRecord(255, 255), ListenRecord(207, 0)});
    EXPECT_EQ(CHIP_CmdTargetSetListen(context_, 2, records.data(), nullptr), STATUS_INVALID_PARAMETER);
    records = Cat({ListenRecord(255, 255), ListenRecord(206, 1)});
    EXPECT_EQ(CHIP_CmdTargetSetListen(context_, 2, records.data(), nullptr), STATUS_INVALID_PARAMETER);

    context_->firmware.commandType = 0; // parts of at most 48 bytes
    records = ListenRecord(49, 0);
    EXPECT_EQ(CHIP_CmdTargetSetListen(context_, 1, records.data(), nullptr), STATUS_INVALID_PARAMETER);
    // Under command type 0 the limit applies to each part by itself: 48 and 48 pass together,
    // while a single part of 49 was refused.
    records = ListenRecord(48, 48);
    EXPECT_EQ(CHIP_CmdTargetSetListen(context_, 1, records.data(), nullptr), STATUS_SUCCESS);
    // Only the last call counts, so none of the three refused ones sent anything.
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(TargetModeTest, TargetAnswersOfOldFirmwareLackTheirThirdByte)
{
    context_->firmware.chipId = 5;
    context_->firmware.firmwareVersion = 0x0610;
    // Two single bytes, then the status word, then one data byte. Read with three single bytes,
    // the status word would be 00 00 00 AA and no data would remain, so the checks on the status
    // and the data both catch a wrong layout.
    Answer(CHIPCMD_TARGET_COMMUNICATE, Cat({{0x11, 0x22}, Le32(0), {0xAA}}));
    UCHAR received[4];
    ULONG length = 0, rf = 0xEE;
    UCHAR b1 = 0, b2 = 0, b3 = 0;
    EXPECT_EQ(CHIP_CmdTargetCommunicate(context_, nullptr, 0, received, sizeof received, &length, &rf, &b1, &b2, &b3, 0,
                                        0, 0, nullptr),
              STATUS_SUCCESS);
    // The byte the chip did not send is handed over as FF, not left at the caller's old value.
    EXPECT_EQ(Bytes({b1, b2, b3}), Bytes({0x11, 0x22, 0xFF}));
    EXPECT_EQ(rf, 0u);
    EXPECT_EQ(Bytes(received, received + length), Bytes({0xAA}));
}

TEST_F(TargetModeTest, ReceiveTimeOutEndsTheBlock)
{
    Answer(CHIPCMD_TARGET_COMMUNICATE, Cat({{1, 2, 3}, Le32(0)}));
    UCHAR received[4];
    ULONG length = 0;
    // No receive buffer: the (clamped) receive time-out goes into the block's last two bytes even when 0.
    EXPECT_EQ(CHIP_CmdTargetCommunicate(context_, nullptr, 0, nullptr, 0, &length, nullptr, nullptr, nullptr, nullptr,
                                        0x20000, ULONG(-1), 0, kBlock.data()),
              STATUS_SUCCESS);
    // A receive buffer and no time-out: the block is sent as given.
    EXPECT_EQ(CHIP_CmdTargetCommunicate(context_, nullptr, 0, received, sizeof received, &length, nullptr, nullptr,
                                        nullptr, nullptr, 0, 0, 0, kBlock.data()),
              STATUS_SUCCESS);
    const std::vector<sim::ReceivedCommand> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    // The second time goes first: ULONG(-1) as FF FF, then 0x20000 clamped to 0xFFFE as FE FF. The
    // third, 0, replaces the block's last two bytes, 5B 5C, because there is no receive buffer.
    EXPECT_EQ(sent[0].parameters, Cat({{0xFF, 0xFF, 0xFE, 0xFF}, Bytes(kBlock.begin(), kBlock.end() - 2), {0, 0}}));
    EXPECT_EQ(sent[1].parameters, Cat({{0, 0, 0, 0}, kBlock}));
}

TEST_F(TargetModeTest, ResumeCollectsTheNextTargetAnswerWithoutAFrame)
{
    // The chip's own target mode, set up by the settings cache; nobody in the field, so the listen runs out.
    ASSERT_TRUE(CHIP_LoadTargetDefaults(context_, 1));
    UCHAR received[16];
    ULONG length = 0, rf = 0;
    EXPECT_EQ(CHIP_TargetExchange(context_, nullptr, 0, received, sizeof received, &length, &rf, nullptr, nullptr,
                                  nullptr, 0, 0, 1000, nullptr),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(rf, 0x80u);
    Chip().ClearRecord();
    // Reset, so that the 0x80 below comes from the second wait and not from the first.
    rf = 0;
    EXPECT_EQ(CHIP_TargetReceive(context_, received, sizeof received, &length, &rf, nullptr, nullptr, nullptr, 1000),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(rf, 0x80u);
    const std::vector<sim::HostWrite> writes = Chip().HostWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].kind, sim::HostWriteKind::TargetResume);
    // Waiting again takes a single byte FF in place of a command frame, so the chip goes on in the
    // mode and with the settings of the exchange before it. The call therefore only makes sense
    // after such an exchange.
    EXPECT_EQ(writes[0].bytes, Bytes({0xFF}));
}

// ---- Register records ----

class RegisterRecordTest : public ChipCommandTest
{
  protected:
    // Takes the technology and the counts as given, without checking them, so that the tests can
    // also build requests that must be refused.
    static CHIP_REGISTER_REQUEST Request(UCHAR technology, const CHIP_REGISTER_RECORD& record)
    {
        CHIP_REGISTER_REQUEST request{};
        std::memcpy(request.accessValue, kAccess.data(), 16);
        request.technology = technology;
        request.record = record;
        return request;
    }
};

TEST_F(RegisterRecordTest, RecordsAreCheckedWhenStored)
{
    CHIP_REGISTER_RECORD tooMany = Record({1, 2, 3}, {4, 5, 6});
    tooMany.n = 17;
    struct Case
    {
        const char* name;
        CHIP_REGISTER_REQUEST request;
    };
    const Case cases[] = {
        {"technology 6", Request(6, Record({1, 2, 3}, {4, 5, 6}))},
        {"17 entries", Request(1, tooMany)},
        {"no first entries", Request(1, Record({}, {4, 5, 6}))},
        {"no second entries", Request(1, Record({1, 2, 3}, {}))},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CHIP_SetRegisterRecord(context_, &c.request, nullptr), STATUS_INVALID_PARAMETER);
    }
    // A refused record must not leave its mark behind, or it would later be sent along with its
    // technology's RF settings.
    for (UCHAR stored : context_->chip.registerRecordStored)
        EXPECT_EQ(stored, 0);
    UCHAR query[CHIP_REGISTER_QUERY_SIZE] = {};
    query[CHIP_REGISTER_QUERY_TECHNOLOGY] = 1;
    CHIP_REGISTER_RECORD record;
    // Nothing has been stored for technology 1, so there is no copy to return. The query fails
    // instead of asking the chip.
    EXPECT_EQ(CHIP_GetRegisterRecord(context_, query, &record, nullptr), STATUS_INVALID_PARAMETER);

    CHIP_TARGET_REGISTER_REQUEST target{};
    target.technology = 1;
    target.record.n = 0;
    EXPECT_EQ(CHIP_SetTargetRegisterRecord(context_, &target, nullptr), STATUS_INVALID_PARAMETER);
    // A target record has one list, and no entries and 17 entries are both refused.
    target.record.n = 17;
    EXPECT_EQ(CHIP_SetTargetRegisterRecord(context_, &target, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(RegisterRecordTest, TechnologyZeroGoesToTheChipAtOnceTheOthersWithTheirRf)
{
    Answer(CHIPCMD_WRITE_REGISTERS, {0x00});
    Answer(CHIPCMD_SET_RF, {0x00});
    Answer(CHIPCMD_SET_PROTOCOL, {0x00});
    const CHIP_REGISTER_RECORD zero = Record({1, 2, 3}, {4, 5, 6});
    const CHIP_REGISTER_RECORD typeA = Record({7, 8, 9, 10, 11, 12}, {13, 14, 15});
    CHIP_REGISTER_REQUEST request = Request(0, zero);
    EXPECT_EQ(CHIP_SetRegisterRecord(context_, &request, nullptr), STATUS_SUCCESS);
    request = Request(1, typeA);
    EXPECT_EQ(CHIP_SetRegisterRecord(context_, &request, nullptr), STATUS_SUCCESS);
    // Two calls, one command: the record for technology 0 was written at once, and the one for
    // technology 1 is only kept.
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].parameters, Cat({kAccess, RecordBytes(zero)}));

    Chip().ClearRecord();
    ASSERT_TRUE(CHIP_LoadProtocolDefaults(context_, 1));
    EXPECT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
    const std::vector<sim::ReceivedCommand> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    // The stored record goes out between the RF settings and the protocol items of its technology.
    // The order is fixed here.
    EXPECT_EQ(sent[0].code, CHIPCMD_SET_RF);
    EXPECT_EQ(sent[1].code, CHIPCMD_WRITE_REGISTERS);
    EXPECT_EQ(sent[1].parameters, Cat({kAccess, RecordBytes(typeA)}));
    EXPECT_EQ(sent[2].code, CHIPCMD_SET_PROTOCOL);

    UCHAR query[CHIP_REGISTER_QUERY_SIZE] = {};
    query[CHIP_REGISTER_QUERY_TECHNOLOGY] = 1;
    CHIP_REGISTER_RECORD record{};
    Chip().ClearRecord();
    EXPECT_EQ(CHIP_GetRegisterRecord(context_, query, &record, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(RecordBytes(record), RecordBytes(typeA));
    EXPECT_TRUE(Sent().empty()) << "a stored copy";

    // For technology 0 no copy is used; the chip is asked each time. An answer is therefore needed
    // here but not for the query above.
    Answer(CHIPCMD_READ_REGISTERS, Cat({{0x00}, RecordBytes(zero)}));
    query[CHIP_REGISTER_QUERY_TECHNOLOGY] = 0;
    EXPECT_EQ(CHIP_GetRegisterRecord(context_, query, &record, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(RecordBytes(record), RecordBytes(zero));
    ASSERT_EQ(Sent().size(), 1u);
    // The query was zero-filled apart from the technology, so the access value in this command is
    // the one given earlier with CHIP_SetRegisterRecord.
    EXPECT_EQ(Sent()[0].parameters, kAccess);

    Answer(CHIPCMD_READ_REGISTERS, {0x01});
    EXPECT_EQ(CHIP_GetRegisterRecord(context_, query, &record, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(RegisterRecordTest, InconsistentListsReadAsEmpty)
{
    struct Case
    {
        const char* name;
        Bytes answer;
        Bytes record; // n, entries, m, entries
    };
    // It is all or nothing: if either list does not add up, both come back empty and the call
    // still succeeds. With the second count missing, even the complete first list is dropped. The
    // rows with 17 entries do carry all 51 bytes, so the count is what they fail on, and the cut
    // list has 5 of the 6 bytes its count needs.
    const Case cases[] = {
        {"both lists", {0, 1, 1, 2, 3, 2, 4, 5, 6, 7, 8, 9}, {1, 1, 2, 3, 2, 4, 5, 6, 7, 8, 9}},
        {"empty lists", {0, 0, 0}, {0, 0}},
        {"nothing behind the status", {0}, {0, 0}},
        {"17 first entries", Cat({{0, 17}, Bytes(51, 1), {0}}), {0, 0}},
        {"no second count", {0, 1, 1, 2, 3}, {0, 0}},
        {"17 second entries", Cat({{0, 0, 17}, Bytes(51, 1)}), {0, 0}},
        {"second list cut", {0, 1, 1, 2, 3, 2, 4, 5, 6, 7, 8}, {0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Answer(CHIPCMD_READ_REGISTERS, c.answer);
        CHIP_REGISTER_RECORD record;
        // Filled with a pattern, so that zeros found afterwards must have been written by the
        // builder.
        std::memset(&record, 0x77, sizeof record);
        EXPECT_EQ(CHIP_CmdReadRegisters(context_, kAccess.data(), &record, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(RecordBytes(record), c.record);
        // With a count of 0, RecordBytes does not look at the entries, so this checks them. The
        // first lists in the answers begin with 1, so a list copied before it was rejected would
        // show.
        EXPECT_EQ(record.first[0][0], c.record[0] ? 1 : 0) << "zero-filled unless taken";
    }
}

} // namespace

// The reader-chip commands the Bluetooth LE driver sends: the payload each builds, the answer it accepts, and the
// start-up configuration with the chip's configuration lists and their access keys.
#include "ble/chip_channel.h"

#include "common/chip_command_set.h"

#include <algorithm>
#include <cstring>

namespace
{

// Answer lengths, D7 and the answer code included.
constexpr uint32_t kStatusAnswer = 3;    // D7, code + 1, status
constexpr uint32_t kBareAnswer = 2;      // D7, code + 1
constexpr uint32_t kVersionAnswer = 4;   // D7, code + 1, two bytes
constexpr uint32_t kMaintenanceAnswer = 5; // D7, code + 1, first parameter, status
constexpr uint32_t kLinkParametersAnswer = 9;
constexpr uint32_t kDiagnoseAnswer = 4;    // D7, code + 1, sub-test, result
// D7, code + 1, status, then list A and list B at their fullest.
constexpr uint32_t kReadConfigAnswer = 3 + 2 * (1 + 3 * ChipConfigList::kMaxEntries);
// D7, the answer code, the status and two counts of 0: a successful answer with both lists empty.
constexpr uint32_t kReadConfigShortest = 5;

// The status block has a fixed time-out of its own: it is the probe of a link that may be broken.
constexpr uint32_t kStatusTimeoutMs = 2400;
// Sent twice by SetBitRate, once in front of each of the two codes.
constexpr uint8_t kBitRateProtocol = 0x01;
constexpr uint8_t kHighestBitRateCode = 10;
// The channel's state word after a bit-rate change: the old low bits, the fixed marks, the two codes.
constexpr uint32_t kStateWordKept = 0xFFF;
// Bits 12 and 22, set after every accepted change whatever the codes are.
constexpr uint32_t kStateWordMarks = 0x401000;
// The first code takes bits 17 to 21 and the second starts at bit 27. Codes go up to 10, which
// needs four bits, so neither runs into another field.
constexpr uint32_t kStateWordFirstShift = 17;
constexpr uint32_t kStateWordSecondShift = 27;
constexpr uint32_t kStateWordStartupBits = 0xF00;
constexpr uint8_t kRfFieldOff = 0x00;
// The reset's parameters: no delay, and the reader's own restart.
constexpr uint8_t kResetParameters[] = {0x00, 0x00, 0x01};
constexpr uint8_t kDiagnoseResults[] = {0x01, 0x02, 0x03, 0xFF};
// Maintenance statuses: accepted, and the group the chip refuses as bad data.
constexpr uint8_t kMaintenanceAccepted[] = {0, 1};
constexpr uint8_t kMaintenanceRefused[] = {10, 11, 14, 15, 48, 49};
constexpr uint32_t kMaintenanceBlock = 128;

// The configuration entry the reader runs with.
constexpr std::array<uint8_t, 3> kReaderConfigEntry = {0x1A, 0xC0, 0x40};

void PutLe16(uint8_t* at, uint16_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

// The bytes 0x34, 0x12 give 0x1234.
uint16_t Le16(const uint8_t* at)
{
    return uint16_t(at[0] | at[1] << 8);
}

// For answers read into a buffer that holds the longest valid one: anything longer is malformed,
// and 17 would wrongly blame the caller's buffer.
ChipStatus NotTooLong(ChipStatus status)
{
    return status == ChipAnswerTooLong ? ChipBadAnswer : status;
}

// A count byte and its entries into a list; false when the count is past the list's room.
bool ParseList(const uint8_t* at, ChipConfigList* list)
{
    // Checked before anything is stored, so a refused list leaves the target as it was.
    if (at[0] > ChipConfigList::kMaxEntries)
        return false;
    list->count = at[0];
    for (uint32_t i = 0; i < list->count; ++i)
        std::memcpy(list->entries[i].data(), at + 1 + 3 * i, 3);
    return true;
}

// Returns the bytes written, so that the next list can follow directly: two entries take 1 + 3 * 2
// = 7. The caller must have checked the count and provided the room.
uint32_t PutList(uint8_t* at, const ChipConfigList& list)
{
    at[0] = list.count;
    for (uint32_t i = 0; i < list.count; ++i)
        std::memcpy(at + 1 + 3 * i, list.entries[i].data(), 3);
    return 1 + 3 * uint32_t(list.count);
}

} // namespace

ChipStatus UpsertConfigEntry(ChipConfigList* list, const std::array<uint8_t, 3>& entry)
{
    if (list == nullptr)
        return ChipBadArgument;
    // The second bound keeps the search inside the array even if the count in the record is too
    // large.
    for (uint32_t i = 0; i < list->count && i < ChipConfigList::kMaxEntries; ++i)
    {
        auto& existing = list->entries[i];
        // The first two bytes identify the item and the third is its value, so a different value
        // under the same identifier is a change, not a new entry.
        if (existing[0] != entry[0] || existing[1] != entry[1])
            continue;
        if (existing[2] == entry[2])
            return ChipAlreadySet;
        existing[2] = entry[2];
        return ChipOk;
    }
    // Reached only when no entry matched; a full list can still have an existing value changed.
    if (list->count >= ChipConfigList::kMaxEntries)
        return ChipAnswerTooLong;
    list->entries[list->count++] = entry;
    return ChipOk;
}

// The rows leave provisioned false, so FindConfigKey finds no match in this table until a copy of
// it has been given keys.
const ChipAccessKeyTable& ChipAccessKeyRows()
{
    static const ChipAccessKeyTable rows = {{
        {.model = {0x00, 0x07}, .version = {0x01, 0x02}},
        {.model = {0x00, 0x13}, .version = {0x02, 0x00}},
        {.model = {0x00, 0x14}, .version = {0x03, 0x00}},
    }};
    return rows;
}

// Accepts an answer of exactly the expected length and writes the body only once it has passed.
// Every command with a fixed answer in this file runs through here.
ChipStatus ChipChannel::Fixed(std::span<const uint8_t> command, std::span<uint8_t> body, uint32_t timeoutMs)
{
    ChipFrameBuffer frame;
    // The command may carry a key (the configuration commands): nothing of it stays in the frame.
    const AutoWipe wipeFrame(frame);
    const uint8_t* answer = nullptr;
    uint32_t length = 0;
    // The body's size sets the expected length: a status byte makes 3, the 8-byte status block 10,
    // and an empty body, as in Reset, 2.
    const uint32_t whole = kBareAnswer + uint32_t(body.size());
    if (const ChipStatus status = Transact(frame, command, whole, whole, &answer, &length, timeoutMs);
        status != ChipOk)
        return status;
    // The answer points into the local frame, which is wiped on return, so it has to be copied out
    // here.
    std::copy(answer + kBareAnswer, answer + whole, body.begin());
    return ChipOk;
}

ChipStatus ChipChannel::StatusCommand(std::span<const uint8_t> command, uint32_t timeoutMs)
{
    uint8_t status = 0;
    // A failed exchange is returned as it is; only a well-formed answer has a status byte to
    // translate.
    if (const ChipStatus failed = Fixed(command, {&status, 1}, timeoutMs); failed != ChipOk)
        return failed;
    return ChipStatusOfByte(status);
}

ChipStatus ChipChannel::SetBitRate(uint8_t first, uint8_t second, uint32_t timeoutMs)
{
    // Both codes run from 1 to 10. They are checked before the link is touched, since they also go
    // into the bit fields of the state word.
    if (!Ready() || first < 1 || first > kHighestBitRateCode || second < 1 || second > kHighestBitRateCode)
        return ChipBadArgument;
    const uint8_t command[] = {CHIPCMD_SET_RF, kBitRateProtocol, first, kBitRateProtocol, second};
    const ChipStatus status = StatusCommand(command, timeoutMs);
    // Changed only after the chip accepted the rates, so the word keeps describing the rates in
    // force. Bits 12 to 31 are rebuilt and the low twelve kept: from 0, codes 1 and 1 give
    // 0x401000 + 0x20000 + 0x8000000 = 0x8421000.
    if (status == ChipOk)
        stateWord = (stateWord & kStateWordKept) | kStateWordMarks | uint32_t(first & 0x1F) << kStateWordFirstShift |
                    uint32_t(second) << kStateWordSecondShift;
    return status;
}

ChipStatus ChipChannel::SetProtocol(const std::array<uint8_t, 6>& items, uint32_t timeoutMs)
{
    uint8_t command[1 + 6] = {CHIPCMD_SET_PROTOCOL};
    std::copy(items.begin(), items.end(), command + 1);
    return StatusCommand(command, timeoutMs);
}

ChipStatus ChipChannel::RfOff(uint32_t timeoutMs)
{
    const uint8_t command[] = {CHIPCMD_SWITCH_RF, kRfFieldOff};
    return StatusCommand(command, timeoutMs);
}

ChipStatus ChipChannel::Maintenance(const uint8_t* block128, uint16_t first, uint16_t second, uint32_t timeoutMs)
{
    if (!Ready() || block128 == nullptr)
        return ChipBadArgument;
    // The command code, two 16-bit parameters and the 128-byte block make 133 bytes.
    uint8_t command[1 + 4 + kMaintenanceBlock] = {CHIPCMD_MAINTENANCE};
    PutLe16(command + 1, first);
    PutLe16(command + 3, second);
    std::memcpy(command + 5, block128, kMaintenanceBlock);
    // The first parameter as sent, then the status.
    uint8_t answer[kMaintenanceAnswer - kBareAnswer] = {};
    if (const ChipStatus status = Fixed(command, answer, timeoutMs); status != ChipOk)
        return status;
    // The chip repeats the first parameter low byte first, just as it was sent. A mismatch means
    // the status belongs to something else and must not be judged.
    if (answer[0] != command[1] || answer[1] != command[2])
        return ChipBadAnswer;
    const uint8_t status = answer[2];
    if (std::find(std::begin(kMaintenanceAccepted), std::end(kMaintenanceAccepted), status) !=
        std::end(kMaintenanceAccepted))
        return ChipOk;
    if (std::find(std::begin(kMaintenanceRefused), std::end(kMaintenanceRefused), status) !=
        std::end(kMaintenanceRefused))
        return ChipListTooLong;
    return ChipFailure;
}

ChipStatus ChipChannel::Reset(uint32_t timeoutMs)
{
    uint8_t command[1 + sizeof(kResetParameters)] = {CHIPCMD_RESET};
    std::memcpy(command + 1, kResetParameters, sizeof(kResetParameters));
    // The answer carries no status byte, so its correct code is all there is to check. If it
    // fails, no acknowledgement is sent.
    if (const ChipStatus status = Fixed(command, {}, timeoutMs); status != ChipOk)
        return status;
    // The reset is done once the chip has its acknowledgement.
    return SendAck();
}

ChipStatus ChipChannel::SetLinkParameters(const std::array<uint16_t, 4>& values, uint32_t timeoutMs)
{
    uint8_t command[1 + 8] = {CHIPCMD_SET_LINK_PARAMETERS};
    // The values land at bytes 1, 3, 5 and 7, behind the command code.
    for (size_t i = 0; i < values.size(); ++i)
        PutLe16(command + 1 + 2 * i, values[i]);
    return StatusCommand(command, timeoutMs);
}

ChipStatus ChipChannel::GetFirmwareVersion(uint16_t* version, uint32_t timeoutMs)
{
    const uint8_t command[] = {CHIPCMD_GET_FIRMWARE_VERSION};
    return ReadVersion(command, version, timeoutMs);
}

ChipStatus ChipChannel::GetFirmwareVersion(uint8_t selector, uint16_t* version, uint32_t timeoutMs)
{
    const uint8_t command[] = {CHIPCMD_GET_FIRMWARE_VERSION, selector};
    return ReadVersion(command, version, timeoutMs);
}

// The two bytes are the version itself. There is no status among them, so a refusal can only show
// as a wrong answer code or length.
ChipStatus ChipChannel::ReadVersion(std::span<const uint8_t> command, uint16_t* version, uint32_t timeoutMs)
{
    if (version == nullptr)
        return ChipBadArgument;
    uint8_t bytes[kVersionAnswer - kBareAnswer] = {};
    if (const ChipStatus status = Fixed(command, bytes, timeoutMs); status != ChipOk)
        return status;
    *version = Le16(bytes);
    return ChipOk;
}

ChipStatus ChipChannel::GetSecondVersion(std::array<uint8_t, 2>* version, uint32_t timeoutMs)
{
    if (version == nullptr)
        return ChipBadArgument;
    const uint8_t command[] = {CHIPCMD_GET_SECOND_VERSION};
    // A body of 02 01 becomes {01, 02}, which is how the first row of ChipAccessKeyRows holds its
    // version.
    uint8_t bytes[kVersionAnswer - kBareAnswer] = {};
    if (const ChipStatus status = Fixed(command, bytes, timeoutMs); status != ChipOk)
        return status;
    // The chip sends it low byte first; the key table holds it as it reads, high byte first.
    *version = {bytes[1], bytes[0]};
    return ChipOk;
}

ChipStatus ChipChannel::ReadInfoBlock(std::array<uint8_t, 32>* block, uint32_t timeoutMs)
{
    if (block == nullptr)
        return ChipBadArgument;
    const uint8_t command[] = {CHIPCMD_READ_INFO_BLOCK};
    return Fixed(command, *block, timeoutMs);
}

ChipStatus ChipChannel::GetStatus(std::array<uint8_t, 8>* block)
{
    // The status block is the list of command types the chip offers (CHIPCMD_GET_COMMAND_TYPES).
    const uint8_t command[] = {CHIPCMD_GET_COMMAND_TYPES};
    // Fixed derives the expected answer length from the body, so a caller that wants nothing still
    // needs eight bytes to receive into.
    std::array<uint8_t, 8> discarded{};
    return Fixed(command, block != nullptr ? *block : discarded, kStatusTimeoutMs);
}

ChipStatus ChipChannel::WriteConfig(const std::array<uint8_t, 16>& key, const ChipConfigList& listA,
                                    const ChipConfigList& listB, uint32_t timeoutMs)
{
    // The counts are checked here because PutList trusts them when it fills the fixed buffer
    // below.
    if (!Ready() || listA.count > ChipConfigList::kMaxEntries || listB.count > ChipConfigList::kMaxEntries)
        return ChipBadArgument;
    // Large enough for both lists at their fullest: the code, the key and two lists of 49 bytes
    // need 115 of its 118 bytes.
    uint8_t command[1 + 16 + kReadConfigAnswer] = {CHIPCMD_WRITE_REGISTERS};
    const AutoWipe wipeCommand(command);
    std::copy(key.begin(), key.end(), command + 1);
    uint32_t at = 1 + uint32_t(key.size());
    at += PutList(command + at, listA);
    at += PutList(command + at, listB);
    // Only the part that was filled is sent: with list A empty and one entry in list B that is 17
    // + 1 + 4 = 22 bytes.
    return StatusCommand(std::span<const uint8_t>(command, at), timeoutMs);
}

ChipStatus ChipChannel::ReadConfig(const std::array<uint8_t, 16>& key, ChipConfigList* listA, ChipConfigList* listB,
                                   uint32_t timeoutMs)
{
    if (!Ready() || listA == nullptr || listB == nullptr)
        return ChipBadArgument;
    uint8_t payload[2 + 16] = {CHIP_FRAME_ID_TO_CHIP, CHIPCMD_READ_REGISTERS};
    const AutoWipe wipePayload(payload);
    std::copy(key.begin(), key.end(), payload + 2);
    uint8_t answer[kReadConfigAnswer] = {};
    uint32_t length = 0;
    // Uses Command instead of Fixed because the length varies with the lists, and a refusal may
    // stop after the status byte. The answer code is therefore checked by hand below.
    if (const ChipStatus status = Command(payload, sizeof(payload), sizeof(answer), answer, &length, timeoutMs);
        status != ChipOk)
        return NotTooLong(status);
    if (length < kStatusAnswer || answer[0] != CHIP_FRAME_ID_FROM_CHIP ||
        answer[1] != CHIP_AnswerCode(CHIPCMD_READ_REGISTERS))
        return ChipBadAnswer;
    // Judged before the longer minimum, so that a refusal of three bytes reports the chip's status
    // and not a bad answer.
    if (answer[2] != 0)
        return ChipStatusOfByte(answer[2]);
    if (length < kReadConfigShortest)
        return ChipBadAnswer;
    const uint32_t n = answer[3];
    if (n > ChipConfigList::kMaxEntries)
        return ChipListTooLong;
    // List B's count sits right behind list A and must have arrived before it is read. With n = 2,
    // list A fills bytes 3 to 9, the count of list B is byte 10, and at least 11 bytes are needed.
    if (length < 3 * n + kReadConfigShortest)
        return ChipBadAnswer;
    const uint32_t m = answer[3 * n + 4];
    if (m > ChipConfigList::kMaxEntries)
        return ChipListTooLong;
    // Continuing with m = 1, the answer must have 3 * 2 + 3 * 1 + 5 = 14 bytes. Bytes beyond that
    // are ignored.
    if (length < 3 * n + 3 * m + kReadConfigShortest)
        return ChipBadAnswer;
    // Both counts and the length are proven by now, so neither call can fail and its result is not
    // looked at. Until this point the caller's lists are untouched.
    ParseList(answer + 3, listA);
    ParseList(answer + 3 * n + 4, listB);
    return ChipOk;
}

ChipStatus ChipChannel::GetLinkParameters(uint16_t* first, uint16_t* second, uint16_t* third, uint32_t timeoutMs)
{
    if (first == nullptr && second == nullptr && third == nullptr)
        return ChipBadArgument;
    const uint8_t command[] = {CHIPCMD_GET_LINK_PARAMETERS};
    // The status, then the three values.
    uint8_t answer[kLinkParametersAnswer - kBareAnswer] = {};
    if (const ChipStatus status = Fixed(command, answer, timeoutMs); status != ChipOk)
        return status;
    // The values mean nothing when the chip reports an error, so the outputs stay as they were.
    if (const ChipStatus status = ChipStatusOfByte(answer[0]); status != ChipOk)
        return status;
    uint16_t* outputs[] = {first, second, third};
    for (size_t i = 0; i < 3; ++i)
        if (outputs[i] != nullptr)
            *outputs[i] = Le16(answer + 1 + 2 * i);
    return ChipOk;
}

ChipStatus ChipChannel::Diagnose(uint8_t* result, uint32_t timeoutMs)
{
    if (result == nullptr)
        return ChipBadArgument;
    const uint8_t command[] = {CHIPCMD_DIAGNOSE, kChipDiagnoseLinkTest};
    // The sub-test repeated, then its result.
    uint8_t answer[kDiagnoseAnswer - kBareAnswer] = {};
    if (const ChipStatus status = Fixed(command, answer, timeoutMs); status != ChipOk)
        return status;
    // The chip must repeat the sub-test it was asked for, and a result outside the known four is
    // refused instead of being passed on.
    if (answer[0] != kChipDiagnoseLinkTest ||
        std::find(std::begin(kDiagnoseResults), std::end(kDiagnoseResults), answer[1]) == std::end(kDiagnoseResults))
        return ChipBadAnswer;
    *result = answer[1];
    return ChipOk;
}

ChipStatus ChipChannel::FindConfigKey(const ChipAccessKeyTable& keys, std::array<uint8_t, 16>* key,
                                      uint32_t timeoutMs)
{
    if (!Ready() || key == nullptr)
        return ChipBadArgument;
    std::array<uint8_t, 32> block{};
    if (const ChipStatus status = ReadInfoBlock(&block, timeoutMs); status != ChipOk)
        return status;
    const std::array<uint8_t, 2> model = {block[14], block[15]};
    // Looks for the model first, so that a reader without a provisioned row is turned away without
    // the second command for its version.
    if (std::none_of(keys.begin(), keys.end(),
                     [&](const ChipAccessKeyRow& row) { return row.provisioned && row.model == model; }))
        return ChipNoMatch;
    std::array<uint8_t, 2> version{};
    if (const ChipStatus status = GetSecondVersion(&version, timeoutMs); status != ChipOk)
        return status;
    // Model and version must both match, because a key belongs to the pair. The caller receives a
    // copy of the key and has to wipe it.
    const auto row = std::find_if(keys.begin(), keys.end(), [&](const ChipAccessKeyRow& each) {
        return each.provisioned && each.model == model && each.version == version;
    });
    if (row == keys.end())
        return ChipNoMatch;
    *key = row->key;
    return ChipOk;
}

ChipStatus ChipChannel::ApplyConfigEntry(const ChipAccessKeyTable& keys, uint32_t timeoutMs)
{
    std::array<uint8_t, 16> key{};
    // Set up before the key is filled in, so every return below wipes it.
    const AutoWipe wipeKey(key);
    if (const ChipStatus status = FindConfigKey(keys, &key, timeoutMs); status != ChipOk)
        return status;
    ChipConfigList listA;
    ChipConfigList listB;
    // The write sends both lists whole, so the present entries have to be read first; otherwise
    // they would be missing from what is sent back.
    if (const ChipStatus status = ReadConfig(key, &listA, &listB, timeoutMs); status != ChipOk)
        return status;
    const ChipStatus changed = UpsertConfigEntry(&listB, kReaderConfigEntry);
    // An entry that already has its value ends the work with success and without a write. A full
    // list gives 17, also before anything is written.
    if (changed != ChipOk)
        return changed == ChipAlreadySet ? ChipOk : changed;
    // List A goes back exactly as it was read; only list B has the changed or added entry.
    return WriteConfig(key, listA, listB, timeoutMs);
}

ChipStatus ChipChannel::ApplyStartupSettings(const ChipAccessKeyTable& keys, uint32_t timeoutMs)
{
    if (!Ready())
        return ChipBadArgument;
    if (const ChipStatus status = SetBitRate(1, 1, timeoutMs); status != ChipOk)
        return status;
    // Best effort: a reader without a known key, or one that refuses the lists, still runs.
    ApplyConfigEntry(keys, timeoutMs);
    // Its result is dropped like that of the configuration entry, so only the bit rates decide
    // whether the start-up fails.
    SetProtocol(kChipStartupProtocol, timeoutMs);
    // Clears bits 8 to 11 even when the protocol items were refused. SetBitRate keeps the low
    // twelve bits, so without this an older value there would survive the start-up.
    stateWord &= ~kStateWordStartupBits;
    return ChipOk;
}

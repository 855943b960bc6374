// The reader chip behind the Bluetooth LE reader, reached through the raw device: a table of transport operations
// that move bytes with deadlines (writes cut into pieces of one GATT write), and the channel that wraps one chip
// command into an extended frame, waits for the acknowledgement and the answer, checks the answer frame and brings
// the byte stream back to frame boundaries when it lost them. The chip commands themselves (chip_commands.cpp) and
// the card exchange (card_transport.h) are built on ChipChannel::Exchange and ChipChannel::Command.
//
// Every operation returns a ChipStatus and checks its channel, transport and pointers first (6 without touching
// the link). A channel is used by one thread at a time (the emulator's command worker, or a request holding the
// emulator's operation lock); it has no lock of its own. Nothing here retries a command.
#pragma once

#include "ble/gatt_link.h"
#include "ble/raw_device.h"
#include "ble/time_guard.h"

#include <array>
#include <cstdint>
#include <span>

using ChipStatus = uint32_t;

// The values this driver produces; the rest of 0 to 39 belong to the same code space (MapChipError maps them all).
enum : ChipStatus
{
    ChipOk = 0,
    ChipNoMatch = 1,           // no access-key row for the reader, or the chip asks for no start command
    ChipBadArgument = 6,       // missing record, transport or buffer, length out of range
    ChipTransportFailure = 9,  // the raw device refused for another reason than its deadline
    ChipTimeout = 13,          // a deadline passed, or the chip reported a time-out
    ChipRfError = 14,          // RF error bits of a card exchange
    ChipBadAnswer = 15,        // preamble, checksums, postamble, answer code or length wrong
    ChipAnswerTooLong = 17,    // longer than the caller's buffer
    ChipRfAuthentication = 25, // RF status bit 10 of a card exchange
    ChipAlreadySet = 27,       // the configuration entry already holds the value
    ChipCardStatus = 29,       // the card's status flag 1 is not 0
    ChipListTooLong = 32,      // a configuration list past 16 entries, or a refused maintenance status
    ChipFailure = 38,          // the chip reported a failure
    ChipStatusNine = 39,       // the chip reported status 9, or RF status bit 12
};

// The one-byte status of most chip answers: 0 gives 0, 3 gives 13, 9 gives 39, anything else 38.
ChipStatus ChipStatusOfByte(uint8_t status);

using ReaderRawDevice = IRawDevice<RawDeviceOpenArg, RawDeviceMode, BTState>;

// The largest frame either way, and the payload it carries (behind the 8-byte extended header, before its
// checksum and postamble).
inline constexpr uint32_t kChipFrameMax = BTDeviceWin8_1::kMaxReceived;
inline constexpr uint32_t kChipPayloadMax = 1003;
inline constexpr uint32_t kChipNoLimit = Time::kUnlimited;

// The caller's frame buffer of every exchange: the command's payload is built 8 bytes from its start, the frame
// header is written in front of it and the answer frame is read into the same buffer.
using ChipFrameBuffer = std::array<uint8_t, kChipFrameMax>;

// Transport operations; every one takes the channel's raw device first. Null entries are operations the
// transport does not offer.
struct ChipTransport
{
    const char* name;
    // Writes all bytes, each piece of at most one GATT write, before the time-out.
    ChipStatus (*send)(ReaderRawDevice* device, const uint8_t* bytes, uint32_t length, uint32_t timeoutMs);
    // At least `minimum` and at most `maximum` bytes into the buffer; *received may exceed the minimum.
    ChipStatus (*receive)(ReaderRawDevice* device, uint32_t minimum, uint32_t maximum, uint8_t* buffer,
                          uint32_t* received, uint32_t timeoutMs);
    // Discards what has been received.
    ChipStatus (*clear)(ReaderRawDevice* device);
    // Whether there is a device to talk to.
    ChipStatus (*check)(ReaderRawDevice* device);
};

// The transport over the raw device: its Write, Read and ClearReceived.
extern const ChipTransport kRawDeviceTransport;
// The payload of one GATT write.
inline constexpr uint32_t kChipWritePiece = 20;

// The protocol items of the start-up settings (item 0x0E = 0x00, 0x0F = 0x05, 0x10 = 0xFF), also sent after every
// switch of the chip's bit-rate mode.
inline constexpr std::array<uint8_t, 6> kChipStartupProtocol = {0x0E, 0x00, 0x0F, 0x05, 0x10, 0xFF};

// The self-test of the link between the reader's host controller and its chip.
inline constexpr uint8_t kChipDiagnoseLinkTest = 0x0A;

// The chip's configuration lists (CHIPCMD_READ_REGISTERS / CHIPCMD_WRITE_REGISTERS): a count and that many 3-byte
// entries, an item identifier of two bytes and a value.
struct ChipConfigList
{
    static constexpr uint32_t kMaxEntries = 16;
    uint8_t count = 0;
    std::array<std::array<uint8_t, 3>, kMaxEntries> entries{};
};

// Sets or appends one entry: 0, 27 when it holds the value already, 17 when the list is full, 6 without a list.
ChipStatus UpsertConfigEntry(ChipConfigList* list, const std::array<uint8_t, 3>& entry);

// The access keys the configuration commands present, one per chip model and version the driver knows. The keys
// are provisioning data the driver does not carry: TolvarRwEmulator reads them from the driver's settings, and a
// row without its key matches no reader. Never traced; whoever copies a key wipes the copy once it is used.
struct ChipAccessKeyRow
{
    std::array<uint8_t, 2> model;   // bytes 14 and 15 of the information block
    std::array<uint8_t, 2> version; // as ChipChannel::GetSecondVersion gives them
    std::array<uint8_t, 16> key{};
    bool provisioned = false;
};
inline constexpr size_t kChipAccessKeyRows = 3;
using ChipAccessKeyTable = std::array<ChipAccessKeyRow, kChipAccessKeyRows>;
// The chip models and versions the driver knows, in the table's order, none of them with its key.
const ChipAccessKeyTable& ChipAccessKeyRows();

struct ChipChannel
{
    ReaderRawDevice* device = nullptr;
    // Bits 0-7: bit-rate multiplier of the card exchange (never set here, so 0); bits 8-11: cleared by the start-up
    // settings; bits 12-31: written by SetBitRate.
    uint32_t stateWord = 0;
    // Multimedia-clock time of the last acknowledgement, or of the last answer that passed every check.
    uint32_t lastGoodExchange = 0;
    // Null until the emulator sets the channel up: every operation is 6 until then.
    const ChipTransport* transport = nullptr;

    // Fresh over the raw device, as InitializeReader sets it up.
    void SetUp(ReaderRawDevice* rawDevice);

    // One command and its answer: the payload (D6, code, parameters) sits at frame[8]; the answer's payload is
    // reported by its offset in the frame (5 or 8) and its length.
    ChipStatus Exchange(ChipFrameBuffer& frame, uint32_t payloadLength, uint32_t& answerOffset, uint32_t& answerLength,
                        uint32_t timeoutMs);
    // Exchange with the payload copied into a frame of its own; the answer's payload into the caller's buffer (17
    // when it is longer than the capacity: the first capacity bytes are copied).
    ChipStatus Command(const uint8_t* payload, uint32_t payloadLength, uint32_t capacity, uint8_t* answer,
                       uint32_t* answerLength, uint32_t timeoutMs);
    ChipStatus SendAck();
    // Re-establishes frame boundaries: a frame's worth of zeros, the acknowledgement, then reads until the reader
    // has been silent for 2.8 s.
    ChipStatus Resync();
    // After a failed exchange: a status read, and a resync when the reader did not answer it at all.
    ChipStatus Recover();
    // First contact after set-up: as Recover, then the command type the link runs on (1 when the chip offers none).
    ChipStatus StartLink(uint32_t timeoutMs);

    // Chip commands (chip_commands.cpp). 16-bit values go low byte first.
    ChipStatus SetBitRate(uint8_t first, uint8_t second, uint32_t timeoutMs);
    ChipStatus SetProtocol(const std::array<uint8_t, 6>& items, uint32_t timeoutMs);
    ChipStatus RfOff(uint32_t timeoutMs);
    ChipStatus Maintenance(const uint8_t* block128, uint16_t first, uint16_t second, uint32_t timeoutMs);
    ChipStatus Reset(uint32_t timeoutMs);
    ChipStatus SetLinkParameters(const std::array<uint16_t, 4>& values, uint32_t timeoutMs);
    // Without a selector, or with one.
    ChipStatus GetFirmwareVersion(uint16_t* version, uint32_t timeoutMs);
    ChipStatus GetFirmwareVersion(uint8_t selector, uint16_t* version, uint32_t timeoutMs);
    ChipStatus GetSecondVersion(std::array<uint8_t, 2>* version, uint32_t timeoutMs);
    ChipStatus ReadInfoBlock(std::array<uint8_t, 32>* block, uint32_t timeoutMs);
    // The 8-byte status block, with its own fixed time-out; null discards it.
    ChipStatus GetStatus(std::array<uint8_t, 8>* block);
    ChipStatus WriteConfig(const std::array<uint8_t, 16>& key, const ChipConfigList& listA, const ChipConfigList& listB,
                           uint32_t timeoutMs);
    ChipStatus ReadConfig(const std::array<uint8_t, 16>& key, ChipConfigList* listA, ChipConfigList* listB,
                          uint32_t timeoutMs);
    // Outputs may be null; all three null is 6.
    ChipStatus GetLinkParameters(uint16_t* first, uint16_t* second, uint16_t* third, uint32_t timeoutMs);
    // Self-test 0x0A: its result byte, 1, 2, 3 or 0xFF.
    ChipStatus Diagnose(uint8_t* result, uint32_t timeoutMs);
    // The key of the connected reader's model and version: 0 with the key, 1 when no row matches.
    ChipStatus FindConfigKey(const ChipAccessKeyTable& keys, std::array<uint8_t, 16>* key, uint32_t timeoutMs);
    // The configuration entry the reader runs with, written when it differs; every failure in it is the caller's
    // to ignore, the absence of a matching key (1) included.
    ChipStatus ApplyConfigEntry(const ChipAccessKeyTable& keys, uint32_t timeoutMs);
    // The chip's start-up configuration: bit rates, the configuration entry, the protocol items. Fails only when
    // the bit rates are refused.
    ChipStatus ApplyStartupSettings(const ChipAccessKeyTable& keys, uint32_t timeoutMs);

    // The card exchange (card_transport.cpp): the card data handed to the chip, sent over the field, and the
    // card's answer with the RF status judged. Null answer buffer: nothing of the answer is kept.
    ChipStatus RfCommunicate(const uint8_t* data, uint32_t length, uint32_t capacity, uint8_t* answer,
                             uint32_t* answerLength, bool addLength, uint32_t cardTimeoutMs, uint32_t channelTimeoutMs);

    // A chip command whose answer (D7 and code + 1 first) must be exactly `answerLength` bytes, or between
    // `minimum` and `capacity` bytes for the variable ones; *answer points into `frame`.
    ChipStatus Transact(ChipFrameBuffer& frame, std::span<const uint8_t> command, uint32_t minimum, uint32_t capacity,
                        const uint8_t** answer, uint32_t* answerLength, uint32_t timeoutMs);

  private:
    bool Ready() const { return transport != nullptr; }
    // A chip command whose answer is exactly D7, code + 1 and body.size() bytes, which go to the body.
    ChipStatus Fixed(std::span<const uint8_t> command, std::span<uint8_t> body, uint32_t timeoutMs);
    // A chip command answered by its status byte alone, turned into a ChipStatus.
    ChipStatus StatusCommand(std::span<const uint8_t> command, uint32_t timeoutMs);
    ChipStatus ReadVersion(std::span<const uint8_t> command, uint16_t* version, uint32_t timeoutMs);
    ChipStatus ReceiveMore(ChipFrameBuffer& frame, uint32_t& have, uint32_t minimum, uint32_t timeoutMs);
    // Status read (into the block, when given), then a resync when the reader did not answer it with a frame,
    // then the queue cleared; *statusRead tells whether the block was read.
    ChipStatus ReadStatusOrResync(std::array<uint8_t, 8>* block, bool* statusRead);
};

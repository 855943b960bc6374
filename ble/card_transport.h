// Cards over the chip channel: the card transport the host commands send through (a poll and an exchange that
// adds the card frame's length byte and derives the channel's time-out from the frame's length), and the commands
// of the Qantor technology the driver builds itself. Qantor frames are a length byte (counting itself), a command
// code and its data; the answer has the same shape with the response code (command code + 1), and every command
// but polling names its card by the 8-byte IDm.
//
// A card exchange that comes back garbled or not at all (13 or 15 from the exchange) runs ChipChannel::Recover
// before the failure is returned, so that the next command starts on a clean link.
#pragma once

#include "ble/chip_channel.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

using QantorId = std::array<uint8_t, 8>;

// One card found by a poll: its IDm and PMm, and the request data a card sends for a request code that asks.
struct QantorCardFound
{
    QantorId idm{};
    std::array<uint8_t, 8> pmm{};
    bool hasRequestData = false;
    std::array<uint8_t, 2> requestData{};
};

// The polling record: system code (2 bytes, as given), request code, time-slot number.
using QantorPollingRecord = std::array<uint8_t, 4>;

struct CardTransport
{
    using PollOperation = ChipStatus (*)(ChipChannel* channel, const QantorPollingRecord& polling, uint32_t maximum,
                                         uint32_t* found, QantorCardFound* cards, uint32_t channelTimeoutMs);
    // A card command without its length byte, which the chip command adds; the answer without it too.
    using ExchangeOperation = ChipStatus (*)(ChipChannel* channel, const uint8_t* command, uint32_t length,
                                             uint32_t capacity, uint8_t* answer, uint32_t* answerLength,
                                             uint32_t cardTimeoutMs);

    ChipChannel* channel = nullptr;
    // Both null until InitializeReader sets the transport up.
    PollOperation pollOperation = nullptr;
    ExchangeOperation exchangeOperation = nullptr;

    // Both operations over the channel.
    void SetUp(ChipChannel* chipChannel);

    // The polling card frame; up to `maximum` cards of the answer (17 with the count when it holds more).
    static ChipStatus Poll(ChipChannel* channel, const QantorPollingRecord& polling, uint32_t maximum, uint32_t* found,
                           QantorCardFound* cards, uint32_t channelTimeoutMs);
    static ChipStatus Exchange(ChipChannel* channel, const uint8_t* command, uint32_t length, uint32_t capacity,
                               uint8_t* answer, uint32_t* answerLength, uint32_t cardTimeoutMs);
};

// The channel's time-out of a card command of `length` bytes: the card's own time-out and the time the frame and
// the chip's answer take on the link.
uint32_t CardChannelTimeout(uint32_t stateWord, uint32_t length, uint32_t cardTimeoutMs);

// A block-list element is 2 bytes when bit 7 of its first byte is set, else 3. The length of the `count` elements
// at the start of `bytes`, or nullopt when they run past its end.
std::optional<uint32_t> QantorBlockListLength(std::span<const uint8_t> bytes, uint32_t count);

// Limits of the commands as the driver sends them.
inline constexpr uint32_t kQantorMaxNodes = 32;
inline constexpr uint32_t kQantorMaxServices = 16;
inline constexpr uint32_t kQantorMaxReadBlocks = 14;
inline constexpr uint32_t kQantorMaxWriteBlocks = 12;
inline constexpr uint32_t kQantorBlockSize = 16;
// The longest card frame, and the most answer bytes the commands take.
inline constexpr uint32_t kQantorMaxFrame = 254;

// Polling through the exchange operation, for a transport without a poll operation (never set up so here).
ChipStatus QantorPolling(const CardTransport& transport, const QantorPollingRecord& polling, QantorCardFound* card,
                         uint32_t cardTimeoutMs);
ChipStatus QantorRequestService(const CardTransport& transport, const QantorId& idm, uint32_t nodeCount,
                                const uint8_t* nodeCodes, uint16_t* keyVersions, uint32_t cardTimeoutMs);
ChipStatus QantorRequestResponse(const CardTransport& transport, const QantorId& idm, uint8_t* mode,
                                 uint32_t cardTimeoutMs);
// The status flags are reported even when flag 1 fails the command (29).
ChipStatus QantorReadWithoutEncryption(const CardTransport& transport, const QantorId& idm, uint32_t serviceCount,
                                       const uint8_t* serviceCodes, uint32_t blockCount,
                                       std::span<const uint8_t> blockList, uint8_t* blockData, uint8_t* statusFlag1,
                                       uint8_t* statusFlag2, uint32_t cardTimeoutMs);
ChipStatus QantorWriteWithoutEncryption(const CardTransport& transport, const QantorId& idm, uint32_t serviceCount,
                                        const uint8_t* serviceCodes, uint32_t blockCount,
                                        std::span<const uint8_t> blockList, const uint8_t* blockData,
                                        uint8_t* statusFlag1, uint8_t* statusFlag2, uint32_t cardTimeoutMs);

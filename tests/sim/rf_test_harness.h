// A reader for the RF field tests: a ReaderChip with a CardField on a test-owned clock, driven by the chip's own
// commands, and a small ISO/IEC 14443-3 reader side (request, bit-oriented anticollision, select, halt) written from
// the standard, independent of the driver.
#pragma once

#include "sim/chip/reader_chip.h"
#include "sim/rf/card_field.h"
#include "sim/rf/type_a_card.h"

#include "common/chip_command_set.h"

#include "host_frames.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

namespace rftest
{

using sim::rf::Bytes;
using Items = std::map<uint8_t, uint8_t>;
using simtest::Extended;

constexpr uint8_t kReqa = 0x26;
constexpr uint8_t kWupa = 0x52;
// 10 ms in chip units.
constexpr uint16_t kTimeout = 100;

struct Reply
{
    uint32_t status = 0;
    uint8_t validBits = 0;
    Bytes data;
    // The chip's time for the exchange, in 100 ns.
    int64_t time = 0;

    bool Silent() const { return status == sim::kRfStatusTimeout && data.empty(); }
};

struct SelectedCard
{
    Bytes uid;
    uint8_t sak = 0;
    unsigned collisions = 0;
};

class RfHarness
{
  public:
    RfHarness()
    {
        chip.SetRfField(field);
        SetRates(1, 1);
    }

    int64_t now = 0;
    std::shared_ptr<sim::rf::CardField> field = std::make_shared<sim::rf::CardField>([this] { return now; });
    sim::ReaderChip chip;
    // The crypto unit, sent with every exchange.
    bool crypto = false;

    // The answer bytes behind the answer code.
    Bytes Command(uint8_t code, const Bytes& parameters)
    {
        Bytes data = {0xD6, code};
        data.insert(data.end(), parameters.begin(), parameters.end());
        chip.Write(Extended(data));
        std::vector<Bytes> frames;
        while (auto frame = chip.Read())
            frames.push_back(*frame);
        if (frames.size() != 2 || frames[1].size() < 12)
        {
            ADD_FAILURE() << "no answer to command " << int(code);
            return {};
        }
        return Bytes(frames[1].begin() + 10, frames[1].end() - 2);
    }

    // Type A at the given rate indexes.
    void SetRates(uint8_t transmit, uint8_t receive)
    {
        static constexpr uint8_t kProtocol[] = {0, 2, 4, 5, 6};
        const uint8_t tx = kProtocol[transmit];
        const uint8_t rx = transmit == receive ? 15 : kProtocol[receive];
        Command(CHIPCMD_SET_RF, {tx, static_cast<uint8_t>(transmit + 2), rx, static_cast<uint8_t>(receive + 2)});
    }

    void SwitchField(bool on) { Command(CHIPCMD_SWITCH_RF, {static_cast<uint8_t>(on ? 1 : 0)}); }

    // One card exchange with the Type A framing items, `items` on top; the clock moves on by the chip's time.
    Reply Exchange(const Bytes& frame, const Items& items = {}, uint16_t timeout = kTimeout)
    {
        Items all = {{1, 1}, {2, 1}, {4, 1}, {5, 1}, {6, 0}, {7, 8}, {8, crypto ? uint8_t{1} : uint8_t{0}}};
        for (const auto& [id, value] : items)
            all[id] = value;
        Bytes pairs;
        for (const auto& [id, value] : all)
        {
            pairs.push_back(id);
            pairs.push_back(value);
        }
        Command(CHIPCMD_SET_PROTOCOL, pairs);
        Bytes parameters = {static_cast<uint8_t>(timeout), static_cast<uint8_t>(timeout >> 8)};
        parameters.insert(parameters.end(), frame.begin(), frame.end());
        const Bytes answer = Command(CHIPCMD_RF_COMMUNICATE, parameters);
        Reply reply;
        if (answer.size() < 5)
        {
            ADD_FAILURE() << "short card exchange answer";
            return reply;
        }
        reply.status =
            uint32_t{answer[0]} | uint32_t{answer[1]} << 8 | uint32_t{answer[2]} << 16 | uint32_t{answer[3]} << 24;
        reply.validBits = answer[4];
        reply.data.assign(answer.begin() + 5, answer.end());
        reply.time = chip.AnswerDelay();
        now += reply.time;
        return reply;
    }

    // REQA or WUPA as a 7-bit short frame.
    Reply Request(uint8_t command) { return Exchange({command}, {{1, 0}, {2, 0}, {4, 0}, {7, 7}}); }

    Reply Halt() { return Exchange({0x50, 0x00}, {}, 10); }

    // One cascade level: bit-oriented anticollision (every collision resolved towards 1), then SELECT. nullopt when
    // a step goes unanswered or more than `maxSteps` steps are needed.
    std::optional<std::pair<Bytes, uint8_t>> Level(unsigned level, unsigned& collisions, unsigned maxSteps = 48)
    {
        const auto select = static_cast<uint8_t>(0x93 + 2 * level);
        Bytes known(5, 0);
        size_t knownBits = 0;
        for (unsigned step = 0;; ++step)
        {
            if (step == maxSteps)
                return std::nullopt;
            const size_t sentBytes = (knownBits + 7) / 8;
            Bytes frame = {select, static_cast<uint8_t>(0x20 + (knownBits / 8) * 16 + knownBits % 8)};
            frame.insert(frame.end(), known.begin(), known.begin() + static_cast<std::ptrdiff_t>(sentBytes));
            const Reply reply = Exchange(
                frame, {{1, 0}, {2, 0}, {6, 1}, {7, static_cast<uint8_t>(knownBits % 8 == 0 ? 8 : knownBits % 8)}}, 50);
            if (reply.data.empty() || reply.validBits == 0 ||
                (reply.status != 0 && reply.status != sim::rf::kRfStatusCollision))
                return std::nullopt;
            const size_t firstByte = knownBits / 8;
            const size_t end = (firstByte + reply.data.size() - 1) * 8 + reply.validBits;
            if (end <= knownBits || end > 40)
            {
                ADD_FAILURE() << "anticollision answer ends at bit " << end << " after " << knownBits;
                return std::nullopt;
            }
            for (size_t i = 0; i < reply.data.size(); ++i)
                known[firstByte + i] = static_cast<uint8_t>(known[firstByte + i] | reply.data[i]);
            knownBits = end;
            if (reply.status == sim::rf::kRfStatusCollision)
            {
                ++collisions;
                // The colliding bit is the last valid one and already reads 1.
                continue;
            }
            if (knownBits != 40)
            {
                ADD_FAILURE() << "anticollision ended at bit " << knownBits;
                return std::nullopt;
            }
            break;
        }
        EXPECT_EQ(known[4], known[0] ^ known[1] ^ known[2] ^ known[3]) << "BCC";
        Bytes frame = {select, 0x70};
        frame.insert(frame.end(), known.begin(), known.end());
        const Reply sak = Exchange(frame, {}, 50);
        if (sak.status != 0 || sak.data.size() != 1)
            return std::nullopt;
        return std::pair(known, sak.data[0]);
    }

    // The whole UID over the cascade levels, after a request that the caller sent.
    std::optional<SelectedCard> AnticollisionSelect(unsigned maxSteps = 48)
    {
        SelectedCard card;
        for (unsigned level = 0; level < 3; ++level)
        {
            auto result = Level(level, card.collisions, maxSteps);
            if (!result)
                return std::nullopt;
            const auto& [bytes, sak] = *result;
            card.sak = sak;
            if ((sak & 0x04) == 0)
            {
                card.uid.insert(card.uid.end(), bytes.begin(), bytes.begin() + 4);
                return card;
            }
            EXPECT_EQ(bytes[0], 0x88) << "cascade tag";
            card.uid.insert(card.uid.end(), bytes.begin() + 1, bytes.begin() + 4);
        }
        ADD_FAILURE() << "cascade bit set after level 3";
        return std::nullopt;
    }

    // WUPA and the full selection of the card with `uid` (no anticollision: every level selected directly).
    std::optional<uint8_t> WakeSelect(const Bytes& uid)
    {
        if (Request(kWupa).data.size() != 2)
            return std::nullopt;
        const size_t levels = uid.size() == 4 ? 1 : uid.size() == 7 ? 2 : 3;
        uint8_t sak = 0;
        for (size_t level = 0; level < levels; ++level)
        {
            Bytes part;
            if (level + 1 < levels)
                part = {0x88, uid[level * 3], uid[level * 3 + 1], uid[level * 3 + 2]};
            else
                part.assign(uid.begin() + static_cast<std::ptrdiff_t>(level * 3), uid.end());
            part.push_back(static_cast<uint8_t>(part[0] ^ part[1] ^ part[2] ^ part[3]));
            Bytes frame = {static_cast<uint8_t>(0x93 + 2 * level), 0x70};
            frame.insert(frame.end(), part.begin(), part.end());
            const Reply reply = Exchange(frame, {}, 50);
            if (reply.status != 0 || reply.data.size() != 1)
                return std::nullopt;
            sak = reply.data[0];
        }
        return sak;
    }
};

} // namespace rftest

// The chip's listen mode: the reader as a target that an initiator on the field polls and activates.
//
// The chip answers the initiator's polling by itself from the identities in the host's 29-byte target block (NFC-A
// SENS_RES, anticollision with the NFCID1 behind the random-UID byte 08, SEL_RES; NFC-F SENSF_RES with NFCID2, PAD
// and system code), answers the frames its listen records cover, and hands every other frame of a selected link to
// the host. The answer that hands a frame over carries the activation type of the link (11 NFC-A 106, 14 NFC-A 212,
// 15 NFC-A 424, 16 NFC-A 848, 12 NFC-F 212, 13 NFC-F 424 kbit/s), the record answer (the class byte of the listen
// record the chip answered from, whose index is then the only data byte; 0 for the initiator's own frame) and the
// activation detail (bit 0: the initiator selected the reader by polling; bit 1: the frame follows the polling). A
// link whose initiator leaves ends with status flag kTargetLinkEnded; the initiator's HLTA, S(DESELECT), DSL_REQ and
// RLS_REQ end it too (the frame is handed over first), after which the chip listens for polling again.
//
// Target block layout as the chip reads it: 0 listen phase (1: the host listens for a new activation), 1-2
// SENS_RES, 3-5 NFCID1, 6 SEL_RES, 7-14 NFCID2, 15-22 PAD, 23-24 system code, 25-26 host flags, 27-28 the receive
// time-out in chip units. Listen record head: 0 bit-rate code, 1 communication type, 2 record class, 3-4 a time
// value, 5-33 a copy of the target block whose byte 0 is the listen phase after the record's answer and whose byte
// 25 says that the answer deselects the reader, 34-35 the lengths of request and response.
#pragma once

#include "sim/chip/rf_field.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim
{

struct ChipListenRecord;

// Status flag of a target answer: the initiator's field went away, the link is over.
inline constexpr uint32_t kTargetLinkEnded = 0x00000400;
inline constexpr uint8_t kTargetDetailPolled = 0x01;
inline constexpr uint8_t kTargetDetailProtocolFrame = 0x02;
// How far a listen without time-out looks ahead for an initiator, in 100 ns (a minute of virtual time); an initiator
// that polls on unanswered would otherwise keep the chip busy for ever.
inline constexpr int64_t kChipListenHorizon = 600'000'000;
// From the end of the initiator's frame to the start of the chip's own answer, in 100 ns.
inline constexpr int64_t kChipListenAnswerDelay = 1000;

namespace target_block
{
inline constexpr size_t kListenPhase = 0;
inline constexpr size_t kSensRes = 1;
inline constexpr size_t kNfcid1 = 3;
inline constexpr size_t kSelRes = 6;
inline constexpr size_t kNfcid2 = 7;
inline constexpr size_t kPad = 15;
inline constexpr size_t kSystemCode = 23;
} // namespace target_block

// The activation type a link of this technology and rate is reported with; 0 for none.
uint8_t TargetActivationType(uint8_t technology, uint8_t rate);

class ChipListener
{
  public:
    // One target command: `frame` goes to the initiator at once (empty: nothing), then the chip listens for up to
    // `timeout` chip units (kChipWaitForever: up to kChipListenHorizon; 0: it only sends). nullopt when nothing
    // reached the host in time.
    std::optional<TargetReply> Exchange(RfField& field, std::span<const uint8_t> block,
                                        const std::vector<ChipListenRecord>& records,
                                        std::span<const uint8_t> frame, uint16_t timeout);
    // The chip leaves listen mode (initiator RF set, reset): the emulated card is powered down.
    void Reset() { link_ = {}; }

    bool LinkUp() const { return link_.activated; }

  private:
    enum class CardState
    {
        Idle,
        Ready,
        Active,
        Halted,
    };
    struct Link
    {
        CardState nfcA = CardState::Idle;
        bool nfcFPolled = false;
        bool activated = false;
        uint8_t technology = 0;
        uint8_t rate = 0;
        uint8_t detail = 0;
    };
    enum class Handled
    {
        No,
        Silently,
        Answered,
    };

    Handled AnswerPolling(const InitiatorFrame& frame, std::span<const uint8_t> block, std::vector<uint8_t>& answer);
    Handled AnswerNfcA(std::span<const uint8_t> frame, std::span<const uint8_t> block, std::vector<uint8_t>& answer);
    Handled AnswerNfcF(std::span<const uint8_t> frame, std::span<const uint8_t> block, std::vector<uint8_t>& answer);
    // Whether a frame that polling did not take belongs to a link of this target.
    bool Addressed(const InitiatorFrame& frame) const;
    void EndLink(CardState state);

    Link link_;
};

} // namespace sim

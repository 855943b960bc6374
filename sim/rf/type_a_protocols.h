// The ISO-DEP and NFC-DEP activation that several Type A card models share: one frame in, what it does to the card
// out. The card applies the step (TypeACard::Apply).
#pragma once

#include "sim/rf/type_a_cards.h"

#include <optional>
#include <utility>

namespace sim::rf
{

struct ProtocolStep
{
    std::optional<CardAnswer> answer;
    // The card enters the protocol state (RATS, ATR_REQ answered).
    bool entered = false;
    // New bit rates: the one the card listens on, the one it answers on (after this answer).
    std::optional<std::pair<uint8_t, uint8_t>> rates;
    enum class Leave
    {
        Halt,
        Idle,
    };
    std::optional<Leave> left;
};

// `inProtocol`: the card answered RATS before; otherwise only RATS is understood. `ppsAllowed` is the card's
// memory that the last thing it did was answer RATS.
ProtocolStep IsoDepFrame(const IsoDepConfig& config, bool& ppsAllowed, ProtocolRecord& record, const AirFrame& frame,
                         bool inProtocol);

// An ATR_REQ at 106 kbit/s: start byte F0, length, D4 00, NFCID3i and four parameter bytes, CRC.
bool IsAtrRequest(const AirFrame& frame);
// `inProtocol`: the target answered ATR_REQ before; otherwise only ATR_REQ is understood.
ProtocolStep NfcDepFrame(const NfcDepConfig& config, const Bytes& uid, ProtocolRecord& record, const AirFrame& frame,
                         bool inProtocol);

} // namespace sim::rf

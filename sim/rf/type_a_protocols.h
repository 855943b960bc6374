// The ISO-DEP and NFC-DEP sides that several Type A card models share: what configures them, what a card records of
// their activation, and the activation itself, one frame in and what it does to the card out (the card applies the
// step: TypeACard::Apply).
#pragma once

#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_picc.h"
#include "sim/rf/nfc_dep_peer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace sim::rf
{

// The ISO-DEP side of a card: RATS and PPS; every later block goes to the hook.
struct IsoDepConfig
{
    // As the card sends it, TL first (its CRC is added on the air).
    Bytes ats = {0x05, 0x78, 0x80, 0x70, 0x02};
    // The card answers a PPS (for a rate its ATS offers) and switches to the rates asked for.
    bool answerPps = true;
    // I-, R- and S-blocks other than DESELECT, without their CRC; nullopt: no answer. The answer gets its CRC.
    std::function<std::optional<Bytes>(std::span<const uint8_t> block)> blockHandler;
    // Time the card takes to answer a block, beyond the frame delay, in 100 ns (its waiting time at work).
    int64_t blockProcessingTime = 0;
    // The block protocol and card application (sim/rf/iso_dep_picc.h), for blocks when no handler is set.
    std::shared_ptr<IsoDepPicc> picc;
};

// The NFC-DEP target side: ATR_REQ, PSL_REQ, DSL_REQ and RLS_REQ; DEP_REQ goes to the hook, else to the peer.
struct NfcDepConfig
{
    Bytes generalBytes;
    // DIDt; unset: the DIDi of the ATR_REQ, as it must be.
    std::optional<uint8_t> did;
    // NFCID3t; unset: the UID, padded with bytes drawn from it.
    std::optional<std::array<uint8_t, 10>> nfcid3;
    uint8_t bs = 0x00;
    uint8_t br = 0x00;
    uint8_t to = 0x0E;
    // Length reduction of the target (PPt bits 5-4).
    uint8_t lr = 3;
    // DEP_REQ payloads (D4 06 ...), without the start byte, length byte and CRC; the answer is a payload too.
    std::function<std::optional<Bytes>(std::span<const uint8_t> payload)> depHandler;
    // The block protocol (sim/rf/nfc_dep_peer.h), for DEP_REQ when no hook is set.
    std::shared_ptr<NfcDepPeer> peer;
};

// The NFC-DEP target's peer has left the field.
bool NfcDepGone(const NfcDepConfig& config);
// PPi or PPt bits 5-4.
uint8_t NfcDepLengthReduction(uint8_t pp);
// A DEP_REQ payload (D4 06 PDU) through the hook or the peer: the DEP_RES payload (D5 07 PDU) with its timing.
std::optional<NfcDepPeer::Answer> NfcDepExchange(const NfcDepConfig& config, std::span<const uint8_t> payload);

// What an ISO-DEP or NFC-DEP card saw of the protocol activation, for tests.
struct ProtocolRecord
{
    Bytes rats;
    Bytes pps;
    Bytes atrRequest;
    Bytes pslRequest;
    uint8_t cid = 0;
};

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

// A RATS: E0, its parameter byte, CRC.
bool IsRats(const AirFrame& frame);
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

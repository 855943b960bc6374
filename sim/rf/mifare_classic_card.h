// Mifare Classic, Mini and Plus cards, and the cards that emulate a Classic beside ISO-DEP (a Type A model,
// sim/rf/type_a_card.h).
//
// Usage:
//   using namespace sim::rf;
//   auto classic = std::make_shared<MifareClassicCard>(ClassicKind::Classic1K, Bytes{0x01, 0x02, 0x03, 0x04});
//   classic->SetKeys(1, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5});
//   field->Place(classic);
#pragma once

#include "sim/rf/type_a_card.h"
#include "sim/rf/type_a_protocols.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim::rf
{

enum class ClassicKind
{
    Mini,
    Classic1K,
    Classic4K,
    Plus2KLevel1,
    Plus4KLevel1,
    Plus2KLevel2,
    Plus4KLevel2,
    // Cards that emulate a Mifare Classic beside ISO-DEP (SAK 28 and 38).
    Emulated1K,
    Emulated4K,
};

using MifareKey = std::array<uint8_t, 6>;
inline constexpr MifareKey kTransportKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Mifare Classic memory and commands: READ, WRITE, value operations with TRANSFER, authentication with the chip's
// crypto unit against the sector trailers' keys (host-run two-step authentication is carried without a cipher: any
// second step is accepted). Blocks start zeroed, sector trailers with transport keys and access bits FF 07 80 69;
// block 0 holds the UID (4-byte UIDs with their BCC), SAK and ATQA.
//
// The access bits of each trailer are honoured for the key of the authentication in force (a key B that can be
// read allows nothing): READ, WRITE, INCREMENT, and DECREMENT, RESTORE and TRANSFER together; a trailer reads back
// without key A and with the parts the conditions hide as zeros, and takes only the parts they let the key write.
// Mifare Plus cards also READ three blocks at once (38 B n: the 48 bytes whatever n says) and take the
// compatibility write of one to three blocks (A8 B n, ACK, then the n bytes; n 16, 32 or 48): the first step is
// refused as a WRITE of each block would be, the data step of any other length gets NAK 00.
// Answers: ACK 0A; NAK 00 for a block beyond the card, 04 for a command the conditions refuse (or a value command
// on a block that holds no value, or block 0), 05 for a TRANSFER with no value to transfer. The value step of
// DECREMENT, INCREMENT and RESTORE is taken in silence.
//
// Value blocks (SetValueBlock): the value, its complement and the value again (least significant byte first), then
// the address byte, its complement, the address and its complement.
class MifareClassicCard : public TypeACard
{
  public:
    MifareClassicCard(ClassicKind kind, Bytes uid);

    ClassicKind Kind() const { return kind_; }
    size_t SectorCount() const;
    size_t BlockCount() const;
    std::array<uint8_t, 16> Block(size_t block) const;
    void SetBlock(size_t block, const std::array<uint8_t, 16>& data);
    // Writes the keys into the sector's trailer.
    void SetKeys(size_t sector, const MifareKey& keyA, const MifareKey& keyB);
    // Writes access bytes 6 to 8 of the sector's trailer from the access indexes (4*C1 + 2*C2 + C3) of its block
    // groups 0 to 2 and of the trailer.
    void SetAccess(size_t sector, std::array<uint8_t, 4> groups);
    // A value block: value, its complement, value, and the address byte pattern.
    void SetValueBlock(size_t block, int32_t value, uint8_t address = 0);
    std::optional<int32_t> Value(size_t block) const;
    // The sector of the authentication in force, if any.
    std::optional<size_t> AuthenticatedSector() const;
    // Emulating kinds only (SAK 28, 38): the ISO-DEP side.
    void SetIsoDep(IsoDepConfig config);
    ProtocolRecord Protocol() const;

  protected:
    std::optional<CardAnswer> Selected(const AirFrame& frame) override;
    void Deselected() override;
    bool InCipherSession() const override { return chipSession_; }
    std::optional<AuthResult> ChipAuthenticate(uint8_t keyType, uint8_t block, std::span<const uint8_t> key,
                                               std::span<const uint8_t> uid, bool cryptoOn) override;

  private:
    size_t SectorOf(size_t block) const;
    size_t TrailerOf(size_t sector) const;
    std::optional<CardAnswer> MifareCommand(const AirFrame& frame);
    // Access conditions of the block's sector trailer, for the key of the authentication in force.
    size_t GroupOf(size_t block) const;
    bool Allowed(size_t block, const std::array<uint8_t, 8>& rule) const;
    bool TrailerWritable(size_t block) const;
    Bytes TrailerAsRead(size_t block) const;
    void WriteBlock(size_t block, std::span<const uint8_t> data);
    bool IsPlus() const;
    // The Plus cards' READ of three blocks, and the first step of their compatibility write.
    std::optional<CardAnswer> ReadThree(size_t block);
    std::optional<CardAnswer> StartCompatibilityWrite(size_t block, size_t length);
    // Whether a WRITE of the block is allowed by the authentication in force.
    bool Writable(size_t block) const;

    ClassicKind kind_;
    std::vector<std::array<uint8_t, 16>> blocks_;
    std::optional<size_t> authSector_;
    bool authKeyB_ = false;
    // A chip-side session enciphers the traffic; a host-run one does not reach the chip's crypto unit.
    bool chipSession_ = false;
    // The second step pending: WRITE data, compatibility-write data, value operand, the two-step
    // authentication's reader answer.
    enum class Pending
    {
        None,
        Write,
        CompatibilityWrite,
        Value,
        HostAuth,
        PlusAuth,
    } pending_ = Pending::None;
    uint8_t pendingBlock_ = 0;
    size_t pendingLength_ = 0; // the compatibility write's data bytes
    uint8_t pendingOp_ = 0;
    std::optional<int32_t> valueRegister_;
    std::optional<IsoDepConfig> isoDep_;
    ProtocolRecord protocol_;
    bool ppsAllowed_ = false;
};

} // namespace sim::rf

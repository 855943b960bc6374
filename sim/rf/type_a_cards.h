// ISO/IEC 14443 Type A cards for the simulated field (sim/rf/card_field.h): the part 3 state machine with
// anticollision over one to three cascade levels, and the card families on top of it.
//
// Usage:
//   using namespace sim::rf;
//   auto classic = std::make_shared<MifareClassicCard>(ClassicKind::Classic1K, Bytes{0x01, 0x02, 0x03, 0x04});
//   classic->SetKeys(1, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5});
//   auto ul = std::make_shared<UltralightCard>(UltralightKind::UltralightC, RandomUid(7, 42));
//   IsoDepConfig iso;                        // default ATS 05 78 80 70 02
//   iso.blockHandler = [](std::span<const uint8_t> block) -> std::optional<Bytes> { ... };
//   auto t4 = std::make_shared<IsoDepCard>(Bytes{0x08, 0x11, 0x22, 0x33}, iso);
//   auto apdus = MakeIsoDepCard(RandomUid(7, 5), app);   // the block protocol and an application (iso_dep_picc.h)
//   NfcDepConfig dep;
//   dep.generalBytes = {0x46, 0x66, 0x6D, 0x01, 0x01, 0x11};
//   auto peer = std::make_shared<NfcDepTarget>(RandomUid(4, 7), dep);
//   field->Place(classic); field->Place(ul);  // they collide until anticollision separates them
//
// Identities (ATQA as on the air, byte 0 first; bits 7-6 of byte 0 give the UID size):
// | model                              | SAK  | ATQA byte 0 (4 / 7 / 10-byte UID) |
// |------------------------------------|------|-----------------------------------|
// | Mifare Mini                        | 09   | 04 / 44 / 84                      |
// | Mifare Classic 1K, Plus 2K level 1 | 08   | 04 / 44 / 84                      |
// | Mifare Classic 4K, Plus 4K level 1 | 18   | 02 / 42 / 82                      |
// | Mifare Plus 2K / 4K level 2        | 10/11| 04 / 44 / 84                      |
// | emulated Mifare 1K / 4K + ISO-DEP  | 28/38| 04 / 44 / 84                      |
// | Ultralight, Ultralight C           | 00   | 44 (7-byte UID)                   |
// | ISO-DEP card                       | 20   | 04 / 44 / 84                      |
// | NFC-DEP target                     | 40   | 04 / 44 / 84                      |
// | ISO-DEP and NFC-DEP                | 60   | 04 / 44 / 84                      |
// Byte 1 of the ATQA is 00. Incomplete cascade levels answer SAK 04.
#pragma once

#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_picc.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sim::rf
{

enum class TypeAState
{
    Idle,
    Ready,
    Active,
    Halt,
    // After RATS (ISO-DEP) or ATR_REQ (NFC-DEP): only the protocol's blocks are understood.
    Protocol,
};

// A UID of `length` (4, 7 or 10) bytes drawn from `seed`. A 4-byte one is a random ID (first byte 08); longer ones
// start with a manufacturer byte that is neither 08 nor the cascade tag 88.
Bytes RandomUid(size_t length, uint32_t seed);

using Atqa = std::array<uint8_t, 2>;
// What one ISO-DEP or NFC-DEP frame did to a card (sim/rf/type_a_protocols.h).
struct ProtocolStep;
// The ATQA of a UID length, with the family's anticollision bit (01, 02, 04, 08 or 10) in byte 0.
Atqa AtqaFor(size_t uidLength, uint8_t anticollisionBit = 0x04);

class TypeACard : public Card
{
  public:
    // `uid` of 4, 7 or 10 bytes (std::invalid_argument otherwise).
    TypeACard(Bytes uid, Atqa atqa, uint8_t sak);

    Technology CardTechnology() const override { return Technology::TypeA; }

    // From the next power-up on, the card draws a new random 4-byte UID at every power-up (seeded, so runs repeat).
    void SetRandomUid(uint32_t seed);
    // Replaces the answers of REQA/WUPA and the final SELECT.
    void SetIdentity(Atqa atqa, uint8_t sak);

    TypeAState State() const;
    Bytes Uid() const;
    Atqa AtqaValue() const;
    uint8_t Sak() const;

  protected:
    // A frame for the selected card (state Active or Protocol) that is not an ISO/IEC 14443-3 command. Call
    // NotUnderstood() for a frame the card rejects: it falls back to IDLE (HALT when it was woken from HALT).
    virtual std::optional<CardAnswer> Selected(const AirFrame& frame) = 0;
    // The card's own state beyond part 3, dropped at power-off, HLTA and leaving the selected state.
    virtual void Deselected() {}
    // The card has left the reader's reach on its own: it hears nothing at all.
    virtual bool Departed() const { return false; }
    // The card is in a session whose traffic the chip's crypto unit enciphers: frames come through the unit, and
    // plain frames are noise to it (as enciphered ones are to a card outside such a session).
    virtual bool InCipherSession() const { return false; }
    void NotUnderstood();
    void EnterProtocol();
    // Back to HALT (ISO-DEP DESELECT, NFC-DEP DSL_REQ) or IDLE (NFC-DEP RLS_REQ), at the base bit rate.
    void LeaveProtocol(bool halt);
    // Carries out a protocol step: state and rates, and NotUnderstood() for a frame a selected card rejects.
    std::optional<CardAnswer> Apply(ProtocolStep& step);
    TypeAState StateLocked() const { return state_; }
    const Bytes& UidLocked() const { return uid_; }

  private:
    std::optional<CardAnswer> Receive(const AirFrame& frame) final;
    void Reset() final;
    std::optional<CardAnswer> Anticollision(std::span<const uint8_t> bytes, uint8_t lastBits);
    // The 5 bytes (UID part and BCC) of cascade level `level` (0-based).
    std::array<uint8_t, 5> LevelBytes(unsigned level) const;
    unsigned Levels() const;

    Bytes uid_;
    Atqa atqa_;
    uint8_t sak_;
    std::optional<uint32_t> randomSeed_;
    TypeAState state_ = TypeAState::Idle;
    bool fromHalt_ = false;
    unsigned level_ = 0;
};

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

// The NFC-DEP target side: ATR_REQ, PSL_REQ, DSL_REQ and RLS_REQ; DEP_REQ goes to the hook.
struct NfcDepConfig
{
    Bytes generalBytes;
    // NFCID3t; unset: the UID, padded with bytes drawn from it.
    std::optional<std::array<uint8_t, 10>> nfcid3;
    uint8_t bs = 0x00;
    uint8_t br = 0x00;
    uint8_t to = 0x0E;
    // Length reduction of the target (PPt bits 5-4).
    uint8_t lr = 3;
    // DEP_REQ payloads (D4 06 ...), without the start byte, length byte and CRC; the answer is a payload too.
    std::function<std::optional<Bytes>(std::span<const uint8_t> payload)> depHandler;
};

// What an ISO-DEP or NFC-DEP card saw of the protocol activation, for tests.
struct ProtocolRecord
{
    Bytes rats;
    Bytes pps;
    Bytes atrRequest;
    Bytes pslRequest;
    uint8_t cid = 0;
};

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

    ClassicKind kind_;
    std::vector<std::array<uint8_t, 16>> blocks_;
    std::optional<size_t> authSector_;
    // A chip-side session enciphers the traffic; a host-run one does not reach the chip's crypto unit.
    bool chipSession_ = false;
    // The second step pending: WRITE data, value operand, the two-step authentication's reader answer.
    enum class Pending
    {
        None,
        Write,
        Value,
        HostAuth,
        PlusAuth,
    } pending_ = Pending::None;
    uint8_t pendingBlock_ = 0;
    uint8_t pendingOp_ = 0;
    std::optional<int32_t> valueRegister_;
    std::optional<IsoDepConfig> isoDep_;
    ProtocolRecord protocol_;
    bool ppsAllowed_ = false;
};

enum class UltralightKind
{
    Ultralight,
    UltralightC,
};

// Ultralight (16 pages) and Ultralight C (48 pages): READ of four pages (wrapping at the end), WRITE, COMPATIBILITY
// WRITE; pages 0 to 2 hold the 7-byte UID with both check bytes. Ultralight C answers both steps of its
// authentication (1A 00, AF + 16 bytes) without a cipher.
class UltralightCard : public TypeACard
{
  public:
    // `uid` of 7 bytes.
    UltralightCard(UltralightKind kind, Bytes uid);

    size_t PageCount() const;
    std::array<uint8_t, 4> Page(size_t page) const;
    void SetPage(size_t page, const std::array<uint8_t, 4>& data);
    bool Authenticated() const;

  protected:
    std::optional<CardAnswer> Selected(const AirFrame& frame) override;
    void Deselected() override;

  private:
    UltralightKind kind_;
    std::vector<std::array<uint8_t, 4>> pages_;
    bool compatibilityWrite_ = false;
    uint8_t pendingPage_ = 0;
    int authStep_ = 0;
};

// An ISO-DEP card (SAK 20), or with an NFC-DEP side too (SAK 60).
class IsoDepCard : public TypeACard
{
  public:
    IsoDepCard(Bytes uid, IsoDepConfig config = {}, std::optional<NfcDepConfig> nfcDep = std::nullopt);

    void SetBlockHandler(std::function<std::optional<Bytes>(std::span<const uint8_t> block)> handler);
    ProtocolRecord Protocol() const;
    // The block protocol engine, if the card has one.
    std::shared_ptr<IsoDepPicc> Picc() const;

  protected:
    std::optional<CardAnswer> Selected(const AirFrame& frame) override;
    void Deselected() override;
    bool Departed() const override { return config_.picc && config_.picc->Departed(); }

  private:
    // A frame in ISO-DEP mode when the engine answers the blocks.
    std::optional<CardAnswer> EngineFrame(const AirFrame& frame, bool inProtocol);

    IsoDepConfig config_;
    std::optional<NfcDepConfig> nfcDep_;
    ProtocolRecord protocol_;
    // The protocol activated by RATS or ATR_REQ.
    enum class Mode
    {
        None,
        IsoDep,
        NfcDep,
    } mode_ = Mode::None;
    bool ppsAllowed_ = false;
};

// An NFC-DEP target at 106 kbit/s (SAK 40).
class NfcDepTarget : public TypeACard
{
  public:
    NfcDepTarget(Bytes uid, NfcDepConfig config = {});

    void SetDepHandler(std::function<std::optional<Bytes>(std::span<const uint8_t> payload)> handler);
    ProtocolRecord Protocol() const;

  protected:
    std::optional<CardAnswer> Selected(const AirFrame& frame) override;

  private:
    NfcDepConfig config_;
    ProtocolRecord protocol_;
};

} // namespace sim::rf

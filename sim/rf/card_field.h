// The world in front of the simulated reader chip's antenna: a field that holds cards, placed on and taken off at
// chosen virtual times, and the air rules every card technology shares (framing items, CRC, collisions, timing).
//
// Usage:
//   auto field = std::make_shared<sim::rf::CardField>();
//   reader.Chip().SetRfField(field);                      // or any sim::ReaderChip
//   auto card = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
//                                                            sim::rf::Bytes{0x11, 0x22, 0x33, 0x44});
//   field->Place(card);                                   // present from now on
//   field->Place(other, machine::Now() + 50'000'000);     // arrives 5 s of virtual time from now
//   field->Remove(card, machine::Now() + 10'000'000);     // leaves in 1 s
//   card->InjectFault(sim::rf::CardFault::BrokenCrc);     // spoils its next answer
//
// How the field treats a card exchange of the chip (CHIPCMD_RF_COMMUNICATE):
// - the RF codes give technology and bit rates (protocol code 2/4/5/6 Type A, 3 Type B, 7 Picopass, 1 Qantor; a
//   receive code of 15 repeats the transmit one; never set means Type A at 106 kbit/s); a card hears only frames of
//   its technology at the rate it listens on, and is heard only when the chip listens at the rate it answers on;
// - protocol items (absent items take the Type A defaults): 1 the chip appends a CRC to the frame; 2 the chip checks
//   and strips the CRC of a whole-byte answer (a bad one is reported as kRfStatusCrcError with the bytes left as
//   received); the CRC is CRC-B for Type B and Picopass, and for either item set to 2 (the Type 1 framing), CRC-A
//   otherwise; 6 bit-oriented anticollision: a collision cuts the answer after the first colliding bit, whose value
//   reads 1 and which is the last valid bit; without it a collision delivers every byte, colliding bits read 1;
//   7 valid bits of the frame's last byte (0 and 8 mean whole bytes); 8 the Mifare crypto unit: a 12-byte frame key
//   type (60/61), block, 6-byte key, 4 UID bytes authenticates the active card against its own keys (RF status 0
//   and no data when the key is right, kRfStatusAuthError when it is wrong), and later frames pass to the card as
//   the enciphered traffic of that session (no cipher is modelled; a card that is not in such a session takes them
//   as noise, and one that is takes plain frames as noise; short frames such as REQA and WUPA are never enciphered);
// - items 4 and 5 (parity sent and checked) are decoded for card models but change nothing on the air;
// - several cards answering at once collide bit by bit (kRfStatusCollision); the chip receives one frame: the
//   answer that starts first and those that overlap it, so an answer in a later time slot goes unheard;
// - item 3 (several answers, as Qantor polling with time slots uses it): the chip keeps listening and returns every
//   answer that arrived whole, one behind the other, each without its CRC; answers that overlapped are lost, and
//   the collision is reported only when nothing arrived whole;
// - nobody answering gives no reply, so the chip reports its time-out, which runs from the end of its frame; an
//   answer ending more than the time-out after the frame goes unheard the same way;
// - switching the field off resets every card; a card that leaves loses its power, and one that leaves while it
//   answers is cut off in the middle of its answer.
#pragma once

#include "sim/chip/reader_chip.h"
#include "sim/chip/rf_field.h"
#include "machine/scheduler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sim::rf
{

using Bytes = std::vector<uint8_t>;

// RF status bits of a card exchange, beside kRfStatusTimeout and kRfStatusFieldRefused (sim/chip/reader_chip.h).
inline constexpr uint32_t kRfStatusParityError = 0x00000001;
inline constexpr uint32_t kRfStatusCrcError = 0x00000002;
inline constexpr uint32_t kRfStatusCollision = 0x00000008;
inline constexpr uint32_t kRfStatusAuthError = 0x00000100;

// Protocol items the field reads.
inline constexpr uint8_t kItemTransmitCrc = 1;
inline constexpr uint8_t kItemEveryAnswer = 3;
inline constexpr uint8_t kItemReceiveCrc = 2;
inline constexpr uint8_t kItemTransmitParity = 4;
inline constexpr uint8_t kItemReceiveParity = 5;
inline constexpr uint8_t kItemAnticollision = 6;
inline constexpr uint8_t kItemLastByteBits = 7;
inline constexpr uint8_t kItemCrypto = 8;

// The same numbering as the driver's card technologies.
enum class Technology : uint8_t
{
    None = 0,
    TypeA = 1,
    TypeB = 2,
    Picopass = 3,
    Qantor = 4,
    Type1 = 5,
};

// The two CRCs of ISO/IEC 14443-3: CRC-A (initial value 6363) and CRC-B (initial value FFFF, sent inverted).
enum class Crc : uint8_t
{
    A,
    B,
};

// Bit-rate indexes: 1 = 106, 2 = 212, 3 = 424, 4 = 848 kbit/s.
struct AirSettings
{
    Technology transmitTechnology = Technology::TypeA;
    Technology receiveTechnology = Technology::TypeA;
    uint8_t transmitRate = 1;
    uint8_t receiveRate = 1;
    bool transmitCrc = true;
    bool receiveCrc = true;
    // Which CRC goes on the reader's frames and on the cards' answers.
    Crc transmitCrcKind = Crc::A;
    Crc receiveCrcKind = Crc::A;
    bool transmitParity = true;
    bool receiveParity = true;
    bool anticollision = false;
    // Valid bits of the frame's last byte, 1 to 8.
    uint8_t lastByteBits = 8;
    bool crypto = false;
    bool everyAnswer = false;
};

AirSettings DecodeAirSettings(const ChipRfSettings& rf, const ChipSettingItems& items);

// CRC-A of ISO/IEC 14443-3 (initial value 6363), low byte first on the air.
uint16_t CrcA(std::span<const uint8_t> bytes);
Bytes WithCrcA(std::span<const uint8_t> bytes);
// True when the last two bytes are the CRC-A of the others.
bool HasValidCrcA(std::span<const uint8_t> bytes);
// CRC-B of ISO/IEC 14443-3 (also the CRC of ISO/IEC 15693), low byte first on the air.
uint16_t CrcB(std::span<const uint8_t> bytes);
Bytes WithCrc(std::span<const uint8_t> bytes, Crc crc);
bool HasValidCrc(std::span<const uint8_t> bytes, Crc crc);

// Time of one bit (etu) at a bit-rate index, in 100 ns.
int64_t BitTime(uint8_t rate);

// A frame as a card hears it: exactly the bits on the air, the chip's CRC included.
struct AirFrame
{
    std::span<const uint8_t> bytes;
    // Valid bits of the last byte, 1 to 8.
    uint8_t lastByteBits = 8;
    AirSettings settings;

    bool WholeBytes() const { return lastByteBits == 8; }
    // A frame ending in a good CRC (the kind its technology uses), and its bytes without it.
    bool CrcOk() const { return WholeBytes() && HasValidCrc(bytes, settings.transmitCrcKind); }
    std::span<const uint8_t> Payload() const { return bytes.size() >= 2 ? bytes.first(bytes.size() - 2) : bytes; }
};

// A card's answer before it goes on the air.
struct CardAnswer
{
    Bytes bytes;
    // Valid bits of the last byte, 1 to 8.
    uint8_t lastByteBits = 8;
    // The answer starts at this bit of its first byte (the rest of a byte split by anticollision); lower bits are 0.
    uint8_t firstBit = 0;
    // The card sends its CRC behind the bytes (the kind the chip listens for).
    bool crc = true;
    // Time the card takes before it answers, beyond the technology's frame delay, in 100 ns.
    int64_t processingTime = 0;
};

// An answer of these bytes, the card's CRC going behind them unless crc is false.
CardAnswer MakeAnswer(Bytes bytes, bool crc = true);

enum class CardFault
{
    // The card hears nothing: no answer, no change of state.
    Silent,
    // The card answers, but other bytes than it should (same length, CRC good).
    WrongAnswer,
    // The card's answer carries a CRC that does not match.
    BrokenCrc,
    // The card is taken away while it answers: half of its answer is heard, and it is gone from the field.
    LeaveMidExchange,
    // Every bit the card sends collides, so anticollision never resolves while it answers.
    KeepColliding,
};

// Any card technology. The field calls Hear under the card's own lock; test-side accessors of the models take the
// same lock, so tests may look at a card while the driver's threads talk to it.
class Card
{
  public:
    virtual ~Card() = default;
    Card() = default;
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    virtual Technology CardTechnology() const = 0;

    // Faults for the card's next frames: Silent counts the frames the card does not hear, the others the answers
    // they spoil. `frames` 0: for ever, until ClearFaults. Queued behind faults injected earlier.
    void InjectFault(CardFault fault, unsigned frames = 1);
    void ClearFaults();
    // Called while the card makes an answer (under its own lock, from the model's frame handling): the card is taken
    // away while it sends that answer, as CardFault::LeaveMidExchange does.
    void LeaveWithThisAnswer() { leaveWithAnswer_ = true; }
    // Extra time before every answer, in 100 ns (a slow card; an answer that ends after the chip's time-out is not
    // heard).
    void SetAnswerDelay(int64_t delay);

    // For the field (and tests that drive a card without one).
    struct Heard
    {
        std::optional<CardAnswer> answer;
        // The answer's fault, applied by the field when it puts the answer on the air.
        std::optional<CardFault> fault;
        // The bit rate the answer goes out at.
        uint8_t rate = 1;
    };
    Heard Hear(const AirFrame& frame);
    void PowerOff();
    // Chip-side Mifare authentication with the crypto unit; nullopt: the card stays silent.
    enum class AuthResult
    {
        Accepted,
        WrongKey,
    };
    std::optional<AuthResult> Authenticate(uint8_t keyType, uint8_t block, std::span<const uint8_t> key,
                                           std::span<const uint8_t> uid, const AirSettings& settings);
    // The bit rates the card listens and answers on (its technology's base rate until a protocol changes them).
    uint8_t ListenRate() const;
    uint8_t AnswerRate() const;

  protected:
    // Under the card's lock.
    virtual std::optional<CardAnswer> Receive(const AirFrame& frame) = 0;
    virtual void Reset() = 0;
    virtual std::optional<AuthResult> ChipAuthenticate(uint8_t keyType, uint8_t block, std::span<const uint8_t> key,
                                                       std::span<const uint8_t> uid, bool cryptoOn);
    std::unique_lock<machine::HostMutex> Lock() const { return std::unique_lock(mutex_); }
    // Under the card's lock: the card hears frames sent at this rate (by default only at ListenRate()).
    virtual bool ListensAt(uint8_t rate) const;
    // The rate of the answer to a frame heard at heardRate (by default AnswerRate()).
    virtual uint8_t AnswersAt(uint8_t heardRate) const;
    // Under the card's lock: the fault that the card's next answer will carry.
    bool NextAnswerFault(CardFault fault) const { return !faults_.empty() && faults_.front().first == fault; }

    uint8_t listenRate_ = 1;
    uint8_t answerRate_ = 1;

  private:
    bool Hears(const AirSettings& settings) const;

    mutable machine::HostMutex mutex_;
    std::vector<std::pair<CardFault, unsigned>> faults_;
    int64_t answerDelay_ = 0;
    bool leaveWithAnswer_ = false;
};

// A device on the field that polls the reader while its chip listens as a target (a phone, sim/rf/phone.h). The
// field calls it under its own lock with absolute virtual times; it must not call back into the field.
class Initiator
{
  public:
    virtual ~Initiator() = default;
    // The target's frame, which goes on the air at `at`.
    virtual void Hear(std::span<const uint8_t> frame, int64_t at) = 0;
    // The initiator's next frame that it starts at `from` or later and that has ended by `until` (nullopt: no
    // limit), or its leaving by then (InitiatorHeard without frame). Only what it returns counts as done: a frame
    // that would not end in time stays unsent.
    virtual std::optional<InitiatorHeard> Next(int64_t from, std::optional<int64_t> until) = 0;
    // Taken off the field: its field goes off and it forgets the link.
    virtual void Left() {}
};

// How long an initiator that waited for another device's field to go away still senses before it switches its own
// on (4096 carrier cycles), in 100 ns.
inline constexpr int64_t kInitiatorIdleDelay = 3020;

// The field: any number of cards of any technology, and initiators that poll a listening chip. Initiators avoid each
// other as NFC initiators do: one that comes while another's field is on waits until that field has gone and then
// kInitiatorIdleDelay more before it switches its own on and polls. Two that switch on at the same instant (neither
// could sense the other) garble each other: the chip hears neither until one of them has gone.
class CardField : public RfField
{
  public:
    using Clock = std::function<int64_t()>;
    // Without a clock the field reads the machine's virtual time (machine::Now()).
    explicit CardField(Clock clock = {});
    ~CardField() override;

    // The card is on the field from `at` on (default: now); placing a card already placed moves its arrival.
    void Place(std::shared_ptr<Card> card, std::optional<int64_t> at = std::nullopt);
    // The card leaves at `at` (default: now); it loses its state when it goes.
    void Remove(const std::shared_ptr<Card>& card, std::optional<int64_t> at = std::nullopt);
    void RemoveAll();
    // Cards on the field at this moment.
    std::vector<std::shared_ptr<Card>> Present() const;

    bool FieldOn() const;
    // Card exchanges the field has carried, and the last frame the chip sent (as it went on the air).
    uint64_t ExchangeCount() const;
    Bytes LastFrame() const;

    std::optional<RfReply> Exchange(const RfRequest& request) override;
    void FieldSwitched(bool on) override;

    // An initiator comes at `at` (default: now) and leaves when RemoveInitiator says or when it leaves by itself.
    void PlaceInitiator(std::shared_ptr<Initiator> initiator, std::optional<int64_t> at = std::nullopt);
    void RemoveInitiator(const std::shared_ptr<Initiator>& initiator, std::optional<int64_t> at = std::nullopt);
    // An initiator is on the field now.
    bool ExternalFieldOn() const override;
    void AnswerInitiator(std::span<const uint8_t> frame, int64_t at) override;
    std::optional<InitiatorHeard> ListenForInitiator(int64_t from, std::optional<int64_t> until) override;

  private:
    struct Placement;
    struct InitiatorPlacement
    {
        std::shared_ptr<Initiator> initiator;
        int64_t arrival = 0;
        std::optional<int64_t> departure;
        // When its field goes on after it sensed the others' (nullopt: not yet known, or never); worked out anew
        // from the arrivals and departures whenever the field is asked.
        mutable std::optional<int64_t> fieldOn;
        // Gone, and told so: its field may still keep a later initiator waiting until its departure.
        bool left = false;
    };
    // Takes the initiator off at `at` (absolute); the chip hears it gone at `at` - `now`.
    std::optional<InitiatorHeard> InitiatorGoneLocked(size_t index, int64_t at, int64_t now);
    // Works out when each initiator's field goes on, from the arrivals and departures known now.
    void ResolveFieldsLocked() const;
    bool FieldOnAtLocked(const InitiatorPlacement& placement, int64_t at) const;
    // The initiator not yet gone whose field went on first: the one the chip hears.
    std::optional<size_t> FirstInitiatorLocked() const;
    // Another initiator not yet gone whose field went on at the same instant as this one's.
    std::optional<size_t> GarblerLocked(size_t index) const;
    std::vector<Placement*> PresentLocked(int64_t now);
    // The cards present, each powered up when it has just come (or found the field on).
    std::vector<Placement*> PowerUpLocked(int64_t now);
    // The chip's crypto unit runs a Mifare authentication with the cards present itself.
    std::optional<RfReply> AuthenticateLocked(const std::vector<Placement*>& present, std::span<const uint8_t> frame,
                                              const AirSettings& settings);

    Clock clock_;
    mutable machine::HostMutex mutex_;
    std::vector<std::unique_ptr<Placement>> placements_;
    bool fieldOn_ = false;
    uint64_t exchanges_ = 0;
    Bytes lastFrame_;
    std::vector<InitiatorPlacement> initiators_;
};

} // namespace sim::rf

// Qantor cards for the simulated field (sim/rf/card_field.h): polling with system codes (and their wildcards),
// request codes and time slots, Request Response with the card's mode, Request Service, Request System Code, Search
// Service Code, block read and write without encryption over a block memory with status flags, the set-option
// command 0x20, the two mutual-authentication steps (their framing: the card takes any data and answers values of
// its own, no cipher; the mode goes to 1, then 2) and the APDU wrapper 0xC2 answered by an application behind it.
//
// Usage:
//   using namespace sim::rf;
//   QantorConfig config;                                  // one system: read/write, read-only and keyed services
//   config.idm = {0x01, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
//   config.offers424 = true;
//   auto card = std::make_shared<QantorCard>(config);
//   field->Place(card);
//   card->SetPollSlot(2);                                 // answers polling in slot 2 (else a seeded random slot)
//   card->InjectQantorFault(QantorFault::WrongIdm);       // spoils its next answer
//   config.application = std::make_shared<CardApplication>(); // answers the APDUs of the wrapper command
//   auto reply = card->Respond(frame);                    // the protocol without a field: frame in, frame out
//
// Frames as the card hears them are LEN, command code, (IDm,) parameters, with the chip's CRC-A behind them; a frame
// whose LEN is not its length, whose CRC is bad or whose parameters do not fit is noise to the card, as is a command
// for another card's IDm or one it does not know. Mistakes a well-formed frame makes are answered with status flags
// (status flag 1: 0xFF for the frame as a whole, else the 1-based number of the block-list element at fault).
//
// A polling answer leaves kQantorFirstSlot + slot x kQantorSlotTime after the polling frame; the slot is the card's
// choice. Every other answer leaves within half the time the card's PMm announces for the command (QantorFault::Late
// makes it miss that time). A card listens and answers on one rate (QantorConfig::rate): offers424 only changes what
// it announces, and a card that offers 424 kbit/s hears and answers at both rates.
#pragma once

#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sim::rf
{

using Idm = std::array<uint8_t, 8>;
using Pmm = std::array<uint8_t, 8>;
using QantorBlock = std::array<uint8_t, 16>;

// Command codes; every answer code is the command code + 1.
inline constexpr uint8_t kQantorPolling = 0x00;
inline constexpr uint8_t kQantorRequestService = 0x02;
inline constexpr uint8_t kQantorRequestResponse = 0x04;
inline constexpr uint8_t kQantorRead = 0x06;
inline constexpr uint8_t kQantorWrite = 0x08;
inline constexpr uint8_t kQantorSearchServiceCode = 0x0A;
inline constexpr uint8_t kQantorRequestSystemCode = 0x0C;
inline constexpr uint8_t kQantorAuthenticate1 = 0x10;
inline constexpr uint8_t kQantorAuthenticate2 = 0x12;
inline constexpr uint8_t kQantorSetOption = 0x20;
inline constexpr uint8_t kQantorApdu = 0xC2;

// The modes Request Response reports: 0 idle, then the authentication steps.
inline constexpr uint8_t kQantorModeIdle = 0;
inline constexpr uint8_t kQantorModeAuthenticated1 = 1;
inline constexpr uint8_t kQantorModeAuthenticated2 = 2;

// Status flag 2 of a refused read, write or set-option.
inline constexpr uint8_t kQantorServiceCount = 0xA1;
inline constexpr uint8_t kQantorBlockCount = 0xA2;
inline constexpr uint8_t kQantorServiceIndex = 0xA3;
inline constexpr uint8_t kQantorNeedsKey = 0xA5;
inline constexpr uint8_t kQantorUnknownService = 0xA6;
inline constexpr uint8_t kQantorAccessMode = 0xA7;
inline constexpr uint8_t kQantorBlockNumber = 0xA8;
inline constexpr uint8_t kQantorReadOnly = 0xA9;
inline constexpr uint8_t kQantorBadParameter = 0xAA;
inline constexpr uint8_t kQantorWholeFrame = 0xFF;

// Limits of one command.
inline constexpr size_t kQantorMaxServices = 16;
inline constexpr size_t kQantorMaxRequestNodes = 32;
inline constexpr size_t kQantorMaxReadBlocks = 15;
inline constexpr size_t kQantorMaxWriteBlocks = 13;

// Polling answers: the first time slot opens this long after the polling frame, each further one this much later.
inline constexpr int64_t kQantorFirstSlot = 24'170;
inline constexpr int64_t kQantorSlotTime = 12'080;

enum class QantorAccess
{
    ReadWrite,
    ReadOnly,
    // Reachable only after mutual authentication, which this card does not offer: refused without encryption.
    KeyRequired,
};

struct QantorService
{
    // 2-byte node codes use the low 16 bits; a card switched to 4-byte node codes matches all 32.
    uint32_t code = 0;
    uint16_t blocks = 0;
    QantorAccess access = QantorAccess::ReadWrite;
    uint16_t keyVersion = 0;
    // A second code of the same blocks under which they are written whatever `access` says (a read-only service's
    // read/write twin, as service 000B has 0009); 0: none.
    uint32_t writeCode = 0;
};

struct QantorSystem
{
    uint16_t code = 0;
    std::vector<QantorService> services;
};

struct QantorConfig
{
    // The IDm of system 0; system i answers with i in the high nibble of byte 0.
    Idm idm = {0x02, 0x14, 0x3C, 0x5A, 0x67, 0x70, 0x81, 0x9F};
    // Byte 1 is the IC type; bytes 2..7 the response-time parameters the card keeps to (half the time announced).
    Pmm pmm = {0x00, 0x31, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A};
    std::vector<QantorSystem> systems = {{0x8A5C,
                                          {{0x1009, 16, QantorAccess::ReadWrite, 0x0001},
                                           {0x100B, 4, QantorAccess::ReadOnly, 0x0001},
                                           {0x1208, 4, QantorAccess::KeyRequired, 0x0002}}}};
    // 2 (212 kbit/s) or 3 (424 kbit/s): the rate the card listens and answers on.
    uint8_t rate = 2;
    // Announced in the communication-performance answer (request code 2); the card then also listens and answers at
    // 424 kbit/s.
    bool offers424 = false;
    // Answers the APDUs of the wrapper command; without one the card does not know the command.
    std::shared_ptr<CardApplication> application;
};

// Faults of the card's own answers, beside those of every card (Card::InjectFault; CardFault::Silent is silence).
enum class QantorFault
{
    // The answer carries an IDm with its last byte changed.
    WrongIdm,
    // The answer code is two more than it should be.
    WrongCode,
    // One byte more than the answer has (one less for a frame of 255 bytes), LEN counting it.
    WrongLength,
    // LEN says one byte more than the frame has.
    LenMismatch,
    // A read answers one block more than it was asked for (the block list's last block again).
    ExtraBlock,
    // The answer leaves after the time the PMm announces for the command (twice it, and 10 ms more).
    Late,
};

struct QantorReply
{
    // LEN, answer code, IDm, data; the CRC goes on the air behind it.
    Bytes frame;
    // From the end of the command frame to the start of the answer, in 100 ns.
    int64_t delay = 0;
    // The time slot of a polling answer.
    uint8_t slot = 0;
};

class QantorCard : public Card
{
  public:
    // std::invalid_argument for a rate other than 2 or 3, no system, or more than 16 systems.
    explicit QantorCard(QantorConfig config = {});

    Technology CardTechnology() const override { return Technology::Qantor; }

    // The card's protocol without a field: one frame (LEN first, no CRC) in, its answer out. Qantor faults apply.
    std::optional<QantorReply> Respond(std::span<const uint8_t> frame);

    // `frames` 0: for ever, until ClearQantorFaults. Queued behind faults injected earlier.
    void InjectQantorFault(QantorFault fault, unsigned frames = 1);
    void ClearQantorFaults();
    // Polling answers go in this slot (capped at the last slot the polling offers); nullopt: a slot drawn from a
    // generator seeded by the IDm, so runs repeat.
    void SetPollSlot(std::optional<uint8_t> slot);

    Idm SystemIdm(size_t system = 0) const;
    const Pmm& PmmValue() const { return config_.pmm; }
    // The mode Request Response reports: 0 after power-up and polling.
    uint8_t Mode() const;
    void SetMode(uint8_t mode);
    // 2 or 4, as the last set-option command chose.
    uint8_t NodeCodeSize() const;
    // The slot of the last polling answer.
    std::optional<uint8_t> LastPollSlot() const;
    // Block memory, for tests; std::out_of_range for a service or block the card does not have.
    QantorBlock Block(uint32_t serviceCode, uint16_t block, size_t system = 0) const;
    void SetBlock(uint32_t serviceCode, uint16_t block, const QantorBlock& data, size_t system = 0);
    // The block numbers of every write command the card carried out, one list per command, in order.
    std::vector<std::vector<uint16_t>> Writes() const;
    // Last byte of set-option's parameters besides the size choice, as the card received it.
    std::optional<uint8_t> LastOptionExtra() const;

  protected:
    std::optional<CardAnswer> Receive(const AirFrame& frame) override;
    void Reset() override;
    bool ListensAt(uint8_t rate) const override;
    uint8_t AnswersAt(uint8_t heardRate) const override;
    // Under the card's lock: a frame whose code the card does not know (a model built on this one answers its own
    // protocol here); nullopt: noise.
    virtual std::optional<QantorReply> Other(std::span<const uint8_t> frame);
    // The announced response time of a command kind (PMm byte kind + 2) for n nodes or blocks, in 100 ns.
    int64_t AnnouncedTime(unsigned kind, unsigned n) const;
    QantorReply Finish(Bytes frame, int64_t delay) const;
    const QantorConfig& Config() const { return config_; }

  private:
    struct Memory
    {
        QantorService service;
        std::vector<QantorBlock> blocks;
    };
    struct Parsed;

    std::optional<QantorReply> RespondLocked(std::span<const uint8_t> frame);
    std::optional<QantorReply> Answer(std::span<const uint8_t> frame);
    std::optional<QantorReply> Polling(std::span<const uint8_t> frame);
    std::optional<QantorReply> RequestService(size_t system, std::span<const uint8_t> frame);
    std::optional<QantorReply> ReadOrWrite(size_t system, std::span<const uint8_t> frame, bool write);
    std::optional<QantorReply> SearchServiceCode(size_t system, std::span<const uint8_t> frame);
    std::optional<QantorReply> SetOption(size_t system, std::span<const uint8_t> frame);
    std::optional<QantorReply> Authenticate1(size_t system, std::span<const uint8_t> frame);
    std::optional<QantorReply> Authenticate2(size_t system, std::span<const uint8_t> frame);
    std::optional<QantorReply> Apdu(std::span<const uint8_t> frame);
    // The system a command's IDm addresses; nullopt when it is not this card's.
    std::optional<size_t> Addressed(std::span<const uint8_t> frame) const;
    Memory* FindService(size_t system, uint32_t code);
    QantorBlock& BlockAt(uint32_t serviceCode, uint16_t block, size_t system);
    Bytes Head(uint8_t command, size_t system) const;
    int64_t ResponseTime(unsigned kind, unsigned n) const;
    void ApplyFault(QantorReply& reply, uint8_t command);

    QantorConfig config_;
    std::vector<std::vector<Memory>> memory_;
    std::vector<std::pair<QantorFault, unsigned>> faults_;
    std::optional<uint8_t> fixedSlot_;
    uint32_t slotState_ = 1;
    uint8_t mode_ = 0;
    size_t authenticatedSystem_ = 0;
    uint8_t nodeCodeSize_ = 2;
    std::vector<std::vector<uint16_t>> writes_;
    std::optional<uint8_t> lastSlot_;
    std::optional<uint8_t> lastExtra_;
};

} // namespace sim::rf

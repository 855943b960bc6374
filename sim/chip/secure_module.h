// A secure access module in the reader chip's SAM slot: it powers up and answers its reset through the slot's
// operations, and speaks its command language over the slot's data exchange.
//
// Commands come in a transport APDU (A0 DA 02 63, length, a 6-byte relay header, the payload, 00 00) and are
// answered with a 6-byte reply header, the payload and a status word. The SAM drives the card itself: to exchange
// an APDU with an ISO-DEP card, or to see whether the card is still there, it answers a command with requests of
// its own (send this frame to the card with these settings; switch the field off) and carries on with each answer
// the reader gives it, until its final answer. It learns the card from the card-information record the reader
// sends when a card arrives.
//
// Tests can make it ask for anything in the middle of its next command (SamRequest), answer with faults, and read
// what it was told, from any host thread while the driver's threads use it.
#pragma once

#include "sim/chip/rf_field.h"
#include "machine/scheduler.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sim
{

// Chip statuses of the slot: an empty slot (or a SAM not powered) refuses, a SAM that does not answer in time.
inline constexpr uint8_t kSamStatusRefused = 0x01;
inline constexpr uint8_t kSamStatusSilent = 0x02;
inline constexpr uint8_t kSamStatusNoAnswerToReset = 0x06;

inline constexpr size_t kSamIdentifierSize = 6;
using SamIdentifier = std::array<uint8_t, kSamIdentifierSize>;

// A SAM as it leaves the factory with an application, and one left blank, which readers are not to use.
std::vector<uint8_t> DefaultSamAnswerToReset();
std::vector<uint8_t> BlankSamAnswerToReset();

// Error codes of the SAM's error answer (BE 03 80 01 code).
inline constexpr uint8_t kSamErrorNotSupported = 3;
inline constexpr uint8_t kSamErrorCardFailed = 1; // in a card-APDU answer: the card exchange failed

struct SamConfig
{
    uint16_t version = 0x0100;
    SamIdentifier identifier{};
    bool versionOnly = false; // the information answer carries the version without the identifier
    std::vector<uint8_t> answerToReset = DefaultSamAnswerToReset();
    // The answer to a data exchange; by default 90 00.
    std::function<std::vector<uint8_t>(std::span<const uint8_t>)> dataAnswer;
    // Presence state the SAM gives for a card it cannot check itself (2: present).
    uint8_t presenceOfOtherCards = 2;
    // Card APDU answers longer than this go back in pieces.
    size_t answerPiece = 700;
};

enum class SamFault
{
    None,
    Silent,        // every exchange: the chip's SAM time-out
    ShortReply,    // every exchange: a reply of five bytes
    ErrorAnswer,   // every command: the error answer with `faultCode`
    TransportOnce, // the next exchange fails in the chip, then the SAM is well again
};

// A request the SAM makes in the middle of its next command, before the command's own work.
struct SamRequest
{
    uint8_t kind;                 // 0x14 card request, 0x01 control request
    std::vector<uint8_t> payload; // as the SAM sends it: tag, length, value
    static SamRequest FieldOff();
    static SamRequest Control(uint8_t tag);
    // A frame to the card: frame bytes, then the items 81 to 85 as given (each tag, length, value).
    static SamRequest CardFrame(std::span<const uint8_t> frame, std::span<const uint8_t> items);
};

class SecureModule : public SamPort
{
  public:
    explicit SecureModule(SamConfig config = {});

    SamReply Exchange(std::span<const uint8_t> data) override;
    SamReply Operation(uint8_t operation, std::span<const uint8_t> data) override;

    void SetFault(SamFault fault, uint8_t code = 0);
    void Ask(SamRequest request);

    // What the SAM was told and asked.
    struct CardRecord
    {
        uint8_t kind = 0;
        std::vector<uint8_t> identifier;
        std::vector<uint8_t> protocol;
        std::optional<uint8_t> sak, cid, fwi;
        std::optional<uint16_t> fsd;
        size_t recordLength = 0; // the whole record as it came, tag AD included
    };
    std::optional<CardRecord> Card() const;
    std::vector<std::vector<uint8_t>> Operations() const;
    std::vector<std::vector<uint8_t>> Commands() const;   // envelope contents
    std::vector<std::vector<uint8_t>> Answers() const;    // the reader's answers to the SAM's requests
    std::vector<std::vector<uint8_t>> Transports() const; // every transport APDU as it came
    std::vector<size_t> ApduChunks() const;
    size_t PresenceQueries() const;

  private:
    struct IsoDepJob;
    using Bytes = std::vector<uint8_t>;

    Bytes Serve(std::span<const uint8_t> transport);
    Bytes StartCommand(std::span<const uint8_t> command);
    Bytes Continue(std::span<const uint8_t> answer);
    Bytes RunCommand();
    Bytes CardApdu(std::span<const uint8_t> value);
    Bytes FinishCardApdu(bool failed);
    Bytes NextAnswerPiece();
    Bytes CheckPresence();
    Bytes Request(uint8_t kind, Bytes payload);
    Bytes SendBlock(Bytes block);
    Bytes StepIsoDep(const std::optional<Bytes>& cardAnswer);
    void LearnCard(std::span<const uint8_t> record, size_t length);

    mutable machine::HostMutex mutex_;
    SamConfig config_;
    bool powered_ = false;
    SamFault fault_ = SamFault::None;
    uint8_t faultCode_ = 0;
    std::deque<SamRequest> asked_;
    std::optional<CardRecord> card_;
    uint8_t blockNumber_ = 0;
    Bytes command_;        // the command under way
    uint8_t awaiting_ = 0; // kind of the request the SAM waits on an answer to; 0 none
    bool inPrelude_ = false;
    bool restartAsked_ = false;
    Bytes apdu_;          // chunks received so far
    Bytes pendingAnswer_; // card answer still to hand back
    struct Job
    {
        bool presence = false;
        Bytes toSend;
        size_t sent = 0;
        size_t lastPiece = 0;
        Bytes received;
        int retries = 0;
        bool sentRAck = false;
    };
    std::optional<Job> job_;
    std::vector<Bytes> operations_, commands_, answers_, transports_;
    std::vector<size_t> chunks_;
    size_t presenceQueries_ = 0;
};

} // namespace sim

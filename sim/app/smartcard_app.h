// An application's view of the smart-card service: the WinSCard calls with plain types, so that kernel-mode tests
// and the command-line host can drive the service without Windows headers. Each call is made on the calling
// thread, so the calling thread's process is the application the service sees. Results are the SCARD_* values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app::scard
{

using Context = uint64_t;
using Card = uint64_t;

// The values of the service calls this wrapper's callers need (winscard.h's, checked against it).
constexpr int32_t kSuccess = 0;
constexpr int32_t kCancelled = int32_t(0x80100002u);
constexpr int32_t kInvalidHandle = int32_t(0x80100003u);
constexpr int32_t kInsufficientBuffer = int32_t(0x80100008u);
constexpr int32_t kUnknownReader = int32_t(0x80100009u);
constexpr int32_t kTimeout = int32_t(0x8010000Au);
constexpr int32_t kSharingViolation = int32_t(0x8010000Bu);
constexpr int32_t kNoSmartcard = int32_t(0x8010000Cu);
constexpr int32_t kProtoMismatch = int32_t(0x8010000Fu);
constexpr int32_t kReaderUnavailable = int32_t(0x80100017u);
constexpr int32_t kNoReadersAvailable = int32_t(0x8010002Eu);
constexpr int32_t kResetCard = int32_t(0x80100068u);
constexpr int32_t kRemovedCard = int32_t(0x80100069u);

constexpr uint32_t kShareExclusive = 1;
constexpr uint32_t kShareShared = 2;
constexpr uint32_t kShareDirect = 3;

constexpr uint32_t kLeaveCard = 0;
constexpr uint32_t kResetCardDisposition = 1;
constexpr uint32_t kUnpowerCard = 2;
constexpr uint32_t kEjectCard = 3;

constexpr uint32_t kStateUnaware = 0x0000;
constexpr uint32_t kStateIgnore = 0x0001;
constexpr uint32_t kStateChanged = 0x0002;
constexpr uint32_t kStateUnknown = 0x0004;
constexpr uint32_t kStateUnavailable = 0x0008;
constexpr uint32_t kStateEmpty = 0x0010;
constexpr uint32_t kStatePresent = 0x0020;
constexpr uint32_t kStateExclusive = 0x0080;
constexpr uint32_t kStateInUse = 0x0100;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The name that follows readers arriving and leaving in GetStatusChange (reader count in the high word).
extern const char16_t* const kPnpNotification;

int32_t EstablishContext(Context* context);
int32_t ReleaseContext(Context context);

// The readers' names; *result (when given) gets the call's result.
std::vector<std::u16string> ListReaders(Context context, int32_t* result = nullptr);

struct ReaderState
{
    std::u16string reader;
    uint32_t currentState = kStateUnaware;
    uint32_t eventState = 0; // set by GetStatusChange
    std::vector<uint8_t> atr;
};

// Waits for a change of any of the states; afterwards each entry's eventState (and atr) is what the service knows.
// To wait for the next change, copy eventState into currentState.
int32_t GetStatusChange(Context context, uint32_t timeoutMs, std::vector<ReaderState>& states);
int32_t Cancel(Context context);

int32_t Connect(Context context, const std::u16string& reader, uint32_t shareMode, uint32_t protocols, Card* card,
                uint32_t* activeProtocol);
int32_t Reconnect(Card card, uint32_t shareMode, uint32_t protocols, uint32_t initialization, uint32_t* activeProtocol);
int32_t Disconnect(Card card, uint32_t disposition);

struct TransmitResult
{
    int32_t result = 0;
    std::vector<uint8_t> answer;
    uint32_t answerProtocol = 0; // the header that came back with the answer
};

// Sends an APDU with the protocol's header (the card's active protocol); the answer may be up to maxAnswer bytes.
TransmitResult Transmit(Card card, uint32_t protocol, const std::vector<uint8_t>& apdu, uint32_t maxAnswer = 258);

struct StatusResult
{
    int32_t result = 0;
    std::u16string reader;
    uint32_t state = 0; // the reader's card state (SCARD_ABSENT ... SCARD_SPECIFIC)
    uint32_t protocol = 0;
    std::vector<uint8_t> atr;
};
StatusResult Status(Card card);

int32_t GetAttrib(Card card, uint32_t attribute, std::vector<uint8_t>* value);
int32_t Control(Card card, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                std::vector<uint8_t>* output);

// Host side: stops the service (tests call it before removing reader devices).
void StopService();

} // namespace app::scard

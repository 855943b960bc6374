// The USB reader driver as an upper filter on a simulated reader, in a machine booted once for every input of a
// fuzzer, and what an input must leave behind: no client record, no handle, no pool, IRP or file object more than
// before it ran.
#pragma once

#include "fuzz_input.h"

#include "core/device_context.h"
#include "core/device_mutex.h"
#include "proximity/llcp.h"

#include "machine/pnp.h"
#include "machine/pool.h"
#include "sim/chip/rf_field.h"
#include "sim/usb/usb_reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzstack
{

// The unit number the simulated reader reports, so that "\7" names an ordinary handle.
inline constexpr ULONG kUnitNumber = 7;

struct Stack
{
    PDEVICE_CONTEXT context;
    sim::UsbReader* reader;
    // The reader's device interface as user mode finds it ("\\?\..."): the start of every path opened.
    std::u16string interfacePath;
    // The reader's hardware key, where its per-device settings are read from.
    std::u16string hardwareKeyPath;
};

// Boots the machine, plugs the reader and starts it on the first call; the same stack afterwards. The stack is
// removed and the machine shut down when the process exits, and a fault found then stops the process.
Stack& TheStack();
// The same stack with its polling thread stopped, for targets that drive the card layer themselves and must be the
// reader's only user.
Stack& TheStackAlone();

// The driver's Parameters key, where its settings are read from.
std::u16string ParametersKeyPath();

// A second reader beside the stack's, plugged (its device added) when made and removed when it goes: its device add
// and start read the driver's settings as the registry holds them at that moment.
class SecondReader
{
  public:
    explicit SecondReader(ULONG unitNumber);
    ~SecondReader();
    SecondReader(const SecondReader&) = delete;
    SecondReader& operator=(const SecondReader&) = delete;

    // The device's hardware key, where its per-device settings are read from.
    std::u16string HardwareKeyPath() const;
    machine::pnp::Report Start();
    // The driver's context of the device; null when the driver is not on top of it.
    PDEVICE_CONTEXT Context() const;

  private:
    std::unique_ptr<sim::UsbReader> reader_;
    machine::pnp::Device* device_ = nullptr;
};

// Answers a fuzzed card gives in one input before it falls silent. A card that keeps the reader busy (asking for
// more time, answering "still working", taking a chain for ever) is cut short here, so that an input costs
// milliseconds however long the driver is willing to go on; what the driver does once the card is silent is still
// bounded by the target's `most`.
inline constexpr size_t kCardPatience = 256;

// A card the input plays: each exchange is answered with the next of its answers (round and round), of any length
// and content, until its patience is spent. An answer's timing byte: bits 0-5 its delay in ms, bit 6 silence, bit 7
// the receive error given (else the answer's own RF status word). More exchanges than `most` is a fault: the card
// layer keeps talking to a card that no longer answers.
class HostileCard : public sim::RfField
{
  public:
    struct Answer
    {
        std::vector<uint8_t> data;
        uint8_t timing;
        // Valid bits of the last byte (a Mifare ACK or NAK has 4).
        uint8_t validBits = 8;
        // The RF status when the timing byte asks for none of the card's receive error (a collision, say).
        uint32_t rfStatus = 0;
    };
    HostileCard(std::vector<Answer> answers, size_t most, uint32_t receiveError, size_t patience = kCardPatience)
        : answers_(std::move(answers)), most_(most), receiveError_(receiveError), patience_(patience)
    {
    }
    std::optional<sim::RfReply> Exchange(const sim::RfRequest& request) override;
    // A new count of exchanges and a new patience, for the next step of the same input.
    void Forget() { exchanges_ = 0; }

  private:
    std::vector<Answer> answers_;
    size_t most_;
    uint32_t receiveError_;
    size_t patience_;
    size_t next_ = 0;
    size_t exchanges_ = 0;
};

// The answers of a hostile card from the input at `at` to its end, at most 64: each a control byte (bits 6-7
// silence and the receive error, bits 0-2 the valid bits of the last byte, 0 meaning 8), a length (modulo 65) and
// that many bytes.
std::vector<HostileCard::Answer> ReadAnswers(const Input& input, size_t at);

// The answers of a HostileCard from `from` to the end of the input (at most 64): each a timing byte, two length
// bytes (modulo 300), that many bytes.
std::vector<HostileCard::Answer> ReadHostileAnswers(const Input& input, size_t from);

// A hostile card with these answers, alone on the field of the stack's reader.
std::shared_ptr<HostileCard> PlaceHostileCard(Stack& stack, std::vector<HostileCard::Answer> answers, size_t most,
                                              uint32_t receiveError);

// What the APDU dispatcher gave for the device client: its status, the reply length it reported and the reply.
struct DispatchedApdu
{
    NTSTATUS status;
    ULONG length;
    std::vector<uint8_t> reply;
};
// One APDU (none when empty) through the dispatcher into a caller's buffer of `replySize` bytes (none when 0)
// with guard bytes behind it; fails on a write past the buffer or a length beyond it.
DispatchedApdu DispatchGuarded(PDEVICE_CONTEXT device, PTARGET_INFO record, const std::vector<uint8_t>& apdu,
                               size_t replySize);

// Holds the device mutex, which guards the client table against the polling thread, for the life of the object.
class Locked
{
  public:
    explicit Locked(PDEVICE_CONTEXT context) : context_(context) { DRV_AcquireDeviceMutex(context_); }
    ~Locked() { DRV_ReleaseDeviceMutex(context_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    PDEVICE_CONTEXT context_;
};

// What a finished input has to give back.
struct Balance
{
    std::vector<machine::pool::TagUsage> pool;
    size_t files;
    size_t irps;
    size_t handles;
};
Balance TakeBalance();
// Fails when anything differs from `before`, naming what.
void CheckBalance(const Balance& before);

// What every input of a driver-stack target runs within: the balance taken when it starts; when it ends, the card
// taken off the chip's field, the balance checked (a leak of pool, IRPs, file objects or handles is a finding), and
// what the simulator recorded of the input (the reader's requests, the chip's records) forgotten, so that millions
// of inputs neither fill memory nor slow down.
class InputScope
{
  public:
    explicit InputScope(Stack& stack);
    ~InputScope();
    InputScope(const InputScope&) = delete;
    InputScope& operator=(const InputScope&) = delete;

  private:
    Stack& stack_;
    Balance before_;
};

// The opening of every input of a target that drives the card layer itself: the stack with its polling thread
// stopped (the fuzzer is the reader's only user), the input's scope, and the input.
class AloneInput
{
  public:
    AloneInput(const uint8_t* data, size_t size) : stack(TheStackAlone()), scope_(stack), input(data, size) {}
    AloneInput(const AloneInput&) = delete;
    AloneInput& operator=(const AloneInput&) = delete;

    Stack& stack;

  private:
    InputScope scope_;

  public:
    PDEVICE_CONTEXT const device = stack.context;
    const Input input;
};

// The card the smart-card side has been told of, for the life of the object: the device's current record as an
// activation leaves it (the technology, the subtype, ISO-DEP or not, a small frame size and waiting time), reported.
// When it goes, the next input starts from a reader with no card, no transparent session and the chip's defaults.
class ReportedCard
{
  public:
    ReportedCard(PDEVICE_CONTEXT device, CARD_TECHNOLOGY technology, CARD_SUBTYPE subtype, BOOLEAN isoDep);
    ~ReportedCard();
    ReportedCard(const ReportedCard&) = delete;
    ReportedCard& operator=(const ReportedCard&) = delete;

    PDEVICE_CONTEXT const device;
    PTARGET_INFO const record;
};

// A class-FF APDU of the four header bytes with `data` behind them: no Lc when empty, a short Lc below 256 bytes,
// else the extended one.
std::vector<uint8_t> ApduWithData(std::vector<uint8_t> header, const std::vector<uint8_t>& data);

// Fails unless the client table, its counters and the polling thread's queue are all empty, as they must be once
// every handle of the device is closed.
void CheckNoClients(PDEVICE_CONTEXT context);
// Fails unless the counters agree with the records in the table (while handles are open).
void CheckClientTable(PDEVICE_CONTEXT context);

// One open of interfacePath + suffix in the calling thread's process, as CreateFileW makes it but with the name
// taken as it is (NULs included). On success a handle of the process refers to the file object.
struct Opened
{
    NTSTATUS status;
    void* handle; // null when the open failed
    void* file;   // the file object behind the handle (not referenced: the handle holds it)
};
Opened Open(std::u16string_view suffix, bool overlapped, uint32_t shareAccess = 3);
// Closes a handle from Open (cleanup, then close, reach the driver). Fails when the handle was not open.
void Close(const Opened& opened);

// Sends one request on an overlapped file and waits for it in virtual time; a request still pending after
// `patience` is cancelled, and must then end within a bounded time (a request that ignores cancellation is a hang).
struct Outcome
{
    NTSTATUS status;
    uintptr_t information;
};
Outcome Send(void* file, uint8_t majorFunction, uint32_t code, std::vector<uint8_t>* input,
             std::vector<uint8_t>* output, int64_t patience);

// The device's LLCP link up as initiator on a fresh stack, as NFC-DEP activation leaves it, with its exchanges going
// to `exchange`; the peer's link MIU 2,175 and the version it announces. The binding's own exchange routine comes
// back with Restore.
struct LlcpLink
{
    PLLCP_LINK link;
    PLLCP_LLC llc;
    PLLCP_DEP_BINDING binding;
    LLCP_EXCHANGE_ROUTINE kept;
    void Restore(PDEVICE_CONTEXT device);
};
LlcpLink StartLlcpLink(PDEVICE_CONTEXT device, LLCP_EXCHANGE_ROUTINE exchange, UCHAR peerVersion);

} // namespace fuzzstack

// A proximity application's view of a proximity device: found by its interface class, publications and
// subscriptions opened by message type, and the proximity I/O controls sent synchronously or overlapped, as a
// Windows proximity client sends them. Kept free of kernel-mode types so that kernel-mode tests can call it.
#pragma once

#include "sim/app/reader_app.h"

#include <cstdint>
#include <string>
#include <vector>

namespace app::nfp
{

// The device-interface class of proximity devices.
InterfaceId InterfaceClass();
// Paths of the present proximity devices.
std::vector<std::u16string> FindDevices();

// Handles are opened for overlapped I/O: a subscription's request waits while its caller does other work.
// Open takes the whole path: the device's and the file name behind it.
OpenResult Open(const std::u16string& path);
OpenResult OpenPublication(const std::u16string& device, const std::u16string& messageType);
OpenResult OpenSubscription(const std::u16string& device, const std::u16string& messageType);
// A handle without a name: only the two capacity questions.
OpenResult OpenDevice(const std::u16string& device);

// One proximity I/O control, waited for (code by its Windows name in nfpdev.h).
IoctlResult Call(void* handle, uint32_t code, const std::vector<uint8_t>& input = {}, uint32_t outputSize = 0);
IoctlResult SetPayload(void* handle, const std::vector<uint8_t>& payload);
IoctlResult Enable(void* handle);
IoctlResult Disable(void* handle);

// A request sent overlapped and not yet waited for.
class PendingCall
{
  public:
    PendingCall(void* handle, uint32_t code, uint32_t outputSize);
    ~PendingCall();
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    // Whether the request completed within the time (milliseconds of the host's clock).
    bool Wait(uint32_t timeoutMs);
    // CancelIoEx on the request; false when the host found it no longer in flight.
    bool Cancel();
    // The completed request: ok, the error, and what it returned.
    IoctlResult Result() const;
    bool Completed() const;

  private:
    void* handle_;
    void* event_;
    std::vector<uint8_t> output_;
    struct Overlapped;
    Overlapped* overlapped_;
};

// What GET_NEXT_SUBSCRIBED_MESSAGE gave: the first word (255, or the size needed with ERROR_MORE_DATA) and the
// message behind it.
struct Message
{
    bool ok = false;
    uint32_t error = 0;
    bool timedOut = false; // nothing came in time: the request was cancelled
    uint32_t word = 0;
    uint32_t returned = 0;
    std::vector<uint8_t> message;
};

// Waits up to timeoutMs for the subscription's next message in a buffer of outputSize bytes; a request that times
// out is cancelled and its cancellation waited for.
Message NextMessage(void* handle, uint32_t outputSize, uint32_t timeoutMs);
// The same for a GET_NEXT_SUBSCRIBED_MESSAGE request sent earlier, so that a caller can do other work while the
// driver holds it.
Message AwaitMessage(PendingCall& call, uint32_t timeoutMs);
// Waits up to timeoutMs for the publication's next transmission.
IoctlResult NextTransmission(void* handle, uint32_t timeoutMs, bool* timedOut = nullptr);
// The same for a GET_NEXT_TRANSMITTED_MESSAGE request sent earlier.
IoctlResult AwaitTransmission(PendingCall& call, uint32_t timeoutMs, bool* timedOut = nullptr);

// Text as a proximity client passes it: UTF-16 code units, little-endian, without a terminator unless given.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text);

} // namespace app::nfp

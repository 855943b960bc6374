// Two small WDM drivers for the I/O and PnP tests, linked into the test program: a function driver ("tlower", the
// device on the PDO) and an upper filter ("tfilter"). Both log what they see, one line per event, e.g.
// "tlower PNP START_DEVICE", "tfilter IOCTL completion STATUS_SUCCESS pending=1", so that tests compare sequences.
// Kernel-mode and user-mode test files both include this header; it names no kernel structure.
#pragma once

#include "machine/pnp.h"
#include "machine/pool.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testdrv
{

constexpr uint32_t kLowerTag = machine::pool::TagFromString("TLow");
constexpr uint32_t kFilterTag = machine::pool::TagFromString("TFlt");

constexpr uint32_t ControlCode(uint32_t function, uint32_t method)
{
    return (0x22u << 16) | (function << 2) | method; // FILE_DEVICE_UNKNOWN, FILE_ANY_ACCESS
}

constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t kMethodOutDirect = 2;

// Output byte i = input byte i + 1; Information = input length (STATUS_BUFFER_TOO_SMALL when it does not fit).
constexpr uint32_t kIoctlEcho = ControlCode(0x800, kMethodBuffered);
// Queued with a cancel routine until CompletePending or cancellation.
constexpr uint32_t kIoctlPend = ControlCode(0x801, kMethodBuffered);
// Output: the FsContext the driver set at create (8 bytes) and the id of the process that opened the file (4).
constexpr uint32_t kIoctlFileContext = ControlCode(0x802, kMethodBuffered);
// Fills the output MDL with 0xC3; Information = its byte count.
constexpr uint32_t kIoctlFillDirect = ControlCode(0x803, kMethodOutDirect);
// Input: an NTSTATUS (4 bytes) and a byte count (4); completes with that status, filling that many output bytes.
constexpr uint32_t kIoctlFailWith = ControlCode(0x804, kMethodBuffered);

// The interface class the filter registers on the PDO and enables at start.
extern const GUID kInterfaceGuid;

// The drivers as the PnP manager loads them.
machine::pnp::DriverImage LowerImage();
machine::pnp::DriverImage FilterImage();
// A device node with the lower driver and the filter.
machine::pnp::DeviceConfig DeviceConfigFor(std::u16string instancePath);

std::vector<std::string> TakeLog(); // and clears it
void Log(const std::string& entry);

// The lower driver's queue of kIoctlPend requests.
size_t PendingCount();
// Completes the oldest queued request with the status, filling `length` output bytes with `fill`; false when the
// queue is empty.
bool CompletePending(int32_t status, uint32_t length, uint8_t fill);

// Knobs, reset by ResetKnobs (tests call it at their start).
struct Knobs
{
    bool completePendingAtCleanup = false; // the lower driver cancels its queue for a file at IRP_MJ_CLEANUP
    bool leakAtRemove = false;             // the lower driver allocates a block at removal and keeps it
    bool filterSkipsPendingMark = false;   // the filter's completion routine forgets IoMarkIrpPending
};
Knobs& TheKnobs();
void ResetKnobs();
// The block leakAtRemove kept (for the test to free), or null.
void* TakeLeakedBlock();

} // namespace testdrv

// What the test drivers built as modules log through: the test program exports it.
extern "C" void TestDriverLog(const char* entry);

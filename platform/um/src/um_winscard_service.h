// The smart-card service behind the application calls of winscard.h (um_winscard.cpp, its only user).
//
// The service lives in its own process ("SCardSvr"): the reader handles are in that process's handle table and
// the reader driver identifies its smart-card client by the process that sends a request, so every request to a
// reader is sent from a thread of the service's process. An application's call runs the reader part of its work
// on such a thread (a worker of the service's pool) and waits for it. One request at a time goes to a reader (its serial mutant); a tracking thread
// per reader keeps one IS_PRESENT or IS_ABSENT request pending and turns each completion into a card event.
//
// The service starts with the machine. Its PnP thread scans the interface list whenever interfaces change, so that
// each reader is followed from its arrival; calls scan too (a context made, readers listed, a status-change wait
// running). A reader whose interface went away, or whose tracking request fails, is dropped; one whose device is
// being removed in order is let go of before the removal goes on.
#pragma once

#include "um_internal.h"

#include <winscard.h>

#include "machine/dispatcher.h"
#include "machine/objects.h"
#include "machine/scheduler.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace um::scard
{

struct Reader
{
    std::u16string path;
    std::u16string baseName; // "<vendor name> <IFD type>"
    std::u16string name;     // baseName and its number
    unsigned number = 0;
    machine::WaitObject serial{}; // mutant: one request on the reader at a time
    machine::WaitObject stop{};   // notification event: ends the tracking thread
    machine::WaitObject go{};     // notification event: the reader is published, the tracking thread may run
    machine::WaitObject transactionFree{}; // notification event: set while no connection holds a transaction
    machine::WaitObject known{};  // notification event: the card's state at the reader's arrival is known

    // Under g_lock.
    machine::ThreadObject* tracker = nullptr; // whoever takes it joins it
    HANDLE handle = INVALID_HANDLE_VALUE;     // in the service's process
    bool available = true;
    bool present = false;
    uint32_t events = 0; // card arrivals and removals
    uint32_t resets = 0; // power-ups and resets of the card in the reader
    bool powered = false;
    bool mute = false; // the card did not answer the power-up at its arrival
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    std::vector<uint8_t> atr; // known once a connection has powered the card
    int connections = 0;
    bool exclusive = false; // an exclusive or direct connection holds the reader
    SCARDHANDLE transaction = 0; // the connection whose transaction holds the card
};

// What SCARD_AUTOALLOCATE gave out, by address.
using Allocations = std::map<const void*, std::unique_ptr<uint8_t[]>>;

struct Context
{
    uint32_t process = 0;
    uint32_t cancels = 0;
    Allocations allocations;
};

// A process's handle on the event SCardAccessStartedEvent gives, and how many calls hold it.
struct StartedEventHandle
{
    HANDLE handle = nullptr;
    int holders = 0;
};

struct Card
{
    SCARDCONTEXT context = 0;
    uint32_t process = 0;
    std::shared_ptr<Reader> reader;
    DWORD share = 0;
    uint32_t events = 0; // the reader's card events when the card was connected
    uint32_t resets = 0;
};

// One application call waiting for a worker of the service.
struct Job
{
    const std::function<void()>* body = nullptr;
    machine::WaitObject done{}; // notification event: the body has run
};

struct Waiter
{
    machine::WaitObject wake{};
    SCARDCONTEXT context = 0;
};

struct Service
{
    uint64_t boot = 0;
    bool running = false;
    bool shutdownHooked = false;
    machine::Process* process = nullptr;
    int calls = 0;                // calls on their way through the service
    // The workers that carry the calls, as an RPC server's threads do: started as calls find none idle, kept until
    // the service stops.
    std::deque<Job*> jobs;
    machine::WaitObject work{};     // semaphore: one count per queued job
    machine::WaitObject workStop{}; // notification event: the workers end
    std::vector<machine::ThreadObject*> workers;
    int idleWorkers = 0;
    int watch = 0;                // the interface watch
    machine::ThreadObject* pnp = nullptr;
    machine::WaitObject pnpWake{}; // synchronisation event: interfaces changed
    machine::WaitObject pnpStop{}; // notification event: the PnP thread ends
    machine::WaitObject rescan{}; // mutant: one scan of the interface list at a time
    std::vector<std::shared_ptr<Reader>> readers;
    std::vector<std::shared_ptr<Reader>> dropped; // their tracking threads still to be joined
    std::vector<std::u16string> refused;          // interfaces that did not answer as readers
    std::map<SCARDCONTEXT, Context> contexts;
    // What calls given no context (the card database's) allocated, per process.
    std::map<uint32_t, Allocations> processAllocations;
    // The named event set while the service runs (made when a program first asks for it); referenced while it runs.
    machine::WaitableObjectBody* started = nullptr;
    std::map<uint32_t, StartedEventHandle> startedHandles;
    std::map<SCARDHANDLE, Card> cards;
    std::vector<Waiter*> waiters;
    ULONG_PTR nextHandle = 0x5C00;
    // A thread per application process that has made a context: when the process ends, it disconnects what the
    // process left connected. They end with the service.
    std::map<uint32_t, machine::ThreadObject*> watchers;
    machine::WaitObject watchersStop{}; // notification event
};

// Guards the service's state and the fields of each reader marked as under it.
extern machine::HostMutex g_lock;

// The service's state for the machine now running; g_lock held.
Service& State();
// Starts the service's process unless it runs; g_lock held.
void StartLocked(Service& service);
uint32_t CallerProcess();
// Wakes every status-change wait to look again; g_lock held.
void NotifyLocked(Service& service);

// The reader driver's status as the calls return it, on a connected card's handle or not.
LONG MapStatus(NTSTATUS status, bool connected);
// One request on a reader handle, from a thread of the service's process; the driver's status comes back as it
// is, not folded into a Win32 error.
NTSTATUS Ioctl(HANDLE handle, DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
               DWORD* information);
// Carries body out on the reader, one request at a time, in the service's process; SCARD_E_SERVICE_STOPPED when
// the service does not run.
LONG OnReader(const std::shared_ptr<Reader>& reader, const std::function<LONG(HANDLE)>& body);
// Powers the card (cold or warm reset) and keeps its ATR; on the reader's thread.
NTSTATUS ResetCard(const std::shared_ptr<Reader>& reader, HANDLE handle, ULONG how);
// Selects a protocol from the mask for the powered card; on the reader's thread.
LONG SelectProtocol(const std::shared_ptr<Reader>& reader, HANDLE handle, DWORD protocols);
// ResetCard and SelectProtocol.
LONG PowerUp(const std::shared_ptr<Reader>& reader, HANDLE handle, ULONG how, DWORD protocols);
LONG PowerDown(const std::shared_ptr<Reader>& reader, HANDLE handle);

// Follows the interface list: opens readers that arrived, stops those whose interface went away.
void Rescan();

// Takes a connection's place on the reader away, and its transaction with it; g_lock held.
void LeaveReaderLocked(SCARDHANDLE handle, const Card& card);
// Ends the reader's transaction and lets the connections waiting for it go on; g_lock held.
void EndTransactionLocked(Reader& reader);
// Contexts of processes that have ended go, and their connections with them, unless the process's watcher carries
// its end out (WatchCallerProcess); g_lock held.
void DropEndedProcessesLocked(Service& service);

// From now on, the end of the calling process disconnects every connection it left with SCARD_RESET_CARD, as the
// resource manager does for an application that ends without disconnecting: whatever it held of the reader and the
// card ends with the reset.
void WatchCallerProcess();

// The connection was made to the card that is in the reader now (a disposition applies to it); g_lock held.
bool HoldsSameCardLocked(const Reader& reader, const Card& card);
// Carries a disposition out on the card; on the reader's thread.
LONG Dispose(const std::shared_ptr<Reader>& reader, HANDLE handle, DWORD disposition);

} // namespace um::scard

// Turn-taking at the reader: which requests run at once, are refused or wait for their turn, the reader's owner,
// request time-outs, the turn handed over by the polling thread, and the VOSK hand-over's checks and state word.
// The device context is the test's own; a test thread stands in for the polling thread where a turn is given.
#include "host_test.h"

#include "common/ioctl_codes.h"
#include "core/admission.h"
#include "core/device_mutex.h"
#include "core/private_ioctls.h"
#include "core/util.h"
#include "core/worker_power.h"
#include "proximity/proximity.h"
#include "vosk/vosk.h"

#include "machine/io_manager.h"
#include "machine/objects.h"
#include "machine/pnp.h"
#include "sim/usb/usb_reader.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr ULONG kClientCount = 4;
constexpr ULONG kSmartcardSlot = DRV_SMARTCARD_SLOT;

// Conditions of a case, set before the request is admitted.
enum Setup : unsigned
{
    kNone = 0,
    kOwner = 1u << 0,      // the client owns the reader
    kOtherOwner = 1u << 1, // another client owns it
    kSession = 1u << 2,    // the client's host session is open
    kNotReady = 1u << 3,   // error level 2
    kVoskOff = 1u << 4,
    kLinkRunning = 1u << 5, // a VOSK link set up by a client runs
    kSmartcard = 1u << 6,   // the client is the smart-card client
    kLongTimeout = 1u << 7, // clientTimeout 40,000 ms
    kRadioOff = 1u << 8,    // the proximity setting that switches the radio off
};

class AdmissionTest : public HostTest
{
  protected:
    void SetUp() override
    {
        device_ = std::make_unique<DEVICE_CONTEXT>();
        ExInitializeFastMutex(&device_->deviceMutex);
        KeInitializeEvent(&device_->power.workerWakeEvent, SynchronizationEvent, FALSE);
        KeInitializeEvent(&device_->power.senseEvent, SynchronizationEvent, FALSE);
        device_->worker.pollingThread = reinterpret_cast<PKTHREAD>(&threadStandIn_);
        for (ULONG i = 0; i < kClientCount + 1; ++i)
        {
            PCLIENT_RECORD record = &records_[i];
            std::memset(record, 0, sizeof *record);
            record->owner = &owners_[i];
            record->clientTimeout = CLIENT_TIMEOUT_DEFAULT_MS;
            KeInitializeEvent(&record->admission.turnEvent, NotificationEvent, FALSE);
            KeInitializeEvent(&record->admission.doneEvent, NotificationEvent, FALSE);
        }
        for (ULONG i = 0; i < kClientCount; ++i)
            device_->clientTable.clients[i] = &records_[i];
        // The last record is another handle kind of client 0's process: same owner key, own record.
        records_[kClientCount].owner = records_[0].owner;
        device_->clientTable.clients[8] = &records_[kClientCount];
    }

    PDEVICE_CONTEXT Device() { return device_.get(); }
    PCLIENT_RECORD Client(ULONG i) { return &records_[i]; }
    PCLIENT_RECORD Sibling() { return &records_[kClientCount]; }

    void Apply(PCLIENT_RECORD client, unsigned setup)
    {
        PWORKER_STATE worker = &device_->worker;
        worker->ownerClient = (setup & kOwner) ? client : (setup & kOtherOwner) ? Client(3) : nullptr;
        client->pass.sessionState = (setup & kSession) ? 2 : 0;
        device_->power.errorLevel = (setup & kNotReady) ? WRK_ERROR_NOT_READY : WRK_ERROR_HEALTHY;
        device_->proximity.voskOff = (setup & kVoskOff) ? 1 : 0;
        worker->voskConnectState = (setup & kLinkRunning) ? 1 : 0;
        client->smartcardClient = (setup & kSmartcard) ? 1 : 0;
        client->clientTimeout = (setup & kLongTimeout) ? 40000 : CLIENT_TIMEOUT_DEFAULT_MS;
        device_->proximity.radioOffSetting = (setup & kRadioOff) ? NFP_RADIO_OFF : 0;
    }

    ULONG QueuedCount()
    {
        DRV_AcquireDeviceMutex(Device());
        const ULONG count = device_->worker.queuedCount;
        DRV_ReleaseDeviceMutex(Device());
        return count;
    }

    // Read under the mutex the request threads write it under: a request may still be running.
    PCLIENT_RECORD RequestClient()
    {
        DRV_AcquireDeviceMutex(Device());
        const PCLIENT_RECORD client = device_->worker.requestClient;
        DRV_ReleaseDeviceMutex(Device());
        return client;
    }

    // Lets the request threads run until the queue holds `count` clients.
    void WaitQueued(ULONG count)
    {
        for (int i = 0; i < 10000 && QueuedCount() != count; ++i)
            machine::Sleep100ns(Ms(1));
        ASSERT_EQ(QueuedCount(), count);
    }

    // A request of an application on its own thread: admission, then `workMs` of work at the reader when it was
    // let in, then the signal that it is done.
    struct Request
    {
        NTSTATUS status = STATUS_PENDING;
        BOOLEAN queued = FALSE;
        int64_t admittedAt = -1;
        machine::ThreadObject* thread = nullptr;
    };

    void Start(Request& request, PCLIENT_RECORD client, ULONG code, int64_t workMs = 0)
    {
        PDEVICE_CONTEXT device = Device();
        request.thread =
            machine::StartThread(machine::CurrentProcess(), "request", [&request, device, client, code, workMs] {
                request.status = WRK_AdmitRequest(device, client, code, nullptr, FALSE, &request.queued);
                request.admittedAt = machine::Now();
                if (request.status == STATUS_SUCCESS)
                {
                    if (workMs != 0)
                        machine::Sleep100ns(Ms(workMs));
                    WRK_SignalClient(device, client, request.queued, FALSE);
                }
            });
    }

    static void Join(Request& request)
    {
        machine::JoinThread(request.thread);
        machine::ReleaseThread(request.thread);
        request.thread = nullptr;
    }

    // Grants the turn as the polling thread does; returns how long the grant held the caller.
    int64_t Grant(PCLIENT_RECORD client, NTSTATUS status, NTSTATUS* result = nullptr)
    {
        const int64_t start = machine::Now();
        const NTSTATUS granted = WRK_GrantTurn(Device(), client->owner, status);
        if (result != nullptr)
            *result = granted;
        return machine::Now() - start;
    }

    // Client 0's write runs a turn of `turnMs` once granted; client 1's write, with a wait of one second, queues
    // behind it and works `writeMs` if it is let in. The field release and the card are as given.
    void QueueWriteBehindATurn(Request& running, Request& write, LONG fieldRelease, ULONG technology, int64_t turnMs,
                               int64_t writeMs = 0)
    {
        Client(0)->state = CLIENT_STATE_HOST;
        Client(1)->state = CLIENT_STATE_HOST;
        Client(1)->clientTimeout = 1000;
        WriteNoFence(&device_->worker.fieldReleaseState, fieldRelease);
        device_->worker.currentCard.technology = technology;
        Start(running, Client(0), WRK_CODE_WRITE, turnMs);
        WaitQueued(1);
        Start(write, Client(1), WRK_CODE_WRITE, writeMs);
        WaitQueued(2);
    }

    std::unique_ptr<DEVICE_CONTEXT> device_;
    CLIENT_RECORD records_[kClientCount + 1];
    int owners_[kClientCount + 1] = {};
    int threadStandIn_ = 0;
};

// ---- Run now, refused or queued, by code and state ----

struct AdmissionCase
{
    const char* name;
    ULONG state;
    ULONG code;
    unsigned setup;
    NTSTATUS expected; // STATUS_PENDING: queued
    bool exclusive;
    ULONG timeoutMs;
};

constexpr ULONG kNfpEnable = IOCTL_NFP_ENABLE;
constexpr ULONG kNfpSubscribed = IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE;

const AdmissionCase kAdmissionCases[] = {
    // State 0: only the opening list.
    {"opened exchange time-out", 0, IOCTL_RW_GET_EXCHANGE_TIMEOUT, kNone, STATUS_NOT_SUPPORTED, false, 0},
    {"opened write", 0, WRK_CODE_WRITE, kNone, STATUS_NOT_SUPPORTED, false, 0},
    {"opened lock", 0, IOCTL_RW_LOCK_READER, kNone, STATUS_NOT_SUPPORTED, false, 0},
    {"opened VOSK state", 0, IOCTL_RW_VOSK_GET_STATE, kNone, STATUS_NOT_SUPPORTED, false, 0},
    {"opened version", 0, IOCTL_RW_GET_VERSION, kNone, STATUS_SUCCESS, false, 0},
    {"opened client state", 0, IOCTL_RW_GET_CLIENT_STATE, kNone, STATUS_SUCCESS, false, 0},
    {"opened client reset", 0, IOCTL_RW_RESET_CLIENT, kNone, STATUS_SUCCESS, false, 0},
    {"opened smart-card access", 0, IOCTL_RW_SET_SMARTCARD_ACCESS, kNone, STATUS_SUCCESS, false, 0},
    {"opened close", 0, WRK_CODE_CLOSE, kNone, STATUS_PENDING, false, 0},
    {"opened reader table", 0, IOCTL_RW_SET_READER_TABLE, kNone, STATUS_PENDING, true, 5000},
    {"opened poll", 0, IOCTL_RW_POLL_TYPE_A, kNone, STATUS_PENDING, true, 5000},
    {"opened target table", 0, IOCTL_RW_GET_TARGET_TABLE, kNone, STATUS_PENDING, true, 5000},
    {"opened escape", 0, IOCTL_RW_ESCAPE, kNone, STATUS_PENDING, true, 5000},
    // Reader work takes its turn with the radio off as well: one client's chip sequence at a time.
    {"opened reader table, radio off", 0, IOCTL_RW_SET_READER_TABLE, kRadioOff, STATUS_PENDING, true, 5000},
    {"host escape, radio off", 1, IOCTL_RW_ESCAPE, kRadioOff, STATUS_PENDING, true, 5000},
    {"opened proximity", 0, kNfpEnable, kNone, STATUS_PENDING, false, 0},
    // Host client.
    {"host exchange time-out", 1, IOCTL_RW_GET_EXCHANGE_TIMEOUT, kNone, STATUS_SUCCESS, false, 0},
    {"host device status", 1, IOCTL_RW_GET_DEVICE_STATUS, kNotReady, STATUS_SUCCESS, false, 0},
    {"host write", 1, WRK_CODE_WRITE, kNone, STATUS_PENDING, true, 5000},
    {"host write, long time-out", 1, WRK_CODE_WRITE, kLongTimeout, STATUS_PENDING, true, 30000},
    {"host write, not ready", 1, WRK_CODE_WRITE, kNotReady, STATUS_DEVICE_NOT_READY, false, 0},
    {"host reset, not owner", 1, IOCTL_RW_RESET_READER, kNone, STATUS_DEVICE_BUSY, false, 0},
    {"host reset, owner", 1, IOCTL_RW_RESET_READER, kOwner, STATUS_PENDING, true, 5000},
    {"host reset, link runs", 1, IOCTL_RW_RESET_SESSION, kOwner | kLinkRunning, STATUS_DEVICE_BUSY, false, 0},
    {"host lock", 1, IOCTL_RW_LOCK_READER, kOtherOwner, STATUS_PENDING, true, 5000},
    {"host lock, not ready", 1, IOCTL_RW_LOCK_READER, kNotReady, STATUS_DEVICE_NOT_READY, false, 0},
    {"unserved code", 1, 0x222204, kNone, STATUS_NOT_SUPPORTED, false, 0},
    {"host client reset", 1, IOCTL_RW_RESET_CLIENT, kNone, STATUS_NOT_SUPPORTED, false, 0},
    {"connect, VOSK off", 1, IOCTL_RW_VOSK_CONNECT, kOwner | kSession | kVoskOff, STATUS_INVALID_PARAMETER, false, 0},
    {"connect, no session", 1, IOCTL_RW_VOSK_CONNECT, kOwner, STATUS_NOT_SUPPORTED, false, 0},
    {"connect, not owner", 1, IOCTL_RW_VOSK_CONNECT, kSession | kOtherOwner, STATUS_DEVICE_BUSY, false, 0},
    {"connect, link runs", 1, IOCTL_RW_VOSK_CONNECT, kOwner | kSession | kLinkRunning, STATUS_DEVICE_BUSY, false, 0},
    {"connect", 1, IOCTL_RW_VOSK_CONNECT, kOwner | kSession, STATUS_PENDING, true, 5000},
    {"shutdown without link", 1, IOCTL_RW_VOSK_SHUTDOWN, kNone, STATUS_NOT_SUPPORTED, false, 0},
    {"log, VOSK off", 1, IOCTL_RW_VOSK_READ_LOG, kVoskOff, STATUS_INVALID_PARAMETER, false, 0},
    {"log", 1, IOCTL_RW_VOSK_READ_LOG, kNone, STATUS_SUCCESS, false, 0},
    {"reader info, no session", 1, IOCTL_RW_QUERY_READER_INFO, kNone, STATUS_NOT_SUPPORTED, false, 0},
    {"reader info", 1, IOCTL_RW_QUERY_READER_INFO, kSession, STATUS_PENDING, true, 5000},
    {"maintenance, not owner", 1, IOCTL_RW_MAINTENANCE_COMMAND, kSession, STATUS_DEVICE_BUSY, false, 0},
    {"maintenance", 1, IOCTL_RW_MAINTENANCE_COMMAND, kSession | kOwner, STATUS_PENDING, true, 5000},
    {"maintenance 2, not ready", 1, IOCTL_RW_MAINTENANCE_COMMAND2, kNotReady, STATUS_DEVICE_NOT_READY, false, 0},
    // The second maintenance code runs the same chip command as the first: the same rule.
    {"maintenance 2, opened", 0, IOCTL_RW_MAINTENANCE_COMMAND2, kSession | kOwner, STATUS_NOT_SUPPORTED, false, 0},
    {"maintenance 2, no session", 1, IOCTL_RW_MAINTENANCE_COMMAND2, kOwner, STATUS_NOT_SUPPORTED, false, 0},
    {"maintenance 2, not owner", 1, IOCTL_RW_MAINTENANCE_COMMAND2, kSession, STATUS_DEVICE_BUSY, false, 0},
    {"maintenance 2", 1, IOCTL_RW_MAINTENANCE_COMMAND2, kSession | kOwner, STATUS_PENDING, true, 5000},
    {"card exchange", 1, IOCTL_RW_CARD_EXCHANGE, kOtherOwner, STATUS_PENDING, true, 5000},
    {"host proximity", 1, kNfpSubscribed, kNotReady, STATUS_PENDING, false, 0},
    {"control-handle code", 1, IOCTL_RW_GET_UNIT_NUMBER, kNone, STATUS_INVALID_PARAMETER, false, 0},
    {"smart-card code, host", 1, WRK_CODE_SMARTCARD, kNone, STATUS_INVALID_PARAMETER, false, 0},
    // VOSK link running and ended.
    {"link shutdown", 2, IOCTL_RW_VOSK_SHUTDOWN, kNone, STATUS_SUCCESS, false, 0},
    {"link shutdown, not ready", 2, IOCTL_RW_VOSK_SHUTDOWN, kNotReady, STATUS_DEVICE_NOT_READY, false, 0},
    {"link exchange time-out", 2, IOCTL_RW_GET_EXCHANGE_TIMEOUT, kNone, STATUS_NOT_SUPPORTED, false, 0},
    {"link client reset", 2, IOCTL_RW_RESET_CLIENT, kNone, STATUS_PENDING, false, 0},
    {"ended wait event", 3, IOCTL_RW_VOSK_WAIT_EVENT, kNone, STATUS_SUCCESS, false, 0},
    {"ended client reset", 3, IOCTL_RW_RESET_CLIENT, kNone, STATUS_PENDING, false, 0},
    // Card-watching clients.
    {"card write", 4, WRK_CODE_WRITE, kNone, STATUS_INVALID_PARAMETER, false, 0},
    {"card version", 6, IOCTL_RW_GET_VERSION, kNone, STATUS_INVALID_PARAMETER, false, 0},
    {"card close", 4, WRK_CODE_CLOSE, kNone, STATUS_PENDING, false, 0},
    {"card proximity", 5, kNfpEnable, kLongTimeout, STATUS_PENDING, false, 0},
    {"card transmit, not smart-card", 5, WRK_CODE_SMARTCARD_CARD, kNone, STATUS_NOT_SUPPORTED, false, 0},
    {"card transmit", 5, WRK_CODE_SMARTCARD_CARD, kSmartcard | kLongTimeout, STATUS_PENDING, false, 0},
    {"card power", 4, WRK_CODE_SMARTCARD, kSmartcard, STATUS_PENDING, false, 0},
};

TEST_F(AdmissionTest, DecidesByCodeAndState)
{
    PCLIENT_RECORD client = Client(0);
    for (const AdmissionCase& c : kAdmissionCases)
    {
        SCOPED_TRACE(c.name);
        client->state = c.state;
        Apply(client, c.setup);
        KeClearEvent(&device_->power.senseEvent);
        KeSetEvent(&client->admission.turnEvent, IO_NO_INCREMENT, FALSE);

        EXPECT_EQ(WRK_CheckAdmission(Device(), nullptr, client, c.code), c.expected);

        const PCLIENT_ADMISSION admission = &client->admission;
        if (c.expected != STATUS_PENDING)
        {
            EXPECT_EQ(device_->worker.queuedCount, 0u);
            continue;
        }
        ASSERT_EQ(device_->worker.queuedCount, 1u);
        EXPECT_EQ(device_->worker.queuedClients[0], client);
        EXPECT_EQ(admission->queuedCode, c.code);
        EXPECT_EQ(admission->queuedExclusive != 0, c.exclusive);
        EXPECT_EQ(admission->queuedTimeoutMs, c.timeoutMs);
        EXPECT_EQ(admission->turnStatus, STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(KeReadStateEvent(&admission->turnEvent), 0);
        EXPECT_NE(KeReadStateEvent(&device_->power.senseEvent), 0) << "a sleeping polling thread must wake";
        device_->worker.queuedClients[0] = nullptr;
        device_->worker.queuedCount = 0;
    }
}

TEST_F(AdmissionTest, RefusesEverythingWhileThePollingThreadCannotServe)
{
    CLIENT_RECORD stranger{};
    int strangerOwner = 0;
    stranger.owner = &strangerOwner;
    const std::function<void(WORKER_STATE&)> conditions[] = {
        [](WORKER_STATE& w) { w.pollingThread = nullptr; },
        [](WORKER_STATE& w) { w.stopThread = 1; },
        [&stranger](WORKER_STATE& w) {
            for (PCLIENT_RECORD& entry : w.queuedClients)
                entry = &stranger;
            w.queuedCount = WRK_QUEUE_SIZE;
        },
    };
    PCLIENT_RECORD client = Client(0);
    client->state = CLIENT_STATE_HOST;
    for (const auto& condition : conditions)
    {
        const WORKER_STATE saved = device_->worker;
        condition(device_->worker);
        for (ULONG code : {WRK_CODE_CLOSE, WRK_CODE_WRITE, IOCTL_RW_GET_VERSION})
            EXPECT_EQ(WRK_CheckAdmission(Device(), nullptr, client, code), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(client->admission.queuedCode, 0u) << "nothing was queued";
        device_->worker = saved;
    }
}

// The stop can come while a request waits for the device mutex to decide: it is looked at again just before the
// request would be queued, so the request is refused instead of waiting for a thread that never grants a turn.
TEST_F(AdmissionTest, StopWhileARequestWaitsToDecideRefusesIt)
{
    PCLIENT_RECORD client = Client(0);
    client->state = CLIENT_STATE_HOST;
    DRV_AcquireDeviceMutex(Device());
    Request write;
    Start(write, client, WRK_CODE_WRITE);
    machine::Sleep100ns(Ms(1)); // past the first look, now at the mutex
    WriteUCharNoFence(&device_->worker.stopThread, 1);
    DRV_ReleaseDeviceMutex(Device());
    Join(write);
    EXPECT_EQ(write.status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(QueuedCount(), 0u);
    WriteUCharNoFence(&device_->worker.stopThread, 0);
}

// ---- The owner ----

TEST_F(AdmissionTest, LockMakesTheClientOwnerWhenItsTurnComes)
{
    PCLIENT_RECORD client = Client(0);
    client->state = CLIENT_STATE_HOST;
    Request lock;
    Start(lock, client, IOCTL_RW_LOCK_READER);
    WaitQueued(1);
    EXPECT_EQ(device_->worker.ownerClient, nullptr);
    Grant(client, STATUS_SUCCESS);
    Join(lock);
    EXPECT_EQ(lock.status, STATUS_SUCCESS);
    EXPECT_EQ(device_->worker.ownerClient, client);
    EXPECT_TRUE(WRK_IsReaderOwned(Device()));

    // Locked again during the owner's VOSK link: the unlock that waits for the link's end is taken back.
    device_->worker.voskLinkHold = 1;
    device_->worker.voskReleasePending = 1;
    EXPECT_EQ(WRK_CheckAdmission(Device(), nullptr, client, IOCTL_RW_LOCK_READER), STATUS_SUCCESS);
    EXPECT_EQ(device_->worker.voskReleasePending, 0);
    EXPECT_EQ(QueuedCount(), 0u);
}

TEST_F(AdmissionTest, UnlockReleasesOnlyTheOwnersHold)
{
    struct Case
    {
        const char* name;
        ULONG unlocking; // client index
        UCHAR linkHold;
        bool ownerAfter;
        UCHAR pendingAfter;
    } const cases[] = {
        {"not the owner", 1, 0, true, 0},
        {"owner during its link", 0, 1, true, 1},
        {"owner", 0, 0, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        device_->worker.ownerClient = Client(0);
        device_->worker.voskLinkHold = c.linkHold;
        device_->worker.voskReleasePending = 0;
        Client(c.unlocking)->state = CLIENT_STATE_HOST;
        EXPECT_EQ(WRK_CheckAdmission(Device(), nullptr, Client(c.unlocking), IOCTL_RW_UNLOCK_READER), STATUS_SUCCESS);
        EXPECT_EQ(device_->worker.ownerClient, c.ownerAfter ? Client(0) : nullptr);
        EXPECT_EQ(device_->worker.voskReleasePending, c.pendingAfter);
        EXPECT_EQ(QueuedCount(), 0u);
    }
}

// ---- The turn ----

// What the turn re-checks when it comes: the device and the owner may have changed while the request waited.
struct TurnCase
{
    const char* name;
    ULONG state;
    ULONG code;
    unsigned setup;     // at admission
    unsigned changed;   // at the turn: kNotReady, kOtherOwner or kNone (no owner)
    NTSTATUS given;     // the status the polling thread gives
    NTSTATUS delivered; // what the request gets
    bool holds;         // the polling thread waits for the request's end
};

const TurnCase kTurnCases[] = {
    {"write", 1, WRK_CODE_WRITE, kNone, kNone, STATUS_SUCCESS, STATUS_SUCCESS, true},
    {"write, device failed", 1, WRK_CODE_WRITE, kNone, kNotReady, STATUS_SUCCESS, STATUS_DEVICE_NOT_READY, false},
    {"write refused", 1, WRK_CODE_WRITE, kNone, kNone, STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE, false},
    {"poll, device failed", 0, IOCTL_RW_POLL_TYPE_B, kNone, kNotReady, STATUS_SUCCESS, STATUS_DEVICE_NOT_READY, false},
    {"proximity, device failed", 4, kNfpEnable, kNone, kNotReady, STATUS_SUCCESS, STATUS_DEVICE_NOT_READY, false},
    {"close, refused", 1, WRK_CODE_CLOSE, kNone, kNone, STATUS_INVALID_DEVICE_STATE, STATUS_SUCCESS, false},
    {"close", 1, WRK_CODE_CLOSE, kNone, kNone, STATUS_SUCCESS, STATUS_SUCCESS, false},
    {"lock", 1, IOCTL_RW_LOCK_READER, kNone, kNone, STATUS_SUCCESS, STATUS_SUCCESS, true},
    {"lock, another became owner", 1, IOCTL_RW_LOCK_READER, kNone, kOtherOwner, STATUS_SUCCESS, STATUS_IO_TIMEOUT,
     false},
    {"reset", 1, IOCTL_RW_RESET_READER, kOwner, kOwner, STATUS_SUCCESS, STATUS_SUCCESS, true},
    {"reset, hold lost", 1, IOCTL_RW_RESET_READER, kOwner, kNone, STATUS_SUCCESS, STATUS_DEVICE_BUSY, false},
    {"smart-card power, device failed", 4, WRK_CODE_SMARTCARD, kSmartcard, kSmartcard | kNotReady, STATUS_SUCCESS,
     STATUS_SUCCESS, true},
};

TEST_F(AdmissionTest, TurnRechecksAndHoldsThePollingThreadUntilDone)
{
    constexpr int64_t kWorkMs = 200;
    PCLIENT_RECORD client = Client(0);
    for (const TurnCase& c : kTurnCases)
    {
        SCOPED_TRACE(c.name);
        client->state = c.state;
        Apply(client, c.setup);
        Request request;
        Start(request, client, c.code, kWorkMs);
        WaitQueued(1);
        Apply(client, c.changed);
        const int64_t granted = machine::Now();
        const int64_t held = Grant(client, c.given);
        Join(request);
        EXPECT_EQ(request.status, c.delivered);
        EXPECT_EQ(request.admittedAt, granted) << "the turn lets the request run at once";
        EXPECT_EQ(held, c.holds ? Ms(kWorkMs) : 0);
        if (c.code == IOCTL_RW_LOCK_READER && c.delivered == STATUS_SUCCESS)
        {
            EXPECT_EQ(device_->worker.ownerClient, client);
        }
        EXPECT_EQ(device_->worker.turnRunning, 0);
    }
}

TEST_F(AdmissionTest, TurnForAClientNoLongerQueuedChangesNothing)
{
    NTSTATUS result = STATUS_SUCCESS;
    EXPECT_EQ(Grant(Client(0), STATUS_SUCCESS, &result), 0);
    EXPECT_EQ(result, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WRK_GrantTurn(Device(), nullptr, STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

TEST_F(AdmissionTest, CheckDeviceFailsARequestWhoseDeviceWentAwayAndFreesThePollingThread)
{
    PCLIENT_RECORD client = Client(0);
    client->state = CLIENT_STATE_NO_CARD;
    client->smartcardClient = 1;
    NTSTATUS status = STATUS_PENDING;
    BOOLEAN queued = TRUE;
    PDEVICE_CONTEXT device = Device();
    machine::ThreadObject* thread = machine::StartThread(machine::CurrentProcess(), "smart-card", [&] {
        status = WRK_AdmitRequest(device, client, WRK_CODE_SMARTCARD_CARD, nullptr, TRUE, &queued);
    });
    WaitQueued(1);
    device_->gone = 1;
    EXPECT_EQ(Grant(client, STATUS_SUCCESS), 0);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_FALSE(queued);
}

TEST_F(AdmissionTest, FailQueuedClientsGivesEveryWaitingClientItsTurnAtOnce)
{
    Request requests[3];
    const ULONG codes[] = {WRK_CODE_WRITE, WRK_CODE_CLOSE, kNfpEnable};
    for (ULONG i = 0; i < 3; ++i)
    {
        Client(i)->state = CLIENT_STATE_HOST;
        Start(requests[i], Client(i), codes[i]);
        WaitQueued(i + 1);
    }
    const int64_t start = machine::Now();
    WRK_FailQueuedClients(Device(), STATUS_DELETE_PENDING);
    EXPECT_EQ(machine::Now(), start);
    EXPECT_EQ(QueuedCount(), 0u);
    for (Request& request : requests)
        Join(request);
    EXPECT_EQ(requests[0].status, STATUS_DELETE_PENDING);
    EXPECT_EQ(requests[1].status, STATUS_SUCCESS) << "a close always goes ahead";
    EXPECT_EQ(requests[2].status, STATUS_DELETE_PENDING);
}

// ---- One request per client ----

TEST_F(AdmissionTest, OtherHandlesOfAQueuedClientAreRefusedAndTheirCloseWaits)
{
    PCLIENT_RECORD client = Client(0);
    client->state = CLIENT_STATE_HOST;
    Sibling()->state = CLIENT_STATE_HOST;
    Request write;
    Start(write, client, WRK_CODE_WRITE);
    WaitQueued(1);

    EXPECT_EQ(WRK_CheckAdmission(Device(), nullptr, client, WRK_CODE_WRITE), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(WRK_CheckAdmission(Device(), nullptr, Sibling(), IOCTL_RW_GET_VERSION), STATUS_INVALID_DEVICE_STATE);
    Client(1)->state = CLIENT_STATE_HOST;
    EXPECT_EQ(WRK_CheckAdmission(Device(), nullptr, Client(1), IOCTL_RW_GET_VERSION), STATUS_SUCCESS);

    const int64_t closeStart = machine::Now();
    Request close;
    Start(close, Sibling(), WRK_CODE_CLOSE);
    machine::Sleep100ns(Ms(230));
    EXPECT_EQ(QueuedCount(), 1u) << "the close waits while the write is queued";
    Grant(client, STATUS_SUCCESS);
    Join(write);
    EXPECT_EQ(write.status, STATUS_SUCCESS);

    WaitQueued(1);
    // Its fourth look, 300 ms after the first, finds the write gone (this thread sees it within a millisecond).
    EXPECT_GE(machine::Now() - closeStart, Ms(3 * WRK_CLOSE_RETRY_MS));
    EXPECT_LE(machine::Now() - closeStart, Ms(3 * WRK_CLOSE_RETRY_MS + 1));
    EXPECT_EQ(Grant(Sibling(), STATUS_SUCCESS), 0);
    Join(close);
    EXPECT_EQ(close.status, STATUS_SUCCESS);
}

TEST_F(AdmissionTest, CloseClearsTheListenRequestAndWakesThePollingThread)
{
    PCLIENT_RECORD client = Client(0);
    client->state = CLIENT_STATE_HOST;
    client->admission.listenRequest = 1;
    EXPECT_EQ(WRK_CheckAdmission(Device(), nullptr, client, WRK_CODE_CLOSE), STATUS_PENDING);
    EXPECT_EQ(client->admission.listenRequest, 0);
    EXPECT_NE(KeReadStateEvent(&device_->power.workerWakeEvent), 0);
}

// ---- Request time-outs ----

TEST_F(AdmissionTest, QueuedRequestTimesOutThirtyMillisecondsAfterItsTimeout)
{
    PCLIENT_RECORD client = Client(0);
    client->state = CLIENT_STATE_HOST;
    client->clientTimeout = 1000;
    Client(1)->state = CLIENT_STATE_HOST;
    Request write;
    Request close; // no time-out
    Start(write, client, WRK_CODE_WRITE);
    WaitQueued(1);
    Start(close, Client(1), WRK_CODE_CLOSE);
    WaitQueued(2);

    const ULONG64 queuedAt = client->admission.queuedTime;
    for (;;)
    {
        ULONG64 now = 0;
        UTIL_GetTick100ns(&now);
        if (now - queuedAt >= Ms(1030))
            break;
        WRK_CheckRequestTimeouts(Device());
        ASSERT_EQ(QueuedCount(), 2u) << "timed out after " << (now - queuedAt) / 10000 << " ms";
        machine::Sleep100ns(Ms(1));
    }
    WRK_CheckRequestTimeouts(Device());
    Join(write);
    EXPECT_EQ(write.status, STATUS_IO_TIMEOUT);
    ASSERT_EQ(QueuedCount(), 1u);
    EXPECT_EQ(device_->worker.queuedClients[0], Client(1));
    Grant(Client(1), STATUS_SUCCESS);
    Join(close);
}

// While one client's request runs, the polling thread still serves the time-outs of the others; with the field
// released and a card present, a timed-out write runs anyway, but only once the running turn is over.
TEST_F(AdmissionTest, TimeoutDuringAnotherTurnAndTheWriteThatGoesAheadAnyway)
{
    struct Case
    {
        const char* name;
        LONG fieldRelease;
        ULONG technology;
        NTSTATUS expected;
    } const cases[] = {
        {"field kept", 0, CARD_TECH_TYPE_A, STATUS_IO_TIMEOUT},
        {"released, no card", 2, 0, STATUS_IO_TIMEOUT},
        {"release asked, card", 1, CARD_TECH_TYPE_A, STATUS_SUCCESS},
        {"released, card", 2, CARD_TECH_QANTOR, STATUS_SUCCESS},
    };
    constexpr int64_t kTurnMs = 2000;
    PCLIENT_RECORD holder = Client(0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Request running;
        Request write;
        QueueWriteBehindATurn(running, write, c.fieldRelease, c.technology, kTurnMs);
        const int64_t queuedAt = machine::Now();

        const int64_t held = Grant(holder, STATUS_SUCCESS);
        Join(running);
        Join(write);
        EXPECT_EQ(held, Ms(kTurnMs));
        EXPECT_EQ(write.status, c.expected);
        EXPECT_FALSE(write.queued);
        const int64_t waited = write.admittedAt - queuedAt;
        if (c.expected == STATUS_SUCCESS)
        {
            EXPECT_EQ(waited, Ms(kTurnMs)) << "the write keeps off the reader during the other turn";
        }
        else
        {
            // The tick has the system tick's resolution; the turn looks at least every 100 ms.
            EXPECT_GE(waited, Ms(1030) - machine::TimeIncrement());
            EXPECT_LE(waited, Ms(1030 + WRK_TURN_SLICE_MS) + machine::TimeIncrement());
        }
        EXPECT_EQ(QueuedCount(), 0u);
    }
}

// The write that goes ahead after its wait ran out is a running turn for as long as it lasts: a turn granted
// meanwhile, or the polling thread's own poll step, starts only when it ends.
TEST_F(AdmissionTest, WriteLetThroughWithoutItsTurnHoldsTheReaderUntilItEnds)
{
    enum class Next
    {
        GrantedTurn,
        PollStep,
    };
    struct Case
    {
        const char* name;
        Next next;
    } const cases[] = {{"a turn granted meanwhile", Next::GrantedTurn}, {"the next poll step", Next::PollStep}};
    constexpr int64_t kTurnMs = 2000;
    constexpr int64_t kWriteMs = 500;
    PCLIENT_RECORD holder = Client(0);
    PCLIENT_RECORD waiter = Client(1);
    PCLIENT_RECORD later = Client(2);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        later->state = CLIENT_STATE_HOST;
        Request running;
        Request write;
        QueueWriteBehindATurn(running, write, 2, CARD_TECH_TYPE_A, kTurnMs, kWriteMs);
        Grant(holder, STATUS_SUCCESS);
        Join(running);
        for (int i = 0; i < 1000 && !ReadUCharNoFence(&waiter->admission.turnWithoutGrant); ++i)
            machine::Sleep100ns(Ms(1)); // the write takes the reader once the turn it kept off ends
        EXPECT_EQ(RequestClient(), waiter) << "the write is the client request of the running turn";

        int64_t nextAt = 0;
        if (c.next == Next::GrantedTurn)
        {
            Request next;
            Start(next, later, WRK_CODE_WRITE);
            WaitQueued(1);
            Grant(later, STATUS_SUCCESS);
            Join(next);
            EXPECT_EQ(next.status, STATUS_SUCCESS);
            nextAt = next.admittedAt;
        }
        else
        {
            WRK_TakeReaderForThread(Device());
            nextAt = machine::Now();
            WRK_ReleaseReaderFromThread(Device());
        }
        Join(write);
        ASSERT_EQ(write.status, STATUS_SUCCESS);
        EXPECT_FALSE(write.queued);
        EXPECT_EQ(nextAt - write.admittedAt, Ms(kWriteMs)) << "nothing else reaches the reader beside the write";
        EXPECT_EQ(device_->worker.turnRunning, 0);
        EXPECT_EQ(waiter->admission.turnWithoutGrant, 0);
        EXPECT_EQ(device_->worker.requestClient, nullptr);
    }
}

// The write whose wait ran out looks again once the turn it kept off has ended: a field taken back or a card lost
// meanwhile ends it with its time-out, and the reader stays free.
TEST_F(AdmissionTest, WriteLetThroughLooksAgainOnceTheOtherTurnEnded)
{
    struct Case
    {
        const char* name;
        LONG fieldReleaseAfter;
        ULONG technologyAfter;
    } const cases[] = {
        {"field taken back", 0, CARD_TECH_TYPE_A},
        {"card lost", 2, 0},
    };
    constexpr int64_t kTurnMs = 2000;
    constexpr int64_t kChangeMs = 1500; // after the write's wait ran out, before the turn ends
    PCLIENT_RECORD holder = Client(0);
    PCLIENT_RECORD waiter = Client(1);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Request running;
        Request write;
        QueueWriteBehindATurn(running, write, 2, CARD_TECH_TYPE_A, kTurnMs);
        const PDEVICE_CONTEXT device = Device();
        machine::ThreadObject* change = machine::StartThread(machine::CurrentProcess(), "change", [&c, device] {
            machine::Sleep100ns(Ms(kChangeMs));
            DRV_AcquireDeviceMutex(device);
            WriteNoFence(&device->worker.fieldReleaseState, c.fieldReleaseAfter);
            device->worker.currentCard.technology = c.technologyAfter;
            DRV_ReleaseDeviceMutex(device);
        });
        const int64_t grantedAt = machine::Now();
        Grant(holder, STATUS_SUCCESS);
        Join(running);
        Join(write);
        machine::JoinThread(change);
        machine::ReleaseThread(change);
        EXPECT_EQ(write.status, STATUS_IO_TIMEOUT);
        EXPECT_EQ(write.admittedAt - grantedAt, Ms(kTurnMs)) << "the write looked again once the turn had ended";
        EXPECT_EQ(device_->worker.turnRunning, 0);
        EXPECT_EQ(waiter->admission.turnWithoutGrant, 0);
        EXPECT_EQ(device_->worker.requestClient, nullptr);
        const int64_t before = machine::Now();
        WRK_TakeReaderForThread(device);
        EXPECT_EQ(machine::Now(), before) << "the reader is free";
        WRK_ReleaseReaderFromThread(device);
    }
}

// A granted turn names its client for as long as the request runs, and nobody once it ended; the polling thread's
// own turn names nobody.
TEST_F(AdmissionTest, TheRunningTurnNamesTheClientWhoseRequestItRuns)
{
    constexpr int64_t kTurnMs = 1000;
    PCLIENT_RECORD holder = Client(0);
    holder->state = CLIENT_STATE_HOST;
    Request running;
    Start(running, holder, WRK_CODE_WRITE, kTurnMs);
    WaitQueued(1);
    PCLIENT_RECORD during = nullptr;
    const PDEVICE_CONTEXT device = Device();
    machine::ThreadObject* watcher = machine::StartThread(machine::CurrentProcess(), "watcher", [&] {
        machine::Sleep100ns(Ms(kTurnMs / 2));
        during = RequestClient();
    });
    Grant(holder, STATUS_SUCCESS);
    Join(running);
    machine::JoinThread(watcher);
    machine::ReleaseThread(watcher);
    EXPECT_EQ(during, holder);
    EXPECT_EQ(device_->worker.requestClient, nullptr);
    WRK_TakeReaderForThread(device);
    EXPECT_EQ(device_->worker.requestClient, nullptr);
    WRK_ReleaseReaderFromThread(device);
}

// ---- Lookups ----

TEST_F(AdmissionTest, FindClientByKeyLooksAtTheOrdinaryAndSharedSlotsOnly)
{
    CLIENT_RECORD smartcard{};
    int smartcardOwner = 0;
    smartcard.owner = &smartcardOwner;
    device_->clientTable.clients[kSmartcardSlot] = &smartcard;
    EXPECT_EQ(WRK_FindClientByKey(Device(), Client(2)->owner), Client(2));
    EXPECT_EQ(WRK_FindClientByKey(Device(), &smartcardOwner), nullptr);
    EXPECT_EQ(WRK_FindClientByKey(Device(), nullptr), nullptr);
    device_->clientTable.clients[kSmartcardSlot] = nullptr;
}

TEST_F(AdmissionTest, ClearListenRequestWakesThePollingThreadOnlyWhenItWasSet)
{
    for (BOOLEAN takeMutex : {FALSE, TRUE})
    {
        KeClearEvent(&device_->power.workerWakeEvent);
        WRK_ClearListenRequest(Device(), Client(0), takeMutex);
        EXPECT_EQ(KeReadStateEvent(&device_->power.workerWakeEvent), 0);
        Client(0)->admission.listenRequest = 1;
        WRK_ClearListenRequest(Device(), Client(0), takeMutex);
        EXPECT_EQ(Client(0)->admission.listenRequest, 0);
        EXPECT_NE(KeReadStateEvent(&device_->power.workerWakeEvent), 0);
    }
    WRK_ClearListenRequest(Device(), nullptr, TRUE);
}

// ---- The VOSK state word ----

TEST_F(AdmissionTest, VoskStateWord)
{
    struct Case
    {
        const char* name;
        ULONG state;
        ULONG level;
        unsigned setup; // kOwner, kOtherOwner, kLinkRunning
        LONG voskError;
        ULONG expected;
    } const cases[] = {
        // No session reports a link state here, which the word reads like the running state 5.
        {"owner whose link runs", CLIENT_STATE_VOSK_LINK, 0, kOwner | kLinkRunning, 0, 0x30000201},
        {"link ended", CLIENT_STATE_VOSK_ENDED, 0, kNone, 0, 0x00000300},
        {"another's link, not ready", CLIENT_STATE_HOST, WRK_ERROR_NOT_READY, kOtherOwner | kLinkRunning, 0,
         0x220002FF},
        {"removed, error latched", CLIENT_STATE_HOST, WRK_ERROR_REMOVED, kNone, VOSK_ERR_STATE, 0x058000FF},
        {"poll state failed", CLIENT_STATE_OPENED, WRK_ERROR_POLL_STATE, kNone, 0, 0x010000FF},
        {"nothing", CLIENT_STATE_HOST, 0, kNone, 0, 0},
    };
    PCLIENT_RECORD client = Client(0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Apply(client, c.setup);
        client->state = c.state;
        device_->power.errorLevel = c.level;
        client->voskError = c.voskError;
        EXPECT_EQ(WRK_GetVoskStateWord(Device(), client), c.expected);
        EXPECT_EQ(client->voskStateWord, c.expected);
    }
}

// ---- Requests with buffers: a small framework filter over the simulated reader hands them to the test ----

std::function<NTSTATUS(WDFREQUEST)> g_requestHandler;

VOID HookIoctl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code)
{
    WdfRequestComplete(request, g_requestHandler ? g_requestHandler(request) : STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS HookDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT init)
{
    WdfFdoInitSetFilter(init);
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status))
        return status;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = HookIoctl;
    WDFQUEUE queue = nullptr;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
}

LONG HookDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, HookDeviceAdd);
    return WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

constexpr char16_t kHookService[] = u"admissionhook";

class AdmissionRequestTest : public AdmissionTest
{
  protected:
    void SetUp() override
    {
        AdmissionTest::SetUp();
        machine::pnp::DeviceConfig config;
        config.instancePath = u"USB\\VID_0A5C&PID_5800\\ADM1";
        config.hardwareIds = {u"USB\\VID_0A5C&PID_5800"};
        machine::pnp::DriverImage hook;
        hook.serviceName = kHookService;
        hook.entry = HookDriverEntry;
        config.upperFilters.push_back(hook);
        machine::pnp::Report report;
        node_ = reader_->Plug(config, &report);
        ASSERT_NE(node_, nullptr) << report.Describe();
        report = machine::pnp::StartDevice(node_);
        ASSERT_TRUE(report.ok()) << report.Describe();
        const auto interfaces = machine::io::Interfaces(&sim::kUsbReaderInterfaceGuid, true);
        ASSERT_EQ(interfaces.size(), 1u);
        void* file = nullptr;
        ASSERT_EQ(machine::io::OpenFile(interfaces[0].devicePath, GENERIC_READ | GENERIC_WRITE, 3, 3, false, &file),
                  STATUS_SUCCESS);
        handle_ = machine::io::InsertFileHandle(machine::CurrentProcess(), file, GENERIC_READ | GENERIC_WRITE);
        file_ = file;
        machine::io::ReleaseFile(file);
    }

    void TearDown() override
    {
        g_requestHandler = nullptr;
        if (handle_ != nullptr)
            machine::CloseHandleValue(machine::CurrentProcess(), handle_);
        if (node_ != nullptr)
        {
            const machine::pnp::Report report = machine::pnp::RemoveDevice(node_);
            EXPECT_TRUE(report.ok()) << report.Describe();
        }
        if (machine::pnp::Driver* driver = machine::pnp::FindDriver(kHookService))
        {
            EXPECT_TRUE(machine::pnp::UnloadDriver(driver).ok());
        }
        machine::io::WaitForDeferredCloses();
    }

    machine::io::Result Control(ULONG code, std::vector<uint8_t>& input, std::vector<uint8_t>& output)
    {
        machine::io::Request request;
        request.majorFunction = IRP_MJ_DEVICE_CONTROL;
        request.ioControlCode = code;
        request.inputBuffer = input.empty() ? nullptr : input.data();
        request.inputLength = static_cast<uint32_t>(input.size());
        request.outputBuffer = output.empty() ? nullptr : output.data();
        request.outputLength = static_cast<uint32_t>(output.size());
        return machine::io::Call(file_, request);
    }

    std::unique_ptr<sim::UsbReader> reader_ = std::make_unique<sim::UsbReader>();
    machine::pnp::Device* node_ = nullptr;
    void* file_ = nullptr;
    void* handle_ = nullptr;
};

TEST_F(AdmissionRequestTest, VoskConnectChecksTheBlockBeforeTheLinkIsTried)
{
    constexpr NTSTATUS kReachesLink = 1; // the checks passed: the result is the link library's
    struct Case
    {
        const char* name;
        uint32_t inputLength;
        uint32_t outputLength;
        uint8_t slot;   // byte 36
        uint32_t extra; // 32-bit value at offset 45
        unsigned setup; // kOwner, kOtherOwner, kLinkRunning
        NTSTATUS expected;
    } const cases[] = {
        {"48-byte input", 48, 49, 1, 0, kOwner, STATUS_INVALID_BUFFER_SIZE},
        {"48-byte output", 49, 48, 1, 0, kOwner, STATUS_INVALID_BUFFER_SIZE},
        {"50-byte output", 49, 50, 1, 0, kOwner, STATUS_INVALID_BUFFER_SIZE},
        {"no input", 0, 49, 1, 0, kOwner, STATUS_INVALID_PARAMETER},
        {"no output", 49, 0, 1, 0, kOwner, STATUS_INVALID_PARAMETER},
        {"slot 0", 49, 49, 0, 0, kOwner, STATUS_INVALID_PARAMETER},
        {"slot 33", 49, 49, 33, 0, kOwner, STATUS_INVALID_PARAMETER},
        {"extra data missing", 58, 49, 1, 10, kOwner, STATUS_INVALID_BUFFER_SIZE},
        {"extra data too long", 60, 49, 1, 10, kOwner, STATUS_INVALID_BUFFER_SIZE},
        {"not the owner", 49, 49, 1, 0, kOtherOwner, STATUS_DEVICE_BUSY},
        {"a link runs", 49, 49, 1, 0, kOwner | kLinkRunning, STATUS_DEVICE_BUSY},
        {"slot 1", 49, 49, 1, 0, kOwner, kReachesLink},
        {"slot 32, longer input", 60, 49, 32, 0, kOwner, kReachesLink},
        {"extra data", 59, 49, 1, 10, kOwner, kReachesLink},
    };
    PCLIENT_RECORD client = Client(0);
    client->state = CLIENT_STATE_HOST;
    g_requestHandler = [this, client](WDFREQUEST request) { return WRK_VoskConnect(Device(), request, client); };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Apply(client, c.setup);
        // A connect that gets past the checks tries the link, which finds the device failed (it has no reader
        // below it) before it touches the reader.
        device_->power.errorLevel = WRK_ERROR_NOT_READY;
        device_->vosk.voskDefaultsSet = 0;
        std::vector<uint8_t> input(c.inputLength);
        if (input.size() >= VOSK_CONNECT_BLOCK_SIZE)
        {
            input[36] = c.slot;
            std::memcpy(&input[45], &c.extra, sizeof c.extra);
        }
        std::vector<uint8_t> output(c.outputLength);
        const machine::io::Result result = Control(IOCTL_RW_VOSK_CONNECT, input, output);
        if (c.expected != kReachesLink)
        {
            EXPECT_EQ(result.status, c.expected);
            EXPECT_EQ(device_->vosk.voskDefaultsSet, 0) << "nothing was set up";
            continue;
        }
        EXPECT_NE(result.status, STATUS_INVALID_BUFFER_SIZE);
        EXPECT_NE(result.status, STATUS_INVALID_PARAMETER);
        EXPECT_NE(result.status, STATUS_DEVICE_BUSY);
        EXPECT_NE(device_->vosk.voskDefaultsSet, 0);
        EXPECT_EQ(device_->vosk.voskDefaultValue, WRK_VOSK_DEFAULT_VALUE);
        if (!NT_SUCCESS(result.status))
        {
            EXPECT_EQ(client->voskSession, nullptr) << "a failed connect forgets its session";
            EXPECT_EQ(client->state, CLIENT_STATE_HOST);
            EXPECT_EQ(device_->worker.voskConnectState, 0u);
        }
    }
}

TEST_F(AdmissionRequestTest, VoskStateIsAnsweredInsideAdmission)
{
    struct Case
    {
        uint32_t outputLength;
        NTSTATUS expected;
    } const cases[] = {
        {5, STATUS_SUCCESS},
        {8, STATUS_SUCCESS},
        {4, STATUS_BUFFER_TOO_SMALL},
        {0, STATUS_INVALID_PARAMETER},
    };
    PCLIENT_RECORD client = Client(0);
    client->state = CLIENT_STATE_VOSK_LINK;
    Apply(client, kOwner | kLinkRunning);
    g_requestHandler = [this, client](WDFREQUEST request) {
        return WRK_CheckAdmission(Device(), request, client, IOCTL_RW_VOSK_GET_STATE);
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.outputLength);
        std::vector<uint8_t> input;
        std::vector<uint8_t> output(c.outputLength, 0xEE);
        const machine::io::Result result = Control(IOCTL_RW_VOSK_GET_STATE, input, output);
        EXPECT_EQ(result.status, c.expected);
        EXPECT_EQ(QueuedCount(), 0u);
        if (c.expected != STATUS_SUCCESS)
            continue;
        EXPECT_EQ(result.information, WRK_VOSK_STATE_SIZE);
        EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 5),
                  (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x30, 0x00}));
    }
}

} // namespace

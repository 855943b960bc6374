// Requests as applications send them: each family of codes on each kind of handle reaches its path, records of
// one process stay apart, many clients take turns at the reader, and removal leaves no request behind.
#include "usb_stack_fixture.h"

#include "core/client_records.h"

#include "common/ioctl_codes.h"
#include "machine/machine.h"
#include "machine/pool.h"
#include "sim/app/reader_app.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

// Win32 errors as GetLastError gives them.
constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidFunction = 1; // STATUS_INVALID_DEVICE_REQUEST
constexpr uint32_t kAccessDenied = 5; // STATUS_DELETE_PENDING
constexpr uint32_t kBadCommand = 22;  // STATUS_INVALID_DEVICE_STATE
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kSemTimeout = 121; // STATUS_IO_TIMEOUT

constexpr ULONG kUnit = 5;
constexpr uint32_t kVendorProductName = 0x222804;
constexpr uint32_t kSmartcardGetState = 0x310038;
constexpr uint32_t kProximityMaxMessageBytes = 0x510080;

enum class Handle
{
    Control,
    Ordinary,
    NoName,
    Proximity,
    Smartcard,
};

enum class Op
{
    Vendor,
    ClientCode,
    ControlCode,
    SmartcardCode,
    ProximityCode,
    Read,
    Write,
};

class RequestRoutingTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        machine::SetWindowsVersion(10, 0, 19041, 0);
        sim::UsbReaderConfig config;
        config.unitNumber = kUnit;
        reader_ = std::make_unique<sim::UsbReader>(config);
        context_ = PlugAndStart();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        path_ = InterfacePath();
        ASSERT_FALSE(path_.empty());
    }

    // Runs body on a thread of a new process, as another application would, and waits for it.
    void InProcess(const std::string& name, const std::function<void()>& body)
    {
        machine::Process* process = machine::CreateProcess(name);
        machine::ThreadObject* thread = machine::StartThread(process, name, body);
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
        machine::TerminateProcess(process);
    }

    void* OpenKind(Handle kind)
    {
        std::u16string suffix;
        switch (kind)
        {
            case Handle::Control: suffix = u"\\+ioctl"; break;
            case Handle::Ordinary: suffix = u"\\" + std::u16string(1, char16_t(u'0' + kUnit)); break;
            case Handle::NoName:
            case Handle::Smartcard: break;
            case Handle::Proximity: suffix = u"\\Subs\\Windows.chat"; break;
        }
        const app::OpenResult opened = app::Open(path_ + suffix);
        EXPECT_NE(opened.handle, nullptr) << "open of kind " << int(kind) << " failed with " << opened.error;
        if (kind == Handle::Smartcard && opened.handle != nullptr)
            app::Control(opened.handle, kSmartcardGetState, {}, 4); // the first smart-card request claims it
        return opened.handle;
    }

    static uint32_t Send(void* handle, Op op)
    {
        switch (op)
        {
            case Op::Vendor: return app::Control(handle, kVendorProductName, {0, 0, 0, 0}, 64).error;
            case Op::ClientCode: return app::Control(handle, IOCTL_RW_GET_CLIENT_STATE, {}, 4).error;
            case Op::ControlCode: return app::Control(handle, IOCTL_RW_GET_UNIT_NUMBER, {}, 4).error;
            case Op::SmartcardCode: return app::Control(handle, kSmartcardGetState, {}, 4).error;
            case Op::ProximityCode: return app::Control(handle, kProximityMaxMessageBytes, {}, 4).error;
            case Op::Read: return app::Read(handle, 16).error;
            case Op::Write: return app::Write(handle, {1, 2, 3, 4}).error;
        }
        return ~0u;
    }

    size_t RecordCount() const
    {
        size_t count = 0;
        for (PCLIENT_RECORD record : context_->clientTable.clients)
            count += record != nullptr ? 1 : 0;
        return count;
    }

    PDEVICE_CONTEXT context_ = nullptr;
    std::u16string path_;
};

TEST_F(RequestRoutingTest, EachCodeFamilyReachesItsPathOnEachKindOfHandle)
{
    struct Row
    {
        Handle handle;
        const char* name;
        // Vendor, client code, control code, smart-card code, proximity code, read, write.
        uint32_t expected[7];
    };
    const Row rows[] = {
        // A control handle has no record: only the control set and the lower driver's own codes.
        {Handle::Control,
         "control",
         {kOk, kInvalidParameter, kOk, kInvalidParameter, kInvalidParameter, kInvalidParameter, kInvalidParameter}},
        // An opened ordinary client may ask for its state; the unit number is a control code; reads and writes
        // wait for a client reset. The proximity code asks the largest message, which any handle may.
        {Handle::Ordinary,
         "ordinary",
         {kOk, kOk, kNotSupported, kNotSupported, kOk, kNotSupported, kNotSupported}},
        // The first smart-card request makes a no-name handle the smart-card client, and the library answers it.
        {Handle::NoName,
         "no name",
         {kOk, kOk, kNotSupported, kOk, kOk, kNotSupported, kNotSupported}},
        // Private codes are not for proximity clients.
        {Handle::Proximity,
         "proximity",
         {kOk, kBadCommand, kBadCommand, kBadCommand, kOk, kNotSupported, kNotSupported}},
        // Everything of the smart-card client goes to the smart-card library: the private codes are not of the
        // smart-card device type, so neither they nor a proximity code are any of its requests, and the smart-card
        // client has no data channel.
        {Handle::Smartcard,
         "smart card",
         {kOk, kInvalidFunction, kInvalidFunction, kOk, kInvalidFunction, kNotSupported, kNotSupported}},
    };
    const Op ops[] = {Op::Vendor,        Op::ClientCode, Op::ControlCode, Op::SmartcardCode,
                      Op::ProximityCode, Op::Read,       Op::Write};
    const char* opNames[] = {"vendor",         "client code", "control code", "smart-card code",
                             "proximity code", "read",        "write"};
    for (const Row& row : rows)
    {
        for (size_t i = 0; i < std::size(ops); ++i)
        {
            // A fresh handle in a fresh process for every cell: a claim by one code must not change the next.
            uint32_t error = ~0u;
            InProcess("app", [&] {
                void* handle = OpenKind(row.handle);
                if (handle == nullptr)
                    return;
                error = Send(handle, ops[i]);
                EXPECT_TRUE(app::Close(handle));
            });
            EXPECT_EQ(error, row.expected[i]) << row.name << " handle, " << opNames[i];
            EXPECT_EQ(RecordCount(), 0u) << row.name << " handle, " << opNames[i];
        }
    }
}

// A proximity open whose lower create fails gives back everything it counted: the proximity client count, its
// entry, and the mark of the unclaimed no-name record of the process it reused.
TEST_F(RequestRoutingTest, FailedProximityOpenGivesItsCountsBack)
{
    InProcess("app", [&] {
        const std::u16string subscription = path_ + u"\\Subs\\Windows.chat";
        const size_t poolBefore = machine::pool::OutstandingCount(DRV_POOL_TAG);
        reader_->InjectFault(sim::UsbCall::Create(), sim::UsbFault::Fail(STATUS_ACCESS_DENIED));
        EXPECT_EQ(app::Open(subscription).error, kAccessDenied);
        EXPECT_EQ(RecordCount(), 0u);
        EXPECT_EQ(context_->proximity.proximityClientCount, 0);
        EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), poolBefore);

        void* noName = OpenKind(Handle::NoName);
        PCLIENT_RECORD record = context_->clientTable.clients[DRV_SHARED_FIRST_SLOT];
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->unclaimedNoName, 1);
        const size_t poolHeld = machine::pool::OutstandingCount(DRV_POOL_TAG);
        reader_->InjectFault(sim::UsbCall::Create(), sim::UsbFault::Fail(STATUS_ACCESS_DENIED));
        EXPECT_EQ(app::Open(subscription).error, kAccessDenied);
        EXPECT_EQ(context_->clientTable.clients[DRV_SHARED_FIRST_SLOT], record);
        EXPECT_EQ(record->openCount, 1);
        EXPECT_EQ(record->proximityClient, 0);
        EXPECT_EQ(record->unclaimedNoName, 1);
        EXPECT_TRUE(IsListEmpty(&record->entries));
        EXPECT_EQ(context_->proximity.proximityClientCount, 0);
        EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), poolHeld);
        EXPECT_TRUE(app::Close(noName));
        EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), poolBefore);
    });
}

TEST_F(RequestRoutingTest, TwoRecordsOfOneProcessCloseApart)
{
    for (bool proximityFirst : {true, false})
    {
        InProcess("app", [&] {
            void* ordinary = OpenKind(Handle::Ordinary);
            void* proximity = OpenKind(Handle::Proximity);
            ASSERT_EQ(RecordCount(), 2u);
            PCLIENT_RECORD ordinaryRecord = context_->clientTable.clients[0];
            ASSERT_NE(ordinaryRecord, nullptr);
            void* first = proximityFirst ? proximity : ordinary;
            void* second = proximityFirst ? ordinary : proximity;
            EXPECT_TRUE(app::Close(first));
            ASSERT_EQ(RecordCount(), 1u);
            if (proximityFirst)
            {
                EXPECT_EQ(context_->clientTable.clients[0], ordinaryRecord) << "the ordinary record stays";
                EXPECT_EQ(Send(second, Op::ClientCode), kOk);
            }
            else
            {
                EXPECT_EQ(context_->clientTable.clients[0], nullptr);
                EXPECT_EQ(context_->proximity.proximityClientCount, 1);
                EXPECT_EQ(Send(second, Op::Read), kNotSupported) << "still served as a proximity client";
            }
            EXPECT_TRUE(app::Close(second));
            EXPECT_EQ(RecordCount(), 0u);
            EXPECT_EQ(context_->proximity.proximityClientCount, 0);
        });
    }
}

TEST_F(RequestRoutingTest, EightClientsAtOnceNeverShareTheReader)
{
    constexpr int kClients = 8;
    reader_->ClearRequests();
    std::vector<machine::Process*> processes;
    std::vector<machine::ThreadObject*> threads;
    std::vector<uint32_t> errors(kClients * 2, ~0u);
    for (int i = 0; i < kClients; ++i)
    {
        processes.push_back(machine::CreateProcess("client" + std::to_string(i)));
        threads.push_back(machine::StartThread(processes.back(), "client", [this, i, &errors] {
            void* handle = OpenKind(Handle::Ordinary);
            if (handle == nullptr)
                return;
            // Each switch is several chip transactions and a settle time: a turn that others could enter would
            // show as interleaved transfers of two processes.
            errors[2 * i] = app::Control(handle, IOCTL_RW_SET_RF_FIELD, {1}, 0).error;
            errors[2 * i + 1] = app::Control(handle, IOCTL_RW_SET_RF_FIELD, {0}, 0).error;
            app::Close(handle);
        }));
    }
    for (machine::ThreadObject* thread : threads)
    {
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }
    for (size_t i = 0; i < errors.size(); ++i)
        EXPECT_EQ(errors[i], kOk) << "request " << i;

    // The transfers of one switch request come in one run, with no other client's transfer inside it.
    std::vector<PEPROCESS> runs;
    for (const sim::UsbRequestRecord& r : reader_->Requests())
    {
        if (r.kind != sim::UsbRequestKind::Write && r.kind != sim::UsbRequestKind::Read)
            continue;
        if (runs.empty() || runs.back() != r.process)
            runs.push_back(r.process);
    }
    std::map<PEPROCESS, int> runsOf;
    for (PEPROCESS process : runs)
        ++runsOf[process];
    for (const auto& [process, count] : runsOf)
        EXPECT_LE(count, 2) << "a client's transfers were split by another's";
    for (machine::Process* process : processes)
        machine::TerminateProcess(process);
}

TEST_F(RequestRoutingTest, RemovalFailsWaitingRequestsAndRefusesNewOnes)
{
    // The owner keeps the reader; another host client's write waits for its turn until the device goes.
    void* owner = OpenKind(Handle::Ordinary);
    ASSERT_EQ(app::Control(owner, IOCTL_RW_RESET_CLIENT, {}, 0).error, kOk);
    ASSERT_EQ(app::Control(owner, IOCTL_RW_LOCK_READER, {}, 0).error, kOk);
    uint32_t waitingError = ~0u;
    void* other = nullptr;
    machine::Process* process = machine::CreateProcess("other");
    machine::ThreadObject* waiter = machine::StartThread(process, "other", [&] {
        other = OpenKind(Handle::Ordinary);
        app::Control(other, IOCTL_RW_RESET_CLIENT, {}, 0);
        waitingError = app::Write(other, {0x01}).error;
    });
    machine::Sleep100ns(Ms(500));
    EXPECT_EQ(waitingError, ~0u) << "the write waits while another client owns the reader";

    ASSERT_TRUE(machine::pnp::SurpriseRemove(device_).ok());
    machine::JoinThread(waiter);
    machine::ReleaseThread(waiter);
    EXPECT_EQ(waitingError, kAccessDenied) << "the waiting write is failed as the device goes";
    EXPECT_NE(app::Control(owner, IOCTL_RW_RESET_READER, {}, 0).error, kOk) << "nothing reaches a removed reader";

    machine::TerminateProcess(process);
    EXPECT_TRUE(app::Close(owner));
    const machine::pnp::Report report = machine::pnp::RemoveDevice(device_);
    device_ = nullptr;
    EXPECT_TRUE(report.ok()) << report.Describe();
    EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), 0u) << machine::pool::Describe();
}

TEST_F(RequestRoutingTest, QueuedWriteTimesOutAfterItsClientTimeout)
{
    void* owner = OpenKind(Handle::Ordinary);
    ASSERT_EQ(app::Control(owner, IOCTL_RW_RESET_CLIENT, {}, 0).error, kOk);
    ASSERT_EQ(app::Control(owner, IOCTL_RW_LOCK_READER, {}, 0).error, kOk);
    InProcess("other", [&] {
        void* handle = OpenKind(Handle::Ordinary);
        ASSERT_EQ(app::Control(handle, IOCTL_RW_RESET_CLIENT, {}, 0).error, kOk);
        uint32_t timeout = 1000;
        std::vector<uint8_t> input(4);
        std::memcpy(input.data(), &timeout, 4);
        ASSERT_EQ(app::Control(handle, IOCTL_RW_SET_READ_TIMEOUT, input, 0).error, kOk);
        const int64_t start = machine::Now();
        EXPECT_EQ(app::Write(handle, {0x01}).error, kSemTimeout);
        const int64_t waited = machine::Now() - start;
        EXPECT_GE(waited, Ms(1030));
        EXPECT_LE(waited, Ms(1030 + 100));
        app::Close(handle);
    });
    EXPECT_EQ(app::Control(owner, IOCTL_RW_UNLOCK_READER, {}, 0).error, kOk);
    app::Close(owner);
}

} // namespace

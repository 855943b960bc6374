// The proximity device on a plugged reader, as proximity clients use it: the interface SetupDi finds, handles
// opened by message type (closed at the end when a test stops early), processes of their own, messages handed over
// as the polling thread hands them over, and an RF field in front of the reader for tags and cards.
#pragma once

#include "proximity_test_support.h"
#include "usb_stack_fixture.h"

#include "core/config.h"
#include "core/device_mutex.h"
#include "proximity/nfp.h"

#include "machine/os_config.h"
#include "sim/app/proximity_app.h"
#include "sim/rf/card_field.h"

#include <nfpdev.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>


// Win32 errors as GetLastError gives them.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kAccessDenied = 5; // STATUS_DELETE_PENDING
inline constexpr uint32_t kBadCommand = 22;  // STATUS_INVALID_DEVICE_STATE
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kMoreData = 234;         // STATUS_BUFFER_OVERFLOW
inline constexpr uint32_t kAborted = 995;          // STATUS_CANCELLED
inline constexpr uint32_t kInvalidUserBuffer = 1784; // STATUS_INVALID_BUFFER_SIZE

inline uint32_t ErrorOf(const app::IoctlResult& result)
{
    return result.ok ? kOk : result.error;
}

// A process of its own whose threads run one body at a time; its handles stay open between bodies.
class AppProcess
{
  public:
    explicit AppProcess(const std::string& name) : process_(machine::CreateProcess(name)) {}
    ~AppProcess()
    {
        machine::TerminateProcess(process_);
    }
    void Run(const std::function<void()>& body)
    {
        machine::ThreadObject* thread = machine::StartThread(process_, "app", body);
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }

  private:
    machine::Process* process_;
};

class ProximityStackTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        machine::SetWindowsVersion(10, 0, 19041, 0);
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStart();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        const std::vector<std::u16string> devices = app::nfp::FindDevices();
        ASSERT_EQ(devices.size(), 1u) << "the proximity interface is found by its class";
        path_ = devices[0];
        testProcess_ = machine::CurrentProcess();
    }

    void TearDown() override
    {
        // A test stopped by a failed assertion leaves its handles open: the removal would wait for them for ever
        // while the polling thread, serving the enabled subscriptions, polls on through virtual time.
        for (void* handle : open_)
            app::Close(handle);
        open_.clear();
        UsbStackTest::TearDown();
    }

    // Handles of the test's own process are closed at the end if the test did not get to close them; those of
    // other processes go with their process.
    void* Keep(void* handle)
    {
        if (handle != nullptr && machine::CurrentProcess() == testProcess_)
            open_.push_back(handle);
        return handle;
    }

    void Close(void* handle)
    {
        if (machine::CurrentProcess() == testProcess_)
            std::erase(open_, handle);
        app::Close(handle);
    }

    void* Open(const std::u16string& name)
    {
        const app::OpenResult opened = app::nfp::Open(path_ + u"\\" + name);
        EXPECT_NE(opened.handle, nullptr) << "open failed with " << opened.error;
        return Keep(opened.handle);
    }

    // A message from a peer, handed over on a System thread as the polling thread will.
    void Deliver(const Bytes& message)
    {
        machine::ThreadObject* thread = machine::StartThread(machine::SystemProcess(), "peer", [&] {
            EXPECT_EQ(NFP_DeliverPeerMessage(context_, message.data(), ULONG(message.size())), STATUS_SUCCESS);
        });
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }

    // The entry of the most recently opened handle.
    PNFP_ENTRY LastEntry()
    {
        const LONG id = ReadNoFence(&context_->proximity.nfpEntryCounter);
        DRV_AcquireDeviceMutex(context_);
        PNFP_ENTRY entry = NFP_FindEntryById(context_, id);
        DRV_ReleaseDeviceMutex(context_);
        return entry;
    }

    void ReportTransmitted(LONG id)
    {
        NFP_ENTRY publication{};
        publication.id = id;
        machine::ThreadObject* thread = machine::StartThread(machine::SystemProcess(), "tag", [&] {
            NFP_CompleteTransmitted(context_, &publication, TRUE);
        });
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }

    static Bytes MimeMessage(const Bytes& payload)
    {
        return Record(kMbMe, NDEF_TNF_MEDIA, "a/b", payload);
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    PDEVICE_CONTEXT context_ = nullptr;
    std::u16string path_;
    machine::Process* testProcess_ = nullptr;
    std::vector<void*> open_;
};

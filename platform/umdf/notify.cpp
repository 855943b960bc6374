// cfgmgr32.h: registrations for the custom events of a device, by a handle of it, and their delivery threads.
#include "internal.h"

#include "cfgmgr32.h"

#include "machine/dispatcher.h"
#include "machine/io_manager.h"
#include "machine/machine.h"
#include "machine/scheduler.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

struct HCMNOTIFICATION__
{
    void* device = nullptr; // the PDO the handle's file is open on
    PCM_NOTIFY_CALLBACK callback = nullptr;
    void* context = nullptr;
    machine::ThreadObject* thread = nullptr;
    machine::WaitObject wake{};
    std::deque<std::vector<uint8_t>> queued; // CM_NOTIFY_EVENT_DATA records
    bool stop = false;
};

namespace
{

machine::HostMutex g_lock;
std::set<HCMNOTIFICATION> g_registrations;
// Registrations ended from their own callback: their threads are joined by the next call, or at shutdown.
std::vector<HCMNOTIFICATION> g_retired;
uint64_t g_hookedBoot = 0;

void Deliver(HCMNOTIFICATION registration)
{
    for (;;)
    {
        machine::WaitObject* objects[1] = {&registration->wake};
        machine::WaitForObjects(objects, 1, false, machine::kInfinite, "device notification delivery");
        for (;;)
        {
            std::vector<uint8_t> record;
            {
                std::lock_guard<machine::HostMutex> guard(g_lock);
                if (registration->stop)
                    return;
                if (registration->queued.empty())
                    break;
                record = std::move(registration->queued.front());
                registration->queued.pop_front();
            }
            registration->callback(registration, registration->context, CM_NOTIFY_ACTION_DEVICECUSTOMEVENT,
                                   reinterpret_cast<PCM_NOTIFY_EVENT_DATA>(record.data()), DWORD(record.size()));
        }
    }
}

void Reap()
{
    std::vector<HCMNOTIFICATION> retired;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        auto self = std::find_if(g_retired.begin(), g_retired.end(),
                                 [](HCMNOTIFICATION r) { return r->thread == machine::CurrentThread(); });
        // A delivery thread cannot join itself: it stays for a later call.
        for (auto it = g_retired.begin(); it != g_retired.end(); ++it)
            if (it != self)
                retired.push_back(*it);
        std::erase_if(g_retired, [&](HCMNOTIFICATION r) {
            return std::find(retired.begin(), retired.end(), r) != retired.end();
        });
    }
    for (HCMNOTIFICATION registration : retired)
    {
        machine::JoinThread(registration->thread);
        machine::ReleaseThread(registration->thread);
        delete registration;
    }
}

} // namespace

CONFIGRET CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                   PHCMNOTIFICATION pNotifyContext)
{
    if (pFilter == nullptr || pCallback == nullptr || pNotifyContext == nullptr)
        return CR_INVALID_POINTER;
    if (pFilter->cbSize != sizeof(CM_NOTIFY_FILTER) || pFilter->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE)
        return CR_INVALID_DATA;
    Reap();
    void* file = machine::io::ReferenceFileByHandle(machine::CurrentProcess(), pFilter->u.DeviceHandle.hTarget,
                                                    nullptr);
    if (file == nullptr)
        return CR_INVALID_DATA;
    auto* registration = new HCMNOTIFICATION__;
    registration->device = umdf::detail::DeviceOfFile(file);
    machine::io::ReleaseFile(file);
    registration->callback = pCallback;
    registration->context = pContext;
    machine::InitEvent(&registration->wake, false, false);
    machine::ThreadObject* thread = machine::StartThread(machine::CurrentProcess(), "device notifications",
                                                         [registration] { Deliver(registration); });
    bool firstOfBoot = false;
    {
        // Registered once its thread is known: no event reaches it before.
        std::lock_guard<machine::HostMutex> guard(g_lock);
        registration->thread = thread;
        g_registrations.insert(registration);
        firstOfBoot = g_hookedBoot != machine::BootSerial();
        g_hookedBoot = machine::BootSerial();
    }
    if (firstOfBoot)
        machine::AtShutdown(Reap);
    *pNotifyContext = registration;
    return CR_SUCCESS;
}

CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION NotifyContext)
{
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        if (g_registrations.erase(NotifyContext) == 0)
            return CR_INVALID_DATA;
        NotifyContext->stop = true;
        NotifyContext->queued.clear();
        g_retired.push_back(NotifyContext);
        machine::SetEvent(&NotifyContext->wake);
    }
    Reap();
    return CR_SUCCESS;
}

namespace umdf::detail
{

void PostDeviceEvent(void* pdo, const GUID& eventGuid, const uint8_t* data, uint32_t size)
{
    const size_t header = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceHandle.Data);
    std::vector<uint8_t> record(std::max(header + size, sizeof(CM_NOTIFY_EVENT_DATA)), 0);
    auto* event = reinterpret_cast<PCM_NOTIFY_EVENT_DATA>(record.data());
    event->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    event->u.DeviceHandle.EventGuid = eventGuid;
    event->u.DeviceHandle.NameOffset = -1;
    event->u.DeviceHandle.DataSize = size;
    if (size > 0)
        std::memcpy(record.data() + header, data, size);
    record.resize(header + size);
    // Woken under the lock: an unregistration may free the registration as soon as it is let go.
    std::lock_guard<machine::HostMutex> guard(g_lock);
    for (HCMNOTIFICATION registration : g_registrations)
        if (registration->device == pdo)
        {
            registration->queued.push_back(record);
            machine::SetEvent(&registration->wake);
        }
}

} // namespace umdf::detail

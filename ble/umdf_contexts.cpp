#include "ble/umdf_contexts.h"

#include "ble/driver_trace.h"
#include "ble/time_guard.h"

std::array<uint8_t, kReaderEventSize> ReaderEventData(uint16_t index, uint8_t kind)
{
    return {uint8_t(index), uint8_t(index >> 8), kind};
}

bool UmdfDeviceContext::HasProcess(uint32_t processId)
{
    AcquireSRWLockShared(&registryLock_);
    AutoRelSRW held(&registryLock_, 1);
    return registry_.count(processId) != 0;
}

bool UmdfDeviceContext::AddProcess(uint32_t processId, uint16_t index)
{
    AcquireSRWLockExclusive(&registryLock_);
    AutoRelSRW held(&registryLock_, 0);
    if (!registry_.emplace(processId, index).second)
        return false;
    openFiles_ = uint32_t(registry_.size());
    return true;
}

void UmdfDeviceContext::RemoveProcess(uint32_t processId)
{
    AcquireSRWLockExclusive(&registryLock_);
    AutoRelSRW held(&registryLock_, 0);
    const auto entry = registry_.find(processId);
    if (entry == registry_.end())
        return;
    const uint16_t index = entry->second;
    registry_.erase(entry);
    openFiles_ = uint32_t(registry_.size());
    if (index >= kReaderIndexCount)
        return;
    AcquireSRWLockExclusive(&busyLock_);
    AutoRelSRW busyHeld(&busyLock_, 0);
    if (busy_[index] == 0)
        return;
    for (const auto& [process, other] : registry_)
        if (other == index)
            return;
    busy_[index] = 0;
}

bool UmdfDeviceContext::IsIndexBusy(uint16_t index)
{
    if (index >= kReaderIndexCount)
        return false;
    AcquireSRWLockExclusive(&busyLock_);
    AutoRelSRW held(&busyLock_, 0);
    return busy_[index] != 0;
}

bool UmdfDeviceContext::SetIndexBusy(uint16_t index)
{
    if (index >= kReaderIndexCount)
        return false;
    AcquireSRWLockExclusive(&busyLock_);
    AutoRelSRW held(&busyLock_, 0);
    busy_[index] = 1;
    return true;
}

UmdfDeviceContext* DeviceContextOf(IWDFDevice* device)
{
    void* context = nullptr;
    if (device == nullptr || FAILED(device->RetrieveContext(&context)))
        return nullptr;
    return static_cast<UmdfDeviceContext*>(context);
}

UmdfFileContext::UmdfFileContext(uint32_t processId, uint16_t index, IWDFDevice* device)
    : processId_(processId), index_(index), device_(device)
{
    if (device_ != nullptr)
        device_->AddRef();
}

UmdfFileContext::~UmdfFileContext()
{
    api_.reset();
    if (device_ != nullptr)
        device_->Release();
}

bool UmdfFileContext::PostReaderEvent(uint32_t kind)
{
    if (kind > kReaderEventDeviceGone)
    {
        BLE_TRACE("reader event of unknown kind %u not posted", kind);
        return false;
    }
    if (device_ == nullptr)
        return false;
    std::array<uint8_t, kReaderEventSize> data = ReaderEventData(index_, uint8_t(kind));
    const HRESULT result = device_->PostEvent(GUID_BLE_READER_EVENT, WdfEventBroadcast, data.data(), kReaderEventSize);
    if (FAILED(result))
    {
        BLE_TRACE("reader event of reader %u not posted: %08X", index_, unsigned(result));
        return false;
    }
    return true;
}

bool UmdfFileContext::OnPnpEvent(bool available)
{
    return PostReaderEvent(available ? kReaderEventAvailable : kReaderEventUnavailable);
}

void UmdfFileContext::OnDeviceError()
{
    UmdfDeviceContext* context = DeviceContext();
    if (context == nullptr || !context->SetIndexBusy(index_))
        BLE_TRACE("lost reader %u not marked busy", index_);
}

uint32_t UmdfFileContext::GetTimeoutScale()
{
    UmdfDeviceContext* context = DeviceContext();
    return context != nullptr ? context->OpenFileCount() : 0;
}

UmdfFileContext* FileContextOf(IWDFFile* file)
{
    void* context = nullptr;
    if (file == nullptr || FAILED(file->RetrieveContext(&context)))
        return nullptr;
    return static_cast<UmdfFileContext*>(context);
}

#include "sim/app/proximity_app.h"

#include <nfpdev.h>
#include <windows.h>

#include <cstring>

namespace app::nfp
{
OpenResult Open(const std::u16string& path)
{
    OpenResult result;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        result.error = GetLastError();
    else
        result.handle = handle;
    return result;
}

InterfaceId InterfaceClass()
{
    InterfaceId id{GUID_DEVINTERFACE_NFP.Data1, GUID_DEVINTERFACE_NFP.Data2, GUID_DEVINTERFACE_NFP.Data3, {}};
    std::memcpy(id.data4, GUID_DEVINTERFACE_NFP.Data4, sizeof id.data4);
    return id;
}

std::vector<std::u16string> FindDevices()
{
    return FindInterfaces(InterfaceClass());
}

OpenResult OpenPublication(const std::u16string& device, const std::u16string& messageType)
{
    return Open(device + u"\\Pubs\\" + messageType);
}

OpenResult OpenSubscription(const std::u16string& device, const std::u16string& messageType)
{
    return Open(device + u"\\Subs\\" + messageType);
}

OpenResult OpenDevice(const std::u16string& device)
{
    return Open(device);
}

struct PendingCall::Overlapped
{
    OVERLAPPED overlapped{};
};

PendingCall::PendingCall(void* handle, uint32_t code, uint32_t outputSize)
    : handle_(handle), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), output_(outputSize),
      overlapped_(new Overlapped)
{
    overlapped_->overlapped.hEvent = event_;
    DeviceIoControl(static_cast<HANDLE>(handle_), code, nullptr, 0, output_.empty() ? nullptr : output_.data(),
                    outputSize, nullptr, &overlapped_->overlapped);
}

PendingCall::~PendingCall()
{
    // The request owns the buffers until it completes.
    if (!Completed())
    {
        Cancel();
        Wait(INFINITE);
    }
    CloseHandle(static_cast<HANDLE>(event_));
    delete overlapped_;
}

bool PendingCall::Wait(uint32_t timeoutMs)
{
    if (Completed())
        return true;
    WaitForSingleObject(static_cast<HANDLE>(event_), timeoutMs);
    return Completed();
}

bool PendingCall::Cancel()
{
    return CancelIoEx(static_cast<HANDLE>(handle_), &overlapped_->overlapped) != FALSE;
}

bool PendingCall::Completed() const
{
    return NTSTATUS(ULONG(__atomic_load_n(&overlapped_->overlapped.Internal, __ATOMIC_SEQ_CST))) != STATUS_PENDING;
}

IoctlResult PendingCall::Result() const
{
    IoctlResult result;
    DWORD returned = 0;
    result.ok = GetOverlappedResult(static_cast<HANDLE>(handle_), &overlapped_->overlapped, &returned, FALSE) != FALSE;
    if (!result.ok)
        result.error = GetLastError();
    // A message too large still returns the size it needs.
    if (result.ok || result.error == ERROR_MORE_DATA)
        result.output.assign(output_.begin(), output_.begin() + std::min<size_t>(returned, output_.size()));
    return result;
}

IoctlResult Call(void* handle, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize)
{
    IoctlResult result;
    std::vector<uint8_t> in = input;
    result.output.resize(outputSize);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    BOOL done = DeviceIoControl(static_cast<HANDLE>(handle), code, in.empty() ? nullptr : in.data(),
                                static_cast<DWORD>(in.size()), result.output.empty() ? nullptr : result.output.data(),
                                outputSize, &returned, &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING)
        done = GetOverlappedResult(static_cast<HANDLE>(handle), &overlapped, &returned, TRUE);
    result.ok = done != FALSE;
    if (!result.ok)
        result.error = GetLastError();
    result.output.resize(result.ok || result.error == ERROR_MORE_DATA ? returned : 0);
    CloseHandle(overlapped.hEvent);
    return result;
}

IoctlResult SetPayload(void* handle, const std::vector<uint8_t>& payload)
{
    return Call(handle, IOCTL_NFP_SET_PAYLOAD, payload);
}

IoctlResult Enable(void* handle)
{
    return Call(handle, IOCTL_NFP_ENABLE);
}

IoctlResult Disable(void* handle)
{
    return Call(handle, IOCTL_NFP_DISABLE);
}

Message NextMessage(void* handle, uint32_t outputSize, uint32_t timeoutMs)
{
    PendingCall call(handle, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, outputSize);
    return AwaitMessage(call, timeoutMs);
}

Message AwaitMessage(PendingCall& call, uint32_t timeoutMs)
{
    Message message;
    if (!call.Wait(timeoutMs))
    {
        call.Cancel();
        call.Wait(INFINITE);
        message.timedOut = true;
    }
    const IoctlResult result = call.Result();
    message.ok = result.ok;
    message.error = result.error;
    message.returned = static_cast<uint32_t>(result.output.size());
    if (result.output.size() >= 4)
    {
        std::memcpy(&message.word, result.output.data(), 4);
        message.message.assign(result.output.begin() + 4, result.output.end());
    }
    // A cancelled wait that lost the race to a message keeps the message.
    if (message.ok)
        message.timedOut = false;
    return message;
}

IoctlResult NextTransmission(void* handle, uint32_t timeoutMs, bool* timedOut)
{
    PendingCall call(handle, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, 0);
    return AwaitTransmission(call, timeoutMs, timedOut);
}

IoctlResult AwaitTransmission(PendingCall& call, uint32_t timeoutMs, bool* timedOut)
{
    const bool came = call.Wait(timeoutMs);
    if (!came)
    {
        call.Cancel();
        call.Wait(INFINITE);
    }
    const IoctlResult result = call.Result();
    if (timedOut != nullptr)
        *timedOut = !came && !result.ok;
    return result;
}

std::vector<uint8_t> Utf16Bytes(const std::u16string& text)
{
    std::vector<uint8_t> bytes;
    for (const char16_t c : text)
    {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

} // namespace app::nfp

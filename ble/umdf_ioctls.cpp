#include "ble/umdf_ioctls.h"

#include "ble/com_object.h"
#include "ble/driver_trace.h"

#include "common/ioctl_codes.h"

#include <cstring>
#include <vector>

namespace
{

HRESULT BufferOf(IWDFMemory* memory, uint8_t** data, size_t* size)
{
    if (memory == nullptr)
        return E_POINTER;
    SIZE_T bytes = 0;
    *data = static_cast<uint8_t*>(memory->GetDataBuffer(&bytes));
    *size = bytes;
    return *data != nullptr ? S_OK : E_POINTER;
}

uint32_t Le32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

uint16_t Le16(const uint8_t* bytes)
{
    return uint16_t(bytes[0] | bytes[1] << 8);
}

HRESULT Reader(bool done)
{
    return done ? S_OK : kHrReaderFailed;
}

// A request's data buffer with the memory object that keeps it.
struct Buffer
{
    ComRef<IWDFMemory> memory;
    uint8_t* data = nullptr;
    size_t size = 0;
};

// The context of one handler call.
struct Call
{
    IWDFIoRequest* request;
    UmdfFileContext& file;
    size_t inputSize;
    size_t outputSize;
    size_t* outputCount;

    ReaderApi& Api() const { return *file.Api(); }
    RwErrorNumber* Error() const { return file.LastError(); }
    HRESULT Input(Buffer& buffer) const { return RequestInput(request, buffer.memory.Out(), &buffer.data, &buffer.size); }
    HRESULT Output(Buffer& buffer) const
    {
        return RequestOutput(request, buffer.memory.Out(), &buffer.data, &buffer.size);
    }
};

using Handler = HRESULT (*)(const Call& call);

HRESULT SetTimeout(const Call& call, int which)
{
    if (call.inputSize < kTimeoutInputSize)
        return kHrBadArguments;
    Buffer input;
    if (const HRESULT result = call.Input(input); FAILED(result))
        return result;
    if (input.size < kTimeoutInputSize)
        return kHrBadArguments;
    const uint32_t value = Le32(input.data);
    call.Api().SetTimeouts(which == 0 ? &value : nullptr, which == 1 ? &value : nullptr, which == 2 ? &value : nullptr);
    return S_OK;
}

HRESULT HandleSetExchangeTimeout(const Call& call)
{
    return SetTimeout(call, 0);
}

HRESULT HandleSetRfTimeout(const Call& call)
{
    return SetTimeout(call, 1);
}

HRESULT HandleSetReadTimeout(const Call& call)
{
    return SetTimeout(call, 2);
}

HRESULT HandleGetLastError(const Call& call)
{
    if (call.outputSize < kLastErrorOutputSize)
        return kHrBadArguments;
    Buffer output;
    if (const HRESULT result = call.Output(output); FAILED(result))
        return result;
    const RwErrorNumber value = *call.Error();
    for (size_t i = 0; i < kLastErrorOutputSize; ++i)
        output.data[i] = uint8_t(value >> (8 * i));
    *call.outputCount = kLastErrorOutputSize;
    return S_OK;
}

HRESULT HandleLockReader(const Call& call)
{
    return Reader(call.Api().LockReader(call.Error()));
}

HRESULT HandleUnlockReader(const Call& call)
{
    return Reader(call.Api().UnlockReader(call.Error()));
}

HRESULT HandleResetClient(const Call& call)
{
    if (call.outputSize != 0 && call.outputSize != kResetClientInfoSize)
        return kHrBadArguments;
    if (call.outputSize == 0)
        return Reader(call.Api().InitializeReader(nullptr, call.Error()));
    Buffer output;
    if (const HRESULT result = call.Output(output); FAILED(result))
        return result;
    if (!call.Api().InitializeReader(output.data, call.Error()))
        return kHrReaderFailed;
    *call.outputCount = kResetClientInfoSize;
    return S_OK;
}

HRESULT HandleQueryReaderInfo(const Call& call)
{
    if (call.inputSize < kReaderInfoRequestSize)
        return kHrBadArguments;
    Buffer input;
    if (const HRESULT result = call.Input(input); FAILED(result))
        return result;
    const uint16_t offset = Le16(input.data);
    const uint8_t length = input.data[2];
    if (call.outputSize < length)
        return kHrBadArguments;
    // Nothing asked for: no output buffer is needed, and the emulator decides on the request.
    uint8_t nothing = 0;
    Buffer output;
    output.data = &nothing;
    if (length > 0)
        if (const HRESULT result = call.Output(output); FAILED(result))
            return result;
    if (!call.Api().QueryReaderInfo(offset, length, output.data, call.Error()))
        return kHrReaderFailed;
    *call.outputCount = length;
    return S_OK;
}

HRESULT HandleResetSession(const Call& call)
{
    return Reader(call.Api().ResetReader(call.Error()));
}

HRESULT HandleResync(const Call& call)
{
    return Reader(call.Api().Resynchronize(call.Error()));
}

HRESULT HandleStartPnpNotify(const Call& call)
{
    if (!call.Api().SetPnpDelegate(&call.file, call.Error()))
        return kHrReaderFailed;
    return Reader(call.Api().StartPnpNotify(call.Error()));
}

HRESULT HandleStopPnpNotify(const Call& call)
{
    return Reader(call.Api().StopPnpNotify(call.Error()));
}

// The parallel lists of a link-parameter request.
struct LinkLists
{
    std::vector<uint16_t> ids;
    std::vector<uint8_t> sizes;
    std::vector<uint8_t*> values;
    void Add(const uint8_t* header, uint8_t* value)
    {
        ids.push_back(Le16(header));
        sizes.push_back(header[2]);
        values.push_back(value);
    }
};

HRESULT HandleSetLinkParameters(const Call& call)
{
    if (call.inputSize < 1)
        return kHrBadArguments;
    Buffer input;
    if (const HRESULT result = call.Input(input); FAILED(result))
        return result;
    const uint8_t count = input.data[0];
    if (count == 0)
        return S_OK;
    if (call.outputSize < count)
        return kHrBadArguments;
    LinkLists lists;
    for (size_t at = 1, i = 0; i < count; ++i)
    {
        if (input.size < at + kLinkEntryHeaderSize ||
            input.size - (at + kLinkEntryHeaderSize) < input.data[at + 2])
            return kHrBadArguments;
        lists.Add(input.data + at, input.data + at + kLinkEntryHeaderSize);
        at += kLinkEntryHeaderSize + input.data[at + 2];
    }
    Buffer output;
    if (const HRESULT result = call.Output(output); FAILED(result))
        return result;
    if (!call.Api().SetLinkParameters(count, lists.ids.data(), lists.sizes.data(), lists.values.data(), output.data,
                                      call.Error()))
        return kHrReaderFailed;
    *call.outputCount = count;
    return S_OK;
}

HRESULT HandleGetLinkParameters(const Call& call)
{
    if (call.inputSize < 1)
        return kHrBadArguments;
    Buffer input;
    if (const HRESULT result = call.Input(input); FAILED(result))
        return result;
    const uint8_t count = input.data[0];
    if (count == 0)
        return S_OK;
    if (call.outputSize < count || input.size < kLinkEntryHeaderSize * count + 1)
        return kHrBadArguments;
    size_t total = count;
    for (size_t i = 0; i < count; ++i)
        total += input.data[1 + kLinkEntryHeaderSize * i + 2];
    if (call.outputSize < total)
        return kHrBadArguments;
    Buffer output;
    if (const HRESULT result = call.Output(output); FAILED(result))
        return result;
    LinkLists lists;
    for (size_t i = 0, area = count; i < count; ++i)
    {
        const uint8_t* entry = input.data + 1 + kLinkEntryHeaderSize * i;
        lists.Add(entry, output.data + area);
        area += entry[2];
    }
    if (!call.Api().GetLinkParameters(count, lists.ids.data(), lists.sizes.data(), lists.values.data(), output.data,
                                      call.Error()))
        return kHrReaderFailed;
    *call.outputCount = total;
    return S_OK;
}

HRESULT HandleMaintenanceCommand(const Call& call)
{
    if (call.inputSize < kMaintenanceInputSize)
        return kHrBadArguments;
    Buffer input;
    if (const HRESULT result = call.Input(input); FAILED(result))
        return result;
    if (input.size < kMaintenanceInputSize)
        return kHrBadArguments;
    const uint8_t* bytes = input.data;
    return Reader(call.Api().RunMaintenanceCommand(Le16(bytes), Le16(bytes + 2), bytes + 4, call.Error()));
}

struct HandlerEntry
{
    uint32_t code;
    Handler handler;
};

constexpr HandlerEntry kHandlers[] = {
    {IOCTL_RW_SET_EXCHANGE_TIMEOUT, HandleSetExchangeTimeout},
    {IOCTL_RW_SET_RF_TIMEOUT, HandleSetRfTimeout},
    {IOCTL_RW_SET_READ_TIMEOUT, HandleSetReadTimeout},
    {IOCTL_RW_GET_LAST_ERROR, HandleGetLastError},
    {IOCTL_RW_LOCK_READER, HandleLockReader},
    {IOCTL_RW_UNLOCK_READER, HandleUnlockReader},
    {IOCTL_RW_RESET_CLIENT, HandleResetClient},
    {IOCTL_RW_QUERY_READER_INFO, HandleQueryReaderInfo},
    {IOCTL_RW_RESET_SESSION, HandleResetSession},
    {IOCTL_RW_RESYNC, HandleResync},
    {IOCTL_RW_START_PNP_NOTIFY, HandleStartPnpNotify},
    {IOCTL_RW_STOP_PNP_NOTIFY, HandleStopPnpNotify},
    {IOCTL_RW_SET_LINK_PARAMETERS, HandleSetLinkParameters},
    {IOCTL_RW_GET_LINK_PARAMETERS, HandleGetLinkParameters},
    {IOCTL_RW_MAINTENANCE_COMMAND_BLE, HandleMaintenanceCommand},
};

} // namespace

HRESULT RequestInput(IWDFIoRequest* request, IWDFMemory** memory, uint8_t** data, size_t* size)
{
    request->GetInputMemory(memory);
    return BufferOf(*memory, data, size);
}

HRESULT RequestOutput(IWDFIoRequest* request, IWDFMemory** memory, uint8_t** data, size_t* size)
{
    request->GetOutputMemory(memory);
    return BufferOf(*memory, data, size);
}

HRESULT DispatchIoControl(IWDFIoRequest* request, UmdfFileContext& file, uint32_t code, size_t inputSize,
                          size_t outputSize, size_t* outputCount)
{
    *outputCount = 0;
    for (const HandlerEntry& entry : kHandlers)
        if (entry.code == code)
            return entry.handler(Call{request, file, inputSize, outputSize, outputCount});
    return kHrNotImplemented;
}

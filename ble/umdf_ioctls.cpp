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
    RwErrorNumber* error;
    size_t inputSize;
    size_t outputSize;
    size_t* outputCount;

    ReaderApi& Api() const { return *file.Api(); }
    RwErrorNumber* Error() const { return error; }
    // The input buffer, given and mapped with at least `least` bytes.
    HRESULT Input(Buffer& buffer, size_t least) const
    {
        if (inputSize < least)
            return kHrBadArguments;
        if (const HRESULT result = RequestInput(request, buffer.memory.Out(), &buffer.data, &buffer.size);
            FAILED(result))
            return result;
        return buffer.size < least ? kHrBadArguments : S_OK;
    }
    HRESULT Output(Buffer& buffer) const
    {
        return RequestOutput(request, buffer.memory.Out(), &buffer.data, &buffer.size);
    }
};

using Handler = HRESULT (*)(const Call& call);

// Which: 0 the exchange time-out, 1 the RF time-out, 2 the read time-out.
template <int which> HRESULT HandleSetTimeout(const Call& call)
{
    Buffer input;
    if (const HRESULT result = call.Input(input, kTimeoutInputSize); FAILED(result))
        return result;
    const uint32_t value = Le32(input.data);
    call.Api().SetTimeouts(which == 0 ? &value : nullptr, which == 1 ? &value : nullptr, which == 2 ? &value : nullptr);
    return S_OK;
}

// A reader call's outcome: on success the output holds `count` bytes.
HRESULT Answered(const Call& call, bool done, size_t count)
{
    if (!done)
        return kHrReaderFailed;
    *call.outputCount = count;
    return S_OK;
}

// A reader call that takes nothing but the error number.
template <bool (ReaderApi::*call)(RwErrorNumber*)> HRESULT HandleReaderCall(const Call& request)
{
    return Reader((request.Api().*call)(request.Error()));
}

HRESULT HandleGetLastError(const Call& call)
{
    if (call.outputSize < kLastErrorOutputSize)
        return kHrBadArguments;
    Buffer output;
    if (const HRESULT result = call.Output(output); FAILED(result))
        return result;
    const RwErrorNumber value = call.file.LastError().Load();
    for (size_t i = 0; i < kLastErrorOutputSize; ++i)
        output.data[i] = uint8_t(value >> (8 * i));
    *call.outputCount = kLastErrorOutputSize;
    return S_OK;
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
    return Answered(call, call.Api().InitializeReader(output.data, call.Error()), kResetClientInfoSize);
}

HRESULT HandleQueryReaderInfo(const Call& call)
{
    Buffer input;
    if (const HRESULT result = call.Input(input, kReaderInfoRequestSize); FAILED(result))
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
    return Answered(call, call.Api().QueryReaderInfo(offset, length, output.data, call.Error()), length);
}

HRESULT HandleStartPnpNotify(const Call& call)
{
    if (!call.Api().SetPnpDelegate(&call.file, call.Error()))
        return kHrReaderFailed;
    return Reader(call.Api().StartPnpNotify(call.Error()));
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

// A set carries each entry's value behind its header: the lists point into the input, walked within its size; the
// answer is a status byte per entry.
struct SetLinks
{
    static constexpr auto kMethod = &ReaderApi::SetLinkParameters;
    static HRESULT Prepare(const Call&, const Buffer& input, uint8_t count, LinkLists& lists, size_t* answered)
    {
        for (size_t at = 1, i = 0; i < count; ++i)
        {
            if (input.size < at + kLinkEntryHeaderSize ||
                input.size - (at + kLinkEntryHeaderSize) < input.data[at + 2])
                return kHrBadArguments;
            lists.Add(input.data + at, input.data + at + kLinkEntryHeaderSize);
            at += kLinkEntryHeaderSize + input.data[at + 2];
        }
        *answered = count;
        return S_OK;
    }
    static void Place(const Buffer&, uint8_t, uint8_t*, LinkLists&) {}
};

// A get gives each entry's value behind the status bytes, in the output.
struct GetLinks
{
    static constexpr auto kMethod = &ReaderApi::GetLinkParameters;
    static HRESULT Prepare(const Call& call, const Buffer& input, uint8_t count, LinkLists&, size_t* answered)
    {
        if (input.size < kLinkEntryHeaderSize * count + 1)
            return kHrBadArguments;
        size_t total = count;
        for (size_t i = 0; i < count; ++i)
            total += input.data[1 + kLinkEntryHeaderSize * i + 2];
        if (call.outputSize < total)
            return kHrBadArguments;
        *answered = total;
        return S_OK;
    }
    static void Place(const Buffer& input, uint8_t count, uint8_t* output, LinkLists& lists)
    {
        for (size_t i = 0, area = count; i < count; ++i)
        {
            const uint8_t* entry = input.data + 1 + kLinkEntryHeaderSize * i;
            lists.Add(entry, output + area);
            area += entry[2];
        }
    }
};

// Both link-parameter requests: a count and the entries (id, size and, for a set, the value) in; nothing to do for
// none; a status byte per entry, at the least, out.
template <typename Links> HRESULT HandleLinkParameters(const Call& call)
{
    Buffer input;
    if (const HRESULT result = call.Input(input, 1); FAILED(result))
        return result;
    const uint8_t count = input.data[0];
    if (count == 0)
        return S_OK;
    if (call.outputSize < count)
        return kHrBadArguments;
    LinkLists lists;
    size_t answered = 0;
    if (const HRESULT result = Links::Prepare(call, input, count, lists, &answered); FAILED(result))
        return result;
    Buffer output;
    if (const HRESULT result = call.Output(output); FAILED(result))
        return result;
    Links::Place(input, count, output.data, lists);
    return Answered(call,
                    (call.Api().*Links::kMethod)(count, lists.ids.data(), lists.sizes.data(), lists.values.data(),
                                                 output.data, call.Error()),
                    answered);
}

HRESULT HandleMaintenanceCommand(const Call& call)
{
    Buffer input;
    if (const HRESULT result = call.Input(input, kMaintenanceInputSize); FAILED(result))
        return result;
    const uint8_t* bytes = input.data;
    return Reader(call.Api().RunMaintenanceCommand(Le16(bytes), Le16(bytes + 2), bytes + 4, call.Error()));
}

struct HandlerEntry
{
    uint32_t code;
    Handler handler;
};

constexpr HandlerEntry kHandlers[] = {
    {IOCTL_RW_SET_EXCHANGE_TIMEOUT, HandleSetTimeout<0>},
    {IOCTL_RW_SET_RF_TIMEOUT, HandleSetTimeout<1>},
    {IOCTL_RW_SET_READ_TIMEOUT, HandleSetTimeout<2>},
    {IOCTL_RW_GET_LAST_ERROR, HandleGetLastError},
    {IOCTL_RW_LOCK_READER, HandleReaderCall<&ReaderApi::LockReader>},
    {IOCTL_RW_UNLOCK_READER, HandleReaderCall<&ReaderApi::UnlockReader>},
    {IOCTL_RW_RESET_CLIENT, HandleResetClient},
    {IOCTL_RW_QUERY_READER_INFO, HandleQueryReaderInfo},
    {IOCTL_RW_RESET_SESSION, HandleReaderCall<&ReaderApi::ResetReader>},
    {IOCTL_RW_RESYNC, HandleReaderCall<&ReaderApi::Resynchronize>},
    {IOCTL_RW_START_PNP_NOTIFY, HandleStartPnpNotify},
    {IOCTL_RW_STOP_PNP_NOTIFY, HandleReaderCall<&ReaderApi::StopPnpNotify>},
    {IOCTL_RW_SET_LINK_PARAMETERS, HandleLinkParameters<SetLinks>},
    {IOCTL_RW_GET_LINK_PARAMETERS, HandleLinkParameters<GetLinks>},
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
            return file.LastError().Report([&](RwErrorNumber* error) {
                return entry.handler(Call{request, file, error, inputSize, outputSize, outputCount});
            });
    return kHrNotImplemented;
}

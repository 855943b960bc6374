#include "ble/reader_api.h"

#include "ble/discovery.h"

#include <array>
#include <exception>

namespace
{

// The scratch error number of calls whose failure changes nothing.
struct Scratch
{
    RwErrorNumber value = 0;
};

} // namespace

ReaderApi::ReaderApi(RwErrorNumber* error)
{
    try
    {
        reader_ = std::make_unique<Tolvar>();
        emulator_ = std::make_unique<TolvarRwEmulator>(reader_.get(), reader_.get());
        IRwEmulator* base = emulator_.get();
        extension_ = dynamic_cast<IRwEmulatorTolvarExt*>(base);
        eventSource_ = dynamic_cast<IPnpEmulator<PnpEmuSetArg>*>(base);
    }
    catch (const std::exception&)
    {
        if (error != nullptr)
            *error = RwErrException;
        emulator_.reset();
        reader_.reset();
        extension_ = nullptr;
        eventSource_ = nullptr;
    }
}

ReaderApi::~ReaderApi()
{
    if (Empty())
        return;
    Scratch scratch;
    try
    {
        eventSource_->StopPnpNotify(scratch.value);
    }
    catch (const std::exception&)
    {
    }
    try
    {
        emulator_->Close(scratch.value);
    }
    catch (const std::exception&)
    {
    }
    // Whatever the calls threw, the emulator goes before the reader it works on.
    emulator_.reset();
    reader_.reset();
}

template <typename Call> bool ReaderApi::Guarded(RwErrorNumber* error, Call call)
{
    RwErrorNumber scratch = 0;
    RwErrorNumber& slot = error != nullptr ? *error : scratch;
    if (Empty())
    {
        slot = RwErrNotUsable;
        return false;
    }
    try
    {
        return call(slot);
    }
    catch (const std::exception&)
    {
        slot = RwErrException;
        return false;
    }
}

bool ReaderApi::Open(uint16_t index, bool exclusive, RwErrorNumber* error, IDeviceDelegate* delegate)
{
    return Guarded(error, [&](RwErrorNumber& slot) {
        return emulator_->Open(&index, readTimeout_, exchangeTimeout_, rfTimeout_, exclusive, delegate, slot);
    });
}

bool ReaderApi::Close(RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) { return emulator_->Close(slot); });
}

bool ReaderApi::Resynchronize(RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) { return emulator_->Resynchronize(slot); });
}

bool ReaderApi::SendFrame(const uint8_t* frame, uint32_t length, RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) {
        return emulator_->SendFrame(frame, length, exchangeTimeout_, readTimeout_, rfTimeout_, slot);
    });
}

bool ReaderApi::ReceiveFrame(uint8_t* buffer, uint32_t* length, RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) {
        return emulator_->ReceiveFrame(buffer, *length, readTimeout_, exchangeTimeout_, slot);
    });
}

bool ReaderApi::LockReader(RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) { return emulator_->LockReader(readTimeout_, slot); });
}

bool ReaderApi::UnlockReader(RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) { return emulator_->UnlockReader(slot); });
}

bool ReaderApi::QueryReaderInfo(uint16_t offset, uint8_t length, uint8_t* buffer, RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) {
        return emulator_->QueryReaderInfo(offset, length, buffer, exchangeTimeout_, slot);
    });
}

bool ReaderApi::ResetReader(RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) { return emulator_->ResetReader(slot); });
}

bool ReaderApi::SetPnpDelegate(IPnpDeviceDelegate* delegate, RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) { return eventSource_->SetPnpDelegate(delegate, slot); });
}

bool ReaderApi::StartPnpNotify(RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) { return eventSource_->StartPnpNotify(slot); });
}

bool ReaderApi::StopPnpNotify(RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) { return eventSource_->StopPnpNotify(slot); });
}

bool ReaderApi::InitializeReader(uint8_t* info, RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) {
        return extension_->InitializeReader(readTimeout_, exchangeTimeout_, rfTimeout_, info, slot);
    });
}

bool ReaderApi::RunMaintenanceCommand(uint16_t first, uint16_t second, const uint8_t* block128, RwErrorNumber* error)
{
    return Guarded(error, [&](RwErrorNumber& slot) {
        return extension_->RunMaintenanceCommand(block128, first, second, exchangeTimeout_, slot);
    });
}

bool ReaderApi::SetTimeouts(const uint32_t* exchange, const uint32_t* rf, const uint32_t* read)
{
    if (exchange != nullptr)
        exchangeTimeout_ = *exchange;
    if (rf != nullptr)
        rfTimeout_ = *rf;
    if (read != nullptr)
        readTimeout_ = *read;
    return true;
}

namespace
{

bool ListsUsable(uint8_t count, const uint16_t* ids, const uint8_t* sizes, uint8_t* const* values,
                 const uint8_t* results)
{
    if (count == 0 || ids == nullptr || sizes == nullptr || values == nullptr || results == nullptr)
        return false;
    for (uint8_t i = 0; i < count; ++i)
        if (values[i] == nullptr)
            return false;
    return true;
}

// The entry of each of the ids 0 .. slots-1 that the list gives first with a value of the right size; every entry
// gets "not applied" until it is.
template <size_t Slots>
std::array<int, Slots> TakeEntries(uint8_t count, const uint16_t* ids, const uint8_t* sizes, uint8_t* results,
                                   const std::array<uint16_t, Slots>& slotIds)
{
    std::array<int, Slots> source;
    source.fill(-1);
    for (uint8_t i = 0; i < count; ++i)
    {
        results[i] = ReaderApi::kEntryNotApplied;
        if (sizes[i] != ReaderApi::kLinkValueSize)
            continue;
        for (size_t slot = 0; slot < Slots; ++slot)
            if (slotIds[slot] == ids[i] && source[slot] < 0)
            {
                source[slot] = i;
                break;
            }
    }
    return source;
}

template <size_t Slots> bool AnyTaken(const std::array<int, Slots>& source)
{
    for (int entry : source)
        if (entry >= 0)
            return true;
    return false;
}

} // namespace

bool ReaderApi::SetLinkParameters(uint8_t count, const uint16_t* ids, const uint8_t* sizes, uint8_t* const* values,
                                  uint8_t* results, RwErrorNumber* error)
{
    if (!ListsUsable(count, ids, sizes, values, results))
    {
        if (error != nullptr)
            *error = RwErrBadArgument;
        return false;
    }
    const std::array<int, kSettableIds> source = TakeEntries(count, ids, sizes, results, std::array<uint16_t, 4>{0, 1, 2, 3});
    if (!AnyTaken(source))
        return true;
    std::array<uint16_t, 4> parameters;
    for (size_t slot = 0; slot < parameters.size(); ++slot)
    {
        parameters[slot] = 0xFFFF;
        if (source[slot] >= 0)
        {
            const uint8_t* value = values[source[slot]];
            parameters[slot] = uint16_t(value[0] | (value[1] << 8));
        }
    }
    const bool done = Guarded(error, [&](RwErrorNumber& slot) {
        return extension_->SetLinkParameters(parameters, exchangeTimeout_, slot);
    });
    for (int entry : source)
        if (entry >= 0)
            results[entry] = done ? kEntryApplied : kEntryNotApplied;
    return done;
}

bool ReaderApi::GetLinkParameters(uint8_t count, const uint16_t* ids, const uint8_t* sizes, uint8_t* const* values,
                                  uint8_t* results, RwErrorNumber* error)
{
    if (!ListsUsable(count, ids, sizes, values, results))
    {
        if (error != nullptr)
            *error = RwErrBadArgument;
        return false;
    }
    const std::array<uint16_t, 3> readable = {kReadableIds[0], kReadableIds[1], kReadableIds[2]};
    const std::array<int, 3> source = TakeEntries(count, ids, sizes, results, readable);
    if (!AnyTaken(source))
        return true;
    std::array<uint16_t, 3> read{};
    if (!Guarded(error, [&](RwErrorNumber& slot) { return extension_->GetLinkParameters(read, exchangeTimeout_, slot); }))
        return false;
    // Every entry of the right size that repeats a taken id gets the value as well.
    for (uint8_t i = 0; i < count; ++i)
        for (size_t slot = 0; slot < readable.size(); ++slot)
            if (source[slot] >= 0 && ids[i] == readable[slot] && sizes[i] == kLinkValueSize)
            {
                values[i][0] = uint8_t(read[slot]);
                values[i][1] = uint8_t(read[slot] >> 8);
                results[i] = kEntryApplied;
            }
    return true;
}

void ReaderApi::RescanReaders()
{
    try
    {
        ::RescanReaders();
    }
    catch (const std::exception&)
    {
    }
}

// The Bluetooth LE GATT functions over the machine's Bluetooth LE stack, and the handles to service interfaces.
#include "bluetoothleapis.h"

#include "um_internal.h"

#include "machine/bluetooth.h"
#include "machine/bugcheck.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace bt = machine::bluetooth;

namespace
{

// The body of a service handle's object. It owns the session: OpenBluetoothService puts it in, and
// DestroyServiceFile closes it with the object.
struct ServiceFile
{
    bt::ServiceSession* session;
};

// Ends the body by an explicit destructor call, because the storage belongs to the object and is
// not freed here. The session has to be closed first, while the body still holds its pointer.
void DestroyServiceFile(void* body)
{
    auto* file = static_cast<ServiceFile*>(body);
    bt::CloseService(file->session);
    file->~ServiceFile();
}

// The address of this object is what marks a handle as a service handle: ReferenceService compares
// pointers, not the name.
const machine::ObjectType kServiceFileType{"BluetoothLeService", DestroyServiceFile};

// One BluetoothGATTRegisterEvent: a stack registration per characteristic.
struct EventRegistration
{
    // Filled one by one while registering. On a failure halfway it holds just those already made,
    // which is the list to undo.
    std::vector<bt::Registration*> registrations;
    PFNBLUETOOTH_GATT_EVENT_CALLBACK callback;
    PVOID context;
};

// Guards g_events, the registrations that callers hold as event handles. An entry goes in once all
// its characteristics are registered and comes out before it is deleted, so membership alone tells
// whether a handle is still good.
machine::HostMutex g_eventsLock;
std::set<EventRegistration*> g_events;

// The flag bits the GATT calls accept; a bit outside this mask is answered with E_INVALIDARG.
// BluetoothGATTRegisterEvent is stricter and takes no flags at all.
constexpr ULONG kKnownFlags = BLUETOOTH_GATT_FLAG_CONNECTION_ENCRYPTED | BLUETOOTH_GATT_FLAG_CONNECTION_AUTHENTICATED |
                              BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_DEVICE | BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_CACHE |
                              BLUETOOTH_GATT_FLAG_SIGNED_WRITE | BLUETOOTH_GATT_FLAG_WRITE_WITHOUT_RESPONSE |
                              BLUETOOTH_GATT_FLAG_RETURN_ALL;

// Turns a stack status into the HRESULT a caller sees. Connection states get Win32 errors; the
// remaining codes go into the low 16 bits of the Bluetooth ATT error range, so a status of 0x05
// becomes 0x80650005.
HRESULT FromStatus(bt::AttStatus status)
{
    switch (status)
    {
        case bt::AttStatus::Success: return S_OK;
        case bt::AttStatus::NotConnected:
        case bt::AttStatus::RadioOff: return HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT);
        case bt::AttStatus::Gone: return HRESULT_FROM_WIN32(ERROR_BAD_COMMAND);
        default: return HRESULT(0x80650000u | uint16_t(status));
    }
}

// The session behind a service handle, with the file referenced for the caller; null when the handle is none.
ServiceFile* ReferenceService(HANDLE handle)
{
    const machine::ObjectType* type = nullptr;
    void* body = um::ReferenceObjectByHandle(handle, &type, nullptr);
    if (body == nullptr)
        return nullptr;
    if (type != &kServiceFileType)
    {
        // The handle was good but belongs to another kind of object. The lookup has already taken
        // a reference, which must be given back here because the caller gets null and has nothing
        // to release.
        machine::DereferenceObject(body);
        return nullptr;
    }
    return static_cast<ServiceFile*>(body);
}

// Runs `body` on the service behind the handle, or answers E_HANDLE.
template <typename Body> HRESULT WithService(HANDLE handle, Body body)
{
    // The reference keeps the object, and so its session, alive until the body has returned, even
    // if another thread closes the handle meanwhile. A body must therefore not keep the session
    // pointer for later.
    ServiceFile* file = ReferenceService(handle);
    if (file == nullptr)
        return E_HANDLE;
    const HRESULT result = body(file->session);
    machine::DereferenceObject(file);
    return result;
}

BTH_LE_UUID ToWindows(const bt::Uuid& uuid)
{
    // Zeroed first, since just one member of the Value union is written below and a short UUID
    // would otherwise leave the other bytes undefined.
    BTH_LE_UUID result{};
    result.IsShortUuid = uuid.isShort ? TRUE : FALSE;
    if (uuid.isShort)
        result.Value.ShortUuid = uuid.shortValue;
    else
        result.Value.LongUuid = uuid.longValue;
    return result;
}

// The inverse of ToWindows. IsShortUuid decides which union member is read, so it must match the
// member the caller filled.
bt::Uuid FromWindows(const BTH_LE_UUID& uuid)
{
    return uuid.IsShortUuid ? bt::ShortUuid(uuid.Value.ShortUuid) : bt::LongUuid(uuid.Value.LongUuid);
}

// Copies a list the size-query way.
template <typename Record>
HRESULT CopyList(const std::vector<Record>& records, USHORT count, Record* buffer, USHORT* actual)
{
    // A null buffer is accepted only with a count of 0, which is how a caller asks for the size.
    // The actual count is required, as it is the one place the size can be reported.
    if (actual == nullptr || (buffer == nullptr && count != 0))
        return E_INVALIDARG;
    // An empty list is an error of its own rather than a success with nothing copied, so a service
    // without characteristics answers ERROR_NOT_FOUND.
    if (records.empty())
    {
        *actual = 0;
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    *actual = USHORT(records.size());
    // Copies as many records as fit and reports the rest through the status. With 3 records and
    // room for 2, two are copied, the actual count says 3 and the answer is ERROR_MORE_DATA; a
    // size query with count 0 takes the same way and copies none.
    const size_t copied = records.size() < count ? records.size() : count;
    for (size_t i = 0; i < copied; ++i)
        buffer[i] = records[i];
    return copied < records.size() ? HRESULT_FROM_WIN32(ERROR_MORE_DATA) : S_OK;
}

BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType(const bt::Uuid& uuid)
{
    // Only short UUIDs are looked up, so a descriptor held in the long form is reported as custom
    // whatever its value.
    if (!uuid.isShort)
        return CustomDescriptor;
    switch (uuid.shortValue)
    {
        case 0x2900: return CharacteristicExtendedProperties;
        case 0x2901: return CharacteristicUserDescription;
        case 0x2902: return ClientCharacteristicConfiguration;
        case 0x2903: return ServerCharacteristicConfiguration;
        case 0x2904: return CharacteristicFormat;
        case 0x2905: return CharacteristicAggregateFormat;
        default: return CustomDescriptor;
    }
}

// Looks by the handle of the declaration, which BluetoothGATTGetCharacteristics hands out as
// AttributeHandle, not by the value handle. The result points into the given service record and is
// valid only as long as that record lives and is not changed.
const bt::CharacteristicRecord* FindCharacteristic(const bt::ServiceRecord& service, USHORT attributeHandle)
{
    for (const bt::CharacteristicRecord& characteristic : service.characteristics)
        if (characteristic.declarationHandle == attributeHandle)
            return &characteristic;
    return nullptr;
}

// The flag check for calls that read or write a value. Unknown bits are refused before the session
// is asked, and a caller that demands an authenticated connection is turned away before any
// attribute is touched.
HRESULT CheckFlags(bt::ServiceSession* session, ULONG flags)
{
    if ((flags & ~kKnownFlags) != 0)
        return E_INVALIDARG;
    if ((flags & BLUETOOTH_GATT_FLAG_CONNECTION_AUTHENTICATED) != 0 && !bt::IsAuthenticated(session))
        return E_BLUETOOTH_ATT_INSUFFICIENT_AUTHENTICATION;
    return S_OK;
}

// Builds the Windows event for one changed value and calls the registered callback on the thread
// that delivers it. The event and its value last only for the call, so a callback that needs the
// bytes later has to copy them.
void Deliver(EventRegistration* registration, uint16_t handle, const std::vector<uint8_t>& value)
{
    // The value is a header followed by its bytes, so the size is counted from the offset of Data.
    // With Data at offset 4, three bytes take 7; an empty value still gets one byte, the length of
    // the declared Data array.
    const size_t bytes = offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + (value.empty() ? 1 : value.size());
    auto* characteristicValue = static_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(std::calloc(1, bytes));
    // The callback has no way to be told of a lost event, so running out of host memory stops the
    // machine instead.
    if (characteristicValue == nullptr)
        machine::BugCheck("HOST_OUT_OF_MEMORY", "value-change event");
    characteristicValue->DataSize = ULONG(value.size());
    if (!value.empty())
        std::memcpy(characteristicValue->Data, value.data(), value.size());
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT event{handle, value.size(), characteristicValue};
    // The callback may unregister this very registration and so delete it. Code added after this
    // call must not read the registration again; the value buffer is separate and is still freed
    // here.
    registration->callback(CharacteristicValueChangedEvent, &event, registration->context);
    std::free(characteristicValue);
}

} // namespace

namespace um
{

HANDLE OpenBluetoothService(LPCWSTR path)
{
    // No object exists yet when the open fails, so there is nothing to undo and the caller gets
    // INVALID_HANDLE_VALUE, as from a failed file open.
    bt::ServiceSession* session = bt::OpenService(path);
    if (session == nullptr)
        return INVALID_HANDLE_VALUE;
    auto* file = machine::NewObject<ServiceFile>(&kServiceFileType, ServiceFile{session});
    HANDLE handle = machine::InsertHandle(machine::CurrentProcess(), file, GENERIC_READ | GENERIC_WRITE, false);
    // Drops the reference from the creation. From here the handle keeps the object alive, and the
    // session closes once the handle and any call still running on it have let go.
    machine::DereferenceObject(file);
    return handle;
}

} // namespace um

// Both sides are converted to the stack's form first, so the stack's own rule decides how a short
// and a long UUID compare.
BOOLEAN IsBthLEUuidMatch(BTH_LE_UUID uuid1, BTH_LE_UUID uuid2)
{
    return bt::SameUuid(FromWindows(uuid1), FromWindows(uuid2)) ? TRUE : FALSE;
}

HRESULT BluetoothGATTGetServices(HANDLE hDevice, USHORT ServicesBufferCount, PBTH_LE_GATT_SERVICE ServicesBuffer,
                                 USHORT* ServicesBufferActual, ULONG Flags)
{
    return WithService(hDevice, [&](bt::ServiceSession* session) -> HRESULT {
        // Listing calls check just the mask and not CheckFlags, so asking for an authenticated
        // connection does not make them fail.
        if ((Flags & ~kKnownFlags) != 0)
            return E_INVALIDARG;
        bt::ServiceRecord record;
        const bt::AttStatus status = bt::ServiceRecordOf(session, &record);
        if (status != bt::AttStatus::Success)
            return FromStatus(status);
        // A service's own interface lists that service.
        const std::vector<BTH_LE_GATT_SERVICE> services = {BTH_LE_GATT_SERVICE{ToWindows(record.uuid), record.handle}};
        // The list has exactly one entry, so ERROR_MORE_DATA can come only from a count of 0.
        return CopyList(services, ServicesBufferCount, ServicesBuffer, ServicesBufferActual);
    });
}

HRESULT BluetoothGATTGetCharacteristics(HANDLE hDevice, PBTH_LE_GATT_SERVICE Service, USHORT CharacteristicsBufferCount,
                                        PBTH_LE_GATT_CHARACTERISTIC CharacteristicsBuffer,
                                        USHORT* CharacteristicsBufferActual, ULONG Flags)
{
    return WithService(hDevice, [&](bt::ServiceSession* session) -> HRESULT {
        if ((Flags & ~kKnownFlags) != 0)
            return E_INVALIDARG;
        bt::ServiceRecord record;
        const bt::AttStatus status = bt::ServiceRecordOf(session, &record);
        if (status != bt::AttStatus::Success)
            return FromStatus(status);
        // A null Service means the service behind the handle. One that is given must be that same
        // service, as a handle reaches no other.
        if (Service != nullptr && Service->AttributeHandle != record.handle)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics;
        for (const bt::CharacteristicRecord& c : record.characteristics)
        {
            BTH_LE_GATT_CHARACTERISTIC out{};
            out.ServiceHandle = record.handle;
            out.CharacteristicUuid = ToWindows(c.uuid);
            // Two handles go out for each characteristic: the declaration handle is what the
            // descriptor listing looks up, while writes and event registrations use the value
            // handle.
            out.AttributeHandle = c.declarationHandle;
            out.CharacteristicValueHandle = c.valueHandle;
            // Each flag is one bit of the property mask, compared with 0 so that the field gets
            // plain 0 or 1 wherever the bit stands.
            out.IsBroadcastable = (c.properties & bt::kPropertyBroadcast) != 0;
            out.IsReadable = (c.properties & bt::kPropertyRead) != 0;
            out.IsWritable = (c.properties & bt::kPropertyWrite) != 0;
            out.IsWritableWithoutResponse = (c.properties & bt::kPropertyWriteWithoutResponse) != 0;
            out.IsSignedWritable = (c.properties & bt::kPropertySignedWrite) != 0;
            out.IsNotifiable = (c.properties & bt::kPropertyNotify) != 0;
            out.IsIndicatable = (c.properties & bt::kPropertyIndicate) != 0;
            out.HasExtendedProperties = (c.properties & bt::kPropertyExtended) != 0;
            characteristics.push_back(out);
        }
        return CopyList(characteristics, CharacteristicsBufferCount, CharacteristicsBuffer,
                        CharacteristicsBufferActual);
    });
}

HRESULT BluetoothGATTGetDescriptors(HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic,
                                    USHORT DescriptorsBufferCount, PBTH_LE_GATT_DESCRIPTOR DescriptorsBuffer,
                                    USHORT* DescriptorsBufferActual, ULONG Flags)
{
    return WithService(hDevice, [&](bt::ServiceSession* session) -> HRESULT {
        if (Characteristic == nullptr || (Flags & ~kKnownFlags) != 0)
            return E_INVALIDARG;
        bt::ServiceRecord record;
        const bt::AttStatus status = bt::ServiceRecordOf(session, &record);
        if (status != bt::AttStatus::Success)
            return FromStatus(status);
        // Only the attribute handle of the caller's structure is used; its other fields are not
        // compared. The pointer leads into the local record, which lives until the list is built.
        const bt::CharacteristicRecord* characteristic = FindCharacteristic(record, Characteristic->AttributeHandle);
        if (characteristic == nullptr)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors;
        for (const bt::DescriptorRecord& d : characteristic->descriptors)
            descriptors.push_back(BTH_LE_GATT_DESCRIPTOR{record.handle, characteristic->declarationHandle,
                                                         DescriptorType(d.uuid), ToWindows(d.uuid), d.handle});
        return CopyList(descriptors, DescriptorsBufferCount, DescriptorsBuffer, DescriptorsBufferActual);
    });
}

HRESULT BluetoothGATTGetDescriptorValue(HANDLE hDevice, PBTH_LE_GATT_DESCRIPTOR Descriptor,
                                        ULONG DescriptorValueDataSize, PBTH_LE_GATT_DESCRIPTOR_VALUE DescriptorValue,
                                        USHORT* DescriptorValueSizeRequired, ULONG Flags)
{
    return WithService(hDevice, [&](bt::ServiceSession* session) -> HRESULT {
        // Without a value buffer the call can only be a size query, so it needs somewhere to put
        // the size; a null buffer with a size other than 0 contradicts itself.
        if (Descriptor == nullptr || (DescriptorValue == nullptr && DescriptorValueDataSize != 0) ||
            (DescriptorValue == nullptr && DescriptorValueSizeRequired == nullptr))
            return E_INVALIDARG;
        if (const HRESULT flags = CheckFlags(session, Flags); FAILED(flags))
            return flags;
        std::vector<uint8_t> raw;
        // NotConnected also stands for having no value yet. It stays when the flags force a device
        // read, and it is what a missed cache read answers; both cases lead to the device read
        // below. Any other cache status is final.
        bt::AttStatus status = bt::AttStatus::NotConnected;
        if ((Flags & BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_DEVICE) == 0)
            status = bt::ReadCachedAttribute(session, Descriptor->AttributeHandle, &raw);
        if (status == bt::AttStatus::NotConnected)
            status = bt::ReadAttribute(session, Descriptor->AttributeHandle, &raw);
        if (status != bt::AttStatus::Success)
            return FromStatus(status);
        size_t needed = offsetof(BTH_LE_GATT_DESCRIPTOR_VALUE, Data) + raw.size();
        // The fixed part of the structure is cleared and filled below, so even a value of a few
        // bytes needs room for the whole structure.
        if (needed < sizeof(BTH_LE_GATT_DESCRIPTOR_VALUE))
            needed = sizeof(BTH_LE_GATT_DESCRIPTOR_VALUE);
        // Written before the buffer is judged, so the caller learns the size when the call fails
        // with ERROR_MORE_DATA and on success alike.
        if (DescriptorValueSizeRequired != nullptr)
            *DescriptorValueSizeRequired = USHORT(needed);
        if (DescriptorValue == nullptr || DescriptorValueDataSize < needed)
            return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
        std::memset(DescriptorValue, 0, needed);
        DescriptorValue->DescriptorType = Descriptor->DescriptorType;
        DescriptorValue->DescriptorUuid = Descriptor->DescriptorUuid;
        if (Descriptor->DescriptorType == ClientCharacteristicConfiguration && !raw.empty())
        {
            // The first byte carries the subscriptions: bit 0 for notifications, bit 1 for
            // indications. A value of 2 sets only the indication flag, and 3 sets both. An empty
            // value leaves both at the zero from the memset.
            DescriptorValue->ClientCharacteristicConfiguration.IsSubscribeToNotification = (raw[0] & 1) != 0;
            DescriptorValue->ClientCharacteristicConfiguration.IsSubscribeToIndication = (raw[0] & 2) != 0;
        }
        DescriptorValue->DataSize = ULONG(raw.size());
        if (!raw.empty())
            std::memcpy(DescriptorValue->Data, raw.data(), raw.size());
        return S_OK;
    });
}

HRESULT BluetoothGATTSetDescriptorValue(HANDLE hDevice, PBTH_LE_GATT_DESCRIPTOR Descriptor,
                                        PBTH_LE_GATT_DESCRIPTOR_VALUE DescriptorValue, ULONG Flags)
{
    return WithService(hDevice, [&](bt::ServiceSession* session) -> HRESULT {
        if (Descriptor == nullptr || DescriptorValue == nullptr)
            return E_INVALIDARG;
        if (const HRESULT flags = CheckFlags(session, Flags); FAILED(flags))
            return flags;
        std::vector<uint8_t> raw;
        // The type in Descriptor decides the form, not the one in DescriptorValue, so a caller has
        // to fill the former correctly.
        if (Descriptor->DescriptorType == ClientCharacteristicConfiguration)
        {
            const auto& configuration = DescriptorValue->ClientCharacteristicConfiguration;
            // The configuration is a 16-bit value sent low byte first, so both subscriptions
            // together give the bytes 3 and 0. The caller's Data and DataSize are not read in this
            // case.
            raw = {uint8_t((configuration.IsSubscribeToNotification ? 1 : 0) |
                           (configuration.IsSubscribeToIndication ? 2 : 0)),
                   0};
        }
        else
        {
            // DataSize is taken from the caller as it is, so Data must really hold that many
            // bytes.
            raw.assign(DescriptorValue->Data, DescriptorValue->Data + DescriptorValue->DataSize);
        }
        // Descriptors are written with a response whatever the flags say.
        return FromStatus(bt::WriteAttribute(session, Descriptor->AttributeHandle, raw, true));
    });
}

HRESULT BluetoothGATTSetCharacteristicValue(HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic,
                                            PBTH_LE_GATT_CHARACTERISTIC_VALUE CharacteristicValue,
                                            BTH_LE_GATT_RELIABLE_WRITE_CONTEXT ReliableWriteContext, ULONG Flags)
{
    return WithService(hDevice, [&](bt::ServiceSession* session) -> HRESULT {
        // Reliable writes are not supported, so a context other than 0 is refused rather than
        // written as a plain write.
        if (Characteristic == nullptr || CharacteristicValue == nullptr || ReliableWriteContext != 0)
            return E_INVALIDARG;
        if (const HRESULT flags = CheckFlags(session, Flags); FAILED(flags))
            return flags;
        const bool withResponse = (Flags & BLUETOOTH_GATT_FLAG_WRITE_WITHOUT_RESPONSE) == 0;
        // A view of the caller's buffer, not a copy: the bytes must stay in place until the write
        // call returns.
        const std::span<const uint8_t> value(CharacteristicValue->Data, CharacteristicValue->DataSize);
        return FromStatus(
            bt::WriteAttribute(session, Characteristic->CharacteristicValueHandle, value, withResponse));
    });
}

HRESULT BluetoothGATTRegisterEvent(HANDLE hService, BTH_LE_GATT_EVENT_TYPE EventType, PVOID EventParameterIn,
                                   PFNBLUETOOTH_GATT_EVENT_CALLBACK Callback, PVOID CallbackContext,
                                   BLUETOOTH_GATT_EVENT_HANDLE* pEventHandle, ULONG Flags)
{
    return WithService(hService, [&](bt::ServiceSession* session) -> HRESULT {
        auto* parameter = static_cast<PBLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION>(EventParameterIn);
        if (EventType != CharacteristicValueChangedEvent || parameter == nullptr || parameter->NumCharacteristics == 0 ||
            Callback == nullptr || pEventHandle == nullptr || Flags != BLUETOOTH_GATT_FLAG_NONE)
            return E_INVALIDARG;
        // Allocated before the loop because each stack callback captures its address. The callback
        // and context are set at once, since a value may change as soon as the first
        // characteristic is registered.
        auto* registration = new EventRegistration{{}, Callback, CallbackContext};
        for (USHORT i = 0; i < parameter->NumCharacteristics; ++i)
        {
            const BTH_LE_GATT_CHARACTERISTIC& characteristic = parameter->Characteristics[i];
            bt::Registration* one = nullptr;
            const bt::AttStatus status = bt::RegisterValueChanged(
                session, characteristic.CharacteristicValueHandle, machine::CurrentProcess(),
                [registration](uint16_t handle, const std::vector<uint8_t>& value) {
                    Deliver(registration, handle, value);
                },
                &one);
            if (status != bt::AttStatus::Success)
            {
                // All or nothing: if the third of three characteristics fails, the first two are
                // unregistered before the record they point to is deleted. The caller's event
                // handle is left unwritten.
                for (bt::Registration* made : registration->registrations)
                    bt::UnregisterValueChanged(made);
                delete registration;
                return FromStatus(status);
            }
            registration->registrations.push_back(one);
        }
        {
            // Entered only when complete, so a handle found in the set has all its characteristics
            // registered.
            std::lock_guard<machine::HostMutex> guard(g_eventsLock);
            g_events.insert(registration);
        }
        *pEventHandle = registration;
        return S_OK;
    });
}

HRESULT BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE EventHandle, ULONG Flags)
{
    // The cast does not read the memory. The pointer is followed only after it was found in the
    // set, so a stale or foreign handle is refused without being touched.
    auto* registration = static_cast<EventRegistration*>(EventHandle);
    {
        std::lock_guard<machine::HostMutex> guard(g_eventsLock);
        // The erase decides who owns the cleanup: of two calls with the same handle, one removes
        // the entry and goes on, the other gets E_INVALIDARG. The lock is released before the
        // stack is called.
        if (g_events.erase(registration) == 0)
            return E_INVALIDARG;
    }
    for (bt::Registration* one : registration->registrations)
        bt::UnregisterValueChanged(one);
    // A delivery that unregisters its own registration still runs on it: that registration's stack record goes
    // once the callback returned, but this record is only read before the callback.
    delete registration;
    return S_OK;
}

// The GATT link: open, subscriptions, writes, the filtered receive queue.
#include "ble/gatt_link.h"

#include "ble/time_guard.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace
{

constexpr uint8_t kAckFrame[] = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
// The extended answer frame of chip command 0x28 with 10 bytes of data: 20 bytes beginning so.
constexpr uint8_t kStatusAnswerHead[] = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x0A, 0x00, 0xF6, 0xD7, 0x29};
constexpr size_t kStatusAnswerLength = 20;
// The stack's answer when it no longer knows the device: HRESULT_FROM_WIN32(ERROR_BAD_COMMAND).
constexpr HRESULT kDeviceUnknown = HRESULT(0x80070016);
// An encrypted and authenticated connection.
constexpr ULONG kSecureLink = BLUETOOTH_GATT_FLAG_CONNECTION_ENCRYPTED | BLUETOOTH_GATT_FLAG_CONNECTION_AUTHENTICATED;

BTH_LE_UUID Long(const GUID& guid)
{
    BTH_LE_UUID uuid{};
    uuid.IsShortUuid = FALSE;
    uuid.Value.LongUuid = guid;
    return uuid;
}

BTH_LE_UUID Short(USHORT value)
{
    BTH_LE_UUID uuid{};
    uuid.IsShortUuid = TRUE;
    uuid.Value.ShortUuid = value;
    return uuid;
}

bool IsAck(const uint8_t* bytes, size_t length)
{
    return length == sizeof(kAckFrame) && std::memcmp(bytes, kAckFrame, sizeof(kAckFrame)) == 0;
}

// The size-query-then-read pattern of the GATT lists: the first call must answer ERROR_MORE_DATA with a count.
template <typename Record, typename Query>
bool ReadList(Query query, std::vector<Record>& records, RwErrorNumber& error)
{
    USHORT count = 0;
    if (query(USHORT(0), static_cast<Record*>(nullptr), &count) != HRESULT_FROM_WIN32(ERROR_MORE_DATA) || count == 0)
    {
        error = RwErrGatt;
        return false;
    }
    try
    {
        records.resize(count);
    }
    catch (const std::exception&)
    {
        error = RwErrException;
        return false;
    }
    USHORT actual = 0;
    if (FAILED(query(count, records.data(), &actual)))
    {
        error = RwErrGatt;
        return false;
    }
    records.resize(std::min<size_t>(actual, count));
    return true;
}

} // namespace

BTDeviceWin8_1::BTDeviceWin8_1()
{
    InitializeCriticalSection(&queueLock_);
}

BTDeviceWin8_1::~BTDeviceWin8_1()
{
    DeleteCriticalSection(&queueLock_);
}

bool BTDeviceWin8_1::Open(uint16_t index, RwErrorNumber& error)
{
    if (IsOpen())
    {
        error = RwErrAlreadyOpen;
        return false;
    }
    ReaderEntry entry;
    if (!FindGattServicePath(kReaderServiceUuid, index, entry, error))
        return false;
    std::u16string path(entry.path.begin(), entry.path.end());
    HANDLE service = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (service == INVALID_HANDLE_VALUE)
    {
        error = RwErrServiceOpen;
        return false;
    }
    AutoRelHandle serviceGuard(&service);
    if (!FindCharacteristics(service, error))
        return false;
    serviceGuard.Dismiss();
    entry_ = entry;
    service_ = service;
    return true;
}

bool BTDeviceWin8_1::FindCharacteristics(HANDLE service, RwErrorNumber& error)
{
    std::vector<BTH_LE_GATT_SERVICE> services;
    if (!ReadList<BTH_LE_GATT_SERVICE>(
            [&](USHORT count, PBTH_LE_GATT_SERVICE buffer, USHORT* actual) {
                return BluetoothGATTGetServices(service, count, buffer, actual, BLUETOOTH_GATT_FLAG_NONE);
            },
            services, error))
        return false;
    auto reader = std::find_if(services.begin(), services.end(), [](const BTH_LE_GATT_SERVICE& s) {
        return IsBthLEUuidMatch(s.ServiceUuid, Long(kReaderServiceUuid));
    });
    if (reader == services.end())
    {
        error = RwErrGatt;
        return false;
    }
    std::vector<BTH_LE_GATT_CHARACTERISTIC> characteristics;
    if (!ReadList<BTH_LE_GATT_CHARACTERISTIC>(
            [&](USHORT count, PBTH_LE_GATT_CHARACTERISTIC buffer, USHORT* actual) {
                return BluetoothGATTGetCharacteristics(service, &*reader, count, buffer, actual,
                                                       BLUETOOTH_GATT_FLAG_NONE);
            },
            characteristics, error))
        return false;
    bool data = false, event = false, write = false;
    for (const BTH_LE_GATT_CHARACTERISTIC& c : characteristics)
    {
        if (!data && IsBthLEUuidMatch(c.CharacteristicUuid, Long(kReaderDataUuid)))
            data_ = c, data = true;
        else if (!event && IsBthLEUuidMatch(c.CharacteristicUuid, Long(kReaderEventUuid)))
            event_ = c, event = true;
        else if (!write && IsBthLEUuidMatch(c.CharacteristicUuid, Long(kReaderWriteUuid)))
            write_ = c, write = true;
    }
    if (!data || !event || !write)
    {
        error = RwErrGatt;
        return false;
    }
    return true;
}

bool BTDeviceWin8_1::Close(RwErrorNumber& error)
{
    const bool unregistered = UnregisterEvents(error);
    if (IsOpen())
        CloseHandle(service_);
    service_ = INVALID_HANDLE_VALUE;
    EnterCriticalSection(&queueLock_);
    queue_.clear();
    LeaveCriticalSection(&queueLock_);
    cancelled_ = 0;
    return unregistered;
}

bool BTDeviceWin8_1::Subscribe(const BTH_LE_GATT_CHARACTERISTIC& characteristic, bool notify, bool indicate,
                               RwErrorNumber& error)
{
    BTH_LE_GATT_CHARACTERISTIC target = characteristic;
    std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors;
    if (!ReadList<BTH_LE_GATT_DESCRIPTOR>(
            [&](USHORT count, PBTH_LE_GATT_DESCRIPTOR buffer, USHORT* actual) {
                return BluetoothGATTGetDescriptors(service_, &target, count, buffer, actual, BLUETOOTH_GATT_FLAG_NONE);
            },
            descriptors, error))
        return false;
    auto configuration = std::find_if(descriptors.begin(), descriptors.end(), [](const BTH_LE_GATT_DESCRIPTOR& d) {
        return IsBthLEUuidMatch(d.DescriptorUuid, Short(BTH_LE_GATT_ATTRIBUTE_TYPE_CLIENT_CHARACTERISTIC_CONFIGURATION));
    });
    if (configuration == descriptors.end())
    {
        error = RwErrGatt;
        return false;
    }
    USHORT needed = 0;
    if (BluetoothGATTGetDescriptorValue(service_, &*configuration, 0, nullptr, &needed, BLUETOOTH_GATT_FLAG_NONE) !=
            HRESULT_FROM_WIN32(ERROR_MORE_DATA) ||
        needed == 0)
    {
        error = RwErrGatt;
        return false;
    }
    void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, needed);
    if (block == nullptr)
    {
        error = RwErrException;
        return false;
    }
    AutoRelPtr blockGuard(&block);
    auto* value = static_cast<PBTH_LE_GATT_DESCRIPTOR_VALUE>(block);
    if (FAILED(BluetoothGATTGetDescriptorValue(service_, &*configuration, needed, value, nullptr,
                                               BLUETOOTH_GATT_FLAG_NONE)))
    {
        error = RwErrGatt;
        return false;
    }
    auto& flags = value->ClientCharacteristicConfiguration;
    if ((flags.IsSubscribeToNotification != 0) == notify && (flags.IsSubscribeToIndication != 0) == indicate)
        return true;
    BTH_LE_GATT_DESCRIPTOR_VALUE wanted{};
    wanted.DescriptorType = ClientCharacteristicConfiguration;
    wanted.DescriptorUuid = configuration->DescriptorUuid;
    wanted.ClientCharacteristicConfiguration.IsSubscribeToNotification = notify ? TRUE : FALSE;
    wanted.ClientCharacteristicConfiguration.IsSubscribeToIndication = indicate ? TRUE : FALSE;
    if (FAILED(BluetoothGATTSetDescriptorValue(service_, &*configuration, &wanted, kSecureLink)))
    {
        error = RwErrGatt;
        return false;
    }
    return true;
}

bool BTDeviceWin8_1::EnableNotifications(RwErrorNumber& error)
{
    if (!IsOpen())
    {
        error = RwErrNotOpen;
        return false;
    }
    return Subscribe(data_, false, true, error) && Subscribe(event_, true, false, error);
}

bool BTDeviceWin8_1::RegisterOne(BTH_LE_GATT_CHARACTERISTIC& characteristic, PFNBLUETOOTH_GATT_EVENT_CALLBACK callback,
                                 BLUETOOTH_GATT_EVENT_HANDLE& registration, RwErrorNumber& error)
{
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION parameter{};
    parameter.NumCharacteristics = 1;
    parameter.Characteristics[0] = characteristic;
    const HRESULT result = BluetoothGATTRegisterEvent(service_, CharacteristicValueChangedEvent, &parameter, callback,
                                                      this, &registration, BLUETOOTH_GATT_FLAG_NONE);
    if (SUCCEEDED(result))
        return true;
    registration = INVALID_HANDLE_VALUE;
    error = result == kDeviceUnknown ? RwErrTransport : RwErrGatt;
    return false;
}

bool BTDeviceWin8_1::RegisterEvents(RwErrorNumber& error)
{
    if (!IsOpen())
    {
        error = RwErrNotOpen;
        return false;
    }
    SetMarker(dataMarkerLock_, dataMarker_, 0);
    AcquireSRWLockExclusive(&filterLock_);
    ackSeen_ = false;
    ReleaseSRWLockExclusive(&filterLock_);
    if (!RegisterOne(data_, OnDataNotification, dataRegistration_, error))
    {
        SetMarker(dataMarkerLock_, dataMarker_, -1);
        return false;
    }
    SetMarker(eventMarkerLock_, eventMarker_, 0);
    if (!RegisterOne(event_, OnEventNotification, eventRegistration_, error))
    {
        RwErrorNumber scratch = 0;
        UnregisterEvents(scratch);
        return false;
    }
    return true;
}

bool BTDeviceWin8_1::UnregisterEvents(RwErrorNumber& error)
{
    SetMarker(dataMarkerLock_, dataMarker_, -1);
    SetMarker(eventMarkerLock_, eventMarker_, -1);
    bool ok = true;
    for (BLUETOOTH_GATT_EVENT_HANDLE* registration : {&dataRegistration_, &eventRegistration_})
    {
        if (*registration == INVALID_HANDLE_VALUE)
            continue;
        ok = SUCCEEDED(BluetoothGATTUnregisterEvent(*registration, BLUETOOTH_GATT_FLAG_NONE)) && ok;
        *registration = INVALID_HANDLE_VALUE;
    }
    if (!ok)
        error = RwErrUnspecified;
    return ok;
}

bool BTDeviceWin8_1::Write(const uint8_t* bytes, uint32_t length, const ITime& deadline, RwErrorNumber& error)
{
    if (!IsOpen())
    {
        error = RwErrNotOpen;
        return false;
    }
    if (cancelled_ != 0)
    {
        error = RwErrWriteRefused;
        return false;
    }
    void* block = HeapAlloc(GetProcessHeap(), 0, offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + size_t(length) + 1);
    if (block == nullptr)
    {
        error = RwErrException;
        return false;
    }
    AutoRelPtr blockGuard(&block);
    // A piece of a frame that carries a key keeps nothing of it once the block goes back.
    const AutoWipe wipeBlock(block, offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + size_t(length) + 1);
    auto* value = static_cast<PBTH_LE_GATT_CHARACTERISTIC_VALUE>(block);
    value->DataSize = length;
    if (length != 0)
        std::memcpy(value->Data, bytes, length);
    AcquireSRWLockExclusive(&filterLock_);
    ackSeen_ = false;
    ReleaseSRWLockExclusive(&filterLock_);
    if (FAILED(BluetoothGATTSetCharacteristicValue(service_, &write_, value, 0, kSecureLink)))
    {
        error = RwErrWriteRefused;
        return false;
    }
    if (answerOutstanding_ == 0 && !IsAck(bytes, length))
        answerOutstanding_ = 1;
    return true;
}

bool BTDeviceWin8_1::Read(uint8_t* buffer, uint32_t& length, const ITime& deadline, RwErrorNumber& error)
{
    const uint32_t capacity = length;
    length = 0;
    if (!IsOpen())
    {
        error = RwErrNotOpen;
        return false;
    }
    if (cancelled_ != 0)
    {
        error = RwErrCancelled;
        return false;
    }
    for (;;)
    {
        EnterCriticalSection(&queueLock_);
        while (length < capacity && !queue_.empty())
        {
            buffer[length++] = queue_.front();
            queue_.pop_front();
        }
        LeaveCriticalSection(&queueLock_);
        if (length > 0)
        {
            answerOutstanding_ = 0;
            return true;
        }
        if (deadline.Remaining() == 0)
        {
            error = RwErrTimeout;
            return false;
        }
        Sleep(kReadPollMs);
        if (cancelled_ != 0)
        {
            error = RwErrCancelled;
            return false;
        }
    }
}

bool BTDeviceWin8_1::ClearReceived(RwErrorNumber& error)
{
    EnterCriticalSection(&queueLock_);
    queue_.clear();
    LeaveCriticalSection(&queueLock_);
    return true;
}

void BTDeviceWin8_1::SetDisconnected(bool cancelled)
{
    cancelled_ = cancelled ? 1 : 0;
}

bool BTDeviceWin8_1::GetInfo(uint64_t& address, RwErrorNumber& error)
{
    if (!IsOpen())
    {
        error = RwErrNotOpen;
        return false;
    }
    address = entry_.address;
    return true;
}

void BTDeviceWin8_1::SetPending(bool pending)
{
    AcquireSRWLockExclusive(&filterLock_);
    pending_ = pending;
    ackSeen_ = false;
    ReleaseSRWLockExclusive(&filterLock_);
}

bool BTDeviceWin8_1::IsLinkLost()
{
    return answerOutstanding_ != 0;
}

bool BTDeviceWin8_1::Subscribed(SRWLOCK& lock, const LONG& marker)
{
    AcquireSRWLockShared(&lock);
    const bool subscribed = marker != -1;
    ReleaseSRWLockShared(&lock);
    return subscribed;
}

void BTDeviceWin8_1::SetMarker(SRWLOCK& lock, LONG& marker, LONG value)
{
    AcquireSRWLockExclusive(&lock);
    marker = value;
    ReleaseSRWLockExclusive(&lock);
}

void BTDeviceWin8_1::Received(const uint8_t* value, size_t length)
{
    {
        AcquireSRWLockExclusive(&filterLock_);
        AutoRelSRW held(&filterLock_, 0);
        if (!ackSeen_)
        {
            // Nothing from before the reader took the last write: only its acknowledgement.
            if (!IsAck(value, length))
                return;
            ackSeen_ = true;
        }
        else if (pending_ && !(length == kStatusAnswerLength &&
                               std::memcmp(value, kStatusAnswerHead, sizeof(kStatusAnswerHead)) == 0))
        {
            return;
        }
    }
    EnterCriticalSection(&queueLock_);
    try
    {
        if (queue_.size() + length <= kMaxReceived)
            queue_.insert(queue_.end(), value, value + length);
    }
    catch (const std::exception&)
    {
        // The value is lost; the exchange that waits for it ends at its deadline.
    }
    LeaveCriticalSection(&queueLock_);
}

VOID BTDeviceWin8_1::OnDataNotification(BTH_LE_GATT_EVENT_TYPE type, PVOID parameter, PVOID context)
{
    auto* link = static_cast<BTDeviceWin8_1*>(context);
    auto* event = static_cast<PBLUETOOTH_GATT_VALUE_CHANGED_EVENT>(parameter);
    if (type != CharacteristicValueChangedEvent || link == nullptr || event == nullptr ||
        event->CharacteristicValue == nullptr || !link->Subscribed(link->dataMarkerLock_, link->dataMarker_))
        return;
    link->Received(event->CharacteristicValue->Data, event->CharacteristicValue->DataSize);
}

VOID BTDeviceWin8_1::OnEventNotification(BTH_LE_GATT_EVENT_TYPE type, PVOID parameter, PVOID context)
{
    // The reader's events carry nothing the driver uses.
}

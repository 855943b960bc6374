// The link to one paired reader through the Bluetooth LE GATT functions: its service opened as a device
// interface, the three characteristics of the reader service, value-change callbacks on the two the reader sends
// on, writes to the third, and a receive queue the raw device reads with a deadline.
//
// What arrives is filtered so that nothing from before the last write reaches a reader of the queue: until the
// reader's acknowledgement of the write only the acknowledgement passes; with the answer filter set only the answer
// of chip command 0x28 passes after it. The queue holds at most one frame's maximum (kMaxReceived); values beyond it
// are dropped until the queue is cleared for the next exchange.
//
// Callbacks run on the Bluetooth stack's threads beside Read, ClearReceived, Write and SetPending.
#pragma once

#include "ble/discovery.h"
#include "ble/interfaces.h"

#include "windows.h"

#include "bluetoothleapis.h"

#include <atomic>
#include <deque>

// The reader's GATT service and its characteristics.
inline constexpr GUID kReaderServiceUuid = {0x233E8100, 0x3A1B, 0x1C59, {0x9B, 0xEE, 0x18, 0x03, 0x73, 0xDD, 0x03, 0xA1}};
inline constexpr GUID kReaderDataUuid = {0x233E8101, 0x3A1B, 0x1C59, {0x9B, 0xEE, 0x18, 0x03, 0x73, 0xDD, 0x03, 0xA1}};
inline constexpr GUID kReaderEventUuid = {0x233E8102, 0x3A1B, 0x1C59, {0x9B, 0xEE, 0x18, 0x03, 0x73, 0xDD, 0x03, 0xA1}};
inline constexpr GUID kReaderWriteUuid = {0x233E8103, 0x3A1B, 0x1C59, {0x9B, 0xEE, 0x18, 0x03, 0x73, 0xDD, 0x03, 0xA1}};

class IBTDevice : public IClosable
{
  public:
    virtual bool Open(uint16_t index, RwErrorNumber& error) = 0;
    virtual bool EnableNotifications(RwErrorNumber& error) = 0;
    virtual bool RegisterEvents(RwErrorNumber& error) = 0;
    virtual bool UnregisterEvents(RwErrorNumber& error) = 0;
    virtual bool Write(const uint8_t* bytes, uint32_t length, const ITime& deadline, RwErrorNumber& error) = 0;
    virtual bool Read(uint8_t* buffer, uint32_t& length, const ITime& deadline, RwErrorNumber& error) = 0;
    virtual bool ClearReceived(RwErrorNumber& error) = 0;
    virtual void SetDisconnected(bool cancelled) = 0;
    virtual bool GetInfo(uint64_t& address, RwErrorNumber& error) = 0;
    virtual void SetPending(bool pending) = 0;
    virtual bool IsLinkLost() = 0;
};

class BTDeviceWin8_1 : public IBTDevice
{
  public:
    // The largest frame the reader sends: what the queue holds at most.
    static constexpr size_t kMaxReceived = 1013;
    static constexpr DWORD kReadPollMs = 10;

    BTDeviceWin8_1();
    ~BTDeviceWin8_1() override;
    BTDeviceWin8_1(const BTDeviceWin8_1&) = delete;
    BTDeviceWin8_1& operator=(const BTDeviceWin8_1&) = delete;

    // The index's reader (FindGattServicePath), its service opened and its characteristics found: 121 when open,
    // 109 when the path cannot be opened, 134 when the service or a characteristic is missing, 103 for memory.
    bool Open(uint16_t index, RwErrorNumber& error) override;
    // Unregisters, closes the service, empties the queue and clears the cancelled flag; UnregisterEvents' result.
    bool Close(RwErrorNumber& error) override;
    // Indications on the data characteristic, notifications on the event one, written only when they differ.
    bool EnableNotifications(RwErrorNumber& error) override;
    // 136 when the stack no longer knows the device (0x80070016), 134 for other failures.
    bool RegisterEvents(RwErrorNumber& error) override;
    bool UnregisterEvents(RwErrorNumber& error) override;
    // One GATT write with response: 120 not open, 153 cancelled or refused, 103 for memory.
    bool Write(const uint8_t* bytes, uint32_t length, const ITime& deadline, RwErrorNumber& error) override;
    // At least one byte, or 156 at the deadline, 155 when cancelled; polls every kReadPollMs.
    bool Read(uint8_t* buffer, uint32_t& length, const ITime& deadline, RwErrorNumber& error) override;
    bool ClearReceived(RwErrorNumber& error) override;
    void SetDisconnected(bool cancelled) override;
    bool GetInfo(uint64_t& address, RwErrorNumber& error) override;
    void SetPending(bool pending) override;
    bool IsLinkLost() override;

    static VOID OnDataNotification(BTH_LE_GATT_EVENT_TYPE type, PVOID parameter, PVOID context);
    static VOID OnEventNotification(BTH_LE_GATT_EVENT_TYPE type, PVOID parameter, PVOID context);

  private:
    bool IsOpen() const { return service_ != INVALID_HANDLE_VALUE; }
    bool FindCharacteristics(HANDLE service, RwErrorNumber& error);
    bool Subscribe(const BTH_LE_GATT_CHARACTERISTIC& characteristic, bool notify, bool indicate,
                   RwErrorNumber& error);
    bool RegisterOne(BTH_LE_GATT_CHARACTERISTIC& characteristic, PFNBLUETOOTH_GATT_EVENT_CALLBACK callback,
                     BLUETOOTH_GATT_EVENT_HANDLE& registration, RwErrorNumber& error);
    void Received(const uint8_t* value, size_t length);
    bool Subscribed(SRWLOCK& lock, const LONG& marker);
    void SetMarker(SRWLOCK& lock, LONG& marker, LONG value);

    ReaderEntry entry_;
    HANDLE service_ = INVALID_HANDLE_VALUE;
    BTH_LE_GATT_CHARACTERISTIC data_{};
    BTH_LE_GATT_CHARACTERISTIC event_{};
    BTH_LE_GATT_CHARACTERISTIC write_{};
    BLUETOOTH_GATT_EVENT_HANDLE dataRegistration_ = INVALID_HANDLE_VALUE;
    BLUETOOTH_GATT_EVENT_HANDLE eventRegistration_ = INVALID_HANDLE_VALUE;
    std::deque<uint8_t> queue_;
    CRITICAL_SECTION queueLock_;
    std::atomic<uint8_t> cancelled_{0};
    LONG dataMarker_ = -1;
    SRWLOCK dataMarkerLock_ = SRWLOCK_INIT;
    LONG eventMarker_ = -1;
    SRWLOCK eventMarkerLock_ = SRWLOCK_INIT;
    bool pending_ = false;
    bool ackSeen_ = false;
    SRWLOCK filterLock_ = SRWLOCK_INIT;
    std::atomic<uint8_t> answerOutstanding_{0};
};

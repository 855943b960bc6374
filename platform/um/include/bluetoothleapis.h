// The Bluetooth LE GATT functions on a handle to a device's service interface (CreateFileW on the path SetupDi
// gives for the service's interface class).
//
// Lists follow the size-query pattern: a call with a zero count and no buffer answers
// HRESULT_FROM_WIN32(ERROR_MORE_DATA) with the number of records in *...Actual; a buffer too small answers the same
// with the records that fit. Lists come from the device's cached database and need no link; values and writes need
// it (the stack connects on demand): HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT) when the device could not be reached,
// HRESULT_FROM_WIN32(ERROR_BAD_COMMAND) once the device node behind the handle has gone (the handle stays stale
// even when the device comes back), E_BLUETOOTH_ATT_* for what the device refused. Event callbacks run on a
// host thread of the registering process, one per registration, in the order the device sent the values.
#pragma once

#include "bthledef.h"

HRESULT BluetoothGATTGetServices(HANDLE hDevice, USHORT ServicesBufferCount, PBTH_LE_GATT_SERVICE ServicesBuffer,
                                 USHORT* ServicesBufferActual, ULONG Flags);
HRESULT BluetoothGATTGetCharacteristics(HANDLE hDevice, PBTH_LE_GATT_SERVICE Service, USHORT CharacteristicsBufferCount,
                                        PBTH_LE_GATT_CHARACTERISTIC CharacteristicsBuffer,
                                        USHORT* CharacteristicsBufferActual, ULONG Flags);
HRESULT BluetoothGATTGetDescriptors(HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic,
                                    USHORT DescriptorsBufferCount, PBTH_LE_GATT_DESCRIPTOR DescriptorsBuffer,
                                    USHORT* DescriptorsBufferActual, ULONG Flags);
// A buffer of DescriptorValueDataSize bytes; a smaller one than the value needs answers ERROR_MORE_DATA with the size
// in *DescriptorValueSizeRequired.
HRESULT BluetoothGATTGetDescriptorValue(HANDLE hDevice, PBTH_LE_GATT_DESCRIPTOR Descriptor,
                                        ULONG DescriptorValueDataSize, PBTH_LE_GATT_DESCRIPTOR_VALUE DescriptorValue,
                                        USHORT* DescriptorValueSizeRequired, ULONG Flags);
HRESULT BluetoothGATTSetDescriptorValue(HANDLE hDevice, PBTH_LE_GATT_DESCRIPTOR Descriptor,
                                        PBTH_LE_GATT_DESCRIPTOR_VALUE DescriptorValue, ULONG Flags);
HRESULT BluetoothGATTSetCharacteristicValue(HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic,
                                            PBTH_LE_GATT_CHARACTERISTIC_VALUE CharacteristicValue,
                                            BTH_LE_GATT_RELIABLE_WRITE_CONTEXT ReliableWriteContext, ULONG Flags);
HRESULT BluetoothGATTRegisterEvent(HANDLE hService, BTH_LE_GATT_EVENT_TYPE EventType, PVOID EventParameterIn,
                                   PFNBLUETOOTH_GATT_EVENT_CALLBACK Callback, PVOID CallbackContext,
                                   BLUETOOTH_GATT_EVENT_HANDLE* pEventHandle, ULONG Flags);
HRESULT BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE EventHandle, ULONG Flags);

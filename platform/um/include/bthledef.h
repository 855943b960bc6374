// Bluetooth LE GATT records and constants, as the Windows Bluetooth LE functions (bluetoothleapis.h) take them.
#pragma once

#include "windows.h"

typedef struct _BTH_LE_UUID
{
    BOOLEAN IsShortUuid;
    union {
        USHORT ShortUuid;
        GUID LongUuid;
    } Value;
} BTH_LE_UUID, *PBTH_LE_UUID;

typedef struct _BTH_LE_GATT_SERVICE
{
    BTH_LE_UUID ServiceUuid;
    USHORT AttributeHandle;
} BTH_LE_GATT_SERVICE, *PBTH_LE_GATT_SERVICE;

typedef struct _BTH_LE_GATT_CHARACTERISTIC
{
    USHORT ServiceHandle;
    BTH_LE_UUID CharacteristicUuid;
    USHORT AttributeHandle;
    USHORT CharacteristicValueHandle;
    BOOLEAN IsBroadcastable;
    BOOLEAN IsReadable;
    BOOLEAN IsWritable;
    BOOLEAN IsWritableWithoutResponse;
    BOOLEAN IsSignedWritable;
    BOOLEAN IsNotifiable;
    BOOLEAN IsIndicatable;
    BOOLEAN HasExtendedProperties;
} BTH_LE_GATT_CHARACTERISTIC, *PBTH_LE_GATT_CHARACTERISTIC;

typedef struct _BTH_LE_GATT_CHARACTERISTIC_VALUE
{
    ULONG DataSize;
    UCHAR Data[1];
} BTH_LE_GATT_CHARACTERISTIC_VALUE, *PBTH_LE_GATT_CHARACTERISTIC_VALUE;

typedef enum _BTH_LE_GATT_DESCRIPTOR_TYPE
{
    CharacteristicExtendedProperties,
    CharacteristicUserDescription,
    ClientCharacteristicConfiguration,
    ServerCharacteristicConfiguration,
    CharacteristicFormat,
    CharacteristicAggregateFormat,
    CustomDescriptor
} BTH_LE_GATT_DESCRIPTOR_TYPE,
    *PBTH_LE_GATT_DESCRIPTOR_TYPE;

typedef struct _BTH_LE_GATT_DESCRIPTOR
{
    USHORT ServiceHandle;
    USHORT CharacteristicHandle;
    BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType;
    BTH_LE_UUID DescriptorUuid;
    USHORT AttributeHandle;
} BTH_LE_GATT_DESCRIPTOR, *PBTH_LE_GATT_DESCRIPTOR;

typedef struct _BTH_LE_GATT_DESCRIPTOR_VALUE
{
    BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType;
    BTH_LE_UUID DescriptorUuid;
    union {
        struct
        {
            BOOLEAN IsReliableWriteEnabled;
            BOOLEAN IsAuxiliariesWritable;
        } CharacteristicExtendedProperties;
        struct
        {
            BOOLEAN IsSubscribeToNotification;
            BOOLEAN IsSubscribeToIndication;
        } ClientCharacteristicConfiguration;
        struct
        {
            BOOLEAN IsBroadcast;
        } ServerCharacteristicConfiguration;
        struct
        {
            UCHAR Format;
            UCHAR Exponent;
            BTH_LE_UUID Unit;
            UCHAR NameSpace;
            BTH_LE_UUID Description;
        } CharacteristicFormat;
    };
    ULONG DataSize;
    UCHAR Data[1];
} BTH_LE_GATT_DESCRIPTOR_VALUE, *PBTH_LE_GATT_DESCRIPTOR_VALUE;

typedef enum _BTH_LE_GATT_EVENT_TYPE
{
    CharacteristicValueChangedEvent
} BTH_LE_GATT_EVENT_TYPE;

typedef VOID (*PFNBLUETOOTH_GATT_EVENT_CALLBACK)(BTH_LE_GATT_EVENT_TYPE EventType, PVOID EventOutParameter,
                                                 PVOID Context);

typedef struct _BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION
{
    USHORT NumCharacteristics;
    BTH_LE_GATT_CHARACTERISTIC Characteristics[1];
} BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION, *PBLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION;

typedef struct _BLUETOOTH_GATT_VALUE_CHANGED_EVENT
{
    USHORT ChangedAttributeHandle;
    size_t CharacteristicValueDataSize;
    PBTH_LE_GATT_CHARACTERISTIC_VALUE CharacteristicValue;
} BLUETOOTH_GATT_VALUE_CHANGED_EVENT, *PBLUETOOTH_GATT_VALUE_CHANGED_EVENT;

typedef HANDLE BLUETOOTH_GATT_EVENT_HANDLE;
typedef ULONG64 BTH_LE_GATT_RELIABLE_WRITE_CONTEXT;

#define BLUETOOTH_GATT_FLAG_NONE                     0x00000000
#define BLUETOOTH_GATT_FLAG_CONNECTION_ENCRYPTED     0x00000001
#define BLUETOOTH_GATT_FLAG_CONNECTION_AUTHENTICATED 0x00000002
#define BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_DEVICE   0x00000004
#define BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_CACHE    0x00000008
#define BLUETOOTH_GATT_FLAG_SIGNED_WRITE             0x00000010
#define BLUETOOTH_GATT_FLAG_WRITE_WITHOUT_RESPONSE   0x00000020
#define BLUETOOTH_GATT_FLAG_RETURN_ALL               0x00000040

#define BTH_LE_GATT_ATTRIBUTE_TYPE_CLIENT_CHARACTERISTIC_CONFIGURATION 0x2902

// An ATT error code the remote device answered with, as an HRESULT.
#define E_BLUETOOTH_ATT_INVALID_HANDLE                  ((HRESULT)0x80650001L)
#define E_BLUETOOTH_ATT_READ_NOT_PERMITTED              ((HRESULT)0x80650002L)
#define E_BLUETOOTH_ATT_WRITE_NOT_PERMITTED             ((HRESULT)0x80650003L)
#define E_BLUETOOTH_ATT_INSUFFICIENT_AUTHENTICATION     ((HRESULT)0x80650005L)
#define E_BLUETOOTH_ATT_REQUEST_NOT_SUPPORTED           ((HRESULT)0x80650006L)
#define E_BLUETOOTH_ATT_INVALID_ATTRIBUTE_VALUE_LENGTH  ((HRESULT)0x8065000DL)
#define E_BLUETOOTH_ATT_UNLIKELY                        ((HRESULT)0x8065000EL)

// Two UUIDs of the same form compare directly; a short one equals the long one it stands for in the Bluetooth base
// UUID.
BOOLEAN IsBthLEUuidMatch(BTH_LE_UUID uuid1, BTH_LE_UUID uuid2);

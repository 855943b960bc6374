// Device notifications of the configuration manager: an application registers a callback for a handle of a
// device and receives the custom events the device's driver posts (a user-mode driver's IWDFDevice::PostEvent).
// Each registration's callbacks run one at a time on a thread of its own in the registering process, in the order
// the events were posted; unregistering waits until no callback of the registration runs (unless it is called
// from that callback) and drops what is still queued.
#pragma once

#include "windows.h"

EXTERN_C_START

typedef DWORD CONFIGRET;
#define CR_SUCCESS         0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_DATA    0x0000001F
#define CR_FAILURE         0x00000013

typedef struct HCMNOTIFICATION__* HCMNOTIFICATION;
typedef HCMNOTIFICATION* PHCMNOTIFICATION;

typedef enum _CM_NOTIFY_FILTER_TYPE
{
    CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE = 0,
    CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE = 1,
    CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE = 2,
} CM_NOTIFY_FILTER_TYPE;

typedef struct _CM_NOTIFY_FILTER
{
    DWORD cbSize;
    DWORD Flags;
    CM_NOTIFY_FILTER_TYPE FilterType;
    DWORD Reserved;
    union {
        struct
        {
            HANDLE hTarget;
        } DeviceHandle;
    } u;
} CM_NOTIFY_FILTER, *PCM_NOTIFY_FILTER;

typedef enum _CM_NOTIFY_ACTION
{
    CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL = 0,
    CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL = 1,
    CM_NOTIFY_ACTION_DEVICEQUERYREMOVE = 2,
    CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED = 3,
    CM_NOTIFY_ACTION_DEVICEREMOVEPENDING = 4,
    CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE = 5,
    CM_NOTIFY_ACTION_DEVICECUSTOMEVENT = 6,
} CM_NOTIFY_ACTION;

typedef struct _CM_NOTIFY_EVENT_DATA
{
    CM_NOTIFY_FILTER_TYPE FilterType;
    DWORD Reserved;
    union {
        struct
        {
            GUID EventGuid;
            LONG NameOffset; // -1: no name
            DWORD DataSize;
            BYTE Data[1];
        } DeviceHandle;
    } u;
} CM_NOTIFY_EVENT_DATA, *PCM_NOTIFY_EVENT_DATA;

typedef DWORD (*PCM_NOTIFY_CALLBACK)(HCMNOTIFICATION hNotify, PVOID Context, CM_NOTIFY_ACTION Action,
                                     PCM_NOTIFY_EVENT_DATA EventData, DWORD EventDataSize);

// Only CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE filters on a handle of a device: CR_INVALID_DATA otherwise.
CONFIGRET CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                   PHCMNOTIFICATION pNotifyContext);
CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION NotifyContext);

EXTERN_C_END

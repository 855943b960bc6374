// Device property keys and types, as SetupDiGetDevicePropertyW and SetupDiGetDeviceInterfacePropertyW take them.
#pragma once

#include "windows.h"

typedef ULONG DEVPROPTYPE, *PDEVPROPTYPE;
typedef ULONG DEVPROPID;

typedef struct _DEVPROPKEY
{
    GUID fmtid;
    DEVPROPID pid;
} DEVPROPKEY, *PDEVPROPKEY;

#define DEVPROP_TYPE_EMPTY   0x00000000
#define DEVPROP_TYPE_UINT32  0x00000007
#define DEVPROP_TYPE_GUID    0x0000000D
#define DEVPROP_TYPE_BOOLEAN 0x00000011
#define DEVPROP_TYPE_STRING  0x00000012

typedef UCHAR DEVPROP_BOOLEAN;
#define DEVPROP_TRUE  ((DEVPROP_BOOLEAN)-1)
#define DEVPROP_FALSE ((DEVPROP_BOOLEAN)0)

// The container a device's nodes belong to (one for every node of a physical device).
inline constexpr DEVPROPKEY DEVPKEY_Device_ContainerId = {
    {0x8C7ED206, 0x3F8A, 0x4827, {0xB3, 0xAB, 0xAE, 0x9E, 0x1F, 0xAE, 0xFC, 0x6C}}, 2};

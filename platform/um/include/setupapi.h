// Device interface enumeration (the Setup API's SetupDi calls), over the interfaces drivers register and enable.
#pragma once

#include "windows.h"

#include "devpropdef.h"
#include "prsht.h"

typedef PVOID HDEVINFO;

#define DIGCF_DEFAULT         0x00000001
#define DIGCF_PRESENT         0x00000002
#define DIGCF_ALLCLASSES      0x00000004
#define DIGCF_PROFILE         0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPINT_ACTIVE  0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

typedef struct _SP_DEVINFO_DATA
{
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA
{
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags; // SPINT_ACTIVE while the interface is enabled
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W
{
    DWORD cbSize; // sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), whatever the size of the buffer
    WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A
{
    DWORD cbSize; // sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), whatever the size of the buffer
    CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

// A snapshot of the interfaces of a class (DIGCF_DEVICEINTERFACE; DIGCF_ALLCLASSES: of every class), only the
// enabled ones with DIGCF_PRESENT. Enumerator, when given, keeps the interfaces of devices whose instance path
// starts with it. INVALID_HANDLE_VALUE on failure.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
// FALSE with ERROR_NO_MORE_ITEMS past the last interface of the class.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// Call once without a buffer (FALSE, ERROR_INSUFFICIENT_BUFFER, *RequiredSize set), then with one.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
// The device path in the ANSI code page (see winreg.h); sizes in its bytes.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// The devices of a set, one per device node that has an interface in it, in the order of their first interface.
// FALSE with ERROR_NO_MORE_ITEMS past the last.
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
// A property of a device node, or of a device interface, read into PropertyBuffer. FALSE with ERROR_NOT_FOUND when
// the node or interface has none by that key; FALSE with ERROR_INSUFFICIENT_BUFFER (and *RequiredSize) when the
// buffer is too small; Flags must be 0.
BOOL SetupDiGetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const DEVPROPKEY* PropertyKey,
                               DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                               PDWORD RequiredSize, DWORD Flags);
BOOL SetupDiGetDeviceInterfacePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                        const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
                                        PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize,
                                        DWORD Flags);

// The class-installer side: what setup passes to a class installer or co-installer, and the parameters it keeps
// for a device of a set.
typedef UINT DI_FUNCTION;
#define DIF_SELECTDEVICE                   0x00000001
#define DIF_INSTALLDEVICE                  0x00000002
#define DIF_ASSIGNRESOURCES                0x00000003
#define DIF_PROPERTIES                     0x00000004
#define DIF_REMOVE                         0x00000005
#define DIF_DESTROYPRIVATEDATA             0x00000013
#define DIF_INSTALLDEVICEFILES             0x00000015
#define DIF_SELECTBESTCOMPATDRV            0x00000017
#define DIF_ALLOW_INSTALL                  0x00000018
#define DIF_REGISTERDEVICE                 0x00000019
#define DIF_NEWDEVICEWIZARD_PRESELECT      0x0000001A
#define DIF_NEWDEVICEWIZARD_SELECT         0x0000001B
#define DIF_NEWDEVICEWIZARD_PREANALYZE     0x0000001C
#define DIF_NEWDEVICEWIZARD_POSTANALYZE    0x0000001D
#define DIF_NEWDEVICEWIZARD_FINISHINSTALL  0x0000001E
#define DIF_INSTALLINTERFACES              0x00000020
#define DIF_REGISTER_COINSTALLERS          0x00000022
#define DIF_ADDPROPERTYPAGE_ADVANCED       0x00000023
#define DIF_POWERMESSAGEWAKE               0x00000027
#define DIF_ADDREMOTEPROPERTYPAGE_ADVANCED 0x00000028
#define DIF_FINISHINSTALL_ACTION           0x0000002A

typedef struct _SP_CLASSINSTALL_HEADER
{
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;

// The class-install parameters of the new-device wizard's requests; the same layout serves
// DIF_ADDPROPERTYPAGE_ADVANCED (SP_ADDPROPERTYPAGE_DATA).
typedef struct _SP_NEWDEVICEWIZARD_DATA
{
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD Flags;
    HPROPSHEETPAGE DynamicPages[MAX_INSTALLWIZARD_DYNAPAGES];
    DWORD NumDynamicPages;
    HWND hwndWizardDlg;
} SP_NEWDEVICEWIZARD_DATA, *PSP_NEWDEVICEWIZARD_DATA;
typedef SP_NEWDEVICEWIZARD_DATA SP_ADDPROPERTYPAGE_DATA, *PSP_ADDPROPERTYPAGE_DATA;

typedef PVOID HSPFILEQ;
typedef UINT(CALLBACK* PSP_FILE_CALLBACK_A)(PVOID Context, UINT Notification, UINT_PTR Param1, UINT_PTR Param2);

typedef struct _SP_DEVINSTALL_PARAMS_A
{
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    PSP_FILE_CALLBACK_A InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    HSPFILEQ FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    CHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_A, *PSP_DEVINSTALL_PARAMS_A;

#define DI_NEEDRESTART 0x00000080L
#define DI_NEEDREBOOT  0x00000100L
#define DI_QUIETINSTALL 0x00800000L
#define DI_FLAGSEX_FINISHINSTALL_ACTION 0x00000008L
#define DI_FLAGSEX_ALLOWEXCLUDEDDRVS    0x00000800L

// A device's class-install parameters: what the last SetupDiSetClassInstallParams wrote (setup writes them before
// each request that has some). FALSE with ERROR_NO_CLASSINSTALL_PARAMS when there are none, ERROR_INVALID_USER_BUFFER
// when the header's cbSize is not sizeof(SP_CLASSINSTALL_HEADER), ERROR_INSUFFICIENT_BUFFER (and *RequiredSize)
// when the buffer is smaller than the parameters.
BOOL SetupDiGetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize,
                                   PDWORD RequiredSize);
BOOL SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize);
// cbSize must be sizeof(SP_DEVINSTALL_PARAMS_A).
BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);
BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);

#define SPFILEQ_FILE_IN_USE        0x00000001
#define SPFILEQ_REBOOT_RECOMMENDED 0x00000002
#define SPFILEQ_REBOOT_IN_PROGRESS 0x00000004
// Asks the user to restart (the host asks whoever drives the machine's user, window_host.h): with no queue and not
// scan-only, SPFILEQ_REBOOT_RECOMMENDED, with SPFILEQ_REBOOT_IN_PROGRESS when the user agreed; -1 on failure.
INT SetupPromptReboot(HSPFILEQ FileQueue, HWND Owner, BOOL ScanOnly);

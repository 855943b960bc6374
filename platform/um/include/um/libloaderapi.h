// Modules of the system, found by name, and their exports. The host's system modules are kernel32.dll (with the
// WOW64 calls from Windows XP on, as a program that must run on Windows 2000 looks them up) and advapi32.dll.
#pragma once

#include "um/windef.h"

EXTERN_C_START

typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef LONG_PTR (*FARPROC)();

// Case-insensitive, with or without ".dll". Null with ERROR_MOD_NOT_FOUND for a module the host does not have.
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
// Null with ERROR_PROC_NOT_FOUND for a name the module does not export on the machine's Windows release.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

// Program modules (loadable modules of the package, loaded by the host, module_host.h): their entry point is called
// with these reasons; their resources are read from the image as Windows reads a module's resource section.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH  2
#define DLL_THREAD_DETACH  3
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

typedef HANDLE HRSRC;
typedef HANDLE HGLOBAL;
#define MAKEINTRESOURCE(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define RT_STRING   MAKEINTRESOURCE(6)
#define RT_DIALOG   MAKEINTRESOURCE(5)
#define RT_VERSION  MAKEINTRESOURCE(16)
#define RT_HTML     MAKEINTRESOURCE(23)
#define RT_MANIFEST MAKEINTRESOURCE(24)

// The resource of the type and name in the language of the thread's user interface, else the neutral one, else
// any: as the system's resource loader chooses. Null with ERROR_RESOURCE_TYPE_NOT_FOUND or
// ERROR_RESOURCE_NAME_NOT_FOUND.
HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
HRSRC FindResourceExA(HMODULE hModule, LPCSTR lpType, LPCSTR lpName, WORD wLanguage);
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
// The resource's bytes, valid while the module is loaded.
LPVOID LockResource(HGLOBAL hResData);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);

EXTERN_C_END

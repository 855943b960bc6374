// Modules of the system, found by name, and their exports. The host's system modules are kernel32.dll (with the
// WOW64 calls from Windows XP on, as a program that must run on Windows 2000 looks them up) and advapi32.dll.
#pragma once

#include "um/windef.h"

typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef LONG_PTR (*FARPROC)();

// Case-insensitive, with or without ".dll". Null with ERROR_MOD_NOT_FOUND for a module the host does not have.
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
// Null with ERROR_PROC_NOT_FOUND for a name the module does not export on the machine's Windows release.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

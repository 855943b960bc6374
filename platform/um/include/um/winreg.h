// Registry access from user mode (advapi32's Reg* calls) over the machine's one registry: the read side.
// HKEY_LOCAL_MACHINE is \Registry\Machine and HKEY_USERS \Registry\User. Paths are taken as they are, with no
// WOW64 registry redirection: a program names "SOFTWARE\Wow6432Node\..." itself when it means the 32-bit view.
#pragma once

#include "registry_types.h"
#include "um/windef.h"

EXTERN_C_START

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT  ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER  ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS         ((HKEY)(ULONG_PTR)((LONG)0x80000003))

// ERROR_FILE_NOT_FOUND for a key that does not exist; ulOptions must be 0. A null or empty lpSubKey opens hKey
// again as a new handle.
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// The value's type and data. Without lpData only the size is reported; a buffer too small gets nothing and
// ERROR_MORE_DATA with the size needed. Strings come in the ANSI code page (the host's is Latin-1: characters above
// U+00FF read as '?'), with sizes in those bytes; other types are the stored bytes. A key deleted
// since it was opened answers ERROR_KEY_DELETED.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegCloseKey(HKEY hKey);

// The write side, for programs that install software (the simulated installers): keys made with their missing
// parents, values written.
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_CREATED_NEW_KEY     0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
// Strings (REG_SZ, REG_EXPAND_SZ) are taken in the ANSI code page, cbData counting their zero.
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);

EXTERN_C_END

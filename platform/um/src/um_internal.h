// Shared helpers of the user-mode surface.
#pragma once

#include "windows.h"

#include "machine/machine.h"
#include "machine/objects.h"

#include <string>
#include <string_view>

namespace um
{

#define UM_CURRENT_PROCESS ((HANDLE)(LONG_PTR)-1)
#define UM_CURRENT_THREAD  ((HANDLE)(LONG_PTR)-2)

// SetLastError and FALSE, the way most calls fail.
BOOL Fail(DWORD error);
BOOL FailWithStatus(NTSTATUS status);

// The process behind a process handle (or the current-process pseudo-handle), referenced; null otherwise.
machine::Process* ReferenceProcess(HANDLE process);

// The body behind a handle of the calling process, referenced, with its type; the pseudo-handles give the current
// process and thread. Null when the handle is not open.
void* ReferenceObjectByHandle(HANDLE handle, const machine::ObjectType** type, uint32_t* access);

// 8-bit text in the system's ANSI code page (GetACP): the host keeps 1252 as Latin-1 (bytes are the first 256 code
// points, characters above U+00FF become '?' on the way to 8 bits) and 932 as Shift-JIS (a byte sequence that is
// none gives '?', a character it cannot hold too).
std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);
// UTF-16 as UTF-8, for what the host shows of its windows.
std::string WideToUtf8(std::u16string_view text);
std::u16string Utf8ToWide(std::string_view text);

// An export of a program module (module_host.h) by name; *isProgramModule tells whether the handle is one.
FARPROC ProgramModuleExport(HMODULE module, LPCSTR name, bool* isProgramModule);

// WaitForMultipleObjects over the handles and, when given, one more object of the host's own (last in the
// result's order).
DWORD WaitForHandlesOr(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                       machine::WaitObject* extra, const char* what);

// One character of a name as Windows compares names: ASCII letters without regard to case.
inline char16_t FoldName(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 0x20) : c;
}

// The path a file call of this thread reaches: WOW64 redirection applied (System32 to SysWOW64 for a 32-bit
// program whose thread has not switched it off).
std::u16string ProgramFilePath(std::u16string_view path);
// Whether text starts with prefix, names compared as Windows compares them (FoldName).
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix);

} // namespace um

namespace machine::security
{
struct SecurityDescriptor;
}

namespace um
{

// The security descriptor behind a PSECURITY_DESCRIPTOR the host handed out (sddl.h), or null when it is none.
const machine::security::SecurityDescriptor* DescriptorOf(PSECURITY_DESCRIPTOR descriptor);

// "Global\X", "Local\X" and "X" all name \BaseNamedObjects\X: the machine has one session. *global tells whether
// the name asked for the Global namespace.
std::u16string NamespaceName(LPCWSTR name, bool* global = nullptr);

// Text of 7-bit characters as UTF-16 (the ANSI forms of calls); anything wider is kept byte by byte.
std::u16string Widen(LPCSTR text);

} // namespace um

namespace um
{

// A handle to a Bluetooth LE service interface of the machine's stack (um_bluetooth.cpp), or INVALID_HANDLE_VALUE
// when the path is no such interface.
HANDLE OpenBluetoothService(LPCWSTR path);

} // namespace um

// Processes and threads as far as handles to them go.
#pragma once

#include "um/windef.h"

EXTERN_C_START

#define PROCESS_TERMINATE                 0x0001
#define PROCESS_DUP_HANDLE                0x0040
#define PROCESS_QUERY_INFORMATION         0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS                (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define THREAD_ALL_ACCESS                 (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define CREATE_SUSPENDED                  0x00000004
#define STILL_ACTIVE                      259

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

// Pseudo-handles: valid in the calling process only, nothing to close.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
DWORD GetProcessId(HANDLE Process);

// Threads are host threads of the calling process: the machine's scheduler and clock see them like every other
// host thread. The handle has THREAD_ALL_ACCESS and is signalled when the thread has ended. CREATE_SUSPENDED is not
// supported (ERROR_NOT_SUPPORTED); the stack size is ignored. There is no TerminateThread: a thread ends by
// returning from its start routine or through ExitThread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);
// Ends the calling thread (one the host started for CreateThread or _beginthreadex) with this exit code.
DECLSPEC_NORETURN VOID ExitThread(DWORD dwExitCode);
// STILL_ACTIVE while the thread runs, then the start routine's result.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD GetThreadId(HANDLE Thread);

// Processes started from an image file on drive C: (a PE image). The host runs the simulated program that the image
// names (see program_host.h) as a new process of the machine, with the command line as given; an image that names
// no program the machine has cannot be run (ERROR_BAD_EXE_FORMAT), nor can a file that is no PE image. The
// executable is lpApplicationName, or the command line's first item (in double quotes when it holds blanks).
// lpCommandLine must be writable, as Windows may write to it.
typedef struct _STARTUPINFOA
{
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION
{
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);
// STILL_ACTIVE while the process runs, then the exit code of its program.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

EXTERN_C_END

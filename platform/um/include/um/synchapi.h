// Events and waits. Named events live in the machine's one namespace: "Name", "Global\Name" and "Local\Name" are
// all \BaseNamedObjects\Name (the host has one session), so kernel-mode code sees them under that name.
#pragma once

#include "um/windef.h"

#define WAIT_OBJECT_0      0x00000000L
#define WAIT_ABANDONED_0   0x00000080L
#define WAIT_IO_COMPLETION 0x000000C0L
#define WAIT_FAILED        0xFFFFFFFF
#ifndef WAIT_TIMEOUT
#define WAIT_TIMEOUT 258L
#endif

#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS   (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

// A name that exists already opens that event (GetLastError() == ERROR_ALREADY_EXISTS), or fails with
// ERROR_INVALID_HANDLE when the name belongs to another kind of object.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// Host waits on events, processes, threads, semaphores, mutexes, timers and file handles (signalled when a request
// on the file completes). Time-outs are in milliseconds of the machine's clock.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
VOID Sleep(DWORD dwMilliseconds);

// The C runtime's thread creation, over the host's Win32 threads.
#pragma once

#include "windows.h"

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

EXTERN_C_START

typedef unsigned(WINAPI* _beginthreadex_proc_type)(void* argument);

// Starts a host thread of the calling process (see CreateThread) and returns its handle as a number, or 0 with
// errno set. The start routine's result is the thread's exit code.
uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type startAddress, void* argument,
                         unsigned initFlag, unsigned* threadId);
// Ends the calling thread with this exit code.
DECLSPEC_NORETURN void _endthreadex(unsigned exitCode);

EXTERN_C_END

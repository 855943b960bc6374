// The process heap, as user-mode code allocates from it.
#pragma once

#include "um/windef.h"

EXTERN_C_START

#define HEAP_ZERO_MEMORY 0x00000008

// The calling process's default heap.
HANDLE GetProcessHeap(void);
// NULL when the block cannot be had (the last error is then ERROR_NOT_ENOUGH_MEMORY); a block of zero bytes is a
// block. Only HEAP_ZERO_MEMORY is honoured among the flags; the heap must be the process heap.
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
// A block the heap did not hand out, or one freed already, corrupts the heap: the host stops the machine there.
// NULL is no block and does nothing.
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

EXTERN_C_END

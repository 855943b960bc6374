// Device control, overlapped results and cancellation.
#pragma once

#include "um/windef.h"

EXTERN_C_START

// On an overlapped handle with lpOverlapped, a request the driver leaves pending returns FALSE with
// ERROR_IO_PENDING; the OVERLAPPED's event (or the file handle) is signalled when it completes.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Asks the driver to cancel the calling process's requests on the handle (or only the one with lpOverlapped);
// FALSE with ERROR_NOT_FOUND when there is none.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
// The calling thread's requests on the handle.
BOOL CancelIo(HANDLE hFile);

EXTERN_C_END

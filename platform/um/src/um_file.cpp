// CreateFileW, ReadFile, WriteFile, DeviceIoControl, GetOverlappedResult and cancellation, over the I/O manager.
#include "um_disk.h"
#include "um_internal.h"

#include "machine/io_manager.h"

namespace
{

constexpr ACCESS_MASK kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr ACCESS_MASK kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA;
constexpr DWORD kIrpMjRead = 0x03;
constexpr DWORD kIrpMjWrite = 0x04;
constexpr DWORD kIrpMjDeviceControl = 0x0e;

HANDLE EventOf(const OVERLAPPED* overlapped)
{
    // The low bit of hEvent only asks that no completion port hear of the request.
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~ULONG_PTR(1));
}

// Sends a request on a file handle the way the three I/O calls do and reports it the Win32 way.
BOOL Issue(HANDLE handle, machine::io::Request request, ACCESS_MASK needed, LPDWORD transferred,
           LPOVERLAPPED overlapped)
{
    if (transferred != nullptr)
        *transferred = 0;
    uint32_t access = 0;
    void* file = machine::io::ReferenceFileByHandle(machine::CurrentProcess(), handle, &access);
    if (file == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    if (((needed & 1) != 0 && (access & kReadRights) == 0) || ((needed & 2) != 0 && (access & kWriteRights) == 0))
    {
        machine::io::ReleaseFile(file);
        return um::Fail(ERROR_ACCESS_DENIED);
    }
    const bool asynchronous = overlapped != nullptr && machine::io::IsOverlappedFile(file);
    if (overlapped != nullptr)
        request.byteOffset = int64_t(uint64_t(overlapped->OffsetHigh) << 32 | overlapped->Offset);
    if (asynchronous)
    {
        request.asynchronous = true;
        request.statusOut = reinterpret_cast<uintptr_t*>(&overlapped->Internal);
        request.informationOut = reinterpret_cast<uintptr_t*>(&overlapped->InternalHigh);
        request.key = overlapped;
        if (HANDLE event = EventOf(overlapped))
        {
            const machine::ObjectType* type = nullptr;
            void* body = um::ReferenceObjectByHandle(event, &type, nullptr);
            if (body == nullptr || type != &machine::kEventType)
            {
                if (body != nullptr)
                    machine::DereferenceObject(body);
                machine::io::ReleaseFile(file);
                return um::Fail(ERROR_INVALID_HANDLE);
            }
            request.event = body; // the request releases it
        }
    }
    const machine::io::Result result = machine::io::Call(file, request);
    machine::io::ReleaseFile(file);
    if (asynchronous && result.status == STATUS_PENDING)
        return um::Fail(ERROR_IO_PENDING);
    if (!asynchronous && overlapped != nullptr)
    {
        overlapped->InternalHigh = result.information;
        overlapped->Internal = ULONG_PTR(ULONG(result.status));
    }
    // A failed request transfers nothing; a warning (STATUS_BUFFER_OVERFLOW) still reports what it transferred.
    if (transferred != nullptr)
        *transferred = NT_ERROR(result.status) ? 0 : DWORD(result.information);
    if (!NT_SUCCESS(result.status))
        return um::FailWithStatus(result.status);
    return TRUE;
}

} // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile)
{
    if (lpFileName == nullptr || lpFileName[0] == 0)
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Service interfaces of Bluetooth LE devices are the Bluetooth stack's, not a driver stack's.
    if (HANDLE service = um::OpenBluetoothService(lpFileName); service != INVALID_HANDLE_VALUE)
    {
        SetLastError(ERROR_SUCCESS);
        return service;
    }
    if (um::IsDiskPath(lpFileName))
        return um::CreateDiskFile(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                  dwFlagsAndAttributes);
    void* file = nullptr;
    const NTSTATUS status = machine::io::OpenFile(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                                  (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, &file);
    if (!NT_SUCCESS(status))
    {
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = machine::io::InsertFileHandle(machine::CurrentProcess(), file, dwDesiredAccess);
    machine::io::ReleaseFile(file);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    const std::u16string path = lpFileName != nullptr ? um::AnsiToWide(lpFileName) : std::u16string();
    return CreateFileW(path.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                       dwFlagsAndAttributes, hTemplateFile);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    if (um::IsDiskFile(hFile))
        return um::ReadDiskFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
    machine::io::Request request;
    request.majorFunction = kIrpMjRead;
    request.outputBuffer = lpBuffer;
    request.outputLength = nNumberOfBytesToRead;
    return Issue(hFile, request, 1, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    if (um::IsDiskFile(hFile))
        return um::WriteDiskFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
    machine::io::Request request;
    request.majorFunction = kIrpMjWrite;
    request.inputBuffer = const_cast<LPVOID>(lpBuffer);
    request.inputLength = nNumberOfBytesToWrite;
    return Issue(hFile, request, 2, lpNumberOfBytesWritten, lpOverlapped);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    machine::io::Request request;
    request.majorFunction = kIrpMjDeviceControl;
    request.ioControlCode = dwIoControlCode;
    request.inputBuffer = lpInBuffer;
    request.inputLength = lpInBuffer != nullptr ? nInBufferSize : 0;
    request.outputBuffer = lpOutBuffer;
    request.outputLength = lpOutBuffer != nullptr ? nOutBufferSize : 0;
    const ACCESS_MASK needed = (dwIoControlCode >> 14) & 3; // FILE_READ_ACCESS, FILE_WRITE_ACCESS
    return Issue(hDevice, request, needed, lpBytesReturned, lpOverlapped);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    if (lpOverlapped == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    auto* status = reinterpret_cast<uintptr_t*>(&lpOverlapped->Internal);
    while (NTSTATUS(ULONG(__atomic_load_n(status, __ATOMIC_SEQ_CST))) == STATUS_PENDING)
    {
        if (!bWait)
            return um::Fail(ERROR_IO_INCOMPLETE);
        HANDLE event = EventOf(lpOverlapped);
        if (WaitForSingleObject(event != nullptr ? event : hFile, INFINITE) == WAIT_FAILED)
            return FALSE;
    }
    const NTSTATUS final = NTSTATUS(ULONG(__atomic_load_n(status, __ATOMIC_SEQ_CST)));
    if (lpNumberOfBytesTransferred != nullptr)
        *lpNumberOfBytesTransferred = DWORD(__atomic_load_n(&lpOverlapped->InternalHigh, __ATOMIC_SEQ_CST));
    if (!NT_SUCCESS(final))
        return um::FailWithStatus(final);
    return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    void* file = machine::io::ReferenceFileByHandle(machine::CurrentProcess(), hFile, nullptr);
    if (file == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    const int cancelled = machine::io::CancelFileIo(file, machine::CurrentProcess(), nullptr, lpOverlapped);
    machine::io::ReleaseFile(file);
    if (cancelled == 0)
        return um::Fail(ERROR_NOT_FOUND);
    return TRUE;
}

BOOL CancelIo(HANDLE hFile)
{
    void* file = machine::io::ReferenceFileByHandle(machine::CurrentProcess(), hFile, nullptr);
    if (file == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    machine::io::CancelFileIo(file, machine::CurrentProcess(), machine::CurrentThread(), nullptr);
    machine::io::ReleaseFile(file);
    return TRUE;
}

// The last error of each host thread and the translation of NTSTATUS values into Win32 errors.
#include "um_internal.h"

#include "machine/debug_output.h"

#include <string_view>

namespace
{

thread_local DWORD t_lastError = ERROR_SUCCESS;

// Statuses the kernel-mode surface names that user mode sees only as numbers.
constexpr NTSTATUS kStatusMoreProcessingRequired = NTSTATUS(0xC0000016L);
constexpr NTSTATUS kStatusDeviceNotConnected = NTSTATUS(0xC000009DL);

struct StatusError
{
    NTSTATUS status;
    DWORD error;
};

// The Windows mapping for the statuses drivers and the host complete requests with. Some are surprising and kept
// on purpose: a delete-pending object reads as access denied, an I/O time-out as a semaphore time-out, an invalid
// device state as a command the device does not recognise.
constexpr StatusError kStatusErrors[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_NO_MORE_FILES, ERROR_NO_MORE_FILES},
    {STATUS_DEVICE_BUSY, ERROR_BUSY},
    {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
    {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
    {kStatusMoreProcessingRequired, ERROR_MORE_DATA},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_INVALID_SYSTEM_SERVICE, ERROR_INVALID_FUNCTION},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_OBJECT_PATH_INVALID, ERROR_BAD_PATHNAME},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_OBJECT_PATH_SYNTAX_BAD, ERROR_BAD_PATHNAME},
    {STATUS_DATA_ERROR, ERROR_CRC},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {kStatusDeviceNotConnected, ERROR_NOT_READY},
    {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
    {STATUS_PIPE_DISCONNECTED, ERROR_PIPE_NOT_CONNECTED},
    {STATUS_MEDIA_WRITE_PROTECTED, ERROR_WRITE_PROTECT},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_DEVICE_DOES_NOT_EXIST, ERROR_DEV_NOT_EXIST},
    {STATUS_INVALID_SERVER_STATE, ERROR_INVALID_SERVER_STATE},
    {STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
    {STATUS_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
    {STATUS_UNEXPECTED_IO_ERROR, ERROR_UNEXP_NET_ERR},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_CANNOT_DELETE, ERROR_ACCESS_DENIED},
    {STATUS_REGISTRY_IO_FAILED, ERROR_REGISTRY_IO_FAILED},
    {STATUS_NO_MEDIA, ERROR_NO_MEDIA_IN_DRIVE},
    {STATUS_KEY_DELETED, ERROR_KEY_DELETED},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
    {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
    {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    {STATUS_RETRY, ERROR_RETRY},
    {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
};

constexpr ULONG kFacilityWin32Errors = 0xC0070000u;

} // namespace

DWORD GetLastError()
{
    return t_lastError;
}

VOID SetLastError(DWORD dwErrCode)
{
    t_lastError = dwErrCode;
}

ULONG RtlNtStatusToDosError(NTSTATUS Status)
{
    for (const StatusError& entry : kStatusErrors)
        if (entry.status == Status)
            return entry.error;
    if ((ULONG(Status) & 0xFFFF0000u) == kFacilityWin32Errors)
        return ULONG(Status) & 0xFFFFu;
    if (NT_SUCCESS(Status))
        return ERROR_SUCCESS;
    return ERROR_GEN_FAILURE;
}

namespace um
{

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

BOOL FailWithStatus(NTSTATUS status)
{
    return Fail(RtlNtStatusToDosError(status));
}

} // namespace um

VOID OutputDebugStringA(LPCSTR lpOutputString)
{
    if (lpOutputString == nullptr || !machine::DebugOutputSet())
        return;
    std::string_view text(lpOutputString);
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    machine::WriteDebugLine(text);
}

BOOL IsDebugOutputListened()
{
    return machine::DebugOutputSet() ? TRUE : FALSE;
}

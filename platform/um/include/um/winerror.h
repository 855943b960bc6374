// Win32 error codes, with their Windows numbers.
#pragma once

EXTERN_C_START

#define ERROR_SUCCESS              0L
#define NO_ERROR                   0L
#define ERROR_INVALID_FUNCTION     1L
#define ERROR_FILE_NOT_FOUND       2L
#define ERROR_PATH_NOT_FOUND       3L
#define ERROR_ACCESS_DENIED        5L
#define ERROR_INVALID_HANDLE       6L
#define ERROR_TOO_MANY_OPEN_FILES  4L
#define ERROR_NOT_ENOUGH_MEMORY    8L
#define ERROR_INVALID_DATA         13L
#define ERROR_OUTOFMEMORY          14L
#define ERROR_NO_MORE_FILES        18L
#define ERROR_WRITE_PROTECT        19L
#define ERROR_NOT_READY            21L
#define ERROR_BAD_COMMAND          22L
#define ERROR_CRC                  23L
#define ERROR_BAD_LENGTH           24L
#define ERROR_WRITE_FAULT          29L
#define ERROR_READ_FAULT           30L
#define ERROR_GEN_FAILURE          31L
#define ERROR_SHARING_VIOLATION    32L
#define ERROR_HANDLE_EOF           38L
#define ERROR_NOT_SUPPORTED        50L
#define ERROR_DEV_NOT_EXIST        55L
#define ERROR_UNEXP_NET_ERR        59L
#define ERROR_FILE_EXISTS          80L
#define ERROR_INVALID_PARAMETER    87L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_OPEN_FAILED          110L
#define ERROR_DISK_FULL            112L
#define ERROR_SEM_TIMEOUT          121L
#define ERROR_INSUFFICIENT_BUFFER  122L
#define ERROR_INVALID_NAME         123L
#define ERROR_MOD_NOT_FOUND        126L
#define ERROR_PROC_NOT_FOUND       127L
#define ERROR_BAD_ARGUMENTS        160L
#define ERROR_BAD_PATHNAME         161L
#define ERROR_BUSY                 170L
#define ERROR_ALREADY_EXISTS       183L
#define ERROR_BAD_EXE_FORMAT       193L
#define ERROR_PIPE_NOT_CONNECTED   233L
#define ERROR_MORE_DATA            234L
#define WAIT_TIMEOUT               258L
#define ERROR_NO_MORE_ITEMS        259L
#define ERROR_NOT_OWNER            288L
#define ERROR_TOO_MANY_POSTS       298L
#define ERROR_DELETE_PENDING       303L
#define ERROR_OPERATION_ABORTED    995L
#define ERROR_IO_INCOMPLETE        996L
#define ERROR_IO_PENDING           997L
#define ERROR_NOACCESS             998L
#define ERROR_REGISTRY_IO_FAILED   1016L
#define ERROR_KEY_DELETED          1018L
#define ERROR_NO_MEDIA_IN_DRIVE    1112L
#define ERROR_IO_DEVICE            1117L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND            1168L
#define ERROR_OBJECT_ALREADY_EXISTS 5010L
#define ERROR_INVALID_FLAGS        1004L
#define ERROR_UNKNOWN_REVISION     1305L
#define ERROR_INVALID_SECURITY_DESCR 1338L
#define ERROR_RETRY                1237L
#define ERROR_INVALID_SERVER_STATE 1352L
#define ERROR_INTERNAL_ERROR       1359L
#define ERROR_NO_SYSTEM_RESOURCES  1450L
#define ERROR_TIMEOUT              1460L
#define ERROR_DEVICE_REMOVED       1617L
#define ERROR_INVALID_USER_BUFFER  1784L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#define ERROR_SXS_CANT_GEN_ACTCTX  14001L
#define ERROR_CANCELLED            1223L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_NOT_ENOUGH_QUOTA     1816L
#define ERROR_INVALID_INDEX        1413L
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#define ERROR_INVALID_STATE        5023L

// Setup API errors: application errors of the Setup API's own range.
#define ERROR_NO_CLASSINSTALL_PARAMS 0xE0000215L
#define ERROR_DI_DO_DEFAULT          0xE000020EL

// HRESULTs: failures have the top bit set; Win32 errors carried in facility 7.
#ifndef FACILITY_WIN32
typedef LONG HRESULT;
#define FACILITY_WIN32 7
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr)    (((HRESULT)(hr)) < 0)
#define HRESULT_FROM_WIN32(x)                                                                                          \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000)))
#define S_OK           ((HRESULT)0L)
#define S_FALSE        ((HRESULT)1L)
#define E_NOTIMPL      ((HRESULT)0x80004001L)
#define E_POINTER      ((HRESULT)0x80004003L)
#define E_FAIL         ((HRESULT)0x80004005L)
#define E_UNEXPECTED   ((HRESULT)0x8000FFFFL)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_HANDLE       ((HRESULT)0x80070006L)
#define E_OUTOFMEMORY  ((HRESULT)0x8007000EL)
#define E_INVALIDARG   ((HRESULT)0x80070057L)
#endif

EXTERN_C_END

#include "ntstatus.h"

const char* HostNtStatusName(NTSTATUS status)
{
    switch ((ULONG)status)
    {
        case 0x00000000u: return "STATUS_SUCCESS";
        case 0x00000001u: return "STATUS_WAIT_1";
        case 0x0000003Fu: return "STATUS_WAIT_63";
        case 0x00000080u: return "STATUS_ABANDONED";
        case 0x000000C0u: return "STATUS_USER_APC";
        case 0x00000101u: return "STATUS_ALERTED";
        case 0x00000102u: return "STATUS_TIMEOUT";
        case 0x00000103u: return "STATUS_PENDING";
        case 0x00000104u: return "STATUS_REPARSE";
        case 0x00000105u: return "STATUS_MORE_ENTRIES";
        case 0x00000106u: return "STATUS_NOT_ALL_ASSIGNED";
        case 0x40000000u: return "STATUS_OBJECT_NAME_EXISTS";
        case 0x80000005u: return "STATUS_BUFFER_OVERFLOW";
        case 0x80000006u: return "STATUS_NO_MORE_FILES";
        case 0x80000011u: return "STATUS_DEVICE_BUSY";
        case 0x8000001Au: return "STATUS_NO_MORE_ENTRIES";
        case 0x8000001Eu: return "STATUS_END_OF_MEDIA";
        case 0xC0000001u: return "STATUS_UNSUCCESSFUL";
        case 0xC0000002u: return "STATUS_NOT_IMPLEMENTED";
        case 0xC0000003u: return "STATUS_INVALID_INFO_CLASS";
        case 0xC0000004u: return "STATUS_INFO_LENGTH_MISMATCH";
        case 0xC0000005u: return "STATUS_ACCESS_VIOLATION";
        case 0xC0000008u: return "STATUS_INVALID_HANDLE";
        case 0xC000000Du: return "STATUS_INVALID_PARAMETER";
        case 0xC000000Eu: return "STATUS_NO_SUCH_DEVICE";
        case 0xC000000Fu: return "STATUS_NO_SUCH_FILE";
        case 0xC0000010u: return "STATUS_INVALID_DEVICE_REQUEST";
        case 0xC0000011u: return "STATUS_END_OF_FILE";
        case 0xC0000017u: return "STATUS_NO_MEMORY";
        case 0xC000001Cu: return "STATUS_INVALID_SYSTEM_SERVICE";
        case 0xC0000022u: return "STATUS_ACCESS_DENIED";
        case 0xC0000023u: return "STATUS_BUFFER_TOO_SMALL";
        case 0xC0000024u: return "STATUS_OBJECT_TYPE_MISMATCH";
        case 0xC0000033u: return "STATUS_OBJECT_NAME_INVALID";
        case 0xC0000034u: return "STATUS_OBJECT_NAME_NOT_FOUND";
        case 0xC0000035u: return "STATUS_OBJECT_NAME_COLLISION";
        case 0xC0000039u: return "STATUS_OBJECT_PATH_INVALID";
        case 0xC000003Au: return "STATUS_OBJECT_PATH_NOT_FOUND";
        case 0xC000003Bu: return "STATUS_OBJECT_PATH_SYNTAX_BAD";
        case 0xC000003Eu: return "STATUS_DATA_ERROR";
        case 0xC0000043u: return "STATUS_SHARING_VIOLATION";
        case 0xC0000056u: return "STATUS_DELETE_PENDING";
        case 0xC000006Au: return "STATUS_WRONG_PASSWORD";
        case 0xC000009Au: return "STATUS_INSUFFICIENT_RESOURCES";
        case 0xC00000A3u: return "STATUS_DEVICE_NOT_READY";
        case 0xC00000B0u: return "STATUS_PIPE_DISCONNECTED";
        case 0xC00000B5u: return "STATUS_IO_TIMEOUT";
        case 0xC00000A2u: return "STATUS_MEDIA_WRITE_PROTECTED";
        case 0xC00000BBu: return "STATUS_NOT_SUPPORTED";
        case 0xC00000C0u: return "STATUS_DEVICE_DOES_NOT_EXIST";
        case 0xC00000DCu: return "STATUS_INVALID_SERVER_STATE";
        case 0xC00000E5u: return "STATUS_INTERNAL_ERROR";
        case 0xC00000E8u: return "STATUS_INVALID_USER_BUFFER";
        case 0xC00000E9u: return "STATUS_UNEXPECTED_IO_ERROR";
        case 0xC0000120u: return "STATUS_CANCELLED";
        case 0xC0000121u: return "STATUS_CANNOT_DELETE";
        case 0xC000014Du: return "STATUS_REGISTRY_IO_FAILED";
        case 0xC0000178u: return "STATUS_NO_MEDIA";
        case 0xC0000014u: return "STATUS_UNRECOGNIZED_MEDIA";
        case 0xC000017Cu: return "STATUS_KEY_DELETED";
        case 0xC0000184u: return "STATUS_INVALID_DEVICE_STATE";
        case 0xC0000185u: return "STATUS_IO_DEVICE_ERROR";
        case 0xC0000186u: return "STATUS_DEVICE_PROTOCOL_ERROR";
        case 0xC0000206u: return "STATUS_INVALID_BUFFER_SIZE";
        case 0xC0000225u: return "STATUS_NOT_FOUND";
        case 0xC000022Du: return "STATUS_RETRY";
        case 0xC0000058u: return "STATUS_UNKNOWN_REVISION";
        case 0xC0000079u: return "STATUS_INVALID_SECURITY_DESCR";
        case 0xC0000099u: return "STATUS_ALLOTTED_SPACE_EXCEEDED";
        case 0xC000023Cu: return "STATUS_INVALID_CONNECTION";
        case 0xC0000240u: return "STATUS_REQUEST_ABORTED";
        case 0xC0000025u: return "STATUS_NONCONTINUABLE_EXCEPTION";
        case 0xC0000037u: return "STATUS_PORT_DISCONNECTED";
        case 0xC00002B6u: return "STATUS_DEVICE_REMOVED";
        case 0xC0000387u: return "STATUS_SMARTCARD_IO_ERROR";
        default: return nullptr;
    }
}

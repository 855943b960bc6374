// Only this file sees the user-mode headers' names; the rest of the tool speaks in numbers and strings.
#include "names.h"

#include "common/ioctl_codes.h"

#include <nfpdev.h>
#include <windows.h>
#include <winscard.h>

#include <cstdio>
#include <map>

namespace marlok
{
namespace
{

struct Named
{
    const char* name;
    uint32_t value;
};

// The smart-card class codes a scenario needs before the smart-card reader exists: a first one on a no-name handle
// makes that handle the smart-card service's (device type 0x31, buffered, any access).
constexpr uint32_t SmartcardCode(uint32_t function)
{
    return RW_CtlCode(0x31, function, RW_IOCTL_METHOD_BUFFERED, RW_IOCTL_FILE_ANY_ACCESS);
}

constexpr Named kIoctls[] = {
    {"IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE", IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE},
    {"IOCTL_NFP_SET_PAYLOAD", IOCTL_NFP_SET_PAYLOAD},
    {"IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE", IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE},
    {"IOCTL_NFP_DISABLE", IOCTL_NFP_DISABLE},
    {"IOCTL_NFP_ENABLE", IOCTL_NFP_ENABLE},
    {"IOCTL_NFP_GET_MAX_MESSAGE_BYTES", IOCTL_NFP_GET_MAX_MESSAGE_BYTES},
    {"IOCTL_NFP_GET_KILO_BYTES_PER_SECOND", IOCTL_NFP_GET_KILO_BYTES_PER_SECOND},
    {"IOCTL_SMARTCARD_GET_ATTRIBUTE", SmartcardCode(2)},
    {"IOCTL_SMARTCARD_IS_PRESENT", SmartcardCode(10)},
    {"IOCTL_SMARTCARD_IS_ABSENT", SmartcardCode(11)},
    {"IOCTL_SMARTCARD_GET_STATE", SmartcardCode(14)},
    {"IOCTL_RW_SET_EXCHANGE_TIMEOUT", IOCTL_RW_SET_EXCHANGE_TIMEOUT},
    {"IOCTL_RW_GET_EXCHANGE_TIMEOUT", IOCTL_RW_GET_EXCHANGE_TIMEOUT},
    {"IOCTL_RW_SET_RF_TIMEOUT", IOCTL_RW_SET_RF_TIMEOUT},
    {"IOCTL_RW_GET_RF_TIMEOUT", IOCTL_RW_GET_RF_TIMEOUT},
    {"IOCTL_RW_SET_READ_TIMEOUT", IOCTL_RW_SET_READ_TIMEOUT},
    {"IOCTL_RW_GET_READ_TIMEOUT", IOCTL_RW_GET_READ_TIMEOUT},
    {"IOCTL_RW_GET_LAST_ERROR", IOCTL_RW_GET_LAST_ERROR},
    {"IOCTL_RW_READ_CLEAR_COUNTER", IOCTL_RW_READ_CLEAR_COUNTER},
    {"IOCTL_RW_GET_VERSION", IOCTL_RW_GET_VERSION},
    {"IOCTL_RW_GET_DEVICE_FLAGS", IOCTL_RW_GET_DEVICE_FLAGS},
    {"IOCTL_RW_GET_OPEN_HANDLE_COUNT", IOCTL_RW_GET_OPEN_HANDLE_COUNT},
    {"IOCTL_RW_RESET_READER", IOCTL_RW_RESET_READER},
    {"IOCTL_RW_LOCK_READER", IOCTL_RW_LOCK_READER},
    {"IOCTL_RW_UNLOCK_READER", IOCTL_RW_UNLOCK_READER},
    {"IOCTL_RW_SET_OPTION_FLAG", IOCTL_RW_SET_OPTION_FLAG},
    {"IOCTL_RW_GET_CLIENT_STATE", IOCTL_RW_GET_CLIENT_STATE},
    {"IOCTL_RW_RESET_CLIENT", IOCTL_RW_RESET_CLIENT},
    {"IOCTL_RW_VOSK_CONNECT", IOCTL_RW_VOSK_CONNECT},
    {"IOCTL_RW_VOSK_SHUTDOWN", IOCTL_RW_VOSK_SHUTDOWN},
    {"IOCTL_RW_VOSK_WAIT_EVENT", IOCTL_RW_VOSK_WAIT_EVENT},
    {"IOCTL_RW_VOSK_GET_LAST_ERROR", IOCTL_RW_VOSK_GET_LAST_ERROR},
    {"IOCTL_RW_VOSK_START_LOG", IOCTL_RW_VOSK_START_LOG},
    {"IOCTL_RW_VOSK_STOP_LOG", IOCTL_RW_VOSK_STOP_LOG},
    {"IOCTL_RW_VOSK_READ_LOG", IOCTL_RW_VOSK_READ_LOG},
    {"IOCTL_RW_VOSK_GET_STATE", IOCTL_RW_VOSK_GET_STATE},
    {"IOCTL_RW_SET_SMARTCARD_ACCESS", IOCTL_RW_SET_SMARTCARD_ACCESS},
    {"IOCTL_RW_QUERY_READER_INFO", IOCTL_RW_QUERY_READER_INFO},
    {"IOCTL_RW_GET_DEVICE_STATUS", IOCTL_RW_GET_DEVICE_STATUS},
    {"IOCTL_RW_RESET_SESSION", IOCTL_RW_RESET_SESSION},
    {"IOCTL_RW_MAINTENANCE_COMMAND", IOCTL_RW_MAINTENANCE_COMMAND},
    {"IOCTL_RW_SET_READER_TABLE", IOCTL_RW_SET_READER_TABLE},
    {"IOCTL_RW_GET_READER_TABLE", IOCTL_RW_GET_READER_TABLE},
    {"IOCTL_RW_POLL_TYPE_A", IOCTL_RW_POLL_TYPE_A},
    {"IOCTL_RW_POLL_TYPE_B", IOCTL_RW_POLL_TYPE_B},
    {"IOCTL_RW_POLL_PICOPASS", IOCTL_RW_POLL_PICOPASS},
    {"IOCTL_RW_POLL_QANTOR", IOCTL_RW_POLL_QANTOR},
    {"IOCTL_RW_SET_RF_FIELD", IOCTL_RW_SET_RF_FIELD},
    {"IOCTL_RW_CARD_EXCHANGE", IOCTL_RW_CARD_EXCHANGE},
    {"IOCTL_RW_READER_COMMAND", IOCTL_RW_READER_COMMAND},
    {"IOCTL_RW_RESET_READER_CHIP", IOCTL_RW_RESET_READER_CHIP},
    {"IOCTL_RW_MAINTENANCE_COMMAND2", IOCTL_RW_MAINTENANCE_COMMAND2},
    {"IOCTL_RW_READ_DATA_AREA", IOCTL_RW_READ_DATA_AREA},
    {"IOCTL_RW_SET_TARGET_TABLE", IOCTL_RW_SET_TARGET_TABLE},
    {"IOCTL_RW_GET_TARGET_TABLE", IOCTL_RW_GET_TARGET_TABLE},
    {"IOCTL_RW_ESCAPE", IOCTL_RW_ESCAPE},
    {"IOCTL_RW_GET_UNIT_NUMBER", IOCTL_RW_GET_UNIT_NUMBER},
    {"IOCTL_RW_SET_VOSK_SPEED", IOCTL_RW_SET_VOSK_SPEED},
    {"IOCTL_RW_WRITE_SETTING_1060", IOCTL_RW_WRITE_SETTING_1060},
    {"IOCTL_RW_SET_POLLING_INTERVAL", IOCTL_RW_SET_POLLING_INTERVAL},
    {"IOCTL_RW_READ_SETTING_1134", IOCTL_RW_READ_SETTING_1134},
    {"IOCTL_RW_WRITE_SETTING_1134", IOCTL_RW_WRITE_SETTING_1134},
    {"IOCTL_RW_GET_STATUS_WORD", IOCTL_RW_GET_STATUS_WORD},
    {"IOCTL_RW_RESTART_INTERFACES", IOCTL_RW_RESTART_INTERFACES},
    {"IOCTL_RW_SET_POLLING_ORDER", IOCTL_RW_SET_POLLING_ORDER},
    {"IOCTL_RW_SET_MIFARE_EMULATION", IOCTL_RW_SET_MIFARE_EMULATION},
    {"IOCTL_RW_WRITE_SETTING_107F", IOCTL_RW_WRITE_SETTING_107F},
    {"IOCTL_RW_WRITE_SETTING_107E", IOCTL_RW_WRITE_SETTING_107E},
    {"IOCTL_RW_WRITE_SETTING_1150", IOCTL_RW_WRITE_SETTING_1150},
    {"IOCTL_RW_WRITE_SETTING", IOCTL_RW_WRITE_SETTING},
    {"IOCTL_RW_SET_LOWER_VALUE", IOCTL_RW_SET_LOWER_VALUE},
    {"IOCTL_RW_WRITE_SETTING_043", IOCTL_RW_WRITE_SETTING_043},
};

// What the smart-card service's calls return.
constexpr Named kSmartcardResults[] = {
    {"SCARD_S_SUCCESS", uint32_t(SCARD_S_SUCCESS)},
    {"SCARD_E_CANCELLED", uint32_t(SCARD_E_CANCELLED)},
    {"SCARD_E_INVALID_HANDLE", uint32_t(SCARD_E_INVALID_HANDLE)},
    {"SCARD_E_INVALID_PARAMETER", uint32_t(SCARD_E_INVALID_PARAMETER)},
    {"SCARD_E_INSUFFICIENT_BUFFER", uint32_t(SCARD_E_INSUFFICIENT_BUFFER)},
    {"SCARD_E_UNKNOWN_READER", uint32_t(SCARD_E_UNKNOWN_READER)},
    {"SCARD_E_TIMEOUT", uint32_t(SCARD_E_TIMEOUT)},
    {"SCARD_E_SHARING_VIOLATION", uint32_t(SCARD_E_SHARING_VIOLATION)},
    {"SCARD_E_NO_SMARTCARD", uint32_t(SCARD_E_NO_SMARTCARD)},
    {"SCARD_E_PROTO_MISMATCH", uint32_t(SCARD_E_PROTO_MISMATCH)},
    {"SCARD_E_NOT_READY", uint32_t(SCARD_E_NOT_READY)},
    {"SCARD_F_COMM_ERROR", uint32_t(SCARD_F_COMM_ERROR)},
    {"SCARD_E_READER_UNAVAILABLE", uint32_t(SCARD_E_READER_UNAVAILABLE)},
    {"SCARD_E_NO_READERS_AVAILABLE", uint32_t(SCARD_E_NO_READERS_AVAILABLE)},
    {"SCARD_W_UNSUPPORTED_CARD", uint32_t(SCARD_W_UNSUPPORTED_CARD)},
    {"SCARD_W_UNPOWERED_CARD", uint32_t(SCARD_W_UNPOWERED_CARD)},
    {"SCARD_W_RESET_CARD", uint32_t(SCARD_W_RESET_CARD)},
    {"SCARD_W_REMOVED_CARD", uint32_t(SCARD_W_REMOVED_CARD)},
};

constexpr Named kErrors[] = {
    {"ERROR_SUCCESS", ERROR_SUCCESS},
    {"ERROR_INVALID_FUNCTION", ERROR_INVALID_FUNCTION},
    {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND},
    {"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND},
    {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED},
    {"ERROR_INVALID_HANDLE", ERROR_INVALID_HANDLE},
    {"ERROR_NOT_ENOUGH_MEMORY", ERROR_NOT_ENOUGH_MEMORY},
    {"ERROR_OUTOFMEMORY", ERROR_OUTOFMEMORY},
    {"ERROR_NO_MORE_FILES", ERROR_NO_MORE_FILES},
    {"ERROR_NOT_READY", ERROR_NOT_READY},
    {"ERROR_BAD_COMMAND", ERROR_BAD_COMMAND},
    {"ERROR_CRC", ERROR_CRC},
    {"ERROR_BAD_LENGTH", ERROR_BAD_LENGTH},
    {"ERROR_GEN_FAILURE", ERROR_GEN_FAILURE},
    {"ERROR_SHARING_VIOLATION", ERROR_SHARING_VIOLATION},
    {"ERROR_HANDLE_EOF", ERROR_HANDLE_EOF},
    {"ERROR_NOT_SUPPORTED", ERROR_NOT_SUPPORTED},
    {"ERROR_DEV_NOT_EXIST", ERROR_DEV_NOT_EXIST},
    {"ERROR_UNEXP_NET_ERR", ERROR_UNEXP_NET_ERR},
    {"ERROR_INVALID_PARAMETER", ERROR_INVALID_PARAMETER},
    {"ERROR_SEM_TIMEOUT", ERROR_SEM_TIMEOUT},
    {"ERROR_INSUFFICIENT_BUFFER", ERROR_INSUFFICIENT_BUFFER},
    {"ERROR_INVALID_NAME", ERROR_INVALID_NAME},
    {"ERROR_BAD_PATHNAME", ERROR_BAD_PATHNAME},
    {"ERROR_BUSY", ERROR_BUSY},
    {"ERROR_ALREADY_EXISTS", ERROR_ALREADY_EXISTS},
    {"ERROR_MORE_DATA", ERROR_MORE_DATA},
    {"ERROR_NO_MORE_ITEMS", ERROR_NO_MORE_ITEMS},
    {"ERROR_DELETE_PENDING", ERROR_DELETE_PENDING},
    {"ERROR_OPERATION_ABORTED", ERROR_OPERATION_ABORTED},
    {"ERROR_IO_INCOMPLETE", ERROR_IO_INCOMPLETE},
    {"ERROR_IO_PENDING", ERROR_IO_PENDING},
    {"ERROR_NOACCESS", ERROR_NOACCESS},
    {"ERROR_REGISTRY_IO_FAILED", ERROR_REGISTRY_IO_FAILED},
    {"ERROR_KEY_DELETED", ERROR_KEY_DELETED},
    {"ERROR_NO_MEDIA_IN_DRIVE", ERROR_NO_MEDIA_IN_DRIVE},
    {"ERROR_IO_DEVICE", ERROR_IO_DEVICE},
    {"ERROR_WRITE_PROTECT", ERROR_WRITE_PROTECT},
    {"ERROR_DEVICE_NOT_CONNECTED", ERROR_DEVICE_NOT_CONNECTED},
    {"ERROR_NOT_FOUND", ERROR_NOT_FOUND},
    {"ERROR_INVALID_FLAGS", ERROR_INVALID_FLAGS},
    {"ERROR_RETRY", ERROR_RETRY},
    {"ERROR_INVALID_SERVER_STATE", ERROR_INVALID_SERVER_STATE},
    {"ERROR_INTERNAL_ERROR", ERROR_INTERNAL_ERROR},
    {"ERROR_NO_SYSTEM_RESOURCES", ERROR_NO_SYSTEM_RESOURCES},
    {"ERROR_TIMEOUT", ERROR_TIMEOUT},
    {"ERROR_DEVICE_REMOVED", ERROR_DEVICE_REMOVED},
    {"ERROR_INVALID_USER_BUFFER", ERROR_INVALID_USER_BUFFER},
    {"ERROR_INVALID_STATE", ERROR_INVALID_STATE},
};

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The host names statuses one way only; the reverse table is built once from the ranges where statuses live.
const std::map<std::string, uint32_t, std::less<>>& StatusNames()
{
    static const std::map<std::string, uint32_t, std::less<>> names = [] {
        std::map<std::string, uint32_t, std::less<>> table;
        for (const uint32_t severity : {0x00000000u, 0x40000000u, 0x80000000u, 0xC0000000u})
            for (const uint32_t facility : {0x0000u, 0x0001u, 0x0002u, 0x0007u, 0x0010u, 0x0020u})
                for (uint32_t code = 0; code < 0x1000; ++code)
                {
                    const uint32_t value = severity | (facility << 16) | code;
                    if (const char* name = HostNtStatusName(static_cast<NTSTATUS>(value)))
                        table.emplace(name, value);
                }
        return table;
    }();
    return names;
}

} // namespace

std::optional<uint32_t> IoctlCodeByName(std::string_view name)
{
    for (const Named& entry : kIoctls)
        if (name == entry.name)
            return entry.value;
    return std::nullopt;
}

std::string IoctlName(uint32_t code)
{
    for (const Named& entry : kIoctls)
        if (entry.value == code)
            return entry.name;
    return Hex(code);
}

std::vector<std::string> IoctlNames()
{
    std::vector<std::string> names;
    for (const Named& entry : kIoctls)
        names.emplace_back(entry.name);
    return names;
}

std::optional<uint32_t> Win32ErrorByName(std::string_view name)
{
    for (const Named& entry : kErrors)
        if (name == entry.name)
            return entry.value;
    for (const Named& entry : kSmartcardResults)
        if (name == entry.name)
            return entry.value;
    if (const std::optional<uint32_t> status = NtStatusByName(name))
        return static_cast<uint32_t>(RtlNtStatusToDosError(static_cast<NTSTATUS>(*status)));
    return std::nullopt;
}

std::string DescribeWin32Error(uint32_t error)
{
    for (const Named& entry : kErrors)
        if (entry.value == error)
            return std::string(entry.name) + " (" + std::to_string(error) + ")";
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", error);
    for (const Named& entry : kSmartcardResults)
        if (entry.value == error)
            return std::string(entry.name) + " (" + hex + ")";
    return std::to_string(error);
}

std::optional<uint32_t> NtStatusByName(std::string_view name)
{
    const auto& names = StatusNames();
    const auto found = names.find(name);
    if (found == names.end())
        return std::nullopt;
    return found->second;
}

std::string DescribeNtStatus(uint32_t status)
{
    const char* name = HostNtStatusName(static_cast<NTSTATUS>(status));
    return name != nullptr ? std::string(name) : Hex(status);
}

} // namespace marlok

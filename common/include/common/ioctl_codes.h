// The private I/O-control codes that applications send to the reader drivers. Both drivers accept them (the
// Bluetooth LE driver a subset), so the values live here and never change: applications are built against them.
#pragma once

#include <cstdint>

// All codes are of the reader's private device type, buffered, any access. The helper composes a code the way the
// system's I/O manager decodes it, so a value below can be checked against its function number.
constexpr uint32_t RW_IOCTL_DEVICE_TYPE = 0x22;
constexpr uint32_t RW_IOCTL_METHOD_BUFFERED = 0;
constexpr uint32_t RW_IOCTL_FILE_ANY_ACCESS = 0;

constexpr uint32_t RW_CtlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

constexpr uint32_t RW_IoctlFunction(uint32_t code)
{
    return (code >> 2) & 0xFFF;
}

// The private range: function codes 0x870 to 0x8D9.
constexpr uint32_t RW_IOCTL_FIRST_FUNCTION = 0x870;
constexpr uint32_t RW_IOCTL_LAST_FUNCTION = 0x8D9;

// Client codes (on a client handle, after admission).
constexpr uint32_t IOCTL_RW_SET_EXCHANGE_TIMEOUT = 0x2221C0;
constexpr uint32_t IOCTL_RW_GET_EXCHANGE_TIMEOUT = 0x2221C4;
constexpr uint32_t IOCTL_RW_SET_RF_TIMEOUT = 0x2221C8;
constexpr uint32_t IOCTL_RW_GET_RF_TIMEOUT = 0x2221CC;
constexpr uint32_t IOCTL_RW_SET_READ_TIMEOUT = 0x2221D0;
constexpr uint32_t IOCTL_RW_GET_READ_TIMEOUT = 0x2221D4;
constexpr uint32_t IOCTL_RW_GET_LAST_ERROR = 0x2221D8;
constexpr uint32_t IOCTL_RW_READ_CLEAR_COUNTER = 0x2221DC;
constexpr uint32_t IOCTL_RW_GET_VERSION = 0x2221E0;
constexpr uint32_t IOCTL_RW_GET_DEVICE_FLAGS = 0x2221E4; // also on a control handle
constexpr uint32_t IOCTL_RW_GET_OPEN_HANDLE_COUNT = 0x2221E8;
constexpr uint32_t IOCTL_RW_RESET_READER = 0x2221EC;
constexpr uint32_t IOCTL_RW_LOCK_READER = 0x2221F0;
constexpr uint32_t IOCTL_RW_UNLOCK_READER = 0x2221F4;
constexpr uint32_t IOCTL_RW_SET_OPTION_FLAG = 0x2221F8;
constexpr uint32_t IOCTL_RW_GET_CLIENT_STATE = 0x222200;
constexpr uint32_t IOCTL_RW_RESET_CLIENT = 0x222208;
constexpr uint32_t IOCTL_RW_VOSK_CONNECT = 0x222210;
constexpr uint32_t IOCTL_RW_VOSK_SHUTDOWN = 0x222214;
constexpr uint32_t IOCTL_RW_VOSK_WAIT_EVENT = 0x222218;
constexpr uint32_t IOCTL_RW_VOSK_GET_LAST_ERROR = 0x22221C;
constexpr uint32_t IOCTL_RW_VOSK_START_LOG = 0x222220;
constexpr uint32_t IOCTL_RW_VOSK_STOP_LOG = 0x222224;
constexpr uint32_t IOCTL_RW_VOSK_READ_LOG = 0x222228;
constexpr uint32_t IOCTL_RW_VOSK_GET_STATE = 0x222238;
constexpr uint32_t IOCTL_RW_SET_SMARTCARD_ACCESS = 0x222254; // also on a control handle
constexpr uint32_t IOCTL_RW_QUERY_READER_INFO = 0x222260;
constexpr uint32_t IOCTL_RW_GET_DEVICE_STATUS = 0x222268;
constexpr uint32_t IOCTL_RW_RESET_SESSION = 0x222270;
constexpr uint32_t IOCTL_RW_MAINTENANCE_COMMAND = 0x222278;
constexpr uint32_t IOCTL_RW_SET_READER_TABLE = 0x222314;
constexpr uint32_t IOCTL_RW_GET_READER_TABLE = 0x222318;
constexpr uint32_t IOCTL_RW_POLL_TYPE_A = 0x22231C;
constexpr uint32_t IOCTL_RW_POLL_TYPE_B = 0x222320;
constexpr uint32_t IOCTL_RW_POLL_PICOPASS = 0x222324;
constexpr uint32_t IOCTL_RW_POLL_QANTOR = 0x222328;
constexpr uint32_t IOCTL_RW_SET_RF_FIELD = 0x22232C;
constexpr uint32_t IOCTL_RW_CARD_EXCHANGE = 0x222330;
constexpr uint32_t IOCTL_RW_READER_COMMAND = 0x222334;
constexpr uint32_t IOCTL_RW_RESET_READER_CHIP = 0x222338;
constexpr uint32_t IOCTL_RW_MAINTENANCE_COMMAND2 = 0x22233C;
constexpr uint32_t IOCTL_RW_READ_DATA_AREA = 0x222340;
constexpr uint32_t IOCTL_RW_SET_TARGET_TABLE = 0x222344;
constexpr uint32_t IOCTL_RW_GET_TARGET_TABLE = 0x222348;
constexpr uint32_t IOCTL_RW_ESCAPE = 0x222358;

// Control codes (on a control handle, without admission).
constexpr uint32_t IOCTL_RW_GET_UNIT_NUMBER = 0x2221FC;
constexpr uint32_t IOCTL_RW_SET_VOSK_SPEED = 0x222240;
constexpr uint32_t IOCTL_RW_WRITE_SETTING_1060 = 0x222244;
constexpr uint32_t IOCTL_RW_SET_POLLING_INTERVAL = 0x222248;
constexpr uint32_t IOCTL_RW_READ_SETTING_1134 = 0x222258;
constexpr uint32_t IOCTL_RW_WRITE_SETTING_1134 = 0x22225C;
constexpr uint32_t IOCTL_RW_GET_STATUS_WORD = 0x22226C;
constexpr uint32_t IOCTL_RW_RESTART_INTERFACES = 0x222274;
constexpr uint32_t IOCTL_RW_SET_POLLING_ORDER = 0x22230C;
constexpr uint32_t IOCTL_RW_SET_MIFARE_EMULATION = 0x222310;
constexpr uint32_t IOCTL_RW_WRITE_SETTING_107F = 0x22234C;
constexpr uint32_t IOCTL_RW_WRITE_SETTING_107E = 0x222350;
constexpr uint32_t IOCTL_RW_WRITE_SETTING_1150 = 0x222354;
constexpr uint32_t IOCTL_RW_WRITE_SETTING = 0x22235C;
constexpr uint32_t IOCTL_RW_SET_LOWER_VALUE = 0x222360;
constexpr uint32_t IOCTL_RW_WRITE_SETTING_043 = 0x222364;

// The Bluetooth LE reader driver's own codes, beyond the private range.
constexpr uint32_t IOCTL_RW_RESYNC = 0x222840;
constexpr uint32_t IOCTL_RW_START_PNP_NOTIFY = 0x222884;
constexpr uint32_t IOCTL_RW_STOP_PNP_NOTIFY = 0x222888;
constexpr uint32_t IOCTL_RW_SET_LINK_PARAMETERS = 0x2228C0;
constexpr uint32_t IOCTL_RW_GET_LINK_PARAMETERS = 0x2228C4;
constexpr uint32_t IOCTL_RW_MAINTENANCE_COMMAND_BLE = 0x222900;

static_assert(RW_CtlCode(RW_IOCTL_DEVICE_TYPE, RW_IOCTL_FIRST_FUNCTION, RW_IOCTL_METHOD_BUFFERED,
                         RW_IOCTL_FILE_ANY_ACCESS) == IOCTL_RW_SET_EXCHANGE_TIMEOUT);
static_assert(RW_CtlCode(RW_IOCTL_DEVICE_TYPE, 0x882, RW_IOCTL_METHOD_BUFFERED, RW_IOCTL_FILE_ANY_ACCESS) ==
              IOCTL_RW_RESET_CLIENT);
static_assert(RW_CtlCode(RW_IOCTL_DEVICE_TYPE, RW_IOCTL_LAST_FUNCTION, RW_IOCTL_METHOD_BUFFERED,
                         RW_IOCTL_FILE_ANY_ACCESS) == IOCTL_RW_WRITE_SETTING_043);
static_assert(RW_CtlCode(RW_IOCTL_DEVICE_TYPE, 0xA40, RW_IOCTL_METHOD_BUFFERED, RW_IOCTL_FILE_ANY_ACCESS) ==
              IOCTL_RW_MAINTENANCE_COMMAND_BLE);

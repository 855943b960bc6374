// The code tables applications and the chip rely on: a slip in one value breaks the interface silently.
#include "common/chip_command_set.h"
#include "common/ioctl_codes.h"
#include "common/rw_command_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace
{

// Checks three numeric tables against values worked out a second way: control codes taken apart
// and rebuilt, answer codes written out as literals, and buffer sizes added up field by field. The
// tests share no state; each walks a table of its own. They use EXPECT and not ASSERT, so one bad
// row is reported and the rows after it are still checked.
TEST(IoctlCodes, EveryCodeIsADistinctBufferedCodeOfThePrivateRange)
{
    // The list is kept by hand and nothing ties it to the header: a new control code is covered
    // only once it is added here, and the count at the end has to grow with it.
    const uint32_t codes[] = {
        IOCTL_RW_SET_EXCHANGE_TIMEOUT, IOCTL_RW_GET_EXCHANGE_TIMEOUT,  IOCTL_RW_SET_RF_TIMEOUT,
        IOCTL_RW_GET_RF_TIMEOUT,       IOCTL_RW_SET_READ_TIMEOUT,      IOCTL_RW_GET_READ_TIMEOUT,
        IOCTL_RW_GET_LAST_ERROR,       IOCTL_RW_READ_CLEAR_COUNTER,    IOCTL_RW_GET_VERSION,
        IOCTL_RW_GET_DEVICE_FLAGS,     IOCTL_RW_GET_OPEN_HANDLE_COUNT, IOCTL_RW_RESET_READER,
        IOCTL_RW_LOCK_READER,          IOCTL_RW_UNLOCK_READER,         IOCTL_RW_SET_OPTION_FLAG,
        IOCTL_RW_GET_CLIENT_STATE,     IOCTL_RW_RESET_CLIENT,          IOCTL_RW_VOSK_CONNECT,
        IOCTL_RW_VOSK_SHUTDOWN,        IOCTL_RW_VOSK_WAIT_EVENT,       IOCTL_RW_VOSK_GET_LAST_ERROR,
        IOCTL_RW_VOSK_START_LOG,       IOCTL_RW_VOSK_STOP_LOG,         IOCTL_RW_VOSK_READ_LOG,
        IOCTL_RW_VOSK_GET_STATE,       IOCTL_RW_SET_SMARTCARD_ACCESS,  IOCTL_RW_QUERY_READER_INFO,
        IOCTL_RW_GET_DEVICE_STATUS,    IOCTL_RW_RESET_SESSION,         IOCTL_RW_MAINTENANCE_COMMAND,
        IOCTL_RW_SET_READER_TABLE,     IOCTL_RW_GET_READER_TABLE,      IOCTL_RW_POLL_TYPE_A,
        IOCTL_RW_POLL_TYPE_B,          IOCTL_RW_POLL_PICOPASS,         IOCTL_RW_POLL_QANTOR,
        IOCTL_RW_SET_RF_FIELD,         IOCTL_RW_CARD_EXCHANGE,         IOCTL_RW_READER_COMMAND,
        IOCTL_RW_RESET_READER_CHIP,    IOCTL_RW_MAINTENANCE_COMMAND2,  IOCTL_RW_READ_DATA_AREA,
        IOCTL_RW_SET_TARGET_TABLE,     IOCTL_RW_GET_TARGET_TABLE,      IOCTL_RW_ESCAPE,
        IOCTL_RW_GET_UNIT_NUMBER,      IOCTL_RW_SET_VOSK_SPEED,        IOCTL_RW_WRITE_SETTING_1060,
        IOCTL_RW_SET_POLLING_INTERVAL, IOCTL_RW_READ_SETTING_1134,     IOCTL_RW_WRITE_SETTING_1134,
        IOCTL_RW_GET_STATUS_WORD,      IOCTL_RW_RESTART_INTERFACES,    IOCTL_RW_SET_POLLING_ORDER,
        IOCTL_RW_SET_MIFARE_EMULATION, IOCTL_RW_WRITE_SETTING_107F,    IOCTL_RW_WRITE_SETTING_107E,
        IOCTL_RW_WRITE_SETTING_1150,   IOCTL_RW_WRITE_SETTING,         IOCTL_RW_SET_LOWER_VALUE,
        IOCTL_RW_WRITE_SETTING_043,
    };
    // Holds the codes met so far. insert() reports false in second when the value is already
    // there, which is how a repeated code is found at its second appearance.
    std::set<uint32_t> seen;
    for (uint32_t code : codes)
    {
        // The trace puts the code in hexadecimal beside any failure of this round, since the
        // checks below would otherwise not say which entry they belong to.
        SCOPED_TRACE(::testing::Message() << std::hex << code);
        EXPECT_TRUE(seen.insert(code).second) << "duplicate";
        const uint32_t function = RW_IoctlFunction(code);
        EXPECT_GE(function, RW_IOCTL_FIRST_FUNCTION);
        EXPECT_LE(function, RW_IOCTL_LAST_FUNCTION);
        // Rebuilding the code from its function number alone and comparing the whole value covers
        // the remaining bits: a wrong device type, transfer method or access right gives a
        // different number even when the function is in range.
        EXPECT_EQ(code, RW_CtlCode(RW_IOCTL_DEVICE_TYPE, function, RW_IOCTL_METHOD_BUFFERED, RW_IOCTL_FILE_ANY_ACCESS));
    }
    // Twenty full rows of three and one last entry make 61. A duplicate also fails here, because
    // the set keeps it once.
    EXPECT_EQ(seen.size(), 61u);
}

TEST(HostCommandSet, AnswerCodesAreThoseApplicationsExpect)
{
    // The answers are literals on purpose: computing them from the command would repeat the rule
    // of RW_AnswerCode and hide a change in it.
    const struct
    {
        uint8_t command;
        uint8_t answer;
    } table[] = {
        {RWCMD_IDENTIFY, 0x01},
        {RWCMD_CHALLENGE, 0x03},
        {RWCMD_AUTHENTICATE, 0x05},
        {RWCMD_FINISH, 0x07},
        {RWCMD_SET_OPTION, 0x27},
        {RWCMD_GET_STATUS, 0x2B},
        {RWCMD_DIAGNOSE, 0x41},
        {RWCMD_GET_VERSION, 0x45},
        {RWCMD_POLLING, 0x81},
        {RWCMD_REQUEST_SERVICE, 0x83},
        {RWCMD_REQUEST_RESPONSE, 0x85},
        {RWCMD_CARD_COMMAND, 0x8D},
        {RWCMD_READ_WITHOUT_ENCRYPTION, 0x99},
        {RWCMD_WRITE_WITHOUT_ENCRYPTION, 0x9B},
    };
    for (const auto& row : table)
        EXPECT_EQ(RW_AnswerCode(row.command), row.answer) << std::hex << int{row.command};
}

TEST(ChipCommandSet, AnswerBuffersHoldTheLongestAnswerOfEachCommand)
{
    // Answer buffer = 10 frame bytes + identifier + answer code + the answer bytes after the code.
    const struct
    {
        uint8_t command;
        uint32_t answerSize;
        uint32_t answerBytes;
    } table[] = {
        {CHIPCMD_SWITCH_RF, CHIP_ANSWER_SIZE_SWITCH_RF, 1},     // status
        {CHIPCMD_MAINTENANCE, CHIP_ANSWER_SIZE_MAINTENANCE, 3}, // echoed parameter, status
        {CHIPCMD_GET_FIRMWARE_VERSION, CHIP_ANSWER_SIZE_GET_FIRMWARE_VERSION, 2},
        {CHIPCMD_READ_INFO_BLOCK, CHIP_ANSWER_SIZE_READ_INFO_BLOCK, 32},
        {CHIPCMD_GET_COMMAND_TYPES, CHIP_ANSWER_SIZE_GET_COMMAND_TYPES, 8},
        {CHIPCMD_READ_REGISTERS, CHIP_ANSWER_SIZE_READ_REGISTERS, 1 + 1 + 16 * 3 + 1 + 16 * 3},
        {CHIPCMD_TARGET_READ_REGISTERS, CHIP_ANSWER_SIZE_TARGET_READ_REGISTERS, 1 + 1 + 16 * 3},
        {CHIPCMD_RF_COMMUNICATE, CHIP_ANSWER_SIZE_RF_COMMUNICATE, 4 + 1 + 290},
        {CHIPCMD_SAM_EXCHANGE, CHIP_ANSWER_SIZE_SAM_EXCHANGE, CHIP_EXTENDED_FRAME_MAX_LEN - 2},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.answerSize, CHIP_EXTENDED_FRAME_OVERHEAD + 2 + row.answerBytes) << std::hex << int{row.command};
}

} // namespace

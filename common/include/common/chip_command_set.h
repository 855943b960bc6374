// The reader chip's command language: each command is one extended frame towards the chip (frame identifier, code,
// parameters) and one answer back (frame identifier, code + 1, answer bytes). Codes and answer layouts only; both
// reader drivers send these.
#pragma once

#include "common/chip_frame.h"

#include <cstdint>

// First data byte of every chip command and of every chip answer.
constexpr uint8_t CHIP_FRAME_ID_TO_CHIP = 0xD6;
constexpr uint8_t CHIP_FRAME_ID_FROM_CHIP = 0xD7;

constexpr uint8_t CHIPCMD_SET_RF = 0x00;
constexpr uint8_t CHIPCMD_SET_PROTOCOL = 0x02;
constexpr uint8_t CHIPCMD_RF_COMMUNICATE = 0x04;
constexpr uint8_t CHIPCMD_SWITCH_RF = 0x06;
constexpr uint8_t CHIPCMD_MAINTENANCE = 0x10;
constexpr uint8_t CHIPCMD_RESET = 0x12;
// The Bluetooth LE reader's own: the link parameters of its connection (four 16-bit values), set and read back.
constexpr uint8_t CHIPCMD_SET_LINK_PARAMETERS = 0x1C;
constexpr uint8_t CHIPCMD_GET_FIRMWARE_VERSION = 0x20;
constexpr uint8_t CHIPCMD_GET_SECOND_VERSION = 0x22;
constexpr uint8_t CHIPCMD_READ_INFO_BLOCK = 0x24;
constexpr uint8_t CHIPCMD_GET_COMMAND_TYPES = 0x28;
constexpr uint8_t CHIPCMD_SET_COMMAND_TYPE = 0x2A;
constexpr uint8_t CHIPCMD_GET_STATUS = 0x2C;
constexpr uint8_t CHIPCMD_WRITE_REGISTERS = 0x30;
constexpr uint8_t CHIPCMD_READ_REGISTERS = 0x32;
constexpr uint8_t CHIPCMD_READ_DATA_AREA = 0x34;
constexpr uint8_t CHIPCMD_READ_REGISTER_VALUES = 0x36;
constexpr uint8_t CHIPCMD_SET_POLLING_PARAMETERS = 0x38;
constexpr uint8_t CHIPCMD_TARGET_SET_RF = 0x40;
constexpr uint8_t CHIPCMD_TARGET_SET_PROTOCOL = 0x42;
constexpr uint8_t CHIPCMD_TARGET_SET_LISTEN = 0x44;
constexpr uint8_t CHIPCMD_TARGET_SETTINGS = 0x46;
constexpr uint8_t CHIPCMD_TARGET_COMMUNICATE = 0x48;
constexpr uint8_t CHIPCMD_GET_LINK_PARAMETERS = 0x52; // the Bluetooth LE reader's own, as 0x1C
constexpr uint8_t CHIPCMD_TARGET_WRITE_REGISTERS = 0x60;
constexpr uint8_t CHIPCMD_TARGET_READ_REGISTERS = 0x62;
constexpr uint8_t CHIPCMD_SAM_EXCHANGE = 0xE0;
constexpr uint8_t CHIPCMD_SAM_OPERATION = 0xE2;
constexpr uint8_t CHIPCMD_DIAGNOSE = 0xF0;

constexpr uint8_t CHIP_AnswerCode(uint8_t command)
{
    return static_cast<uint8_t>(command + 1);
}

// Answer buffer of each command: the largest frame its answer can fill (10 + answer LEN). Each builder assembles its
// command in that same buffer, so it must also hold the command's own frame.
constexpr uint32_t CHIP_ANSWER_SIZE_SET_RF = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_SET_PROTOCOL = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_RF_COMMUNICATE = 307;
constexpr uint32_t CHIP_ANSWER_SIZE_SWITCH_RF = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_MAINTENANCE = 15;
constexpr uint32_t CHIP_ANSWER_SIZE_RESET = 12;
constexpr uint32_t CHIP_ANSWER_SIZE_GET_FIRMWARE_VERSION = 14;
constexpr uint32_t CHIP_ANSWER_SIZE_GET_SECOND_VERSION = 14;
constexpr uint32_t CHIP_ANSWER_SIZE_READ_INFO_BLOCK = 44;
constexpr uint32_t CHIP_ANSWER_SIZE_GET_COMMAND_TYPES = 20;
constexpr uint32_t CHIP_ANSWER_SIZE_SET_COMMAND_TYPE = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_GET_STATUS = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_WRITE_REGISTERS = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_READ_REGISTERS = 111;
constexpr uint32_t CHIP_ANSWER_SIZE_READ_DATA_AREA = 769;
constexpr uint32_t CHIP_ANSWER_SIZE_READ_REGISTER_VALUES = 141;
constexpr uint32_t CHIP_ANSWER_SIZE_SET_POLLING_PARAMETERS = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_TARGET_SET_RF = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_TARGET_SET_PROTOCOL = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_TARGET_SET_LISTEN = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_TARGET_SETTINGS = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_TARGET_COMMUNICATE = 309;
constexpr uint32_t CHIP_ANSWER_SIZE_TARGET_WRITE_REGISTERS = 13;
constexpr uint32_t CHIP_ANSWER_SIZE_TARGET_READ_REGISTERS = 62;
constexpr uint32_t CHIP_ANSWER_SIZE_SAM_EXCHANGE = 800;
constexpr uint32_t CHIP_ANSWER_SIZE_SAM_OPERATION = 268;
constexpr uint32_t CHIP_ANSWER_SIZE_DIAGNOSE = 771;

// The smallest answer is the frame identifier and the answer code alone; the largest the longest extended frame.
static_assert(CHIP_ANSWER_SIZE_RESET == CHIP_EXTENDED_FRAME_OVERHEAD + 2);
static_assert(CHIP_ANSWER_SIZE_SAM_EXCHANGE == CHIP_EXTENDED_FRAME_MAX_SIZE);

// RF status word of the card and target exchanges (32-bit little-endian). Compared as a whole value, except the
// field-refused bit, which is tested on its own.
constexpr uint32_t CHIP_RF_STATUS_OK = 0x00000000;
constexpr uint32_t CHIP_RF_STATUS_PARTIAL_BYTE = 0x00000004;  // set by the driver: the frame ends in a partial byte
constexpr uint32_t CHIP_RF_STATUS_MORE_ENTRIES = 0x00000008;  // success for callers that take the status word
constexpr uint32_t CHIP_RF_STATUS_NOT_READY = 0x00000040;     // the device is not ready
constexpr uint32_t CHIP_RF_STATUS_NO_ANSWER = 0x00000080;     // card time-out; also set by the driver for silence
constexpr uint32_t CHIP_RF_STATUS_FIELD_REFUSED = 0x00000200; // the chip refused to switch the field on

// The classes of the escape command set, as ESC_Dispatch hands them a request: input and inputLength moved past the
// class byte, output and outputLength as the caller gave them. Each handler sets *bytesReturned on every path and
// writes nothing past outputLength; the input may be read as long as the handler likes (ESC_Dispatch gives it an
// input of its own when the caller's shares its buffer with the output).
#pragma once

#include "pcsc/pcsc.h"

// The reader information's and the run-time settings' sub-commands (the byte after the class).
#define ESC_INFO_PRESENT           0
#define ESC_INFO_VERSION           1
#define ESC_INFO_FIRMWARE          2
#define ESC_INFO_SAM_VERSION       3
#define ESC_INFO_VENDOR_ID         4
#define ESC_INFO_VENDOR_NAME       5
#define ESC_INFO_PRODUCT_ID        6
#define ESC_INFO_PRODUCT_NAME      7
#define ESC_INFO_SERIAL_NUMBER     8
#define ESC_INFO_INTERFACE         9
#define ESC_INFO_MAX_BIT_RATE      10
#define ESC_INFO_MIFARE_EMULATION  11
#define ESC_INFO_POLLING_ORDER     12
#define ESC_INFO_READER_ACCESS     13
#define ESC_INFO_POLL_INTERVAL     14
#define ESC_INFO_PRESENCE_INTERVAL 15
#define ESC_INFO_CARD_SUBTYPE      16
#define ESC_INFO_SAM_IDENTIFIER    17
#define ESC_INFO_GENERAL_BYTES     18
#define ESC_INFO_CHIP_INFO_BLOCK   19

#define ESC_SET_MIFARE_EMULATION  11
#define ESC_SET_POLLING_ORDER     12
#define ESC_SET_READER_ACCESS     13
#define ESC_SET_POLL_INTERVAL     14
#define ESC_SET_PRESENCE_INTERVAL 15
#define ESC_SET_GENERAL_BYTES     18

// The settings' one answer byte.
#define ESC_SETTING_DONE   0x00u
#define ESC_SETTING_FAILED 0xFFu

// C0 01 with this argument asks for the lower driver's version word instead of the driver's.
#define ESC_VERSION_OF_LOWER 0x01u
// C0 02 arguments that name another firmware value than a chip selector.
#define ESC_FIRMWARE_SECOND_VERSION 0xFFu
#define ESC_FIRMWARE_INFO_WORD_14   0xFEu
#define ESC_FIRMWARE_INFO_WORD_30   0xFDu

// The least room the serial number is answered into.
#define ESC_SERIAL_NUMBER_MIN_ROOM 7u
#define ESC_SERIAL_NUMBER_MAX_ROOM 65535u

// Card commands (C3): the kind byte, and the headers in front of the data.
#define ESC_CARD_RAW               0
#define ESC_CARD_BY_CARD_TYPE      1
#define ESC_CARD_FRAME             2
#define ESC_CARD_BLOCK_PROTOCOL    3
#define ESC_CARD_HEADER_SIZE       3u // kind and a 16-bit time-out, or kind, options and the continue flag
#define ESC_CARD_FRAME_HEADER_SIZE 5u // kind, time-out, raw flag and valid bits

// Peer-to-peer control (C6) sub-commands.
#define ESC_P2P_START    1
#define ESC_P2P_STOP     2
#define ESC_P2P_SEND     3
#define ESC_P2P_RECEIVE  4
#define ESC_P2P_TIMEOUTS 5

// The result byte a target-mode command starts from, before the command sets its own.
#define ESC_TARGET_RESULT_NONE 0xFFu

NTSTATUS ESC_ReaderInfo(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client);
// Writes settings back where they live (the registry for the Mifare emulation and the polling order), each value
// checked first: a refused or failed change leaves the registry and the driver's copies as they were.
NTSTATUS ESC_Settings(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client);
NTSTATUS ESC_NotSupported(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client);
NTSTATUS ESC_CardCommand(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client);
NTSTATUS ESC_TargetCommand(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client);
// The classes that wait for the peer; wait is the door's record (ESC_DispatchRequest), null when none made the request
// cancelable.
NTSTATUS ESC_LlcpSocket(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client,
                        PESC_WAIT wait = nullptr);
NTSTATUS ESC_P2pControl(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client,
                        PESC_WAIT wait = nullptr);

// The sub-command's data: the bytes after the sub-command byte (none when there is no sub-command).
inline const UCHAR* ESC_SubcommandData(const ESCAPE_REQUEST* request)
{
    return request->inputLength > 1 ? request->input + 1 : nullptr;
}
inline ULONG ESC_SubcommandDataLength(const ESCAPE_REQUEST* request)
{
    return request->inputLength > 1 ? request->inputLength - 1 : 0;
}

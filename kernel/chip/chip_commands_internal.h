// What the command builders share: sending a command assembled in place and checking its answer, the status
// mapping of the card and target exchanges, and little-endian access.
#pragma once

#include "chip/chip_commands.h"

#include "common/chip_command_set.h"

// Where a builder writes its command (code first) in its buffer.
#define CHIP_COMMAND_AT(buffer) ((buffer) + CHIP_EXTENDED_FRAME_COMMAND_OFFSET)
// A buffer that holds both the largest frame of a command and the largest frame of its answer; never more than
// one extended frame, so that every builder keeps to one stack buffer of at most 800 bytes.
template <ULONG CommandBytes, ULONG AnswerSize> consteval ULONG CHIP_BufferSize()
{
    constexpr ULONG frame = CommandBytes + CHIP_EXTENDED_FRAME_OVERHEAD + 1;
    constexpr ULONG size = frame > AnswerSize ? frame : AnswerSize;
    static_assert(size <= CHIP_EXTENDED_FRAME_MAX_SIZE);
    return size;
}
#define CHIP_BUFFER_SIZE(commandBytes, answerSize) CHIP_BufferSize<(commandBytes), (answerSize)>()

// Wraps the commandLength bytes at CHIP_COMMAND_AT(buffer) in an extended frame, sends it and reads the answer into
// the same buffer (answer code at buffer[0]), at most answerSize bytes of frame. The one place where every answer
// is checked: an answer code other than the command's, or fewer than minimumAnswer bytes (answer code included),
// is STATUS_DATA_ERROR. Whatever it succeeds or fails, the frame's bytes behind the answer are wiped on return.
NTSTATUS CHIP_RunCommand(PDEVICE_CONTEXT device, UCHAR* buffer, ULONG bufferSize, ULONG commandLength, ULONG answerSize,
                         ULONG timeoutMs, ULONG minimumAnswer, PULONG answerLength);

// The same check for an answer the transaction has already put at the start of buffer.
NTSTATUS CHIP_CheckAnswer(const UCHAR* buffer, ULONG answerLength, UCHAR command, ULONG minimumAnswer);

// Host time-out of an exchange whose chip time-out is in chip units: infinite for 0xFFFF, else base plus the
// chip time-out (divided by unitsPerMs).
ULONG CHIP_HostTimeout(ULONG baseMs, USHORT units, ULONG unitsPerMs);

// Status word of a card or target exchange to NTSTATUS; callers that take the status word accept 0x08 and unknown
// values.
NTSTATUS CHIP_MapRfStatus(ULONG rfStatus, BOOLEAN callerTakesStatus);

// A builder's result where a non-zero chip status is a refusal (STATUS_INVALID_PARAMETER). The status is passed by
// address and read only here, after the builder has filled it: an argument read by value could be taken before the
// builder ran.
inline NTSTATUS CHIP_WithChipStatus(NTSTATUS result, const UCHAR* status)
{
    if (!NT_SUCCESS(result))
        return result;
    return *status != 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

inline USHORT CHIP_ReadLe16(const UCHAR* p)
{
    return static_cast<USHORT>(p[0] | p[1] << 8);
}

inline ULONG CHIP_ReadLe32(const UCHAR* p)
{
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}

inline VOID CHIP_WriteLe16(UCHAR* p, ULONG value)
{
    p[0] = static_cast<UCHAR>(value);
    p[1] = static_cast<UCHAR>(value >> 8);
}

inline VOID CHIP_WriteLe32(UCHAR* p, ULONG value)
{
    p[0] = static_cast<UCHAR>(value);
    p[1] = static_cast<UCHAR>(value >> 8);
    p[2] = static_cast<UCHAR>(value >> 16);
    p[3] = static_cast<UCHAR>(value >> 24);
}

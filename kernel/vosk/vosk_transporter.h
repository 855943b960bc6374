// The VOSK link's transporter: one chip command of the link layer to the reader chip as an extended frame, and the
// chip's acknowledgement and reply back, over the port, which reads and writes the lower driver directly.
//
// The transporter does not take the driver core's command wait lock. It does not need to: while a link runs, the
// core holds the reader for the link's owner (the connect I/O control records the owner and the running link),
// so the polling thread runs no card step and admission keeps every other client's chip command queued until the
// link has ended; the link thread is then the only thread that talks to the chip. Whoever changes admission or the
// polling thread must keep that true.
//
// A transporter is used by one thread at a time: the link thread, or before it starts the caller of the connect.
// Result codes as vosk/vosk_codes.h; every code but the time-out and the retry signal is latched in the owner.
#pragma once

#include "core/client_record.h"

#define TRANSPORTER_BUFFER_SIZE    512u
// The largest frame the chip sends the link: an extended frame around a 262-byte reply, with room to spare.
#define TRANSPORTER_RESPONSE_FRAME 279u
#define TRANSPORTER_ACK_FRAME_SIZE 6u
#define TRANSPORTER_FRAME_OVERHEAD 10u
// The largest command the transporter frames: what the receive side could take back.
#define TRANSPORTER_MAX_COMMAND    (TRANSPORTER_BUFFER_SIZE - TRANSPORTER_FRAME_OVERHEAD)
// The lower driver's time-out of a read whose deadline has passed, and of every write.
#define PORT_EXPIRED_READ_TIMEOUT_MS 50u
#define PORT_WRITE_TIMEOUT_MS        1000u

#define TRANSPORTER_FRAME_ACK      0u
#define TRANSPORTER_FRAME_RESPONSE 1u

typedef struct _VOSK_TRANSPORTER
{
    PCLIENT_RECORD owner; // for the log and VOSK_SetError
    PCLIENT_RECORD port;  // whose device is read and written
    UCHAR acknowledged;   // 1: an ACK was read, the response is next
    UCHAR receiveBuffer[TRANSPORTER_BUFFER_SIZE]; // the last frame read
    USHORT receivedCount;
    USHORT expectedLength; // what the phase of the last read expects: an ACK frame, or a response
    USHORT dataOffset;     // where the last response frame's data start
    USHORT dataLength;
} VOSK_TRANSPORTER, *PVOSK_TRANSPORTER;

INT TRANSPORTER_Init(PVOSK_TRANSPORTER transporter, PCLIENT_RECORD owner);
// Writes the command as an extended frame, then leaves the chip 2 ms. -103 for a command beyond
// TRANSPORTER_MAX_COMMAND.
INT TRANSPORTER_SendCommand(PVOSK_TRANSPORTER transporter, const UCHAR* command, USHORT length);
// The ACK frame, which makes the chip drop the command it is working on.
INT TRANSPORTER_SendAck(PVOSK_TRANSPORTER transporter);
// Reads one frame before the deadline (a millisecond tick): kind TRANSPORTER_FRAME_ACK or _RESPONSE. -201 for a
// frame that is malformed or the chip's error frame.
INT TRANSPORTER_ReadFrame(PVOSK_TRANSPORTER transporter, ULONG deadline, PUCHAR kind);
// Waits ackWaitMs (0: the whole wait) for the chip's ACK, then up to waitMs for its response, and copies the
// response's data out (length: room in, bytes out). -211 when no ACK came (send the command again); -200 when no
// response came (the command is then cancelled with an ACK); -103 when the data do not fit. A non-zero interval
// arms the link timer once the ACK is in.
INT TRANSPORTER_RecvResponse(PVOSK_TRANSPORTER transporter, USHORT waitMs, PUCHAR buffer, PUSHORT length,
                             ULONG intervalMs, ULONG ackWaitMs);
// (0x100 - the sum of the bytes) mod 256.
UCHAR TRANSPORTER_Checksum(const UCHAR* bytes, ULONG n);

// The port: the lower driver's frame reads and writes for the port client's device.
INT PORT_Read(PCLIENT_RECORD port, PUCHAR buffer, ULONG n, PULONG bytes, ULONG deadline);
INT PORT_Write(PCLIENT_RECORD port, const UCHAR* buffer, ULONG n, PULONG bytes);
// Hooks for the layers above; the USB port has nothing to do for them.
INT PORT_Open(PCLIENT_RECORD port);
INT PORT_Close(PCLIENT_RECORD port);
INT PORT_Cancel(PCLIENT_RECORD port);
INT PORT_Purge(PCLIENT_RECORD port);
INT PORT_SetSpeed(PCLIENT_RECORD port, ULONG speed);

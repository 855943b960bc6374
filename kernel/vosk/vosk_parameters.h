// The parameters of a VOSK link, the driver's profile table and its registry tuning, and the link's timing.
//
// Every link works with two parameter blocks, its own and the peer's. Both start as a copy of one row of the
// profile table; row VOSK_TUNABLE_ROW takes the registry values named after the fields each time a session
// opens. The table is driver-wide: it is read and tuned only under the profile lock, so that two devices opening
// sessions at once never see a half-tuned row.
//
// The waits of a link are computed, not measured: air times at the RF bit rate, host-link times at the host-link
// bit rate and the delays each side announces in the handshake, all in microseconds and unsigned 32-bit (a product
// beyond 32 bits wraps, as the peer's own computation does). The state machine rounds them up to milliseconds.
#pragma once

#include "core/client_record.h"
#include "core/device_context.h"

// The profile row comes from VOSK_ReadSpeedSetting (vosk/vosk.h).
#define VOSK_PROFILE_COUNT   3u
#define VOSK_TUNABLE_ROW     1u
#define VOSK_TUNING_COUNT    20u
#define VOSK_PARAMETERS_SIZE 61u

// Largest link message: a link packet carries a message below 250 bytes.
#define VOSK_MAX_MESSAGE 249u
// The smallest message: kind and sequence.
#define VOSK_MESSAGE_HEAD 3u
// Largest window a list is set up for.
#define VOSK_MAX_WINDOW 32768u
// Largest ring a registry value may ask for.
#define VOSK_MAX_BUFFER_SIZE (1024u * 1024u)

// RF bit rates by the transmission type the peer polling chose.
#define VOSK_RATE_212 211875u
#define VOSK_RATE_424 423750u
#define VOSK_TRANSMISSION_424 3u

#pragma pack(push, 1)
typedef struct _VOSK_PARAMETERS
{
    ULONG _ulSendBufferSize;
    ULONG _ulRecvBufferSize;
    USHORT _usPacketNum;  // window: messages per batch, nodes per packet list
    USHORT _usPacketSize; // largest link message
    ULONG _ulRs;          // RF bit rate, bit/s
    ULONG _ulWs;          // host-link bit rate, bit/s
    ULONG _ulMaxTObr;     // bound of TOb's random part, µs
    ULONG _ulTDb;
    ULONG _ulTDe;
    ULONG _ulTDf;
    ULONG _ulTDg;
    ULONG _ulTDh;
    ULONG _ulTDi;
    UCHAR _ucTDab; // bits per byte on the host link, command direction
    UCHAR _ucTDac; // overhead bytes of a command on the host link
    UCHAR _ucTDcc; // overhead bytes of a packet on the air
    UCHAR _ucTDdb; // bits per byte on the host link, response direction
    UCHAR _ucTDdc; // overhead bytes of a response on the host link
    ULONG _ulCommandTout;   // ms: RF time-out of a final packet
    ULONG _ulSendDelayTime; // ms between two packets of a batch; 0 none
} VOSK_PARAMETERS, *PVOSK_PARAMETERS;
#pragma pack(pop)
static_assert(sizeof(VOSK_PARAMETERS) == VOSK_PARAMETERS_SIZE, "the parameter block is packed");

// The default profile table; VOSK_PROFILES starts as a copy of it when the driver loads.
extern const VOSK_PARAMETERS VOSK_DEFAULT_PROFILES[VOSK_PROFILE_COUNT];

// The registry values named after the fields into the row (only VOSK_TUNABLE_ROW can be tuned), each cut to its
// field's width. A value the link cannot run with keeps the row's value: a buffer above VOSK_MAX_BUFFER_SIZE, a
// bit rate of 0, a packet size below VOSK_MESSAGE_HEAD or above VOSK_MAX_MESSAGE, a window of 0 or above
// VOSK_MAX_WINDOW.
VOID VOSK_ReadTuning(PCLIENT_RECORD owner, ULONG row);
// A copy of the row taken under the profile lock.
VOID VOSK_CopyProfile(ULONG row, PVOSK_PARAMETERS parameters);
// Tunes the tunable row, copies the chosen row into both blocks and adds the device's link delay addition to their
// _ulTDb. -101 for a row beyond the table.
INT VOSK_BuildSessionBlocks(PCLIENT_RECORD owner, ULONG row, PVOSK_PARAMETERS local, PVOSK_PARAMETERS peer);
// At connect: the RF rate of the transmission type, and the peer's RF and host-link rates set to the local ones.
VOID VOSK_SetLinkRates(PVOSK_PARAMETERS local, PVOSK_PARAMETERS peer, ULONG transmissionType);
// Puts the table back to its defaults (for a fresh driver load).
VOID VOSK_ResetProfiles();

// Timing, in µs. A rate of 0 gives 0 rather than a division by zero.
ULONG VOSK_RfTimeUs(ULONG n, ULONG overhead, ULONG rate);
ULONG VOSK_HostTimeUs(ULONG n, ULONG overhead, ULONG bits, ULONG rate);
// IVa: between the packet just sent (a bytes) and the next one (b bytes).
ULONG VOSK_CalcSendInterval(const VOSK_PARAMETERS* local, const VOSK_PARAMETERS* peer, ULONG a, ULONG b);
// IVb: before the first packet of a turn; a the last received packet's length, b the next packet's.
ULONG VOSK_CalcTurnWait(const VOSK_PARAMETERS* local, const VOSK_PARAMETERS* peer, ULONG a, ULONG b,
                        BOOLEAN withTdi);
// TOb: its fixed part TObc, and its random part TOBr in 0..min(TObc, _ulMaxTObr) drawn from OS_Random.
VOID VOSK_CalcRecvTimeout(const VOSK_PARAMETERS* local, const VOSK_PARAMETERS* peer, BOOLEAN withTdi,
                          PULONG fixedPart, PULONG randomPart);
// The random part for a bound and a value of OS_Random: (random mod 32768) x bound / 32767.
ULONG VOSK_RandomPart(ULONG bound, ULONG random);
// Microseconds rounded up to whole milliseconds.
ULONG VOSK_UsToMs(ULONG us);

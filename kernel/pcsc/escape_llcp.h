// The LLCP socket commands of the escape set (class C5): the sub-command numbers, the status byte that starts every
// answer, and the socket record the escape side keeps per local SAP.
//
// Exclusion: the records sit in the LLCP region's slots (device->llcp.llcpSockets), read and written under the
// device's LLCP stack lock. The stack lock is not re-entrant and every LLCP_* operation takes it, so a sub-command
// finds its record under the lock, pins it, lets go and then calls the engine. A record leaves its slot (close,
// re-open of its SAP, cleanup) under the lock too, and is freed only once no request holds it pinned: a request that
// waits on the socket ends first (the engine sees its SAP closed and answers "no socket"), then the record goes.
#pragma once

#include "pcsc/escape.h"
#include "proximity/llcp.h"

#define ESC_LLCP_LINK_START    1
#define ESC_LLCP_LINK_STOP     2
#define ESC_LLCP_LINK_STATE    3
#define ESC_LLCP_OPEN          4
#define ESC_LLCP_CLOSE         5
#define ESC_LLCP_CONNECT       6
#define ESC_LLCP_DISCONNECT    7
#define ESC_LLCP_WAIT_CONNECT  8
#define ESC_LLCP_ACCEPT        9
#define ESC_LLCP_SEND          10
#define ESC_LLCP_RECEIVE       11
#define ESC_LLCP_LOOKUP        12
#define ESC_LLCP_PACKET_SIZE   13
#define ESC_LLCP_TIMEOUTS      14

// The status byte.
#define ESC_LLCP_OK                0x00u
#define ESC_LLCP_BAD_ARGUMENT      0x01u
#define ESC_LLCP_LINK_DOWN         0x02u
#define ESC_LLCP_NAME_IN_USE       0x03u
#define ESC_LLCP_NO_FREE_SAP       0x04u
#define ESC_LLCP_NO_SOCKET         0x05u
#define ESC_LLCP_WRONG_STATE       0x06u
#define ESC_LLCP_ALREADY_CONNECTED 0x07u
#define ESC_LLCP_REFUSED           0x08u
#define ESC_LLCP_NOT_CONNECTED     0x09u
#define ESC_LLCP_WINDOW_FULL       0x0Au
#define ESC_LLCP_TIMEOUT           0x0Bu
#define ESC_LLCP_FAILED            0xFFu

// The link state answer's second byte.
#define ESC_LLCP_STATE_UP   0x00u
#define ESC_LLCP_STATE_DOWN 0x01u

// Open: modes and kinds.
#define ESC_LLCP_MODE_NAMED          0
#define ESC_LLCP_MODE_PLAIN          1
#define ESC_LLCP_KIND_CONNECTIONLESS 0
#define ESC_LLCP_KIND_CONNECTION     1
#define ESC_LLCP_KIND_OUTGOING_ONLY  2
// Connect: by SAP or by name.
#define ESC_LLCP_CONNECT_BY_SAP  0
#define ESC_LLCP_CONNECT_BY_NAME 1
// Accept: the decision, and the DM reason of a refusal that names none.
#define ESC_LLCP_ACCEPT_YES        0
#define ESC_LLCP_ACCEPT_NO         1
#define ESC_LLCP_DEFAULT_REFUSAL   0x03u
// Packet size and time-outs: set or get, and what.
#define ESC_LLCP_SETTING_SET 0
#define ESC_LLCP_SETTING_GET 1
#define ESC_LLCP_SELECT_BOTH        0
#define ESC_LLCP_SELECT_PACKET_SIZE 1
#define ESC_LLCP_SELECT_WINDOW      2
#define ESC_LLCP_TIMEOUT_ALL        0

// SAPs a command names: a local one, and a remote one.
#define ESC_LLCP_LOCAL_SAP_FIRST  16u
#define ESC_LLCP_REMOTE_SAP_FIRST 2u
#define ESC_LLCP_SAP_LAST         63u

// Defaults of the settings, and their ranges.
#define ESC_LLCP_PACKET_SIZE_DEFAULT 128u
#define ESC_LLCP_PACKET_SIZE_MIN     128u
#define ESC_LLCP_PACKET_SIZE_MAX     2175u
#define ESC_LLCP_WINDOW_DEFAULT      1u
#define ESC_LLCP_WINDOW_MAX          15u
#define ESC_LLCP_TIMEOUT_DEFAULT_MS  1000u
// The receive's buffer: the most a connection-oriented socket can hold (largest packet size times largest window).
#define ESC_LLCP_RECEIVE_BUFFER_SIZE (ESC_LLCP_PACKET_SIZE_MAX * ESC_LLCP_WINDOW_MAX)

// Indexes of device->llcp.llcpTimeouts (the time-out sub-command's index less one).
#define ESC_LLCP_TIMEOUT_CONNECT    0
#define ESC_LLCP_TIMEOUT_DISCONNECT 1
#define ESC_LLCP_TIMEOUT_WAIT       2
#define ESC_LLCP_TIMEOUT_SEND       3
#define ESC_LLCP_TIMEOUT_RECEIVE    4
#define ESC_LLCP_TIMEOUT_LOOKUP     5

// One socket opened through the escape set: the engine's record, whose buffer (packet size times window bytes) is
// allocated with it, and the requests that hold it.
typedef struct _ESC_LLCP_SOCKET
{
    LLCP_SOCKET socket;
    UCHAR sap;
    ULONG users;   // requests between finding the record and their last look at it
    ULONG retired; // out of its slot: freed once users is 0
    KEVENT unused; // set when a retired record's last user lets go
} ESC_LLCP_SOCKET, *PESC_LLCP_SOCKET;

// Called between a request's look at its socket record and its engine call, with no lock held: the window in which
// the link can end, come back and another owner open the record's SAP. Null but in tests, which hold it open.
typedef VOID ESC_PIN_HOOK(PDEVICE_CONTEXT device, UCHAR sap);
extern ESC_PIN_HOOK* ESC_AfterPinHook;

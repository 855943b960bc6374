// The smart-card service as applications call it. The service runs in its own process: it finds smart-card readers
// by their device interface, keeps one handle on each, follows card arrival and removal with the tracking
// requests, and carries every application's call to the reader with the IOCTL_SMARTCARD_* requests.
//
// Reader names are "<vendor name> <IFD type> <n>", n counting readers of the same name from 0.
#pragma once

#include <winsmcrd.h>

#include "windows.h"

typedef ULONG_PTR SCARDCONTEXT;
typedef SCARDCONTEXT* PSCARDCONTEXT;
typedef SCARDCONTEXT* LPSCARDCONTEXT;
typedef ULONG_PTR SCARDHANDLE;
typedef SCARDHANDLE* PSCARDHANDLE;
typedef SCARDHANDLE* LPSCARDHANDLE;

// Scopes of a context.
#define SCARD_SCOPE_USER     0
#define SCARD_SCOPE_TERMINAL 1
#define SCARD_SCOPE_SYSTEM   2

// Share modes of a connection.
#define SCARD_SHARE_EXCLUSIVE 1
#define SCARD_SHARE_SHARED    2
#define SCARD_SHARE_DIRECT    3

// What to do with the card at disconnect (and at reconnect).
#define SCARD_LEAVE_CARD   0
#define SCARD_RESET_CARD   1
#define SCARD_UNPOWER_CARD 2
#define SCARD_EJECT_CARD   3

// Reader states of SCardGetStatusChangeW.
#define SCARD_STATE_UNAWARE     0x00000000
#define SCARD_STATE_IGNORE      0x00000001
#define SCARD_STATE_CHANGED     0x00000002
#define SCARD_STATE_UNKNOWN     0x00000004
#define SCARD_STATE_UNAVAILABLE 0x00000008
#define SCARD_STATE_EMPTY       0x00000010
#define SCARD_STATE_PRESENT     0x00000020
#define SCARD_STATE_ATRMATCH    0x00000040
#define SCARD_STATE_EXCLUSIVE   0x00000080
#define SCARD_STATE_INUSE       0x00000100
#define SCARD_STATE_MUTE        0x00000200
#define SCARD_STATE_UNPOWERED   0x00000400
// The high word of dwEventState counts the reader's card events.

// Card states of SCardStatusW (the reader's own states of winsmcrd.h).

typedef struct _SCARD_READERSTATEW
{
    LPCWSTR szReader; // reader name; "\\?PnP?\Notification" follows readers arriving and leaving
    LPVOID pvUserData;
    DWORD dwCurrentState; // what the caller believes
    DWORD dwEventState;   // what the service knows
    DWORD cbAtr;
    BYTE rgbAtr[36];
} SCARD_READERSTATEW, *PSCARD_READERSTATEW, *LPSCARD_READERSTATEW;

#define SCARD_AUTOALLOCATE ((DWORD)-1)

// Results.
#define SCARD_S_SUCCESS              ((LONG)0x00000000L)
#define SCARD_F_INTERNAL_ERROR       ((LONG)0x80100001L)
#define SCARD_E_CANCELLED            ((LONG)0x80100002L)
#define SCARD_E_INVALID_HANDLE       ((LONG)0x80100003L)
#define SCARD_E_INVALID_PARAMETER    ((LONG)0x80100004L)
#define SCARD_E_INVALID_TARGET       ((LONG)0x80100005L)
#define SCARD_E_NO_MEMORY            ((LONG)0x80100006L)
#define SCARD_F_WAITED_TOO_LONG      ((LONG)0x80100007L)
#define SCARD_E_INSUFFICIENT_BUFFER  ((LONG)0x80100008L)
#define SCARD_E_UNKNOWN_READER       ((LONG)0x80100009L)
#define SCARD_E_TIMEOUT              ((LONG)0x8010000AL)
#define SCARD_E_SHARING_VIOLATION    ((LONG)0x8010000BL)
#define SCARD_E_NO_SMARTCARD         ((LONG)0x8010000CL)
#define SCARD_E_UNKNOWN_CARD         ((LONG)0x8010000DL)
#define SCARD_E_CANT_DISPOSE         ((LONG)0x8010000EL)
#define SCARD_E_PROTO_MISMATCH       ((LONG)0x8010000FL)
#define SCARD_E_NOT_READY            ((LONG)0x80100010L)
#define SCARD_E_INVALID_VALUE        ((LONG)0x80100011L)
#define SCARD_E_SYSTEM_CANCELLED     ((LONG)0x80100012L)
#define SCARD_F_COMM_ERROR           ((LONG)0x80100013L)
#define SCARD_F_UNKNOWN_ERROR        ((LONG)0x80100014L)
#define SCARD_E_INVALID_ATR          ((LONG)0x80100015L)
#define SCARD_E_NOT_TRANSACTED       ((LONG)0x80100016L)
#define SCARD_E_READER_UNAVAILABLE   ((LONG)0x80100017L)
#define SCARD_E_PCI_TOO_SMALL        ((LONG)0x80100019L)
#define SCARD_E_READER_UNSUPPORTED   ((LONG)0x8010001AL)
#define SCARD_E_DUPLICATE_READER     ((LONG)0x8010001BL)
#define SCARD_E_CARD_UNSUPPORTED     ((LONG)0x8010001CL)
#define SCARD_E_NO_SERVICE           ((LONG)0x8010001DL)
#define SCARD_E_SERVICE_STOPPED      ((LONG)0x8010001EL)
#define SCARD_E_UNEXPECTED           ((LONG)0x8010001FL)
#define SCARD_E_UNSUPPORTED_FEATURE  ((LONG)0x80100022L)
#define SCARD_E_NO_READERS_AVAILABLE ((LONG)0x8010002EL)
#define SCARD_W_UNSUPPORTED_CARD     ((LONG)0x80100065L)
#define SCARD_W_UNRESPONSIVE_CARD    ((LONG)0x80100066L)
#define SCARD_W_UNPOWERED_CARD       ((LONG)0x80100067L)
#define SCARD_W_RESET_CARD           ((LONG)0x80100068L)
#define SCARD_W_REMOVED_CARD         ((LONG)0x80100069L)

// The protocol headers of T=0, T=1 and raw transmissions.
extern const SCARD_IO_REQUEST g_rgSCardT0Pci;
extern const SCARD_IO_REQUEST g_rgSCardT1Pci;
extern const SCARD_IO_REQUEST g_rgSCardRawPci;
#define SCARD_PCI_T0  (&g_rgSCardT0Pci)
#define SCARD_PCI_T1  (&g_rgSCardT1Pci)
#define SCARD_PCI_RAW (&g_rgSCardRawPci)

LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext);
LONG SCardReleaseContext(SCARDCONTEXT hContext);
LONG SCardIsValidContext(SCARDCONTEXT hContext);
// The readers as a multi-string (names each terminated, the list ended by an empty name). mszReaders null:
// *pcchReaders receives the length needed, in characters.
LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders, LPDWORD pcchReaders);
// Waits until a reader's state differs from what dwCurrentState says, or the time-out (ms, INFINITE) passes.
LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders);
// Ends the context's waits with SCARD_E_CANCELLED.
LONG SCardCancel(SCARDCONTEXT hContext);
LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol);
LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol);
LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition);
LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen);
LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen);
LONG SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength);
LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD cbInBufferSize, LPVOID lpOutBuffer,
                  DWORD cbOutBufferSize, LPDWORD lpBytesReturned);

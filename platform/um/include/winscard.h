// The smart-card service as applications call it. The service runs in its own process from the machine's start:
// it finds smart-card readers by their device interface as they arrive, keeps one handle on each, follows card
// arrival and removal with the tracking requests, and carries every application's call to the reader with the
// IOCTL_SMARTCARD_* requests on a small pool of its own threads.
//
// Reader names are "<vendor name> <IFD type> <n>", n counting readers of the same name from 0. Every reader is in
// the group "SCard$DefaultReaders". The calls have C linkage and come in ANSI (...A) and wide (...W) forms; the
// generic names follow UNICODE. Wide strings are UTF-16 (WCHAR); ANSI strings are the same names in 8 bits.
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

// The record of one reader in a status-change wait. rgbAtr holds the present card's ATR (cbAtr bytes).
typedef struct
{
    LPCSTR szReader; // reader name; "\\?PnP?\Notification" follows readers arriving and leaving
    LPVOID pvUserData;
    DWORD dwCurrentState; // what the caller believes
    DWORD dwEventState;   // what the service knows
    DWORD cbAtr;
    BYTE rgbAtr[36];
} SCARD_READERSTATEA, *PSCARD_READERSTATEA, *LPSCARD_READERSTATEA;

typedef struct
{
    LPCWSTR szReader;
    LPVOID pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    BYTE rgbAtr[36];
} SCARD_READERSTATEW, *PSCARD_READERSTATEW, *LPSCARD_READERSTATEW;

// The older names of the records.
#define SCARD_READERSTATE_A SCARD_READERSTATEA
#define SCARD_READERSTATE_W SCARD_READERSTATEW

// A length of SCARD_AUTOALLOCATE: the service allocates the answer and stores a pointer to it where the buffer
// argument points; the memory belongs to the context until SCardFreeMemory (or the context's release).
#define SCARD_AUTOALLOCATE ((DWORD)-1)

// An ATR and the mask it is compared under (SCardLocateCardsByATR): a card's ATR A matches when its length is
// cbAtr and A & rgbMask equals rgbAtr & rgbMask.
typedef struct
{
    DWORD cbAtr;
    BYTE rgbAtr[36];
    BYTE rgbMask[36];
} SCARD_ATRMASK, *PSCARD_ATRMASK, *LPSCARD_ATRMASK;

// The providers a card type names (SCardGetCardTypeProviderName, SCardSetCardTypeProviderName).
#define SCARD_PROVIDER_PRIMARY     1          // the primary service provider, as a GUID string
#define SCARD_PROVIDER_CSP         2          // the cryptographic service provider
#define SCARD_PROVIDER_KSP         3          // the key storage provider
#define SCARD_PROVIDER_CARD_MODULE 0x80000001 // the card module

// The reader groups: every reader is in the default group, which SCARD_ALL_READERS and no group at all both name.
#define SCARD_ALL_READERS_A      "SCard$AllReaders\000"
#define SCARD_DEFAULT_READERS_A  "SCard$DefaultReaders\000"
#define SCARD_LOCAL_READERS_A    "SCard$LocalReaders\000"
#define SCARD_SYSTEM_READERS_A   "SCard$SystemReaders\000"
#define SCARD_ALL_READERS_W      u"SCard$AllReaders\000"
#define SCARD_DEFAULT_READERS_W  u"SCard$DefaultReaders\000"
#define SCARD_LOCAL_READERS_W    u"SCard$LocalReaders\000"
#define SCARD_SYSTEM_READERS_W   u"SCard$SystemReaders\000"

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
#define SCARD_P_SHUTDOWN             ((LONG)0x80100018L)
#define SCARD_E_ICC_INSTALLATION     ((LONG)0x80100020L)
#define SCARD_E_ICC_CREATEORDER      ((LONG)0x80100021L)
#define SCARD_E_DIR_NOT_FOUND        ((LONG)0x80100023L)
#define SCARD_E_FILE_NOT_FOUND       ((LONG)0x80100024L)
#define SCARD_E_NO_DIR               ((LONG)0x80100025L)
#define SCARD_E_NO_FILE              ((LONG)0x80100026L)
#define SCARD_E_NO_ACCESS            ((LONG)0x80100027L)
#define SCARD_E_WRITE_TOO_MANY       ((LONG)0x80100028L)
#define SCARD_E_BAD_SEEK             ((LONG)0x80100029L)
#define SCARD_E_INVALID_CHV          ((LONG)0x8010002AL)
#define SCARD_E_UNKNOWN_RES_MNG      ((LONG)0x8010002BL)
#define SCARD_E_NO_SUCH_CERTIFICATE  ((LONG)0x8010002CL)
#define SCARD_E_CERTIFICATE_UNAVAILABLE ((LONG)0x8010002DL)
#define SCARD_E_COMM_DATA_LOST       ((LONG)0x8010002FL)
#define SCARD_E_NO_KEY_CONTAINER     ((LONG)0x80100030L)
#define SCARD_E_SERVER_TOO_BUSY      ((LONG)0x80100031L)
#define SCARD_E_PIN_CACHE_EXPIRED    ((LONG)0x80100032L)
#define SCARD_E_NO_PIN_CACHE         ((LONG)0x80100033L)
#define SCARD_E_READ_ONLY_CARD       ((LONG)0x80100034L)
#define SCARD_W_SECURITY_VIOLATION   ((LONG)0x8010006AL)
#define SCARD_W_WRONG_CHV            ((LONG)0x8010006BL)
#define SCARD_W_CHV_BLOCKED          ((LONG)0x8010006CL)
#define SCARD_W_EOF                  ((LONG)0x8010006DL)
#define SCARD_W_CANCELLED_BY_USER    ((LONG)0x8010006EL)
#define SCARD_W_CARD_NOT_AUTHENTICATED ((LONG)0x8010006FL)
#define SCARD_W_CACHE_ITEM_NOT_FOUND ((LONG)0x80100070L)
#define SCARD_W_CACHE_ITEM_STALE     ((LONG)0x80100071L)
#define SCARD_W_CACHE_ITEM_TOO_BIG   ((LONG)0x80100072L)

EXTERN_C_START

// The protocol headers of T=0, T=1 and raw transmissions.
extern const SCARD_IO_REQUEST g_rgSCardT0Pci;
extern const SCARD_IO_REQUEST g_rgSCardT1Pci;
extern const SCARD_IO_REQUEST g_rgSCardRawPci;
#define SCARD_PCI_T0  (&g_rgSCardT0Pci)
#define SCARD_PCI_T1  (&g_rgSCardT1Pci)
#define SCARD_PCI_RAW (&g_rgSCardRawPci)

LONG WINAPI SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext);
// Ends the context's waits, connections and transactions and frees what SCARD_AUTOALLOCATE gave it.
LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext);
LONG WINAPI SCardIsValidContext(SCARDCONTEXT hContext);
// Frees what a call gave with SCARD_AUTOALLOCATE.
LONG WINAPI SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem);
// A manual-reset event that is set while the service runs; SCardReleaseStartedEvent once per call.
HANDLE WINAPI SCardAccessStartedEvent(void);
void WINAPI SCardReleaseStartedEvent(void);

// The groups that hold readers, as a multi-string (each name terminated, the list ended by an empty name). The
// lengths are in characters; a null buffer asks for the length needed.
LONG WINAPI SCardListReaderGroupsA(SCARDCONTEXT hContext, LPSTR mszGroups, LPDWORD pcchGroups);
LONG WINAPI SCardListReaderGroupsW(SCARDCONTEXT hContext, LPWSTR mszGroups, LPDWORD pcchGroups);
// The readers of the groups (all when mszGroups is null) as a multi-string.
LONG WINAPI SCardListReadersA(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders);
LONG WINAPI SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders, LPDWORD pcchReaders);
// Waits until a reader's state differs from what dwCurrentState says, or the time-out (ms, INFINITE) passes.
LONG WINAPI SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEA rgReaderStates,
                                  DWORD cReaders);
LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates,
                                  DWORD cReaders);
// Ends the context's waits with SCARD_E_CANCELLED.
LONG WINAPI SCardCancel(SCARDCONTEXT hContext);
LONG WINAPI SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                          LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol);
LONG WINAPI SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                          LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol);
LONG WINAPI SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                           LPDWORD pdwActiveProtocol);
LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition);
// A transaction gives the connection the card alone: other connections' calls wait until it ends (a shared
// connection waits in SCardBeginTransaction). SCardEndTransaction's disposition is carried out on the card.
LONG WINAPI SCardBeginTransaction(SCARDHANDLE hCard);
LONG WINAPI SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition);
LONG WINAPI SCardStatusA(SCARDHANDLE hCard, LPSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                         LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen);
LONG WINAPI SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                         LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen);
LONG WINAPI SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen);
LONG WINAPI SCardSetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPCBYTE pbAttr, DWORD cbAttrLen);
LONG WINAPI SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                          LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength);
LONG WINAPI SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD cbInBufferSize,
                         LPVOID lpOutBuffer, DWORD cbOutBufferSize, LPDWORD lpBytesReturned);

// The card database: card types by name, each with the ATR (and mask) that recognises it, the interfaces it offers
// and its providers. The service keeps it in the machine's registry. The calls that only read it take a null
// context as well; SCARD_AUTOALLOCATE memory of a null context is freed with SCardFreeMemory(0, ...). Changing it
// takes an administrator (ERROR_ACCESS_DENIED otherwise). Card names are at most 255 characters, without a backslash.
//
// The card types whose ATR matches pbAtr (any when null; its length is the one its own bytes tell) and that offer
// every interface asked for, as a multi-string.
LONG WINAPI SCardListCardsA(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID rgquidInterfaces, DWORD cguidInterfaceCount,
                            CHAR* mszCards, LPDWORD pcchCards);
LONG WINAPI SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID rgquidInterfaces, DWORD cguidInterfaceCount,
                            WCHAR* mszCards, LPDWORD pcchCards);
// The interfaces of a card type; the length counts GUIDs.
LONG WINAPI SCardListInterfacesA(SCARDCONTEXT hContext, LPCSTR szCard, LPGUID pguidInterfaces,
                                 LPDWORD pcguidInterfaces);
LONG WINAPI SCardListInterfacesW(SCARDCONTEXT hContext, LPCWSTR szCard, LPGUID pguidInterfaces,
                                 LPDWORD pcguidInterfaces);
LONG WINAPI SCardGetProviderIdA(SCARDCONTEXT hContext, LPCSTR szCard, LPGUID pguidProviderId);
LONG WINAPI SCardGetProviderIdW(SCARDCONTEXT hContext, LPCWSTR szCard, LPGUID pguidProviderId);
LONG WINAPI SCardGetCardTypeProviderNameA(SCARDCONTEXT hContext, LPCSTR szCardName, DWORD dwProviderId,
                                          CHAR* szProvider, LPDWORD pcchProvider);
LONG WINAPI SCardGetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName, DWORD dwProviderId,
                                          WCHAR* szProvider, LPDWORD pcchProvider);
// A new card type (ERROR_ALREADY_EXISTS when the name is taken); pbAtrMask may be null (every bit counts).
LONG WINAPI SCardIntroduceCardTypeA(SCARDCONTEXT hContext, LPCSTR szCardName, LPCGUID pguidPrimaryProvider,
                                    LPCGUID rgguidInterfaces, DWORD dwInterfaceCount, LPCBYTE pbAtr,
                                    LPCBYTE pbAtrMask, DWORD cbAtrLen);
LONG WINAPI SCardIntroduceCardTypeW(SCARDCONTEXT hContext, LPCWSTR szCardName, LPCGUID pguidPrimaryProvider,
                                    LPCGUID rgguidInterfaces, DWORD dwInterfaceCount, LPCBYTE pbAtr,
                                    LPCBYTE pbAtrMask, DWORD cbAtrLen);
LONG WINAPI SCardSetCardTypeProviderNameA(SCARDCONTEXT hContext, LPCSTR szCardName, DWORD dwProviderId,
                                          LPCSTR szProvider);
LONG WINAPI SCardSetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName, DWORD dwProviderId,
                                          LPCWSTR szProvider);
LONG WINAPI SCardForgetCardTypeA(SCARDCONTEXT hContext, LPCSTR szCardName);
LONG WINAPI SCardForgetCardTypeW(SCARDCONTEXT hContext, LPCWSTR szCardName);
// Looks at once at the readers of the entries: SCARD_STATE_ATRMATCH (with the reader's state and the card's ATR)
// where the card in the reader matches one of the named card types (SCARD_E_UNKNOWN_CARD when one is not in the
// database), or one of the ATR masks.
LONG WINAPI SCardLocateCardsA(SCARDCONTEXT hContext, LPCSTR mszCards, LPSCARD_READERSTATEA rgReaderStates,
                              DWORD cReaders);
LONG WINAPI SCardLocateCardsW(SCARDCONTEXT hContext, LPCWSTR mszCards, LPSCARD_READERSTATEW rgReaderStates,
                              DWORD cReaders);
LONG WINAPI SCardLocateCardsByATRA(SCARDCONTEXT hContext, LPSCARD_ATRMASK rgAtrMasks, DWORD cAtrs,
                                   LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders);
LONG WINAPI SCardLocateCardsByATRW(SCARDCONTEXT hContext, LPSCARD_ATRMASK rgAtrMasks, DWORD cAtrs,
                                   LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders);

EXTERN_C_END

#ifdef UNICODE
#define SCARD_READERSTATE       SCARD_READERSTATEW
#define PSCARD_READERSTATE      PSCARD_READERSTATEW
#define LPSCARD_READERSTATE     LPSCARD_READERSTATEW
#define SCARD_ALL_READERS       SCARD_ALL_READERS_W
#define SCARD_DEFAULT_READERS   SCARD_DEFAULT_READERS_W
#define SCARD_LOCAL_READERS     SCARD_LOCAL_READERS_W
#define SCARD_SYSTEM_READERS    SCARD_SYSTEM_READERS_W
#define SCardListReaderGroups   SCardListReaderGroupsW
#define SCardListReaders        SCardListReadersW
#define SCardGetStatusChange    SCardGetStatusChangeW
#define SCardConnect            SCardConnectW
#define SCardStatus             SCardStatusW
#define SCardListCards          SCardListCardsW
#define SCardListInterfaces     SCardListInterfacesW
#define SCardGetProviderId      SCardGetProviderIdW
#define SCardGetCardTypeProviderName SCardGetCardTypeProviderNameW
#define SCardIntroduceCardType  SCardIntroduceCardTypeW
#define SCardSetCardTypeProviderName SCardSetCardTypeProviderNameW
#define SCardForgetCardType     SCardForgetCardTypeW
#define SCardLocateCards        SCardLocateCardsW
#define SCardLocateCardsByATR   SCardLocateCardsByATRW
#else
#define SCARD_READERSTATE       SCARD_READERSTATEA
#define PSCARD_READERSTATE      PSCARD_READERSTATEA
#define LPSCARD_READERSTATE     LPSCARD_READERSTATEA
#define SCARD_ALL_READERS       SCARD_ALL_READERS_A
#define SCARD_DEFAULT_READERS   SCARD_DEFAULT_READERS_A
#define SCARD_LOCAL_READERS     SCARD_LOCAL_READERS_A
#define SCARD_SYSTEM_READERS    SCARD_SYSTEM_READERS_A
#define SCardListReaderGroups   SCardListReaderGroupsA
#define SCardListReaders        SCardListReadersA
#define SCardGetStatusChange    SCardGetStatusChangeA
#define SCardConnect            SCardConnectA
#define SCardStatus             SCardStatusA
#define SCardListCards          SCardListCardsA
#define SCardListInterfaces     SCardListInterfacesA
#define SCardGetProviderId      SCardGetProviderIdA
#define SCardGetCardTypeProviderName SCardGetCardTypeProviderNameA
#define SCardIntroduceCardType  SCardIntroduceCardTypeA
#define SCardSetCardTypeProviderName SCardSetCardTypeProviderNameA
#define SCardForgetCardType     SCardForgetCardTypeA
#define SCardLocateCards        SCardLocateCardsA
#define SCardLocateCardsByATR   SCardLocateCardsByATRA
#endif

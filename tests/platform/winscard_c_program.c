/* A smart-card program in C, as one is written for Windows: the generic names (the ANSI calls, or the wide ones
 * when UNICODE is defined), TCHAR strings, SCARD_AUTOALLOCATE, a transaction and the reader-name attribute.
 * Compiled as C, it shows that the headers are C and the calls have C linkage. */
#include <windows.h>
#include <winscard.h>

#include <string.h>

#ifdef UNICODE
#define PROGRAM_ENTRY winscard_c_program_wide
#else
#define PROGRAM_ENTRY winscard_c_program_ansi
#endif

/* The steps, numbered so that a failure names the one that failed. */
enum
{
    STEP_ESTABLISH = 1,
    STEP_LIST,
    STEP_STATUS_CHANGE,
    STEP_CONNECT,
    STEP_NAME,
    STEP_STATUS,
    STEP_TRANSACTION,
    STEP_TRANSMIT,
    STEP_END,
    STEP_FREE,
    STEP_RELEASE
};

/* Connects to the first reader's card and sends the APDU; the answer and the steps' outcome come back. */
int PROGRAM_ENTRY(const BYTE* apdu, DWORD apduLength, BYTE* answer, DWORD* answerLength, LONG* failure)
{
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    LPTSTR readers = NULL;
    DWORD readersLength = SCARD_AUTOALLOCATE;
    SCARD_READERSTATE state;
    DWORD protocol = 0;
    TCHAR name[128];
    DWORD nameLength = sizeof name;
    BYTE atr[SCARD_ATR_LENGTH];
    DWORD atrLength = sizeof atr;
    DWORD cardState = 0;
    SCARD_IO_REQUEST received;
    const SCARD_IO_REQUEST* pci = NULL;

    if ((*failure = SCardEstablishContext(SCARD_SCOPE_USER, NULL, NULL, &context)) != SCARD_S_SUCCESS)
        return STEP_ESTABLISH;
    if ((*failure = SCardListReaders(context, SCARD_DEFAULT_READERS, (LPTSTR)&readers, &readersLength)) !=
        SCARD_S_SUCCESS)
        return STEP_LIST;

    memset(&state, 0, sizeof state);
    state.szReader = readers;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if ((*failure = SCardGetStatusChange(context, 0, &state, 1)) != SCARD_S_SUCCESS)
        return STEP_STATUS_CHANGE;
    if ((state.dwEventState & SCARD_STATE_PRESENT) == 0 || state.cbAtr == 0)
        return STEP_STATUS_CHANGE;

    if ((*failure = SCardConnect(context, readers, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                                 &protocol)) != SCARD_S_SUCCESS)
        return STEP_CONNECT;
    if ((*failure = SCardGetAttrib(card, SCARD_ATTR_DEVICE_FRIENDLY_NAME, (LPBYTE)name, &nameLength)) !=
        SCARD_S_SUCCESS)
        return STEP_NAME;
    if (memcmp(name, readers, nameLength) != 0)
        return STEP_NAME;
    nameLength = sizeof name / sizeof name[0];
    if ((*failure = SCardStatus(card, name, &nameLength, &cardState, &protocol, atr, &atrLength)) != SCARD_S_SUCCESS)
        return STEP_STATUS;
    if (atrLength != state.cbAtr || memcmp(atr, state.rgbAtr, atrLength) != 0 || cardState != SCARD_SPECIFIC)
        return STEP_STATUS;

    if ((*failure = SCardBeginTransaction(card)) != SCARD_S_SUCCESS)
        return STEP_TRANSACTION;
    pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    received.dwProtocol = 0;
    received.cbPciLength = sizeof received;
    if ((*failure = SCardTransmit(card, pci, apdu, apduLength, &received, answer, answerLength)) != SCARD_S_SUCCESS)
        return STEP_TRANSMIT;
    if ((*failure = SCardEndTransaction(card, SCARD_LEAVE_CARD)) != SCARD_S_SUCCESS)
        return STEP_END;
    if ((*failure = SCardDisconnect(card, SCARD_LEAVE_CARD)) != SCARD_S_SUCCESS)
        return STEP_END;
    if ((*failure = SCardFreeMemory(context, readers)) != SCARD_S_SUCCESS)
        return STEP_FREE;
    if ((*failure = SCardReleaseContext(context)) != SCARD_S_SUCCESS)
        return STEP_RELEASE;
    return 0;
}

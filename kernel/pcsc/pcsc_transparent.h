// The transparent session (INS C2): an application opens the reader through the smart-card interface, switches the
// field, chooses protocol and bit rates and exchanges raw frames with the card while the polling thread leaves the
// field alone. A command carries BER-TLV data objects (pcsc_tlv.h) and is answered with data objects behind the
// generic error status object C0 03 E SW1 SW2.
//
// The session state lives in the PC/SC region of the device context (PCSC_SESSION_STATE); only the C2 handler,
// which runs in the caller's thread under the reader's admission, changes it, and the polling thread reads its
// byte flags through PCSC_IsCardSessionOpen.
#pragma once

#include "pcsc/pcsc_apdu.h"
#include "pcsc/pcsc_tlv.h"

// Command types of FF C2 00 P2.
#define PCSC_TS_MANAGE_SESSION      0u
#define PCSC_TS_TRANSPARENT_EXCHANGE 1u
#define PCSC_TS_SWITCH_PROTOCOL     2u
#define PCSC_TS_VALUE_COMMAND       3u

// The longest wait of the timer object: it only delays the next RF object.
#define PCSC_TS_MAX_TIMER_MS 5000u
// A received frame, and a frame built with a PCB.
#define PCSC_TS_FRAME_SIZE 790u

// One object handed to its handler, with where its output goes.
typedef struct _PCSC_TS_CALL
{
    PDEVICE_CONTEXT device;
    PTARGET_INFO card;
    ULONG type;
    const PCSC_TS_OBJECT* object;
    ULONG valueLength;
    PUCHAR output;
    ULONG room;
    ULONG outputLength; // out
    PCLIENT_RECORD client;
} PCSC_TS_CALL;

PCSC_RESULT PCSC_ApduTransparentSession(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu,
                                        ULONG apduLength, PUCHAR reply, ULONG replySize, PULONG replyLength,
                                        PCLIENT_RECORD client);

// Runs the objects of one command of type 0 to 2: STATUS_SUCCESS (the reply holds C0 and the outputs),
// STATUS_BUFFER_TOO_SMALL or STATUS_INVALID_PARAMETER.
NTSTATUS PCSC_TsManageSession(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG type, const UCHAR* data,
                              ULONG dataLength, PUCHAR reply, ULONG room, PULONG replyLength, PCLIENT_RECORD client);
PCSC_TS_RESULT PCSC_TsHandleObject(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG type,
                                   const PCSC_TS_OBJECT* object, PUCHAR output, ULONG room, PULONG outputLength,
                                   PCLIENT_RECORD client);

inline PPCSC_SESSION_STATE PCSC_TsSession(PDEVICE_CONTEXT device)
{
    return &device->pcsc.session;
}

// Parameters set in a session are forgotten; the open flag, the polling hold and the saved values stay.
VOID PCSC_TsResetSession(PDEVICE_CONTEXT device);
// Ends an open session: parameters forgotten, the card's FSDI and the bit rates put back.
VOID PCSC_TsEndSession(PDEVICE_CONTEXT device);

// Bit-rate code (2 to 4) to speed code (1 to 3); anything else 0.
ULONG PCSC_BitRateToSpeedCode(ULONG bitRate);

// The time-out of a receive or transceive in chip units: the pending timer value, which it uses up, or 1,000 ms.
ULONG PCSC_TsTakeExchangeTimeout(PDEVICE_CONTEXT device);

// The objects of the RF side.
PCSC_TS_RESULT PCSC_TsRfSwitch(PCSC_TS_CALL* call);
PCSC_TS_RESULT PCSC_TsProtocolSwitch(PCSC_TS_CALL* call);
PCSC_TS_RESULT PCSC_TsSetFlags(PCSC_TS_CALL* call);
PCSC_TS_RESULT PCSC_TsSetBitFraming(PCSC_TS_CALL* call);
PCSC_TS_RESULT PCSC_TsSetReceiveFraming(PCSC_TS_CALL* call);
PCSC_TS_RESULT PCSC_TsTransmit(PCSC_TS_CALL* call);
PCSC_TS_RESULT PCSC_TsReceive(PCSC_TS_CALL* call);
PCSC_TS_RESULT PCSC_TsTransceive(PCSC_TS_CALL* call);

// FF C2 00 03: the value-block objects A0 and A1 (no session needed).
PCSC_RESULT PCSC_TsValueCommand(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* data, ULONG dataLength,
                                PCLIENT_RECORD client);

// What the activations of every technology share: the no-card answers and their mapping, the waiting times of the
// ISO-DEP parameters, the CID the options choose, the detection serial, the bit rates read back from the chip, and
// the rule that a fresh client gets only the least activation.
//
// Every call runs in the thread that owns the reader (the polling thread, or a client admitted to the reader).
#pragma once

#include "core/device_context.h"

// Option word A ("107F") bits that more than one technology reads.
#define CARD_A_PROBE_TAG_TYPE 0x0040u // the tag-type probe at the end of activation
#define CARD_A_NO_CID         0x0080u
#define CARD_A_USE_WAKE_UP    0x0100u // WUPA instead of REQA, WUPB instead of REQB
#define CARD_A_CID(a)         (((a) >> 28) & 0xFu)
// Option word B ("107E"): the chip starts at the technology's highest bit rate.
#define CARD_B_MAX_RATE_FIRST 0x0004u

// ISO-DEP waiting times: 330 us x 2^FWI (FWT, also NFC-DEP's TO) and 302 us x 2^SFGI (SFGT).
#define CARD_FWT_BASE_US  330u
#define CARD_SFGT_BASE_US 302u
// A start-up frame guard time up to this is covered by the exchanges' own overhead; a longer one is waited out.
#define CARD_SFGT_WAIT_ABOVE_MS 2u

// The reader's frame size sent in RATS and ATTRIB (256 bytes) unless the transparent session chose its own.
#define CARD_DEFAULT_FSDI 8u
// The CID an ISO-DEP card gets when the options name none.
#define CARD_DEFAULT_CID 2u

// STATUS_IO_TIMEOUT, STATUS_SMARTCARD_IO_ERROR and STATUS_DATA_ERROR: no proper card answered.
BOOLEAN CARD_IsNoCard(NTSTATUS status);
// The no-card answers as STATUS_NO_MEDIA; every other status as it is.
NTSTATUS CARD_NoCardAsNoMedia(NTSTATUS status);

// base x 2^exponent microseconds in whole milliseconds, rounded up.
ULONG CARD_WaitTimeMs(ULONG baseUs, ULONG exponent);

// Stages 1 to 63: a Qantor card's mode or a Mifare authentication.
BOOLEAN CARD_IsModeStage(CARD_STAGE stage);

// The transparent session's CID and FSDI choices for the card it activates.
typedef struct _CARD_SESSION_CHOICE
{
    BOOLEAN cidSet;
    UCHAR cid;
    BOOLEAN keepFsdi;
} CARD_SESSION_CHOICE;
CARD_SESSION_CHOICE CARD_GetSessionChoice(PDEVICE_CONTEXT device);

// CID or DID by option word A: none with CARD_A_NO_CID, the CID in its top nibble when not 0, else thirdChoice when
// thirdSet, else CARD_DEFAULT_CID.
UCHAR CARD_ChooseCid(PDEVICE_CONTEXT device, BOOLEAN thirdSet, UCHAR thirdChoice);

// The device's count of finished activations since its threads started; the first card gets 1.
ULONG CARD_NextDetectSerial(PDEVICE_CONTEXT device);

// Both rate fields from the chip's bit-rate settings.
VOID CARD_ReadChipRates(PDEVICE_CONTEXT device, PTARGET_INFO record);

// A client has asked for the field to be released (or it was): peers are not taken meanwhile.
BOOLEAN CARD_FieldReleaseActive(PDEVICE_CONTEXT device);

// A client in state 0 (opened, not yet a host or card client) gets the least activation: no protocol activation,
// configuration reads or probes on its behalf. Without a client the driver activates for itself.
BOOLEAN CARD_FullActivationFor(const CLIENT_RECORD* client);

// A peer found by the polling thread on the device's own record, while the proximity side wants the LLCP link: the
// record owns the field whenever no smart-card client does and stays in state 0 until a first card is reported, so
// without this the first peer of a device watched only by proximity clients is never activated for its link.
BOOLEAN CARD_ActivatesPeerForLink(PDEVICE_CONTEXT device, const CLIENT_RECORD* client);

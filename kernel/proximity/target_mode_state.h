// The target-mode state the driver core reads: whether a session as target is activated, and the worker's job.
#pragma once

#include <ntddk.h>

// Target-mode worker jobs.
#define TGT_JOB_ACTIVATE       0u
#define TGT_JOB_CLEAR_POWER_UP 1u
#define TGT_JOB_DEACTIVATE     2u

typedef struct _TARGET_MODE_STATE
{
    ULONG state; // 1 and 4: a session as target is activated; 0 and 7 and above: the link is down
    ULONG activationSerial;
    UCHAR listenWithPolling; // the option a listen start takes
    UCHAR pollStepSignalled; // the poll step ran while a listen start with polling was pending
    // What the NFC-DEP target's activation agreed with the remote initiator.
    UCHAR nfcDepDid;         // of the ATR_REQ received
    UCHAR nfcDepTo;          // announced in our ATR_RES
    UCHAR nfcDepLri;         // of the ATR_REQ received, 0 to 3
    UCHAR nfcDepLrt;         // announced in our ATR_RES, 0 to 3
    UCHAR nfcDepPslFsl;      // of a PSL_REQ received
    UCHAR nfcDepPslReceived; // a PSL_REQ was received
    struct _ISODEP_CONTEXT* isoDepTarget;
    struct _NFCDEP_CONTEXT* nfcDepTarget;
} TARGET_MODE_STATE, *PTARGET_MODE_STATE;

// The target-mode command worker's own fields.
typedef struct _TARGET_WORKER
{
    UCHAR stopping;
    ULONG nextJob;
} TARGET_WORKER, *PTARGET_WORKER;

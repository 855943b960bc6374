// The NFC-DEP block protocol's context: the device context embeds the initiator's, so this header holds the records
// alone.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "core/client_record.h"

#define NFCDEP_PDU_BUFFER_SIZE 256u

struct _NFCDEP_TARGET_TRANSPORT;

typedef struct _NFCDEP_CONTEXT
{
    ULONG role;
    WDFDEVICE device;
    PCLIENT_RECORD client;
    PVOID owner; // the peer's TARGET_INFO (initiator) or the TARGET_MODE_STATE (target)
    ULONG serial;
    LONG pni;     // only bits 0-1 go on the air
    LONG stepPni; // target: the PNI moves on as the next information or ACK/NACK PDU goes out
    ULONG adoptPni;
    LONG nackRetryLimit;
    LONG retryLimit;
    UCHAR wt;
    UCHAR pendingRtox; // applies to the next answer only
    UCHAR lri;
    UCHAR lrt;
    UCHAR did;
    ULONG didInUse;
    ULONG nadInUse; // never set
    LONG rwtMs;
    LONG initiatorFrameSize;
    LONG targetFrameSize;
    const struct _NFCDEP_TARGET_TRANSPORT* targetTransport; // the target role's way to the initiator

    // The run-time part: the initiator clears it at the start of every call that neither keeps the state nor
    // continues an answer.
    LONG state;
    ULONG previousState;
    LONG firstResponseLeftMs; // at firstResponseStart
    LONGLONG firstResponseStart;
    LONG firstResponseActive;
    ULONG firstResponseExpired;
    ULONG overallLimitMs; // counted from overallStart, the start of the call
    LONGLONG overallStart;
    ULONG overallActive;
    ULONG overallExpired;
    LONG chaining;
    ULONG peerChaining;
    ULONG options;
    ULONG status;
    const UCHAR* sendData;
    PUCHAR receiveBuffer;
    ULONG sendLength;
    ULONG receiveCapacity;
    ULONG sendOffset;
    LONG pdusBuilt;
    ULONG received;
    ULONG retryCount;
    UCHAR pduBuffer[2 * NFCDEP_PDU_BUFFER_SIZE]; // the PDU to send, then the PDU received
    ULONG sendPduLength;
    ULONG receivedPduLength;
    ULONG answerPending;
    ULONG pendingData;
    LONG event;
    ULONG action;
    LONG previousEvent;
    ULONG savedState;
    UCHAR savedPdu[NFCDEP_PDU_BUFFER_SIZE];
    ULONG savedLength;
    ULONG rtoxTotalMs;       // waiting time granted by extensions in the current call
    ULONG emptyChainedCount; // chained information PDUs without data received in a row
    ULONG recoveryTotal;     // recovery steps in the current call, never reset within it
} NFCDEP_CONTEXT, *PNFCDEP_CONTEXT;

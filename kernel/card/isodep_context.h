// The ISO-DEP block protocol's context: the device context embeds the initiator's, so this header holds the record
// alone.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "core/client_record.h"

#define ISODEP_BLOCK_SIZE 256u

typedef struct _ISODEP_CONTEXT
{
    ULONG role;
    WDFDEVICE device;
    PCLIENT_RECORD client;
    PVOID owner; // the card's TARGET_INFO (initiator) or the TARGET_MODE_STATE (target)
    ULONG serial;
    LONG blockNumber; // only bit 0 goes on the air
    ULONG retryLimit;
    ULONG keepCardOnFailure;
    UCHAR fwi;
    UCHAR pendingWtxm; // applies to the next block only
    UCHAR fsci;
    UCHAR fsdi;
    UCHAR cid;
    ULONG cidInUse;
    ULONG nadInUse; // never set on the initiator
    ULONG fwtMs;
    ULONG fsc;
    ULONG fsd;
    ULONG mbl; // Type B: the card's buffer for one chained send; 0 no limit

    // The run-time part: cleared at the start of every call that neither keeps the state nor continues an answer.
    LONG state;
    ULONG previousState;
    LONG chaining;
    ULONG cardChaining;
    ULONG options;
    ULONG status;
    const UCHAR* sendData;
    PUCHAR receiveBuffer;
    ULONG sendLength;
    ULONG receiveCapacity;
    ULONG sendOffset;
    LONG blocksBuilt;
    ULONG received;
    ULONG retryCount;
    UCHAR blockBuffer[2 * ISODEP_BLOCK_SIZE]; // the block to send, then the block received
    ULONG sendBlockLength;
    ULONG receivedBlockLength;
    ULONG answerPending;
    ULONG pendingInf;
    LONG event;
    ULONG action;
    LONG previousEvent;
    ULONG savedState;
    UCHAR savedBlock[ISODEP_BLOCK_SIZE];
    ULONG savedLength;
    ULONG wtxTotalMs;        // waiting time granted by extensions in the current call
    ULONG emptyChainedCount; // chained I-blocks without INF received in a row
    ULONG recoveryTotal;     // recovery steps in the current call, never reset within it
} ISODEP_CONTEXT, *PISODEP_CONTEXT;

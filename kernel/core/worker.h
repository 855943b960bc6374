// The polling thread: it owns the reader whenever no client request uses it, hands the reader in turn to waiting
// clients, polls for cards and checks the present one, and leaves the field to target mode when a client wants to
// listen. Its state is the WORKER_STATE block of the device context.
#pragma once

#include "core/device_context.h"

// Thread life: started at prepare hardware, stopped at device cleanup.
NTSTATUS WRK_StartThreads(PDEVICE_CONTEXT device);
NTSTATUS WRK_StopThreads(PDEVICE_CONTEXT device);
VOID WRK_PollingThread(PVOID context);

// Makes the thread start its next cycle at once.
VOID WRK_WakeThread(PDEVICE_CONTEXT device);

// Timing and decisions of a cycle.
ULONG WRK_GetPollingInterval(PDEVICE_CONTEXT device);
BOOLEAN WRK_IsCardCheckActive(PDEVICE_CONTEXT device);
BOOLEAN WRK_IsListenWanted(PDEVICE_CONTEXT device);
BOOLEAN WRK_IsCardCheckDue(PDEVICE_CONTEXT device);
ULONG WRK_ChoosePollState(PDEVICE_CONTEXT device);
NTSTATUS WRK_SetPollState(PDEVICE_CONTEXT device, ULONG state, BOOLEAN switchRfOff, BOOLEAN voskEnded);
// Time in 100 ns units until the earliest time-out of a queued request; the caller holds the device mutex.
VOID WRK_GetEarliestDeadline(PDEVICE_CONTEXT device, PULONG64 remaining);
// The thread's next sleep in 100 ns units, and whether the poll phase's hold time decided it.
VOID WRK_GetNextWaitTime(PDEVICE_CONTEXT device, PULONG64 wait, PBOOLEAN holdDue);
// The sleep that follows a cycle: the next wait, where the poll phase's hold has run out the wait of the field left to
// listening, and never a spin after a cycle that did nothing (`acted` FALSE).
ULONG64 WRK_GetCycleWait(PDEVICE_CONTEXT device, BOOLEAN acted);

// Activity stamps: the base of the lower driver's sense waits.
VOID WRK_StampActivity(PDEVICE_CONTEXT device);
VOID WRK_SetTimestamp(PDEVICE_CONTEXT device, const ULONG64* tick, BOOLEAN listen);

// Field release asked by a client: the card or peer is let go and peer-to-peer stops until the client closes.
VOID WRK_RequestFieldRelease(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
VOID WRK_ClearFieldRelease(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
// Run every cycle; TRUE when the peer-to-peer step may run.
BOOLEAN WRK_ProcessFieldRelease(PDEVICE_CONTEXT device);

// Peer kinds: 0 none, 1 an NFC-DEP peer as initiator, 2 a session as target.
#define WRK_PEER_NONE      0u
#define WRK_PEER_INITIATOR 1u
#define WRK_PEER_TARGET    2u
ULONG WRK_GetPeerKind(PDEVICE_CONTEXT device);
// The LLCP link over the current peer is up.
BOOLEAN WRK_GetLlcpLinkState(PDEVICE_CONTEXT device);
// A peer is present and the LLCP link over it is up.
BOOLEAN WRK_IsPeerLinkUp(PDEVICE_CONTEXT device);

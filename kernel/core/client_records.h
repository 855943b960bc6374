// Client records: one per process and kind of handle, in the device's 17-slot client table, and the operations
// of a client handle (create, cleanup, close, read, write, the exclusive claim of the reader).
#pragma once

#include "core/device_context.h"

// Framework callbacks of file objects.
VOID DRV_EvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject);
VOID DRV_EvtFileCleanup(WDFFILEOBJECT fileObject);
VOID DRV_EvtFileClose(WDFFILEOBJECT fileObject);

// *opened receives the record the open took (null for a control handle or on failure).
NTSTATUS DRV_CreateFile(PDEVICE_CONTEXT device, WDFREQUEST request, PFILE_OBJECT fileObject, PCLIENT_RECORD* opened);
NTSTATUS DRV_CreateClient(PDEVICE_CONTEXT device, WDFREQUEST request, PFILE_OBJECT fileObject, PCLIENT_RECORD* opened);
// record: the one the file object's open took.
NTSTATUS DRV_CloseClient(PDEVICE_CONTEXT device, WDFREQUEST request, PFILE_OBJECT fileObject, PCLIENT_RECORD record);
NTSTATUS DRV_ReleaseClient(PDEVICE_CONTEXT device, WDFREQUEST request, PFILE_OBJECT fileObject, PCLIENT_RECORD record);
// Completes the held proximity request of the file object's entry with STATUS_CANCELLED (its last handle is gone).
VOID DRV_CancelFileRequests(PDEVICE_CONTEXT device, PFILE_OBJECT fileObject, PCLIENT_RECORD record);
// The first record in slot order 0 to 16 owned by the process; null for a null process. The record is pinned for
// the request that looks it up (a close of another handle of the process may release it meanwhile, but never
// frees it): the request gives it back with DRV_UnpinClient when it ends.
PCLIENT_RECORD DRV_FindClientByProcess(PDEVICE_CONTEXT device, PVOID process);
// Null is ignored. Frees a record that its last close released while the request held it.
VOID DRV_UnpinClient(PDEVICE_CONTEXT device, PCLIENT_RECORD record);
NTSTATUS DRV_ReadClient(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD record);
NTSTATUS DRV_WriteClient(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD record);
NTSTATUS DRV_ClaimExclusiveSlot(PDEVICE_CONTEXT device, PCLIENT_RECORD record);
// Closes the client's VOSK session, if it has one.
VOID DRV_CloseClientSession(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
VOID DRV_FreeAllClients(PDEVICE_CONTEXT device);

// Pass-through set-up of a new record; also stamps the unit number into the reader identity.
VOID PASS_InitClient(PCLIENT_RECORD client);
// Reads and writes of a host client (client state 1): the pass-through channel.
NTSTATUS PASS_ReadAnswer(PDEVICE_CONTEXT device, PUCHAR buffer, ULONG size, PULONG returned, PCLIENT_RECORD client);
NTSTATUS PASS_WriteFrame(PDEVICE_CONTEXT device, const UCHAR* buffer, ULONG length, PCLIENT_RECORD client);

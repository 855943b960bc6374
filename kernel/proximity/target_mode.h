// Target mode inside: the command interpreter, listening and session end, the data exchange, the protocol
// activation and the worker with its owner lock and connect event. proximity.h holds what the rest of the driver
// calls; this header is for the target-mode files and their tests.
//
// Every routine here runs under the record's owner lock (key 2 from the interpreter, key 1 from the worker's
// keep-alive) or inside an activation (under key 2 within command 16, without the lock in the worker's job 0, which
// commands stop through the abort flag). The queries at the end read single fields without it.
#pragma once

#include "proximity/proximity.h"

// Reply codes of the target commands.
#define TGT_REPLY_OK           0
#define TGT_REPLY_NOT_ACTIVE   1
#define TGT_REPLY_WRONG_KEY    2 // also: no initiator in time
#define TGT_REPLY_ACTIVATING   3
#define TGT_REPLY_CHIP_ERROR   8
#define TGT_REPLY_DATA_ERROR   9
#define TGT_REPLY_STOP_RECEIVE 10
#define TGT_REPLY_DEVICE_GONE  15
#define TGT_REPLY_LINK_IDLE    16
#define TGT_REPLY_ENDED        17
#define TGT_REPLY_DESELECTED   18
#define TGT_REPLY_RELEASED     19
#define TGT_REPLY_BAD_RATE     253
#define TGT_REPLY_REFUSED_TECH 254
#define TGT_REPLY_FAILED       255

// Status flags of a chip target command.
#define TGT_FLAG_ERRORS      0x007u
#define TGT_FLAG_LINK_ENDED  0x400u
#define TGT_FLAG_STOP_RECEIV 0x800u
#define TGT_FLAG_NO_ANSWER   0x080u

// Card-option bits of "107E" (option word B) that tune target mode.
#define TGT_B_APPLY_ACTIVATION  0x00000002u
#define TGT_B_RESPONSE_SHIFT    4u
#define TGT_B_LISTEN_SHIFT      6u
#define TGT_B_FIRST_FRAME_KIND  0x00000400u
#define TGT_B_NFC_DEP_FIRST     0x00008000u
#define TGT_B_NO_SETTING_3      0x00040000u
#define TGT_B_SENSE_WAIT        0x00080000u
// Of "107F" (option word A): the shorter listen-time table.
#define TGT_A_SHORT_LISTEN 0x00008000u

// Target settings the listen command changes for its duration.
#define TGT_SETTING_1 1
#define TGT_SETTING_2 2
#define TGT_SETTING_3 3

// Chip target modes for CHIP_LoadTargetDefaults.
#define TGT_CHIP_MODE_LISTEN 5

// Commands.
#define TGT_CMD_START    16
#define TGT_CMD_RESULT   17
#define TGT_CMD_STOP     18
#define TGT_CMD_RAW      19
#define TGT_CMD_RECEIVE  20
#define TGT_CMD_RESPOND  21
#define TGT_CMD_GI       22
#define TGT_CMD_RATE     32
#define TGT_CMD_RATS     48
#define TGT_CMD_DEFAULTS 254

#define TGT_BUILTIN_ATS_LENGTH 4
extern const UCHAR TGT_BUILTIN_ATS[TGT_BUILTIN_ATS_LENGTH];

// ---- The record and the interpreter (target_commands.cpp) ----

// Time of the waits: the tick in 100 ns, what is left of a time-out in ms (TGT_NO_TIMEOUT never runs out), and the
// shorter of two waits.
ULONGLONG TGT_Now();
ULONG TGT_TimeLeft(ULONG timeoutMs, ULONGLONG start);
ULONG TGT_Shorter(ULONG a, ULONG b);
ULONG TGT_ReadLe32(const UCHAR* bytes);

VOID TGT_InitState(PTARGET_MODE_STATE state);
VOID TGT_SetDefaults(PTARGET_MODE_STATE state, BOOLEAN keep);
VOID TGT_ApplyRegistryTimeouts(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state);
VOID TGT_SetState(PTARGET_MODE_STATE state, LONG value);
BOOLEAN TGT_IsActiveState(LONG value);
LONG TGT_StateToResult(LONG state, LONG activeCode, LONG idleCode);
LONG TGT_StateReplyNotActive(LONG state);
LONG TGT_StatusToReply(LONG state, NTSTATUS status, ULONG flags);
LONG TGT_ChangeBitRate(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, LONG rate, BOOLEAN maySwitch);
BOOLEAN TGT_CanResume(const TARGET_MODE_STATE* state);
// The activation result of commands 16 and 17 into out; STATUS_BUFFER_TOO_SMALL when it did not fit (cut).
NTSTATUS TGT_GetActivationResult(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PUCHAR out, ULONG capacity,
                                 PULONG written);
// The chip command the listen records would need fits in one chip frame.
BOOLEAN TGT_ListenRecordsFit(const TARGET_MODE_STATE* state, const TGT_CONFIG* config);

// ---- Listening and session end (target_listen.cpp) ----

NTSTATUS TGT_WaitActivation(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN noFieldWait, ULONG timeoutMs,
                            PCLIENT_RECORD client);
NTSTATUS TGT_WaitField(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG timeoutMs, PCLIENT_RECORD client);
NTSTATUS TGT_Listen(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG timeoutMs, PCLIENT_RECORD client);
VOID TGT_BuildTargetBlock(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG waitMs);
NTSTATUS TGT_SendListenRecords(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PUCHAR block, PCLIENT_RECORD client);
VOID TGT_ApplyTargetOptions(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);
VOID TGT_ApplyModeSetting(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state);
VOID TGT_ApplyListenSettings(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state);
VOID TGT_KeepFirstFrame(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state);
VOID TGT_EndSession(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN keepEvent, BOOLEAN forGood,
                    PCLIENT_RECORD client);
VOID TGT_Stop(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);
NTSTATUS TGT_CancelStart(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);
VOID TGT_OnLinkLost(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);

// ---- Data exchange (target_exchange.cpp) ----

NTSTATUS TGT_ChipTransceive(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* send, ULONG sendLength,
                            PUCHAR receive, ULONG capacity, PULONG received, PULONG flags, PUCHAR recordAnswer,
                            PUCHAR activationType, PUCHAR activationDetail, BOOLEAN receiveOnly, PUCHAR block,
                            ULONG waitMs, PCLIENT_RECORD client);
#define TGT_MODE_AUTO         (-1)
#define TGT_MODE_EXCHANGE     0
#define TGT_MODE_RECEIVE_ONLY 1
NTSTATUS TGT_ChipExchange(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* send, ULONG sendLength,
                          PUCHAR receive, ULONG capacity, PULONG received, PULONG flags, PUCHAR recordAnswer, LONG mode,
                          ULONG waitMs, PCLIENT_RECORD client);
NTSTATUS TGT_ExchangeFrame(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* frame, ULONG frameLength,
                           PUCHAR receive, ULONG capacity, PULONG received, PULONG flags, ULONG waitMs,
                           PCLIENT_RECORD client);
NTSTATUS TGT_SendDepPdu(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, UCHAR commandClass, UCHAR command,
                        const UCHAR* payload, ULONG payloadLength, PULONG flags, ULONG waitMs, PCLIENT_RECORD client);
NTSTATUS TGT_ReceiveOnly(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PUCHAR receive, ULONG capacity,
                         PULONG received, PUCHAR chipStatus, ULONG waitMs, PCLIENT_RECORD client);
NTSTATUS TGT_ReceiveDep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PUCHAR buffer, ULONG capacity,
                        PULONG length, PULONG receiveFlags, PULONG flags, ULONG waitMs, PCLIENT_RECORD client);
NTSTATUS TGT_RespondDep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* data, ULONG length, ULONG options,
                        PULONG flags, PCLIENT_RECORD client);
NTSTATUS TGT_ServiceLink(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN forced, ULONG waitMs,
                         PCLIENT_RECORD client);
NTSTATUS TGT_WaitDepRequest(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG waitMs, PCLIENT_RECORD client);
NTSTATUS TGT_KeepAlive(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);
NTSTATUS TGT_AnswerAttention(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG waitMs, PCLIENT_RECORD client);
VOID TGT_NoteReceiveTime(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state);
VOID TGT_KeepRequest(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN compare);
// The target block's wait from a time-out in ms (TGT_NO_TIMEOUT: no limit).
VOID TGT_SetBlockWait(PUCHAR block, ULONG waitMs);
// The link is serviced by the worker: an NFC-DEP session with its engine idle, outside host DEP mode.
BOOLEAN TGT_LinkServiceable(const TARGET_MODE_STATE* state);
// A request of the initiator waits for the application's answer, and the worker keeps it alive with RTOX.
BOOLEAN TGT_KeepAliveRuns(PDEVICE_CONTEXT device, const TARGET_MODE_STATE* state);
// The worker's next wait in 100 ns: the usual one, or less when the keep-alive of the request in hand falls due
// sooner (0: it is due).
LONGLONG TGT_KeepAliveWait(PDEVICE_CONTEXT device, const TARGET_MODE_STATE* state, LONGLONG usual);
// Has the worker reckon its wait anew: a command left a request waiting for its answer.
VOID TGT_WakeForKeepAlive(PDEVICE_CONTEXT device);

ULONG TGT_BuildDepCommand(const TARGET_MODE_STATE* state, PUCHAR buffer, UCHAR commandClass, UCHAR command);
const UCHAR* TGT_StripFraming(const TARGET_MODE_STATE* state, LONG technology, const UCHAR* frame, ULONG length,
                              PULONG outLength);
BOOLEAN TGT_IsAtrRequest(const TARGET_MODE_STATE* state, LONG technology);
BOOLEAN TGT_IsDepRequest(const TARGET_MODE_STATE* state);
const UCHAR* TGT_ParseDepHeader(const UCHAR* pdu, ULONG length, PULONG payloadLength, PUCHAR pfb);
const UCHAR* TGT_GetDepPayload(const UCHAR* frame, ULONG length, PULONG payloadLength, PUCHAR pfb);
BOOLEAN TGT_GetRequestMoreBit(const TARGET_MODE_STATE* state, PBOOLEAN more);
const UCHAR* TGT_GetLastSentFrame(const TARGET_MODE_STATE* state, PULONG length);
BOOLEAN TGT_LastSentIsDepResponse(const TARGET_MODE_STATE* state);
BOOLEAN TGT_GetLastSentMoreBit(const TARGET_MODE_STATE* state, PBOOLEAN more);
const UCHAR* TGT_GetRecordData(const TARGET_MODE_STATE* state, ULONG number, BOOLEAN requestSide, PULONG length);

// ---- Protocol activation (target_activation.cpp) ----

NTSTATUS TGT_ActivateProtocol(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PULONG flags, ULONG timeoutMs,
                              PCLIENT_RECORD client);
NTSTATUS TGT_ActivateIsoDep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PULONG flags, ULONG timeoutMs,
                            PCLIENT_RECORD client);
NTSTATUS TGT_ActivateNfcDep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PULONG flags, ULONG timeoutMs,
                            PCLIENT_RECORD client);

// ---- Worker, owner lock and connect event (target_worker.cpp) ----

VOID TGT_AcquireOwner(PTARGET_MODE_STATE state, LONG key);
VOID TGT_ReleaseOwner(PTARGET_MODE_STATE state, LONG key);
NTSTATUS TGT_CheckAbort(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);
BOOLEAN TGT_IsAborted(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);
NTSTATUS TGT_Activate(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client, ULONG timeoutMs);
NTSTATUS TGT_Deactivate(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);
// Job 0 for the worker; STATUS_DEVICE_NOT_READY when no worker runs.
NTSTATUS TGT_HandActivationToWorker(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG timeoutMs);
// Ends a job 0 that still runs and waits for it (a stop or a new start works on the region the job uses); TRUE when
// there was one.
BOOLEAN TGT_AbortRunningActivation(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state);
// The event named after the start block's session key, created new: STATUS_OBJECT_NAME_COLLISION when the name is
// taken; any other failure leaves the start without an event (success).
NTSTATUS TGT_SetupConnectEvent(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);
VOID TGT_CloseConnectEvent(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);
BOOLEAN TGT_IsConnectEventAlive(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);

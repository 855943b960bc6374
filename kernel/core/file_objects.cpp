// Creates and closes of handles, and the client records behind them. A control handle stays in this driver; every
// other create and close reaches the lower driver, whose create leaves the opening process in FsContext.
#include "core/file_objects.h"

#include "chip/chip_lower.h"
#include "core/admission.h"
#include "core/device_mutex.h"
#include "core/file_names.h"
#include "core/io_routing.h"
#include "core/util.h"
#include "core/worker.h"
#include "core/worker_power.h"
#include "pcsc/pcsc.h"
#include "proximity/proximity.h"
#include "vosk/vosk.h"

namespace
{

BOOLEAN ProximityActive(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->proximity.proximityMode) != 0 &&
           ReadUCharNoFence(&device->proximity.proximityOff) == 0;
}

template <typename T> T* AllocateZeroed()
{
    T* object = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T), DRV_POOL_TAG));
    if (object != nullptr)
        RtlZeroMemory(object, sizeof(T));
    return object;
}

VOID FreeEntry(PDEVICE_CONTEXT device, PNFP_ENTRY entry)
{
    NFP_FreeEntryMessages(device, entry, FALSE);
    ExFreePoolWithTag(entry, DRV_POOL_TAG);
}

// Under the device mutex.
LONG SlotOf(PDEVICE_CONTEXT device, PCLIENT_RECORD record)
{
    for (ULONG slot = 0; slot < DRV_CLIENT_SLOTS; ++slot)
    {
        if (device->clientTable.clients[slot] == record)
            return static_cast<LONG>(slot);
    }
    return -1;
}

// Under the device mutex, which the cancel routine takes too: the request is unmarked while the entry still holds
// it, so a cancel routine that has not yet run finds it gone from the entry and completes it itself, and one that
// has already run has taken it off the entry. Unmarking after the mutex is left would race a cancel routine that
// completes the request in between.
WDFREQUEST TakeHeldRequestOfFile(PCLIENT_RECORD record, PFILE_OBJECT fileObject)
{
    PNFP_ENTRY entry = NFP_FindEntryByRequest(record, fileObject, FALSE);
    return entry != nullptr ? NFP_TakeHeldRequest(entry) : nullptr;
}

// Ends a request taken with TakeHeldRequestOfFile, outside the mutex.
VOID CancelTakenRequest(PDEVICE_CONTEXT device, WDFREQUEST request)
{
    if (request != nullptr)
        NFP_CompleteTakenRequest(device, request, STATUS_CANCELLED, 0);
}

NTSTATUS BuildEntry(PDEVICE_CONTEXT device, PFILE_OBJECT fileObject, const NFP_NAME_INFO& name, PNFP_ENTRY* built)
{
    PNFP_ENTRY entry = AllocateZeroed<NFP_ENTRY>();
    if (entry == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    InitializeListHead(&entry->links);
    InitializeListHead(&entry->messages);
    entry->fileObject = fileObject;
    entry->enabled = 1;
    entry->id = InterlockedIncrement(&device->proximity.nfpEntryCounter);
    RtlCopyMemory(entry->name, name.name, name.nameLength * sizeof(WCHAR));
    entry->nameLength = name.nameLength;
    entry->typeText = entry->name + name.typeOffset;
    entry->typeLength = name.typeLength;
    entry->subtype = name.subtypeLength != 0 ? entry->name + name.subtypeOffset : nullptr;
    entry->subtypeLength = name.subtypeLength;
    entry->isPublication = name.isPublication;
    entry->writeTag = name.writeTag;
    entry->toPeer = name.toPeer;
    entry->readsTag = name.readsTag;
    entry->messageType = name.messageType;
    entry->ndefKind = name.ndefKind;
    entry->state = 0;
    *built = entry;
    return STATUS_SUCCESS;
}

// Under the device mutex: one APDU entry per device, except that its owner may hold the other direction.
NTSTATUS CheckApduEntry(PDEVICE_CONTEXT device, PNFP_ENTRY entry, PVOID process)
{
    if (entry->messageType != NFP_TYPE_APDU)
        return STATUS_SUCCESS;
    PNFP_ENTRY existing = NFP_FindApduEntry(device, FALSE, 1, FALSE, FALSE);
    if (existing == nullptr)
        existing = NFP_FindApduEntry(device, FALSE, 0, FALSE, FALSE);
    if (existing == nullptr)
        return STATUS_SUCCESS;
    if (existing->owner == process && existing->isPublication != entry->isPublication)
        return STATUS_SUCCESS;
    return STATUS_SHARING_VIOLATION;
}

// Under the device mutex: the slot for a new record, or the record of the process to reuse.
NTSTATUS ChooseSlot(PDEVICE_CONTEXT device, DRV_FILE_KIND kind, PVOID process, PCLIENT_RECORD* reused, PULONG freeSlot)
{
    const bool ordinary = kind == DRV_FILE_ORDINARY;
    const ULONG first = ordinary ? DRV_ORDINARY_FIRST_SLOT : DRV_SHARED_FIRST_SLOT;
    const ULONG count = ordinary ? DRV_ORDINARY_SLOTS : DRV_SHARED_SLOTS;
    *reused = nullptr;
    LONG found = -1;
    for (ULONG slot = first; slot < first + count; ++slot)
    {
        PCLIENT_RECORD record = device->clientTable.clients[slot];
        if (record != nullptr && record->owner == process)
        {
            if (ordinary)
                return STATUS_SHARING_VIOLATION;
            if (kind == DRV_FILE_NO_NAME && record->unclaimedNoName)
                return STATUS_SHARING_VIOLATION;
            *reused = record;
            return STATUS_SUCCESS;
        }
        if (record == nullptr && found < 0)
            found = static_cast<LONG>(slot);
    }
    if (found < 0)
        return STATUS_SHARING_VIOLATION;
    *freeSlot = static_cast<ULONG>(found);
    return STATUS_SUCCESS;
}

VOID SetUpRecord(PDEVICE_CONTEXT device, PCLIENT_RECORD record, PVOID process, DRV_FILE_KIND kind)
{
    record->device = device->device;
    record->owner = process;
    record->clientTimeout = CLIENT_TIMEOUT_DEFAULT_MS;
    record->state = CLIENT_STATE_OPENED;
    record->optionFlag = 0;
    record->counter = 0;
    record->qantorRate = CLIENT_QANTOR_RATE_DEFAULT;
    record->voskError = 0;
    record->unclaimedNoName = kind == DRV_FILE_NO_NAME ? 1 : 0;
    KeInitializeEvent(&record->admission.turnEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&record->admission.doneEvent, NotificationEvent, FALSE);
    PASS_InitClient(record);
}

// Sense controls of the lower driver when the first ordinary record came.
VOID OnFirstOrdinaryRecord(PDEVICE_CONTEXT device)
{
    if (device->power.senseStatus0 && !device->power.senseStatus1)
        CHIP_SetSenseMode(device, TRUE, FALSE);
    if (device->power.senseSupported && (ReadUCharNoFence(&device->pcsc.smartcardMode) || ProximityActive(device)))
        CHIP_SetSensePeriod(device, TRUE, static_cast<ULONG>(-1));
    CHIP_RefreshSenseStatus(device, TRUE);
}

bool AnyRecordHoldsFieldRelease(PDEVICE_CONTEXT device)
{
    for (ULONG slot = 0; slot < DRV_CLIENT_SLOTS; ++slot)
    {
        if (device->clientTable.clients[slot] != nullptr && device->clientTable.clients[slot]->fieldReleaseMark)
            return true;
    }
    return false;
}

VOID OnLastOrdinaryRecord(PDEVICE_CONTEXT device)
{
    // With sense support and a personality that watches for cards, the sense wait starts counting afresh.
    if (device->power.senseSupported && (ReadUCharNoFence(&device->pcsc.smartcardMode) || ProximityActive(device)))
        WRK_StampActivity(device);
    else if (device->power.senseStatus0)
        CHIP_SetSenseMode(device, FALSE, FALSE);
    CHIP_RefreshSenseStatus(device, TRUE);
}

// The control handle changes the driver's settings and controls the reader: administrators and the system alone
// open it, as a device security descriptor would let them alone.
BOOLEAN RequestorIsAdministrator()
{
    SECURITY_SUBJECT_CONTEXT subject;
    SeCaptureSubjectContext(&subject);
    SeLockSubjectContext(&subject);
    const BOOLEAN administrator = SeTokenIsAdmin(SeQuerySubjectContextToken(&subject));
    SeUnlockSubjectContext(&subject);
    SeReleaseSubjectContext(&subject);
    return administrator;
}

// A control handle has no record and its create stays here.
NTSTATUS OpenControlHandle(PFILE_OBJECT fileObject)
{
    if (!RequestorIsAdministrator())
        return STATUS_ACCESS_DENIED;
    fileObject->FsContext = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS MapLowerStatus(PDEVICE_CONTEXT device, NTSTATUS status)
{
    if (status == STATUS_DEVICE_NOT_READY)
        return WRK_RaiseErrorLevel(device, WRK_ERROR_NOT_READY, TRUE);
    return status;
}

} // namespace

VOID DRV_EvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject)
{
    PFILE_OBJECT wdmFile = fileObject != nullptr ? WdfFileObjectWdmGetFileObject(fileObject) : nullptr;
    if (wdmFile == nullptr)
    {
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    PCLIENT_RECORD opened = nullptr;
    const NTSTATUS status = DRV_CreateFile(DRV_GetDeviceContext(device), request, wdmFile, &opened);
    DRV_GetFileObjectContext(fileObject)->client = NT_SUCCESS(status) ? opened : nullptr;
    WdfRequestComplete(request, status);
}

NTSTATUS DRV_CreateFile(PDEVICE_CONTEXT device, WDFREQUEST request, PFILE_OBJECT fileObject, PCLIENT_RECORD* opened)
{
    *opened = nullptr;
    NTSTATUS status = DRV_AcquireIoReference(device);
    if (!NT_SUCCESS(status))
        status = STATUS_DELETE_PENDING;
    else if (!NT_SUCCESS(CHIP_CheckDeviceAlive(device)))
        status = STATUS_INVALID_DEVICE_STATE;
    else if (DRV_IsControlHandleName(&fileObject->FileName))
        status = OpenControlHandle(fileObject);
    else
        status = DRV_CreateClient(device, request, fileObject, opened);
    DRV_ReleaseIoReference(device);
    KeSetEvent(&device->power.workerWakeEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

VOID DRV_GetFileRules(PDEVICE_CONTEXT device, DRV_FILE_RULES* rules, PUNICODE_STRING apduType)
{
    rules->osVersionCode = device->osVersionCode;
    rules->unitNumber = device->unitNumber;
    rules->proximityActive = ProximityActive(device);
    rules->smartcardMode = ReadUCharNoFence(&device->pcsc.smartcardMode);
    rules->smartcardClientPresent = ReadUCharNoFence(&device->pcsc.smartcardClientPresent);
    apduType->Buffer = device->proximity.nfpApduType;
    apduType->Length =
        static_cast<USHORT>(device->proximity.nfpApduTypeBytes >= sizeof(WCHAR)
                                ? device->proximity.nfpApduTypeBytes - sizeof(WCHAR) // without its terminator
                                : 0);
    apduType->MaximumLength = sizeof device->proximity.nfpApduType;
    rules->apduType = apduType->Length != 0 ? apduType : nullptr;
}

namespace
{

// One open on its way: the record it takes (a new one or the process's own) and what it did to it, so that a
// failed open can give back exactly that.
struct PendingOpen
{
    DRV_FILE_KIND kind;
    PVOID process;
    PNFP_ENTRY entry; // the proximity entry of a proximity handle
    PCLIENT_RECORD record;
    bool shared;   // an ordinary open that shares with the others
    bool isNew;
    bool counted;  // the open count of the record was taken
    bool reserved; // an ordinary open's place among the ordinary handles was reserved
    bool proximityCounted;
    UCHAR wasProximityClient;
    UCHAR wasUnclaimed;
};

// Whether an ordinary open shares; the open goes down shared either way, so the lower driver has nothing to refuse
// and the share rule is this driver's (ReserveOrdinaryOpen).
bool TakeOrdinaryShareMode(WDFREQUEST request)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(WdfRequestWdmGetIrp(request));
    const bool shared = (location->Parameters.Create.ShareAccess & (FILE_SHARE_READ | FILE_SHARE_WRITE)) != 0;
    location->Parameters.Create.ShareAccess |= FILE_SHARE_READ | FILE_SHARE_WRITE;
    return shared;
}

// Under the device mutex: ordinary handles are at most eight, and either all shared or one alone. Opens whose
// lower create has not finished count, so two opens at once cannot both pass; the place is reserved until then.
NTSTATUS ReserveOrdinaryOpen(PDEVICE_CONTEXT device, PendingOpen* open)
{
    PCLIENT_TABLE table = &device->clientTable;
    const ULONG ordinary = ReadULongNoFence(&table->ordinaryClientCount) + table->ordinaryOpensPending;
    if (ordinary >= DRV_ORDINARY_SLOTS)
        return STATUS_SHARING_VIOLATION;
    if (ordinary == 0)
        WriteUCharNoFence(&table->ordinarySharedOpen, open->shared);
    else if (!(ReadUCharNoFence(&table->ordinarySharedOpen) && open->shared))
        return STATUS_SHARING_VIOLATION;
    ++table->ordinaryOpensPending;
    open->reserved = true;
    return STATUS_SUCCESS;
}

// Under the device mutex: the process's record of this kind, or the fresh one in a free slot, with the open
// counted; a proximity handle's APDU entry and its proximity client are checked and counted too.
NTSTATUS TakeRecord(PDEVICE_CONTEXT device, PendingOpen* open, PCLIENT_RECORD fresh)
{
    PCLIENT_RECORD reused = nullptr;
    ULONG slot = 0;
    NTSTATUS status = ChooseSlot(device, open->kind, open->process, &reused, &slot);
    if (NT_SUCCESS(status) && open->kind == DRV_FILE_ORDINARY)
        status = ReserveOrdinaryOpen(device, open);
    if (!NT_SUCCESS(status))
        return status;
    if (reused != nullptr)
        open->record = reused;
    else
    {
        open->record = fresh;
        open->isNew = true;
        device->clientTable.clients[slot] = fresh;
        SetUpRecord(device, fresh, open->process, open->kind);
    }
    ++open->record->openCount;
    open->counted = true;
    if (open->entry == nullptr)
        return STATUS_SUCCESS;
    status = CheckApduEntry(device, open->entry, open->process);
    if (!NT_SUCCESS(status))
        return status;
    open->wasProximityClient = open->record->proximityClient;
    open->wasUnclaimed = open->record->unclaimedNoName;
    status = NFP_CountClientOpen(device, open->record);
    open->proximityCounted = NT_SUCCESS(status);
    return status;
}

// Everything a failed open did to the record goes back under the mutex, so that a concurrent open of the same
// process never finds a record that is about to be freed, nor counts that no handle holds.
VOID UndoOpen(PDEVICE_CONTEXT device, const PendingOpen& open)
{
    if (open.entry != nullptr)
        FreeEntry(device, open.entry);
    if (!open.counted)
        return;
    PCLIENT_RECORD record = open.record;
    DRV_AcquireDeviceMutex(device);
    if (open.reserved)
        --device->clientTable.ordinaryOpensPending;
    if (open.proximityCounted)
    {
        if (!open.wasProximityClient && record->proximityClient)
        {
            record->proximityClient = 0;
            --device->proximity.proximityClientCount;
        }
        WriteUCharNoFence(&record->unclaimedNoName, open.wasUnclaimed);
    }
    bool freeNow = false;
    if (open.isNew)
    {
        const LONG held = SlotOf(device, record);
        if (held >= 0)
            device->clientTable.clients[held] = nullptr;
        record->released = 1; // a request of the process may have found it meanwhile
        freeNow = record->pinCount == 0;
    }
    else if (record->openCount > 0)
        --record->openCount;
    DRV_ReleaseDeviceMutex(device);
    if (freeNow)
        ExFreePoolWithTag(record, DRV_POOL_TAG);
}

// The lower driver took the open: the entry joins its record, and a new record counts.
VOID CompleteOpen(PDEVICE_CONTEXT device, const PendingOpen& open)
{
    bool firstOrdinary = false;
    DRV_AcquireDeviceMutex(device);
    if (open.entry != nullptr)
    {
        open.entry->client = open.record;
        open.entry->owner = open.process;
        InsertTailList(&open.record->entries, &open.entry->links);
        NFP_UpdateState(device, FALSE, nullptr);
    }
    if (open.isNew)
    {
        ++device->clientTable.clientCount;
        if (open.reserved)
        {
            --device->clientTable.ordinaryOpensPending;
            WriteULongNoFence(&device->clientTable.ordinaryClientCount, device->clientTable.ordinaryClientCount + 1);
        }
        firstOrdinary = open.reserved && device->clientTable.ordinaryClientCount == 1;
    }
    DRV_ReleaseDeviceMutex(device);
    if (firstOrdinary)
        OnFirstOrdinaryRecord(device);
}

} // namespace

NTSTATUS DRV_CreateClient(PDEVICE_CONTEXT device, WDFREQUEST request, PFILE_OBJECT fileObject, PCLIENT_RECORD* opened)
{
    DRV_FILE_RULES rules;
    UNICODE_STRING apduType;
    DRV_GetFileRules(device, &rules, &apduType);
    DRV_FILE_NAME_CLASS name;
    NTSTATUS status = DRV_ClassifyFileName(&fileObject->FileName, &rules, &name);
    if (!NT_SUCCESS(status))
        return status;
    if (name.kind == DRV_FILE_CONTROL)
        return OpenControlHandle(fileObject); // only the "\KQ" form of the control name gets here
    if (device->unitNumber == DRV_UNIT_NUMBER_UNKNOWN)
        return STATUS_DEVICE_NOT_READY;

    PendingOpen open = {name.kind, IoGetCurrentProcess()};
    if (name.kind == DRV_FILE_ORDINARY)
        open.shared = TakeOrdinaryShareMode(request);
    if (name.kind == DRV_FILE_PROXIMITY)
    {
        status = BuildEntry(device, fileObject, name.proximity, &open.entry);
        if (!NT_SUCCESS(status))
            return status;
    }
    PCLIENT_RECORD fresh = AllocateZeroed<CLIENT_RECORD>();
    if (fresh == nullptr)
    {
        if (open.entry != nullptr)
            FreeEntry(device, open.entry);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitializeListHead(&fresh->entries);

    DRV_AcquireDeviceMutex(device);
    status = TakeRecord(device, &open, fresh);
    DRV_ReleaseDeviceMutex(device);
    if (!open.isNew)
        ExFreePoolWithTag(fresh, DRV_POOL_TAG);

    if (NT_SUCCESS(status))
    {
        if (ReadUCharNoFence(&device->power.poweredDown))
            CHIP_SyncLowerStatus(device, TRUE);
        status = MapLowerStatus(device, DRV_ForwardSynchronous(device, request));
    }
    if (!NT_SUCCESS(status))
    {
        UndoOpen(device, open);
        return status;
    }
    CompleteOpen(device, open);
    *opened = open.record;
    return STATUS_SUCCESS;
}

VOID DRV_EvtFileCleanup(WDFFILEOBJECT fileObject)
{
    PFILE_OBJECT wdmFile = WdfFileObjectWdmGetFileObject(fileObject);
    PFILE_OBJECT_CONTEXT fileContext = DRV_GetFileObjectContext(fileObject);
    // Before the sweep below: a request past it finds the mark under the lock the sweep takes.
    InterlockedExchange(&fileContext->cleanedUp, 1);
    PCLIENT_RECORD record = fileContext->client;
    if (wdmFile == nullptr || record == nullptr)
        return;
    DRV_CancelFileRequests(DRV_GetDeviceContext(WdfFileObjectGetDevice(fileObject)), wdmFile, record);
}

VOID DRV_CancelFileRequests(PDEVICE_CONTEXT device, PFILE_OBJECT fileObject, PCLIENT_RECORD record)
{
    // A held request keeps its file object referenced, so close would never come while it waits: the last
    // handle's cleanup is where it ends; so does an escape command that waits for the peer.
    ESC_CancelFileWaits(device, fileObject);
    DRV_AcquireDeviceMutex(device);
    WDFREQUEST held = TakeHeldRequestOfFile(record, fileObject);
    DRV_ReleaseDeviceMutex(device);
    CancelTakenRequest(device, held);
    if (record != nullptr && ReadUCharNoFence(&record->smartcardClient))
        PCSC_CancelFileTracking(device, fileObject);
}

VOID DRV_EvtFileClose(WDFFILEOBJECT fileObject)
{
    PFILE_OBJECT wdmFile = WdfFileObjectWdmGetFileObject(fileObject);
    if (wdmFile == nullptr)
        return;
    PFILE_OBJECT_CONTEXT fileContext = DRV_GetFileObjectContext(fileObject);
    PCLIENT_RECORD record = fileContext->client;
    fileContext->client = nullptr;
    DRV_CloseClient(DRV_GetDeviceContext(WdfFileObjectGetDevice(fileObject)), nullptr, wdmFile, record);
}

NTSTATUS DRV_CloseClient(PDEVICE_CONTEXT device, WDFREQUEST request, PFILE_OBJECT fileObject, PCLIENT_RECORD record)
{
    if (fileObject->FsContext == nullptr)
        return STATUS_SUCCESS;      // a control handle: its create never went down
    DRV_AcquireIoReference(device); // a close goes on while the device stops
    NTSTATUS status = STATUS_INVALID_HANDLE;
    if (record != nullptr)
    {
        if (record->proximityClient && (device->proximity.p2pSettings & 0xC0000000u) != 0)
            UTIL_DelayMs(10);
        // A request of another handle of this client that waits for its turn goes first.
        BOOLEAN queued = FALSE;
        const NTSTATUS admitted = WRK_AdmitRequest(device, record, WRK_CODE_CLOSE, nullptr, FALSE, &queued);
        // Signalled before the release, which may free the record.
        if (NT_SUCCESS(admitted) && queued)
            WRK_SignalClient(device, record, TRUE, FALSE);
        status = DRV_ReleaseClient(device, request, fileObject, record);
    }
    DRV_ReleaseIoReference(device);
    WRK_WakeThread(device);
    return status;
}

NTSTATUS DRV_ReleaseClient(PDEVICE_CONTEXT device, WDFREQUEST request, PFILE_OBJECT fileObject, PCLIENT_RECORD record)
{
    DRV_CloseClientSession(device, record);

    bool lastOrdinary = false;
    bool released = false;
    WDFREQUEST held = nullptr;
    DRV_AcquireDeviceMutex(device);
    if (record->smartcardClient)
        PCSC_ResetOnClientClose(device);
    if (record->log.storage != nullptr)
        VOSK_FreeRingBuffer(&record->log);

    bool stateChanged = false;
    held = TakeHeldRequestOfFile(record, fileObject);
    PNFP_ENTRY entry = NFP_FindEntryByRequest(record, fileObject, FALSE);
    if (entry != nullptr)
    {
        RemoveEntryList(&entry->links);
        FreeEntry(device, entry);
        stateChanged = true;
    }

    if (record->openCount > 0)
        --record->openCount;
    if (record->openCount == 0)
    {
        released = true;
        const LONG slot = SlotOf(device, record);
        if (slot >= 0)
            device->clientTable.clients[slot] = nullptr;
        if (device->worker.ownerClient == record)
            WRK_ReleaseOwner(device, record);
        if (device->clientTable.clientCount > 0)
            --device->clientTable.clientCount;
        if (record->smartcardClient)
            WriteUCharNoFence(&device->pcsc.smartcardClientPresent, 0);
        else if (record->proximityClient)
        {
            --device->proximity.proximityClientCount;
            stateChanged = true;
        }
        else if (device->clientTable.ordinaryClientCount != 0)
        {
            if (slot >= 0 && static_cast<ULONG>(slot) < DRV_ORDINARY_FIRST_SLOT + DRV_ORDINARY_SLOTS)
            {
                WriteULongNoFence(&device->clientTable.ordinaryClientCount,
                                  device->clientTable.ordinaryClientCount - 1);
                lastOrdinary = device->clientTable.ordinaryClientCount == 0;
            }
            if (record->fieldReleaseMark)
            {
                record->fieldReleaseMark = 0;
                if (!AnyRecordHoldsFieldRelease(device))
                    WRK_ClearFieldRelease(device, FALSE);
            }
        }
        while (!IsListEmpty(&record->entries))
        {
            PNFP_ENTRY rest = CONTAINING_RECORD(RemoveHeadList(&record->entries), NFP_ENTRY, links);
            FreeEntry(device, rest);
            stateChanged = true;
        }
    }
    if (stateChanged)
        NFP_UpdateState(device, FALSE, nullptr);
    // A request that looked the record up still writes into it: its unpin frees it. The end of the target session
    // below reaches the record too, so the release holds a pin of its own until then.
    if (released)
    {
        record->released = 1;
        ++record->pinCount;
    }
    DRV_ReleaseDeviceMutex(device);

    CancelTakenRequest(device, held);
    if (lastOrdinary)
        OnLastOrdinaryRecord(device);
    // The client's target session goes with it. Out of the table now, the client can start no session any more, and
    // the record is freed only after the one it may have has ended.
    if (released)
    {
        TGT_EndSessionOfClient(device, &device->worker.targetMode, record);
        DRV_UnpinClient(device, record);
    }

    NTSTATUS status;
    if (request != nullptr)
        status = DRV_ForwardSynchronous(device, request);
    else
    {
        IO_STACK_LOCATION location;
        RtlZeroMemory(&location, sizeof location);
        location.MajorFunction = IRP_MJ_CLOSE;
        location.FileObject = fileObject;
        status = DRV_SendLowerRequest(device, &location, TRUE);
    }
    return MapLowerStatus(device, status);
}

VOID DRV_CloseClientSession(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    // The record loses its session pointer before the session goes (the close waits for the link thread), so that
    // nobody under the mutex can reach a freed session through it.
    DRV_AcquireDeviceMutex(device);
    PVOSK_SESSION session = client->voskSession;
    client->voskSession = nullptr;
    DRV_ReleaseDeviceMutex(device);
    if (session != nullptr)
        VOSK_Close(session);
}

PCLIENT_RECORD DRV_FindClientByProcess(PDEVICE_CONTEXT device, PVOID process)
{
    if (process == nullptr)
        return nullptr;
    PCLIENT_RECORD found = nullptr;
    DRV_AcquireDeviceMutex(device);
    for (ULONG slot = 0; slot < DRV_CLIENT_SLOTS && found == nullptr; ++slot)
    {
        if (device->clientTable.clients[slot] != nullptr && device->clientTable.clients[slot]->owner == process)
            found = device->clientTable.clients[slot];
    }
    if (found != nullptr)
        ++found->pinCount;
    DRV_ReleaseDeviceMutex(device);
    return found;
}

VOID DRV_UnpinClient(PDEVICE_CONTEXT device, PCLIENT_RECORD record)
{
    if (record == nullptr)
        return;
    DRV_AcquireDeviceMutex(device);
    const bool freeNow = --record->pinCount == 0 && record->released;
    DRV_ReleaseDeviceMutex(device);
    if (freeNow)
        ExFreePoolWithTag(record, DRV_POOL_TAG);
}

NTSTATUS DRV_ReadClient(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD record)
{
    PVOID buffer = nullptr;
    size_t length = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 1, &buffer, &length)))
        return STATUS_INVALID_PARAMETER;
    ULONG bytes = 0;
    NTSTATUS status;
    switch (record->state)
    {
        case CLIENT_STATE_OPENED: status = STATUS_NOT_SUPPORTED; break;
        case CLIENT_STATE_HOST:
            status = PASS_ReadAnswer(device, static_cast<PUCHAR>(buffer), static_cast<ULONG>(length), &bytes, record);
            break;
        case CLIENT_STATE_VOSK_LINK:
        case CLIENT_STATE_VOSK_ENDED:
            status = VOSK_DrvRecv(device, static_cast<PUCHAR>(buffer), static_cast<ULONG>(length), &bytes, record);
            break;
        default: status = STATUS_SUCCESS; break;
    }
    const NTSTATUS errorStatus = WRK_GetErrorStatus(device);
    if (!NT_SUCCESS(errorStatus))
        status = errorStatus;
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL)
        WdfRequestSetInformation(request, bytes);
    return status;
}

NTSTATUS DRV_WriteClient(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD record)
{
    PVOID buffer = nullptr;
    size_t length = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &buffer, &length)))
        return STATUS_INVALID_PARAMETER;
    ULONG bytes = 0;
    NTSTATUS status;
    switch (record->state)
    {
        case CLIENT_STATE_OPENED: status = STATUS_NOT_SUPPORTED; break;
        case CLIENT_STATE_HOST:
            status = PASS_WriteFrame(device, static_cast<const UCHAR*>(buffer), static_cast<ULONG>(length), record);
            bytes = NT_SUCCESS(status) ? static_cast<ULONG>(length) : 0;
            break;
        case CLIENT_STATE_VOSK_LINK:
        case CLIENT_STATE_VOSK_ENDED:
            status =
                VOSK_DrvSend(device, static_cast<const UCHAR*>(buffer), static_cast<ULONG>(length), &bytes, record);
            break;
        default: status = STATUS_SUCCESS; break;
    }
    const NTSTATUS errorStatus = WRK_GetErrorStatus(device);
    if (!NT_SUCCESS(errorStatus))
        status = errorStatus;
    if (NT_SUCCESS(status))
        WdfRequestSetInformation(request, bytes);
    return status;
}

NTSTATUS DRV_ClaimExclusiveSlot(PDEVICE_CONTEXT device, PCLIENT_RECORD record)
{
    if (device->worker.ownerClient != nullptr)
        return STATUS_IO_TIMEOUT;
    device->worker.ownerClient = record;
    device->worker.voskLinkHold = 0;
    device->worker.voskReleasePending = 0;
    return STATUS_SUCCESS;
}

VOID DRV_FreeAllClients(PDEVICE_CONTEXT device)
{
    for (ULONG slot = 0; slot < DRV_CLIENT_SLOTS; ++slot)
    {
        PCLIENT_RECORD record = device->clientTable.clients[slot];
        if (record == nullptr)
            continue;
        while (!IsListEmpty(&record->entries))
            FreeEntry(device, CONTAINING_RECORD(RemoveHeadList(&record->entries), NFP_ENTRY, links));
        ExFreePoolWithTag(record, DRV_POOL_TAG);
        device->clientTable.clients[slot] = nullptr;
    }
    ESC_FreeLlcpStack(device);
}

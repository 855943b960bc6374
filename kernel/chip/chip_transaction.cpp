// The reader-chip transaction and everything the driver sends to the lower driver.
#include "chip/chip_lower.h"

#include "common/chip_frame.h"
#include "common/rw_command_set.h"
#include "core/error_level.h"
#include "core/util.h"

namespace
{

// Pause in milliseconds that AfterTransfer adds when a failed read or write ends in
// STATUS_DELETE_PENDING.
constexpr ULONG DELETE_PENDING_BACKOFF_MS = 100;
constexpr ULONG LOW_POWER_SYNC_MS = 1000;
// Counted in bytes, not characters: 16 bytes hold eight WCHARs, so a serial number has at most
// eight characters.
constexpr ULONG SERIAL_NUMBER_BYTES = 16;
constexpr ULONG SENSE_CONFIG_BYTES = 9;
constexpr ULONG SENSE_STATUS_BYTES = 8;

// Builds the value byte by byte, lowest byte first, so p needs no alignment but must have four
// readable bytes. The bytes 10 27 00 00 (hex) give 0x2710, which is 10000.
ULONG ReadLe32(const UCHAR* p)
{
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}

// STATUS_DEVICE_NOT_READY from below means the reader is not ready: the device's error level says what that
// becomes for the caller.
NTSTATUS MapNotReady(PDEVICE_CONTEXT device, NTSTATUS status)
{
    if (status == STATUS_DEVICE_NOT_READY)
        return WRK_RaiseErrorLevel(device, WRK_ERROR_NOT_READY, TRUE);
    return status;
}

// A failed frame write or read, by the rules the pass-through channel relies on: link faults it can report as
// error numbers become success with that number; removal and every fault of an internal caller go back as they
// are.
NTSTATUS MapTransferFailure(NTSTATUS status, BOOLEAN isWrite, PULONG errorNumber)
{
    // With no errorNumber there is nowhere to put a number, so the status itself must carry the
    // fault. The two removal statuses skip the mapping even for the pass-through channel, because
    // a caller has to see that the device is gone rather than a successful call with a link error.
    if (status == STATUS_DELETE_PENDING || status == STATUS_DEVICE_NOT_CONNECTED || errorNumber == nullptr)
        return status;
    switch (status)
    {
        case STATUS_IO_TIMEOUT:
        case STATUS_LINK_TIMEOUT: *errorNumber = RW_ERROR_TIMEOUT; return STATUS_SUCCESS;
        case STATUS_DATA_ERROR: *errorNumber = RW_ERROR_BAD_ANSWER; return STATUS_SUCCESS;
        case STATUS_DEVICE_PROTOCOL_ERROR: *errorNumber = RW_ERROR_CHIP_ERROR; return STATUS_SUCCESS;
        default: break;
    }
    // Only a write keeps this status; the same status from a read falls through to
    // STATUS_IO_DEVICE_ERROR, like other faults without an error number.
    if (isWrite && status == STATUS_INVALID_DEVICE_STATE)
        return status;
    return STATUS_IO_DEVICE_ERROR;
}

// An answer that is not what the transaction waits for: internal callers get STATUS_DATA_ERROR; the pass-through
// channel gets success and the parser's error number, or "unexpected answer" when the parser had none.
NTSTATUS UnexpectedAnswer(ULONG parserError, PULONG errorNumber)
{
    if (errorNumber == nullptr)
        return STATUS_DATA_ERROR;
    *errorNumber = parserError != 0 ? parserError : RW_ERROR_BAD_ANSWER;
    return STATUS_SUCCESS;
}

// Handles a failed frame transfer only; successes return before reaching it. The not-ready mapping
// comes first so that the pause is decided on the status the caller will really get. The pause
// runs on the calling thread, so under CHIP_ExchangeCommand it also keeps the command lock held
// for that time.
NTSTATUS AfterTransfer(PDEVICE_CONTEXT device, NTSTATUS status)
{
    status = MapNotReady(device, status);
    if (status == STATUS_DELETE_PENDING)
        UTIL_DelayMs(DELETE_PENDING_BACKOFF_MS); // callers that retry must not spin while the device goes away
    return status;
}

} // namespace

NTSTATUS CHIP_CheckDeviceAlive(PDEVICE_CONTEXT device)
{
    // Unfenced reads give only a snapshot: the device may begin to go right after this returns
    // success, so callers still have to handle a removal status from the transfer itself.
    return (ReadUCharNoFence(&device->stopping) || ReadUCharNoFence(&device->gone)) ? STATUS_DELETE_PENDING
                                                                                    : STATUS_SUCCESS;
}

// Refuses early on a stopping or gone device, without the back-off pause; a failure of the write
// itself goes through AfterTransfer. The count in written is 0 after an early refusal, and
// otherwise whatever the target reported, even on failure.
NTSTATUS CHIP_WriteFrame(PDEVICE_CONTEXT device, const UCHAR* bytes, ULONG length, PULONG written)
{
    *written = 0;
    NTSTATUS status = CHIP_CheckDeviceAlive(device);
    if (!NT_SUCCESS(status))
        return status;
    WDF_MEMORY_DESCRIPTOR memory;
    // The descriptor takes a non-const pointer, hence the cast; a write only reads from the
    // buffer.
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, const_cast<UCHAR*>(bytes), length);
    ULONG_PTR transferred = 0;
    // No send options are passed, so this call sets no time limit of its own. CHIP_Transact hands
    // the limit to the lower driver beforehand through CHIP_SetLowerTimeout.
    status = WdfIoTargetSendWriteSynchronously(device->lowerTarget, nullptr, &memory, nullptr, nullptr, &transferred);
    *written = static_cast<ULONG>(transferred);
    return NT_SUCCESS(status) ? status : AfterTransfer(device, status);
}

// Mirrors CHIP_WriteFrame for one read. The size is an upper limit: the frame may be shorter, so
// parse only the number of bytes given back in read.
NTSTATUS CHIP_ReadFrame(PDEVICE_CONTEXT device, UCHAR* buffer, ULONG size, PULONG read)
{
    *read = 0;
    NTSTATUS status = CHIP_CheckDeviceAlive(device);
    if (!NT_SUCCESS(status))
        return status;
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, buffer, size);
    ULONG_PTR transferred = 0;
    status = WdfIoTargetSendReadSynchronously(device->lowerTarget, nullptr, &memory, nullptr, nullptr, &transferred);
    *read = static_cast<ULONG>(transferred);
    return NT_SUCCESS(status) ? status : AfterTransfer(device, status);
}

// Common path for the control codes below. Input, output and returned may each be null. Unlike the
// frame transfers it adds no pause on STATUS_DELETE_PENDING, so a caller that loops on it needs
// its own delay.
NTSTATUS CHIP_SendLowerIoctl(PDEVICE_CONTEXT device, ULONG code, const VOID* input, ULONG inputLength, PVOID output,
                             ULONG outputLength, PULONG returned)
{
    if (returned != nullptr)
        *returned = 0;
    NTSTATUS status = CHIP_CheckDeviceAlive(device);
    if (!NT_SUCCESS(status))
        return status;
    WDF_MEMORY_DESCRIPTOR inputMemory;
    WDF_MEMORY_DESCRIPTOR outputMemory;
    // A descriptor is set up only when its buffer exists; for a missing one the send call below
    // gets a null pointer, so the uninitialised descriptor is never used.
    if (input != nullptr)
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&inputMemory, const_cast<VOID*>(input), inputLength);
    if (output != nullptr)
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&outputMemory, output, outputLength);
    ULONG_PTR transferred = 0;
    status =
        WdfIoTargetSendIoctlSynchronously(device->lowerTarget, nullptr, code, input != nullptr ? &inputMemory : nullptr,
                                          output != nullptr ? &outputMemory : nullptr, nullptr, &transferred);
    if (returned != nullptr)
        *returned = static_cast<ULONG>(transferred);
    return MapNotReady(device, status);
}

// One full exchange: set the time limit, write the frame, read the acknowledgement, read the
// answer, then leave just the payload in answer. Exchanges on one device must not overlap, or one
// would read the other's frames; CHIP_ExchangeCommand holds the lock for that. With an
// errorNumber, STATUS_SUCCESS alone does not mean an answer came: a link timeout gives success,
// RW_ERROR_TIMEOUT and an answerLength of 0.
NTSTATUS CHIP_Transact(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, UCHAR* answer, ULONG answerSize,
                       PULONG answerLength, ULONG timeoutMs, PULONG errorNumber)
{
    *answerLength = 0;
    if (errorNumber != nullptr)
        *errorNumber = 0;

    // Set before the write so that the limit already covers this exchange. A failure here goes
    // back as a status even to the pass-through channel, since no frame has been sent yet.
    NTSTATUS status = CHIP_SetLowerTimeout(device, timeoutMs);
    if (!NT_SUCCESS(status))
        return status;

    ULONG transferred = 0;
    status = CHIP_WriteFrame(device, frame, frameLength, &transferred);
    if (!NT_SUCCESS(status))
        return MapTransferFailure(status, TRUE, errorNumber);
    if (answer == nullptr || answerSize == 0)
        return status; // a frame that expects nothing back: the acknowledgement that cancels a command

    // The acknowledgement is read into the caller's buffer and later overwritten by the answer.
    // The buffer must therefore have room for the whole raw frame, not just for the payload the
    // caller wants.
    status = CHIP_ReadFrame(device, answer, answerSize, &transferred);
    if (!NT_SUCCESS(status))
        return MapTransferFailure(status, FALSE, errorNumber);
    const uint8_t* payload = nullptr;
    uint32_t payloadLength = 0;
    uint32_t parserError = 0;
    CHIP_PARSE_RESULT result = CHIP_ParseAnswer(answer, transferred, &payload, &payloadLength, &parserError, true);
    // The acknowledgement must come first: even a well-formed data frame at this point ends the
    // exchange as an unexpected answer.
    if (result != CHIP_PARSE_ACK)
        return UnexpectedAnswer(parserError, errorNumber);

    status = CHIP_ReadFrame(device, answer, answerSize, &transferred);
    if (!NT_SUCCESS(status))
        return MapTransferFailure(status, FALSE, errorNumber);
    result = CHIP_ParseAnswer(answer, transferred, &payload, &payloadLength, &parserError, true);
    // Both frame forms are accepted, normal and extended. A second acknowledgement is not an
    // answer and is refused.
    if (result != CHIP_PARSE_FRAME && result != CHIP_PARSE_EXTENDED_FRAME)
        return UnexpectedAnswer(parserError, errorNumber);
    // A move, not a copy: the payload may lie further along in this same buffer, and then source
    // and destination can overlap.
    RtlMoveMemory(answer, payload, payloadLength);
    *answerLength = payloadLength;
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_ExchangeCommand(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, UCHAR* answer,
                              ULONG answerSize, PULONG answerLength, ULONG timeoutMs, PULONG errorNumber,
                              PCLIENT_RECORD client)
{
    // Waking a sleeping reader can take a second: it happens before the lock, so other commands are not held up.
    if (ReadUCharNoFence(&device->power.poweredDown))
        CHIP_SyncLowerStatus(device, TRUE);
    // Held from setting the time limit to the last read, so no other command taking this lock can
    // change the limit or take the answer in between. The wait has no time limit.
    WdfWaitLockAcquire(device->commandWaitLock, nullptr);
    const NTSTATUS status =
        CHIP_Transact(device, frame, frameLength, answer, answerSize, answerLength, timeoutMs, errorNumber);
    WdfWaitLockRelease(device->commandWaitLock);
    return status;
}

// For callers inside the driver: without an errorNumber, link faults and unexpected answers come
// back as failure statuses, so checking the returned status is enough.
NTSTATUS CHIP_SendCommand(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, UCHAR* answer,
                          ULONG answerSize, PULONG answerLength, ULONG timeoutMs)
{
    return CHIP_ExchangeCommand(device, frame, frameLength, answer, answerSize, answerLength, timeoutMs, nullptr,
                                nullptr);
}

NTSTATUS DRV_SendLowerRequest(PDEVICE_CONTEXT device, PIO_STACK_LOCATION location, BOOLEAN synchronous)
{
    // Every caller waits for the lower driver's answer; a request made here has nobody to complete it later, so
    // it is always sent synchronously.
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, device->lowerTarget, &request);
    if (!NT_SUCCESS(status))
        return status;
    // The stack location is copied into the request, so the caller's location can be a local
    // variable.
    WdfRequestWdmFormatUsingStackLocation(request, location);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    // TRUE only says the request was sent: the lower driver's verdict is its status.
    WdfRequestSend(request, device->lowerTarget, &options);
    status = WdfRequestGetStatus(request);
    // The request was created here and belongs to this function. Its status has to be read before
    // the delete, because the handle is invalid afterwards.
    WdfObjectDelete(request);
    return status;
}

NTSTATUS CHIP_SendLowerCreateClose(PDEVICE_CONTEXT device, PFILE_OBJECT fileObject, BOOLEAN open)
{
    // Static because the file object keeps a pointer to these characters, not a copy, and it
    // outlives this call.
    static const WCHAR privateName[] = u"\\+filter";
    RtlInitUnicodeString(&fileObject->FileName, privateName);
    IO_STACK_LOCATION location;
    // Clearing the whole location means a close goes down with no leftover stack data in its
    // parameters.
    RtlZeroMemory(&location, sizeof location);
    location.MajorFunction = open ? IRP_MJ_CREATE : IRP_MJ_CLOSE;
    location.FileObject = fileObject;
    if (open)
    {
        location.Parameters.Create.Options = 0;
        location.Parameters.Create.FileAttributes = 0;
        location.Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
        location.Parameters.Create.EaLength = 0;
    }
    return MapNotReady(device, DRV_SendLowerRequest(device, &location, TRUE));
}

// ---- Queries and notifications ----

NTSTATUS CHIP_SetLowerTimeout(PDEVICE_CONTEXT device, ULONG timeoutMs)
{
    // Passing the address of a parameter works because the send is synchronous: the lower driver
    // is finished with it before this returns.
    return CHIP_SendLowerIoctl(device, LOWER_IOCTL_SET_TIMEOUT, &timeoutMs, sizeof timeoutMs, nullptr, 0, nullptr);
}

NTSTATUS CHIP_NotifyLowerSessionStart(PDEVICE_CONTEXT device)
{
    return CHIP_SendLowerIoctl(device, LOWER_IOCTL_SESSION_START, nullptr, 0, nullptr, 0, nullptr);
}

NTSTATUS CHIP_NotifyLowerSessionEnd(PDEVICE_CONTEXT device)
{
    return CHIP_SendLowerIoctl(device, LOWER_IOCTL_SESSION_END, nullptr, 0, nullptr, 0, nullptr);
}

// On failure the caller's word is normally 0, so the status must decide whether it counts. The
// pointer may be null when only the round trip matters, as in CHIP_SyncLowerStatus.
NTSTATUS CHIP_QueryLowerStatusWord(PDEVICE_CONTEXT device, PUSHORT statusWord)
{
    USHORT value = 0;
    const NTSTATUS status =
        CHIP_SendLowerIoctl(device, LOWER_IOCTL_GET_STATUS_WORD, nullptr, 0, &value, sizeof value, nullptr);
    if (statusWord != nullptr)
        *statusWord = value;
    return status;
}

NTSTATUS CHIP_QueryLowerFlags(PDEVICE_CONTEXT device, PULONG flags)
{
    ULONG value = 0;
    const NTSTATUS status =
        CHIP_SendLowerIoctl(device, LOWER_IOCTL_GET_FLAGS, nullptr, 0, &value, sizeof value, nullptr);
    if (flags != nullptr)
        *flags = value;
    return status;
}

NTSTATUS CHIP_QueryReaderType(PDEVICE_CONTEXT device)
{
    ULONG flags = 0;
    const NTSTATUS status =
        CHIP_SendLowerIoctl(device, LOWER_IOCTL_GET_DEVICE_FLAGS, nullptr, 0, &flags, sizeof flags, nullptr);
    // Stored only on success, so a failed query leaves the flags from an earlier one in place.
    if (NT_SUCCESS(status))
        WriteULongNoFence(&device->identity.deviceFlags, flags);
    return status;
}

NTSTATUS CHIP_QueryReaderCode(PDEVICE_CONTEXT device)
{
    ULONG code = 0;
    const NTSTATUS status =
        CHIP_SendLowerIoctl(device, LOWER_IOCTL_GET_READER_CODE, nullptr, 0, &code, sizeof code, nullptr);
    // Only the low 16 bits are kept: 0x00012345 is stored as 0x2345. A failed query keeps the
    // previous code.
    if (NT_SUCCESS(status))
        device->identity.readerCode = static_cast<USHORT>(code & 0xFFFF);
    return status;
}

NTSTATUS CHIP_QueryReaderDescriptor(PDEVICE_CONTEXT device, UCHAR selector, PVOID output, ULONG outputSize,
                                    PULONG returned)
{
    return CHIP_SendLowerIoctl(device, LOWER_IOCTL_GET_DESCRIPTOR, &selector, sizeof selector, output, outputSize,
                               returned);
}

NTSTATUS CHIP_GetProductName(PDEVICE_CONTEXT device, PVOID output, ULONG size, PULONG returned)
{
    const ULONG zero = 0;
    return CHIP_SendLowerIoctl(device, LOWER_IOCTL_GET_PRODUCT_NAME, &zero, sizeof zero, output, size, returned);
}

NTSTATUS CHIP_GetSerialNumber(PDEVICE_CONTEXT device, PCHAR output, ULONG size, PULONG length)
{
    *length = 0;
    WCHAR serial[SERIAL_NUMBER_BYTES / sizeof(WCHAR)];
    RtlZeroMemory(serial, sizeof serial);
    NTSTATUS status =
        CHIP_SendLowerIoctl(device, LOWER_IOCTL_GET_SERIAL_NUMBER, nullptr, 0, serial, sizeof serial, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    USHORT characters = 0;
    // A serial number that fills all eight characters has no terminator, so the array size also
    // ends the loop.
    while (characters < RTL_NUMBER_OF(serial) && serial[characters] != 0)
        ++characters;
    UNICODE_STRING wide;
    wide.Buffer = serial;
    // UNICODE_STRING lengths are in bytes without a terminator: five characters give 10.
    wide.Length = static_cast<USHORT>(characters * sizeof(WCHAR));
    wide.MaximumLength = sizeof serial;
    ANSI_STRING narrow;
    // TRUE makes the routine allocate the narrow buffer, which is why every path after its success
    // must reach RtlFreeAnsiString.
    status = RtlUnicodeStringToAnsiString(&narrow, &wide, TRUE);
    if (!NT_SUCCESS(status))
        return status;
    // A longer serial number is cut without an error: eight characters into a size of 4 give a
    // length of 4. The length counts no terminator.
    const ULONG count = narrow.Length < size ? narrow.Length : size;
    UTIL_CopyBounded(output, size, narrow.Buffer, count);
    *length = count;
    RtlFreeAnsiString(&narrow);
    return STATUS_SUCCESS;
}

// All three outputs are filled on every path. A reply of the wrong length gives the defaults
// although the returned status is still success, so the status does not tell whether the values
// came from the lower driver.
NTSTATUS CHIP_QuerySenseConfig(PDEVICE_CONTEXT device, PUCHAR supported, PULONG idleMs, PULONG sleepState)
{
    UCHAR config[SENSE_CONFIG_BYTES];
    RtlZeroMemory(config, sizeof config);
    ULONG returned = 0;
    const NTSTATUS status =
        CHIP_SendLowerIoctl(device, LOWER_IOCTL_GET_SENSE_CONFIG, nullptr, 0, config, sizeof config, &returned);
    // The nine bytes are one for supported, then two little-endian ULONGs at offsets 1 and 5 (1 +
    // 4 + 4). Any other length would leave part of these fields unfilled.
    if (NT_SUCCESS(status) && returned == SENSE_CONFIG_BYTES)
    {
        *supported = config[0];
        *idleMs = ReadLe32(config + 1);
        *sleepState = ReadLe32(config + 5);
    }
    else
    {
        *supported = 0;
        *idleMs = LOWER_SENSE_IDLE_MS_DEFAULT;
        *sleepState = LOWER_SENSE_POWER_STATE_DEFAULT;
    }
    return status;
}

NTSTATUS CHIP_QuerySenseStatus(PDEVICE_CONTEXT device, PUCHAR status0, PUCHAR status1, PUCHAR status2, PUCHAR status3,
                               PULONG period)
{
    UCHAR sense[SENSE_STATUS_BYTES];
    RtlZeroMemory(sense, sizeof sense);
    ULONG returned = 0;
    const NTSTATUS status =
        CHIP_SendLowerIoctl(device, LOWER_IOCTL_GET_SENSE_STATUS, nullptr, 0, sense, sizeof sense, &returned);
    // The reply is taken whole or not at all: four status bytes plus a ULONG at offset 4 make
    // eight. A short reply yields zeros with a success status.
    const bool taken = NT_SUCCESS(status) && returned == SENSE_STATUS_BYTES;
    *status0 = taken ? sense[0] : 0;
    *status1 = taken ? sense[1] : 0;
    *status2 = taken ? sense[2] : 0;
    *status3 = taken ? sense[3] : 0;
    *period = taken ? ReadLe32(sense + 4) : 0;
    return status;
}

// Keeps the copy in device->power current. It asks the lower driver only when forced or when a
// setter has flagged the copy as stale; otherwise the stored values stand.
NTSTATUS CHIP_RefreshSenseStatus(PDEVICE_CONTEXT device, BOOLEAN force)
{
    if (!force && !device->power.senseRefresh)
        return STATUS_SUCCESS;
    // Cleared before the query, so a setter that flags the copy again while the query is under way
    // is not lost.
    device->power.senseRefresh = 0;
    return CHIP_QuerySenseStatus(device, &device->power.senseStatus0, &device->power.senseStatus1,
                                 &device->power.senseStatus2, &device->power.senseStatus3, &device->power.sensePeriod);
}

NTSTATUS CHIP_SetSensePeriod(PDEVICE_CONTEXT device, BOOLEAN enable, ULONG period)
{
    // One enable byte and the period, lowest byte first, packed without padding. Enabling with a
    // period of 1000 (0x3E8) sends 01 E8 03 00 00.
    UCHAR request[5] = {static_cast<UCHAR>(enable ? 1 : 0), static_cast<UCHAR>(period & 0xFF),
                        static_cast<UCHAR>((period >> 8) & 0xFF), static_cast<UCHAR>((period >> 16) & 0xFF),
                        static_cast<UCHAR>((period >> 24) & 0xFF)};
    const NTSTATUS status =
        CHIP_SendLowerIoctl(device, LOWER_IOCTL_SET_SENSE_PERIOD, request, sizeof request, nullptr, 0, nullptr);
    // Flagged even when the request failed, so the next CHIP_RefreshSenseStatus reads what the
    // lower driver really holds.
    device->power.senseRefresh = 1;
    return status;
}

NTSTATUS CHIP_SetSenseMode(PDEVICE_CONTEXT device, BOOLEAN first, BOOLEAN second)
{
    UCHAR request[2] = {static_cast<UCHAR>(first ? 1 : 0), static_cast<UCHAR>(second ? 1 : 0)};
    const NTSTATUS status =
        CHIP_SendLowerIoctl(device, LOWER_IOCTL_SET_SENSE_MODE, request, sizeof request, nullptr, 0, nullptr);
    device->power.senseStatus1 = request[0];
    // A senseStatus0 of 0 is also what a failed or short status query leaves behind, so in that
    // case the whole copy is read again at the next refresh.
    if (device->power.senseStatus0 == 0)
        device->power.senseRefresh = 1;
    return status;
}

// Does nothing unless the reader is marked powered down. Otherwise it sends a status query down
// and, if wait is set, gives the reader up to about a second to wake. Success does not prove that
// the reader is awake, so a caller that depends on it must look at poweredDown again.
NTSTATUS CHIP_SyncLowerStatus(PDEVICE_CONTEXT device, BOOLEAN wait)
{
    if (!ReadUCharNoFence(&device->power.poweredDown))
        return STATUS_SUCCESS;
    NTSTATUS status = CHIP_QueryLowerStatusWord(device, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // The flag is read again because the reader may have come up during the query, and then the
    // wait would only cost time.
    if (!wait || !ReadUCharNoFence(&device->power.poweredDown))
        return status;
    if (ReadUCharNoFence(&device->power.wakePollingArmed))
    {
        LARGE_INTEGER timeout;
        // Negative means relative time in units of 100 ns: 1000 ms times 10000 is 10,000,000
        // units, one second.
        timeout.QuadPart = -static_cast<LONGLONG>(LOW_POWER_SYNC_MS) * 10000;
        // Running out of time returns STATUS_TIMEOUT, which NT_SUCCESS counts as success; only a
        // comparison with the exact status shows that the event never came.
        return KeWaitForSingleObject(&device->power.resumeEvent, Executive, KernelMode, FALSE, &timeout);
    }
    // The resume event is used only while wake polling is armed; otherwise the full second is
    // slept, even if the reader wakes sooner.
    UTIL_DelayMs(LOW_POWER_SYNC_MS);
    return STATUS_SUCCESS;
}

// The chip's registers: register lists of both sides, single register values and the field state, the records
// that clients store per RF technology, and the chip's own access values.
#include "chip/chip_commands_internal.h"

#include "core/config.h"
#include "core/trace.h"

namespace
{

// Builds the chip commands that read and write lists of register entries, checks their answers and
// keeps, per RF technology, the register records that clients hand in. Each command function puts
// an access value right behind the command code and returns the transport result and the chip's
// own status byte separately; callers join the two with CHIP_WithChipStatus or test the status
// themselves. Records for technology 0 go to the chip at once, while the others wait in
// device->chip until an apply of the settings writes them. The access values for the field state
// and the Qantor patch come from the registry and are loaded when first needed.
constexpr ULONG STATUS_AT = 1;
constexpr ULONG LISTS_AT = 2; // behind the answer code and the status

const WCHAR FIELD_STATE_KEY_NAME[] = u"RegisterAccessKey";
const WCHAR QANTOR_PATCH_KEYS_NAME[] = u"QantorRegisterKeys";

// Only a value of exactly the expected length is taken: a part of a key is no key, and leaves no key behind from an
// earlier load. The stack copy is wiped whatever the outcome, since it may hold a key that was not taken.
BOOLEAN ReadKey(const DEVICE_CONTEXT* device, PCWSTR name, PUCHAR target, ULONG size)
{
    // Asking for four bytes more than expected lets an over-long value show up as a length other
    // than size, instead of passing as a complete key. The buffer fits the larger of the two
    // values read here, the whole patch table.
    constexpr ULONG ROOM_TO_SEE_LONGER = 4;
    UCHAR value[CHIP_QANTOR_PATCH_ROWS * CHIP_ACCESS_VALUE_SIZE + ROOM_TO_SEE_LONGER];
    ULONG length = 0;
    const NTSTATUS status =
        CFG_ReadRawValue(DRV_GetServiceRegistryPath(), name, value, size + ROOM_TO_SEE_LONGER, &length);
    const BOOLEAN taken = NT_SUCCESS(status) && length == size;
    if (taken)
        RtlCopyMemory(target, value, size);
    else
    {
        RtlSecureZeroMemory(target, size);
        // The trace carries the name, the status and the lengths, but no byte of the value itself.
        DRV_TRACE(device, "register access value %ls not provisioned (status 0x%08lx, %lu of %lu bytes)", name,
                  static_cast<ULONG>(status), length, size);
    }
    // The secure variant is needed because the compiler may drop a plain clear of a local buffer
    // that is not read again.
    RtlSecureZeroMemory(value, sizeof value);
    return taken;
}

// Zero is refused as well as too many entries, so an empty list cannot be written.
BOOLEAN ValidCount(UCHAR count)
{
    return count >= 1 && count <= CHIP_REGISTER_ENTRIES;
}

// The one rule of what can go to the chip, applied when a record is stored as well as when it is written, so that
// a stored record never fails later in every apply of the settings.
BOOLEAN WritableRecord(const CHIP_REGISTER_RECORD* record)
{
    // Both lists must hold at least one entry. CHIP_PatchQantorRegisters depends on this too: a
    // record that was read back empty cannot be written out with the patch entry alone.
    return ValidCount(record->n) && ValidCount(record->m);
}

BOOLEAN WritableTargetRecord(const CHIP_TARGET_REGISTER_RECORD* record)
{
    return ValidCount(record->n);
}

} // namespace

// Each key has its own presence flag, so one may be missing without disabling the other. The
// loaded flag is set even when nothing was found, which keeps later callers from reading the
// registry each time; a key provisioned afterwards needs another call of this function.
VOID CHIP_LoadRegisterKeys(PDEVICE_CONTEXT device)
{
    PCHIP_CACHE chip = &device->chip;
    chip->rfStateAccessValuePresent =
        ReadKey(device, FIELD_STATE_KEY_NAME, chip->rfStateAccessValue, CHIP_ACCESS_VALUE_SIZE);
    // One registry value holds the access values of all patch rows back to back, so row i starts
    // at i * CHIP_ACCESS_VALUE_SIZE. A value with rows missing has the wrong length and yields no
    // row at all.
    chip->qantorPatchAccessValuesPresent = ReadKey(device, QANTOR_PATCH_KEYS_NAME, &chip->qantorPatchAccessValues[0][0],
                                                   CHIP_QANTOR_PATCH_ROWS * CHIP_ACCESS_VALUE_SIZE);
    chip->registerKeysLoaded = 1;
}

// ---- Builders ----

NTSTATUS CHIP_CmdWriteRegisters(PDEVICE_CONTEXT device, const UCHAR* accessValue, const CHIP_REGISTER_RECORD* record,
                                PUCHAR status)
{
    // Command code, access value, two count bytes and two full lists.
    constexpr ULONG LONGEST = 1 + CHIP_ACCESS_VALUE_SIZE + 2 + 2 * CHIP_REGISTER_ENTRIES * CHIP_REGISTER_ENTRY_SIZE;
    if (accessValue == nullptr || record == nullptr || !WritableRecord(record))
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(LONGEST, CHIP_ANSWER_SIZE_WRITE_REGISTERS)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_WRITE_REGISTERS;
    RtlCopyMemory(command + 1, accessValue, CHIP_ACCESS_VALUE_SIZE);
    // The lists have no padding: the second count follows the last used entry of the first list.
    // With n = 2 and m = 1 the length is 1 + CHIP_ACCESS_VALUE_SIZE + 1 + 6 + 1 + 3.
    ULONG length = 1 + CHIP_ACCESS_VALUE_SIZE;
    command[length++] = record->n;
    RtlCopyMemory(command + length, record->first, record->n * CHIP_REGISTER_ENTRY_SIZE);
    length += record->n * CHIP_REGISTER_ENTRY_SIZE;
    command[length++] = record->m;
    RtlCopyMemory(command + length, record->second, record->m * CHIP_REGISTER_ENTRY_SIZE);
    length += record->m * CHIP_REGISTER_ENTRY_SIZE;
    ULONG answerLength = 0;
    const NTSTATUS result = CHIP_RunCommand(device, buffer, sizeof buffer, length, CHIP_ANSWER_SIZE_WRITE_REGISTERS,
                                            device->config.Timeout001, 2, &answerLength);
    // A refusal by the chip is not turned into a failure here; the caller has to look at the
    // status byte as well as the result.
    if (NT_SUCCESS(result) && status != nullptr)
        *status = buffer[STATUS_AT];
    return result;
}

NTSTATUS CHIP_CmdReadRegisters(PDEVICE_CONTEXT device, const UCHAR* accessValue, PCHIP_REGISTER_RECORD record,
                               PUCHAR status)
{
    if (accessValue == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Cleared before anything is sent, so a failed command or an incomplete answer leaves both
    // counts at zero.
    RtlZeroMemory(record, sizeof *record);
    UCHAR buffer[CHIP_BUFFER_SIZE(1 + CHIP_ACCESS_VALUE_SIZE, CHIP_ANSWER_SIZE_READ_REGISTERS)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_READ_REGISTERS;
    RtlCopyMemory(command + 1, accessValue, CHIP_ACCESS_VALUE_SIZE);
    ULONG answerLength = 0;
    const NTSTATUS result =
        CHIP_RunCommand(device, buffer, sizeof buffer, 1 + CHIP_ACCESS_VALUE_SIZE, CHIP_ANSWER_SIZE_READ_REGISTERS,
                        device->config.Timeout001, 2, &answerLength);
    if (!NT_SUCCESS(result))
        return result;
    if (status != nullptr)
        *status = buffer[STATUS_AT];
    // Taken only when both lists are there in full; anything less leaves the record empty.
    const UCHAR* lists = buffer + LISTS_AT;
    const ULONG available = answerLength - LISTS_AT;
    if (available < 1)
        return STATUS_SUCCESS;
    const ULONG n = lists[0];
    // Checked before the second count is read, since n decides where that count lies. For n = 2
    // the second count is at index 7 and at least 8 bytes are needed; with m = 1 the whole answer
    // then takes 11. The upper bound on n also keeps the copy inside the record.
    if (n > CHIP_REGISTER_ENTRIES || available < 3 * n + 2)
        return STATUS_SUCCESS;
    const ULONG m = lists[1 + 3 * n];
    if (m > CHIP_REGISTER_ENTRIES || available < 3 * n + 3 * m + 2)
        return STATUS_SUCCESS;
    record->n = static_cast<UCHAR>(n);
    RtlCopyMemory(record->first, lists + 1, 3 * n);
    record->m = static_cast<UCHAR>(m);
    RtlCopyMemory(record->second, lists + 2 + 3 * n, 3 * m);
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_CmdTargetWriteRegisters(PDEVICE_CONTEXT device, const UCHAR* accessValue,
                                      const CHIP_TARGET_REGISTER_RECORD* record, PUCHAR status)
{
    constexpr ULONG LONGEST = 1 + CHIP_ACCESS_VALUE_SIZE + 1 + CHIP_REGISTER_ENTRIES * CHIP_REGISTER_ENTRY_SIZE;
    if (accessValue == nullptr || record == nullptr || !WritableTargetRecord(record))
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(LONGEST, CHIP_ANSWER_SIZE_TARGET_WRITE_REGISTERS)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_TARGET_WRITE_REGISTERS;
    RtlCopyMemory(command + 1, accessValue, CHIP_ACCESS_VALUE_SIZE);
    ULONG length = 1 + CHIP_ACCESS_VALUE_SIZE;
    command[length++] = record->n;
    RtlCopyMemory(command + length, record->entries, record->n * CHIP_REGISTER_ENTRY_SIZE);
    length += record->n * CHIP_REGISTER_ENTRY_SIZE;
    ULONG answerLength = 0;
    const NTSTATUS result =
        CHIP_RunCommand(device, buffer, sizeof buffer, length, CHIP_ANSWER_SIZE_TARGET_WRITE_REGISTERS,
                        device->config.Timeout001, 2, &answerLength);
    if (NT_SUCCESS(result) && status != nullptr)
        *status = buffer[STATUS_AT];
    return result;
}

// Works like CHIP_CmdReadRegisters with a single list, so n = 2 needs 7 bytes. An incomplete list
// still returns success with n at zero, and callers must not take success as proof that entries
// were read.
NTSTATUS CHIP_CmdTargetReadRegisters(PDEVICE_CONTEXT device, const UCHAR* accessValue,
                                     PCHIP_TARGET_REGISTER_RECORD record, PUCHAR status)
{
    if (accessValue == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(record, sizeof *record);
    UCHAR buffer[CHIP_BUFFER_SIZE(1 + CHIP_ACCESS_VALUE_SIZE, CHIP_ANSWER_SIZE_TARGET_READ_REGISTERS)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_TARGET_READ_REGISTERS;
    RtlCopyMemory(command + 1, accessValue, CHIP_ACCESS_VALUE_SIZE);
    ULONG answerLength = 0;
    const NTSTATUS result =
        CHIP_RunCommand(device, buffer, sizeof buffer, 1 + CHIP_ACCESS_VALUE_SIZE,
                        CHIP_ANSWER_SIZE_TARGET_READ_REGISTERS, device->config.Timeout001, 2, &answerLength);
    if (!NT_SUCCESS(result))
        return result;
    if (status != nullptr)
        *status = buffer[STATUS_AT];
    const UCHAR* list = buffer + LISTS_AT;
    const ULONG available = answerLength - LISTS_AT;
    if (available < 1)
        return STATUS_SUCCESS;
    const ULONG n = list[0];
    if (n > CHIP_REGISTER_ENTRIES || available < 3 * n + 1)
        return STATUS_SUCCESS;
    record->n = static_cast<UCHAR>(n);
    RtlCopyMemory(record->entries, list + 1, 3 * n);
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_CmdReadRegisterValues(PDEVICE_CONTEXT device, const UCHAR* accessValue, const UCHAR* registers,
                                    ULONG count, PUCHAR values, PUCHAR status)
{
    if (accessValue == nullptr || registers == nullptr || values == nullptr || count == 0 ||
        count > CHIP_MAX_REGISTER_NUMBERS)
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(1 + CHIP_ACCESS_VALUE_SIZE + CHIP_MAX_REGISTER_NUMBERS,
                                  CHIP_ANSWER_SIZE_READ_REGISTER_VALUES)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_READ_REGISTER_VALUES;
    RtlCopyMemory(command + 1, accessValue, CHIP_ACCESS_VALUE_SIZE);
    RtlCopyMemory(command + 1 + CHIP_ACCESS_VALUE_SIZE, registers, count);
    ULONG answerLength = 0;
    const NTSTATUS result =
        CHIP_RunCommand(device, buffer, sizeof buffer, 1 + CHIP_ACCESS_VALUE_SIZE + count,
                        CHIP_ANSWER_SIZE_READ_REGISTER_VALUES, device->config.Timeout001, 2, &answerLength);
    if (!NT_SUCCESS(result))
        return result;
    if (status != nullptr)
        *status = buffer[STATUS_AT];
    // The values stay untouched when the chip reports a status, although the function returns
    // success.
    if (buffer[STATUS_AT] != 0)
        return STATUS_SUCCESS;
    // Either the values alone, or {register, value} pairs.
    if (answerLength == LISTS_AT + count)
    {
        RtlCopyMemory(values, buffer + LISTS_AT, count);
        return STATUS_SUCCESS;
    }
    // For three registers, 5 bytes are the bare values and 8 or more are pairs, with the values at
    // offsets 3, 5 and 7. Lengths of 6 or 7 fit neither form and are refused, as is anything below
    // 5.
    if (answerLength < LISTS_AT + 2 * count)
        return STATUS_DATA_ERROR;
    for (ULONG i = 0; i < count; ++i)
        values[i] = buffer[LISTS_AT + 1 + 2 * i];
    return STATUS_SUCCESS;
}

// ---- The field state ----

NTSTATUS CHIP_ReadRfState(PDEVICE_CONTEXT device, PUCHAR state)
{
    if (state == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Loading on demand means callers need no separate preparation before the first query.
    if (!device->chip.registerKeysLoaded)
        CHIP_LoadRegisterKeys(device);
    if (!device->chip.rfStateAccessValuePresent)
        return STATUS_INVALID_PARAMETER; // the command cannot be built without it
    const UCHAR reg = CHIP_REGISTER_FIELD_STATE;
    UCHAR value = 0;
    UCHAR status = 0;
    const NTSTATUS result =
        CHIP_CmdReadRegisterValues(device, device->chip.rfStateAccessValue, &reg, 1, &value, &status);
    if (!NT_SUCCESS(result))
        return result;
    // The caller's state is written only after both the transport and the chip report success.
    if (status != 0)
        return STATUS_UNSUCCESSFUL;
    *state = value;
    return STATUS_SUCCESS;
}

// ---- Records stored by clients ----

NTSTATUS CHIP_SetRegisterRecord(PDEVICE_CONTEXT device, const CHIP_REGISTER_REQUEST* request, PCLIENT_RECORD client)
{
    // The technology indexes the record arrays below, so its range is checked before anything is
    // stored; a refused request changes nothing.
    if (request == nullptr || request->technology >= CHIP_RF_TECHNOLOGY_COUNT || !WritableRecord(&request->record))
        return STATUS_INVALID_PARAMETER;
    const UCHAR technology = request->technology;
    // This one access value serves both the initiator and the target records of every technology.
    // The latest request therefore decides which value later writes and reads use, including those
    // for records stored earlier.
    RtlCopyMemory(device->chip.registerAccessValue, request->accessValue, CHIP_ACCESS_VALUE_SIZE);
    device->chip.registerRecords[technology] = request->record;
    device->chip.registerRecordStored[technology] = 1;
    if (technology != 0)
        return STATUS_SUCCESS; // written when the RF settings of that technology go to the chip
    // The record stays stored even if this write fails.
    UCHAR status = 0;
    return CHIP_WithChipStatus(
        CHIP_CmdWriteRegisters(device, device->chip.registerAccessValue, &device->chip.registerRecords[0], &status),
        &status);
}

NTSTATUS CHIP_GetRegisterRecord(PDEVICE_CONTEXT device, const UCHAR* query, PCHIP_REGISTER_RECORD record,
                                PCLIENT_RECORD client)
{
    if (query == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    const UCHAR technology = query[CHIP_REGISTER_QUERY_TECHNOLOGY];
    if (technology >= CHIP_RF_TECHNOLOGY_COUNT || !device->chip.registerRecordStored[technology])
        return STATUS_INVALID_PARAMETER;
    // For other technologies the answer is the record as the client stored it, not what the chip
    // holds now. Technology 0 is read back from the chip with the access value stored last.
    if (technology != 0)
    {
        *record = device->chip.registerRecords[technology];
        return STATUS_SUCCESS;
    }
    UCHAR status = 0;
    return CHIP_WithChipStatus(CHIP_CmdReadRegisters(device, device->chip.registerAccessValue, record, &status),
                               &status);
}

// Counterpart of CHIP_SetRegisterRecord for the target side. For technologies other than 0 the
// record is written by CHIP_ApplyTargetSettings, right after the target RF command.
NTSTATUS CHIP_SetTargetRegisterRecord(PDEVICE_CONTEXT device, const CHIP_TARGET_REGISTER_REQUEST* request,
                                      PCLIENT_RECORD client)
{
    if (request == nullptr || request->technology >= CHIP_RF_TECHNOLOGY_COUNT ||
        !WritableTargetRecord(&request->record))
        return STATUS_INVALID_PARAMETER;
    const UCHAR technology = request->technology;
    RtlCopyMemory(device->chip.registerAccessValue, request->accessValue, CHIP_ACCESS_VALUE_SIZE);
    device->chip.targetRegisterRecords[technology] = request->record;
    device->chip.targetRegisterRecordStored[technology] = 1;
    if (technology != 0)
        return STATUS_SUCCESS;
    UCHAR status = 0;
    return CHIP_WithChipStatus(CHIP_CmdTargetWriteRegisters(device, device->chip.registerAccessValue,
                                                            &device->chip.targetRegisterRecords[0], &status),
                               &status);
}

NTSTATUS CHIP_GetTargetRegisterRecord(PDEVICE_CONTEXT device, const UCHAR* query, PCHIP_TARGET_REGISTER_RECORD record,
                                      PCLIENT_RECORD client)
{
    if (query == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    const UCHAR technology = query[CHIP_REGISTER_QUERY_TECHNOLOGY];
    // A record must have been stored first even for technology 0, where the answer comes from the
    // chip, because storing it is also what supplies the access value.
    if (technology >= CHIP_RF_TECHNOLOGY_COUNT || !device->chip.targetRegisterRecordStored[technology])
        return STATUS_INVALID_PARAMETER;
    if (technology != 0)
    {
        *record = device->chip.targetRegisterRecords[technology];
        return STATUS_SUCCESS;
    }
    UCHAR status = 0;
    return CHIP_WithChipStatus(CHIP_CmdTargetReadRegisters(device, device->chip.registerAccessValue, record, &status),
                               &status);
}

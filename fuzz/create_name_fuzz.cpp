// Any file name an application opens the reader with, through the I/O manager's create on the real device stack:
// whatever the name, the create must end as the name's classification says, a second open of the same process must
// be refused or share the record as its kind allows, and once the handles are closed nothing of them may remain.
//
// Input: the name after the interface path, UTF-16LE. A last odd byte is a character of its own (high byte zero),
// so that every byte of the input reaches the driver. The I/O manager's own open is used rather than CreateFileW,
// which stops at the first NUL: the driver sees every character, NULs included.
#include "driver_stack.h"

#include "core/file_names.h"
#include "core/file_objects.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace
{

using fuzzstack::Fail;

// A UNICODE_STRING counts bytes in 16 bits: a longer path has no Windows form.
constexpr size_t kLongestPath = 0x7FFF;

// The device facts the classification depends on that an input cannot change itself; each name meets all of them.
struct Setting
{
    const char* what;
    bool unitKnown;
    bool proximityOff;
};
constexpr Setting kSettings[] = {
    {"unit number known, proximity on", true, false},
    {"unit number known, proximity switched off", true, true},
    {"unit number not read yet", false, false},
};

std::u16string NameOf(const uint8_t* data, size_t size)
{
    std::u16string name;
    name.reserve((size + 1) / 2);
    for (size_t i = 0; i + 1 < size; i += 2)
        name.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    if (size % 2 != 0)
        name.push_back(static_cast<char16_t>(data[size - 1]));
    return name;
}

// Where a record of the kind lives in the client table.
bool InSlotsOfKind(PDEVICE_CONTEXT context, DRV_FILE_KIND kind)
{
    const ULONG first = kind == DRV_FILE_ORDINARY ? DRV_ORDINARY_FIRST_SLOT : DRV_SHARED_FIRST_SLOT;
    const ULONG count = kind == DRV_FILE_ORDINARY ? DRV_ORDINARY_SLOTS : DRV_SHARED_SLOTS;
    ULONG records = 0;
    for (ULONG slot = 0; slot < DRV_CLIENT_SLOTS; ++slot)
    {
        if (context->clientTable.clients[slot] == nullptr)
            continue;
        if (slot < first || slot >= first + count)
            return false;
        ++records;
    }
    return records == 1;
}

std::string StatusText(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

void SetDeviceFacts(PDEVICE_CONTEXT context, ULONG unitNumber, bool proximityOff)
{
    fuzzstack::Locked locked(context);
    context->unitNumber = unitNumber;
    context->proximity.proximityOff = proximityOff ? 1 : 0;
}

void OpenWith(const Setting& setting, std::u16string& name)
{
    PDEVICE_CONTEXT context = fuzzstack::TheStack().context;
    SetDeviceFacts(context, setting.unitKnown ? fuzzstack::kUnitNumber : DRV_UNIT_NUMBER_UNKNOWN, setting.proximityOff);

    // Only a name that starts a new path component (or no name at all) gets past the interface to the driver.
    const bool reachesDriver = name.empty() || name[0] == u'\\';
    UNICODE_STRING string{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(name.size() * sizeof(WCHAR)), reinterpret_cast<PWCHAR>(name.data())};
    DRV_FILE_RULES rules;
    UNICODE_STRING apduType;
    DRV_GetFileRules(context, &rules, &apduType);
    DRV_FILE_NAME_CLASS expected{};
    const bool control = DRV_IsControlHandleName(&string);
    const NTSTATUS classified = control ? STATUS_SUCCESS : DRV_ClassifyFileName(&string, &rules, &expected);
    const DRV_FILE_KIND kind = control ? DRV_FILE_CONTROL : expected.kind;

    const fuzzstack::Opened first = fuzzstack::Open(name, false);
    const std::string story = std::string(setting.what) + ": first open " + StatusText(first.status) +
                              ", classification " + StatusText(classified) + ", kind " + std::to_string(kind);
    if (reachesDriver)
    {
        if (!NT_SUCCESS(classified))
        {
            if (first.status != classified)
                Fail(story + ": a refused name must be refused with the classification's status");
        }
        else if (kind == DRV_FILE_CONTROL)
        {
            if (!NT_SUCCESS(first.status) || context->clientTable.clientCount != 0)
                Fail(story + ": a control name opens without a record");
        }
        else if (!setting.unitKnown)
        {
            if (first.status != STATUS_DEVICE_NOT_READY)
                Fail(story + ": a client open before the unit number is known is not ready");
        }
        else if (kind != DRV_FILE_PROXIMITY && !NT_SUCCESS(first.status))
            Fail(story + ": the first ordinary or no-name open of an idle reader succeeds");
        if (NT_SUCCESS(first.status) && kind != DRV_FILE_CONTROL && !InSlotsOfKind(context, kind))
            Fail(story + ": the open's one record is in the slots of its kind");
    }
    if (!NT_SUCCESS(first.status))
    {
        fuzzstack::CheckNoClients(context);
        return;
    }
    fuzzstack::CheckClientTable(context);

    // A process holds one record of each kind: a second ordinary or unclaimed no-name handle is refused, a
    // proximity handle shares the record, and whichever handle closes first the other's record must stay sound.
    const fuzzstack::Opened second = fuzzstack::Open(name, false);
    if (reachesDriver && (kind == DRV_FILE_ORDINARY || kind == DRV_FILE_NO_NAME) &&
        second.status != STATUS_SHARING_VIOLATION)
        Fail(story + ": a second handle of the kind in the same process is refused, got " + StatusText(second.status));
    fuzzstack::CheckClientTable(context);
    fuzzstack::Close(first);
    fuzzstack::CheckClientTable(context);
    if (second.handle != nullptr)
        fuzzstack::Close(second);
    fuzzstack::CheckNoClients(context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzstack::Stack& stack = fuzzstack::TheStack();
    std::u16string name = NameOf(data, size);
    if (stack.interfacePath.size() + name.size() > kLongestPath)
        return -1;

    const fuzzstack::InputScope scope(stack);
    for (const Setting& setting : kSettings)
        OpenWith(setting, name);
    SetDeviceFacts(stack.context, fuzzstack::kUnitNumber, false);
    return 0;
}

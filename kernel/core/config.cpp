// Registry configuration: single-value access to the service's Parameters key and the device's hardware key, the
// readers that fill the device's configuration from it, and the write-back of settings changed at run time.
#include "core/config.h"

namespace
{

// The service key, kept from driver entry for every later read of its Parameters key.
UNICODE_STRING g_registryPath;
WCHAR g_registryPathBuffer[512];

// Driver-wide values derived from the option words. A fresh driver holds what option words of 0 give, which is
// also what a zero-filled device context holds, so the first device only recomputes them for a non-zero word.
UCHAR g_typeOneOwnStep;
UCHAR g_noPps;
UCHAR g_alternativeOrder;
UCHAR g_skipProbes;
UCHAR g_chipItems;
UCHAR g_targetItems;
UCHAR g_targetResponseWaitCode;
UCHAR g_targetListenSliceCode;

const WCHAR* const g_groupNames[CfgGroupCount][4] = {
    {u"1040", u"1041", u"1042", u"1043"}, {u"1050", u"1051", u"1052", u"1053"},
    {u"1060", u"1061", u"1062", u"1063"}, {u"1070", u"1071", u"1072", u"1073"},
    {u"1150", u"1151", u"1152", u"1153"}, {u"VoskSpeed0", u"VoskSpeed1", u"VoskSpeed2", u"VoskSpeed3"},
};

constexpr ULONG kPartialHeader = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
// A DWORD query has room for 8 data bytes: a REG_DWORD of up to 8 bytes is read (its first 4 count), a longer one
// fails as not fitting.
constexpr ULONG kDwordRoom = 8;
// Byte values are queried with this much room beyond the caller's buffer; data that needs more counts as missing.
constexpr ULONG kBytesSlack = 4;

constexpr ULONG kKeyAttributes = OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE;

NTSTATUS OpenKeyRelative(HANDLE root, PCWSTR name, ACCESS_MASK access, PHANDLE key)
{
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, kKeyAttributes, root, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

NTSTATUS QueryDword(HANDLE key, PCWSTR name, PULONG value)
{
    if (key == nullptr)
        return STATUS_INVALID_HANDLE;
    // ULONG-aligned so the data can be read in place.
    ULONG buffer[(kPartialHeader + kDwordRoom) / sizeof(ULONG)];
    PKEY_VALUE_PARTIAL_INFORMATION info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof buffer, &resultLength);
    // A value too long for the buffer still reports its type: a long value of another type is mistyped.
    if (status == STATUS_BUFFER_OVERFLOW && info->Type != REG_DWORD)
        return STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status))
        return status;
    // A REG_DWORD of fewer than four bytes has no value to give.
    if (info->Type != REG_DWORD || info->DataLength < sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(value, info->Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

bool IsStringType(ULONG type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

NTSTATUS QueryBytes(HANDLE key, PCWSTR name, bool stringTypes, PVOID buffer, ULONG size, PULONG length)
{
    *length = 0;
    if (key == nullptr)
        return STATUS_INVALID_HANDLE;
    if (buffer == nullptr && size != 0)
        return STATUS_INVALID_PARAMETER;
    const ULONG room = kPartialHeader + size + kBytesSlack;
    PKEY_VALUE_PARTIAL_INFORMATION info =
        static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, room, DRV_POOL_TAG));
    if (info == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, room, &resultLength);
    if (NT_SUCCESS(status))
    {
        const bool typeMatches = stringTypes ? IsStringType(info->Type) : info->Type == REG_BINARY;
        if (typeMatches)
        {
            const ULONG copied = info->DataLength < size ? info->DataLength : size;
            RtlCopyMemory(buffer, info->Data, copied);
            *length = copied;
        }
        else
            status = STATUS_INVALID_PARAMETER;
    }
    // Raw values include the chip's access values: nothing of one stays in a freed block.
    RtlSecureZeroMemory(info, room);
    ExFreePoolWithTag(info, DRV_POOL_TAG);
    return status;
}

NTSTATUS SetValue(HANDLE key, PCWSTR name, ULONG type, const VOID* data, ULONG size)
{
    if (data == nullptr && size != 0)
        return STATUS_INVALID_PARAMETER;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, type, const_cast<PVOID>(data), size);
}

VOID CloseKey(HANDLE key)
{
    if (key != nullptr)
        ZwClose(key);
}

PCUNICODE_STRING ServicePath()
{
    return DRV_GetServiceRegistryPath();
}

// The device key itself, or its subKey opened with access.
NTSTATUS OpenDeviceKey(PDEVICE_OBJECT physicalDevice, PCWSTR subKey, ACCESS_MASK access, PHANDLE key)
{
    *key = nullptr;
    if (physicalDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    HANDLE deviceKey = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DEVICE, access, &deviceKey);
    if (!NT_SUCCESS(status) || subKey == nullptr)
    {
        *key = deviceKey;
        return status;
    }
    status = OpenKeyRelative(deviceKey, subKey, access, key);
    ZwClose(deviceKey);
    return status;
}

ULONG Clamp(ULONG value, ULONG low, ULONG high)
{
    return value < low ? low : value > high ? high : value;
}

VOID ApplyOptionWordA(PDEVICE_CONTEXT device, ULONG a)
{
    if (a == device->config.cardOptionsA)
        return;
    device->config.cardOptionsA = a;
    g_typeOneOwnStep = (a & CFG_A_TYPE1_OWN_STEP) != 0;
    g_noPps = (a & CFG_A_NO_PPS) != 0;
    g_alternativeOrder = (a & CFG_A_ALTERNATIVE_ORDER) != 0;
    g_skipProbes = (a & CFG_A_SKIP_PROBES) != 0;
}

VOID ApplyOptionWordB(PDEVICE_CONTEXT device, ULONG b)
{
    if (b == device->config.cardOptionsB)
        return;
    device->config.cardOptionsB = b;
    g_chipItems = (b & CFG_B_CHIP_ITEMS) != 0;
    g_targetItems = (b & CFG_B_TARGET_ITEMS) != 0;
    g_targetResponseWaitCode = static_cast<UCHAR>(CFG_B_TARGET_RESPONSE_WAIT(b));
    g_targetListenSliceCode = static_cast<UCHAR>(CFG_B_TARGET_LISTEN_SLICE(b));
}

VOID BuiltInOrder(ULONG a, POLLING_ORDER* order)
{
    static const UCHAR plain[4] = {4, 3, 2, 1};
    static const UCHAR alternative1243[4] = {1, 2, 4, 3};
    static const UCHAR alternative[4] = {3, 4, 2, 1};
    const UCHAR* chosen = plain;
    if (g_alternativeOrder)
        chosen = (a & CFG_A_ORDER_1243) != 0 ? alternative1243 : alternative;
    RtlCopyMemory(order->technologies, chosen, 4);
    order->count = 4;
    if (g_typeOneOwnStep)
        order->technologies[order->count++] = 5;
}

bool IsTechnologyCode(UCHAR code)
{
    return code >= CFG_TECHNOLOGY_FIRST && code <= CFG_TECHNOLOGY_LAST;
}

// Entries that are no technology code are dropped; false when none is left.
bool OrderFromBytes(const UCHAR* bytes, ULONG length, POLLING_ORDER* order)
{
    ULONG count = 0;
    for (ULONG i = 0; i < length; ++i)
        if (IsTechnologyCode(bytes[i]))
            order->technologies[count++] = bytes[i];
    order->count = count;
    return count != 0;
}

} // namespace

PCUNICODE_STRING DRV_GetServiceRegistryPath()
{
    return &g_registryPath;
}

VOID DRV_SetServiceRegistryPath(PCUNICODE_STRING path)
{
    g_registryPath.Buffer = g_registryPathBuffer;
    g_registryPath.Length = 0;
    g_registryPath.MaximumLength = sizeof g_registryPathBuffer;
    RtlCopyUnicodeString(&g_registryPath, path);
}

// ---- Value names ----

BOOLEAN CFG_IsFirstReaderKind(const DEVICE_CONTEXT* device)
{
    return (ReadULongNoFence(&device->identity.deviceFlags) & CFG_READER_KIND_BITS) == CFG_READER_KIND_BITS;
}

PCWSTR CFG_PairedValueName(const DEVICE_CONTEXT* device, PCWSTR first, PCWSTR second)
{
    return CFG_IsFirstReaderKind(device) ? first : second;
}

PCWSTR CFG_GroupValueName(CFG_VALUE_GROUP group, ULONG index)
{
    if (static_cast<ULONG>(group) >= CfgGroupCount || index >= 4)
        return nullptr;
    return g_groupNames[group][index];
}

PCWSTR CFG_ReaderKindValueName(const DEVICE_CONTEXT* device, CFG_VALUE_GROUP group)
{
    return CFG_GroupValueName(group, CFG_IsFirstReaderKind(device) ? 0 : 1);
}

// ---- Single values ----

NTSTATUS CFG_OpenParametersKey(PCUNICODE_STRING path, ACCESS_MASK access, PHANDLE key)
{
    *key = nullptr;
    UNICODE_STRING serviceName = *path;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &serviceName, kKeyAttributes, nullptr, nullptr);
    HANDLE service = nullptr;
    NTSTATUS status = ZwOpenKey(&service, KEY_QUERY_VALUE, &attributes);
    if (!NT_SUCCESS(status))
        return status;
    status = OpenKeyRelative(service, u"Parameters", access, key);
    ZwClose(service);
    return status;
}

NTSTATUS CFG_ReadDwordValue(PCUNICODE_STRING path, PCWSTR name, PULONG value)
{
    HANDLE key = nullptr;
    NTSTATUS status = CFG_OpenParametersKey(path, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = QueryDword(key, name, value);
    ZwClose(key);
    return status;
}

NTSTATUS CFG_ReadDwordIfNonZero(PCUNICODE_STRING path, PCWSTR name, PULONG value)
{
    ULONG read = 0;
    const NTSTATUS status = CFG_ReadDwordValue(path, name, &read);
    if (NT_SUCCESS(status) && read != 0)
        *value = read;
    return status;
}

NTSTATUS CFG_ReadRawValue(PCUNICODE_STRING path, PCWSTR name, PVOID buffer, ULONG size, PULONG length)
{
    *length = 0;
    HANDLE key = nullptr;
    NTSTATUS status = CFG_OpenParametersKey(path, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = QueryBytes(key, name, false, buffer, size, length);
    ZwClose(key);
    return status;
}

NTSTATUS CFG_ReadStringValue(PCUNICODE_STRING path, PCWSTR name, PVOID buffer, ULONG size, PULONG length)
{
    *length = 0;
    HANDLE key = nullptr;
    NTSTATUS status = CFG_OpenParametersKey(path, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = QueryBytes(key, name, true, buffer, size, length);
    ZwClose(key);
    return status;
}

NTSTATUS CFG_WriteValue(PCUNICODE_STRING path, PCWSTR name, ULONG type, const VOID* data, ULONG size)
{
    HANDLE key = nullptr;
    NTSTATUS status = CFG_OpenParametersKey(path, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = SetValue(key, name, type, data, size);
    ZwClose(key);
    return status;
}

NTSTATUS CFG_WriteDwordValue(PCUNICODE_STRING path, PCWSTR name, ULONG value)
{
    return CFG_WriteValue(path, name, REG_DWORD, &value, sizeof value);
}

NTSTATUS CFG_WriteRawValue(PCUNICODE_STRING path, PCWSTR name, const VOID* data, ULONG length)
{
    return CFG_WriteValue(path, name, REG_BINARY, data, length);
}

NTSTATUS CFG_ReadDeviceKeyDword(PDEVICE_OBJECT physicalDevice, PCWSTR subKey, PCWSTR name, PULONG value)
{
    HANDLE key = nullptr;
    NTSTATUS status = OpenDeviceKey(physicalDevice, subKey, KEY_READ, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = QueryDword(key, name, value);
    ZwClose(key);
    return status;
}

NTSTATUS CFG_WriteDeviceKeyDword(PDEVICE_OBJECT physicalDevice, PCWSTR subKey, PCWSTR name, ULONG value)
{
    if (physicalDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    HANDLE deviceKey = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DEVICE, KEY_WRITE, &deviceKey);
    if (!NT_SUCCESS(status))
        return status;
    HANDLE key = deviceKey;
    if (subKey != nullptr)
    {
        status = OpenKeyRelative(deviceKey, subKey, KEY_SET_VALUE, &key);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        {
            UNICODE_STRING keyName;
            RtlInitUnicodeString(&keyName, subKey);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &keyName, kKeyAttributes, deviceKey, nullptr);
            status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
        }
        if (!NT_SUCCESS(status))
        {
            ZwClose(deviceKey);
            return status;
        }
    }
    status = SetValue(key, name, REG_DWORD, &value, sizeof value);
    if (key != deviceKey)
        ZwClose(key);
    ZwClose(deviceKey);
    return status;
}

ULONG CFG_ReadSamCapabilities(PDEVICE_CONTEXT device, PCWSTR name, ULONG defaultValue)
{
    ULONG value = defaultValue;
    CFG_ReadDwordValue(ServicePath(), name, &value);
    return value;
}

// ---- The device's configuration ----

NTSTATUS CFG_ReadTimeouts(PDEVICE_CONTEXT device)
{
    device->config.Timeout001 = CFG_DEFAULT_TIMEOUT_GENERAL;
    device->config.Timeout002 = CFG_DEFAULT_TIMEOUT_GENERAL;
    device->config.Timeout003 = CFG_DEFAULT_TIMEOUT_GENERAL;
    device->config.Timeout004 = CFG_DEFAULT_TIMEOUT_GENERAL;
    device->config.Timeout005 = CFG_DEFAULT_TIMEOUT_MAINTENANCE;
    device->config.Timeout006 = CFG_DEFAULT_TIMEOUT_SELF_TEST;
    device->config.Timeout007 = CFG_DEFAULT_TIMEOUT_SAM_EXCHANGE;
    device->config.Timeout010 = CFG_DEFAULT_TIMEOUT_SAM_SESSION;
    device->config.Timeout008 = CFG_DEFAULT_TIMEOUT_GENERAL;
    device->config.Timeout009 = CFG_DEFAULT_TIMEOUT_GENERAL;
    device->config.value041 = CFG_DEFAULT_VALUE_041;

    PCUNICODE_STRING path = ServicePath();
    ULONG* const timeouts[] = {&device->config.Timeout001, &device->config.Timeout002, &device->config.Timeout003,
                               &device->config.Timeout004, &device->config.Timeout005, &device->config.Timeout006,
                               &device->config.Timeout007, &device->config.Timeout010, &device->config.Timeout008,
                               &device->config.Timeout009};
    static const WCHAR* const names[] = {u"Timeout001", u"Timeout002", u"Timeout003", u"Timeout004", u"Timeout005",
                                         u"Timeout006", u"Timeout007", u"Timeout010", u"Timeout008", u"Timeout009"};
    for (ULONG i = 0; i < ARRAYSIZE(timeouts); ++i)
        CFG_ReadDwordIfNonZero(path, names[i], timeouts[i]);
    // The SAM time-out in force is taken before the multiplier below: the SAM layer sets it on its own terms later.
    device->config.samTimeoutMs = device->config.Timeout007;

    device->config.timeoutOptions = 0;
    CFG_ReadDwordValue(path, u"043", &device->config.timeoutOptions);
    if ((device->config.timeoutOptions & CFG_TIMEOUT_MULTIPLY) != 0)
    {
        const ULONG multiplier = CFG_TIMEOUT_MULTIPLIER(device->config.timeoutOptions);
        for (ULONG* timeout : timeouts)
            *timeout *= multiplier;
    }

    CFG_ReadDwordIfNonZero(path, u"041", &device->config.value041);
    return STATUS_SUCCESS;
}

// Device add turns the PC/SC personality off when the tuning values cannot be read, so this fails when the
// Parameters key itself cannot be opened (with the registry's status). A missing or mistyped value only leaves its
// default, and the fields are set either way.
NTSTATUS CFG_ReadTuningValues(PDEVICE_CONTEXT device)
{
    HANDLE key = nullptr;
    const NTSTATUS status = CFG_OpenParametersKey(ServicePath(), KEY_QUERY_VALUE, &key);

    device->pcsc.tarnAtrLength = 0;
    device->config.readerOptions = CFG_DEFAULT_READER_OPTIONS;
    QueryDword(key, u"101F", &device->config.readerOptions);

    // The Tarn ATR is stored with every bit inverted.
    QueryBytes(key, u"102", false, device->pcsc.tarnAtr, sizeof device->pcsc.tarnAtr, &device->pcsc.tarnAtrLength);
    for (ULONG i = 0; i < device->pcsc.tarnAtrLength; ++i)
        device->pcsc.tarnAtr[i] = static_cast<UCHAR>(~device->pcsc.tarnAtr[i]);

    QueryBytes(key, u"10D", false, device->pcsc.qantorIcCodes, sizeof device->pcsc.qantorIcCodes,
               &device->pcsc.qantorIcCodeCount);

    // A missing value keeps the field, which is 0 at device add: the clamps then give the defaults.
    QueryDword(key, u"003", &device->pcsc.qantorCheckTimeoutMs);
    device->pcsc.qantorCheckTimeoutMs = Clamp(device->pcsc.qantorCheckTimeoutMs, 100, 3000);
    QueryDword(key, u"005", &device->pcsc.qantorApduTimeoutMs);
    device->pcsc.qantorApduTimeoutMs = Clamp(device->pcsc.qantorApduTimeoutMs, 400, 3000);
    QueryDword(key, u"007", &device->pcsc.qantorRetryCount);
    device->pcsc.qantorRetryCount = Clamp(device->pcsc.qantorRetryCount, 1, 10);
    QueryDword(key, u"008", &device->pcsc.qantorCheckCount);
    device->pcsc.qantorCheckCount = Clamp(device->pcsc.qantorCheckCount, 1, 10);
    QueryDword(key, u"009", &device->pcsc.qantorRetryDelayMs);
    device->pcsc.qantorRetryDelayMs = Clamp(device->pcsc.qantorRetryDelayMs, 0, 10000);
    QueryDword(key, u"010", &device->pcsc.qantorCheckDelayMs);
    device->pcsc.qantorCheckDelayMs = Clamp(device->pcsc.qantorCheckDelayMs, 0, 10000);

    CloseKey(key);
    return status;
}

// Runs at every poll step: one open of the key for all values. Without the key every value takes its default and
// the open's failure is returned, for device add to turn the PC/SC personality off as with the tuning values.
NTSTATUS CFG_ReadCardOptions(PDEVICE_CONTEXT device)
{
    HANDLE key = nullptr;
    const NTSTATUS status = CFG_OpenParametersKey(ServicePath(), KEY_QUERY_VALUE, &key);

    ULONG a = 0;
    QueryDword(key, u"107F", &a);
    ULONG rate = 0;
    if (NT_SUCCESS(QueryDword(key, u"MaxBaudrateTypeA", &rate)))
        a = (a & ~(CFG_A_MAX_RATE_MASK << CFG_A_MAX_RATE_A_SHIFT)) |
            ((rate & CFG_A_MAX_RATE_MASK) << CFG_A_MAX_RATE_A_SHIFT);
    if (NT_SUCCESS(QueryDword(key, u"MaxBaudrateTypeB", &rate)))
        a = (a & ~(CFG_A_MAX_RATE_MASK << CFG_A_MAX_RATE_B_SHIFT)) |
            ((rate & CFG_A_MAX_RATE_MASK) << CFG_A_MAX_RATE_B_SHIFT);
    ApplyOptionWordA(device, a);

    ULONG b = CFG_DEFAULT_CARD_OPTIONS_B;
    QueryDword(key, u"107E", &b);
    ApplyOptionWordB(device, b);

    // These two override their option bits on every read, not only when option word A changed.
    ULONG flag = 0;
    if (NT_SUCCESS(QueryDword(key, u"NoType1Tag4TypeA", &flag)))
        g_typeOneOwnStep = static_cast<UCHAR>(flag);
    if (NT_SUCCESS(QueryDword(key, u"NoPPSTypeA", &flag)))
        g_noPps = static_cast<UCHAR>(flag);

    POLLING_ORDER order;
    RtlZeroMemory(&order, sizeof order);
    UCHAR listed[sizeof order.technologies];
    ULONG listedLength = 0;
    QueryBytes(key, CFG_ReaderKindValueName(device, CfgGroupPollingOrder), false, listed, sizeof listed, &listedLength);
    if (!OrderFromBytes(listed, listedLength, &order))
    {
        RtlZeroMemory(&order, sizeof order);
        BuiltInOrder(a, &order);
    }
    if (order.count != device->config.pollingOrder.count ||
        RtlCompareMemory(order.technologies, device->config.pollingOrder.technologies, sizeof order.technologies) !=
            sizeof order.technologies)
        device->config.pollingOrder = order;

    // A control handle sets it too, on its own thread.
    ULONG emulation = CFG_DEFAULT_MIFARE_EMULATION;
    QueryDword(key, u"EnableMifareEmulation", &emulation);
    WriteULongNoFence(&device->config.mifareEmulation, emulation);
    device->config.typeBReqAfi = CFG_NO_TYPE_B_AFI;
    QueryDword(key, u"TypeBReqAFI", &device->config.typeBReqAfi);
    QueryBytes(key, u"TypeBAttribINF", false, device->config.typeBAttribInf, sizeof device->config.typeBAttribInf,
               &device->config.typeBAttribInfLength);

    // General bytes given at run time stay until the escape command clears them.
    if (!device->config.nfcDepGbOverride)
        QueryBytes(key, u"NfcDepAtrReqGb", false, device->config.nfcDepAtrReqGb, sizeof device->config.nfcDepAtrReqGb,
                   &device->config.nfcDepAtrReqGbLength);

    CloseKey(key);
    return status;
}

BOOLEAN CFG_ReadSmartcardDisable(PDEVICE_CONTEXT device)
{
    PCUNICODE_STRING path = ServicePath();
    ULONG value = 0;
    const BOOLEAN disabled =
        NT_SUCCESS(CFG_ReadDwordValue(path, CFG_ReaderKindValueName(device, CfgGroupSmartcardSwitch), &value)) &&
        (value & CFG_SMARTCARD_OFF) != 0;
    CFG_WriteDwordValue(path, CFG_PairedValueName(device, u"1030", u"1031"), disabled ? CFG_SMARTCARD_OFF : 0);
    return disabled;
}

NTSTATUS CFG_ReadPollingIntervals(PDEVICE_CONTEXT device)
{
    ULONG poll = device->config.pollIntervalOverride;
    if (poll == 0)
        poll = CFG_ReadPollingIntervalValue(device, CFG_ReaderKindValueName(device, CfgGroupPollInterval));
    if (poll == 0)
        poll = CFG_DEFAULT_POLL_INTERVAL_MS;
    WriteULongNoFence(&device->worker.pollIntervalMs, poll);

    ULONG presence = device->config.presenceIntervalOverride;
    if (presence == 0)
        presence = CFG_ReadPollingIntervalValue(device, CFG_ReaderKindValueName(device, CfgGroupPresenceInterval));
    WriteULongNoFence(&device->worker.presenceIntervalMs, presence != 0 ? presence : poll);
    return STATUS_SUCCESS;
}

ULONG CFG_ReadPollingIntervalValue(PDEVICE_CONTEXT device, PCWSTR name)
{
    ULONG code = 0;
    if (!NT_SUCCESS(CFG_ReadDwordValue(ServicePath(), name, &code)) || code == CFG_INTERVAL_NOT_SET)
        return 0;
    return PCSC_PollingIntervalToMs(code);
}

namespace
{

const ULONG g_codedIntervalsMs[] = {3000, 2000, 1000, 500, 200};

bool IsIntervalCode(ULONG code)
{
    return code < ARRAYSIZE(g_codedIntervalsMs) || (code >= CFG_INTERVAL_MS_MIN && code <= CFG_INTERVAL_MS_MAX);
}

} // namespace

ULONG PCSC_PollingIntervalToMs(ULONG code)
{
    if (code < ARRAYSIZE(g_codedIntervalsMs))
        return g_codedIntervalsMs[code];
    if (IsIntervalCode(code))
        return code;
    return CFG_DEFAULT_POLL_INTERVAL_MS;
}

// ---- Checks of run-time values ----

BOOLEAN CFG_IsValidPollingOrder(const UCHAR* bytes, ULONG length)
{
    if (length > sizeof(POLLING_ORDER{}.technologies))
        return FALSE;
    for (ULONG i = 0; i < length; ++i)
    {
        if (!IsTechnologyCode(bytes[i]))
            return FALSE;
    }
    return TRUE;
}

BOOLEAN CFG_IsValidIntervalCode(ULONG code)
{
    return code == CFG_INTERVAL_NOT_SET || IsIntervalCode(code);
}

BOOLEAN CFG_IsValidIntervalOverride(ULONG ms)
{
    return ms == 0 || (ms >= CFG_INTERVAL_MS_MIN && ms <= CFG_INTERVAL_MS_MAX);
}

BOOLEAN CFG_IsValidTimeoutOptions(ULONG options)
{
    return (options & CFG_TIMEOUT_MULTIPLY) == 0 || CFG_TIMEOUT_MULTIPLIER(options) != 0;
}

// ---- Write-back ----

NTSTATUS CFG_SetMifareEmulation(PDEVICE_CONTEXT device, ULONG value)
{
    const NTSTATUS status = CFG_WriteDwordValue(ServicePath(), u"EnableMifareEmulation", value);
    if (NT_SUCCESS(status))
        WriteULongNoFence(&device->config.mifareEmulation, value);
    return status;
}

NTSTATUS CFG_SetPollingOrder(PDEVICE_CONTEXT device, const UCHAR* bytes, ULONG length)
{
    if (!CFG_IsValidPollingOrder(bytes, length))
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS status =
        CFG_WriteRawValue(ServicePath(), CFG_ReaderKindValueName(device, CfgGroupPollingOrder), bytes, length);
    CFG_ReadCardOptions(device);
    return status;
}

namespace
{

PCWSTR OptionWordName(ULONG which)
{
    switch (which)
    {
        case CFG_OPTION_WORD_A: return u"107F";
        case CFG_OPTION_WORD_B: return u"107E";
        default: return nullptr;
    }
}

PCWSTR SettingName(ULONG id)
{
    switch (id)
    {
        case CFG_SETTING_READER_OPTIONS: return u"101F";
        case CFG_SETTING_104F: return u"104F";
        case CFG_SETTING_CARD_OPTIONS_B: return u"107E";
        case CFG_SETTING_CARD_OPTIONS_A: return u"107F";
        default: return nullptr;
    }
}

} // namespace

NTSTATUS CFG_WriteOptionWord(ULONG which, ULONG value)
{
    PCWSTR name = OptionWordName(which);
    return name != nullptr ? CFG_WriteDwordValue(ServicePath(), name, value) : STATUS_INVALID_PARAMETER;
}

NTSTATUS CFG_SetOptionWord(PDEVICE_CONTEXT device, ULONG which, ULONG value)
{
    if (OptionWordName(which) == nullptr)
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = CFG_WriteOptionWord(which, value);
    CFG_ReadCardOptions(device);
    return status;
}

NTSTATUS CFG_WriteSettingById(ULONG id, ULONG value)
{
    PCWSTR name = SettingName(id);
    return name != nullptr ? CFG_WriteDwordValue(ServicePath(), name, value) : STATUS_INVALID_PARAMETER;
}

NTSTATUS CFG_SetSettingById(PDEVICE_CONTEXT device, ULONG id, ULONG value)
{
    if (SettingName(id) == nullptr)
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = CFG_WriteSettingById(id, value);
    if (id == CFG_SETTING_104F)
        CFG_ReadPollingIntervals(device);
    else if (id != CFG_SETTING_READER_OPTIONS)
        CFG_ReadCardOptions(device);
    return status;
}

// ---- Driver-wide values ----

UCHAR CFG_GetTypeOneOwnStep()
{
    return g_typeOneOwnStep;
}

UCHAR CFG_GetNoPps()
{
    return g_noPps;
}

UCHAR CFG_GetAlternativeOrder()
{
    return g_alternativeOrder;
}

UCHAR CFG_GetSkipProbes()
{
    return g_skipProbes;
}

UCHAR CFG_GetChipItems()
{
    return g_chipItems;
}

UCHAR CFG_GetTargetItems()
{
    return g_targetItems;
}

UCHAR CFG_GetTargetResponseWaitCode()
{
    return g_targetResponseWaitCode;
}

UCHAR CFG_GetTargetListenSliceCode()
{
    return g_targetListenSliceCode;
}

// The attached readers: every present interface of the maker's reader classes, asked through its driver's
// control channel, and the driver version setup recorded for it.
#include "installer/driver_kinds.h"
#include "installer/reader_enum.h"
#include "installer/scoped_handles.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace marlokinst
{

namespace
{

// The order of the enumerations. The last one, the PC-card class, decides the result when no reader is found.
constexpr uint32_t kEnumerationOrder[] = {DRIVER_KIND_MARLOKUSB, DRIVER_KIND_BRELHON, DRIVER_KIND_BRELVEX,
                                          DRIVER_KIND_BRELWIX};
// Room beyond what the interface detail asks for.
constexpr DWORD kDetailSlack = 1024;
constexpr size_t kDeviceInstanceBytes = 260;
constexpr char kDeviceClassesKey[] = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
constexpr char kEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char kClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr uint32_t kOptionSettingBit = 0x20;

// The two escape requests of the USB reader driver and their answers' size.
constexpr uint8_t kEscapeFirstIdentifier[] = {0xC0, 0x02, 0x60};
constexpr uint8_t kEscapeSecondIdentifier[] = {0xC0, 0x02, 0xFE};

// What one reader answered. Whatever a driver does not give keeps these first values.
struct ReaderAnswers
{
    uint32_t unitNumber = 0;
    uint16_t statusWord = 0;
    uint32_t deviceFlags = 0;
    std::string productName;
    uint16_t firstIdentifier = READER_IDENTIFIER_NONE;
    uint16_t secondIdentifier = READER_IDENTIFIER_NONE;
};

struct Pass
{
    ReaderRecord* records; // null: counting
    uint32_t room;
    uint32_t counted = 0;
    uint32_t written = 0;
};

bool Ask(HANDLE handle, uint32_t code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
         DWORD* returned)
{
    *returned = 0;
    return DeviceIoControl(handle, code, const_cast<void*>(input), inputSize, output, outputSize, returned, nullptr) !=
           FALSE;
}

template <typename Value> bool AskValue(HANDLE handle, uint32_t code, Value* value)
{
    uint8_t bytes[sizeof(Value)] = {};
    DWORD returned = 0;
    if (!Ask(handle, code, nullptr, 0, bytes, sizeof bytes, &returned))
        return false;
    std::memcpy(value, bytes, sizeof bytes);
    return true;
}

HANDLE OpenReader(const std::string& path)
{
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// The product name as 8-bit text: what the driver returned up to its first zero, and never more than the record
// holds with its zero (a name of 128 bytes without one is cut to 127).
std::string AskProductName(HANDLE handle, LANGID language)
{
    const uint32_t input = uint32_t(language) << 16;
    char name[READER_PRODUCT_NAME_BYTES] = {};
    DWORD returned = 0;
    if (!Ask(handle, IOCTL_READER_GET_PRODUCT_NAME, &input, sizeof input, name, sizeof name, &returned))
        return std::string();
    const size_t answered = std::min<size_t>(returned, READER_PRODUCT_NAME_BYTES - 1);
    return std::string(name, strnlen(name, answered));
}

// The control channel's answers, or nullopt when the reader is to be left out.
std::optional<ReaderAnswers> AskReader(const DriverKind& kind, const std::string& devicePath, LANGID language)
{
    const ScopedHandle handle(OpenReader(devicePath + kind.controlSuffix));
    if (!handle.IsValid())
        return std::nullopt;
    ReaderAnswers answers;
    if (!AskValue(handle.Get(), kind.codes.unitNumber, &answers.unitNumber) ||
        !AskValue(handle.Get(), kind.codes.statusWord, &answers.statusWord))
        return std::nullopt;
    if (!AskValue(handle.Get(), kind.codes.deviceFlags, &answers.deviceFlags))
    {
        if (kind.flagsRequired)
            return std::nullopt;
        answers.deviceFlags = 0;
    }
    if (kind.asksProductName)
        answers.productName = AskProductName(handle.Get(), language);
    return answers;
}

uint16_t AskIdentifier(HANDLE handle, const uint8_t (&request)[3])
{
    uint8_t answer[2] = {};
    DWORD returned = 0;
    if (!Ask(handle, IOCTL_RW_ESCAPE, request, sizeof request, answer, sizeof answer, &returned) ||
        returned < sizeof answer)
        return READER_IDENTIFIER_NONE;
    return uint16_t(answer[0] << 8 | answer[1]);
}

// The USB reader driver's second handle, of the reader's own unit, for the two identifiers; false when it does
// not open.
//
// The file names "\KQ\+ioctl" and "\KQ" with the unit number reach the USB reader's stack as they stand: the
// interface is the one the reader's own driver registers (without a reference string), so the create's file name
// is everything behind the interface path. The package's driver, the stack's upper filter, sees the create first;
// it takes a leading "\KQ" off and judges the rest as its control name ("\+ioctl") or the name of its unit ("\05"),
// so that the older drivers' names ("\KZ...", "\KW...") never open it and its own never open theirs.
bool AskIdentifiers(const std::string& devicePath, uint32_t unitNumber, ReaderAnswers* answers)
{
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "\\KQ%02u", unsigned(unitNumber));
    const ScopedHandle handle(OpenReader(devicePath + suffix));
    if (!handle.IsValid())
        return false;
    answers->firstIdentifier = AskIdentifier(handle.Get(), kEscapeFirstIdentifier);
    answers->secondIdentifier = AskIdentifier(handle.Get(), kEscapeSecondIdentifier);
    return true;
}

bool OptionSettingOf(const DriverKind& kind)
{
    const std::optional<uint32_t> value =
        ReadMachineFourBytes(std::string(kServicesKey) + kind.parametersService + "\\Parameters", kind.optionValue);
    return value && (*value & kOptionSettingBit) != 0;
}

// The current drivers' classification: both kind bits set is an external reader, or a peripheral one by its
// model bits; anything else is built in.
uint32_t CurrentDeviceType(uint32_t flags)
{
    constexpr uint32_t kKindBits = 0x8000 | 0x4000;
    constexpr uint32_t kModelBits = 0x70;
    constexpr uint32_t kPeripheralModel = 0x40;
    if ((flags & kKindBits) != kKindBits)
        return DEVICE_TYPE_INTERNAL;
    return (flags & kModelBits) == kPeripheralModel ? DEVICE_TYPE_PERIPHERAL : DEVICE_TYPE_EXTERNAL;
}

// brelvex's classification by the low nibble of its flags.
constexpr uint32_t kBrelvexPeripheralModel = 5;
uint32_t BrelvexDeviceType(uint32_t flags)
{
    const uint32_t model = flags & 0xF;
    if (model >= 1 && model <= 3)
        return DEVICE_TYPE_EXTERNAL;
    return model == kBrelvexPeripheralModel ? DEVICE_TYPE_PERIPHERAL : DEVICE_TYPE_INTERNAL;
}

// The device type word and the option bits of a reader.
void Classify(const DriverKind& kind, uint32_t flags, ReaderRecord* record)
{
    const uint32_t lowFlags = flags & ~DEVICE_TYPE_MASK;
    switch (kind.kind)
    {
        case DRIVER_KIND_MARLOKUSB:
        case DRIVER_KIND_BRELHON:
            if (flags == READER_FLAGS_NONE)
            {
                record->deviceType = DEVICE_TYPE_EXTERNAL;
                record->options = 0;
                return;
            }
            record->deviceType = CurrentDeviceType(flags) | lowFlags;
            record->options = kind.kind == DRIVER_KIND_MARLOKUSB
                                  ? READER_OPTION_SETTING
                                  : READER_OPTION_CURRENT_CODES | (OptionSettingOf(kind) ? READER_OPTION_SETTING : 0);
            return;
        case DRIVER_KIND_BRELVEX:
            record->deviceType = BrelvexDeviceType(flags) | lowFlags;
            record->options =
                OptionSettingOf(kind) && (flags & 0xF) != kBrelvexPeripheralModel ? READER_OPTION_SETTING : 0;
            return;
        default:
            record->deviceType = DEVICE_TYPE_PC_CARD | lowFlags;
            record->options = OptionSettingOf(kind) ? READER_OPTION_SETTING : 0;
            return;
    }
}

void FillRecord(const DriverKind& kind, const ReaderAnswers& answers, uint32_t driverVersion, ReaderRecord* record)
{
    *record = ReaderRecord{};
    record->kind = kind.kind;
    record->unitNumber = uint8_t(answers.unitNumber);
    Classify(kind, answers.deviceFlags, record);
    record->statusWord = answers.statusWord;
    const bool pcCard = kind.kind == DRIVER_KIND_BRELWIX;
    record->driverVersion = pcCard ? 0 : driverVersion;
    if (!pcCard)
        std::memcpy(record->productName, answers.productName.data(),
                    std::min(answers.productName.size(), READER_PRODUCT_NAME_BYTES - 1));
    if (kind.kind == DRIVER_KIND_MARLOKUSB)
    {
        record->firstIdentifier = answers.firstIdentifier;
        record->secondIdentifier = answers.secondIdentifier;
    }
}

// One reader that answered its control channel: counted, or written while there is room.
void TakeReader(const DriverKind& kind, const std::string& devicePath, ReaderAnswers answers, uint32_t driverVersion,
                Pass* pass)
{
    if (pass->records == nullptr)
    {
        ++pass->counted;
        return;
    }
    if (pass->written >= pass->room)
        return;
    if (kind.kind == DRIVER_KIND_MARLOKUSB && answers.deviceFlags != READER_FLAGS_NONE &&
        (answers.unitNumber > READER_UNIT_NUMBER_MAX || !AskIdentifiers(devicePath, answers.unitNumber, &answers)))
        return;
    FillRecord(kind, answers, driverVersion, &pass->records[pass->written++]);
}

std::optional<std::string> DevicePathOf(HDEVINFO list, SP_DEVICE_INTERFACE_DATA* data)
{
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailA(list, data, nullptr, 0, &needed, nullptr);
    if (needed == 0)
        return std::nullopt;
    std::vector<uint8_t> buffer(size_t(needed) + kDetailSlack, 0);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(list, data, detail, DWORD(buffer.size()), nullptr, nullptr))
        return std::nullopt;
    const size_t room = buffer.size() - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    return std::string(detail->DevicePath, strnlen(detail->DevicePath, room));
}

// The readers of one kind. Returns the error the class's enumeration ended with (ERROR_NO_MORE_ITEMS once every
// interface was seen).
DWORD EnumerateKind(const DriverKind& kind, LANGID language, Pass* pass)
{
    const DeviceInfoList list(
        SetupDiGetClassDevsA(kind.interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!list.IsValid())
        return GetLastError();
    for (DWORD index = 0;; ++index)
    {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(list.Get(), nullptr, kind.interfaceClass, index, &data))
            return GetLastError();
        const std::optional<std::string> path = DevicePathOf(list.Get(), &data);
        const size_t brace = path ? path->rfind('{') : std::string::npos;
        if (brace == std::string::npos)
            return ERROR_INVALID_DATA;
        // An interface whose driver version cannot be read is passed over: it must not hide the readers behind it.
        uint32_t driverVersion = 0;
        if (GetInterfaceDriverVersion(*path, path->substr(brace), &driverVersion) != 0)
            continue;
        std::optional<ReaderAnswers> answers = AskReader(kind, *path, language);
        if (answers)
            TakeReader(kind, *path, std::move(*answers), driverVersion, pass);
    }
}

} // namespace

int32_t GetInterfaceDriverVersion(const std::string& devicePath, const std::string& interfaceClass,
                                  uint32_t* version)
{
    if (version == nullptr)
        return -1;
    std::string interfaceKey = devicePath;
    for (char& c : interfaceKey)
        if (c == '\\')
            c = '#';
    const std::optional<RegistryKey> classes =
        RegistryKey::OpenMachine(kDeviceClassesKey + interfaceClass + "\\" + interfaceKey);
    const std::optional<std::string> instance =
        classes ? classes->ReadString("DeviceInstance", kDeviceInstanceBytes) : std::nullopt;
    const std::optional<RegistryKey> device = instance ? RegistryKey::OpenMachine(kEnumKey + *instance) : std::nullopt;
    const std::optional<std::string> driver = device ? device->ReadString("Driver", kDeviceInstanceBytes) : std::nullopt;
    const std::optional<RegistryKey> software =
        driver ? RegistryKey::OpenMachine(kClassKey + *driver) : std::nullopt;
    const std::optional<std::string> text =
        software ? software->ReadString("DriverVersion", kDeviceInstanceBytes) : std::nullopt;
    if (!text)
        return -1;
    *version = PackVersion(text->c_str());
    return 0;
}

uint32_t EnumerateReaders(LANGID language, uint32_t* count, ReaderRecord* records)
{
    if (count == nullptr)
        return QANTORDRVLIB_ERR_INVALID_ARGUMENT;
    Pass pass{records, records != nullptr ? *count : 0};
    DWORD lastEnd = ERROR_SUCCESS;
    for (uint32_t kind : kEnumerationOrder)
        lastEnd = EnumerateKind(kDriverKinds[kind], language, &pass);
    *count = records == nullptr ? pass.counted : pass.written;
    if (*count != 0 || lastEnd == ERROR_NO_MORE_ITEMS)
        return QANTORDRVLIB_ERR_SUCCESS;
    return QANTORDRVLIB_ERR_SYSTEM;
}

} // namespace marlokinst

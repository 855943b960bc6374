// Every setting the driver reads from the registry, of any type and any length, the binary ones (the chip's access
// values, the polling order, the ATTRIB and ATR_REQ bytes) included: the readers must take what fits and fall back
// on the rest without crashing, reading past a value or storing what breaks the device. The settings are read as
// the driver reads them on a running device (the same readers the poll step, power-up and the control handle's
// writes call) and, when the input asks, by a second reader's device add and start, which must start whatever the
// registry holds and be removed without leaving anything behind.
//
// Input layout (missing bytes read as zero):
//   byte 0     bit 0: plug and start a second reader with the settings
//   then       values, each: a name byte (modulo the table below), a type byte (modulo the types below), a length
//              byte, that many data bytes. A name of the device key goes to the hardware key of both readers.
#include "driver_stack.h"

#include "chip/chip_commands.h"
#include "core/config.h"
#include "proximity/proximity.h"
#include "vosk/vosk.h"
#include "vosk/vosk_parameters.h"

#include "machine/registry.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

constexpr ULONG kSecondUnit = 3;
constexpr size_t kMostValues = 32;

// Every value name the driver reads under its Parameters key, both reader kinds' names where they differ.
// clang-format off
const char16_t* const kParameterNames[] = {
    u"003", u"005", u"007", u"008", u"009", u"010", u"041", u"043", u"101F", u"102", u"1030", u"1031", u"1040",
    u"1041", u"1042", u"1043", u"104F", u"1050", u"1051", u"1052", u"1053", u"1060", u"1061", u"1062", u"1063",
    u"1070", u"1071", u"1072", u"1073", u"107E", u"107F", u"10D", u"1120", u"1121", u"1144", u"1150", u"1151",
    u"1152", u"1153", u"1160", u"1161", u"1170", u"1175", u"1176", u"1180", u"1181", u"990", u"991",
    u"EnableMifareEmulation", u"MaxBaudrateTypeA", u"MaxBaudrateTypeB", u"NfcDepAtrReqGb", u"NoPPSTypeA",
    u"NoType1Tag4TypeA", u"Timeout001", u"Timeout002", u"Timeout003", u"Timeout004", u"Timeout005", u"Timeout006",
    u"Timeout007", u"Timeout008", u"Timeout009", u"Timeout010", u"TypeBAttribINF", u"TypeBReqAFI", u"VoskSpeed0",
    u"VoskSpeed1", u"VoskSpeed2", u"VoskSpeed3", u"RegisterAccessKey", u"QantorRegisterKeys",
    // The VOSK link's tunable profile row, named after its fields.
    u"_ulSendBufferSize", u"_ulRecvBufferSize", u"_usPacketNum", u"_usPacketSize", u"_ulRs", u"_ulWs",
    u"_ulMaxTObr", u"_ulTDb", u"_ulTDe", u"_ulTDf", u"_ulTDg", u"_ulTDh", u"_ulTDi", u"_ucTDab", u"_ucTDac",
    u"_ucTDcc", u"_ucTDdb", u"_ucTDdc", u"_ulCommandTout", u"_ulSendDelayTime",
};
// clang-format on
// Read from the device's hardware key.
const char16_t* const kDeviceKeyNames[] = {u"1134"};

constexpr uint32_t kTypes[] = {REG_DWORD, REG_BINARY, REG_SZ,        REG_MULTI_SZ,
                               REG_QWORD, REG_NONE,   REG_EXPAND_SZ, REG_DWORD_BIG_ENDIAN};

// A key's values as they stood before the input, put back when it ends.
class KeySnapshot
{
  public:
    explicit KeySnapshot(std::u16string path) : path_(std::move(path)), values_(machine::TheRegistry().Values(path_)) {}
    ~KeySnapshot()
    {
        machine::Registry& registry = machine::TheRegistry();
        for (const machine::RegistryValue& value : registry.Values(path_))
            registry.DeleteValue(path_, value.name);
        for (const machine::RegistryValue& value : values_)
            registry.SetValue(path_, value.name, value.type, value.data);
    }
    KeySnapshot(const KeySnapshot&) = delete;
    KeySnapshot& operator=(const KeySnapshot&) = delete;

  private:
    std::u16string path_;
    std::vector<machine::RegistryValue> values_;
};

// What the running device reads of its settings, as its poll step, power-up and setting writes read them (each
// reader takes the locks it needs).
void ReadSettings(PDEVICE_CONTEXT device)
{
    CFG_ReadTimeouts(device);
    CFG_ReadTuningValues(device);
    CFG_ReadCardOptions(device);
    CFG_ReadSmartcardDisable(device);
    CFG_ReadPollingIntervals(device);
    CHIP_LoadRegisterKeys(device);
    NFP_ReadSettings(device, FALSE);
    P2P_ReadModeSetting(device);
    P2P_ReadLinkSettings(device);
    VOSK_ReadSpeedSetting(device);
    VOSK_ReadOptionFlag(device);
    CLIENT_RECORD owner{};
    owner.device = device->device;
    VOSK_ReadTuning(&owner, VOSK_TUNABLE_ROW);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fuzzer is the only reader of the settings while the input runs.
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    const Input& input = alone.input;
    machine::Registry& registry = machine::TheRegistry();
    const std::u16string parameters = fuzzstack::ParametersKeyPath();
    {
        // Taken before the second reader is added: its device add may write settings back.
        const KeySnapshot parametersBefore(parameters);
        const KeySnapshot deviceKeyBefore(stack.hardwareKeyPath);
        std::optional<fuzzstack::SecondReader> second;
        if ((input.Byte(0) & 1) != 0)
            second.emplace(kSecondUnit);
        std::optional<KeySnapshot> secondKeyBefore;
        if (second)
            secondKeyBefore.emplace(second->HardwareKeyPath());

        const size_t names = std::size(kParameterNames) + std::size(kDeviceKeyNames);
        size_t at = 1;
        for (size_t value = 0; value < kMostValues && at < size; ++value)
        {
            const size_t name = input.Byte(at) % names;
            const uint32_t type = kTypes[input.Byte(at + 1) % std::size(kTypes)];
            const std::vector<uint8_t> bytes = input.Bytes(at + 3, input.Byte(at + 2));
            at += 3 + bytes.size();
            if (name < std::size(kParameterNames))
            {
                registry.SetValue(parameters, kParameterNames[name], type, bytes);
                continue;
            }
            const char16_t* deviceName = kDeviceKeyNames[name - std::size(kParameterNames)];
            registry.SetValue(stack.hardwareKeyPath, deviceName, type, bytes);
            if (second)
                registry.SetValue(second->HardwareKeyPath(), deviceName, type, bytes);
        }

        ReadSettings(stack.context);
        if (second)
        {
            // A device starts whatever its settings say: a value that would break the start is not taken.
            const machine::pnp::Report report = second->Start();
            if (!report.ok())
                Fail("the second reader did not start with these settings: " + report.Describe());
            if (PDEVICE_CONTEXT secondContext = second->Context())
                ReadSettings(secondContext);
        }
        // The keys come back as they were and the second reader goes, in the reverse order of the above.
    }
    // The running device takes the settings up again as they were before the input; the tuned VOSK row keeps what
    // a value left that the registry no longer has, so the table goes back to its defaults.
    ReadSettings(stack.context);
    VOSK_ResetProfiles();
    return 0;
}

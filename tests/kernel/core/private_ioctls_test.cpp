// The private I/O controls as an application sends them: control codes on a "\+ioctl" handle, client codes on an
// ordinary handle after admission, through the whole stack down to the simulated reader and the registry.
#include "usb_stack_fixture.h"

#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "common/chip_command_set.h"
#include "common/ioctl_codes.h"
#include "core/config.h"
#include "core/private_ioctls.h"
#include "proximity/proximity.h"

#include "machine/os_config.h"
#include "machine/registry.h"
#include "sim/app/reader_app.h"
#include "sim/rf/card_field.h"
#include "sim/rf/picopass_card.h"
#include "sim/rf/qantor_card.h"
#include "sim/rf/type_b_card.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kUnit = 5;
constexpr uint32_t kLowerVersion = 0x00030007;
constexpr uint32_t kDeviceFlags = 0x0000C012;
constexpr uint16_t kStatusWord = 0xA55A;
constexpr uint32_t kDeviceStatus = 0x12345678;

// What GetLastError says for each status a handler completes with (the test stays free of user-mode headers).
uint32_t Win32Of(NTSTATUS status)
{
    struct Pair
    {
        NTSTATUS status;
        uint32_t error;
    };
    static const Pair pairs[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_INVALID_SYSTEM_SERVICE, 1}, // ERROR_INVALID_FUNCTION
        {STATUS_INVALID_DEVICE_STATE, 22},  // ERROR_BAD_COMMAND
        {STATUS_NOT_SUPPORTED, 50},         // ERROR_NOT_SUPPORTED
        {STATUS_INVALID_PARAMETER, 87},     // ERROR_INVALID_PARAMETER
        {STATUS_IO_TIMEOUT, 121},           // ERROR_SEM_TIMEOUT
        {STATUS_DEVICE_BUSY, 170},          // ERROR_BUSY
        {STATUS_NO_MEDIA, 1112},            // ERROR_NO_MEDIA_IN_DRIVE
        {STATUS_IO_DEVICE_ERROR, 1117},     // ERROR_IO_DEVICE
        {STATUS_INVALID_BUFFER_SIZE, 1784}, // ERROR_INVALID_USER_BUFFER
    };
    for (const Pair& pair : pairs)
    {
        if (pair.status == status)
            return pair.error;
    }
    ADD_FAILURE() << "no Win32 error known for status 0x" << std::hex << static_cast<uint32_t>(status);
    return 0xFFFFFFFF;
}

Bytes Le16(uint16_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

Bytes Le32(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Pattern(size_t length, uint8_t first)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// A failure completes the request without data; success delivers exactly the expected bytes.
void ExpectOutcome(const app::IoctlResult& result, NTSTATUS status, const Bytes& output = {})
{
    if (NT_SUCCESS(status))
    {
        EXPECT_TRUE(result.ok) << "error " << result.error;
        EXPECT_EQ(result.output, output);
        return;
    }
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, Win32Of(status));
    EXPECT_TRUE(result.output.empty());
}

// The field in front of the reader: answers card exchanges and notes what the smart-card and proximity sides were
// allowed while the private client had the reader.
class WatchingField : public sim::RfField
{
  public:
    struct Seen
    {
        ULONG readerAccess;
        UCHAR privateReaderTaken;
    };

    explicit WatchingField(PDEVICE_CONTEXT context) : context_(context) {}

    std::optional<sim::RfReply> Exchange(const sim::RfRequest& request) override
    {
        std::lock_guard lock(mutex_);
        Note();
        frames_.emplace_back(request.frame.begin(), request.frame.end());
        timeouts_.push_back(request.timeout);
        return answer_;
    }

    void FieldSwitched(bool on) override
    {
        std::lock_guard lock(mutex_);
        if (on)
            Note();
    }

    void Answer(std::optional<sim::RfReply> answer)
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    std::vector<Seen> TakeSeen()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

    std::vector<Bytes> Frames() const
    {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    std::vector<uint16_t> Timeouts() const
    {
        std::lock_guard lock(mutex_);
        return timeouts_;
    }

  private:
    void Note()
    {
        seen_.push_back({ReadULongNoFence(&context_->pcsc.readerAccess), context_->proximity.privateReaderTaken});
    }

    PDEVICE_CONTEXT context_;
    mutable machine::HostMutex mutex_;
    std::optional<sim::RfReply> answer_;
    std::vector<Seen> seen_;
    std::vector<Bytes> frames_;
    std::vector<uint16_t> timeouts_;
};

class PrivateIoctlsTest : public UsbStackTest
{
  protected:
    void TearDown() override
    {
        for (void* handle : handles_)
            EXPECT_TRUE(app::Close(handle));
        handles_.clear();
        UsbStackTest::TearDown();
    }

    PDEVICE_CONTEXT Start(uint32_t windowsMajor = 10, uint32_t windowsMinor = 0, sim::ChipIdentity identity = {})
    {
        machine::SetWindowsVersion(windowsMajor, windowsMinor, 1000, 0);
        sim::UsbReaderConfig config;
        config.unitNumber = kUnit;
        config.lowerVersion = kLowerVersion;
        config.deviceFlags = kDeviceFlags;
        config.statusWord = kStatusWord;
        config.deviceStatus = kDeviceStatus;
        reader_ = std::make_unique<sim::UsbReader>(config, identity);
        context_ = PlugAndStart();
        EXPECT_NE(context_, nullptr) << report_.Describe();
        return context_;
    }

    static std::u16string Path() { return InterfacePath(); }

    void* Open(const std::u16string& suffix)
    {
        const app::OpenResult opened = app::Open(Path() + suffix);
        EXPECT_NE(opened.handle, nullptr) << "error " << opened.error;
        if (opened.handle != nullptr)
            handles_.push_back(opened.handle);
        return opened.handle;
    }

    void* OpenControl() { return Open(u"\\+ioctl"); }

    // An ordinary handle of the unit; its record is the first ordinary slot.
    void* OpenClient() { return Open(u"\\" + std::u16string(1, static_cast<char16_t>(u'0' + kUnit))); }

    PCLIENT_RECORD Client() const { return context_->clientTable.clients[DRV_ORDINARY_FIRST_SLOT]; }

    // An ordinary handle whose client has been reset into a host client.
    void* OpenHostClient()
    {
        void* handle = OpenClient();
        ExpectOutcome(app::Control(handle, IOCTL_RW_RESET_CLIENT, {}, 0), STATUS_SUCCESS);
        return handle;
    }

    std::shared_ptr<WatchingField> WatchField()
    {
        auto field = std::make_shared<WatchingField>(context_);
        reader_->Chip().SetRfField(field);
        return field;
    }

    static std::u16string ParametersKey() { return machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters"; }

    static std::u16string DeviceKey() { return machine::pnp::HardwareKeyPath(kReaderInstance); }

    std::vector<sim::ReceivedCommand> ChipCommands(uint8_t code) const
    {
        std::vector<sim::ReceivedCommand> found;
        for (const sim::ReceivedCommand& command : reader_->Chip().ReceivedCommands())
        {
            if (command.code == code)
                found.push_back(command);
        }
        return found;
    }

    PDEVICE_CONTEXT context_ = nullptr;
    std::vector<void*> handles_;
};

// Every registry value under Parameters except one.
std::vector<machine::RegistryValue> ValuesExcept(const std::u16string& key, const std::u16string& name)
{
    std::vector<machine::RegistryValue> values = machine::TheRegistry().Values(key);
    std::erase_if(values, [&](const machine::RegistryValue& value) { return value.name == name; });
    return values;
}

// The value a control writes under Parameters.
struct Written
{
    std::u16string name;
    uint32_t type = machine::kRegNone; // kRegNone: nothing is written
    Bytes data;
};

Written Dword(std::u16string name, uint32_t value)
{
    return {std::move(name), machine::kRegDword, Le32(value)};
}

// A setting selector naming the index-th value of a group.
Bytes Selected(uint32_t nibble, uint32_t value)
{
    return Cat({Le32(nibble << 28), Le32(value)});
}

// The 12-byte form of the polling interval: selector, kind, value.
Bytes OfKind(uint32_t nibble, uint32_t kind, uint32_t value)
{
    return Cat({Selected(nibble, kind), Le32(value)});
}

TEST_F(PrivateIoctlsTest, ControlCodesAnswerAndWriteTheirSettings)
{
    ASSERT_NE(Start(), nullptr);
    void* control = OpenControl();
    ASSERT_NE(control, nullptr);

    struct Case
    {
        const char* what;
        uint32_t code;
        Bytes input;
        uint32_t outputSize;
        NTSTATUS status;
        Bytes output = {};
        Written written = {};
    };
    const Bytes order = {4, 3, 2, 1, 5};
    const Bytes orderInput = Cat({Selected(1, 5), order});
    const Written orderWritten{u"1070", machine::kRegBinary, order};
    const Bytes tenBytes = Cat({Selected(1, 3), {1, 1}});
    const NTSTATUS ok = STATUS_SUCCESS;
    const NTSTATUS parameter = STATUS_INVALID_PARAMETER;
    const NTSTATUS size = STATUS_INVALID_BUFFER_SIZE;
    const Case cases[] = {
        {"unit number", IOCTL_RW_GET_UNIT_NUMBER, {}, 4, ok, Le32(kUnit)},
        {"unit number, short output", IOCTL_RW_GET_UNIT_NUMBER, {}, 3, size},
        {"unit number, no output", IOCTL_RW_GET_UNIT_NUMBER, {}, 0, parameter},
        {"device flags", IOCTL_RW_GET_DEVICE_FLAGS, {}, 4, ok, Le32(kDeviceFlags)},
        {"device flags, long output", IOCTL_RW_GET_DEVICE_FLAGS, {}, 8, size},
        {"VOSK speed, nibble 1", IOCTL_RW_SET_VOSK_SPEED, Selected(1, 2), 0, ok, {}, Dword(u"VoskSpeed0", 2)},
        {"VOSK speed, nibble 4", IOCTL_RW_SET_VOSK_SPEED, Selected(4, 2), 0, ok, {}, Dword(u"VoskSpeed2", 2)},
        {"VOSK speed, nibble 3", IOCTL_RW_SET_VOSK_SPEED, Selected(3, 2), 0, parameter},
        {"VOSK speed, 7 bytes", IOCTL_RW_SET_VOSK_SPEED, Pattern(7, 0x10), 0, size},
        {"1060 group, nibble 8", IOCTL_RW_WRITE_SETTING_1060, Selected(8, 0x20), 0, ok, {}, Dword(u"1063", 0x20)},
        {"interval, 8 bytes", IOCTL_RW_SET_POLLING_INTERVAL, Selected(2, 500), 0, ok, {}, Dword(u"1041", 500)},
        {"interval, 10 bytes", IOCTL_RW_SET_POLLING_INTERVAL, tenBytes, 0, ok, {}, Dword(u"1040", 3)},
        {"interval, kind 1", IOCTL_RW_SET_POLLING_INTERVAL, OfKind(4, 1, 700), 0, ok, {}, Dword(u"1052", 700)},
        {"interval, kind 2", IOCTL_RW_SET_POLLING_INTERVAL, OfKind(4, 2, 700), 0, ok, {}, Dword(u"1042", 700)},
        {"interval, 7 bytes", IOCTL_RW_SET_POLLING_INTERVAL, Pattern(7, 0), 0, size},
        {"interval, code 4", IOCTL_RW_SET_POLLING_INTERVAL, Selected(1, 4), 0, ok, {}, Dword(u"1040", 4)},
        {"interval, a day", IOCTL_RW_SET_POLLING_INTERVAL, Selected(1, 86400000), 0, ok, {}, Dword(u"1040", 86400000)},
        {"interval, not set", IOCTL_RW_SET_POLLING_INTERVAL, Selected(1, ~0u), 0, ok, {}, Dword(u"1040", ~0u)},
        {"interval, code 5 refused", IOCTL_RW_SET_POLLING_INTERVAL, Selected(1, 5), 0, parameter},
        {"interval, 99 ms refused", IOCTL_RW_SET_POLLING_INTERVAL, Selected(1, 99), 0, parameter},
        {"interval, over a day refused", IOCTL_RW_SET_POLLING_INTERVAL, Selected(1, 86400001), 0, parameter},
        {"presence interval refused", IOCTL_RW_SET_POLLING_INTERVAL, OfKind(1, 1, 50), 0, parameter},
        {"polling order, n 5 in 12 bytes", IOCTL_RW_SET_POLLING_ORDER, Cat({Selected(1, 5), {4, 3, 2, 1}}), 0, size},
        {"polling order, n 5 in 13 bytes", IOCTL_RW_SET_POLLING_ORDER, orderInput, 0, ok, {}, orderWritten},
        {"polling order, nibble 0", IOCTL_RW_SET_POLLING_ORDER, Cat({Selected(0, 5), order}), 0, parameter},
        {"polling order, six codes", IOCTL_RW_SET_POLLING_ORDER, Cat({Selected(1, 6), order, {1}}), 0, parameter},
        {"polling order, unknown code", IOCTL_RW_SET_POLLING_ORDER, Cat({Selected(1, 2), {4, 6}}), 0, parameter},
        {"polling order, code 0", IOCTL_RW_SET_POLLING_ORDER, Cat({Selected(1, 1), {0}}), 0, parameter},
        {"Mifare emulation", IOCTL_RW_SET_MIFARE_EMULATION, {0, 9}, 0, ok, {}, Dword(u"EnableMifareEmulation", 0)},
        {"Mifare emulation, no input", IOCTL_RW_SET_MIFARE_EMULATION, {}, 0, parameter},
        {"option word 107F", IOCTL_RW_WRITE_SETTING_107F, Le32(0x10000), 0, ok, {}, Dword(u"107F", 0x10000)},
        {"option word 107E, 5 bytes", IOCTL_RW_WRITE_SETTING_107E, Pattern(5, 0), 0, size},
        {"setting 104F by id", IOCTL_RW_WRITE_SETTING, Cat({Le32(0x104F), Le32(7)}), 0, ok, {}, Dword(u"104F", 7)},
        {"setting by unknown id", IOCTL_RW_WRITE_SETTING, Cat({Le32(0x1234), Le32(7)}), 0, parameter},
        {"1150 group, nibble 2", IOCTL_RW_WRITE_SETTING_1150, Selected(2, 3), 0, ok, {}, Dword(u"1151", 3)},
        {"043", IOCTL_RW_WRITE_SETTING_043, Le32(0x32), 0, ok, {}, Dword(u"043", 0x32)},
        {"043 without multiplying", IOCTL_RW_WRITE_SETTING_043, Le32(0x100), 0, ok, {}, Dword(u"043", 0x100)},
        {"043 multiplying by 0 refused", IOCTL_RW_WRITE_SETTING_043, Le32(0x102), 0, parameter},
        {"a client code", IOCTL_RW_SET_EXCHANGE_TIMEOUT, Le32(100), 0, parameter},
        {"a code outside both tables", 0x222204, {}, 0, parameter},
    };
    machine::Registry& registry = machine::TheRegistry();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::u16string& name = c.written.name;
        if (!name.empty())
            registry.DeleteValue(ParametersKey(), name);
        const auto before = ValuesExcept(ParametersKey(), name);
        ExpectOutcome(app::Control(control, c.code, c.input, c.outputSize), c.status, c.output);
        EXPECT_EQ(ValuesExcept(ParametersKey(), name), before) << "no other value changes";
        if (name.empty())
            continue;
        const std::optional<machine::RegistryValue> value = registry.QueryValue(ParametersKey(), name);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, c.written.type);
        EXPECT_EQ(value->data, c.written.data);
    }
}

TEST_F(PrivateIoctlsTest, UnitNumberIsServedOnControlHandlesOnly)
{
    ASSERT_NE(Start(), nullptr);
    ExpectOutcome(app::Control(OpenControl(), IOCTL_RW_GET_UNIT_NUMBER, {}, 4), STATUS_SUCCESS, Le32(kUnit));
    // A client handle has no such code: admission refuses it and nothing is answered.
    ExpectOutcome(app::Control(OpenHostClient(), IOCTL_RW_GET_UNIT_NUMBER, {}, 4), STATUS_INVALID_PARAMETER);
}

TEST_F(PrivateIoctlsTest, Windows8SettingsExistFromWindows8On)
{
    struct System
    {
        const char* what;
        uint32_t major, minor;
        bool served;
    };
    for (const System system : {System{"Windows 7", 6, 1, false}, System{"Windows 10", 10, 0, true}})
    {
        SCOPED_TRACE(system.what);
        if (device_ != nullptr)
        {
            for (void* handle : handles_)
                EXPECT_TRUE(app::Close(handle));
            handles_.clear();
            EXPECT_TRUE(machine::pnp::RemoveDevice(device_).ok());
            device_ = nullptr;
        }
        ASSERT_NE(Start(system.major, system.minor), nullptr);
        machine::Registry& registry = machine::TheRegistry();
        ASSERT_TRUE(registry.SetDword(DeviceKey(), u"1134", 0x1234));
        registry.DeleteValue(ParametersKey(), u"1150");
        void* control = OpenControl();

        const NTSTATUS refused = STATUS_INVALID_PARAMETER;
        ExpectOutcome(app::Control(control, IOCTL_RW_READ_SETTING_1134, {}, 4),
                      system.served ? STATUS_SUCCESS : refused, Le32(0x1234));
        ExpectOutcome(app::Control(control, IOCTL_RW_WRITE_SETTING_1134, Le32(0x55), 0),
                      system.served ? STATUS_SUCCESS : refused);
        EXPECT_EQ(registry.GetDword(DeviceKey(), u"1134"), system.served ? 0x55u : 0x1234u);
        ExpectOutcome(app::Control(control, IOCTL_RW_WRITE_SETTING_1150, Cat({Le32(0x10000000), Le32(9)}), 0),
                      system.served ? STATUS_SUCCESS : refused);
        EXPECT_EQ(registry.GetDword(ParametersKey(), u"1150").has_value(), system.served);
        // Their size faults are parameter faults, not buffer-size faults.
        ExpectOutcome(app::Control(control, IOCTL_RW_READ_SETTING_1134, {}, 3), refused);
        ExpectOutcome(app::Control(control, IOCTL_RW_WRITE_SETTING_1134, Pattern(3, 0), 0), refused);
    }
}

TEST_F(PrivateIoctlsTest, ControlCodesOfTheLowerDriver)
{
    ASSERT_NE(Start(), nullptr);
    void* control = OpenControl();
    context_->identity.deviceFlags = 0;
    ExpectOutcome(app::Control(control, IOCTL_RW_GET_DEVICE_FLAGS, {}, 4), STATUS_SUCCESS, Le32(kDeviceFlags));
    EXPECT_EQ(context_->identity.deviceFlags, kDeviceFlags) << "the answer also replaces the device's flags";

    ExpectOutcome(app::Control(control, IOCTL_RW_GET_STATUS_WORD, {}, 2), STATUS_SUCCESS, Le16(kStatusWord));
    ExpectOutcome(app::Control(control, IOCTL_RW_GET_STATUS_WORD, {}, 4), STATUS_INVALID_BUFFER_SIZE);

    ExpectOutcome(app::Control(control, IOCTL_RW_SET_LOWER_VALUE, Le32(0xCAFE0001), 0), STATUS_SUCCESS);
    EXPECT_EQ(reader_->State().lastValue, 0xCAFE0001u);
    ExpectOutcome(app::Control(control, IOCTL_RW_SET_LOWER_VALUE, Pattern(3, 0), 0), STATUS_INVALID_BUFFER_SIZE);

    // The restart brings back the proximity interface that proximity mode offers.
    ASSERT_TRUE(ReadUCharNoFence(&context_->proximity.proximityMode));
    NFP_DisableInterface(context_);
    const unsigned restarts = reader_->State().interfaceRestarts;
    ExpectOutcome(app::Control(control, IOCTL_RW_RESTART_INTERFACES, {}, 0), STATUS_SUCCESS);
    EXPECT_EQ(reader_->State().interfaceRestarts, restarts + 1);
    EXPECT_TRUE(context_->proximity.interfaceRegistered);
    // The lower driver's status is the result.
    reader_->InjectFault(sim::UsbCall::Control(LOWER_IOCTL_RESTART_INTERFACES),
                         sim::UsbFault::Fail(STATUS_IO_DEVICE_ERROR));
    ExpectOutcome(app::Control(control, IOCTL_RW_RESTART_INTERFACES, {}, 0), STATUS_IO_DEVICE_ERROR);
}

TEST_F(PrivateIoctlsTest, ClientCodesCheckTheirBuffersAndAnswer)
{
    ASSERT_NE(Start(), nullptr);
    void* client = OpenHostClient();
    ASSERT_NE(client, nullptr);

    struct Case
    {
        const char* what;
        uint32_t code;
        Bytes input;
        uint32_t outputSize;
        NTSTATUS status;
        Bytes output = {};
    };
    const Bytes query20(20, 0);
    const Case cases[] = {
        {"driver version", IOCTL_RW_GET_VERSION, Le32(0), 4, STATUS_SUCCESS, Le32(DRV_DRIVER_VERSION)},
        {"lower version", IOCTL_RW_GET_VERSION, Le32(1), 4, STATUS_SUCCESS, Le32(kLowerVersion)},
        {"version selector 2", IOCTL_RW_GET_VERSION, Le32(2), 4, STATUS_INVALID_PARAMETER},
        {"version without input", IOCTL_RW_GET_VERSION, {}, 4, STATUS_INVALID_PARAMETER},
        {"version without output", IOCTL_RW_GET_VERSION, Le32(0), 0, STATUS_INVALID_PARAMETER},
        {"version, 5-byte selector", IOCTL_RW_GET_VERSION, Pattern(5, 0), 4, STATUS_INVALID_BUFFER_SIZE},
        {"device flags", IOCTL_RW_GET_DEVICE_FLAGS, {}, 4, STATUS_SUCCESS, Le32(kDeviceFlags)},
        {"device status", IOCTL_RW_GET_DEVICE_STATUS, {}, 4, STATUS_SUCCESS, Le32(kDeviceStatus)},
        {"device status, short output", IOCTL_RW_GET_DEVICE_STATUS, {}, 2, STATUS_INVALID_BUFFER_SIZE},
        {"open handles", IOCTL_RW_GET_OPEN_HANDLE_COUNT, {}, 4, STATUS_SUCCESS, Le32(1)},
        {"client state", IOCTL_RW_GET_CLIENT_STATE, {}, 4, STATUS_SUCCESS, Le32(1)},
        {"last error", IOCTL_RW_GET_LAST_ERROR, {}, 4, STATUS_SUCCESS, Le32(0)},
        {"exchange time-out, 5-byte output", IOCTL_RW_GET_EXCHANGE_TIMEOUT, {}, 5, STATUS_INVALID_BUFFER_SIZE},
        {"read time-out, 3-byte input", IOCTL_RW_SET_READ_TIMEOUT, Pattern(3, 1), 0, STATUS_INVALID_BUFFER_SIZE},
        {"option flag 2", IOCTL_RW_SET_OPTION_FLAG, Le32(2), 0, STATUS_INVALID_PARAMETER},
        {"option flag 1", IOCTL_RW_SET_OPTION_FLAG, Le32(1), 0, STATUS_SUCCESS},
        {"poll Type A, 271 bytes", IOCTL_RW_POLL_TYPE_A, {}, 271, STATUS_INVALID_BUFFER_SIZE},
        {"poll Type A, nothing there", IOCTL_RW_POLL_TYPE_A, {}, 272, STATUS_NO_MEDIA},
        {"poll Type B, 1-byte request", IOCTL_RW_POLL_TYPE_B, {0}, 270, STATUS_INVALID_PARAMETER},
        {"poll Type B, 3-byte request", IOCTL_RW_POLL_TYPE_B, {0, 0, 0}, 270, STATUS_INVALID_PARAMETER},
        {"poll Type B, 267 bytes", IOCTL_RW_POLL_TYPE_B, {0, 0}, 267, STATUS_INVALID_BUFFER_SIZE},
        {"poll Type B, nothing there", IOCTL_RW_POLL_TYPE_B, {}, 268, STATUS_NO_MEDIA},
        {"poll Picopass, 35 bytes", IOCTL_RW_POLL_PICOPASS, {}, 35, STATUS_INVALID_BUFFER_SIZE},
        {"poll Picopass, nothing there", IOCTL_RW_POLL_PICOPASS, {}, 36, STATUS_NO_MEDIA},
        {"poll Qantor, 5-byte request", IOCTL_RW_POLL_QANTOR, Pattern(5, 0), 20, STATUS_INVALID_PARAMETER},
        {"poll Qantor, 19 bytes", IOCTL_RW_POLL_QANTOR, Pattern(4, 0), 19, STATUS_INVALID_BUFFER_SIZE},
        {"poll Qantor, nothing there", IOCTL_RW_POLL_QANTOR, Pattern(4, 0), 20, STATUS_NO_MEDIA},
        {"RF field without input", IOCTL_RW_SET_RF_FIELD, {}, 0, STATUS_INVALID_PARAMETER},
        {"RF field, 2 bytes", IOCTL_RW_SET_RF_FIELD, {1, 0}, 0, STATUS_INVALID_BUFFER_SIZE},
        {"card exchange, 2-byte input", IOCTL_RW_CARD_EXCHANGE, {0, 10}, 16, STATUS_INVALID_PARAMETER},
        {"card exchange, 4-byte output", IOCTL_RW_CARD_EXCHANGE, {0, 10, 0, 0x26}, 4, STATUS_INVALID_BUFFER_SIZE},
        {"reader command without input", IOCTL_RW_READER_COMMAND, {}, 8, STATUS_INVALID_PARAMETER},
        {"chip reset, 1-byte time", IOCTL_RW_RESET_READER_CHIP, {1}, 0, STATUS_INVALID_BUFFER_SIZE},
        {"data area, 23-byte request", IOCTL_RW_READ_DATA_AREA, Pattern(23, 0), 8, STATUS_INVALID_PARAMETER},
        {"data area, output below the length", IOCTL_RW_READ_DATA_AREA, Cat({Bytes(16, 0), Le32(0), Le32(8)}), 7,
         STATUS_INVALID_BUFFER_SIZE},
        {"reader table, 115 bytes", IOCTL_RW_SET_READER_TABLE, Bytes(115, 0), 0, STATUS_INVALID_BUFFER_SIZE},
        {"reader table query, 19 bytes", IOCTL_RW_GET_READER_TABLE, Bytes(19, 0), 98, STATUS_INVALID_PARAMETER},
        {"reader table, 97-byte output", IOCTL_RW_GET_READER_TABLE, query20, 97, STATUS_INVALID_BUFFER_SIZE},
        {"target table, 66 bytes", IOCTL_RW_SET_TARGET_TABLE, Bytes(66, 0), 0, STATUS_INVALID_BUFFER_SIZE},
        {"target table query, 21 bytes", IOCTL_RW_GET_TARGET_TABLE, Bytes(21, 0), 49, STATUS_INVALID_PARAMETER},
        {"target table, 48-byte output", IOCTL_RW_GET_TARGET_TABLE, query20, 48, STATUS_INVALID_BUFFER_SIZE},
        {"escape without input", IOCTL_RW_ESCAPE, {}, 16, STATUS_INVALID_PARAMETER},
        {"escape", IOCTL_RW_ESCAPE, {0xC2, 0}, 16, STATUS_NOT_SUPPORTED},
        // Without the host session maintenance is refused before its buffers are looked at.
        {"maintenance without the session", IOCTL_RW_MAINTENANCE_COMMAND2, Bytes(132, 0), 4, STATUS_NOT_SUPPORTED},
        {"VOSK log read without output", IOCTL_RW_VOSK_READ_LOG, {}, 0, STATUS_INVALID_PARAMETER},
        {"VOSK log start, 3 bytes", IOCTL_RW_VOSK_START_LOG, Pattern(3, 0), 0, STATUS_INVALID_BUFFER_SIZE},
        {"smart-card access without input", IOCTL_RW_SET_SMARTCARD_ACCESS, {}, 1, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ExpectOutcome(app::Control(client, c.code, c.input, c.outputSize), c.status, c.output);
    }
}

TEST_F(PrivateIoctlsTest, LowerDriverAnswersMustBeWhole)
{
    ASSERT_NE(Start(), nullptr);
    void* client = OpenHostClient();
    struct Case
    {
        const char* what;
        uint32_t code;
        Bytes input;
        uint32_t lowerCode;
        sim::UsbFault fault;
        NTSTATUS status;
    };
    const Case cases[] = {
        {.what = "lower version cut short",
         .code = IOCTL_RW_GET_VERSION,
         .input = Le32(1),
         .lowerCode = LOWER_IOCTL_GET_VERSION,
         .fault = sim::UsbFault::Short(2),
         .status = STATUS_INVALID_PARAMETER},
        {.what = "lower version failing",
         .code = IOCTL_RW_GET_VERSION,
         .input = Le32(1),
         .lowerCode = LOWER_IOCTL_GET_VERSION,
         .fault = sim::UsbFault::Fail(STATUS_IO_DEVICE_ERROR),
         .status = STATUS_IO_DEVICE_ERROR},
        {.what = "device status cut short",
         .code = IOCTL_RW_GET_DEVICE_STATUS,
         .lowerCode = LOWER_IOCTL_GET_DEVICE_STATUS,
         .fault = sim::UsbFault::Short(3),
         .status = STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        reader_->InjectFault(sim::UsbCall::Control(c.lowerCode), c.fault);
        ExpectOutcome(app::Control(client, c.code, c.input, 4), c.status);
    }
}

TEST_F(PrivateIoctlsTest, PerHandleValuesAreSetReadAndCleared)
{
    ASSERT_NE(Start(), nullptr);
    void* client = OpenHostClient();
    struct Step
    {
        const char* what;
        uint32_t setCode;
        uint32_t value;
        uint32_t getCode;
        uint32_t expected;
    };
    const Step steps[] = {
        {"exchange time-out", IOCTL_RW_SET_EXCHANGE_TIMEOUT, 1234, IOCTL_RW_GET_EXCHANGE_TIMEOUT, 1234},
        {"exchange time-out 0 keeps it", IOCTL_RW_SET_EXCHANGE_TIMEOUT, 0, IOCTL_RW_GET_EXCHANGE_TIMEOUT, 1234},
        {"RF time-out", IOCTL_RW_SET_RF_TIMEOUT, 77, IOCTL_RW_GET_RF_TIMEOUT, 77},
        {"RF time-out 0 keeps it", IOCTL_RW_SET_RF_TIMEOUT, 0, IOCTL_RW_GET_RF_TIMEOUT, 77},
        {"read time-out", IOCTL_RW_SET_READ_TIMEOUT, 900, IOCTL_RW_GET_READ_TIMEOUT, 900},
        {"read time-out 0 is stored", IOCTL_RW_SET_READ_TIMEOUT, 0, IOCTL_RW_GET_READ_TIMEOUT, 0},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        ExpectOutcome(app::Control(client, step.setCode, Le32(step.value), 0), STATUS_SUCCESS);
        ExpectOutcome(app::Control(client, step.getCode, {}, 4), STATUS_SUCCESS, Le32(step.expected));
    }
    EXPECT_EQ(Client()->clientTimeout, 0u);

    // Values read once and then cleared.
    Client()->counter = 9;
    Client()->voskError = -104;
    for (uint32_t code : {IOCTL_RW_READ_CLEAR_COUNTER, IOCTL_RW_VOSK_GET_LAST_ERROR})
    {
        SCOPED_TRACE(code);
        const uint32_t first = code == IOCTL_RW_READ_CLEAR_COUNTER ? 9u : static_cast<uint32_t>(-104);
        ExpectOutcome(app::Control(client, code, {}, 4), STATUS_SUCCESS, Le32(first));
        ExpectOutcome(app::Control(client, code, {}, 4), STATUS_SUCCESS, Le32(0));
    }
}

TEST_F(PrivateIoctlsTest, ClientResetMakesAHostClientAndMayReleaseTheField)
{
    ASSERT_NE(Start(), nullptr);
    void* client = OpenClient();
    ASSERT_NE(client, nullptr);
    ExpectOutcome(app::Control(client, IOCTL_RW_GET_CLIENT_STATE, {}, 4), STATUS_SUCCESS, Le32(0));

    // From state 0 the client only becomes a host client; after a VOSK link its lower session ends too.
    const unsigned ends = reader_->State().sessionEnds;
    ExpectOutcome(app::Control(client, IOCTL_RW_RESET_CLIENT, {}, 0), STATUS_SUCCESS);
    ExpectOutcome(app::Control(client, IOCTL_RW_GET_CLIENT_STATE, {}, 4), STATUS_SUCCESS, Le32(1));
    EXPECT_EQ(reader_->State().sessionEnds, ends);
    Client()->state = 3; // the link has ended
    ExpectOutcome(app::Control(client, IOCTL_RW_RESET_CLIENT, {}, 0), STATUS_SUCCESS);
    ExpectOutcome(app::Control(client, IOCTL_RW_GET_CLIENT_STATE, {}, 4), STATUS_SUCCESS, Le32(1));
    EXPECT_EQ(reader_->State().sessionEnds, ends + 1);

    // Only a single byte 1 asks for the field to be released.
    struct Case
    {
        Bytes input;
        bool release;
    };
    for (const Case& c : {Case{{2}, false}, Case{{1, 1}, false}, Case{{1}, true}})
    {
        SCOPED_TRACE(testing::Message() << c.input.size() << " byte(s), first " << int(c.input[0]));
        Client()->state = 0;
        ExpectOutcome(app::Control(client, IOCTL_RW_RESET_CLIENT, c.input, 0), STATUS_SUCCESS);
        EXPECT_EQ(Client()->fieldReleaseMark != 0, c.release);
        EXPECT_EQ(ReadNoFence(&context_->worker.fieldReleaseState) != 0, c.release);
    }
}

TEST_F(PrivateIoctlsTest, CardRequestsKeepTheOtherSidesOffTheReader)
{
    ASSERT_NE(Start(), nullptr);
    void* client = OpenHostClient();
    std::shared_ptr<WatchingField> field = WatchField();
    field->Answer(sim::RfReply{{0x90, 0x00}, 8, 0, 0});

    struct Request
    {
        const char* what;
        uint32_t code;
        Bytes input;
        uint32_t outputSize;
        bool countsProximityWhenOff;
    };
    const Request requests[] = {
        {"RF field on", IOCTL_RW_SET_RF_FIELD, {1}, 0, false},
        {"card exchange", IOCTL_RW_CARD_EXCHANGE, {0, 10, 0, 0x30, 0x04}, 16, true},
    };
    struct Sides
    {
        const char* what;
        UCHAR smartcardMode;
        ULONG readerAccess;
        UCHAR proximityMode;
        UCHAR proximityOff;
    };
    const Sides sidesList[] = {
        {"smart-card side using the card", 1, 1, 0, 0},
        {"smart-card side shut out, proximity on", 1, 2, 1, 0},
        {"proximity switched off", 0, 1, 1, 1},
        {"neither side", 0, 1, 0, 0},
    };
    for (const Request& request : requests)
    {
        for (const Sides& sides : sidesList)
        {
            SCOPED_TRACE(testing::Message() << request.what << ", " << sides.what);
            WriteUCharNoFence(&context_->pcsc.smartcardMode, sides.smartcardMode);
            WriteULongNoFence(&context_->pcsc.readerAccess, sides.readerAccess);
            WriteUCharNoFence(&context_->proximity.proximityMode, sides.proximityMode);
            WriteUCharNoFence(&context_->proximity.proximityOff, sides.proximityOff);
            ExpectOutcome(app::Control(client, IOCTL_RW_SET_RF_FIELD, {0}, 0), STATUS_SUCCESS);
            field->TakeSeen();

            const bool smartcardUses = sides.smartcardMode && sides.readerAccess == 1;
            const bool proximityUses = sides.proximityMode && (request.countsProximityWhenOff || !sides.proximityOff);
            const bool taken = smartcardUses || proximityUses;
            const app::IoctlResult result = app::Control(client, request.code, request.input, request.outputSize);
            EXPECT_TRUE(result.ok) << "error " << result.error;
            const std::vector<WatchingField::Seen> seen = field->TakeSeen();
            EXPECT_FALSE(seen.empty()) << "the request reached the field";
            for (const WatchingField::Seen& s : seen)
            {
                EXPECT_EQ(s.readerAccess, taken ? 2u : sides.readerAccess) << "while the request ran";
                EXPECT_EQ(s.privateReaderTaken, taken ? 1 : 0) << "while the request ran";
            }
            EXPECT_EQ(ReadULongNoFence(&context_->pcsc.readerAccess), sides.readerAccess) << "afterwards";
            EXPECT_EQ(context_->proximity.privateReaderTaken, 0) << "afterwards";
        }
    }
}

// The card requests with the radio switched off or with a tag operation of the proximity side under way: refused
// before they touch the reader, and the smart-card side keeps its card. With the radio off, the self-tests that do
// not drive the field still run.
class PrivateIoctlsRefusalTest : public PrivateIoctlsTest
{
  protected:
    void SetRadioOff(ULONG value)
    {
        ASSERT_TRUE(machine::TheRegistry().SetDword(DeviceKey(), u"1134", value));
        WriteULongNoFence(&context_->proximity.radioOffSetting, value);
    }

    void ExpectRefusals(ULONG radioOff, UCHAR busy, NTSTATUS refusal)
    {
        ASSERT_NE(Start(), nullptr);
        void* client = OpenHostClient();
        // A request that has to wait for its turn gives up soon.
        ExpectOutcome(app::Control(client, IOCTL_RW_SET_READ_TIMEOUT, Le32(200), 0), STATUS_SUCCESS);
        std::shared_ptr<WatchingField> field = WatchField();
        field->Answer(sim::RfReply{{0x90, 0x00}, 8, 0, 0});
        reader_->Chip().SetDiagnoseAnswer(5, {0x11});

        struct Request
        {
            const char* what;
            uint32_t code;
            Bytes input;
            uint32_t outputSize;
            bool drivesField;
        };
        const Request requests[] = {
            {"RF field on", IOCTL_RW_SET_RF_FIELD, {1}, 0, true},
            {"card exchange", IOCTL_RW_CARD_EXCHANGE, {0, 10, 0, 0x30, 0x04}, 16, true},
            {"poll Type A", IOCTL_RW_POLL_TYPE_A, {}, 272, true},
            {"poll Qantor", IOCTL_RW_POLL_QANTOR, {}, 20, true},
            {"self-test 3", IOCTL_RW_READER_COMMAND, {3, 0, 0, 0, 0}, 8, true},
            {"self-test 4", IOCTL_RW_READER_COMMAND, {4}, 8, true},
            {"self-test 5", IOCTL_RW_READER_COMMAND, {5}, 8, false},
        };
        for (const Request& request : requests)
        {
            SCOPED_TRACE(request.what);
            WriteUCharNoFence(&context_->pcsc.smartcardMode, 1);
            WriteULongNoFence(&context_->pcsc.readerAccess, 1);
            // The device key too: the polling thread reads the setting again from it when it meets a tag.
            SetRadioOff(radioOff);
            WriteUCharNoFence(&context_->proximity.proximityBusy, busy);
            field->TakeSeen();
            const size_t exchanges = field->Frames().size();
            const app::IoctlResult result = app::Control(client, request.code, request.input, request.outputSize);
            SetRadioOff(0);
            WriteUCharNoFence(&context_->proximity.proximityBusy, 0);
            if (!busy && !request.drivesField)
            {
                ExpectOutcome(result, STATUS_SUCCESS, {0x11});
                continue;
            }
            ExpectOutcome(result, refusal);
            EXPECT_EQ(ReadULongNoFence(&context_->pcsc.readerAccess), 1u);
            EXPECT_EQ(context_->proximity.privateReaderTaken, 0);
            EXPECT_EQ(field->Frames().size(), exchanges) << "nothing reached the field";
            EXPECT_TRUE(field->TakeSeen().empty()) << "nothing reached the field";
        }
    }
};

TEST_F(PrivateIoctlsRefusalTest, CardRequestsWaitForTheProximitySidesTagOperation)
{
    ExpectRefusals(0, 1, STATUS_DEVICE_BUSY);
}

TEST_F(PrivateIoctlsRefusalTest, CardRequestsAreRefusedWhileTheRadioIsOff)
{
    ExpectRefusals(NFP_RADIO_OFF, 0, STATUS_INVALID_DEVICE_STATE);
}

// The Type B poll answers 270 bytes of the identity only for an extended ATQB and a buffer that holds them, the
// short 268-byte form (without the fourth protocol byte and its mark) otherwise; the Picopass poll 36 bytes.
TEST_F(PrivateIoctlsTest, PollsReturnTheIdentityOfTypeBAndPicopassCards)
{
    ASSERT_NE(Start(), nullptr);
    auto field = std::make_shared<sim::rf::CardField>();
    reader_->Chip().SetRfField(field);
    void* client = OpenHostClient();
    sim::rf::TypeBConfig config;
    config.pupi = {0x01, 0x02, 0x03, 0x04};
    config.sfgi = 1;
    config.higherLayer = [](std::span<const uint8_t>) { return Bytes{0xAB}; };
    field->Place(std::make_shared<sim::rf::TypeBCard>(config));
    const Bytes atqb = {0x50, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0x00, 0x81, 0x70};
    const struct
    {
        const char* name;
        Bytes request;
        uint32_t outputSize;
        Bytes head; // the answer's first bytes
        size_t length;
    } cases[] = {
        {"extended ATQB", {0x00, 0x10}, 270, Cat({{0xB4}, atqb, {0x10, 0x01, 0x02, 0x00, 0xAB}}), 270},
        {"extended ATQB, 268 bytes room", {0x00, 0x10}, 268, Cat({{0xB4}, atqb, {0x02, 0x00, 0xAB}}), 268},
        {"plain ATQB", {0x00, 0x00}, 270, Cat({{0xB4}, atqb, {0x02, 0x00, 0xAB}}), 268},
        {"the driver's own request", {}, 270, Cat({{0xB4}, atqb, {0x02, 0x00, 0xAB}}), 268},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const app::IoctlResult result = app::Control(client, IOCTL_RW_POLL_TYPE_B, c.request, c.outputSize);
        ASSERT_TRUE(result.ok) << "error " << result.error;
        ASSERT_EQ(result.output.size(), c.length);
        EXPECT_EQ(Bytes(result.output.begin(), result.output.begin() + c.head.size()), c.head);
    }

    field->RemoveAll();
    auto picopass = std::make_shared<sim::rf::PicopassCard>();
    field->Place(picopass);
    const app::IoctlResult result = app::Control(client, IOCTL_RW_POLL_PICOPASS, {}, 40);
    ASSERT_TRUE(result.ok) << "error " << result.error;
    ASSERT_EQ(result.output.size(), 36u);
    const sim::rf::Csn csn = picopass->CardSerial();
    const sim::rf::PicopassBlock configuration = picopass->Block(0, 0, 1);
    EXPECT_EQ(Bytes(result.output.begin() + 1, result.output.begin() + 9), Bytes(csn.begin(), csn.end()));
    EXPECT_EQ(result.output[19], 1) << "book 0's configuration read";
    EXPECT_EQ(Bytes(result.output.begin() + 20, result.output.begin() + 28),
              Bytes(configuration.begin(), configuration.end()));
    reader_->Chip().SetRfField(nullptr);
}

TEST_F(PrivateIoctlsTest, CardExchangeReportsTheChipsStatusAndTheAnswer)
{
    ASSERT_NE(Start(), nullptr);
    void* client = OpenHostClient();
    std::shared_ptr<WatchingField> field = WatchField();

    // 25 ms of time-out, then the frame.
    const Bytes input = {0xEE, 25, 0, 0x30, 0x04};
    field->Answer(sim::RfReply{{0x01, 0x02, 0x03}, 8, 0, 0});
    ExpectOutcome(app::Control(client, IOCTL_RW_CARD_EXCHANGE, input, 16), STATUS_SUCCESS,
                  Cat({Le32(0), {8}, {0x01, 0x02, 0x03}}));
    ASSERT_EQ(field->Frames().size(), 1u);
    EXPECT_EQ(field->Frames()[0], (Bytes{0x30, 0x04}));
    EXPECT_EQ(field->Timeouts()[0], 250u) << "the time-out in chip units";

    // A receive error is the caller's to judge: it comes back as the status word, with success.
    field->Answer(sim::RfReply{{0x55}, 4, 0x00000010, 0});
    ExpectOutcome(app::Control(client, IOCTL_RW_CARD_EXCHANGE, input, 16), STATUS_SUCCESS,
                  Cat({Le32(0x10), {4}, {0x55}}));

    // A silent card is a time-out.
    field->Answer(std::nullopt);
    ExpectOutcome(app::Control(client, IOCTL_RW_CARD_EXCHANGE, input, 16), STATUS_IO_TIMEOUT);
}

// The Qantor poll's answer is the identity from its subtype on: subtype, IDm, PMm and the request data the polling
// asked for (here the card's system code).
TEST_F(PrivateIoctlsTest, QantorPollAnswersTheCardsIdentity)
{
    ASSERT_NE(Start(), nullptr);
    void* client = OpenHostClient();
    auto field = std::make_shared<sim::rf::CardField>();
    reader_->Chip().SetRfField(field);
    auto card = std::make_shared<sim::rf::QantorCard>();
    card->SetPollSlot(0);
    field->Place(card);

    const sim::rf::Idm idm = card->SystemIdm();
    const sim::rf::Pmm& pmm = card->PmmValue();
    const Bytes request = {0xFF, 0xFF, 0x00, 0x01}; // any system, one slot, request code 1: the system code
    ExpectOutcome(app::Control(client, IOCTL_RW_POLL_QANTOR, request, 32), STATUS_SUCCESS,
                  Cat({{0xF0}, Bytes(idm.begin(), idm.end()), Bytes(pmm.begin(), pmm.end()), {0x02, 0x8A, 0x5C}}));
}

TEST_F(PrivateIoctlsTest, ChipRequestsReachTheChip)
{
    sim::ChipIdentity identity;
    for (size_t i = 0; i < identity.infoBlock.size(); ++i)
        identity.infoBlock[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_NE(Start(10, 0, identity), nullptr);
    void* client = OpenHostClient();
    sim::ReaderChip& chip = reader_->Chip();

    // Self-test answers come back as they are.
    chip.SetDiagnoseAnswer(5, {1, 2, 3});
    ExpectOutcome(app::Control(client, IOCTL_RW_READER_COMMAND, {5, 0xAA}, 8), STATUS_SUCCESS, {1, 2, 3});

    // The data area: the whole output comes back, zeros past the bytes read.
    chip.SetDataArea(100, Pattern(8, 1));
    ExpectOutcome(app::Control(client, IOCTL_RW_READ_DATA_AREA, Cat({Bytes(16, 0), Le32(100), Le32(8)}), 10),
                  STATUS_SUCCESS, Cat({Pattern(8, 1), {0, 0}}));

    // Information bytes, one per pair, once the host session is open.
    Client()->pass.sessionState = 2;
    ExpectOutcome(app::Control(client, IOCTL_RW_QUERY_READER_INFO, {0, 3, 0, 31, 0, 0}, 4), STATUS_SUCCESS,
                  {0xA3, 0xBF, 0xA0});
    ExpectOutcome(app::Control(client, IOCTL_RW_QUERY_READER_INFO, {0, 3, 0}, 4), STATUS_INVALID_PARAMETER);
    ExpectOutcome(app::Control(client, IOCTL_RW_QUERY_READER_INFO, {0, 3, 0, 4}, 1), STATUS_INVALID_BUFFER_SIZE);
    ExpectOutcome(app::Control(client, IOCTL_RW_QUERY_READER_INFO, {0, 32}, 1), STATUS_INVALID_PARAMETER);

    // The register tables of technology 0 go to the chip and are read back from it.
    CHIP_REGISTER_REQUEST table{};
    table.technology = 0;
    table.record.n = 1;
    table.record.first[0][0] = 0x12;
    table.record.first[0][1] = 0x34;
    table.record.first[0][2] = 0x56;
    table.record.m = 1;
    table.record.second[0][2] = 0x78;
    const Bytes tableBytes(reinterpret_cast<const uint8_t*>(&table),
                           reinterpret_cast<const uint8_t*>(&table) + sizeof table);
    ExpectOutcome(app::Control(client, IOCTL_RW_SET_READER_TABLE, tableBytes, 0), STATUS_SUCCESS);
    EXPECT_EQ(chip.RegisterRecord().first, (std::vector<sim::ChipRegisterEntry>{{0x12, 0x34, 0x56}}));
    ExpectOutcome(
        app::Control(client, IOCTL_RW_GET_READER_TABLE, Bytes(tableBytes.begin(), tableBytes.begin() + 20), 100),
        STATUS_SUCCESS, Bytes(tableBytes.begin() + 18, tableBytes.end()));

    CHIP_TARGET_REGISTER_REQUEST target{};
    target.record.n = 1;
    target.record.entries[0][0] = 0x9A;
    const Bytes targetBytes(reinterpret_cast<const uint8_t*>(&target),
                            reinterpret_cast<const uint8_t*>(&target) + sizeof target);
    ExpectOutcome(app::Control(client, IOCTL_RW_SET_TARGET_TABLE, targetBytes, 0), STATUS_SUCCESS);
    ExpectOutcome(
        app::Control(client, IOCTL_RW_GET_TARGET_TABLE, Bytes(targetBytes.begin(), targetBytes.begin() + 20), 49),
        STATUS_SUCCESS, Bytes(targetBytes.begin() + 18, targetBytes.end()));

    // The tables wait while the proximity side runs a tag operation.
    WriteUCharNoFence(&context_->proximity.proximityBusy, 1);
    ExpectOutcome(app::Control(client, IOCTL_RW_SET_READER_TABLE, tableBytes, 0), STATUS_DEVICE_BUSY);
    ExpectOutcome(app::Control(client, IOCTL_RW_READ_DATA_AREA, Cat({Bytes(16, 0), Le32(100), Le32(8)}), 8),
                  STATUS_DEVICE_BUSY);
    ExpectOutcome(app::Control(client, IOCTL_RW_ESCAPE, {0xC0, 0}, 16), STATUS_DEVICE_BUSY);
    WriteUCharNoFence(&context_->proximity.proximityBusy, 0);
}

TEST_F(PrivateIoctlsTest, ChipResetAndMaintenanceShutTheSmartcardSideOut)
{
    ASSERT_NE(Start(), nullptr);
    void* client = OpenHostClient();
    sim::ReaderChip& chip = reader_->Chip();

    struct Case
    {
        const char* what;
        Bytes input;
        uint16_t time;
    };
    const Case resets[] = {
        {"no input", {}, 3000},
        {"1 stands for 1,000", Le16(1), 1000},
        {"10,000", Le16(10000), 10000},
    };
    for (const Case& c : resets)
    {
        SCOPED_TRACE(c.what);
        WriteUCharNoFence(&context_->pcsc.smartcardMode, 1);
        WriteULongNoFence(&context_->pcsc.readerAccess, 1);
        chip.ClearRecord();
        ExpectOutcome(app::Control(client, IOCTL_RW_RESET_READER_CHIP, c.input, 0), STATUS_SUCCESS);
        const std::vector<sim::ReceivedCommand> sent = ChipCommands(CHIPCMD_RESET);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].parameters, Le16(c.time));
        EXPECT_EQ(ReadULongNoFence(&context_->pcsc.readerAccess), 2u) << "the reader is not given back";
    }
    WriteULongNoFence(&context_->pcsc.readerAccess, 1);
    WriteUCharNoFence(&context_->proximity.proximityBusy, 1);
    chip.ClearRecord();
    ExpectOutcome(app::Control(client, IOCTL_RW_RESET_READER_CHIP, {}, 0), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(ChipCommands(CHIPCMD_RESET).empty());
    EXPECT_EQ(ReadULongNoFence(&context_->pcsc.readerAccess), 1u);

    // Maintenance needs the host session and the reader's ownership, under either of its codes.
    const Bytes maintenance = Cat({Le16(0x0102), Le16(0x0304), Pattern(128, 0)});
    Client()->pass.sessionState = 2;
    ExpectOutcome(app::Control(client, IOCTL_RW_MAINTENANCE_COMMAND2, maintenance, 4), STATUS_DEVICE_BUSY);
    ExpectOutcome(app::Control(client, IOCTL_RW_LOCK_READER, {}, 0), STATUS_SUCCESS);
    ExpectOutcome(app::Control(client, IOCTL_RW_MAINTENANCE_COMMAND2, Bytes(131, 0), 4), STATUS_INVALID_PARAMETER);
    ExpectOutcome(app::Control(client, IOCTL_RW_MAINTENANCE_COMMAND2, Bytes(132, 0), 5), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ChipCommands(CHIPCMD_MAINTENANCE).empty());

    // Maintenance does not wait for the proximity side; its answer is the chip's status byte.
    chip.SetCommandStatus(CHIPCMD_MAINTENANCE, 0x05);
    ExpectOutcome(app::Control(client, IOCTL_RW_MAINTENANCE_COMMAND2, maintenance, 4), STATUS_SUCCESS, {0x05, 0, 0, 0});
    const std::vector<sim::ReceivedCommand> sent = ChipCommands(CHIPCMD_MAINTENANCE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].parameters, maintenance);
    EXPECT_EQ(ReadULongNoFence(&context_->pcsc.readerAccess), 2u);
    WriteUCharNoFence(&context_->proximity.proximityBusy, 0);
}

TEST_F(PrivateIoctlsTest, SmartcardAccessOnBothKindsOfHandle)
{
    ASSERT_NE(Start(), nullptr);
    struct Case
    {
        const char* what;
        UCHAR smartcardMode = 1;
        ULONG before = 1;
        Bytes input;
        uint32_t outputSize = 1;
        NTSTATUS status = STATUS_SUCCESS;
        Bytes output;
        ULONG after = 1;
    };
    const Case cases[] = {
        {.what = "smart-card mode off", .smartcardMode = 0, .input = {1}, .status = STATUS_INVALID_SYSTEM_SERVICE},
        {.what = "shut out", .input = {1}, .output = {0}, .after = 2},
        {.what = "shut out again", .before = 2, .input = {7}, .output = {1}, .after = 2},
        {.what = "let in, long output", .before = 2, .input = {0}, .outputSize = 4, .output = {1}},
        {.what = "let in, no output", .input = {0, 1}, .outputSize = 0},
    };
    void* handles[] = {OpenControl(), OpenClient()};
    for (void* handle : handles)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message()
                         << (handle == handles[0] ? "control handle, " : "client handle, ") << c.what);
            WriteUCharNoFence(&context_->pcsc.smartcardMode, c.smartcardMode);
            WriteULongNoFence(&context_->pcsc.readerAccess, c.before);
            ExpectOutcome(app::Control(handle, IOCTL_RW_SET_SMARTCARD_ACCESS, c.input, c.outputSize), c.status,
                          c.output);
            EXPECT_EQ(ReadULongNoFence(&context_->pcsc.readerAccess), c.after);
        }
    }
}

TEST_F(PrivateIoctlsTest, ReaderResetsOfTheOwner)
{
    ASSERT_NE(Start(), nullptr);
    void* client = OpenHostClient();
    ExpectOutcome(app::Control(client, IOCTL_RW_LOCK_READER, {}, 0), STATUS_SUCCESS);

    // Only the reader reset goes to the lower driver, whose status is then the result.
    struct Case
    {
        uint32_t code;
        unsigned lowerResets;
    };
    for (const Case c : {Case{IOCTL_RW_RESET_READER, 1}, Case{IOCTL_RW_RESET_SESSION, 0}})
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        const unsigned resets = reader_->State().resets;
        ExpectOutcome(app::Control(client, c.code, {}, 0), STATUS_SUCCESS);
        EXPECT_EQ(reader_->State().resets, resets + c.lowerResets);
    }
    reader_->InjectFault(sim::UsbCall::Control(LOWER_IOCTL_RESET), sim::UsbFault::Fail(STATUS_IO_DEVICE_ERROR));
    ExpectOutcome(app::Control(client, IOCTL_RW_RESET_READER, {}, 0), STATUS_IO_DEVICE_ERROR);
    ExpectOutcome(app::Control(client, IOCTL_RW_UNLOCK_READER, {}, 0), STATUS_SUCCESS);
}

} // namespace

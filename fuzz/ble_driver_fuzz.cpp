// File names and I/O controls of applications, into the Bluetooth LE reader driver through the driver host: any
// name opened with any share mode, and on an open file any of the driver's codes (and some it does not serve) with
// any input and any output size, and reads and writes of any size. No input may crash, overrun the output it was
// given, complete a request twice or not at all, or leave a file, a framework object, a handle or the reader's
// lock behind once its file is closed.
//
// Input layout (missing bytes read as zero):
//   byte 0      the name's length (modulo 8), then that many bytes, each one character of the name
//   then        the share mode (its low 2 bits)
//   then        operations until the input ends, at most kMostOperations: a kind byte, an output-size byte, an
//               input-length byte and that many input bytes
//               kind % 24 < 15: the driver's code of that row; 15 to 18: a code it does not serve; 19 and 20: a
//               read of the output size; 21 to 23: a write of the input bytes
#include "ble_stack.h"

#include "ble/umdf_driver.h"

#include "common/ioctl_codes.h"
#include "machine/io_manager.h"
#include "machine/registry.h"
#include "um/umdf_host.h"

#include "windows.h"

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

using blestack::Fail;
using fuzzstack::GuardedBuffer;
using fuzzstack::Input;

constexpr size_t kMostOperations = 12;
constexpr uint32_t kCodes[] = {
    IOCTL_RW_SET_EXCHANGE_TIMEOUT, IOCTL_RW_SET_RF_TIMEOUT,      IOCTL_RW_SET_READ_TIMEOUT,
    IOCTL_RW_GET_LAST_ERROR,       IOCTL_RW_LOCK_READER,         IOCTL_RW_UNLOCK_READER,
    IOCTL_RW_RESET_CLIENT,         IOCTL_RW_QUERY_READER_INFO,   IOCTL_RW_RESET_SESSION,
    IOCTL_RW_RESYNC,               IOCTL_RW_START_PNP_NOTIFY,    IOCTL_RW_STOP_PNP_NOTIFY,
    IOCTL_RW_SET_LINK_PARAMETERS,  IOCTL_RW_GET_LINK_PARAMETERS, IOCTL_RW_MAINTENANCE_COMMAND_BLE,
    IOCTL_RW_GET_EXCHANGE_TIMEOUT, IOCTL_RW_POLL_QANTOR,         0x00220003, // another transfer method
    0x12345678,
};
constexpr size_t kServed = 15;

struct Driver
{
    umdf::Device* device = nullptr;
    std::u16string path;
    size_t objects = 0;
};

Driver& TheDriver()
{
    static Driver driver;
    if (driver.device != nullptr)
        return driver;
    blestack::TheStack();
    constexpr char16_t kParameters[] =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\marlokble\\Parameters";
    machine::TheRegistry().CreateKey(kParameters);
    // Provisioned, so that the start-up's configuration commands run too.
    machine::TheRegistry().SetBinary(kParameters, u"ConfigAccessKeys", sim::kBleProvisionedAccessKeys);
    umdf::DeviceConfig config;
    config.serviceName = u"marlokble";
    config.instancePath = u"BTHENUM\\MARLOK_BLE_READERS\\0001";
    config.getClassObject = BleDriverGetClassObject;
    config.driverClass = CLSID_BleReaderDriver;
    machine::pnp::Report report;
    driver.device = umdf::AddDevice(config, &report);
    if (driver.device == nullptr)
        Fail("the driver's device was not added: " + report.Describe());
    for (const machine::io::InterfaceInfo& info : machine::io::Interfaces(&GUID_DEVINTERFACE_BLE_READER, true))
        driver.path = info.devicePath;
    if (driver.path.empty())
        Fail("the driver registered no interface");
    driver.objects = umdf::LiveObjectCount();
    // Before the stack's own shut-down (registered earlier, so run later): the driver host's threads end with it.
    std::atexit([] {
        umdf::SurpriseRemoveDevice(TheDriver().device);
        umdf::RemoveDevice(TheDriver().device);
    });
    return driver;
}

void Control(HANDLE file, const Input& input, size_t at, uint8_t kind, uint32_t outputSize, uint32_t inputLength)
{
    std::vector<uint8_t> in = input.Bytes(at, inputLength);
    GuardedBuffer out(outputSize);
    DWORD returned = 0;
    const uint32_t code = kCodes[kind % (sizeof kCodes / sizeof kCodes[0])];
    const BOOL ok = DeviceIoControl(file, code, in.empty() ? nullptr : in.data(), inputLength,
                                    outputSize == 0 ? nullptr : out.Data(), outputSize, &returned, nullptr);
    if (!ok && returned != 0)
        Fail("a failed I/O control returned bytes");
    if (ok && kind >= kServed)
        Fail("a code the driver does not serve succeeded");
    out.Check(returned);
}

void Transfer(HANDLE file, const Input& input, size_t at, bool read, uint32_t outputSize, uint32_t inputLength)
{
    DWORD transferred = 0;
    if (read)
    {
        GuardedBuffer buffer(outputSize);
        ReadFile(file, buffer.Data(), outputSize, &transferred, nullptr);
        buffer.Check(transferred);
        return;
    }
    std::vector<uint8_t> bytes = input.Bytes(at, inputLength);
    if (WriteFile(file, bytes.data(), inputLength, &transferred, nullptr) && transferred != 0)
        Fail("a write reported a byte count");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Driver& driver = TheDriver();
    const Input input(data, size);
    const size_t handles = blestack::HandleCount();
    size_t at = 0;
    const size_t nameLength = input.Byte(at++) % 8;
    std::u16string name;
    for (size_t i = 0; i < nameLength; ++i)
        name += char16_t(input.Byte(at++));
    const DWORD share = input.Byte(at++) & (FILE_SHARE_READ | FILE_SHARE_WRITE);
    // A name with a terminator in it ends there, as a Windows path does.
    const std::u16string path = driver.path + std::u16string(name.c_str());
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE)
    {
        for (size_t operation = 0; operation < kMostOperations && at < input.Size(); ++operation)
        {
            const uint8_t kind = input.Byte(at) % 24;
            const uint32_t outputSize = input.Byte(at + 1);
            const uint32_t inputLength = input.Byte(at + 2);
            at += 3;
            if (kind < 19)
                Control(file, input, at, kind, outputSize, inputLength);
            else
                Transfer(file, input, at, kind < 21, outputSize, inputLength);
            at += inputLength;
        }
        CloseHandle(file);
    }
    machine::io::WaitForDeferredCloses();
    if (umdf::RequestsInFlight(driver.device) != 0)
        Fail("a request of the input is still in flight");
    if (umdf::LiveObjectCount() != driver.objects)
        Fail("framework objects of the input are left: " + std::to_string(umdf::LiveObjectCount()) + " for " +
             std::to_string(driver.objects));
    if (machine::io::LiveFileObjectCount() != 0)
        Fail("a file object of the input is left");
    if (blestack::HandleCount() != handles)
        Fail("a handle of the input is left open");
    blestack::CheckReaderUnlocked();
    return 0;
}

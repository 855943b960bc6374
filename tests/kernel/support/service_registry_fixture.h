// The driver's registry readers without a device stack: a host machine whose registry holds the driver's service
// key with its Parameters key, given to the driver as at driver entry, and device contexts as device add makes them.
#pragma once

#include "host_test.h"

#include "core/config.h"
#include "core/device_context.h"

#include "machine/registry.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::u16string_view kService =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\marlokusb";
inline const std::u16string kParameters = std::u16string(kService) + u"\\Parameters";

// Device flags of the two kinds of reader, which read the first and the second name of each value pair.
inline constexpr ULONG kFirstKind = 0xC000;
inline constexpr ULONG kSecondKind = 0x8000;

class ServiceRegistryTest : public HostTest
{
  protected:
    void SetUp() override
    {
        UNICODE_STRING path;
        path.Buffer = const_cast<PWSTR>(kService.data());
        path.Length = USHORT(kService.size() * sizeof(WCHAR));
        path.MaximumLength = path.Length;
        DRV_SetServiceRegistryPath(&path);
        machine::TheRegistry().DeleteKeyTree(kParameters);
        ASSERT_TRUE(machine::TheRegistry().CreateKey(kParameters));
    }

    // Zero-filled, as device add creates it.
    static std::unique_ptr<DEVICE_CONTEXT> NewDevice(ULONG deviceFlags = kSecondKind)
    {
        auto device = std::make_unique<DEVICE_CONTEXT>();
        std::memset(device.get(), 0, sizeof *device);
        device->identity.deviceFlags = deviceFlags;
        return device;
    }

    // A DWORD under Parameters, or none.
    static void Set(std::u16string_view name, std::optional<uint32_t> value)
    {
        if (value)
            ASSERT_TRUE(machine::TheRegistry().SetDword(kParameters, name, *value));
        else
            machine::TheRegistry().DeleteValue(kParameters, name);
    }
};

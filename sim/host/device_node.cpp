#include "sim/host/device_node.h"

#include "machine/pnp.h"
#include "machine/registry.h"

#include <cstring>

namespace sim
{

void MarkDeviceNode(std::u16string_view instancePath, const char16_t* valueName, uint64_t modelId)
{
    const std::u16string key = machine::pnp::HardwareKeyPath(instancePath);
    machine::Registry& registry = machine::TheRegistry();
    registry.CreateKey(key);
    registry.SetQword(key, valueName, modelId);
}

std::optional<uint64_t> DeviceNodeModel(PDEVICE_OBJECT physicalDevice, const char16_t* valueName)
{
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key)))
        return std::nullopt;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(valueName));
    union {
        KEY_VALUE_PARTIAL_INFORMATION information;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(uint64_t)];
    } value{};
    ULONG length = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &value, sizeof value, &length);
    ZwClose(key);
    if (!NT_SUCCESS(status) || value.information.Type != REG_QWORD || value.information.DataLength != sizeof(uint64_t))
        return std::nullopt;
    uint64_t id = 0;
    std::memcpy(&id, value.information.Data, sizeof id);
    return id;
}

} // namespace sim

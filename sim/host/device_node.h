// How a simulated device model finds its device node: before the PnP manager creates the node, the model leaves
// its number in the node's hardware key; the model's AddDevice reads it back from the physical device.
#pragma once

#include "wdm.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace sim
{

void MarkDeviceNode(std::u16string_view instancePath, const char16_t* valueName, uint64_t modelId);
// The number MarkDeviceNode left, or nullopt when the node has none.
std::optional<uint64_t> DeviceNodeModel(PDEVICE_OBJECT physicalDevice, const char16_t* valueName);

} // namespace sim

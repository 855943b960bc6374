#include "installer/devices.h"

#include "installer/card_types.h"
#include "installer/module_text.h"
#include "installer/reader_enum.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace marlokinst
{

namespace
{

constexpr uint8_t kBitRateCodes = 4;
constexpr uint32_t kBitRates[kBitRateCodes] = {106, 212, 424, 848};
constexpr size_t kBitRateTextBytes = 512;
constexpr size_t kHexByteBytes = 32;

// brelvex and brelwix models by the low byte of the device type word.
struct ByteModel
{
    uint32_t kind;
    uint8_t lowByte;
    UINT text;
};
constexpr ByteModel kByteModels[] = {
    {DRIVER_KIND_BRELVEX, 1, IDS_MODEL_KV_T101}, {DRIVER_KIND_BRELVEX, 2, IDS_MODEL_KV_T101},
    {DRIVER_KIND_BRELVEX, 3, IDS_MODEL_KV_T102}, {DRIVER_KIND_BRELVEX, 4, IDS_MODEL_KV_T103},
    {DRIVER_KIND_BRELVEX, 5, IDS_MODEL_QMV},     {DRIVER_KIND_BRELWIX, 1, IDS_MODEL_KV_T109},
};

// brelhon models by the low 16 bits of the word: the model bits 4 to 6, bit 14, and the low nibble.
constexpr int kAnyBit14 = -1;
struct BrelhonModel
{
    uint8_t modelBits;
    int bit14; // 0, 1, or kAnyBit14
    uint8_t lowNibble;
    UINT text;
};
constexpr BrelhonModel kBrelhonModels[] = {
    {1, 1, 1, IDS_MODEL_KV_T104_P},        {1, 1, 2, IDS_MODEL_KV_T104_S}, {3, 0, 1, IDS_MODEL_KV_T105},
    {3, 0, 2, IDS_MODEL_KV_T106},          {3, 0, 3, IDS_MODEL_KV_T107},   {3, 0, 4, IDS_MODEL_KV_T108},
    {4, kAnyBit14, 1, IDS_MODEL_KV_T105_UC},
};

UINT BrelhonModelId(uint32_t word)
{
    const uint8_t modelBits = uint8_t((word >> 4) & 0x7);
    const int bit14 = (word & 0x4000) != 0 ? 1 : 0;
    const uint8_t lowNibble = uint8_t(word & 0xF);
    for (const BrelhonModel& model : kBrelhonModels)
        if (model.modelBits == modelBits && (model.bit14 == kAnyBit14 || model.bit14 == bit14) &&
            model.lowNibble == lowNibble)
            return model.text;
    return IDS_MODEL_UNKNOWN;
}

template <size_t N> std::string RowName(const char (&name)[N])
{
    return std::string(name, strnlen(name, N));
}

std::unique_ptr<DeviceInfo> NewDevice(const DriverRecord& driver, const ReaderRecord& record)
{
    auto device = std::make_unique<DeviceInfo>();
    device->Init(driver, record);
    return device;
}

} // namespace

// ---- Capabilities ----

std::string DeviceCapability::GetDataHex() const
{
    std::string text;
    for (uint8_t byte : data_)
    {
        char digits[kHexByteBytes];
        std::snprintf(digits, sizeof digits, "%x", unsigned(byte));
        text += digits;
    }
    return text;
}

void DeviceCapability::SetData(const uint8_t* bytes, size_t length)
{
    data_.assign(bytes, bytes + (bytes != nullptr ? length : 0));
}

void DeviceCapability::SetCardType(uint32_t code)
{
    cardType_ = code;
}

std::vector<uint32_t> UsbReaderCapability::GetBitRates() const
{
    std::vector<uint32_t> rates;
    for (uint8_t code : {pcdToPicc_, piccToPcd_})
        if (code >= 1 && code <= kBitRateCodes)
            rates.push_back(kBitRates[code - 1]);
    return rates;
}

std::string UsbReaderCapability::GetBitRateText() const
{
    const std::vector<uint32_t> rates = GetBitRates();
    char text[kBitRateTextBytes];
    std::snprintf(text, sizeof text, "PCD->PICC : %d, PICC->PCD : %d", rates.size() > 0 ? int(rates[0]) : 0,
                  rates.size() > 1 ? int(rates[1]) : 0);
    return text;
}

std::string UsbReaderCapability::GetCardCategoryName() const
{
    CardTypeRow type;
    CardCategoryRow category;
    if (!marlokinst::GetCardTypeName(cardType_, &type, &category))
        return std::string();
    return RowName(category.name);
}

std::string UsbReaderCapability::GetCardTypeName() const
{
    CardTypeRow type;
    CardCategoryRow category;
    if (!marlokinst::GetCardTypeName(cardType_, &type, &category))
        return std::string();
    return RowName(type.name);
}

void UsbReaderCapability::SetBitRates(uint8_t pcdToPicc, uint8_t piccToPcd)
{
    pcdToPicc_ = pcdToPicc;
    piccToPcd_ = piccToPcd;
}

// ---- DeviceInfo ----

UINT ModelNameId(uint32_t driverKind, uint32_t deviceType)
{
    if (driverKind == DRIVER_KIND_BRELHON)
        return BrelhonModelId(deviceType & 0xFFFF);
    for (const ByteModel& model : kByteModels)
        if (model.kind == driverKind && model.lowByte == uint8_t(deviceType))
            return model.text;
    return IDS_MODEL_UNKNOWN;
}

void DeviceInfo::Init(const DriverRecord& driver, const ReaderRecord& reader)
{
    driver_ = driver;
    reader_ = reader;
    if (reader.kind == DRIVER_KIND_MARLOKUSB)
        capability_ = std::make_unique<UsbReaderCapability>();
    name_ = RowName(reader.productName);
    if (name_.empty())
        name_ = LoadModuleText(ModelNameId(reader.kind, reader.deviceType));
}

// ---- Devices ----

uint32_t Devices::DetectDrivers()
{
    drivers_.clear();
    DriverRecord records[DRIVER_KIND_COUNT] = {};
    uint32_t count = DRIVER_KIND_COUNT;
    const uint32_t result = DetectDriverFiles(&count, records);
    if (result != QANTORDRVLIB_ERR_SUCCESS)
        return result;
    for (uint32_t i = 0; i < count; ++i)
        drivers_.emplace(records[i].kind, records[i]); // a later record of the same kind is ignored
    return QANTORDRVLIB_ERR_SUCCESS;
}

uint32_t Devices::DetectDevices()
{
    for (uint32_t type : {DEVICE_TYPE_INTERNAL, DEVICE_TYPE_EXTERNAL, DEVICE_TYPE_PC_CARD, DEVICE_TYPE_PERIPHERAL})
        ListOf(type)->clear();
    const LANGID language = GetSystemDefaultLangID();
    uint32_t count = 0;
    uint32_t result = EnumerateReaders(language, &count, nullptr);
    if (result != QANTORDRVLIB_ERR_SUCCESS)
        return result;
    // No reader counted: there is nothing to fill (and an empty array must not turn the second pass into a count).
    if (count == 0)
        return QANTORDRVLIB_ERR_SUCCESS;
    if (!ArrayBytes(count, sizeof(ReaderRecord)))
        return QANTORDRVLIB_ERR_NO_MEMORY;
    std::vector<ReaderRecord> records;
    try
    {
        records.resize(count); // zeroed
    }
    catch (const std::bad_alloc&)
    {
        return QANTORDRVLIB_ERR_NO_MEMORY;
    }
    result = EnumerateReaders(language, &count, records.data());
    if (result != QANTORDRVLIB_ERR_SUCCESS)
        return result;
    for (uint32_t i = 0; i < count && i < records.size(); ++i)
    {
        const uint32_t kind = records[i].kind; // a copy: the record's fields are packed, unaligned
        const auto driver = drivers_.find(kind);
        DeviceList* list = ListOf(records[i].deviceType & DEVICE_TYPE_MASK);
        if (driver != drivers_.end() && list != nullptr)
            list->push_back(NewDevice(driver->second, records[i]));
    }
    return QANTORDRVLIB_ERR_SUCCESS;
}

size_t Devices::GetDeviceCount(uint32_t deviceType) const
{
    const DeviceList* list = ListOf(deviceType);
    return list != nullptr ? list->size() : 0;
}

DeviceInfo* Devices::GetDevice(uint32_t deviceType, size_t index) const
{
    const DeviceList* list = ListOf(deviceType);
    if (list == nullptr || index >= list->size())
        return nullptr;
    return (*list)[index].get();
}

const Devices::DeviceList* Devices::ListOf(uint32_t deviceType) const
{
    return const_cast<Devices*>(this)->ListOf(deviceType);
}

Devices::DeviceList* Devices::ListOf(uint32_t deviceType)
{
    switch (deviceType)
    {
        case DEVICE_TYPE_EXTERNAL: return &external_;
        case DEVICE_TYPE_INTERNAL: return &internal_;
        case DEVICE_TYPE_PC_CARD: return &pcCard_;
        case DEVICE_TYPE_PERIPHERAL: return &peripheral_;
        default: return nullptr;
    }
}

} // namespace marlokinst

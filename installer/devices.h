// The reader-detection objects: `Devices` runs the flat core (reader_enum.h), keeps the driver record of each kind
// found and turns every reader record into a `DeviceInfo`, listed by device type. A `DeviceInfo` names its reader
// by the product name its driver reported or, for readers that report none, by a model name of the string table;
// readers of the USB reader driver carry a capability object describing card types and bit rates.
//
// Single-threaded: the co-installer's steps use one `Devices` at a time on one thread.
#pragma once

#include "installer/reader_records.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace marlokinst
{

// What a reader can do with cards. The co-installer creates and destroys these but calls none of the operations;
// they complete the library's interface.
class DeviceCapability
{
  public:
    virtual ~DeviceCapability() = default;
    virtual std::vector<uint32_t> GetBitRates() const = 0;
    virtual std::string GetBitRateText() const = 0;
    virtual std::string GetCardCategoryName() const = 0;
    virtual std::string GetCardTypeName() const = 0;
    // Every data byte as "%x", joined without a separator.
    virtual std::string GetDataHex() const;
    virtual void SetData(const uint8_t* bytes, size_t length);
    virtual void SetCardType(uint32_t code);
    virtual void SetBitRates(uint8_t pcdToPicc, uint8_t piccToPcd) = 0;

  protected:
    uint32_t cardType_ = 255; // none
    std::vector<uint8_t> data_;
    uint8_t pcdToPicc_ = 0;
    uint8_t piccToPcd_ = 0;
};

class UsbReaderCapability : public DeviceCapability
{
  public:
    // The rates of the two codes in order (1: 106, 2: 212, 3: 424, 4: 848 kbit/s); another code adds nothing.
    std::vector<uint32_t> GetBitRates() const override;
    // "PCD->PICC : %d, PICC->PCD : %d" with the first two entries of GetBitRates, 0 for one that is missing.
    std::string GetBitRateText() const override;
    std::string GetCardCategoryName() const override;
    std::string GetCardTypeName() const override;
    void SetBitRates(uint8_t pcdToPicc, uint8_t piccToPcd) override;
};

class DeviceInfo
{
  public:
    virtual ~DeviceInfo() = default;
    void Init(const DriverRecord& driver, const ReaderRecord& reader);
    const std::string& GetDeviceName() const { return name_; }
    const DriverRecord& Driver() const { return driver_; }
    const ReaderRecord& Reader() const { return reader_; }
    // A UsbReaderCapability for the USB reader driver's readers; null otherwise.
    DeviceCapability* Capability() const { return capability_.get(); }

  private:
    // A copy, not a reference into the map of `Devices`: the map is emptied by every DetectDrivers.
    DriverRecord driver_{};
    ReaderRecord reader_{};
    std::string name_;
    std::unique_ptr<DeviceCapability> capability_;
};

// The model name's string-table identifier for a reader that reported no product name.
UINT ModelNameId(uint32_t driverKind, uint32_t deviceType);

class Devices
{
  public:
    // Empties the driver map and fills it with the first record of each kind that DetectDriverFiles found; its
    // failure is returned, with the map left empty.
    uint32_t DetectDrivers();
    // Empties the four lists and fills them from EnumerateReaders (counting, then filling). A reader whose driver
    // file was not found, or of no known device type, gets no object.
    uint32_t DetectDevices();
    size_t GetDeviceCount(uint32_t deviceType) const;
    // Null when the index is not below the list's size or the type is none of the four.
    DeviceInfo* GetDevice(uint32_t deviceType, size_t index) const;

  private:
    using DeviceList = std::vector<std::unique_ptr<DeviceInfo>>;
    const DeviceList* ListOf(uint32_t deviceType) const;
    DeviceList* ListOf(uint32_t deviceType);

    std::map<uint32_t, DriverRecord> drivers_;
    DeviceList internal_;
    DeviceList external_;
    DeviceList pcCard_;
    DeviceList peripheral_;
};

} // namespace marlokinst

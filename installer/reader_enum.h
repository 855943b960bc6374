// The reader-detection library's flat core: which of the maker's reader drivers are installed (the version
// resources of their files) and which readers are attached (every present interface of the maker's reader
// classes, opened with the file name that selects its driver's control channel and asked through the driver's
// private I/O controls). No knowledge of the hardware: only what the drivers answer.
//
// Runs on the caller's thread; shows nothing and throws nothing; every handle, key and list it opens is closed
// before it returns. A failure of one reader only leaves that reader out.
#pragma once

#include "installer/reader_records.h"

#include <optional>
#include <string>

namespace marlokinst
{

// The records of the driver files found, in the order brelvex, brelhon, marlokusb, brelwix. *count: in, the room
// in `records` (at least 3, else QANTORDRVLIB_ERR_INVALID_ARGUMENT; no more are written); out, the records
// written. A system other than Windows NT 5, 6 or 10: *count = 0 and QANTORDRVLIB_ERR_SYSTEM.
uint32_t DetectDriverFiles(uint32_t* count, DriverRecord* records);

// The attached readers, enumerated by kind in the order marlokusb, brelhon, brelvex, brelwix. Without records
// (counting): *count receives how many readers answered. With records (filling): *count gives their room, which
// must be zeroed, and receives the records written. language: the identifier sent with the product-name query.
// QANTORDRVLIB_ERR_SUCCESS when a reader was found or the enumeration ran to its end without one, else
// QANTORDRVLIB_ERR_SYSTEM.
uint32_t EnumerateReaders(LANGID language, uint32_t* count, ReaderRecord* records);

// The packed version of the driver installed for an interface, through the registry that setup filled:
// DeviceClasses (the interface's device instance), Enum (its driver key), Class (its DriverVersion).
// interfaceClass: the device path's part from its last '{'. 0, or -1 when a key or value is missing or of another
// type.
int32_t GetInterfaceDriverVersion(const std::string& devicePath, const std::string& interfaceClass,
                                  uint32_t* version);

// "a.b.c.d" as ((a × 256 + b) × 256 + c) × 256 + d with b, c and d taken to 8 bits, in 32 bits: 1.0.5.0 is
// 0x01000500. 0 unless four numbers are read (each as scanf's %d reads it: blanks, a sign, digits).
uint32_t PackVersion(const char* text);

// Whether the port software's "Kind" asks for its flag: a 4-byte value with bit 0 or bit 2 set.
bool GetPortSoftwareKind();

// count × elementSize, or nullopt when the product does not fit a size.
std::optional<size_t> ArrayBytes(size_t count, size_t elementSize);

} // namespace marlokinst

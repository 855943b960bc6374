// NDEF records as tags, peers and proximity applications of the outside world write them: URI, Text, MIME and any
// other records, joined into a message with its begin and end flags. Written from the NFC Forum record formats,
// apart from the driver's own NDEF code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::ndef
{

using Bytes = std::vector<uint8_t>;

// Type name formats.
enum class Tnf : uint8_t
{
    Empty = 0,
    WellKnown = 1,
    Media = 2,
    AbsoluteUri = 3,
    External = 4,
    Unknown = 5,
};

struct Record
{
    Tnf tnf = Tnf::Empty;
    std::string type;
    Bytes payload;
    Bytes id;
};

// A URI record: the longest standard prefix replaced by its identifier code.
Record UriRecord(std::string_view uri);
// A Text record in UTF-8 with its language code.
Record TextRecord(std::string_view language, std::string_view text);
Record MimeRecord(std::string_view type, Bytes payload);

// The records as one message: MB on the first, ME on the last, the short form below 256 payload bytes.
Bytes Message(const std::vector<Record>& records);

// A message as a Type 1 or Type 2 tag keeps it: the NDEF message TLV (the three-byte length from 255 bytes on) and
// the terminator TLV.
Bytes MessageTlv(const Bytes& message);
// The value of the first NDEF message TLV of a Type 1 or Type 2 data area, NULL and other TLVs skipped; empty when
// there is none or the area ends first.
Bytes MessageOfTlvs(std::span<const uint8_t> area);

} // namespace sim::ndef

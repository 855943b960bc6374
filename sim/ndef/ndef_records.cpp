#include "sim/ndef/ndef_records.h"

namespace sim::ndef
{
namespace
{

// The URI identifier codes of the URI record type, by code.
constexpr std::string_view kPrefixes[] = {
    "",           "http://www.",  "https://www.", "http://",      "https://",    "tel:",
    "mailto:",    "ftp://anonymous:anonymous@",   "ftp://ftp.",   "ftps://",     "sftp://",
    "smb://",     "nfs://",       "ftp://",       "dav://",       "news:",       "telnet://",
    "imap:",      "rtsp://",      "urn:",         "pop:",         "sip:",        "sips:",
    "tftp:",      "btspp://",     "btl2cap://",   "btgoep://",    "tcpobex://",  "irdaobex://",
    "file://",    "urn:epc:id:",  "urn:epc:tag:", "urn:epc:pat:", "urn:epc:raw:", "urn:epc:",
    "urn:nfc:",
};

constexpr uint8_t kMb = 0x80, kMe = 0x40, kSr = 0x10, kIl = 0x08;
constexpr uint8_t kTlvNull = 0x00, kTlvMessage = 0x03, kTlvTerminator = 0xFE, kTlvLongLength = 0xFF;

} // namespace

Record UriRecord(std::string_view uri)
{
    size_t best = 0;
    for (size_t code = 1; code < std::size(kPrefixes); ++code)
        if (uri.starts_with(kPrefixes[code]) && kPrefixes[code].size() > kPrefixes[best].size())
            best = code;
    Record record{Tnf::WellKnown, "U", {static_cast<uint8_t>(best)}, {}};
    const std::string_view rest = uri.substr(kPrefixes[best].size());
    record.payload.insert(record.payload.end(), rest.begin(), rest.end());
    return record;
}

Record TextRecord(std::string_view language, std::string_view text)
{
    Record record{Tnf::WellKnown, "T", {static_cast<uint8_t>(language.size() & 0x3F)}, {}};
    record.payload.insert(record.payload.end(), language.begin(), language.end());
    record.payload.insert(record.payload.end(), text.begin(), text.end());
    return record;
}

Record MimeRecord(std::string_view type, Bytes payload)
{
    return Record{Tnf::Media, std::string(type), std::move(payload), {}};
}

Bytes Message(const std::vector<Record>& records)
{
    Bytes message;
    for (size_t i = 0; i < records.size(); ++i)
    {
        const Record& record = records[i];
        const bool shortRecord = record.payload.size() < 256;
        uint8_t flags = static_cast<uint8_t>(record.tnf);
        flags |= i == 0 ? kMb : 0;
        flags |= i + 1 == records.size() ? kMe : 0;
        flags |= shortRecord ? kSr : 0;
        flags |= record.id.empty() ? 0 : kIl;
        message.push_back(flags);
        message.push_back(static_cast<uint8_t>(record.type.size()));
        if (shortRecord)
            message.push_back(static_cast<uint8_t>(record.payload.size()));
        else
            for (int shift = 24; shift >= 0; shift -= 8)
                message.push_back(static_cast<uint8_t>(record.payload.size() >> shift));
        if (!record.id.empty())
            message.push_back(static_cast<uint8_t>(record.id.size()));
        message.insert(message.end(), record.type.begin(), record.type.end());
        message.insert(message.end(), record.id.begin(), record.id.end());
        message.insert(message.end(), record.payload.begin(), record.payload.end());
    }
    return message;
}

Bytes MessageTlv(const Bytes& message)
{
    Bytes tlv = {kTlvMessage};
    if (message.size() < kTlvLongLength)
        tlv.push_back(static_cast<uint8_t>(message.size()));
    else
    {
        tlv.push_back(kTlvLongLength);
        tlv.push_back(static_cast<uint8_t>(message.size() >> 8));
        tlv.push_back(static_cast<uint8_t>(message.size()));
    }
    tlv.insert(tlv.end(), message.begin(), message.end());
    tlv.push_back(kTlvTerminator);
    return tlv;
}

Bytes MessageOfTlvs(std::span<const uint8_t> area)
{
    size_t at = 0;
    while (at < area.size() && area[at] != kTlvTerminator)
    {
        const uint8_t type = area[at++];
        if (type == kTlvNull)
            continue;
        if (at >= area.size())
            break;
        size_t length = area[at++];
        if (length == kTlvLongLength)
        {
            if (at + 2 > area.size())
                break;
            length = size_t{area[at]} << 8 | area[at + 1];
            at += 2;
        }
        if (at + length > area.size())
            break;
        if (type == kTlvMessage)
            return Bytes(area.begin() + static_cast<ptrdiff_t>(at), area.begin() + static_cast<ptrdiff_t>(at + length));
        at += length;
    }
    return {};
}

} // namespace sim::ndef

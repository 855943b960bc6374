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

} // namespace sim::ndef

// NDEF records as bytes: the header reader, the check of an application's message, and URI payloads.
#include "proximity/ndef.h"

namespace
{

// The URI identifier codes, in code order. Every prefix is ASCII, so one 8-bit table serves the UTF-16 text of
// publications and the decoded text of received records alike.
const CHAR* const kUriPrefixes[NDEF_URI_CODES] = {
    "",
    "http://www.",
    "https://www.",
    "http://",
    "https://",
    "tel:",
    "mailto:",
    "ftp://anonymous:anonymous@",
    "ftp://ftp.",
    "ftps://",
    "sftp://",
    "smb://",
    "nfs://",
    "ftp://",
    "dav://",
    "news:",
    "telnet://",
    "imap:",
    "rtsp://",
    "urn:",
    "pop:",
    "sip:",
    "sips:",
    "tftp:",
    "btspp://",
    "btl2cap://",
    "btgoep://",
    "tcpobex://",
    "irdaobex://",
    "file://",
    "urn:epc:id:",
    "urn:epc:tag:",
    "urn:epc:pat:",
    "urn:epc:raw:",
    "urn:epc:",
    "urn:nfc:",
};


// A Smart Poster's records each need a payload of their own.
NTSTATUS CheckSmartPoster(const NDEF_RECORD& poster)
{
    ULONG64 offset = 0;
    while (offset < poster.payloadLength)
    {
        NDEF_RECORD nested;
        const NTSTATUS status =
            NDEF_ParseRecord(poster.payload + offset, static_cast<SIZE_T>(poster.payloadLength - offset), &nested);
        if (!NT_SUCCESS(status))
            return status;
        if (nested.payloadLength == 0)
            return STATUS_NOT_SUPPORTED;
        offset += nested.length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckRecord(PDEVICE_CONTEXT device, const NDEF_RECORD& record, bool first)
{
    switch (record.tnf)
    {
        case NDEF_TNF_WELL_KNOWN:
            if (NDEF_IsRecordType(record, "Sp"))
                return CheckSmartPoster(record);
            if (NDEF_IsRecordType(record, "T") && record.payloadLength != 0 && (record.payload[0] & NDEF_TEXT_RFU) != 0)
                return STATUS_DATA_ERROR;
            return STATUS_SUCCESS;
        case NDEF_TNF_MEDIA:
        case NDEF_TNF_ABSOLUTE:
        case NDEF_TNF_UNKNOWN: return STATUS_SUCCESS;
        case NDEF_TNF_EXTERNAL: return record.typeLength == 0 ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
        case NDEF_TNF_UNCHANGED:
            if ((device->proximity.proximityFeatures & NFP_FEATURE_CHUNKED_RECORDS) == 0)
                return STATUS_NOT_SUPPORTED;
            return first ? STATUS_DATA_ERROR : STATUS_SUCCESS;
        default: return STATUS_NOT_SUPPORTED;
    }
}

} // namespace

BOOLEAN NDEF_IsRecordType(const NDEF_RECORD& record, const char* type)
{
    ULONG length = 0;
    while (type[length] != 0)
        ++length;
    return record.typeLength == length && RtlCompareMemory(record.type, type, length) == length;
}

NTSTATUS NDEF_ParseRecord(const UCHAR* record, SIZE_T bound, PNDEF_RECORD parsed)
{
    RtlZeroMemory(parsed, sizeof *parsed);
    if (record == nullptr || bound < NDEF_MIN_RECORD)
        return STATUS_DATA_ERROR;
    parsed->flags = record[0];
    parsed->tnf = record[0] & NDEF_TNF_MASK;
    parsed->chunk = (record[0] & NDEF_FLAG_CF) != 0;
    parsed->typeLength = record[1];
    ULONG64 offset = 2;
    if (parsed->flags & NDEF_FLAG_SR)
        parsed->payloadLength = record[offset++];
    else
    {
        if (bound < offset + 4)
            return STATUS_DATA_ERROR;
        parsed->payloadLength = ULONG(record[2]) << 24 | ULONG(record[3]) << 16 | ULONG(record[4]) << 8 | record[5];
        offset += 4;
    }
    if (parsed->flags & NDEF_FLAG_IL)
    {
        if (bound < offset + 1)
            return STATUS_DATA_ERROR;
        parsed->idLength = record[offset++];
    }
    parsed->headerLength = static_cast<ULONG>(offset);
    parsed->length = offset + parsed->typeLength + parsed->idLength + ULONG64(parsed->payloadLength);
    if (parsed->length > bound)
        return STATUS_DATA_ERROR;
    parsed->type = record + offset;
    parsed->id = parsed->type + parsed->typeLength;
    parsed->payload = parsed->id + parsed->idLength;
    return STATUS_SUCCESS;
}

NTSTATUS NDEF_ParseMessage(PDEVICE_CONTEXT device, const UCHAR* message, ULONG length)
{
    if (message == nullptr)
        return STATUS_DATA_ERROR;
    ULONG64 offset = 0;
    do
    {
        NDEF_RECORD record;
        NTSTATUS status = NDEF_ParseRecord(message + offset, static_cast<SIZE_T>(length - offset), &record);
        if (!NT_SUCCESS(status))
            return status;
        status = CheckRecord(device, record, offset == 0);
        if (!NT_SUCCESS(status))
            return status;
        if (record.flags & NDEF_FLAG_ME)
            return STATUS_SUCCESS;
        offset += record.length;
    } while (offset < length);
    return STATUS_SUCCESS; // the records end exactly at the message's end
}

const CHAR* NDEF_UriPrefix(ULONG code)
{
    return code < NDEF_URI_CODES ? kUriPrefixes[code] : kUriPrefixes[0];
}

ULONG NDEF_UriPrefixLength(ULONG code)
{
    const CHAR* prefix = NDEF_UriPrefix(code);
    ULONG length = 0;
    while (prefix[length] != 0)
        ++length;
    return length;
}

NTSTATUS NDEF_DecodeUri(PDEVICE_CONTEXT device, const UCHAR* payload, ULONG length, PWCHAR output, ULONG outputBytes,
                        PULONG textBytes, const CHAR** prefix, PULONG prefixLength)
{
    *textBytes = 0;
    if (payload == nullptr || length == 0 || output == nullptr)
        return STATUS_NOT_SUPPORTED;
    const ULONG code = payload[0] < NDEF_URI_CODES ? payload[0] : 0;
    const CHAR* narrowPrefix = NDEF_UriPrefix(code);
    const ULONG prefixChars = NDEF_UriPrefixLength(code);
    // The prefix, the text behind the code byte and the terminator.
    const ULONG64 characters = ULONG64(prefixChars) + length;
    if (characters * sizeof(WCHAR) > outputBytes)
        return STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < prefixChars; ++i)
        output[i] = static_cast<UCHAR>(narrowPrefix[i]);
    for (ULONG i = 1; i < length; ++i)
        output[prefixChars + i - 1] = payload[i];
    output[characters - 1] = 0;
    ULONG bytes = static_cast<ULONG>(characters * sizeof(WCHAR));
    if (device->proximity.proximityFeatures & NFP_FEATURE_TEXT_8BIT)
    {
        auto* narrow = reinterpret_cast<PUCHAR>(output);
        for (ULONG i = 0; i < characters; ++i)
            narrow[i] = static_cast<UCHAR>(output[i]);
        bytes /= 2;
    }
    *textBytes = bytes;
    if (prefix != nullptr)
        *prefix = narrowPrefix;
    if (prefixLength != nullptr)
        *prefixLength = prefixChars;
    return STATUS_SUCCESS;
}

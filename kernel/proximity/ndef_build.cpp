// Publications built into NDEF messages: one record with MB and ME set (the short form below 256 payload bytes, no
// ID), or the application's own message after it validates.
#include "proximity/ndef.h"

#include "core/file_names.h"

namespace
{

// The platform's launch-application record type: its maker's web domain and "/LaunchApp".
constexpr UCHAR kLaunchAppType[] = "windows.com/LaunchApp";
constexpr ULONG kLaunchAppTypeLength = sizeof kLaunchAppType - 1; // 21
constexpr UCHAR kUriType = 'U';
constexpr UCHAR kTab = 9;
constexpr ULONG kMaxField = 255;

// Writes a record's header and type; *payloadOffset is where its payload goes, which fits behind them.
NTSTATUS BeginRecord(PUCHAR output, ULONG size, UCHAR tnf, const UCHAR* type, ULONG typeLength, ULONG64 payloadLength,
                     PULONG payloadOffset)
{
    if (typeLength == 0 || typeLength > NDEF_MAX_TYPE)
        return STATUS_NOT_SUPPORTED;
    const bool shortRecord = payloadLength < NDEF_SHORT_PAYLOAD;
    const ULONG header = shortRecord ? 3 : 6;
    if (header + ULONG64(typeLength) + payloadLength > size)
        return STATUS_BUFFER_OVERFLOW;
    output[0] = static_cast<UCHAR>(NDEF_FLAG_MB | NDEF_FLAG_ME | (shortRecord ? NDEF_FLAG_SR : 0) | tnf);
    output[1] = static_cast<UCHAR>(typeLength);
    if (shortRecord)
        output[2] = static_cast<UCHAR>(payloadLength);
    else
        for (ULONG i = 0; i < 4; ++i)
            output[2 + i] = static_cast<UCHAR>(payloadLength >> (24 - 8 * i));
    RtlCopyMemory(output + header, type, typeLength);
    *payloadOffset = header + typeLength;
    return STATUS_SUCCESS;
}

NTSTATUS WriteRecord(PUCHAR output, ULONG size, UCHAR tnf, const UCHAR* type, ULONG typeLength, const UCHAR* payload,
                     ULONG payloadLength, PULONG outputLength)
{
    ULONG offset = 0;
    const NTSTATUS status = BeginRecord(output, size, tnf, type, typeLength, payloadLength, &offset);
    if (!NT_SUCCESS(status))
        return status;
    RtlCopyMemory(output + offset, payload, payloadLength);
    *outputLength = offset + payloadLength;
    return STATUS_SUCCESS;
}

// The sub-name as a record type: the low byte of each character, 1 to 255 of them.
NTSTATUS SubtypeAsType(const NFP_ENTRY* entry, UCHAR (&type)[NDEF_MAX_TYPE], PULONG typeLength)
{
    if (entry->subtype == nullptr || entry->subtypeLength == 0 || entry->subtypeLength > NDEF_MAX_TYPE)
        return STATUS_NOT_SUPPORTED;
    for (ULONG64 i = 0; i < entry->subtypeLength; ++i)
        type[i] = static_cast<UCHAR>(entry->subtype[i]);
    *typeLength = static_cast<ULONG>(entry->subtypeLength);
    return STATUS_SUCCESS;
}

bool IsWideText(const UCHAR* text, ULONG length)
{
    if (length % 2 != 0)
        return false;
    for (ULONG i = 1; i < length; i += 2)
        if (text[i] != 0)
            return false;
    return true;
}

// A publication's text as characters, however the application wrote it.
struct TextView
{
    const UCHAR* bytes;
    ULONG characters;
    ULONG width; // 1 or 2 bytes a character

    WCHAR At(ULONG i) const
    {
        return width == 1 ? bytes[i] : static_cast<WCHAR>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
};

bool StartsWith(const TextView& text, const CHAR* prefix, ULONG prefixLength)
{
    if (prefixLength == 0 || text.characters < prefixLength)
        return false;
    for (ULONG i = 0; i < prefixLength; ++i)
        if (text.At(i) != static_cast<UCHAR>(prefix[i]))
            return false;
    return true;
}

// The lowest code whose prefix starts the text (not the longest prefix); 0 for none.
ULONG UriCode(const TextView& text)
{
    for (ULONG code = 1; code < NDEF_URI_CODES; ++code)
        if (StartsWith(text, NDEF_UriPrefix(code), NDEF_UriPrefixLength(code)))
            return code;
    return 0;
}

// The launch-application text, one byte a character.
struct LaunchText
{
    const UCHAR* bytes;
    ULONG length;
    ULONG width;

    UCHAR At(ULONG i) const
    {
        return bytes[i * width];
    }
    bool IsSeparator(ULONG i) const
    {
        return At(i) == kTab || At(i) == 0;
    }
    // The first separator from `from`, or `length` when there is none.
    ULONG NextSeparator(ULONG from) const
    {
        while (from < length && !IsSeparator(from))
            ++from;
        return from;
    }
};

struct Field
{
    ULONG start;
    ULONG length;
};

ULONG CountFields(const LaunchText& text)
{
    ULONG separators = 0;
    for (ULONG i = 0; i < text.length; ++i)
        separators += text.IsSeparator(i) ? 1 : 0;
    return separators + (text.length != 0 && !text.IsSeparator(text.length - 1) ? 1 : 0);
}

PUCHAR PutField(PUCHAR out, const LaunchText& text, const Field& field)
{
    for (ULONG i = 0; i < field.length; ++i)
        *out++ = text.At(field.start + i);
    return out;
}

// The platform and application-id pairs behind the arguments: checked and measured, and written when out is given.
NTSTATUS PutPairs(const LaunchText& launch, const Field& arguments, ULONG pairs, PUCHAR* out, PULONG64 bytes)
{
    *bytes = 0;
    ULONG position = arguments.length + 1;
    for (ULONG pair = 0; pair < pairs; ++pair)
    {
        const ULONG platformEnd = launch.NextSeparator(position);
        if (platformEnd >= launch.length)
            return STATUS_INVALID_PARAMETER;
        const Field platform = {position, platformEnd - position};
        const ULONG idEnd = launch.NextSeparator(platformEnd + 1);
        if (idEnd >= launch.length && pair + 1 < pairs)
            return STATUS_INVALID_PARAMETER;
        const Field id = {platformEnd + 1, idEnd - platformEnd - 1};
        if (platform.length == 0 || platform.length > kMaxField || id.length == 0 || id.length > kMaxField)
            return STATUS_INVALID_PARAMETER;
        *bytes += 2 + ULONG64(platform.length) + id.length;
        if (out != nullptr)
        {
            *(*out)++ = static_cast<UCHAR>(platform.length);
            *out = PutField(*out, launch, platform);
            *(*out)++ = static_cast<UCHAR>(id.length);
            *out = PutField(*out, launch, id);
        }
        position = idEnd + 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BuildNdefCopy(PDEVICE_CONTEXT device, const NFP_ENTRY* entry, PUCHAR output, ULONG size, PULONG outputLength,
                       bool validate)
{
    if (entry->payloadLength >= size)
        return STATUS_BUFFER_OVERFLOW;
    if (validate && !NT_SUCCESS(NDEF_ParseMessage(device, entry->payload, entry->payloadLength)))
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(output, entry->payload, entry->payloadLength);
    *outputLength = entry->payloadLength;
    return STATUS_SUCCESS;
}

NTSTATUS BuildLaunchApp(const NFP_ENTRY* entry, PUCHAR output, ULONG size, PULONG outputLength)
{
    auto* payload = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, NFP_BUFFER_SIZE, DRV_POOL_TAG));
    if (payload == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG payloadLength = 0;
    NTSTATUS status =
        NDEF_BuildLaunchAppPayload(entry->payload, entry->payloadLength, payload, NFP_BUFFER_SIZE, &payloadLength);
    if (NT_SUCCESS(status))
        status = NDEF_BuildAbsoluteUriRecord(entry, output, size, outputLength, kLaunchAppType, kLaunchAppTypeLength,
                                             payload, payloadLength);
    ExFreePoolWithTag(payload, DRV_POOL_TAG);
    return status;
}

} // namespace

NTSTATUS NDEF_BuildPublication(PDEVICE_CONTEXT device, const NFP_ENTRY* entry, PUCHAR output, ULONG size,
                               PULONG outputLength)
{
    *outputLength = 0;
    RtlZeroMemory(output, size);
    switch (entry->messageType)
    {
        case NFP_TYPE_WINDOWS:
        case NFP_TYPE_WINDOWS_WRITE_TAG:
            return NDEF_BuildAbsoluteUriRecord(entry, output, size, outputLength, nullptr, 0, entry->payload,
                                               entry->payloadLength);
        case NFP_TYPE_WINDOWS_URI:
        case NFP_TYPE_WINDOWS_URI_WRITE_TAG: return NDEF_BuildUriRecord(device, entry, output, size, outputLength);
        case NFP_TYPE_WINDOWS_MIME:
        case NFP_TYPE_WINDOWS_MIME_WRITE_TAG: return NDEF_BuildMimeRecord(entry, output, size, outputLength);
        case NFP_TYPE_LAUNCH_APP_WRITE_TAG: return BuildLaunchApp(entry, output, size, outputLength);
        case NFP_TYPE_NDEF:
            if (entry->ndefKind != NDEF_KIND_ANY)
                return STATUS_NOT_SUPPORTED;
            return BuildNdefCopy(device, entry, output, size, outputLength, true);
        case NFP_TYPE_NDEF_WRITE_TAG: return BuildNdefCopy(device, entry, output, size, outputLength, true);
        case NFP_TYPE_APDU:
            if (entry->payloadLength < 4)
                return STATUS_INVALID_PARAMETER;
            return BuildNdefCopy(device, entry, output, size, outputLength, false);
        default: return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS NDEF_BuildUriRecord(PDEVICE_CONTEXT device, const NFP_ENTRY* entry, PUCHAR output, ULONG size,
                             PULONG outputLength)
{
    *outputLength = 0;
    TextView text = {entry->payload, entry->payloadLength / 2, 2};
    if (!IsWideText(entry->payload, entry->payloadLength))
    {
        if (device->proximity.proximityFeatures & NFP_FEATURE_TEXT_8BIT)
            text = {entry->payload, entry->payloadLength, 1};
        else if (entry->payloadLength % 2 != 0)
            return STATUS_INVALID_PARAMETER; // half a UTF-16 character: no text to build from
    }
    const ULONG code = UriCode(text);
    ULONG characters = text.characters;
    if (characters != 0 && text.At(characters - 1) == 0)
        --characters;
    const ULONG skipped = NDEF_UriPrefixLength(code);
    const ULONG rest = characters - skipped;
    ULONG offset = 0;
    const NTSTATUS status = BeginRecord(output, size, NDEF_TNF_WELL_KNOWN, &kUriType, 1, ULONG64(rest) + 1, &offset);
    if (!NT_SUCCESS(status))
        return status;
    output[offset] = static_cast<UCHAR>(code);
    for (ULONG i = 0; i < rest; ++i)
        output[offset + 1 + i] = static_cast<UCHAR>(text.At(skipped + i));
    *outputLength = offset + 1 + rest;
    return STATUS_SUCCESS;
}

NTSTATUS NDEF_BuildMimeRecord(const NFP_ENTRY* entry, PUCHAR output, ULONG size, PULONG outputLength)
{
    *outputLength = 0;
    UCHAR type[NDEF_MAX_TYPE];
    ULONG typeLength = 0;
    const NTSTATUS status = SubtypeAsType(entry, type, &typeLength);
    if (!NT_SUCCESS(status))
        return status;
    return WriteRecord(output, size, NDEF_TNF_MEDIA, type, typeLength, entry->payload, entry->payloadLength,
                       outputLength);
}

NTSTATUS NDEF_BuildAbsoluteUriRecord(const NFP_ENTRY* entry, PUCHAR output, ULONG size, PULONG outputLength,
                                     const UCHAR* type, ULONG typeLength, const UCHAR* payload, ULONG payloadLength)
{
    *outputLength = 0;
    UCHAR subtype[NDEF_MAX_TYPE];
    if (type == nullptr)
    {
        const NTSTATUS status = SubtypeAsType(entry, subtype, &typeLength);
        if (!NT_SUCCESS(status))
            return status;
        type = subtype;
    }
    return WriteRecord(output, size, NDEF_TNF_ABSOLUTE, type, typeLength, payload, payloadLength, outputLength);
}

NTSTATUS NDEF_BuildLaunchAppPayload(const UCHAR* text, ULONG length, PUCHAR output, ULONG size, PULONG outputLength)
{
    *outputLength = 0;
    const bool wide = IsWideText(text, length);
    if (length > (wide ? NDEF_LAUNCH_TEXT_WIDE_MAX : NDEF_LAUNCH_TEXT_MAX))
        return STATUS_INVALID_PARAMETER;
    const LaunchText launch = {text, wide ? length / 2 : length, wide ? 2u : 1u};
    const ULONG fields = CountFields(launch);
    if (fields < 3 || fields % 2 == 0)
        return STATUS_INVALID_PARAMETER;

    const Field arguments = {0, launch.NextSeparator(0)};
    if (arguments.length >= launch.length)
        return STATUS_INVALID_PARAMETER;
    const ULONG pairs = (fields - 1) / 2;
    // Measured first, then written: each pair's two length bytes stand in for its two separators.
    ULONG64 needed = 0;
    NTSTATUS status = PutPairs(launch, arguments, pairs, nullptr, &needed);
    if (!NT_SUCCESS(status))
        return status;
    needed += 2 + 2 + ULONG64(arguments.length);
    if (needed > size)
        return STATUS_BUFFER_OVERFLOW;
    PUCHAR out = output;
    *out++ = static_cast<UCHAR>(pairs >> 8);
    *out++ = static_cast<UCHAR>(pairs);
    PutPairs(launch, arguments, pairs, &out, &needed);
    *out++ = static_cast<UCHAR>(arguments.length >> 8);
    *out++ = static_cast<UCHAR>(arguments.length);
    out = PutField(out, launch, arguments);
    *outputLength = static_cast<ULONG>(out - output);
    return STATUS_SUCCESS;
}

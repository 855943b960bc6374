// File names of a create. No allocation and no device access here: the create applies the result.
#include "core/file_names.h"

#include "core/util.h"

namespace
{

struct NameView
{
    const WCHAR* text;
    ULONG length; // characters
};

template <ULONG N> constexpr NameView Literal(const char16_t (&text)[N])
{
    return {reinterpret_cast<const WCHAR*>(text), N - 1};
}

bool StartsWith(NameView text, NameView prefix)
{
    if (text.length < prefix.length)
        return false;
    for (ULONG i = 0; i < prefix.length; ++i)
    {
        if (text.text[i] != prefix.text[i])
            return false;
    }
    return true;
}

bool Equals(NameView text, NameView other)
{
    return text.length == other.length && StartsWith(text, other);
}

NameView After(NameView text, ULONG count)
{
    return {text.text + count, text.length - count};
}

enum class Direction
{
    Publication,
    Subscription,
    Both,
};

enum class Rest
{
    Subtype,
    Exact,
    ExactPathNotFound, // anything after the prefix is a wrong path, not an unknown name
    Bluetooth,
    Apdu,
    NdefTable,
};

constexpr UCHAR FLAG_WRITE_TAG = 1;
constexpr UCHAR FLAG_TO_PEER = 2;
constexpr UCHAR FLAG_READS_TAG = 4;

struct TypePrefix
{
    NameView prefix; // empty: the configured APDU message type
    LONG messageType;
    Direction direction;
    Rest rest;
    UCHAR flags;
};

// First match decides, so longer prefixes that share a start with shorter ones come first where it matters.
const TypePrefix kTypePrefixes[] = {
    {Literal(u"Windows:WriteTag."), NFP_TYPE_WINDOWS_WRITE_TAG, Direction::Publication, Rest::Subtype, FLAG_WRITE_TAG},
    {Literal(u"Windows."), NFP_TYPE_WINDOWS, Direction::Both, Rest::Subtype, FLAG_TO_PEER | FLAG_READS_TAG},
    {Literal(u"WindowsUri:WriteTag"), NFP_TYPE_WINDOWS_URI_WRITE_TAG, Direction::Publication, Rest::Exact,
     FLAG_WRITE_TAG},
    {Literal(u"LaunchApp:WriteTag"), NFP_TYPE_LAUNCH_APP_WRITE_TAG, Direction::Publication, Rest::Exact,
     FLAG_WRITE_TAG},
    {Literal(u"WindowsUri"), NFP_TYPE_WINDOWS_URI, Direction::Both, Rest::Exact, FLAG_TO_PEER | FLAG_READS_TAG},
    {Literal(u"WindowsMime."), NFP_TYPE_WINDOWS_MIME, Direction::Both, Rest::Subtype, FLAG_TO_PEER | FLAG_READS_TAG},
    {Literal(u"WindowsMime:WriteTag."), NFP_TYPE_WINDOWS_MIME_WRITE_TAG, Direction::Publication, Rest::Subtype,
     FLAG_WRITE_TAG},
    {Literal(u"WindowsMime"), NFP_TYPE_WINDOWS_MIME, Direction::Both, Rest::Exact, FLAG_TO_PEER | FLAG_READS_TAG},
    {Literal(u"DeviceArrived"), NFP_TYPE_DEVICE_ARRIVED, Direction::Subscription, Rest::Exact, FLAG_READS_TAG},
    {Literal(u"DeviceDeparted"), NFP_TYPE_DEVICE_DEPARTED, Direction::Subscription, Rest::Exact, FLAG_READS_TAG},
    {Literal(u"Pairing:"), NFP_TYPE_PAIRING_BLUETOOTH, Direction::Subscription, Rest::Bluetooth, FLAG_READS_TAG},
    {Literal(u"WriteableTag"), NFP_TYPE_WRITEABLE_TAG, Direction::Subscription, Rest::Exact, 0},
    {Literal(u"NDEF:WriteTag"), NFP_TYPE_NDEF_WRITE_TAG, Direction::Publication, Rest::ExactPathNotFound,
     FLAG_WRITE_TAG},
    {{nullptr, 0}, NFP_TYPE_APDU, Direction::Both, Rest::Apdu, FLAG_WRITE_TAG},
    {Literal(u"NDEF:"), NFP_TYPE_NDEF, Direction::Subscription, Rest::NdefTable, FLAG_READS_TAG},
    {Literal(u"NDEF"), NFP_TYPE_NDEF, Direction::Both, Rest::Exact, FLAG_TO_PEER | FLAG_READS_TAG},
};

enum class NdefRest
{
    Refused,
    Subtype,
    SubtypeNoPublication,
    Exact,
};

struct NdefPrefix
{
    NameView prefix;
    LONG ndefKind;
    NdefRest rest;
};

const NdefPrefix kNdefPrefixes[] = {
    {Literal(u"NDEF:Empty"), 1, NdefRest::Refused},
    {Literal(u"NDEF:ext."), 2, NdefRest::Subtype},
    {Literal(u"NDEF:MIME."), 3, NdefRest::Subtype},
    {Literal(u"NDEF:URI."), 4, NdefRest::Subtype},
    {Literal(u"NDEF:wkt."), 5, NdefRest::SubtypeNoPublication},
    {Literal(u"NDEF:wkt"), 5, NdefRest::Exact},
    {Literal(u"NDEF:Unknown"), 6, NdefRest::Exact},
};

NTSTATUS SetSubtype(NameView type, ULONG prefixLength, ULONG typeOffset, NFP_NAME_INFO* info)
{
    const NameView subtype = After(type, prefixLength);
    if (subtype.length == 0)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (subtype.length > NFP_SUBTYPE_MAX_CHARS)
        return STATUS_INVALID_PARAMETER;
    info->subtypeOffset = typeOffset + prefixLength;
    info->subtypeLength = subtype.length;
    return STATUS_SUCCESS;
}

NTSTATUS ClassifyNdef(NameView type, ULONG typeOffset, NFP_NAME_INFO* info)
{
    for (const NdefPrefix& row : kNdefPrefixes)
    {
        if (!StartsWith(type, row.prefix))
            continue;
        info->ndefKind = row.ndefKind;
        switch (row.rest)
        {
            case NdefRest::Refused: return STATUS_INVALID_PARAMETER;
            case NdefRest::Exact:
                if (type.length != row.prefix.length || info->isPublication)
                    return STATUS_OBJECT_NAME_NOT_FOUND;
                return STATUS_SUCCESS;
            case NdefRest::SubtypeNoPublication:
                if (info->isPublication)
                    return STATUS_OBJECT_PATH_NOT_FOUND;
                return SetSubtype(type, row.prefix.length, typeOffset, info);
            case NdefRest::Subtype:
                if (info->isPublication)
                    return STATUS_OBJECT_NAME_NOT_FOUND;
                return SetSubtype(type, row.prefix.length, typeOffset, info);
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

bool DirectionAllowed(Direction direction, bool publication)
{
    return direction == Direction::Both || (direction == Direction::Publication) == publication;
}

NTSTATUS ClassifyType(NameView type, ULONG typeOffset, NameView apduType, NFP_NAME_INFO* info)
{
    for (const TypePrefix& row : kTypePrefixes)
    {
        const NameView prefix = row.rest == Rest::Apdu ? apduType : row.prefix;
        if (prefix.length == 0 || !StartsWith(type, prefix))
            continue;
        info->messageType = row.messageType;
        info->writeTag = (row.flags & FLAG_WRITE_TAG) != 0;
        info->toPeer = (row.flags & FLAG_TO_PEER) != 0;
        info->readsTag = (row.flags & FLAG_READS_TAG) != 0;
        if (row.rest == Rest::NdefTable)
            return ClassifyNdef(type, typeOffset, info);
        if (!DirectionAllowed(row.direction, info->isPublication != 0))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        const NameView rest = After(type, prefix.length);
        switch (row.rest)
        {
            case Rest::Subtype: return SetSubtype(type, prefix.length, typeOffset, info);
            case Rest::Bluetooth:
                return Equals(rest, Literal(u"Bluetooth")) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
            case Rest::ExactPathNotFound: return rest.length == 0 ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
            case Rest::Exact:
            case Rest::Apdu:
            case Rest::NdefTable: return rest.length == 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

bool HasName(PCUNICODE_STRING name)
{
    return name != nullptr && name->Buffer != nullptr && name->Length != 0;
}

// The co-installer opens "\KQ\+ioctl" and "\KQ" with two digits; "\KQ" is dropped so that these are the control
// name and the ordinary name of the unit. A rest that starts with its own backslash is taken as it is; a short
// rest gets the backslash of the name back. Any other "\KQ" name stays as it came.
PCUNICODE_STRING StripInstallerPrefix(PCUNICODE_STRING name, UNICODE_STRING* rebuilt, DRV_FILE_NAME_CLASS* result)
{
    if (!HasName(name) || (name->Length & 1) != 0 || name->MaximumLength < name->Length)
        return name;
    const NameView whole = {name->Buffer, static_cast<ULONG>(name->Length / sizeof(WCHAR))};
    if (!StartsWith(whole, Literal(u"\\KQ")))
        return name;
    const NameView rest = After(whole, 3);
    if (rest.length > 0 && rest.text[0] == u'\\')
    {
        rebuilt->Buffer = const_cast<PWCHAR>(rest.text);
        rebuilt->Length = static_cast<USHORT>(rest.length * sizeof(WCHAR));
        rebuilt->MaximumLength = static_cast<USHORT>(name->MaximumLength - 3 * sizeof(WCHAR));
        return rebuilt;
    }
    constexpr ULONG room = sizeof result->shortName / sizeof result->shortName[0];
    if (rest.length + 1 > room)
        return name;
    result->shortName[0] = u'\\';
    for (ULONG i = 0; i < rest.length; ++i)
        result->shortName[i + 1] = rest.text[i];
    rebuilt->Buffer = result->shortName;
    rebuilt->Length = static_cast<USHORT>((rest.length + 1) * sizeof(WCHAR));
    rebuilt->MaximumLength = sizeof result->shortName;
    return rebuilt;
}

} // namespace

BOOLEAN DRV_IsControlHandleName(PCUNICODE_STRING name)
{
    const NameView control = Literal(u"\\+ioctl");
    if (!HasName(name))
        return FALSE;
    ULONG length = 0;
    while (length < name->MaximumLength / sizeof(WCHAR) && length < name->Length / sizeof(WCHAR) &&
           name->Buffer[length] != 0)
        ++length;
    return Equals({name->Buffer, length}, control) ? TRUE : FALSE;
}

NTSTATUS DRV_ParseFileNameNumber(PCUNICODE_STRING name, PULONG number)
{
    // An odd length would leave half a character at the end: no character index is safe for it.
    if (name == nullptr || name->Buffer == nullptr || name->Length < 1 || name->Length > 9 || (name->Length & 1) != 0 ||
        name->MaximumLength < name->Length)
        return STATUS_INVALID_PARAMETER;
    const ULONG characters = name->Length / sizeof(WCHAR);
    ULONG value = 0;
    ULONG scale = 1;
    for (ULONG index = characters - 1; index >= 1; --index)
    {
        const WCHAR c = name->Buffer[index];
        if (c < u'0' || c > u'9')
            break;
        value += static_cast<ULONG>(c - u'0') * scale;
        scale *= 10;
    }
    *number = value;
    return STATUS_SUCCESS;
}

NTSTATUS DRV_ParseProximityName(PCUNICODE_STRING name, PCUNICODE_STRING apduType, NFP_NAME_INFO* info)
{
    *info = NFP_NAME_INFO{};
    if (!HasName(name) || (name->Length & 1) != 0 || name->MaximumLength < name->Length)
        return STATUS_INVALID_PARAMETER;
    if (name->Length >= (NFP_NAME_MAX_CHARS + 1) * sizeof(WCHAR) - 1)
        return STATUS_INVALID_PARAMETER;
    NameView whole = {name->Buffer, static_cast<ULONG>(name->Length / sizeof(WCHAR))};
    if (whole.text[0] == u'\\')
        whole = After(whole, 1);
    if (whole.length > NFP_NAME_MAX_CHARS)
        return STATUS_INVALID_PARAMETER;
    info->name = whole.text;
    info->nameLength = whole.length;

    constexpr ULONG kindLength = 5;
    if (StartsWith(whole, Literal(u"Pubs\\")))
        info->isPublication = 1;
    else if (!StartsWith(whole, Literal(u"Subs\\")))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const NameView type = After(whole, kindLength);
    if (type.length == 0)
        return STATUS_INVALID_PARAMETER;
    info->typeOffset = kindLength;
    info->typeLength = type.length;

    NameView apdu = {nullptr, 0};
    if (apduType != nullptr && apduType->Buffer != nullptr)
        apdu = {apduType->Buffer, static_cast<ULONG>(apduType->Length / sizeof(WCHAR))};
    return ClassifyType(type, kindLength, apdu, info);
}

NTSTATUS DRV_ClassifyFileName(PCUNICODE_STRING original, const DRV_FILE_RULES* rules, DRV_FILE_NAME_CLASS* result)
{
    *result = DRV_FILE_NAME_CLASS{};
    UNICODE_STRING rebuilt;
    PCUNICODE_STRING name = StripInstallerPrefix(original, &rebuilt, result);

    if (DRV_IsControlHandleName(name))
    {
        result->kind = DRV_FILE_CONTROL;
        return STATUS_SUCCESS;
    }
    if (HasName(name))
    {
        ULONG number = 0;
        const NTSTATUS status = DRV_ParseFileNameNumber(name, &number);
        if (NT_SUCCESS(status))
        {
            if (number != rules->unitNumber)
                return STATUS_INVALID_PARAMETER;
            result->kind = DRV_FILE_ORDINARY;
            result->number = number;
        }
        else if (rules->osVersionCode == UTIL_OS_WIN8_OR_LATER)
            result->kind = DRV_FILE_PROXIMITY;
        else
            return status;
    }
    else
        result->kind = DRV_FILE_NO_NAME;

    if (!rules->proximityActive)
    {
        if (result->kind == DRV_FILE_PROXIMITY)
            return STATUS_INVALID_PARAMETER;
        if (result->kind == DRV_FILE_NO_NAME && !rules->smartcardMode)
            return STATUS_INVALID_PARAMETER;
        if (result->kind == DRV_FILE_NO_NAME && rules->smartcardClientPresent)
            return STATUS_SHARING_VIOLATION;
    }
    if (result->kind == DRV_FILE_PROXIMITY)
        return DRV_ParseProximityName(name, rules->apduType, &result->proximity);
    return STATUS_SUCCESS;
}

// BER-TLV data objects of the transparent session.
#include "pcsc/pcsc_tlv.h"

namespace
{

constexpr UCHAR kTagNumberMask = 0x1F; // all ones: the tag goes on in further bytes
constexpr UCHAR kMoreTagBytes = 0x80;
constexpr UCHAR kLongLength = 0x80; // a length byte with it set says how many length bytes follow

} // namespace

BOOLEAN PCSC_TsIsSame(PCSC_TS_RESULT a, PCSC_TS_RESULT b)
{
    return a.error == b.error && a.sw1 == b.sw1 && a.sw2 == b.sw2;
}

BOOLEAN PCSC_TsIsSuccess(PCSC_TS_RESULT result)
{
    return PCSC_TsIsSame(result, PCSC_TS_OK);
}

ULONG PCSC_TsTagSize(const UCHAR* tag, ULONG available)
{
    if (tag == nullptr || available == 0)
        return 0;
    if ((tag[0] & kTagNumberMask) != kTagNumberMask)
        return 1;
    for (ULONG size = 2; size <= PCSC_TS_MAX_TAG_SIZE; ++size)
    {
        if (size > available)
            return 0;
        if ((tag[size - 1] & kMoreTagBytes) == 0)
            return size;
    }
    return 0;
}

ULONG PCSC_TsGetTag(const UCHAR* tag, ULONG tagSize)
{
    ULONG value = 0;
    for (ULONG i = 0; i < tagSize; ++i)
        value = value << 8 | tag[i];
    return value;
}

ULONG PCSC_TsLengthFieldSize(UCHAR first)
{
    if ((first & kLongLength) == 0)
        return 1;
    const ULONG following = first & ~kLongLength;
    return following >= 1 && following <= PCSC_TS_MAX_LENGTH_SIZE - 1 ? following + 1 : 0;
}

ULONG PCSC_TsGetLength(const UCHAR* lengthField)
{
    const ULONG size = PCSC_TsLengthFieldSize(lengthField[0]);
    if (size == 0)
        return 0;
    if (size == 1)
        return lengthField[0];
    ULONG length = 0;
    for (ULONG i = 1; i < size; ++i)
        length = length << 8 | lengthField[i];
    return length;
}

BOOLEAN PCSC_TsIsValidObject(const PCSC_TS_OBJECT* object)
{
    const ULONG tagSize = ULONG(object->lengthField - object->tag);
    switch (tagSize)
    {
        case 1: return TRUE;
        case 2: return object->tag[1] >= 0x1F && object->tag[1] < 0x80;
        case 3: return object->tag[1] > 0x80 && object->tag[2] < 0x80;
        default: return FALSE;
    }
}

ULONG PCSC_TsValueLength(const PCSC_TS_OBJECT* object)
{
    return PCSC_TsGetLength(object->lengthField);
}

ULONG PCSC_TsTagOf(const PCSC_TS_OBJECT* object)
{
    return PCSC_TsGetTag(object->tag, ULONG(object->lengthField - object->tag));
}

PCSC_TS_RESULT PCSC_TsParseObject(const UCHAR** cursor, PCSC_TS_OBJECT* object, PULONG remaining)
{
    if (cursor == nullptr || *cursor == nullptr || remaining == nullptr || *remaining == 0)
        return PCSC_TS_FAILED;
    const UCHAR* at = *cursor;
    const ULONG left = *remaining;
    const ULONG tagSize = PCSC_TsTagSize(at, left);
    if (tagSize == 0 || tagSize >= left)
        return PCSC_TS_WRONG_DATA;
    const ULONG lengthSize = PCSC_TsLengthFieldSize(at[tagSize]);
    if (lengthSize == 0 || tagSize + lengthSize > left)
        return PCSC_TS_WRONG_DATA;
    PCSC_TS_OBJECT read{at, at + tagSize, at + tagSize + lengthSize};
    const ULONG header = tagSize + lengthSize;
    if (PCSC_TsGetLength(read.lengthField) > left - header || !PCSC_TsIsValidObject(&read))
        return PCSC_TS_WRONG_DATA;
    const ULONG size = header + PCSC_TsGetLength(read.lengthField);
    *object = read;
    *cursor = at + size;
    *remaining = left - size;
    return PCSC_TS_OK;
}

ULONG PCSC_TsPutTagSize(ULONG tag)
{
    ULONG size = 1;
    while (size < sizeof tag && (tag >> (8 * size)) != 0)
        ++size;
    return size;
}

ULONG PCSC_TsPutLengthSize(ULONG length)
{
    if (length < 0x80)
        return 1;
    if (length <= 0xFF)
        return 2;
    if (length <= 0xFFFF)
        return 3;
    return length <= 0xFFFFFF ? 4 : 5;
}

ULONG PCSC_TsPutTag(PUCHAR output, ULONG tag)
{
    const ULONG size = PCSC_TsPutTagSize(tag);
    for (ULONG i = 0; i < size; ++i)
        output[i] = UCHAR(tag >> (8 * (size - 1 - i)));
    return size;
}

ULONG PCSC_TsPutLength(PUCHAR output, ULONG length)
{
    const ULONG size = PCSC_TsPutLengthSize(length);
    if (size == 1)
    {
        output[0] = UCHAR(length);
        return 1;
    }
    output[0] = UCHAR(kLongLength | (size - 1));
    for (ULONG i = 1; i < size; ++i)
        output[i] = UCHAR(length >> (8 * (size - 1 - i)));
    return size;
}

ULONG PCSC_TsPutValue(PUCHAR output, const UCHAR* value, ULONG length)
{
    if (length != 0 && output != value)
        RtlMoveMemory(output, value, length);
    return length;
}

PCSC_TS_RESULT PCSC_TsPutObject(PUCHAR output, ULONG room, ULONG tag, const UCHAR* value, ULONG length, PULONG written)
{
    *written = 0;
    const ULONG header = PCSC_TsPutTagSize(tag) + PCSC_TsPutLengthSize(length);
    if (room < header || room - header < length)
        return PCSC_TS_NO_ROOM;
    // The value may already stand where it belongs, or overlap it: it moves first, then the header goes in front.
    PCSC_TsPutValue(output + header, value, length);
    const ULONG tagSize = PCSC_TsPutTag(output, tag);
    PCSC_TsPutLength(output + tagSize, length);
    const PCSC_TS_OBJECT object{output, output + tagSize, output + header};
    if (!PCSC_TsIsValidObject(&object))
        return PCSC_TS_WRONG_DATA;
    *written = header + length;
    return PCSC_TS_OK;
}

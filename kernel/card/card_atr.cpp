#include "card/card_atr.h"

#include "card/card_records.h"

#include <string.h>

namespace
{

constexpr UCHAR ATR_TS = 0x3B;
// T0 with historical bytes to follow, TD1 (T=0 announced, TD2 follows), TD2 (T=1): the bytes that make the
// historical bytes' count the only variable part of the header.
constexpr UCHAR ATR_T0_HISTORICAL = 0x80;
constexpr UCHAR ATR_TD1 = 0x80;
constexpr UCHAR ATR_TD2 = 0x01;
constexpr ULONG ATR_HEADER_SIZE = 4;
constexpr ULONG MAX_HISTORICAL = 15;

// The storage-card historical bytes: category indicator, application identifier tag and length, the registered
// identifier, then SS, NN NN and four bytes left for future use.
constexpr UCHAR STORAGE_HISTORICAL_START[] = {0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06};
constexpr ULONG STORAGE_HISTORICAL_SIZE = sizeof STORAGE_HISTORICAL_START + 3 + 4;

constexpr UCHAR TARN_DEFAULT_ATR[] = {0x3B, 0xE7, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x33,
                                      0x56, 0x65, 0x6F, 0x5A, 0x31, 0x90, 0x00, 0x3D};

constexpr ULONG ATQB_APPLICATION_DATA = 5; // after 50 and the PUPI
constexpr ULONG ATQB_APPLICATION_DATA_SIZE = 4;
constexpr ULONG ATQB_PROTOCOL_INFO = 9;
constexpr ULONG ATQB_PROTOCOL_INFO_SIZE = 3;
constexpr UCHAR ATTRIB_MBLI_MASK = 0xF0;

constexpr UCHAR ATS_TA_PRESENT = 0x10;
constexpr UCHAR ATS_TB_PRESENT = 0x20;
constexpr UCHAR ATS_TC_PRESENT = 0x40;
constexpr UCHAR ATS_INTERFACE_BYTES[] = {ATS_TA_PRESENT, ATS_TB_PRESENT, ATS_TC_PRESENT};
constexpr ULONG ATS_MIN_WITH_HISTORICAL = 3;

ULONG Header(PUCHAR buffer, ULONG historical)
{
    buffer[0] = ATR_TS;
    buffer[1] = static_cast<UCHAR>(ATR_T0_HISTORICAL | historical);
    buffer[2] = ATR_TD1;
    buffer[3] = ATR_TD2;
    return ATR_HEADER_SIZE;
}

// TCK over everything after TS.
ULONG AppendCheck(PUCHAR buffer, ULONG length)
{
    buffer[length] = CARD_AtrChecksum(buffer + 1, length - 1);
    return length + 1;
}

ULONG TypeBAtr(const TARGET_INFO* record, PUCHAR buffer)
{
    const CARD_IDENTITY_TYPE_B& b = record->identity.typeB;
    ULONG length = Header(buffer, ATQB_APPLICATION_DATA_SIZE + ATQB_PROTOCOL_INFO_SIZE + 1);
    RtlCopyMemory(buffer + length, b.Atqb + ATQB_APPLICATION_DATA, ATQB_APPLICATION_DATA_SIZE);
    length += ATQB_APPLICATION_DATA_SIZE;
    RtlCopyMemory(buffer + length, b.Atqb + ATQB_PROTOCOL_INFO, ATQB_PROTOCOL_INFO_SIZE);
    length += ATQB_PROTOCOL_INFO_SIZE;
    buffer[length++] = b.ucAttribAnswerLength != 0 ? static_cast<UCHAR>(b.AttribAnswer[0] & ATTRIB_MBLI_MASK) : 0;
    return AppendCheck(buffer, length);
}

// The ATS's historical bytes follow TL, T0 and the interface bytes T0 announces. An ATS too short for the
// interface bytes it announces has none we could trust.
ULONG TypeAIsoDepAtr(const TARGET_INFO* record, PUCHAR buffer)
{
    const CARD_IDENTITY_TYPE_A& a = record->identity.typeA;
    const ULONG atsLength = a.ucAtsLength < CARD_MAX_ATS_LENGTH ? a.ucAtsLength : CARD_MAX_ATS_LENGTH;
    ULONG start = atsLength;
    if (atsLength >= ATS_MIN_WITH_HISTORICAL)
    {
        const UCHAR t0 = a.Ats[1];
        start = 2;
        for (UCHAR present : ATS_INTERFACE_BYTES)
            if ((t0 & present) != 0)
                ++start;
    }
    ULONG historical = start < atsLength ? atsLength - start : 0;
    if (historical > MAX_HISTORICAL)
        historical = MAX_HISTORICAL;
    ULONG length = Header(buffer, historical);
    if (historical != 0)
        RtlCopyMemory(buffer + length, a.Ats + start, historical);
    length += historical;
    return AppendCheck(buffer, length);
}

ULONG TarnAtr(const DEVICE_CONTEXT* device, PUCHAR buffer)
{
    ULONG length = device->pcsc.tarnAtrLength;
    if (length > CARD_ATR_BUFFER_SIZE)
        length = CARD_ATR_BUFFER_SIZE;
    if (length == 0)
    {
        RtlCopyMemory(buffer, TARN_DEFAULT_ATR, sizeof TARN_DEFAULT_ATR);
        return sizeof TARN_DEFAULT_ATR;
    }
    RtlCopyMemory(buffer, device->pcsc.tarnAtr, length);
    return length;
}

ULONG StorageCardAtr(CARD_SUBTYPE subtype, PUCHAR buffer)
{
    ULONG length = Header(buffer, STORAGE_HISTORICAL_SIZE);
    RtlCopyMemory(buffer + length, STORAGE_HISTORICAL_START, sizeof STORAGE_HISTORICAL_START);
    length += sizeof STORAGE_HISTORICAL_START;
    buffer[length++] = CARD_GetPcscStandard(subtype);
    const USHORT name = CARD_GetPcscNameCode(subtype);
    buffer[length++] = static_cast<UCHAR>(name >> 8);
    buffer[length++] = static_cast<UCHAR>(name);
    length += 4; // already cleared
    return AppendCheck(buffer, length);
}

} // namespace

UCHAR CARD_AtrChecksum(const UCHAR* bytes, ULONG length)
{
    UCHAR check = 0;
    for (ULONG i = 0; bytes != nullptr && i < length; ++i)
        check ^= bytes[i];
    return check;
}

ULONG CARD_BuildAtr(PDEVICE_CONTEXT device, const TARGET_INFO* record, PUCHAR buffer)
{
    if (buffer == nullptr)
        return 0;
    RtlZeroMemory(buffer, CARD_ATR_BUFFER_SIZE);
    if (device == nullptr || record == nullptr)
        return 0;
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    if (CARD_IsTypeBSubtype(subtype))
        return TypeBAtr(record, buffer);
    if (CARD_IsTypeAIsoDepSubtype(subtype))
        return TypeAIsoDepAtr(record, buffer);
    if (subtype == CARD_SUBTYPE_QANTOR_TARN)
        return TarnAtr(device, buffer);
    if (subtype == CARD_SUBTYPE_UNKNOWN || (subtype >= 0xE0 && subtype <= 0xEF))
        return 0;
    return StorageCardAtr(subtype, buffer);
}

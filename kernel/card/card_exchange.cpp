#include "card/card_exchange.h"

#include "card/card_frames.h"
#include "card/card_qantor.h"
#include "card/card_records.h"
#include "card/card_type1.h"
#include "card/isodep.h"
#include "card/nfcdep.h"
#include "card/sam_relay.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "pcsc/pcsc_services.h"

#include <km/interlocked.h>

#include <string.h>

namespace
{

constexpr UCHAR FULL_BYTE = 8;
constexpr ULONG CRC_SIZE = 2;
constexpr ULONG TYPE1_BLOCK_SIZE = 8;
constexpr ULONG TYPE1_MAX_BLOCK = 0xFF;
constexpr USHORT CRC_POLYNOMIAL_REFLECTED = 0x8408;

BOOLEAN IsIsoDepCard(const TARGET_INFO* record)
{
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    return (CARD_IsTypeAIsoDepSubtype(subtype) && !record->bMifareEmulation) || CARD_IsTypeBIsoDepSubtype(subtype);
}

BOOLEAN IsNfcDepTarget(const TARGET_INFO* record)
{
    return record->bNfcDepActive != 0;
}

BOOLEAN ApduToNfcDepAllowed(PDEVICE_CONTEXT device)
{
    return (ReadULongNoFence(&device->config.cardOptionsB) & CARD_B_APDU_TO_NFC_DEP) != 0;
}

BOOLEAN IsByteAddressedType1(const TARGET_INFO* record)
{
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    return subtype == CARD_SUBTYPE_JEWEL_96 || subtype == CARD_SUBTYPE_TOPAZ_96;
}

BOOLEAN ByteByByte(const TARGET_INFO* record, USHORT address)
{
    return IsByteAddressedType1(record) && address < CARD_TYPE1_BYTE_MEMORY_END;
}

// The SAM takes over the ISO-DEP cards its capability word names.
BOOLEAN SamTakesCard(PDEVICE_CONTEXT device, const TARGET_INFO* record)
{
    if (!SAM_IsUsable(device))
        return FALSE;
    const ULONG capabilities = SAM_GetCapabilities(device);
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    return (CARD_IsTypeAIsoDepSubtype(subtype) && (capabilities & SAM_CAP_TYPE_A_ISO_DEP) != 0) ||
           (CARD_IsTypeBIsoDepSubtype(subtype) && (capabilities & SAM_CAP_TYPE_B_ISO_DEP) != 0);
}

// The caller of an APDU cannot continue an answer it had no room for, and a card left in the middle of its chain
// would answer the next APDU with the rest of the old answer: the rest is taken in and dropped, so that the card
// ends its answer and the next APDU finds it in step. A card that chains without end is deactivated instead.
NTSTATUS DropRestOfAnswer(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    UCHAR rest[CARD_DRAIN_CHUNK];
    for (ULONG drained = 0; drained < CARD_MAX_DRAINED_ANSWER; drained += sizeof rest)
    {
        ULONG length = 0;
        const NTSTATUS status =
            CARD_IsoDepExchangeCurrent(device, record, nullptr, 0, rest, sizeof rest, &length, 0, nullptr, client);
        if (status != STATUS_BUFFER_TOO_SMALL)
            return status;
    }
    CARD_MarkDeactivated(record);
    return STATUS_DEVICE_PROTOCOL_ERROR;
}

} // namespace

// ---- Exchange by card kind ----

BOOLEAN CARD_IsApduCapable(PDEVICE_CONTEXT device, const TARGET_INFO* record)
{
    if (device == nullptr || record == nullptr)
        return FALSE;
    return record->identity.ucSubtype == CARD_SUBTYPE_QANTOR_TARN || IsIsoDepCard(record) ||
           (IsNfcDepTarget(record) && ApduToNfcDepAllowed(device));
}

NTSTATUS CARD_TransmitApdu(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (record->identity.ucSubtype == CARD_SUBTYPE_QANTOR_TARN)
        return PCSC_ExchangeQantorCommand(device, apdu, apduLength, reply, replySize, replyLength, client);
    if (IsIsoDepCard(record))
    {
        const NTSTATUS status = CARD_IsoDepExchangeCurrent(device, record, apdu, apduLength, reply, replySize,
                                                           replyLength, 0, nullptr, client);
        if (status != STATUS_BUFFER_TOO_SMALL)
            return status;
        const NTSTATUS rest = DropRestOfAnswer(device, record, client);
        return NT_SUCCESS(rest) ? status : rest;
    }
    if (IsNfcDepTarget(record) && ApduToNfcDepAllowed(device))
        return CARD_NfcDepExchangeCurrent(device, record, apdu, apduLength, reply, replySize, replyLength, 0, nullptr,
                                          client);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CARD_ExchangeBlockProtocol(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length,
                                    PUCHAR reply, ULONG replySize, PULONG replyLength, ULONG options, PULONG optionOut,
                                    PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (IsIsoDepCard(record))
        return CARD_IsoDepExchangeCurrent(device, record, data, length, reply, replySize, replyLength, options,
                                          optionOut, client);
    if (IsNfcDepTarget(record))
        return CARD_NfcDepExchangeCurrent(device, record, data, length, reply, replySize, replyLength, options,
                                          optionOut, client);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CARD_ExchangeByCardType(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length,
                                 PUCHAR reply, ULONG replySize, PULONG replyLength, ULONG timeoutMs,
                                 PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    // An active NFC-DEP target only understands its own protocol, whatever option word B says about APDUs.
    if (IsIsoDepCard(record) || IsNfcDepTarget(record))
        return CARD_ExchangeBlockProtocol(device, record, data, length, reply, replySize, replyLength, 0, nullptr,
                                          client);
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    if (CARD_IsQantorSubtype(subtype))
        return CARD_QantorTransparentCommand(device, record, data, length, reply, replySize, replyLength, timeoutMs);
    if (CARD_IsType1Subtype(subtype))
        return CARD_Type1Command(device, record, data, length, reply, replySize, replyLength, timeoutMs);
    return CARD_Exchange(device, data, length, reply, replySize, replyLength, nullptr, timeoutMs);
}

NTSTATUS CARD_ExchangeRaw(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length, PUCHAR reply,
                          ULONG replySize, PULONG replyLength, ULONG timeoutMs)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return CARD_Exchange(device, data, length, reply, replySize, replyLength, nullptr, timeoutMs);
}

NTSTATUS CARD_ExchangeFrame(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length, PUCHAR reply,
                            ULONG replySize, PULONG replyLength, BOOLEAN raw, UCHAR validBits, PUCHAR validBitsOut,
                            ULONG timeoutMs)
{
    if (validBitsOut != nullptr)
        *validBitsOut = 0;
    if (device == nullptr || record == nullptr || replyLength == nullptr || validBits > FULL_BYTE)
        return STATUS_INVALID_PARAMETER;
    const UCHAR sentBits = validBits != 0 ? validBits : FULL_BYTE;
    const LONG previousBits = CHIP_SwapSetting(device, CARD_SETTING_TX_LAST_BITS, sentBits);

    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    UCHAR answerBits = 0;
    NTSTATUS status;
    if (raw)
    {
        status =
            CHIP_ExchangeWithCardRaw(device, data, length, reply, replySize, replyLength, nullptr, &answerBits,
                                     CHIP_MsToChipUnits(timeoutMs != 0 ? timeoutMs : CARD_EXCHANGE_DEFAULT_TIMEOUT_MS));
    }
    else if (subtype == CARD_SUBTYPE_UNKNOWN || subtype >= CARD_SUBTYPE_TYPE_B || CARD_IsType1Subtype(subtype))
    {
        status =
            CARD_ExchangeWithBits(device, data, length, reply, replySize, replyLength, nullptr, &answerBits, timeoutMs);
    }
    else
    {
        LONG crc = CARD_CRC_NOT_CHECKED;
        status = CARD_ExchangeCheckCrc(device, data, length, reply, replySize, replyLength, nullptr, &answerBits, &crc,
                                       timeoutMs);
        if (crc == CARD_CRC_GOOD)
            *replyLength -= CRC_SIZE;
        else if (crc == CARD_CRC_BAD)
        {
            *replyLength = 0;
            status = STATUS_DATA_ERROR;
        }
    }

    CHIP_SetSetting(device, CARD_SETTING_TX_LAST_BITS, previousBits);
    if (validBitsOut != nullptr)
        *validBitsOut = answerBits;
    return status;
}

NTSTATUS CARD_IsoDepExchangeCurrent(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length,
                                    PUCHAR reply, ULONG replySize, PULONG replyLength, ULONG options, PULONG optionOut,
                                    PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (SamTakesCard(device, record))
    {
        // The SAM runs the block protocol itself: there is no protocol state of ours to keep or continue.
        if (optionOut != nullptr)
            *optionOut = 0;
        if (options != 0)
            return STATUS_INVALID_PARAMETER;
        return SAM_TransmitApdu(device, data, length, reply, replySize, replyLength);
    }
    return ISODEP_TransceiveCurrent(device, data, length, reply, replySize, replyLength, options, optionOut, client);
}

NTSTATUS CARD_NfcDepExchangeCurrent(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length,
                                    PUCHAR reply, ULONG replySize, PULONG replyLength, ULONG options, PULONG optionOut,
                                    PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return NFCDEP_TransceiveCurrent(device, data, length, reply, replySize, replyLength, options, optionOut, client);
}

// ---- Type 1 memory ----

NTSTATUS CARD_Type1ReadByte(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT address, PUCHAR value)
{
    if (device == nullptr || record == nullptr || value == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (ByteByByte(record, address))
        return CARD_Type1Read(device, record, static_cast<UCHAR>(address), value);
    if (address / TYPE1_BLOCK_SIZE > TYPE1_MAX_BLOCK)
        return STATUS_INVALID_PARAMETER;
    UCHAR block[TYPE1_BLOCK_SIZE] = {};
    const NTSTATUS status = CARD_Type1Read8(device, record, static_cast<UCHAR>(address / TYPE1_BLOCK_SIZE), block);
    if (NT_SUCCESS(status))
        *value = block[address % TYPE1_BLOCK_SIZE];
    return status;
}

NTSTATUS CARD_Type1ReadBlock(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, PUCHAR data)
{
    if (device == nullptr || record == nullptr || data == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!IsByteAddressedType1(record))
        return CARD_Type1Read8(device, record, block, data);
    if (block * TYPE1_BLOCK_SIZE + TYPE1_BLOCK_SIZE - 1 > 0xFF)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < TYPE1_BLOCK_SIZE; ++i)
    {
        const NTSTATUS status =
            CARD_Type1Read(device, record, static_cast<UCHAR>(block * TYPE1_BLOCK_SIZE + i), data + i);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CARD_Type1WriteByteErase(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT address, UCHAR value,
                                  PUCHAR answer)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (ByteByByte(record, address))
        return CARD_Type1WriteErase(device, record, static_cast<UCHAR>(address), value, answer);
    if (address / TYPE1_BLOCK_SIZE > TYPE1_MAX_BLOCK)
        return STATUS_INVALID_PARAMETER;
    // Erase-and-write of a block rewrites all eight bytes: the neighbours go back as they were read.
    const UCHAR blockNumber = static_cast<UCHAR>(address / TYPE1_BLOCK_SIZE);
    UCHAR block[TYPE1_BLOCK_SIZE] = {};
    NTSTATUS status = CARD_Type1Read8(device, record, blockNumber, block);
    if (!NT_SUCCESS(status))
        return status;
    block[address % TYPE1_BLOCK_SIZE] = value;
    UCHAR written[TYPE1_BLOCK_SIZE] = {};
    status = CARD_Type1WriteErase8(device, record, blockNumber, block, written);
    if (NT_SUCCESS(status) && answer != nullptr)
        *answer = written[address % TYPE1_BLOCK_SIZE];
    return status;
}

NTSTATUS CARD_Type1WriteByteNoErase(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT address, UCHAR value,
                                    PUCHAR answer)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (ByteByByte(record, address))
        return CARD_Type1WriteNoErase(device, record, static_cast<UCHAR>(address), value, answer);
    if (address / TYPE1_BLOCK_SIZE > TYPE1_MAX_BLOCK)
        return STATUS_INVALID_PARAMETER;
    UCHAR block[TYPE1_BLOCK_SIZE] = {};
    block[address % TYPE1_BLOCK_SIZE] = value;
    UCHAR written[TYPE1_BLOCK_SIZE] = {};
    const NTSTATUS status =
        CARD_Type1WriteNoErase8(device, record, static_cast<UCHAR>(address / TYPE1_BLOCK_SIZE), block, written);
    if (NT_SUCCESS(status) && answer != nullptr)
        *answer = written[address % TYPE1_BLOCK_SIZE];
    return status;
}

NTSTATUS CARD_Type1WriteBlock(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                              PUCHAR answer, BOOLEAN noErase)
{
    if (device == nullptr || record == nullptr || data == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!IsByteAddressedType1(record))
        return noErase ? CARD_Type1WriteNoErase8(device, record, block, data, answer)
                       : CARD_Type1WriteErase8(device, record, block, data, answer);
    if (block * TYPE1_BLOCK_SIZE + TYPE1_BLOCK_SIZE - 1 > 0xFF)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < TYPE1_BLOCK_SIZE; ++i)
    {
        const UCHAR address = static_cast<UCHAR>(block * TYPE1_BLOCK_SIZE + i);
        PUCHAR byteAnswer = answer != nullptr ? answer + i : nullptr;
        const NTSTATUS status = noErase ? CARD_Type1WriteNoErase(device, record, address, data[i], byteAnswer)
                                        : CARD_Type1WriteErase(device, record, address, data[i], byteAnswer);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CARD_Type1WriteBlockErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                                   PUCHAR answer)
{
    return CARD_Type1WriteBlock(device, record, block, data, answer, FALSE);
}

NTSTATUS CARD_Type1WriteBlockNoErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                                     PUCHAR answer)
{
    return CARD_Type1WriteBlock(device, record, block, data, answer, TRUE);
}

// ---- ISO/IEC 14443 CRC ----

USHORT CARD_CrcUpdate(USHORT crc, UCHAR value)
{
    crc ^= value;
    for (int bit = 0; bit < 8; ++bit)
        crc = static_cast<USHORT>((crc & 1) != 0 ? (crc >> 1) ^ CRC_POLYNOMIAL_REFLECTED : crc >> 1);
    return crc;
}

USHORT CARD_ComputeCrc16(const UCHAR* data, ULONG length, USHORT preset, BOOLEAN invert, PUCHAR out)
{
    USHORT crc = preset;
    for (ULONG i = 0; data != nullptr && i < length; ++i)
        crc = CARD_CrcUpdate(crc, data[i]);
    if (invert)
        crc = static_cast<USHORT>(~crc);
    if (out != nullptr)
    {
        out[0] = static_cast<UCHAR>(crc);
        out[1] = static_cast<UCHAR>(crc >> 8);
    }
    return crc;
}

BOOLEAN CARD_CheckCrcA(const UCHAR* data, ULONG length, USHORT preset, BOOLEAN invert, const UCHAR* expected)
{
    if (expected == nullptr)
        return FALSE;
    UCHAR crc[CRC_SIZE];
    CARD_ComputeCrc16(data, length, preset, invert, crc);
    return crc[0] == expected[0] && crc[1] == expected[1];
}

BOOLEAN CARD_CheckCrcAPreset(const UCHAR* data, ULONG length, const UCHAR* expected)
{
    return CARD_CheckCrcA(data, length, CARD_CRC_A_PRESET, FALSE, expected);
}

// A hostile Mifare card or tag: whatever the reader sends, the card answers with the next answer of the input (any
// bytes, a partial last byte, a receive error, or nothing), while the fuzzer picks the commands of the Mifare and
// Type 2 command set, the authentications, the presence read, the Ultralight C probe and the tag-type probe of a
// Type 2 or Type 4 tag. Every call may fail; none may crash, write past a caller's buffer, report an ACK that no
// card sent, leave the crypto unit switched by a failed authentication, or leave tag data the card never gave.
//
// Input layout (missing bytes read as zero):
//   byte 0     the card: bit 0 Ultralight (else Mifare 1K), bit 1 an ISO-DEP card, bit 2 the crypto unit on before
//   byte 1     the number of calls (at most 16), then one byte per call: its command
//   then       answers, each: a control byte and a length byte (modulo 65), that many bytes. Control bits 0-2: valid
//              bits of the last byte (0 means 8); bit 6: silence; bit 7: a receive error (status 01).
#include "driver_stack.h"

#include "card/card_mifare.h"
#include "card/card_tag_probe.h"
#include "chip/chip_settings.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::GuardedBuffer;
using fuzzstack::Input;

constexpr size_t kMostCalls = 16;
constexpr size_t kMostExchanges = 4096;
constexpr LONG kCryptoSetting = 8;

// An ACK output holds no answer, an ACK, or a NAK nibble.
void CheckAck(UCHAR ack)
{
    if (ack != CARD_MIFARE_NO_ANSWER && ack > 0x0F)
        Fail("an ACK output beyond four bits");
}

void CheckTagData(const TARGET_INFO& record)
{
    const NFC_TAG_TYPE type = record.tagType;
    if (type != NFC_TAG_NONE && type != NFC_TAG_TYPE_2 && type != NFC_TAG_TYPE_4A)
        Fail("a tag type this card cannot have");
    if (record.lNdefCapacity < 0 || record.lTagDataSize < 0)
        Fail("a negative tag size");
    if (type == NFC_TAG_TYPE_4A && record.lNdefCapacity == 0)
        Fail("a Type 4 tag without room for a message");
}

void RunCall(PDEVICE_CONTEXT device, PTARGET_INFO record, uint8_t call)
{
    const UCHAR block = static_cast<UCHAR>(call >> 4);
    const UCHAR data[48] = {0x11, 0x22, 0x33, 0x44};
    const UCHAR key[CARD_MIFARE_KEY_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    GuardedBuffer out(48);
    UCHAR ack = 0x77;
    bool plainAck = true;
    switch (call & 0x0F)
    {
        case 0: CARD_MifareRead(device, record, block, out.Data(), &ack); break;
        case 1: CARD_MifareReadBytes(device, record, block, block * 3u, out.Data(), &ack); break;
        case 2: CARD_MifareWrite(device, record, (call & 0x10) != 0 ? CARD_MIFARE_NO_FIRST_STEP : block, data, &ack);
            break;
        case 3: CARD_MifareCompatibilityWrite(device, record, block, block * 3u, data, &ack); break;
        case 4: CARD_MifareWrite4(device, record, block, data, &ack); break;
        case 5: CARD_MifareDecrementTransfer(device, record, block, data, &ack); break;
        case 6: CARD_MifareRestoreTransfer(device, record, block, block + 1, data, &ack); break;
        case 7: CARD_MifareSectorSelect(device, record, data, &ack); break;
        case 8: {
            const LONG before = CHIP_GetSetting(device, kCryptoSetting);
            if (!NT_SUCCESS(CARD_MifareChipAuthenticate(device, record, CARD_MIFARE_KEY_A, block, key, &ack)) &&
                CHIP_GetSetting(device, kCryptoSetting) != before)
                Fail("a failed authentication left the crypto unit switched");
            break;
        }
        case 9: CARD_MifareClassicAuthenticateKey(device, record, block, CARD_MIFARE_KEY_B, 1, key); break;
        case 10:
            CARD_MifareClassicAuthenticate1(device, record, CARD_MIFARE_KEY_A, block, out.Data(), &ack);
            CARD_MifareClassicAuthenticate2(device, record, data, out.Data(), &ack);
            break;
        case 11:
            CARD_UltralightCAuthenticate1(device, record, 0, out.Data(), &ack);
            CARD_UltralightCAuthenticate2(device, record, data, out.Data(), &ack);
            break;
        case 12:
            // The Plus steps hand the card's status byte through, whatever it is.
            plainAck = false;
            CARD_MifarePlusAuthenticate1(device, record, block, out.Data(), &ack);
            CARD_MifarePlusAuthenticate2(device, record, data, out.Data(), &ack);
            break;
        case 13: CARD_MifareCheckPresence(device, record); break;
        case 14: CARD_IsUltralightC(device, record); break;
        default:
            if (!NT_SUCCESS(CARD_ProbeTagType(device, record, &device->worker.deviceClient, TRUE)))
                Fail("the probe of a record failed");
            CheckTagData(*record);
            break;
    }
    out.Check(0);
    if (plainAck && ack != 0x77)
        CheckAck(ack);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzstack::AloneInput alone(data, size);
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const uint8_t card = input.Byte(0);
    const size_t calls = std::min<size_t>(input.Byte(1), kMostCalls);

    fuzzstack::PlaceHostileCard(alone.stack, fuzzstack::ReadAnswers(input, 2 + calls), kMostExchanges, 0x01);
    CHIP_SetSetting(device, kCryptoSetting, (card & 0x04) != 0 ? 1 : 0);

    TARGET_INFO record{};
    record.ulDetectSerial = 1;
    record.technology = TECHNOLOGY_TYPE_A;
    record.identity.ucSubtype = (card & 0x01) != 0 ? CARD_SUBTYPE_ULTRALIGHT : CARD_SUBTYPE_MIFARE_1K;
    record.identity.typeA.ucUidLength = (card & 0x01) != 0 ? 7 : 4;
    for (UCHAR i = 0; i < record.identity.typeA.ucUidLength; ++i)
        record.identity.typeA.Uid[i] = static_cast<UCHAR>(0x11 * (i + 1));
    record.identity.typeA.ucSak = (card & 0x01) != 0 ? 0x00 : 0x08;
    if ((card & 0x02) != 0)
    {
        record.identity.ucSubtype = CARD_SUBTYPE_TYPE_A_ISO_DEP;
        record.bIsoDepCapable = 1;
        record.ucFsdi = 8;
        record.ulFwtMs = 5;
        record.identity.typeA.ucSak = 0x20;
    }

    for (size_t i = 0; i < calls; ++i)
        RunCall(device, &record, input.Byte(2 + i));

    CHIP_SetSetting(device, kCryptoSetting, 0);
    return 0;
}

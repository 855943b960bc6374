// The transparent session's data objects from an application, against a hostile card: whatever the objects say,
// the parser must keep every object inside the data it was given, and a C2 command must not crash, hang, write past
// the reply buffer or report more than it holds; a run that ends with a status word of its own carries the error
// object C0 03 first, and a failed object leaves nothing behind it.
//
// Input layout (missing bytes read as zero):
//   byte 0     P2 (modulo 4: Manage Session, Transparent Exchange, Switch Protocol, the value-block command)
//   byte 1     bit 0: a session is open; bit 1: the card is Type B; bit 2: ISO-DEP capable; bits 3-5: subtype
//              choice (Mifare 1K, Ultralight, ISO-DEP, Type B, other)
//   bytes 2-3  reply size, little-endian, modulo 1024
//   bytes 4-5  data length, little-endian, modulo 2048 (at most to the end of the input)
//   then       the data objects, then the card's answers, each: a control byte (bits 6-7 silence and receive error,
//              bits 0-2 the last byte's valid bits), a length (modulo 65) and that many bytes
#include "driver_stack.h"

#include "card/target_info.h"
#include "pcsc/pcsc_apdu.h"
#include "pcsc/pcsc_tlv.h"


#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

constexpr size_t kMostExchanges = 1024;

constexpr UCHAR kSubtypes[] = {CARD_SUBTYPE_MIFARE_1K, CARD_SUBTYPE_ULTRALIGHT, CARD_SUBTYPE_TYPE_A_ISO_DEP,
                               CARD_SUBTYPE_TYPE_B_ISO_DEP, CARD_SUBTYPE_UNKNOWN};

// Every object the parser reads lies inside the data, and the cursor moves on by exactly its size.
void CheckParser(const std::vector<uint8_t>& data)
{
    const UCHAR* cursor = data.data();
    ULONG remaining = ULONG(data.size());
    const UCHAR* end = data.data() + data.size();
    while (remaining != 0)
    {
        PCSC_TS_OBJECT object;
        const UCHAR* before = cursor;
        if (!PCSC_TsIsSuccess(PCSC_TsParseObject(&cursor, &object, &remaining)))
        {
            if (cursor != before)
                Fail("a failed parse moved the cursor");
            return;
        }
        if (object.tag != before || object.lengthField <= object.tag || object.value < object.lengthField ||
            object.value + PCSC_TsValueLength(&object) != cursor || cursor > end ||
            ULONG(end - cursor) != remaining)
            Fail("a parsed object outside its data");
        // What the writers make of it reads back the same.
        UCHAR written[PCSC_TS_MAX_TAG_SIZE + PCSC_TS_MAX_LENGTH_SIZE + 64];
        const ULONG length = std::min<ULONG>(PCSC_TsValueLength(&object), 64);
        ULONG size = 0;
        if (PCSC_TsIsSuccess(
                PCSC_TsPutObject(written, sizeof written, PCSC_TsTagOf(&object), object.value, length, &size)))
        {
            const UCHAR* again = written;
            ULONG left = size;
            PCSC_TS_OBJECT back;
            if (!PCSC_TsIsSuccess(PCSC_TsParseObject(&again, &back, &left)) || left != 0 ||
                PCSC_TsTagOf(&back) != PCSC_TsTagOf(&object) || PCSC_TsValueLength(&back) != length)
                Fail("a written object does not read back");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzstack::AloneInput alone(data, size);
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const uint8_t p2 = input.Byte(0) % 4;
    const uint8_t flags = input.Byte(1);
    const size_t replySize = input.Word16(2) % 1024;
    const size_t dataStart = 6;
    const size_t dataLength =
        std::min<size_t>(input.Word16(4) % 2048, size > dataStart ? size - dataStart : 0);
    const std::vector<uint8_t> objects = input.Bytes(dataStart, dataLength);
    CheckParser(objects);

    fuzzstack::PlaceHostileCard(alone.stack, fuzzstack::ReadAnswers(input, dataStart + dataLength), kMostExchanges,
                                0x01);

    const fuzzstack::ReportedCard card(device, (flags & 0x02) != 0 ? TECHNOLOGY_TYPE_B : TECHNOLOGY_TYPE_A,
                                       kSubtypes[((flags >> 3) & 0x07) % std::size(kSubtypes)], (flags >> 2) & 0x01);
    PTARGET_INFO record = card.record;
    device->pcsc.session = PCSC_SESSION_STATE{};
    device->pcsc.session.bSessionOpen = flags & 0x01;
    device->pcsc.session.ucSavedFsdi = 8;
    device->pcsc.session.lSavedTxBitRate = CARD_RATE_106;
    device->pcsc.session.lSavedRxBitRate = CARD_RATE_106;

    const std::vector<uint8_t> apdu = fuzzstack::ApduWithData({0xFF, 0xC2, 0x00, p2}, objects);
    const auto [status, replyLength, reply] = fuzzstack::DispatchGuarded(device, record, apdu, replySize);
    if (replySize >= 2 && NT_SUCCESS(status))
    {
        if (replyLength < 2)
            Fail("a C2 command answered without a status word");
        const bool ranObjects = p2 != 3 && replyLength >= 7 && reply[replyLength - 2] == 0x90 &&
                                reply[replyLength - 1] == 0x00;
        if (ranObjects && (reply[0] != 0xC0 || reply[1] != 0x03))
            Fail("a run's reply that does not start with the error object");
        if (ranObjects && reply[2] != 0 && replyLength != 7)
            Fail("a failed run that kept outputs");
    }
    return 0;
}

// A hostile NFC-DEP target: whatever the initiator sends (ATR_REQ, PSL_REQ, DEP_REQ, DSL_REQ, RLS_REQ, attention),
// the target answers with the next answer of the input, of any length and content, late or not at all, in Type A
// framing at 106 kbit/s or Qantor framing at 212 kbit/s. Every call may fail; none may crash, write past a caller's
// buffer, report more than the buffer holds, store an ATR_RES longer than its record, leave the record's framing
// and technology apart, or keep anything once the target is released.
//
// Input layout (missing bytes read as zero):
//   byte 0     bit 0: Qantor framing (else Type A); bits 1-4: the DID; bits 5-7: general bytes of the ATR_REQ (x 6)
//   byte 1     the number of calls (at most 8), then one byte per call: bits 0-3 the call, bits 4-7 its parameter
//   then       target answers, each: a timing byte, a length byte (modulo 257), that many bytes. Timing bits 0-5:
//              the answer's delay in ms; bit 6: silent; bit 7: a receive error instead of a clean frame.
#include "driver_stack.h"

#include "card/card.h"
#include "card/card_exchange.h"
#include "card/card_type_a.h"
#include "card/nfcdep_frames.h"
#include "card/target_info.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::GuardedBuffer;
using fuzzstack::Input;

constexpr size_t kMostCalls = 8;
// Each request is sent once and retried a few times at most; presence and activation a handful more.
constexpr size_t kMostExchanges = fuzzstack::kCardPatience + 64 * kMostCalls;
constexpr ULONG kTimeoutMs = 50;

// The bytes a frame exchange copied: with no room it reports the answer's length instead.
size_t Copied(const GuardedBuffer& answer, ULONG reported)
{
    return answer.Capacity() == 0 ? 0 : reported;
}

TARGET_INFO Peer(uint8_t shape)
{
    const bool qantor = (shape & 1) != 0;
    TARGET_INFO record{};
    record.ulDetectSerial = 1;
    record.technology = qantor ? TECHNOLOGY_QANTOR : TECHNOLOGY_TYPE_A;
    record.lTxBitRate = record.lRxBitRate = qantor ? CARD_RATE_212 : CARD_RATE_106;
    record.bNfcDepCapable = 1;
    record.ucCid = static_cast<UCHAR>((shape >> 1) & 0x0F);
    record.ucFwi = 8;
    record.ucFsdi = 3;
    if (qantor)
    {
        record.identity.ucSubtype = CARD_SUBTYPE_QANTOR_NFC_DEP;
        const UCHAR idm[CARD_QANTOR_ID_LENGTH] = {0x01, 0xFE, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
        std::copy(std::begin(idm), std::end(idm), record.identity.qantor.Idm);
        record.bNfcDepByIdm = 1;
    }
    else
    {
        record.identity.ucSubtype = CARD_SUBTYPE_TYPE_A_NFC_DEP;
        record.identity.typeA.ucUidLength = 4;
        const UCHAR uid[] = {0x08, 0x21, 0x32, 0x43};
        std::copy(std::begin(uid), std::end(uid), record.identity.typeA.Uid);
        record.identity.typeA.ucSak = 0x40;
    }
    const size_t general = size_t(shape >> 5) * 6;
    for (size_t i = 0; i < general && i < CARD_ATR_REQ_GI_SIZE; ++i)
        record.AtrReqParams.Gi[i] = static_cast<UCHAR>(0x46 + i);
    record.AtrReqParams.ulGiLength = static_cast<ULONG>(std::min<size_t>(general, CARD_ATR_REQ_GI_SIZE));
    record.AtrReqParams.ucDidi = record.ucCid;
    return record;
}

void RunCall(PDEVICE_CONTEXT device, PTARGET_INFO record, uint8_t call)
{
    const UCHAR parameter = static_cast<UCHAR>(call >> 4);
    UCHAR payload[NFCDEP_PAYLOAD_MAX] = {0xD4, 0x06, 0x00};
    for (size_t i = 3; i < sizeof payload; ++i)
        payload[i] = static_cast<UCHAR>(i);
    ULONG length = 0;
    switch (call & 0x0F)
    {
        case 0: {
            NFCDEP_ATR_RES response{};
            NFCDEP_AtrRequest(device, record, &record->AtrReqParams, &response, kTimeoutMs);
            if (response.ulGtLength > CARD_ATR_RES_GT_SIZE)
                Fail("an ATR_RES with more general bytes than it holds");
            break;
        }
        case 1:
            NFCDEP_ParameterSelect(device, record, record->ucCid, parameter & 0x3F, parameter & 3, kTimeoutMs);
            break;
        case 2: {
            GuardedBuffer answer(16u * parameter);
            NFCDEP_DepExchange(device, record, payload + 2, 1 + 16u * parameter % NFCDEP_PDU_MAX, answer.Data(),
                               answer.Capacity(), &length, kTimeoutMs);
            answer.Check(Copied(answer, length));
            break;
        }
        case 3: NFCDEP_Deselect(device, record, record->ucCid, kTimeoutMs); break;
        case 4: NFCDEP_Release(device, record, record->ucCid, kTimeoutMs); break;
        case 5: NFCDEP_Attention(device, record, kTimeoutMs); break;
        case 6: NFCDEP_DeselectTarget(device, record); break;
        case 7: NFCDEP_ReleaseTarget(device, record); break;
        case 8: NFCDEP_SetBitRate(device, record, 1 + parameter % 3, 1 + (parameter >> 2) % 3); break;
        case 9: CARD_NfcDepActivate(device, record, &device->worker.deviceClient); break;
        case 10: {
            GuardedBuffer reply(32u * parameter);
            ULONG optionOut = 0;
            CARD_NfcDepExchangeCurrent(device, record, payload + 2, 1 + 8u * parameter, reply.Data(), reply.Capacity(),
                                       &length, 0, &optionOut, &device->worker.deviceClient);
            reply.Check(length);
            break;
        }
        case 11: CARD_CheckPresence(device, record, nullptr); break;
        default: {
            GuardedBuffer answer(16u * parameter);
            NFCDEP_ExchangeFrame(device, record, payload, 2 + 16u * parameter, answer.Data(), answer.Capacity(),
                                 &length, kTimeoutMs);
            answer.Check(Copied(answer, length));
            break;
        }
    }
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    if ((subtype == CARD_SUBTYPE_TYPE_A_NFC_DEP) != (record->technology == TECHNOLOGY_TYPE_A))
        Fail("a peer's Type A framing and its technology apart");
    if (record->AtrRes.ulGtLength > CARD_ATR_RES_GT_SIZE)
        Fail("a stored ATR_RES with more general bytes than it holds");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzstack::AloneInput alone(data, size);
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const size_t calls = std::min<size_t>(input.Byte(1), kMostCalls);

    std::vector<fuzzstack::HostileCard::Answer> answers;
    for (size_t at = 2 + calls; at < size && answers.size() < 64;)
    {
        fuzzstack::HostileCard::Answer answer;
        answer.timing = input.Byte(at);
        answer.data = input.Bytes(at + 2, input.Byte(at + 1) % 257);
        at += 2 + answer.data.size();
        answers.push_back(std::move(answer));
    }
    constexpr uint32_t kParityError = 0x01;
    const auto hostile = fuzzstack::PlaceHostileCard(alone.stack, std::move(answers), kMostExchanges, kParityError);

    TARGET_INFO record = Peer(input.Byte(0));
    for (size_t i = 0; i < calls; ++i)
        RunCall(device, &record, input.Byte(2 + i));
    // Whatever state the calls left, the release ends it; the input's end checks that nothing was kept.
    hostile->Forget();
    CARD_Release(device, &record, nullptr);
    return 0;
}

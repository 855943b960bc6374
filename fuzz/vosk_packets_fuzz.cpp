// A hostile VOSK peer: the link layer's packets from the peer, either handed in as the packet that came back with
// the last exchange or answered by a field that says whatever the input says (any length, content, timing and RF
// status). The link's receive, Propose and send operations meet it. They may fail; they must not crash, hang,
// write past the caller's buffers, report more than a buffer holds, or return a code the link does not have.
//
// Input layout (missing bytes read as zero):
//   byte 0       the operation (modulo the table below)
//   byte 1       the caller's room for a message or reply
//   byte 2       bit 0: retry; bit 1: acknowledge; bits 2-7: the operation's time-out in 4 ms steps
//   bytes 3-4    the link value, little-endian
//   byte 5       the preloaded packet's length (0: none); bytes 6-260 the preloaded packet
//   then         field answers, each: a timing byte, two length bytes (modulo 300), that many bytes (see
//                fuzzstack::HostileCard)
#include "driver_stack.h"
#include "vosk_peer_input.h"

#include "vosk/vosk_codes.h"
#include "vosk/vosk_packets.h"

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

constexpr size_t kPreloadedAt = 6;
constexpr size_t kAnswersAt = kPreloadedAt + 255;
constexpr size_t kMostExchanges = 4000;

void CheckCode(INT code)
{
    static const INT kCodes[] = {VOSK_OK,           VOSK_ERR_ARGUMENT,     VOSK_ERR_DOES_NOT_FIT,
                                 VOSK_ERR_TIMEOUT,  VOSK_ERR_BAD_FRAME,    VOSK_ERR_SHORT_REPLY,
                                 VOSK_ERR_PEER_REFUSED, VOSK_ERR_RF,       VOSK_ERR_PROTOCOL,
                                 VOSK_ERR_BAD_PROPOSE, VOSK_ERR_DEVICE};
    if (std::find(std::begin(kCodes), std::end(kCodes), code) == std::end(kCodes))
        Fail("a code the link layer does not return");
}

void Run(PVOSK_LINK link, const Input& input)
{
    const UCHAR room = input.Byte(1);
    const BOOLEAN retry = (input.Byte(2) & 1) != 0;
    const BOOLEAN acknowledge = (input.Byte(2) & 2) != 0;
    const USHORT timeout = USHORT((input.Byte(2) >> 2) * 4);
    const USHORT linkValue = USHORT(input.Word16(3));
    const UCHAR preloadedLength = input.Byte(5);
    const std::vector<UCHAR> preloaded = input.Bytes(kPreloadedAt, preloadedLength);
    switch (input.Byte(0) % 5)
    {
        case 0: {
            GuardedBuffer message(room);
            UCHAR length = room;
            UCHAR final = 0;
            const INT code = VOSK_RecvPacket(link, timeout, message.Data(), &length, &final, retry, linkValue,
                                             preloadedLength, preloaded.data());
            CheckCode(code);
            message.Check(code == VOSK_OK ? length : 0);
            break;
        }
        case 1: {
            USHORT value = 0;
            CheckCode(VOSK_RecvProposeResponse(link, timeout, &value, preloadedLength, preloaded.data()));
            break;
        }
        case 2: {
            GuardedBuffer reply(room);
            UCHAR length = room;
            const UCHAR identifier[VOSK_IDENTIFIER_SIZE] = {};
            const INT code = VOSK_SendPropose(link, linkValue, identifier, USHORT(255 + timeout), preloaded.data(),
                                              UCHAR(preloadedLength % 225), &length, reply.Data());
            CheckCode(code);
            reply.Check(length);
            break;
        }
        case 3: {
            GuardedBuffer reply(room);
            UCHAR length = room;
            const INT code = VOSK_SendPacket(link, linkValue, acknowledge, preloaded.data(), preloadedLength, &length,
                                             reply.Data(), timeout, 0);
            CheckCode(code);
            reply.Check(code == VOSK_OK ? length : 0);
            break;
        }
        case 4: {
            GuardedBuffer reply(room);
            UCHAR length = room;
            LONG expected = acknowledge ? 0x80 : 0;
            const INT code = VOSK_ExchangePacket(link, timeout, preloaded.data(), preloadedLength, reply.Data(),
                                                 &length, &expected, retry, 0);
            CheckCode(code);
            reply.Check(code == VOSK_OK ? length : 0);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fuzzer is the reader's only user.
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    const Input& input = alone.input;

    CLIENT_RECORD owner{};
    fuzzstack::PlaceHostilePeer(stack, input, kAnswersAt, kMostExchanges, owner);
    VOSK_LINK link;
    VOSK_LinkInit(&link, &owner, USHORT(input.Byte(2) * 4));
    Run(&link, input);
    return 0;
}

// A hostile VOSK peer in a running session: the chip answers every RF command of the link with whatever the input
// says (any length, content, timing and RF status), from the Propose through the handshake into the data phase.
// The link may fail and end; it must not crash, hang, leak, deliver more than was asked for, or latch a code the
// library does not have. A link that still runs is shut down and then cancelled, and the close must end it.
//
// Input layout (missing bytes read as zero):
//   byte 0       the Propose time-out above its minimum, in 128 ms steps
//   byte 1       the handshake time-out, in 64 ms steps (0: no overall limit)
//   byte 2       the shutdown flags given after a while
//   byte 3       initial data length in 16-byte steps (the data are the input's own bytes)
//   then         field answers, each: a timing byte, two length bytes (modulo 300), that many bytes (see
//                fuzzstack::HostileCard)
#include "driver_stack.h"
#include "vosk_peer_input.h"

#include "core/util.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_log.h"
#include "vosk/vosk_session.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

using fuzzstack::Check;
using fuzzstack::Fail;
using fuzzstack::GuardedBuffer;
using fuzzstack::Input;

constexpr size_t kAnswersAt = 4;
constexpr size_t kMostExchanges = 50000;
constexpr ULONG kStepMs = 100;
constexpr ULONG kShutdownAfterMs = 10000;
constexpr ULONG kCancelAfterMs = 20000;
constexpr ULONG kGiveUpAfterMs = 60000;
const UCHAR kApplicationData[] = {'f', 'u', 'z', 'z'};
const UCHAR kIdentifier[VOSK_IDENTIFIER_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};

void CheckCode(LONG code)
{
    static const LONG kCodes[] = {VOSK_OK,
                                  VOSK_ERR_SHUT_DOWN,
                                  VOSK_ERR_HANDSHAKE_ENDED,
                                  VOSK_ERR_NO_PROPOSE_RESPONSE,
                                  VOSK_ERR_ARGUMENT,
                                  VOSK_ERR_NO_MEMORY,
                                  VOSK_ERR_DOES_NOT_FIT,
                                  VOSK_ERR_STATE,
                                  VOSK_ERR_TIMEOUT,
                                  VOSK_ERR_BAD_FRAME,
                                  VOSK_ERR_SHORT_REPLY,
                                  VOSK_ERR_PEER_REFUSED,
                                  VOSK_ERR_RF,
                                  VOSK_ERR_PROTOCOL,
                                  VOSK_ERR_BAD_PROPOSE,
                                  VOSK_ERR_DEVICE};
    if (std::find(std::begin(kCodes), std::end(kCodes), code) == std::end(kCodes))
        Fail("a code the library does not latch");
}

// Runs the link until it ends, taking what it delivers; shuts it down and cancels it when it goes on too long.
void RunLink(PVOSK_SESSION session, ULONG shutdownFlags)
{
    for (ULONG waited = 0; VOSK_IsThreadRunning(session); waited += kStepMs)
    {
        GuardedBuffer received(512);
        ULONG size = 512;
        VOSK_Recv(session, received.Data(), &size);
        received.Check(size);
        if (waited == kShutdownAfterMs)
            VOSK_Shutdown(session, shutdownFlags);
        if (waited == kCancelAfterMs)
            VOSK_Cancel(session);
        if (waited > kGiveUpAfterMs)
            Fail("a cancelled link that does not end");
        UTIL_DelayMs(kStepMs);
    }
    Check(VOSK_GetState(session, nullptr) == VOSK_STATE_END, "an ended link thread leaves the end state");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    const Input& input = alone.input;

    int key = 0;
    CLIENT_RECORD owner{};
    fuzzstack::PlaceHostilePeer(stack, input, kAnswersAt, kMostExchanges, owner);
    owner.owner = &key;
    VOSK_SetupLog(&owner, 0x1FFF);
    PVOSK_SESSION session = nullptr;
    Check(VOSK_Open(&owner, 0, nullptr, &session, 1) == VOSK_OK, "a session opens");
    const USHORT proposeTimeout = USHORT(VOSK_CONNECT_PT_O_MIN + input.Byte(0) * 128);
    const USHORT handshakeTimeout = input.Byte(1) == 0 ? USHORT(VOSK_HANDSHAKE_NO_LIMIT) : USHORT(input.Byte(1) * 64);
    const std::vector<uint8_t> initial = input.Bytes(0, input.Byte(3) * 16u);
    ULONG initialLength = ULONG(initial.size());
    const INT connected = VOSK_Connect(session, proposeTimeout, handshakeTimeout, kApplicationData,
                                       sizeof kApplicationData, kIdentifier, initial.data(), &initialLength, 2);
    Check(initialLength <= initial.size(), "no more queued than given");
    if (connected == VOSK_OK)
        RunLink(session, input.Byte(2));
    VOSK_CheckEndState(session);
    CheckCode(owner.voskError);
    Check(VOSK_Close(session) == VOSK_OK, "the close succeeds");
    RING_Free(&owner.log);
    return 0;
}

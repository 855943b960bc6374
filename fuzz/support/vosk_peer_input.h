// What the VOSK fuzz targets share: the hostile peer an input plays on the reader's field, and the client record
// the link runs for.
#pragma once

#include "driver_stack.h"

#include <cstddef>
#include <cstdint>

namespace fuzzstack
{

// The RF status of the hostile peer's receive errors.
inline constexpr uint32_t kVoskPeerReceiveError = 0x02;

// Every RF command of the link is answered with the input's answers from `answersAt` (ReadHostileAnswers), for at
// most `most` exchanges; `owner` (value-initialised) becomes a client record of the stack's device.
inline void PlaceHostilePeer(Stack& stack, const Input& input, size_t answersAt, size_t most, CLIENT_RECORD& owner)
{
    PlaceHostileCard(stack, ReadHostileAnswers(input, answersAt), most, kVoskPeerReceiveError);
    owner.device = stack.context->device;
}

} // namespace fuzzstack

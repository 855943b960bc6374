// One APDU through the pseudo-APDU dispatcher with a reply buffer of replySize bytes: guard bytes behind the buffer
// catch a write past its end, and a reported length past the buffer fails the test.
#pragma once

#include "pcsc/pcsc_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

struct ApduOutcome
{
    NTSTATUS status;
    std::vector<uint8_t> reply;
};

inline ApduOutcome DispatchGuarded(PDEVICE_CONTEXT device, PTARGET_INFO card, const std::vector<uint8_t>& apdu,
                                   ULONG replySize, PCLIENT_RECORD client)
{
    constexpr size_t kGuard = 8;
    std::vector<uint8_t> buffer(replySize + kGuard, 0xEE);
    ULONG length = 0xDEAD;
    const NTSTATUS status = PCSC_DispatchApdu(device, card, apdu.data(), ULONG(apdu.size()), buffer.data(), replySize,
                                              &length, client);
    for (size_t i = replySize; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xEE) << "written past the reply buffer at " << i;
    EXPECT_LE(length, replySize);
    buffer.resize(std::min<size_t>(length, replySize));
    return {status, buffer};
}

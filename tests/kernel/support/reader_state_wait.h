// What an application does to follow a reader through the smart-card service: wait for its state to change.
#pragma once

#include "sim/app/smartcard_app.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Waits from `current` for the reader's state to change; the new state, or 0 when the wait failed. atr: the card's
// ATR as the service reports it.
inline uint32_t WaitForReaderChange(app::scard::Context context, const std::u16string& reader, uint32_t current,
                                    uint32_t timeoutMs, std::vector<uint8_t>* atr = nullptr)
{
    std::vector<app::scard::ReaderState> states(1);
    states[0].reader = reader;
    states[0].currentState = current;
    const int32_t result = app::scard::GetStatusChange(context, timeoutMs, states);
    EXPECT_EQ(result, app::scard::kSuccess) << std::hex << uint32_t(result);
    if (atr != nullptr)
        *atr = states[0].atr;
    return result == app::scard::kSuccess ? states[0].eventState & ~app::scard::kStateChanged : 0;
}

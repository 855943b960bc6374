// A started reader on its own (no polling thread), a simulated field in front of it and a card reported to the
// smart-card side, for tests that send pseudo-APDUs through the dispatcher and look at the whole reply.
#pragma once

#include "pseudo_apdu_call.h"
#include "usb_stack_fixture.h"

#include "sim/rf/card_field.h"

#include <km/interlocked.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

class PseudoApduTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        client_ = &context_->worker.deviceClient;
        WriteNoFence(&context_->worker.cardReported, 1);
    }

    void TearDown() override
    {
        reader_->Chip().SetRfField(nullptr);
        UsbStackTest::TearDown();
    }

    PTARGET_INFO Current() { return &context_->worker.currentCard; }

    // The whole reply, data and status word; the dispatcher itself must succeed.
    std::vector<uint8_t> Dispatch(const std::vector<uint8_t>& apdu, ULONG replySize = 300)
    {
        const ApduOutcome outcome = DispatchGuarded(context_, Current(), apdu, replySize, client_);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        return outcome.reply;
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    PDEVICE_CONTEXT context_ = nullptr;
    PCLIENT_RECORD client_ = nullptr;
};

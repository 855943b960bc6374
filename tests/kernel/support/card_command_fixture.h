// The driver on a simulated reader with an RF field in front of it and its polling thread stopped, for tests of a
// card command set: a card placed alone on the field is activated by the one-shot Type A poll for a card-watching
// client (so that its protocol is activated too), and the test's commands are all the reader sees.
#pragma once

#include "usb_stack_fixture.h"

#include "card/card.h"
#include "core/admission.h"
#include "core/config.h"
#include "sim/rf/card_field.h"

#include <memory>

class CardCommandTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        client_ = &context_->worker.deviceClient;
        client_->state = CLIENT_STATE_NO_CARD;
    }

    void TearDown() override
    {
        // The option words feed driver-wide flags that outlive this device.
        if (context_ != nullptr)
            CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, 0);
        UsbStackTest::TearDown();
    }

    TARGET_INFO Activate(std::shared_ptr<sim::rf::Card> card)
    {
        field_->RemoveAll();
        field_->Place(std::move(card));
        TARGET_INFO record{};
        EXPECT_EQ(CARD_PollTypeA(context_, &record, client_), STATUS_SUCCESS);
        return record;
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    PDEVICE_CONTEXT context_ = nullptr;
    PCLIENT_RECORD client_ = nullptr;
};

// Pseudo-APDUs to a real simulated card: the card is placed alone on the field and activated into the current
// record by the technology walk for a card-watching client, as the poll step would leave it.
#pragma once

#include "pseudo_apdu_fixture.h"

#include "card/card.h"
#include "core/client_record.h"

#include <memory>

class CardApduTest : public PseudoApduTest
{
  protected:
    void SetUp() override
    {
        PseudoApduTest::SetUp();
        client_->state = CLIENT_STATE_NO_CARD;
    }

    void Activate(std::shared_ptr<sim::rf::Card> card)
    {
        field_->RemoveAll();
        field_->Place(std::move(card));
        RtlZeroMemory(Current(), sizeof *Current());
        ASSERT_EQ(CARD_PollTechnologies(context_, 0, nullptr, Current(), client_), STATUS_SUCCESS);
        reader_->Chip().ClearRecord();
    }
};

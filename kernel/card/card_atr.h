// The answer-to-reset the smart-card side presents for the current contactless card, in the form PC/SC gives
// contactless cards, so that the smart-card service and applications recognise the card type.
#pragma once

#include "core/device_context.h"

#define CARD_ATR_BUFFER_SIZE 64u

// Clears buffer (CARD_ATR_BUFFER_SIZE bytes) and writes the card's ATR; returns its length, 0 for a card without
// one (or a missing argument).
ULONG CARD_BuildAtr(PDEVICE_CONTEXT device, const TARGET_INFO* record, PUCHAR buffer);

// XOR of the bytes; 0 for none. Also the BCC of Type A anticollision.
UCHAR CARD_AtrChecksum(const UCHAR* bytes, ULONG length);

// The reader holds of the smart-card side: the polling hold of the reader-control pseudo-APDUs and the
// transparent session. While either is on, the polling thread neither polls nor checks the card, so an
// application drives the field alone; both end with the smart-card side's power-down or reset of the card, with
// the smart-card client's close and with the device's stop, never with the card's removal.
#pragma once

#include "core/device_context.h"

// Sets or clears the polling hold; clearing it wakes the polling thread, which polls within one interval.
VOID PCSC_SetPollingHold(PDEVICE_CONTEXT device, BOOLEAN hold);
// Ends the polling hold and a transparent session that is open.
VOID PCSC_EndReaderHolds(PDEVICE_CONTEXT device);

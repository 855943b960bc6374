// The reader holds of the smart-card side: the polling hold and the transparent session's state.
#include "pcsc/pcsc_session.h"

#include "core/worker.h"
#include "pcsc/pcsc_transparent.h"

VOID PCSC_SetPollingHold(PDEVICE_CONTEXT device, BOOLEAN hold)
{
    WriteUCharNoFence(&device->pcsc.session.bPollingSuspended, hold ? 1 : 0);
    if (!hold)
        WRK_WakeThread(device);
}

VOID PCSC_EndReaderHolds(PDEVICE_CONTEXT device)
{
    PPCSC_SESSION_STATE session = &device->pcsc.session;
    if (!ReadUCharNoFence(&session->bSessionOpen) && !ReadUCharNoFence(&session->bPollingSuspended))
        return;
    PCSC_TsEndSession(device);
    PCSC_SetPollingHold(device, FALSE);
}

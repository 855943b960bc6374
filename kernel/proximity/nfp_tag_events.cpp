// Tag and peer presences: the arrival, the proximity step and the departure. Until tags and peers are read and
// written here, no presence starts: the poll step's announcement is ignored, the step finds nothing to do and a
// departure concerns nobody.
#include "proximity/nfp.h"

VOID NFP_ReadTagMessage(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN peer)
{
}

NTSTATUS NFP_OnTagArrival(PDEVICE_CONTEXT device, BOOLEAN newMessage)
{
    return STATUS_SUCCESS;
}

VOID NFP_OnDeparture(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
}

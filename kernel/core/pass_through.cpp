// Client set-up of the pass-through frame channel.
#include "core/client_records.h"

VOID PASS_InitClient(PCLIENT_RECORD client)
{
    PDEVICE_CONTEXT device = DRV_GetDeviceContext(client->device);
    // Hosts tell readers apart by the identity's last byte.
    device->deviceId[sizeof device->deviceId - 1] = static_cast<UCHAR>(device->unitNumber & 0xFF);
    RtlZeroMemory(&client->pass, sizeof client->pass);
    client->pass.exchangeTimeout = 1000;
    client->pass.rfTimeout = 1000;
    client->pass.lastError = 0;
    client->pass.sessionState = 0;
    client->pass.outputLength = 0;
    client->cardLostMark = 0;
}

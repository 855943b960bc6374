// Peer-to-peer as the driver core sees it. SNEP and the escape link commands come with the peer-to-peer side;
// until then no peer is ever connected, nothing is queued for one, and every escape sub-command answers that it
// failed.
#include "proximity/nfp.h"

#include "core/config.h"

NTSTATUS P2P_WorkerStep(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

VOID P2P_StopSession(PDEVICE_CONTEXT device) {}

VOID P2P_DropHeldEscapeMessage(PDEVICE_CONTEXT device) {}

// No peer presence starts until the binding is built: nothing is ever queued for one.
NTSTATUS P2P_QueuePublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    return STATUS_SUCCESS;
}

NTSTATUS P2P_WithdrawPublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    return STATUS_SUCCESS;
}

VOID P2P_ReadModeSetting(PDEVICE_CONTEXT device)
{
    // Without the proximity interface, messages of a peer can only go to the escape receiver.
    if (device->osVersionCode != NFP_WINDOWS8_CODE)
    {
        device->proximity.p2pMode = P2P_MODE_ESCAPE_ONLY;
        return;
    }
    ULONG mode = P2P_MODE_BOTH;
    if (!NT_SUCCESS(CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), u"1170", &mode)) || mode > P2P_MODE_ESCAPE_ONLY)
        mode = P2P_MODE_BOTH;
    device->proximity.p2pMode = mode;
}

VOID P2P_ReadLinkSettings(PDEVICE_CONTEXT device)
{
    ULONG miu = P2P_SNEP_MIU_DEFAULT;
    if (!NT_SUCCESS(CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), u"1175", &miu)) || miu < P2P_SNEP_MIU_MIN ||
        miu > P2P_SNEP_MIU_MAX)
        miu = P2P_SNEP_MIU_DEFAULT;
    device->proximity.snepMiu = miu;
    ULONG window = P2P_SNEP_WINDOW_DEFAULT;
    if (!NT_SUCCESS(CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), u"1176", &window)) || window < 1 ||
        window > P2P_SNEP_WINDOW_MAX)
        window = P2P_SNEP_WINDOW_DEFAULT;
    device->proximity.snepReceiveWindow = window;
}

namespace
{

NTSTATUS Answer(UCHAR statusByte, PUCHAR output, ULONG room, PULONG answerLength)
{
    if (output == nullptr || room == 0 || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    output[0] = statusByte;
    *answerLength += 1;
    return STATUS_SUCCESS;
}

// Start and stop take no data.
NTSTATUS LinkCommand(const UCHAR* data, ULONG length, PUCHAR output, ULONG room, PULONG answerLength)
{
    const BOOLEAN hasData = data != nullptr && length != 0;
    return Answer(hasData ? P2P_ESC_BAD_ARGUMENT : P2P_ESC_FAILED, output, room, answerLength);
}

} // namespace

NTSTATUS P2P_EscStart(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                      PULONG answerLength)
{
    return LinkCommand(data, length, output, room, answerLength);
}

NTSTATUS P2P_EscStop(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                     PULONG answerLength)
{
    return LinkCommand(data, length, output, room, answerLength);
}

NTSTATUS P2P_EscSend(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                     PULONG answerLength)
{
    return Answer(P2P_ESC_FAILED, output, room, answerLength);
}

NTSTATUS P2P_EscReceive(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                        PULONG answerLength)
{
    return Answer(P2P_ESC_FAILED, output, room, answerLength);
}

NTSTATUS P2P_EscTimeouts(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                         PULONG answerLength)
{
    return Answer(P2P_ESC_FAILED, output, room, answerLength);
}

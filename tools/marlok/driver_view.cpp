#include "driver_view.h"

#include "core/device_context.h"
#include "proximity/ndef.h"

#include "machine/machine.h"

namespace marlok
{
namespace
{

PDEVICE_CONTEXT ContextOf(machine::pnp::Device* device)
{
    if (device == nullptr)
        return nullptr;
    WDFDEVICE handle = WdfWdmDeviceGetWdfDeviceHandle(machine::pnp::TopOfStack(device));
    return handle != nullptr ? DRV_GetDeviceContext(handle) : nullptr;
}

} // namespace

std::optional<long> DeliverPeerMessage(machine::pnp::Device* device, const std::vector<uint8_t>& message)
{
    PDEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr)
        return std::nullopt;
    NTSTATUS status = STATUS_SUCCESS;
    machine::ThreadObject* thread = machine::StartThread(machine::SystemProcess(), "peer", [&] {
        status = NFP_DeliverPeerMessage(context, message.data(), static_cast<ULONG>(message.size()));
    });
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    return status;
}

std::optional<CurrentCard> ReadCurrentCard(machine::pnp::Device* device)
{
    PDEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr)
        return std::nullopt;
    CurrentCard card;
    ExAcquireFastMutex(&context->deviceMutex);
    const TARGET_INFO& info = context->worker.currentCard;
    card.technology = static_cast<int>(info.technology);
    if (info.technology == TECHNOLOGY_TYPE_A || info.technology == TECHNOLOGY_TYPE1)
    {
        const CARD_IDENTITY_TYPE_A& typeA = info.identity.typeA;
        const size_t length = typeA.ucUidLength <= sizeof typeA.Uid ? typeA.ucUidLength : sizeof typeA.Uid;
        card.identity.assign(typeA.Uid, typeA.Uid + length);
    }
    else if (info.technology == TECHNOLOGY_QANTOR)
        card.identity.assign(info.identity.qantor.Idm, info.identity.qantor.Idm + sizeof info.identity.qantor.Idm);
    else if (info.technology == TECHNOLOGY_TYPE_B)
        card.identity.assign(info.identity.typeB.Atqb + 1, info.identity.typeB.Atqb + 5);
    else if (info.technology == TECHNOLOGY_PICOPASS)
        card.identity.assign(info.identity.picopass.CsnSelect,
                             info.identity.picopass.CsnSelect + sizeof info.identity.picopass.CsnSelect);
    ExReleaseFastMutex(&context->deviceMutex);
    return card;
}

} // namespace marlok

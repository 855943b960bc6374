#include "driver_view.h"

#include "core/device_context.h"

namespace marlok
{

std::optional<CurrentCard> ReadCurrentCard(machine::pnp::Device* device)
{
    if (device == nullptr)
        return std::nullopt;
    WDFDEVICE handle = WdfWdmDeviceGetWdfDeviceHandle(machine::pnp::TopOfStack(device));
    PDEVICE_CONTEXT context = handle != nullptr ? DRV_GetDeviceContext(handle) : nullptr;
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

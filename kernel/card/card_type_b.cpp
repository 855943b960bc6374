#include "card/card_type_b.h"

#include "card/card_activation.h"
#include "card/card_frames.h"
#include "card/card_tag_probe.h"
#include "card/card_type_a.h"
#include "card/isodep_context.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "core/config.h"
#include "core/util.h"

namespace
{

constexpr ULONG kPupiAt = 1;

const CARD_IDENTITY_TYPE_B& TypeB(const TARGET_INFO* record)
{
    return record->identity.typeB;
}

const UCHAR* Pupi(const TARGET_INFO* record)
{
    return TypeB(record).Atqb + kPupiAt;
}

} // namespace

// Until Type B cards are activated, no Type B card is ever found.
NTSTATUS CARD_ActivateTypeB(PDEVICE_CONTEXT device, const UCHAR* request,
                            const CARD_TYPE_B_ATTRIB_PARAMS* attribParameters, PTARGET_INFO record,
                            PCLIENT_RECORD client, POLL_MODE mode)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NO_MEDIA;
}

NTSTATUS CARD_TypeBReactivate(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG kind, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NO_MEDIA;
}

NTSTATUS CARD_TypeBHaltCurrent(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    static_cast<void>(client);
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return CARD_TypeBHalt(device, Pupi(record), 0);
}

VOID CARD_CopyTypeBPollResult(const TARGET_INFO* record, PUCHAR output)
{
    const CARD_IDENTITY_TYPE_B& identity = TypeB(record);
    ULONG at = 0;
    output[at++] = record->identity.ucSubtype;
    RtlCopyMemory(output + at, identity.Atqb, CARD_ATQB_LENGTH);
    at += CARD_ATQB_LENGTH;
    output[at++] = identity.ucAttribAnswerLength;
    RtlCopyMemory(output + at, identity.AttribAnswer, CARD_MAX_ATTRIB_ANSWER);
    static_assert(1 + CARD_ATQB_LENGTH + 1 + CARD_MAX_ATTRIB_ANSWER == CARD_IDENTITY_SIZE_TYPE_B_PLAIN);
}

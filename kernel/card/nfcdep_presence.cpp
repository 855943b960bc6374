/*
 * Tells whether an NFC-DEP target still answers attention, repeating only after a timeout, a
 * damaged answer or a card I/O error; a null argument is refused.
 */
#include "card/nfcdep_presence.h"

#include "card/nfcdep_frames.h"

namespace
{
constexpr ULONG kAttentionRetries = 8;
} // namespace

NTSTATUS NFCDEP_CheckPresence(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = NFCDEP_Attention(device, record, 0);
    // Any other failure ends the loop at once, as does the first answer.
    for (ULONG retry = 0; retry < kAttentionRetries && (status == STATUS_DATA_ERROR || status == STATUS_IO_TIMEOUT ||
                                                        status == STATUS_SMARTCARD_IO_ERROR);
         ++retry)
        status = NFCDEP_Attention(device, record, 0);
    return status;
}

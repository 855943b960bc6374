// The pseudo-APDU dispatcher and its status words.
#include "pcsc/pcsc_apdu.h"

NTSTATUS PCSC_DispatchApdu(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength, PUCHAR reply,
                           ULONG replySize, PULONG replyLength, PCLIENT_RECORD client)
{
    if (replyLength != nullptr)
        *replyLength = 0;
    return STATUS_NOT_SUPPORTED;
}

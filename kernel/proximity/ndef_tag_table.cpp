// The NDEF reader and writer of each tag type, in one table by the current card's tag type.
#include "proximity/ndef_tags.h"

namespace
{

typedef NTSTATUS (*NDEF_TAG_OPERATION)(PDEVICE_CONTEXT device, PCLIENT_RECORD client);

typedef struct _NDEF_TAG_OPERATIONS
{
    NDEF_TAG_OPERATION read;
    NDEF_TAG_OPERATION write;
} NDEF_TAG_OPERATIONS;

// By tag type, NFC_TAG_TYPE_1 to NFC_TAG_TYPE_4B: both kinds of Type 4 tag share one reader and one writer.
const NDEF_TAG_OPERATIONS NDEF_TAG_TABLE[] = {
    {NDEF_ReadType1, NDEF_WriteType1}, {NDEF_ReadType2, NDEF_WriteType2}, {NDEF_ReadType3, NDEF_WriteType3},
    {NDEF_ReadType4, NDEF_WriteType4}, {NDEF_ReadType4, NDEF_WriteType4},
};

// The current card's row; null for a card that is no NDEF tag.
const NDEF_TAG_OPERATIONS* RowOfCurrentCard(PDEVICE_CONTEXT device)
{
    const ULONG type = device->worker.currentCard.tagType;
    if (type < NFC_TAG_TYPE_1 || type > NFC_TAG_TYPE_4B)
        return nullptr;
    return &NDEF_TAG_TABLE[type - NFC_TAG_TYPE_1];
}

} // namespace

NTSTATUS NDEF_ReadTag(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    const NDEF_TAG_OPERATIONS* row = RowOfCurrentCard(device);
    return row != nullptr ? row->read(device, client) : STATUS_NOT_SUPPORTED;
}

NTSTATUS NDEF_WriteTag(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    const NDEF_TAG_OPERATIONS* row = RowOfCurrentCard(device);
    return row != nullptr ? row->write(device, client) : STATUS_NOT_SUPPORTED;
}

// The near-field proximity device interface, as proximity drivers serve it and the proximity clients of user mode
// call it: the interface class and the seven I/O-control codes, with their Windows names and values.
//
// A client opens the interface's path followed by "\Pubs\" and a message type for a publication, "\Subs\" and a
// message type for a subscription, or nothing for a handle that only asks the two capacity questions.
#pragma once

#include "ntdef.h"

// The device-interface class of proximity devices: {FB3842CD-9E2A-4F83-8FCC-4B0761139AE9}.
inline constexpr GUID GUID_DEVINTERFACE_NFP = {
    0xFB3842CD, 0x9E2A, 0x4F83, {0x8F, 0xCC, 0x4B, 0x07, 0x61, 0x13, 0x9A, 0xE9}};

// FILE_DEVICE_NFP (0x51), METHOD_BUFFERED, FILE_ANY_ACCESS.
#define NFP_CTL_CODE(function) ((ULONG)((0x51u << 16) | ((ULONG)(function) << 2)))

#define IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE  NFP_CTL_CODE(0x10) // 0x510040
#define IOCTL_NFP_SET_PAYLOAD                  NFP_CTL_CODE(0x11) // 0x510044
#define IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE NFP_CTL_CODE(0x12) // 0x510048
#define IOCTL_NFP_DISABLE                      NFP_CTL_CODE(0x13) // 0x51004C
#define IOCTL_NFP_ENABLE                       NFP_CTL_CODE(0x14) // 0x510050
#define IOCTL_NFP_GET_MAX_MESSAGE_BYTES        NFP_CTL_CODE(0x20) // 0x510080
#define IOCTL_NFP_GET_KILO_BYTES_PER_SECOND    NFP_CTL_CODE(0x21) // 0x510084

// What a completed IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE returns: a 32-bit word, then the message. A buffer too
// small for the message gets only the word, holding the size needed, with STATUS_BUFFER_OVERFLOW.
typedef struct _SUBSCRIBED_MESSAGE
{
    ULONG cbPayloadHint;
    UCHAR payload[1];
} SUBSCRIBED_MESSAGE, *PSUBSCRIBED_MESSAGE;

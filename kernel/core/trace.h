// The driver's trace: one line for whoever debugs the driver, with the device's unit number in front. Where a
// request is refused for one of several causes, each cause traces a line of its own. The lines go to the kernel
// debugger (on the host, to the command-line host's --trace) and cost one check while nobody listens.
//
// Never trace a key, a PIN or card data that may be secret: lengths, codes and states only.
#pragma once

#include "core/device_context.h"

inline ULONG DRV_TraceUnit(const DEVICE_CONTEXT* device)
{
    return device != nullptr ? device->unitNumber : DRV_UNIT_NUMBER_UNKNOWN;
}

// device may be null.
#define DRV_TRACE(device, format, ...)                                                                                \
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "marlokusb %lu: " format "\n",                                \
               DRV_TraceUnit(device) __VA_OPT__(, ) __VA_ARGS__)

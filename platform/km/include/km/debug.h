// Debug output as a driver writes it. The host shows none of it by itself: a program that wants the lines says
// where they go (machine/debug_output.h); the command-line host does so for --trace, and nothing else does.
#pragma once

#include "ntdef.h"

// Component ids and levels of DbgPrintEx.
#define DPFLTR_IHVDRIVER_ID  77
#define DPFLTR_ERROR_LEVEL   0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL   2
#define DPFLTR_INFO_LEVEL    3

// Formats with the conversions of RtlStringCbPrintfA into at most 512 bytes (longer output is cut) and hands the
// text to the program's debug output; with none set it returns at once, without formatting. STATUS_SUCCESS.
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);

// The debugger's output of a program: OutputDebugStringA. On the host the lines go where the program's debug
// output is set (the command-line host's --trace), and cost one check while nobody listens.
#pragma once

#include "um/windef.h"

EXTERN_C_START

VOID OutputDebugStringA(LPCSTR lpOutputString);
// Whether anyone listens, so that a caller skips formatting what nobody reads (the host's own addition).
BOOL IsDebugOutputListened();

EXTERN_C_END

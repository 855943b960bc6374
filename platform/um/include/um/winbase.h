// Local memory as the calls that hand out blocks to free with LocalFree use it.
#pragma once

#include "um/windef.h"

typedef HANDLE HLOCAL;
#define LMEM_FIXED    0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR          (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// NULL on success; the block itself back, with ERROR_INVALID_HANDLE, for a block the host did not hand out.
HLOCAL LocalFree(HLOCAL hMem);

// What a program written for pcsc-lite takes from pcsc-lite's own headers beyond the Windows smart-card API: its
// error text function and two lengths. Windows has neither, so the host's headers do not either; the test gives
// them, force-included, to the one program that uses them.
#pragma once

#define MAX_ATR_SIZE   33
#define MAX_READERNAME 128

#ifdef __cplusplus
extern "C" {
#endif

const char* pcsc_stringify_error(long result);

#ifdef __cplusplus
}
#endif

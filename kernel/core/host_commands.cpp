#include "core/host_commands.h"

VOID PASS_GetTimeBytes(PUCHAR buffer, ULONG n)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    const ULONGLONG value = static_cast<ULONGLONG>(now.QuadPart);
    for (ULONG i = 0; i < n && i < 8; ++i)
        buffer[i] = static_cast<UCHAR>(value >> (8 * i));
}

VOID PASS_MakeDeviceId(PDEVICE_CONTEXT device)
{
    PASS_GetTimeBytes(device->deviceId, sizeof device->deviceId);
}

// Reader power states and the device error level.
#pragma once

#include "core/device_context.h"
#include "core/error_level.h"

// The polling-parameter block: what the chip polls and listens for by itself while the host sleeps.
NTSTATUS WRK_BuildPollingParameters(PDEVICE_CONTEXT device, PUCHAR block, BOOLEAN wake);
BOOLEAN WRK_PollingParametersChanged(PDEVICE_CONTEXT device);

// Power transitions to and from the lower driver's sense state.
NTSTATUS WRK_PreparePowerDown(PDEVICE_CONTEXT device);
NTSTATUS WRK_ResumeFromPowerDown(PDEVICE_CONTEXT device);
POWER_ACTION WRK_GetPowerAction(PDEVICE_CONTEXT device);
// The polling thread's low-power wait; TRUE when the caller should not poll now: the chip polls by itself with the
// block sent at power-down, or the wait ended for a power-down, a stop of the thread or a queued request.
BOOLEAN WRK_WaitForLowerSense(PDEVICE_CONTEXT device, BOOLEAN listen);
// Brings the reader up after power-up; always succeeds (a failed reader raises the error level).
NTSTATUS WRK_RunStartupSequence(PDEVICE_CONTEXT device);

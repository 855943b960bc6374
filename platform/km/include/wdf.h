// The kernel-mode driver framework of the host (the 1.11 behaviour), a library over the host's WDM surface: plain
// functions with the framework's names, handles that are opaque pointers to the host's records. Include it after
// <ntddk.h>.
#pragma once

#include "wdm.h"

#include "km/io.h"
#include "km/wdf/object.h"
#include "km/wdf/driver.h"
#include "km/wdf/device.h"
#include "km/wdf/request.h"
#include "km/wdf/queue.h"
#include "km/wdf/iotarget.h"
#include "km/wdf/sync.h"

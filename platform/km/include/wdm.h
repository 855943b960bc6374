// The kernel-mode surface of the host, with Windows names and calling forms.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

#include "km/interlocked.h"
#include "km/list.h"
#include "km/rtl.h"
#include "km/version.h"
#include "km/debug.h"
#include "km/time.h"
#include "km/pool.h"
#include "km/ke.h"
#include "km/ps.h"
#include "km/se.h"
#include "km/zw_registry.h"
#include "km/io.h"

// The multimedia system's interfaces the package uses: its timer.
#pragma once

#include "windows.h"

#include "um/timeapi.h"

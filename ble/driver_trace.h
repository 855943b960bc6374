// The driver's trace: one line per callback entered and per failure, for whoever debugs the driver (on the host,
// the command-line host's --trace). Never a frame's or a block's bytes: codes, indexes and results only.
#pragma once

#include "windows.h"

#include <cstdio>

#define BLE_TRACE(format, ...)                                                                                         \
    do                                                                                                                 \
    {                                                                                                                  \
        if (IsDebugOutputListened())                                                                                   \
        {                                                                                                              \
            char bleTraceLine_[256];                                                                                   \
            std::snprintf(bleTraceLine_, sizeof bleTraceLine_, "marlokble: " format __VA_OPT__(, ) __VA_ARGS__);       \
            OutputDebugStringA(bleTraceLine_);                                                                         \
        }                                                                                                              \
    } while (false)

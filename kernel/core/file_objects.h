// File objects of the device: control handles ("\+ioctl") and client handles.
#pragma once

#include "core/client_records.h"

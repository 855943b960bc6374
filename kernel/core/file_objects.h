// File objects of the device: control handles ("\+ioctl") and client handles.
#pragma once

#include "core/client_records.h"
#include "core/file_names.h"

// What the classification of a file name depends on, as the device stands now; apduType holds the configured APDU
// message type that rules points to.
VOID DRV_GetFileRules(PDEVICE_CONTEXT device, DRV_FILE_RULES* rules, PUNICODE_STRING apduType);

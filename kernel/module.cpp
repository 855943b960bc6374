// The driver module's own translation unit: the code lives in the subsystem libraries, linked in whole, and
// DriverEntry is the one symbol the module exports.
#include "core/driver.h"

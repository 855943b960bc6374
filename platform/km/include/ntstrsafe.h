// The bounded string functions, as drivers include them.
#pragma once

#include "km/ntstrsafe.h"

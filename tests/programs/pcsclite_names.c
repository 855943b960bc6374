#include "pcsclite_names.h"

#include <stdio.h>

// The programs print the text beside the result's number: the number is what the test looks at.
const char* pcsc_stringify_error(long result)
{
    static char text[32];
    snprintf(text, sizeof text, "error %08lX", (unsigned long)result & 0xFFFFFFFFUL);
    return text;
}

#include "km/list.h"

#include "machine/bugcheck.h"

#include <cstdio>

void HostListCorrupted(PLIST_ENTRY Entry)
{
    char text[160];
    std::snprintf(text, sizeof(text), "list entry %p (Flink %p, Blink %p) is not linked to its neighbours",
                  static_cast<void*>(Entry), static_cast<void*>(Entry->Flink), static_cast<void*>(Entry->Blink));
    machine::BugCheck("KERNEL_SECURITY_CHECK_FAILURE", text);
}

// Host-side loading of the package's user-mode modules (the co-installer), as Windows setup loads a DLL: the shared
// object is opened, its entry point (the ELF header's entry, the DLL's DllMain) called with DLL_PROCESS_ATTACH, and
// its resources read from its ".rsrc" section, which holds a compiled resource script (the .res format). The module
// calls the host through the program that loads it, which must export the user-mode surface.
#pragma once

#include "windows.h"

#include <string>

// Null with *error set when the file cannot be opened or has no entry point.
HMODULE ModuleHostLoad(const std::string& hostPath, std::string* error);
// The resources only, as LOAD_LIBRARY_AS_DATAFILE maps an image: no code runs. A file that is no loadable module
// or has no resource section gives null.
HMODULE ModuleHostLoadDataFile(const std::string& hostPath, std::string* error);
// DLL_PROCESS_DETACH (for a module with code), then the module is closed.
void ModuleHostUnload(HMODULE module);

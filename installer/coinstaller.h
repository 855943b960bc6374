// The co-installer's entry: what Windows setup calls while a reader is installed and when its property sheet is
// opened. Every function code is answered with NO_ERROR, whatever happened inside, so that setup's own handling
// always goes on. Setup calls the entry on one thread; the progress page's worker sets the reboot flag, which the
// entry reads only on the finish-install action, after the wizard has closed.
#pragma once

#include "installer/prop_pages.h"

#include "setupapi.h"

extern "C"
{
// The three-argument class-installer form. Exported by the module, and a second time as ClassInsatller.
DWORD ClassInstaller(DI_FUNCTION installFunction, HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData);
DWORD ClassInsatller(DI_FUNCTION installFunction, HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData);
// The module's entry point: keeps the module instance at process attach, clears it at detach.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
}

namespace marlokinst
{

// Appends the page's property-sheet page to the dynamic pages of the current device's class-install parameters,
// unless the read fails, the table is full (20 pages) or the page cannot be made.
void AddPropertyPage(PropPageBase& page);
// ORs flagsEx into the device-install parameters' FlagsEx and, with needReboot, DI_NEEDREBOOT into Flags.
void SetDeviceInstallFlags(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData, bool needReboot, DWORD flagsEx);

} // namespace marlokinst

// Host-side setup, for tests and the command-line host; applications never call it. A device being installed, as
// Windows setup holds it (a device-information set with the device as its one element), and the requests setup
// makes of the device's class installer or co-installer: the class-install parameters written before a request
// that has some and read back after it, the device-install parameters kept across requests.
#pragma once

#include "setupapi.h"

#include <string>
#include <vector>

using ClassInstallerEntry = DWORD (*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA);

class SetupHostDevice
{
  public:
    SetupHostDevice(ClassInstallerEntry installer, const std::u16string& instancePath);
    ~SetupHostDevice();
    SetupHostDevice(const SetupHostDevice&) = delete;
    SetupHostDevice& operator=(const SetupHostDevice&) = delete;

    HDEVINFO Set() const { return set_; }
    PSP_DEVINFO_DATA Element() { return &element_; }

    // A request without parameters; the installer's answer.
    DWORD Call(DI_FUNCTION function);
    // DIF_NEWDEVICEWIZARD_FINISHINSTALL with `pagesPresent` pages already in the table (placeholders of other
    // installers): the pages the installer appended, which the caller shows in the wizard (and so destroys).
    std::vector<HPROPSHEETPAGE> FinishInstallPages(DWORD pagesPresent = 0);
    // DIF_ADDPROPERTYPAGE_ADVANCED: the pages for the device's property sheet.
    std::vector<HPROPSHEETPAGE> AdvancedPropertyPages();
    // After the wizard: DIF_FINISHINSTALL_ACTION when the installer asked for it (DI_FLAGSEX_FINISHINSTALL_ACTION);
    // whether it was called.
    bool FinishInstallAction();
    SP_DEVINSTALL_PARAMS_A InstallParams() const;

  private:
    std::vector<HPROPSHEETPAGE> CallForPages(DI_FUNCTION function, DWORD pagesPresent);

    ClassInstallerEntry installer_;
    HDEVINFO set_ = nullptr;
    SP_DEVINFO_DATA element_{};
};

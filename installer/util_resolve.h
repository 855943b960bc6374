// Which of the maker's applications the attached readers need: the three lists fetched from the maker's download
// server, the readers found by the detection library, and the installed versions and running instances compared.
// Runs on the thread of the entry call or on the progress page's worker, never on both at once.
#pragma once

#include "installer/devices.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Util
{

// The applications to install, by key, in order; filled by ResolveInsApps for the current installation.
std::vector<std::string>& InsApps();

// A new installation begins (a new finish-install request): the list and the reboot flag are cleared and the
// downloads go to a folder made for it (Util::RunFolder), so that a second reader installed in the same process
// does not take over the first one's work.
void BeginInstallation();
// The reboot flag of the current installation: set when the progress page started an installer.
void SetRebootNeeded();
bool RebootNeeded();

// The current installation's download folder, with its backslash; empty before the first installation.
const std::string& RunFolder();

// The list for the current installation: the cached one when it holds anything, else resolved anew (the lists
// downloaded, the readers detected, each application tested). Nothing to install on any failure.
std::vector<std::string>& ResolveInsApps();

// Downloads into the run folder under `fileName`; throws the integer -1 when the download failed.
void Download(const std::string& url, const std::string& fileName);

std::vector<std::string> GetRequiredApps(const std::vector<std::string>& insListLines);
std::vector<marlokinst::DeviceInfo*> ListDevices(marlokinst::Devices& devices);
std::vector<std::string> GetEachRequiredApps(const std::vector<std::string>& insListLines,
                                             const std::string& deviceName, const std::string& devType,
                                             const std::string& pdType);
std::string GetDeviceIds(uint16_t value);
std::string GetAppKey(const std::string& name);
int CheckAppUpdate(const std::vector<std::string>& appInfoLines, const std::string& key);
bool IsAppRequired(const std::string& guid, const std::string& latestVersion, const std::string& mutexName);
int CompareVersion(const std::string& left, const std::string& right);

// A GUID as the lists write it, without braces: 8-4-4-4-12 hexadecimal digits.
bool IsGuidText(const std::string& text);

// The installed version of an application from its uninstall entry in the 32-bit view; empty when none.
std::string InstalledVersion(const std::string& guid);

// A string of the module's string table.
std::string LoadText(unsigned id);

} // namespace Util

// Settings of the co-installer that the package fixes: where the maker's download lists lie and the name the
// co-installer writes to the event log under.
#pragma once

namespace Util
{

// The maker's download server; every built-in address (the lists and the net installer) is on it.
constexpr const char* kDownloadServerHost = "download.narv.example";

// The built-in list addresses; "%s" is the language folder.
constexpr const char* kUrlListPathFormat = "/Products/qantor/pcrw/driver/netinstaller/%s/url_list.txt";
constexpr const char* kInsListPathFormat = "/Products/qantor/pcrw/driver/netinstaller/%s/ins_list.txt";
constexpr const char* kAppInfoPathFormat = "/Products/qantor/pcrw/driver/netinstaller/%s/app_info.txt";
// The folder tried when the system language's folder has no lists.
constexpr const char* kFallbackLanguageFolder = "en";

// Where the configured address of url_list.txt is read (HKEY_LOCAL_MACHINE, the 64-bit view).
constexpr const char* kNetInstallerKey = "SOFTWARE\\Narv Corporation\\Qantor Net Installer";
constexpr const char* kUrlListValue = "URL List";

// The co-installer's event source in the Application log. Its registration (the key below the event log's and its
// message file) belongs to the package's installation.
constexpr const char* kEventSourceName = "Qantor Co-Installer";

} // namespace Util

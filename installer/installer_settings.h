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

// The maker's net installer (the device page's link): the configured address, and the built-in path on the
// download server, and the name it is stored under.
constexpr const char* kNetInstallerValue = "Net Installer";
constexpr const char* kNetInstallerPath =
    "/Products/qantor/consumer/download/driver/netinstaller/QantorNetInstaller.exe";
constexpr const char* kNetInstallerFileName = "QantorNetInstaller.exe";

// Whose signature an installer must carry to be run: the signer certificate's name, configured under the same key
// as the list address, with the maker's name when nothing is configured.
constexpr const char* kSignerValue = "Code Signer";
constexpr const char* kDefaultSignerName = "Narv Corporation";

// The uninstall list of the 32-bit registry view, where the maker's installers record what they installed.
constexpr const char* kUninstallKeyPrefix = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// The maker's reader software, whose entry the device page looks for.
constexpr const char* kReaderSoftwareGuid = "1FCD587F-ACBF-41BF-8CFF-4FDC99330037";
constexpr const char* kDisplayVersionValue = "DisplayVersion";

// The maker's earlier basic software, which the newer applications cannot be installed beside. The key's name is
// Japanese and is given to the registry in code page 932 ("Dorvik " and the Shift-JIS bytes of its last word).
constexpr const char* kBasicSoftwareKey = "SOFTWARE\\Narv Corporation\\Dorvik "
                                          "\x8A\xEE\x96\x7B\x83\x5C\x83\x74\x83\x67\x83\x45\x83\x46\x83\x41";
constexpr const char* kBasicSoftwareValue = "CurrentVersion";

// The co-installer's event source in the Application log. Its registration (the key below the event log's and its
// message file) belongs to the package's installation.
constexpr const char* kEventSourceName = "Qantor Co-Installer";

} // namespace Util

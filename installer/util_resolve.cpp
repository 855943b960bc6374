// The required-software resolution: lists, readers, versions, running instances.
#include "installer/util_resolve.h"

#include "installer/download_run.h"
#include "installer/event_log.h"
#include "installer/installer_settings.h"
#include "installer/module_text.h"
#include "installer/reader_records.h"
#include "installer/util_lists.h"
#include "installer/util_registry.h"

#include "windows.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace Util
{

namespace
{

constexpr const char* kUrlListFile = "url_list.txt";
constexpr const char* kInsListFile = "ins_list.txt";
constexpr const char* kAppInfoFile = "app_info.txt";
constexpr const char* kUnknownDevice = "unknown";
// Thrown by Download as a plain int; TryDownload catches exactly that type, so the two must change
// together.
constexpr int kDownloadFailed = -1;

// The state of one run, shared by the functions below through Current(). Only the flag is atomic:
// apps and folder have no lock, so they must not be changed while another thread uses them.
struct Installation
{
    std::vector<std::string> apps;
    std::string folder;
    // Set by the progress page's worker, read by the entry after the wizard has closed.
    std::atomic<bool> rebootNeeded{false};
};

Installation& Current()
{
    static Installation installation;
    return installation;
}

// Joins the two texts as they are, so either the step ends in a blank or the location starts with
// one.
void LogAt(const std::string& step, const char* location)
{
    Log(step + location);
}

void SortUnique(std::vector<std::string>* names)
{
    // std::unique removes only neighbouring duplicates, hence the sort. The byte order also
    // decides the order in which ResolveInsApps adds its keys: "10-c" comes before "2-b".
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
}

// Downloads the list under its name; false (logged as the Part of the resolution that failed) when it failed.
bool TryDownload(const std::string& url, const std::string& fileName, bool logFailure)
{
    // Only the int thrown by Download is handled here; a std::exception passes on to the handler
    // in ResolveInsApps.
    try
    {
        Download(url, fileName);
        Log("Finish Util::Download().");
        return true;
    }
    catch (int e)
    {
        if (logFailure)
        {
            Log("Exception at Util::Download().");
            LogInt("e", e);
        }
        return false;
    }
}

// A list whose address url_list.txt gives (configured), else the built-in one of the language folder and then of
// the "en" folder. The file name it was stored under, or empty when it could not be fetched.
std::string FetchList(const std::string& configured, const char* pathFormat, const char* builtInName,
                      const char* valueName, bool logConfiguredFailure)
{
    // A configured address is binding: when its name is refused or its download fails, the
    // built-in lists are not tried. Only a value that is no HTTP or HTTPS address, such as an
    // empty one, leads on to them.
    if (IsURL(configured))
    {
        const std::string name = GetFileNameOfUrl(configured);
        LogValue(valueName, configured);
        if (name.empty() || !TryDownload(configured, name, logConfiguredFailure))
            return {};
        return name;
    }
    for (const std::string& folder : {GetLanguageFolder(), std::string(kFallbackLanguageFolder)})
    {
        const std::string url = GetBuiltInListUrl(pathFormat, folder);
        LogValue(valueName, url);
        if (TryDownload(url, builtInName, true))
            return builtInName;
    }
    return {};
}

// The url_list.txt fetched: the configured address, else the built-in ones. The address used, or empty.
std::string FetchUrlList()
{
    const std::string configured = GetUrlListUrl();
    if (IsURL(configured))
    {
        LogValue("pUrl", configured);
        // Stored under the fixed name whatever the address calls the file, because ResolveInsApps
        // opens it under that name.
        return TryDownload(configured, kUrlListFile, true) ? configured : std::string();
    }
    for (const std::string& folder : {GetLanguageFolder(), std::string(kFallbackLanguageFolder)})
    {
        const std::string url = GetBuiltInListUrl(kUrlListPathFormat, folder);
        LogValue("pUrl", url);
        if (TryDownload(url, kUrlListFile, true))
            return url;
    }
    return {};
}

// A version part as the C library's decimal conversion reads it (blanks, a sign, leading digits; 0 without any),
// held to the range of an int instead of overflowing.
int VersionNumber(const std::string& part)
{
    errno = 0;
    // "12b" gives 12 and "beta" gives 0. strtol stops at the limits of long, and the clamp covers
    // platforms where long is wider than int: 3000000000 becomes 2147483647 either way.
    const long value = std::strtol(part.c_str(), nullptr, 10);
    return int(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// A missing field reads as empty. Split drops empty fields, so later ones move up: in "k,,g" the
// field at index 1 is "g".
std::string FieldOr(const std::vector<std::string>& fields, size_t index)
{
    return index < fields.size() ? fields[index] : std::string();
}

} // namespace

// Hands out the shared list itself, without resolving anything; changes made by the caller stay.
std::vector<std::string>& InsApps()
{
    return Current().apps;
}

// Clearing the list makes the next ResolveInsApps work it out anew. An empty folder afterwards is
// taken by ResolveInsApps as having no place to store the lists.
void BeginInstallation()
{
    Current().apps.clear();
    Current().rebootNeeded.store(false);
    Current().folder = MakeRunFolder();
    LogValue("runFolder", Current().folder);
}

void SetRebootNeeded()
{
    Current().rebootNeeded.store(true);
}

bool RebootNeeded()
{
    return Current().rebootNeeded.load();
}

// File names are appended to this text directly, so it has to end in a separator. The reference
// shows a new folder after the next BeginInstallation.
const std::string& RunFolder()
{
    return Current().folder;
}

// Fetches url_list.txt, takes from it the addresses of the other two lists, maps the attached
// readers to application names and keeps the keys that CheckAppUpdate asks for. A list that cannot
// be fetched ends the work with nothing to install. A filled result is reused by later calls; an
// empty one is worked out again, downloads included.
std::vector<std::string>& ResolveInsApps()
{
    std::vector<std::string>& apps = Current().apps;
    if (!apps.empty())
        return apps;
    if (RunFolder().empty())
        BeginInstallation();
    if (RunFolder().empty())
        return apps;
    try
    {
        const std::string urlList = FetchUrlList();
        if (urlList.empty())
            return apps;
        const std::string urlListPath = RunFolder() + kUrlListFile;
        LogValue("urlList", urlList);
        LogValue("strPath", urlListPath);
        std::istringstream urlFile = OpenTextFile(urlListPath);
        // A key missing from url_list.txt gives an empty address, which sends FetchList to the
        // built-in lists.
        const std::string insListUrl = GetKeyValue(urlFile, "INS_LIST");
        const std::string appInfoUrl = GetKeyValue(urlFile, "APP_INFO");
        const std::string insListFile = FetchList(insListUrl, kInsListPathFormat, kInsListFile, "InsListUrl", false);
        if (insListFile.empty())
            return apps;
        const std::string appInfoFile = FetchList(appInfoUrl, kAppInfoPathFormat, kAppInfoFile, "AppInfoUrl", true);
        if (appInfoFile.empty())
            return apps;
        LogValue("InsListUrl", insListUrl);
        LogValue("InsListFile", insListFile);
        LogValue("AppInfoUrl", appInfoUrl);
        LogValue("AppInfoFile", appInfoFile);
        const std::vector<std::string> insLines = ReadLines(RunFolder() + insListFile);
        const std::vector<std::string> appLines = ReadLines(RunFolder() + appInfoFile);
        for (const std::string& name : GetRequiredApps(insLines))
        {
            const std::string key = GetAppKey(name);
            // One entry per key: two names of one key (1-tool, 2-tool) would install the application twice.
            if (key.empty() || std::find(apps.begin(), apps.end(), key) != apps.end())
                continue;
            // The result is 1 also for a key that app_info.txt does not know, so such an
            // application is installed.
            if (CheckAppUpdate(appLines, key) == 1)
                apps.push_back(key);
        }
    }
    catch (const std::exception&)
    {
        // A partly filled list would be taken as the finished result by the test at the top of the
        // next call.
        apps.clear();
    }
    LogList("InsApps", apps);
    return apps;
}

// Stores the file in the run folder and reports failure by throwing an int, not a std::exception,
// so a caller needs a handler for int. The run folder must have been made before.
void Download(const std::string& url, const std::string& fileName)
{
    constexpr const char* kAt = " at Util::Download().";
    const DownloadOutcome outcome = RunDownload(url, RunFolder() + fileName, nullptr,
                                                [&](const char* step) { LogAt(step, kAt); });
    Log(std::string("download.getMode() returns QPS_DL_FINISH") + kAt);
    if (!outcome.finished)
    {
        Log(std::string("download.getErrCode() does not return 0") + kAt);
        throw kDownloadFailed;
    }
    Log(std::string("download.getErrCode() returns 0") + kAt);
}

// Collects the application names for each attached reader, or for the name "unknown" when none is
// attached, and returns them sorted without duplicates. The names still carry their prefixes;
// GetAppKey strips them later.
std::vector<std::string> GetRequiredApps(const std::vector<std::string>& insListLines)
{
    constexpr const char* kAt = "at Util::GetRequiredApps()";
    // The pointers in readers are handed out by this object and are not freed here, so it has to
    // live as long as they are used.
    marlokinst::Devices devices;
    const std::vector<marlokinst::DeviceInfo*> readers = ListDevices(devices);
    std::vector<std::string> apps;
    for (const marlokinst::DeviceInfo* reader : readers)
    {
        const std::string name = reader->GetDeviceName();
        std::string devType, pdType;
        // The identifiers are 0 for the other kinds and would read as "0000". Left empty instead,
        // the types make every line key that names a type fail for those readers.
        if (reader->Reader().kind == marlokinst::DRIVER_KIND_MARLOKUSB)
        {
            devType = GetDeviceIds(reader->Reader().firstIdentifier);
            pdType = GetDeviceIds(reader->Reader().secondIdentifier);
        }
        LogValue("devName", name);
        LogValue("devType", devType);
        LogValue("pdType", pdType);
        if (name.empty())
        {
            LogAt("pDeviceInfo->GetDeviceName() returns empty string ", kAt);
            // A reader without a name adds nothing, yet it still counts as attached, so the
            // "unknown" case below is not used because of it.
            continue;
        }
        const std::vector<std::string> each = GetEachRequiredApps(insListLines, name, devType, pdType);
        apps.insert(apps.end(), each.begin(), each.end());
    }
    if (readers.empty())
    {
        LogAt("Set Unknown Device-Name ", kAt);
        LogValue("unknownDevice", kUnknownDevice);
        // The name is matched like that of a real reader, so lines with the key "unknown" or "*"
        // apply.
        const std::vector<std::string> each = GetEachRequiredApps(insListLines, kUnknownDevice, "", "");
        apps.insert(apps.end(), each.begin(), each.end());
    }
    SortUnique(&apps);
    LogAt("Remove Duplicated Values ", kAt);
    LogList("appList", apps);
    return apps;
}

// Gathers the applications of every matching line, not just the first. For the reader "Port 100",
// the lines "Port&s100,1-a:2-b" and "*,3-c" together give 1-a, 2-b and 3-c.
std::vector<std::string> GetEachRequiredApps(const std::vector<std::string>& insListLines,
                                             const std::string& deviceName, const std::string& devType,
                                             const std::string& pdType)
{
    constexpr const char* kAt = "at Util::GetEachRequiredApps()";
    LogAt("Get App-List String ", kAt);
    std::vector<std::string> apps;
    for (const std::string& line : insListLines)
    {
        LogValue("eachLine", line);
        if (line.empty())
            continue;
        const std::vector<std::string> fields = Split(line, ",");
        const std::string lineKey = FieldOr(fields, 0);
        LogValue("lineKey", lineKey);
        // "*" is tested here because MatchDeviceName would look for a literal star in the device
        // name.
        if (lineKey != "*" && !MatchDeviceName(lineKey, deviceName, devType, pdType))
            continue;
        // A key without an application list names nothing.
        const std::string appListStr = FieldOr(fields, 1);
        LogValue("appListStr", appListStr);
        const std::vector<std::string> eachApps = Split(appListStr, ":");
        apps.insert(apps.end(), eachApps.begin(), eachApps.end());
        LogList("eachApps", eachApps);
        LogList("appList", apps);
    }
    SortUnique(&apps);
    return apps;
}

// Runs both detections and lists the devices grouped by type. A failed detection is only logged,
// and whatever devices then reports is still listed.
std::vector<marlokinst::DeviceInfo*> ListDevices(marlokinst::Devices& devices)
{
    constexpr const char* kAt = "at Util::ListDevices()";
    auto detect = [&](const char* name, uint32_t (marlokinst::Devices::*call)()) {
        // Preset to a failure, so that a call that throws is logged as unsuccessful and the next
        // detection still runs.
        uint32_t result = marlokinst::QANTORDRVLIB_ERR_SYSTEM;
        try
        {
            result = (devices.*call)();
        }
        catch (...)
        {
            LogAt(std::string("Exception of devices.") + name + "() ", kAt);
        }
        LogAt(std::string("devices.") + name + "() " +
                  (result == marlokinst::QANTORDRVLIB_ERR_SUCCESS ? "returns QANTORDRVLIB_ERR_SUCCESS "
                                                                  : "does NOT return QANTORDRVLIB_ERR_SUCCESS "),
              kAt);
    };
    detect("DetectDrivers", &marlokinst::Devices::DetectDrivers);
    detect("DetectDevices", &marlokinst::Devices::DetectDevices);
    struct TypeCase
    {
        uint32_t type;
        const char* caseText;
        const char* countName;
    };
    // The order of the rows is the order of the returned list.
    const TypeCase kTypes[] = {
        {marlokinst::DEVICE_TYPE_INTERNAL, "(Case DEVICE_TYPE_INTERNAL) ", "iIntDev"},
        {marlokinst::DEVICE_TYPE_EXTERNAL, "(Case DEVICE_TYPE_EXTERNAL) ", "iExtDev"},
        {marlokinst::DEVICE_TYPE_PC_CARD, "(Case DEVICE_TYPE_PC_CARD) ", "iPccDev"},
        {marlokinst::DEVICE_TYPE_PERIPHERAL, "(Case DEVICE_TYPE_PERIPHERAL) ", "iPrfDev"},
    };
    std::vector<marlokinst::DeviceInfo*> listed;
    for (const TypeCase& type : kTypes)
    {
        LogAt(std::string("Call devices.GetDeviceCount() ") + type.caseText, kAt);
        const size_t count = devices.GetDeviceCount(type.type);
        LogInt(type.countName, int32_t(count));
        // A null from GetDevice leaves that index out, so the list can be shorter than the logged
        // counts.
        for (size_t i = 0; i < count; ++i)
            if (marlokinst::DeviceInfo* device = devices.GetDevice(type.type, i))
            {
                LogValue("devName", device->GetDeviceName());
                listed.push_back(device);
            }
    }
    LogAt("Finished ", kAt);
    return listed;
}

// Four lower-case hexadecimal digits, padded with zeros: 0x54C gives "054c". The padding matters
// because MatchDeviceName compares the whole token.
std::string GetDeviceIds(uint16_t value)
{
    char text[8] = {};
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// Takes the second part between the dashes: "1-tool" gives "tool", and so does "1-tool-x". A name
// without a dash is its own key.
std::string GetAppKey(const std::string& name)
{
    if (name.find('-') == std::string::npos)
        return name;
    // "-x" and "x-" have one part only: the name counts as its own key.
    const std::vector<std::string> parts = Split(name, "-");
    return parts.size() > 1 ? parts[1] : name;
}

// Returns 1 when the application is to be installed and 0 when not. The first line with the key
// decides; its fields are key, latest version, GUID and mutex name.
int CheckAppUpdate(const std::vector<std::string>& appInfoLines, const std::string& key)
{
    constexpr const char* kAt = "at Util::CheckAppUpdate()";
    std::string latestVersion, guid, mutexName;
    for (const std::string& line : appInfoLines)
    {
        const std::vector<std::string> fields = Split(line, ",");
        if (FieldOr(fields, 0) != key)
            continue;
        latestVersion = FieldOr(fields, 1);
        guid = FieldOr(fields, 2);
        mutexName = FieldOr(fields, 3);
        break;
    }
    LogAt("Get Latest-Version and GUID ", kAt);
    LogValue("lineKey", key);
    LogValue("lineVer", latestVersion);
    LogValue("lineGUID", guid);
    LogValue("lineMutex", mutexName);
    // Without both a version and a GUID there is nothing to compare, so the application counts as
    // required, and its mutex is not looked at either.
    if (!latestVersion.empty() && !guid.empty() && latestVersion != "-" && guid != "-")
        return IsAppRequired(guid, latestVersion, mutexName) ? 1 : 0;
    LogAt("GUID or Latest-Version is empty ", kAt);
    return 1;
}

// Accepts 8-4-4-4-12 hexadecimal digits without braces, 36 characters in all; InstalledVersion
// adds the braces itself.
bool IsGuidText(const std::string& text)
{
    static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
    size_t at = 0;
    for (size_t group = 0; group < std::size(kGroups); ++group)
    {
        // The length is tested before the character is read, and at++ steps over the dash in the
        // same condition.
        if (group > 0 && (at >= text.size() || text[at++] != '-'))
            return false;
        for (size_t i = 0; i < kGroups[group]; ++i, ++at)
            if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])))
                return false;
    }
    // Text left over after the last group makes it no GUID.
    return at == text.size();
}

// Empty stands both for an application that is not installed and for a GUID that is refused;
// IsAppRequired treats the two alike.
std::string InstalledVersion(const std::string& guid)
{
    // Anything but a GUID could name another key of the registry (a '\' climbs into a subkey).
    if (!IsGuidText(guid))
        return {};
    return ReadRegString(std::string(kUninstallKeyPrefix) + "{" + guid + "}", kDisplayVersionValue);
}

// An application is required when the listed version is newer than the installed one and no
// running instance is found through its mutex. With "1.10" listed and "1.9" installed, 10 beats 9,
// CompareVersion gives -1 and the mutex decides; an equal or older listed version ends the check
// with false.
bool IsAppRequired(const std::string& guid, const std::string& latestVersion, const std::string& mutexName)
{
    constexpr const char* kAt = "at Util::IsAppRequired()";
    const std::string currentVersion = InstalledVersion(guid);
    LogAt("Get Version from Registry ", kAt);
    LogValue("regKey", std::string(kUninstallKeyPrefix) + "{" + guid + "}");
    LogValue("regEntry", kDisplayVersionValue);
    LogValue("curVer", currentVersion);
    const int compareResult = currentVersion.empty() ? -1 : CompareVersion(latestVersion, currentVersion);
    LogAt("Check Version ", kAt);
    LogInt("compareResult", compareResult);
    if (compareResult != -1)
        return false;
    if (mutexName.empty() || mutexName == "-")
        return true;
    HANDLE mutex = CreateMutexA(nullptr, TRUE, mutexName.c_str());
    // Read straight after the call, before logging or CloseHandle can replace the thread's error
    // code. An existing mutex still gives a valid handle, so only this code tells the cases apart.
    const DWORD error = GetLastError();
    // A mutex that cannot be created is not taken as a running instance, and the application stays
    // required.
    if (mutex == nullptr)
    {
        LogAt("Return of CreateMutex() is NULL ", kAt);
        LogValue("appMutex", mutexName);
        return true;
    }
    // Closed at once, so that the mutex made for this test does not itself look like a running
    // instance.
    CloseHandle(mutex);
    if (error == ERROR_ALREADY_EXISTS)
    {
        LogAt("Return of GetLastError() is ERROR_ALREADY_EXISTS ", kAt);
        return false;
    }
    LogAt("Return of GetLastError() is not ERROR_ALREADY_EXISTS ", kAt);
    return true;
}

// The sign is the reverse of strcmp's: -1 when left is the newer version, 1 when right is. Parts
// are compared as numbers from the left and missing ones count as 0, so "1.2" equals "1.2.0".
int CompareVersion(const std::string& left, const std::string& right)
{
    const std::vector<std::string> leftParts = Split(left, ".");
    const std::vector<std::string> rightParts = Split(right, ".");
    LogInt("iCntLeft", int32_t(leftParts.size()));
    LogInt("iCntRight", int32_t(rightParts.size()));
    const size_t count = std::max(leftParts.size(), rightParts.size());
    for (size_t i = 0; i < count; ++i)
    {
        const int leftNumber = i < leftParts.size() ? VersionNumber(leftParts[i]) : 0;
        const int rightNumber = i < rightParts.size() ? VersionNumber(rightParts[i]) : 0;
        LogInt("iNumLeft", leftNumber);
        LogInt("iNumRight", rightNumber);
        if (leftNumber > rightNumber)
            return -1;
        if (leftNumber < rightNumber)
            return 1;
    }
    return 0;
}

std::string LoadText(unsigned id)
{
    return marlokinst::LoadModuleText(id);
}

} // namespace Util

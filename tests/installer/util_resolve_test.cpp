// The required-software resolution: which applications the lists name for a reader (by the tokens of its device
// name and its identifiers, the unknown device), and which of them are to be installed (versions compared, a
// running instance, a GUID that is none, the same key twice), with the lists fetched from the loopback server.
#include "reader_machine.h"
#include "setup_world.h"

#include "installer/util_resolve.h"

#include "sim/chip/reader_chip.h"

#include <cstdio>
#include <string>

namespace
{

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(RequiredAppsTest, ListLinesApplyByDeviceNameTokensAndIdentifiers)
{
    const std::vector<std::string> lines = {
        "*,1-base",
        "Dorvik&sUSB,2-reader:3-tool",
        "Port 0102 ffee,4-port",
        "Port 0102,5-portany",
        "unknown,6-generic",
        "",
        "Orphan",
        "Dorvik&sUSB,3-tool",
    };
    struct Case
    {
        const char* name;
        std::string device;
        std::string devType;
        std::string pdType;
        std::vector<std::string> apps;
    };
    const Case cases[] = {
        {.name = "a piece of the escaped name", .device = "Narv Dorvik USB Reader",
         .apps = {"1-base", "2-reader", "3-tool"}},
        {.name = "identifiers compared ignoring case", .device = "Port", .devType = "0102", .pdType = "FFEE",
         .apps = {"1-base", "4-port", "5-portany"}},
        {.name = "another pdType", .device = "Port", .devType = "0102", .pdType = "0001",
         .apps = {"1-base", "5-portany"}},
        {.name = "the unknown device", .device = "unknown", .apps = {"1-base", "6-generic"}},
        {.name = "nothing but the line for all", .device = "Other", .apps = {"1-base"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(Util::GetEachRequiredApps(lines, c.device, c.devType, c.pdType), ElementsAreArray(c.apps));
    }
}

TEST(RequiredAppsTest, VersionsCompareByNumberedParts)
{
    struct Case
    {
        const char* left;
        const char* right;
        int result;
    };
    const Case cases[] = {
        {"2.0", "2.0.0", 0}, {"1.10", "1.9", -1}, {"1.9", "1.10", 1}, {"1.2a", "1.2", 0}, {"", "0", 0}, {"3", "2.9.9", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::CompareVersion(c.left, c.right), c.result) << c.left << " against " << c.right;
}

class ResolveTest : public SetupWorldTest
{
};

TEST_F(ResolveTest, TheListToInstallComparesInstalledVersionsAndRunningInstances)
{
    struct Case
    {
        const char* name;
        std::string installed;    // the reader application's DisplayVersion ("" none)
        std::string latest = "2.0";
        std::string guid = kReaderGuid;
        std::string mutex = "-";  // the reader application's mutex name in app_info.txt
        bool running = false;     // the test holds that mutex
        bool required = true;
    };
    const Case cases[] = {
        {.name = "not installed"},
        {.name = "installed 2.0.0, latest 2.0", .installed = "2.0.0", .required = false},
        {.name = "installed 1.9, latest 1.10", .installed = "1.9", .latest = "1.10"},
        {.name = "newer installed", .installed = "3.1", .required = false},
        {.name = "running, however old", .installed = "0.1", .mutex = "QantorReaderRunning", .running = true,
         .required = false},
        {.name = "not running", .mutex = "QantorReaderRunning"},
        {.name = "no version in the list: installed without a test", .installed = "9.0", .latest = "-"},
        {.name = "a GUID that is none counts as not installed", .installed = "9.0",
         .guid = "1FCD587F-ACBF-41BF-8CFF-4FDC99330037}\\..\\{6B1D3C44-9E2A-4C1B-8D77-0A3E5F1B2C9D"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Two names of one key (1-reader, 3-reader), and a second application the reader never needs.
        Serve("/lists/url_list.txt", "INS_LIST," + Server().Url("/lists/ins_list.txt") + "\r\nAPP_INFO," +
                                         Server().Url("/lists/app_info.txt") + "\r\n");
        Serve("/lists/ins_list.txt", "*,1-reader:3-reader\r\nnobody,2-tool\r\n");
        Serve("/lists/app_info.txt", "reader," + c.latest + "," + c.guid + "," + c.mutex + "\r\ntool,1.0," +
                                         kToolGuid + ",-\r\n");
        SetString(kQantorKey, u"URL List", Wide(Server().Url("/lists/url_list.txt")));
        SetInstalledVersion(kReaderGuid, c.installed);
        if (c.installed.empty())
            machine::TheRegistry().DeleteValue(kUninstallKey + Wide(kReaderGuid) + u"}", u"DisplayVersion");
        HANDLE mutex = c.running ? CreateMutexA(nullptr, FALSE, c.mutex.c_str()) : nullptr;
        Util::BeginInstallation();
        const std::vector<std::string> apps = Util::ResolveInsApps();
        if (c.required)
            EXPECT_THAT(apps, ElementsAreArray({"reader"}));
        else
            EXPECT_THAT(apps, IsEmpty());
        if (mutex != nullptr)
            CloseHandle(mutex);
    }
}

TEST_F(ResolveTest, AFailedListEndsWithNothingToInstall)
{
    Serve("/lists/url_list.txt", "INS_LIST," + Server().Url("/lists/ins_list.txt") + "\r\nAPP_INFO," +
                                     Server().Url("/lists/missing.txt") + "\r\n");
    Serve("/lists/ins_list.txt", "*,1-reader\r\n");
    SetString(kQantorKey, u"URL List", Wide(Server().Url("/lists/url_list.txt")));
    Util::BeginInstallation();
    EXPECT_THAT(Util::ResolveInsApps(), IsEmpty());
    // An HTTPS address counts as one, fails in the engine, and the built-in addresses are not tried.
    SetString(kQantorKey, u"URL List", u"https://127.0.0.1:1/url_list.txt");
    Util::BeginInstallation();
    EXPECT_THAT(Util::ResolveInsApps(), IsEmpty());
}

// Readers as the detection library finds them: a USB reader of the package's driver named by its product name
// (its identifiers read ffff until the driver answers the escape requests), which the lists match by name tokens.
class ReaderResolveTest : public ReaderMachineTest
{
  protected:
    ReaderResolveTest() : folder_(Folder()), server_(folder_) {}
    ~ReaderResolveTest() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    static std::string Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "marlok-readers-XXXXXX").string();
        return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }

    void Serve(const std::string& path, const std::string& content)
    {
        const std::filesystem::path file = std::filesystem::path(folder_) / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    std::vector<std::string> Resolve(const std::string& insList)
    {
        Serve("/url_list.txt", "INS_LIST," + server_.Url("/ins_list.txt") + "\r\nAPP_INFO," +
                                   server_.Url("/app_info.txt") + "\r\n");
        Serve("/ins_list.txt", insList);
        Serve("/app_info.txt", "reader,2.0,-,-\r\ntool,2.0,-,-\r\nport,2.0,-,-\r\n");
        SetString(kQantorKey, u"URL List", Wide(server_.Url("/url_list.txt")));
        Util::BeginInstallation();
        return Util::ResolveInsApps();
    }

    std::string folder_;
    sim::DownloadServer server_;
    ModuleResources resources_;
};

TEST_F(ReaderResolveTest, ThePluggedReadersDecideTheApplications)
{
    sim::InstallDriverFile("marlokusb.sys");
    PlugUsbReader({.productName = "Dorvik USB Reader"});
    PlugUsbReader({.unitNumber = 1, .productName = "Dorvik USB Reader"});
    EXPECT_THAT(Resolve("Dorvik&sUSB,1-reader:2-tool\r\nPort,3-port\r\nunknown,3-port\r\n"),
                ElementsAreArray({"reader", "tool"}))
        << "two readers that need the same applications install them once";
    // The identifiers the driver's escape commands give: the simulated chip's id and its information bytes 14-15.
    const sim::ChipIdentity chip;
    char line[64];
    std::snprintf(line, sizeof line, "Dorvik&sUSB %04x %04x,1-reader\r\n", chip.chipId,
                  chip.infoBlock[14] << 8 | chip.infoBlock[15]);
    EXPECT_THAT(Resolve(std::string(line) + "Dorvik&sUSB ffff ffff,2-tool\r\nDorvik&sUSB 0102,3-port\r\n"),
                ElementsAreArray({"reader"}));
}

TEST_F(ReaderResolveTest, WithoutAReaderTheUnknownDeviceDecides)
{
    EXPECT_THAT(Resolve("Dorvik&sUSB,1-reader\r\nunknown,2-tool\r\n"), ElementsAreArray({"tool"}));
}

} // namespace

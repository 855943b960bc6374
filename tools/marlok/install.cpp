#include "install.h"

#include "trace.h"

#include "machine/machine.h"
#include "machine/pnp.h"
#include "machine/registry.h"
#include "sim/app/installer_program.h"
#include "sim/download/code_signing.h"
#include "sim/download/download_server.h"
#include "sim/usb/usb_reader.h"
#include "um/module_host.h"
#include "um/setup_host.h"
#include "um/trust_host.h"
#include "um/window_host.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace marlok
{
namespace
{

constexpr char16_t kDriverService[] = u"marlokusb";
constexpr const char* kMaker = "Narv Corporation";
constexpr const char16_t* kQantorKey = u"\\Registry\\Machine\\SOFTWARE\\Narv Corporation\\Qantor Net Installer";
constexpr int64_t kWizardTimeout = 600 * 10000000LL; // ten minutes of virtual time
constexpr int kLicenceAccept = 1002;

struct Application
{
    const char* key;
    const char* program;
    const char* guid;
    const char* version;
};

const Application kApplications[] = {
    {"reader", "QantorReaderSetup", "1FCD587F-ACBF-41BF-8CFF-4FDC99330037", "2.1.0"},
    {"tool", "QantorToolSetup", "6B1D3C44-9E2A-4C1B-8D77-0A3E5F1B2C9D", "1.4"},
};

bool Step(bool ok, const std::string& what, const std::string& detail = {})
{
    Say((ok ? "" : "FAILED: ") + what + (detail.empty() ? "" : ": " + detail));
    return ok;
}

void SayBlock(const std::string& text)
{
    size_t at = 0;
    while (at < text.size())
    {
        const size_t end = text.find('\n', at);
        Say("  | " + text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
}

void SetString(std::u16string_view key, std::u16string_view name, const std::string& value)
{
    machine::TheRegistry().CreateKey(key);
    std::u16string data(value.begin(), value.end());
    data.push_back(u'\0');
    machine::TheRegistry().SetValue(key, name, machine::kRegSz,
                                    {reinterpret_cast<const uint8_t*>(data.data()), data.size() * 2});
}

// The maker's server: the three lists and each application's signed installer and response file.
bool ServeTheMaker(sim::DownloadServer& server, sim::CodeSigning& signing, sim::InstallerPrograms& programs)
{
    namespace fs = std::filesystem;
    auto serve = [&](const std::string& path, const std::string& content) {
        const fs::path file = fs::path(server.Folder()) / path.substr(1);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    };
    std::string urls = "INS_LIST," + server.Url("/lists/ins_list.txt") + "\r\nAPP_INFO," +
                       server.Url("/lists/app_info.txt") + "\r\n";
    std::string names, info;
    int order = 1;
    for (const Application& app : kApplications)
    {
        const std::string folder = std::string("/apps/") + app.key;
        const std::vector<uint8_t> image = signing.Sign(sim::ProgramImage(app.program), kMaker);
        if (image.empty())
            return false;
        serve(folder + "/setup.exe", std::string(image.begin(), image.end()));
        serve(folder + "/setup.iss", std::string("[Silent]\r\nkey=") + app.key + "\r\n");
        urls += std::string(app.key) + "_EXE," + server.Url(folder + "/setup.exe") + "\r\n" + app.key + "_ISS," +
                server.Url(folder + "/setup.iss") + "\r\n";
        names += (names.empty() ? "" : ":") + std::to_string(order++) + "-" + app.key;
        info += std::string(app.key) + "," + app.version + "," + app.guid + ",-\r\n";
        programs.Register(app.program, {.productGuid = app.guid, .displayVersion = app.version});
    }
    serve("/lists/url_list.txt", urls);
    serve("/lists/ins_list.txt", "*," + names + "\r\n");
    serve("/lists/app_info.txt", info);
    SetString(kQantorKey, u"URL List", server.Url("/lists/url_list.txt"));
    return true;
}

std::string ServedFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "marlok-install-XXXXXX").string();
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

std::string WithoutBarPosition(const std::string& page)
{
    const std::regex position(R"(progress \[(\d+)\]: \d+ of)");
    return std::regex_replace(page, position, "progress [$1]: N of");
}

// The wizard driven as a user drives it: each page as it first shows, and each change of the progress page.
bool DriveWizard(PropertySheetHost& wizard)
{
    if (!Step(wizard.Show(), "setup shows the new-device wizard with the co-installer's pages"))
        return false;
    SayBlock(wizard.Render());
    Step(wizard.SelectRadio(kLicenceAccept), "the user accepts the licence agreement");
    wizard.PressNext();
    std::string shown;
    const bool finished = wizard.PumpUntil(
        [&] {
            const std::string page = wizard.Render();
            // A page is printed again when more than its bar's position changed.
            if (WithoutBarPosition(page) != WithoutBarPosition(shown))
            {
                Say("wizard page " + std::to_string(wizard.CurrentIndex() + 1) + ":");
                SayBlock(page);
                shown = page;
            }
            return wizard.CurrentIndex() == wizard.PageCount();
        },
        kWizardTimeout);
    if (!Step(finished, "the progress page moved the wizard on to its finish page"))
        return false;
    for (const MessageBoxShown& box : WindowHostMessageBoxes())
        Say("message box \"" + box.caption + "\": " + box.text);
    Step(true, "restart prompts: " + std::to_string(WindowHostRebootPrompts()) + " (declined)");
    wizard.PressFinish();
    return true;
}

} // namespace

int RunInstall()
{
    machine::MachineOptions options;
    options.mainProcessName = "marlok";
    machine::Machine host(options);
    Say("host machine booted in virtual time");

    sim::InstallUsbDriverParameters(kDriverService);
    sim::UsbReader reader(sim::UsbReaderConfig{});
    machine::pnp::DriverImage driver;
    driver.serviceName = kDriverService;
    driver.modulePath = MARLOKUSB_MODULE_PATH;
    machine::pnp::DeviceConfig config = sim::UsbReaderDeviceConfig(driver);
    const std::u16string instancePath = config.instancePath;
    machine::pnp::Report report;
    machine::pnp::Device* device = reader.Plug(config, &report);
    if (!Step(device != nullptr && machine::pnp::StartDevice(device).ok(),
              "simulated USB reader plugged in and started, marlokusb as its upper filter"))
        return 1;

    const std::string folder = ServedFolder();
    bool ok = false;
    {
        sim::DownloadServer server(folder);
        sim::CodeSigning signing;
        sim::InstallerPrograms programs;
        TrustHostAddRoot(signing.RootPem());
        WindowHostSetRebootAnswer([] { return false; });
        ok = Step(ServeTheMaker(server, signing, programs),
                  "the maker's download server on " + server.Url("/") + ": lists and signed installers");
        std::string error;
        HMODULE module = ok ? ModuleHostLoad(MARLOKINST_MODULE_PATH, &error) : nullptr;
        ok = ok && Step(module != nullptr, "setup loads marlokinst", error);
        if (ok)
        {
            auto entry = reinterpret_cast<ClassInstallerEntry>(
                reinterpret_cast<void (*)()>(GetProcAddress(module, "ClassInstaller")));
            {
                SetupHostDevice setup(entry, instancePath);
                const std::vector<HPROPSHEETPAGE> pages = setup.FinishInstallPages();
                ok = Step(pages.size() == 2, "DIF_NEWDEVICEWIZARD_FINISHINSTALL: " + std::to_string(pages.size()) +
                                                 " pages added (licence agreement, progress)");
                PropertySheetHost wizard(PropertySheetHost::Kind::Wizard, "Found New Hardware", pages);
                ok = ok && DriveWizard(wizard);
                for (const sim::InstallerRun& run : programs.Runs())
                    Say("installer ran: " + run.commandLine);
                const bool action = setup.FinishInstallAction();
                const bool reboot = (setup.InstallParams().Flags & DI_NEEDREBOOT) != 0;
                ok = Step(ok && action && reboot && programs.Runs().size() == 2,
                          std::string("DIF_FINISHINSTALL_ACTION: the device ") +
                              (reboot ? "needs a restart" : "needs no restart"));

                PropertySheetHost properties(PropertySheetHost::Kind::Properties, "Reader Properties",
                                             setup.AdvancedPropertyPages());
                ok = Step(properties.Show(), "DIF_ADDPROPERTYPAGE_ADVANCED: the device page") && ok;
                SayBlock(properties.Render());
            }
            ModuleHostUnload(module);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    report = machine::pnp::RemoveDevice(device);
    ok = Step(report.ok(), "reader removed") && ok;
    return ok ? 0 : 1;
}

} // namespace marlok

// The co-installer as setup uses it: the entry per installer function code (pages, the page-table limit, the
// flags, the reboot answer), the new-device wizard driven as a user drives it (the licence refused and accepted,
// the progress page through download and install against the loopback server, cancel, failed downloads, foreign
// and broken signatures, the restart), and the device property page with its link to the net installer.
#include "setup_world.h"

#include "installer/coinstaller.h"
#include "installer/util_resolve.h"

#include "machine/os_config.h"
#include "um/setup_host.h"

namespace
{

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Plays setup, user and machine around the co-installer and looks at what it leaves behind. A test
// first publishes the applications on the server, then lets a SetupHostDevice collect the pages,
// shows them in a PropertySheetHost, presses buttons and pumps until the wizard is past its last
// page; Close then runs the finish-install action. Message boxes and installer runs gather in
// records that are read afterwards. Faults and prepared answers have to be in place before the
// button press that meets them. The device page tests reuse the same world with a property sheet
// instead of a wizard.
constexpr int64_t kWizardTimeout = 600 * 10000000LL; // virtual 100 ns units: ten minutes
constexpr const char16_t* kInstance = u"USB\\VID_0A5C&PID_5800\\1";

class CoInstallerTest : public SetupWorldTest
{
  protected:
    // For pages that were fetched but never handed to a sheet: nobody else frees them, so the test
    // does it and checks that each handle is still valid.
    void DestroyAll(const std::vector<HPROPSHEETPAGE>& pages)
    {
        for (HPROPSHEETPAGE page : pages)
            EXPECT_TRUE(DestroyPropertySheetPage(page));
    }

    // The wizard of the new-device installation with the co-installer's pages, shown.
    struct Wizard
    {
        SetupHostDevice device{&ClassInstaller, kInstance};
        std::unique_ptr<PropertySheetHost> sheet;

        explicit Wizard()
        {
            sheet = std::make_unique<PropertySheetHost>(PropertySheetHost::Kind::Wizard, "Found New Hardware",
                                                        device.FinishInstallPages());
        }
        // The co-installer's pages are numbered from 0, so an index equal to the page count means
        // the wizard has moved past the last of them. With both pages that is index 2; once the
        // progress page is removed it is index 1. PageCount is read anew on each look because it
        // can change while the wizard runs.
        bool AtFinish(int64_t timeout = kWizardTimeout)
        {
            return sheet->PumpUntil([&] { return sheet->CurrentIndex() == sheet->PageCount(); }, timeout);
        }
        // Finish pressed, the wizard closed, and the finish-install action asked for.
        bool Close()
        {
            sheet->PressFinish();
            // The sheet goes before the finish-install action is called, so the action meets a
            // wizard that is already closed.
            sheet.reset();
            return device.FinishInstallAction();
        }
        // Reads the flags as they stand now. The tests ask after Close, when the finish-install
        // action has had its chance to set the flag.
        bool NeedsReboot() const { return (device.InstallParams().Flags & DI_NEEDREBOOT) != 0; }
    };

    // The order is relied on: the restart test expects the reader's installer to run first, and
    // the cancel test slows the tool's download and waits for the text with 2/2.
    std::vector<App> ReaderAndTool()
    {
        return {{.key = "reader", .program = kReaderApp, .guid = kReaderGuid},
                {.key = "tool", .program = kToolApp, .guid = kToolGuid}};
    }
};

TEST_F(CoInstallerTest, EachFunctionCodeAddsItsPagesAndFlags)
{
    // The defaults describe the first case, software needed on a current Windows, and the other
    // rows name only what differs from it.
    struct Case
    {
        const char* name;
        DI_FUNCTION function = DIF_NEWDEVICEWIZARD_FINISHINSTALL;
        bool installed = false;    // the applications are installed already, in their latest version
        DWORD pagesPresent = 0;
        uint32_t windowsMajor = 10;
        size_t pages = 2;
        bool finishInstallAction = true;
    };
    const Case cases[] = {
        {.name = "software needed: licence and progress pages, the finish-install action asked for"},
        {.name = "nothing needed: no page, no flag", .installed = true, .pages = 0, .finishInstallAction = false},
        {.name = "19 pages present: the licence page is the 20th", .pagesPresent = 19, .pages = 1},
        {.name = "Windows XP has no finish-install action", .windowsMajor = 5, .finishInstallAction = false},
        {.name = "advanced property pages: the device page", .function = DIF_ADDPROPERTYPAGE_ADVANCED, .pages = 1,
         .finishInstallAction = false},
        {.name = "another code: nothing", .function = DIF_INSTALLDEVICE, .pages = 0, .finishInstallAction = false},
    };
    ServeWorld(ReaderAndTool());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both entries are written anew in each round, or the "2.0" of the second case would still
        // count in the third.
        SetInstalledVersion(kReaderGuid, c.installed ? "2.0" : "");
        SetInstalledVersion(kToolGuid, c.installed ? "2.0" : "");
        // Only the major number varies between the cases; 5 with minor 1 and build 2600 is Windows
        // XP. It is set before the device is made, so that the whole round sees one version.
        machine::SetWindowsVersion(c.windowsMajor, 1, 2600, 0);
        SetupHostDevice device(&ClassInstaller, kInstance);
        std::vector<HPROPSHEETPAGE> pages;
        if (c.function == DIF_NEWDEVICEWIZARD_FINISHINSTALL)
            pages = device.FinishInstallPages(c.pagesPresent);
        else if (c.function == DIF_ADDPROPERTYPAGE_ADVANCED)
            pages = device.AdvancedPropertyPages();
        else
            EXPECT_EQ(device.Call(c.function), DWORD(NO_ERROR));
        EXPECT_EQ(pages.size(), c.pages);
        EXPECT_EQ((device.InstallParams().FlagsEx & DI_FLAGSEX_FINISHINSTALL_ACTION) != 0, c.finishInstallAction);
        DestroyAll(pages);
    }
    // The version belongs to the simulated machine and not to the device, so leaving the loop does
    // not undo it.
    machine::ResetOsConfig();
}

TEST_F(CoInstallerTest, FinishInstallActionMarksTheRebootOnlyWhenAnInstallerRan)
{
    ServeWorld(ReaderAndTool());
    SetupHostDevice device(&ClassInstaller, kInstance);
    // The pages are fetched and destroyed without being shown. That is enough for the
    // finish-install action to be asked for, while no installer can have run.
    DestroyAll(device.FinishInstallPages());
    EXPECT_TRUE(device.FinishInstallAction());
    EXPECT_EQ(device.InstallParams().Flags & DI_NEEDREBOOT, 0u) << "no installer ran";
}

TEST_F(CoInstallerTest, RefusingTheLicenceAsksAndNoKeepsThePage)
{
    ServeWorld(ReaderAndTool());
    Wizard wizard;
    ASSERT_TRUE(wizard.sheet->Show());
    const std::string page = wizard.sheet->Render();
    EXPECT_THAT(page, HasSubstr("End User License Agreement"));
    EXPECT_THAT(page, HasSubstr("(*) I do not accept the terms of the license agreement"));
    EXPECT_THAT(page, HasSubstr("( ) I accept the terms of the license agreement"));
    // The question comes up while Next is being pressed, so its answer has to be prepared
    // beforehand. The refusing button is the preselected one, so no radio button is chosen here.
    Answer(IDS_EULA_DECLINE_QUESTION, IDNO);
    wizard.sheet->PressNext();
    EXPECT_EQ(wizard.sheet->CurrentIndex(), 0u);
    EXPECT_EQ(wizard.sheet->PageCount(), 2u);
    EXPECT_THAT(BoxTexts(), ElementsAre(Text(IDS_EULA_DECLINE_QUESTION)));
    EXPECT_EQ(WindowHostMessageBoxes()[0].caption, Text(IDS_INSTALL_TITLE));
}

TEST_F(CoInstallerTest, RefusingTheLicenceWithYesInstallsNothing)
{
    ServeWorld(ReaderAndTool());
    Wizard wizard;
    ASSERT_TRUE(wizard.sheet->Show());
    Answer(IDS_EULA_DECLINE_QUESTION, IDYES);
    wizard.sheet->PressNext();
    EXPECT_EQ(wizard.sheet->PageCount(), 1u) << "the progress page is removed";
    // One page is left and the wizard stands at index 1, so it is already past the end. The
    // timeout of 0 gives it no time to get there later.
    EXPECT_TRUE(wizard.AtFinish(0));
    // The finish-install action was asked for when the pages were added, and refusing the licence
    // does not take that back; it just finds nothing to restart for.
    EXPECT_TRUE(wizard.Close());
    EXPECT_FALSE(wizard.NeedsReboot());
    EXPECT_THAT(installers_.Runs(), IsEmpty());
}

TEST_F(CoInstallerTest, AcceptedLicenceDownloadsChecksAndRunsEachInstallerThenOffersTheRestart)
{
    ServeWorld(ReaderAndTool());
    // The user declines the restart. The reboot must then not be lost: the flag is expected after
    // Close all the same, which leaves the restart to setup.
    WindowHostSetRebootAnswer([] { return false; });
    Wizard wizard;
    ASSERT_TRUE(wizard.sheet->Show());
    ASSERT_TRUE(wizard.sheet->SelectRadio(IDC_EULA_ACCEPT));
    wizard.sheet->PressNext();
    EXPECT_EQ(wizard.sheet->CurrentIndex(), 1u);
    EXPECT_THAT(wizard.sheet->Render(), HasSubstr("Software Installation"));
    ASSERT_TRUE(wizard.AtFinish());
    EXPECT_THAT(BoxTexts(), IsEmpty());
    // One prompt for the two installers together, not one after each.
    EXPECT_EQ(WindowHostRebootPrompts(), 1);

    const std::vector<sim::InstallerRun> runs = installers_.Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].program, kReaderApp);
    EXPECT_EQ(runs[1].program, kToolApp);
    for (const sim::InstallerRun& run : runs)
    {
        // The leading quote closes the path of the program and the last one opens the path of the
        // response file, so paths with spaces hold together. The options keep the installer silent
        // and stop it from restarting the machine by itself.
        EXPECT_THAT(run.commandLine, HasSubstr("\" /nodialog /noreboot /noqps -s -f1\""));
        EXPECT_TRUE(run.responseFileFound) << run.commandLine;
    }
    // Each application's files under names of its own, in a folder of the run's own below the user's.
    EXPECT_THAT(runs[0].imagePath, HasSubstr("\\reader-setup.exe"));
    EXPECT_THAT(runs[1].imagePath, HasSubstr("\\tool-setup.exe"));
    // The reader's file must not lie directly in Temp: a folder has to come between, so that two
    // runs do not meet on the same file name.
    EXPECT_THAT(runs[0].imagePath, Not(HasSubstr("Temp\\reader")));

    EXPECT_TRUE(wizard.Close());
    EXPECT_TRUE(wizard.NeedsReboot());
    // The installers wrote their uninstall entries: the next reader needs nothing.
    SetupHostDevice next(&ClassInstaller, u"USB\\VID_0A5C&PID_5800\\2");
    EXPECT_THAT(next.FinishInstallPages(), IsEmpty());
    // The action is called directly, although this device added no page. The first device still
    // exists at this point, so the check shows that its reboot mark is kept apart from this one.
    EXPECT_EQ(next.Call(DIF_FINISHINSTALL_ACTION), DWORD(NO_ERROR));
    EXPECT_EQ(next.InstallParams().Flags & DI_NEEDREBOOT, 0u)
        << "a second installation does not take over the first one's reboot";
}

TEST_F(CoInstallerTest, ProgressPageFailuresShowTheFailureAndInstallNothing)
{
    struct Case
    {
        const char* name;
        // The maker is the default signer, so the cases without a signer of their own have a good
        // signature and can fail only through the download.
        std::string signer = kMaker;
        bool selfSigned = false;
        int status = 0; // the server's answer to the installer's download
        std::optional<uint64_t> responseLength; // the response file's announced length, when not its own
        bool emptyResponse = false;
    };
    const Case cases[] = {
        {.name = "signed by someone else", .signer = "Someone Else"},
        {.name = "signed by the maker's name under an untrusted root", .selfSigned = true},
        {.name = "unsigned", .signer = ""},
        {.name = "download fails", .status = 404},
        {.name = "the response file is empty", .emptyResponse = true},
        {.name = "the response file is shorter than announced", .responseLength = 4096},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Publishes the good files again before each case, so the damage of the case before is
        // gone; the changes for this case have to come after it.
        ServeWorld(ReaderAndTool());
        ServeProgram("/apps/reader/setup.exe", kReaderApp, c.signer, c.selfSigned);
        Server().ClearFaults();
        if (c.status != 0)
            Server().SetFault("/apps/reader/setup.exe", {.status = c.status});
        if (c.emptyResponse)
            Serve("/apps/reader/setup.iss", "");
        // The server announces 4096 bytes but sends just the file. The installer itself arrives
        // whole and well signed, so the short response file alone has to stop the installation.
        if (c.responseLength)
            Server().SetFault("/apps/reader/setup.iss", {.announcedLength = c.responseLength});
        // The record of message boxes is not emptied between the cases. Counting before the wizard
        // starts lets each case ask for exactly one more: the third starts with 2 and must end
        // with 3.
        const size_t boxes = WindowHostMessageBoxes().size();
        Wizard wizard;
        ASSERT_TRUE(wizard.sheet->Show());
        wizard.sheet->SelectRadio(IDC_EULA_ACCEPT);
        wizard.sheet->PressNext();
        ASSERT_TRUE(wizard.AtFinish());
        const std::vector<std::string> texts = BoxTexts();
        ASSERT_EQ(texts.size(), boxes + 1);
        EXPECT_EQ(texts.back(), Text(IDS_INSTALL_FAILED));
        EXPECT_TRUE(wizard.Close());
        EXPECT_FALSE(wizard.NeedsReboot());
        // The tool's files are good in each case, so an empty list also shows that one bad
        // application keeps the others from running.
        EXPECT_THAT(installers_.Runs(), IsEmpty());
    }
}

TEST_F(CoInstallerTest, AnInstallerStillRunningAfterAnHourCountsAsFailed)
{
    // In the same 100 ns units as kWizardTimeout: 7200 seconds give 72,000,000,000, which needs 64
    // bits. The usual ten minutes would end before the co-installer gives up its wait.
    constexpr int64_t kTwoHours = 2 * 3600 * 10000000LL;
    ServeWorld({{.key = "reader", .program = kReaderApp, .guid = kReaderGuid}});
    // 61 minutes are 3,660,000 ms, one minute more than the hour the co-installer waits.
    installers_.Register(kReaderApp, {.productGuid = kReaderGuid, .runMilliseconds = 61 * 60 * 1000});
    Wizard wizard;
    ASSERT_TRUE(wizard.sheet->Show());
    wizard.sheet->SelectRadio(IDC_EULA_ACCEPT);
    wizard.sheet->PressNext();
    ASSERT_TRUE(wizard.AtFinish(kTwoHours));
    EXPECT_THAT(BoxTexts(), ElementsAre(Text(IDS_INSTALL_FAILED)));
    EXPECT_EQ(WindowHostRebootPrompts(), 0);
    EXPECT_TRUE(wizard.Close());
    EXPECT_FALSE(wizard.NeedsReboot());
    // The installer ends on its own a few minutes later, before the machine shuts down.
    for (int minute = 0; minute < 10 && installers_.Ended() == 0; ++minute)
        Sleep(60 * 1000);
    // The loop above sleeps a minute at a time and stops as soon as the installer has ended, ten
    // minutes at most.
    EXPECT_EQ(installers_.Ended(), 1u);
    // The uninstall entry is there although the wizard reported a failure: giving up the wait does
    // not kill the installer, which finishes its work.
    EXPECT_TRUE(machine::TheRegistry()
                    .QueryValue(kUninstallKey + Wide(kReaderGuid) + u"}", u"DisplayVersion")
                    .has_value());
}

TEST_F(CoInstallerTest, TheAgreementFollowsTheSystemLanguageAndTheStringsTheInterfaceLanguage)
{
    ServeWorld(ReaderAndTool());
    // 0x0411 is Japanese. Only the system language is changed, which is why the radio buttons
    // below are still expected in English while the agreement is not.
    machine::SetSystemDefaultLanguage(0x0411);
    Wizard wizard;
    ASSERT_TRUE(wizard.sheet->Show());
    const std::string page = wizard.sheet->Render();
    EXPECT_THAT(page, HasSubstr("(*) I do not accept the terms of the license agreement"));
    EXPECT_THAT(page, HasSubstr("\u4F7F\u7528\u8A31\u8AFE\u5951\u7D04"))
        << "the Japanese agreement, read from Shift-JIS";
    machine::ResetOsConfig();
}

TEST_F(CoInstallerTest, CancelWhileDownloadingMovesOnWithoutInstalling)
{
    ServeWorld(ReaderAndTool());
    // A slow installer download, so that Cancel comes in the middle of it.
    Server().SetFault("/apps/tool/setup.exe", {.pieceSize = 256, .pieceInterval = std::chrono::milliseconds(50)});
    Wizard wizard;
    ASSERT_TRUE(wizard.sheet->Show());
    wizard.sheet->SelectRadio(IDC_EULA_ACCEPT);
    wizard.sheet->PressNext();
    // The text shows that the second download has begun, so Cancel is pressed with the reader's
    // files already fetched.
    ASSERT_TRUE(wizard.sheet->PumpUntil(
        [&] { return wizard.sheet->Render().find("downloading the required softwares (2/2)") != std::string::npos; },
        kWizardTimeout));
    wizard.sheet->PressCancel();
    EXPECT_FALSE(wizard.sheet->Closed()) << "Cancel never closes the wizard from the progress page";
    ASSERT_TRUE(wizard.AtFinish());
    EXPECT_TRUE(wizard.Close());
    EXPECT_FALSE(wizard.NeedsReboot());
    // The reader was downloaded completely and still did not run: no installer starts until the
    // downloads of all applications are done.
    EXPECT_THAT(installers_.Runs(), IsEmpty());
}

TEST_F(CoInstallerTest, BasicSoftwareOfVersionOneStopsTheInstallation)
{
    ServeWorld(ReaderAndTool());
    // The key's last word is Japanese; the registry holds it in UTF-16.
    SetString(u"\\Registry\\Machine\\SOFTWARE\\Narv Corporation\\Dorvik \u57FA\u672C\u30BD\u30D5\u30C8\u30A6\u30A7\u30A2",
              u"CurrentVersion", u"1.2.0");
    // Set before the wizard is built, together with the registry key, so the co-installer finds
    // both when it starts. The machine keeps the language, hence the reset at the end.
    machine::SetSystemDefaultLanguage(0x0411);
    Wizard wizard;
    ASSERT_TRUE(wizard.sheet->Show());
    wizard.sheet->SelectRadio(IDC_EULA_ACCEPT);
    wizard.sheet->PressNext();
    ASSERT_TRUE(wizard.AtFinish());
    // Exactly one box: the general failure message must not follow the one that names the cause.
    EXPECT_THAT(BoxTexts(), ElementsAre(Text(IDS_BASIC_SOFTWARE_PRESENT)));
    EXPECT_THAT(installers_.Runs(), IsEmpty());
    machine::ResetOsConfig();
}

class DevicePageTest : public CoInstallerTest
{
  protected:
    // The device comes first because the sheet's initializer asks it for the pages; with the two
    // swapped, the sheet would use a device not yet built.
    struct Sheet
    {
        SetupHostDevice device{&ClassInstaller, kInstance};
        PropertySheetHost sheet{PropertySheetHost::Kind::Properties, "Reader Properties",
                                device.AdvancedPropertyPages()};
    };

    // Sets up the three things the link depends on: the signed file on the server, a program the
    // machine can start, and the registry value that holds the download address. The signer is
    // left to the caller, so the same setup serves the accepted and the refused case.
    void ServeNetInstaller(const std::string& signer)
    {
        ServeProgram("/net/QantorNetInstaller.exe", "QantorNetInstaller", signer);
        installers_.Register("QantorNetInstaller", {.runMilliseconds = 10});
        SetString(kQantorKey, u"Net Installer", Wide(Server().Url("/net/QantorNetInstaller.exe")));
    }
};

TEST_F(DevicePageTest, InstalledSoftwareShowsNoLink)
{
    SetInstalledVersion(kReaderGuid, "");
    Sheet sheet;
    ASSERT_TRUE(sheet.sheet.Show());
    const std::string page = sheet.sheet.Render();
    EXPECT_THAT(page, HasSubstr("Corvane Software"));
    EXPECT_THAT(page, HasSubstr(Text(IDS_SOFTWARE_INSTALLED)));
    EXPECT_THAT(page, HasSubstr("link [1009]: (none)"));
}

TEST_F(DevicePageTest, TheLinkDownloadsChecksAndStartsTheNetInstaller)
{
    ServeNetInstaller(kMaker);
    Sheet sheet;
    ASSERT_TRUE(sheet.sheet.Show());
    EXPECT_THAT(sheet.sheet.Render(), HasSubstr(Text(IDS_SOFTWARE_NOT_INSTALLED)));
    ASSERT_TRUE(sheet.sheet.ClickControl(IDC_NET_INSTALLER_LINK));
    // The page does not wait for the net installer; the test does, before the machine shuts down.
    ASSERT_TRUE(sheet.sheet.PumpUntil([&] { return installers_.Ended() == 1; }, kWizardTimeout));
    // The pump above has seen one installer end, so the first entry exists. The quote after the
    // name shows that the path is passed quoted.
    EXPECT_THAT(installers_.Runs()[0].commandLine, HasSubstr("QantorNetInstaller.exe\""));
    EXPECT_THAT(BoxTexts(), IsEmpty());
}

TEST_F(DevicePageTest, ANetInstallerSignedBySomeoneElseIsRefused)
{
    ServeNetInstaller("Someone Else");
    Sheet sheet;
    ASSERT_TRUE(sheet.sheet.Show());
    ASSERT_TRUE(sheet.sheet.ClickControl(IDC_NET_INSTALLER_LINK));
    // The box is expected right after the click, without pumping: download and signature check are
    // over when the click returns.
    EXPECT_THAT(BoxTexts(), ElementsAre(Text(IDS_DOWNLOAD_FAILED)));
    EXPECT_THAT(installers_.Runs(), IsEmpty());
}

TEST_F(DevicePageTest, ANetInstallerThatCannotStartIsReported)
{
    // Signed by the maker, but no program of the machine: the process cannot be created.
    ServeProgram("/net/QantorNetInstaller.exe", "UnknownProgram", kMaker);
    // The address is set by hand here because ServeNetInstaller would also register a program that
    // can start.
    SetString(kQantorKey, u"Net Installer", Wide(Server().Url("/net/QantorNetInstaller.exe")));
    Sheet sheet;
    ASSERT_TRUE(sheet.sheet.Show());
    ASSERT_TRUE(sheet.sheet.ClickControl(IDC_NET_INSTALLER_LINK));
    // The signature passes in this case, so the same message stands for a failed start as for a
    // refused file.
    EXPECT_THAT(BoxTexts(), ElementsAre(Text(IDS_DOWNLOAD_FAILED)));
}

} // namespace

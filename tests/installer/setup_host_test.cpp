// The host's side of setup that the co-installer stands on: the module as Windows loads a DLL (its exports, its
// resources by the user-interface language), the Authenticode verification of signed program images, processes
// started from those images, and the class-installer parameters.
#include "setup_world.h"

#include "machine/os_config.h"
#include "softpub.h"
#include "um/disk_host.h"
#include "um/setup_host.h"

#include <dlfcn.h>

namespace
{

using ::testing::HasSubstr;

// Exercises the Windows calls that the co-installer stands on by making them directly: module
// loading, resource lookup, WinVerifyTrust, CreateProcessA and the SetupDi parameter calls. The
// fixture adds two steps to the setup world: PutImage writes a program image to the disk behind
// drive C:, and Verify runs the trust check on such a path. The path from the first goes to the
// second or into a command line, and two tests patch the file's bytes in between. Signing,
// registered programs and resources come from the base fixture, whose constructor adds the test
// root to the trusted ones.
class SetupHostTest : public SetupWorldTest
{
  protected:
    // A signed (or unsigned) program image put on drive C:.
    std::string PutImage(const std::string& program, const std::string& signer, bool selfSigned = false)
    {
        std::vector<uint8_t> bytes;
        // An empty signer means the program image is copied byte for byte and never passes through
        // the signing step.
        if (signer.empty())
        {
            std::ifstream file(sim::ProgramImage(program), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        else
            bytes = signing_.Sign(sim::ProgramImage(program), signer, selfSigned);
        // The counter gives each image of a test its own path: the first QantorReaderSetup becomes
        // QantorReaderSetup1.exe, the next QantorReaderSetup2.exe. Without it a case could
        // overwrite the image of an earlier one.
        const std::string path = "C:\\Users\\user\\AppData\\Local\\Temp\\" + program + std::to_string(++images_) + ".exe";
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // and the caller can verify, patch or start it at once.
        std::ofstream(DiskHostPath(path), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 std::streamsize(bytes.size()));
        return path;
    }

    // Returns the verdict of WinVerifyTrust. signerName is written on success only; after a
    // failure it keeps what the caller had in it.
    static LONG Verify(const std::string& path, std::string* signerName)
    {
        // Widened character by character, which is right for ASCII paths only. The string has to
        // outlive both WinVerifyTrust calls, because the file structure holds just a pointer into
        // it.
        const std::u16string wide(path.begin(), path.end());
        WINTRUST_FILE_INFO file{};
        file.cbStruct = sizeof(file);
        file.pcwszFilePath = reinterpret_cast<LPCWSTR>(wide.c_str());
        WINTRUST_DATA data{};
        data.cbStruct = sizeof(data);
        data.dwUIChoice = WTD_UI_NONE;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file;
        // This action leaves the verification state open in hWVTStateData; the signer lookup reads
        // it, and the close call at the end releases it.
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        const LONG result = WinVerifyTrust(nullptr, &action, &data);
        if (result == ERROR_SUCCESS)
        {
            // The lookup has to come before the state is closed, since the signer and its
            // certificates belong to that state. Signer 0 is the first one, and certificate 0 of
            // its chain is the signing certificate itself.
            CRYPT_PROVIDER_SGNR* signer =
                WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, FALSE, 0);
            char name[128] = {};
            CertGetNameStringA(WTHelperGetProvCertFromChain(signer, 0)->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                               nullptr, name, sizeof name);
            *signerName = name;
        }
        // Closing is done after a failed verification too, or its state would leak. The verdict is
        // already in result, so the value of this second call is dropped.
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(nullptr, &action, &data);
        return result;
    }

    // Number of images put so far. googletest builds a new fixture object for each test, so it
    // starts at 0 every time.
    int images_ = 0;
};

TEST_F(SetupHostTest, TheModuleExportsTheEntryTwiceAndRunsItsEntryPoint)
{
    std::string error;
    HMODULE module = ModuleHostLoad(MARLOKINST_MODULE_PATH, &error);
    ASSERT_NE(module, nullptr) << error;
    const FARPROC entry = GetProcAddress(module, "ClassInstaller");
    ASSERT_NE(entry, nullptr);
    // The alias has to resolve to the very same address, so a caller asking for either spelling
    // reaches one entry.
    EXPECT_EQ(GetProcAddress(module, "ClassInsatller"), entry);
    EXPECT_EQ(GetProcAddress(module, "DllMain"), nullptr) << "nothing else is exported";
    // Called through the alias, an unhandled code changes nothing and answers NO_ERROR.
    SetupHostDevice device(reinterpret_cast<ClassInstallerEntry>(reinterpret_cast<void (*)()>(
                               GetProcAddress(module, "ClassInsatller"))),
                           u"USB\\VID_0A5C&PID_5800\\1");
    EXPECT_EQ(device.Call(DIF_INSTALLDEVICE), DWORD(NO_ERROR));
    EXPECT_EQ(device.InstallParams().Flags, 0u);
    // Unloading comes after the last call, because the entry pointers lead into the module.
    ModuleHostUnload(module);
}

TEST_F(SetupHostTest, StringsFollowTheInterfaceLanguageAndTheAgreementTheSystemLanguage)
{
    EXPECT_EQ(Text(IDS_ACCEPT), "I accept the terms of the license agreement");
    EXPECT_EQ(Text(IDS_DOWNLOAD_FAILED), "The installer failed in downloading the softwares.  Please press \"Retry\" "
                                         "after verifying the network to continue the installation.");
    EXPECT_EQ(Text(130), "QMV") << "model names come from the table too";
    // The two settings are separate: the first chooses the language of the string table, the
    // second the code page in which the text comes back as bytes. The comparison below needs both.
    machine::SetUserInterfaceLanguage(0x0411);
    machine::SetSystemDefaultLanguage(0x0411); // the ANSI code page: Shift-JIS
    const std::string japanese = Text(IDS_INSTALL_TITLE);
    EXPECT_EQ(japanese, "\x83\x5C\x83\x74\x83\x67\x83\x45\x83\x46\x83\x41\x82\xCC\x83\x43\x83\x93\x83\x58\x83\x67"
                        "\x81\x5B\x83\x8B");
    // The agreement in Japanese is stored as Shift-JIS bytes with CR LF line ends.
    HRSRC agreement = FindResourceA(resources_.Module(), MAKEINTRESOURCE(IDR_EULA_JAPANESE), RT_HTML);
    ASSERT_NE(agreement, nullptr);
    // Resource data carries no terminating zero, so the length has to come from SizeofResource.
    const std::string text(static_cast<const char*>(LockResource(LoadResource(resources_.Module(), agreement))),
                           SizeofResource(resources_.Module(), agreement));
    EXPECT_THAT(text, HasSubstr("\r\n"));
    EXPECT_NE(FindResourceA(resources_.Module(), MAKEINTRESOURCE(IDR_EULA_ENGLISH), RT_HTML), nullptr);
    EXPECT_EQ(FindResourceA(resources_.Module(), MAKEINTRESOURCE(999), RT_HTML), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    machine::ResetOsConfig();
}

TEST_F(SetupHostTest, TrustVerificationChecksTheHashTheSignatureAndTheChain)
{
    // The defaults describe a good image, so a row states only what departs from it; the first row
    // sets nothing but its name and expects ERROR_SUCCESS.
    struct Case
    {
        const char* name;
        std::string signer = kMaker;
        bool selfSigned = false;
        bool tamper = false;
        LONG result = ERROR_SUCCESS;
    };
    const Case cases[] = {
        {.name = "signed by the maker under the trusted root"},
        {.name = "signed by someone else: valid, the name tells", .signer = "Someone Else"},
        {.name = "unsigned", .signer = "", .result = TRUST_E_NOSIGNATURE},
        {.name = "a byte changed after signing", .tamper = true, .result = TRUST_E_BAD_DIGEST},
        {.name = "a root of its own", .selfSigned = true, .result = CERT_E_UNTRUSTEDROOT},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = PutImage(kReaderApp, c.signer, c.selfSigned);
        if (c.tamper)
        {
            // Opening for both reading and writing keeps the content, where writing alone would
            // truncate the file. One byte is replaced in place, so the length and the signature
            // stay as they were and only the digest stops matching. That needs a byte other than
            // 0x5A at this offset beforehand.
            std::fstream file(DiskHostPath(path), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(0x200);
            file.put('\x5A');
        }
        std::string signer;
        EXPECT_EQ(Verify(path, &signer), c.result);
        if (c.result == ERROR_SUCCESS)
        {
            // Success does not say who signed: the "Someone Else" row verifies as well, and only
            // the name tells the two apart.
            EXPECT_EQ(signer, c.signer);
        }
    }
    std::string ignored;
    EXPECT_EQ(Verify("C:\\no\\such.exe", &ignored), CRYPT_E_FILE_ERROR);
}

TEST_F(SetupHostTest, AProgramImageStartsItsProgramWithTheCommandLine)
{
    installers_.Register(kReaderApp, {.productGuid = kReaderGuid, .displayVersion = "2.1", .runMilliseconds = 50});
    const std::string image = PutImage(kReaderApp, kMaker);
    std::string commandLine = "\"" + image + "\" /noreboot -f1\"C:\\x.iss\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process));
    // The exit code is read after the wait because a running process would report STILL_ACTIVE.
    // The limit of 10,000 ms leaves ample room for the 50 ms registered above.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
    // Starts at 1 so that a call which wrote nothing could not pass for exit code 0.
    DWORD exitCode = 1;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &exitCode));
    EXPECT_EQ(exitCode, 0u);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_EQ(installers_.Runs().size(), 1u);
    EXPECT_EQ(installers_.Runs()[0].commandLine, commandLine);
    EXPECT_EQ(installers_.Runs()[0].responseFile, "C:\\x.iss");
    // kUninstallKey already ends in the opening brace, so only the closing one is added after the
    // GUID.
    const std::optional<machine::RegistryValue> version = machine::TheRegistry().QueryValue(
        kUninstallKey + Wide(kReaderGuid) + u"}", u"DisplayVersion");
    ASSERT_TRUE(version.has_value());

    struct Refused
    {
        const char* name;
        std::string commandLine;
        DWORD error;
    };
    const Refused refused[] = {
        {"an image of no program the machine has", "\"" + PutImage("UnknownProgram", "") + "\"", ERROR_BAD_EXE_FORMAT},
        {"no such file", "C:\\no\\such.exe", ERROR_FILE_NOT_FOUND},
    };
    for (const Refused& r : refused)
    {
        SCOPED_TRACE(r.name);
        // CreateProcessA takes a writable command line, while the rows are const, so each gets a
        // copy.
        std::string line = r.commandLine;
        EXPECT_FALSE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &process));
        EXPECT_EQ(GetLastError(), r.error);
    }
}

TEST_F(SetupHostTest, ClassInstallParametersAreCheckedAndKeptPerDevice)
{
    // The entry does nothing, as only the parameter store is under test. The plus sign turns the
    // lambda into a plain function pointer.
    SetupHostDevice device(+[](DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA) -> DWORD { return NO_ERROR; },
                           u"USB\\VID_0A5C&PID_5800\\1");
    SP_NEWDEVICEWIZARD_DATA data{};
    // cbSize is the size of the header alone, not of the structure that begins with it.
    data.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    EXPECT_FALSE(SetupDiGetClassInstallParamsA(device.Set(), device.Element(), &data.ClassInstallHeader,
                                               sizeof(data), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_CLASSINSTALL_PARAMS));
    data.NumDynamicPages = 3;
    ASSERT_TRUE(SetupDiSetClassInstallParamsA(device.Set(), device.Element(), &data.ClassInstallHeader, sizeof(data)));
    SP_NEWDEVICEWIZARD_DATA back{};
    back.ClassInstallHeader.cbSize = sizeof(SP_NEWDEVICEWIZARD_DATA); // the whole size: wrong
    EXPECT_FALSE(SetupDiGetClassInstallParamsA(device.Set(), device.Element(), &back.ClassInstallHeader, sizeof(back),
                                               nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
    back.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetClassInstallParamsA(device.Set(), device.Element(), &back.ClassInstallHeader, 8,
                                               &required));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, sizeof(SP_NEWDEVICEWIZARD_DATA));
    ASSERT_TRUE(SetupDiGetClassInstallParamsA(device.Set(), device.Element(), &back.ClassInstallHeader, sizeof(back),
                                              nullptr));
    EXPECT_EQ(back.NumDynamicPages, 3u);

    SP_DEVINSTALL_PARAMS_A parameters{};
    // Here cbSize covers the whole structure, unlike in the class-install header, and being one
    // byte short is enough for a refusal.
    parameters.cbSize = sizeof(parameters) - 1;
    EXPECT_FALSE(SetupDiGetDeviceInstallParamsA(device.Set(), device.Element(), &parameters));
    parameters.cbSize = sizeof(parameters);
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(device.Set(), device.Element(), &parameters));
    parameters.Flags |= DI_NEEDREBOOT;
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsA(device.Set(), device.Element(), &parameters));
    EXPECT_EQ(device.InstallParams().Flags, DWORD(DI_NEEDREBOOT));
    // Its size field is correct, so the refusal comes from the element not belonging to the set.
    SP_DEVINFO_DATA stranger{sizeof(SP_DEVINFO_DATA), {}, 7, 0};
    EXPECT_FALSE(SetupDiGetDeviceInstallParamsA(device.Set(), &stranger, &parameters));
}

// A certificate table's signature that names the signed-data type and carries nothing after it (its content is
// optional in the encoding) is no signature, not a crash.
TEST_F(SetupHostTest, ASignatureThatOnlyNamesItsTypeIsNoSignature)
{
    const std::string path = PutImage(kReaderApp, kMaker);
    std::fstream file(DiskHostPath(path), std::ios::in | std::ios::out | std::ios::binary);
    const auto read32 = [&](std::streamoff at) {
        uint32_t value = 0;
        file.seekg(at);
        file.read(reinterpret_cast<char*>(&value), sizeof value);
        return value;
    };
    // The certificate table's directory entry: the fifth of the PE32+ or PE32 optional header's directories.
    const std::streamoff optional = read32(0x3C) + 4 + 20;
    // The magic number 0x20B marks PE32+, whose longer fixed part puts the directories at offset
    // 112 instead of 96.
    const bool pe32Plus = (read32(optional) & 0xFFFF) == 0x20B;
    // Entries take 8 bytes, so the fifth starts 32 bytes in: at 144 for PE32+ and 128 for PE32.
    // For this directory the first field is a file offset, not a memory address, so it can be used
    // for seeking directly.
    const uint32_t table = read32(optional + (pe32Plus ? 112 : 96) + 4 * 8);
    ASSERT_NE(table, 0u) << "the image is not signed";
    const uint8_t signedDataAlone[] = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    // Skips the 8-byte header of the certificate entry, which keeps its old length; the rest of
    // the former signature stays behind the new bytes.
    file.seekp(std::streamoff(table) + 8);
    file.write(reinterpret_cast<const char*>(signedDataAlone), sizeof signedDataAlone);
    // Closed first so that the patched bytes are on disk when Verify opens the file.
    file.close();
    std::string signer;
    EXPECT_EQ(Verify(path, &signer), TRUST_E_NOSIGNATURE);
}

} // namespace

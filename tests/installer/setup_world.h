// The world a reader's installation meets: the maker's download server on the loopback address with its three
// lists and the installers, signed at test time (by the maker through a test root the machine trusts, or by
// someone else), the installers as programs of the machine, the co-installer's resources loaded from its module,
// and the machine's user answering message boxes and the restart prompt as each test says.
#pragma once

#include "download_server_fixture.h"
#include "module_resources.h"

#include "installer/module_text.h"
#include "installer/resource_ids.h"
#include "sim/app/installer_program.h"
#include "sim/download/code_signing.h"

#include "machine/registry.h"
#include "um/module_host.h"
#include "um/trust_host.h"
#include "um/window_host.h"

#include <gmock/gmock.h>

#include <map>
#include <string>
#include <vector>

// The maker's applications the lists name, their GUIDs, and the name the maker signs with.
constexpr const char* kReaderApp = "QantorReaderSetup";
constexpr const char* kToolApp = "QantorToolSetup";
constexpr const char* kReaderGuid = "1FCD587F-ACBF-41BF-8CFF-4FDC99330037";
constexpr const char* kToolGuid = "6B1D3C44-9E2A-4C1B-8D77-0A3E5F1B2C9D";
constexpr const char* kMaker = "Narv Corporation";
constexpr const char16_t* kQantorKey = u"\\Registry\\Machine\\SOFTWARE\\Narv Corporation\\Qantor Net Installer";
constexpr const char16_t* kUninstallKey =
    u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{";

// A string value of the machine's registry, its key made when missing.
inline void SetString(std::u16string_view key, std::u16string_view name, const std::u16string& value)
{
    machine::TheRegistry().CreateKey(key);
    std::u16string data = value;
    data.push_back(u'\0');
    machine::TheRegistry().SetValue(key, name, machine::kRegSz,
                                    {reinterpret_cast<const uint8_t*>(data.data()), data.size() * 2});
}

inline std::u16string Wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

class SetupWorldTest : public DownloadServerTest
{
  protected:
    SetupWorldTest()
    {
        EXPECT_TRUE(TrustHostAddRoot(signing_.RootPem()));
        WindowHostSetMessageBoxAnswer([this](const MessageBoxShown& box) {
            auto answer = answers_.find(box.text);
            return answer != answers_.end() ? answer->second : DefaultAnswer(box.type);
        });
    }

    static int DefaultAnswer(UINT type) { return (type & 0xF) == MB_YESNO ? IDNO : IDOK; }

    // A string of the co-installer's table, as the user reads it (English).
    static std::string Text(UINT id) { return marlokinst::LoadModuleText(id); }

    void Answer(UINT textId, int button) { answers_[Text(textId)] = button; }

    std::vector<std::string> BoxTexts() const
    {
        std::vector<std::string> texts;
        for (const MessageBoxShown& box : WindowHostMessageBoxes())
            texts.push_back(box.text);
        return texts;
    }

    static void SetInstalledVersion(const std::string& guid, const std::string& version)
    {
        SetString(kUninstallKey + Wide(guid) + u"}", u"DisplayVersion", Wide(version));
    }

    // The image of a program served under `path`, signed by `signer` (empty: unsigned).
    void ServeProgram(const std::string& path, const std::string& program, const std::string& signer,
                      bool selfSigned = false)
    {
        std::vector<uint8_t> bytes;
        if (signer.empty())
        {
            std::ifstream file(sim::ProgramImage(program), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        else
            bytes = signing_.Sign(sim::ProgramImage(program), signer, selfSigned);
        ASSERT_FALSE(bytes.empty());
        Serve(path, std::string(bytes.begin(), bytes.end()));
    }

    struct App
    {
        std::string key;          // the application key of the lists
        std::string program;      // the simulated program its installer runs
        std::string guid;
        std::string latest = "2.0";
        std::string signer = kMaker;
        bool response = true;     // the list names a response file
    };

    // The lists: url_list.txt (configured as the "URL List" value) naming ins_list.txt, app_info.txt and each
    // application's installer and response file; every reader ("*") needs every application, in order.
    void ServeWorld(const std::vector<App>& apps)
    {
        std::string urls = "INS_LIST," + Server().Url("/lists/ins_list.txt") + "\r\nAPP_INFO," +
                           Server().Url("/lists/app_info.txt") + "\r\n";
        std::string names, info;
        int order = 1;
        for (const App& app : apps)
        {
            const std::string setup = "/apps/" + app.key + "/setup.exe";
            urls += app.key + "_EXE," + Server().Url(setup) + "\r\n";
            if (app.response)
            {
                urls += app.key + "_ISS," + Server().Url("/apps/" + app.key + "/setup.iss") + "\r\n";
                Serve("/apps/" + app.key + "/setup.iss", "[Silent]\r\nkey=" + app.key + "\r\n");
            }
            names += (names.empty() ? "" : ":") + std::to_string(order++) + "-" + app.key;
            info += app.key + "," + app.latest + "," + app.guid + ",-\r\n";
            ServeProgram(setup, app.program, app.signer);
            installers_.Register(app.program, {.productGuid = app.guid, .displayVersion = app.latest,
                                               .runMilliseconds = 200});
        }
        Serve("/lists/url_list.txt", urls);
        Serve("/lists/ins_list.txt", "*," + names + "\r\n");
        Serve("/lists/app_info.txt", info);
        SetString(kQantorKey, u"URL List", Wide(Server().Url("/lists/url_list.txt")));
    }

    sim::CodeSigning signing_;
    sim::InstallerPrograms installers_;
    ModuleResources resources_;
    std::map<std::string, int> answers_;
};

// A booted host machine with the simulated download server running on the loopback address for the length of one
// test, serving the files of a folder of the test's own.
#pragma once

#include "host_test.h"

#include "sim/download/download_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

class DownloadServerTest : public HostTest
{
  protected:
    DownloadServerTest() : folder_(MakeFolder()), server_(std::make_unique<sim::DownloadServer>(folder_)) {}
    ~DownloadServerTest() override
    {
        server_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A file the server serves under `path` ("/lists/url_list.txt").
    void Serve(const std::string& path, const std::string& content)
    {
        const std::filesystem::path file = std::filesystem::path(folder_) / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    sim::DownloadServer& Server() { return *server_; }
    const std::string& Folder() const { return folder_; }

  private:
    static std::string MakeFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "marlok-served-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern;
    }

    std::string folder_;
    std::unique_ptr<sim::DownloadServer> server_;
};

// A body of `size` bytes that differs from place to place, so that a lost or repeated piece shows.
inline std::string PatternBody(size_t size)
{
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = char('a' + (i * 7 + i / 251) % 26);
    return body;
}

// The download lists on disk, read as text mode reads them, and where they are fetched from.
#include "installer/util_lists.h"

#include "installer/installer_settings.h"
#include "installer/util_registry.h"

#include "windows.h"

#include <array>
#include <cstring>

namespace Util
{

namespace
{

constexpr size_t kReadChunkSize = 4096;
// GetLocaleInfo's buffer for the language name: two or three letters and the terminating zero.
constexpr int kLanguageNameSize = 4;

} // namespace

std::vector<std::string> ReadLines(const std::string& path)
{
    return SplitLines(OpenTextFile(path).str());
}

std::istringstream OpenTextFile(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::istringstream();
    std::string text;
    std::array<char, kReadChunkSize> chunk;
    DWORD count = 0;
    while (ReadFile(file, chunk.data(), DWORD(chunk.size()), &count, nullptr) && count > 0)
        text.append(chunk.data(), count);
    CloseHandle(file);
    // Text mode: a CR LF pair reads as LF.
    std::string lines;
    lines.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n')
            lines += text[i];
    return std::istringstream(lines);
}

std::string GetUrlListUrl()
{
    return ReadRegString(kNetInstallerKey, kUrlListValue);
}

std::string GetLanguageFolder()
{
    std::array<char, kLanguageNameSize> name{};
    const LCID locale = MAKELCID(GetSystemDefaultLangID(), SORT_DEFAULT);
    if (GetLocaleInfoA(locale, LOCALE_SISO639LANGNAME, name.data(), int(name.size())) == 0)
        return {};
    return std::string(name.data(), strnlen(name.data(), name.size()));
}

std::string GetBuiltInListUrl(const char* pathFormat, std::string_view languageFolder)
{
    std::string url = std::string("http://") + kDownloadServerHost + pathFormat;
    const size_t marker = url.find("%s");
    if (marker != std::string::npos)
        url.replace(marker, 2, languageFolder);
    return url;
}

std::string GetLocaleListUrl()
{
    return GetBuiltInListUrl(kUrlListPathFormat, GetLanguageFolder());
}

} // namespace Util

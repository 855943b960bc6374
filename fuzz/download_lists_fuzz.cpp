// Any download list a server sends: the lines of url_list.txt, ins_list.txt and app_info.txt cut into fields, the
// line keys matched against a reader, and every value turned into a download file name. Nothing may read outside
// the text, and a file name that is accepted must stay inside the download folder.
#include "installer/util_lists.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace
{

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckPieces(const std::vector<std::string>& pieces, std::string_view text, std::string_view delimiters)
{
    size_t length = 0;
    for (const std::string& piece : pieces)
    {
        Check(!piece.empty() && piece.find_first_of(delimiters) == std::string::npos);
        length += piece.size();
    }
    Check(length <= text.size());
}

void CheckFileName(std::string_view url)
{
    const std::string name = Util::GetFileNameOfUrl(url);
    if (name.empty())
        return;
    Check(url.ends_with(name));
    Check(name.size() < 260);
    Check(name.find_first_of("/\\:") == std::string::npos);
    Check(name != "." && name != "..");
    for (char c : name)
        Check(static_cast<unsigned char>(c) >= 0x20);
}

// ins_list.txt: lineKey,app1:app2; the key matched against the reader named by the list's first line.
void CheckInsListLine(const std::string& line, const std::string& deviceName)
{
    const std::vector<std::string> fields = Util::Split(line, ",");
    CheckPieces(fields, line, ",");
    if (fields.empty())
        return;
    Util::MatchDeviceName(fields[0], deviceName, "04a1", "00ff");
    Util::MatchDeviceName(fields[0], deviceName, "", "");
    if (fields.size() > 1)
        CheckPieces(Util::Split(fields[1], ":"), fields[1], ":");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = Util::SplitLines(text);
    size_t length = 0;
    for (const std::string& line : lines)
        length += line.size();
    Check(length <= text.size());
    const std::string deviceName = lines.empty() ? std::string() : lines.front();

    std::istringstream urlList(text);
    for (const std::string& line : lines)
    {
        // url_list.txt: the value of each line's key, and where a download of it would be stored.
        const size_t comma = line.find(',');
        if (comma != std::string::npos)
        {
            const std::string value = Util::GetKeyValue(urlList, line.substr(0, comma));
            Check(text.find(value) != std::string::npos);
            if (Util::IsURL(value))
                CheckFileName(value);
        }
        CheckFileName(line);
        CheckInsListLine(line, deviceName);
        // app_info.txt: key,latestVersion,GUID,mutexName.
        CheckPieces(Util::Split(line, ","), line, ",");
        CheckPieces(Util::Split(line, "."), line, ".");
    }
    return 0;
}

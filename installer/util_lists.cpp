// Cutting the download lists into lines and fields, the download file name, and the line-key match: text only,
// no system calls (the lists' fuzz target compiles this file alone).
#include "installer/util_lists.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace Util
{

namespace
{

// A file name must leave room in a path for the folder and the terminating zero (MAX_PATH).
constexpr size_t kMaxFileNameLength = 259;

// Names that Windows opens as devices in any folder, with or without an extension.
constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool EqualsIgnoringCase(std::string_view left, std::string_view right)
{
    // The length test comes first because std::equal takes its count from the left view alone; the
    // casts keep bytes above 0x7F valid as arguments of tolower.
    return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string_view WithoutTrailingDotsAndBlanks(std::string_view name)
{
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.remove_suffix(1);
    return name;
}

bool IsReservedDeviceName(std::string_view name)
{
    // Only the part before the first dot counts: "nul.tar.gz" is cut to "nul" and "com1 .txt" to
    // "com1", and both are reserved.
    const std::string_view base = WithoutTrailingDotsAndBlanks(name.substr(0, name.find('.')));
    return std::any_of(kReservedDeviceNames.begin(), kReservedDeviceNames.end(),
                       [base](std::string_view reserved) { return EqualsIgnoringCase(base, reserved); });
}

bool HoldsForbiddenCharacter(std::string_view name)
{
    // A colon could select a drive or an alternate data stream. The cast keeps bytes from 0x80 up
    // from counting as negative and so as control characters.
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

} // namespace

std::vector<std::string> Split(std::string_view text, std::string_view delimiters)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size())
    {
        // The smaller of npos and the size lets the last piece end with the text; start then
        // becomes size + 1, which ends the loop.
        const size_t end = std::min(text.find_first_of(delimiters, start), text.size());
        if (end > start)
            pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string> SplitLines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        size_t length = end - start;
        // A CR is dropped only in front of an LF: "a\r\nb\r" gives "a" and "b\r", because the last
        // line ends at the text's end.
        if (length > 0 && text[end - 1] == '\r' && end < text.size())
            length--;
        lines.emplace_back(text.substr(start, length));
        start = end + 1;
    }
    return lines;
}

std::string GetKeyValue(std::istream& file, const std::string& key)
{
    // An earlier search that ran to the end leaves the fail bit set, and seekg would then not move
    // the stream.
    file.clear();
    file.seekg(0);
    std::string line;
    while (std::getline(file, line))
    {
        const size_t comma = line.find(',');
        if (comma != std::string::npos && line.compare(0, comma, key) == 0 && comma == key.size())
            return line.substr(comma + 1);
    }
    return {};
}

std::string GetFileNameOfUrl(std::string_view url)
{
    const size_t separator = url.find_last_of("/\\");
    if (separator == std::string_view::npos)
        return {};
    const std::string_view name = url.substr(separator + 1);
    if (WithoutTrailingDotsAndBlanks(name).empty() || name.size() > kMaxFileNameLength ||
        HoldsForbiddenCharacter(name) || IsReservedDeviceName(name))
        return {};
    return std::string(name);
}

bool IsURL(std::string_view text)
{
    return text.starts_with("http://") || text.starts_with("https://");
}

std::string EscapeDeviceName(std::string_view deviceName)
{
    std::string escaped;
    escaped.reserve(deviceName.size());
    for (char c : deviceName)
    {
        // The escapes hold neither a blank nor a comma, so an escaped name stays whole when a line
        // is split into fields and tokens. Doubling '&' keeps a literal "&s" apart from a blank:
        // "A&s B" becomes "A&&s&sB".
        switch (c)
        {
            case '&': escaped += "&&"; break;
            case ' ': escaped += "&s"; break;
            case ',': escaped += "&c"; break;
            default: escaped += c; break;
        }
    }
    return escaped;
}

bool MatchDeviceName(std::string_view lineKey, std::string_view deviceName, std::string_view devType,
                     std::string_view pdType)
{
    // The first token may match anywhere in the escaped name: "Port&s1 01" fits the reader "Port
    // 100" (escaped "Port&s100") if its devType is "01". Tokens after the third are ignored.
    const std::vector<std::string> tokens = Split(lineKey, " ");
    if (tokens.empty() || EscapeDeviceName(deviceName).find(tokens[0]) == std::string::npos)
        return false;
    // A token left out sets no condition, but a token given never matches an empty devType, since
    // tokens are not empty.
    if (tokens.size() > 1 && !EqualsIgnoringCase(tokens[1], devType))
        return false;
    if (tokens.size() > 2 && !EqualsIgnoringCase(tokens[2], pdType))
        return false;
    return true;
}

} // namespace Util

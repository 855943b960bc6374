// The three download lists (url_list.txt, ins_list.txt, app_info.txt): how their lines are cut into fields, how a
// line key of ins_list.txt is matched against a reader, and where the lists are fetched from.
//
// The lists are 8-bit text in the system's ANSI code page; every comparison is a byte comparison unless a function
// says otherwise. Fields are separated by ',' and empty fields are dropped, so "-" stands for none.
#pragma once

#include <istream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace Util
{

// The pieces of `text` between the delimiter characters, in order; empty pieces are dropped ("a,,b" gives a and b).
std::vector<std::string> Split(std::string_view text, std::string_view delimiters);

// The lines of a text as text mode reads them: a CR LF pair ends a line like a LF alone, every line is an entry
// (empty ones included) and a last line without a line end is one too.
std::vector<std::string> SplitLines(std::string_view text);

// The lines of a file (read through the file system); a file that cannot be opened gives no lines.
std::vector<std::string> ReadLines(const std::string& path);

// A file's text as text mode reads it (CR LF pairs become LF), ready for GetKeyValue; a file that cannot be opened
// gives an empty stream.
std::istringstream OpenTextFile(const std::string& path);

// The value of the first "KEY,value" line whose key (the text before the first ',') equals `key` exactly: the rest
// of the line, further commas included. Empty when no line matches. Reads the stream from its start whatever was
// read from it before.
std::string GetKeyValue(std::istream& file, const std::string& key);

// The file name a download is stored under: the text after the address's last '/' or '\'. Empty (refused) when
// there is none or when the name could leave the download folder or name something that is not a file there:
// empty, "." or ".." (also once Windows has dropped trailing dots and blanks), holding ':' or a control character,
// a reserved device name (CON, NUL, COM1...), or too long for a path.
std::string GetFileNameOfUrl(std::string_view url);

// True when the text is an HTTP or HTTPS address: it starts with "http://" or "https://" (case-sensitive).
bool IsURL(std::string_view text);

// The configured address of url_list.txt (the "URL List" value); empty when there is none.
std::string GetUrlListUrl();

// The two-letter ISO 639 name of the system default language, the folder of the built-in lists; empty when the
// system cannot name it.
std::string GetLanguageFolder();

// A built-in list address (one of the path formats of installer_settings.h) for a language folder: the first "%s"
// of the format replaced by the folder.
std::string GetBuiltInListUrl(const char* pathFormat, std::string_view languageFolder);

// The built-in url_list.txt address of the system language's folder.
std::string GetLocaleListUrl();

// Whether an ins_list.txt line key applies to a reader. The key is up to three blank-separated tokens: a piece of
// the escaped device name (case-sensitive), then optionally devType and pdType (each compared ignoring case).
// Escaped form: '&' becomes "&&", ' ' becomes "&s", ',' becomes "&c". A key without tokens applies to nothing; the
// key "*" is the caller's to recognise, not this function's.
bool MatchDeviceName(std::string_view lineKey, std::string_view deviceName, std::string_view devType,
                     std::string_view pdType);

// The escaped form of a device name that line keys are matched against.
std::string EscapeDeviceName(std::string_view deviceName);

} // namespace Util

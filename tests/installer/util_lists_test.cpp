// The download lists: fields, lines, key values, download file names, addresses and the line-key match.
#include "installer/util_lists.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{

using Strings = std::vector<std::string>;

// Pins down how the download lists are read. Tables of cases feed the plain text helpers for
// splitting, lines, file names and device matching; the later tests run the list helpers on files
// of the simulated drive and check the addresses built from the registry and the system language.
// A row's name is printed when it fails, and fields that fit their defaults are left out. The text
// tests need no machine, while the last group runs on HostTest because disk, registry and language
// belong to it.
struct SplitCase
{
    const char* name;
    std::string text;
    // The comma separates the fields of a list line, so only rows that cut elsewhere set this.
    std::string delimiters = ",";
    Strings pieces;
};

// The delimiters are a set of characters, not one separator string: "1-tool:2-app" is cut at both
// ":" and "-", although ":-" occurs nowhere in it. Since empty pieces vanish, an index in the
// result is not a column number: in "a,,b" the "b" is piece 1, not 2.
const SplitCase kSplitCases[] = {
    {.name = "fields in order", .text = "INS_LIST,http://a/b", .pieces = {"INS_LIST", "http://a/b"}},
    {.name = "empty field dropped", .text = "a,,b", .pieces = {"a", "b"}},
    {.name = "leading and trailing delimiters", .text = ",a,", .pieces = {"a"}},
    {.name = "nothing but delimiters", .text = ",,,", .pieces = {}},
    {.name = "empty text", .text = "", .pieces = {}},
    {.name = "no delimiter", .text = "reader", .pieces = {"reader"}},
    {.name = "several delimiter characters", .text = "1-tool:2-app", .delimiters = ":-",
     .pieces = {"1", "tool", "2", "app"}},
    {.name = "blanks are kept inside pieces", .text = " a , b ", .pieces = {" a ", " b "}},
};

TEST(UtilSplit, CutsAtEveryDelimiterAndDropsEmptyPieces)
{
    for (const SplitCase& c : kSplitCases)
        EXPECT_EQ(Util::Split(c.text, c.delimiters), c.pieces) << c.name;
}

struct LinesCase
{
    const char* name;
    std::string text;
    Strings lines;
};

// A line end closes a line and does not open another: "a\nb\n" is two lines, "\n\na\n\n" is four
// and empty text is none. A CR is dropped only directly before an LF, so the one ending "c\r"
// stays. The long row would expose a line buffer of fixed size.
const LinesCase kLinesCases[] = {
    {.name = "LF", .text = "a\nb\n", .lines = {"a", "b"}},
    {.name = "CR LF like LF", .text = "a\r\nb\r\n", .lines = {"a", "b"}},
    {.name = "last line without a line end", .text = "a\nb", .lines = {"a", "b"}},
    {.name = "empty lines kept", .text = "\n\na\n\n", .lines = {"", "", "a", ""}},
    {.name = "a lone CR stays in its line", .text = "a\rb\nc\r", .lines = {"a\rb", "c\r"}},
    {.name = "empty text", .text = "", .lines = {}},
    {.name = "a line of 100,000 bytes", .text = std::string(100000, 'x') + "\nend",
     .lines = {std::string(100000, 'x'), "end"}},
};

TEST(UtilSplitLines, ReadsLinesAsTextModeDoes)
{
    for (const LinesCase& c : kLinesCases)
        EXPECT_EQ(Util::SplitLines(c.text), c.lines) << c.name;
}

TEST(UtilGetKeyValue, FirstLineWithTheExactKeyGivesTheRestOfTheLine)
{
    // The lines are arranged to catch shortcuts. INS_LIST_OLD stands before INS_LIST, so a prefix
    // match would return the old address; the wanted value holds commas itself, so only the first
    // comma may separate; and the second INS_LIST has to lose to the first.
    std::istringstream file("no comma here\n"
                            "INS_LIST_OLD,http://old/ins_list.txt\n"
                            "INS_LIST,http://server/a,b,c.txt\n"
                            "INS_LIST,http://second/ins_list.txt\n"
                            "ins_list,http://lower/ins_list.txt\n"
                            "EMPTY,\n"
                            ",value of the empty key\n");
    EXPECT_EQ(Util::GetKeyValue(file, "INS_LIST"), "http://server/a,b,c.txt");
    EXPECT_EQ(Util::GetKeyValue(file, "ins_list"), "http://lower/ins_list.txt");
    // An empty value and a key that is not found give the same empty string, so a caller cannot
    // tell them apart.
    EXPECT_EQ(Util::GetKeyValue(file, "EMPTY"), "");
    // The empty key is looked up like any other and finds the line that begins with a comma.
    EXPECT_EQ(Util::GetKeyValue(file, ""), "value of the empty key");
    EXPECT_EQ(Util::GetKeyValue(file, "INS"), "");
    // A line without a comma has no key, even when the whole line equals the text asked for.
    EXPECT_EQ(Util::GetKeyValue(file, "no comma here"), "");
    EXPECT_EQ(Util::GetKeyValue(file, "APP_INFO"), "");
}

TEST(UtilGetKeyValue, RewindsAStreamReadToItsEnd)
{
    // B is on the last line, which has no line end, so finding it reads up to the end of the
    // stream. The lookup of A then works only because each call starts again from the top.
    std::istringstream file("A,1\nB,2");
    EXPECT_EQ(Util::GetKeyValue(file, "B"), "2");
    EXPECT_EQ(Util::GetKeyValue(file, "A"), "1");
    std::string rest;
    // Reading until getline fails sets the fail bit as well as the end bit. A seek on a failed
    // stream does nothing, so the lookup has to clear the state before it rewinds.
    while (std::getline(file, rest))
    {
    }
    EXPECT_EQ(Util::GetKeyValue(file, "A"), "1");
}

struct FileNameCase
{
    const char* name;
    std::string url;
    // Empty stands for a refused address; there is no separate error value.
    std::string fileName;
};

// The later of the two slash kinds decides, so "a\\b/c.iss" gives "c.iss", and an address with
// neither is refused. A name of dots, with or without a trailing blank, and one with a colon or
// control character are refused because Windows would not treat them as a plain file in the
// folder. Device names are compared without case, extension or the blanks before it: "LPT9 .exe"
// counts as LPT9, while "CONSOLE.exe" is merely a longer name. The longest accepted name is 259
// bytes.
const FileNameCase kFileNameCases[] = {
    {.name = "after the last slash", .url = "http://server/a/b/setup.exe", .fileName = "setup.exe"},
    {.name = "after the last backslash", .url = "http://server/a\\tool.exe", .fileName = "tool.exe"},
    {.name = "the later of both separators", .url = "http://server/a\\b/c.iss", .fileName = "c.iss"},
    {.name = "query kept in the name", .url = "http://server/a.exe?x=1", .fileName = "a.exe?x=1"},
    {.name = "no separator", .url = "setup.exe", .fileName = ""},
    {.name = "ends with a slash", .url = "http://server/dir/", .fileName = ""},
    {.name = "dot", .url = "http://server/.", .fileName = ""},
    {.name = "dot dot", .url = "http://server/..", .fileName = ""},
    {.name = "dot dot with a trailing blank", .url = "http://server/.. ", .fileName = ""},
    {.name = "dots only", .url = "http://server/....", .fileName = ""},
    {.name = "a leading dot is a name", .url = "http://server/.profile", .fileName = ".profile"},
    {.name = "colon (drive or stream)", .url = "http://server/C:evil.exe", .fileName = ""},
    {.name = "stream of a name", .url = "http://server/a.txt:hidden", .fileName = ""},
    {.name = "control character", .url = "http://server/a\tb.exe", .fileName = ""},
    {.name = "DEL", .url = std::string("http://server/a\x7F.exe"), .fileName = ""},
    {.name = "device name", .url = "http://server/CON", .fileName = ""},
    {.name = "device name in lower case", .url = "http://server/nul", .fileName = ""},
    {.name = "device name with an extension", .url = "http://server/com1.txt", .fileName = ""},
    {.name = "device name with blanks before the extension", .url = "http://server/LPT9 .exe", .fileName = ""},
    {.name = "longer than a device name", .url = "http://server/CONSOLE.exe", .fileName = "CONSOLE.exe"},
    {.name = "COM0 is no device", .url = "http://server/COM0", .fileName = "COM0"},
    {.name = "259 bytes", .url = "http://s/" + std::string(259, 'n'), .fileName = std::string(259, 'n')},
    {.name = "260 bytes", .url = "http://s/" + std::string(260, 'n'), .fileName = ""},
};

TEST(UtilGetFileNameOfUrl, TakesTheLastPieceAndRefusesNamesOutsideTheFolder)
{
    for (const FileNameCase& c : kFileNameCases)
        EXPECT_EQ(Util::GetFileNameOfUrl(c.url), c.fileName) << c.name;
}

TEST(UtilIsURL, AnAddressStartsWithTheScheme)
{
    EXPECT_TRUE(Util::IsURL("http://server/url_list.txt"));
    EXPECT_TRUE(Util::IsURL("https://server/url_list.txt"));
    EXPECT_TRUE(Util::IsURL("http://"));
    EXPECT_FALSE(Util::IsURL("HTTP://server/url_list.txt"));
    EXPECT_FALSE(Util::IsURL("-"));
    EXPECT_FALSE(Util::IsURL(""));
    EXPECT_FALSE(Util::IsURL(" http://server/"));
    // An address further inside the text does not count, which a plain search for the scheme would
    // get wrong.
    EXPECT_FALSE(Util::IsURL("file://c/see http://server/"));
    EXPECT_FALSE(Util::IsURL("ftp://server/a.exe"));
}

struct MatchCase
{
    const char* name;
    std::string lineKey;
    // Holds a blank, a comma and an ampersand, the three characters that escaping changes.
    std::string deviceName = "Corvane Reader, A&B";
    std::string devType = "04a1";
    std::string pdType = "00ff";
    // Has no default: a row that left it out would quietly expect false, so each row states it.
    bool matches;
};

// Blanks cut the line key into tokens. The first must occur, with case, in the escaped name
// "Corvane&sReader&c&sA&&B": "Reader&c" does, "A&B" does not because the ampersand is doubled
// there. The second and third must equal devType and pdType, ignoring case. A token that is left
// out is not checked, but one that is given fails against an empty type, as "Reader 04a1" does
// with no devType.
const MatchCase kMatchCases[] = {
    {.name = "escaped comma", .lineKey = "Reader&c", .matches = true},
    {.name = "case-sensitive piece", .lineKey = "reader", .matches = false},
    {.name = "escaped blank", .lineKey = "Corvane&sReader", .matches = true},
    {.name = "escaped ampersand", .lineKey = "A&&B", .matches = true},
    {.name = "unescaped ampersand", .lineKey = "A&B", .matches = false},
    {.name = "whole escaped name", .lineKey = "Corvane&sReader&c&sA&&B", .matches = true},
    {.name = "devType equal", .lineKey = "Reader 04a1", .matches = true},
    {.name = "devType ignoring case", .lineKey = "Reader 04A1", .matches = true},
    {.name = "devType differs", .lineKey = "Reader 04a2", .matches = false},
    {.name = "pdType equal ignoring case", .lineKey = "Reader 04a1 00FF", .matches = true},
    {.name = "pdType differs", .lineKey = "Reader 04a1 0100", .matches = false},
    {.name = "tokens after the third ignored", .lineKey = "Reader 04a1 00ff junk", .matches = true},
    {.name = "blanks between tokens", .lineKey = "  Reader   04a1 ", .matches = true},
    {.name = "devType of another driver kind", .lineKey = "Reader 04a1", .devType = "", .pdType = "",
     .matches = false},
    {.name = "name only, another driver kind", .lineKey = "Reader", .devType = "", .pdType = "", .matches = true},
    {.name = "star among tokens must occur in the name", .lineKey = "* x", .matches = false},
    {.name = "star in a name that holds one", .lineKey = "*", .deviceName = "Reader*", .matches = true},
    {.name = "no tokens", .lineKey = "   ", .matches = false},
    {.name = "empty key", .lineKey = "", .matches = false},
    {.name = "unknown device", .lineKey = "unknown", .deviceName = "unknown", .devType = "", .pdType = "",
     .matches = true},
};

// The star is no wildcard in this function; it matches only a name that contains one.
TEST(UtilMatchDeviceName, MatchesTheEscapedNameAndTheTypes)
{
    for (const MatchCase& c : kMatchCases)
        EXPECT_EQ(Util::MatchDeviceName(c.lineKey, c.deviceName, c.devType, c.pdType), c.matches) << c.name;
}

TEST(UtilEscapeDeviceName, EscapesEachCharacterOnce)
{
    EXPECT_EQ(Util::EscapeDeviceName("Corvane Reader, A&B"), "Corvane&sReader&c&sA&&B");
    // An ampersand followed by "s" has to stay distinct from an escaped blank: the first becomes
    // "&&s", the second "&s".
    EXPECT_EQ(Util::EscapeDeviceName("&s"), "&&s");
    // Traced by character: "&" gives "&&", the blank "&s" and the comma "&c". Replacing blanks and
    // commas before ampersands would double the ampersands just inserted.
    EXPECT_EQ(Util::EscapeDeviceName("& ,"), "&&&s&c");
    EXPECT_EQ(Util::EscapeDeviceName(""), "");
}

} // namespace

// ---- Lists on disk, and their addresses ----

#include "host_test.h"

#include "installer/installer_settings.h"

#include "windows.h"

#include "machine/os_config.h"
#include "machine/registry.h"
#include "um/disk_host.h"

#include <fstream>

namespace
{

using ListFilesTest = HostTest;

// Binary mode puts the bytes on disk exactly as given, so the CR LF in a test reaches the reader.
// The temporary stream closes the file as the statement ends.
void PutFile(const char* windowsPath, const std::string& bytes)
{
    std::ofstream(DiskHostPath(windowsPath), std::ios::binary) << bytes;
}

TEST_F(ListFilesTest, FilesAreReadInTextModeThroughTheFileSystem)
{
    PutFile("C:\\Windows\\Temp\\url_list.txt", "INS_LIST,http://s/ins_list.txt\r\nAPP_INFO,http://s/a.txt\r\n\r\nlast");
    // The path has two backslashes before the file name, as when a folder that ends in one is
    // joined to a name that starts with one, and it must still reach the same file.
    EXPECT_EQ(Util::ReadLines("C:\\Windows\\Temp\\\\url_list.txt"),
              (Strings{"INS_LIST,http://s/ins_list.txt", "APP_INFO,http://s/a.txt", "", "last"}));
    std::istringstream file = Util::OpenTextFile("C:\\Windows\\Temp\\url_list.txt");
    // The second key is asked for first, so the lookup after it has to go back in the stream.
    EXPECT_EQ(Util::GetKeyValue(file, "APP_INFO"), "http://s/a.txt");
    EXPECT_EQ(Util::GetKeyValue(file, "INS_LIST"), "http://s/ins_list.txt");

    // A missing file is not reported as an error: it reads like an empty one, and the stream
    // opened for it can still be searched.
    EXPECT_TRUE(Util::ReadLines("C:\\Windows\\Temp\\missing.txt").empty());
    std::istringstream missing = Util::OpenTextFile("C:\\Windows\\Temp\\missing.txt");
    EXPECT_EQ(Util::GetKeyValue(missing, "INS_LIST"), "");
}

TEST_F(ListFilesTest, TheConfiguredAddressComesFromTheSixtyFourBitView)
{
    EXPECT_EQ(Util::GetUrlListUrl(), "");
    machine::Registry& registry = machine::TheRegistry();
    const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Narv Corporation\\Qantor Net Installer";
    const std::u16string key32 = u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\Narv Corporation\\Qantor Net Installer";
    // The value is placed in the 32-bit view alone first, so the empty answer after it shows that
    // there is no fallback to that view.
    ASSERT_TRUE(registry.CreateKey(key32));
    registry.SetString(key32, u"URL List", u"http://thirty-two/url_list.txt");
    EXPECT_EQ(Util::GetUrlListUrl(), "");
    ASSERT_TRUE(registry.CreateKey(key));
    registry.SetString(key, u"URL List", u"http://lists.example/url_list.txt");
    EXPECT_EQ(Util::GetUrlListUrl(), "http://lists.example/url_list.txt");
    // A value of any type is read as text, up to its first zero byte or 1,024 bytes; a longer one is a failed read.
    registry.SetBinary(key, u"URL List", std::vector<uint8_t>(1024, 'a'));
    // Exactly 1,024 bytes with no zero among them come back whole, so the text does not depend on
    // a terminator in the value.
    EXPECT_EQ(Util::GetUrlListUrl(), std::string(1024, 'a'));
    registry.SetBinary(key, u"URL List", std::vector<uint8_t>{'h', 'i', 0, 'x'});
    EXPECT_EQ(Util::GetUrlListUrl(), "hi");
    registry.SetBinary(key, u"URL List", std::vector<uint8_t>(1025, 'a'));
    EXPECT_EQ(Util::GetUrlListUrl(), "");
}

TEST_F(ListFilesTest, BuiltInAddressesNameTheSystemLanguagesFolder)
{
    const std::string base = std::string("http://") + Util::kDownloadServerHost +
                             "/Products/qantor/pcrw/driver/netinstaller/";
    EXPECT_EQ(Util::GetLocaleListUrl(), base + "en/url_list.txt");
    machine::SetSystemDefaultLanguage(0x0411);
    // The same call now gives another folder, so the language is looked up each time and not
    // remembered from the first call.
    EXPECT_EQ(Util::GetLocaleListUrl(), base + "ja/url_list.txt");
    // The system language is still Japanese here; a folder passed in takes precedence over it.
    EXPECT_EQ(Util::GetBuiltInListUrl(Util::kInsListPathFormat, Util::kFallbackLanguageFolder),
              base + "en/ins_list.txt");
    EXPECT_EQ(Util::GetBuiltInListUrl(Util::kAppInfoPathFormat, "ja"), base + "ja/app_info.txt");
    // A language the system cannot name leaves the folder empty: the address holds "//" there, and its download
    // fails before the "en" one is tried.
    machine::SetSystemDefaultLanguage(0x0477);
    EXPECT_EQ(Util::GetLanguageFolder(), "");
    EXPECT_EQ(Util::GetLocaleListUrl(), base + "/url_list.txt");
}

} // namespace

// The registry's text form (its grammar is at the top of machine/registry.h): the store written out as sections and
// value lines, and read back whole or not at all.
#include "registry_tree.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace machine
{

namespace
{

using namespace registry_tree;

bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// --- Writing the text form ---

void AppendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80)
        out += char(code);
    else if (code < 0x800)
    {
        out += char(0xC0 | code >> 6);
        out += char(0x80 | (code & 0x3F));
    }
    else if (code < 0x10000)
    {
        out += char(0xE0 | code >> 12);
        out += char(0x80 | (code >> 6 & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
    else
    {
        out += char(0xF0 | code >> 18);
        out += char(0x80 | (code >> 12 & 0x3F));
        out += char(0x80 | (code >> 6 & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

void AppendUnitEscape(std::string& out, char16_t c)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04X", unsigned(c));
    out += buffer;
}

// Characters that cannot appear as themselves in a line: control characters and unpaired surrogates.
bool NeedsEscape(std::u16string_view text, size_t i)
{
    char16_t c = text[i];
    if (c < 0x20 || c == 0x7F)
        return true;
    if (IsHighSurrogate(c))
        return i + 1 >= text.size() || !IsLowSurrogate(text[i + 1]);
    if (IsLowSurrogate(c))
        return i == 0 || !IsHighSurrogate(text[i - 1]);
    return false;
}

void AppendQuoted(std::string& out, std::u16string_view text)
{
    out += '"';
    for (size_t i = 0; i < text.size(); ++i)
    {
        char16_t c = text[i];
        switch (c)
        {
            case u'"': out += "\\\""; continue;
            case u'\\': out += "\\\\"; continue;
            case u'\n': out += "\\n"; continue;
            case u'\r': out += "\\r"; continue;
            case u'\t': out += "\\t"; continue;
            default: break;
        }
        if (NeedsEscape(text, i))
            AppendUnitEscape(out, c);
        else if (IsHighSurrogate(c))
        {
            AppendUtf8(out, 0x10000 + ((uint32_t(c) - 0xD800) << 10 | (uint32_t(text[i + 1]) - 0xDC00)));
            ++i;
        }
        else
            AppendUtf8(out, c);
    }
    out += '"';
}

void AppendPlain(std::string& out, std::u16string_view text)
{
    for (size_t i = 0; i < text.size(); ++i)
    {
        char16_t c = text[i];
        if (IsHighSurrogate(c))
        {
            AppendUtf8(out, 0x10000 + ((uint32_t(c) - 0xD800) << 10 | (uint32_t(text[i + 1]) - 0xDC00)));
            ++i;
        }
        else
            AppendUtf8(out, c);
    }
}

void AppendHexBytes(std::string& out, std::span<const uint8_t> data)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i)
    {
        if (i != 0)
            out += ',';
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
}

void AppendHexNumber(std::string& out, uint64_t value, int digits)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(value));
    out += buffer;
}

// A string value shows as text only when reading the text back gives the same bytes: one NUL, at the end.
bool IsPlainString(std::span<const uint8_t> data)
{
    if (data.size() < 2 || data.size() % 2 != 0)
        return false;
    std::u16string units = UnitsOf(data);
    return units.find(u'\0') == units.size() - 1;
}

void AppendValue(std::string& out, const RegistryValue& value)
{
    AppendQuoted(out, value.name);
    out += '=';
    const std::span<const uint8_t> data(value.data);
    switch (value.type)
    {
        case kRegNone:
            if (data.empty())
            {
                out += "none:";
                return;
            }
            break;
        case kRegSz:
        case kRegExpandSz:
            if (IsPlainString(data))
            {
                out += value.type == kRegSz ? "sz:" : "expand_sz:";
                std::u16string units = UnitsOf(data);
                AppendQuoted(out, std::u16string_view(units).substr(0, units.size() - 1));
                return;
            }
            break;
        case kRegBinary:
            out += "hex:";
            AppendHexBytes(out, data);
            return;
        case kRegDword:
            if (data.size() == 4)
            {
                out += "dword:";
                AppendHexNumber(out, LittleEndian(data), 8);
                return;
            }
            break;
        case kRegQword:
            if (data.size() == 8)
            {
                out += "qword:";
                AppendHexNumber(out, LittleEndian(data), 16);
                return;
            }
            break;
        case kRegMultiSz: {
            std::vector<std::u16string> strings = SplitMultiString(data);
            if (RegistryMultiStringBytes(strings) == value.data)
            {
                out += "multi_sz:";
                for (size_t i = 0; i < strings.size(); ++i)
                {
                    if (i != 0)
                        out += ',';
                    AppendQuoted(out, strings[i]);
                }
                return;
            }
            break;
        }
        default: break;
    }
    out += "hex(" + std::to_string(value.type) + "):";
    AppendHexBytes(out, data);
}

void AppendSection(std::string& out, const std::u16string& path)
{
    bool plain = true;
    for (size_t i = 0; i < path.size(); ++i)
        if (NeedsEscape(path, i))
            plain = false;
    out += '[';
    if (plain)
        AppendPlain(out, path);
    else
        AppendQuoted(out, path);
    out += "]\n";
}

void WriteTree(std::string& out, const Node& node, const std::u16string& path, bool hiveRoot)
{
    // A key needs its own section for its values, or to exist at all when nothing below it is written; hive roots
    // always exist.
    if (!node.values.empty() || (node.subkeys.empty() && !hiveRoot))
    {
        if (!out.empty())
            out += '\n';
        AppendSection(out, path);
        for (const RegistryValue& value : node.values)
        {
            AppendValue(out, value);
            out += '\n';
        }
    }
    for (const auto& child : node.subkeys)
    {
        std::u16string childPath = path + kSeparator + child->name;
        bool childIsHiveRoot = hiveRoot && IsHiveRoot(*SplitPath(childPath));
        WriteTree(out, *child, childPath, childIsHiveRoot);
    }
}

// --- Reading the text form ---

class Reader
{
  public:
    Reader(std::string_view line, size_t lineNumber) : text_(line), line_(lineNumber) {}

    bool Fail(const std::string& what)
    {
        if (error_.empty())
            error_ = "line " + std::to_string(line_) + ": " + what;
        return false;
    }
    const std::string& Error() const { return error_; }

    void SkipSpaces()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t'))
            ++pos_;
    }
    bool AtEnd()
    {
        SkipSpaces();
        return pos_ == text_.size();
    }
    bool Peek(char c)
    {
        SkipSpaces();
        return pos_ < text_.size() && text_[pos_] == c;
    }
    bool Take(char c)
    {
        if (!Peek(c))
            return false;
        ++pos_;
        return true;
    }
    bool Expect(char c, const char* where)
    {
        if (Take(c))
            return true;
        return Fail(std::string("expected '") + c + "' " + where);
    }
    bool ExpectEnd()
    {
        if (AtEnd())
            return true;
        return Fail("unexpected '" + std::string(text_.substr(pos_)) + "' at the end of the line");
    }

    // A word of letters, digits and '_' (a value type keyword).
    std::string Word()
    {
        SkipSpaces();
        size_t start = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    // One code point of UTF-8 at the current position, appended as UTF-16.
    bool Utf8(std::u16string& out)
    {
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
        unsigned char lead = byte(0);
        size_t length = lead < 0x80             ? 1
                        : (lead & 0xE0) == 0xC0 ? 2
                        : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4
                                                : 0;
        if (length == 0 || pos_ + length > text_.size())
            return Fail("invalid UTF-8");
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t i = 1; i < length; ++i)
        {
            if ((byte(i) & 0xC0) != 0x80)
                return Fail("invalid UTF-8");
            code = code << 6 | (byte(i) & 0x3F);
        }
        static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return Fail("invalid UTF-8");
        pos_ += length;
        if (code >= 0x10000)
        {
            code -= 0x10000;
            out += char16_t(0xD800 + (code >> 10));
            out += char16_t(0xDC00 + (code & 0x3FF));
        }
        else
            out += char16_t(code);
        return true;
    }

    bool Quoted(std::u16string& out)
    {
        out.clear();
        if (!Expect('"', "to open a quoted string"))
            return false;
        while (true)
        {
            if (pos_ >= text_.size())
                return Fail("quoted string is not closed");
            char c = text_[pos_];
            if (c == '"')
            {
                ++pos_;
                return true;
            }
            if (c != '\\')
            {
                if (!Utf8(out))
                    return false;
                continue;
            }
            if (++pos_ >= text_.size())
                return Fail("quoted string is not closed");
            char escape = text_[pos_++];
            switch (escape)
            {
                case '"': out += u'"'; break;
                case '\\': out += u'\\'; break;
                case 'n': out += u'\n'; break;
                case 'r': out += u'\r'; break;
                case 't': out += u'\t'; break;
                case 'u': {
                    uint64_t unit = 0;
                    if (!HexDigits(4, 4, unit, "\\u needs four hex digits"))
                        return false;
                    out += char16_t(unit);
                    break;
                }
                default: return Fail(std::string("unknown escape '\\") + escape + "'");
            }
        }
    }

    // Up to `most` hex digits; fails when there are fewer than `fewest`.
    bool HexDigits(size_t fewest, size_t most, uint64_t& value, const char* what)
    {
        value = 0;
        size_t count = 0;
        while (pos_ < text_.size() && count < most && IsHexDigit(text_[pos_]))
        {
            char c = text_[pos_++];
            value = value << 4 | uint64_t(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
            ++count;
        }
        return count >= fewest || Fail(what);
    }

    // A whole number in hex ending the line, of at most `most` digits.
    bool HexNumber(size_t most, uint64_t& value, const char* what)
    {
        SkipSpaces();
        if (!HexDigits(1, most, value, what))
            return false;
        if (pos_ < text_.size() && IsHexDigit(text_[pos_]))
            return Fail(what);
        return ExpectEnd();
    }

    bool Decimal(uint32_t& value, const char* what)
    {
        SkipSpaces();
        uint64_t number = 0;
        size_t count = 0;
        while (pos_ < text_.size() && IsDigit(text_[pos_]) && number <= 0xFFFFFFFFu)
        {
            number = number * 10 + uint64_t(text_[pos_++] - '0');
            ++count;
        }
        if (count == 0 || number > 0xFFFFFFFFu)
            return Fail(what);
        value = uint32_t(number);
        return true;
    }

    bool HexBytes(std::vector<uint8_t>& out)
    {
        if (AtEnd())
            return true;
        do
        {
            SkipSpaces();
            uint64_t byte = 0;
            if (!HexDigits(2, 2, byte, "hex bytes are two hex digits each, separated by commas"))
                return false;
            out.push_back(uint8_t(byte));
        } while (Take(','));
        return ExpectEnd();
    }

    // The text up to the line's last character (a section's closing ']'), which must be `last`.
    bool BareUntilLast(char last, std::u16string& out)
    {
        if (pos_ >= text_.size() || text_.back() != last)
            return Fail(std::string("expected '") + last + "' at the end of the line");
        while (pos_ + 1 < text_.size())
            if (!Utf8(out))
                return false;
        return true;
    }

  private:
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
    static bool IsHexDigit(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

    std::string_view text_;
    size_t pos_ = 0;
    size_t line_;
    std::string error_;
};

bool ReadValue(Reader& in, RegistryValue& value)
{
    if (!in.Quoted(value.name) || !in.Expect('=', "after the value name"))
        return false;
    std::string kind = in.Word();
    if (kind == "hex" && in.Take('('))
        return in.Decimal(value.type, "hex(N) needs a decimal value type N") &&
               in.Expect(')', "after the value type") && in.Expect(':', "after hex(N)") && in.HexBytes(value.data);
    if (kind.empty() || !in.Take(':'))
        return in.Fail("expected a value type and ':' after '='");
    uint64_t number = 0;
    std::u16string text;
    if (kind == "none")
    {
        value.type = kRegNone;
        return in.ExpectEnd();
    }
    if (kind == "hex")
    {
        value.type = kRegBinary;
        return in.HexBytes(value.data);
    }
    if (kind == "dword" || kind == "qword")
    {
        bool dword = kind == "dword";
        value.type = dword ? kRegDword : kRegQword;
        if (!in.HexNumber(dword ? 8 : 16, number,
                          dword ? "dword needs 1 to 8 hex digits" : "qword needs 1 to 16 hex digits"))
            return false;
        for (int i = 0; i < (dword ? 4 : 8); ++i)
            value.data.push_back(uint8_t(number >> (8 * i)));
        return true;
    }
    if (kind == "sz" || kind == "expand_sz")
    {
        value.type = kind == "sz" ? kRegSz : kRegExpandSz;
        if (!in.Quoted(text) || !in.ExpectEnd())
            return false;
        value.data = RegistryStringBytes(text);
        return true;
    }
    if (kind == "multi_sz")
    {
        value.type = kRegMultiSz;
        std::vector<std::u16string> strings;
        if (!in.AtEnd())
        {
            do
            {
                if (!in.Quoted(text))
                    return false;
                if (text.empty())
                    return in.Fail("multi_sz cannot hold an empty string (it would end the list)");
                strings.push_back(text);
            } while (in.Take(','));
            if (!in.ExpectEnd())
                return false;
        }
        value.data = RegistryMultiStringBytes(strings);
        return true;
    }
    return in.Fail("unknown value type '" + kind + "'");
}

bool ReadSectionPath(Reader& in, std::u16string& path)
{
    in.Take('[');
    if (in.Peek('"'))
        return in.Quoted(path) && in.Expect(']', "to close the key path") && in.ExpectEnd();
    return in.BareUntilLast(']', path);
}

bool Parse(std::string_view text, std::unique_ptr<Node>& root, std::string& error)
{
    uint64_t serial = 1;
    root = FreshTree(serial);
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<std::u16string> sections;
    Node* current = nullptr;
    size_t lineNumber = 0;
    while (!text.empty())
    {
        ++lineNumber;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        Reader in(line, lineNumber);
        if (in.AtEnd() || in.Peek(';') || in.Peek('#'))
            continue;
        if (in.Peek('['))
        {
            std::u16string path;
            if (!ReadSectionPath(in, path))
            {
                error = in.Error();
                return false;
            }
            std::optional<Parts> parts = SplitPath(path);
            if (!parts)
            {
                in.Fail("invalid key path (it must be \\Registry followed by \\name parts, none empty)");
                error = in.Error();
                return false;
            }
            for (const std::u16string& seen : sections)
                if (seen.size() == path.size() && SameName(seen, path))
                {
                    in.Fail("key section given a second time");
                    error = in.Error();
                    return false;
                }
            sections.push_back(path);
            current = CreatePath(root.get(), *parts, serial);
            continue;
        }
        if (!in.Peek('"'))
        {
            in.Fail("expected a [key] section line or a \"name\"=value line");
            error = in.Error();
            return false;
        }
        if (current == nullptr)
        {
            in.Fail("value line before any [key] section");
            error = in.Error();
            return false;
        }
        RegistryValue value;
        if (!ReadValue(in, value))
        {
            error = in.Error();
            return false;
        }
        if (FindValue(current, value.name) != nullptr)
        {
            in.Fail("value given a second time in this key");
            error = in.Error();
            return false;
        }
        current->values.push_back(std::move(value));
    }
    return true;
}

void Renumber(Node& node, uint64_t& nextSerial)
{
    node.serial = nextSerial++;
    for (auto& child : node.subkeys)
        Renumber(*child, nextSerial);
}

} // namespace

std::string Registry::SaveToString() const
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    std::string out;
    for (const auto& child : root_->subkeys)
        WriteTree(out, *child, kSeparator + child->name, true);
    return out;
}

bool Registry::LoadFromString(std::string_view text, std::string* error)
{
    std::unique_ptr<Node> root;
    std::string message;
    if (!Parse(text, root, message))
    {
        if (error != nullptr)
            *error = message;
        return false;
    }
    std::lock_guard<machine::HostMutex> guard(lock_);
    for (auto& child : root->subkeys)
        Renumber(*child, nextSerial_);
    root_ = std::move(root);
    return true;
}

bool Registry::Save(const std::string& file, std::string* error) const
{
    std::string text = SaveToString();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    out.close();
    if (!out)
    {
        if (error != nullptr)
            *error = file + ": cannot write the registry file";
        return false;
    }
    return true;
}

bool Registry::Load(const std::string& file, std::string* error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
    {
        if (error != nullptr)
            *error = file + ": cannot open the registry file";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!LoadFromString(text.str(), error))
    {
        if (error != nullptr)
            *error = file + ": " + *error;
        return false;
    }
    return true;
}

} // namespace machine

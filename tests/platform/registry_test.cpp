// The machine's registry: the store and its text form on their own, and the kernel-mode Zw calls over it.
#include "host_test.h"

#include "wdm.h"

#include "machine/irql.h"
#include "machine/registry.h"
#include "machine/registry_handles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using machine::Registry;
using machine::RegistryValue;

constexpr std::u16string_view kSoftware = u"\\Registry\\Machine\\Software";
constexpr std::u16string_view kVendor = u"\\Registry\\Machine\\Software\\Vendor";
constexpr std::u16string_view kParameters = u"\\Registry\\Machine\\Software\\Vendor\\Parameters";

std::u16string Join(std::u16string_view parent, std::u16string_view child)
{
    return std::u16string(parent) + u'\\' + std::u16string(child);
}

std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (int v : values)
        bytes.push_back(uint8_t(v));
    return bytes;
}

// Every key below path with its values, depth first in enumeration order: two stores with the same content give
// the same list.
struct KeyContent
{
    std::u16string path;
    std::vector<RegistryValue> values;
    bool operator==(const KeyContent&) const = default;
};

void Collect(const Registry& registry, const std::u16string& path, std::vector<KeyContent>& out)
{
    out.push_back(KeyContent{path, registry.Values(path)});
    for (const std::u16string& name : registry.SubkeyNames(path))
        Collect(registry, Join(path, name), out);
}

std::vector<KeyContent> Content(const Registry& registry)
{
    std::vector<KeyContent> out;
    Collect(registry, u"\\Registry", out);
    return out;
}

std::string Narrow(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

// --- The store ---

TEST(RegistryStore, NamesCompareWithoutCaseAndKeepTheFirstCaseGiven)
{
    Registry registry;
    ASSERT_TRUE(registry.CreateKey(kParameters));
    EXPECT_TRUE(registry.KeyExists(u"\\REGISTRY\\machine\\SOFTWARE\\vendor\\parameters"));
    ASSERT_TRUE(registry.CreateKey(u"\\Registry\\Machine\\SOFTWARE\\VENDOR"));
    EXPECT_EQ(registry.SubkeyNames(kSoftware), std::vector<std::u16string>{u"Vendor"});

    ASSERT_TRUE(registry.SetDword(kParameters, u"PollInterval", 10));
    ASSERT_TRUE(registry.SetDword(u"\\registry\\machine\\software\\vendor\\PARAMETERS", u"pollinterval", 20));
    std::vector<RegistryValue> values = registry.Values(kParameters);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, u"PollInterval");
    EXPECT_EQ(registry.GetDword(kParameters, u"POLLINTERVAL"), 20u);

    // Only ASCII folds: these are two different names.
    ASSERT_TRUE(registry.SetDword(kParameters, u"\u00c9t\u00e9", 1));
    EXPECT_FALSE(registry.GetDword(kParameters, u"\u00e9t\u00e9").has_value());
    EXPECT_TRUE(registry.DeleteValue(kParameters, u"\u00c9T\u00e9"));
}

TEST(RegistryStore, PathsMustLieUnderRegistryWithNoEmptyNames)
{
    Registry registry;
    for (std::u16string_view bad : {u"", u"\\", u"Registry\\Machine", u"\\Software\\X", u"\\Registry\\\\X",
                                    u"\\Registry\\Machine\\", u"\\Registryx\\Machine"})
    {
        EXPECT_FALSE(registry.CreateKey(bad)) << Narrow(bad);
        EXPECT_FALSE(machine::IsValidRegistryPath(bad)) << Narrow(bad);
    }
    EXPECT_EQ(registry.SubkeyNames(u"\\Registry"), (std::vector<std::u16string>{u"Machine", u"User"}));
}

TEST(RegistryStore, KeysAndValuesEnumerateInCreationOrder)
{
    Registry registry;
    for (std::u16string_view name : {u"zeta", u"Alpha", u"mid"})
        ASSERT_TRUE(registry.CreateKey(Join(kVendor, name)));
    for (std::u16string_view name : {u"b", u"", u"A"})
        ASSERT_TRUE(registry.SetDword(kVendor, name, 1));

    EXPECT_EQ(registry.SubkeyName(kVendor, 0), u"zeta");
    EXPECT_EQ(registry.SubkeyName(kVendor, 2), u"mid");
    EXPECT_FALSE(registry.SubkeyName(kVendor, 3).has_value());
    EXPECT_EQ(registry.ValueAt(kVendor, 1)->name, u"");
    EXPECT_FALSE(registry.ValueAt(kVendor, 3).has_value());

    // Overwriting keeps the position; deleting closes the gap.
    ASSERT_TRUE(registry.SetString(kVendor, u"B", u"text"));
    EXPECT_EQ(registry.ValueAt(kVendor, 0)->type, machine::kRegSz);
    ASSERT_TRUE(registry.DeleteValue(kVendor, u""));
    EXPECT_EQ(registry.ValueAt(kVendor, 1)->name, u"A");
    EXPECT_FALSE(registry.DeleteValue(kVendor, u""));
}

TEST(RegistryStore, KeysDeleteOnlyWhenEmptyAndHiveRootsStay)
{
    Registry registry;
    ASSERT_TRUE(registry.CreateKey(kParameters));
    using machine::DeleteKeyResult;
    EXPECT_EQ(registry.DeleteKey(kVendor), DeleteKeyResult::HasSubkeys);
    EXPECT_EQ(registry.DeleteKey(Join(kVendor, u"Missing")), DeleteKeyResult::NotFound);
    for (std::u16string_view root : {u"\\Registry", u"\\Registry\\Machine", u"\\registry\\user"})
    {
        EXPECT_EQ(registry.DeleteKey(root), DeleteKeyResult::HiveRoot) << Narrow(root);
        EXPECT_FALSE(registry.DeleteKeyTree(root)) << Narrow(root);
    }
    EXPECT_EQ(registry.DeleteKey(kParameters), DeleteKeyResult::Deleted);
    EXPECT_EQ(registry.DeleteKey(kVendor), DeleteKeyResult::Deleted);

    ASSERT_TRUE(registry.CreateKey(kParameters));
    EXPECT_TRUE(registry.DeleteKeyTree(kSoftware));
    EXPECT_FALSE(registry.KeyExists(kParameters));
    EXPECT_TRUE(registry.KeyExists(u"\\Registry\\Machine"));
}

TEST(RegistryStore, SettersNeedTheKeyAndGettersCheckTypeAndShape)
{
    Registry registry;
    EXPECT_FALSE(registry.SetDword(kParameters, u"x", 1));
    EXPECT_FALSE(registry.KeyExists(kParameters));
    ASSERT_TRUE(registry.CreateKey(kParameters));

    ASSERT_TRUE(registry.SetDword(kParameters, u"dw", 0x11223344));
    EXPECT_EQ(registry.QueryValue(kParameters, u"dw")->data, Bytes({0x44, 0x33, 0x22, 0x11}));
    ASSERT_TRUE(registry.SetQword(kParameters, u"qw", 0x0102030405060708ull));
    EXPECT_EQ(registry.QueryValue(kParameters, u"qw")->data, Bytes({8, 7, 6, 5, 4, 3, 2, 1}));
    ASSERT_TRUE(registry.SetString(kParameters, u"sz", u"ab"));
    EXPECT_EQ(registry.QueryValue(kParameters, u"sz")->data, Bytes({'a', 0, 'b', 0, 0, 0}));
    ASSERT_TRUE(registry.SetMultiString(kParameters, u"multi", {u"a", u"bc"}));
    EXPECT_EQ(registry.QueryValue(kParameters, u"multi")->data, Bytes({'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
    ASSERT_TRUE(registry.SetMultiString(kParameters, u"none", {}));
    EXPECT_EQ(registry.QueryValue(kParameters, u"none")->data, Bytes({0, 0}));

    EXPECT_EQ(registry.GetMultiString(kParameters, u"multi"), (std::vector<std::u16string>{u"a", u"bc"}));
    EXPECT_EQ(registry.GetMultiString(kParameters, u"none"), std::vector<std::u16string>{});
    EXPECT_EQ(registry.GetQword(kParameters, u"qw"), 0x0102030405060708ull);

    // A DWORD-sized binary is not a DWORD, a DWORD is not a QWORD, an unterminated string reads to its end.
    ASSERT_TRUE(registry.SetBinary(kParameters, u"bin", Bytes({1, 0, 0, 0})));
    EXPECT_FALSE(registry.GetDword(kParameters, u"bin").has_value());
    EXPECT_EQ(registry.GetBinary(kParameters, u"bin"), Bytes({1, 0, 0, 0}));
    EXPECT_FALSE(registry.GetQword(kParameters, u"dw").has_value());
    EXPECT_FALSE(registry.GetString(kParameters, u"dw").has_value());
    ASSERT_TRUE(registry.SetValue(kParameters, u"short", machine::kRegDword, Bytes({1, 2, 3})));
    EXPECT_FALSE(registry.GetDword(kParameters, u"short").has_value());
    ASSERT_TRUE(registry.SetValue(kParameters, u"raw", machine::kRegExpandSz, Bytes({'h', 0, 'i', 0})));
    EXPECT_EQ(registry.GetString(kParameters, u"raw"), u"hi");
}

TEST(RegistryStore, ConcurrentWritersAndReadersSeeConsistentValues)
{
    Registry registry;
    constexpr int kThreads = 4;
    constexpr uint32_t kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&registry, t] {
            const std::u16string key = Join(kVendor, std::u16string(1, char16_t(u'a' + t)));
            for (uint32_t i = 0; i < kRounds; ++i)
            {
                registry.CreateKey(key);
                registry.SetDword(key, u"n", i);
                registry.SetDword(kVendor, std::u16string(1, char16_t(u'a' + t)), i);
                std::optional<uint32_t> n = registry.GetDword(key, u"n");
                ASSERT_TRUE(n.has_value());
                ASSERT_EQ(*n, i);
                (void)registry.SaveToString();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(registry.SubkeyNames(kVendor).size(), size_t(kThreads));
    EXPECT_EQ(registry.Values(kVendor).size(), size_t(kThreads));
}

// --- The text form ---

// A store with every type, shapes that only typed hex can carry, and names that need quoting and escapes.
void FillAwkward(Registry& r)
{
    const std::u16string awkward = Join(kVendor, u"Sp ace ]br[acket \"quote\" \u65e5\u672c \xD83D\xDE00");
    const std::u16string control = Join(awkward, u"tab\there\nnewline \xD800lone");
    ASSERT_TRUE(r.CreateKey(control));
    ASSERT_TRUE(r.CreateKey(Join(kVendor, u"EmptyLeaf")));
    ASSERT_TRUE(r.CreateKey(Join(kParameters, u"Child")));

    const std::u16string tricky = u"C:\\Path \"q\" caf\u00e9 \xD83D\xDE00 \xD800 \x01 ;=[]";
    ASSERT_TRUE(r.SetString(kParameters, u"", u"default"));
    ASSERT_TRUE(r.SetString(kParameters, u"with \"quotes\" and \\backslash\\", tricky));
    ASSERT_TRUE(r.SetString(kParameters, u"line\nbreak\r\ttab\x7f", u""));
    ASSERT_TRUE(r.SetString(kParameters, u"\xDC00lone\xD800", u"%SystemRoot%\\x", machine::kRegExpandSz));
    ASSERT_TRUE(r.SetValue(kParameters, u"sz unterminated", machine::kRegSz, Bytes({'a', 0})));
    ASSERT_TRUE(r.SetValue(kParameters, u"sz odd length", machine::kRegSz, Bytes({'a', 0, 0})));
    ASSERT_TRUE(r.SetValue(kParameters, u"sz embedded nul", machine::kRegSz, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0})));
    ASSERT_TRUE(r.SetValue(kParameters, u"sz empty data", machine::kRegSz, {}));
    ASSERT_TRUE(r.SetBinary(kParameters, u"bin", Bytes({0, 0xff, 0x10})));
    ASSERT_TRUE(r.SetBinary(kParameters, u"bin empty", {}));
    ASSERT_TRUE(r.SetDword(kParameters, u"dw0", 0));
    ASSERT_TRUE(r.SetDword(kParameters, u"dwmax", 0xFFFFFFFFu));
    ASSERT_TRUE(r.SetValue(kParameters, u"dw short", machine::kRegDword, Bytes({1, 2, 3})));
    ASSERT_TRUE(r.SetQword(kParameters, u"qw", 0x0123456789ABCDEFull));
    ASSERT_TRUE(r.SetValue(kParameters, u"qw short", machine::kRegQword, Bytes({1, 2})));
    ASSERT_TRUE(r.SetMultiString(kParameters, u"multi", {u"a", tricky}));
    ASSERT_TRUE(r.SetMultiString(kParameters, u"multi empty", {}));
    ASSERT_TRUE(r.SetValue(kParameters, u"multi four nuls", machine::kRegMultiSz, Bytes({0, 0, 0, 0})));
    ASSERT_TRUE(r.SetValue(kParameters, u"multi no final nul", machine::kRegMultiSz, Bytes({'a', 0, 0, 0})));
    ASSERT_TRUE(r.SetValue(kParameters, u"none", machine::kRegNone, {}));
    ASSERT_TRUE(r.SetValue(kParameters, u"none with data", machine::kRegNone, Bytes({1, 2})));
    ASSERT_TRUE(r.SetValue(kParameters, u"big endian", 5, Bytes({0, 0, 0, 1})));
    ASSERT_TRUE(r.SetValue(kParameters, u"largest type", 0xFFFFFFFFu, {}));
    ASSERT_TRUE(r.SetDword(u"\\Registry\\Machine", u"on a hive root", 7));
}

TEST(RegistryText, RoundTripGivesBackEveryKeyAndValueExactly)
{
    Registry original;
    FillAwkward(original);
    const std::string text = original.SaveToString();

    Registry copy;
    std::string error;
    ASSERT_TRUE(copy.LoadFromString(text, &error)) << error << "\n" << text;
    EXPECT_EQ(Content(copy), Content(original)) << text;
    EXPECT_EQ(copy.SaveToString(), text);

    // Through a file as well, replacing what the store held.
    char file[] = "/tmp/registry_test_XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(original.Save(file, &error)) << error;
    Registry fromFile;
    ASSERT_TRUE(fromFile.CreateKey(u"\\Registry\\Machine\\Stale"));
    ASSERT_TRUE(fromFile.Load(file, &error)) << error;
    std::remove(file);
    EXPECT_EQ(Content(fromFile), Content(original));
    EXPECT_FALSE(fromFile.Load(file, &error));
    EXPECT_NE(error.find(file), std::string::npos) << error;
}

TEST(RegistryText, WritesOneReadableLinePerValue)
{
    Registry registry;
    ASSERT_TRUE(registry.CreateKey(Join(kVendor, u"Empty")));
    ASSERT_TRUE(registry.CreateKey(kParameters));
    ASSERT_TRUE(registry.SetString(kParameters, u"", u"say \"hi\"\\"));
    ASSERT_TRUE(registry.SetDword(kParameters, u"Count", 10));
    ASSERT_TRUE(registry.SetQword(kParameters, u"Big", 0x100000000ull));
    ASSERT_TRUE(registry.SetBinary(kParameters, u"Blob", Bytes({1, 2, 0xff})));
    ASSERT_TRUE(registry.SetString(kParameters, u"Path", u"%SystemRoot%", machine::kRegExpandSz));
    ASSERT_TRUE(registry.SetMultiString(kParameters, u"Names", {u"one", u"caf\u00e9"}));
    ASSERT_TRUE(registry.SetValue(kParameters, u"Marker", machine::kRegNone, {}));
    ASSERT_TRUE(registry.SetValue(kParameters, u"Odd", 5, Bytes({1, 0, 0, 0})));
    ASSERT_TRUE(registry.CreateKey(u"\\Registry\\Machine\\Software\\Vendor\\tab\tname"));

    EXPECT_EQ(registry.SaveToString(), "[\\Registry\\Machine\\Software\\Vendor\\Empty]\n"
                                       "\n"
                                       "[\\Registry\\Machine\\Software\\Vendor\\Parameters]\n"
                                       "\"\"=sz:\"say \\\"hi\\\"\\\\\"\n"
                                       "\"Count\"=dword:0000000a\n"
                                       "\"Big\"=qword:0000000100000000\n"
                                       "\"Blob\"=hex:01,02,ff\n"
                                       "\"Path\"=expand_sz:\"%SystemRoot%\"\n"
                                       "\"Names\"=multi_sz:\"one\",\"caf\xc3\xa9\"\n"
                                       "\"Marker\"=none:\n"
                                       "\"Odd\"=hex(5):01,00,00,00\n"
                                       "\n"
                                       "[\"\\\\Registry\\\\Machine\\\\Software\\\\Vendor\\\\tab\\tname\"]\n");
}

TEST(RegistryText, ReadsHandWrittenFiles)
{
    Registry registry;
    std::string error;
    ASSERT_TRUE(registry.LoadFromString("\xEF\xBB\xBF; written by hand\r\n"
                                        "# another comment\r\n"
                                        "\r\n"
                                        "  [\\REGISTRY\\machine\\Software\\Vendor]  \r\n"
                                        "\"Short\" = dword: a\r\n"
                                        "\"Spaced\"=hex: 01, 2F ,ff\r\n"
                                        "\"Unit\"=sz:\"\\u00e9\\uD83D\\uDE00\\\"\"\r\n"
                                        "\"List\"=multi_sz: \"a\" , \"b\"\r\n"
                                        "\"Type\"=hex( 11 ):01,00,00,00,00,00,00,00\r\n",
                                        &error))
        << error;
    EXPECT_EQ(registry.GetDword(kVendor, u"short"), 10u);
    EXPECT_EQ(registry.GetBinary(kVendor, u"Spaced"), Bytes({1, 0x2f, 0xff}));
    EXPECT_EQ(registry.GetString(kVendor, u"Unit"), u"\u00e9\xD83D\xDE00\"");
    EXPECT_EQ(registry.GetMultiString(kVendor, u"List"), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(registry.GetQword(kVendor, u"Type"), 1u);
    // The hive roots keep their own names whatever case the file used.
    EXPECT_EQ(registry.SubkeyNames(u"\\Registry"), (std::vector<std::u16string>{u"Machine", u"User"}));
}

TEST(RegistryText, MalformedTextIsRefusedWithItsLineAndTheStoreIsLeftAlone)
{
    struct Case
    {
        const char* text;
        int line;
        const char* says;
    };
    const Case cases[] = {
        {"\"x\"=dword:1\n", 1, "before any [key]"},
        {"[\\Registry\\A]\n\n\"x\"=word:1\n", 3, "unknown value type 'word'"},
        {"[\\Registry\\A]\n\"x\"=dword:123456789\n", 2, "1 to 8 hex digits"},
        {"[\\Registry\\A]\n\"x\"=qword:\n", 2, "1 to 16 hex digits"},
        {"[\\Registry\\A]\n\"x\"=hex:1,02\n", 2, "two hex digits"},
        {"[\\Registry\\A]\n\"x\"=hex:01,\n", 2, "two hex digits"},
        {"[\\Registry\\A]\n\"x\"=hex(seven):01\n", 2, "decimal value type"},
        {"[\\Registry\\A]\n\"x\"=hex(4294967296):\n", 2, "decimal value type"},
        {"[\\Registry\\A]\n\"x\"=sz:\"open\n", 2, "not closed"},
        {"[\\Registry\\A]\n\"x\"=sz:\"\\q\"\n", 2, "unknown escape"},
        {"[\\Registry\\A]\n\"x\"=sz:\"\\u12\"\n", 2, "four hex digits"},
        {"[\\Registry\\A]\n\"x\"=sz:\"a\" junk\n", 2, "at the end of the line"},
        {"[\\Registry\\A]\n\"x\"=sz:\"\xC3\x28\"\n", 2, "invalid UTF-8"},
        {"[\\Registry\\A]\n\"x\"=sz:\"\xED\xA0\x80\"\n", 2, "invalid UTF-8"},
        {"[\\Registry\\A]\n\"x\"=multi_sz:\"a\",\"\"\n", 2, "empty string"},
        {"[\\Registry\\A]\n\"x\"=none:00\n", 2, "at the end of the line"},
        {"[\\Registry\\A]\n\"x\"\n", 2, "expected '='"},
        {"[\\Registry\\A]\n\"x\"=\n", 2, "value type"},
        {"[\\Registry\\A]\n\"X\"=dword:1\n\"x\"=dword:2\n", 3, "second time"},
        {"[\\Registry\\A]\n[\\REGISTRY\\a]\n", 2, "second time"},
        {"[\\Software\\A]\n", 1, "invalid key path"},
        {"[\\Registry\\\\A]\n", 1, "invalid key path"},
        {"[\\Registry\\A\n", 1, "expected ']'"},
        {"[\"\\\\Registry\\\\A\"] x\n", 1, "at the end of the line"},
        {"; fine\n[\\Registry\\A]\nname=dword:1\n", 3, "expected a [key] section"},
    };

    Registry registry;
    FillAwkward(registry);
    const std::string before = registry.SaveToString();
    for (const Case& c : cases)
    {
        std::string error;
        EXPECT_FALSE(registry.LoadFromString(c.text, &error)) << c.text;
        const std::string where = "line " + std::to_string(c.line) + ": ";
        EXPECT_EQ(error.rfind(where, 0), 0u) << "error \"" << error << "\" for:\n" << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << "error \"" << error << "\" for:\n" << c.text;
    }
    EXPECT_EQ(registry.SaveToString(), before);
}

// --- Kernel-mode calls ---

// A counted name that owns its characters.
class Name
{
  public:
    Name(std::u16string_view text) : text_(text)
    {
        string_.Length = USHORT(text_.size() * sizeof(WCHAR));
        string_.MaximumLength = string_.Length;
        string_.Buffer = text_.data();
    }
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    PUNICODE_STRING get() { return &string_; }

  private:
    std::u16string text_;
    UNICODE_STRING string_;
};

// A key handle closed at the end of the scope.
class Key
{
  public:
    Key() = default;
    ~Key() { Close(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    PHANDLE out()
    {
        Close();
        return &handle_;
    }
    HANDLE get() const { return handle_; }
    void Close()
    {
        if (handle_ != nullptr)
        {
            EXPECT_EQ(ZwClose(handle_), STATUS_SUCCESS);
        }
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

class ZwRegistryTest : public HostTest
{
  protected:
    void SetUp() override
    {
        machine::TheRegistry().Clear();
        machine::TheRegistry().ClearInjectedFailures();
        ASSERT_TRUE(Store().CreateKey(kParameters));
    }
    void TearDown() override
    {
        machine::TheRegistry().ClearInjectedFailures();
        machine::TheRegistry().Clear();
        EXPECT_EQ(machine::OpenRegistryHandleCount(), 0u);
    }

    static Registry& Store() { return machine::TheRegistry(); }

    static NTSTATUS Open(Key& key, std::u16string_view path, ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root = nullptr)
    {
        Name name(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwOpenKey(key.out(), access, &attributes);
    }

    static NTSTATUS Create(Key& key, std::u16string_view path, ULONG* disposition = nullptr,
                           ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root = nullptr)
    {
        Name name(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwCreateKey(key.out(), access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
    }

    static NTSTATUS SetDword(HANDLE key, std::u16string_view valueName, ULONG value)
    {
        Name name(valueName);
        return ZwSetValueKey(key, name.get(), 0, REG_DWORD, &value, sizeof value);
    }

    static NTSTATUS Query(HANDLE key, std::u16string_view valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                          std::vector<uint8_t>& buffer, ULONG* resultLength)
    {
        Name name(valueName);
        return ZwQueryValueKey(key, name.get(), infoClass, buffer.empty() ? nullptr : buffer.data(),
                               ULONG(buffer.size()), resultLength);
    }
};

TEST_F(ZwRegistryTest, KeysOpenAndCreateByAbsoluteAndRelativeNames)
{
    Key vendor;
    ULONG disposition = 0;
    ASSERT_EQ(Create(vendor, kVendor, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));

    Key child;
    ASSERT_EQ(Create(child, u"New", &disposition, KEY_ALL_ACCESS, vendor.get()), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    EXPECT_TRUE(Store().KeyExists(Join(kVendor, u"New")));
    ASSERT_EQ(SetDword(child.get(), u"v", 5), STATUS_SUCCESS);

    // Relative opens fold case too, and an empty relative name opens the root key again.
    Key again;
    ASSERT_EQ(Open(again, u"NEW", KEY_READ, vendor.get()), STATUS_SUCCESS);
    EXPECT_NE(again.get(), child.get());
    Key same;
    ASSERT_EQ(Open(same, u"", KEY_READ, again.get()), STATUS_SUCCESS);
    std::vector<uint8_t> buffer(64);
    ULONG resultLength = 0;
    ASSERT_EQ(Query(same.get(), u"V", KeyValuePartialInformation, buffer, &resultLength), STATUS_SUCCESS);

    // Creation makes the last key only, as on Windows.
    Key deep;
    EXPECT_EQ(Create(deep, Join(kVendor, u"Missing\\Child")), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(deep.get(), nullptr);
    EXPECT_FALSE(Store().KeyExists(Join(kVendor, u"Missing")));
    EXPECT_EQ(Open(deep, Join(kVendor, u"Missing")), STATUS_OBJECT_NAME_NOT_FOUND);
    // Nested relative creation works one level at a time.
    ASSERT_EQ(Create(deep, u"Missing", nullptr, KEY_ALL_ACCESS, vendor.get()), STATUS_SUCCESS);
    Key deeper;
    ASSERT_EQ(Create(deeper, u"Missing\\Child", nullptr, KEY_ALL_ACCESS, vendor.get()), STATUS_SUCCESS);
    EXPECT_TRUE(Store().KeyExists(Join(kVendor, u"missing\\child")));
}

TEST_F(ZwRegistryTest, BadNamesAndArgumentsAreRefused)
{
    Key vendor;
    ASSERT_EQ(Open(vendor, kVendor), STATUS_SUCCESS);
    struct Case
    {
        const char* what;
        std::u16string_view name;
        bool relative;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"relative name given without a root", u"Registry\\Machine", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"absolute name given with a root", u"\\Registry\\Machine", true, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"empty name without a root", u"", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"empty name part", u"\\Registry\\Machine\\\\Software", false, STATUS_OBJECT_NAME_INVALID},
        {"trailing separator", u"Parameters\\", true, STATUS_OBJECT_NAME_INVALID},
        {"outside the registry", u"\\Device\\Thing", false, STATUS_OBJECT_PATH_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        Key key;
        EXPECT_EQ(Open(key, c.name, KEY_READ, c.relative ? vendor.get() : nullptr), c.expected) << c.what;
        EXPECT_EQ(Create(key, c.name, nullptr, KEY_READ, c.relative ? vendor.get() : nullptr), c.expected) << c.what;
    }

    Name name(kVendor);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwCreateKey(&handle, KEY_READ, &attributes, 0, nullptr, 0x40, nullptr), STATUS_INVALID_PARAMETER);

    attributes.Length = 0; // never initialised
    EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
    attributes.Length = sizeof attributes;
    name.get()->Length = 3; // half a character
    EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
    name.get()->Length = USHORT(kVendor.size() * sizeof(WCHAR));
    attributes.RootDirectory = reinterpret_cast<HANDLE>(uintptr_t(0x40000000 - 4));
    EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, &attributes), STATUS_INVALID_HANDLE);

    ULONG resultLength = 0;
    Name value(u"x");
    UCHAR buffer[32];
    EXPECT_EQ(ZwQueryValueKey(vendor.get(), nullptr, KeyValuePartialInformation, buffer, sizeof buffer, &resultLength),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwQueryValueKey(vendor.get(), value.get(), KeyValuePartialInformation, buffer, sizeof buffer, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwQueryValueKey(vendor.get(), value.get(), KeyValuePartialInformation, nullptr, 16, &resultLength),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwSetValueKey(vendor.get(), value.get(), 0, REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwQueryValueKey(reinterpret_cast<HANDLE>(uintptr_t(8)), value.get(), KeyValuePartialInformation, buffer,
                              sizeof buffer, &resultLength),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwQueryValueKey(vendor.get(), value.get(), MaxKeyValueInfoClass, buffer, sizeof buffer, &resultLength),
              STATUS_INVALID_PARAMETER);
}

TEST_F(ZwRegistryTest, QueryFillsEachLayoutAndReportsTheSizeItNeeds)
{
    // Five characters in the name put the end of the name off a ULONG boundary in the full layout.
    const std::vector<uint8_t> data = Bytes({0xde, 0xad, 0xbe, 0xef, 0x01, 0x02});
    ASSERT_TRUE(Store().SetBinary(kParameters, u"Speed", data));
    Key key;
    ASSERT_EQ(Open(key, kParameters, KEY_READ), STATUS_SUCCESS);

    struct Layout
    {
        KEY_VALUE_INFORMATION_CLASS infoClass;
        ULONG fixed;
        ULONG full;
    };
    const Layout layouts[] = {
        {KeyValueBasicInformation, 12, 12 + 10},
        {KeyValueFullInformation, 20, 32 + 6},
        {KeyValuePartialInformation, 12, 12 + 6},
    };
    for (const Layout& layout : layouts)
    {
        SCOPED_TRACE(testing::Message() << "class " << int(layout.infoClass));
        for (ULONG length : {0u, layout.fixed - 1, layout.fixed, layout.full - 1, layout.full, layout.full + 8})
        {
            SCOPED_TRACE(testing::Message() << "length " << length);
            std::vector<uint8_t> buffer(length, 0xCC);
            ULONG resultLength = 0;
            NTSTATUS status = Query(key.get(), u"speed", layout.infoClass, buffer, &resultLength);
            EXPECT_EQ(resultLength, layout.full);
            if (length < layout.fixed)
            {
                EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
                EXPECT_EQ(buffer, std::vector<uint8_t>(length, 0xCC)) << "nothing written";
                continue;
            }
            EXPECT_EQ(status, length < layout.full ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS);
            // Fields of the fixed part are always complete.
            ULONG field[5];
            std::memcpy(field, buffer.data(), layout.fixed);
            EXPECT_EQ(field[0], 0u) << "TitleIndex";
            EXPECT_EQ(field[1], ULONG(REG_BINARY)) << "Type";
            if (length < layout.full)
                continue;
            if (length > layout.full)
            {
                EXPECT_EQ(buffer[layout.full], 0xCC) << "nothing written past the answer";
            }
            switch (layout.infoClass)
            {
                case KeyValueBasicInformation: {
                    auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer.data());
                    EXPECT_EQ(info->NameLength, 10u);
                    EXPECT_EQ(std::u16string(info->Name, 5), u"Speed");
                    break;
                }
                case KeyValueFullInformation: {
                    auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
                    EXPECT_EQ(info->DataOffset, 32u);
                    EXPECT_EQ(info->DataLength, 6u);
                    EXPECT_EQ(info->NameLength, 10u);
                    EXPECT_EQ(std::u16string(info->Name, 5), u"Speed");
                    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 32, buffer.begin() + 38), data);
                    break;
                }
                default: {
                    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
                    EXPECT_EQ(info->DataLength, 6u);
                    EXPECT_EQ(std::vector<uint8_t>(info->Data, info->Data + 6), data);
                    break;
                }
            }
        }
    }

    // An overflowing answer carries what fits: the first data bytes of a partial query.
    std::vector<uint8_t> buffer(12 + 4);
    ULONG resultLength = 0;
    ASSERT_EQ(Query(key.get(), u"Speed", KeyValuePartialInformation, buffer, &resultLength), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 12, buffer.end()), Bytes({0xde, 0xad, 0xbe, 0xef}));

    EXPECT_EQ(Query(key.get(), u"Missing", KeyValuePartialInformation, buffer, &resultLength),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_TRUE(Store().SetString(kParameters, u"", u"x"));
    buffer.assign(32, 0);
    ASSERT_EQ(Query(key.get(), u"", KeyValueFullInformation, buffer, &resultLength), STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
    EXPECT_EQ(full->NameLength, 0u);
    EXPECT_EQ(full->DataOffset, 20u);
    EXPECT_EQ(resultLength, 24u);
}

TEST_F(ZwRegistryTest, EnumerationWalksInCreationOrderUntilNoMoreEntries)
{
    for (std::u16string_view name : {u"Zeta", u"alpha", u"Mid"})
        ASSERT_TRUE(Store().CreateKey(Join(kParameters, name)));
    for (std::u16string_view name : {u"second", u"", u"Third"})
        ASSERT_TRUE(Store().SetDword(kParameters, name, 1));
    Key key;
    ASSERT_EQ(Open(key, kParameters, KEY_READ), STATUS_SUCCESS);

    std::vector<std::u16string> subkeys;
    std::vector<uint8_t> buffer(256);
    ULONG resultLength = 0;
    NTSTATUS status;
    for (ULONG index = 0; (status = ZwEnumerateKey(key.get(), index, KeyBasicInformation, buffer.data(),
                                                   ULONG(buffer.size()), &resultLength)) == STATUS_SUCCESS;
         ++index)
    {
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer.data());
        EXPECT_EQ(resultLength, 16 + info->NameLength);
        subkeys.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"Zeta", u"alpha", u"Mid"}));

    std::vector<std::u16string> values;
    for (ULONG index = 0; (status = ZwEnumerateValueKey(key.get(), index, KeyValueBasicInformation, buffer.data(),
                                                        ULONG(buffer.size()), &resultLength)) == STATUS_SUCCESS;
         ++index)
    {
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer.data());
        EXPECT_EQ(info->Type, ULONG(REG_DWORD));
        values.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(values, (std::vector<std::u16string>{u"second", u"", u"Third"}));

    // The usual two-step: ask with no buffer for the size, then with that size.
    EXPECT_EQ(ZwEnumerateKey(key.get(), 1, KeyBasicInformation, nullptr, 0, &resultLength), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(resultLength, 16u + 10u);
    EXPECT_EQ(ZwEnumerateKey(key.get(), 1, KeyBasicInformation, buffer.data(), 16, &resultLength),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(ZwEnumerateValueKey(key.get(), 2, KeyValuePartialInformation, buffer.data(), 16, &resultLength),
              STATUS_SUCCESS);
    EXPECT_EQ(resultLength, 16u);
    EXPECT_EQ(ZwEnumerateKey(key.get(), 0, KeyFullInformation, buffer.data(), 256, &resultLength),
              STATUS_NOT_IMPLEMENTED);
}

TEST_F(ZwRegistryTest, HandlesAllowOnlyWhatTheyWereOpenedFor)
{
    ASSERT_TRUE(Store().SetDword(kParameters, u"v", 1));
    ASSERT_TRUE(Store().CreateKey(Join(kParameters, u"Leaf")));
    struct Call
    {
        const char* name;
        ACCESS_MASK needs;
        std::function<NTSTATUS(HANDLE)> run;
    };
    const Call calls[] = {
        {"query", KEY_QUERY_VALUE,
         [](HANDLE h) {
             std::vector<uint8_t> buffer(32);
             ULONG length;
             return Query(h, u"v", KeyValuePartialInformation, buffer, &length);
         }},
        {"set", KEY_SET_VALUE, [](HANDLE h) { return SetDword(h, u"v", 2); }},
        {"delete value", KEY_SET_VALUE,
         [](HANDLE h) {
             Name name(u"missing");
             return ZwDeleteValueKey(h, name.get());
         }},
        {"enumerate keys", KEY_ENUMERATE_SUB_KEYS,
         [](HANDLE h) {
             UCHAR buffer[64];
             ULONG length;
             return ZwEnumerateKey(h, 0, KeyBasicInformation, buffer, sizeof buffer, &length);
         }},
        {"enumerate values", KEY_QUERY_VALUE,
         [](HANDLE h) {
             UCHAR buffer[64];
             ULONG length;
             return ZwEnumerateValueKey(h, 0, KeyValueBasicInformation, buffer, sizeof buffer, &length);
         }},
    };
    struct Grant
    {
        const char* name;
        ACCESS_MASK desired;
        ACCESS_MASK effective;
    };
    const Grant grants[] = {
        {"KEY_READ", KEY_READ, KEY_READ},
        {"GENERIC_READ", ACCESS_MASK(GENERIC_READ), KEY_READ},
        {"KEY_WRITE", KEY_WRITE, KEY_WRITE},
        {"KEY_SET_VALUE", KEY_SET_VALUE, KEY_SET_VALUE},
        {"GENERIC_ALL", ACCESS_MASK(GENERIC_ALL), KEY_ALL_ACCESS},
        {"nothing", 0, 0},
    };
    for (const Grant& grant : grants)
    {
        Key key;
        ASSERT_EQ(Open(key, kParameters, grant.desired), STATUS_SUCCESS) << grant.name;
        for (const Call& call : calls)
        {
            const bool allowed = (grant.effective & call.needs) == call.needs;
            NTSTATUS status = call.run(key.get());
            EXPECT_EQ(status == STATUS_ACCESS_DENIED, !allowed)
                << call.name << " through " << grant.name << " returned " << std::hex << status;
        }
    }
    EXPECT_EQ(Store().GetDword(kParameters, u"v"), 2u) << "written through the handles that could";

    // Deleting a key takes DELETE, which KEY_WRITE does not carry.
    Key writer;
    ASSERT_EQ(Open(writer, Join(kParameters, u"Leaf"), KEY_WRITE), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(writer.get()), STATUS_ACCESS_DENIED);
    Key deleter;
    ASSERT_EQ(Open(deleter, Join(kParameters, u"Leaf"), DELETE), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(deleter.get()), STATUS_SUCCESS);
}

TEST_F(ZwRegistryTest, ValuesAndKeysChangeThroughHandles)
{
    Key key;
    ASSERT_EQ(Open(key, kParameters), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key.get(), u"Mode", 3), STATUS_SUCCESS);
    EXPECT_EQ(Store().GetDword(kParameters, u"mode"), 3u);
    // Data is stored as given: a string without its terminator stays that way.
    Name label(u"Label");
    WCHAR text[] = {u'h', u'i'};
    ASSERT_EQ(ZwSetValueKey(key.get(), label.get(), 0, REG_SZ, text, sizeof text), STATUS_SUCCESS);
    EXPECT_EQ(Store().QueryValue(kParameters, u"Label")->data, Bytes({'h', 0, 'i', 0}));

    Name mode(u"MODE");
    EXPECT_EQ(ZwDeleteValueKey(key.get(), mode.get()), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key.get(), mode.get()), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwFlushKey(key.get()), STATUS_SUCCESS);

    // A key with subkeys and a hive root cannot go.
    Key vendor;
    ASSERT_EQ(Open(vendor, kVendor), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(vendor.get()), STATUS_CANNOT_DELETE);
    Key hive;
    ASSERT_EQ(Open(hive, u"\\Registry\\Machine"), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(hive.get()), STATUS_CANNOT_DELETE);

    // After deletion the handle stays open but dead, even once a key of the same name exists again.
    ASSERT_EQ(ZwDeleteKey(key.get()), STATUS_SUCCESS);
    EXPECT_FALSE(Store().KeyExists(kParameters));
    ASSERT_TRUE(Store().CreateKey(kParameters));
    EXPECT_EQ(SetDword(key.get(), u"Mode", 4), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(key.get()), STATUS_KEY_DELETED);
    Key relative;
    EXPECT_EQ(Open(relative, u"", KEY_READ, key.get()), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwFlushKey(key.get()), STATUS_KEY_DELETED);
    EXPECT_FALSE(Store().QueryValue(kParameters, u"Mode").has_value());

    HANDLE raw = key.get();
    key.Close();
    EXPECT_EQ(ZwClose(raw), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwFlushKey(raw), STATUS_INVALID_HANDLE);
}

TEST_F(ZwRegistryTest, InjectedFailureReachesTheMatchingCallOnly)
{
    using machine::RegistryOp;
    const std::u16string sibling = Join(kVendor, u"ParametersOld"); // shares the prefix text, not the key
    for (const std::u16string& path : {std::u16string(kParameters), sibling})
    {
        ASSERT_TRUE(Store().CreateKey(Join(path, u"Sub")));
        ASSERT_TRUE(Store().SetDword(path, u"Mode", 1));
    }

    // Handles are opened before the failure is injected, so that only the call under test meets it.
    struct Target
    {
        std::u16string path;
        Key key;
        Key doomed;
    };
    using Run = std::function<NTSTATUS(Target&)>;
    const std::pair<RegistryOp, Run> calls[] = {
        {RegistryOp::Open,
         [](Target& t) {
             Key key;
             return Open(key, t.path);
         }},
        {RegistryOp::Create,
         [](Target& t) {
             Key key;
             return Create(key, t.path);
         }},
        {RegistryOp::QueryValue,
         [](Target& t) {
             std::vector<uint8_t> buffer(32);
             ULONG length;
             return Query(t.key.get(), u"Mode", KeyValuePartialInformation, buffer, &length);
         }},
        {RegistryOp::SetValue, [](Target& t) { return SetDword(t.key.get(), u"Mode", 1); }},
        {RegistryOp::DeleteValue,
         [](Target& t) {
             Name name(u"Mode");
             NTSTATUS status = ZwDeleteValueKey(t.key.get(), name.get());
             Store().SetDword(t.path, u"Mode", 1);
             return status;
         }},
        {RegistryOp::Enumerate,
         [](Target& t) {
             UCHAR buffer[64];
             ULONG length;
             NTSTATUS keys = ZwEnumerateKey(t.key.get(), 0, KeyBasicInformation, buffer, sizeof buffer, &length);
             NTSTATUS values =
                 ZwEnumerateValueKey(t.key.get(), 0, KeyValueBasicInformation, buffer, sizeof buffer, &length);
             EXPECT_EQ(keys, values) << "subkeys and values enumerate under the same rule";
             return values;
         }},
        {RegistryOp::DeleteKey, [](Target& t) { return ZwDeleteKey(t.doomed.get()); }},
        {RegistryOp::Flush, [](Target& t) { return ZwFlushKey(t.key.get()); }},
    };

    for (const auto& injected : calls)
    {
        const RegistryOp injectedOp = injected.first;
        SCOPED_TRACE(testing::Message() << "failure injected into op " << int(injectedOp));
        Target targets[2] = {{std::u16string(kParameters)}, {sibling}};
        for (Target& t : targets)
        {
            ASSERT_TRUE(Store().CreateKey(Join(t.path, u"Doomed")));
            ASSERT_EQ(Open(t.key, t.path), STATUS_SUCCESS);
            ASSERT_EQ(Open(t.doomed, Join(t.path, u"Doomed")), STATUS_SUCCESS);
        }
        Store().InjectFailure({injectedOp, std::u16string(kParameters), std::nullopt, STATUS_REGISTRY_IO_FAILED});
        for (const auto& [op, run] : calls)
        {
            EXPECT_EQ(run(targets[0]), op == injectedOp ? STATUS_REGISTRY_IO_FAILED : STATUS_SUCCESS)
                << "op " << int(op) << " on the key";
            EXPECT_EQ(run(targets[1]), STATUS_SUCCESS) << "op " << int(op) << " on the sibling";
        }
        // Keys below the prefix are covered too.
        Key below;
        EXPECT_EQ(Open(below, Join(kParameters, u"sub")),
                  injectedOp == RegistryOp::Open ? STATUS_REGISTRY_IO_FAILED : STATUS_SUCCESS);
        Store().ClearInjectedFailures();
    }

    // A rule for one value, for a limited number of calls, leaves other values and later calls alone.
    Store().InjectFailure({RegistryOp::SetValue, std::u16string(kVendor), u"mode", STATUS_INSUFFICIENT_RESOURCES, 2});
    Key key;
    ASSERT_EQ(Open(key, kParameters), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(key.get(), u"Other", 9), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(key.get(), u"Mode", 7), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(SetDword(key.get(), u"MODE", 7), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Store().GetDword(kParameters, u"Mode"), 1u) << "a failed write changes nothing";
    EXPECT_EQ(SetDword(key.get(), u"Mode", 7), STATUS_SUCCESS);
    EXPECT_EQ(Store().GetDword(kParameters, u"Mode"), 7u);
}

TEST_F(ZwRegistryTest, CallsAbovePassiveLevelStopTheMachine)
{
    EXPECT_DEATH(
        {
            machine::SetCurrentIrql(machine::kDispatchLevel);
            Key key;
            (void)Open(key, kParameters);
        },
        "ZwOpenKey called above PASSIVE_LEVEL");
}

} // namespace

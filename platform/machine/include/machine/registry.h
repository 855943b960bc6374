// The machine's registry: one in-memory store of keys and values that kernel-mode and user-mode calls share, with a
// text form tests and hosts load and save, and injectable failures for the calls built on it.
//
// Keys are absolute paths under \Registry ("\Registry\Machine\System\CurrentControlSet\Services\x\Parameters").
// Key and value names compare case-insensitively (ASCII folding) and keep the case they were first given in. A value
// is a type and raw bytes, exactly as Windows keeps it: strings are UTF-16LE with their terminating NUL, multi-strings
// end with an extra NUL. Subkeys and values enumerate in creation order.
//
// \Registry, \Registry\Machine and \Registry\User always exist: Clear and Load bring them back and they cannot be
// deleted, as hive roots cannot on Windows.
//
// The store itself never fails on its own; failures injected here are consulted by the Windows-shaped surfaces
// (Zw*, Reg*) through TakeInjectedFailure, so that a test's own setup through this class is not affected by them.
//
// Text form, one line per key or value, UTF-8:
//
//   ; comment (a line starting with ';' or '#'); blank lines are ignored
//   [\Registry\Machine\Software\Example]
//   ""=sz:"the default value"
//   "Count"=dword:0000000a
//   "Big"=qword:0000000100000000
//   "Blob"=hex:01,02,ff
//   "Path"=expand_sz:"%SystemRoot%\\system32"
//   "Names"=multi_sz:"one","two"
//   "Marker"=none:
//   "Odd"=hex(5):01,00,00,00
//
// A section line is the key path between '[' and the last ']'; a path holding control characters or unpaired
// surrogates is written quoted instead, with the escapes below: ["\\Registry\\Machine\\line\nbreak"]. Value names and
// strings are quoted with \\, \", \n, \r, \t and \uXXXX (one UTF-16 unit) as escapes; other characters are UTF-8.
// hex(N) carries any type N (decimal) as raw bytes; the writer falls back to it whenever the friendly form would not
// give back the same bytes (a REG_SZ without its NUL, a DWORD of 3 bytes). A key without values is written as a
// bare section line; a key whose subkeys are written needs no section of its own unless it has values.
#pragma once

#include "machine/scheduler.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace machine
{

// Value types, with their Windows numbers.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

struct RegistryValue
{
    std::u16string name; // empty: the key's default value
    uint32_t type = kRegNone;
    std::vector<uint8_t> data;

    bool operator==(const RegistryValue&) const = default;
};

// The bytes Windows stores for a string (UTF-16LE plus NUL) and a multi-string (each string plus NUL, then a NUL).
std::vector<uint8_t> RegistryStringBytes(std::u16string_view text);
std::vector<uint8_t> RegistryMultiStringBytes(const std::vector<std::u16string>& strings);

// Operations a failure can be injected into. Enumerate covers subkeys and values alike.
enum class RegistryOp
{
    Open,
    Create,
    QueryValue,
    SetValue,
    DeleteValue,
    Enumerate,
    DeleteKey,
    Flush,
};

constexpr int32_t kFailAlways = -1;

struct RegistryFailure
{
    RegistryOp op;
    // The key this applies to and every key below it; empty: every key.
    std::u16string keyPrefix;
    // For QueryValue, SetValue and DeleteValue: only this value. Unset: any value. A rule naming a value never
    // matches operations on whole keys.
    std::optional<std::u16string> valueName;
    // What the call returns instead of doing its work (an NTSTATUS; never 0).
    int32_t status;
    // How many matching calls fail before the rule is spent, or kFailAlways.
    int32_t count = kFailAlways;
};

enum class CreateKeyResult
{
    Created,
    Opened,        // it existed already
    ParentMissing, // CreateSubkey only
    InvalidPath,
};

enum class DeleteKeyResult
{
    Deleted,
    NotFound,
    HasSubkeys,
    HiveRoot,
};

// A key path is valid when it is '\' followed by backslash-separated, non-empty names, the first being "Registry".
bool IsValidRegistryPath(std::u16string_view path);

class Registry
{
  public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Keys.
    // Creates the key and any missing parents; false for an invalid path.
    bool CreateKey(std::u16string_view path);
    // Creates only the last key of the path, as NtCreateKey does: its parent must exist.
    CreateKeyResult CreateSubkey(std::u16string_view path);
    bool KeyExists(std::u16string_view path) const;
    // Identity of the key now at this path: a key deleted and created again gets a new one. Lets handles notice
    // that the key they were opened on is gone.
    std::optional<uint64_t> KeySerial(std::u16string_view path) const;
    // Deletes a key that has no subkeys.
    DeleteKeyResult DeleteKey(std::u16string_view path);
    // Deletes a key with everything below it; false when the key is missing or a hive root.
    bool DeleteKeyTree(std::u16string_view path);
    // The name of the index-th subkey, in creation order; nullopt past the end or for a missing key.
    std::optional<std::u16string> SubkeyName(std::u16string_view path, size_t index) const;
    std::vector<std::u16string> SubkeyNames(std::u16string_view path) const;

    // Values. Setters return false when the key does not exist; they do not create it.
    bool SetValue(std::u16string_view path, std::u16string_view name, uint32_t type, std::span<const uint8_t> data);
    std::optional<RegistryValue> QueryValue(std::u16string_view path, std::u16string_view name) const;
    bool DeleteValue(std::u16string_view path, std::u16string_view name);
    // The index-th value, in creation order; nullopt past the end or for a missing key.
    std::optional<RegistryValue> ValueAt(std::u16string_view path, size_t index) const;
    std::vector<RegistryValue> Values(std::u16string_view path) const;

    bool SetDword(std::u16string_view path, std::u16string_view name, uint32_t value);
    bool SetQword(std::u16string_view path, std::u16string_view name, uint64_t value);
    bool SetBinary(std::u16string_view path, std::u16string_view name, std::span<const uint8_t> data);
    // type: kRegSz or kRegExpandSz.
    bool SetString(std::u16string_view path, std::u16string_view name, std::u16string_view value,
                   uint32_t type = kRegSz);
    bool SetMultiString(std::u16string_view path, std::u16string_view name, const std::vector<std::u16string>& value);

    // Getters return nullopt when the value is missing or not of the getter's type and shape (a DWORD of 4 bytes).
    std::optional<uint32_t> GetDword(std::u16string_view path, std::u16string_view name) const;
    std::optional<uint64_t> GetQword(std::u16string_view path, std::u16string_view name) const;
    std::optional<std::vector<uint8_t>> GetBinary(std::u16string_view path, std::u16string_view name) const;
    // REG_SZ or REG_EXPAND_SZ, up to the first NUL (data without a terminator is read to its end).
    std::optional<std::u16string> GetString(std::u16string_view path, std::u16string_view name) const;
    std::optional<std::vector<std::u16string>> GetMultiString(std::u16string_view path, std::u16string_view name) const;

    // Back to the three hive roots, with no values. Injected failures stay.
    void Clear();

    // Text form (see the top of this file). Load replaces the whole content; on any error it leaves the store as it
    // was and, when error is given, says where and why ("line 12: ..." or "<file>: line 12: ...").
    std::string SaveToString() const;
    bool LoadFromString(std::string_view text, std::string* error = nullptr);
    bool Save(const std::string& file, std::string* error = nullptr) const;
    bool Load(const std::string& file, std::string* error = nullptr);

    // Injected failures. Rules are tried in the order they were injected; the first that matches is used.
    void InjectFailure(const RegistryFailure& failure);
    void ClearInjectedFailures();
    // The status the given operation must fail with (spending one use of the matching rule), or 0 when it is to go
    // ahead. valueName is given for value operations only.
    int32_t TakeInjectedFailure(RegistryOp op, std::u16string_view keyPath,
                                std::optional<std::u16string_view> valueName = std::nullopt);

    struct Node;

  private:
    mutable machine::HostMutex lock_;
    std::unique_ptr<Node> root_;
    uint64_t nextSerial_ = 1;
    std::vector<RegistryFailure> failures_;
};

// The machine's one registry, shared by every host thread and both modes.
Registry& TheRegistry();

} // namespace machine

// Program modules and their resources: a module is a shared object whose ".rsrc" section holds a compiled resource
// script (the .res format: one header per resource, its type, name and language, then its bytes). The loader reads
// the section from the file, calls the image's entry point as a DLL's, and finds resources as the system's resource
// loader does. Activation contexts made from a module's manifest decide the common-controls version of the windows
// created while they are active. Module files are outside input: every offset is checked against the bytes there.
#include "um_windows.h"

#include "um/module_host.h"

#include "machine/bugcheck.h"
#include "machine/machine.h"
#include "machine/scheduler.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <link.h>
#include <memory>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

// Loads program modules from shared-object files, finds the resources in them and keeps the
// activation contexts that pick a version of the common controls. Open copies the .rsrc bytes and
// indexes them; the record's address is the HMODULE, an index entry's address is the HRSRC, and a
// resource's data pointer leads into the copied bytes, so all three end with ModuleHostUnload.
// Contexts form a stack per thread, whose top decides the version that InitCommonControlsEx
// registers classes for. Sets under locks hold the live modules and the registered classes.
struct _PROGRAM_MODULE
{
    void* library = nullptr; // null for a data file
    std::vector<uint8_t> resources; // the .res bytes
    struct Resource
    {
        std::variant<uint16_t, std::u16string> type;
        std::variant<uint16_t, std::u16string> name;
        uint16_t language = 0;
        size_t offset = 0;
        size_t size = 0;
    };
    std::vector<Resource> entries;
};

namespace
{

using ProgramModule = _PROGRAM_MODULE;
using Id = std::variant<uint16_t, std::u16string>;

constexpr uint16_t kOrdinalMark = 0xFFFF;
constexpr uint16_t kNeutralLanguage = 0;
constexpr size_t kStringsPerBlock = 16;
constexpr int kDefaultControlsVersion = 5;
constexpr int kLinkControlsVersion = 6;
// The window layer's kinds of the two common controls.
constexpr const char* kProgressKind = "progress";
constexpr const char* kLinkKind = "link";

machine::HostMutex g_modulesLock;
std::set<ProgramModule*> g_modules;

// Compares the handle with the live modules without following it. The lock covers the lookup
// alone, so a module must not be unloaded while another call still uses the result.
ProgramModule* ModuleOf(HMODULE handle)
{
    std::lock_guard<machine::HostMutex> guard(g_modulesLock);
    auto* module = reinterpret_cast<ProgramModule*>(handle);
    return g_modules.count(module) != 0 ? module : nullptr;
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

template <typename T> bool ReadAt(const std::vector<uint8_t>& bytes, size_t offset, T* value)
{
    // The offset is compared first so that the subtraction cannot wrap. The bytes are then copied,
    // because the offset need not be aligned for T.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    std::memcpy(value, bytes.data() + offset, sizeof(T));
    return true;
}

// The ".rsrc" section of a 64-bit ELF image; false when the file has none.
bool ResourceSection(const std::vector<uint8_t>& image, std::vector<uint8_t>* section)
{
    Elf64_Ehdr header{};
    if (!ReadAt(image, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
        return false;
    // The header of the section that holds the section names; the name offsets of the other
    // headers count from its start.
    Elf64_Shdr names{};
    if (!ReadAt(image, size_t(header.e_shoff) + size_t(header.e_shstrndx) * sizeof(Elf64_Shdr), &names))
        return false;
    for (size_t i = 0; i < header.e_shnum; ++i)
    {
        Elf64_Shdr entry{};
        if (!ReadAt(image, size_t(header.e_shoff) + i * sizeof(Elf64_Shdr), &entry))
            return false;
        const size_t nameAt = size_t(names.sh_offset) + entry.sh_name;
        constexpr std::string_view kName = ".rsrc";
        // Compares six bytes, the terminator included, so a section called ".rsrc2" does not
        // match.
        if (nameAt > image.size() || image.size() - nameAt < kName.size() + 1 ||
            std::memcmp(image.data() + nameAt, kName.data(), kName.size() + 1) != 0)
            continue;
        if (entry.sh_offset > image.size() || image.size() - entry.sh_offset < entry.sh_size)
            return false;
        section->assign(image.begin() + ptrdiff_t(entry.sh_offset),
                        image.begin() + ptrdiff_t(entry.sh_offset + entry.sh_size));
        return true;
    }
    return false;
}

// Rounds up to a multiple of 4: 37 becomes 40, and 40 stays 40.
size_t Align4(size_t offset)
{
    return (offset + 3) & ~size_t(3);
}

// A type or name of a resource header: an ordinal after 0xFFFF, or a zero-terminated UTF-16 name (upper case,
// as names are compared).
bool ReadId(const std::vector<uint8_t>& bytes, size_t end, size_t* at, Id* id)
{
    // Only looked at here, without moving *at: when it is not the ordinal mark, it is the first
    // character of the name and the loop reads it again.
    uint16_t first = 0;
    if (*at + 2 > end || !ReadAt(bytes, *at, &first))
        return false;
    if (first == kOrdinalMark)
    {
        uint16_t ordinal = 0;
        if (*at + 4 > end || !ReadAt(bytes, *at + 2, &ordinal))
            return false;
        *id = ordinal;
        *at += 4;
        return true;
    }
    std::u16string name;
    for (;;)
    {
        uint16_t c = 0;
        if (*at + 2 > end || !ReadAt(bytes, *at, &c))
            return false;
        *at += 2;
        if (c == 0)
            break;
        name += char16_t(c >= u'a' && c <= u'z' ? c - 0x20 : c);
    }
    *id = name;
    return true;
}

bool ParseResources(ProgramModule* module)
{
    const std::vector<uint8_t>& bytes = module->resources;
    size_t at = 0;
    // Walks the entries, each starting on a multiple of 4. Fewer than 8 bytes at the end cannot
    // hold the two sizes and are ignored.
    while (at + 8 <= bytes.size())
    {
        uint32_t dataSize = 0, headerSize = 0;
        ReadAt(bytes, at, &dataSize);
        ReadAt(bytes, at + 4, &headerSize);
        // Each test makes the next subtraction valid. With 100 bytes left and a header of 32, the
        // data may take at most 68.
        if (headerSize < 8 || headerSize > bytes.size() - at || dataSize > bytes.size() - at - headerSize)
            return false;
        const size_t headerEnd = at + headerSize;
        size_t field = at + 8;
        ProgramModule::Resource resource;
        if (!ReadId(bytes, headerEnd, &field, &resource.type) || !ReadId(bytes, headerEnd, &field, &resource.name))
            return false;
        // The type and name can end on an odd word, so the fixed fields begin at the next multiple
        // of 4.
        field = Align4(field);
        // DataVersion (4), MemoryFlags (2), then the language.
        if (field + 8 > headerEnd || !ReadAt(bytes, field + 6, &resource.language))
            return false;
        // Offsets count from the start of module->resources, not from the start of the file.
        resource.offset = headerEnd;
        resource.size = dataSize;
        // The file opens with an empty entry of type 0.
        if (!(std::holds_alternative<uint16_t>(resource.type) && std::get<uint16_t>(resource.type) == 0))
            module->entries.push_back(std::move(resource));
        // The padding after the data is not part of dataSize: a header ending at 32 with 5 bytes
        // of data puts the next entry at 40.
        at = Align4(headerEnd + dataSize);
    }
    return true;
}

// A type or name argument: an integer resource, "#123", or a name.
Id IdOf(LPCSTR text)
{
    // The order matters: an integer resource is a number in the pointer and must not be read as
    // text. "#10" and the integer 10 give the same Id.
    if (IS_INTRESOURCE(text))
        return uint16_t(reinterpret_cast<ULONG_PTR>(text));
    if (text[0] == '#')
        return uint16_t(std::strtoul(text + 1, nullptr, 10));
    std::u16string name;
    // Folded to upper case as ReadId does, since Choose compares names exactly. The cast keeps
    // bytes above 0x7F from being sign-extended.
    for (const char* c = text; *c != 0; ++c)
        name += char16_t(*c >= 'a' && *c <= 'z' ? *c - 0x20 : static_cast<unsigned char>(*c));
    return name;
}

// The user interface's language, then the neutral one, then any: as the system's resource loader chooses.
const ProgramModule::Resource* Choose(const ProgramModule& module, const Id& type, const Id& name,
                                      const uint16_t* language, DWORD* error)
{
    const ProgramModule::Resource* neutral = nullptr;
    const ProgramModule::Resource* any = nullptr;
    bool typeSeen = false;
    const uint16_t wanted = language != nullptr ? *language : GetUserDefaultUILanguage();
    for (const ProgramModule::Resource& resource : module.entries)
    {
        if (resource.type != type)
            continue;
        typeSeen = true;
        if (resource.name != name)
            continue;
        // An exact language ends the search at once; the other candidates are remembered in file
        // order, the first of each kind winning.
        if (resource.language == wanted)
            return &resource;
        if (resource.language == kNeutralLanguage && neutral == nullptr)
            neutral = &resource;
        if (any == nullptr)
            any = &resource;
    }
    // A caller that names a language gets no substitute. The error tells how far the match went:
    // type missing, name missing, or just the language missing.
    if (language != nullptr)
    {
        *error = typeSeen ? (any != nullptr ? ERROR_RESOURCE_LANG_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND)
                          : ERROR_RESOURCE_TYPE_NOT_FOUND;
        return nullptr;
    }
    if (neutral != nullptr)
        return neutral;
    if (any != nullptr)
        return any;
    *error = typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
    return nullptr;
}

HMODULE Open(const std::string& hostPath, bool withCode, std::string* error)
{
    auto module = std::make_unique<ProgramModule>();
    std::vector<uint8_t> image;
    if (!ReadFileBytes(hostPath, &image))
    {
        *error = "cannot read " + hostPath;
        return nullptr;
    }
    if (!ResourceSection(image, &module->resources) || !ParseResources(module.get()))
    {
        *error = hostPath + " has no resource section in the .res format";
        return nullptr;
    }
    Elf64_Ehdr header{};
    ReadAt(image, 0, &header);
    HMODULE handle = reinterpret_cast<HMODULE>(module.get());
    if (withCode)
    {
        // An entry address of 0 is how ELF says that an image has none.
        if (header.e_entry == 0)
        {
            *error = hostPath + " has no entry point";
            return nullptr;
        }
        // RTLD_NOW makes a missing symbol fail here instead of at some later call; RTLD_LOCAL
        // keeps the module's symbols from those loaded after it.
        module->library = dlopen(hostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module->library == nullptr)
        {
            *error = dlerror();
            return nullptr;
        }
    }
    {
        // Registered before the entry point runs, because a module may look for its own resources
        // during DLL_PROCESS_ATTACH and ModuleOf would otherwise refuse the handle.
        std::lock_guard<machine::HostMutex> guard(g_modulesLock);
        g_modules.insert(module.get());
    }
    // From here on the record belongs to the handle and is deleted by ModuleHostUnload.
    ProgramModule* opened = module.release();
    if (withCode)
    {
        link_map* map = nullptr;
        dlinfo(opened->library, RTLD_DI_LINKMAP, &map);
        using Entry = BOOL (*)(HINSTANCE, DWORD, LPVOID);
        // e_entry is relative to where the image was loaded: base 0x10000 and entry 0x1040 give
        // 0x11040.
        const auto entry = reinterpret_cast<Entry>(map->l_addr + header.e_entry);
        entry(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_ATTACH, nullptr);
    }
    return handle;
}

// ---- activation contexts ----

struct ActivationContext
{
    // Starts at 1 for the handle that CreateActCtxA returns. Activations and property-sheet pages
    // add their own, so ReleaseActCtx may come while the context is still in use.
    std::atomic<int> references{1};
    int controlsVersion = kDefaultControlsVersion;
};

struct ActiveEntry
{
    ActivationContext* context;
    ULONG_PTR cookie;
};

// The contexts active on this thread, innermost last.
thread_local std::vector<ActiveEntry> t_active;
std::atomic<ULONG_PTR> g_nextCookie{1};

void Release(ActivationContext* context)
{
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (context != nullptr && context->references.fetch_sub(1) == 1)
        delete context;
}

// The common-controls version a manifest asks for: 6 with a dependency on the assembly of version 6.0.0.0.
int ControlsVersionOf(std::string_view manifest)
{
    const size_t assembly = manifest.find("Microsoft.Windows.Common-Controls");
    if (assembly == std::string_view::npos)
        return kDefaultControlsVersion;
    // Cuts out the element around the assembly's name, so the version of another element, such as
    // the program's own identity, is not taken for it.
    const size_t identityStart = manifest.rfind('<', assembly);
    const size_t identityEnd = manifest.find('>', assembly);
    const std::string_view identity = manifest.substr(identityStart, identityEnd - identityStart);
    return identity.find("version=\"6.0.0.0\"") != std::string_view::npos ? kLinkControlsVersion
                                                                          : kDefaultControlsVersion;
}

// Classes registered by InitCommonControlsEx, per process and version.
struct RegisteredClass
{
    uint32_t process;
    int version;
    std::string kind;
    auto operator<=>(const RegisteredClass&) const = default;
};
machine::HostMutex g_classesLock;
std::set<RegisteredClass> g_classes;
// The boot that g_classes belongs to; registrations made under another boot serial do not count.
uint64_t g_classesBoot = 0;

} // namespace

HMODULE ModuleHostLoad(const std::string& hostPath, std::string* error)
{
    return Open(hostPath, true, error);
}

HMODULE ModuleHostLoadDataFile(const std::string& hostPath, std::string* error)
{
    return Open(hostPath, false, error);
}

void ModuleHostUnload(HMODULE handle)
{
    ProgramModule* module = ModuleOf(handle);
    if (module == nullptr)
        return;
    if (module->library != nullptr)
    {
        link_map* map = nullptr;
        dlinfo(module->library, RTLD_DI_LINKMAP, &map);
        std::vector<uint8_t> header(sizeof(Elf64_Ehdr));
        Elf64_Ehdr elf{};
        // The file's bytes were not kept, so the entry address is read again from the ELF header
        // mapped at the load base.
        std::memcpy(&elf, reinterpret_cast<const void*>(map->l_addr), sizeof(elf));
        using Entry = BOOL (*)(HINSTANCE, DWORD, LPVOID);
        // Called while the handle is still registered and the code still mapped, so the module can
        // use both during DLL_PROCESS_DETACH.
        reinterpret_cast<Entry>(map->l_addr + elf.e_entry)(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH,
                                                           nullptr);
        dlclose(module->library);
    }
    {
        // The handle leaves the set before the delete, so later calls with it fail in ModuleOf
        // instead of reaching freed memory.
        std::lock_guard<machine::HostMutex> guard(g_modulesLock);
        g_modules.erase(module);
    }
    delete module;
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule)
{
    // The host never sends thread notifications; a module may still ask.
    return ModuleOf(hLibModule) != nullptr ? TRUE : um::Fail(ERROR_INVALID_HANDLE);
}

HRSRC FindResourceExA(HMODULE hModule, LPCSTR lpType, LPCSTR lpName, WORD wLanguage)
{
    ProgramModule* module = ModuleOf(hModule);
    if (module == nullptr)
    {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    if (lpType == nullptr || lpName == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = 0;
    const uint16_t language = wLanguage;
    // Language 0 is passed on as no language, which lets Choose fall back from the user
    // interface's language to the neutral one and then to another.
    const auto* resource = Choose(*module, IdOf(lpType), IdOf(lpName), wLanguage != 0 ? &language : nullptr, &error);
    if (resource == nullptr)
        SetLastError(error);
    return const_cast<ProgramModule::Resource*>(resource);
}

HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType)
{
    return FindResourceExA(hModule, lpType, lpName, 0);
}

// Returns an address inside the module's own copy of the bytes. hResInfo must come from the same
// module, since its offset is applied to this one; the result must not be freed.
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo)
{
    ProgramModule* module = ModuleOf(hModule);
    if (module == nullptr || hResInfo == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const auto* resource = static_cast<const ProgramModule::Resource*>(hResInfo);
    return const_cast<uint8_t*>(module->resources.data() + resource->offset);
}

LPVOID LockResource(HGLOBAL hResData)
{
    return hResData;
}

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo)
{
    if (ModuleOf(hModule) == nullptr || hResInfo == nullptr)
        return 0;
    return DWORD(static_cast<const ProgramModule::Resource*>(hResInfo)->size);
}

int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax)
{
    if (lpBuffer == nullptr || cchBufferMax <= 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Leaves an empty string in the buffer when the lookup fails.
    lpBuffer[0] = 0;
    std::u16string wide;
    if (!um::LoadModuleString(reinterpret_cast<HMODULE>(hInstance), uID, &wide))
        return 0;
    const std::string narrow = um::WideToAnsi(wide);
    // Keeps one byte for the terminator: "hello" in a buffer of 4 becomes "hel" and the result is
    // 3.
    const size_t copied = std::min(narrow.size(), size_t(cchBufferMax - 1));
    std::memcpy(lpBuffer, narrow.data(), copied);
    lpBuffer[copied] = 0;
    return int(copied);
}

HANDLE CreateActCtxA(PCACTCTXA pActCtx)
{
    if (pActCtx == nullptr || pActCtx->cbSize != sizeof(ACTCTXA) ||
        (pActCtx->dwFlags & (ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID)) !=
            (ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID))
    {
        // The host makes contexts from a module's manifest resource only.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const um::ResourceBytes manifest = um::FindModuleResource(pActCtx->hModule, RT_MANIFEST, pActCtx->lpResourceName);
    // FindResourceA has already set the last error. The failure value is not null, because null is
    // a valid argument of ActivateActCtx.
    if (manifest.data == nullptr)
        return INVALID_HANDLE_VALUE;
    const std::string_view text(reinterpret_cast<const char*>(manifest.data), manifest.size);
    if (text.find("<assembly") == std::string_view::npos)
    {
        SetLastError(ERROR_SXS_CANT_GEN_ACTCTX);
        return INVALID_HANDLE_VALUE;
    }
    auto* context = new ActivationContext();
    // The version is taken from the manifest now; its text is not kept in the context.
    context->controlsVersion = ControlsVersionOf(text);
    return context;
}

BOOL ActivateActCtx(HANDLE hActCtx, ULONG_PTR* lpCookie)
{
    if (lpCookie == nullptr || hActCtx == INVALID_HANDLE_VALUE)
        return um::Fail(ERROR_INVALID_PARAMETER);
    auto* context = static_cast<ActivationContext*>(hActCtx);
    // A null handle is pushed as well: it hides the contexts below it and brings back the default
    // controls version until it is deactivated.
    if (context != nullptr)
        context->references.fetch_add(1);
    *lpCookie = g_nextCookie.fetch_add(1);
    t_active.push_back({context, *lpCookie});
    return TRUE;
}

BOOL DeactivateActCtx(DWORD, ULONG_PTR ulCookie)
{
    // Activations must be undone on the same thread and in reverse order. Anything else is a bug
    // check, not an error return.
    if (t_active.empty() || t_active.back().cookie != ulCookie)
        machine::BugCheck("HOST_SXS", "an activation context was deactivated out of order");
    Release(t_active.back().context);
    t_active.pop_back();
    return TRUE;
}

void ReleaseActCtx(HANDLE hActCtx)
{
    if (hActCtx != nullptr && hActCtx != INVALID_HANDLE_VALUE)
        Release(static_cast<ActivationContext*>(hActCtx));
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce)
{
    if (picce == nullptr || picce->dwSize != sizeof(INITCOMMONCONTROLSEX))
        return FALSE;
    // The caller's active context decides the version, so the same call registers different
    // classes inside and outside a version 6 context.
    const int version = um::ActiveControlsVersion();
    std::lock_guard<machine::HostMutex> guard(g_classesLock);
    if (g_classesBoot != machine::BootSerial())
    {
        g_classes.clear();
        g_classesBoot = machine::BootSerial();
    }
    const uint32_t process = GetCurrentProcessId();
    if ((picce->dwICC & ICC_PROGRESS_CLASS) != 0)
        g_classes.insert({process, version, kProgressKind});
    if ((picce->dwICC & ICC_LINK_CLASS) != 0)
    {
        // The link control exists from version 6 on. A progress class asked for in the same call
        // stays registered although the result is FALSE.
        if (version < kLinkControlsVersion)
            return FALSE;
        g_classes.insert({process, version, kLinkKind});
    }
    return TRUE;
}

namespace um
{

ResourceBytes FindModuleResource(HMODULE module, LPCSTR type, LPCSTR name)
{
    HRSRC found = FindResourceA(module, name, type);
    if (found == nullptr)
        return {};
    return {static_cast<const uint8_t*>(LockResource(LoadResource(module, found))), SizeofResource(module, found)};
}

bool LoadModuleString(HMODULE module, UINT id, std::u16string* text)
{
    // Strings are stored in blocks of 16, numbered from 1. Identifier 37 is in block 37 / 16 + 1 =
    // 3, at index 37 % 16 = 5.
    const uint16_t block = uint16_t((id >> 4) + 1);
    const ResourceBytes bytes = FindModuleResource(module, RT_STRING, MAKEINTRESOURCE(block));
    if (bytes.data == nullptr)
        return false;
    size_t at = 0;
    for (size_t index = 0; index < kStringsPerBlock; ++index)
    {
        // A string is a 16-bit count of units followed by the units, without a terminator, so
        // those before the wanted one must be stepped over. Both the count and the units are
        // checked against the end of the block.
        if (at + 2 > bytes.size)
            return false;
        uint16_t length = 0;
        std::memcpy(&length, bytes.data + at, 2);
        at += 2;
        if (length > (bytes.size - at) / 2)
            return false;
        if (index == (id & (kStringsPerBlock - 1)))
        {
            // A block has all 16 places; one without a string has length 0 and is reported as not
            // found.
            if (length == 0)
            {
                SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
                return false;
            }
            text->resize(length);
            std::memcpy(text->data(), bytes.data + at, size_t(length) * 2);
            return true;
        }
        at += size_t(length) * 2;
    }
    return false;
}

FARPROC ProgramModuleExport(HMODULE handle, LPCSTR name, bool* isProgramModule)
{
    // The flag tells the caller whether a null result means a missing export or a handle that is
    // no program module.
    ProgramModule* module = ModuleOf(handle);
    *isProgramModule = module != nullptr;
    // Program modules export by name only; a data file exports nothing.
    if (module == nullptr || module->library == nullptr || reinterpret_cast<ULONG_PTR>(name) < 0x10000)
        return nullptr;
    return reinterpret_cast<FARPROC>(dlsym(module->library, name));
}

int ActiveControlsVersion()
{
    return t_active.empty() || t_active.back().context == nullptr ? kDefaultControlsVersion
                                                                  : t_active.back().context->controlsVersion;
}

bool ControlClassRegistered(const char* kind, int version)
{
    // The window manager's own classes (buttons, edits, statics) exist in every process.
    if (std::string_view(kind) != kProgressKind && std::string_view(kind) != kLinkKind)
        return true;
    std::lock_guard<machine::HostMutex> guard(g_classesLock);
    // The set still holds an earlier boot's classes until InitCommonControlsEx clears it, so it is
    // not consulted.
    if (g_classesBoot != machine::BootSerial())
        return false;
    // The version must match exactly: a class registered under version 5 is not found for version
    // 6.
    return g_classes.count({GetCurrentProcessId(), version, kind}) != 0;
}

// The caller owns the added reference and gives it back through ReleaseActivationContext, which
// accepts the null returned when no context is active.
HANDLE ReferenceActiveActivationContext()
{
    if (t_active.empty() || t_active.back().context == nullptr)
        return nullptr;
    t_active.back().context->references.fetch_add(1);
    return t_active.back().context;
}

void ReleaseActivationContext(HANDLE context)
{
    Release(static_cast<ActivationContext*>(context));
}

} // namespace um

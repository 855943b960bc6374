// Program modules come from whoever installed them: no module file may make the host's loader, its resource lookup,
// its string tables or its activation contexts read outside what the file holds. The first byte chooses whether the
// rest is the whole file (the image's section table reached) or the .res bytes inside the ".rsrc" section of a
// well-formed image (the resource headers reached); the lookups then ask for every type the package reads.
#include "um/module_host.h"

#include "machine/machine.h"
#include "windows.h"
#include "winuser.h"

#include <elf.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{

void Check(bool condition)
{
    if (!condition)
    {
        std::abort();
    }
}

template <typename T> void Append(std::vector<uint8_t>& bytes, const T& value)
{
    const auto* at = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), at, at + sizeof(T));
}

// A 64-bit ELF image with a section-name table and a ".rsrc" section holding the bytes, and no entry point.
std::vector<uint8_t> ImageWithResources(const std::vector<uint8_t>& resources)
{
    constexpr char kNames[] = "\0.shstrtab\0.rsrc";
    constexpr uint32_t kShstrtabName = 1, kRsrcName = 11;
    const size_t namesAt = sizeof(Elf64_Ehdr);
    const size_t resourcesAt = namesAt + sizeof(kNames);
    const size_t sectionsAt = resourcesAt + resources.size();
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_shoff = sectionsAt;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 3;
    header.e_shstrndx = 1;
    std::vector<uint8_t> image;
    Append(image, header);
    image.insert(image.end(), kNames, kNames + sizeof(kNames));
    image.insert(image.end(), resources.begin(), resources.end());
    Append(image, Elf64_Shdr{});
    Elf64_Shdr names{};
    names.sh_name = kShstrtabName;
    names.sh_type = SHT_STRTAB;
    names.sh_offset = namesAt;
    names.sh_size = sizeof(kNames);
    Append(image, names);
    Elf64_Shdr section{};
    section.sh_name = kRsrcName;
    section.sh_type = SHT_PROGBITS;
    section.sh_offset = resourcesAt;
    section.sh_size = resources.size();
    Append(image, section);
    return image;
}

// Every resource of the type and each of the first names: what the lookup gives stays inside the module's bytes.
void LookUp(HMODULE module, LPCSTR type)
{
    constexpr uint16_t kNames = 8;
    for (uint16_t name = 1; name <= kNames; ++name)
    {
        HRSRC found = FindResourceA(module, MAKEINTRESOURCE(name), type);
        if (found == nullptr)
            continue;
        const auto* bytes = static_cast<const volatile uint8_t*>(LockResource(LoadResource(module, found)));
        const DWORD size = SizeofResource(module, found);
        uint8_t sum = 0;
        for (DWORD i = 0; i < size; ++i)
            sum = uint8_t(sum + bytes[i]);
        (void)sum;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static machine::Machine* machine = new machine::Machine(); // one machine for the whole run
    (void)machine;
    static const std::string path = "/tmp/marlok-resource-module-" + std::to_string(getpid()) + ".so";
    if (size == 0)
        return 0;
    const std::vector<uint8_t> rest(data + 1, data + size);
    const std::vector<uint8_t> file = (data[0] & 1) != 0 ? ImageWithResources(rest) : rest;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

    std::string error;
    HMODULE module = ModuleHostLoadDataFile(path, &error);
    if (module == nullptr)
    {
        Check(!error.empty());
        return 0;
    }
    for (LPCSTR type : {RT_STRING, RT_DIALOG, RT_VERSION, RT_HTML, RT_MANIFEST})
        LookUp(module, type);
    FindResourceA(module, "EULA", "TEXT");
    char text[64];
    constexpr UINT kStrings = 48;
    for (UINT id = 0; id < kStrings; ++id)
    {
        const int length = LoadStringA(module, id, text, sizeof text);
        Check(length >= 0 && length < int(sizeof text) && text[length] == 0);
    }
    ACTCTXA request{};
    request.cbSize = sizeof(request);
    request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.hModule = module;
    request.lpResourceName = MAKEINTRESOURCE(ISOLATIONAWARE_MANIFEST_RESOURCE_ID);
    HANDLE context = CreateActCtxA(&request);
    if (context != INVALID_HANDLE_VALUE)
        ReleaseActCtx(context);
    ModuleHostUnload(module);
    return 0;
}

// Driver files read back through the host's version calls: the fixed information, the translation list and the
// strings of the table, and the refusals for what is not a versioned image.
#include "host_test.h"

#include "winver.h"

#include "machine/file_system.h"
#include "sim/drivers/driver_image.h"

#include <string>
#include <vector>

namespace
{

using DriverImageTest = HostTest;

std::vector<uint8_t> Block(const char* path)
{
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeA(path, &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<uint8_t> block(size);
    if (size != 0)
    {
        EXPECT_TRUE(GetFileVersionInfoA(path, 0, size, block.data()));
    }
    return block;
}

std::string Query(std::vector<uint8_t>& block, const char* name)
{
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), name, &value, &length))
        return "<none>";
    return std::string(static_cast<const char*>(value), length - 1);
}

TEST_F(DriverImageTest, VersionResourceReadsBackThroughTheVersionCalls)
{
    sim::InstallDriverFile("brelhon.sys", {.productVersion = "2.1.7.3", .fileVersion = "2.1.7.0",
                                           .translations = {{0x0411, 0x03A4}, {0x0409, 0x04B0}}});
    std::vector<uint8_t> block = Block("c:\\windows\\system32\\DRIVERS\\brelhon.sys");
    ASSERT_FALSE(block.empty());

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, DWORD(VS_FFI_SIGNATURE));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020001u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00070000u);

    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 8u);
    EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x0411);
    EXPECT_EQ(static_cast<const WORD*>(value)[1], 0x03A4);

    EXPECT_EQ(Query(block, "\\StringFileInfo\\041103a4\\ProductVersion"), "2.1.7.3");
    EXPECT_EQ(Query(block, "\\StringFileInfo\\041103A4\\productversion"), "2.1.7.3") << "names fold case";
    EXPECT_EQ(Query(block, "\\StringFileInfo\\041103a4\\CompanyName"), "Narv Corporation");
    EXPECT_EQ(Query(block, "\\StringFileInfo\\040904b0\\ProductVersion"), "<none>") << "no table of that language";
}

TEST_F(DriverImageTest, AResourceLongerThanItsTreeReadsTheSame)
{
    for (uint32_t padding : {1u, 6u, 64u})
    {
        sim::InstallDriverFile("padded.sys", {.productVersion = "3.1.4.1", .resourcePadding = padding});
        std::vector<uint8_t> block = Block("C:\\Windows\\System32\\drivers\\padded.sys");
        EXPECT_EQ(Query(block, "\\StringFileInfo\\040904b0\\ProductVersion"), "3.1.4.1") << padding;
    }
}

TEST_F(DriverImageTest, WhatIsNotAVersionedImageIsRefusedWithItsReason)
{
    machine::files::Put(sim::DriverFilePath("text.sys"), {'h', 'e', 'l', 'l', 'o'});
    sim::InstallDriverFile("bare.sys", {.withVersionResource = false});
    sim::InstallDriverFile("ok.sys");
    struct Case
    {
        const char* name;
        DWORD error;
    };
    const Case cases[] = {
        {"missing.sys", ERROR_FILE_NOT_FOUND},
        {"text.sys", ERROR_BAD_EXE_FORMAT},
        {"bare.sys", ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const Case& row : cases)
    {
        const std::string path = std::string("C:\\Windows\\System32\\drivers\\") + row.name;
        DWORD handle = 0;
        EXPECT_EQ(GetFileVersionInfoSizeA(path.c_str(), &handle), 0u) << row.name;
        EXPECT_EQ(GetLastError(), row.error) << row.name;
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA("C:\\Windows\\System32\\drivers\\ok.sys", &handle);
    std::vector<uint8_t> block(size);
    EXPECT_FALSE(GetFileVersionInfoA("C:\\Windows\\System32\\drivers\\ok.sys", 0, size - 1, block.data()))
        << "a block cut short would be read past by every query";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

} // namespace

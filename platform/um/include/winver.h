// File-version resources (version.dll): the RT_VERSION resource of a PE image in the machine's files
// (machine/file_system.h), read the way Windows reads it. The block is the resource's VS_VERSIONINFO tree as the
// image holds it (UTF-16 keys and strings), with room behind it where VerQueryValueA places the ANSI form of the
// strings it is asked for.
#pragma once

#include "windows.h"

typedef struct tagVS_FIXEDFILEINFO
{
    DWORD dwSignature; // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

#define VS_FFI_SIGNATURE 0xFEEF04BDL

// The size of the block GetFileVersionInfoA fills; 0 with ERROR_FILE_NOT_FOUND (no such file),
// ERROR_BAD_EXE_FORMAT (not a PE image) or ERROR_RESOURCE_TYPE_NOT_FOUND (no version resource). *lpdwHandle = 0.
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle);
// dwLen below the size GetFileVersionInfoSizeA gave: FALSE with ERROR_INSUFFICIENT_BUFFER (the block would be cut
// short, and every later query would read past it).
BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// "\" gives the VS_FIXEDFILEINFO; "\VarFileInfo\Translation" the array of language and code-page words (its size
// in bytes); "\StringFileInfo\<lang><cp>\<Name>" the string in ANSI (its length in characters with the NUL).
// Names compare case-insensitively. FALSE when the block has no such entry.
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen);

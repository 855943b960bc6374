// Texts of the co-installer's string table, by identifier, loaded from the module's resources in the language of
// the user interface; the reader model names (126 to 138) read the same in every language the table has.
#pragma once

#include <windows.h>

#include <string>

namespace marlokinst
{

constexpr UINT IDS_MODEL_UNKNOWN = 126;
constexpr UINT IDS_MODEL_KV_T101 = 127;
constexpr UINT IDS_MODEL_KV_T102 = 128;
constexpr UINT IDS_MODEL_KV_T103 = 129;
constexpr UINT IDS_MODEL_QMV = 130;
constexpr UINT IDS_MODEL_KV_T104_P = 131;
constexpr UINT IDS_MODEL_KV_T104_S = 132;
constexpr UINT IDS_MODEL_KV_T105 = 133;
constexpr UINT IDS_MODEL_KV_T106 = 134;
constexpr UINT IDS_MODEL_KV_T107 = 135;
constexpr UINT IDS_MODEL_KV_T108 = 136;
constexpr UINT IDS_MODEL_KV_T105_UC = 137;
constexpr UINT IDS_MODEL_KV_T109 = 138;

// The longest text a caller receives, without its zero.
constexpr size_t kModuleTextMaxBytes = 1023;

// The module whose resources the texts come from: set by the module's entry point at load, cleared at unload.
void SetModuleInstance(HINSTANCE instance);
HINSTANCE ModuleInstance();

// The text as 8-bit text (the ANSI code page) of at most kModuleTextMaxBytes bytes; empty for an identifier the
// table lacks or before the module is loaded.
std::string LoadModuleText(UINT id);

} // namespace marlokinst

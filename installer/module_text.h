// Texts of the co-installer's string table, by identifier: for now the reader model names, which read the same in
// every language the table has.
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

// The text as 8-bit text of at most kModuleTextMaxBytes bytes; empty for an identifier the table lacks.
std::string LoadModuleText(UINT id);

} // namespace marlokinst

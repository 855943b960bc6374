#include "installer/module_text.h"

namespace marlokinst
{

namespace
{

struct Text
{
    UINT id;
    const char* text;
};

const Text kTexts[] = {
    {IDS_MODEL_UNKNOWN, "unknown"},      {IDS_MODEL_KV_T101, "KV-T101"},     {IDS_MODEL_KV_T102, "KV-T102"},
    {IDS_MODEL_KV_T103, "KV-T103"},      {IDS_MODEL_QMV, "QMV"},             {IDS_MODEL_KV_T104_P, "KV-T104/P"},
    {IDS_MODEL_KV_T104_S, "KV-T104/S"},  {IDS_MODEL_KV_T105, "KV-T105"},     {IDS_MODEL_KV_T106, "KV-T106"},
    {IDS_MODEL_KV_T107, "KV-T107"},      {IDS_MODEL_KV_T108, "KV-T108"},     {IDS_MODEL_KV_T105_UC, "KV-T105/UC"},
    {IDS_MODEL_KV_T109, "KV-T109"},
};

} // namespace

std::string LoadModuleText(UINT id)
{
    for (const Text& entry : kTexts)
        if (entry.id == id)
            return std::string(entry.text).substr(0, kModuleTextMaxBytes);
    return std::string();
}

} // namespace marlokinst

// The co-installer's resources (its string table, dialogs, agreement texts) for code of it that a test links: the
// module as it ships, loaded as a data file, as the module's instance while the object lives.
#pragma once

#include "installer/module_text.h"

#include "um/module_host.h"

#include <gtest/gtest.h>

#include <string>

class ModuleResources
{
  public:
    ModuleResources()
    {
        std::string error;
        module_ = ModuleHostLoadDataFile(MARLOKINST_MODULE_PATH, &error);
        EXPECT_NE(module_, nullptr) << error;
        marlokinst::SetModuleInstance(module_);
    }
    ~ModuleResources()
    {
        marlokinst::SetModuleInstance(nullptr);
        ModuleHostUnload(module_);
    }
    ModuleResources(const ModuleResources&) = delete;
    ModuleResources& operator=(const ModuleResources&) = delete;

    HMODULE Module() const { return module_; }

  private:
    HMODULE module_ = nullptr;
};

// Driver files come from whoever installed them: no file may make the host's version calls or the co-installer's
// driver detection read outside what the file holds. The first byte chooses whether the rest is the whole file or
// the version resource inside a well-formed image (so that the resource's own tree is reached); the rest is also
// packed as a version text.
#include "installer/reader_enum.h"

#include "machine/file_system.h"
#include "machine/machine.h"
#include "sim/drivers/driver_image.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static machine::Machine* machine = new machine::Machine(); // one machine for the whole run
    (void)machine;
    if (size == 0)
        return 0;
    const std::vector<uint8_t> rest(data + 1, data + size);
    std::vector<uint8_t> file = (data[0] & 1) != 0 ? sim::BuildImageWithVersionResource(rest) : rest;
    machine::files::Put(sim::DriverFilePath("marlokusb.sys"), std::move(file));

    marlokinst::DriverRecord records[marlokinst::DRIVER_KIND_COUNT] = {};
    uint32_t count = marlokinst::DRIVER_KIND_COUNT;
    Check(marlokinst::DetectDriverFiles(&count, records) == marlokinst::QANTORDRVLIB_ERR_SUCCESS);
    Check(count <= 1);
    if (count == 1)
        Check(records[0].kind == marlokinst::DRIVER_KIND_MARLOKUSB);

    const std::string text(rest.begin(), rest.end());
    marlokinst::PackVersion(text.c_str());
    return 0;
}

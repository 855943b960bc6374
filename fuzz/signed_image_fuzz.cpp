// Program images come from a download server: no image may make the host's trust verification read outside the
// file or its signature, or report a signer for anything it did not verify. The input is the whole image on drive
// C:, checked by the co-installer's own signature check as it checks an installer before it runs it.
#include "installer/signature_check.h"
#include "um/disk_host.h"

#include "machine/machine.h"
#include "windows.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{

void Check(bool condition)
{
    if (!condition)
    {
        std::abort();
    }
}

constexpr char kImage[] = "C:\\Users\\user\\AppData\\Local\\Temp\\setup.exe";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static machine::Machine* machine = new machine::Machine(); // one machine for the whole run
    (void)machine;
    static const std::string hostPath = DiskHostPath(kImage);
    std::ofstream(hostPath, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    const Util::SignatureCheck check = Util::CheckSignature(kImage);
    Check(check.trustResult == ERROR_SUCCESS || check.signerName.empty());
    Check(!check.signedByMaker || check.trustResult == ERROR_SUCCESS);
    return 0;
}

// Whether a downloaded program may run: its Authenticode signature verifies (the platform's trust verification)
// and its signer is the maker. Any other valid signature is refused like an invalid one.
#pragma once

#include <string>

namespace Util
{

// The signer name a program must carry: the configured one ("Code Signer"), else the maker's.
std::string ExpectedSignerName();

// The result of WinVerifyTrust for the file and the common name of its signer's certificate (empty when the
// signature did not verify).
struct SignatureCheck
{
    long trustResult = 0;
    std::string signerName;
    bool signedByMaker = false;
};

SignatureCheck CheckSignature(const std::string& path);

// CheckSignature(path).signedByMaker.
bool IsSignedByMaker(const std::string& path);

} // namespace Util

/*
 * Runs the platform's Authenticode verification on a file without any window and compares the
 * signer's display name with the expected one. CheckSignature keeps the verification state open
 * just long enough for SignerName to read the certificate out of it, then closes it. signedByMaker
 * needs both a successful verification and an exact, case-sensitive match of the name.
 */
#include "installer/signature_check.h"

#include "installer/event_log.h"
#include "installer/installer_settings.h"
#include "installer/util_registry.h"

#include "softpub.h"

#include <array>
#include <string>

namespace Util
{

namespace
{

constexpr DWORD kSignerNameBytes = 256;

std::u16string Widened(const std::string& path)
{
    // The host's paths on C: are ASCII; a byte beyond is kept as its code point, as the ANSI forms do.
    std::u16string wide;
    for (char c : path)
        wide += char16_t(static_cast<unsigned char>(c));
    return wide;
}

// Goes from the state to its first signer and to the first certificate of that signer's chain,
// which is the signer's own. The state must still be open; a gap on the way gives an empty name.
std::string SignerName(HANDLE state)
{
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR* signer = provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* certificate = signer != nullptr ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (certificate == nullptr || certificate->pCert == nullptr)
        return {};
    std::array<char, kSignerNameBytes> name{};
    // The returned length counts the terminating zero, so 1 means an empty name.
    if (CertGetNameStringA(certificate->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(),
                           DWORD(name.size())) <= 1)
        return {};
    return std::string(name.data());
}

} // namespace

std::string ExpectedSignerName()
{
    const std::string configured = ReadRegString(kNetInstallerKey, kSignerValue);
    return configured.empty() ? std::string(kDefaultSignerName) : configured;
}

SignatureCheck CheckSignature(const std::string& path)
{
    const std::u16string widePath = Widened(path);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = reinterpret_cast<LPCWSTR>(widePath.c_str());
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    SignatureCheck check;
    // INVALID_HANDLE_VALUE in place of a window tells the call that no interactive user is
    // present.
    check.trustResult = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (check.trustResult == ERROR_SUCCESS)
        check.signerName = SignerName(data.hWVTStateData);
    // The verify call leaves state allocated that only a second call with the close action
    // releases, also after a failed verification.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    check.signedByMaker = check.trustResult == ERROR_SUCCESS && check.signerName == ExpectedSignerName();
    LogInt("trustResult", int32_t(check.trustResult));
    LogValue("signerName", check.signerName);
    return check;
}

bool IsSignedByMaker(const std::string& path)
{
    return CheckSignature(path).signedByMaker;
}

} // namespace Util

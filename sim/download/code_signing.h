// Code signing as the world outside the machine has it: a root authority made for the run (which the machine is
// told to trust), signing certificates it issues (code-signing usage) to the maker and to others, and program
// images signed with them by osslsigncode, as the maker signs its installers. Certificates are valid from ten years
// before to ten years after the virtual clock's boot time.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace sim
{

class CodeSigning
{
  public:
    CodeSigning() : folder_(MakeFolder()), rootKey_(NewKey()), root_(Issue("Marlok Run Root", rootKey_.get(), nullptr, true)) {}
    ~CodeSigning()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    CodeSigning(const CodeSigning&) = delete;
    CodeSigning& operator=(const CodeSigning&) = delete;

    std::string RootPem() const { return Pem(root_.get()); }

    // An image signed for `signer` (its common name) by a certificate of this root, or, with selfSigned, by a
    // certificate that is its own root. Empty bytes when osslsigncode failed.
    std::vector<uint8_t> Sign(const std::string& imagePath, const std::string& signer, bool selfSigned = false)
    {
        Key key = NewKey();
        Certificate certificate = Issue(signer, key.get(), selfSigned ? nullptr : root_.get(), false);
        const std::string base = folder_ + "/" + std::to_string(serial_);
        WriteText(base + ".crt", Pem(certificate.get()) + (selfSigned ? std::string() : Pem(root_.get())));
        WriteText(base + ".key", KeyPem(key.get()));
        const std::string output = base + ".signed.exe";
        const std::string command = "osslsigncode sign -h sha256 -certs '" + base + ".crt' -key '" + base +
                                    ".key' -in '" + imagePath + "' -out '" + output + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return {};
        std::ifstream file(output, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

  private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
    static constexpr long kTenYears = 10L * 365 * 24 * 3600;
    static constexpr long kMachineBootUnixTime = 1767225600L; // the virtual clock's boot: 2026-01-01

    static std::string MakeFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "marlok-signing-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern;
    }

    static Key NewKey() { return Key(EVP_RSA_gen(2048), &EVP_PKEY_free); }

    static void AddExtension(X509* certificate, X509* issuer, int nid, const char* value)
    {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }

    // Signed by the root, or by its own key when there is no issuer.
    Certificate Issue(const std::string& name, EVP_PKEY* key, X509* issuer, bool authority)
    {
        Certificate certificate(X509_new(), &X509_free);
        X509_set_version(certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial_);
        time_t boot = kMachineBootUnixTime;
        X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -kTenYears, &boot);
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), 0, kTenYears, &boot);
        X509_set_pubkey(certificate.get(), key);
        X509_NAME* subject = X509_get_subject_name(certificate.get());
        X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Marlok Tests"),
                                   -1, -1, 0);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                   -1, -1, 0);
        X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
        AddExtension(certificate.get(), issuer, NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE");
        if (!authority)
            AddExtension(certificate.get(), issuer, NID_ext_key_usage, "codeSigning");
        X509_sign(certificate.get(), issuer != nullptr ? rootKey_.get() : key, EVP_sha256());
        return certificate;
    }

    static std::string Pem(X509* certificate)
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_X509(bio.get(), certificate);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, size_t(length));
    }

    static std::string KeyPem(EVP_PKEY* key)
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, size_t(length));
    }

    static void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::string folder_;
    long serial_ = 0;
    Key rootKey_;
    Certificate root_;
};

#ifdef MARLOK_PROGRAM_IMAGES
// The program images the build made (sim/download/programs), by the simulated program each one names.
inline std::string ProgramImage(const std::string& internalName)
{
    return std::string(MARLOK_PROGRAM_IMAGES) + "/" + internalName + ".exe";
}
#endif

} // namespace sim

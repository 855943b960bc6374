/*
 * Builds a throwaway certificate chain with OpenSSL and returns it as PEM text. A fresh P-256 key
 * signs its own authority certificate, then signs a second certificate for the server, which has a
 * key of its own. Both certificates take the same steps in order: basic fields, issuer,
 * extensions, signature, since the signature covers what was set before it. A failed check throws,
 * and the owning pointers release what was made so far. The authority's private key is not part of
 * the result, so nothing more can be signed with it later.
 */
#include "sim/download/tls_identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace sim
{

namespace
{

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kSecondsPerDay = 86400;

void Require(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("making a test certificate: ") + what);
}

Key NewKey()
{
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Require(key != nullptr, "key");
    return key;
}

// The context lets OpenSSL compute values from the certificates themselves: "hash" reads the key
// of `certificate`, "keyid" copies the key identifier of `issuer`. The key must therefore be set
// first, and the issuer must already carry its own identifier.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Require(extension != nullptr, "extension");
    // The certificate stores a copy, so this one still has to be freed here; -1 appends it behind
    // the others.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

Certificate NewCertificate(const char* commonName, EVP_PKEY* key, long serial, int validDays)
{
    Certificate certificate(X509_new(), X509_free);
    Require(certificate != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    const long validFor = long(validDays) * kSecondsPerDay;
    // With 1 day the range is -3600 to +86400 seconds from now. With -2 it ends at -172800 and
    // starts a day before that, at -259200, so an expired certificate still has a start before its
    // end.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), validDays < 0 ? validFor - kSecondsPerDay : -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validFor);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    return certificate;
}

template <typename Write> std::string Pem(Write write)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    Require(write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied into the string before the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(length));
}

bool IsAddress(const std::string& name)
{
    return name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
}

} // namespace

TlsIdentity MakeTlsIdentity(const std::vector<std::string>& names, int validDays)
{
    Key authorityKey = NewKey();
    Certificate authority = NewCertificate("Test Download Authority", authorityKey.get(), 1, 3650);
    // Issuer equal to subject makes this a self-signed root.
    X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get()));
    AddExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
    Require(X509_sign(authority.get(), authorityKey.get(), EVP_sha256()) > 0, "signing the authority");

    Key serverKey = NewKey();
    Certificate server = NewCertificate(names.empty() ? "localhost" : names.front().c_str(), serverKey.get(), 2,
                                        validDays);
    X509_set_issuer_name(server.get(), X509_get_subject_name(authority.get()));
    std::string alternatives;
    for (const std::string& name : names)
        alternatives += (alternatives.empty() ? "" : ",") + std::string(IsAddress(name) ? "IP:" : "DNS:") + name;
    if (!alternatives.empty())
        AddExtension(server.get(), authority.get(), NID_subject_alt_name, alternatives);
    AddExtension(server.get(), authority.get(), NID_basic_constraints, "CA:FALSE");
    AddExtension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(server.get(), authority.get(), NID_authority_key_identifier, "keyid");
    Require(X509_sign(server.get(), authorityKey.get(), EVP_sha256()) > 0, "signing the server certificate");

    TlsIdentity identity;
    identity.authorityPem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); });
    identity.certificatePem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
    // No cipher and no passphrase are given, so the key is written unencrypted.
    identity.keyPem = Pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return identity;
}

} // namespace sim

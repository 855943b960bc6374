// Authenticode verification of PE images with OpenSSL: the image hash (the file without its checksum, its
// certificate-table entry and the table itself), the PKCS#7 signed-data of the certificate table whose
// SpcIndirectDataContent carries that hash, the signature over it, and the signer's chain to the machine's trusted
// roots at the machine's time, for code signing. The image is outside input: every offset is checked.
#include "um_disk.h"
#include "um_internal.h"

#include "softpub.h"
#include "um/trust_host.h"

#include "machine/machine.h"
#include "machine/scheduler.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace
{

constexpr uint16_t kDosSignature = 0x5A4D;
constexpr uint32_t kPeSignature = 0x00004550;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
// The checksum sits at the same place in PE32 and PE32+ headers, so one constant serves both.
constexpr size_t kChecksumOffset = 64; // in the optional header
// The directories start 16 bytes later in PE32+, whose optional header has wider fields before
// them.
constexpr size_t kPe32Directories = 96, kPe32PlusDirectories = 112;
// An index into the directories, not an offset. At 8 bytes an entry, it lies 32 bytes after their
// start.
constexpr size_t kSecurityDirectory = 4;
constexpr uint16_t kCertificateRevision = 0x0200;
constexpr uint16_t kPkcsSignedData = 0x0002;
constexpr const char* kIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
// Subtracted from the machine's time before dividing by the units per second. A system time of
// 116444736010000000 gives Unix second 1.
constexpr int64_t kUnixEpochAsSystemTime = 116444736000000000LL;
constexpr int64_t kSystemTimeUnitsPerSecond = 10000000LL;

constexpr GUID kGenericVerifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;

using Bytes = std::span<const uint8_t>;

template <typename T> std::optional<T> Read(Bytes bytes, size_t offset)
{
    // The offset is compared with the size first, so the subtraction cannot wrap, and no sum of
    // offset and size is formed that could overflow.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return std::nullopt;
    T value;
    // A copy, because the offset need not be aligned for T.
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Places in the file that the image hash has to leave out. ParsePe guarantees their order and
// range, and ImageDigest subtracts them without checking again.
struct PeLayout
{
    size_t checksum = 0;         // file offset of the checksum field
    size_t securityEntry = 0;    // file offset of the certificate table's directory entry
    size_t tableOffset = 0;      // the certificate table (0: none)
    size_t tableSize = 0;
};

std::optional<PeLayout> ParsePe(Bytes file)
{
    // An empty optional compares unequal to any value, so a file too short for the field fails
    // here just like one with the wrong signature.
    if (Read<uint16_t>(file, 0) != kDosSignature)
        return std::nullopt;
    const std::optional<uint32_t> peAt = Read<uint32_t>(file, 0x3C);
    if (!peAt || Read<uint32_t>(file, *peAt) != kPeSignature)
        return std::nullopt;
    // Skips the 4-byte signature and the 20-byte COFF header. With the PE header at 128 the
    // optional header is at 152, the checksum at 216 and, for PE32, the certificate entry at 152 +
    // 96 + 32 = 280.
    const size_t optional = size_t(*peAt) + 4 + 20;
    const std::optional<uint16_t> magic = Read<uint16_t>(file, optional);
    if (!magic || (*magic != kPe32Magic && *magic != kPe32PlusMagic))
        return std::nullopt;
    PeLayout layout;
    layout.checksum = optional + kChecksumOffset;
    const size_t directories = optional + (*magic == kPe32Magic ? kPe32Directories : kPe32PlusDirectories);
    layout.securityEntry = directories + kSecurityDirectory * 8;
    // Unlike the other directories, this one holds a file offset and not a virtual address, so no
    // section lookup is needed.
    const std::optional<uint32_t> tableOffset = Read<uint32_t>(file, layout.securityEntry);
    const std::optional<uint32_t> tableSize = Read<uint32_t>(file, layout.securityEntry + 4);
    // Having read these eight bytes also proves that everything before them, the checksum
    // included, lies within the file.
    if (!tableOffset || !tableSize)
        return std::nullopt;
    layout.tableOffset = *tableOffset;
    layout.tableSize = *tableSize;
    // The table must fit in the file and start after its own directory entry. Without the lower
    // bound, the length of the last hashed range in ImageDigest would wrap below zero. For an
    // entry at 280 the table may start at 288 at the earliest.
    if (layout.tableOffset != 0 &&
        (layout.tableOffset > file.size() || file.size() - layout.tableOffset < layout.tableSize ||
         layout.tableOffset < layout.securityEntry + 8))
        return std::nullopt;
    return layout;
}

// The image's hash as Authenticode takes it.
std::vector<uint8_t> ImageDigest(Bytes file, const PeLayout& layout, const EVP_MD* md)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), md, nullptr);
    // With no table the hash runs to the end of the file; otherwise it stops where the table
    // begins.
    const size_t end = layout.tableOffset != 0 ? layout.tableOffset : file.size();
    // Three ranges go into one running hash. With the checksum at 216 and the entry at 280 they
    // are bytes 0 to 215, 220 to 279, and 288 up to the end.
    EVP_DigestUpdate(context.get(), file.data(), layout.checksum);
    EVP_DigestUpdate(context.get(), file.data() + layout.checksum + 4, layout.securityEntry - layout.checksum - 4);
    EVP_DigestUpdate(context.get(), file.data() + layout.securityEntry + 8, end - layout.securityEntry - 8);
    std::vector<uint8_t> digest(size_t(EVP_MD_get_size(md)));
    // Sized from the algorithm, so the comparison in VerifyImage also fails when the signed digest
    // has a different length.
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return digest;
}

// One DER element: its tag, where its content starts and how long it is.
struct Der
{
    uint8_t tag = 0;
    size_t content = 0;
    size_t length = 0;
    // One past the content, which is also where the next sibling element starts.
    size_t End() const { return content + length; }
};

// Reads only the header at the given position and checks that the content fits in the buffer.
// Whether an element stays inside its parent is for the caller to check.
std::optional<Der> ReadDer(Bytes bytes, size_t at)
{
    if (at + 2 > bytes.size())
        return std::nullopt;
    Der element;
    element.tag = bytes[at];
    size_t length = bytes[at + 1];
    size_t content = at + 2;
    // With the high bit set, the low seven bits count the length bytes that follow, highest first.
    // The bytes 82 01 0A give two length bytes and a length of 1 * 256 + 10 = 266.
    if ((length & 0x80) != 0)
    {
        const size_t count = length & 0x7F;
        // A count of zero is the indefinite form, which DER does not allow. The limit of four
        // keeps the value within 32 bits.
        if (count == 0 || count > 4 || content + count > bytes.size())
            return std::nullopt;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | bytes[content + i];
        content += count;
    }
    // The content start is already known to be within the buffer, so the subtraction cannot wrap.
    if (length > bytes.size() - content)
        return std::nullopt;
    element.content = content;
    element.length = length;
    return element;
}

constexpr uint8_t kSequence = 0x30, kOctetString = 0x04, kObjectId = 0x06;

// The digest algorithm and digest of an SpcIndirectDataContent (a SEQUENCE of the data and a DigestInfo).
bool IndirectDigest(Bytes content, const EVP_MD** md, std::vector<uint8_t>* digest)
{
    // The walk goes down by reading at an element's content and sideways by reading at its End().
    // The nesting is outer { data, info { algorithm { oid, ... }, value } }.
    const std::optional<Der> outer = ReadDer(content, 0);
    if (!outer || outer->tag != kSequence)
        return false;
    const std::optional<Der> data = ReadDer(content, outer->content);
    if (!data || data->tag != kSequence)
        return false;
    const std::optional<Der> info = ReadDer(content, data->End());
    // The digest information must end inside the outer sequence, so bytes trailing after that
    // sequence cannot stand in for it.
    if (!info || info->tag != kSequence || info->End() > outer->End())
        return false;
    const std::optional<Der> algorithm = ReadDer(content, info->content);
    if (!algorithm || algorithm->tag != kSequence)
        return false;
    const std::optional<Der> oid = ReadDer(content, algorithm->content);
    const std::optional<Der> value = ReadDer(content, algorithm->End());
    if (!oid || oid->tag != kObjectId || !value || value->tag != kOctetString || value->End() > info->End())
        return false;
    // OpenSSL's decoder wants the whole element including tag and length, hence the start at the
    // algorithm's content and not at the identifier's own. The decoder moves the pointer it is
    // given, so it gets a separate variable.
    const uint8_t* oidStart = content.data() + algorithm->content;
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &oidStart, long(oid->End() - algorithm->content));
    if (object == nullptr)
        return false;
    *md = EVP_get_digestbynid(OBJ_obj2nid(object));
    // The digest method belongs to OpenSSL and not to this object, so *md stays valid after the
    // free.
    ASN1_OBJECT_free(object);
    // The identifier may be well formed yet name no digest that OpenSSL offers.
    if (*md == nullptr)
        return false;
    digest->assign(content.begin() + ptrdiff_t(value->content), content.begin() + ptrdiff_t(value->End()));
    return true;
}

// The machine's trusted roots, kept for its life.
struct Roots
{
    machine::HostMutex lock;
    // The boot for which the list was filled. A different serial makes the list stale.
    uint64_t bootSerial = 0;
    std::vector<std::string> pems;
};

Roots& TheRoots()
{
    // Built on first use, so it does not depend on the initialization order of other globals.
    static Roots roots;
    return roots;
}

std::vector<std::string> CurrentRoots()
{
    Roots& roots = TheRoots();
    // The list is returned by value, so callers can parse and verify without holding the lock.
    std::lock_guard<machine::HostMutex> guard(roots.lock);
    if (roots.bootSerial != machine::BootSerial())
    {
        roots.bootSerial = machine::BootSerial();
        roots.pems.clear();
    }
    return roots.pems;
}

X509* ParsePem(const std::string& pem)
{
    // The BIO reads straight from the string's memory and is gone before the return. The result is
    // null when the text holds no certificate, and otherwise the caller must free it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

// What a verification kept open holds: the provider data the helpers hand out, over the signer's chain.
struct TrustState
{
    // These members point at one another: provider to signer, signer to chain, chain to contexts,
    // contexts to encoded. The object must therefore not be copied, nor its vectors resized, once
    // NewState has linked them.
    CRYPT_PROVIDER_DATA provider{};
    CRYPT_PROVIDER_SGNR signer{};
    std::vector<CRYPT_PROVIDER_CERT> chain;
    std::vector<CERT_CONTEXT> contexts;
    std::vector<std::vector<uint8_t>> encoded;
};

// Handles and certificate contexts come back from callers as bare pointers. The two sets hold the
// live addresses, so a pointer can be looked up before anything is read through it. The two locks
// are never held together.
machine::HostMutex g_statesLock;
std::set<TrustState*> g_states;
machine::HostMutex g_certificatesLock;
std::set<const CERT_CONTEXT*> g_certificates;

TrustState* NewState(WINTRUST_DATA* data, STACK_OF(X509)* chain)
{
    auto* state = new TrustState();
    // A null chain leaves a state with one signer and no certificates.
    const int count = chain != nullptr ? sk_X509_num(chain) : 0;
    for (int i = 0; i < count; ++i)
    {
        // A null pointer makes i2d_X509 allocate the buffer, which must go back through
        // OPENSSL_free. A negative length, its failure result, becomes an empty encoding.
        unsigned char* der = nullptr;
        const int length = i2d_X509(sk_X509_value(chain, i), &der);
        state->encoded.emplace_back(der, der + std::max(length, 0));
        OPENSSL_free(der);
    }
    // Both vectors get their final size before any address into them is taken; growing them later
    // would leave the links dangling.
    state->contexts.resize(state->encoded.size());
    state->chain.resize(state->encoded.size());
    for (size_t i = 0; i < state->encoded.size(); ++i)
    {
        state->contexts[i].dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        state->contexts[i].pbCertEncoded = state->encoded[i].data();
        state->contexts[i].cbCertEncoded = DWORD(state->encoded[i].size());
        state->chain[i].cbStruct = sizeof(CRYPT_PROVIDER_CERT);
        state->chain[i].pCert = &state->contexts[i];
    }
    state->signer.cbStruct = sizeof(CRYPT_PROVIDER_SGNR);
    state->signer.csCertChain = DWORD(state->chain.size());
    state->signer.pasCertChain = state->chain.data();
    state->provider.cbStruct = sizeof(CRYPT_PROVIDER_DATA);
    // The caller's structure is kept by pointer and not copied.
    state->provider.pWintrustData = data;
    state->provider.csSigners = 1;
    state->provider.pasSigners = &state->signer;
    {
        // The inner scope releases this lock before the other is taken. The certificates are
        // registered before the state itself can be found.
        std::lock_guard<machine::HostMutex> guard(g_certificatesLock);
        for (const CERT_CONTEXT& context : state->contexts)
            g_certificates.insert(&context);
    }
    std::lock_guard<machine::HostMutex> guard(g_statesLock);
    g_states.insert(state);
    return state;
}

void FreeState(TrustState* state)
{
    {
        std::lock_guard<machine::HostMutex> guard(g_statesLock);
        // The erase is both the check and the claim. A null, unknown or already closed handle is
        // not in the set and changes nothing, and of two threads closing the same state only one
        // goes on to delete it.
        if (g_states.erase(state) == 0)
            return;
    }
    {
        // The addresses must leave the set before the memory goes, or a later allocation at the
        // same address would pass for a live certificate.
        std::lock_guard<machine::HostMutex> guard(g_certificatesLock);
        for (const CERT_CONTEXT& context : state->contexts)
            g_certificates.erase(&context);
    }
    delete state;
}

LONG ChainError(int error)
{
    // Maps OpenSSL's verification error to the trust code a Windows caller expects. A self-signed
    // signer that is not among the roots gives CERT_E_UNTRUSTEDROOT.
    switch (error)
    {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: return CERT_E_EXPIRED;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: return CERT_E_UNTRUSTEDROOT;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE: return TRUST_E_CERT_SIGNATURE;
        default: return CERT_E_CHAINING;
    }
}

// The verification of the file's signature; the signer's chain (signer first) in *chain on success.
LONG VerifyImage(Bytes file, STACK_OF(X509)** chainOut)
{
    // The checks run from cheap to costly, and each relies on the one before: layout, certificate
    // entry, image hash, signature, chain, then usage.
    const std::optional<PeLayout> layout = ParsePe(file);
    if (!layout)
        return TRUST_E_SUBJECT_FORM_UNKNOWN;
    // Eight bytes is the entry's header. An image without a table is valid but unsigned, which is
    // a different answer from an unrecognized file.
    if (layout->tableOffset == 0 || layout->tableSize < 8)
        return TRUST_E_NOSIGNATURE;
    const Bytes table = file.subspan(layout->tableOffset, layout->tableSize);
    // The table is known to hold at least eight bytes, so this read cannot come back empty.
    const uint32_t entryLength = *Read<uint32_t>(table, 0);
    // The entry's length counts its own 8-byte header, so an entry of 1000 bytes carries 992 bytes
    // of PKCS#7. The lower bound keeps that subtraction from wrapping.
    if (Read<uint16_t>(table, 4) != kCertificateRevision || Read<uint16_t>(table, 6) != kPkcsSignedData ||
        entryLength < 8 || entryLength > table.size())
        return TRUST_E_NOSIGNATURE;
    const uint8_t* der = table.data() + 8;
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &der, long(entryLength - 8)), &PKCS7_free);
    // The signed data's content is optional in its encoding: a signature that names the type alone carries nothing.
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr)
        return TRUST_E_NOSIGNATURE;
    PKCS7* contents = p7->d.sign->contents;
    char oid[64] = {};
    // The last argument asks for the dotted number even where OpenSSL knows a name for the type,
    // which the comparison below depends on.
    OBJ_obj2txt(oid, sizeof oid, contents->type, 1);
    if (std::strcmp(oid, kIndirectDataOid) != 0 || contents->d.other == nullptr ||
        contents->d.other->type != V_ASN1_SEQUENCE)
        return TRUST_E_NOSIGNATURE;
    // For a sequence held this way OpenSSL keeps the complete encoding, tag and length included,
    // which is why IndirectDigest starts by reading the outer sequence.
    const ASN1_STRING* sequence = contents->d.other->value.sequence;
    const Bytes indirect(ASN1_STRING_get0_data(sequence), size_t(ASN1_STRING_length(sequence)));
    const EVP_MD* md = nullptr;
    std::vector<uint8_t> expected;
    if (!IndirectDigest(indirect, &md, &expected))
        return TRUST_E_NOSIGNATURE;
    // This ties the file to the signed content. The signature check below ties that content to the
    // signer, so neither is enough alone.
    if (ImageDigest(file, *layout, md) != expected)
        return TRUST_E_BAD_DIGEST;

    // The signature covers the content of the SpcIndirectDataContent, without its own tag and length.
    const std::optional<Der> outer = ReadDer(indirect, 0);
    // IndirectDigest has already read this same element, so outer has a value. With the header 30
    // 82 01 0A, the signed bytes are the 266 that start at offset 4.
    std::unique_ptr<BIO, decltype(&BIO_free)> signedContent(
        BIO_new_mem_buf(indirect.data() + outer->content, int(outer->length)), &BIO_free);
    // PKCS7_NOVERIFY leaves out only the chain check, which is done below with this machine's
    // roots and clock. PKCS7_BINARY keeps the content from being translated as text.
    if (PKCS7_verify(p7.get(), nullptr, nullptr, signedContent.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
        return TRUST_E_BAD_DIGEST;
    // The returned stack is owned here but its certificates still belong to p7. Freeing the stack
    // alone therefore leaves the signer usable for as long as p7 lives.
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
    if (signers == nullptr || sk_X509_num(signers) != 1)
    {
        sk_X509_free(signers);
        return TRUST_E_NOSIGNATURE;
    }
    X509* signer = sk_X509_value(signers, 0);
    sk_X509_free(signers);

    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    for (const std::string& pem : CurrentRoots())
        if (X509* root = ParsePem(pem))
        {
            // The store takes its own reference, so the one from ParsePem has to be released here.
            X509_STORE_add_cert(store.get(), root);
            X509_free(root);
        }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                            &X509_STORE_CTX_free);
    // Certificates shipped in the signature serve only as candidates for building the chain; trust
    // comes from the store alone.
    X509_STORE_CTX_init(context.get(), store.get(), signer, p7->d.sign->cert);
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    // Validity is judged at the machine's time and not the host's, so the same image can give
    // CERT_E_EXPIRED under a different machine clock.
    X509_VERIFY_PARAM_set_time(parameters,
                               time_t((machine::SystemTime() - kUnixEpochAsSystemTime) / kSystemTimeUnitsPerSecond));
    if (X509_verify_cert(context.get()) != 1)
        return ChainError(X509_STORE_CTX_get_error(context.get()));
    // Code signing: a signer that names its uses must name this one.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0)
        return CERT_E_WRONG_USAGE;
    *chainOut = X509_STORE_CTX_get1_chain(context.get());
    // The chain handed out holds its own references, so it outlives the context and p7. The caller
    // must release it with sk_X509_pop_free.
    return ERROR_SUCCESS;
}

} // namespace

LONG WinVerifyTrust(HWND, GUID* pgActionID, LPVOID pWVTData)
{
    // Only one action is supported, and it is compared byte for byte.
    if (pgActionID == nullptr || std::memcmp(pgActionID, &kGenericVerifyV2, sizeof(GUID)) != 0)
        return TRUST_E_ACTION_UNKNOWN;
    auto* data = static_cast<WINTRUST_DATA*>(pWVTData);
    if (data == nullptr || data->cbStruct != sizeof(WINTRUST_DATA))
        return ERROR_INVALID_PARAMETER;
    // Closing comes before the file checks, since it needs nothing but the state handle. Clearing
    // the handle makes a second close find nothing.
    if (data->dwStateAction == WTD_STATEACTION_CLOSE)
    {
        FreeState(static_cast<TrustState*>(data->hWVTStateData));
        data->hWVTStateData = nullptr;
        return ERROR_SUCCESS;
    }
    if (data->dwStateAction != WTD_STATEACTION_VERIFY && data->dwStateAction != WTD_STATEACTION_IGNORE)
        return ERROR_INVALID_PARAMETER;
    // Only verification by file path is handled; any other kind of subject is reported as an
    // unknown form.
    if (data->dwUnionChoice != WTD_CHOICE_FILE || data->pFile == nullptr ||
        data->pFile->cbStruct != sizeof(WINTRUST_FILE_INFO) || data->pFile->pcwszFilePath == nullptr)
        return TRUST_E_SUBJECT_FORM_UNKNOWN;
    const std::u16string path(reinterpret_cast<const char16_t*>(data->pFile->pcwszFilePath));
    const std::optional<std::vector<uint8_t>> file = um::ReadWholeDiskFile(path);
    if (!file)
        return CRYPT_E_FILE_ERROR;
    STACK_OF(X509)* chain = nullptr;
    const LONG result = VerifyImage(*file, &chain);
    // Only a successful verification yields a state that must be closed later. On failure the
    // handle is null, which a later close accepts. With WTD_STATEACTION_IGNORE the field is left
    // as it was.
    if (data->dwStateAction == WTD_STATEACTION_VERIFY)
        data->hWVTStateData = result == ERROR_SUCCESS ? NewState(data, chain) : nullptr;
    // NewState has encoded its own copies, so the chain is released on every path. It is still
    // null after a failed verification, which sk_X509_pop_free accepts.
    sk_X509_pop_free(chain, X509_free);
    return result;
}

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE hStateData)
{
    std::lock_guard<machine::HostMutex> guard(g_statesLock);
    auto* state = static_cast<TrustState*>(hStateData);
    // The handle is looked up before use, so a stale one gives null. The returned pointer is valid
    // until the state is closed.
    return g_states.count(state) != 0 ? &state->provider : nullptr;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* pProvData, DWORD idxSigner,
                                                    BOOL fCounterSigner, DWORD)
{
    // NewState records one signer and no countersigners, so only index 0 gives a result.
    if (pProvData == nullptr || fCounterSigner || idxSigner >= pProvData->csSigners)
        return nullptr;
    return &pProvData->pasSigners[idxSigner];
}

CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* pSgnr, DWORD idxCert)
{
    // Index 0 is the signer's own certificate, and higher indexes lead towards the root.
    if (pSgnr == nullptr || idxCert >= pSgnr->csCertChain)
        return nullptr;
    return &pSgnr->pasCertChain[idxCert];
}

DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void*, LPSTR pszNameString,
                         DWORD cchNameString)
{
    std::string name;
    bool known = false;
    {
        std::lock_guard<machine::HostMutex> guard(g_certificatesLock);
        // Only contexts made by NewState and not yet closed are read. For any other pointer the
        // name stays empty, and the result is then 1, the terminator alone.
        known = g_certificates.count(pCertContext) != 0;
    }
    if (known && dwType == CERT_NAME_SIMPLE_DISPLAY_TYPE)
    {
        const uint8_t* der = pCertContext->pbCertEncoded;
        std::unique_ptr<X509, decltype(&X509_free)> certificate(
            d2i_X509(nullptr, &der, long(pCertContext->cbCertEncoded)), &X509_free);
        X509_NAME* subject = certificate == nullptr ? nullptr
                             : (dwFlags & CERT_NAME_ISSUER_FLAG) != 0 ? X509_get_issuer_name(certificate.get())
                                                                      : X509_get_subject_name(certificate.get());
        // The order is one of preference: common name, then organization, then e-mail address. The
        // first kind present settles it, even if its text cannot be converted.
        for (int nid : {NID_commonName, NID_organizationName, NID_pkcs9_emailAddress})
        {
            const int index = subject != nullptr ? X509_NAME_get_index_by_NID(subject, nid, -1) : -1;
            if (index < 0)
                continue;
            unsigned char* utf8 = nullptr;
            const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
            if (length >= 0)
                name.assign(reinterpret_cast<char*>(utf8), size_t(length));
            OPENSSL_free(utf8);
            break;
        }
    }
    // The certificate's text is brought to UTF-8 first and reaches the system's code page by way
    // of UTF-16, as there is no direct conversion.
    const std::string narrow = um::WideToAnsi(um::Utf8ToWide(name));
    // Without a buffer the answer is the size needed, terminator included: 8 for a name of seven
    // bytes.
    if (pszNameString == nullptr || cchNameString == 0)
        return DWORD(narrow.size() + 1);
    // A longer name is cut to fit. Seven bytes into a buffer of four copies three, adds the
    // terminator and returns 4.
    const size_t copied = std::min(narrow.size(), size_t(cchNameString - 1));
    std::memcpy(pszNameString, narrow.data(), copied);
    pszNameString[copied] = 0;
    return DWORD(copied + 1);
}

bool TrustHostAddRoot(const std::string& pem)
{
    // Parsed only to reject text that holds no certificate; what is stored is the PEM text, which
    // VerifyImage parses anew each time.
    X509* root = ParsePem(pem);
    if (root == nullptr)
        return false;
    X509_free(root);
    // Called for its side effect: it empties a list left from an earlier boot and records the
    // current one. Otherwise the next CurrentRoots would discard the root added below. It takes
    // the lock itself, so it must run before the guard.
    CurrentRoots();
    Roots& roots = TheRoots();
    std::lock_guard<machine::HostMutex> guard(roots.lock);
    roots.pems.push_back(pem);
    return true;
}

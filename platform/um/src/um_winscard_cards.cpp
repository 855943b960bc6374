// The card database's calls: card types introduced and forgotten, their ATRs, interfaces and providers. The
// database is a key of the machine's registry with a subkey per card type, as the system keeps it; what is read
// from it is checked as any input is, so that a value written there by someone else cannot overrun a caller.
#include "um_winscard_calls.h"

#include "machine/registry.h"
#include "machine/security.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <optional>
#include <span>

using namespace um::scard;

namespace
{

constexpr std::u16string_view kDatabase = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
// A registry key name's limit, kept for provider names too.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxAtr = sizeof(SCARD_ATRMASK{}.rgbAtr);
// More than any card offers; bounds what an introduction or a query may ask for.
constexpr DWORD kMaxInterfaces = 256;
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
constexpr size_t kGuidTextLength = 38;

constexpr std::u16string_view kAtrValue = u"ATR";
constexpr std::u16string_view kMaskValue = u"ATRMask";
constexpr std::u16string_view kPrimaryValue = u"Primary Provider";
constexpr std::u16string_view kInterfacesValue = u"Supported Interfaces";

struct ProviderValue
{
    DWORD id;
    std::u16string_view value;
};

constexpr ProviderValue kProviderValues[] = {
    {SCARD_PROVIDER_CSP, u"Crypto Provider"},
    {SCARD_PROVIDER_KSP, u"Smart Card Key Storage Provider"},
    {SCARD_PROVIDER_CARD_MODULE, u"80000001"},
};

// Card types are read and changed one at a time, so that nobody sees one half written.
machine::HostMutex g_databaseLock;

struct CardType
{
    std::vector<uint8_t> atr; // empty when the stored ATR is unusable: it then matches nothing
    std::vector<uint8_t> mask;
    std::optional<GUID> primary;
    std::vector<GUID> interfaces;
};

std::u16string KeyOf(const std::u16string& name)
{
    return std::u16string(kDatabase) + u"\\" + name;
}

// A name the database can hold: no key separator, no control characters, within the key name's limit.
bool ValidName(const std::u16string& name)
{
    return !name.empty() && name.size() <= kMaxName &&
           std::none_of(name.begin(), name.end(), [](char16_t c) { return c == u'\\' || c < 0x20; });
}

std::optional<const std::u16string_view> ProviderValueOf(DWORD id)
{
    for (const ProviderValue& provider : kProviderValues)
        if (provider.id == id)
            return provider.value;
    return std::nullopt;
}

std::vector<GUID> GuidsOf(std::span<const uint8_t> bytes)
{
    std::vector<GUID> guids(bytes.size() / sizeof(GUID));
    if (!guids.empty())
        std::memcpy(guids.data(), bytes.data(), guids.size() * sizeof(GUID));
    return guids;
}

// The card type as stored, or nullopt when there is none of the name; g_databaseLock held.
std::optional<CardType> ReadCardLocked(const std::u16string& name)
{
    if (!ValidName(name))
        return std::nullopt;
    machine::Registry& registry = machine::TheRegistry();
    const std::u16string key = KeyOf(name);
    if (!registry.KeyExists(key))
        return std::nullopt;
    CardType card;
    const std::vector<uint8_t> atr = registry.GetBinary(key, kAtrValue).value_or(std::vector<uint8_t>{});
    std::vector<uint8_t> mask = registry.GetBinary(key, kMaskValue).value_or(std::vector<uint8_t>(atr.size(), 0xFF));
    if (!atr.empty() && atr.size() <= kMaxAtr && mask.size() == atr.size())
    {
        card.atr = atr;
        card.mask = std::move(mask);
    }
    const std::vector<uint8_t> primary = registry.GetBinary(key, kPrimaryValue).value_or(std::vector<uint8_t>{});
    if (primary.size() == sizeof(GUID))
        card.primary = GuidsOf(primary).front();
    const std::vector<uint8_t> interfaces = registry.GetBinary(key, kInterfacesValue).value_or(std::vector<uint8_t>{});
    if (interfaces.size() % sizeof(GUID) == 0 && interfaces.size() <= kMaxInterfaces * sizeof(GUID))
        card.interfaces = GuidsOf(interfaces);
    return card;
}

bool SameGuid(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

bool Matches(std::span<const uint8_t> atr, std::span<const uint8_t> wanted, std::span<const uint8_t> mask)
{
    if (wanted.empty() || atr.size() != wanted.size() || mask.size() != wanted.size())
        return false;
    for (size_t i = 0; i < atr.size(); ++i)
        if ((atr[i] & mask[i]) != (wanted[i] & mask[i]))
            return false;
    return true;
}

// The length of an ATR as its own bytes tell it (interface bytes, historical bytes, the check byte when a
// protocol other than T=0 is named), reading no byte past what they announce; 0 when it would pass kMaxAtr.
size_t AtrLength(const BYTE* atr)
{
    size_t at = 2; // TS and T0
    BYTE indicator = atr[1];
    const size_t historical = indicator & 0x0F;
    bool check = false;
    for (;;)
    {
        at += std::popcount(unsigned(indicator & 0xF0));
        if (at > kMaxAtr)
            return 0;
        if ((indicator & 0x80) == 0)
            break;
        indicator = atr[at - 1]; // TDi is the last interface byte of its group
        check = check || (indicator & 0x0F) != 0;
    }
    at += historical + (check ? 1 : 0);
    return at <= kMaxAtr ? at : 0;
}

bool MayChangeDatabase()
{
    const machine::security::Token token = machine::security::ProcessToken(machine::CurrentProcess());
    return machine::security::HasSid(token, machine::security::kSidAdministrators) ||
           machine::security::HasSid(token, machine::security::kSidSystem);
}

// The context of a call that changes the database: a valid one, or none where the call allows it; then the
// caller's right.
LONG CheckWriter(SCARDCONTEXT context, bool mayBeNull)
{
    if (context == 0 ? !mayBeNull : !CheckContext(context))
        return SCARD_E_INVALID_HANDLE;
    return MayChangeDatabase() ? SCARD_S_SUCCESS : LONG(ERROR_ACCESS_DENIED);
}

std::u16string GuidText(const GUID& guid)
{
    char text[kGuidTextLength + 1];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(guid.Data1),
                  unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return Widen(text);
}

std::optional<GUID> ParseGuid(const std::u16string& text)
{
    if (text.size() != kGuidTextLength || text.front() != u'{' || text.back() != u'}')
        return std::nullopt;
    uint8_t bytes[16];
    size_t count = 0;
    for (size_t i = 1; i + 1 < text.size();)
    {
        if (i == 9 || i == 14 || i == 19 || i == 24)
        {
            if (text[i++] != u'-')
                return std::nullopt;
            continue;
        }
        const auto digit = [](char16_t c) -> int {
            if (c >= u'0' && c <= u'9')
                return c - u'0';
            if (c >= u'a' && c <= u'f')
                return c - u'a' + 10;
            if (c >= u'A' && c <= u'F')
                return c - u'A' + 10;
            return -1;
        };
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[count++] = uint8_t(high << 4 | low);
        i += 2;
    }
    GUID guid{};
    guid.Data1 = ULONG(bytes[0]) << 24 | ULONG(bytes[1]) << 16 | ULONG(bytes[2]) << 8 | bytes[3];
    guid.Data2 = USHORT(bytes[4] << 8 | bytes[5]);
    guid.Data3 = USHORT(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return guid;
}

template <typename C>
LONG ListCards(SCARDCONTEXT context, LPCBYTE atr, LPCGUID interfaces, DWORD interfaceCount, C* cards, LPDWORD length)
{
    if (!CheckContextOrNull(context))
        return SCARD_E_INVALID_HANDLE;
    if (length == nullptr || (interfaceCount != 0 && interfaces == nullptr) || interfaceCount > kMaxInterfaces)
        return SCARD_E_INVALID_PARAMETER;
    std::span<const uint8_t> wanted;
    if (atr != nullptr)
    {
        const size_t atrLength = AtrLength(atr);
        if (atrLength == 0)
            return SCARD_E_INVALID_ATR;
        wanted = std::span<const uint8_t>(atr, atrLength);
    }
    std::vector<std::u16string> names;
    {
        std::lock_guard<machine::HostMutex> guard(g_databaseLock);
        for (const std::u16string& name : machine::TheRegistry().SubkeyNames(kDatabase))
        {
            const std::optional<CardType> card = ReadCardLocked(name);
            if (!card || (atr != nullptr && !Matches(wanted, card->atr, card->mask)))
                continue;
            const bool offersAll = std::all_of(interfaces, interfaces + interfaceCount, [&](const GUID& wantedGuid) {
                return std::any_of(card->interfaces.begin(), card->interfaces.end(),
                                   [&](const GUID& offered) { return SameGuid(offered, wantedGuid); });
            });
            if (offersAll)
                names.push_back(name);
        }
    }
    // In the order the system's registry lists keys: by name, without regard to case.
    std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char16_t x, char16_t y) { return um::FoldName(x) < um::FoldName(y); });
    });
    return CopyOutNames(context, names, cards, length);
}

// The card type a query names, or the call's error.
template <typename C> LONG FindCard(SCARDCONTEXT context, const C* name, CardType* card)
{
    if (!CheckContextOrNull(context))
        return SCARD_E_INVALID_HANDLE;
    if (name == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    std::lock_guard<machine::HostMutex> guard(g_databaseLock);
    std::optional<CardType> found = ReadCardLocked(Decode(name));
    if (!found)
        return SCARD_E_UNKNOWN_CARD;
    *card = std::move(*found);
    return SCARD_S_SUCCESS;
}

template <typename C> LONG ListInterfaces(SCARDCONTEXT context, const C* name, LPGUID interfaces, LPDWORD count)
{
    if (count == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    CardType card;
    const LONG found = FindCard(context, name, &card);
    if (found != SCARD_S_SUCCESS)
        return found;
    return CopyOut(context, card.interfaces.data(), DWORD(card.interfaces.size()), interfaces, count);
}

template <typename C> LONG GetProviderId(SCARDCONTEXT context, const C* name, LPGUID provider)
{
    if (provider == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    CardType card;
    const LONG found = FindCard(context, name, &card);
    if (found != SCARD_S_SUCCESS)
        return found;
    if (!card.primary)
        return LONG(ERROR_FILE_NOT_FOUND);
    *provider = *card.primary;
    return SCARD_S_SUCCESS;
}

template <typename C>
LONG GetCardTypeProviderName(SCARDCONTEXT context, const C* name, DWORD id, C* provider, LPDWORD length)
{
    if (length == nullptr || (id != SCARD_PROVIDER_PRIMARY && !ProviderValueOf(id)))
        return SCARD_E_INVALID_PARAMETER;
    CardType card;
    const LONG found = FindCard(context, name, &card);
    if (found != SCARD_S_SUCCESS)
        return found;
    std::optional<std::u16string> text;
    if (id == SCARD_PROVIDER_PRIMARY)
    {
        if (card.primary)
            text = GuidText(*card.primary);
    }
    else
    {
        std::lock_guard<machine::HostMutex> guard(g_databaseLock);
        text = machine::TheRegistry().GetString(KeyOf(Decode(name)), *ProviderValueOf(id));
    }
    if (!text || text->size() > kMaxName)
        return LONG(ERROR_FILE_NOT_FOUND);
    return CopyOutText(context, *text, provider, length);
}

template <typename C>
LONG IntroduceCardType(SCARDCONTEXT context, const C* name, LPCGUID primary, LPCGUID interfaces, DWORD interfaceCount,
                       LPCBYTE atr, LPCBYTE mask, DWORD atrLength)
{
    const LONG writer = CheckWriter(context, false);
    if (writer != SCARD_S_SUCCESS)
        return writer;
    const std::u16string card = Decode(name);
    if (!ValidName(card) || atr == nullptr || atrLength == 0 || atrLength > kMaxAtr ||
        (interfaceCount != 0 && interfaces == nullptr) || interfaceCount > kMaxInterfaces)
        return SCARD_E_INVALID_PARAMETER;
    std::lock_guard<machine::HostMutex> guard(g_databaseLock);
    machine::Registry& registry = machine::TheRegistry();
    const std::u16string key = KeyOf(card);
    if (!registry.CreateKey(kDatabase))
        return SCARD_F_INTERNAL_ERROR;
    switch (registry.CreateSubkey(key))
    {
        case machine::CreateKeyResult::Created: break;
        case machine::CreateKeyResult::Opened: return LONG(ERROR_ALREADY_EXISTS);
        default: return SCARD_F_INTERNAL_ERROR;
    }
    const std::vector<uint8_t> allBits(atrLength, 0xFF);
    const auto* interfaceBytes = reinterpret_cast<const uint8_t*>(interfaces);
    bool written = registry.SetBinary(key, kAtrValue, std::span<const uint8_t>(atr, atrLength)) &&
                   registry.SetBinary(key, kMaskValue,
                                      std::span<const uint8_t>(mask != nullptr ? mask : allBits.data(), atrLength)) &&
                   registry.SetBinary(key, kInterfacesValue,
                                      std::span<const uint8_t>(interfaceBytes, interfaceCount * sizeof(GUID)));
    if (written && primary != nullptr)
        written = registry.SetBinary(key, kPrimaryValue,
                                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(primary), sizeof(GUID)));
    if (written)
        return SCARD_S_SUCCESS;
    // Nothing is left half introduced.
    registry.DeleteKeyTree(key);
    return SCARD_F_INTERNAL_ERROR;
}

template <typename C> LONG SetCardTypeProviderName(SCARDCONTEXT context, const C* name, DWORD id, const C* provider)
{
    const LONG writer = CheckWriter(context, true);
    if (writer != SCARD_S_SUCCESS)
        return writer;
    if (name == nullptr || provider == nullptr || (id != SCARD_PROVIDER_PRIMARY && !ProviderValueOf(id)))
        return SCARD_E_INVALID_PARAMETER;
    const std::u16string text = Decode(provider);
    if (text.empty() || text.size() > kMaxName)
        return SCARD_E_INVALID_PARAMETER;
    std::optional<GUID> guid;
    if (id == SCARD_PROVIDER_PRIMARY && !(guid = ParseGuid(text)))
        return SCARD_E_INVALID_PARAMETER;
    const std::u16string card = Decode(name);
    std::lock_guard<machine::HostMutex> guard(g_databaseLock);
    if (!ReadCardLocked(card))
        return SCARD_E_UNKNOWN_CARD;
    machine::Registry& registry = machine::TheRegistry();
    const bool written =
        guid ? registry.SetBinary(KeyOf(card), kPrimaryValue,
                                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&*guid), sizeof(GUID)))
             : registry.SetString(KeyOf(card), *ProviderValueOf(id), text);
    return written ? SCARD_S_SUCCESS : SCARD_F_INTERNAL_ERROR;
}

template <typename C> LONG ForgetCardType(SCARDCONTEXT context, const C* name)
{
    const LONG writer = CheckWriter(context, false);
    if (writer != SCARD_S_SUCCESS)
        return writer;
    if (name == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    const std::u16string card = Decode(name);
    std::lock_guard<machine::HostMutex> guard(g_databaseLock);
    if (!ReadCardLocked(card))
        return SCARD_E_UNKNOWN_CARD;
    return machine::TheRegistry().DeleteKeyTree(KeyOf(card)) ? SCARD_S_SUCCESS : SCARD_F_INTERNAL_ERROR;
}

} // namespace

namespace um::scard
{

std::optional<std::vector<SCARD_ATRMASK>> CardTypeMasks(const std::vector<std::u16string>& names)
{
    std::vector<SCARD_ATRMASK> masks;
    std::lock_guard<machine::HostMutex> guard(g_databaseLock);
    for (const std::u16string& name : names)
    {
        const std::optional<CardType> card = ReadCardLocked(name);
        if (!card)
            return std::nullopt;
        SCARD_ATRMASK mask{};
        mask.cbAtr = DWORD(card->atr.size());
        std::copy(card->atr.begin(), card->atr.end(), mask.rgbAtr);
        std::copy(card->mask.begin(), card->mask.end(), mask.rgbMask);
        masks.push_back(mask);
    }
    return masks;
}

bool MatchesAtrMask(std::span<const uint8_t> atr, const SCARD_ATRMASK& mask)
{
    if (mask.cbAtr > kMaxAtr)
        return false;
    return Matches(atr, std::span<const uint8_t>(mask.rgbAtr, mask.cbAtr),
                   std::span<const uint8_t>(mask.rgbMask, mask.cbAtr));
}

} // namespace um::scard

LONG SCardListCardsA(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID rgquidInterfaces, DWORD cguidInterfaceCount,
                     CHAR* mszCards, LPDWORD pcchCards)
{
    return ListCards(hContext, pbAtr, rgquidInterfaces, cguidInterfaceCount, mszCards, pcchCards);
}

LONG SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID rgquidInterfaces, DWORD cguidInterfaceCount,
                     WCHAR* mszCards, LPDWORD pcchCards)
{
    return ListCards(hContext, pbAtr, rgquidInterfaces, cguidInterfaceCount, mszCards, pcchCards);
}

LONG SCardListInterfacesA(SCARDCONTEXT hContext, LPCSTR szCard, LPGUID pguidInterfaces, LPDWORD pcguidInterfaces)
{
    return ListInterfaces(hContext, szCard, pguidInterfaces, pcguidInterfaces);
}

LONG SCardListInterfacesW(SCARDCONTEXT hContext, LPCWSTR szCard, LPGUID pguidInterfaces, LPDWORD pcguidInterfaces)
{
    return ListInterfaces(hContext, szCard, pguidInterfaces, pcguidInterfaces);
}

LONG SCardGetProviderIdA(SCARDCONTEXT hContext, LPCSTR szCard, LPGUID pguidProviderId)
{
    return GetProviderId(hContext, szCard, pguidProviderId);
}

LONG SCardGetProviderIdW(SCARDCONTEXT hContext, LPCWSTR szCard, LPGUID pguidProviderId)
{
    return GetProviderId(hContext, szCard, pguidProviderId);
}

LONG SCardGetCardTypeProviderNameA(SCARDCONTEXT hContext, LPCSTR szCardName, DWORD dwProviderId, CHAR* szProvider,
                                   LPDWORD pcchProvider)
{
    return GetCardTypeProviderName(hContext, szCardName, dwProviderId, szProvider, pcchProvider);
}

LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName, DWORD dwProviderId, WCHAR* szProvider,
                                   LPDWORD pcchProvider)
{
    return GetCardTypeProviderName(hContext, szCardName, dwProviderId, szProvider, pcchProvider);
}

LONG SCardIntroduceCardTypeA(SCARDCONTEXT hContext, LPCSTR szCardName, LPCGUID pguidPrimaryProvider,
                             LPCGUID rgguidInterfaces, DWORD dwInterfaceCount, LPCBYTE pbAtr, LPCBYTE pbAtrMask,
                             DWORD cbAtrLen)
{
    return IntroduceCardType(hContext, szCardName, pguidPrimaryProvider, rgguidInterfaces, dwInterfaceCount, pbAtr,
                             pbAtrMask, cbAtrLen);
}

LONG SCardIntroduceCardTypeW(SCARDCONTEXT hContext, LPCWSTR szCardName, LPCGUID pguidPrimaryProvider,
                             LPCGUID rgguidInterfaces, DWORD dwInterfaceCount, LPCBYTE pbAtr, LPCBYTE pbAtrMask,
                             DWORD cbAtrLen)
{
    return IntroduceCardType(hContext, szCardName, pguidPrimaryProvider, rgguidInterfaces, dwInterfaceCount, pbAtr,
                             pbAtrMask, cbAtrLen);
}

LONG SCardSetCardTypeProviderNameA(SCARDCONTEXT hContext, LPCSTR szCardName, DWORD dwProviderId, LPCSTR szProvider)
{
    return SetCardTypeProviderName(hContext, szCardName, dwProviderId, szProvider);
}

LONG SCardSetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName, DWORD dwProviderId, LPCWSTR szProvider)
{
    return SetCardTypeProviderName(hContext, szCardName, dwProviderId, szProvider);
}

LONG SCardForgetCardTypeA(SCARDCONTEXT hContext, LPCSTR szCardName)
{
    return ForgetCardType(hContext, szCardName);
}

LONG SCardForgetCardTypeW(SCARDCONTEXT hContext, LPCWSTR szCardName)
{
    return ForgetCardType(hContext, szCardName);
}

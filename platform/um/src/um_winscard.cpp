// The smart-card service's application calls: contexts, reader lists and status-change waits, connections and
// what an application sends on them. The service they call on is in um_winscard_service.cpp.
#include "um_winscard_calls.h"

#include <algorithm>
#include <functional>
#include <memory>

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

namespace um::scard
{

bool ValidContextLocked(Service& service, SCARDCONTEXT context)
{
    DropEndedProcessesLocked(service);
    auto found = service.contexts.find(context);
    return found != service.contexts.end() && found->second.process == CallerProcess();
}

bool CheckContext(SCARDCONTEXT context)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    return ValidContextLocked(State(), context);
}

bool CheckContextOrNull(SCARDCONTEXT context)
{
    return context == 0 || CheckContext(context);
}

void* AllocateForContext(SCARDCONTEXT context, size_t bytes)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Service& service = State();
    Allocations* owner = nullptr;
    if (context == 0)
        owner = &service.processAllocations[CallerProcess()];
    else if (auto found = service.contexts.find(context); found != service.contexts.end())
        owner = &found->second.allocations;
    if (owner == nullptr)
        return nullptr;
    std::unique_ptr<uint8_t[]> memory(new uint8_t[std::max<size_t>(bytes, 1)]);
    void* address = memory.get();
    owner->emplace(address, std::move(memory));
    return address;
}

std::string Narrow(std::u16string_view wide)
{
    std::string narrow;
    narrow.reserve(wide.size());
    for (char16_t c : wide)
        narrow += c < 0x80 ? char(c) : '?';
    return narrow;
}

std::u16string Widen(std::string_view narrow)
{
    std::u16string wide;
    wide.reserve(narrow.size());
    for (char c : narrow)
        wide += uint8_t(c) < 0x80 ? char16_t(c) : u'\uFFFD';
    return wide;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
               return fold(x) == fold(y);
           });
}

} // namespace um::scard

using namespace um::scard;

namespace
{

// How often a status-change wait looks for readers arriving or leaving.
constexpr int64_t kReaderPollInterval = 100 * 10000;
constexpr DWORD kHeaderLength = sizeof(SCARD_IO_REQUEST);
// The most any attribute can be; the driver is always asked with this much room so that a short buffer learns the
// length it needs.
constexpr DWORD kAttributeMaximum = 64 * 1024;
// An extended APDU with its Lc and Le fields.
constexpr DWORD kMaxSendLength = 65544;
// The longest extended response with its status word.
constexpr DWORD kMaxAnswerLength = 65538;
constexpr const char16_t* kPnpNotification = u"\\\\?PnP?\\Notification";
// The one group readers are put in, and the names that stand for every reader.
constexpr const char16_t* kDefaultGroup = u"SCard$DefaultReaders";
constexpr const char16_t* kReaderGroups[] = {u"SCard$AllReaders", kDefaultGroup, u"SCard$LocalReaders",
                                             u"SCard$SystemReaders"};
constexpr DWORD kStateMask = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY | SCARD_STATE_PRESENT |
                             SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE | SCARD_STATE_MUTE;

// The reader's state as SCardGetStatusChangeW reports it, events in the high word; g_lock held.
DWORD KnownStateLocked(const Reader& reader)
{
    DWORD state = 0;
    if (!reader.available)
        state = SCARD_STATE_UNAVAILABLE;
    else if (!reader.present)
        state = SCARD_STATE_EMPTY;
    else
    {
        state = SCARD_STATE_PRESENT | (reader.mute ? SCARD_STATE_MUTE : 0);
        if (reader.exclusive && reader.connections > 0)
            state |= SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE;
        else if (reader.connections > 0)
            state |= SCARD_STATE_INUSE;
    }
    return state | DWORD(reader.events & 0xFFFF) << 16;
}

// Whether the context exists and is the given process's, without dropping anything; g_lock held.
bool ContextOfLocked(const Service& service, SCARDCONTEXT context, uint32_t process)
{
    auto found = service.contexts.find(context);
    return found != service.contexts.end() && found->second.process == process;
}

// The caller's card, copied; false when the handle is not one of the calling process.
bool FindCard(SCARDHANDLE handle, Card* card)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Service& service = State();
    DropEndedProcessesLocked(service);
    auto found = service.cards.find(handle);
    if (found == service.cards.end() || found->second.process != CallerProcess())
        return false;
    *card = found->second;
    return true;
}

// Whether a connected card is still the one the handle was connected to; g_lock held.
LONG CheckCardLocked(Service& service, SCARDHANDLE handle)
{
    auto found = service.cards.find(handle);
    if (found == service.cards.end())
        return SCARD_E_INVALID_HANDLE;
    const Card& card = found->second;
    const Reader& reader = *card.reader;
    if (!reader.available)
        return SCARD_E_READER_UNAVAILABLE;
    if (card.share == SCARD_SHARE_DIRECT)
        return SCARD_S_SUCCESS;
    if (card.events != reader.events || !reader.present)
        return SCARD_W_REMOVED_CARD;
    if (card.resets != reader.resets)
        return SCARD_W_RESET_CARD;
    return SCARD_S_SUCCESS;
}

LONG CheckCard(SCARDHANDLE handle)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    return CheckCardLocked(State(), handle);
}

// Whether the groups asked for (none: every reader) hold the readers; every reader is in each of them.
bool GroupsHoldReaders(const std::vector<std::u16string>& groups)
{
    if (groups.empty())
        return true;
    for (const std::u16string& group : groups)
        for (const char16_t* known : kReaderGroups)
            if (EqualNoCase(group, known))
                return true;
    return false;
}

// Waits in the caller's thread until no transaction holds the reader, or a while: a holder whose process ended is
// only noticed when someone looks.
void AwaitTransactionEnd(Reader& reader)
{
    machine::WaitObject* objects[1] = {&reader.transactionFree};
    machine::WaitForObjects(objects, 1, false, machine::Now() + kReaderPollInterval, "SCardSvr transaction");
    std::lock_guard<machine::HostMutex> guard(g_lock);
    DropEndedProcessesLocked(State());
}

// Carries body out on the connection's reader once no other connection's transaction holds it. The wait for the
// other transaction to end is the caller's own, so that no thread of the service waits on another application.
LONG OnCard(SCARDHANDLE handle, const Card& card, const std::function<LONG(HANDLE)>& body)
{
    for (;;)
    {
        bool held = false;
        const LONG result = OnReader(card.reader, [&](HANDLE reader) -> LONG {
            {
                std::lock_guard<machine::HostMutex> guard(g_lock);
                const SCARDHANDLE holder = card.reader->transaction;
                if (holder != 0 && holder != handle && State().cards.count(handle) != 0)
                {
                    held = true;
                    return SCARD_S_SUCCESS;
                }
            }
            return body(reader);
        });
        if (!held)
            return result;
        AwaitTransactionEnd(*card.reader);
    }
}

} // namespace

LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext)
{
    if (phContext == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    *phContext = 0;
    if (dwScope > SCARD_SCOPE_SYSTEM)
        return SCARD_E_INVALID_VALUE;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        StartLocked(service);
        DropEndedProcessesLocked(service);
        const SCARDCONTEXT context = service.nextHandle++;
        service.contexts[context] = Context{CallerProcess(), 0, {}};
        *phContext = context;
    }
    WatchCallerProcess();
    Rescan();
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT hContext)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Service& service = State();
    if (!ValidContextLocked(service, hContext))
        return SCARD_E_INVALID_HANDLE;
    // Its memory goes with it, and its connections as SCARD_LEAVE_CARD would have them go.
    service.contexts.erase(hContext);
    for (auto card = service.cards.begin(); card != service.cards.end();)
    {
        if (card->second.context == hContext)
        {
            LeaveReaderLocked(card->first, card->second);
            card = service.cards.erase(card);
        }
        else
            ++card;
    }
    NotifyLocked(service);
    return SCARD_S_SUCCESS;
}

LONG SCardIsValidContext(SCARDCONTEXT hContext)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    return ValidContextLocked(State(), hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Service& service = State();
    // What a call given no context allocated is the calling process's.
    if (hContext != 0 && !ValidContextLocked(service, hContext))
        return SCARD_E_INVALID_HANDLE;
    if (pvMem == nullptr)
        return SCARD_S_SUCCESS;
    Allocations& owner =
        hContext == 0 ? service.processAllocations[CallerProcess()] : service.contexts[hContext].allocations;
    return owner.erase(pvMem) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER;
}

namespace
{

template <typename C> LONG ListReaderGroups(SCARDCONTEXT context, C* groups, LPDWORD length)
{
    if (!CheckContext(context))
        return SCARD_E_INVALID_HANDLE;
    if (length == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    return CopyOutNames(context, {kDefaultGroup}, groups, length);
}

template <typename C> LONG ListReaders(SCARDCONTEXT context, const C* groups, C* readers, LPDWORD length)
{
    if (!CheckContext(context))
        return SCARD_E_INVALID_HANDLE;
    if (length == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    Rescan();
    std::vector<std::u16string> names;
    if (GroupsHoldReaders(SplitMulti(groups)))
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        for (const std::shared_ptr<Reader>& reader : State().readers)
            if (reader->available)
                names.push_back(reader->name);
    }
    if (names.empty())
        return SCARD_E_NO_READERS_AVAILABLE;
    return CopyOutNames(context, names, readers, length);
}

// The reader's state as SCardGetStatusChange reports it for one entry; whether it differs from what the caller
// believes; g_lock held.
bool ReportEntryLocked(Service& service, SCARD_READERSTATEW& entry)
{
    const DWORD current = entry.dwCurrentState;
    const std::u16string name = entry.szReader != nullptr ? entry.szReader : u"";
    if (name == kPnpNotification)
    {
        DWORD count = 0;
        for (const std::shared_ptr<Reader>& reader : service.readers)
            count += reader->available ? 1 : 0;
        const bool differs = (current >> 16) != count;
        entry.dwEventState = count << 16 | (differs ? SCARD_STATE_CHANGED : 0);
        return differs;
    }
    std::shared_ptr<Reader> reader;
    for (const std::shared_ptr<Reader>& candidate : service.readers)
        if (candidate->name == name)
            reader = candidate;
    entry.cbAtr = 0;
    if (reader == nullptr)
    {
        entry.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE | SCARD_STATE_CHANGED;
        return (current & SCARD_STATE_UNKNOWN) == 0;
    }
    const DWORD known = KnownStateLocked(*reader);
    const bool differs = (current & kStateMask) != (known & kStateMask) ||
                         ((current >> 16) != 0 && (current >> 16) != (known >> 16));
    entry.dwEventState = known | (differs ? SCARD_STATE_CHANGED : 0);
    if (reader->present && !reader->atr.empty())
    {
        entry.cbAtr = DWORD(std::min<size_t>(reader->atr.size(), sizeof entry.rgbAtr));
        std::memcpy(entry.rgbAtr, reader->atr.data(), entry.cbAtr);
    }
    return differs;
}

// One look at the entries: the call's result when the wait is over, or SCARD_E_TIMEOUT to go on waiting.
LONG LookLocked(Service& service, SCARDCONTEXT context, uint32_t cancels, LPSCARD_READERSTATEW states, DWORD count)
{
    auto found = service.contexts.find(context);
    if (!service.running)
        return SCARD_E_SERVICE_STOPPED;
    if (found == service.contexts.end() || found->second.cancels != cancels)
        return SCARD_E_CANCELLED;
    bool changed = false;
    for (DWORD i = 0; i < count; ++i)
        if ((states[i].dwCurrentState & SCARD_STATE_IGNORE) == 0)
            changed = ReportEntryLocked(service, states[i]) || changed;
    return changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
}

template <typename C> LONG ConnectReader(SCARDCONTEXT context, const C* name, DWORD share, DWORD preferred,
                                         LPSCARDHANDLE card, LPDWORD active);

template <typename C>
LONG CardStatus(SCARDHANDLE handle, C* names, LPDWORD namesLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                LPDWORD atrLength);

} // namespace

LONG SCardListReaderGroupsA(SCARDCONTEXT hContext, LPSTR mszGroups, LPDWORD pcchGroups)
{
    return ListReaderGroups(hContext, mszGroups, pcchGroups);
}

LONG SCardListReaderGroupsW(SCARDCONTEXT hContext, LPWSTR mszGroups, LPDWORD pcchGroups)
{
    return ListReaderGroups(hContext, mszGroups, pcchGroups);
}

LONG SCardListReadersA(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders)
{
    return ListReaders(hContext, mszGroups, mszReaders, pcchReaders);
}

LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders, LPDWORD pcchReaders)
{
    return ListReaders(hContext, mszGroups, mszReaders, pcchReaders);
}

LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders)
{
    Waiter waiter;
    machine::InitEvent(&waiter.wake, false, false);
    waiter.context = hContext;
    uint32_t cancels = 0;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        if (!ValidContextLocked(service, hContext))
            return SCARD_E_INVALID_HANDLE;
        if (rgReaderStates == nullptr && cReaders != 0)
            return SCARD_E_INVALID_PARAMETER;
        cancels = service.contexts[hContext].cancels;
        service.waiters.push_back(&waiter);
    }
    Rescan();
    const int64_t deadline = dwTimeout == INFINITE ? machine::kInfinite : machine::Now() + int64_t(dwTimeout) * 10000;
    LONG result = SCARD_E_TIMEOUT;
    for (;;)
    {
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            result = LookLocked(State(), hContext, cancels, rgReaderStates, cReaders);
        }
        if (result != SCARD_E_TIMEOUT || machine::Now() >= deadline)
            break;
        const int64_t next = std::min(deadline, machine::Now() + kReaderPollInterval);
        machine::WaitObject* objects[1] = {&waiter.wake};
        if (machine::WaitForObjects(objects, 1, false, next, "SCardGetStatusChangeW").kind ==
            machine::WaitResultKind::Timeout)
            Rescan();
    }
    std::lock_guard<machine::HostMutex> guard(g_lock);
    std::erase(State().waiters, &waiter);
    return result;
}

namespace
{

// Carries a call over ANSI entries out on wide copies of them; what it reports goes back into the caller's.
LONG OnWideEntries(LPSCARD_READERSTATEA states, DWORD count,
                   const std::function<LONG(LPSCARD_READERSTATEW wide)>& call)
{
    if (states == nullptr && count != 0)
        return SCARD_E_INVALID_PARAMETER;
    std::vector<std::u16string> names(count);
    std::vector<SCARD_READERSTATEW> wide(count);
    for (DWORD i = 0; i < count; ++i)
    {
        const SCARD_READERSTATEA& entry = states[i];
        names[i] = Decode(entry.szReader);
        wide[i] = SCARD_READERSTATEW{entry.szReader != nullptr ? names[i].c_str() : nullptr, entry.pvUserData,
                                     entry.dwCurrentState, entry.dwEventState, entry.cbAtr, {}};
        std::memcpy(wide[i].rgbAtr, entry.rgbAtr, sizeof entry.rgbAtr);
    }
    const LONG result = call(wide.data());
    for (DWORD i = 0; i < count; ++i)
    {
        SCARD_READERSTATEA& entry = states[i];
        entry.dwEventState = wide[i].dwEventState;
        entry.cbAtr = wide[i].cbAtr;
        std::memcpy(entry.rgbAtr, wide[i].rgbAtr, sizeof entry.rgbAtr);
    }
    return result;
}

// One look at each entry's reader, with SCARD_STATE_ATRMATCH where its card matches one of the masks.
LONG LocateCards(SCARDCONTEXT context, const std::vector<SCARD_ATRMASK>& masks, LPSCARD_READERSTATEW states,
                 DWORD count)
{
    if (!CheckContext(context))
        return SCARD_E_INVALID_HANDLE;
    if (states == nullptr && count != 0)
        return SCARD_E_INVALID_PARAMETER;
    Rescan();
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Service& service = State();
    for (DWORD i = 0; i < count; ++i)
    {
        SCARD_READERSTATEW& entry = states[i];
        if ((entry.dwCurrentState & SCARD_STATE_IGNORE) != 0)
            continue;
        ReportEntryLocked(service, entry);
        const std::span<const uint8_t> atr(entry.rgbAtr, entry.cbAtr);
        const bool match = (entry.dwEventState & SCARD_STATE_PRESENT) != 0 &&
                           std::any_of(masks.begin(), masks.end(),
                                       [&](const SCARD_ATRMASK& mask) { return MatchesAtrMask(atr, mask); });
        if (match)
            entry.dwEventState |= SCARD_STATE_ATRMATCH;
        if ((entry.dwEventState & SCARD_STATE_ATRMATCH) != (entry.dwCurrentState & SCARD_STATE_ATRMATCH))
            entry.dwEventState |= SCARD_STATE_CHANGED;
    }
    return SCARD_S_SUCCESS;
}

template <typename C>
LONG LocateCardTypes(SCARDCONTEXT context, const C* cards, LPSCARD_READERSTATEW states, DWORD count)
{
    if (!CheckContext(context))
        return SCARD_E_INVALID_HANDLE;
    if (cards == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    const std::optional<std::vector<SCARD_ATRMASK>> masks = CardTypeMasks(SplitMulti(cards));
    if (!masks)
        return SCARD_E_UNKNOWN_CARD;
    return LocateCards(context, *masks, states, count);
}

LONG LocateAtrs(SCARDCONTEXT context, LPSCARD_ATRMASK masks, DWORD maskCount, LPSCARD_READERSTATEW states,
                DWORD count)
{
    if (masks == nullptr && maskCount != 0)
        return SCARD_E_INVALID_PARAMETER;
    // The masks are the caller's: checked before they are trusted.
    if (std::any_of(masks, masks + maskCount, [](const SCARD_ATRMASK& mask) {
            return mask.cbAtr == 0 || mask.cbAtr > sizeof mask.rgbAtr;
        }))
        return SCARD_E_INVALID_PARAMETER;
    return LocateCards(context, std::vector<SCARD_ATRMASK>(masks, masks + maskCount), states, count);
}

} // namespace

LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders)
{
    return OnWideEntries(rgReaderStates, cReaders, [&](LPSCARD_READERSTATEW wide) {
        return SCardGetStatusChangeW(hContext, dwTimeout, wide, cReaders);
    });
}

LONG SCardLocateCardsA(SCARDCONTEXT hContext, LPCSTR mszCards, LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders)
{
    return OnWideEntries(rgReaderStates, cReaders, [&](LPSCARD_READERSTATEW wide) {
        return LocateCardTypes(hContext, mszCards, wide, cReaders);
    });
}

LONG SCardLocateCardsW(SCARDCONTEXT hContext, LPCWSTR mszCards, LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders)
{
    return LocateCardTypes(hContext, mszCards, rgReaderStates, cReaders);
}

LONG SCardLocateCardsByATRA(SCARDCONTEXT hContext, LPSCARD_ATRMASK rgAtrMasks, DWORD cAtrs,
                            LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders)
{
    return OnWideEntries(rgReaderStates, cReaders, [&](LPSCARD_READERSTATEW wide) {
        return LocateAtrs(hContext, rgAtrMasks, cAtrs, wide, cReaders);
    });
}

LONG SCardLocateCardsByATRW(SCARDCONTEXT hContext, LPSCARD_ATRMASK rgAtrMasks, DWORD cAtrs,
                            LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders)
{
    return LocateAtrs(hContext, rgAtrMasks, cAtrs, rgReaderStates, cReaders);
}

LONG SCardCancel(SCARDCONTEXT hContext)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Service& service = State();
    if (!ValidContextLocked(service, hContext))
        return SCARD_E_INVALID_HANDLE;
    ++service.contexts[hContext].cancels;
    for (Waiter* waiter : service.waiters)
        if (waiter->context == hContext)
            machine::SetEvent(&waiter->wake);
    return SCARD_S_SUCCESS;
}

LONG SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    return ConnectReader(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    return ConnectReader(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

namespace
{

template <typename C>
LONG ConnectReader(SCARDCONTEXT hContext, const C* szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    if (phCard == nullptr || pdwActiveProtocol == nullptr || szReader == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    *phCard = 0;
    *pdwActiveProtocol = SCARD_PROTOCOL_UNDEFINED;
    if (dwShareMode < SCARD_SHARE_EXCLUSIVE || dwShareMode > SCARD_SHARE_DIRECT)
        return SCARD_E_INVALID_VALUE;
    const DWORD protocols = dwPreferredProtocols & (SCARD_PROTOCOL_Tx | SCARD_PROTOCOL_RAW);
    if (dwShareMode != SCARD_SHARE_DIRECT && protocols == 0)
        return SCARD_E_INVALID_VALUE;
    const std::u16string name = Decode(szReader);
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        if (!ValidContextLocked(service, hContext))
            return SCARD_E_INVALID_HANDLE;
        for (const std::shared_ptr<Reader>& candidate : service.readers)
            if (candidate->name == name)
                reader = candidate;
    }
    if (reader == nullptr)
        return SCARD_E_UNKNOWN_READER;
    SCARDHANDLE card = 0;
    DWORD active = SCARD_PROTOCOL_UNDEFINED;
    const uint32_t caller = CallerProcess(); // the body runs in the service's process
    const LONG result = OnReader(reader, [&](HANDLE handle) -> LONG {
        bool powered = false;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            if (!ContextOfLocked(State(), hContext, caller))
                return SCARD_E_INVALID_HANDLE;
            if (reader->exclusive || (dwShareMode != SCARD_SHARE_SHARED && reader->connections > 0))
                return SCARD_E_SHARING_VIOLATION;
            if (dwShareMode != SCARD_SHARE_DIRECT && !reader->present)
                return SCARD_E_NO_SMARTCARD;
            powered = reader->powered;
            active = reader->protocol;
        }
        if (dwShareMode != SCARD_SHARE_DIRECT)
        {
            // A card powered at its arrival only needs its protocol; one that was powered down starts again.
            LONG powerResult = SCARD_S_SUCCESS;
            if (!powered)
                powerResult = PowerUp(reader, handle, SCARD_COLD_RESET, protocols);
            else if (active == SCARD_PROTOCOL_UNDEFINED)
                powerResult = SelectProtocol(reader, handle, protocols);
            else if ((active & protocols) == 0)
                powerResult = SCARD_E_PROTO_MISMATCH;
            if (powerResult != SCARD_S_SUCCESS)
                return powerResult;
        }
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        if (!service.running)
            return SCARD_E_SERVICE_STOPPED;
        // The context may have been released while the card was powered: nothing may be added under it.
        if (!ContextOfLocked(service, hContext, caller))
            return SCARD_E_INVALID_HANDLE;
        if (dwShareMode != SCARD_SHARE_DIRECT && !reader->present)
            return SCARD_E_NO_SMARTCARD;
        active = dwShareMode == SCARD_SHARE_DIRECT ? SCARD_PROTOCOL_UNDEFINED : reader->protocol;
        ++reader->connections;
        reader->exclusive = dwShareMode != SCARD_SHARE_SHARED;
        card = service.nextHandle++;
        service.cards[card] = Card{hContext, caller, reader, dwShareMode, reader->events, reader->resets};
        NotifyLocked(service);
        return SCARD_S_SUCCESS;
    });
    if (result == SCARD_S_SUCCESS)
    {
        *phCard = card;
        *pdwActiveProtocol = active;
    }
    return result;
}

} // namespace

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (dwShareMode < SCARD_SHARE_EXCLUSIVE || dwShareMode > SCARD_SHARE_DIRECT ||
        dwInitialization > SCARD_UNPOWER_CARD)
        return SCARD_E_INVALID_VALUE;
    const DWORD protocols = dwPreferredProtocols & (SCARD_PROTOCOL_Tx | SCARD_PROTOCOL_RAW);
    if (dwShareMode != SCARD_SHARE_DIRECT && protocols == 0)
        return SCARD_E_INVALID_VALUE;
    const std::shared_ptr<Reader>& reader = card.reader;
    DWORD active = SCARD_PROTOCOL_UNDEFINED;
    const LONG result = OnCard(hCard, card, [&](HANDLE handle) -> LONG {
        bool removed = false;
        bool powered = false;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            if (State().cards.count(hCard) == 0)
                return SCARD_E_INVALID_HANDLE;
            if (dwShareMode != SCARD_SHARE_SHARED && reader->connections > 1)
                return SCARD_E_SHARING_VIOLATION;
            if (dwShareMode != SCARD_SHARE_DIRECT && !reader->present)
                return SCARD_E_NO_SMARTCARD;
            removed = card.events != reader->events;
            powered = reader->powered && reader->protocol != SCARD_PROTOCOL_UNDEFINED;
        }
        if (dwShareMode != SCARD_SHARE_DIRECT)
        {
            LONG powerResult = SCARD_S_SUCCESS;
            // Unpower is a power down followed by a cold reset, each a request of its own to the reader.
            if (dwInitialization == SCARD_UNPOWER_CARD && !removed && powered)
                powerResult = PowerDown(reader, handle);
            if (powerResult != SCARD_S_SUCCESS)
                return powerResult;
            if (removed || !powered || dwInitialization == SCARD_UNPOWER_CARD)
                powerResult = PowerUp(reader, handle, SCARD_COLD_RESET, protocols);
            else if (dwInitialization == SCARD_RESET_CARD)
                powerResult = PowerUp(reader, handle, SCARD_WARM_RESET, protocols);
            if (powerResult != SCARD_S_SUCCESS)
                return powerResult;
        }
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        auto found = service.cards.find(hCard);
        if (found == service.cards.end())
            return SCARD_E_INVALID_HANDLE;
        if (dwShareMode != SCARD_SHARE_DIRECT && (reader->protocol & protocols) == 0)
            return SCARD_E_PROTO_MISMATCH;
        found->second.share = dwShareMode;
        found->second.events = reader->events;
        found->second.resets = reader->resets;
        reader->exclusive = dwShareMode != SCARD_SHARE_SHARED;
        active = dwShareMode == SCARD_SHARE_DIRECT ? SCARD_PROTOCOL_UNDEFINED : reader->protocol;
        NotifyLocked(service);
        return SCARD_S_SUCCESS;
    });
    if (pdwActiveProtocol != nullptr)
        *pdwActiveProtocol = result == SCARD_S_SUCCESS ? active : SCARD_PROTOCOL_UNDEFINED;
    return result;
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (dwDisposition > SCARD_EJECT_CARD)
        return SCARD_E_INVALID_VALUE;
    const std::shared_ptr<Reader>& reader = card.reader;
    // The connection leaves, whether it was the last one is decided and the disposition is carried out in one turn
    // on the reader, so that no other connection can arrive in between and find the card reset or gone.
    bool erased = false;
    const auto leave = [&]() -> bool {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        auto found = service.cards.find(hCard);
        if (found == service.cards.end())
            return false;
        erased = true;
        LeaveReaderLocked(hCard, found->second);
        service.cards.erase(found);
        const bool last = reader->connections == 0;
        const bool sameCard = HoldsSameCardLocked(*reader, card);
        NotifyLocked(service);
        return sameCard && dwDisposition != SCARD_LEAVE_CARD && (dwDisposition != SCARD_UNPOWER_CARD || last);
    };
    bool ran = false;
    const auto disconnect = [&](HANDLE handle) -> LONG {
        ran = true;
        return leave() ? Dispose(reader, handle, dwDisposition) : SCARD_S_SUCCESS;
    };
    // Leaving the card as it is waits for nobody; anything done to it waits for another connection's transaction.
    if (dwDisposition == SCARD_LEAVE_CARD)
        OnReader(reader, disconnect);
    else
        OnCard(hCard, card, disconnect);
    // A reader that has gone (or a service that stopped) takes no disposition; the connection leaves all the same.
    if (!ran)
        leave();
    // The connection is gone whatever the card made of its disposition.
    return erased ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardBeginTransaction(SCARDHANDLE hCard)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    return OnCard(hCard, card, [&](HANDLE) -> LONG {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        const LONG check = CheckCardLocked(service, hCard);
        if (check != SCARD_S_SUCCESS)
            return check;
        // A second begin on the connection that holds the card changes nothing.
        card.reader->transaction = hCard;
        machine::ResetEvent(&card.reader->transactionFree);
        return SCARD_S_SUCCESS;
    });
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (dwDisposition > SCARD_EJECT_CARD)
        return SCARD_E_INVALID_VALUE;
    const std::shared_ptr<Reader>& reader = card.reader;
    const LONG result = OnReader(reader, [&](HANDLE handle) -> LONG {
        LONG check = SCARD_S_SUCCESS;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            Service& service = State();
            if (service.cards.count(hCard) == 0)
                return SCARD_E_INVALID_HANDLE;
            if (reader->transaction != hCard)
                return SCARD_E_NOT_TRANSACTED;
            check = CheckCardLocked(service, hCard);
        }
        // A card that left or was reset ends the transaction with nothing to dispose of.
        const LONG disposed = check == SCARD_S_SUCCESS ? Dispose(reader, handle, dwDisposition) : check;
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        auto found = service.cards.find(hCard);
        // The connection that asked for the reset or power-down is not told of it; the others are.
        if (found != service.cards.end() && check == SCARD_S_SUCCESS)
            found->second.resets = reader->resets;
        EndTransactionLocked(*reader);
        NotifyLocked(service);
        return disposed;
    });
    return result;
}

LONG SCardStatusA(SCARDHANDLE hCard, LPSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    return CardStatus(hCard, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    return CardStatus(hCard, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

namespace
{

template <typename C>
LONG CardStatus(SCARDHANDLE hCard, C* mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState, LPDWORD pdwProtocol,
                LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    std::u16string name;
    std::vector<uint8_t> atr;
    DWORD state = SCARD_UNKNOWN;
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        const LONG check = CheckCardLocked(State(), hCard);
        if (check != SCARD_S_SUCCESS)
            return check;
        const Reader& reader = *card.reader;
        name = reader.name;
        if (!reader.present)
            state = SCARD_ABSENT;
        else if (!reader.powered)
            state = SCARD_SWALLOWED;
        else
            state = reader.protocol != SCARD_PROTOCOL_UNDEFINED ? SCARD_SPECIFIC : SCARD_NEGOTIABLE;
        protocol = card.share == SCARD_SHARE_DIRECT ? SCARD_PROTOCOL_UNDEFINED : reader.protocol;
        atr = reader.atr;
    }
    if (pcchReaderLen != nullptr)
    {
        const LONG copied = CopyOutNames(card.context, {name}, mszReaderNames, pcchReaderLen);
        if (copied != SCARD_S_SUCCESS)
            return copied;
    }
    if (pdwState != nullptr)
        *pdwState = state;
    if (pdwProtocol != nullptr)
        *pdwProtocol = protocol;
    if (pcbAtrLen != nullptr)
        return CopyOut(card.context, atr.data(), DWORD(atr.size()), pbAtr, pcbAtrLen);
    return SCARD_S_SUCCESS;
}

// The attributes the service answers itself, or none: the reader's names and, once known, the card's ATR.
bool ServiceAttribute(const Card& card, DWORD id, std::vector<uint8_t>* value)
{
    const auto text = [&](const auto& string) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(string.c_str());
        value->assign(bytes, bytes + (string.size() + 1) * sizeof(string[0]));
        return true;
    };
    std::lock_guard<machine::HostMutex> guard(g_lock);
    const Reader& reader = *card.reader;
    switch (id)
    {
        case SCARD_ATTR_DEVICE_FRIENDLY_NAME_A: return text(Narrow(reader.name));
        case SCARD_ATTR_DEVICE_FRIENDLY_NAME_W: return text(reader.name);
        case SCARD_ATTR_DEVICE_SYSTEM_NAME_A: return text(Narrow(reader.path));
        case SCARD_ATTR_DEVICE_SYSTEM_NAME_W: return text(reader.path);
        case SCARD_ATTR_ATR_STRING:
            if (reader.atr.empty() || card.share == SCARD_SHARE_DIRECT)
                return false;
            *value = reader.atr;
            return true;
        default: return false;
    }
}

} // namespace

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (pcbAttrLen == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    std::vector<uint8_t> value;
    const bool names = dwAttrId != SCARD_ATTR_ATR_STRING;
    if (names && ServiceAttribute(card, dwAttrId, &value))
        return CopyOut(card.context, value.data(), DWORD(value.size()), pbAttr, pcbAttrLen);
    {
        const LONG check = CheckCard(hCard);
        if (check != SCARD_S_SUCCESS)
            return check;
    }
    if (!names && ServiceAttribute(card, dwAttrId, &value))
        return CopyOut(card.context, value.data(), DWORD(value.size()), pbAttr, pcbAttrLen);
    DWORD length = 0;
    const LONG result = OnCard(hCard, card, [&](HANDLE handle) -> LONG {
        const LONG check = CheckCard(hCard);
        if (check != SCARD_S_SUCCESS)
            return check;
        // Room for any attribute, whatever the caller's buffer: a short one is then told the length it needs.
        value.resize(kAttributeMaximum);
        ULONG tag = dwAttrId;
        const NTSTATUS status =
            Ioctl(handle, IOCTL_SMARTCARD_GET_ATTRIBUTE, &tag, sizeof tag, value.data(), DWORD(value.size()), &length);
        return NT_SUCCESS(status) ? SCARD_S_SUCCESS : MapStatus(status, card.share != SCARD_SHARE_DIRECT);
    });
    if (result != SCARD_S_SUCCESS)
        return result;
    return CopyOut(card.context, value.data(), length, pbAttr, pcbAttrLen);
}

LONG SCardSetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPCBYTE pbAttr, DWORD cbAttrLen)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (pbAttr == nullptr || cbAttrLen > kAttributeMaximum)
        return SCARD_E_INVALID_PARAMETER;
    // The service's own attributes are not the reader's to change.
    std::vector<uint8_t> own;
    if (dwAttrId != SCARD_ATTR_ATR_STRING && ServiceAttribute(card, dwAttrId, &own))
        return LONG(ERROR_NOT_SUPPORTED);
    return OnCard(hCard, card, [&](HANDLE handle) -> LONG {
        const LONG check = CheckCard(hCard);
        if (check != SCARD_S_SUCCESS)
            return check;
        // The request is the attribute's tag followed by its value.
        const ULONG tag = dwAttrId;
        std::vector<uint8_t> input(sizeof tag + cbAttrLen);
        std::memcpy(input.data(), &tag, sizeof tag);
        if (cbAttrLen != 0)
            std::memcpy(input.data() + sizeof tag, pbAttr, cbAttrLen);
        const NTSTATUS status =
            Ioctl(handle, IOCTL_SMARTCARD_SET_ATTRIBUTE, input.data(), DWORD(input.size()), nullptr, 0, nullptr);
        return NT_SUCCESS(status) ? SCARD_S_SUCCESS : MapStatus(status, card.share != SCARD_SHARE_DIRECT);
    });
}

LONG SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (pioSendPci == nullptr || pbSendBuffer == nullptr || pbRecvBuffer == nullptr || pcbRecvLength == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (pioSendPci->cbPciLength < kHeaderLength)
        return SCARD_E_PCI_TOO_SMALL;
    if (cbSendLength > kMaxSendLength)
        return SCARD_E_INVALID_PARAMETER;
    // The driver is given room for the longest answer whatever the caller's buffer, so that it never has to stop a
    // card in the middle of an answer; the caller's size is checked here, once the answer is in.
    const size_t inputSize = size_t(kHeaderLength) + cbSendLength;
    const size_t outputRoom = size_t(kHeaderLength) + kMaxAnswerLength;
    // Left unfilled: only the `length` bytes the driver wrote are read, and filling 64 KB would cost the exchange more
    // than the service's own work.
    std::unique_ptr<uint8_t[]> output;
    DWORD length = 0;
    const LONG result = OnCard(hCard, card, [&](HANDLE handle) -> LONG {
        DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
        bool powered = false;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            const LONG check = CheckCardLocked(State(), hCard);
            if (check != SCARD_S_SUCCESS)
                return check;
            protocol = card.reader->protocol;
            powered = card.reader->powered;
        }
        if (!powered && card.share != SCARD_SHARE_DIRECT)
            return SCARD_W_UNPOWERED_CARD;
        if (protocol == SCARD_PROTOCOL_UNDEFINED || (pioSendPci->dwProtocol & protocol) == 0)
            return SCARD_E_PROTO_MISMATCH;
        const SCARD_IO_REQUEST header = {protocol, kHeaderLength};
        std::vector<uint8_t> input(inputSize);
        std::memcpy(input.data(), &header, kHeaderLength);
        if (cbSendLength != 0)
            std::memcpy(input.data() + kHeaderLength, pbSendBuffer, cbSendLength);
        output = std::make_unique_for_overwrite<uint8_t[]>(outputRoom);
        const NTSTATUS status = Ioctl(handle, IOCTL_SMARTCARD_TRANSMIT, input.data(), DWORD(input.size()),
                                      output.get(), DWORD(outputRoom), &length);
        if (!NT_SUCCESS(status))
            return MapStatus(status, true);
        if (length < kHeaderLength || size_t(length) > outputRoom)
            return SCARD_F_COMM_ERROR;
        return SCARD_S_SUCCESS;
    });
    if (result != SCARD_S_SUCCESS)
        return result;
    const DWORD answer = length - kHeaderLength;
    if (answer > *pcbRecvLength)
    {
        *pcbRecvLength = answer;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (answer != 0)
        std::memcpy(pbRecvBuffer, output.get() + kHeaderLength, answer);
    *pcbRecvLength = answer;
    if (pioRecvPci != nullptr)
        std::memcpy(pioRecvPci, output.get(), kHeaderLength);
    return SCARD_S_SUCCESS;
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD cbInBufferSize, LPVOID lpOutBuffer,
                  DWORD cbOutBufferSize, LPDWORD lpBytesReturned)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (lpBytesReturned == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    *lpBytesReturned = 0;
    // The service's own card tracking holds the reader's one tracking slot: an application's request would take it.
    if (dwControlCode == IOCTL_SMARTCARD_IS_PRESENT || dwControlCode == IOCTL_SMARTCARD_IS_ABSENT)
        return SCARD_E_INVALID_PARAMETER;
    return OnCard(hCard, card, [&](HANDLE handle) -> LONG {
        const LONG check = CheckCard(hCard);
        if (check != SCARD_S_SUCCESS)
            return check;
        DWORD length = 0;
        const NTSTATUS status = Ioctl(handle, dwControlCode, lpInBuffer, lpInBuffer != nullptr ? cbInBufferSize : 0,
                                      lpOutBuffer, lpOutBuffer != nullptr ? cbOutBufferSize : 0, &length);
        if (!NT_SUCCESS(status))
            return MapStatus(status, card.share != SCARD_SHARE_DIRECT);
        *lpBytesReturned = length;
        return SCARD_S_SUCCESS;
    });
}

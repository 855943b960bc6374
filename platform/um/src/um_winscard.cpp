// The smart-card service's application calls: contexts, reader lists and status-change waits, connections and
// what an application sends on them. The service they call on is in um_winscard_service.cpp.
#include "um_winscard_service.h"

#include <algorithm>
#include <cstring>

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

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
        state = SCARD_STATE_PRESENT;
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

bool ValidContextLocked(Service& service, SCARDCONTEXT context)
{
    DropEndedProcessesLocked(service);
    auto found = service.contexts.find(context);
    return found != service.contexts.end() && found->second.process == CallerProcess();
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

// Copies out a length-counted value the way the calls do: no buffer asks for the length.
template <typename T> LONG CopyOut(const T* value, DWORD count, T* buffer, LPDWORD capacity)
{
    if (buffer == nullptr)
    {
        *capacity = count;
        return SCARD_S_SUCCESS;
    }
    if (*capacity < count)
    {
        *capacity = count;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (count != 0)
        std::memcpy(buffer, value, count * sizeof(T));
    *capacity = count;
    return SCARD_S_SUCCESS;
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
        service.contexts[context] = Context{CallerProcess(), 0};
        *phContext = context;
    }
    Rescan();
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT hContext)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Service& service = State();
    if (!ValidContextLocked(service, hContext))
        return SCARD_E_INVALID_HANDLE;
    service.contexts.erase(hContext);
    // Its connections go as SCARD_LEAVE_CARD would have them go.
    for (auto card = service.cards.begin(); card != service.cards.end();)
    {
        if (card->second.context == hContext)
        {
            LeaveReaderLocked(*card->second.reader, card->second);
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

LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR, LPWSTR mszReaders, LPDWORD pcchReaders)
{
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        if (!ValidContextLocked(State(), hContext))
            return SCARD_E_INVALID_HANDLE;
    }
    if (pcchReaders == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (*pcchReaders == SCARD_AUTOALLOCATE)
        return SCARD_E_UNSUPPORTED_FEATURE;
    Rescan();
    std::u16string list;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        for (const std::shared_ptr<Reader>& reader : State().readers)
            if (reader->available)
            {
                list += reader->name;
                list += u'\0';
            }
    }
    if (list.empty())
        return SCARD_E_NO_READERS_AVAILABLE;
    list += u'\0';
    return CopyOut(list.data(), DWORD(list.size()), mszReaders, pcchReaders);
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
        bool done = false;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            Service& service = State();
            auto context = service.contexts.find(hContext);
            if (!service.running)
            {
                result = SCARD_E_SERVICE_STOPPED;
                done = true;
            }
            else if (context == service.contexts.end() || context->second.cancels != cancels)
            {
                result = SCARD_E_CANCELLED;
                done = true;
            }
            else
            {
                bool changed = false;
                for (DWORD i = 0; i < cReaders; ++i)
                {
                    SCARD_READERSTATEW& entry = rgReaderStates[i];
                    const DWORD current = entry.dwCurrentState;
                    if ((current & SCARD_STATE_IGNORE) != 0)
                        continue;
                    const std::u16string name = entry.szReader != nullptr ? entry.szReader : u"";
                    if (name == kPnpNotification)
                    {
                        DWORD count = 0;
                        for (const std::shared_ptr<Reader>& reader : service.readers)
                            count += reader->available ? 1 : 0;
                        const bool differs = (current >> 16) != count;
                        entry.dwEventState = count << 16 | (differs ? SCARD_STATE_CHANGED : 0);
                        changed = changed || differs;
                        continue;
                    }
                    std::shared_ptr<Reader> reader;
                    for (const std::shared_ptr<Reader>& candidate : service.readers)
                        if (candidate->name == name)
                            reader = candidate;
                    if (reader == nullptr)
                    {
                        const bool differs = (current & SCARD_STATE_UNKNOWN) == 0;
                        entry.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE | SCARD_STATE_CHANGED;
                        entry.cbAtr = 0;
                        changed = changed || differs;
                        continue;
                    }
                    const DWORD known = KnownStateLocked(*reader);
                    const bool differs = (current & kStateMask) != (known & kStateMask) ||
                                         ((current >> 16) != 0 && (current >> 16) != (known >> 16));
                    entry.dwEventState = known | (differs ? SCARD_STATE_CHANGED : 0);
                    entry.cbAtr = 0;
                    if (reader->present && !reader->atr.empty())
                    {
                        entry.cbAtr = DWORD(std::min<size_t>(reader->atr.size(), sizeof entry.rgbAtr));
                        std::memcpy(entry.rgbAtr, reader->atr.data(), entry.cbAtr);
                    }
                    changed = changed || differs;
                }
                if (changed)
                {
                    result = SCARD_S_SUCCESS;
                    done = true;
                }
            }
        }
        if (done || machine::Now() >= deadline)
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

LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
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
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        if (!ValidContextLocked(service, hContext))
            return SCARD_E_INVALID_HANDLE;
        for (const std::shared_ptr<Reader>& candidate : service.readers)
            if (candidate->name == szReader)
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
            if (!powered || active == SCARD_PROTOCOL_UNDEFINED)
            {
                const LONG powerResult = PowerUp(reader, handle, SCARD_COLD_RESET, protocols);
                if (powerResult != SCARD_S_SUCCESS)
                    return powerResult;
            }
            else if ((active & protocols) == 0)
                return SCARD_E_PROTO_MISMATCH;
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
    const LONG result = OnReader(reader, [&](HANDLE handle) -> LONG {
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
        if (service.cards.erase(hCard) == 0)
            return false;
        erased = true;
        LeaveReaderLocked(*reader, card);
        const bool last = reader->connections == 0;
        const bool sameCard = card.events == reader->events && reader->present && card.share != SCARD_SHARE_DIRECT;
        NotifyLocked(service);
        return sameCard && dwDisposition != SCARD_LEAVE_CARD && (dwDisposition != SCARD_UNPOWER_CARD || last);
    };
    bool ran = false;
    OnReader(reader, [&](HANDLE handle) -> LONG {
        ran = true;
        if (!leave())
            return SCARD_S_SUCCESS;
        DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            protocol = reader->protocol;
        }
        switch (dwDisposition)
        {
            case SCARD_RESET_CARD:
                return PowerUp(reader, handle, SCARD_WARM_RESET,
                               protocol != SCARD_PROTOCOL_UNDEFINED ? protocol : SCARD_PROTOCOL_Tx);
            case SCARD_UNPOWER_CARD: return PowerDown(reader, handle);
            default: return MapStatus(Ioctl(handle, IOCTL_SMARTCARD_EJECT, nullptr, 0, nullptr, 0, nullptr), true);
        }
    });
    // A reader that has gone (or a service that stopped) takes no disposition; the connection leaves all the same.
    if (!ran)
        leave();
    // The connection is gone whatever the card made of its disposition.
    return erased ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if ((pcchReaderLen != nullptr && *pcchReaderLen == SCARD_AUTOALLOCATE) ||
        (pcbAtrLen != nullptr && *pcbAtrLen == SCARD_AUTOALLOCATE))
        return SCARD_E_UNSUPPORTED_FEATURE;
    std::u16string names;
    std::vector<uint8_t> atr;
    DWORD state = SCARD_UNKNOWN;
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        const LONG check = CheckCardLocked(State(), hCard);
        if (check != SCARD_S_SUCCESS)
            return check;
        const Reader& reader = *card.reader;
        names = reader.name;
        names += u'\0';
        names += u'\0';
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
        const LONG copied = CopyOut(names.data(), DWORD(names.size()), mszReaderNames, pcchReaderLen);
        if (copied != SCARD_S_SUCCESS)
            return copied;
    }
    if (pdwState != nullptr)
        *pdwState = state;
    if (pdwProtocol != nullptr)
        *pdwProtocol = protocol;
    if (pcbAtrLen != nullptr)
        return CopyOut(atr.data(), DWORD(atr.size()), pbAtr, pcbAtrLen);
    return SCARD_S_SUCCESS;
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (pcbAttrLen == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (*pcbAttrLen == SCARD_AUTOALLOCATE)
        return SCARD_E_UNSUPPORTED_FEATURE;
    if (dwAttrId == SCARD_ATTR_ATR_STRING)
    {
        std::vector<uint8_t> atr;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            const LONG check = CheckCardLocked(State(), hCard);
            if (check != SCARD_S_SUCCESS)
                return check;
            atr = card.reader->atr;
        }
        if (!atr.empty())
            return CopyOut(atr.data(), DWORD(atr.size()), pbAttr, pcbAttrLen);
    }
    return OnReader(card.reader, [&](HANDLE handle) -> LONG {
        const LONG check = CheckCard(hCard);
        if (check != SCARD_S_SUCCESS)
            return check;
        // Room for any attribute, whatever the caller's buffer: a short one is then told the length it needs.
        std::vector<uint8_t> value(kAttributeMaximum);
        ULONG tag = dwAttrId;
        DWORD length = 0;
        const NTSTATUS status =
            Ioctl(handle, IOCTL_SMARTCARD_GET_ATTRIBUTE, &tag, sizeof tag, value.data(), DWORD(value.size()), &length);
        if (!NT_SUCCESS(status))
            return MapStatus(status, card.share != SCARD_SHARE_DIRECT);
        return CopyOut(value.data(), length, pbAttr, pcbAttrLen);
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
    // Sizes in size_t: the header and a length near the top of a DWORD must not wrap to a small buffer.
    const size_t inputSize = size_t(kHeaderLength) + cbSendLength;
    const size_t outputSize = size_t(kHeaderLength) + *pcbRecvLength;
    if (cbSendLength > kMaxSendLength || outputSize > size_t(0xFFFFFFFFu))
        return SCARD_E_INVALID_PARAMETER;
    // No answer needs more room than that, whatever the caller's buffer.
    const size_t outputRoom = std::min(outputSize, size_t(kHeaderLength) + kMaxAnswerLength);
    return OnReader(card.reader, [&](HANDLE handle) -> LONG {
        DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            const LONG check = CheckCardLocked(State(), hCard);
            if (check != SCARD_S_SUCCESS)
                return check;
            protocol = card.reader->protocol;
        }
        if (protocol == SCARD_PROTOCOL_UNDEFINED || (pioSendPci->dwProtocol & protocol) == 0)
            return SCARD_E_PROTO_MISMATCH;
        const SCARD_IO_REQUEST header = {protocol, kHeaderLength};
        std::vector<uint8_t> input(inputSize);
        std::memcpy(input.data(), &header, kHeaderLength);
        if (cbSendLength != 0)
            std::memcpy(input.data() + kHeaderLength, pbSendBuffer, cbSendLength);
        std::vector<uint8_t> output(outputRoom);
        DWORD length = 0;
        const NTSTATUS status = Ioctl(handle, IOCTL_SMARTCARD_TRANSMIT, input.data(), DWORD(input.size()),
                                      output.data(), DWORD(output.size()), &length);
        if (!NT_SUCCESS(status))
            return MapStatus(status, true);
        if (length < kHeaderLength)
            return SCARD_F_COMM_ERROR;
        const DWORD answer = length - kHeaderLength;
        if (answer > *pcbRecvLength || size_t(length) > output.size())
            return SCARD_F_COMM_ERROR;
        if (answer != 0)
            std::memcpy(pbRecvBuffer, output.data() + kHeaderLength, answer);
        *pcbRecvLength = answer;
        if (pioRecvPci != nullptr)
            std::memcpy(pioRecvPci, output.data(), kHeaderLength);
        return SCARD_S_SUCCESS;
    });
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
    return OnReader(card.reader, [&](HANDLE handle) -> LONG {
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

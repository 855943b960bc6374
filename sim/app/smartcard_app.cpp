#include "sim/app/smartcard_app.h"

#include <winscard.h>

#include "um/winscard_host.h"

#include <cstring>

namespace app::scard
{

static_assert(kSuccess == SCARD_S_SUCCESS && kCancelled == SCARD_E_CANCELLED &&
              kInvalidHandle == SCARD_E_INVALID_HANDLE && kInsufficientBuffer == SCARD_E_INSUFFICIENT_BUFFER &&
              kUnknownReader == SCARD_E_UNKNOWN_READER && kTimeout == SCARD_E_TIMEOUT &&
              kSharingViolation == SCARD_E_SHARING_VIOLATION && kNoSmartcard == SCARD_E_NO_SMARTCARD &&
              kProtoMismatch == SCARD_E_PROTO_MISMATCH && kReaderUnavailable == SCARD_E_READER_UNAVAILABLE &&
              kNoReadersAvailable == SCARD_E_NO_READERS_AVAILABLE && kResetCard == SCARD_W_RESET_CARD &&
              kRemovedCard == SCARD_W_REMOVED_CARD);
static_assert(kShareExclusive == SCARD_SHARE_EXCLUSIVE && kShareShared == SCARD_SHARE_SHARED &&
              kShareDirect == SCARD_SHARE_DIRECT && kLeaveCard == SCARD_LEAVE_CARD &&
              kResetCardDisposition == SCARD_RESET_CARD && kUnpowerCard == SCARD_UNPOWER_CARD &&
              kEjectCard == SCARD_EJECT_CARD && kInfinite == INFINITE);
static_assert(kStateUnaware == SCARD_STATE_UNAWARE && kStateIgnore == SCARD_STATE_IGNORE &&
              kStateChanged == SCARD_STATE_CHANGED && kStateUnknown == SCARD_STATE_UNKNOWN &&
              kStateUnavailable == SCARD_STATE_UNAVAILABLE && kStateEmpty == SCARD_STATE_EMPTY &&
              kStatePresent == SCARD_STATE_PRESENT && kStateExclusive == SCARD_STATE_EXCLUSIVE &&
              kStateInUse == SCARD_STATE_INUSE);

const char16_t* const kPnpNotification = u"\\\\?PnP?\\Notification";

int32_t EstablishContext(Context* context)
{
    SCARDCONTEXT value = 0;
    const LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &value);
    *context = value;
    return result;
}

int32_t ReleaseContext(Context context)
{
    return SCardReleaseContext(SCARDCONTEXT(context));
}

std::vector<std::u16string> ListReaders(Context context, int32_t* result)
{
    std::vector<std::u16string> names;
    DWORD length = 0;
    LONG status = SCardListReadersW(SCARDCONTEXT(context), nullptr, nullptr, &length);
    std::u16string list;
    // A reader that arrives between the two calls makes the list longer than the length asked for: ask again.
    while (status == SCARD_S_SUCCESS)
    {
        list.assign(length, char16_t(0));
        status = SCardListReadersW(SCARDCONTEXT(context), nullptr, list.data(), &length);
        if (status != SCARD_E_INSUFFICIENT_BUFFER)
            break;
        status = SCARD_S_SUCCESS;
    }
    if (status == SCARD_S_SUCCESS)
        list.resize(length);
    if (result != nullptr)
        *result = status;
    if (status != SCARD_S_SUCCESS)
        return names;
    for (size_t at = 0; at < list.size() && list[at] != 0;)
    {
        const size_t end = list.find(char16_t(0), at);
        names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

int32_t GetStatusChange(Context context, uint32_t timeoutMs, std::vector<ReaderState>& states)
{
    std::vector<SCARD_READERSTATEW> entries(states.size());
    for (size_t i = 0; i < states.size(); ++i)
    {
        entries[i] = SCARD_READERSTATEW{};
        entries[i].szReader = states[i].reader.c_str();
        entries[i].dwCurrentState = states[i].currentState;
    }
    const LONG result = SCardGetStatusChangeW(SCARDCONTEXT(context), timeoutMs,
                                              entries.empty() ? nullptr : entries.data(), DWORD(entries.size()));
    for (size_t i = 0; i < states.size(); ++i)
    {
        states[i].eventState = entries[i].dwEventState;
        states[i].atr.assign(entries[i].rgbAtr, entries[i].rgbAtr + std::min<DWORD>(entries[i].cbAtr, 36));
    }
    return result;
}

int32_t Cancel(Context context)
{
    return SCardCancel(SCARDCONTEXT(context));
}

int32_t Connect(Context context, const std::u16string& reader, uint32_t shareMode, uint32_t protocols, Card* card,
                uint32_t* activeProtocol)
{
    SCARDHANDLE handle = 0;
    DWORD active = 0;
    const LONG result = SCardConnectW(SCARDCONTEXT(context), reader.c_str(), shareMode, protocols, &handle, &active);
    *card = handle;
    if (activeProtocol != nullptr)
        *activeProtocol = active;
    return result;
}

int32_t Reconnect(Card card, uint32_t shareMode, uint32_t protocols, uint32_t initialization, uint32_t* activeProtocol)
{
    DWORD active = 0;
    const LONG result = SCardReconnect(SCARDHANDLE(card), shareMode, protocols, initialization, &active);
    if (activeProtocol != nullptr)
        *activeProtocol = active;
    return result;
}

int32_t Disconnect(Card card, uint32_t disposition)
{
    return SCardDisconnect(SCARDHANDLE(card), disposition);
}

TransmitResult Transmit(Card card, uint32_t protocol, const std::vector<uint8_t>& apdu, uint32_t maxAnswer)
{
    TransmitResult out;
    const SCARD_IO_REQUEST send = {protocol, sizeof(SCARD_IO_REQUEST)};
    SCARD_IO_REQUEST received = {0, sizeof(SCARD_IO_REQUEST)};
    std::vector<uint8_t> answer(maxAnswer);
    DWORD length = maxAnswer;
    out.result =
        SCardTransmit(SCARDHANDLE(card), &send, apdu.data(), DWORD(apdu.size()), &received, answer.data(), &length);
    if (out.result == SCARD_S_SUCCESS)
    {
        answer.resize(length);
        out.answer = answer;
        out.answerProtocol = received.dwProtocol;
    }
    return out;
}

StatusResult Status(Card card)
{
    StatusResult out;
    std::u16string names(256, u'\0');
    DWORD namesLength = DWORD(names.size());
    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[64] = {};
    DWORD atrLength = sizeof atr;
    out.result = SCardStatusW(SCARDHANDLE(card), names.data(), &namesLength, &state, &protocol, atr, &atrLength);
    if (out.result == SCARD_S_SUCCESS)
    {
        out.reader = names.c_str();
        out.state = state;
        out.protocol = protocol;
        out.atr.assign(atr, atr + atrLength);
    }
    return out;
}

int32_t GetAttrib(Card card, uint32_t attribute, std::vector<uint8_t>* value)
{
    DWORD length = 0;
    LONG result = SCardGetAttrib(SCARDHANDLE(card), attribute, nullptr, &length);
    if (result != SCARD_S_SUCCESS)
        return result;
    value->resize(length);
    result = SCardGetAttrib(SCARDHANDLE(card), attribute, value->data(), &length);
    value->resize(result == SCARD_S_SUCCESS ? length : 0);
    return result;
}

int32_t Control(Card card, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                std::vector<uint8_t>* output)
{
    output->assign(outputSize, 0);
    DWORD returned = 0;
    const LONG result =
        SCardControl(SCARDHANDLE(card), code, input.empty() ? nullptr : input.data(), DWORD(input.size()),
                     output->empty() ? nullptr : output->data(), outputSize, &returned);
    output->resize(result == SCARD_S_SUCCESS ? returned : 0);
    return result;
}

void StopService()
{
    SCardHostStopService();
}

} // namespace app::scard

#include "sim/rf/ultralight_card.h"

#include "sim/rf/mifare_frames.h"

#include <stdexcept>

namespace sim::rf
{

namespace
{

using namespace mifare;

constexpr uint8_t kWrite4 = 0xA2;
constexpr uint8_t kCompatibilityWrite = 0xA0;
constexpr uint8_t kUlcAuthenticate = 0x1A;
constexpr uint8_t kUlcMore = 0xAF;
constexpr uint8_t kUltralightNak = 0x00;

} // namespace

UltralightCard::UltralightCard(UltralightKind kind, Bytes uid) : TypeACard(uid, AtqaFor(7), 0x00), kind_(kind)
{
    if (uid.size() != 7)
        throw std::invalid_argument("an Ultralight has a 7-byte UID");
    pages_.assign(kind == UltralightKind::UltralightC ? 48 : 16, {});
    pages_[0] = {uid[0], uid[1], uid[2], static_cast<uint8_t>(kCascadeTag ^ uid[0] ^ uid[1] ^ uid[2])};
    pages_[1] = {uid[3], uid[4], uid[5], uid[6]};
    pages_[2] = {static_cast<uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]), 0x48, 0x00, 0x00};
    if (kind == UltralightKind::UltralightC)
    {
        // No page is protected by the authentication.
        pages_[0x2A] = {0x30, 0x00, 0x00, 0x00};
    }
}

size_t UltralightCard::PageCount() const
{
    return pages_.size();
}

std::array<uint8_t, 4> UltralightCard::Page(size_t page) const
{
    auto lock = Lock();
    return pages_.at(page);
}

void UltralightCard::SetPage(size_t page, const std::array<uint8_t, 4>& data)
{
    auto lock = Lock();
    pages_.at(page) = data;
}

bool UltralightCard::Authenticated() const
{
    auto lock = Lock();
    return authStep_ == 2;
}

void UltralightCard::Deselected()
{
    compatibilityWrite_ = false;
    authStep_ = 0;
}

std::optional<CardAnswer> UltralightCard::Selected(const AirFrame& frame)
{
    if (!frame.CrcOk())
    {
        NotUnderstood();
        return std::nullopt;
    }
    const std::span<const uint8_t> payload = frame.Payload();
    const auto writePage = [this](uint8_t page, std::span<const uint8_t> data) {
        if (page < 2 || page >= pages_.size())
            return Nibble(kUltralightNak);
        auto& target = pages_[page];
        for (size_t i = 0; i < 4; ++i)
        {
            // Lock bits and the one-time page can only be set.
            target[i] = page <= 3 ? static_cast<uint8_t>(target[i] | data[i]) : data[i];
        }
        CardAnswer ack = Nibble(kAck);
        ack.processingTime = kWriteTime * 2;
        return ack;
    };
    if (std::exchange(compatibilityWrite_, false))
    {
        if (payload.size() == 16)
            return writePage(pendingPage_, payload);
        NotUnderstood();
        return std::nullopt;
    }
    const bool ultralightC = kind_ == UltralightKind::UltralightC;
    if (ultralightC && authStep_ == 1 && payload.size() == 17 && payload[0] == kUlcMore)
    {
        authStep_ = 2;
        Bytes answer(9, 0x6E);
        answer[0] = 0x00;
        return Data(answer);
    }
    if (payload.empty())
    {
        NotUnderstood();
        return std::nullopt;
    }
    switch (payload[0])
    {
        case kRead: {
            if (payload.size() != 2 || payload[1] >= pages_.size())
                return Nibble(kUltralightNak);
            Bytes data;
            for (size_t i = 0; i < 4; ++i)
            {
                const auto& page = pages_[(payload[1] + i) % pages_.size()];
                data.insert(data.end(), page.begin(), page.end());
            }
            return Data(data);
        }
        case kWrite4:
            if (payload.size() != 6)
                return Nibble(kUltralightNak);
            return writePage(payload[1], payload.subspan(2));
        case kCompatibilityWrite:
            if (payload.size() != 2 || payload[1] < 2 || payload[1] >= pages_.size())
                return Nibble(kUltralightNak);
            compatibilityWrite_ = true;
            pendingPage_ = payload[1];
            return Nibble(kAck);
        case kUlcAuthenticate:
            if (!ultralightC || payload.size() != 2)
                break;
            authStep_ = 1;
            {
                Bytes answer(9, 0xA7);
                answer[0] = kUlcMore;
                return Data(answer);
            }
        default: break;
    }
    NotUnderstood();
    return std::nullopt;
}

} // namespace sim::rf

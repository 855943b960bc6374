#include "sim/rf/ultralight_card.h"

#include "sim/rf/mifare_frames.h"

#include <openssl/evp.h>

#include <memory>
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
constexpr uint8_t kUlcDone = 0x00;
constexpr size_t kDesBlock = 8;

std::array<uint8_t, kDesBlock> RotatedLeft(std::span<const uint8_t> block)
{
    std::array<uint8_t, kDesBlock> rotated{};
    for (size_t i = 0; i < kDesBlock; ++i)
        rotated[i] = block[(i + 1) % kDesBlock];
    return rotated;
}

} // namespace

Bytes UltralightCCipher(bool encrypt, const UltralightCKey& key, std::span<const uint8_t> iv,
                        std::span<const uint8_t> data)
{
    if (iv.size() != kDesBlock || data.size() % kDesBlock != 0)
        throw std::invalid_argument("triple DES works on whole 8-byte blocks");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                           &EVP_CIPHER_CTX_free);
    Bytes out(data.size() + kDesBlock);
    int length = 0;
    int last = 0;
    if (!context || EVP_CipherInit_ex(context.get(), EVP_des_ede_cbc(), nullptr, key.data(), iv.data(), encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_CipherUpdate(context.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + length, &last) != 1)
        throw std::runtime_error("triple DES failed");
    out.resize(static_cast<size_t>(length + last));
    return out;
}

UltralightCard::UltralightCard(UltralightKind kind, Bytes uid)
    : UltralightCard(kind, std::move(uid), kind == UltralightKind::UltralightC ? 48 : 16)
{
}

UltralightCard::UltralightCard(UltralightKind kind, Bytes uid, size_t pageCount)
    : TypeACard(uid, AtqaFor(7), 0x00), kind_(kind)
{
    if (uid.size() != 7)
        throw std::invalid_argument("an Ultralight has a 7-byte UID");
    if (pageCount < 16 || pageCount > 256)
        throw std::invalid_argument("an Ultralight has 16 to 256 pages");
    pages_.assign(pageCount, {});
    pages_[0] = {uid[0], uid[1], uid[2], static_cast<uint8_t>(kCascadeTag ^ uid[0] ^ uid[1] ^ uid[2])};
    pages_[1] = {uid[3], uid[4], uid[5], uid[6]};
    pages_[2] = {static_cast<uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]), 0x48, 0x00, 0x00};
    if (kind == UltralightKind::UltralightC && pages_.size() > 0x2A)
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

std::vector<size_t> UltralightCard::WrittenPages() const
{
    auto lock = Lock();
    return writtenPages_;
}

void UltralightCard::ClearWrittenPages()
{
    auto lock = Lock();
    writtenPages_.clear();
}

bool UltralightCard::Authenticated() const
{
    auto lock = Lock();
    return authStep_ == 2;
}

void UltralightCard::SetKey(const UltralightCKey& key)
{
    auto lock = Lock();
    key_ = key;
}

std::optional<CardAnswer> UltralightCard::AuthenticationStep(std::span<const uint8_t> payload)
{
    const int step = std::exchange(authStep_, 0);
    if (payload.size() == 2 && payload[0] == kUlcAuthenticate)
    {
        // RndB differs at every authentication, and runs repeat.
        ++draws_;
        for (size_t i = 0; i < kDesBlock; ++i)
            rndB_[i] = static_cast<uint8_t>((draws_ * 0x9E3779B9u) >> (i * 3) ^ (i * 0x35));
        const Bytes challenge = UltralightCCipher(true, key_, std::array<uint8_t, kDesBlock>{}, rndB_);
        std::ranges::copy(challenge, lastBlock_.begin());
        authStep_ = 1;
        Bytes answer = {kUlcMore};
        answer.insert(answer.end(), challenge.begin(), challenge.end());
        return Data(answer);
    }
    if (step != 1 || payload.size() != 17)
        return Nibble(kUltralightNak);
    const std::span<const uint8_t> response = payload.subspan(1);
    const Bytes plain = UltralightCCipher(false, key_, lastBlock_, response);
    const auto expected = RotatedLeft(rndB_);
    if (!std::equal(expected.begin(), expected.end(), plain.begin() + kDesBlock))
        return Nibble(kUltralightNak);
    const auto rndA = RotatedLeft(std::span(plain).first(kDesBlock));
    const Bytes proof = UltralightCCipher(true, key_, response.last(kDesBlock), rndA);
    authStep_ = 2;
    Bytes answer = {kUlcDone};
    answer.insert(answer.end(), proof.begin(), proof.end());
    return Data(answer);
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
        writtenPages_.push_back(page);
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
    if (ultralightC && !payload.empty() &&
        (payload[0] == kUlcAuthenticate || (payload[0] == kUlcMore && authStep_ == 1)))
        return AuthenticationStep(payload);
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
        default: break;
    }
    NotUnderstood();
    return std::nullopt;
}

} // namespace sim::rf

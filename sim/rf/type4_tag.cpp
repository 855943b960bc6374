#include "sim/rf/type4_tag.h"

#include "machine/scheduler.h"

#include <mutex>
#include <stdexcept>

namespace sim::rf
{

namespace
{

constexpr uint16_t kCcFile = 0xE103;
constexpr uint16_t kSwSecurity = 0x6982;
constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kInsRead = 0xB0;
constexpr uint8_t kInsUpdate = 0xD6;
constexpr uint8_t kByName = 0x04;
constexpr uint8_t kById = 0x00;
constexpr size_t kNlenSize = 2;

const Bytes kNameVersion2 = {0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01};
const Bytes kNameVersion1 = {0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x00};

Bytes WithStatus(Bytes data, uint16_t sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

Bytes Status(uint16_t sw)
{
    return WithStatus({}, sw);
}

void PutU16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

Bytes BuildCc(const Type4TagConfig& config)
{
    Bytes cc;
    PutU16(cc, 0x000F);
    cc.push_back(config.version == 1 ? 0x10 : 0x20);
    PutU16(cc, config.mle);
    PutU16(cc, config.mlc);
    cc.push_back(0x04);
    cc.push_back(0x06);
    PutU16(cc, config.ndefFile);
    PutU16(cc, config.maxNdefSize);
    cc.push_back(config.readAccess);
    cc.push_back(config.readOnly ? 0xFF : 0x00);
    return cc;
}

} // namespace

struct Type4Tag::State
{
    Type4TagConfig config;
    Bytes cc;
    Bytes ndef;
    bool applicationSelected = false;
    Bytes* selected = nullptr;
    std::vector<Type4Update> updates;
    std::weak_ptr<::sim::rf::Card> card;
    mutable machine::HostMutex mutex;

    Bytes Process(std::span<const uint8_t> apdu);
    Bytes Select(uint8_t p1, uint8_t p2, std::span<const uint8_t> data);
    Bytes Binary(bool update, size_t offset, std::span<const uint8_t> data, size_t le);
};

Bytes Type4Tag::State::Process(std::span<const uint8_t> apdu)
{
    std::lock_guard lock(mutex);
    if (apdu.size() < 4 || apdu[0] != 0x00)
        return Status(kSwUnknownCla);
    const uint8_t ins = apdu[1];
    const size_t lc = apdu.size() > 5 ? apdu[4] : 0;
    if (apdu.size() > 5 && apdu.size() < 5 + lc)
        return Status(kSwWrongLength);
    const std::span<const uint8_t> data = apdu.size() > 5 ? apdu.subspan(5, lc) : std::span<const uint8_t>{};
    const size_t offset = size_t{apdu[2]} << 8 | apdu[3];
    switch (ins)
    {
        case kInsSelect: return Select(apdu[2], apdu[3], data);
        case kInsRead: {
            const size_t le = apdu.size() == 5 ? (apdu[4] == 0 ? 256 : apdu[4]) : 0;
            return Binary(false, offset, {}, le);
        }
        case kInsUpdate: return Binary(true, offset, data, 0);
        default: return Status(kSwUnknownIns);
    }
}

Bytes Type4Tag::State::Select(uint8_t p1, uint8_t p2, std::span<const uint8_t> data)
{
    const Bytes& name = config.version == 1 ? kNameVersion1 : kNameVersion2;
    if (p1 == kByName)
    {
        applicationSelected = std::ranges::equal(data, name);
        selected = nullptr;
        return Status(applicationSelected ? kSwOk : kSwNotFound);
    }
    if (p1 != kById || data.size() != 2)
        return Status(kSwWrongP1P2);
    if (!applicationSelected)
        return Status(kSwNoCurrentEf);
    if (p2 != (config.version == 1 ? 0x00 : 0x0C))
        return Status(kSwWrongP1P2);
    const uint16_t fid = static_cast<uint16_t>(data[0] << 8 | data[1]);
    selected = fid == kCcFile ? &cc : fid == config.ndefFile ? &ndef : nullptr;
    return Status(selected != nullptr ? kSwOk : kSwNotFound);
}

Bytes Type4Tag::State::Binary(bool update, size_t offset, std::span<const uint8_t> data, size_t le)
{
    if (selected == nullptr)
        return Status(kSwNoCurrentEf);
    Bytes& file = *selected;
    if (update)
    {
        if (selected == &cc || config.readOnly)
            return Status(kSwSecurity);
        if (offset + data.size() > file.size())
            return Status(kSwNoSpace);
        std::ranges::copy(data, file.begin() + static_cast<ptrdiff_t>(offset));
        updates.push_back({offset, Bytes(data.begin(), data.end())});
        if (config.leaveAtUpdate == updates.size())
            if (const auto taken = card.lock())
                taken->LeaveWithThisAnswer();
        return Status(kSwOk);
    }
    if (offset >= file.size())
        return Status(kSwWrongOffset);
    const size_t count = std::min(le, file.size() - offset);
    Bytes out(file.begin() + static_cast<ptrdiff_t>(offset), file.begin() + static_cast<ptrdiff_t>(offset + count));
    return WithStatus(std::move(out), count < le ? kSwEndOfFile : kSwOk);
}

Type4Tag::Type4Tag(Bytes uid, Type4TagConfig config) : state_(std::make_shared<State>())
{
    state_->cc = config.cc.value_or(BuildCc(config));
    state_->ndef.assign(std::max<size_t>(config.maxNdefSize, kNlenSize), 0x00);
    state_->config = std::move(config);
    application_ = std::make_shared<CardApplication>();
    application_->SetHandler([state = state_](std::span<const uint8_t> apdu) -> std::optional<Bytes> {
        return state->Process(apdu);
    });
    card_ = MakeIsoDepCard(std::move(uid), application_);
    state_->card = card_;
}

Bytes Type4Tag::CcFile() const
{
    std::lock_guard lock(state_->mutex);
    return state_->cc;
}

void Type4Tag::SetNdef(const Bytes& message)
{
    std::lock_guard lock(state_->mutex);
    Bytes& file = state_->ndef;
    if (message.size() + kNlenSize > file.size() || message.size() > 0xFFFF)
        throw std::length_error("the NDEF message does not fit the NDEF file");
    std::fill(file.begin(), file.end(), 0x00);
    file[0] = static_cast<uint8_t>(message.size() >> 8);
    file[1] = static_cast<uint8_t>(message.size());
    std::ranges::copy(message, file.begin() + kNlenSize);
}

Bytes Type4Tag::Ndef() const
{
    std::lock_guard lock(state_->mutex);
    const Bytes& file = state_->ndef;
    const size_t length = std::min(size_t{file[0]} << 8 | file[1], file.size() - kNlenSize);
    return Bytes(file.begin() + kNlenSize, file.begin() + static_cast<ptrdiff_t>(kNlenSize + length));
}

uint16_t Type4Tag::Nlen() const
{
    std::lock_guard lock(state_->mutex);
    return static_cast<uint16_t>(state_->ndef[0] << 8 | state_->ndef[1]);
}

std::vector<Type4Update> Type4Tag::Updates() const
{
    std::lock_guard lock(state_->mutex);
    return state_->updates;
}

} // namespace sim::rf

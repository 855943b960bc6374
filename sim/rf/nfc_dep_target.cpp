#include "sim/rf/nfc_dep_target.h"

namespace sim::rf
{

NfcDepTarget::NfcDepTarget(Bytes uid, NfcDepConfig config)
    : TypeACard(uid, AtqaFor(uid.size()), 0x40), config_(std::move(config))
{
}

void NfcDepTarget::SetDepHandler(std::function<std::optional<Bytes>(std::span<const uint8_t> payload)> handler)
{
    auto lock = Lock();
    config_.depHandler = std::move(handler);
}

ProtocolRecord NfcDepTarget::Protocol() const
{
    auto lock = Lock();
    return protocol_;
}

std::optional<CardAnswer> NfcDepTarget::Selected(const AirFrame& frame)
{
    if (StateLocked() == TypeAState::Active && !IsAtrRequest(frame))
    {
        NotUnderstood();
        return std::nullopt;
    }
    ProtocolStep step = NfcDepFrame(config_, UidLocked(), protocol_, frame, StateLocked() == TypeAState::Protocol);
    return Apply(step);
}

} // namespace sim::rf

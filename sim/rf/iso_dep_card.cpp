#include "sim/rf/iso_dep_card.h"

#include <algorithm>

namespace sim::rf
{

IsoDepCard::IsoDepCard(Bytes uid, IsoDepConfig config, std::optional<NfcDepConfig> nfcDep)
    : TypeACard(uid, AtqaFor(uid.size()), nfcDep ? 0x60 : 0x20), config_(std::move(config)), nfcDep_(std::move(nfcDep))
{
}

void IsoDepCard::SetBlockHandler(std::function<std::optional<Bytes>(std::span<const uint8_t> block)> handler)
{
    auto lock = Lock();
    config_.blockHandler = std::move(handler);
}

ProtocolRecord IsoDepCard::Protocol() const
{
    auto lock = Lock();
    return protocol_;
}

std::shared_ptr<IsoDepPicc> IsoDepCard::Picc() const
{
    auto lock = Lock();
    return config_.picc;
}

void IsoDepCard::Deselected()
{
    if (config_.picc && mode_ == Mode::IsoDep)
        config_.picc->Deactivate();
    mode_ = Mode::None;
    ppsAllowed_ = false;
}

std::optional<CardAnswer> IsoDepCard::Selected(const AirFrame& frame)
{
    if (mode_ == Mode::None)
    {
        if (IsRats(frame))
            mode_ = Mode::IsoDep;
        else if (nfcDep_ && IsAtrRequest(frame))
            mode_ = Mode::NfcDep;
        else
        {
            NotUnderstood();
            return std::nullopt;
        }
    }
    const bool inProtocol = StateLocked() == TypeAState::Protocol;
    if (mode_ == Mode::IsoDep && config_.picc && !config_.blockHandler)
        return EngineFrame(frame, inProtocol);
    ProtocolStep step = mode_ == Mode::IsoDep ? IsoDepFrame(config_, ppsAllowed_, protocol_, frame, inProtocol)
                                              : NfcDepFrame(*nfcDep_, UidLocked(), protocol_, frame, inProtocol);
    return Apply(step);
}

std::optional<CardAnswer> IsoDepCard::EngineFrame(const AirFrame& frame, bool inProtocol)
{
    IsoDepPicc& picc = *config_.picc;
    std::optional<PiccAnswer> answer;
    IsoDepConfig routed = config_;
    routed.blockHandler = [&](std::span<const uint8_t> block) -> std::optional<Bytes> {
        answer = picc.Receive(block);
        return answer ? std::optional(answer->block) : std::nullopt;
    };
    ProtocolStep step = IsoDepFrame(routed, ppsAllowed_, protocol_, frame, inProtocol);
    if (step.entered)
        picc.Activate(protocol_.rats, config_.ats);
    if (step.answer && answer)
    {
        const int64_t processingTime = step.answer->processingTime;
        *step.answer = PiccAnswerOnAir(*answer, Crc::A);
        step.answer->processingTime += processingTime;
    }
    return Apply(step);
}

std::shared_ptr<IsoDepCard> MakeIsoDepCard(Bytes uid, std::shared_ptr<CardApplication> application, PiccConfig protocol,
                                           Bytes ats)
{
    IsoDepConfig config;
    config.ats = std::move(ats);
    config.picc = std::make_shared<IsoDepPicc>(std::move(application), protocol);
    return std::make_shared<IsoDepCard>(std::move(uid), std::move(config));
}

} // namespace sim::rf

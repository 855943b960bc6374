#include "trace.h"

#include "machine/debug_output.h"
#include "machine/machine.h"

#include <cstdio>
#include <mutex>

namespace marlok
{
namespace
{

machine::HostMutex& OutputLock()
{
    static machine::HostMutex lock;
    return lock;
}

std::string Timestamp()
{
    const int64_t now = machine::IsBooted() ? machine::Now() : 0;
    char text[32];
    std::snprintf(text, sizeof text, "[%4lld.%06lld]", static_cast<long long>(now / 10'000'000),
                  static_cast<long long>((now % 10'000'000) / 10));
    return text;
}

} // namespace

std::string HexText(std::span<const uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : bytes)
    {
        if (!text.empty())
            text += ' ';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text.empty() ? "(none)" : text;
}

void Say(const std::string& text)
{
    const std::string stamp = Timestamp();
    std::lock_guard lock(OutputLock());
    std::printf("%s %s\n", stamp.c_str(), text.c_str());
    std::fflush(stdout);
}

void SayMore(const std::string& text)
{
    std::lock_guard lock(OutputLock());
    std::printf("              %s\n", text.c_str());
    std::fflush(stdout);
}

void Complain(const std::string& text)
{
    std::lock_guard lock(OutputLock());
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

sim::ChipFrameObserver HostFrameTracer()
{
    return [](bool toChip, std::span<const uint8_t> frame) {
        Say(std::string(toChip ? "host  driver->chip " : "host  chip->driver ") + HexText(frame));
    };
}

void TraceDriverLines()
{
    machine::SetDebugOutput([](std::string_view line) { Say("drv   " + std::string(line)); });
}

namespace
{

// The chip's crypto unit authenticates with the key itself: the key never goes on the air, so the trace shows the
// authentication without it.
std::string CardFrameText(const sim::RfRequest& request)
{
    constexpr uint8_t kCryptoItem = 8;
    constexpr size_t kAuthFrame = 12;
    const auto crypto = request.protocolItems.find(kCryptoItem);
    const std::span<const uint8_t> frame = request.frame;
    if (crypto == request.protocolItems.end() || crypto->second == 0 || frame.size() != kAuthFrame ||
        (frame[0] != 0x60 && frame[0] != 0x61))
        return HexText(frame);
    return HexText(frame.first(2)) + " (key) " + HexText(frame.last(4)) + "  (authentication by the crypto unit)";
}

} // namespace

std::optional<sim::RfReply> TracingField::Exchange(const sim::RfRequest& request)
{
    Say("rf    chip->card   " + CardFrameText(request));
    std::optional<sim::RfReply> reply = field_->Exchange(request);
    if (!reply)
        Say("rf    card->chip   no answer");
    else
    {
        char status[64] = "";
        if (reply->rfStatus != 0)
            std::snprintf(status, sizeof status, "  (RF status %08X)", reply->rfStatus);
        char bits[32] = "";
        if (reply->validBits != 8)
            std::snprintf(bits, sizeof bits, "  (%u bits in the last byte)", unsigned(reply->validBits));
        Say("rf    card->chip   " + HexText(reply->data) + status + bits);
    }
    return reply;
}

std::optional<sim::TargetReply> TracingField::ExchangeAsTarget(const sim::TargetRequest& request)
{
    Say("rf    chip->peer   " + HexText(request.frame) + (request.resume ? "  (resume)" : ""));
    std::optional<sim::TargetReply> reply = field_->ExchangeAsTarget(request);
    Say("rf    peer->chip   " + (reply ? HexText(reply->data) : std::string("no answer")));
    return reply;
}

void TracingField::FieldSwitched(bool on)
{
    Say(on ? "rf    field on" : "rf    field off");
    field_->FieldSwitched(on);
}

} // namespace marlok

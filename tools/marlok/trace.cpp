#include "trace.h"

#include "common/chip_command_set.h"
#include "machine/debug_output.h"
#include "machine/machine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>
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

namespace
{

// A key byte in the trace: one word for each, so that a frame keeps its length.
constexpr char kHiddenByte[] = "**";
constexpr uint8_t kClassPseudo = 0xFF;
constexpr uint8_t kInsLoadKeys = 0x82;
constexpr size_t kLoadKeysHeader = 5; // FF 82 P1 P2 Lc

// The key bytes of every LOAD KEYS APDU in bytes, wherever it travels (a transmit, an escape, the SAM's envelope).
void HideLoadKeys(std::span<const uint8_t> bytes, std::vector<bool>& hidden)
{
    for (size_t i = 0; i + kLoadKeysHeader <= bytes.size(); ++i)
    {
        if (bytes[i] != kClassPseudo || bytes[i + 1] != kInsLoadKeys)
            continue;
        const size_t key = i + kLoadKeysHeader;
        const size_t end = std::min(bytes.size(), key + bytes[i + 4]);
        for (size_t k = key; k < end; ++k)
            hidden[k] = true;
    }
}

// The command of a host frame to the chip (code first), or an empty span for anything else.
std::span<const uint8_t> CommandToChip(std::span<const uint8_t> frame)
{
    const uint8_t* payload = nullptr;
    uint32_t length = 0;
    const CHIP_PARSE_RESULT kind =
        CHIP_ParseAnswer(frame.data(), uint32_t(frame.size()), &payload, &length, nullptr, false);
    if ((kind != CHIP_PARSE_FRAME && kind != CHIP_PARSE_EXTENDED_FRAME) || length == 0)
        return {};
    return {payload, length};
}

// The key of a Mifare authentication by the chip's crypto unit, in the RF exchange command that carries it: key
// type, block, the 6-byte key, the UID's 4 bytes.
void HideChipAuthenticationKey(std::span<const uint8_t> frame, std::vector<bool>& hidden)
{
    constexpr size_t kAuthFrame = 12;
    constexpr size_t kTimeout = 2;
    const std::span<const uint8_t> command = CommandToChip(frame);
    const uint8_t* payload = command.data();
    if (command.size() != 1 + kTimeout + kAuthFrame || payload[0] != CHIPCMD_RF_COMMUNICATE)
        return;
    const size_t card = size_t(payload - frame.data()) + 1 + kTimeout;
    if (frame[card] != 0x60 && frame[card] != 0x61)
        return;
    for (size_t k = card + 2; k < card + 2 + 6; ++k)
        hidden[k] = true;
}

// The chip's own access value, right behind the code of the commands that present it: both register lists, the
// data area and the target's register list, read or written.
void HideChipAccessValue(std::span<const uint8_t> frame, std::vector<bool>& hidden)
{
    constexpr uint8_t kCommandsWithTheValue[] = {CHIPCMD_WRITE_REGISTERS, CHIPCMD_READ_REGISTERS,
                                                 CHIPCMD_READ_DATA_AREA, CHIPCMD_TARGET_WRITE_REGISTERS,
                                                 CHIPCMD_TARGET_READ_REGISTERS};
    const std::span<const uint8_t> command = CommandToChip(frame);
    if (command.size() < 1 + sim::kChipAccessValueSize ||
        std::find(std::begin(kCommandsWithTheValue), std::end(kCommandsWithTheValue), command[0]) ==
            std::end(kCommandsWithTheValue))
        return;
    const size_t value = size_t(command.data() - frame.data()) + 1;
    std::fill_n(hidden.begin() + long(value), sim::kChipAccessValueSize, true);
}

// Hex, with each hidden byte shown as kHiddenByte, so that the frame keeps its shape and length; a host frame that
// carries a key has its data checksum, which sums the key's bytes, shown as "(checksum)".
std::string HexTextHiding(std::span<const uint8_t> bytes, const std::vector<bool>& hidden)
{
    constexpr size_t kChecksumFromEnd = 2; // DCS, then the postamble
    const bool anyHidden = std::find(hidden.begin(), hidden.end(), true) != hidden.end();
    const bool hostFrame = bytes.size() >= CHIP_FRAME_OVERHEAD && bytes[0] == 0x00 && bytes[1] == 0x00 &&
                           bytes[2] == 0xFF;
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        if (!text.empty())
            text += ' ';
        if (hidden[i])
            text += kHiddenByte;
        else if (anyHidden && hostFrame && i == bytes.size() - kChecksumFromEnd)
            text += "(checksum)";
        else
            text += HexText(bytes.subspan(i, 1));
    }
    return text.empty() ? "(none)" : text;
}

} // namespace

std::string HexTextWithoutKeys(std::span<const uint8_t> bytes)
{
    std::vector<bool> hidden(bytes.size(), false);
    HideLoadKeys(bytes, hidden);
    HideChipAuthenticationKey(bytes, hidden);
    HideChipAccessValue(bytes, hidden);
    return HexTextHiding(bytes, hidden);
}

std::string LineWithoutKeys(const std::string& line)
{
    // The line's words; those of two hex digits are bytes.
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();)
    {
        const size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    std::vector<uint8_t> bytes(words.size(), 0);
    std::vector<bool> isByte(words.size(), false);
    for (size_t i = 0; i < words.size(); ++i)
    {
        const std::string& w = words[i];
        if (w.size() == 2 && std::isxdigit(static_cast<unsigned char>(w[0])) &&
            std::isxdigit(static_cast<unsigned char>(w[1])))
        {
            bytes[i] = static_cast<uint8_t>(std::stoul(w, nullptr, 16));
            isByte[i] = true;
        }
    }
    std::vector<bool> hidden(words.size(), false);
    HideLoadKeys(bytes, hidden);
    std::string text;
    for (size_t i = 0; i < words.size(); ++i)
    {
        if (i > 0)
            text += ' ';
        text += hidden[i] && isByte[i] ? kHiddenByte : words[i];
    }
    return text;
}

sim::ChipFrameObserver HostFrameTracer()
{
    return [](bool toChip, std::span<const uint8_t> frame) {
        Say(std::string(toChip ? "host  driver->chip " : "host  chip->driver ") + HexTextWithoutKeys(frame));
    };
}

void TraceDriverLines()
{
    machine::SetDebugOutput([](std::string_view line) { Say("drv   " + std::string(line)); });
}

void AttachField(sim::ReaderChip& chip, const std::shared_ptr<sim::RfField>& field, bool trace)
{
    if (!trace)
        return chip.SetRfField(field);
    chip.SetFrameObserver(HostFrameTracer());
    TraceDriverLines();
    chip.SetRfField(std::make_shared<TracingField>(field));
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
    constexpr size_t kMifareKey = 6;
    std::string key;
    for (size_t k = 0; k < kMifareKey; ++k)
        key += std::string(" ") + kHiddenByte;
    return HexText(frame.first(2)) + key + " " + HexText(frame.last(4)) + "  (authentication by the crypto unit)";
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
    std::optional<sim::TargetReply> reply = field_->ExchangeAsTarget(request);
    if (reply)
    {
        Say("rf    chip->peer   " + HexText(request.frame) + (request.resume ? "  (resume)" : ""));
        Say("rf    peer->chip   " + HexText(reply->data));
    }
    return reply;
}

void TracingField::AnswerInitiator(std::span<const uint8_t> frame, int64_t at)
{
    Say("rf    chip->initiator   " + HexText(frame));
    field_->AnswerInitiator(frame, at);
}

std::optional<sim::InitiatorHeard> TracingField::ListenForInitiator(int64_t from, std::optional<int64_t> until)
{
    std::optional<sim::InitiatorHeard> heard = field_->ListenForInitiator(from, until);
    if (heard)
        Say(heard->frame ? "rf    initiator->chip   " + HexText(heard->frame->bytes) : "rf    initiator left");
    return heard;
}

void TracingField::FieldSwitched(bool on)
{
    Say(on ? "rf    field on" : "rf    field off");
    field_->FieldSwitched(on);
}

} // namespace marlok

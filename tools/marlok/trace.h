// What the tool prints: timestamped lines in virtual (or real) time, and the --trace view of the frames between the
// driver and the chip and between the chip and the cards, with the driver's own trace lines.
#pragma once

#include "sim/chip/reader_chip.h"
#include "sim/chip/rf_field.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace marlok
{

std::string HexText(std::span<const uint8_t> bytes);
// As HexText, with each byte of key material shown as "**" (the frame keeps its length): the key bytes of a LOAD
// KEYS APDU anywhere in the bytes, the key a host frame hands the chip's crypto unit for a Mifare authentication,
// and the chip's access value in the commands that present it (register lists, data area).
std::string HexTextWithoutKeys(std::span<const uint8_t> bytes);
// A scenario line as it is echoed: each key byte of a LOAD KEYS APDU among its hex words shown as "**".
std::string LineWithoutKeys(const std::string& line);

// One line of output with the machine's time in front; safe from any host thread.
void Say(const std::string& text);
// A line without a timestamp (results and details under the line they belong to).
void SayMore(const std::string& text);
// A line to standard error, after everything said so far.
void Complain(const std::string& text);

// Host frames as the chip takes and gives them.
sim::ChipFrameObserver HostFrameTracer();

// The driver's trace lines (DbgPrintEx), from now on.
void TraceDriverLines();

// The field on the chip; with `trace`, the chip's host frames, the driver's lines and every card exchange printed.
void AttachField(sim::ReaderChip& chip, const std::shared_ptr<sim::RfField>& field, bool trace);

// Sits between the chip and the field and prints every card exchange and field switch it passes on.
class TracingField : public sim::RfField
{
  public:
    explicit TracingField(std::shared_ptr<sim::RfField> field) : field_(std::move(field)) {}

    std::optional<sim::RfReply> Exchange(const sim::RfRequest& request) override;
    std::optional<sim::TargetReply> ExchangeAsTarget(const sim::TargetRequest& request) override;
    void FieldSwitched(bool on) override;
    bool ExternalFieldOn() const override { return field_->ExternalFieldOn(); }
    void AnswerInitiator(std::span<const uint8_t> frame, int64_t at) override;
    std::optional<sim::InitiatorHeard> ListenForInitiator(int64_t from, std::optional<int64_t> until) override;

  private:
    std::shared_ptr<sim::RfField> field_;
};

} // namespace marlok

// What the VOSK tests share: a data pattern that shows a lost, doubled or moved piece, and a simulated VOSK peer
// on the simulated reader's field, answering the Qantor polling that sets the chip for its technology.
#pragma once

#include "usb_stack_fixture.h"

#include "card/card.h"
#include "chip/chip_settings.h"

#include "sim/rf/card_field.h"
#include "sim/rf/vosk_peer.h"
#include "sim/usb/usb_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vosktest
{

// Bytes that differ from place to place and from seed to seed.
inline std::vector<uint8_t> Pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(seed + i * 7 + i / 251);
    return bytes;
}

// A new peer on the field, and the field on the reader's chip.
inline std::shared_ptr<sim::rf::VoskPeer> PlacePeer(sim::UsbReader& reader,
                                                    const std::shared_ptr<sim::rf::CardField>& field,
                                                    const sim::rf::VoskPeerConfig& config)
{
    auto peer = std::make_shared<sim::rf::VoskPeer>(config);
    field->Place(peer);
    reader.Chip().SetRfField(field);
    return peer;
}

// The peer found by the device client's Qantor polling, and the chip set for it.
inline void PollPeer(PDEVICE_CONTEXT context)
{
    PCLIENT_RECORD client = &context->worker.deviceClient;
    TARGET_INFO record{};
    ASSERT_EQ(CARD_PollQantor(context, nullptr, &record, client), STATUS_SUCCESS);
    EXPECT_EQ(record.technology, TECHNOLOGY_QANTOR);
    ASSERT_EQ(CHIP_ApplySettings(context, client), STATUS_SUCCESS);
}

// The stack started alone with a simulated VOSK peer on the field, found by the Qantor polling, and a client
// record of the device for the tests' own calls.
class PeerStackTest : public UsbStackTest
{
  protected:
    void PlugWithPeer(const sim::rf::VoskPeerConfig& config)
    {
        peer_ = PlacePeer(*reader_, field_, config);
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        owner_.device = context_->device;
        PollPeer(context_);
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    std::shared_ptr<sim::rf::VoskPeer> peer_;
    PDEVICE_CONTEXT context_ = nullptr;
    CLIENT_RECORD owner_{};
};

} // namespace vosktest

// The Qantor models besides the plain card (sim/rf/qantor_card.h), each a Qantor card with the systems, IC type and
// application that make it what it is:
// - a Tarn card: a listed IC type and an APDU application behind the wrapper command (its DF named
//   A0 00 00 03 17 01 00 01 00 01, as the reader's probe selects it);
// - a Senn card: system 88B4 with service 000B;
// - a Type 3 tag: system 12FC with service 000B, block 0 the attribute information block, the NDEF message from
//   block 1 on; a writable tag also takes writes of the same blocks through service 0009;
// - a card with several systems, for selection and the sub-identifier of its IDm.
//
// Usage:
//   auto tarn = sim::rf::MakeQantorTarnCard();
//   auto tag = sim::rf::MakeQantorNdefTag({0xD1, 0x01, 0x01, 0x54, 0x00}, /*writable=*/true);
#pragma once

#include "sim/rf/qantor_card.h"

#include <memory>

namespace sim::rf
{

inline constexpr uint16_t kQantorSennSystem = 0x88B4;
inline constexpr uint16_t kQantorNdefSystem = 0x12FC;
inline constexpr uint16_t kQantorNdefReadService = 0x000B;
inline constexpr uint16_t kQantorNdefWriteService = 0x0009;
inline constexpr uint8_t kQantorTarnIcType = 0x08;

// The DF name the reader's APDU probe selects.
Bytes QantorTarnApplicationName();

std::shared_ptr<QantorCard> MakeQantorTarnCard(uint8_t icType = kQantorTarnIcType, QantorConfig config = {});
std::shared_ptr<QantorCard> MakeQantorSennCard(QantorConfig config = {});
// blocks: NDEF capacity in 16-byte blocks (the message must fit).
std::shared_ptr<QantorCard> MakeQantorNdefTag(Bytes message, bool writable = false, uint16_t blocks = 8,
                                              QantorConfig config = {});
// The message a Type 3 tag holds: Ln bytes from block 1 on, as its attribute block says (cut at its blocks).
Bytes QantorNdefMessage(const QantorCard& tag);
// The attribute information block of a Type 3 tag: version 1.0, the capacity, the write and access flags, the
// message length and the checksum.
QantorBlock QantorAttributeBlock(uint16_t blocks, bool writable, uint32_t messageLength);
// codes: 2 to 16 systems, each with service 000B of 4 read-only blocks.
std::shared_ptr<QantorCard> MakeQantorMultiSystemCard(std::vector<uint16_t> codes, QantorConfig config = {});

} // namespace sim::rf

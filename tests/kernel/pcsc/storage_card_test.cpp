// The storage-card pseudo-APDUs through the dispatcher against simulated memory cards: LOAD KEYS and the key store,
// GENERAL AUTHENTICATE and AUTHENTICATE, the READ BINARY matrix by card kind and Le, UPDATE BINARY with each card's
// acknowledgement and refusal, INCREMENT and DECREMENT on value blocks, SELECT FILE's sector and node lists, GET
// DATA across card kinds and items, and the SAM's routes by capability bit.
#include "pcsc/pcsc_apdu.h"

#include "card/card.h"
#include "card/card_mifare.h"
#include "card/card_records.h"
#include "card/sam_relay.h"
#include "core/client_record.h"
#include "pcsc/pcsc.h"

#include "sim/chip/secure_module.h"
#include "sim/rf/card_application.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/picopass_card.h"
#include "sim/rf/qantor_card.h"
#include "sim/rf/qantor_models.h"
#include "sim/rf/type1_tag.h"
#include "sim/rf/type_b_card.h"
#include "sim/rf/ultralight_card.h"
#include "card_apdu_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using sim::rf::MifareKey;

const Bytes kOk = {0x90, 0x00};
const Bytes kWrongLength = {0x67, 0x00};
const Bytes kWrongP1P2 = {0x6B, 0x00};
const Bytes kEndOfData = {0x62, 0x82};
const Bytes kConditions = {0x69, 0x85};
const Bytes kNotSupported = {0x6A, 0x81};
const Bytes kSelectP1P2 = {0x6A, 0x86};
const Bytes kSelectLc = {0x6A, 0x87};
const Bytes kRefused = {0x69, 0x82};
const Bytes kAuthFailed = {0x69, 0x83};
const Bytes kKeyType = {0x69, 0x86};
const Bytes kKeyTooLong = {0x69, 0x89};
const Bytes kNoPrecise = {0x63, 0x00};
const Bytes kQantorFlags = {0x91, 0x00};

const MifareKey kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const MifareKey kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes Filled(size_t count, uint8_t first)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(first + i);
    return bytes;
}

Bytes StatusWord(const Bytes& reply)
{
    return reply.size() < 2 ? reply : Bytes(reply.end() - 2, reply.end());
}

Bytes Data(const Bytes& reply)
{
    return reply.size() < 2 ? Bytes{} : Bytes(reply.begin(), reply.end() - 2);
}

template <size_t N> std::array<uint8_t, N> Array(const Bytes& bytes)
{
    std::array<uint8_t, N> out{};
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

Bytes LoadKey(uint8_t slot, const Bytes& key)
{
    return Concat({0xFF, 0x82, 0x00, slot, uint8_t(key.size())}, key);
}

Bytes GeneralAuthenticate(uint8_t block, uint8_t keyType, uint8_t slot)
{
    return {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, block, keyType, slot};
}

Bytes ReadBinary(uint8_t p1, uint8_t p2, uint8_t le)
{
    return {0xFF, 0xB0, p1, p2, le};
}

Bytes UpdateBinary(uint8_t p1, uint8_t p2, const Bytes& data)
{
    return Concat({0xFF, 0xD6, p1, p2, uint8_t(data.size())}, data);
}

Bytes ValueApdu(uint8_t ins, uint8_t block, int32_t value)
{
    const uint32_t v = uint32_t(value);
    return {0xFF, ins, 0x00, block, 0x04, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

class StorageCardTest : public CardApduTest
{
  protected:
    std::shared_ptr<sim::rf::MifareClassicCard> Classic(sim::rf::ClassicKind kind = sim::rf::ClassicKind::Classic1K)
    {
        auto card = std::make_shared<sim::rf::MifareClassicCard>(kind, Bytes{0x01, 0x02, 0x03, 0x04});
        card->SetKeys(1, kKeyA, kKeyB);
        return card;
    }

    // Key A of sector 1 in slot 5, and the sector authenticated with it.
    void AuthenticateSector1()
    {
        ASSERT_EQ(Dispatch(LoadKey(5, Bytes(kKeyA.begin(), kKeyA.end()))), kOk);
        ASSERT_EQ(Dispatch(GeneralAuthenticate(4, 0x60, 5)), kOk);
    }

    // A SAM in the chip's slot with this capability word, ready once the reader has started it.
    void UseSam(uint32_t capability, sim::SamConfig config = {})
    {
        sam_ = std::make_shared<sim::SecureModule>(std::move(config));
        reader_->Chip().SetSam(sam_);
        ASSERT_EQ(SAM_Restart(context_), STATUS_SUCCESS);
        ASSERT_TRUE(SAM_IsReady(context_));
        context_->sam.capability = capability;
    }

    std::shared_ptr<sim::SecureModule> sam_;
};

// ---- LOAD KEYS ----

TEST_F(StorageCardTest, LoadKeysFillsItsSlotAndTheAuthenticationThatNamesItUsesIt)
{
    const struct
    {
        const char* name;
        Bytes apdu;
        Bytes reply;
        uint8_t slot;
        Bytes slotAfter; // the slot's first bytes afterwards
    } cases[] = {
        {.name = "six bytes into slot 5", .apdu = LoadKey(5, Filled(6, 0x10)), .reply = kOk, .slot = 5,
         .slotAfter = Filled(6, 0x10)},
        {.name = "16 bytes into slot 255", .apdu = LoadKey(255, Filled(16, 0x20)), .reply = kOk, .slot = 255,
         .slotAfter = Filled(16, 0x20)},
        {.name = "two bytes overwrite only the first two", .apdu = LoadKey(5, {0xEE, 0xEF}), .reply = kOk, .slot = 5,
         .slotAfter = {0xEE, 0xEF, 0x12, 0x13, 0x14, 0x15}},
        {.name = "17 bytes", .apdu = LoadKey(6, Filled(17, 0x30)), .reply = kKeyTooLong, .slot = 6,
         .slotAfter = Bytes(6, 0)},
        {.name = "P1 20 (non-volatile)", .apdu = {0xFF, 0x82, 0x20, 0x07, 0x06, 1, 2, 3, 4, 5, 6},
         .reply = kWrongP1P2, .slot = 7, .slotAfter = Bytes(6, 0)},
        {.name = "no data", .apdu = {0xFF, 0x82, 0x00, 0x05}, .reply = kOk, .slot = 5,
         .slotAfter = {0xEE, 0xEF, 0x12, 0x13, 0x14, 0x15}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Dispatch(c.apdu), c.reply);
        const UCHAR* slot = context_->pcsc.keyStore[c.slot];
        EXPECT_EQ(Bytes(slot, slot + c.slotAfter.size()), c.slotAfter);
    }

    // The slot's six bytes are the key the authentication hands the chip.
    Activate(Classic());
    EXPECT_EQ(Dispatch(GeneralAuthenticate(4, 0x60, 5)), kAuthFailed);
    EXPECT_EQ(Dispatch(LoadKey(5, Concat(Bytes(kKeyA.begin(), kKeyA.end()), {0x99, 0x98}))), kOk);
    EXPECT_EQ(Dispatch(GeneralAuthenticate(4, 0x60, 5)), kOk);
}

TEST_F(StorageCardTest, TheKeyStoreIsWipedWhenTheDeviceGoes)
{
    ASSERT_EQ(Dispatch(LoadKey(9, Filled(16, 0x40))), kOk);
    PCSC_ExitSmartcard(context_);
    const UCHAR* store = &context_->pcsc.keyStore[0][0];
    EXPECT_TRUE(std::all_of(store, store + sizeof context_->pcsc.keyStore, [](UCHAR b) { return b == 0; }));
}

// What a write's sender left where the write's bytes came from, once the request is done. That memory is the
// driver's stack frame that has returned since: read byte by byte, outside the sanitizer's view of frames.
__attribute__((no_sanitize("address"), noinline)) Bytes LeftBehind(const sim::UsbRequestRecord& write)
{
    Bytes bytes(write.input.size());
    const auto* at = static_cast<const volatile uint8_t*>(write.senderBuffer);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = at[i];
    return bytes;
}

bool Holds(const Bytes& bytes, const Bytes& key)
{
    return std::search(bytes.begin(), bytes.end(), key.begin(), key.end()) != bytes.end();
}

// The chip's frames that carry a key (the Mifare authentication by its crypto unit, a LOAD KEYS on its way to the
// SAM) leave nothing of it in the driver's memory they were sent from.
TEST_F(StorageCardTest, NoKeyStaysInTheFramesThatTookItToTheChip)
{
    const Bytes key(kKeyA.begin(), kKeyA.end());
    const Bytes samKey = {0x5E, 0xC2, 0xE7, 0x5A, 0x3C, 0x11, 0x4B, 0x7D};
    const struct
    {
        const char* name;
        uint32_t samCapability; // 0: no SAM
        Bytes apdu;
        Bytes secret;
    } cases[] = {
        {.name = "a Mifare authentication by the chip", .apdu = GeneralAuthenticate(4, 0x60, 5), .secret = key},
        {.name = "a LOAD KEYS to the SAM", .samCapability = 0x08, .apdu = LoadKey(6, samKey), .secret = samKey},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.samCapability != 0)
            UseSam(c.samCapability);
        Activate(Classic());
        ASSERT_EQ(StatusWord(Dispatch(LoadKey(5, key))), kOk);
        const size_t before = reader_->Requests(sim::UsbRequestKind::Write).size();
        EXPECT_EQ(StatusWord(Dispatch(c.apdu)), kOk);
        const auto writes = reader_->Requests(sim::UsbRequestKind::Write);
        size_t carried = 0;
        for (size_t i = before; i < writes.size(); ++i)
        {
            if (!Holds(writes[i].input, c.secret))
                continue;
            ++carried;
            // The chip's answer came into the same buffer and covers the frame's first bytes: what it left of the
            // key is looked for byte by byte.
            const size_t at = size_t(std::search(writes[i].input.begin(), writes[i].input.end(), c.secret.begin(),
                                                 c.secret.end()) -
                                     writes[i].input.begin());
            const Bytes left = LeftBehind(writes[i]);
            for (size_t k = 0; k < c.secret.size(); ++k)
                EXPECT_NE(left[at + k], c.secret[k]) << "key byte " << k << " is still in the frame of write " << i;
        }
        EXPECT_EQ(carried, 1u) << "the chip got the key in one frame";
    }
}

// ---- GENERAL AUTHENTICATE and AUTHENTICATE ----

TEST_F(StorageCardTest, GeneralAuthenticateChecksItsFormAndTheKey)
{
    Activate(Classic());
    ASSERT_EQ(Dispatch(LoadKey(1, Bytes(kKeyA.begin(), kKeyA.end()))), kOk);
    ASSERT_EQ(Dispatch(LoadKey(2, Bytes(kKeyB.begin(), kKeyB.end()))), kOk);
    const struct
    {
        const char* name;
        Bytes apdu;
        Bytes reply;
        LONG stage; // the record's authentication state afterwards
    } cases[] = {
        {.name = "key A of sector 1", .apdu = GeneralAuthenticate(4, 0x60, 1), .reply = kOk, .stage = 2},
        {.name = "key B of sector 1", .apdu = GeneralAuthenticate(7, 0x61, 2), .reply = kOk, .stage = 2},
        {.name = "key type 62", .apdu = GeneralAuthenticate(4, 0x62, 1), .reply = kKeyType, .stage = 2},
        {.name = "Lc 4", .apdu = {0xFF, 0x86, 0x00, 0x00, 0x04, 0x01, 0x00, 0x04, 0x60}, .reply = kWrongLength,
         .stage = 2},
        {.name = "P1 01", .apdu = {0xFF, 0x86, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x01}, .reply = kWrongP1P2,
         .stage = 2},
        {.name = "the wrong key", .apdu = GeneralAuthenticate(4, 0x61, 1), .reply = kAuthFailed, .stage = 0},
        {.name = "AUTHENTICATE, six bytes", .apdu = {0xFF, 0x88, 0x00, 0x04, 0x60, 0x01}, .reply = kOk, .stage = 2},
        {.name = "AUTHENTICATE, seven bytes", .apdu = {0xFF, 0x88, 0x00, 0x04, 0x60, 0x01, 0x00},
         .reply = kWrongLength, .stage = 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Dispatch(c.apdu), c.reply);
        if (c.stage == 2)
            EXPECT_EQ(Current()->lStage, CARD_MIFARE_STAGE_AUTHENTICATED);
        else
            EXPECT_NE(Current()->lStage, CARD_MIFARE_STAGE_AUTHENTICATED);
    }
    // After a wrong key the card still answers the right one.
    EXPECT_EQ(Dispatch(GeneralAuthenticate(4, 0x60, 1)), kOk);
    EXPECT_EQ(StatusWord(Dispatch(ReadBinary(0, 4, 16))), kOk);

    Activate(std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::Ultralight, sim::rf::RandomUid(7, 3)));
    EXPECT_EQ(Dispatch(GeneralAuthenticate(4, 0x60, 1)), kConditions);
}

// ---- READ BINARY ----

TEST_F(StorageCardTest, ReadBinaryByCardKindAndLe)
{
    auto classic = Classic();
    classic->SetBlock(4, Array<16>(Filled(16, 0x40)));
    auto plus = Classic(sim::rf::ClassicKind::Plus2KLevel1);
    for (uint8_t block = 4; block < 7; ++block)
        plus->SetBlock(block, Array<16>(Filled(16, uint8_t(block * 16))));
    auto ultralight =
        std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::Ultralight, sim::rf::RandomUid(7, 9));
    for (uint8_t page = 4; page < 8; ++page)
        ultralight->SetPage(page, Array<4>(Filled(4, uint8_t(page * 4))));
    auto type1 = std::make_shared<sim::rf::Type1Tag>(sim::rf::Type1Kind::Topaz512,
                                                     Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    type1->SetMemory(0x08, Filled(0x70, 0x08));
    type1->SetMemory(0x80, Filled(0x80, 0x80));
    auto picopass = std::make_shared<sim::rf::PicopassCard>();
    for (uint8_t block = 6; block < 10; ++block)
        picopass->SetBlock(0, 0, block, Array<8>(Filled(8, uint8_t(block * 8))));
    auto senn = sim::rf::MakeQantorSennCard();

    const Bytes mifare4 = Filled(16, 0x40);
    const Bytes plus4to5 = Concat(Filled(16, 0x40), Filled(16, 0x50));
    const Bytes picopass6 = Filled(8, 0x30);
    const struct
    {
        const char* name;
        std::shared_ptr<sim::rf::Card> card;
        Bytes apdu;
        Bytes data;
        Bytes sw;
        bool authenticate = false;
        ULONG replySize = 300;
        bool sizeOnly = false;  // the data's length is checked, not its bytes
        CARD_SUBTYPE plus = 0; // a Mifare Plus in level 1 answers as a Classic: the record says which it is
    } cases[] = {
        {.name = "Classic, Le 0", .card = classic, .apdu = ReadBinary(0, 4, 0), .data = mifare4, .sw = kOk,
         .authenticate = true},
        {.name = "Classic, Le 16", .card = classic, .apdu = ReadBinary(0, 4, 16), .data = mifare4, .sw = kOk,
         .authenticate = true},
        {.name = "Classic, Le 20: 16 bytes and the warning", .card = classic, .apdu = ReadBinary(0, 4, 20),
         .data = mifare4, .sw = kEndOfData, .authenticate = true},
        {.name = "Classic, Le 8", .card = classic, .apdu = ReadBinary(0, 4, 8), .sw = {0x6C, 0x10}},
        {.name = "Classic, Le 0 and room for 15", .card = classic, .apdu = ReadBinary(0, 4, 0), .sw = kWrongLength,
         .replySize = 17},
        {.name = "Classic, not authenticated", .card = classic, .apdu = ReadBinary(0, 4, 16), .sw = kRefused},
        {.name = "Plus, Le 32", .card = plus, .apdu = ReadBinary(0, 4, 32), .data = plus4to5, .sw = kOk,
         .authenticate = true, .plus = CARD_SUBTYPE_MIFARE_PLUS_2K_SL1},
        {.name = "Plus, Le 48", .card = plus, .apdu = ReadBinary(0, 4, 48),
         .data = Concat(plus4to5, Filled(16, 0x60)), .sw = kOk, .authenticate = true,
         .plus = CARD_SUBTYPE_MIFARE_PLUS_2K_SL1},
        {.name = "Plus, Le 64", .card = plus, .apdu = ReadBinary(0, 4, 64), .sw = {0x6C, 0x10},
         .plus = CARD_SUBTYPE_MIFARE_PLUS_2K_SL1},
        {.name = "Ultralight, pages 4 to 7", .card = ultralight, .apdu = ReadBinary(0, 4, 16),
         .data = Filled(16, 0x10), .sw = kOk},
        {.name = "Type 1, read all", .card = type1, .apdu = ReadBinary(0xFF, 0xFF, 0), .data = Bytes(122),
         .sw = kOk, .sizeOnly = true},
        {.name = "Type 1, read all with Le 121", .card = type1, .apdu = ReadBinary(0xFF, 0xFF, 121),
         .sw = {0x6C, 122}},
        {.name = "Type 1, identification", .card = type1, .apdu = ReadBinary(0xF0, 0x00, 0),
         .data = {0x12, 0x4C, 0x11, 0x22, 0x33, 0x44}, .sw = kOk},
        {.name = "Type 1, byte 0x10", .card = type1, .apdu = ReadBinary(0x00, 0x10, 0), .data = {0x10}, .sw = kOk},
        {.name = "Type 1, byte with Le 4", .card = type1, .apdu = ReadBinary(0x00, 0x10, 4), .data = {0x10},
         .sw = kEndOfData},
        {.name = "Type 1, block 2", .card = type1, .apdu = ReadBinary(0x10, 0x02, 0), .data = Filled(8, 0x10),
         .sw = kOk},
        {.name = "Type 1, segment 1", .card = type1, .apdu = ReadBinary(0x20, 0x01, 0), .data = Filled(128, 0x80),
         .sw = kOk},
        {.name = "Type 1, address 3000", .card = type1, .apdu = ReadBinary(0x30, 0x00, 0), .sw = kWrongP1P2},
        {.name = "Picopass, block 6", .card = picopass, .apdu = ReadBinary(0, 6, 8), .data = picopass6, .sw = kOk},
        {.name = "Picopass, four blocks", .card = picopass, .apdu = ReadBinary(0, 6, 32),
         .data = Concat(Concat(picopass6, Filled(8, 0x38)), Concat(Filled(8, 0x40), Filled(8, 0x48))), .sw = kOk},
        {.name = "Picopass, Le 16", .card = picopass, .apdu = ReadBinary(0, 6, 16), .sw = {0x6C, 0x08}},
        {.name = "Qantor Senn, no list: service 000B", .card = senn, .apdu = ReadBinary(0, 0, 32),
         .data = Bytes(32), .sw = kOk, .sizeOnly = true},
        {.name = "Qantor, Le 24", .card = senn, .apdu = ReadBinary(0, 0, 24), .sw = {0x6C, 0x10}},
        {.name = "Qantor, own list with P2 0", .card = senn, .apdu = {0xFF, 0xB0, 0x80, 0x00, 0x02, 0x80, 0x00},
         .sw = kWrongP1P2},
        {.name = "Qantor, own list shorter than 2 per block", .card = senn,
         .apdu = {0xFF, 0xB0, 0x80, 0x02, 0x03, 0x80, 0x00, 0x80}, .sw = kWrongLength},
        {.name = "Qantor, own list running past the data", .card = senn,
         .apdu = {0xFF, 0xB0, 0x80, 0x02, 0x04, 0x80, 0x00, 0x00, 0x01}, .sw = kWrongLength},
        {.name = "Qantor, own list of two blocks", .card = senn,
         .apdu = {0xFF, 0xB0, 0x80, 0x02, 0x04, 0x80, 0x00, 0x80, 0x01, 0x20}, .data = Bytes(32), .sw = kOk,
         .sizeOnly = true},
        {.name = "Type B card", .card = std::make_shared<sim::rf::TypeBCard>(), .apdu = ReadBinary(0, 0, 16),
         .sw = kConditions},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Activate(c.card);
        if (c.plus != 0)
            Current()->identity.ucSubtype = c.plus;
        if (c.authenticate)
            AuthenticateSector1();
        const ApduOutcome outcome = DispatchGuarded(context_, Current(), c.apdu, c.replySize, client_);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(StatusWord(outcome.reply), c.sw);
        if (c.sizeOnly)
            EXPECT_EQ(Data(outcome.reply).size(), c.data.size());
        else
            EXPECT_EQ(Data(outcome.reply), c.data);
    }
}

// ---- UPDATE BINARY ----

TEST_F(StorageCardTest, UpdateBinaryWritesByCardKindAndReportsRefusals)
{
    auto classic = Classic();
    // Sector 2: its data blocks written by key B only.
    classic->SetKeys(2, kKeyA, kKeyB);
    classic->SetAccess(2, {4, 4, 4, 1});
    auto plus = Classic(sim::rf::ClassicKind::Plus2KLevel2);
    const std::vector<Bytes> plusSector1 = {LoadKey(5, Bytes(kKeyA.begin(), kKeyA.end())),
                                            GeneralAuthenticate(4, 0x60, 5)};
    auto ultralight =
        std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::Ultralight, sim::rf::RandomUid(7, 4));
    auto type1 = std::make_shared<sim::rf::Type1Tag>(sim::rf::Type1Kind::Topaz512,
                                                     Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    type1->SetMemory(0x28, Bytes(8, 0x0F));
    auto picopass = std::make_shared<sim::rf::PicopassCard>();
    sim::rf::QantorConfig qantorConfig;
    auto qantor = std::make_shared<sim::rf::QantorCard>(qantorConfig);
    const Bytes selectServices = {0xFF, 0xA4, 0x00, 0x02, 0x04, 0x09, 0x10, 0x0B, 0x10}; // 1009 RW, 100B RO

    const struct
    {
        const char* name;
        std::shared_ptr<sim::rf::Card> card;
        std::vector<Bytes> before; // APDUs that must each give 90 00 first
        Bytes apdu;
        Bytes reply;
        std::function<void()> check;
    } cases[] = {
        {.name = "Classic, block 4", .card = classic, .before = {LoadKey(5, Bytes(kKeyA.begin(), kKeyA.end())),
                                                               GeneralAuthenticate(4, 0x60, 5)},
         .apdu = UpdateBinary(0, 4, Filled(16, 0x70)), .reply = kOk,
         .check = [&] { EXPECT_EQ(classic->Block(4), Array<16>(Filled(16, 0x70))); }},
        {.name = "Classic, 15 bytes", .card = classic, .apdu = UpdateBinary(0, 4, Filled(15, 0)),
         .reply = kWrongLength},
        {.name = "Classic, key A where only key B writes", .card = classic,
         .before = {LoadKey(5, Bytes(kKeyA.begin(), kKeyA.end())), GeneralAuthenticate(8, 0x60, 5)},
         .apdu = UpdateBinary(0, 8, Filled(16, 0x70)), .reply = kRefused,
         .check = [&] { EXPECT_EQ(classic->Block(8), Array<16>({})); }},
        {.name = "Classic, not authenticated", .card = classic, .apdu = UpdateBinary(0, 4, Filled(16, 0)),
         .reply = kRefused},
        {.name = "Classic, 32 bytes", .card = classic, .apdu = UpdateBinary(0, 4, Filled(32, 0)),
         .reply = kWrongLength},
        {.name = "Plus, block 4", .card = plus, .before = plusSector1, .apdu = UpdateBinary(0, 4, Filled(16, 0x10)),
         .reply = kOk, .check = [&] { EXPECT_EQ(plus->Block(4), Array<16>(Filled(16, 0x10))); }},
        {.name = "Plus, blocks 4 and 5 in one write", .card = plus, .before = plusSector1,
         .apdu = UpdateBinary(0, 4, Filled(32, 0x40)), .reply = kOk,
         .check =
             [&] {
                 EXPECT_EQ(plus->Block(4), Array<16>(Filled(16, 0x40)));
                 EXPECT_EQ(plus->Block(5), Array<16>(Filled(16, 0x50)));
             }},
        {.name = "Plus, blocks 4 to 6 in one write", .card = plus, .before = plusSector1,
         .apdu = UpdateBinary(0, 4, Filled(48, 0x80)), .reply = kOk,
         .check = [&] { EXPECT_EQ(plus->Block(6), Array<16>(Filled(16, 0xA0))); }},
        {.name = "Plus, 48 bytes reaching a sector not authenticated", .card = plus, .before = plusSector1,
         .apdu = UpdateBinary(0, 6, Filled(48, 0x01)), .reply = kRefused,
         .check = [&] { EXPECT_EQ(plus->Block(6), Array<16>(Filled(16, 0xA0))); }},
        {.name = "Plus, 20 bytes", .card = plus, .before = plusSector1, .apdu = UpdateBinary(0, 4, Filled(20, 0)),
         .reply = kWrongLength},
        {.name = "Ultralight, page 5", .card = ultralight, .apdu = UpdateBinary(0, 5, {1, 2, 3, 4}), .reply = kOk,
         .check = [&] { EXPECT_EQ(ultralight->Page(5), Array<4>({1, 2, 3, 4})); }},
        {.name = "Ultralight, 16 bytes", .card = ultralight, .apdu = UpdateBinary(0, 5, Filled(16, 0)),
         .reply = kWrongLength},
        {.name = "Ultralight, a page beyond the card", .card = ultralight, .apdu = UpdateBinary(0, 0x30, {1, 2, 3, 4}),
         .reply = {0x69, 0x82}},
        {.name = "Type 1, byte 0x10 with erase", .card = type1, .apdu = UpdateBinary(0x00, 0x10, {0x5A}),
         .reply = kOk, .check = [&] { EXPECT_EQ(type1->Memory()[0x10], 0x5A); }},
        {.name = "Type 1, block 5 without erase", .card = type1, .apdu = UpdateBinary(0x90, 0x05, Bytes(8, 0xF0)),
         .reply = kOk, .check = [&] { EXPECT_EQ(type1->Memory()[0x28], 0xFF); }},
        {.name = "Type 1, address 5000", .card = type1, .apdu = UpdateBinary(0x50, 0x00, {0x01}),
         .reply = kWrongP1P2},
        {.name = "Type 1, a byte write of 2 bytes", .card = type1, .apdu = UpdateBinary(0x00, 0x10, {1, 2}),
         .reply = kWrongLength},
        {.name = "Picopass, block 6", .card = picopass, .apdu = UpdateBinary(0, 6, Filled(8, 0x66)), .reply = kOk,
         .check = [&] { EXPECT_EQ(picopass->Block(0, 0, 6), Array<8>(Filled(8, 0x66))); }},
        {.name = "Picopass, 16 bytes", .card = picopass, .apdu = UpdateBinary(0, 6, Filled(16, 0)),
         .reply = kWrongLength},
        {.name = "Qantor, block 2 of service 1009", .card = qantor, .before = {selectServices},
         .apdu = UpdateBinary(0x00, 0x02, Filled(16, 0x21)), .reply = kOk,
         .check = [&] { EXPECT_EQ(qantor->Block(0x1009, 2), Array<16>(Filled(16, 0x21))); }},
        {.name = "Qantor, the read-only service: its status flags", .card = qantor, .before = {selectServices},
         .apdu = UpdateBinary(0x01, 0x00, Filled(16, 0)), .reply = {0x01, 0xA9, 0x91, 0x00}},
        {.name = "Qantor, own list", .card = qantor, .before = {selectServices},
         .apdu = UpdateBinary(0x80, 0x01, Concat({0x80, 0x03}, Filled(16, 0x31))), .reply = kOk,
         .check = [&] { EXPECT_EQ(qantor->Block(0x1009, 3), Array<16>(Filled(16, 0x31))); }},
        {.name = "Qantor, own list and a block too few", .card = qantor, .before = {selectServices},
         .apdu = UpdateBinary(0x80, 0x02, Concat({0x80, 0x03, 0x80, 0x04}, Filled(16, 0x31))),
         .reply = kWrongLength},
        {.name = "Qantor, 20 bytes", .card = qantor, .before = {selectServices},
         .apdu = UpdateBinary(0x00, 0x02, Filled(20, 0)), .reply = kWrongLength},
        {.name = "Qantor, no room for the status flags", .card = qantor,
         .apdu = Concat(UpdateBinary(0x00, 0x02, Filled(16, 0)), {0x01}), .reply = {0x6C, 0x02}},
        {.name = "Qantor, no service list", .card = qantor, .apdu = UpdateBinary(0x00, 0x02, Filled(16, 0)),
         .reply = kConditions},
        {.name = "Type B card", .card = std::make_shared<sim::rf::TypeBCard>(),
         .apdu = UpdateBinary(0, 0, Filled(16, 0)), .reply = kConditions},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Activate(c.card);
        for (const Bytes& apdu : c.before)
            ASSERT_EQ(Dispatch(apdu), kOk);
        EXPECT_EQ(Dispatch(c.apdu), c.reply);
        if (c.check)
            c.check();
    }
}

// ---- INCREMENT and DECREMENT ----

TEST_F(StorageCardTest, IncrementAndDecrementChangeAValueBlock)
{
    auto classic = Classic();
    classic->SetValueBlock(5, 100, 5);
    Activate(classic);
    const struct
    {
        const char* name;
        Bytes apdu;
        Bytes reply;
        int32_t value;
    } cases[] = {
        {.name = "not authenticated", .apdu = ValueApdu(0xD4, 5, 1), .reply = kRefused, .value = 100},
        {.name = "increment by 5", .apdu = ValueApdu(0xD4, 5, 5), .reply = kOk, .value = 105},
        {.name = "decrement by 10", .apdu = ValueApdu(0xD8, 5, 10), .reply = kOk, .value = 95},
        {.name = "Lc 3", .apdu = {0xFF, 0xD4, 0x00, 0x05, 0x03, 1, 0, 0}, .reply = kWrongLength, .value = 95},
        {.name = "a block that holds no value", .apdu = ValueApdu(0xD4, 6, 1), .reply = kRefused, .value = 95},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Dispatch(c.apdu), c.reply);
        EXPECT_EQ(classic->Value(5), c.value);
        if (c.value == 100)
            AuthenticateSector1();
    }

    Activate(std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::Ultralight, sim::rf::RandomUid(7, 5)));
    EXPECT_EQ(Dispatch(ValueApdu(0xD4, 5, 1)), kConditions);
}

// ---- SELECT FILE ----

TEST_F(StorageCardTest, SelectFileSetsTheUltralightSectorAndTheQantorNodeLists)
{
    const struct
    {
        const char* name;
        bool sizeFixedAt4 = false;
        Bytes apdu;
        Bytes reply;
        uint8_t size;
        uint8_t authCount;
        uint8_t serviceCount;
    } qantorCases[] = {
        {.name = "one area, two services of 2 bytes", .apdu = {0xFF, 0xA4, 0x01, 0x02, 0x06, 0, 0, 9, 0x10, 0xB, 0x10},
         .reply = kOk, .size = 2, .authCount = 1, .serviceCount = 2},
        {.name = "seven bytes", .apdu = {0xFF, 0xA4, 0x01, 0x02, 0x07, 0, 0, 9, 0x10, 0xB, 0x10, 0}, .reply = kSelectLc,
         .size = 2, .authCount = 1, .serviceCount = 2},
        {.name = "one service of 4 bytes", .apdu = {0xFF, 0xA4, 0x00, 0x01, 0x04, 9, 0x10, 0, 0}, .reply = kOk,
         .size = 4, .authCount = 0, .serviceCount = 1},
        {.name = "fixed at 4, 2-byte codes", .sizeFixedAt4 = true, .apdu = {0xFF, 0xA4, 0x00, 0x02, 0x04, 9, 0x10, 1, 2},
         .reply = kSelectLc, .size = 4, .authCount = 0, .serviceCount = 1},
        {.name = "fixed at 4, two 4-byte codes", .sizeFixedAt4 = true,
         .apdu = {0xFF, 0xA4, 0x00, 0x02, 0x08, 9, 0x10, 0, 0, 0xB, 0x10, 0, 0}, .reply = kOk, .size = 4,
         .authCount = 0, .serviceCount = 2},
        {.name = "17 areas", .apdu = {0xFF, 0xA4, 0x11, 0x00, 0x02, 0, 0}, .reply = kSelectP1P2, .size = 4,
         .authCount = 0, .serviceCount = 2},
        {.name = "no codes empties both lists", .apdu = {0xFF, 0xA4, 0x00, 0x00}, .reply = kOk, .size = 4,
         .authCount = 0, .serviceCount = 0},
    };
    Activate(std::make_shared<sim::rf::QantorCard>());
    for (const auto& c : qantorCases)
    {
        SCOPED_TRACE(c.name);
        Current()->identity.qantor.ulNodeCodeSizeLearnt = c.sizeFixedAt4 ? 1 : 0;
        if (c.sizeFixedAt4)
            Current()->identity.qantor.ucNodeCodeSize = 4;
        EXPECT_EQ(Dispatch(c.apdu), c.reply);
        const CARD_IDENTITY_QANTOR& qantor = Current()->identity.qantor;
        EXPECT_EQ(qantor.ucNodeCodeSize, c.size);
        EXPECT_EQ(qantor.ucAuthNodeCount, c.authCount);
        EXPECT_EQ(qantor.ucServiceNodeCount, c.serviceCount);
    }
    // The codes stand where the identity area keeps them: areas from offset 38, services from 102.
    Current()->identity.qantor.ulNodeCodeSizeLearnt = 0;
    ASSERT_EQ(Dispatch({0xFF, 0xA4, 0x01, 0x01, 0x04, 0x34, 0x12, 0x09, 0x10}), kOk);
    const UCHAR* area = reinterpret_cast<const UCHAR*>(&Current()->identity);
    EXPECT_EQ(Bytes(area + 36, area + 40), (Bytes{1, 1, 0x34, 0x12}));
    EXPECT_EQ(Bytes(area + 102, area + 104), (Bytes{0x09, 0x10}));

    const struct
    {
        const char* name;
        Bytes apdu;
        Bytes reply;
    } ultralightCases[] = {
        {.name = "sector 0, one byte", .apdu = {0xFF, 0xA4, 0x00, 0x00, 0x01, 0x00}, .reply = kOk},
        {.name = "P1 01", .apdu = {0xFF, 0xA4, 0x01, 0x00, 0x01, 0x00}, .reply = kSelectP1P2},
        {.name = "Lc 2", .apdu = {0xFF, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x00}, .reply = kSelectLc},
    };
    Activate(std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::UltralightC, sim::rf::RandomUid(7, 6)));
    for (const auto& c : ultralightCases)
    {
        SCOPED_TRACE(c.name);
        const Bytes reply = Dispatch(c.apdu);
        // A card without sectors refuses the SECTOR SELECT; the length rules come before it.
        if (c.reply == kOk)
            EXPECT_NE(StatusWord(reply), kSelectLc);
        else
            EXPECT_EQ(reply, c.reply);
    }

    Activate(Classic());
    EXPECT_EQ(Dispatch({0xFF, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}), kConditions);
}

// ---- GET DATA ----

class GetDataTest : public StorageCardTest
{
  protected:
    // A record as activation leaves it, without a card on the field.
    void Record(CARD_TECHNOLOGY technology, CARD_SUBTYPE subtype)
    {
        RtlZeroMemory(Current(), sizeof *Current());
        Current()->technology = technology;
        Current()->identity.ucSubtype = subtype;
        Current()->lTxBitRate = CARD_RATE_106;
        Current()->lRxBitRate = CARD_RATE_212;
    }

    void TypeA(CARD_SUBTYPE subtype, const Bytes& uid, const Bytes& ats = {})
    {
        Record(TECHNOLOGY_TYPE_A, subtype);
        CARD_IDENTITY_TYPE_A& a = Current()->identity.typeA;
        a.ucUidLength = UCHAR(uid.size());
        std::copy(uid.begin(), uid.end(), a.Uid);
        a.ucAtsLength = UCHAR(ats.size());
        std::copy(ats.begin(), ats.end(), a.Ats);
        Current()->bIsoDepCapable = ats.empty() ? 0 : 1;
    }
};

TEST_F(GetDataTest, ItemsByCardKind)
{
    const Bytes uid7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const Bytes uid10 = Filled(10, 0xA0);
    const Bytes ats = {0x0A, 0x78, 0x80, 0x70, 0x02, 0x41, 0x42, 0x43, 0x44, 0x45};
    const Bytes idm = {0x01, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const Bytes pmm = {0x00, 0xF1, 0x00, 0x00, 0x00, 0x01, 0x43, 0x00};
    const Bytes pupi = {0x5A, 0x11, 0x22, 0x33};
    const Bytes csn = Filled(8, 0x10);
    const Bytes name1k = Concat(Bytes(CARD_GetSubtypeName(CARD_SUBTYPE_MIFARE_1K),
                                      CARD_GetSubtypeName(CARD_SUBTYPE_MIFARE_1K) +
                                          strlen(CARD_GetSubtypeName(CARD_SUBTYPE_MIFARE_1K))),
                                {0x00});
    const struct
    {
        const char* name;
        std::function<void()> record;
        Bytes apdu;
        Bytes reply;
        ULONG replySize = 300;
    } cases[] = {
        {.name = "UID of 4 bytes", .record = [&] { TypeA(CARD_SUBTYPE_MIFARE_1K, {1, 2, 3, 4}); },
         .apdu = {0xFF, 0xCA, 0x00, 0x00, 0x00}, .reply = {1, 2, 3, 4, 0x90, 0x00}},
        {.name = "UID of 7 bytes, Le 4", .record = [&] { TypeA(CARD_SUBTYPE_ULTRALIGHT, uid7); },
         .apdu = {0xFF, 0xCA, 0x00, 0x00, 0x04}, .reply = {0x6C, 0x07}},
        {.name = "UID of 7 bytes, Le 0 and room for 7", .record = [&] { TypeA(CARD_SUBTYPE_ULTRALIGHT, uid7); },
         .apdu = {0xFF, 0xCA, 0x00, 0x00, 0x00}, .reply = Concat(uid7, kOk), .replySize = 9},
        {.name = "UID of 7 bytes, Le 0 and room for 6", .record = [&] { TypeA(CARD_SUBTYPE_ULTRALIGHT, uid7); },
         .apdu = {0xFF, 0xCA, 0x00, 0x00, 0x00}, .reply = kWrongLength, .replySize = 8},
        {.name = "UID of 10 bytes, Le 12", .record = [&] { TypeA(CARD_SUBTYPE_TYPE_A_ISO_DEP, uid10, ats); },
         .apdu = {0xFF, 0xCA, 0x00, 0x00, 0x0C}, .reply = Concat(uid10, kEndOfData)},
        {.name = "Type 1 tag's UID", .record = [&] { TypeA(CARD_SUBTYPE_TOPAZ_512, uid7); },
         .apdu = {0xFF, 0xCA, 0x00, 0x00, 0x00}, .reply = Concat(uid7, kOk)},
        {.name = "Type B PUPI",
         .record =
             [&] {
                 Record(TECHNOLOGY_TYPE_B, CARD_SUBTYPE_TYPE_B);
                 std::copy(pupi.begin(), pupi.end(), Current()->identity.typeB.Atqb + 1);
             },
         .apdu = {0xFF, 0xCA, 0x00, 0x00, 0x00}, .reply = Concat(pupi, kOk)},
        {.name = "Picopass CSN",
         .record =
             [&] {
                 Record(TECHNOLOGY_PICOPASS, CARD_SUBTYPE_PICOPASS_2K);
                 std::copy(csn.begin(), csn.end(), Current()->identity.picopass.CsnSelect);
             },
         .apdu = {0xFF, 0xCA, 0x00, 0x00, 0x00}, .reply = Concat(csn, kOk)},
        {.name = "Qantor IDm",
         .record =
             [&] {
                 Record(TECHNOLOGY_QANTOR, CARD_SUBTYPE_QANTOR);
                 std::copy(idm.begin(), idm.end(), Current()->identity.qantor.Idm);
             },
         .apdu = {0xFF, 0xCA, 0x00, 0x00, 0x00}, .reply = Concat(idm, kOk)},
        {.name = "no card kind", .record = [&] { Record(TECHNOLOGY_NONE, CARD_SUBTYPE_UNKNOWN); },
         .apdu = {0xFF, 0xCA, 0x00, 0x00, 0x00}, .reply = kConditions},
        {.name = "historical bytes behind TA TB TC",
         .record = [&] { TypeA(CARD_SUBTYPE_TYPE_A_ISO_DEP, {1, 2, 3, 4}, ats); },
         .apdu = {0xFF, 0xCA, 0x01, 0x00, 0x00}, .reply = {0x41, 0x42, 0x43, 0x44, 0x45, 0x90, 0x00}},
        {.name = "historical bytes of an ATS that stops inside its interface bytes",
         .record = [&] { TypeA(CARD_SUBTYPE_TYPE_A_ISO_DEP, {1, 2, 3, 4}, {0x03, 0x78, 0x80}); },
         .apdu = {0xFF, 0xCA, 0x01, 0x00, 0x00}, .reply = kOk},
        {.name = "historical bytes of a two-byte ATS",
         .record = [&] { TypeA(CARD_SUBTYPE_TYPE_A_ISO_DEP, {1, 2, 3, 4}, {0x02, 0x00}); },
         .apdu = {0xFF, 0xCA, 0x01, 0x00, 0x05}, .reply = kEndOfData},
        {.name = "historical bytes of a Mifare card", .record = [&] { TypeA(CARD_SUBTYPE_MIFARE_1K, {1, 2, 3, 4}); },
         .apdu = {0xFF, 0xCA, 0x01, 0x00, 0x00}, .reply = kConditions},
        {.name = "Type B ATTRIB answer without its first byte",
         .record =
             [&] {
                 Record(TECHNOLOGY_TYPE_B, CARD_SUBTYPE_TYPE_B_ISO_DEP);
                 Current()->identity.typeB.ucAttribAnswerLength = 3;
                 Current()->identity.typeB.AttribAnswer[0] = 0x00;
                 Current()->identity.typeB.AttribAnswer[1] = 0x61;
                 Current()->identity.typeB.AttribAnswer[2] = 0x62;
             },
         .apdu = {0xFF, 0xCA, 0x01, 0x00, 0x00}, .reply = {0x61, 0x62, 0x90, 0x00}},
        {.name = "Qantor PMm",
         .record =
             [&] {
                 Record(TECHNOLOGY_QANTOR, CARD_SUBTYPE_QANTOR);
                 std::copy(pmm.begin(), pmm.end(), Current()->identity.qantor.Pmm);
             },
         .apdu = {0xFF, 0xCA, 0x01, 0x00, 0x00}, .reply = Concat(pmm, kOk)},
        {.name = "subtype", .record = [&] { TypeA(CARD_SUBTYPE_MIFARE_4K, {1, 2, 3, 4}); },
         .apdu = {0xFF, 0xCA, 0xF0, 0x00, 0x00}, .reply = {0x02, 0x90, 0x00}},
        {.name = "subtype name", .record = [&] { TypeA(CARD_SUBTYPE_MIFARE_1K, {1, 2, 3, 4}); },
         .apdu = {0xFF, 0xCA, 0xF1, 0x00, 0x00}, .reply = Concat(name1k, kOk)},
        {.name = "bit rates", .record = [&] { TypeA(CARD_SUBTYPE_MIFARE_1K, {1, 2, 3, 4}); },
         .apdu = {0xFF, 0xCA, 0xF2, 0x00, 0x00}, .reply = {0x01, 0x02, 0x90, 0x00}},
        {.name = "category", .record = [&] { TypeA(CARD_SUBTYPE_TYPE_A_ISO_DEP, {1, 2, 3, 4}, ats); },
         .apdu = {0xFF, 0xCA, 0xF3, 0x00, 0x00},
         .reply = {uint8_t(CARD_GetSubtypeCategory(CARD_SUBTYPE_TYPE_A_ISO_DEP)), 0x90, 0x00}},
        {.name = "tag type", .record = [&] { TypeA(CARD_SUBTYPE_ULTRALIGHT, uid7); Current()->tagType = 2; },
         .apdu = {0xFF, 0xCA, 0xF5, 0x00, 0x00}, .reply = {0x02, 0x90, 0x00}},
        {.name = "F6: nothing, with Le 1", .record = [&] { TypeA(CARD_SUBTYPE_ULTRALIGHT, uid7); },
         .apdu = {0xFF, 0xCA, 0xF6, 0x00, 0x01}, .reply = kEndOfData},
        {.name = "tag-found mark", .record = [&] { TypeA(CARD_SUBTYPE_ULTRALIGHT, uid7); Current()->bTagTypeFound = 1; },
         .apdu = {0xFF, 0xCA, 0xF8, 0x00, 0x00}, .reply = {0x01, 0x90, 0x00}},
        {.name = "NFC-DEP mark of another card", .record = [&] { TypeA(CARD_SUBTYPE_MIFARE_1K, {1, 2, 3, 4}); },
         .apdu = {0xFF, 0xCA, 0xF9, 0x00, 0x00}, .reply = {0x00, 0x90, 0x00}},
        {.name = "NFC-DEP target: the mark and its ATR_RES",
         .record =
             [&] {
                 TypeA(CARD_SUBTYPE_TYPE_A_NFC_DEP, {1, 2, 3, 4});
                 Current()->bNfcDepActive = 1;
                 std::fill_n(Current()->AtrRes.Nfcid3t, CARD_NFCID3_LENGTH, 0x33);
                 Current()->AtrRes.ucTo = 0x0E;
                 Current()->AtrRes.ulGtLength = 2;
                 Current()->AtrRes.Gt[0] = 0x46;
                 Current()->AtrRes.Gt[1] = 0x66;
             },
         .apdu = {0xFF, 0xCA, 0xF9, 0x00, 0x00},
         .reply = Concat(Concat({0x01}, Bytes(10, 0x33)), {0, 0, 0, 0x0E, 0, 0x46, 0x66, 0x90, 0x00})},
        {.name = "whole ATS", .record = [&] { TypeA(CARD_SUBTYPE_TYPE_A_ISO_DEP, {1, 2, 3, 4}, ats); },
         .apdu = {0xFF, 0xCA, 0xFA, 0x00, 0x00}, .reply = Concat(ats, kOk)},
        {.name = "NFC-DEP subtype not active: nothing",
         .record = [&] { TypeA(CARD_SUBTYPE_TYPE_A_NFC_DEP, {1, 2, 3, 4}); },
         .apdu = {0xFF, 0xCA, 0xFA, 0x00, 0x00}, .reply = kOk},
        {.name = "Picopass configuration of both books",
         .record =
             [&] {
                 Record(TECHNOLOGY_PICOPASS, CARD_SUBTYPE_PICOPASS_16K_8X2);
                 CARD_IDENTITY_PICOPASS& p = Current()->identity.picopass;
                 p.ucConfigurationState = 2;
                 std::fill_n(p.ConfigBlock0, 8, 0xC0);
                 std::fill_n(p.ConfigBlock1, 8, 0xC1);
             },
         .apdu = {0xFF, 0xCA, 0xFA, 0x00, 0x00}, .reply = Concat(Concat(Bytes(8, 0xC0), Bytes(8, 0xC1)), kOk)},
        {.name = "node-code size", .record = [&] { Record(TECHNOLOGY_QANTOR, CARD_SUBTYPE_QANTOR);
                                                   Current()->identity.qantor.ucNodeCodeSize = 4; },
         .apdu = {0xFF, 0xCA, 0xFB, 0x00, 0x00}, .reply = {0x04, 0x90, 0x00}},
        {.name = "node-code size of a Mifare card", .record = [&] { TypeA(CARD_SUBTYPE_MIFARE_1K, {1, 2, 3, 4}); },
         .apdu = {0xFF, 0xCA, 0xFB, 0x00, 0x00}, .reply = kConditions},
        {.name = "system code of a Mifare card", .record = [&] { TypeA(CARD_SUBTYPE_MIFARE_1K, {1, 2, 3, 4}); },
         .apdu = {0xFF, 0xCA, 0xFC, 0x00, 0x00}, .reply = kConditions},
        {.name = "P2 01", .record = [&] { TypeA(CARD_SUBTYPE_MIFARE_1K, {1, 2, 3, 4}); },
         .apdu = {0xFF, 0xCA, 0x00, 0x01, 0x00}, .reply = kWrongP1P2},
        {.name = "P1 55", .record = [&] { TypeA(CARD_SUBTYPE_MIFARE_1K, {1, 2, 3, 4}); },
         .apdu = {0xFF, 0xCA, 0x55, 0x00, 0x00}, .reply = kWrongP1P2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.record();
        EXPECT_EQ(Dispatch(c.apdu, c.replySize), c.reply);
    }
}

TEST_F(GetDataTest, TheCurrentSystemCodeIsAskedOfTheCard)
{
    Activate(sim::rf::MakeQantorSennCard());
    EXPECT_EQ(Dispatch({0xFF, 0xCA, 0xFC, 0x00, 0x00}), (Bytes{0x88, 0xB4, 0x90, 0x00}));
    EXPECT_EQ(Dispatch({0xFF, 0xCA, 0xFC, 0x00, 0x01}), (Bytes{0x6C, 0x02}));
}

// ---- The SAM's routes ----

TEST_F(StorageCardTest, TheSamTakesTheCommandsItsCapabilityBitsName)
{
    const Bytes samAnswer = {0x5A, 0x4D, 0x90, 0x00};
    sim::SamConfig config;
    config.dataAnswer = [&](std::span<const uint8_t>) { return samAnswer; };
    UseSam(0, config);
    Activate(Classic());
    const Bytes key = Bytes(kKeyA.begin(), kKeyA.end());
    const struct
    {
        const char* name;
        uint32_t capability;
        Bytes apdu;
        Bytes reply;
        bool toSam;
        bool keptHere = false;
    } cases[] = {
        {.name = "bit 3: LOAD KEYS to the SAM and kept", .capability = 0x08, .apdu = LoadKey(3, key),
         .reply = Concat(samAnswer, kOk), .toSam = true, .keptHere = true},
        {.name = "bits 3 and 5: LOAD KEYS to the SAM only", .capability = 0x28, .apdu = LoadKey(4, key),
         .reply = samAnswer, .toSam = true},
        {.name = "bit 5: GENERAL AUTHENTICATE to the SAM", .capability = 0x20, .apdu = GeneralAuthenticate(4, 0x60, 1),
         .reply = samAnswer, .toSam = true},
        {.name = "bit 5: READ BINARY to the SAM", .capability = 0x20, .apdu = ReadBinary(0, 4, 0), .reply = samAnswer,
         .toSam = true},
        {.name = "bit 5: UPDATE BINARY to the SAM", .capability = 0x20, .apdu = UpdateBinary(0, 4, Filled(16, 0)),
         .reply = samAnswer, .toSam = true},
        {.name = "bit 5: an UPDATE BINARY of 15 bytes is refused here", .capability = 0x20,
         .apdu = UpdateBinary(0, 4, Filled(15, 0)), .reply = kWrongLength, .toSam = false},
        {.name = "bit 5: INCREMENT refused", .capability = 0x20, .apdu = ValueApdu(0xD4, 5, 1), .reply = kNotSupported,
         .toSam = false},
        {.name = "bit 4 is the Picopass cards' only", .capability = 0x10, .apdu = ReadBinary(0, 4, 0),
         .reply = kRefused, .toSam = false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        context_->sam.capability = c.capability;
        const size_t before = sam_->Transports().size();
        EXPECT_EQ(Dispatch(c.apdu), c.reply);
        EXPECT_EQ(sam_->Transports().size() > before, c.toSam);
        if (c.apdu[1] == 0x82)
        {
            EXPECT_EQ(context_->pcsc.keyStore[c.apdu[3]][0], c.keptHere ? key[0] : 0);
        }
    }
    // The SAM's authentication counts as the card's.
    EXPECT_EQ(Current()->lStage, CARD_MIFARE_STAGE_AUTHENTICATED);

    context_->sam.capability = 0x10;
    Activate(std::make_shared<sim::rf::PicopassCard>());
    EXPECT_EQ(Dispatch(ReadBinary(0, 6, 8)), samAnswer);
    EXPECT_EQ(Dispatch(ValueApdu(0xD8, 6, 1)), kNotSupported);
}

} // namespace

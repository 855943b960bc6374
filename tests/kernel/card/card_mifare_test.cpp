// The Mifare and Type 2 command set on a simulated reader: every command against every shape of answer a card can
// give, the authentications (Classic through the chip's crypto unit, with its re-activation and retry; Ultralight C
// with a host that runs the triple DES; Mifare Plus level 2), the record's authentication state, the presence read
// and the Ultralight C probe, and a Classic card read and written block by block after the poll step found it.
#include "card_command_fixture.h"

#include "card/card.h"
#include "card/card_mifare.h"
#include "card/card_type_a.h"
#include "chip/chip_settings.h"
#include "core/admission.h"
#include "core/config.h"
#include "sim/rf/card_field.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/mifare_frames.h"
#include "sim/rf/ultralight_card.h"

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace
{

using sim::rf::Bytes;
using sim::rf::CardAnswer;

// Number the tests pass to CHIP_GetSetting and CHIP_SetSetting; it reads 1 while an authenticated
// Classic session is in force.
constexpr LONG kCryptoSetting = 8;

// What a card may answer one frame with.
enum class Reply
{
    Ack,
    Nak00,
    Nak04,
    Nak05,
    Silence,
    Data16,
    Data48,
    BadCrc,
    WrongLength,
};

// Turns a scripted reply into what goes over the air. An empty optional means the card stays
// silent, which the commands see as a timeout, while the NAK codes become 4-bit answers through
// Nibble.
std::optional<CardAnswer> AnswerOf(Reply reply)
{
    switch (reply)
    {
        case Reply::Ack: return sim::rf::mifare::Nibble(0x0A);
        case Reply::Nak00: return sim::rf::mifare::Nibble(0x00);
        case Reply::Nak04: return sim::rf::mifare::Nibble(0x04);
        case Reply::Nak05: return sim::rf::mifare::Nibble(0x05);
        case Reply::Silence: return std::nullopt;
        case Reply::Data16: return sim::rf::mifare::Data(sim::rf::Bytes(16, 0x5A));
        // The bytes count from 0 to 47, so a reader that hands on only part of them can be checked
        // for taking the right part: output[i] must equal i.
        case Reply::Data48: {
            Bytes data(48);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<uint8_t>(i);
            return sim::rf::mifare::Data(data);
        }
        case Reply::BadCrc: {
            // 18 bytes is what a 16-byte answer with its two CRC bytes occupies, so the length
            // fits a READ and only the checksum can give the frame away.
            CardAnswer answer = sim::rf::mifare::Data(Bytes(18, 0x5A));
            answer.crc = false; // the last two bytes are no CRC of the others
            return answer;
        }
        // Eight bytes through the same Data helper as a good answer, so a READ has to reject it
        // for its length alone.
        case Reply::WrongLength: return sim::rf::mifare::Data(Bytes(8, 0x5A));
    }
    return std::nullopt;
}

// A selected Mifare card that answers each frame with the next reply of its script and notes what it heard.
class ScriptedCard : public sim::rf::TypeACard
{
  public:
    // Activate sees this card as something other than an Ultralight; tests that need another
    // subtype write it into the record afterwards, since the script decides the answers anyway.
    ScriptedCard() : TypeACard({0x11, 0x22, 0x33, 0x44}, sim::rf::AtqaFor(4), 0x08) {}

    // Starts a fresh exchange: replies left over from the previous script are dropped and the list
    // of heard frames is emptied, so Heard reports only what came after this call. An empty script
    // makes a selected card silent.
    void Script(std::vector<Reply> replies)
    {
        auto lock = Lock();
        replies_.assign(replies.begin(), replies.end());
        heard_.clear();
    }

    // Returns a copy made under the lock, so a test can compare it after the lock is released.
    std::vector<Bytes> Heard() const
    {
        auto lock = Lock();
        return heard_;
    }

  protected:
    std::optional<CardAnswer> Selected(const sim::rf::AirFrame& frame) override
    {
        const auto payload = frame.Payload();
        // The frame is noted before the script is looked at, so a frame that nobody scripted an
        // answer for still shows up in Heard. The payload carries no CRC, which is why the
        // expected frames in the tests are written without one.
        heard_.emplace_back(payload.begin(), payload.end());
        if (replies_.empty())
            return std::nullopt;
        const Reply reply = replies_.front();
        // One reply is used up for each frame, Silence included, so the list in a script has to
        // match the steps of the command in order.
        replies_.pop_front();
        return AnswerOf(reply);
    }

  private:
    std::deque<Reply> replies_;
    std::vector<Bytes> heard_;
};

// Sixteen different bytes, so a command that sends a shortened or shifted part is caught: a page
// write must carry exactly 00 11 22 33.
const std::array<uint8_t, 16> kBlockData = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// The operand of the value commands, least significant byte first, so it stands for 5: a block
// holding 100 holds 95 after one decrement.
const UCHAR kValue[4] = {0x05, 0x00, 0x00, 0x00};
// Second frame of SECTOR SELECT: the sector number in the first byte, followed by three zero
// bytes.
const UCHAR kSector[4] = {0x01, 0x00, 0x00, 0x00};
// The two keys differ in every byte, so offering the bytes of one as the other is a dependable
// wrong key.
const sim::rf::MifareKey kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const sim::rf::MifareKey kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

Bytes Frame(std::initializer_list<uint8_t> bytes)
{
    return Bytes(bytes);
}

Bytes BlockBytes()
{
    return Bytes(kBlockData.begin(), kBlockData.end());
}

using MifareTest = CardCommandTest;

// Runs a table of commands against scripted answers on one activated card. Each row fixes the
// status, the acknowledge byte handed to the caller and, where given, the exact frames sent, so
// both the judgement of an answer and the decision to go on or stop after a step are pinned down.
TEST_F(MifareTest, EachCommandJudgesEachAnswer)
{
    using Command = std::function<NTSTATUS(PDEVICE_CONTEXT, PTARGET_INFO, PUCHAR ack, PUCHAR data)>;
    // The commands are wrapped to one signature so that a row can name any of them; those without
    // output ignore the data argument.
    const Command read = [](auto d, auto r, auto ack, auto data) { return CARD_MifareRead(d, r, 4, data, ack); };
    // Asks for 32 bytes, which go out as the third byte 0x20 of the frame, while the card always
    // returns 48; the caller gets the first 32.
    const Command read32 = [](auto d, auto r, auto ack, auto data) {
        return CARD_MifareReadBytes(d, r, 4, 32, data, ack);
    };
    const Command write = [](auto d, auto r, auto ack, auto) {
        return CARD_MifareWrite(d, r, 4, kBlockData.data(), ack);
    };
    // A null data pointer leaves out the second step, so only A0 04 is sent and its acknowledge
    // decides the result.
    const Command writeCommandOnly = [](auto d, auto r, auto ack, auto) {
        return CARD_MifareWrite(d, r, 4, nullptr, ack);
    };
    // The special block number leaves out the A0 step, so the 16 data bytes are the first and only
    // frame.
    const Command writeDataOnly = [](auto d, auto r, auto ack, auto) {
        return CARD_MifareWrite(d, r, CARD_MIFARE_NO_FIRST_STEP, kBlockData.data(), ack);
    };
    // The first 4 is the page and the second the number of bytes, giving A8 04 04 followed by only
    // four data bytes.
    const Command compatibilityWrite = [](auto d, auto r, auto ack, auto) {
        return CARD_MifareCompatibilityWrite(d, r, 4, 4, kBlockData.data(), ack);
    };
    const Command write4 = [](auto d, auto r, auto ack, auto) {
        return CARD_MifareWrite4(d, r, 4, kBlockData.data(), ack);
    };
    const Command transfer = [](auto d, auto r, auto ack, auto) { return CARD_MifareTransfer(d, r, 5, ack); };
    const Command decrement = [](auto d, auto r, auto ack, auto) { return CARD_MifareDecrement(d, r, 5, kValue, ack); };
    const Command decrementTransfer = [](auto d, auto r, auto ack, auto) {
        return CARD_MifareDecrementTransfer(d, r, 5, kValue, ack);
    };
    // Loads from block 5 and stores to block 6: C2 05, then the operand, then B0 06.
    const Command restoreTransfer = [](auto d, auto r, auto ack, auto) {
        return CARD_MifareRestoreTransfer(d, r, 5, 6, kValue, ack);
    };
    const Command sectorSelect = [](auto d, auto r, auto ack, auto) {
        return CARD_MifareSectorSelect(d, r, kSector, ack);
    };

    // One row of the table. The designated initialisers let a row leave out the frames and the
    // subtype when they do not matter to it.
    struct Case
    {
        const char* what;
        // Points at one of the wrappers above, so the loop can also tell by address which command
        // a row runs.
        const Command* command;
        std::vector<Reply> replies;
        NTSTATUS status;
        UCHAR ack;
        // Left empty, the frames are not compared at all; it does not mean that nothing may be
        // sent.
        std::vector<Bytes> sent = {};
        CARD_SUBTYPE subtype = CARD_SUBTYPE_MIFARE_1K;
    };
    const Bytes data = BlockBytes();
    const Bytes value(kValue, kValue + 4);
    // Rules the rows share: a NAK puts its own code in ack, while silence, a bad CRC or data in
    // place of an acknowledge at the first step leaves 0xFF. When a later step is silent, ack
    // keeps the 0x0A of the step before. For the value step of DECREMENT and RESTORE and the
    // second step of SECTOR SELECT silence means success, and a NAK there is a failure. A NAK to
    // the first step of DECREMENT or SECTOR SELECT gives STATUS_UNSUCCESSFUL, but
    // STATUS_DATA_ERROR for READ, WRITE and TRANSFER.
    const Case cases[] = {
        {.what = "READ of 16 bytes", .command = &read, .replies = {Reply::Data16}, .status = STATUS_SUCCESS,
         .ack = 0x0A, .sent = {Frame({0x30, 0x04})}},
        {.what = "READ, NAK 00", .command = &read, .replies = {Reply::Nak00}, .status = STATUS_DATA_ERROR, .ack = 0x00},
        {.what = "READ, NAK 04", .command = &read, .replies = {Reply::Nak04}, .status = STATUS_DATA_ERROR, .ack = 0x04},
        {.what = "READ, silence", .command = &read, .replies = {Reply::Silence}, .status = STATUS_IO_TIMEOUT,
         .ack = 0xFF},
        {.what = "READ, bad CRC", .command = &read, .replies = {Reply::BadCrc}, .status = STATUS_DATA_ERROR,
         .ack = 0xFF},
        {.what = "READ, wrong length", .command = &read, .replies = {Reply::WrongLength}, .status = STATUS_DATA_ERROR,
         .ack = 0xFF},
        {.what = "48-byte read of 32", .command = &read32, .replies = {Reply::Data48}, .status = STATUS_SUCCESS,
         .ack = 0x0A, .sent = {Frame({0x38, 0x04, 0x20})}},
        {.what = "48-byte read answered by 16 bytes", .command = &read32, .replies = {Reply::Data16},
         .status = STATUS_DATA_ERROR, .ack = 0xFF},
        {.what = "WRITE, both steps acknowledged", .command = &write, .replies = {Reply::Ack, Reply::Ack},
         .status = STATUS_SUCCESS, .ack = 0x0A, .sent = {Frame({0xA0, 0x04}), data}},
        {.what = "WRITE, data step refused", .command = &write, .replies = {Reply::Ack, Reply::Nak04},
         .status = STATUS_DATA_ERROR, .ack = 0x04, .sent = {Frame({0xA0, 0x04}), data}},
        {.what = "WRITE, data step silent", .command = &write, .replies = {Reply::Ack, Reply::Silence},
         .status = STATUS_IO_TIMEOUT, .ack = 0x0A},
        {.what = "WRITE to a Classic, first step 05", .command = &write, .replies = {Reply::Nak05},
         .status = STATUS_DATA_ERROR, .ack = 0x05, .sent = {Frame({0xA0, 0x04})}},
        {.what = "WRITE to an Ultralight, first step 05", .command = &write, .replies = {Reply::Nak05, Reply::Ack},
         .status = STATUS_SUCCESS, .ack = 0x0A, .sent = {Frame({0xA0, 0x04}), data},
         .subtype = CARD_SUBTYPE_ULTRALIGHT},
        {.what = "WRITE to an Ultralight, first step 04", .command = &write, .replies = {Reply::Nak04},
         .status = STATUS_DATA_ERROR, .ack = 0x04, .subtype = CARD_SUBTYPE_ULTRALIGHT},
        {.what = "WRITE, first step answered by data", .command = &write, .replies = {Reply::Data16},
         .status = STATUS_DATA_ERROR, .ack = 0xFF},
        {.what = "WRITE, first step silent", .command = &write, .replies = {Reply::Silence},
         .status = STATUS_IO_TIMEOUT, .ack = 0xFF},
        {.what = "WRITE without data", .command = &writeCommandOnly, .replies = {Reply::Ack},
         .status = STATUS_SUCCESS, .ack = 0x0A, .sent = {Frame({0xA0, 0x04})}},
        {.what = "WRITE without a first step", .command = &writeDataOnly, .replies = {Reply::Ack},
         .status = STATUS_SUCCESS, .ack = 0x0A, .sent = {data}},
        {.what = "COMPATIBILITY WRITE of 4 bytes", .command = &compatibilityWrite, .replies = {Reply::Ack, Reply::Ack},
         .status = STATUS_SUCCESS, .ack = 0x0A, .sent = {Frame({0xA8, 0x04, 0x04}), Bytes(data.begin(), data.begin() + 4)}},
        {.what = "COMPATIBILITY WRITE refused", .command = &compatibilityWrite, .replies = {Reply::Ack, Reply::Nak00},
         .status = STATUS_DATA_ERROR, .ack = 0x00},
        {.what = "WRITE of a page", .command = &write4, .replies = {Reply::Ack}, .status = STATUS_SUCCESS, .ack = 0x0A,
         .sent = {Frame({0xA2, 0x04, 0x00, 0x11, 0x22, 0x33})}},
        {.what = "WRITE of a page refused", .command = &write4, .replies = {Reply::Nak00},
         .status = STATUS_DATA_ERROR, .ack = 0x00},
        {.what = "TRANSFER", .command = &transfer, .replies = {Reply::Ack}, .status = STATUS_SUCCESS, .ack = 0x0A,
         .sent = {Frame({0xB0, 0x05})}},
        {.what = "TRANSFER refused", .command = &transfer, .replies = {Reply::Nak04}, .status = STATUS_DATA_ERROR,
         .ack = 0x04},
        {.what = "TRANSFER answered by data", .command = &transfer, .replies = {Reply::Data16},
         .status = STATUS_DATA_ERROR, .ack = 0xFF},
        {.what = "DECREMENT, value step taken in silence", .command = &decrement,
         .replies = {Reply::Ack, Reply::Silence}, .status = STATUS_SUCCESS, .ack = 0x0A,
         .sent = {Frame({0xC0, 0x05}), value}},
        {.what = "DECREMENT refused", .command = &decrement, .replies = {Reply::Nak04}, .status = STATUS_UNSUCCESSFUL,
         .ack = 0x04, .sent = {Frame({0xC0, 0x05})}},
        {.what = "DECREMENT, value step refused", .command = &decrement, .replies = {Reply::Ack, Reply::Nak05},
         .status = STATUS_DATA_ERROR, .ack = 0x05},
        {.what = "DECREMENT answered by data", .command = &decrement, .replies = {Reply::Data16},
         .status = STATUS_DATA_ERROR, .ack = 0xFF},
        {.what = "DECREMENT and TRANSFER", .command = &decrementTransfer,
         .replies = {Reply::Ack, Reply::Silence, Reply::Ack}, .status = STATUS_SUCCESS, .ack = 0x0A,
         .sent = {Frame({0xC0, 0x05}), value, Frame({0xB0, 0x05})}},
        {.what = "DECREMENT and a refused TRANSFER", .command = &decrementTransfer,
         .replies = {Reply::Ack, Reply::Silence, Reply::Nak04}, .status = STATUS_DATA_ERROR, .ack = 0x04},
        {.what = "refused DECREMENT: no TRANSFER", .command = &decrementTransfer, .replies = {Reply::Nak04},
         .status = STATUS_UNSUCCESSFUL, .ack = 0x04, .sent = {Frame({0xC0, 0x05})}},
        {.what = "RESTORE and TRANSFER to another block", .command = &restoreTransfer,
         .replies = {Reply::Ack, Reply::Silence, Reply::Ack}, .status = STATUS_SUCCESS, .ack = 0x0A,
         .sent = {Frame({0xC2, 0x05}), value, Frame({0xB0, 0x06})}},
        {.what = "SECTOR SELECT", .command = &sectorSelect, .replies = {Reply::Ack, Reply::Silence},
         .status = STATUS_SUCCESS, .ack = 0x0A, .sent = {Frame({0xC2, 0xFF}), Bytes(kSector, kSector + 4)}},
        {.what = "SECTOR SELECT refused", .command = &sectorSelect, .replies = {Reply::Nak00},
         .status = STATUS_UNSUCCESSFUL, .ack = 0x00},
    };

    auto card = std::make_shared<ScriptedCard>();
    // All rows share this record, so each must leave it and the card ready for the next.
    TARGET_INFO record = Activate(card);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // WRITE looks at the subtype when the first step is answered with 05: on an Ultralight it
        // goes on to the data step, on a Classic it stops. A 04 stops it on both.
        record.identity.ucSubtype = c.subtype;
        card->Script(c.replies);
        // No row expects 0x77, so a command that returns without setting ack fails its row.
        UCHAR ack = 0x77;
        UCHAR output[48] = {};
        EXPECT_EQ((*c.command)(context_, &record, &ack, output), c.status);
        EXPECT_EQ(ack, c.ack);
        if (!c.sent.empty())
        {
            EXPECT_EQ(card->Heard(), c.sent);
        }
        // Only the 32 bytes asked for are checked, although the buffer has room for all 48 that
        // the card sent.
        if (c.command == &read32 && c.status == STATUS_SUCCESS)
        {
            for (UCHAR i = 0; i < 32; ++i)
                EXPECT_EQ(output[i], i);
        }
        // A silent card or an answer out of step leaves it in a state of its own: wake it for the next row.
        record.identity.ucSubtype = CARD_SUBTYPE_MIFARE_1K;
        // The waking needs no scripted replies, because the simulated card handles it outside the
        // script. Frames heard meanwhile do not matter: the next row's Script clears them.
        card->Script({});
        EXPECT_EQ(CARD_TypeAReactivate(context_, &record, CARD_REACTIVATE_IN_PLACE, client_), STATUS_SUCCESS);
    }
}

// Each call breaks one precondition and must be turned away before anything reaches the card: a
// length of 49 where 48 is the most, a length of zero, a write with both of its steps left out, a
// null buffer, a null record or a null key.
TEST_F(MifareTest, ArgumentsOutOfRangeSendNothing)
{
    auto card = std::make_shared<ScriptedCard>();
    TARGET_INFO record = Activate(card);
    // With acknowledges waiting, a frame that slipped out would be answered instead of timing out,
    // and Heard would show it.
    card->Script({Reply::Ack, Reply::Ack});
    // Larger than the 49 bytes the calls claim, so the length is refused for itself and not for
    // want of room.
    UCHAR data[64] = {};
    UCHAR ack = 0;
    const std::function<NTSTATUS()> calls[] = {
        [&] { return CARD_MifareReadBytes(context_, &record, 4, 49, data, &ack); },
        [&] { return CARD_MifareCompatibilityWrite(context_, &record, 4, 49, data, &ack); },
        [&] { return CARD_MifareCompatibilityWrite(context_, &record, 4, 0, data, &ack); },
        [&] { return CARD_MifareWrite(context_, &record, CARD_MIFARE_NO_FIRST_STEP, nullptr, &ack); },
        [&] { return CARD_MifareRead(context_, &record, 4, nullptr, &ack); },
        [&] { return CARD_MifareRead(context_, nullptr, 4, data, &ack); },
        [&] { return CARD_MifareChipAuthenticate(context_, &record, CARD_MIFARE_KEY_A, 4, nullptr, &ack); },
    };
    for (const auto& call : calls)
    {
        // Cleared before each call, so the value checked below must have been stored by that call
        // even though it failed.
        ack = 0;
        EXPECT_EQ(call(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ack, CARD_MIFARE_NO_ANSWER);
    }
    // Script ran once, before the loop, so this covers the frames of all the calls together.
    EXPECT_TRUE(card->Heard().empty());
}

TEST_F(MifareTest, ClassicAuthenticationThroughTheCryptoUnit)
{
    auto classic = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                                Bytes{0x11, 0x22, 0x33, 0x44});
    // Sector 1 holds blocks 4 to 7; the keys and the content of block 4 are set on the card
    // directly, without a command.
    classic->SetKeys(1, kKeyA, kKeyB);
    classic->SetBlock(4, kBlockData);
    TARGET_INFO record = Activate(classic);
    ASSERT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_MIFARE_1K);
    // Kept because the failed attempt must restore whatever was set before, not a fixed value.
    const LONG cryptoBefore = CHIP_GetSetting(context_, kCryptoSetting);

    // A wrong key is refused, and the crypto unit is put back.
    UCHAR ack = 0;
    // The bytes of key B offered as key A.
    EXPECT_EQ(CARD_MifareChipAuthenticate(context_, &record, CARD_MIFARE_KEY_A, 4, kKeyB.data(), &ack),
              STATUS_WRONG_PASSWORD);
    EXPECT_EQ(ack, CARD_MIFARE_NO_ANSWER);
    EXPECT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_EQ(CHIP_GetSetting(context_, kCryptoSetting), cryptoBefore);

    // The right key, after the card was woken again: the commands that follow go through the session.
    ASSERT_EQ(CARD_TypeAReactivate(context_, &record, CARD_REACTIVATE_IN_PLACE, client_), STATUS_SUCCESS);
    // Authenticates with block 5 although block 4 is read later: one block opens the whole sector,
    // and the record keeps the block number that was used.
    EXPECT_EQ(CARD_MifareChipAuthenticate(context_, &record, CARD_MIFARE_KEY_A, 5, kKeyA.data(), &ack),
              STATUS_SUCCESS);
    EXPECT_EQ(ack, CARD_MIFARE_ACK);
    EXPECT_EQ(record.lStage, CARD_MIFARE_STAGE_AUTHENTICATED);
    EXPECT_EQ(record.lAuthKeyType, CARD_MIFARE_KEY_A);
    EXPECT_EQ(record.lAuthBlock, 5);
    EXPECT_EQ(CHIP_GetSetting(context_, kCryptoSetting), 1);
    EXPECT_EQ(classic->AuthenticatedSector(), 1u);
    UCHAR data[16] = {};
    EXPECT_EQ(CARD_MifareRead(context_, &record, 4, data, &ack), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(data, data + 16), BlockBytes());
    // Another sector is not the session's.
    EXPECT_EQ(CARD_MifareRead(context_, &record, 8, data, &ack), STATUS_DATA_ERROR);
    EXPECT_EQ(ack, 0x04);
    // The presence read goes through the session too.
    EXPECT_EQ(CARD_MifareCheckPresence(context_, &record), STATUS_SUCCESS);
}

// Follows three calls in a row on one card, since what the function does first depends on whether
// the record already shows an authentication. The card's own view of the open sector is checked
// next to the record.
TEST_F(MifareTest, AuthenticateKeyWakesTheCardAgainAndRetriesOnce)
{
    auto classic = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                                Bytes{0x11, 0x22, 0x33, 0x44});
    classic->SetKeys(2, kKeyA, kKeyB);
    TARGET_INFO record = Activate(classic);

    // The first try meets a card that does not hear it; the retry after re-activation succeeds.
    classic->InjectFault(sim::rf::CardFault::Silent);
    // Block 1 lies in sector 0, whose keys this test leaves alone, so the transport key opens it.
    // The 3 is only the key number to be remembered in the record.
    EXPECT_EQ(CARD_MifareClassicAuthenticateKey(context_, &record, 1, CARD_MIFARE_KEY_A, 3, sim::rf::kTransportKey.data()),
              STATUS_SUCCESS);
    EXPECT_EQ(record.lStage, CARD_MIFARE_STAGE_AUTHENTICATED);
    EXPECT_EQ(record.lAuthKeyNumber, 3);
    EXPECT_EQ(record.lAuthBlock, 1);
    EXPECT_EQ(classic->AuthenticatedSector(), 0u);

    // With an authentication in force the card is woken first; key B of sector 2.
    EXPECT_EQ(CARD_MifareClassicAuthenticateKey(context_, &record, 9, CARD_MIFARE_KEY_B, 7, kKeyB.data()),
              STATUS_SUCCESS);
    EXPECT_EQ(record.lAuthKeyType, CARD_MIFARE_KEY_B);
    EXPECT_EQ(record.lAuthKeyNumber, 7);
    EXPECT_EQ(record.lAuthBlock, 9);
    // Block 9 divided by 4 blocks a sector gives sector 2.
    EXPECT_EQ(classic->AuthenticatedSector(), 2u);

    // With an authentication in force a wrong key is tried once, after the re-activation, which ended the session;
    // the record keeps the last key number that worked.
    EXPECT_EQ(CARD_MifareClassicAuthenticateKey(context_, &record, 9, CARD_MIFARE_KEY_A, 8, kKeyB.data()),
              STATUS_WRONG_PASSWORD);
    EXPECT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_EQ(record.lAuthKeyNumber, 7);
    EXPECT_EQ(classic->AuthenticatedSector(), std::nullopt);
}

// Here the caller supplies the cryptogram and the commands only carry it, so the test is about the
// two frames and the stages in the record, not about the cipher.
TEST_F(MifareTest, HostRunClassicAuthenticationCarriesTheFrames)
{
    auto classic = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                                Bytes{0x11, 0x22, 0x33, 0x44});
    TARGET_INFO record = Activate(classic);
    UCHAR nonce[4] = {};
    UCHAR ack = 0;
    // The first step already notes key type and block in the record, because the second step is
    // given neither.
    EXPECT_EQ(CARD_MifareClassicAuthenticate1(context_, &record, CARD_MIFARE_KEY_B, 6, nonce, &ack), STATUS_SUCCESS);
    EXPECT_EQ(record.lStage, CARD_MIFARE_STAGE_FIRST_STEP);
    EXPECT_EQ(record.lAuthKeyType, CARD_MIFARE_KEY_B);
    EXPECT_EQ(record.lAuthBlock, 6);
    // Counting bytes, not a computed answer; the simulated card accepts them and opens sector 1,
    // where block 6 lies.
    const UCHAR token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UCHAR answer[4] = {};
    EXPECT_EQ(CARD_MifareClassicAuthenticate2(context_, &record, token, answer, &ack), STATUS_SUCCESS);
    EXPECT_EQ(ack, CARD_MIFARE_ACK);
    EXPECT_EQ(record.lStage, CARD_MIFARE_STAGE_AUTHENTICATED);
    EXPECT_EQ(classic->AuthenticatedSector(), 1u);
}

TEST_F(MifareTest, UltralightCAuthenticatesWithAHostThatRunsTheCipher)
{
    const sim::rf::UltralightCKey key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                         0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    auto ulc = std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::UltralightC,
                                                         sim::rf::RandomUid(7, 21));
    ulc->SetKey(key);
    TARGET_INFO record = Activate(ulc);
    ASSERT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_ULTRALIGHT_C);

    // Runs one full exchange in the host's role and returns the status and acknowledge of the
    // second step. With a false argument the answer is spoiled by one bit. The first step must
    // succeed in both cases, so the lambda can be called again after a failed round.
    const auto authenticate = [&](bool rightAnswer) {
        UCHAR challenge[8] = {};
        UCHAR ack = 0;
        EXPECT_EQ(CARD_UltralightCAuthenticate1(context_, &record, 0x00, challenge, &ack), STATUS_SUCCESS);
        EXPECT_EQ(ack, CARD_MIFARE_ACK);
        EXPECT_EQ(record.lStage, CARD_MIFARE_STAGE_FIRST_STEP);
        const std::array<uint8_t, 8> zero{};
        // The challenge is the card's random number encrypted; decrypting it with a zero initial
        // vector gives the eight plain bytes.
        const Bytes rndB = sim::rf::UltralightCCipher(false, key, zero, std::span<const uint8_t>(challenge, 8));
        Bytes plain = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
        // Appends the card's number rotated left by one byte: for i = 0 to 6 it takes bytes 1 to
        // 7, and for i = 7 the index (7 + 1) % 8 wraps to byte 0.
        for (size_t i = 0; i < 8; ++i)
            plain.push_back(rndB[(i + 1) % 8]);
        // Changes one bit in the rotated half, so the card's comparison with its own number must
        // fail.
        if (!rightAnswer)
            plain[15] ^= 0x01;
        // The chaining goes on from the card's challenge, so that ciphertext is the initial vector
        // here; starting from zero again would give the card a different plaintext.
        const Bytes response = sim::rf::UltralightCCipher(true, key, std::span<const uint8_t>(challenge, 8), plain);
        UCHAR answer[8] = {};
        const NTSTATUS status = CARD_UltralightCAuthenticate2(context_, &record, response.data(), answer, &ack);
        if (rightAnswer)
        {
            // The card's answer is chained to the last eight bytes the host sent. It decrypts to
            // the host's number rotated by one byte, 01 to 08 becoming 02 to 08 and then 01, which
            // shows that the card knows the key too.
            const Bytes rndA = sim::rf::UltralightCCipher(false, key, std::span(response).last(8),
                                                          std::span<const uint8_t>(answer, 8));
            EXPECT_EQ(rndA, (Bytes{0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x01}));
        }
        return std::pair(status, ack);
    };

    // The wrong answer goes first, to show that a refused round leaves the record at the first
    // step and does not keep the right one from succeeding afterwards.
    EXPECT_EQ(authenticate(false), std::pair(STATUS_DATA_ERROR, UCHAR{0x00}));
    EXPECT_EQ(record.lStage, CARD_MIFARE_STAGE_FIRST_STEP);
    EXPECT_FALSE(ulc->Authenticated());
    EXPECT_EQ(authenticate(true), std::pair(STATUS_SUCCESS, UCHAR{CARD_MIFARE_ACK}));
    EXPECT_EQ(record.lStage, CARD_MIFARE_STAGE_AUTHENTICATED);
    EXPECT_TRUE(ulc->Authenticated());
}

TEST_F(MifareTest, MifarePlusLevelTwoStepsCarry17ByteAnswers)
{
    auto plus = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Plus2KLevel2,
                                                             Bytes{0x11, 0x22, 0x33, 0x44});
    TARGET_INFO record = Activate(plus);
    ASSERT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_MIFARE_PLUS_2K_SL2);
    UCHAR answer[16] = {};
    UCHAR ack = 0;
    // The 16-bit number goes out high byte first, as 76 40 02. Of the 17 bytes that come back, the
    // 0x90 lands in ack and the other 16 in the answer buffer.
    EXPECT_EQ(CARD_MifarePlusAuthenticate1(context_, &record, 0x4002, answer, &ack), STATUS_SUCCESS);
    EXPECT_EQ(ack, 0x90);
    EXPECT_EQ(record.lStage, CARD_MIFARE_STAGE_PLUS_FIRST);
    EXPECT_EQ(Bytes(answer, answer + 16), Bytes(16, 0xC3));
    EXPECT_EQ(field_->LastFrame(), sim::rf::WithCrcA(Bytes{0x76, 0x40, 0x02}));
    // All zeros are enough, as the simulated card does not check the response; only the order of
    // the steps counts here.
    UCHAR response[32] = {};
    EXPECT_EQ(CARD_MifarePlusAuthenticate2(context_, &record, response, answer, &ack), STATUS_SUCCESS);
    EXPECT_EQ(ack, 0x90);
    EXPECT_EQ(record.lStage, CARD_MIFARE_STAGE_PLUS_SECOND);
    EXPECT_EQ(Bytes(answer, answer + 16), Bytes(16, 0x3C));
    // A second step out of turn gets no answer.
    EXPECT_EQ(CARD_MifarePlusAuthenticate2(context_, &record, response, answer, &ack), STATUS_IO_TIMEOUT);
    EXPECT_EQ(ack, CARD_MIFARE_NO_ANSWER);
}

TEST_F(MifareTest, PresenceReadAndUltralightCProbe)
{
    auto card = std::make_shared<ScriptedCard>();
    TARGET_INFO record = Activate(card);
    // Switched on by hand with no session behind it, to see that the presence read puts the
    // setting back as it found it.
    CHIP_SetSetting(context_, kCryptoSetting, 1);
    // Unauthenticated: block 0 in the clear, and a NAK is a card that is there.
    card->Script({Reply::Nak00});
    EXPECT_EQ(CARD_MifareCheckPresence(context_, &record), STATUS_SUCCESS);
    EXPECT_EQ(card->Heard(), std::vector<Bytes>{Frame({0x30, 0x00})});
    EXPECT_EQ(CHIP_GetSetting(context_, kCryptoSetting), 1);
    // Cleared again so that the silent case and the probes below start from a plain setting.
    CHIP_SetSetting(context_, kCryptoSetting, 0);
    card->Script({Reply::Silence});
    EXPECT_EQ(CARD_MifareCheckPresence(context_, &record), STATUS_IO_TIMEOUT);

    // The Ultralight C probe asks only Ultralights.
    card->Script({Reply::Data16});
    // The record still has its Classic subtype, so the probe must answer without sending a frame.
    EXPECT_FALSE(CARD_IsUltralightC(context_, &record));
    EXPECT_TRUE(card->Heard().empty());
    record.identity.ucSubtype = CARD_SUBTYPE_ULTRALIGHT;
    // The Data16 scripted above is still waiting, since the first probe sent nothing. An answer
    // with data to a read of page 0x27 is what makes the card an Ultralight C.
    EXPECT_TRUE(CARD_IsUltralightC(context_, &record));
    EXPECT_EQ(card->Heard(), std::vector<Bytes>{Frame({0x30, 0x27})});

    // A plain Ultralight refuses page 27 and is woken again.
    auto ultralight =
        std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::Ultralight, sim::rf::RandomUid(7, 4));
    TARGET_INFO plain = Activate(ultralight);
    ASSERT_EQ(plain.identity.ucSubtype, CARD_SUBTYPE_ULTRALIGHT);
    EXPECT_FALSE(CARD_IsUltralightC(context_, &plain));
    // The refusal puts the card out of the active state, so finding it active shows that the probe
    // woke it before returning.
    EXPECT_EQ(ultralight->State(), sim::rf::TypeAState::Active);
}

TEST_F(MifareTest, ClassicCardFoundByThePollStepIsReadAndWrittenBlockByBlock)
{
    auto classic = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                                Bytes{0x51, 0x52, 0x53, 0x54});
    // Sector 0 keeps its keys and is left out of the writing below as well.
    for (size_t sector = 1; sector < 16; ++sector)
        classic->SetKeys(sector, kKeyA, kKeyB);
    classic->SetValueBlock(6, 100, 6);
    field_->Place(classic);
    ASSERT_EQ(CARD_PollStep(context_), STATUS_SUCCESS);
    // The record that the poll step filled in, used in place; the authentication state of the
    // calls below is kept there.
    PTARGET_INFO card = &context_->worker.currentCard;
    ASSERT_EQ(card->identity.ucSubtype, CARD_SUBTYPE_MIFARE_1K);

    for (UCHAR sector = 1; sector < 16; ++sector)
    {
        const UCHAR first = static_cast<UCHAR>(sector * 4);
        // The transport access bits leave key B readable, so only key A opens the sector.
        ASSERT_EQ(CARD_MifareClassicAuthenticateKey(context_, card, first, CARD_MIFARE_KEY_A, sector, kKeyA.data()),
                  STATUS_SUCCESS);
        // Stops before the fourth block of the sector, the trailer, which holds the keys and
        // access bits. For sector 1 this gives blocks 4, 5 and 6, and writing test data to block 7
        // would replace the keys.
        for (UCHAR block = first; block < first + 3; ++block)
        {
            // Block 6 holds the value 100 for the decrement below, and plain data would destroy
            // its value format.
            if (block == 6)
                continue;
            std::array<uint8_t, 16> data = kBlockData;
            // Makes each block's content its own, so a write that landed in the wrong block would
            // not go unnoticed.
            data[0] = block;
            UCHAR ack = 0;
            ASSERT_EQ(CARD_MifareWrite(context_, card, block, data.data(), &ack), STATUS_SUCCESS);
            UCHAR back[16] = {};
            ASSERT_EQ(CARD_MifareRead(context_, card, block, back, &ack), STATUS_SUCCESS);
            EXPECT_EQ(Bytes(back, back + 16), Bytes(data.begin(), data.end()));
            // Looks into the card's memory as well, so a write and a read that were wrong in the
            // same way could not agree with each other unseen.
            EXPECT_EQ(classic->Block(block), data);
        }
        if (sector == 1)
        {
            UCHAR ack = 0;
            // Done while the session for sector 1 is still open: 100 - 5 leaves 95 in block 6.
            EXPECT_EQ(CARD_MifareDecrementTransfer(context_, card, 6, kValue, &ack), STATUS_SUCCESS);
            EXPECT_EQ(classic->Value(6), 95);
            // Copies block 6 over the data already checked in block 5. The operand is sent but
            // does not count, so the value stays 95.
            EXPECT_EQ(CARD_MifareRestoreTransfer(context_, card, 6, 5, kValue, &ack), STATUS_SUCCESS);
            EXPECT_EQ(classic->Value(5), 95);
        }
    }
    EXPECT_EQ(CARD_CheckPresence(context_, card, client_), STATUS_SUCCESS);
}

TEST_F(MifareTest, AccessConditionsOfTheTrailerAreHonoured)
{
    auto classic = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                                Bytes{0x11, 0x22, 0x33, 0x44});
    classic->SetKeys(1, kKeyA, kKeyB);
    // Block 4 read-only to both keys (010), block 5 value block decrementable with either key and incrementable
    // only with key B (110), block 6 read and written only with key B (011); the trailer 011.
    classic->SetAccess(1, {2, 6, 3, 3});
    classic->SetValueBlock(5, 10, 5);
    TARGET_INFO record = Activate(classic);

    struct Case
    {
        const char* what;
        UCHAR keyType;
        std::function<NTSTATUS(UCHAR* ack)> command;
        NTSTATUS status;
        UCHAR ack;
    };
    UCHAR data[16] = {};
    // The order matters for block 5: it starts at 10, the decrement with key A leaves 5, the
    // refused increment changes nothing, and the increment with key B brings it back to 10. Block
    // 64 is the first one past the 64 blocks of a 1K card.
    const Case cases[] = {
        {"read of a read-only block with key A", CARD_MIFARE_KEY_A,
         [&](UCHAR* ack) { return CARD_MifareRead(context_, &record, 4, data, ack); }, STATUS_SUCCESS, 0x0A},
        {"write of a read-only block with key B", CARD_MIFARE_KEY_B,
         [&](UCHAR* ack) { return CARD_MifareWrite(context_, &record, 4, data, ack); }, STATUS_DATA_ERROR, 0x04},
        {"decrement with key A", CARD_MIFARE_KEY_A,
         [&](UCHAR* ack) { return CARD_MifareDecrementTransfer(context_, &record, 5, kValue, ack); }, STATUS_SUCCESS,
         0x0A},
        {"increment with key A", CARD_MIFARE_KEY_A,
         [&](UCHAR* ack) { return CARD_MifareIncrementTransfer(context_, &record, 5, kValue, ack); },
         STATUS_UNSUCCESSFUL, 0x04},
        {"increment with key B", CARD_MIFARE_KEY_B,
         [&](UCHAR* ack) { return CARD_MifareIncrementTransfer(context_, &record, 5, kValue, ack); }, STATUS_SUCCESS,
         0x0A},
        {"read of a key-B block with key A", CARD_MIFARE_KEY_A,
         [&](UCHAR* ack) { return CARD_MifareRead(context_, &record, 6, data, ack); }, STATUS_DATA_ERROR, 0x04},
        {"write of a key-B block with key B", CARD_MIFARE_KEY_B,
         [&](UCHAR* ack) { return CARD_MifareWrite(context_, &record, 6, data, ack); }, STATUS_SUCCESS, 0x0A},
        {"transfer with nothing to transfer", CARD_MIFARE_KEY_B,
         [&](UCHAR* ack) { return CARD_MifareTransfer(context_, &record, 5, ack); }, STATUS_DATA_ERROR, 0x05},
        {"read beyond the card", CARD_MIFARE_KEY_B,
         [&](UCHAR* ack) { return CARD_MifareRead(context_, &record, 64, data, ack); }, STATUS_DATA_ERROR, 0x00},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const sim::rf::MifareKey& key = c.keyType == CARD_MIFARE_KEY_A ? kKeyA : kKeyB;
        // Block 4 opens all of sector 1, so one call serves every row. Doing it for each row also
        // brings the card back after a NAK and leaves no loaded value behind, which the lone
        // TRANSFER relies on to be refused with 05.
        ASSERT_EQ(CARD_MifareClassicAuthenticateKey(context_, &record, 4, c.keyType, 0, key.data()), STATUS_SUCCESS);
        UCHAR ack = 0;
        EXPECT_EQ(c.command(&ack), c.status);
        EXPECT_EQ(ack, c.ack);
    }
    // Had the increment with key A been taken, this would read 15.
    EXPECT_EQ(classic->Value(5), 10);
}

} // namespace

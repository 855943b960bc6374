// The transparent session through the dispatcher on a started reader: command bytes in, the whole reply out. The
// session objects, Get and Set Parameter, parsing faults and the reply's room, the 255-object limit, the timer in
// virtual time, the protocol switch with and without a card, frames on the ISO-DEP and raw paths with their reply
// objects, and the value-block command's own checks.
#include "pcsc/pcsc_transparent.h"

#include "card/card_activation.h"
#include "card/card_frames.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "common/chip_command_set.h"
#include "core/device_mutex.h"
#include "pcsc/pcsc.h"

#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/type_b_card.h"
#include "sim/rf/ultralight_card.h"
#include "pseudo_apdu_fixture.h"

#include <km/interlocked.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

const Bytes kOk = {0x90, 0x00};
const Bytes kAllDone = {0xC0, 0x03, 0x00, 0x90, 0x00};

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// FF C2 00 P2 with the objects as its data (short or extended Lc).
Bytes Command(uint8_t p2, const Bytes& objects)
{
    Bytes apdu = {0xFF, 0xC2, 0x00, p2};
    if (objects.size() < 256)
        apdu.push_back(uint8_t(objects.size()));
    else
        apdu.insert(apdu.end(), {0x00, uint8_t(objects.size() >> 8), uint8_t(objects.size())});
    return Concat(apdu, objects);
}

// The reply of a run whose object `index` failed with the status word.
Bytes FailedAt(uint8_t index, uint8_t sw1, uint8_t sw2)
{
    return {0xC0, 0x03, index, sw1, sw2, 0x90, 0x00};
}

const Bytes kStart = Command(0x00, {0x81, 0x00});
const Bytes kEnd = Command(0x00, {0x82, 0x00});

class TransparentSessionTest : public PseudoApduTest
{
  protected:
    void SetUp() override
    {
        PseudoApduTest::SetUp();
        if (context_ == nullptr)
            return;
        Current()->ucFsdi = 8;
        // The polling thread may have stopped after any technology of its pass: the tests start from Type A.
        ASSERT_TRUE(CHIP_LoadProtocolDefaults(context_, TECHNOLOGY_TYPE_A));
    }

    bool Open() const { return context_->pcsc.session.bSessionOpen != 0; }

    void StartSession() { ASSERT_EQ(Dispatch(kStart), Concat(kAllDone, kOk)); }

    // The frame of the last exchange with the card, as the chip received it.
    Bytes LastFrame() const
    {
        const auto commands = reader_->Chip().ReceivedCommands();
        for (auto c = commands.rbegin(); c != commands.rend(); ++c)
        {
            if (c->code == CHIPCMD_RF_COMMUNICATE)
                return Bytes(c->parameters.begin() + 2, c->parameters.end()); // behind the time-out
        }
        return {};
    }
};

// ---- Commands and objects ----

TEST_F(TransparentSessionTest, CommandsTheirObjectsAndWholeReplies)
{
    const struct
    {
        const char* name;
        Bytes apdu;
        Bytes reply;
        bool session = true;
        ULONG replySize = 300;
    } cases[] = {
        {.name = "start", .apdu = kStart, .reply = Concat(kAllDone, kOk), .session = false},
        {.name = "start and end", .apdu = Command(0x00, {0x81, 0x00, 0x82, 0x00}), .reply = Concat(kAllDone, kOk),
         .session = false},
        {.name = "start with a value", .apdu = Command(0x00, {0x81, 0x01, 0x00}), .reply = FailedAt(1, 0x67, 0x00),
         .session = false},
        {.name = "version without its three bytes", .apdu = Command(0x00, {0x80, 0x00}), .reply = FailedAt(1, 0x67, 0x00),
         .session = false},
        {.name = "version",
         .apdu = Command(0x00, {0x80, 0x03, 0x00, 0x00, 0x00}),
         .reply = Concat(kAllDone, {0x80, 0x03, 0x01, 0x01, 0x01, 0x90, 0x00}),
         .session = false},
        {.name = "a failure after an output drops the output",
         .apdu = Command(0x00, {0x80, 0x03, 0x00, 0x00, 0x00, 0x80, 0x00}),
         .reply = FailedAt(2, 0x67, 0x00),
         .session = false},
        {.name = "transmit without a session", .apdu = Command(0x01, {0x93, 0x00}), .reply = FailedAt(1, 0x6A, 0x81),
         .session = false},
        {.name = "timer without a session",
         .apdu = Command(0x00, {0x5F, 0x46, 0x04, 0x40, 0x42, 0x0F, 0x00}),
         .reply = FailedAt(1, 0x6A, 0x81),
         .session = false},
        {.name = "RF off without a session", .apdu = Command(0x00, {0x83, 0x00}), .reply = FailedAt(1, 0x6A, 0x81),
         .session = false},
        {.name = "Get Parameter without a session", .apdu = Command(0x00, {0xFF, 0x6D, 0x02, 0x01, 0x00}),
         .reply = FailedAt(1, 0x6A, 0x81), .session = false},
        {.name = "transceive in Manage Session", .apdu = Command(0x00, {0x95, 0x01, 0x00}),
         .reply = FailedAt(1, 0x6A, 0x81)},
        {.name = "RF on in Switch Protocol", .apdu = Command(0x02, {0x84, 0x00}), .reply = FailedAt(1, 0x6A, 0x81)},
        {.name = "an unknown object", .apdu = Command(0x00, {0x86, 0x00}), .reply = FailedAt(1, 0x6A, 0x81)},
        {.name = "timer of the wrong length", .apdu = Command(0x00, {0x5F, 0x46, 0x03, 0x40, 0x42, 0x0F}),
         .reply = FailedAt(1, 0x67, 0x00)},
        {.name = "Get FSDI",
         .apdu = Command(0x00, {0xFF, 0x6D, 0x02, 0x01, 0x00}),
         .reply = Concat(kAllDone, {0xFF, 0x6D, 0x03, 0x01, 0x01, 0x08, 0x90, 0x00})},
        {.name = "Get PCB, CID and ATTRIB before any was set",
         .apdu = Command(0x01, {0xFF, 0x6D, 0x06, 0x07, 0x00, 0x08, 0x00, 0x0A, 0x00}),
         .reply = Concat(kAllDone, {0xFF, 0x6D, 0x0C, 0x07, 0x01, 0x00, 0x08, 0x01, 0x02, 0x0A, 0x04, 0x00, 0x00, 0x00,
                                    0x00, 0x90, 0x00})},
        {.name = "Get the speed at 106 kbit/s", .apdu = Command(0x00, {0xFF, 0x6D, 0x02, 0x05, 0x00}),
         .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "Get a parameter not offered", .apdu = Command(0x00, {0xFF, 0x6D, 0x02, 0x06, 0x00}),
         .reply = FailedAt(1, 0x6A, 0x81)},
        {.name = "Get with a request that has a value", .apdu = Command(0x00, {0xFF, 0x6D, 0x03, 0x01, 0x01, 0x00}),
         .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "Get with nothing asked", .apdu = Command(0x00, {0xFF, 0x6D, 0x00}), .reply = FailedAt(1, 0x67, 0x00)},
        {.name = "Set then Get the PCB and CID",
         .apdu = Command(0x01, {0xFF, 0x6E, 0x06, 0x07, 0x01, 0x0A, 0x08, 0x01, 0x05, 0xFF, 0x6D, 0x04, 0x07, 0x00,
                                0x08, 0x00}),
         .reply = Concat(kAllDone, {0xFF, 0x6D, 0x06, 0x07, 0x01, 0x0A, 0x08, 0x01, 0x05, 0x90, 0x00})},
        {.name = "Set the speed to 212 kbit/s, then Get it",
         .apdu = Command(0x02, {0xFF, 0x6E, 0x03, 0x05, 0x01, 0x09, 0xFF, 0x6D, 0x02, 0x05, 0x00}),
         .reply = Concat(kAllDone, {0xFF, 0x6D, 0x03, 0x05, 0x01, 0x09, 0x90, 0x00})},
        {.name = "Set a speed of 106 kbit/s", .apdu = Command(0x00, {0xFF, 0x6E, 0x03, 0x05, 0x01, 0x08}),
         .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "Set CID 15", .apdu = Command(0x00, {0xFF, 0x6E, 0x03, 0x08, 0x01, 0x0F}),
         .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "Set the read-only FSCI", .apdu = Command(0x00, {0xFF, 0x6E, 0x03, 0x02, 0x01, 0x05}),
         .reply = FailedAt(1, 0x6A, 0x81)},
        {.name = "Set the FSCI with two bytes", .apdu = Command(0x00, {0xFF, 0x6E, 0x04, 0x02, 0x02, 0x05, 0x05}),
         .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "Set ATTRIB parameters of three bytes",
         .apdu = Command(0x00, {0xFF, 0x6E, 0x05, 0x0A, 0x03, 0x00, 0x08, 0x01}), .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "length field 85", .apdu = Command(0x00, {0x80, 0x85, 0x00}), .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "length field 80", .apdu = Command(0x00, {0x82, 0x00, 0x82, 0x80}), .reply = FailedAt(2, 0x6A, 0x80)},
        {.name = "a value past the data", .apdu = Command(0x00, {0x80, 0x05, 0x00}), .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "a long length past the data", .apdu = Command(0x00, {0x80, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}),
         .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "a tag alone", .apdu = Command(0x00, {0x82}), .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "a two-byte tag below 1F", .apdu = Command(0x00, {0x9F, 0x10, 0x00}), .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "a three-byte tag with second byte 80", .apdu = Command(0x00, {0x9F, 0x80, 0x01, 0x00}),
         .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "a four-byte tag", .apdu = Command(0x00, {0x9F, 0x81, 0x81, 0x01, 0x00}),
         .reply = FailedAt(1, 0x6A, 0x80)},
        {.name = "a valid three-byte tag nobody knows", .apdu = Command(0x00, {0x9F, 0x81, 0x01, 0x00}),
         .reply = FailedAt(1, 0x6A, 0x81)},
        {.name = "P1 01", .apdu = {0xFF, 0xC2, 0x01, 0x00, 0x02, 0x81, 0x00}, .reply = {0x6B, 0x00}},
        {.name = "P2 04", .apdu = {0xFF, 0xC2, 0x00, 0x04, 0x02, 0x81, 0x00}, .reply = {0x6B, 0x00}},
        {.name = "no data objects", .apdu = {0xFF, 0xC2, 0x00, 0x00}, .reply = {0x6A, 0x80}},
        {.name = "no data, with Le", .apdu = {0xFF, 0xC2, 0x00, 0x00, 0x00}, .reply = {0x6A, 0x80}},
        {.name = "malformed Lc", .apdu = {0xFF, 0xC2, 0x00, 0x00, 0x03, 0x81, 0x00}, .reply = {0x67, 0x00}},
        {.name = "a reply of 6 bytes", .apdu = kStart, .reply = {0x67, 0x00}, .session = false, .replySize = 6},
        {.name = "a reply that holds the error object alone", .apdu = kStart, .reply = Concat(kAllDone, kOk),
         .session = false, .replySize = 7},
        {.name = "a reply without room for the version",
         .apdu = Command(0x00, {0x80, 0x03, 0x00, 0x00, 0x00}),
         .reply = {0x67, 0x00},
         .session = false,
         .replySize = 11},
        {.name = "Le gives the room",
         .apdu = Concat(Command(0x00, {0x80, 0x03, 0x00, 0x00, 0x00}), {0x09}),
         .reply = {0x67, 0x00},
         .session = false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Dispatch(c.session ? kStart : kEnd), Concat(kAllDone, kOk));
        EXPECT_EQ(Dispatch(c.apdu, c.replySize), c.reply);
    }
}

TEST_F(TransparentSessionTest, SessionHoldsPollingAndPutsTheCardsParametersBack)
{
    EXPECT_FALSE(PCSC_IsCardSessionOpen(context_));
    const LONG sendRate = CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE);
    const LONG receiveRate = CHIP_GetSetting(context_, CHIP_ITEM_RX_RATE);
    StartSession();
    EXPECT_TRUE(PCSC_IsCardSessionOpen(context_));
    StartSession(); // a second start changes nothing

    const Bytes setBoth = Command(0x00, {0xFF, 0x6E, 0x0F, 0x01, 0x01, 0x05, 0x05, 0x01, 0x12, 0x07, 0x01, 0x0A,
                                         0x0A, 0x04, 0x00, 0x08, 0x01, 0x00});
    ASSERT_EQ(Dispatch(setBoth), Concat(kAllDone, kOk));
    EXPECT_EQ(Current()->ucFsdi, 5);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), CARD_RATE_424);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_RX_RATE), CARD_RATE_424);

    EXPECT_EQ(Dispatch(kEnd), Concat(kAllDone, kOk));
    EXPECT_FALSE(PCSC_IsCardSessionOpen(context_));
    EXPECT_EQ(Current()->ucFsdi, 8);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), sendRate);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_RX_RATE), receiveRate);
    EXPECT_EQ(context_->pcsc.session.ulSessionFlags, 0u) << "parameters are forgotten";

    // What else ends a session: a power-down or reset of the card by the smart-card side, the client's close.
    StartSession();
    DRV_AcquireDeviceMutex(context_);
    PCSC_ResetOnClientClose(context_);
    DRV_ReleaseDeviceMutex(context_);
    EXPECT_FALSE(Open());
}

TEST_F(TransparentSessionTest, TheRunStopsAfter255Objects)
{
    StartSession();
    Bytes objects;
    for (int i = 0; i < 255; ++i)
        objects.insert(objects.end(), {0x81, 0x00});
    // The 256th object would fail; it is not looked at.
    objects.insert(objects.end(), {0x80, 0x85});
    EXPECT_EQ(Dispatch(Command(0x00, objects)), Concat(kAllDone, kOk));
    objects.resize(254 * 2);
    objects.insert(objects.end(), {0x80, 0x85});
    EXPECT_EQ(Dispatch(Command(0x00, objects)), FailedAt(255, 0x6A, 0x80));
}

TEST_F(TransparentSessionTest, TimerDelaysTheNextObjectInVirtualTime)
{
    StartSession();
    int64_t start = machine::Now();
    EXPECT_EQ(Dispatch(Command(0x00, {0x5F, 0x46, 0x04, 0x40, 0x42, 0x0F, 0x00, 0x83, 0x00})), Concat(kAllDone, kOk));
    EXPECT_GE(machine::Now() - start, 10'000'000) << "1,000 ms before the field went off";
    EXPECT_LT(machine::Now() - start, 11'000'000);
    EXPECT_EQ(context_->chip.rfOn, 0);

    // 10 s asked: 5 s waited.
    start = machine::Now();
    EXPECT_EQ(Dispatch(Command(0x00, {0x5F, 0x46, 0x04, 0x80, 0x96, 0x98, 0x00, 0x84, 0x00})), Concat(kAllDone, kOk));
    EXPECT_GE(machine::Now() - start, 50'000'000);
    EXPECT_LT(machine::Now() - start, 51'000'000);

    // A timer left pending waits for the next command; a receive takes it as its time-out instead of 1,000 ms.
    EXPECT_EQ(Dispatch(Command(0x01, {0x5F, 0x46, 0x04, 0x50, 0xC3, 0x00, 0x00})), Concat(kAllDone, kOk));
    start = machine::Now();
    EXPECT_EQ(Dispatch(Command(0x01, {0x94, 0x00})), FailedAt(1, 0x63, 0x00)) << "nobody answers";
    EXPECT_LT(machine::Now() - start, 5'000'000) << "50 ms, not 1,000";
    EXPECT_EQ(context_->pcsc.session.bTimerPending, 0);
}

// ---- RF, protocol switch and frames ----

TEST_F(TransparentSessionTest, ProtocolSwitchWithAndWithoutACard)
{
    StartSession();
    EXPECT_EQ(Dispatch(Command(0x02, {0x8F, 0x02, 0x00, 0x03})), FailedAt(1, 0x64, 0x01)) << "no card";
    EXPECT_EQ(Dispatch(Command(0x02, {0x8F, 0x02, 0x02, 0x01})), FailedAt(1, 0x6A, 0x81));
    EXPECT_EQ(Dispatch(Command(0x02, {0x8F, 0x01, 0x00})), FailedAt(1, 0x67, 0x00));
    EXPECT_EQ(Dispatch(Command(0x02, {0x8F, 0x02, 0x00, 0x02})), Concat(kAllDone, kOk)) << "layer 2: field on";
    EXPECT_EQ(context_->chip.rfOn, 1);

    auto classic = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                                Bytes{0x01, 0x02, 0x03, 0x04});
    field_->Place(classic);
    EXPECT_EQ(Dispatch(Command(0x02, {0x8F, 0x02, 0x00, 0x03})),
              Concat(kAllDone, {0x8F, 0x01, classic->Sak(), 0x90, 0x00}));
    EXPECT_EQ(Current()->identity.typeA.ucSak, classic->Sak());
    EXPECT_EQ(Dispatch(Command(0x02, {0x8F, 0x02, 0x00, 0x03}), 9), (Bytes{0x67, 0x00})) << "no room for 8F 01 SAK";
    field_->Remove(classic);

    sim::rf::TypeBConfig config;
    config.picc = std::make_shared<sim::rf::IsoDepPicc>(std::make_shared<sim::rf::CardApplication>());
    auto typeB = std::make_shared<sim::rf::TypeBCard>(config);
    field_->Place(typeB);
    const Bytes atqb = typeB->Atqb(false);
    EXPECT_EQ(Dispatch(Command(0x02, {0x8F, 0x02, 0x01, 0x03})),
              Concat(kAllDone, {0x8F, 0x03, atqb[9], atqb[10], atqb[11], 0x90, 0x00}));
    EXPECT_EQ(Current()->technology, TECHNOLOGY_TYPE_B);

    // ATTRIB parameters set in the session go into the activation's ATTRIB.
    ASSERT_EQ(Dispatch(Command(0x00, {0xFF, 0x6E, 0x06, 0x0A, 0x04, 0x00, 0x08, 0x01, 0x00})), Concat(kAllDone, kOk));
    EXPECT_EQ(Dispatch(Command(0x02, {0x8F, 0x02, 0x01, 0x04})), Concat(kAllDone, kOk));
    const Bytes attrib = typeB->Record().attrib;
    ASSERT_GE(attrib.size(), 9u);
    EXPECT_EQ(Bytes(attrib.begin() + 5, attrib.begin() + 9), (Bytes{0x00, 0x08, 0x01, 0x00}));
}

TEST_F(TransparentSessionTest, FramingObjectsSetTheChip)
{
    StartSession();
    const struct
    {
        const char* name;
        Bytes objects;
        Bytes reply;
    } cases[] = {
        {"flags 00 10", {0x90, 0x02, 0x00, 0x10}, Concat(kAllDone, kOk)},
        {"flags 01 00", {0x90, 0x02, 0x01, 0x00}, FailedAt(1, 0x6A, 0x81)},
        {"flags 00 20", {0x90, 0x02, 0x00, 0x20}, FailedAt(1, 0x6A, 0x81)},
        {"flags of one byte", {0x90, 0x01, 0x00}, FailedAt(1, 0x67, 0x00)},
        {"bit framing 08", {0x91, 0x01, 0x08}, FailedAt(1, 0x6A, 0x81)},
        {"bit framing 10", {0x91, 0x01, 0x10}, Concat(kAllDone, kOk)},
        {"reception framing", {0x92, 0x01, 0x00}, Concat(kAllDone, kOk)},
        {"reception framing of two bytes", {0x92, 0x02, 0x00, 0x00}, FailedAt(1, 0x67, 0x00)},
        {"transmit of nothing", {0x93, 0x00}, FailedAt(1, 0x67, 0x00)},
        {"receive with a value", {0x94, 0x01, 0x00}, FailedAt(1, 0x67, 0x00)},
        {"transceive of nothing", {0x95, 0x00}, FailedAt(1, 0x67, 0x00)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Dispatch(Command(0x01, c.objects)), c.reply);
    }
    // 00 10: the chip's CRC and parity help on, ISO-DEP handling off; 10: 8 valid bits.
    for (LONG item : {1, 2, 4, 5})
        EXPECT_EQ(CHIP_GetSetting(context_, item), 1) << item;
    EXPECT_EQ(context_->pcsc.session.bProtocolHandling, 0);
    EXPECT_EQ(CHIP_GetSetting(context_, CARD_SETTING_TX_LAST_BITS), 8);
    ASSERT_EQ(Dispatch(Command(0x01, {0x90, 0x02, 0x00, 0x0F, 0x91, 0x01, 0x03})), Concat(kAllDone, kOk));
    for (LONG item : {1, 2, 4, 5})
        EXPECT_EQ(CHIP_GetSetting(context_, item), 0) << item;
    EXPECT_EQ(context_->pcsc.session.bProtocolHandling, 1);
    EXPECT_EQ(CHIP_GetSetting(context_, CARD_SETTING_TX_LAST_BITS), 3);
}

TEST_F(TransparentSessionTest, FieldSwitchesInASession)
{
    StartSession();
    EXPECT_EQ(Dispatch(Command(0x00, {0x83, 0x00})), Concat(kAllDone, kOk));
    EXPECT_EQ(context_->chip.rfOn, 0);
    EXPECT_EQ(Dispatch(Command(0x00, {0x84, 0x00})), Concat(kAllDone, kOk));
    EXPECT_EQ(context_->chip.rfOn, 1);
    EXPECT_EQ(Dispatch(Command(0x00, {0x84, 0x01, 0x00})), FailedAt(1, 0x67, 0x00));
}

TEST_F(TransparentSessionTest, TransceiveOnTheIsoDepAndRawPaths)
{
    const Bytes aid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
    auto application = std::make_shared<sim::rf::CardApplication>();
    application->AddDirectory(aid, 0x1000);
    auto card = sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, application);
    field_->Place(card);
    client_->state = CLIENT_STATE_NO_CARD; // a card-watching client: its cards get their protocol activated
    StartSession();
    ASSERT_EQ(Dispatch(Command(0x02, {0x8F, 0x02, 0x00, 0x04})), Concat(kAllDone, kOk)) << "activated with RATS";
    ASSERT_NE(Current()->identity.typeA.ucAtsLength, 0);
    // The card offers CIDs: it has the reader's default one from now on.
    EXPECT_EQ(card->Protocol().rats, (Bytes{0xE0, UCHAR(0x80 | CARD_DEFAULT_CID)}));
    EXPECT_EQ(Current()->ucCid, CARD_DEFAULT_CID);

    // ISO-DEP path: the answer as 97 L data only.
    const Bytes select = sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, aid);
    EXPECT_EQ(Dispatch(Command(0x01, Concat({0x90, 0x02, 0x00, 0x00, 0x95, UCHAR(select.size())}, select))),
              Concat(kAllDone, {0x97, 0x02, 0x90, 0x00, 0x90, 0x00}));
    ASSERT_FALSE(application->Commands().empty());
    EXPECT_EQ(application->Commands().back(), select);
    EXPECT_EQ(Dispatch(Command(0x01, Concat({0x95, UCHAR(select.size())}, select)), 12), (Bytes{0x67, 0x00}))
        << "no room for the answer and its header";

    // Raw path with a PCB and no CID set: the frame is the PCB, CID 02 and the value; the card answers the I-block
    // with one of its own, CRC checked and taken off by the chip.
    const Bytes inf = sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, aid);
    EXPECT_EQ(Dispatch(Command(0x01, Concat({0x90, 0x02, 0x00, 0x10, 0xFF, 0x6E, 0x03, 0x07, 0x01, 0x0B, 0x95,
                                             UCHAR(inf.size())}, inf))),
              Concat(kAllDone, {0x92, 0x01, 0x00, 0x96, 0x02, 0x00, 0x00, 0x97, 0x04, 0x0B, 0x02, 0x90, 0x00, 0x90,
                                0x00}));
    EXPECT_EQ(LastFrame(), Concat({0x0B, 0x02}, inf));

    // With a CID set, the frame carries it; CID 0 is not the card's, so the card keeps silent.
    const size_t commands = application->Commands().size();
    Dispatch(Command(0x01, Concat({0xFF, 0x6E, 0x06, 0x07, 0x01, 0x0A, 0x08, 0x01, 0x00, 0x95, UCHAR(inf.size())}, inf)));
    EXPECT_EQ(LastFrame(), Concat({0x0A, 0x00}, inf));
    EXPECT_EQ(application->Commands().size(), commands);
}

// The reader's RATS gives its default CID before it knows whether the card takes one: a card whose ATS offers none
// answers the blocks that then carry none.
TEST_F(TransparentSessionTest, ACardWithoutCidAnswersAfterARatsWithTheDefaultCid)
{
    const Bytes aid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
    auto application = std::make_shared<sim::rf::CardApplication>();
    application->AddDirectory(aid, 0x1000);
    auto card =
        sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, application, {}, Bytes{0x05, 0x78, 0x80, 0x70, 0x00});
    field_->Place(card);
    client_->state = CLIENT_STATE_NO_CARD;
    StartSession();
    ASSERT_EQ(Dispatch(Command(0x02, {0x8F, 0x02, 0x00, 0x04})), Concat(kAllDone, kOk));
    EXPECT_EQ(card->Protocol().rats, (Bytes{0xE0, UCHAR(0x80 | CARD_DEFAULT_CID)}));
    EXPECT_EQ(Current()->ucCid, 0);
    const Bytes select = sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, aid);
    EXPECT_EQ(Dispatch(Command(0x01, Concat({0x90, 0x02, 0x00, 0x00, 0x95, UCHAR(select.size())}, select))),
              Concat(kAllDone, {0x97, 0x02, 0x90, 0x00, 0x90, 0x00}));
}

TEST_F(TransparentSessionTest, RawFramesCarryTheirValidBits)
{
    auto tag = std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::Ultralight,
                                                         Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    field_->Place(tag);
    StartSession();
    const auto atqa = tag->AtqaValue();

    // REQA as seven bits without CRC: the ATQA comes back whole.
    EXPECT_EQ(Dispatch(Command(0x01, {0x90, 0x02, 0x00, 0x13, 0x91, 0x01, 0x07, 0x95, 0x01, 0x26})),
              Concat(kAllDone, {0x92, 0x01, 0x00, 0x96, 0x02, 0x00, 0x00, 0x97, 0x02, atqa[0], atqa[1], 0x90, 0x00}));
    EXPECT_EQ(LastFrame(), (Bytes{0x26}));
    // A reply that holds 92 and 96 but not all of 97: the command fails. (The field goes off and on so that the
    // card answers REQA again.)
    ASSERT_EQ(Dispatch(Command(0x00, {0x83, 0x00, 0x84, 0x00})), Concat(kAllDone, kOk));
    EXPECT_EQ(Dispatch(Command(0x01, {0x95, 0x01, 0x26}), 2 + 5 + 7 + 3), (Bytes{0x67, 0x00}));

    // Selected, a WRITE is answered with the 4-bit ACK.
    ASSERT_EQ(Dispatch(Command(0x02, {0x8F, 0x02, 0x00, 0x03})).size(), 5u + 3 + 2);
    EXPECT_EQ(Dispatch(Command(0x01, {0x90, 0x02, 0x00, 0x10, 0x95, 0x06, 0xA2, 0x04, 0x01, 0x02, 0x03, 0x04})),
              Concat(kAllDone, {0x92, 0x01, 0x04, 0x96, 0x02, 0x01, 0x00, 0x97, 0x01, 0x0A, 0x90, 0x00}))
        << "4 valid bits, and the status of a frame that ends in a partial byte";
}

// ---- The value-block command ----

TEST_F(TransparentSessionTest, ValueBlockCommandChecksItsObjects)
{
    const struct
    {
        const char* name;
        uint8_t subtype;
        Bytes objects;
        Bytes reply;
    } cases[] = {
        {"no block on a Mifare 1K", CARD_SUBTYPE_MIFARE_1K, {0xA0, 0x06, 0x81, 0x04, 0x00, 0x00, 0x00, 0x01},
         {0x6A, 0x80}},
        {"no value", CARD_SUBTYPE_MIFARE_1K, {0xA0, 0x03, 0x80, 0x01, 0x04}, {0x6A, 0x80}},
        {"two values", CARD_SUBTYPE_MIFARE_1K, {0xA1, 0x09, 0x80, 0x01, 0x04, 0x81, 0x01, 0x01, 0x81, 0x01, 0x01},
         {0x6A, 0x80}},
        {"a value of five bytes", CARD_SUBTYPE_MIFARE_1K,
         {0xA0, 0x0A, 0x80, 0x01, 0x04, 0x81, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x6A, 0x80}},
        {"a block of two bytes", CARD_SUBTYPE_MIFARE_1K, {0xA0, 0x07, 0x80, 0x02, 0x00, 0x04, 0x81, 0x01, 0x01},
         {0x6A, 0x80}},
        {"another inner object", CARD_SUBTYPE_MIFARE_1K,
         {0xA0, 0x09, 0x80, 0x01, 0x04, 0x81, 0x01, 0x01, 0x82, 0x00}, {0x6A, 0x80}},
        {"an empty increment", CARD_SUBTYPE_MIFARE_1K, {0xA0, 0x00}, {0x6A, 0x80}},
        {"another outer object", CARD_SUBTYPE_MIFARE_1K, {0xA2, 0x06, 0x80, 0x01, 0x04, 0x81, 0x01, 0x01},
         {0x6A, 0x80}},
        {"a malformed object", CARD_SUBTYPE_MIFARE_1K, {0xA0, 0x85}, {0x6A, 0x80}},
        {"copy blocks on an Ultralight", CARD_SUBTYPE_ULTRALIGHT,
         {0xA1, 0x09, 0x80, 0x01, 0x04, 0x81, 0x01, 0x01, 0x80, 0x01, 0x05}, {0x69, 0x85}},
        // The operation itself is the INCREMENT instruction's: with no card behind the record, nothing answers it.
        {"a well-formed increment", CARD_SUBTYPE_MIFARE_1K,
         {0xA0, 0x0C, 0x80, 0x01, 0x04, 0x81, 0x04, 0x00, 0x00, 0x00, 0x01, 0x80, 0x01, 0x05}, {0x63, 0x00}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Current()->technology = TECHNOLOGY_TYPE_A;
        Current()->identity.ucSubtype = c.subtype;
        EXPECT_EQ(Dispatch(Command(0x03, c.objects)), c.reply);
    }
    EXPECT_FALSE(Open()) << "no session is needed, and none is opened";
}

} // namespace

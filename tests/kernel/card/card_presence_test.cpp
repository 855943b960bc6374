// Presence checks, warm reset and release of the current card on a simulated reader, and the life of a card on the
// field as the polling thread sees it: found, checked every interval, noticed when it leaves.
#include "usb_stack_fixture.h"

#include "card/card.h"
#include "card/isodep.h"
#include "chip/chip_settings.h"
#include "core/admission.h"
#include "core/config.h"
#include "core/device_mutex.h"
#include "core/worker.h"
#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/picopass_card.h"
#include "sim/rf/type1_tag.h"
#include "sim/rf/type_b_card.h"
#include "sim/app/reader_app.h"

#include "common/ioctl_codes.h"
#include "machine/machine.h"

#include <winsmcrd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace
{

using sim::rf::Bytes;

const Bytes kUidX = {0x11, 0x22, 0x33, 0x44};
const Bytes kUidY = {0x55, 0x66, 0x77, 0x88};

std::shared_ptr<sim::rf::MifareClassicCard> Classic(const Bytes& uid)
{
    return std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K, uid);
}

// An ISO-DEP card that acknowledges every R(NAK) with the block number it carries, and notes the R-blocks it heard.
struct NakCard
{
    NakCard()
    {
        sim::rf::IsoDepConfig config;
        config.blockHandler = [this](std::span<const uint8_t> block) -> std::optional<Bytes> {
            std::lock_guard lock(mutex);
            if (block.empty() || (block[0] & 0xF6) != 0xB2)
                return std::nullopt;
            naks.push_back(static_cast<uint8_t>(block[0] & ~0x08)); // without the CID flag
            return Bytes{static_cast<uint8_t>(0xA2 | (block[0] & 1))};
        };
        card = std::make_shared<sim::rf::IsoDepCard>(Bytes{0x08, 0x12, 0x34, 0x56}, config);
    }

    std::vector<uint8_t> Naks()
    {
        std::lock_guard lock(mutex);
        return naks;
    }

    machine::HostMutex mutex;
    std::vector<uint8_t> naks;
    std::shared_ptr<sim::rf::IsoDepCard> card;
};

class CardPresenceTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        client_ = &context_->worker.deviceClient;
        // A card-watching client: its cards get their protocol activated.
        client_->state = CLIENT_STATE_NO_CARD;
    }

    void TearDown() override
    {
        if (context_ != nullptr)
            CFG_SetOptionWord(context_, CFG_OPTION_WORD_B, CFG_DEFAULT_CARD_OPTIONS_B);
        UsbStackTest::TearDown();
    }

    // A fully activated Type A card, as the one-shot poll leaves it.
    TARGET_INFO Activate()
    {
        TARGET_INFO record{};
        EXPECT_EQ(CARD_PollTypeA(context_, &record, client_), STATUS_SUCCESS);
        return record;
    }

    // The chip settings frames switch for one exchange: CRC, parity, framing, bits of the last byte.
    std::vector<LONG> FrameSettings() const
    {
        std::vector<LONG> values;
        for (LONG id : {1, 2, 3, 4, 5, 6, 7, 17})
            values.push_back(CHIP_GetSetting(context_, id));
        return values;
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    PDEVICE_CONTEXT context_ = nullptr;
    PCLIENT_RECORD client_ = nullptr;
};

TEST_F(CardPresenceTest, SomeRecordsAreJudgedWithoutRfTraffic)
{
    struct Case
    {
        const char* what;
        CARD_TECHNOLOGY technology;
        CARD_SUBTYPE subtype;
        CARD_STAGE stage = CARD_STAGE_READY;
        bool readerOwned = false;
        ULONG optionsB = 0;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {.what = "deactivated",
         .technology = TECHNOLOGY_TYPE_A,
         .subtype = CARD_SUBTYPE_MIFARE_1K,
         .stage = CARD_STAGE_DEACTIVATED,
         .expected = STATUS_NO_MEDIA},
        {.what = "released",
         .technology = TECHNOLOGY_TYPE_A,
         .subtype = CARD_SUBTYPE_MIFARE_1K,
         .stage = CARD_STAGE_RELEASED,
         .expected = STATUS_NO_MEDIA},
        {.what = "unknown subtype",
         .technology = TECHNOLOGY_TYPE_A,
         .subtype = CARD_SUBTYPE_UNKNOWN,
         .expected = STATUS_NO_MEDIA},
        {.what = "subtype without a technology",
         .technology = TECHNOLOGY_NONE,
         .subtype = 0xE5,
         .expected = STATUS_NO_MEDIA},
        {.what = "Qantor card while a client owns the reader, level 0",
         .technology = TECHNOLOGY_QANTOR,
         .subtype = CARD_SUBTYPE_QANTOR,
         .readerOwned = true,
         .expected = STATUS_SUCCESS},
        {.what = "Qantor card while a client owns the reader, level 1",
         .technology = TECHNOLOGY_QANTOR,
         .subtype = CARD_SUBTYPE_QANTOR,
         .readerOwned = true,
         .optionsB = 0x10000,
         .expected = STATUS_SUCCESS},
        {.what = "Qantor Senn card below level 3",
         .technology = TECHNOLOGY_QANTOR,
         .subtype = CARD_SUBTYPE_QANTOR_SENN,
         .readerOwned = true,
         .optionsB = 0x20000,
         .expected = STATUS_SUCCESS},
    };
    CLIENT_RECORD owner{};
    field_->Place(Classic(kUidX));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CFG_SetOptionWord(context_, CFG_OPTION_WORD_B, c.optionsB);
        context_->worker.ownerClient = c.readerOwned ? &owner : nullptr;
        TARGET_INFO record{};
        record.technology = c.technology;
        record.identity.ucSubtype = c.subtype;
        record.lStage = c.stage;
        const uint64_t exchanges = field_->ExchangeCount();
        EXPECT_EQ(CARD_CheckPresence(context_, &record, client_), c.expected);
        EXPECT_EQ(field_->ExchangeCount(), exchanges);
    }
    context_->worker.ownerClient = nullptr;
}

TEST_F(CardPresenceTest, EntriesRefuseMissingArguments)
{
    TARGET_INFO record{};
    EXPECT_EQ(CARD_CheckPresence(nullptr, &record, client_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_CheckPresence(context_, nullptr, client_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_ResetTarget(context_, nullptr, client_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_IsoDepPresenceNak(context_, nullptr, client_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_IsoDepDeselect(nullptr, &record, client_), STATUS_INVALID_PARAMETER);
}

// An unauthenticated Mifare Classic card has no block to read, so it is woken and selected again by its UID.
TEST_F(CardPresenceTest, MifareCardIsCheckedByReactivation)
{
    auto x = Classic(kUidX);
    auto y = Classic(kUidY);
    field_->Place(x);
    const TARGET_INFO activated = Activate();
    ASSERT_EQ(activated.identity.ucSubtype, CARD_SUBTYPE_MIFARE_1K);

    struct Case
    {
        const char* what;
        std::shared_ptr<sim::rf::MifareClassicCard> onField;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"the card is still there", x, STATUS_SUCCESS},
        {"another card took its place", y, STATUS_NO_MEDIA},
        {"the field is empty", nullptr, STATUS_NO_MEDIA},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        field_->RemoveAll();
        if (c.onField)
            field_->Place(c.onField);
        TARGET_INFO record = activated;
        const uint64_t exchanges = field_->ExchangeCount();
        const std::vector<LONG> settings = FrameSettings();
        EXPECT_EQ(CARD_CheckPresence(context_, &record, client_), c.expected);
        EXPECT_GT(field_->ExchangeCount(), exchanges);
        EXPECT_EQ(FrameSettings(), settings) << "a setting switched for one exchange stayed switched";
    }
}

// The first R(NAK) carries the record's block number; after a silence the block protocol's own number (the other one
// without a context), then each further try the number toggled again.
TEST_F(CardPresenceTest, IsoDepCardIsCheckedByNakTogglingTheBlockNumber)
{
    struct Case
    {
        const char* name;
        unsigned missed;    // R(NAK)s the card does not hear
        UCHAR recordBlock;  // the record's block number before the check
        int contextBlock;   // the block protocol's, -1 without a context
        UCHAR worked;       // the block number that worked
    };
    const Case cases[] = {
        {.name = "heard at once", .missed = 0, .recordBlock = 0, .contextBlock = -1, .worked = 0},
        {.name = "second try, no context: the other number", .missed = 1, .recordBlock = 0, .contextBlock = -1,
         .worked = 1},
        {.name = "fifth try, no context", .missed = 4, .recordBlock = 0, .contextBlock = -1, .worked = 0},
        {.name = "second try: the context's number", .missed = 1, .recordBlock = 1, .contextBlock = 1, .worked = 1},
        {.name = "third try: the context's toggled", .missed = 2, .recordBlock = 0, .contextBlock = 0, .worked = 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NakCard nak;
        field_->RemoveAll();
        field_->Place(nak.card);
        TARGET_INFO record = Activate();
        ASSERT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_TYPE_A_ISO_DEP);
        record.ucBlockNumber = c.recordBlock;
        ISODEP_CONTEXT isoDep{};
        record.pIsoDepContext = nullptr;
        if (c.contextBlock >= 0)
        {
            isoDep.blockNumber = c.contextBlock;
            record.pIsoDepContext = &isoDep;
        }
        if (c.missed != 0)
            nak.card->InjectFault(sim::rf::CardFault::Silent, c.missed);

        EXPECT_EQ(CARD_CheckPresence(context_, &record, client_), STATUS_SUCCESS);
        EXPECT_EQ(record.ucBlockNumber, c.worked);
        EXPECT_EQ(nak.Naks(), std::vector<uint8_t>{static_cast<uint8_t>(0xB2 | c.worked)});
    }
}

// A re-activated card starts its block numbers afresh, and so must the block protocol: an APDU after every
// re-activation goes out as block 0, however many blocks went before.
TEST_F(CardPresenceTest, AReactivatedIsoDepCardGetsItsNextApduAsBlockZero)
{
    auto application = std::make_shared<sim::rf::CardApplication>();
    struct Case
    {
        const char* name;
        ULONG resetKind; // bits 25-26 of option word B
    };
    const Case cases[] = {
        {.name = "in place, deselected", .resetKind = 0},
        {.name = "after the field went off", .resetKind = 1},
    };
    const Bytes select = sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, Bytes{0xF0, 0x01});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto card = sim::rf::MakeIsoDepCard(Bytes{0x08, 0x21, 0x43, 0x65}, application);
        field_->RemoveAll();
        field_->Place(card);
        CFG_SetOptionWord(context_, CFG_OPTION_WORD_B, CFG_DEFAULT_CARD_OPTIONS_B | (c.resetKind << 25));
        PTARGET_INFO current = &context_->worker.currentCard;
        *current = Activate();
        ASSERT_TRUE(current->bIsoDepCapable);
        ASSERT_EQ(ISODEP_InitContext(&context_->worker.isoDepInitiator, current, context_->device, client_),
                  STATUS_SUCCESS);
        current->pIsoDepContext = &context_->worker.isoDepInitiator;
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE(round);
            UCHAR answer[16] = {};
            ULONG received = 0;
            ASSERT_EQ(ISODEP_TransceiveCurrent(context_, select.data(), ULONG(select.size()), answer, sizeof answer,
                                               &received, 0, nullptr, client_),
                      STATUS_SUCCESS);
            const sim::rf::PiccRecord heard = card->Picc()->Record();
            ASSERT_FALSE(heard.heard.empty());
            EXPECT_EQ(heard.heard.back()[0] & 0x01, 0) << "the APDU went out with block 1";
            ASSERT_EQ(CARD_ResetTarget(context_, current, client_), STATUS_SUCCESS);
            EXPECT_EQ(card->Picc()->Record().activations, heard.activations + 1) << "no re-activation";
        }
        RtlZeroMemory(current, sizeof *current);
    }
}

TEST_F(CardPresenceTest, DeselectIsTriedTwice)
{
    struct Case
    {
        unsigned missed;
        NTSTATUS expected;
    };
    const Case cases[] = {{0, STATUS_SUCCESS}, {1, STATUS_SUCCESS}, {2, STATUS_IO_TIMEOUT}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.missed);
        NakCard nak;
        field_->RemoveAll();
        field_->Place(nak.card);
        TARGET_INFO record = Activate();
        record.ucBlockNumber = 1;
        if (c.missed != 0)
            nak.card->InjectFault(sim::rf::CardFault::Silent, c.missed);

        EXPECT_EQ(CARD_IsoDepDeselect(context_, &record, client_), c.expected);
        if (c.expected == STATUS_SUCCESS)
        {
            EXPECT_EQ(record.ucBlockNumber, 0);
            EXPECT_EQ(nak.card->State(), sim::rf::TypeAState::Halt);
        }
    }
}

TEST_F(CardPresenceTest, ReleasedCardIsGoneWithoutAsking)
{
    field_->Place(Classic(kUidX));
    TARGET_INFO record = Activate();
    ASSERT_TRUE(reader_->Chip().FieldOn());

    EXPECT_EQ(CARD_Release(context_, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(record.lStage, CARD_STAGE_RELEASED);
    EXPECT_FALSE(reader_->Chip().FieldOn());
    const uint64_t exchanges = field_->ExchangeCount();
    EXPECT_EQ(CARD_CheckPresence(context_, &record, client_), STATUS_NO_MEDIA);
    EXPECT_EQ(field_->ExchangeCount(), exchanges);
}

TEST_F(CardPresenceTest, WarmResetByCardKind)
{
    // A Qantor card only loses the pseudo-APDU layer's working bytes.
    TARGET_INFO qantor{};
    qantor.technology = TECHNOLOGY_QANTOR;
    qantor.identity.ucSubtype = CARD_SUBTYPE_QANTOR;
    qantor.identity.qantor.ucAuthNodeCount = 0x12;
    qantor.identity.qantor.ucServiceNodeCount = 0x34;
    uint64_t exchanges = field_->ExchangeCount();
    EXPECT_EQ(CARD_ResetTarget(context_, &qantor, client_), STATUS_SUCCESS);
    EXPECT_EQ(qantor.identity.qantor.ucAuthNodeCount, 0);
    EXPECT_EQ(qantor.identity.qantor.ucServiceNodeCount, 0);
    EXPECT_EQ(field_->ExchangeCount(), exchanges);

    // A Mifare card is re-activated in place and stays the same card.
    field_->Place(Classic(kUidX));
    TARGET_INFO classic = Activate();
    exchanges = field_->ExchangeCount();
    EXPECT_EQ(CARD_ResetTarget(context_, &classic, client_), STATUS_SUCCESS);
    EXPECT_GT(field_->ExchangeCount(), exchanges);
    EXPECT_EQ(classic.lStage, CARD_STAGE_READY);
    EXPECT_EQ(Bytes(classic.identity.typeA.Uid, classic.identity.typeA.Uid + 4), kUidX);

    // Reset kind 3 leaves an ISO-DEP card alone.
    NakCard nak;
    field_->RemoveAll();
    field_->Place(nak.card);
    TARGET_INFO iso = Activate();
    CFG_SetOptionWord(context_, CFG_OPTION_WORD_B, CFG_DEFAULT_CARD_OPTIONS_B | (3u << 25));
    exchanges = field_->ExchangeCount();
    EXPECT_EQ(CARD_ResetTarget(context_, &iso, client_), STATUS_SUCCESS);
    EXPECT_EQ(field_->ExchangeCount(), exchanges);
}

// A card of each technology the poll finds.
struct LifeCard
{
    const char* name;
    std::shared_ptr<sim::rf::Card> (*make)();
    CARD_TECHNOLOGY technology;
    // What the failing check of a card that left waits beyond the interval: the longest time-out of its check.
    int64_t departureMs = 100;
};

const LifeCard kLifeCards[] = {
    {"MifareClassic", []() -> std::shared_ptr<sim::rf::Card> { return Classic(kUidX); }, TECHNOLOGY_TYPE_A},
    {"TypeBIsoDep",
     []() -> std::shared_ptr<sim::rf::Card> {
         sim::rf::TypeBConfig config;
         config.picc = std::make_shared<sim::rf::IsoDepPicc>();
         return std::make_shared<sim::rf::TypeBCard>(config);
     },
     TECHNOLOGY_TYPE_B},
    {"TypeBOwnProtocol",
     []() -> std::shared_ptr<sim::rf::Card> {
         sim::rf::TypeBConfig config;
         config.protocolType = 0;
         return std::make_shared<sim::rf::TypeBCard>(config);
     },
     TECHNOLOGY_TYPE_B},
    // Its check is a READ with a time-out of a second.
    {"Picopass", []() -> std::shared_ptr<sim::rf::Card> { return std::make_shared<sim::rf::PicopassCard>(); },
     TECHNOLOGY_PICOPASS, 1100},
    // Behind the Type A request, as the built-in order finds it.
    {"Type1Tag",
     []() -> std::shared_ptr<sim::rf::Card> {
         return std::make_shared<sim::rf::Type1Tag>(sim::rf::Type1Kind::Topaz512, Bytes{1, 2, 3, 4, 5, 6, 7});
     },
     TECHNOLOGY_TYPE_A},
};

// A started device whose smart-card side watches the field.
class WatchingReaderTest : public UsbStackTest
{
  protected:
    PDEVICE_CONTEXT StartWatching()
    {
        reader_->Chip().SetRfField(field_);
        PDEVICE_CONTEXT device = PlugAndStart();
        EXPECT_NE(device, nullptr) << report_.Describe();
        if (device == nullptr)
            return nullptr;
        // A handle claimed for the smart-card side, as the service holds one: with no handle at all the field would
        // go off between checks.
        const app::OpenResult opened = app::Open(InterfacePath());
        EXPECT_NE(opened.handle, nullptr) << opened.error;
        smartcard_ = opened.handle;
        if (smartcard_ == nullptr || !app::Control(smartcard_, IOCTL_SMARTCARD_GET_STATE, {}, 4).ok)
            return nullptr;
        return device;
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    void* smartcard_ = nullptr; // the smart-card side's handle
};

class CardLifeTest : public WatchingReaderTest, public testing::WithParamInterface<LifeCard>
{
};

// The polling thread with the smart-card side watching: a card is found within an interval, checked every interval,
// and its departure noticed within an interval.
TEST_P(CardLifeTest, CardIsFoundCheckedAndLetGo)
{
    PDEVICE_CONTEXT device = StartWatching();
    ASSERT_NE(device, nullptr);
    const std::shared_ptr<sim::rf::CardField> field = field_;
    machine::Sleep100ns(Ms(50));

    auto current = [device] {
        DRV_AcquireDeviceMutex(device);
        const bool found =
            device->worker.currentCard.technology != TECHNOLOGY_NONE && ReadNoFence(&device->worker.cardReported);
        DRV_ReleaseDeviceMutex(device);
        return found;
    };
    // How long, in 10 ms steps up to `limitMs`, until `done`; -1 when it never was.
    auto within = [](int64_t limitMs, auto done) -> int64_t {
        for (int64_t ms = 0; ms <= limitMs; ms += 10)
        {
            if (done())
                return ms;
            machine::Sleep100ns(Ms(10));
        }
        return -1;
    };
    const int64_t interval = ReadULongNoFence(&device->worker.pollIntervalMs);
    constexpr int64_t kSlackMs = 100;

    auto card = GetParam().make();
    field->Place(card);
    const int64_t found = within(interval + kSlackMs, current);
    ASSERT_GE(found, 0) << "the card was not found within one polling interval";
    DRV_AcquireDeviceMutex(device);
    EXPECT_EQ(device->worker.currentCard.technology, GetParam().technology);
    DRV_ReleaseDeviceMutex(device);

    for (int i = 0; i < 3; ++i)
    {
        const uint64_t before = field->ExchangeCount();
        // Each check comes one interval after the end of the previous one.
        machine::Sleep100ns(Ms(interval + kSlackMs));
        EXPECT_GT(field->ExchangeCount(), before) << "no presence check in interval " << i;
        EXPECT_TRUE(current());
    }

    field->Remove(card);
    EXPECT_GE(within(interval + GetParam().departureMs, [&] { return !current(); }), 0)
        << "the departure went unnoticed";
    EXPECT_GE(within(interval + kSlackMs, [&] { return !field->FieldOn(); }), 0) << "the field stayed on";
    DRV_AcquireDeviceMutex(device);
    EXPECT_EQ(device->worker.currentCard.technology, TECHNOLOGY_NONE);
    EXPECT_EQ(ReadNoFence(&device->worker.cardReported), 0);
    DRV_ReleaseDeviceMutex(device);
    EXPECT_TRUE(app::Close(smartcard_));
}

INSTANTIATE_TEST_SUITE_P(Technologies, CardLifeTest, testing::ValuesIn(kLifeCards),
                         [](const testing::TestParamInfo<LifeCard>& param) { return std::string(param.param.name); });

// A control client writes the option words and the Mifare emulation and reads the device flags while the polling
// thread finds, checks and loses cards: the polling thread alone rewrites what it reads (the thread sanitizer sees
// no race), and its next poll step takes the last values up.
TEST_F(WatchingReaderTest, SettingsWrittenFromAControlHandleWhileCardsComeAndGo)
{
    PDEVICE_CONTEXT device = StartWatching();
    ASSERT_NE(device, nullptr);
    const app::OpenResult control = app::Open(InterfacePath() + u"\\+ioctl");
    ASSERT_NE(control.handle, nullptr);
    auto le32 = [](uint32_t value) {
        return std::vector<uint8_t>{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    };
    ASSERT_EQ(app::Control(control.handle, IOCTL_RW_SET_POLLING_INTERVAL, {0, 0, 0, 0x10, 100, 0, 0, 0}, 0).error, 0u);
    ASSERT_EQ(app::Control(control.handle, IOCTL_RW_SET_POLLING_INTERVAL, {0, 0, 0, 0x20, 100, 0, 0, 0}, 0).error, 0u);
    constexpr int kRounds = 12;
    uint32_t errors = 0;
    machine::ThreadObject* writer = machine::StartThread(machine::CurrentProcess(), "control", [&] {
        for (int round = 0; round < kRounds; ++round)
        {
            const uint32_t optionsA = round % 2 == 0 ? CFG_A_SKIP_PROBES : 0;
            errors |= app::Control(control.handle, IOCTL_RW_WRITE_SETTING_107F, le32(optionsA), 0).error;
            errors |=
                app::Control(control.handle, IOCTL_RW_WRITE_SETTING_107E, le32(CFG_DEFAULT_CARD_OPTIONS_B), 0).error;
            std::vector<uint8_t> byId = le32(CFG_SETTING_CARD_OPTIONS_A);
            const std::vector<uint8_t> value = le32(optionsA);
            byId.insert(byId.end(), value.begin(), value.end());
            errors |= app::Control(control.handle, IOCTL_RW_WRITE_SETTING, byId, 0).error;
            errors |= app::Control(control.handle, IOCTL_RW_SET_MIFARE_EMULATION, {uint8_t(round % 2)}, 0).error;
            errors |= app::Control(control.handle, IOCTL_RW_GET_DEVICE_FLAGS, {}, 4).error;
            machine::Sleep100ns(Ms(70));
        }
    });
    auto card = Classic(kUidX);
    for (int round = 0; round < kRounds; ++round)
    {
        if (round % 2 == 0)
            field_->Place(card);
        else
            field_->Remove(card);
        machine::Sleep100ns(Ms(90));
    }
    machine::JoinThread(writer);
    machine::ReleaseThread(writer);
    EXPECT_EQ(errors, 0u);
    machine::Sleep100ns(Ms(300)); // a poll step or two
    EXPECT_EQ(ReadULongNoFence(&device->config.mifareEmulation), uint32_t((kRounds - 1) % 2));
    DRV_AcquireDeviceMutex(device);
    EXPECT_EQ(device->config.cardOptionsA, (kRounds - 1) % 2 == 0 ? CFG_A_SKIP_PROBES : 0u);
    DRV_ReleaseDeviceMutex(device);
    EXPECT_TRUE(app::Close(control.handle));
    EXPECT_TRUE(app::Close(smartcard_));
}

} // namespace

#include "catalogue.h"

#include "scenario_parser.h"

#include "sim/rf/card_application.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/iso_dep_picc.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/nfc_dep_target.h"
#include "sim/rf/qantor_card.h"
#include "sim/rf/ultralight_card.h"

#include <algorithm>
#include <stdexcept>

namespace marlok
{
namespace
{

using namespace sim::rf;

const CardOptionHelp kUid{"uid=HEX", "UID of 4, 7 or 10 bytes"};
const CardOptionHelp kRandomUid{"random-uid=SEED", "a new random 4-byte UID at every power-up"};
const CardOptionHelp kDelay{"delay=DURATION", "extra time before every answer (a slow card)"};
const CardOptionHelp kBlock{"block:N=HEX", "16 bytes of memory block N"};
const CardOptionHelp kPage{"page:N=HEX", "4 bytes of memory page N"};
const CardOptionHelp kAts{"ats=HEX", "answer to RATS, TL first (default 05 78 80 70 02)"};
const CardOptionHelp kApdu{"apdu=HEX", "what every I-block is answered with, behind its PCB (default 90 00)"};
const CardOptionHelp kGeneral{"general=HEX", "general bytes of the NFC-DEP answer"};

struct Kind
{
    const char* name;
    const char* description;
    std::vector<CardOptionHelp> options;
};

const std::vector<Kind>& Kinds()
{
    static const std::vector<Kind> kinds = {
        {"classic-mini", "Mifare Mini (SAK 09)", {kUid, kRandomUid, kBlock, kDelay}},
        {"classic-1k", "Mifare Classic 1K (SAK 08)", {kUid, kRandomUid, kBlock, kDelay}},
        {"classic-4k", "Mifare Classic 4K (SAK 18)", {kUid, kRandomUid, kBlock, kDelay}},
        {"plus-2k-l1", "Mifare Plus 2K, security level 1 (SAK 08)", {kUid, kRandomUid, kBlock, kDelay}},
        {"plus-4k-l1", "Mifare Plus 4K, security level 1 (SAK 18)", {kUid, kRandomUid, kBlock, kDelay}},
        {"plus-2k-l2", "Mifare Plus 2K, security level 2 (SAK 10)", {kUid, kRandomUid, kBlock, kDelay}},
        {"plus-4k-l2", "Mifare Plus 4K, security level 2 (SAK 11)", {kUid, kRandomUid, kBlock, kDelay}},
        {"emulated-1k", "Mifare 1K emulated beside ISO-DEP (SAK 28)", {kUid, kRandomUid, kBlock, kAts, kApdu, kDelay}},
        {"emulated-4k", "Mifare 4K emulated beside ISO-DEP (SAK 38)", {kUid, kRandomUid, kBlock, kAts, kApdu, kDelay}},
        {"ultralight", "Ultralight, 16 pages (SAK 00, 7-byte UID)", {kUid, kPage, kDelay}},
        {"ultralight-c", "Ultralight C, 48 pages (SAK 00, 7-byte UID)", {kUid, kPage, kDelay}},
        {"iso-dep", "ISO-DEP card (SAK 20)", {kUid, kRandomUid, kAts, kApdu, kDelay}},
        {"iso-nfc-dep",
         "ISO-DEP card with an NFC-DEP side (SAK 60)",
         {kUid, kRandomUid, kAts, kApdu, kGeneral, kDelay}},
        {"nfc-dep", "NFC-DEP target at 106 kbit/s (SAK 40)", {kUid, kRandomUid, kGeneral, kDelay}},
        {"iso-dep-files",
         "ISO-DEP card (SAK 20) with the block protocol and a file system; without dir/file options: DF 1000 named "
         "F0 01 02 03 04 05 holding EF 1001 of 600 pattern bytes",
         {kUid,
          kRandomUid,
          kAts,
          {"dir:FID=NAME", "a DF under the MF, FID in hex, NAME (its AID) in hex"},
          {"file:[DF:]FID=HEX", "a transparent EF in the MF or in a DF, identifiers in hex"},
          {"pattern:[DF:]FID=LENGTH", "an EF of LENGTH bytes, byte i being i mod 256"},
          {"wtx=N", "S(WTX) requests before every answer"},
          kDelay}},
        {"qantor",
         "Qantor card: one system 8A5C with services 1009 (16 blocks, read/write), 100B (4, read-only), 1208 (keyed)",
         {{"idm=HEX", "IDm, 8 bytes"},
          {"rate=212|424", "the rate the card listens and answers on (default 212)"},
          {"offers424=yes|no", "announces 424 kbit/s"},
          {"slot=N", "answers polling in time slot N"},
          {"block:SERVICE:N=HEX", "16 bytes of block N of a service, SERVICE in hex (1009)"},
          kDelay}},
    };
    return kinds;
}

const Kind* FindKind(std::string_view name)
{
    for (const Kind& kind : Kinds())
        if (name == kind.name)
            return &kind;
    return nullptr;
}

// "block:N=HEX" is option "block" with argument "N".
std::pair<std::string_view, std::string_view> SplitKey(std::string_view key)
{
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos)
        return {key, {}};
    return {key.substr(0, colon), key.substr(colon + 1)};
}

bool KindTakes(const Kind& kind, std::string_view key)
{
    return std::any_of(kind.options.begin(), kind.options.end(), [&](const CardOptionHelp& option) {
        std::string_view name = option.name;
        name = name.substr(0, name.find_first_of(":="));
        return name == key;
    });
}

// The ISO-DEP block answer: an I-block gets the same PCB (and CID) and the configured bytes, an R-block an R(ACK).
std::function<std::optional<Bytes>(std::span<const uint8_t>)> BlockHandler(Bytes apdu)
{
    return [apdu](std::span<const uint8_t> block) -> std::optional<Bytes> {
        if (block.empty())
            return std::nullopt;
        const uint8_t pcb = block[0];
        Bytes answer{pcb};
        if ((pcb & 0x08) != 0 && block.size() > 1)
            answer.push_back(block[1]);
        if ((pcb & 0xE2) == 0x02)
        {
            answer.insert(answer.end(), apdu.begin(), apdu.end());
            return answer;
        }
        if ((pcb & 0xE6) == 0xA2)
        {
            answer[0] = static_cast<uint8_t>(0xA2 | (pcb & 0x01));
            return answer;
        }
        return std::nullopt;
    };
}

struct Built
{
    std::shared_ptr<Card> card;
    std::string error;
};

Built Fail(std::string error)
{
    return {nullptr, std::move(error)};
}

Built Build(const Kind& kind, const Options& options)
{
    const std::string name = kind.name;
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        for (const auto& [k, v] : options)
            if (k == key)
                return v;
        return std::nullopt;
    };
    auto bytes = [&](std::string_view key, std::optional<size_t> size, Bytes fallback,
                     std::string* error) -> std::optional<Bytes> {
        const std::optional<std::string> value = text(key);
        if (!value)
            return fallback;
        std::optional<Bytes> parsed = ParseHex(*value);
        if (!parsed || parsed->empty())
            *error = std::string(key) + "=" + *value + ": not hex bytes";
        else if (size && parsed->size() != *size)
            *error =
                std::string(key) + " takes " + std::to_string(*size) + " bytes, not " + std::to_string(parsed->size());
        else
            return parsed;
        return std::nullopt;
    };

    std::string error;
    const bool typeA = name != "qantor";
    const size_t defaultUidLength = name.starts_with("ultralight") ? 7 : 4;
    const Bytes defaultUid =
        defaultUidLength == 7 ? Bytes{0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6} : Bytes{0x04, 0xA1, 0xB2, 0xC3};
    std::optional<Bytes> uid = bytes("uid", std::nullopt, defaultUid, &error);
    if (!uid)
        return Fail(error);
    const std::optional<Bytes> ats = bytes("ats", std::nullopt, IsoDepConfig{}.ats, &error);
    if (!ats)
        return Fail(error);
    const std::optional<Bytes> apdu = bytes("apdu", std::nullopt, Bytes{0x90, 0x00}, &error);
    if (!apdu)
        return Fail(error);
    const std::optional<Bytes> general = bytes("general", std::nullopt, Bytes{}, &error);
    if (!general)
        return Fail(error);

    IsoDepConfig iso;
    iso.ats = *ats;
    iso.blockHandler = BlockHandler(*apdu);
    NfcDepConfig dep;
    dep.generalBytes = *general;

    std::shared_ptr<CardApplication> application;
    if (name == "iso-dep-files")
    {
        application = std::make_shared<CardApplication>();
        const bool bare = std::none_of(options.begin(), options.end(), [](const auto& option) {
            const std::string_view key = SplitKey(option.first).first;
            return key == "dir" || key == "file" || key == "pattern";
        });
        if (bare)
        {
            application->AddDirectory({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}, 0x1000);
            application->AddFile(0x1001, Pattern(600), 0x1000);
        }
    }
    PiccConfig protocol;
    if (const auto wtx = text("wtx"))
    {
        const std::optional<uint64_t> count = ParseNumber(*wtx);
        if (!count || *count > 16)
            return Fail("wtx=" + *wtx + ": a count from 0 to 16");
        protocol.wtxRequests = static_cast<unsigned>(*count);
    }

    std::shared_ptr<Card> card;
    try
    {
        static const std::pair<const char*, ClassicKind> kClassic[] = {
            {"classic-mini", ClassicKind::Mini},       {"classic-1k", ClassicKind::Classic1K},
            {"classic-4k", ClassicKind::Classic4K},    {"plus-2k-l1", ClassicKind::Plus2KLevel1},
            {"plus-4k-l1", ClassicKind::Plus4KLevel1}, {"plus-2k-l2", ClassicKind::Plus2KLevel2},
            {"plus-4k-l2", ClassicKind::Plus4KLevel2}, {"emulated-1k", ClassicKind::Emulated1K},
            {"emulated-4k", ClassicKind::Emulated4K},
        };
        for (const auto& [classicName, classicKind] : kClassic)
            if (name == classicName)
            {
                auto classic = std::make_shared<MifareClassicCard>(classicKind, *uid);
                if (name.starts_with("emulated"))
                    classic->SetIsoDep(iso);
                card = classic;
            }
        if (name == "ultralight" || name == "ultralight-c")
            card = std::make_shared<UltralightCard>(
                name == "ultralight" ? UltralightKind::Ultralight : UltralightKind::UltralightC, *uid);
        else if (name == "iso-dep")
            card = std::make_shared<IsoDepCard>(*uid, iso);
        else if (name == "iso-nfc-dep")
            card = std::make_shared<IsoDepCard>(*uid, iso, dep);
        else if (name == "nfc-dep")
            card = std::make_shared<NfcDepTarget>(*uid, dep);
        else if (name == "iso-dep-files")
            card = MakeIsoDepCard(*uid, application, protocol, *ats);
        else if (name == "qantor")
        {
            QantorConfig config;
            const std::optional<Bytes> idm = bytes("idm", 8, Bytes(config.idm.begin(), config.idm.end()), &error);
            if (!idm)
                return Fail(error);
            std::copy(idm->begin(), idm->end(), config.idm.begin());
            if (const auto rate = text("rate"))
            {
                if (*rate != "212" && *rate != "424")
                    return Fail("rate=" + *rate + ": 212 or 424");
                config.rate = *rate == "212" ? 2 : 3;
            }
            if (const auto offers = text("offers424"))
            {
                if (*offers != "yes" && *offers != "no")
                    return Fail("offers424=" + *offers + ": yes or no");
                config.offers424 = *offers == "yes";
            }
            auto qantor = std::make_shared<QantorCard>(config);
            if (const auto slot = text("slot"))
            {
                const std::optional<uint64_t> value = ParseNumber(*slot);
                if (!value || *value > 15)
                    return Fail("slot=" + *slot + ": a time slot from 0 to 15");
                qantor->SetPollSlot(static_cast<uint8_t>(*value));
            }
            card = qantor;
        }
    }
    catch (const std::exception& e)
    {
        return Fail(std::string("the card refuses its options: ") + e.what());
    }
    if (!card)
        return Fail("no card kind " + name);

    for (const auto& [key, value] : options)
    {
        const auto [option, argument] = SplitKey(key);
        if (!KindTakes(kind, option))
            return Fail("a " + name + " card has no option " + std::string(option) + " (see `marlok cards`)");
        if (option == "random-uid")
        {
            const std::optional<uint64_t> seed = ParseNumber(value);
            if (!seed)
                return Fail("random-uid=" + value + ": a number");
            static_cast<TypeACard&>(*card).SetRandomUid(static_cast<uint32_t>(*seed));
        }
        else if (option == "delay")
        {
            const std::optional<int64_t> delay = ParseDuration(value);
            if (!delay)
                return Fail("delay=" + value + ": a duration such as 5ms");
            card->SetAnswerDelay(*delay);
        }
        else if (option == "block" && typeA)
        {
            auto& classic = static_cast<MifareClassicCard&>(*card);
            const std::optional<uint64_t> block = ParseNumber(argument);
            if (!block || *block >= classic.BlockCount())
                return Fail(key + ": the card has blocks 0 to " + std::to_string(classic.BlockCount() - 1));
            const std::optional<Bytes> data = ParseHex(value);
            if (!data || data->size() != 16)
                return Fail(key + " takes 16 hex bytes");
            std::array<uint8_t, 16> content{};
            std::copy(data->begin(), data->end(), content.begin());
            classic.SetBlock(*block, content);
        }
        else if (option == "block")
        {
            auto& qantor = static_cast<QantorCard&>(*card);
            const auto [serviceText, blockText] = SplitKey(argument);
            const std::optional<uint64_t> service = ParseNumber("0x" + std::string(serviceText));
            const std::optional<uint64_t> block = ParseNumber(blockText);
            const std::optional<Bytes> data = ParseHex(value);
            if (!service || !block || serviceText.empty() || blockText.empty())
                return Fail(key + ": block:SERVICE:N, SERVICE in hex");
            if (!data || data->size() != 16)
                return Fail(key + " takes 16 hex bytes");
            QantorBlock content{};
            std::copy(data->begin(), data->end(), content.begin());
            try
            {
                qantor.SetBlock(static_cast<uint32_t>(*service), static_cast<uint16_t>(*block), content);
            }
            catch (const std::exception&)
            {
                return Fail(key + ": the card has no such service or block");
            }
        }
        else if (option == "page")
        {
            auto& ultralight = static_cast<UltralightCard&>(*card);
            const std::optional<uint64_t> page = ParseNumber(argument);
            if (!page || *page >= ultralight.PageCount())
                return Fail(key + ": the card has pages 0 to " + std::to_string(ultralight.PageCount() - 1));
            const std::optional<Bytes> data = ParseHex(value);
            if (!data || data->size() != 4)
                return Fail(key + " takes 4 hex bytes");
            ultralight.SetPage(*page, {(*data)[0], (*data)[1], (*data)[2], (*data)[3]});
        }
        else if (option == "dir" || option == "file" || option == "pattern")
        {
            // [DF:]FID, both in hex; a DF goes under the MF.
            const auto [first, second] = SplitKey(argument);
            const std::optional<uint64_t> outer = ParseNumber("0x" + std::string(first));
            const std::optional<uint64_t> inner = ParseNumber("0x" + std::string(second));
            const bool nested = !second.empty();
            if (first.empty() || !outer || *outer > 0xFFFF || (nested && (!inner || *inner > 0xFFFF)) ||
                (nested && option == "dir"))
                return Fail(key + ": " + std::string(option) + (option == "dir" ? ":FID" : ":[DF:]FID") +
                            ", identifiers of up to four hex digits");
            const auto parent = static_cast<uint16_t>(nested ? *outer : kMasterFile);
            const auto fid = static_cast<uint16_t>(nested ? *inner : *outer);
            if (option == "pattern")
            {
                const std::optional<uint64_t> length = ParseNumber(value);
                if (!length || *length > 65535)
                    return Fail(key + "=" + value + ": a length up to 65535");
                application->AddFile(fid, Pattern(*length), parent);
                continue;
            }
            const std::optional<Bytes> data = ParseHex(value);
            if (!data)
                return Fail(key + "=" + value + ": not hex bytes");
            if (option == "dir")
                application->AddDirectory(*data, fid);
            else
                application->AddFile(fid, *data, parent);
        }
        else if (!argument.empty())
            return Fail("option " + std::string(option) + " takes no `:` part");
    }
    return {card, {}};
}

} // namespace

const std::vector<CatalogueEntry>& Catalogue()
{
    static const std::vector<CatalogueEntry> entries = [] {
        std::vector<CatalogueEntry> list;
        for (const Kind& kind : Kinds())
            list.push_back({kind.name, kind.description, kind.options});
        return list;
    }();
    return entries;
}

std::string DescribeCatalogue()
{
    std::string text = "Cards (place NAME KIND [OPTION=VALUE ...] [at=DURATION]):\n";
    for (const CatalogueEntry& entry : Catalogue())
    {
        text += "  " + entry.kind + std::string(entry.kind.size() < 14 ? 14 - entry.kind.size() : 1, ' ') +
                entry.description + "\n";
        for (const CardOptionHelp& option : entry.options)
            text += "      " + option.name + std::string(option.name.size() < 22 ? 22 - option.name.size() : 1, ' ') +
                    option.help + "\n";
    }
    return text;
}

std::shared_ptr<sim::rf::Card> MakeCard(std::string_view kind, const Options& options, std::string* error)
{
    const Kind* found = FindKind(kind);
    if (found == nullptr)
    {
        *error = "no card kind " + std::string(kind) + " (see `marlok cards`)";
        return nullptr;
    }
    Built built = Build(*found, options);
    *error = built.error;
    return built.card;
}

Bytes CardIdentity(const sim::rf::Card& card)
{
    if (const auto* typeA = dynamic_cast<const TypeACard*>(&card))
        return typeA->Uid();
    if (const auto* qantor = dynamic_cast<const QantorCard*>(&card))
    {
        const Idm idm = qantor->SystemIdm();
        return Bytes(idm.begin(), idm.end());
    }
    return {};
}

} // namespace marlok

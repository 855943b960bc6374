/*
 * Turns a card or reader kind with its text options into a simulated card or a reader
 * configuration, and lists the known kinds as help. A card request runs from MakeCard through
 * FindKind to Build, which checks the options against the row's help strings, lets the row's
 * builder read them through an OptionReader, and sets the answer delay last. Readers take a
 * shorter path through MakeReaderConfig. Failures travel back as text beside a null or empty
 * result. Two static lists keep placed Type 4 tags and SNEP peers with weak card pointers, so
 * TagNdefMessage and SnepPeerOf can find them again.
 */
#include "catalogue.h"

#include "scenario_parser.h"

#include "sim/ndef/ndef_records.h"
#include "sim/rf/card_application.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/iso_dep_picc.h"
#include "sim/rf/llcp_peer.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/nfc_dep_target.h"
#include "sim/rf/picopass_card.h"
#include "sim/rf/qantor_card.h"
#include "sim/rf/qantor_models.h"
#include "sim/rf/qantor_nfc_dep_target.h"
#include "sim/rf/snep_peer.h"
#include "sim/rf/type1_tag.h"
#include "sim/rf/type_b_card.h"
#include "sim/rf/type2_tag.h"
#include "sim/rf/type4_tag.h"
#include "sim/rf/ultralight_card.h"
#include "sim/rf/vosk_peer.h"

#include "sim/ble/ble_reader.h"
#include "sim/chip/secure_module.h"
#include "sim/usb/usb_reader.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace marlok
{
namespace
{

using namespace sim::rf;

// The text before the first `:` or `=` of a help name is also what Takes accepts as an option, so
// these strings are part of the option grammar. Renaming `uid=HEX` to `id=HEX` would make
// CheckOptions refuse uid=, while UidOption would still look for "uid".
const OptionHelp kUid{"uid=HEX", "UID of 4, 7 or 10 bytes"};
const OptionHelp kRandomUid{"random-uid=SEED", "a new random 4-byte UID at every power-up"};
const OptionHelp kDelay{"delay=DURATION", "extra time before every answer, the activation's too (a slow card)"};
// Unlike delay=, which Build applies to the finished card of every kind, this one is read by the
// builders and goes into the ISO-DEP side: blockProcessingTime in IsoDepOptions, applicationTime
// in FileSystemOptions.
const OptionHelp kAppDelay{"app-delay=DURATION",
                           "extra time before the answer to every command, the activation at its usual pace (a slow "
                           "application)"};
const OptionHelp kWtx{"wtx=N", "S(WTX) requests before every answer"};
const OptionHelp kWtxMultiplier{"wtxm=N", "the multiplier the S(WTX) requests ask for (default 1; 0 and 60 to 63, "
                                          "out of range, are sent as they are)"};
// By this formula byte 0 is 00 and byte 256 is 3B, so a read from an offset wrong by 256 shows up
// in the data. The text has to follow whatever Pattern() produces.
const char kPatternContent[] = "byte i being (i xor 3B x (i div 256)) mod 256, so no stretch of 256 bytes repeats";
const OptionHelp kBlock{"block:N=HEX", "16 bytes of memory block N"};
const OptionHelp kPage{"page:N=HEX", "4 bytes of memory page N"};
const OptionHelp kAts{"ats=HEX", "answer to RATS, TL first (default 05 78 80 70 02)"};
const OptionHelp kApdu{"apdu=HEX", "what every I-block is answered with, behind its PCB (default 90 00)"};
// Must stay defined above kNfcDepPeer, which copies it: objects at namespace scope in one source
// file are initialised in the order they stand.
const OptionHelp kGeneral{"general=HEX", "general bytes of the NFC-DEP answer"};
// The NFC-DEP peer's ATR_RES and its block protocol.
const std::vector<OptionHelp> kNfcDepPeer = {
    kGeneral,
    {"nfcid3=HEX", "NFCID3t, 10 bytes (default from the UID or IDm)"},
    {"did=N", "DIDt answered, 0 to 14 (default the initiator's DIDi)"},
    {"to=N", "TO of the ATR_RES, 0 to 15 (default 14)"},
    {"lr=N", "the peer's length reduction, 0 to 3 (default 3)"},
    {"bs=N", "BSt (default 0)"},
    {"br=N", "BRt (default 0)"},
    {"rtox=N", "an RTOX request with this value before every answer"},
    {"answer=HEX", "what every request is answered with (default the request itself)"},
};
const OptionHelp kQantorIdm{"idm=HEX", "IDm, 8 bytes"};
const OptionHelp kQantorIc{"ic=HEX", "IC type, the PMm's byte 1"};
const OptionHelp kQantorRate{"rate=212|424", "the rate the card listens and answers on (default 212)"};
const OptionHelp kQantorOffers424{"offers424=yes|no", "announces 424 kbit/s and answers at both rates"};
const OptionHelp kQantorSlot{"slot=N", "answers polling in time slot N"};
const OptionHelp kVoskLink{"link=HEX", "the link value its Propose response gives, 2 bytes (default 5A 3C)"};
const OptionHelp kVoskData{"data=HEX", "data the peer sends in its turns"};
const OptionHelp kQantorBlock{"block:SERVICE:N=HEX", "16 bytes of block N of a service, SERVICE in hex (1009)"};
// The colons here belong to the value. Takes cuts the name at the first `:` or `=`, here the `=`,
// and gets "ndef"; as no help name starts with "ndef:", CheckOptions refuses a key such as
// `ndef:1`.
const OptionHelp kNdef{"ndef=HEX|uri:URI|text:LANG:TEXT|mime:TYPE:TEXT",
                       "the NDEF message the tag holds: raw, or one record built (default none)"};
const OptionHelp kReadOnly{"read-only=yes|no", "the tag is write-protected"};

// UidOption picks this one or the 7-byte default below by the length its builder asks for: 4 for
// the Classic, ISO-DEP and NFC-DEP kinds, 7 for Ultralight, Type 2 and Type 4.
const Bytes kDefaultUid4 = {0x04, 0xA1, 0xB2, 0xC3};
const Bytes kDefaultUid7 = {0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6};
const Bytes kDefaultNdef = {0xD1, 0x01, 0x06, 0x54, 0x02, 0x65, 0x6E, 0x68, 0x69, 0x21};
const Bytes kDefaultPeerIdm = {0x01, 0xFE, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const Bytes kDefaultVoskIdm = {0x03, 0xFE, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56};
const Bytes kDefaultVoskLink = {0x5A, 0x3C};

// "block:N=HEX" is option "block" with argument "N".
std::pair<std::string_view, std::string_view> SplitKey(std::string_view key)
{
    // Splits at the first colon alone, so `block:1009:3` gives "block" and "1009:3", and a second
    // call takes the rest apart. Both parts are views into the caller's text, which has to outlive
    // them. Without a colon the argument is empty, so `block` and `block:` look alike to callers.
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos)
        return {key, {}};
    return {key.substr(0, colon), key.substr(colon + 1)};
}

// A card being built, or why it could not be.
struct Built
{
    // Null is the sign of failure that BuildTypeA and Build test for; the error text is then what
    // the user gets to read.
    std::shared_ptr<Card> card;
    std::string error;
};

Built Fail(std::string error)
{
    return {nullptr, std::move(error)};
}

// The options of one placement, read by the builders.
class OptionReader
{
  public:
    // Keeps a reference, so the Options must outlive the reader and also what Keyed returns, which
    // points into them.
    explicit OptionReader(const Options& options) : options_(options) {}

    const Options& All() const { return options_; }

    // The raw value, or nullopt when the option is absent. Builders also use it to tell an option
    // given with its default value from one not given at all, as with slot=0 in FinishQantor.
    // Should a key occur twice, the first one counts.
    std::optional<std::string> Text(std::string_view key) const
    {
        for (const auto& [k, v] : options_)
            if (k == key)
                return v;
        return std::nullopt;
    }

    // Hex bytes of `key` (of exactly `size` bytes when given), the fallback without the option; nullopt with
    // error_ set when the value is wrong.
    std::optional<Bytes> HexBytes(std::string_view key, std::optional<size_t> size, Bytes fallback)
    {
        // The fallback goes back as it is, without the size test, so a caller passing `size` must
        // supply a fallback of that length itself if it copies the result into a fixed array.
        const std::optional<std::string> value = Text(key);
        if (!value)
            return fallback;
        std::optional<Bytes> parsed = ParseHex(*value);
        // A value that parses to no bytes is refused too. An empty result can therefore come from
        // the caller's fallback alone, and builders may read an empty Bytes as "option not given".
        if (!parsed || parsed->empty())
            error_ = std::string(key) + "=" + *value + ": not hex bytes";
        else if (size && parsed->size() != *size)
            error_ =
                std::string(key) + " takes " + std::to_string(*size) + " bytes, not " + std::to_string(parsed->size());
        else
            return parsed;
        return std::nullopt;
    }

    // An NDEF message: hex bytes, or one URI, Text or MIME record built from the text behind its form.
    std::optional<Bytes> Ndef(std::string_view key, Bytes fallback)
    {
        const std::optional<std::string> value = Text(key);
        if (!value)
            return fallback;
        const std::string_view text = *value;
        // The word before the first colon selects the form. Plain hex has no colon, which leaves
        // the form empty and sends the value to HexBytes at the end.
        const size_t colon = text.find(':');
        const std::string_view form = colon == std::string_view::npos ? "" : text.substr(0, colon);
        const std::string_view rest = colon == std::string_view::npos ? "" : text.substr(colon + 1);
        const size_t second = rest.find(':');
        // Tested before the second colon matters, because a URI has colons of its own:
        // `uri:tel:123` gives the URI "tel:123" whole.
        if (form == "uri")
            return sim::ndef::Message({sim::ndef::UriRecord(rest)});
        if ((form == "text" || form == "mime") && second != std::string_view::npos)
        {
            // The body starts behind the second colon and keeps later ones: `text:en:Note: hi` is
            // language "en" and text "Note: hi".
            const std::string_view body = rest.substr(second + 1);
            if (form == "text")
                return sim::ndef::Message({sim::ndef::TextRecord(rest.substr(0, second), body)});
            return sim::ndef::Message({sim::ndef::MimeRecord(rest.substr(0, second), Bytes(body.begin(), body.end()))});
        }
        if (form == "text" || form == "mime")
        {
            // Reached when the second colon is missing, as in `text:hello`. The message spells out
            // the expected form, which the hex error below would not do.
            error_ = std::string(key) + "=" + *value + ": " + std::string(form) + ":" +
                     (form == "text" ? "LANGUAGE" : "TYPE") + ":TEXT";
            return std::nullopt;
        }
        // Everything else counts as hex, an unknown form such as `foo:bar` included. HexBytes
        // reads the option again and sets the error for it.
        return HexBytes(key, std::nullopt, fallback);
    }

    // `key` as yes or no, the fallback without the option.
    std::optional<bool> YesNo(std::string_view key, bool fallback)
    {
        const std::optional<std::string> value = Text(key);
        if (!value)
            return fallback;
        if (*value == "yes" || *value == "no")
            return *value == "yes";
        error_ = std::string(key) + "=" + *value + ": yes or no";
        return std::nullopt;
    }

    // `key` as a number up to `maximum`, the fallback without the option.
    std::optional<uint64_t> Number(std::string_view key, uint64_t maximum, uint64_t fallback, std::string_view what)
    {
        // The maximum applies to a given value, not to the fallback, so a caller can pass a
        // fallback above it as a mark for "not given"; NfcDepOptions does so with 0xFF. There is
        // no lower bound here: a builder whose range starts above 0 has to test that itself, as
        // BuildType4 does with version=0.
        const std::optional<std::string> value = Text(key);
        if (!value)
            return fallback;
        const std::optional<uint64_t> number = ParseNumber(*value);
        if (number && *number <= maximum)
            return number;
        error_ = std::string(key) + "=" + *value + ": " + std::string(what);
        return std::nullopt;
    }

    // `key` as a duration in 100 ns, 0 without the option.
    std::optional<int64_t> Duration(std::string_view key)
    {
        // The unit is 100 ns, so 5ms comes back as 50000. Zero stands for no delay, which lets
        // builders store the result without asking whether the option was there.
        const std::optional<std::string> value = Text(key);
        if (!value)
            return 0;
        if (const std::optional<int64_t> duration = ParseDuration(*value))
            return duration;
        error_ = std::string(key) + "=" + *value + ": a duration such as 5ms";
        return std::nullopt;
    }

    // The keyed options ("block:N=...") of one name, with their argument.
    std::vector<std::pair<std::string_view, const std::string*>> Keyed(std::string_view name) const
    {
        // Each pair holds a view of the key's part behind the colon and a pointer to the value,
        // both into the caller's Options. The order of the Options is kept, so if two entries name
        // the same block, the later one is written last and stays.
        std::vector<std::pair<std::string_view, const std::string*>> keyed;
        for (const auto& [key, value] : options_)
        {
            const auto [option, argument] = SplitKey(key);
            if (option == name)
                keyed.emplace_back(argument, &value);
        }
        return keyed;
    }

    const std::string& Error() const { return error_; }

  private:
    const Options& options_;
    // Holds the latest failure and is never cleared. Builders read several options before they
    // test the results, so with two wrong values the message names the one read last.
    std::string error_;
};

using Builder = std::function<Built(OptionReader&)>;

// One kind of card: its name, what it is, the options it takes, and how it is built from them.
struct Kind
{
    // What the user types to choose the row; FindKind compares it exactly, case included.
    const char* name;
    const char* description;
    // Serves both as the help text and as the list of options CheckOptions lets through. An option
    // its builder reads but this list lacks can't be given by the user.
    std::vector<OptionHelp> options;
    // A std::function and not a plain pointer, because Classic, Ultralight, Type2, Type1 and
    // Qantor return lambdas that carry their variant. A builder reports failure through
    // Built::error or by throwing a std::exception, which Build turns into text.
    Builder build;
};

std::vector<OptionHelp> Join(std::initializer_list<std::vector<OptionHelp>> parts)
{
    // Appends the parts in the order given, which is the order the help prints them in; the rows
    // that use it pass kDelay last.
    std::vector<OptionHelp> all;
    for (const std::vector<OptionHelp>& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// ---- Option pieces the Type A builders share ----

std::optional<Bytes> UidOption(OptionReader& options, size_t defaultLength)
{
    // No size is passed, so any length that parses goes on to the card class. If its constructor
    // throws over the length, Build turns that into the refusal the user sees.
    return options.HexBytes("uid", std::nullopt, defaultLength == 7 ? kDefaultUid7 : kDefaultUid4);
}

// The ISO-DEP block answer: an I-block gets the same PCB (and CID) and the configured bytes, an R-block an R(ACK).
std::function<std::optional<Bytes>(std::span<const uint8_t>)> BlockHandler(Bytes apdu)
{
    // Captures the bytes by value, since the handler lives in the card long after the builder's
    // options are gone.
    return [apdu](std::span<const uint8_t> block) -> std::optional<Bytes> {
        if (block.empty())
            return std::nullopt;
        const uint8_t pcb = block[0];
        Bytes answer{pcb};
        // Bit 08 of the PCB says that a CID byte follows, which the answer has to carry too: `0A
        // 01 ...` is answered `0A 01 90 00` with the default apdu.
        if ((pcb & 0x08) != 0 && block.size() > 1)
            answer.push_back(block[1]);
        // The mask leaves out the block number, CID, NAD and chaining bits, so 02, 03 and 0A all
        // count as I-blocks. Sending the PCB back unchanged returns the reader's own block number:
        // 03 is answered `03 90 00`.
        if ((pcb & 0xE2) == 0x02)
        {
            answer.insert(answer.end(), apdu.begin(), apdu.end());
            return answer;
        }
        // Bit 10, which tells R(NAK) from R(ACK), is outside the mask, so both kinds land here.
        // Just the block number survives into the answer: B3 gives A3, A2 gives A2.
        if ((pcb & 0xE6) == 0xA2)
        {
            answer[0] = static_cast<uint8_t>(0xA2 | (pcb & 0x01));
            return answer;
        }
        // An S-block such as C2 fits neither test, so the handler has no answer for it.
        return std::nullopt;
    };
}

// ats= and apdu=: an ISO-DEP side that answers every I-block alike.
std::optional<IsoDepConfig> IsoDepOptions(OptionReader& options)
{
    const std::optional<Bytes> ats = options.HexBytes("ats", std::nullopt, IsoDepConfig{}.ats);
    // 90 00 is the ISO 7816 status for success, so a card without apdu= accepts every command with
    // no data.
    const std::optional<Bytes> apdu = options.HexBytes("apdu", std::nullopt, Bytes{0x90, 0x00});
    if (!ats || !apdu)
        return std::nullopt;
    const std::optional<int64_t> appDelay = options.Duration("app-delay");
    if (!appDelay)
        return std::nullopt;
    IsoDepConfig iso;
    iso.ats = *ats;
    iso.blockHandler = BlockHandler(*apdu);
    // Every block this card answers is its application's answer to a command.
    iso.blockProcessingTime = *appDelay;
    return iso;
}

std::optional<NfcDepConfig> NfcDepOptions(OptionReader& options)
{
    const NfcDepConfig defaults;
    const std::optional<Bytes> general = options.HexBytes("general", std::nullopt, Bytes{});
    // The ten zero bytes just keep the result set when the option is absent; they are copied into
    // the configuration only if nfcid3= was really given.
    const std::optional<Bytes> nfcid3 = options.HexBytes("nfcid3", 10, Bytes(10, 0));
    // 0xFF lies outside 0 to 14 and so marks "not given". A given did=0 stays distinct from it and
    // is answered as 0. The rtox option uses the same mark.
    const std::optional<uint64_t> did = options.Number("did", 14, 0xFF, "a DID of 0 to 14");
    const std::optional<uint64_t> to = options.Number("to", 15, defaults.to, "a TO of 0 to 15");
    const std::optional<uint64_t> lr = options.Number("lr", 3, defaults.lr, "an LR of 0 to 3");
    const std::optional<uint64_t> bs = options.Number("bs", 0xFF, defaults.bs, "a byte");
    const std::optional<uint64_t> br = options.Number("br", 0xFF, defaults.br, "a byte");
    const std::optional<uint64_t> rtox = options.Number("rtox", 0x3F, 0xFF, "an RTOX value of 0 to 63");
    const std::optional<Bytes> answer = options.HexBytes("answer", std::nullopt, Bytes{});
    // One test for all nine reads. It has to come before the first dereference below.
    if (!general || !nfcid3 || !did || !to || !lr || !bs || !br || !rtox || !answer)
        return std::nullopt;
    NfcDepConfig dep;
    dep.generalBytes = *general;
    // Asks for the option itself, since ten zero bytes are also a value the user may give. Without
    // it dep.nfcid3 stays unset, and the default described in the option's help applies.
    if (options.Text("nfcid3"))
    {
        dep.nfcid3.emplace();
        std::copy(nfcid3->begin(), nfcid3->end(), dep.nfcid3->begin());
    }
    if (*did != 0xFF)
        dep.did = static_cast<uint8_t>(*did);
    dep.to = static_cast<uint8_t>(*to);
    dep.lr = static_cast<uint8_t>(*lr);
    dep.bs = static_cast<uint8_t>(*bs);
    dep.br = static_cast<uint8_t>(*br);
    // A new block protocol object for each card built. Copies of the configuration share it
    // through the pointer, but two cards don't, so one card's RTOX value and fixed answer can't
    // leak into another.
    dep.peer = std::make_shared<NfcDepPeer>();
    if (*rtox != 0xFF)
        dep.peer->SetRtox(static_cast<uint8_t>(*rtox));
    // HexBytes refuses an empty value, so an empty one here means the option is absent. The peer
    // then keeps its own behaviour, which the help gives as returning the request itself.
    if (!answer->empty())
        dep.peer->SetHandler([fixed = *answer](const Bytes&) { return fixed; });
    return dep;
}

// random-uid=SEED on a Type A card.
std::optional<std::string> ApplyRandomUid(OptionReader& options, TypeACard& card)
{
    // Here nullopt means success, also when the option is absent, and a string is the error. That
    // is the reverse of the option readers, where nullopt is the failure.
    const std::optional<std::string> text = options.Text("random-uid");
    if (!text)
        return std::nullopt;
    const std::optional<uint64_t> seed = ParseNumber(*text);
    if (!seed)
        return "random-uid=" + *text + ": a number";
    // The card takes a 32-bit seed, so only the low 32 bits of a larger number count: 4294967297
    // acts as 1.
    card.SetRandomUid(static_cast<uint32_t>(*seed));
    return std::nullopt;
}

// A Type A card from its UID; the card's own keyed options go through `fill`.
template <typename Make> Built BuildTypeA(OptionReader& options, size_t defaultUidLength, Make make)
{
    // Read before `make` runs, so a builder's lambda always gets a UID that parsed, and a wrong
    // uid= is reported ahead of the card's other options.
    const std::optional<Bytes> uid = UidOption(options, defaultUidLength);
    if (!uid)
        return Fail(options.Error());
    Built built = make(*uid);
    if (!built.card)
        return built;
    // The cast is not checked at run time, so whatever `make` returns has to derive from
    // TypeACard. Kinds that don't list random-uid in their row never bring it this far, because
    // CheckOptions refuses it first.
    if (const std::optional<std::string> error = ApplyRandomUid(options, static_cast<TypeACard&>(*built.card)))
        return Fail(*error);
    return built;
}

// ---- Builders, one per family ----

Builder Classic(ClassicKind kind, bool emulated)
{
    // The variant is captured by value because the builder is stored in the static table of
    // Kinds(). The inner lambda may capture by reference, as it runs and ends within the
    // BuildTypeA call.
    return [kind, emulated](OptionReader& options) {
        return BuildTypeA(options, 4, [&](const Bytes& uid) -> Built {
            auto classic = std::make_shared<MifareClassicCard>(kind, uid);
            // The ISO-DEP options are read for the emulated kinds alone. Their rows list ats=,
            // apdu= and app-delay=, which the plain Classic rows do not.
            if (emulated)
            {
                const std::optional<IsoDepConfig> iso = IsoDepOptions(options);
                if (!iso)
                    return Fail(options.Error());
                classic->SetIsoDep(*iso);
            }
            for (const auto& [argument, value] : options.Keyed("block"))
            {
                const std::optional<uint64_t> block = ParseNumber(argument);
                // The upper limit comes from the card just built, so one builder serves every
                // memory size: a card of 64 blocks takes 0 to 63.
                if (!block || *block >= classic->BlockCount())
                    return Fail("block:" + std::string(argument) + ": the card has blocks 0 to " +
                                std::to_string(classic->BlockCount() - 1));
                const std::optional<Bytes> data = ParseHex(*value);
                // The length has to be settled before the copy below, which writes as many bytes
                // as the data has into a fixed array of 16.
                if (!data || data->size() != 16)
                    return Fail("block:" + std::string(argument) + " takes 16 hex bytes");
                std::array<uint8_t, 16> content{};
                std::copy(data->begin(), data->end(), content.begin());
                classic->SetBlock(*block, content);
            }
            return {classic, {}};
        });
    };
}

Builder Ultralight(UltralightKind kind)
{
    return [kind](OptionReader& options) {
        return BuildTypeA(options, 7, [&](const Bytes& uid) -> Built {
            auto ultralight = std::make_shared<UltralightCard>(kind, uid);
            for (const auto& [argument, value] : options.Keyed("page"))
            {
                const std::optional<uint64_t> page = ParseNumber(argument);
                // The page count depends on the variant, so it is asked of the card: with 16
                // pages, page:15 is the last one taken.
                if (!page || *page >= ultralight->PageCount())
                    return Fail("page:" + std::string(argument) + ": the card has pages 0 to " +
                                std::to_string(ultralight->PageCount() - 1));
                const std::optional<Bytes> data = ParseHex(*value);
                // The four indexed reads below rely on this test for exactly 4 bytes.
                if (!data || data->size() != 4)
                    return Fail("page:" + std::string(argument) + " takes 4 hex bytes");
                ultralight->SetPage(*page, {(*data)[0], (*data)[1], (*data)[2], (*data)[3]});
            }
            return {ultralight, {}};
        });
    };
}

Builder Type2(UltralightKind kind)
{
    return [kind](OptionReader& options) {
        return BuildTypeA(options, 7, [&](const Bytes& uid) -> Built {
            // An empty message is the mark for no ndef= given; SetNdef below is called with it all
            // the same.
            const std::optional<Bytes> ndef = options.Ndef("ndef", Bytes{});
            const std::optional<bool> readOnly = options.YesNo("read-only", false);
            if (!ndef || !readOnly)
                return Fail(options.Error());
            auto tag = std::make_shared<Type2Tag>(uid, Type2TagConfig{.kind = kind, .readOnly = *readOnly});
            // Three bytes of the data area are kept back from the message. With an area of 48
            // bytes a message of 45 fits (45 + 3 = 48) and one of 46 is refused, which is the
            // limit the error text states.
            if (ndef->size() + 3 > tag->DataAreaSize())
                return Fail("ndef: the tag holds " + std::to_string(tag->DataAreaSize() - 3) + " bytes at most");
            tag->SetNdef(*ndef);
            return {tag, {}};
        });
    };
}

// The Type 4 tags placed, by their card, for the message they hold.
std::vector<std::pair<std::weak_ptr<Card>, Type4Tag>>& Type4Tags()
{
    // A list that lives as long as the program. BuildType4 adds to it and TagNdefMessage searches
    // it, neither with a lock, so callers have to keep placing cards and reading messages from
    // running at the same time.
    static std::vector<std::pair<std::weak_ptr<Card>, Type4Tag>> tags;
    return tags;
}

Built BuildType4(OptionReader& options)
{
    return BuildTypeA(options, 7, [&](const Bytes& uid) -> Built {
        const std::optional<Bytes> ndef = options.Ndef("ndef", Bytes{});
        const std::optional<bool> readOnly = options.YesNo("read-only", false);
        const std::optional<uint64_t> version = options.Number("version", 2, 2, "mapping version 1 or 2");
        const std::optional<uint64_t> size = options.Number("size", 0xFFFF, 0x0400, "a file size up to 65535");
        if (!ndef || !readOnly || !version || !size)
            return Fail(options.Error());
        // Number has no lower bound, so version=0 passes it and is caught here. The reader's error
        // is empty in that case, hence the message of its own.
        if (*version == 0)
            return Fail("version=0: mapping version 1 or 2");
        // The file starts with a 2-byte length field that counts towards size=. The default of
        // 1024 therefore holds a message of up to 1022 bytes, and size=1 can't hold even an empty
        // one.
        if (ndef->size() + 2 > *size)
            return Fail("ndef: the NDEF file of " + std::to_string(*size) + " bytes cannot hold it");
        Type4Tag tag(uid, {.version = static_cast<int>(*version), .maxNdefSize = static_cast<uint16_t>(*size),
                           .readOnly = *readOnly});
        tag.SetNdef(*ndef);
        // Entries whose card is gone are dropped here, when the next Type 4 tag is built, so the
        // list does not grow over a long run. Until then a dead entry stays but matches no living
        // card.
        std::erase_if(Type4Tags(), [](const auto& kept) { return kept.first.expired(); });
        // The caller gets a plain Card pointer, from which the Type4Tag cannot be reached. This
        // entry is how TagNdefMessage gets back to the tag and its message.
        Type4Tags().emplace_back(tag.Card(), tag);
        return {tag.Card(), {}};
    });
}

Built BuildIsoDep(OptionReader& options)
{
    return BuildTypeA(options, 4, [&](const Bytes& uid) -> Built {
        const std::optional<IsoDepConfig> iso = IsoDepOptions(options);
        if (!iso)
            return Fail(options.Error());
        return {std::make_shared<IsoDepCard>(uid, *iso), {}};
    });
}

Built BuildIsoNfcDep(OptionReader& options)
{
    return BuildTypeA(options, 4, [&](const Bytes& uid) -> Built {
        const std::optional<IsoDepConfig> iso = IsoDepOptions(options);
        // Both sides are read before either is tested. If both have a wrong value, the NFC-DEP one
        // was read later and is the one reported.
        const std::optional<NfcDepConfig> dep = NfcDepOptions(options);
        if (!iso || !dep)
            return Fail(options.Error());
        return {std::make_shared<IsoDepCard>(uid, *iso, *dep), {}};
    });
}

// The SNEP peers placed, by their card, with the LLCP stack their SNEP runs on.
struct PlacedSnepPeer
{
    // Weak, so that this list does not keep a card alive once its other owners have let go of it.
    std::weak_ptr<Card> card;
    // Strong pointers: the list keeps the LLCP stack and the SNEP side alive for the card.
    // Dropping the entry while the card is in use would take that ownership away.
    std::shared_ptr<LlcpPeer> llcp;
    std::shared_ptr<SnepPeer> snep;
};
std::vector<PlacedSnepPeer>& SnepPeers()
{
    // Filled by BuildSnepPeer and searched by SnepPeerOf, without a lock, so the two must not run
    // at the same time.
    static std::vector<PlacedSnepPeer> peers;
    return peers;
}

// answers=HEX: the SNEP server's next answers, 00 for none at all.
Built BuildSnepPeer(OptionReader& options)
{
    return BuildTypeA(options, 4, [&](const Bytes& uid) -> Built {
        const std::optional<uint64_t> miu = options.Number("miu", 2175, 128, "an MIU of 128 to 2175");
        const std::optional<uint64_t> rw = options.Number("rw", 15, 1, "a receive window of 1 to 15");
        const std::optional<Bytes> answers = options.HexBytes("answers", std::nullopt, Bytes{});
        if (!miu || !rw || !answers)
            return Fail(options.Error());
        // The lower ends of both ranges, which Number does not check: miu=100 is below the maximum
        // of 2175 and gets this far. The message shows both values, as either may be the wrong
        // one.
        if (*miu < 128 || *rw == 0)
            return Fail("miu=" + std::to_string(*miu) + " rw=" + std::to_string(*rw) +
                        ": an MIU of 128 to 2175 and a receive window of 1 to 15");
        auto llcp = std::make_shared<LlcpPeer>();
        auto snep = MakeSnepPeer(llcp, static_cast<uint16_t>(*miu), static_cast<uint8_t>(*rw), *answers);
        NfcDepConfig dep;
        dep.to = 12; // the peer's LLCP holds its answers longer than a short waiting time
        // The target and the stack meet in this object. The configuration hands it to the
        // NfcDepTarget and Attach hands it to the LLCP side, so both must be given the same one.
        dep.peer = std::make_shared<NfcDepPeer>();
        llcp->Attach(dep.peer);
        // A copy of what the stack announces at this moment. Settings changed on the stack after
        // this line would not reach the target's general bytes.
        dep.generalBytes = llcp->GeneralBytes();
        auto card = std::make_shared<NfcDepTarget>(uid, dep);
        // Clears out peers whose card is gone and, with them, the list's hold on their LLCP and
        // SNEP objects. This runs when another SNEP peer is built, not when a card goes away.
        std::erase_if(SnepPeers(), [](const auto& kept) { return kept.card.expired(); });
        SnepPeers().push_back({card, llcp, snep});
        return {card, {}};
    });
}

Built BuildNfcDep(OptionReader& options)
{
    return BuildTypeA(options, 4, [&](const Bytes& uid) -> Built {
        const std::optional<NfcDepConfig> dep = NfcDepOptions(options);
        if (!dep)
            return Fail(options.Error());
        return {std::make_shared<NfcDepTarget>(uid, *dep), {}};
    });
}

// A peer device with its own LLCP stack: the NFC-DEP block protocol carries the stack's PDUs, and the target keeps
// the stack alive (the block protocol's handlers hold it only weakly).
Built BuildLlcpPeer(OptionReader& options)
{
    return BuildTypeA(options, 4, [&](const Bytes& uid) -> Built {
        auto llcp = std::make_shared<LlcpPeer>();
        // Names, SAPs, MIU and RW of these services are repeated by hand in the llcp-peer row of
        // Kinds(), so a change here needs one there too.
        llcp->AddService({.sap = 16, .name = "urn:nfc:sn:echo", .kind = LlcpService::Kind::Echo, .miu = 248, .rw = 4});
        llcp->AddService({.sap = 17, .name = "urn:nfc:sn:sink", .kind = LlcpService::Kind::Sink});
        llcp->AddService({.sap = 18, .name = "urn:nfc:sn:dgram", .kind = LlcpService::Kind::Echo,
                          .connectionless = true});
        NfcDepConfig dep;
        // The same value as in BuildSnepPeer and for the same reason: answers that pass through an
        // LLCP stack take longer.
        dep.to = 12;
        dep.peer = std::make_shared<NfcDepPeer>();
        dep.generalBytes = llcp->GeneralBytes();
        llcp->Attach(dep.peer);
        struct Owned
        {
            // Both parts in one block of ownership, so the stack lives exactly as long as the
            // target it serves. BuildSnepPeer leaves this to its list instead, because there the
            // SNEP object must be found again later.
            std::shared_ptr<NfcDepTarget> target;
            std::shared_ptr<LlcpPeer> llcp;
        };
        auto owned = std::make_shared<Owned>(Owned{std::make_shared<NfcDepTarget>(uid, dep), llcp});
        // The aliasing constructor of shared_ptr: the result points at the target but counts
        // references on the Owned block. The last release of the card then frees target and stack
        // together, and a dynamic_cast on the pointer still sees an NfcDepTarget.
        return {std::shared_ptr<Card>(owned, owned->target.get()), {}};
    });
}

// dir:FID=NAME, file:[DF:]FID=HEX and pattern:[DF:]FID=LENGTH into the application; without any of them, the
// default directory and file.
std::optional<std::string> FillApplication(OptionReader& options, CardApplication& application)
{
    // One option of the three is enough to drop the default content. `file:2001=00` alone gives a
    // card with that file and without DF 1000.
    const bool bare = std::none_of(options.All().begin(), options.All().end(), [](const auto& option) {
        const std::string_view key = SplitKey(option.first).first;
        return key == "dir" || key == "file" || key == "pattern";
    });
    if (bare)
    {
        // The iso-dep-files row describes this default in its help text, name, identifiers and
        // length included, so both have to change together.
        application.AddDirectory({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}, 0x1000);
        application.AddFile(0x1001, Pattern(600), 0x1000);
        return std::nullopt;
    }
    // Options are applied in the order they are stored; nothing here moves a `dir:` ahead of the
    // files that name it as their parent.
    for (const auto& [key, value] : options.All())
    {
        const auto [option, argument] = SplitKey(key);
        if (option != "dir" && option != "file" && option != "pattern")
            continue;
        // [DF:]FID, both in hex; a DF goes under the MF.
        const auto [first, second] = SplitKey(argument);
        // Identifiers are hex without a prefix, so one is put in front for ParseNumber.
        // `file:1000:1001` gives outer 0x1000 and inner 0x1001, while `file:2001` leaves the
        // second part empty and inner unused.
        const std::optional<uint64_t> outer = ParseNumber("0x" + std::string(first));
        const std::optional<uint64_t> inner = ParseNumber("0x" + std::string(second));
        const bool nested = !second.empty();
        // Refuses a missing or too large identifier, and a nested directory: `dir:1000:2000` fails
        // because directories go directly under the MF.
        if (first.empty() || !outer || *outer > 0xFFFF || (nested && (!inner || *inner > 0xFFFF)) ||
            (nested && option == "dir"))
            return key + ": " + std::string(option) + (option == "dir" ? ":FID" : ":[DF:]FID") +
                   ", identifiers of up to four hex digits";
        // With two parts the first is the parent and the second the file. With one part the file
        // goes into the MF, so `file:2001` is file 0x2001 there. The tests above guarantee that
        // both fit 16 bits.
        const auto parent = static_cast<uint16_t>(nested ? *outer : kMasterFile);
        const auto fid = static_cast<uint16_t>(nested ? *inner : *outer);
        if (option == "pattern")
        {
            // Unlike the identifiers, the length gets no hex prefix, so `pattern:1001=600` is 600
            // bytes.
            const std::optional<uint64_t> length = ParseNumber(value);
            if (!length || *length > 65535)
                return key + "=" + value + ": a length up to 65535";
            application.AddFile(fid, Pattern(*length), parent);
            continue;
        }
        const std::optional<Bytes> data = ParseHex(value);
        if (!data)
            return key + "=" + value + ": not hex bytes";
        if (option == "dir")
            application.AddDirectory(*data, fid);
        else
            application.AddFile(fid, *data, parent);
    }
    return std::nullopt;
}

// The application and the block protocol's wtx= of a card with a file system.
struct FileSystemCard
{
    std::shared_ptr<CardApplication> application;
    // Block protocol settings that the builder passes on beside the application: to MakeIsoDepCard
    // for Type A and to IsoDepPicc for Type B.
    PiccConfig protocol;
};

std::optional<FileSystemCard> FileSystemOptions(OptionReader& options, std::string* error)
{
    // Errors come from two places: FillApplication returns its text directly, while the readers
    // keep theirs in OptionReader. The error parameter brings both together, so callers must use
    // it and not options.Error(). It is written on failure only and must not be null.
    FileSystemCard card{std::make_shared<CardApplication>(), {}};
    if (const std::optional<std::string> failed = FillApplication(options, *card.application))
    {
        *error = *failed;
        return std::nullopt;
    }
    const std::optional<uint64_t> wtx = options.Number("wtx", 16, 0, "a count from 0 to 16");
    // 0 and 60 to 63 pass this check although the help calls them out of range; they go to the
    // card as given.
    const std::optional<uint64_t> multiplier = options.Number("wtxm", 63, 1, "a multiplier from 0 to 63");
    const std::optional<int64_t> appDelay = options.Duration("app-delay");
    if (!wtx || !multiplier || !appDelay)
    {
        *error = options.Error();
        return std::nullopt;
    }
    card.protocol.wtxRequests = static_cast<unsigned>(*wtx);
    card.protocol.wtxMultiplier = static_cast<uint8_t>(*multiplier);
    card.protocol.applicationTime = *appDelay;
    return card;
}

Built BuildIsoDepFiles(OptionReader& options)
{
    return BuildTypeA(options, 4, [&](const Bytes& uid) -> Built {
        // Read before the file options, so a wrong ats= is reported first.
        const std::optional<Bytes> ats = options.HexBytes("ats", std::nullopt, IsoDepConfig{}.ats);
        if (!ats)
            return Fail(options.Error());
        std::string error;
        const std::optional<FileSystemCard> files = FileSystemOptions(options, &error);
        if (!files)
            return Fail(error);
        return {MakeIsoDepCard(uid, files->application, files->protocol, *ats), {}};
    });
}

// idm=, ic=, rate= and offers424= into the configuration of a Qantor card.
std::optional<QantorConfig> QantorOptions(OptionReader& options, const Bytes& defaultIdm, uint8_t defaultIc)
{
    // Starts from the defaults of QantorConfig, and the options replace single fields. The rate is
    // left to QantorRate, which reports its error by another route.
    QantorConfig config;
    const std::optional<Bytes> idm = options.HexBytes("idm", 8, defaultIdm);
    const std::optional<Bytes> ic = options.HexBytes("ic", 1, Bytes{defaultIc});
    const std::optional<bool> offers424 = options.YesNo("offers424", config.offers424);
    if (!idm || !ic || !offers424)
        return std::nullopt;
    std::copy(idm->begin(), idm->end(), config.idm.begin());
    // Replaces this one byte and leaves the rest of the PMm at its default.
    config.pmm[1] = (*ic)[0];
    config.offers424 = *offers424;
    return config;
}

// rate=212|424, the rate code; nullopt with *error set for another value.
std::optional<uint8_t> QantorRate(OptionReader& options, std::string* error)
{
    // Compares text, not numbers, so `rate=0212` is refused. The error goes to the parameter
    // because the reader's own error is set by its typed methods alone.
    const std::optional<std::string> rate = options.Text("rate");
    if (!rate)
        return QantorConfig{}.rate;
    if (*rate != "212" && *rate != "424")
    {
        *error = "rate=" + *rate + ": 212 or 424";
        return std::nullopt;
    }
    // Codes, not kbit/s: 2 stands for 212 and 3 for 424.
    return static_cast<uint8_t>(*rate == "212" ? 2 : 3);
}

// slot= and block:SERVICE:N= on a built Qantor card.
Built FinishQantor(OptionReader& options, std::shared_ptr<QantorCard> qantor)
{
    const std::optional<uint64_t> slot = options.Number("slot", 15, 0, "a time slot from 0 to 15");
    if (!slot)
        return Fail(options.Error());
    // The fallback of 0 is also a valid slot, so the option itself is asked for. Without slot= the
    // card keeps its own way of choosing one.
    if (options.Text("slot"))
        qantor->SetPollSlot(static_cast<uint8_t>(*slot));
    for (const auto& [argument, value] : options.Keyed("block"))
    {
        const std::string key = "block:" + std::string(argument);
        // The argument has two parts of its own: `block:1009:3` arrives as "1009:3" and becomes
        // service 0x1009 and block 3. The service is hex, the block number gets no prefix.
        const auto [serviceText, blockText] = SplitKey(argument);
        const std::optional<uint64_t> service = ParseNumber("0x" + std::string(serviceText));
        const std::optional<uint64_t> block = ParseNumber(blockText);
        const std::optional<Bytes> data = ParseHex(*value);
        if (!service || !block || serviceText.empty() || blockText.empty())
            return Fail(key + ": block:SERVICE:N, SERVICE in hex");
        if (!data || data->size() != 16)
            return Fail(key + " takes 16 hex bytes");
        QantorBlock content{};
        std::copy(data->begin(), data->end(), content.begin());
        // The range of services and blocks is known to the card alone, which answers a wrong one
        // with an exception. Catching it here names the option at fault; Build would catch it too,
        // but with a general message.
        try
        {
            qantor->SetBlock(static_cast<uint32_t>(*service), static_cast<uint16_t>(*block), content);
        }
        catch (const std::exception&)
        {
            return Fail(key + ": the card has no such service or block");
        }
    }
    return {qantor, {}};
}

// A Qantor model from its configuration; `make` builds the model itself.
template <typename Make> Builder Qantor(uint8_t defaultIc, Make make)
{
    // Both captures are copies, as the builder outlives this call in the static table. The steps
    // are fixed: shared options, rate, the model itself, then slot and blocks on the finished
    // card, so a block: option overwrites what the model put there.
    return [defaultIc, make](OptionReader& options) -> Built {
        const QantorConfig plain;
        std::optional<QantorConfig> config =
            QantorOptions(options, Bytes(plain.idm.begin(), plain.idm.end()), defaultIc);
        if (!config)
            return Fail(options.Error());
        std::string error;
        const std::optional<uint8_t> rate = QantorRate(options, &error);
        if (!rate)
            return Fail(error);
        config->rate = *rate;
        // A null card means that `make` found a wrong option of its own, as the qantor-ndef row
        // does. It has to leave the reason in the reader, because that is where the next lines
        // fetch it.
        std::shared_ptr<QantorCard> card = make(options, *config);
        if (!card)
            return Fail(options.Error());
        return FinishQantor(options, std::move(card));
    };
}

Built BuildQantorNfcDep(OptionReader& options)
{
    // Reads idm= directly instead of through QantorOptions, since this kind has another default
    // IDm and its row takes neither ic= nor offers424=.
    const std::optional<Bytes> idm = options.HexBytes("idm", 8, kDefaultPeerIdm);
    const std::optional<NfcDepConfig> dep = NfcDepOptions(options);
    if (!idm || !dep)
        return Fail(options.Error());
    std::string error;
    const std::optional<uint8_t> rate = QantorRate(options, &error);
    if (!rate)
        return Fail(error);
    Idm peer{};
    std::copy(idm->begin(), idm->end(), peer.begin());
    // Reused for slot= alone: the row lists no block option, so CheckOptions has already refused
    // one and the block loop finds nothing.
    return FinishQantor(options, std::make_shared<QantorNfcDepTarget>(peer, *dep, *rate));
}

// pupi=, app=, afi=, slot=, random-pupi=, sfgi=, fwi=, cid=: what a Type B card says of itself in its ATQB.
std::optional<TypeBConfig> TypeBOptions(OptionReader& options, std::optional<unsigned>* slot)
{
    // Defaults for PUPI and FWI come from here, so the values named in the help text of the type-b
    // rows have to agree with TypeBConfig.
    TypeBConfig config;
    const std::optional<Bytes> pupi = options.HexBytes("pupi", 4, Bytes(config.pupi.begin(), config.pupi.end()));
    const std::optional<Bytes> app = options.HexBytes("app", 4, Bytes(4, 0x00));
    const std::optional<Bytes> afi = options.HexBytes("afi", 1, Bytes{0x00});
    const std::optional<uint64_t> slotNumber = options.Number("slot", 16, 0, "a time slot from 1 to 16");
    const std::optional<bool> random = options.YesNo("random-pupi", false);
    const std::optional<uint64_t> sfgi = options.Number("sfgi", 15, 0, "an SFGI from 0 to 15");
    const std::optional<uint64_t> fwi = options.Number("fwi", 15, config.fwi, "an FWI from 0 to 15");
    const std::optional<bool> cid = options.YesNo("cid", false);
    if (!pupi || !app || !afi || !slotNumber || !random || !sfgi || !fwi || !cid)
        return std::nullopt;
    std::copy(pupi->begin(), pupi->end(), config.pupi.begin());
    std::copy(app->begin(), app->end(), config.applicationData.begin());
    config.afi = (*afi)[0];
    config.newPupiOnWakeUp = *random;
    // Set only when given, so that sfgi=0 stays different from no sfgi= at all: per its help, the
    // option also selects the extended ATQB.
    if (options.Text("sfgi"))
        config.sfgi = static_cast<uint8_t>(*sfgi);
    config.fwi = static_cast<uint8_t>(*fwi);
    config.cid = *cid;
    // Left untouched without the option. The caller's empty optional then goes to SetSlot, which
    // stands for the drawn slot the help mentions.
    if (options.Text("slot"))
        *slot = static_cast<unsigned>(*slotNumber);
    return config;
}

Built BuildTypeB(OptionReader& options)
{
    std::optional<unsigned> slot;
    std::optional<TypeBConfig> config = TypeBOptions(options, &slot);
    if (!config)
        return Fail(options.Error());
    config->protocolType = 0x00;
    auto card = std::make_shared<TypeBCard>(*config);
    card->SetSlot(slot);
    return {card, {}};
}

Built BuildTypeBFiles(OptionReader& options)
{
    std::optional<unsigned> slot;
    std::optional<TypeBConfig> config = TypeBOptions(options, &slot);
    if (!config)
        return Fail(options.Error());
    std::string error;
    const std::optional<FileSystemCard> files = FileSystemOptions(options, &error);
    if (!files)
        return Fail(error);
    // This is what sets the card apart from plain type-b: the same ATQB options, with an ISO-DEP
    // side over the file system attached. It must be in the configuration before the card is made
    // from it.
    config->picc = std::make_shared<IsoDepPicc>(files->application, files->protocol);
    auto card = std::make_shared<TypeBCard>(*config);
    card->SetSlot(slot);
    return {card, {}};
}

// csn=, books=, secure=: a Picopass card of one 2K book, or two 16K books.
Built BuildPicopass(OptionReader& options)
{
    PicopassConfig config;
    const std::optional<Bytes> csn = options.HexBytes("csn", 8, Bytes(config.csn.begin(), config.csn.end()));
    const std::optional<uint64_t> books = options.Number("books", 2, 1, "1 or 2");
    const std::optional<bool> secure = options.YesNo("secure", false);
    // books=0 passes Number, which knows just a maximum, and leaves the reader's error empty; the
    // message is then supplied here. If csn= or secure= is wrong as well, their error is set and
    // wins.
    if (!csn || !books || !secure || *books == 0)
        return Fail(options.Error().empty() ? "books=0: 1 or 2" : options.Error());
    std::copy(csn->begin(), csn->end(), config.csn.begin());
    const uint8_t fuses = *secure ? 0x18 : 0x08;
    constexpr uint8_t kChip2K = 0x10;
    constexpr uint8_t kMemory16K = 0x80;
    constexpr uint8_t kMemoryBook1 = 0x20;
    // With 8 bytes to a block, 32 blocks are 256 bytes or 2 Kbit, and 256 blocks are 2048 bytes or
    // 16 Kbit. In the pair, the first book carries the extra book bit (80 | 20 = A0) and the
    // second does not (80).
    if (*books == 1)
        config.books = {PicopassBook::WithBlocks(32, 0x00, kChip2K, fuses)};
    else
        config.books = {PicopassBook::WithBlocks(256, kMemory16K | kMemoryBook1, 0x00, fuses),
                        PicopassBook::WithBlocks(256, kMemory16K, 0x00, fuses)};
    auto card = std::make_shared<PicopassCard>(config);
    for (const auto& [argument, value] : options.Keyed("block"))
    {
        const std::optional<uint64_t> block = ParseNumber(argument);
        const std::optional<Bytes> data = ParseHex(*value);
        // Blocks 0 to 4 are closed to this option. The upper limit is read from the book just
        // configured, so it moves with books=. This reads `config` after the card was made from
        // it, so it must not be moved into the card.
        if (!block || *block < 5 || *block >= config.books[0].pages[0].blocks.size())
            return Fail("block:" + std::string(argument) + ": an application block of book 0 (from 5 on)");
        if (!data || data->size() != 8)
            return Fail("block:" + std::string(argument) + " takes 8 hex bytes");
        PicopassBlock content{};
        std::copy(data->begin(), data->end(), content.begin());
        card->SetBlock(0, 0, *block, content);
    }
    return {card, {}};
}

// uid= (7 bytes) and memory:ADDR=HEX of a Type 1 tag.
// A Type 1 tag's data area and the control TLVs of a 512-byte tag: its lock bytes 122 to 127 and the reserved
// bytes 104 to 111.
constexpr size_t kType1DataStart = 12;
// The message skips the bytes from here up to kType1ReservedTo. With the start at byte 12, 104 -
// 12 = 92 bytes lie in front of the gap.
constexpr size_t kType1ReservedFrom = 104;
constexpr size_t kType1ReservedTo = 128;
// These ten bytes stand in front of the message and use up room in the same data area, so a
// 512-byte tag has 82 of its first 92 bytes left for the message TLV.
const Bytes kType1DynamicControls = {0x01, 0x03, 0xF2, 0x30, 0x33, 0x02, 0x03, 0xD0, 0x08, 0x03};

Builder Type1(Type1Kind kind)
{
    return [kind](OptionReader& options) -> Built {
        // Exactly 7 bytes, as the fallback has too. Type 1 tags do not go through BuildTypeA, so
        // neither its defaults nor random-uid= apply here.
        const std::optional<Bytes> uid = options.HexBytes("uid", 7, {0x01, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76});
        if (!uid)
            return Fail(options.Error());
        const std::optional<Bytes> ndef = options.Ndef("ndef", Bytes{});
        if (!ndef)
            return Fail(options.Error());
        auto tag = std::make_shared<Type1Tag>(kind, *uid);
        // Without ndef= the memory stays as the Type1Tag made it, with no capability container
        // written.
        if (!ndef->empty())
        {
            // A formatted tag: the capability container, and the message from byte 12 on (behind lock and memory
            // control TLVs on a 512-byte tag, whose data area goes on behind its reserved blocks).
            const bool segmented = kind != Type1Kind::Topaz96;
            Bytes area = segmented ? kType1DynamicControls : Bytes{};
            const Bytes tlv = sim::ndef::MessageTlv(*ndef);
            area.insert(area.end(), tlv.begin(), tlv.end());
            // 92 bytes in front of the gap. Topaz96 has just those, while the other kinds add what
            // lies behind byte 128: with 512 bytes of memory that is 92 + 512 - 128 = 476 bytes
            // for control TLVs and message together.
            const size_t staticRoom = kType1ReservedFrom - kType1DataStart;
            if (area.size() > (segmented ? staticRoom + tag->MemorySize() - kType1ReservedTo : staticRoom))
                return Fail("ndef: the tag's data area cannot hold it");
            // Four bytes at 8 to 11, right in front of the data area at 12.
            tag->SetMemory(8, Bytes{0xE1, 0x10, static_cast<uint8_t>(segmented ? 0x3F : 0x0E), 0x00});
            // Cuts the area at the gap. 200 bytes become 92 at bytes 12 to 103 and 108 at bytes
            // 128 to 235; an area of 92 or less needs no second write.
            const size_t first = std::min(area.size(), staticRoom);
            tag->SetMemory(kType1DataStart, Bytes(area.begin(), area.begin() + static_cast<ptrdiff_t>(first)));
            if (area.size() > first)
                tag->SetMemory(kType1ReservedTo, Bytes(area.begin() + static_cast<ptrdiff_t>(first), area.end()));
        }
        // Runs after the message is written, so a memory: option can overwrite parts of it or of
        // the capability container, which allows a deliberately odd tag.
        for (const auto& [argument, value] : options.Keyed("memory"))
        {
            // The address is hex without a prefix, unlike the block and page numbers of the other
            // kinds: `memory:10=` starts at byte 16.
            const std::optional<uint64_t> address = ParseNumber("0x" + std::string(argument));
            const std::optional<Bytes> data = ParseHex(*value);
            // The data may end exactly at the end of the memory: with 120 bytes, address 76 (118)
            // takes two bytes but not three.
            if (!address || argument.empty() || !data || *address + data->size() > tag->MemorySize())
                return Fail("memory:" + std::string(argument) + ": hex bytes from a hex address within the tag's " +
                            std::to_string(tag->MemorySize()) + " bytes");
            tag->SetMemory(*address, *data);
        }
        return {tag, {}};
    };
}

Built BuildVoskPeer(OptionReader& options)
{
    const std::optional<Bytes> idm = options.HexBytes("idm", 8, kDefaultVoskIdm);
    const std::optional<Bytes> link = options.HexBytes("link", 2, kDefaultVoskLink);
    const std::optional<Bytes> data = options.HexBytes("data", std::nullopt, {});
    if (!idm || !link || !data)
        return Fail(options.Error());
    std::string error;
    const std::optional<uint8_t> rate = QantorRate(options, &error);
    if (!rate)
        return Fail(error);
    VoskPeerConfig config;
    std::copy(idm->begin(), idm->end(), config.idm.begin());
    // High byte first: the default `5A 3C` becomes 0x5A3C.
    config.linkValue = static_cast<uint16_t>((*link)[0] << 8 | (*link)[1]);
    config.rate = *rate;
    auto peer = std::make_shared<VoskPeer>(config);
    // Called without data= too, then with an empty Bytes.
    peer->QueueData(*data);
    return FinishQantor(options, std::move(peer));
}

const std::vector<Kind>& Kinds()
{
    // These lists are shared by several rows. The rows copy them, so the locals need not outlive
    // the call that fills the static table.
    const std::vector<OptionHelp> classic = {kUid, kRandomUid, kBlock, kDelay};
    const std::vector<OptionHelp> typeB = {{"pupi=HEX", "PUPI, 4 bytes"},
                                           {"app=HEX", "application data of the ATQB, 4 bytes"},
                                           {"afi=HEX", "application family and sub-family, 1 byte"},
                                           {"slot=N", "answers requests of several slots in slot N (else a drawn one)"},
                                           {"random-pupi=yes|no", "a new PUPI at every WUPB"},
                                           {"sfgi=N", "the extended ATQB with this SFGI"},
                                           {"fwi=N", "frame waiting index (default 7)"},
                                           {"cid=yes|no", "takes a CID"},
                                           kDelay};
    // The same options as plain type-b plus those of the file system. The insertion point is one
    // before the end, which keeps kDelay last in the help.
    std::vector<OptionHelp> typeBFiles = typeB;
    typeBFiles.insert(typeBFiles.end() - 1, {{"dir:FID=NAME", "a DF under the MF, as iso-dep-files"},
                                             {"file:[DF:]FID=HEX", "a transparent EF, as iso-dep-files"},
                                             {"pattern:[DF:]FID=LENGTH", "an EF of pattern bytes, as iso-dep-files"},
                                             kWtx,
                                             kWtxMultiplier,
                                             kAppDelay});
    const std::vector<OptionHelp> type1 = {
        {"uid=HEX", "UID, 7 bytes"}, kNdef, {"memory:ADDR=HEX", "bytes of memory from hex address ADDR on"}, kDelay};
    const std::vector<OptionHelp> emulated = {kUid, kRandomUid, kBlock, kAts, kApdu, kAppDelay, kDelay};
    const std::vector<OptionHelp> qantor = {kQantorIdm,  kQantorIc,    kQantorRate, kQantorOffers424,
                                            kQantorSlot, kQantorBlock, kDelay};
    // Built once, on the first call, and constant from then on. MakeCard relies on that when it
    // holds a pointer to a row.
    static const std::vector<Kind> kinds = {
        {"classic-mini", "Mifare Mini (SAK 09)", classic, Classic(ClassicKind::Mini, false)},
        {"classic-1k", "Mifare Classic 1K (SAK 08)", classic, Classic(ClassicKind::Classic1K, false)},
        {"classic-4k", "Mifare Classic 4K (SAK 18)", classic, Classic(ClassicKind::Classic4K, false)},
        {"plus-2k-l1", "Mifare Plus 2K, security level 1 (SAK 08)", classic, Classic(ClassicKind::Plus2KLevel1, false)},
        {"plus-4k-l1", "Mifare Plus 4K, security level 1 (SAK 18)", classic, Classic(ClassicKind::Plus4KLevel1, false)},
        {"plus-2k-l2", "Mifare Plus 2K, security level 2 (SAK 10)", classic, Classic(ClassicKind::Plus2KLevel2, false)},
        {"plus-4k-l2", "Mifare Plus 4K, security level 2 (SAK 11)", classic, Classic(ClassicKind::Plus4KLevel2, false)},
        {"emulated-1k", "Mifare 1K emulated beside ISO-DEP (SAK 28)", emulated, Classic(ClassicKind::Emulated1K, true)},
        {"emulated-4k", "Mifare 4K emulated beside ISO-DEP (SAK 38)", emulated, Classic(ClassicKind::Emulated4K, true)},
        {"ultralight",
         "Ultralight, 16 pages (SAK 00, 7-byte UID)",
         {kUid, kPage, kDelay},
         Ultralight(UltralightKind::Ultralight)},
        {"ultralight-c",
         "Ultralight C, 48 pages (SAK 00, 7-byte UID)",
         {kUid, kPage, kDelay},
         Ultralight(UltralightKind::UltralightC)},
        {"type2-tag",
         "NFC Forum Type 2 tag on an Ultralight (48 bytes of NDEF data area)",
         {kUid, kNdef, kReadOnly, kDelay},
         Type2(UltralightKind::Ultralight)},
        {"type2-tag-c",
         "NFC Forum Type 2 tag on an Ultralight C (144 bytes of NDEF data area)",
         {kUid, kNdef, kReadOnly, kDelay},
         Type2(UltralightKind::UltralightC)},
        {"type4-tag",
         "NFC Forum Type 4 tag: an ISO-DEP card (SAK 20) with the NDEF application, its CC file and NDEF file E104",
         {kUid,
          kNdef,
          kReadOnly,
          {"version=1|2", "the mapping version of the application (default 2)"},
          {"size=N", "the NDEF file's size, its length field included (default 1024)"},
          kDelay},
         BuildType4},
        {"iso-dep", "ISO-DEP card (SAK 20)", {kUid, kRandomUid, kAts, kApdu, kAppDelay, kDelay}, BuildIsoDep},
        {"iso-nfc-dep",
         "ISO-DEP card with an NFC-DEP side (SAK 60)",
         Join({{kUid, kRandomUid, kAts, kApdu, kAppDelay}, kNfcDepPeer, {kDelay}}),
         BuildIsoNfcDep},
        {"snep-peer",
         "NFC-DEP peer device (SAK 40) with LLCP and an SNEP client and server of its own: `push` has it PUT a "
         "message, `expect ndef` checks what it was PUT",
         {kUid,
          {"miu=N", "its SNEP server's MIU, which the reader cuts its PUTs to, 128 to 2175 (default 128)"},
          {"rw=N", "its SNEP server's receive window, 1 to 15 (default 1)"},
          {"answers=HEX", "its server's next answers in place of what SNEP says, 00 for none at all"},
          kDelay},
         BuildSnepPeer},
        {"nfc-dep",
         "NFC-DEP peer device at 106 kbit/s (SAK 40) with its own block protocol",
         Join({{kUid, kRandomUid}, kNfcDepPeer, {kDelay}}),
         BuildNfcDep},
        {"llcp-peer",
         "NFC-DEP peer device (SAK 40) with its own LLCP stack: an echo service \"urn:nfc:sn:echo\" at SAP 16 (MIU 248, "
         "RW 4), a sink \"urn:nfc:sn:sink\" at 17, a datagram echo \"urn:nfc:sn:dgram\" at 18",
         {kUid, kDelay},
         BuildLlcpPeer},
        {"iso-dep-files",
         "ISO-DEP card (SAK 20) with the block protocol and a file system; without dir/file options: DF 1000 named "
         "F0 01 02 03 04 05 holding EF 1001 of 600 pattern bytes",
         {kUid,
          kRandomUid,
          kAts,
          {"dir:FID=NAME", "a DF under the MF, FID in hex, NAME (its AID) in hex"},
          {"file:[DF:]FID=HEX", "a transparent EF in the MF or in a DF, identifiers in hex"},
          {"pattern:[DF:]FID=LENGTH", std::string("an EF of LENGTH bytes, ") + kPatternContent},
          kWtx,
          kWtxMultiplier,
          kAppDelay,
          kDelay},
         BuildIsoDepFiles},
        {"qantor",
         "Qantor card: one system 8A5C with services 1009 (16 blocks, read/write), 100B (4, read-only), 1208 (keyed)",
         qantor,
         Qantor(QantorConfig{}.pmm[1],
                [](OptionReader&, const QantorConfig& config) { return std::make_shared<QantorCard>(config); })},
        {"qantor-tarn",
         "Qantor Tarn card: IC type 08 and an APDU application (DF A0 00 00 03 17 01 00 01 00 01 holding EF 1001 of "
         "64 pattern bytes) behind the wrapper command",
         qantor,
         Qantor(kQantorTarnIcType,
                [](OptionReader&, const QantorConfig& config) { return MakeQantorTarnCard(config.pmm[1], config); })},
        {"qantor-senn", "Qantor Senn card: system 88B4 with service 000B (4 blocks, read-only)", qantor,
         Qantor(QantorConfig{}.pmm[1],
                [](OptionReader&, const QantorConfig& config) { return MakeQantorSennCard(config); })},
        {"qantor-ndef",
         "NFC Forum Type 3 tag: system 12FC, service 000B with the attribute block and the NDEF message (8 blocks)",
         {kQantorIdm,
          kQantorIc,
          kQantorRate,
          kQantorSlot,
          {kNdef.name, "the NDEF message, as for the other tags (default a text record)"},
          {"writable=yes|no", "the attribute block's write flag"},
          kDelay},
         Qantor(QantorConfig{}.pmm[1],
                [](OptionReader& options, const QantorConfig& config) -> std::shared_ptr<QantorCard> {
                    // Unlike the other tags, which start empty, this one falls back to a message
                    // of its own.
                    const std::optional<Bytes> ndef = options.Ndef("ndef", kDefaultNdef);
                    const std::optional<bool> writable = options.YesNo("writable", false);
                    // The reader holds the error now. Returning null makes the Qantor builder pick
                    // it up from there.
                    if (!ndef || !writable)
                        return nullptr;
                    // The 8 is the block count the row's description gives.
                    return MakeQantorNdefTag(*ndef, *writable, 8, config);
                })},
        {"qantor-nfc-dep",
         "NFC-DEP peer device at 212 or 424 kbit/s, polled as a Qantor card (IDm 01 FE ...)",
         Join({{kQantorIdm, kQantorRate, kQantorSlot}, kNfcDepPeer, {kDelay}}),
         BuildQantorNfcDep},
        {"type-b", "Type B card of its own protocol (no ISO-DEP): PUPI 5A 11 22 33, FWI 7, no CID", typeB, BuildTypeB},
        {"type-b-files", "Type B ISO-DEP card with the block protocol and a file system, as iso-dep-files", typeBFiles,
         BuildTypeBFiles},
        {"picopass",
         "Picopass card: CSN 10 20 30 40 50 60 70 80, one 2K book (or two 16K books)",
         {{"csn=HEX", "CSN, 8 bytes"},
          {"books=1|2", "one 2K book, or two 16K books"},
          {"secure=yes|no", "the secure variant"},
          {"block:N=HEX", "8 bytes of application block N of book 0"},
          kDelay},
         BuildPicopass},
        {"topaz-96", "Type 1 tag, Topaz 96 (HR0 11), UID 01 71 72 73 74 75 76", type1, Type1(Type1Kind::Topaz96)},
        {"topaz-512", "Type 1 tag, Topaz 512 (HR0 12)", type1, Type1(Type1Kind::Topaz512)},
        {"type1-hr0-02", "Type 1 tag with HR0 02 and the 512-byte map", type1, Type1(Type1Kind::Hr0x02)},
        {"vosk-peer",
         "VOSK peer device: answers the Qantor peer polling, then the peer link as the answering side",
         {kQantorIdm, kQantorRate, kQantorSlot, kVoskLink, kVoskData, kDelay},
         BuildVoskPeer},
    };
    return kinds;
}

const Kind* FindKind(std::string_view name)
{
    // The pointer returned stays valid for the rest of the program, since the table is static and
    // never changes.
    for (const Kind& kind : Kinds())
        if (name == kind.name)
            return &kind;
    return nullptr;
}

bool Takes(const std::vector<OptionHelp>& help, std::string_view key)
{
    return std::any_of(help.begin(), help.end(), [&](const OptionHelp& option) {
        std::string_view name = option.name;
        // `block:N=HEX` is cut to "block" and `uid=HEX` to "uid". A help name with neither sign
        // counts whole, as find_first_of then returns npos.
        name = name.substr(0, name.find_first_of(":="));
        return name == key;
    });
}

// Every option must be one the row takes, and only keyed options take a `:` part. `refusal` starts the answer to
// one it does not take ("a qantor card has no option ").
std::optional<std::string> CheckOptions(const std::string& refusal, const std::vector<OptionHelp>& help,
                                        const Options& options)
{
    // Stops at the first option that is refused. Values are not looked at here; the builders judge
    // those.
    for (const auto& [key, value] : options)
    {
        const auto [option, argument] = SplitKey(key);
        if (!Takes(help, option))
            return refusal + std::string(option) + " (see `marlok cards`)";
        // An option is keyed if a help name of the row starts with it and a colon: `page:N=HEX`
        // makes "page" keyed, `uid=HEX` leaves "uid" plain.
        const std::string keyedForm = std::string(option) + ":";
        const bool keyed = std::any_of(help.begin(), help.end(), [&](const OptionHelp& each) {
            return std::string_view(each.name).starts_with(keyedForm);
        });
        // `uid:3=...` is refused here, because builders look up the exact key "uid" and would
        // silently ignore it. The reverse, `page=...` without a number, passes with an empty
        // argument and is left to the builder.
        if (!argument.empty() && !keyed)
            return "option " + std::string(option) + " takes no `:` part";
    }
    return std::nullopt;
}

Built Build(const Kind& kind, const Options& options)
{
    // Comes before the builder runs, which reads the options it knows and would not notice a
    // misspelt one.
    if (const std::optional<std::string> error =
            CheckOptions("a " + std::string(kind.name) + " card has no option ", kind.options, options))
        return Fail(*error);
    OptionReader reader(options);
    Built built;
    // Builders pass some values on without a check of their own, the UID's length for one.
    // Whatever std::exception a card class throws over them becomes an error text here instead of
    // ending the command.
    try
    {
        built = kind.build(reader);
    }
    catch (const std::exception& e)
    {
        return Fail(std::string("the card refuses its options: ") + e.what());
    }
    if (!built.card)
        return built;
    // Read for every kind in this one place, which is why the builders leave it alone. It comes
    // last because it needs the finished card.
    const std::optional<int64_t> delay = reader.Duration("delay");
    if (!delay)
        return Fail(reader.Error());
    built.card->SetAnswerDelay(*delay);
    return built;
}

// ---- Readers ----

// A reader's configuration, or why it could not be made.
struct BuiltReader
{
    // Empty on failure, with the reason in `error`; MakeReaderConfig hands both on as they are.
    std::optional<ReaderConfig> config;
    std::string error;
};

struct ReaderKind
{
    const char* name;
    const char* description;
    std::vector<OptionHelp> options;
    // A plain function pointer is enough, as no reader builder carries a variant the way the card
    // builders do.
    BuiltReader (*build)(OptionReader& options);
};

BuiltReader BuildUsbReader(OptionReader& options)
{
    sim::UsbReaderConfig config;
    const std::optional<uint64_t> unit = options.Number("unit", 9, config.unitNumber, "a number from 0 to 9");
    if (!unit)
        return {std::nullopt, options.Error()};
    config.unitNumber = static_cast<uint32_t>(*unit);
    // Each char becomes one UTF-16 unit of its own; no UTF-8 is decoded.
    if (const auto serial = options.Text("serial"))
        config.serialNumber = std::u16string(serial->begin(), serial->end());
    // Without a module the function ends here, so sam-version= and sam-id= are then neither read
    // nor checked.
    const std::optional<std::string> sam = options.Text("sam");
    if (!sam || *sam == "none")
        return {config, {}};
    if (*sam != "ready" && *sam != "blank")
        return {std::nullopt, "sam=" + *sam + ": none, ready or blank"};
    sim::SamConfig module;
    const std::optional<uint64_t> version =
        options.Number("sam-version", 0xFFFF, module.version, "a number up to 65535");
    const std::optional<Bytes> identifier =
        options.HexBytes("sam-id", sim::kSamIdentifierSize, Bytes(sim::kSamIdentifierSize, 0));
    // Must come before the copy below, which relies on HexBytes having accepted exactly
    // kSamIdentifierSize bytes.
    if (!version || !identifier)
        return {std::nullopt, options.Error()};
    module.version = static_cast<uint16_t>(*version);
    std::copy(identifier->begin(), identifier->end(), module.identifier.begin());
    // For sam=ready the answer to reset stays the one SamConfig starts with; this is the one thing
    // that sets a blank module apart.
    if (*sam == "blank")
        module.answerToReset = sim::BlankSamAnswerToReset();
    config.sam = std::make_shared<sim::SecureModule>(module);
    return {config, {}};
}

// "0A:1B:2C:3D:4E:5F", or the twelve digits without colons.
std::optional<uint64_t> ParseAddress(std::string_view text)
{
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Colons are skipped at positions 2, 5, 8, 11 and 14 only, counted from 0. One anywhere
        // else is kept as if it were a digit, so that the checks below see it.
        if (text[i] == ':' && i % 3 == 2)
            continue;
        digits += text[i];
    }
    const bool colons = text.find(':') != std::string_view::npos;
    // Requires the colons to be complete or absent. `0A:1B2C3D4E5F` does leave twelve digits, but
    // the text is 13 characters long and not 17.
    if (digits.size() != 12 || (colons && text.size() != 17))
        return std::nullopt;
    const std::optional<Bytes> bytes = ParseHex(digits);
    if (!bytes)
        return std::nullopt;
    // The first byte written ends up highest: 0A:1B:2C:3D:4E:5F becomes 0x0A1B2C3D4E5F.
    uint64_t address = 0;
    for (uint8_t byte : *bytes)
        address = address << 8 | byte;
    return address;
}

BuiltReader BuildBleReader(OptionReader& options)
{
    sim::BleReaderConfig config;
    if (const auto text = options.Text("address"))
    {
        const std::optional<uint64_t> address = ParseAddress(*text);
        if (!address)
            return {std::nullopt, "address=" + *text + ": six hex bytes, such as 0A:1B:2C:3D:4E:5F"};
        config.address = *address;
        // Each reader its own container, as each device has.
        config.containerId.Data1 = static_cast<uint32_t>(*address);
        // Data1 above holds the low 32 bits and this the upper 16, for the default address
        // 0x2C3D4E5F and 0x0A1B. Together they cover all 48 bits, so two different addresses
        // always give two different containers.
        config.containerId.Data2 = static_cast<uint16_t>(*address >> 32);
    }
    // The link counts as up unless the user says no, so a reader without options is ready once it
    // is paired.
    const std::optional<bool> connected = options.YesNo("connected", true);
    if (!connected)
        return {std::nullopt, options.Error()};
    config.connected = *connected;
    if (const auto name = options.Text("name"))
        config.name = std::u16string(name->begin(), name->end());
    return {config, {}};
}

const std::vector<ReaderKind>& ReaderKinds()
{
    static const std::vector<ReaderKind> kinds = {
        {"usb",
         "the USB reader: its lower USB driver in front of the reader chip, the driver loaded above it (the "
         "default of `plug`)",
         {{"unit=N", "unit number, 0 to 9 (default 0)"},
          {"serial=TEXT", "serial number, up to 8 characters"},
          {"sam=none|ready|blank", "a SAM in the chip's slot: none (default), one that answers, or a blank one that "
                                   "must not be used"},
          {"sam-version=N", "the SAM's version (default 256)"},
          {"sam-id=HEX", "the SAM's 6-byte identifier, which sets what it handles (default all zero: presence checks "
                         "and keys; FFFFFFFFFFFF: every kind of card)"}},
         BuildUsbReader},
        {"ble",
         "a Bluetooth LE reader paired with the machine's radio: its GATT service in front of the same reader chip",
         {{"address=XX:XX:XX:XX:XX:XX", "Bluetooth address (default 0A:1B:2C:3D:4E:5F)"},
          {"connected=yes|no", "its link up once it is paired (default yes)"},
          {"name=TEXT", "the device name the stack lists"}},
         BuildBleReader},
    };
    return kinds;
}

template <typename Row> std::vector<CatalogueEntry> Entries(const std::vector<Row>& rows)
{
    // Works on any row type with name, description and options, which lets cards and readers share
    // it. The builders are left out, so nothing of them shows outside.
    std::vector<CatalogueEntry> list;
    for (const Row& row : rows)
        list.push_back({row.name, row.description, row.options});
    return list;
}

void Describe(std::string& text, const std::vector<CatalogueEntry>& entries)
{
    for (const CatalogueEntry& entry : entries)
    {
        // Pads the kind to 16 columns, so "ble" gets 13 spaces. A name of 16 or more gets a single
        // space, which also keeps the subtraction from wrapping below zero. The option names below
        // are treated alike with 26 columns.
        text += "  " + entry.kind + std::string(entry.kind.size() < 16 ? 16 - entry.kind.size() : 1, ' ') +
                entry.description + "\n";
        for (const OptionHelp& option : entry.options)
            text += "      " + option.name + std::string(option.name.size() < 26 ? 26 - option.name.size() : 1, ' ') +
                    option.help + "\n";
    }
}

} // namespace

const std::vector<CatalogueEntry>& Catalogue()
{
    // Copied from the table on the first call, so the reference returned stays valid.
    static const std::vector<CatalogueEntry> entries = Entries(Kinds());
    return entries;
}

const std::vector<CatalogueEntry>& ReaderCatalogue()
{
    static const std::vector<CatalogueEntry> entries = Entries(ReaderKinds());
    return entries;
}

std::string DescribeCatalogue()
{
    std::string text = "Readers (plug [KIND] [NAME] [OPTION=VALUE ...]; a ble reader is named):\n";
    Describe(text, ReaderCatalogue());
    text += "Cards (place NAME KIND [OPTION=VALUE ...] [at=DURATION]):\n";
    Describe(text, Catalogue());
    return text;
}

std::shared_ptr<sim::rf::Card> MakeCard(std::string_view kind, const Options& options, std::string* error)
{
    // Everything starts from the row; `error` must not be null, as it is written on every path.
    const Kind* found = FindKind(kind);
    if (found == nullptr)
    {
        *error = "no card kind " + std::string(kind) + " (see `marlok cards`)";
        return nullptr;
    }
    // On success the error text is empty, so this also clears whatever the caller's string held
    // before.
    Built built = Build(*found, options);
    *error = built.error;
    return built.card;
}

Bytes CardIdentity(const sim::rf::Card& card)
{
    // Covers every kind built through BuildTypeA, the NFC-DEP peers at 106 kbit/s and the tags on
    // an ISO-DEP card included.
    if (const auto* typeA = dynamic_cast<const TypeACard*>(&card))
        return typeA->Uid();
    // The NFC-DEP peer polled as a Qantor card and the VOSK peer are QantorCards as well, so their
    // IDm is given here.
    if (const auto* qantor = dynamic_cast<const QantorCard*>(&card))
    {
        const Idm idm = qantor->SystemIdm();
        return Bytes(idm.begin(), idm.end());
    }
    if (const auto* typeB = dynamic_cast<const TypeBCard*>(&card))
    {
        const Pupi pupi = typeB->CurrentPupi();
        return Bytes(pupi.begin(), pupi.end());
    }
    if (const auto* picopass = dynamic_cast<const PicopassCard*>(&card))
    {
        const Csn csn = picopass->CardSerial();
        return Bytes(csn.begin(), csn.end());
    }
    if (const auto* tag = dynamic_cast<const Type1Tag*>(&card))
    {
        // A Type 1 tag keeps its UID in the first 7 bytes of its memory, so a memory: option that
        // writes there changes the identity given here.
        const Bytes memory = tag->Memory();
        return Bytes(memory.begin(), memory.begin() + 7);
    }
    // Empty for a card type none of the casts knows. A new card class that derives from none of
    // them needs a branch of its own above.
    return {};
}

std::optional<ReaderConfig> MakeReaderConfig(std::string_view kind, const Options& options, std::string* error)
{
    // Comparing with a later ReaderKinds().end() works because each call returns the same static
    // table.
    const auto found = std::find_if(ReaderKinds().begin(), ReaderKinds().end(),
                                    [&](const ReaderKind& row) { return kind == row.name; });
    if (found == ReaderKinds().end())
    {
        *error = "no reader kind " + std::string(kind) + " (see `marlok cards`)";
        return std::nullopt;
    }
    // The same check as for cards with another opening for the message, so a misspelt option is
    // refused before the builder runs.
    if (const std::optional<std::string> refused =
            CheckOptions("a " + std::string(kind) + " reader takes no option ", found->options, options))
    {
        *error = *refused;
        return std::nullopt;
    }
    OptionReader reader(options);
    // No exception is caught here, so one thrown by a builder reaches the caller. In Build the
    // same would become an error text.
    BuiltReader built = found->build(reader);
    *error = built.error;
    return built.config;
}

std::optional<Bytes> TagNdefMessage(const std::shared_ptr<sim::rf::Card>& card)
{
    // nullopt means that the card holds no message at all, while empty Bytes can come from one
    // that has a place for it but nothing there yet.
    if (const auto* type1 = dynamic_cast<const Type1Tag*>(card.get()))
        return type1->Ndef();
    if (const auto* type2 = dynamic_cast<const Type2Tag*>(card.get()))
        return type2->Ndef();
    if (const auto* qantor = dynamic_cast<const QantorCard*>(card.get()))
    {
        // Not every QantorCard is a tag. One without the NDEF service answers with out_of_range,
        // which counts as "no tag"; any other exception goes on to the caller.
        try
        {
            return QantorNdefMessage(*qantor);
        }
        catch (const std::out_of_range&)
        {
            return std::nullopt; // no Type 3 tag: no NDEF service
        }
    }
    // Type 4 tags can't be told by a cast, so the placed ones are searched for the same card. An
    // entry whose card is gone locks to null, so a new card at the same address is not mistaken
    // for the old one.
    for (const auto& [placed, tag] : Type4Tags())
        if (placed.lock() == card)
            return tag.Ndef();
    if (const std::shared_ptr<SnepPeer> peer = SnepPeerOf(card))
    {
        // For a peer the message is the last one it was PUT. Before the first PUT the result is
        // empty Bytes and not nullopt, so callers can tell a silent peer from a card that is none.
        const std::vector<Bytes> messages = peer->Messages();
        return messages.empty() ? Bytes{} : messages.back();
    }
    return std::nullopt;
}

std::shared_ptr<SnepPeer> MakeSnepPeer(const std::shared_ptr<LlcpPeer>& llcp, uint16_t serverMiu, uint8_t serverRw,
                                       const Bytes& answers)
{
    // Shares the stack with the caller, who still has to attach it to an NFC-DEP peer as
    // BuildSnepPeer does.
    auto snep = std::make_shared<SnepPeer>(llcp, SnepPeerConfig{.serverMiu = serverMiu, .serverRw = serverRw});
    std::vector<std::optional<uint8_t>> script;
    // One byte is one answer, in order. `answers=00C1` makes a script of two: silence for the
    // first request, then the code C1. An empty list leaves the script empty.
    for (uint8_t answer : answers)
        script.push_back(answer == 0 ? std::nullopt : std::optional<uint8_t>(answer));
    snep->ScriptAnswers(std::move(script));
    return snep;
}

std::shared_ptr<SnepPeer> SnepPeerOf(const std::shared_ptr<Card>& card)
{
    // Finds the peer by its card pointer, so it works for cards that BuildSnepPeer made and
    // returns null for other cards.
    for (const PlacedSnepPeer& placed : SnepPeers())
        if (placed.card.lock() == card)
            return placed.snep;
    return nullptr;
}

} // namespace marlok

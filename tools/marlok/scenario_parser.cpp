/*
 * Turns scenario text into actions that are ready to run, or into error lines saying why a row was
 * refused. ParseScript cuts the text into rows; ParseLine splits a row into a verb, positional
 * words and KEY=VALUE options and hands the result to CheckAction. A check returns nothing when
 * content and a bare reason otherwise, and ParseLine puts the line number and the row in front of
 * it. Readers, cards, message contents and LLCP commands are checked by building them and keeping
 * only the error. Nothing is shared between calls except constant tables.
 */
#include "scenario_parser.h"

#include "names.h"

#include "sim/ndef/ndef_records.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace marlok
{
namespace
{

// One day in units of 100 ns, the unit ParseDuration returns: 24 * 3600 * 10,000,000 =
// 864,000,000,000. ParseDuration divides this by a unit's scale before it multiplies, so the
// product cannot overflow.
constexpr int64_t kMaxDuration = 24LL * 3600 * 10'000'000;

// Cuts at runs of whitespace, so no empty word comes out and the number of spaces between words is
// lost. There is no quoting: a text of several words arrives as several words and is put together
// again by Join.
std::vector<std::string> SplitWords(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : text)
    {
        // The cast matters: isspace is undefined for a negative char, which a byte above 0x7F can
        // be where char is signed.
        if (std::isspace(static_cast<unsigned char>(c)))
        {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        }
        else
            word += c;
    }
    // The last word has no space behind it to push it in the loop.
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

// Puts the words from index `from` on together with one space between them, whatever spacing the
// row had. A `from` at or past the end gives an empty string.
std::string Join(const std::vector<std::string>& words, size_t from)
{
    std::string text;
    for (size_t i = from; i < words.size(); ++i)
        text += (i > from ? " " : "") + words[i];
    return text;
}

// The rule for names of handles, cards, readers, tasks and processes: 1 to 32 characters, a letter
// or underscore first, then letters, digits, `_` and `-`. `=` and `#` are not allowed, so a name
// cannot be mistaken for an option or cut off by a comment.
bool IsName(std::string_view word)
{
    // The empty test has to come first, because word[0] is read in the same condition.
    if (word.empty() || word.size() > 32 || !(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_'))
        return false;
    return std::all_of(word.begin(), word.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

struct VerbInfo
{
    const char* name;
    Verb verb;
};

// The spelling of each verb in a script. ParseLine compares whole words and case counts, so `Plug`
// is no verb. A new verb needs an entry here and a case in CheckAction, and one in TakesOption if
// it takes options.
constexpr VerbInfo kVerbs[] = {
    {"plug", Verb::Plug},
    {"remove", Verb::Remove},
    {"surprise-remove", Verb::SurpriseRemove},
    {"power", Verb::Power},
    {"place", Verb::Place},
    {"take", Verb::Take},
    {"fault", Verb::Fault},
    {"usb-fault", Verb::UsbFault},
    {"wait", Verb::Wait},
    {"open", Verb::Open},
    {"close", Verb::Close},
    {"control", Verb::Control},
    {"write", Verb::Write},
    {"send", Verb::Send},
    {"read", Verb::Read},
    {"async", Verb::Async},
    {"await", Verb::Await},
    {"expect", Verb::Expect},
    {"say", Verb::Say},
    {"publish", Verb::Publish},
    {"subscribe", Verb::Subscribe},
    {"payload", Verb::Payload},
    {"enable", Verb::Enable},
    {"disable", Verb::Disable},
    {"next", Verb::Next},
    {"transmitted", Verb::Transmitted},
    {"deliver", Verb::Deliver},
    {"push", Verb::Push},
    {"connect", Verb::Connect},
    {"transmit", Verb::Transmit},
    {"status", Verb::Status},
    {"reconnect", Verb::Reconnect},
    {"disconnect", Verb::Disconnect},
    {"drop-link", Verb::DropLink},
    {"restore-link", Verb::RestoreLink},
    {"disappear", Verb::Disappear},
    {"reappear", Verb::Reappear},
    {"radio", Verb::Radio},
    {"end", Verb::End},
    {"vosk", Verb::Vosk},
    {"llcp", Verb::Llcp},
    {"phone", Verb::Phone},
};

// These tables serve both the test (OneOf) and the wording of the refusal (Choices), so a word
// added to one is accepted and named in the message at once.
constexpr const char* kShareModes[] = {"shared", "exclusive", "direct"};
constexpr const char* kProtocols[] = {"t0", "t1", "any"};
constexpr const char* kDispositions[] = {"leave", "reset", "unpower", "eject"};
// SCardReconnect takes no eject.
constexpr const char* kReconnectDispositions[] = {"leave", "reset", "unpower"};
constexpr const char* kReaderStates[] = {"present", "empty", "gone"};
constexpr const char* kBleStates[] = {"connected", "present", "absent"};
constexpr const char* kCardFaults[] = {"silent", "wrong-answer", "broken-crc", "leave-mid-exchange", "keep-colliding"};
constexpr const char* kOpenKinds[] = {"control", "client", "noname", "proximity", "suffix"};

// Compares contents, not pointers: each element is turned into a string_view for the comparison. N
// is taken from the array itself, so no table carries a length to keep in step.
template <size_t N> bool OneOf(std::string_view word, const char* const (&choices)[N])
{
    return std::find(std::begin(choices), std::end(choices), word) != std::end(choices);
}

// Lists a table for a message, with commas and a final `or`: kShareModes gives "shared, exclusive
// or direct", and a table of two gives "nfc-a or nfc-f".
template <size_t N> std::string Choices(const char* const (&choices)[N])
{
    std::string text;
    for (size_t i = 0; i < N; ++i)
        text += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + choices[i];
    return text;
}

// Options a verb takes; a card placement takes its card's as well.
bool TakesOption(const Action& action, std::string_view key)
{
    // Only the key is judged here, by verb; CheckAction asks this for each option before it looks
    // at the words. Values, and limits that depend on the words (such as `within=` on some
    // expectations only), are left to the check of the verb. A verb that is not listed takes no
    // options.
    switch (action.verb)
    {
        case Verb::Plug:
        case Verb::Place: return true; // checked by the reader's or the card's builder
        case Verb::Take: return key == "at";
        case Verb::Fault: return key == "frames";
        case Verb::UsbFault: return key == "calls";
        case Verb::Open: return key == "share" || key == "in";
        case Verb::Control: return key == "out";
        case Verb::Expect: return key == "within";
        case Verb::Connect: return key == "share" || key == "protocol" || key == "in";
        case Verb::Reconnect: return key == "share" || key == "protocol";
        case Verb::Publish:
        case Verb::Subscribe: return key == "in";
        case Verb::Next: return key == "size" || key == "within";
        case Verb::Transmitted: return key == "within";
        case Verb::Vosk: return key == "pto" || key == "hst" || key == "app" || key == "data" || key == "timeout";
        case Verb::Llcp: return key == "out" || key == "pattern" || key == "id" || key == "refuse";
        case Verb::Phone:
            return key == "at" || key == "tech" || key == "pps" || key == "psl" || key == "fsdi" || key == "cid" ||
                   key == "did" || key == "gi" || key == "miu" || key == "rw" || key == "answers";
        default: return false;
    }
}

using Check = std::optional<std::string>;

// Counts positional words only, since ParseLine has already moved KEY=VALUE words into the
// options. Both bounds are inclusive. Callers run it before they index action.words, so its lower
// bound is what makes words[0] and words[1] valid afterwards.
Check Arity(const Action& action, size_t least, size_t most, const char* form)
{
    if (action.words.size() < least || action.words.size() > most)
        return std::string("takes the form `") + form + "`";
    return std::nullopt;
}

// Returns the refusal for a word that is not name-shaped. Whether the handle, card or reader
// exists is not known at this point, as a row is checked without looking at the rows before it.
Check Handle(const std::string& word)
{
    if (!IsName(word))
        return "`" + word + "` is not a name (a letter first, then letters, digits, - and _)";
    return std::nullopt;
}

// Checks the words from index `from` on as one run of hex bytes. `from` must not exceed the number
// of words, because it is used to form an iterator; the callers make sure of that with their count
// checks.
Check HexFrom(const Action& action, size_t from, bool allowEllipsis)
{
    // A copy, so that the trailing `..` can be dropped for the check while the action keeps it.
    std::vector<std::string> words(action.words.begin() + static_cast<long>(from), action.words.end());
    // The ellipsis counts only as a separate last word: `3B 8F ..` is accepted, `3B8F..` is not.
    if (allowEllipsis && !words.empty() && words.back() == "..")
        words.pop_back();
    // Tested after the ellipsis is gone, so a lone `..` is refused as well. ParseHex itself would
    // accept an empty text and return no bytes.
    if (words.empty())
        return std::string("needs bytes in hex");
    // Joining with spaces keeps the word borders visible to ParseHex, which refuses a byte split
    // over two words: `0 0` fails where `00` passes.
    if (!ParseHex(Join(words, 0)))
        return "`" + Join(words, 0) + "` is not hex bytes (two digits a byte)";
    return std::nullopt;
}

// An absent `in=` is fine; a given one follows the same rule as a handle, which lets `end PROCESS`
// name the same process.
Check ProcessOption(const Action& action)
{
    if (const auto process = action.Option("in"); process && !IsName(*process))
        return "in=" + *process + ": a process is named like a handle";
    return std::nullopt;
}

// Shared by connect and reconnect. Here `share=` is a word from kShareModes, unlike the `share=`
// of open, which is a number.
Check ShareAndProtocol(const Action& action)
{
    if (const auto share = action.Option("share"); share && !OneOf(*share, kShareModes))
        return "share=" + *share + ": a connection is " + Choices(kShareModes);
    if (const auto protocol = action.Option("protocol"); protocol && !OneOf(*protocol, kProtocols))
        return "protocol=" + *protocol + ": the protocols are " + Choices(kProtocols);
    return std::nullopt;
}

// Only a present option is judged, so the caller need not ask first. Applying a default for a
// missing one is left to whoever runs the action.
Check DurationOption(const Action& action, const char* key)
{
    if (const auto value = action.Option(key); value && !ParseDuration(*value))
        return std::string(key) + "=" + *value + ": not a duration (such as 250us, 10ms, 2s, 1min)";
    return std::nullopt;
}

// Accepts 0 to `most` inclusive, in decimal or with 0x. A missing option passes.
Check NumberOption(const Action& action, const char* key, uint64_t most)
{
    if (const auto value = action.Option(key))
    {
        const std::optional<uint64_t> number = ParseNumber(*value);
        if (!number || *number > most)
            return std::string(key) + "=" + *value + ": a number from 0 to " + std::to_string(most);
    }
    return std::nullopt;
}

constexpr const char* kVoskCalls[] = {"connect", "shutdown", "wait", "log-start", "log-stop", "log-read", "error"};
constexpr const char* kVoskShutdowns[] = {"all-sent", "peer-done", "both"};

// Checks in an order that later tests rely on: the word count first, then the name and the call,
// then the hex options, and last the third word, whose meaning depends on the call.
Check CheckVosk(const Action& action)
{
    constexpr const char* kForm = "vosk HANDLE connect [pto=MS] [hst=MS] [app=HEX] [data=HEX] | shutdown "
                                  "all-sent|peer-done|both | wait MASK [timeout=MS] | log-start [MASK] | log-stop | "
                                  "log-read | error";
    if (auto bad = Arity(action, 2, 3, kForm))
        return bad;
    if (auto bad = Handle(action.words[0]))
        return bad;
    const std::string& call = action.words[1];
    if (!OneOf(call, kVoskCalls))
        return "the link's calls are " + Choices(kVoskCalls);
    for (const char* key : {"app", "data"})
        if (const auto value = action.Option(key); value && !ParseHex(*value))
            return std::string(key) + "=" + *value + ": not hex bytes";
    // Dereferencing ParseHex is valid here because the loop above has already returned for an
    // `app=` that is not hex.
    if (const auto value = action.Option("app"); value && (ParseHex(*value)->empty() || ParseHex(*value)->size() > 32))
        return std::string("app= takes 1 to 32 bytes");
    for (const char* key : {"pto", "hst", "timeout"})
        if (auto bad = NumberOption(action, key, 0xFFFF))
            return bad;
    // The calls that may carry a third word. Of these, shutdown and wait must have it, while
    // log-start may go without; the two tests below enforce first the one rule and then the other.
    const bool takesWord = call == "shutdown" || call == "wait" || call == "log-start";
    if (action.words.size() == 3 && !takesWord)
        return std::string("takes the form `") + kForm + "`";
    if ((call == "shutdown" || call == "wait") && action.words.size() != 3)
        return std::string("takes the form `") + kForm + "`";
    if (call == "shutdown" && !OneOf(action.words[2], kVoskShutdowns))
        return "a shutdown ends the link when " + Choices(kVoskShutdowns);
    // The size test keeps a bare `log-start` from reading a word that is not there.
    if ((call == "wait" || call == "log-start") && action.words.size() == 3 && !ParseNumber(action.words[2]))
        return "`" + action.words[2] + "` is not a mask";
    return std::nullopt;
}
// Declared ahead because CheckExpect uses it for `expect ndef`, while the definition follows
// further down.
Check CheckContent(const Action& action, size_t from);

constexpr const char* kPhoneCalls[] = {"place", "send", "attention", "pause", "deselect", "release", "leave", "nack"};
constexpr const char* kPhoneProtocols[] = {"iso-dep", "nfc-dep", "llcp"};
constexpr const char* kPhoneTechnologies[] = {"nfc-a", "nfc-f"};
constexpr const char* kPhoneFacts[] = {"answer", "deselected", "released", "rtox", "ok"};

// `leave` and `place` are the steps with options, so `leave` is dealt with first and the test
// after it can refuse options on all steps but `place`. Each remaining step then has its own word
// count.
Check CheckPhone(const Action& action)
{
    constexpr const char* kForm = "phone P place iso-dep|nfc-dep|llcp [tech=nfc-a|nfc-f] [pps=RATE] [psl=RATE] "
                                  "[fsdi=N] [cid=N] [did=N] [gi=HEX] [miu=N] [rw=N] [answers=HEX] [at=DURATION] | "
                                  "send HEX | attention | pause DURATION | deselect | release | leave [at=DURATION] | "
                                  "nack";
    // Must precede the tests below, which read words[0] and words[1]; it also allows `send` to
    // look for hex from index 2 on.
    if (action.words.size() < 2)
        return std::string(kForm);
    if (auto bad = Handle(action.words[0]))
        return bad;
    const std::string& call = action.words[1];
    if (!OneOf(call, kPhoneCalls))
        return "the phone's steps are " + Choices(kPhoneCalls);
    if (call == "leave")
    {
        if (auto bad = Arity(action, 2, 2, "phone P leave [at=DURATION]"))
            return bad;
        return DurationOption(action, "at");
    }
    // TakesOption allows the phone options for the verb as a whole, so this is where `phone P send
    // 00 cid=1` is refused.
    if (call != "place" && action.options.size() != 0)
        return std::string("options go with `phone P place` and `phone P leave` only");
    if (call == "place")
    {
        if (auto bad = Arity(action, 3, 3, kForm))
            return bad;
        if (!OneOf(action.words[2], kPhoneProtocols))
            return "a phone speaks " + Choices(kPhoneProtocols);
        if (const auto tech = action.Option("tech"); tech && !OneOf(*tech, kPhoneTechnologies))
            return "a phone polls " + Choices(kPhoneTechnologies);
        // Only the form of these values is judged here, decimal or 0x; no upper limit is applied
        // to them.
        for (const char* key : {"pps", "psl", "fsdi", "cid", "did"})
            if (const auto value = action.Option(key); value && !ParseNumber(*value))
                return std::string(key) + "= takes a number";
        if (const auto gi = action.Option("gi"); gi && !ParseHex(*gi))
            return std::string("gi= takes hex bytes");
        const bool llcp = action.words[2] == "llcp";
        // Asks for presence alone, so that an option in the wrong place is reported as such before
        // its value is looked at.
        for (const char* key : {"miu", "rw", "answers"})
            if (action.Option(key) && !llcp)
                return std::string(key) + "= goes with `phone P place llcp` only";
        // The short circuit protects the dereferences: the comparisons run only once ParseNumber
        // has given a value. Both limits are accepted, so miu=128 and miu=2175 pass and miu=127 is
        // refused.
        if (const auto miu = action.Option("miu"); miu && (!ParseNumber(*miu) || *ParseNumber(*miu) < 128 ||
                                                           *ParseNumber(*miu) > 2175))
            return std::string("miu= takes an MIU of 128 to 2175");
        // The same pattern as for miu=; zero is refused here, so a phone's window lets at least
        // one frame through.
        if (const auto rw = action.Option("rw"); rw && (!ParseNumber(*rw) || *ParseNumber(*rw) < 1 ||
                                                        *ParseNumber(*rw) > 15))
            return std::string("rw= takes a receive window of 1 to 15");
        if (const auto answers = action.Option("answers"); answers && !ParseHex(*answers))
            return std::string("answers= takes hex bytes");
        return DurationOption(action, "at");
    }
    if (call == "send")
        return HexFrom(action, 2, false);
    if (call == "pause")
    {
        if (auto bad = Arity(action, 3, 3, "phone P pause DURATION"))
            return bad;
        // The message is wrapped in Check so that both arms of the conditional come out as an
        // optional.
        return ParseDuration(action.words[2]) ? std::nullopt : Check("`" + action.words[2] + "` is no duration");
    }
    return Arity(action, 2, 2, kForm);
}

// Dispatches on the first word, the kind of expectation. Only the wording is checked; comparing it
// with what really happened is left to the run.
Check CheckExpect(const Action& action)
{
    if (action.words.empty())
        return std::string("says what to expect: ok, error, nothing, bytes, u32, answer, sw, atr, reader, current, "
                           "field, present, absent, ble, log or pool");
    const std::string& what = action.words[0];
    // TakesOption lets `within=` through for expect as a whole. This narrows it to the
    // expectations that may wait, and does so before the single kinds are checked, so those need
    // not look for a stray option.
    if (what != "current" && what != "field" && what != "reader" && what != "ble" && action.Option("within"))
        return "within= goes with `expect current`, `expect field`, `expect reader` and `expect ble` only";
    if (what == "ok")
        return Arity(action, 1, 1, "expect ok");
    if (what == "nothing")
        return Arity(action, 1, 1, "expect nothing");
    if (what == "error")
    {
        if (auto bad = Arity(action, 2, 2, "expect error ERROR_NAME|STATUS_NAME|NUMBER"))
            return bad;
        // Names and plain numbers both go through ParseWin32Error, so ERROR_*, SCARD_* and
        // STATUS_* names and a number up to 0xFFFFFFFF are all accepted.
        if (!ParseWin32Error(action.words[1]))
            return "`" + action.words[1] + "` is no error or status name the host knows";
        return std::nullopt;
    }
    if (what == "bytes")
        return HexFrom(action, 1, true);
    if (what == "u32")
    {
        if (auto bad = Arity(action, 2, 2, "expect u32 NUMBER"))
            return bad;
        // The value is tested before it is dereferenced; ParseNumber returns 64 bits, so the
        // 32-bit limit has to be applied here.
        if (const auto value = ParseNumber(action.words[1]); !value || *value > 0xFFFFFFFFu)
            return "`" + action.words[1] + "` is not a 32-bit number";
        return std::nullopt;
    }
    if (what == "answer")
    {
        // `error-frame` stands alone in place of the bytes. It is not hex, so it must be let
        // through before HexFrom would refuse it.
        if (action.words.size() == 2 && action.words[1] == "error-frame")
            return std::nullopt;
        return HexFrom(action, 1, true);
    }
    if (what == "current")
    {
        if (auto bad = Arity(action, 2, 2, "expect current CARD|none [within=DURATION]"))
            return bad;
        // `none` needs no case of its own, because it has the form of a name and passes the same
        // test as a card.
        if (auto bad = Handle(action.words[1]))
            return bad;
        return DurationOption(action, "within");
    }
    if (what == "phone")
    {
        // At least three words are required here, which also makes index 3 a valid start for the
        // hex of `answer`: without bytes, HexFrom sees an empty range and asks for them.
        if (action.words.size() < 3 || !OneOf(action.words[2], kPhoneFacts))
            return "expect phone P " + Choices(kPhoneFacts);
        if (action.words[2] == "answer")
            return HexFrom(action, 3, false);
        if (action.words[2] == "rtox")
            return Arity(action, 4, 4, "expect phone P rtox N");
        return Arity(action, 3, 3, "expect phone P deselected|released|ok");
    }
    if (what == "field")
    {
        if (auto bad = Arity(action, 2, 2, "expect field on|off [within=DURATION]"))
            return bad;
        if (action.words[1] != "on" && action.words[1] != "off")
            return std::string("the field is on or off");
        return DurationOption(action, "within");
    }
    if (what == "present" || what == "absent")
    {
        if (auto bad = Arity(action, 2, 2, "expect present|absent CARD"))
            return bad;
        return Handle(action.words[1]);
    }
    // The content form stands at index 2, behind `ndef` and the card. Three words pass this test,
    // but ContentOf also wants something behind the form, so `expect ndef C hex` is still refused.
    if (what == "ndef")
    {
        if (action.words.size() < 3)
            return std::string("takes the form `expect ndef CARD CONTENT`");
        if (auto bad = Handle(action.words[1]))
            return bad;
        return CheckContent(action, 2);
    }
    if (what == "sw")
    {
        if (auto bad = HexFrom(action, 1, false))
            return bad;
        // HexFrom has already passed, so ParseHex has a value here. Bytes are counted rather than
        // words: `90 00` and `9000` both give two.
        if (ParseHex(Join(action.words, 1))->size() != 2)
            return std::string("a status word is two bytes, such as `expect sw 90 00`");
        return std::nullopt;
    }
    if (what == "atr")
        return HexFrom(action, 1, true);
    if (what == "reader")
    {
        if (auto bad = Arity(action, 2, 2, "expect reader present|empty|gone [within=DURATION]"))
            return bad;
        if (!OneOf(action.words[1], kReaderStates))
            return "the smart-card service sees the reader " + Choices(kReaderStates);
        return DurationOption(action, "within");
    }
    if (what == "ble")
    {
        if (auto bad = Arity(action, 3, 3, "expect ble READER connected|present|absent [within=DURATION]"))
            return bad;
        if (auto bad = Handle(action.words[1]))
            return bad;
        if (!OneOf(action.words[2], kBleStates))
            return "the machine's Bluetooth stack lists a reader " + Choices(kBleStates);
        return DurationOption(action, "within");
    }
    if (what == "log")
    {
        // The text behind `log` is free, so its presence is all there is to check. ParseLine
        // leaves words with `=` in place for this form.
        if (action.words.size() < 2)
            return std::string("takes the form `expect log TEXT`");
        return std::nullopt;
    }
    if (what == "pool")
    {
        if (action.words.size() != 2 || action.words[1] != "clean")
            return std::string("takes the form `expect pool clean`");
        return std::nullopt;
    }
    return "nothing to expect called `" + what + "`";
}

// The form of the verbs that take one name and nothing else.
const char* OneNameForm(Verb verb)
{
    switch (verb)
    {
        case Verb::Close: return "close HANDLE";
        case Verb::Await: return "await TASK";
        case Verb::DropLink: return "drop-link READER";
        case Verb::RestoreLink: return "restore-link READER";
        default: return "disappear READER";
    }
}

// Builds the content and throws it away, keeping only the reason for a failure. As the check goes
// through ContentOf itself, a content accepted here follows the same rules as one built with that
// function.
Check CheckContent(const Action& action, size_t from)
{
    std::string error;
    if (!ContentOf(action, from, &error))
        return error;
    return std::nullopt;
}

// The last step of ParseLine, run when all words and options are known. Options are matched to the
// verb first; then each case counts its words before it reads them. The returned reason has no
// line number, as ParseLine adds it.
Check CheckAction(const Action& action)
{
    for (const auto& [key, value] : action.options)
        if (!TakesOption(action, key))
            return "takes no option " + key;
    switch (action.verb)
    {
        case Verb::Plug: {
            // Zero words are allowed, because a bare `plug` means the USB reader; PlugTargetOf
            // fills that in, so target.kind is valid without a test.
            if (auto bad = Arity(action, 0, 2, "plug [usb] [OPTION=VALUE ...] | plug ble READER [OPTION=VALUE ...]"))
                return bad;
            const PlugTarget target = PlugTargetOf(action);
            // The two kinds differ in whether a name is needed: `plug ble` and `plug usb R` are
            // both refused. Any other kind passes these tests and goes on to MakeReaderConfig.
            if (target.kind == "ble" && action.words.size() != 2)
                return std::string("a Bluetooth LE reader is plugged with its name: `plug ble READER ...`");
            if (target.kind == "usb" && action.words.size() == 2)
                return std::string("the USB reader goes by no name: `plug [usb] [OPTION=VALUE ...]`");
            if (target.kind == "ble")
                if (auto bad = Handle(target.name))
                    return bad;
            std::string error;
            // Built for its error alone; the configuration is dropped. This is why TakesOption can
            // accept any key for plug.
            if (!MakeReaderConfig(target.kind, action.options, &error))
                return error;
            return std::nullopt;
        }
        case Verb::Remove: return Arity(action, 0, 0, "remove");
        case Verb::SurpriseRemove: return Arity(action, 0, 0, "surprise-remove");
        case Verb::Power:
            if (auto bad = Arity(action, 1, 1, "power sleep|hibernate|resume"))
                return bad;
            if (action.words[0] != "sleep" && action.words[0] != "hibernate" && action.words[0] != "resume")
                return std::string("the power transitions are sleep, hibernate and resume");
            return std::nullopt;
        case Verb::Place: {
            if (auto bad = Arity(action, 1, 2, "place CARD KIND [OPTION=VALUE ...] [at=DURATION]"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            // Comes before the split below because both forms of place take at=. In the one-word
            // form, the number of options is compared with 1 if at= is given and 0 if not: `place
            // C at=1s` has 1 > 1, false, and passes; any further option makes the comparison true
            // and is refused.
            if (auto bad = DurationOption(action, "at"))
                return bad;
            // A card placed before and taken comes back as it was left.
            if (action.words.size() == 1)
                return action.options.size() > (action.Option("at") ? 1u : 0u)
                           ? Check(std::string("a card placed again takes no options but at="))
                           : std::nullopt;
            std::string error;
            // The card gets BuilderOptions, without at=, since the time of arrival belongs to the
            // action and not to the card. The card made here is dropped.
            if (!MakeCard(action.words[1], action.BuilderOptions(), &error))
                return error;
            return std::nullopt;
        }
        case Verb::Take:
            if (auto bad = Arity(action, 1, 1, "take CARD [at=DURATION]"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            return DurationOption(action, "at");
        case Verb::Fault:
            if (auto bad = Arity(action, 2, 2, "fault CARD FAULT [frames=N]"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            // Only the name of the fault is checked, not whether the card is on the field, which
            // depends on the rows run before.
            if (!OneOf(action.words[1], kCardFaults))
                return "a card fault is " + Choices(kCardFaults);
            return NumberOption(action, "frames", 1000000);
        // Three parts are checked in turn: which lower-driver call is meant, what goes wrong with
        // it, and whether the two fit together.
        case Verb::UsbFault: {
            if (auto bad = Arity(action, 2, 3, "usb-fault create|write|read|control:CODE fail STATUS|short N|silence"))
                return bad;
            const std::string& call = action.words[0];
            // The prefix `control:` is 8 characters long, so substr(8) is the code behind it,
            // given by name or number. A bare `control:` leaves an empty text, which ParseIoctl
            // has to make sense of as a code.
            if (call.starts_with("control:"))
            {
                if (!ParseIoctl(call.substr(8)))
                    return "`" + call.substr(8) + "` is no I/O control code";
            }
            else if (call != "create" && call != "write" && call != "read")
                return std::string("the lower driver's calls are create, write, read and control:CODE");
            const std::string& kind = action.words[1];
            // An empty statement: `silence` is complete as it stands. Each branch tests the kind
            // together with its word count, so `silence 5` and a bare `fail` both fall through to
            // the message at the end.
            if (kind == "silence" && action.words.size() == 2)
                ;
            else if (kind == "fail" && action.words.size() == 3)
            {
                // The status may be a name or a number; a number is not limited to 32 bits at this
                // point.
                if (!NtStatusByName(action.words[2]) && !ParseNumber(action.words[2]))
                    return "`" + action.words[2] + "` is no status name the host knows";
            }
            else if (kind == "short" && action.words.size() == 3)
            {
                // The byte count may be 0 to 65535; the value is read only after the test that
                // there is one.
                if (const auto bytes = ParseNumber(action.words[2]); !bytes || *bytes > 0xFFFF)
                    return "`" + action.words[2] + "` is not a byte count";
            }
            else
                return std::string("a lower-driver fault is `fail STATUS`, `short N` or `silence`");
            // Tested last, when kind is known to be one of the three, so this message appears only
            // for a well-formed `short` or `silence`.
            if (call == "create" && kind != "fail")
                return std::string("creates take `fail STATUS` only");
            return NumberOption(action, "calls", 1000000);
        }
        case Verb::Wait:
            if (auto bad = Arity(action, 1, 1, "wait DURATION"))
                return bad;
            if (!ParseDuration(action.words[0]))
                return "`" + action.words[0] + "` is not a duration (such as 250us, 10ms, 2s, 1min)";
            return std::nullopt;
        case Verb::Open: {
            if (auto bad = Arity(action, 2, 3, "open HANDLE control|client|noname|proximity NAME|suffix TEXT"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            const std::string& kind = action.words[1];
            if (!OneOf(kind, kOpenKinds))
                return "a handle is opened as " + Choices(kOpenKinds);
            const bool named = kind == "proximity" || kind == "suffix";
            // One comparison covers both mistakes: a name missing for proximity or suffix, and a
            // name given to control, client or noname. With `open H client X`, named is false and
            // the word count is 3, so the two sides differ and the row is refused.
            if (named != (action.words.size() == 3))
                return named ? "`open H " + kind + "` needs the name to open" : "`open H " + kind + "` takes no name";
            if (auto bad = ProcessOption(action))
                return bad;
            // 7 is the three Win32 share flags together: read 1, write 2, delete 4. 0 opens
            // without sharing.
            return NumberOption(action, "share", 7);
        }
        // These verbs take one name and nothing else; OneNameForm supplies the wording for the
        // refusal.
        case Verb::Close:
        case Verb::Await:
        case Verb::DropLink:
        case Verb::RestoreLink:
        case Verb::Disappear:
            if (auto bad = Arity(action, 1, 1, OneNameForm(action.verb)))
                return bad;
            return Handle(action.words[0]);
        case Verb::Control:
            if (auto bad = Arity(action, 2, 1000, "control HANDLE CODE [HEX ...] [out=N]"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            if (!ParseIoctl(action.words[1]))
                return "`" + action.words[1] + "` is no I/O control name or number";
            // Input bytes are optional for an I/O control, and HexFrom refuses an empty range, so
            // it is asked only when there are words for it.
            if (action.words.size() > 2)
                if (auto bad = HexFrom(action, 2, false))
                    return bad;
            return NumberOption(action, "out", 65536);
        case Verb::Write:
        case Verb::Send:
            if (auto bad =
                    Arity(action, 2, 1000, action.verb == Verb::Write ? "write HANDLE HEX ..." : "send HANDLE HEX ..."))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            if (auto bad = HexFrom(action, 1, false))
                return bad;
            // The limit holds for bytes, not words, hence the second parse; it has a value because
            // HexFrom passed just before. A plain write is not limited this way, as it sends its
            // bytes without a frame around them.
            if (action.verb == Verb::Send && ParseHex(Join(action.words, 1))->size() > 255)
                return std::string("a normal frame carries at most 255 bytes");
            return std::nullopt;
        case Verb::Read:
            if (auto bad = Arity(action, 1, 2, "read HANDLE [SIZE]"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            // The size is optional. Zero is accepted, and so is 65536 itself.
            if (action.words.size() == 2)
                if (const auto size = ParseNumber(action.words[1]); !size || *size > 65536)
                    return "`" + action.words[1] + "` is not a size up to 65536";
            return std::nullopt;
        // The inner action has been through ParseLine and its own CheckAction by now, so only its
        // verb is left to judge.
        case Verb::Async: {
            if (action.words.empty() || !IsName(action.words[0]))
                return std::string("takes the form `async TASK ACTION ...`");
            // ParseLine sets inner only when at least three words were given, so `async T` arrives
            // here without one.
            if (!action.inner)
                return std::string("needs the action to start");
            const Verb inner = action.inner->verb;
            // A list of what may run in the background; async itself is not on it, so a task
            // cannot start another task.
            if (inner != Verb::Control && inner != Verb::Write && inner != Verb::Send && inner != Verb::Read &&
                inner != Verb::Next && inner != Verb::Transmitted)
                return std::string("runs control, write, send or read, or a proximity handle's next or transmitted, "
                                   "in the background");
            return std::nullopt;
        }
        case Verb::Expect: return CheckExpect(action);
        // Anything can be said, including nothing: ParseLine has joined the text into a single
        // word, which may be empty.
        case Verb::Say: return std::nullopt;
        case Verb::Publish:
        case Verb::Subscribe:
            if (auto bad = Arity(action, 2, 2,
                                 action.verb == Verb::Publish ? "publish HANDLE TYPE [in=PROCESS]"
                                                              : "subscribe HANDLE TYPE [in=PROCESS]"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            return ProcessOption(action);
        case Verb::Payload:
            // The handle, the content form and at least one word behind it. The form is at index
            // 1, which is where CheckContent starts.
            if (action.words.size() < 3)
                return std::string("takes the form `payload HANDLE hex|utf16|uri|mime|text ...`");
            if (auto bad = Handle(action.words[0]))
                return bad;
            return CheckContent(action, 1);
        case Verb::Enable:
        case Verb::Disable:
            if (auto bad = Arity(action, 1, 1, action.verb == Verb::Enable ? "enable HANDLE" : "disable HANDLE"))
                return bad;
            return Handle(action.words[0]);
        case Verb::Next:
        case Verb::Transmitted:
            if (auto bad = Arity(action, 1, 1,
                                 action.verb == Verb::Next ? "next HANDLE [size=N] [within=DURATION]"
                                                           : "transmitted HANDLE [within=DURATION]"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            if (auto bad = DurationOption(action, "within"))
                return bad;
            // Serves both verbs, but can refuse only a `next`: TakesOption has already turned down
            // size= on `transmitted`, and a missing option passes.
            return NumberOption(action, "size", 65536);
        case Verb::Deliver:
            if (action.words.size() < 2)
                return std::string("takes the form `deliver hex|utf16|uri|mime|text ...`");
            // There is no handle in front, so the content form is the first word and the index is
            // 0.
            return CheckContent(action, 0);
        case Verb::Push:
            if (action.words.size() < 3)
                return std::string("takes the form `push PEER hex|utf16|uri|mime|text ...`");
            if (auto bad = Handle(action.words[0]))
                return bad;
            return CheckContent(action, 1);
        case Verb::Connect:
            if (auto bad =
                    Arity(action, 1, 1, "connect CARDHANDLE [share=shared|exclusive|direct] [protocol=t0|t1|any] "
                                        "[in=PROCESS]"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            return ShareAndProtocol(action);
        case Verb::Reconnect:
            if (auto bad = Arity(action, 1, 2,
                                 "reconnect CARDHANDLE [leave|reset|unpower] [share=shared|exclusive|direct] "
                                 "[protocol=t0|t1|any]"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            // The disposition may be left out, so the table is asked only when a second word
            // exists. It has its own table because reconnect does not take `eject`.
            if (action.words.size() == 2 && !OneOf(action.words[1], kReconnectDispositions))
                return "a reconnect leaves the card with " + Choices(kReconnectDispositions);
            return ShareAndProtocol(action);
        case Verb::Transmit:
            if (auto bad = Arity(action, 2, 1000, "transmit CARDHANDLE HEX ...|empty"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            // An exchange without any bytes has to be asked for by this word; leaving the bytes
            // out is refused by the count above. It must come before HexFrom, since `empty` is not
            // hex.
            if (action.words.size() == 2 && action.words[1] == "empty")
                return std::nullopt;
            return HexFrom(action, 1, false);
        case Verb::Status:
            if (auto bad = Arity(action, 1, 1, "status CARDHANDLE"))
                return bad;
            return Handle(action.words[0]);
        case Verb::Disconnect:
            if (auto bad = Arity(action, 1, 2, "disconnect CARDHANDLE [leave|reset|unpower|eject]"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            // Unlike reconnect, disconnect also accepts `eject`.
            if (action.words.size() == 2 && !OneOf(action.words[1], kDispositions))
                return "a card is left with " + Choices(kDispositions);
            return std::nullopt;
        case Verb::Reappear:
            if (auto bad = Arity(action, 1, 2, "reappear READER [connected]"))
                return bad;
            if (auto bad = Handle(action.words[0]))
                return bad;
            // `connected` is the one word allowed here; the other state, link down, is expressed
            // by leaving it out.
            if (action.words.size() == 2 && action.words[1] != "connected")
                return std::string("a reader reappears with its link down, or `connected`");
            return std::nullopt;
        case Verb::End:
            if (auto bad = Arity(action, 1, 1, "end PROCESS"))
                return bad;
            return Handle(action.words[0]);
        case Verb::Radio:
            if (auto bad = Arity(action, 1, 1, "radio on|off"))
                return bad;
            if (action.words[0] != "on" && action.words[0] != "off")
                return std::string("the radio is switched on or off");
            return std::nullopt;
        case Verb::Vosk: return CheckVosk(action);
        case Verb::Llcp:
        {
            std::string error;
            // A bare `llcp` skips the name test, which would read a word that is not there, and
            // goes on to LlcpCommandOf.
            if (!action.words.empty())
                if (auto bad = Handle(action.words[0]))
                    return bad;
            if (auto bad = NumberOption(action, "out", 0xFFFF))
                return bad;
            // The command is built and dropped, and its error becomes the refusal. The command
            // words are not examined here, except for the handle and the range of out=.
            if (!LlcpCommandOf(action, &error))
                return error;
            return std::nullopt;
        }
        case Verb::Phone: return CheckPhone(action);
    }
    // Reached only by a verb that has no case above. Each verb in kVerbs has one, so this shows up
    // only after a new verb has been added to the table and not to the switch.
    return std::string("is not understood");
}

} // namespace

// Returns a copy of the first value with this key. ParseLine refuses a key given twice, so for its
// actions the first is also the only one. The result is empty when the key is missing; an empty
// value cannot come from ParseLine.
std::optional<std::string> Action::Option(std::string_view key) const
{
    for (const auto& [k, v] : options)
        if (k == key)
            return v;
    return std::nullopt;
}

// Leaves out at= for place, where it is the arrival time and not a property of the card. Other
// verbs get all their options back, and the order is kept.
Options Action::BuilderOptions() const
{
    Options built;
    for (const auto& option : options)
        if (!(verb == Verb::Place && option.first == "at"))
            built.push_back(option);
    return built;
}

// Gives the kind and the name: `plug` is {usb, no name}, `plug ble R` is {ble, R}. The kind is
// handed on as written, so an unknown one is for the caller to refuse, and words beyond the second
// are not looked at.
PlugTarget PlugTargetOf(const Action& action)
{
    if (action.words.empty())
        return {"usb", ""};
    return {action.words[0], action.words.size() > 1 ? action.words[1] : ""};
}

// Builds the bytes of a content whose form word is at index `from`: 0 for deliver, 1 for payload
// and push, 2 for `expect ndef`. On failure the result is empty and the reason is written to
// `error`, which may be null; on success `error` is left untouched.
std::optional<Bytes> ContentOf(const Action& action, size_t from, std::string* error)
{
    auto fail = [&](const std::string& why) -> std::optional<Bytes> {
        if (error != nullptr)
            *error = why;
        return std::nullopt;
    };
    // Needs the form and at least one word behind it, which makes words[from] and words[from + 1]
    // valid below. With from = 1, `payload H hex` has 2 words, 2 <= 2, and is refused.
    if (action.words.size() <= from + 1)
        return fail("a content is hex BYTES, utf16 TEXT, uri URI, mime TYPE TEXT or text LANGUAGE TEXT");
    const std::string& form = action.words[from];
    // Text comes out with single spaces between its words, whatever spacing the row had.
    const std::string rest = Join(action.words, from + 1);
    if (form == "hex")
    {
        const std::optional<Bytes> bytes = ParseHex(rest);
        if (!bytes)
            return fail("`" + rest + "` is not hex bytes (two digits a byte)");
        return bytes;
    }
    if (form == "utf16")
    {
        // Each byte is widened by a zero byte, low byte first, so `Hi` becomes 48 00 69 00. No
        // terminating zero is added.
        Bytes bytes;
        for (const char c : rest)
        {
            bytes.push_back(static_cast<uint8_t>(c));
            bytes.push_back(0);
        }
        return bytes;
    }
    if (form == "uri")
        return sim::ndef::Message({sim::ndef::UriRecord(rest)});
    // These two forms take a type or a language before the text, so they need one word more than
    // the test above asked for: `mime text/plain` alone is refused. This must come before the body
    // is joined from index from + 2.
    if ((form == "mime" || form == "text") && action.words.size() <= from + 2)
        return fail("`" + form + "` takes " + (form == "mime" ? "a MIME type" : "a language") + " and the text");
    const std::string body = Join(action.words, from + 2);
    if (form == "mime")
        return sim::ndef::Message({sim::ndef::MimeRecord(action.words[from + 1], Bytes(body.begin(), body.end()))});
    if (form == "text")
        return sim::ndef::Message({sim::ndef::TextRecord(action.words[from + 1], body)});
    return fail("no content form `" + form + "`: hex, utf16, uri, mime or text");
}

// Reads pairs of hex digits, with whitespace allowed between bytes but not inside one. `0000FF`
// and `00 00 FF` give the same three bytes. An empty text gives an empty result rather than a
// failure, so a caller that needs bytes has to check for them.
std::optional<Bytes> ParseHex(std::string_view text)
{
    Bytes bytes;
    // The first digit of a byte that still waits for its second, or -1 when none is pending. Zero
    // cannot serve as the mark because it is a valid digit.
    int high = -1;
    for (const char c : text)
    {
        if (std::isspace(static_cast<unsigned char>(c)))
        {
            // A space in the middle of a byte is an error, so `1 23` is not quietly read as 12 3.
            if (high >= 0)
                return std::nullopt;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        // Letters of either case map to 10 to 15: `F` is lowered to `f`, and 'f' - 'a' + 10 = 15.
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0)
            high = digit;
        else
        {
            // The first digit is the upper half: `A5` gives 10 << 4 | 5 = 0xA5.
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    // An odd number of digits leaves one pending, and the whole text is refused.
    if (high >= 0)
        return std::nullopt;
    return bytes;
}

// Reads an unsigned number, decimal or with 0x in front: `0x1F` is 31, and `010` is ten, not
// octal. Signs, spaces and trailing characters are refused, as is a value beyond 64 bits. Callers
// apply their own, smaller limits.
std::optional<uint64_t> ParseNumber(std::string_view text)
{
    int base = 10;
    // The prefix counts only with something behind it. A bare `0x` is therefore read as decimal,
    // stops at the `x` and is refused below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that does not fit and still reports success, so the
    // end has to be compared too: `12ab` would otherwise pass as 12. Overflow comes back as an
    // error code.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Returns the duration in units of 100 ns: `250us` is 250 * 10 = 2,500 and `2s` is 20,000,000. A
// unit is required, so a bare number is refused, and the longest duration is kMaxDuration.
std::optional<int64_t> ParseDuration(std::string_view text)
{
    // The order matters: `us` and `ms` must stand before `s`, as `10ms` also ends in `s`. The
    // first matching suffix decides, so with `s` in front `10ms` would be read as the count `10m`
    // and refused.
    static constexpr std::pair<const char*, int64_t> kUnits[] = {
        {"us", 10}, {"ms", 10'000}, {"min", 600'000'000}, {"s", 10'000'000}};
    for (const auto& [unit, scale] : kUnits)
    {
        const std::string_view suffix = unit;
        // The text must be longer than the unit, so that some count is left in front of it.
        if (text.size() > suffix.size() && text.ends_with(suffix))
        {
            const std::optional<uint64_t> count = ParseNumber(text.substr(0, text.size() - suffix.size()));
            // Dividing the limit avoids an overflow that a check after the multiplication would
            // miss. For minutes the limit is 864,000,000,000 / 600,000,000 = 1440, so `1440min`
            // passes and `1441min` does not.
            if (!count || *count > static_cast<uint64_t>(kMaxDuration / scale))
                return std::nullopt;
            return static_cast<int64_t>(*count) * scale;
        }
    }
    return std::nullopt;
}

// A known name wins; any other text is tried as a number, which lets a scenario send codes that
// have no name. A number above 32 bits is refused rather than cut down by the cast.
std::optional<uint32_t> ParseIoctl(std::string_view text)
{
    if (const std::optional<uint32_t> code = IoctlCodeByName(text))
        return code;
    const std::optional<uint64_t> number = ParseNumber(text);
    if (!number || *number > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<uint32_t>(*number);
}

// Works like ParseIoctl with the names of Win32ErrorByName, which include STATUS_* names
// translated to the Win32 error an application sees. A number is taken as it stands, without that
// translation.
std::optional<uint32_t> ParseWin32Error(std::string_view text)
{
    if (const std::optional<uint32_t> error = Win32ErrorByName(text))
        return error;
    const std::optional<uint64_t> number = ParseNumber(text);
    if (!number || *number > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<uint32_t>(*number);
}

// Parses and checks one row. The result holds an action, or an error, or neither when the row is
// blank or only a comment, so a caller has to test both. `line` is used only for messages and for
// Action::line.
ParsedLine ParseLine(std::string_view text, int line)
{
    // A comment starts at the first `#` anywhere in the row, even inside a word or a text to say.
    // Without one, find gives npos and substr keeps the whole row.
    const size_t hash = text.find('#');
    std::string_view body = text.substr(0, hash);
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back())))
        body.remove_suffix(1);
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front())))
        body.remove_prefix(1);
    // The body is trimmed beforehand because it is also shown in messages and kept as
    // Action::text.
    std::vector<std::string> words = SplitWords(body);
    if (words.empty())
        return {};

    auto fail = [&](const std::string& reason) {
        ParsedLine parsed;
        parsed.error = "line " + std::to_string(line) + ": " + std::string(body) + ": " + reason;
        return parsed;
    };
    const std::string verb = words[0];

    const auto known =
        std::find_if(std::begin(kVerbs), std::end(kVerbs), [&](const VerbInfo& info) { return verb == info.name; });
    if (known == std::end(kVerbs))
        return fail("no action `" + verb + "` (see `marlok run --help`)");

    Action action;
    action.line = line;
    action.text = std::string(body);
    action.verb = known->verb;
    if (action.verb == Verb::Say)
    {
        // The text becomes a single word and is not searched for options, so `say a=b` prints as
        // written, with single spaces. This is why say returns before CheckAction.
        action.words = {Join(words, 1)};
        return {action, std::nullopt};
    }
    // With fewer than three words there is no inner action to parse; such a row goes through the
    // ordinary branch, and CheckAction then reports what is missing.
    if (action.verb == Verb::Async && words.size() >= 3)
    {
        const std::string innerText = Join(words, 2);
        // The action behind the task name is parsed as a row of its own, under the same line
        // number, so its options end up in the inner action and not in the async one.
        ParsedLine inner = ParseLine(innerText, line);
        if (inner.error)
        {
            // Rebuilds the prefix the inner call has put before its reason, so that the line
            // number does not appear twice in the message. It matches because innerText has no
            // comment and no outer spaces, so the inner call did not trim it. The min keeps substr
            // within the string.
            const std::string prefix = "line " + std::to_string(line) + ": " + innerText + ": ";
            return fail("the background action: " + inner.error->substr(std::min(prefix.size(), inner.error->size())));
        }
        action.words = {words[1]};
        // The dereference is valid because innerText is not empty and there was no error, which
        // leaves an action. It is held as shared and const, so copies of the outer action refer to
        // the same inner one.
        action.inner = std::make_shared<const Action>(*inner.action);
    }
    else
        for (size_t i = 1; i < words.size(); ++i)
        {
            // The text of a log line is taken as it stands, `=` and all.
            const bool logText = action.verb == Verb::Expect && words.size() > 1 && words[1] == "log";
            // The split is at the first `=`, so `name=a=b` has the key `name` and the value `a=b`.
            const size_t equals = logText ? std::string::npos : words[i].find('=');
            if (equals == std::string::npos)
                action.words.push_back(words[i]);
            else if (equals == 0 || equals + 1 == words[i].size())
                return fail("`" + words[i] + "` is not KEY=VALUE");
            else
            {
                const std::string key = words[i].substr(0, equals);
                // Refused here, because Option returns the first match and a second value would be
                // ignored without a word.
                if (action.Option(key))
                    return fail("option " + key + " given twice");
                action.options.emplace_back(key, words[i].substr(equals + 1));
            }
        }
    // Runs after the whole row is taken apart, since the limits on options depend on the words and
    // the other way round.
    if (const Check bad = CheckAction(action))
        return fail(*bad);
    return {action, std::nullopt};
}

// Goes on after a bad row, so one pass collects the errors of the whole script. The good rows are
// in script.actions even then; a caller must look at script.errors before it runs them.
Script ParseScript(std::string_view text)
{
    Script script;
    int line = 0;
    size_t start = 0;
    while (start <= text.size())
    {
        // find gives npos in the last row, and min turns that into the end of the text.
        const size_t end = std::min(text.find('\n', start), text.size());
        // Counted before the row is parsed, so numbering starts at 1, and blank and comment rows
        // count too.
        ++line;
        std::string_view row = text.substr(start, end - start);
        // A script with CRLF line ends gives the same rows as one with LF.
        if (!row.empty() && row.back() == '\r')
            row.remove_suffix(1);
        ParsedLine parsed = ParseLine(row, line);
        if (parsed.error)
            script.errors.push_back(*parsed.error);
        else if (parsed.action)
            script.actions.push_back(std::move(*parsed.action));
        // Ends the loop after the row that reaches the end of the text. If the text ends in a
        // newline, one more empty row is parsed, which yields neither an action nor an error.
        if (end == text.size())
            break;
        start = end + 1;
    }
    return script;
}

// The help text is written out by hand and is not derived from kVerbs, the option lists or the
// limits in the checks. A change to any of these has to be repeated here.
std::string LanguageHelp()
{
    // A raw string, so backslashes and quotes stand as they are printed. It ends at the first
    // closing parenthesis followed directly by a double quote, so the text must not contain that
    // pair.
    return R"(One action a line; `#` starts a comment. Durations carry a unit: 250us, 10ms, 2s, 1min.
Bytes are hex, two digits a byte, in one word or several: 00 00 FF or 0000FF.

The USB reader
  plug [usb] [unit=N] [serial=TEXT] [sam=none|ready|blank] [sam-version=N] [sam-id=HEX]
                                   plug the simulated USB reader in and start it (the driver above it), with a
                                   SAM in its chip's slot when asked
  power sleep|hibernate|resume     system power transitions of the device
  surprise-remove                  the reader is pulled out
  remove                           orderly removal (close the handles first)
  usb-fault CALL fail STATUS|short N|silence [calls=N]
                                   the lower USB driver misbehaves; CALL: create, write, read, control:CODE
Bluetooth LE readers (several at once, each by its name; the same field in front of every chip)
  plug ble R [address=XX:XX:XX:XX:XX:XX] [connected=yes|no] [name=TEXT]
                                   a reader is paired with the machine's radio (`marlok cards` has the options)
  drop-link R | restore-link R     its link goes down (the reader stays present) and comes back
  disappear R                      the reader goes away: the stack lists it no more
  reappear R [connected]           it is back, its link down or already up
  radio off|on                     the machine's Bluetooth radio: off drops every link and every listed reader
The field
  place CARD KIND [OPTION=VALUE ...] [at=DURATION]
                                   a card of the catalogue (`marlok cards`) arrives, now or later
  place CARD [at=DURATION]         a card taken before comes back, as it was left
  take CARD [at=DURATION]          the card leaves
  fault CARD silent|wrong-answer|broken-crc|leave-mid-exchange|keep-colliding [frames=N]
  wait DURATION                    let time pass
Applications
  open H control|client|noname [in=PROCESS] [share=N]
                                   the control handle (\+ioctl), an ordinary client (\<unit>), no name;
                                   in=PROCESS opens it in a process of that name (every later call on H runs
                                   there), so two processes' clients can be set against each other; share: the
                                   share access (default 3, read and write)
  open H proximity NAME            a proximity name;  open H suffix TEXT: any name behind the interface
  close H
  control H CODE [HEX ...] [out=N] an I/O control, CODE an IOCTL_RW_* name or a number; out: output size
                                   (IOCTL_SMARTCARD_GET_STATE on a no-name handle claims it for the
                                   smart-card side, which lets the driver look for cards)
  write H HEX ...                  a pass-through write of exactly these bytes
  send H HEX ...                   a pass-through write of a normal frame carrying these data bytes
  read H [SIZE]                    a pass-through read (SIZE default 512)
  async TASK ACTION                runs control/write/send/read (or next/transmitted, below) on a thread of
                                   its own;  await TASK: waits for that task's result, for the expect lines
                                   behind it
Proximity applications (on the proximity device SetupDi finds; in=PROCESS opens in a process of that name, and
every later call on the handle runs there)
  publish H TYPE [in=PROCESS]      a publication of a message type: Windows.chat, WindowsUri, NDEF, ...
  subscribe H TYPE [in=PROCESS]    a subscription: WindowsMime.text/plain, NDEF:ext.a.b:c, DeviceArrived, ...
  payload H CONTENT                IOCTL_NFP_SET_PAYLOAD
  enable H | disable H             IOCTL_NFP_ENABLE, IOCTL_NFP_DISABLE
  next H [size=N] [within=DURATION]
                                   the subscription's next message (buffer SIZE, default 512; waits WITHIN,
                                   default none); the output is the message behind its first word; nothing in
                                   time: error ERROR_SEM_TIMEOUT
  transmitted H [within=DURATION]  the publication's next transmission
  async TASK next H [size=N] [within=DURATION] | async TASK transmitted H [within=DURATION]
                                   the same request, held in the background: the line returns once it is in
                                   the driver's hands, so whatever the lines behind it make happen (a peer
                                   leaving, a message pushed) reaches it; `await TASK` waits for this
                                   request's own answer, whichever of several held requests the driver
                                   completes first
  deliver CONTENT                  a peer's message, handed to the driver as the polling thread will
  push P CONTENT                   the peer device P (`place P snep-peer`, or `phone P place llcp`) PUTs the
                                   message to the reader's SNEP server; `expect ndef P CONTENT` checks the last
                                   message the reader PUT to P
  CONTENT is one of: hex BYTES | utf16 TEXT (as a client passes text) | uri URI | mime TYPE TEXT |
                     text LANGUAGE TEXT (the last three an NDEF record the tool builds)
The VOSK peer link of a client handle (a peer: `place P vosk-peer ...`; the data go with write H and read H)
  vosk H connect [pto=MS] [hst=MS] [app=HEX] [data=HEX]
                                   resets H into a host client (unless it is one), opens its host session, locks
                                   the reader and connects (Propose time-out, handshake time-out, application
                                   data, initial data)
  vosk H shutdown all-sent|peer-done|both
  vosk H wait MASK [timeout=MS]    waits for link events (1 send space, 2 received, 4 ended, 8 all sent); the
                                   output is the event word
  vosk H log-start [MASK] | vosk H log-stop
                                   the session log with its categories (default all; a host client's)
  vosk H log-read                  the whole log so far, for `expect log`
  vosk H error                     the latched link error (IOCTL_RW_VOSK_GET_LAST_ERROR), for `expect u32`
A reader tool's LLCP sockets (escape class C5 through IOCTL_RW_ESCAPE on a client handle; a peer: `place P
llcp-peer`); the output is the answer, its status byte first (`expect bytes`); out=N: the output room (default 2200)
  llcp H start|stop|state          the link wanted or not; its state (00 00 up, 00 01 down)
  llcp H open named NAME co|cl|out | llcp H open plain co|cl|out [NAME]
                                   a socket (connection-oriented, connection-less, outgoing only); 00 and its SAP
  llcp H connect SAP REMOTE-SAP|NAME   by SAP or by service name; 00, the peer's MIU and RW
  llcp H send SAP REMOTE-SAP [HEX ...] [pattern=N]
                                   pattern: N bytes i mod 251 after the hex
  llcp H receive SAP | disconnect SAP | wait SAP | close SAP | accept SAP [refuse=REASON]
  llcp H lookup NAME [id=N]        the peer's SAP for a service name (00 and the SAP; 0: none)
  llcp H packet-size N | window N | timeout connect|disconnect|wait|send|receive|lookup MS
The smart-card service (an application's calls; the service holds the reader open while they are in use)
  connect K [share=shared|exclusive|direct] [protocol=t0|t1|any] [in=PROCESS]
                                   connect to the card in the reader: powers it, selects the protocol; the
                                   output is the ATR (in=: as an application of that process; every later
                                   call on K runs there)
  transmit K HEX ...|empty         an APDU (empty: none at all); the output is the card's answer with its
                                   status word
  status K                         the connection's state; the output is the ATR
  reconnect K [leave|reset|unpower] [share=...] [protocol=...]
                                   SCardReconnect: the card left as it is (the default), warm-reset or powered
                                   down and up again; the output is the ATR
  disconnect K [leave|reset|unpower|eject]
  end PROCESS                      the process of `in=` ends as a crashed application does, with whatever it
                                   had open (the service then disconnects its connections with a reset)
A phone that reads the reader while it listens as a target (the tool drives target mode with escape class C4)
  phone P place iso-dep|nfc-dep [tech=nfc-a|nfc-f] [pps=RATE] [psl=RATE] [fsdi=N] [cid=N] [did=N] [gi=HEX]
        [at=DURATION]              the phone comes, polls (NFC-F at 212 kbit/s) and activates the reader: RATS
                                   (and PPS to RATE 2-4) or ATR_REQ (with Gi, and PSL_REQ to RATE)
  phone P place llcp [tech=nfc-a|nfc-f] [psl=RATE] [did=N] [miu=N] [rw=N] [answers=HEX] [at=DURATION]
                                   an NFC-DEP phone that carries an LLCP link as initiator (its magic and
                                   parameters in the ATR_REQ) with an SNEP client and server of its own: `push P`
                                   has it PUT a message, `expect ndef P` checks what the reader PUT to it; miu=, rw=
                                   and answers= are its SNEP server's, as for `place P snep-peer`
  phone P send HEX ...             its next step: an APDU or a DEP information unit, chained as needed
  phone P attention|deselect|release|nack
                                   ATN; S(DESELECT) or DSL_REQ; RLS_REQ; it NAKs the next answer
  phone P leave [at=DURATION]      the phone is taken off the field, now or later, whatever it is doing
  phone P pause DURATION           it waits before its next step
Checks (a failed one stops the run: line, what was expected, what came)
  expect ok | expect error ERROR_NAME|STATUS_NAME|SCARD_NAME|NUMBER
  expect nothing                   the last call succeeded and gave no bytes (a read that returned nothing)
  expect bytes HEX ... [..]        the last output exactly (.. at the end: starts with)
  expect u32 N                     the last output as a 32-bit little-endian number
  expect answer HEX ... [..]|error-frame
                                   the last read carries a frame with these data (behind its acknowledgement)
  expect sw XX XX                  the last output ends in this status word
  expect atr HEX ... [..]          the ATR of the last connect or status
  expect reader present|empty|gone [within=DURATION]
                                   what the smart-card service sees in the reader; gone: the service lists
                                   no reader
  expect current CARD|none [within=DURATION]   the driver's current card
  expect field on|off [within=DURATION]
  expect present CARD | expect absent CARD     the card is on the field
  expect ndef CARD CONTENT         the NDEF message the tag holds (as a writer left it)
  expect ble R connected|present|absent [within=DURATION]
                                   what the machine's Bluetooth stack lists: the reader with its link up, with its
                                   link down, or not at all
  expect phone P answer HEX ...    the answer to the phone's last `send`
  expect phone P deselected|released|ok|rtox N
                                   the reader answered its S(DESELECT)/DSL_REQ, its RLS_REQ; it never failed and
                                   no answer came late; it answered N RTOX requests or more
  expect pool clean                the driver holds no pool memory (after removal)
  expect log TEXT                  the last `vosk H log-read` holds TEXT (its words as they stand, one space apart)
  say TEXT                         prints TEXT
)";
}

} // namespace marlok

/*
 * Checks the scenario language from single words up to whole scripts, and the card and reader
 * catalogues behind its place and plug lines. The parser tests are tables: a line goes through
 * ParseLine, and its verb, words and options, or its error text, are compared with the row. LLCP
 * and content rows go a step further and compare the bytes that LlcpCommandOf and ContentOf build
 * from the parsed action. The catalogue tests build cards and reader configurations from option
 * lists and read the options back from the result. No test needs another to have run before it.
 */
#include "catalogue.h"
#include "scenario_parser.h"

#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/qantor_card.h"
#include "sim/rf/ultralight_card.h"

#include <gtest/gtest.h>

#include <cstring>

namespace marlok
{
namespace
{

TEST(MarlokParser, ValuesOfWords)
{
    // Digits pair up into bytes with or without spaces between the pairs, and upper and lower case
    // read the same.
    EXPECT_EQ(ParseHex("00 0a FF"), (Bytes{0x00, 0x0A, 0xFF}));
    EXPECT_EQ(ParseHex("000aff"), (Bytes{0x00, 0x0A, 0xFF}));
    // Empty text is a valid value of no bytes. That differs from the refusals below, which give no
    // value at all.
    EXPECT_EQ(ParseHex(""), Bytes{});
    // `0 0` holds two digits and still fails: a space may stand between bytes but not inside one.
    // A 0x prefix and dashes between bytes are refused as well.
    for (const char* bad : {"0", "0 0", "0g", "0x00", "00-01"})
        EXPECT_FALSE(ParseHex(bad)) << bad;

    EXPECT_EQ(ParseNumber("0x222208"), 0x222208u);
    // This is the largest number that fits. The last entry of the list below is one more, 2^64,
    // and has to be refused rather than wrap round to 0.
    EXPECT_EQ(ParseNumber("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "0x", "-1", "12a", "18446744073709551616"})
        EXPECT_FALSE(ParseNumber(bad)) << bad;

    // Durations count units of 100 ns, which is what Sleep100ns takes: 250us is 250 * 10 = 2'500
    // and 1min is 60 * 10'000'000.
    EXPECT_EQ(ParseDuration("250us"), 2'500);
    EXPECT_EQ(ParseDuration("10ms"), 100'000);
    EXPECT_EQ(ParseDuration("2s"), 20'000'000);
    EXPECT_EQ(ParseDuration("1min"), 600'000'000);
    // A number without a unit is refused, so `10` is never taken for some default unit. 1441min is
    // one minute more than a day, and the long row of nines does not fit 64 bits.
    for (const char* bad : {"10", "ms", "1.5s", "2h", "1441min", "99999999999999999999s"})
        EXPECT_FALSE(ParseDuration(bad)) << bad;

    // An I/O control can be written as a name or as a number, and both end in the same value:
    // 0x310038 is reached both ways here.
    EXPECT_EQ(ParseIoctl("IOCTL_RW_RESET_CLIENT"), 0x222208u);
    EXPECT_EQ(ParseIoctl("0x310038"), 0x310038u);
    EXPECT_EQ(ParseIoctl("IOCTL_SMARTCARD_GET_STATE"), 0x310038u);
    EXPECT_EQ(ParseWin32Error("ERROR_NOT_READY"), 21u);
    // A status name is the error an application sees for it.
    EXPECT_EQ(ParseWin32Error("STATUS_DEVICE_NOT_READY"), 21u);
    // An unknown name gives no value, which lets an `expect error` line be refused while it is
    // parsed instead of when it is run.
    EXPECT_FALSE(ParseWin32Error("STATUS_NO_SUCH_THING"));
}

// ParseLine splits a line into its verb, the positional words and the KEY=VALUE options. Leading
// blanks and a trailing comment leave no trace in any of the three.
TEST(MarlokParser, WellFormedLines)
{
    struct Case
    {
        const char* line;
        Verb verb;
        std::vector<std::string> words;
        // The pairs are kept in the order written and compared as one list, so a row has to name
        // its options in the order of its line.
        Options options;
    };
    // How the rest of a line is split depends on the verb. After `say` the text stays one word
    // with its `=` kept and the part from `#` dropped, while `payload` gives `two words` as two
    // words. Colons, dots and slashes do not split: `control:IOCTL_RW_GET_VERSION`, `tel:123` and
    // `WindowsMime.text/plain` each stay whole.
    const Case cases[] = {
        {"plug unit=5", Verb::Plug, {}, {{"unit", "5"}}},
        {"plug usb serial=ABC", Verb::Plug, {"usb"}, {{"serial", "ABC"}}},
        {"plug ble R1 address=0A:1B:2C:3D:4E:60 connected=no",
         Verb::Plug,
         {"ble", "R1"},
         {{"address", "0A:1B:2C:3D:4E:60"}, {"connected", "no"}}},
        {"drop-link R1", Verb::DropLink, {"R1"}, {}},
        {"phone F place llcp miu=256 rw=2 answers=80 at=50ms",
         Verb::Phone,
         {"F", "place", "llcp"},
         {{"miu", "256"}, {"rw", "2"}, {"answers", "80"}, {"at", "50ms"}}},
        {"reappear R1 connected", Verb::Reappear, {"R1", "connected"}, {}},
        {"radio off", Verb::Radio, {"off"}, {}},
        {"expect ble R1 absent within=2s", Verb::Expect, {"ble", "R1", "absent"}, {{"within", "2s"}}},
        {"  place C1 classic-1k uid=11223344 at=2s  # later",
         Verb::Place,
         {"C1", "classic-1k"},
         {{"uid", "11223344"}, {"at", "2s"}}},
        {"control H IOCTL_RW_GET_VERSION 01 02 out=4",
         Verb::Control,
         {"H", "IOCTL_RW_GET_VERSION", "01", "02"},
         {{"out", "4"}}},
        {"usb-fault control:IOCTL_RW_GET_VERSION fail STATUS_IO_TIMEOUT calls=2",
         Verb::UsbFault,
         {"control:IOCTL_RW_GET_VERSION", "fail", "STATUS_IO_TIMEOUT"},
         {{"calls", "2"}}},
        {"open P proximity Pub.Foo", Verb::Open, {"P", "proximity", "Pub.Foo"}, {}},
        {"expect bytes 01 02 ..", Verb::Expect, {"bytes", "01", "02", ".."}, {}},
        {"expect current none within=1s", Verb::Expect, {"current", "none"}, {{"within", "1s"}}},
        {"say it = works # not this", Verb::Say, {"it = works"}, {}},
        {"subscribe S WindowsMime.text/plain in=app-1",
         Verb::Subscribe,
         {"S", "WindowsMime.text/plain"},
         {{"in", "app-1"}}},
        {"payload P mime text/plain two words", Verb::Payload, {"P", "mime", "text/plain", "two", "words"}, {}},
        {"next S size=4 within=2s", Verb::Next, {"S"}, {{"size", "4"}, {"within", "2s"}}},
        {"deliver uri tel:123", Verb::Deliver, {"uri", "tel:123"}, {}},
        {"open A client in=first share=0", Verb::Open, {"A", "client"}, {{"in", "first"}, {"share", "0"}}},
        {"reconnect K unpower protocol=t1", Verb::Reconnect, {"K", "unpower"}, {{"protocol", "t1"}}},
        {"reconnect K", Verb::Reconnect, {"K"}, {}},
        {"transmit K empty", Verb::Transmit, {"K", "empty"}, {}},
        {"expect nothing", Verb::Expect, {"nothing"}, {}},
        {"expect reader gone within=5s", Verb::Expect, {"reader", "gone"}, {{"within", "5s"}}},
        {"place C iso-dep-files app-delay=20ms wtx=1 wtxm=3",
         Verb::Place,
         {"C", "iso-dep-files"},
         {{"app-delay", "20ms"}, {"wtx", "1"}, {"wtxm", "3"}}},
        {"place C iso-dep app-delay=1ms", Verb::Place, {"C", "iso-dep"}, {{"app-delay", "1ms"}}},
    };
    for (const Case& c : cases)
    {
        // The 3 is an arbitrary line number that has to come back in the action, because the
        // runner prints it in its own messages.
        const ParsedLine parsed = ParseLine(c.line, 3);
        // An assertion rather than an expectation, since the lines after it dereference the
        // action. The parser's error is printed to show why a row failed.
        ASSERT_TRUE(parsed.action) << c.line << ": " << parsed.error.value_or("");
        EXPECT_EQ(parsed.action->verb, c.verb) << c.line;
        EXPECT_EQ(parsed.action->words, c.words) << c.line;
        EXPECT_EQ(parsed.action->options, c.options) << c.line;
        EXPECT_EQ(parsed.action->line, 3);
    }

    // An async line nests one action in another: the outer one keeps the task's name, and `inner`
    // is a full action whose first word is the handle.
    const ParsedLine async = ParseLine("async T read H 64", 1);
    ASSERT_TRUE(async.action && async.action->inner);
    EXPECT_EQ(async.action->words, std::vector<std::string>{"T"});
    EXPECT_EQ(async.action->inner->verb, Verb::Read);
    EXPECT_EQ(async.action->inner->words, (std::vector<std::string>{"H", "64"}));

    // Blank and comment lines give neither an action nor an error, so a script can pass over them
    // without counting them as bad.
    for (const char* blank : {"", "   ", "# only a comment"})
    {
        const ParsedLine parsed = ParseLine(blank, 1);
        EXPECT_FALSE(parsed.action || parsed.error) << blank;
    }
}

// Every refusal names the line and says why; the reason is what a user needs to fix it.
TEST(MarlokParser, LlcpLinesBuildTheirEscapeCommands)
{
    // The command's order is not the order typed. In `connect 32 16` the local SAP 32 (0x20) comes
    // first in the line, but the remote SAP 16 (0x10) goes first in the command. Numbers wider
    // than a byte go low byte first: 2175 is 0x087F, sent as 7F 08, and 5000 is 0x1388, sent as 88
    // 13 00 00.
    const struct
    {
        const char* line;
        Bytes command; // what goes to IOCTL_RW_ESCAPE
    } cases[] = {
        {"llcp T start", {0xC5, 0x01}},
        {"llcp T state", {0xC5, 0x03}},
        {"llcp T open named ab co", {0xC5, 0x04, 0x00, 0x01, 'a', 'b'}},
        {"llcp T open plain out", {0xC5, 0x04, 0x01, 0x02}},
        {"llcp T open plain cl x", {0xC5, 0x04, 0x01, 0x00, 'x'}},
        {"llcp T connect 32 16", {0xC5, 0x06, 0x00, 0x10, 0x20}},
        {"llcp T connect 0x20 urn:x", {0xC5, 0x06, 0x01, 'u', 'r', 'n', ':', 'x', 0x20}},
        {"llcp T accept 16", {0xC5, 0x09, 0x10, 0x00}},
        {"llcp T accept 16 refuse=0x20", {0xC5, 0x09, 0x10, 0x01, 0x20}},
        {"llcp T send 32 16 01 0203 pattern=2", {0xC5, 0x0A, 0x10, 0x20, 0x01, 0x02, 0x03, 0x00, 0x01}},
        {"llcp T send 32 16", {0xC5, 0x0A, 0x10, 0x20}},
        {"llcp T receive 32 out=300", {0xC5, 0x0B, 0x20}},
        {"llcp T lookup urn:a id=9", {0xC5, 0x0C, 0x09, 'u', 'r', 'n', ':', 'a'}},
        {"llcp T packet-size 2175", {0xC5, 0x0D, 0x00, 0x01, 0x7F, 0x08}},
        {"llcp T window 15", {0xC5, 0x0D, 0x00, 0x02, 0x0F}},
        {"llcp T timeout receive 5000", {0xC5, 0x0E, 0x00, 0x05, 0x88, 0x13, 0x00, 0x00}},
    };
    for (const auto& c : cases)
    {
        const ParsedLine parsed = ParseLine(c.line, 1);
        ASSERT_TRUE(parsed.action) << c.line << ": " << parsed.error.value_or("");
        EXPECT_EQ(parsed.action->verb, Verb::Llcp) << c.line;
        // `pattern=2` adds two counting bytes, 00 01, behind the typed payload 01 02 03. `out=300`
        // leaves no byte in the command: the runner reads it separately as the room for the
        // answer.
        EXPECT_EQ(LlcpCommandOf(*parsed.action), c.command) << c.line;
    }
    // A reason is looked for as a part of the error, so the words around it can change without
    // touching this table. `window 256` is one past what the single byte in its command can hold.
    const struct
    {
        const char* line;
        const char* reason;
    } refused[] = {
        {"llcp T", "takes the form `llcp HANDLE CALL ...`"},
        {"llcp T jump", "the LLCP calls are"},
        {"llcp T start now", "takes no arguments"},
        {"llcp T open named co", "open named NAME co|cl|out"},
        {"llcp T open plain fast", "open named NAME co|cl|out"},
        {"llcp T close", "llcp HANDLE close SAP"},
        {"llcp T close 256", "llcp HANDLE close SAP"},
        {"llcp T connect 32", "connect SAP REMOTE-SAP|NAME"},
        {"llcp T accept 16 refuse=x", "accept SAP [refuse=REASON]"},
        {"llcp T send 32", "send SAP REMOTE-SAP"},
        {"llcp T send 32 16 0G", "the payload is hex bytes"},
        {"llcp T send 32 16 pattern=70000", "pattern=70000: a count of bytes"},
        {"llcp T window 256", "llcp HANDLE window N"},
        {"llcp T timeout later 5", "timeout connect|disconnect"},
        {"llcp T receive 32 out=70000", "out=70000: a number from 0 to 65535"},
        {"llcp T state colour=red", "takes no option colour"},
        {"llcp 1T state", "is not a name"},
    };
    for (const auto& c : refused)
    {
        const ParsedLine parsed = ParseLine(c.line, 1);
        ASSERT_TRUE(parsed.error) << c.line;
        EXPECT_NE(parsed.error->find(c.reason), std::string::npos) << c.line << ": " << *parsed.error;
    }
}

// A refused line gives an error and no action, so nothing of a half-understood line can be run.
// The runner counts on these refusals: it dereferences the results of ParseNumber, ParseDuration
// and ParseIoctl without testing them again.
TEST(MarlokParser, MalformedLinesAreRefusedWithTheirReason)
{
    struct Case
    {
        const char* line;
        const char* reason;
    };
    // Many rows sit just outside a limit: unit 10 where 9 is the last, block 20 where 19 is the
    // last, an MIU of 127 below 128 and a window of 16 above 15. 0x100000000 is 2^32, the first
    // number that needs more than 32 bits. A new option with a range wants such a row too.
    const Case cases[] = {
        {"jump", "no action `jump`"},
        {"wait 10", "not a duration"},
        {"wait", "takes the form `wait DURATION`"},
        {"plug unit=10", "unit=10: a number from 0 to 9"},
        {"plug colour=red", "takes no option colour"},
        {"plug ble", "is plugged with its name"},
        {"plug usb U", "goes by no name"},
        {"plug serial R", "no reader kind serial"},
        {"plug ble 1R", "is not a name"},
        {"plug ble R unit=1", "a ble reader takes no option unit"},
        {"plug ble R address=0A:1B:2C:3D:4E", "six hex bytes"},
        {"plug ble R address=0A-1B-2C-3D-4E-5F", "six hex bytes"},
        {"plug ble R connected=maybe", "connected=maybe: yes or no"},
        {"drop-link", "takes the form `drop-link READER`"},
        {"reappear R soon", "or `connected`"},
        {"radio dim", "switched on or off"},
        {"expect ble R online", "lists a reader connected, present or absent"},
        {"expect ble R", "takes the form `expect ble READER"},
        {"place C1 no-such-card", "no card kind no-such-card"},
        {"place C1 classic-1k uid=112233", "refuses its options"},
        {"place C1 classic-1k page:0=01020304", "has no option page"},
        {"place C1 classic-mini block:20=00", "blocks 0 to 19"},
        {"place C1 ultralight page:1=0102", "takes 4 hex bytes"},
        {"place Q qantor rate=848", "212 or 424"},
        {"place F iso-dep-files dir:1000:1001=F0", "identifiers of up to four hex digits"},
        {"place F iso-dep-files pattern:1001=70000", "a length up to 65535"},
        {"place 1C classic-1k", "is not a name"},
        {"fault C1 melt", "a card fault is silent, wrong-answer"},
        {"usb-fault create silence", "creates take `fail STATUS` only"},
        {"usb-fault read fail STATUS_MADE_UP", "no status name"},
        {"open H control extra", "takes no name"},
        {"open H proximity", "needs the name"},
        {"control H IOCTL_RW_NO_SUCH", "no I/O control name"},
        {"control H 0x1FFFFFFFF", "no I/O control name or number"},
        {"write H 0G", "is not hex bytes"},
        {"send H", "takes the form"},
        {"read H 70000", "not a size"},
        {"async T wait 1s", "runs control, write, send or read"},
        {"async T jump", "the background action: no action `jump`"},
        {"expect", "says what to expect"},
        {"expect error ERROR_MADE_UP", "no error or status name"},
        {"expect u32 0x100000000", "not a 32-bit number"},
        {"expect ok within=1s", "within= goes with"},
        {"expect pool dirty", "expect pool clean"},
        {"plug unit=", "is not KEY=VALUE"},
        {"plug unit=1 unit=2", "given twice"},
        {"connect H share=sideways", "a connection is shared, exclusive or direct"},
        {"connect H protocol=t2", "the protocols are t0, t1 or any"},
        {"transmit H", "takes the form `transmit CARDHANDLE HEX ...|empty`"},
        {"transmit H empty 00", "is not hex bytes"},
        {"reconnect", "takes the form `reconnect CARDHANDLE [leave|reset|unpower]"},
        {"reconnect K eject", "a reconnect leaves the card with leave, reset or unpower"},
        {"reconnect K share=sideways", "a connection is shared, exclusive or direct"},
        {"reconnect K protocol=t2", "the protocols are t0, t1 or any"},
        {"open H client in=2nd", "a process is named like a handle"},
        {"expect nothing 00", "takes the form `expect nothing`"},
        {"place C iso-dep-files app-delay=soon", "app-delay=soon: a duration"},
        {"place C iso-dep-files wtxm=64", "wtxm=64: a multiplier from 0 to 63"},
        {"place C type-b-files wtxm=x", "wtxm=x: a multiplier from 0 to 63"},
        {"place C classic-1k app-delay=1ms", "has no option app-delay"},
        {"transmit H 0A4", "is not hex bytes"},
        {"disconnect H gently", "a card is left with leave, reset, unpower or eject"},
        {"status", "takes the form `status CARDHANDLE`"},
        {"expect sw 90", "a status word is two bytes"},
        {"expect reader full", "sees the reader present, empty or gone"},
        {"publish P", "takes the form `publish HANDLE TYPE [in=PROCESS]`"},
        {"subscribe S NDEF in=9lives", "a process is named like a handle"},
        {"payload P hex 0G", "is not hex bytes"},
        {"payload P morse ...", "no content form `morse`"},
        {"payload P mime text/plain", "takes a MIME type and the text"},
        {"deliver", "takes the form `deliver"},
        {"next S within=soon", "not a duration"},
        {"transmitted P size=4", "takes no option size"},
        {"enable", "takes the form `enable HANDLE`"},
        {"phone F place nfc-dep miu=256", "miu= goes with `phone P place llcp` only"},
        {"phone F place llcp miu=127", "an MIU of 128 to 2175"},
        {"phone F place llcp rw=16", "a receive window of 1 to 15"},
        {"phone F place llcp answers=8G", "answers= takes hex bytes"},
    };
    for (const Case& c : cases)
    {
        const ParsedLine parsed = ParseLine(c.line, 12);
        ASSERT_TRUE(parsed.error) << c.line;
        EXPECT_FALSE(parsed.action) << c.line;
        EXPECT_TRUE(parsed.error->starts_with("line 12: " + std::string(c.line) + ": ")) << *parsed.error;
        EXPECT_NE(parsed.error->find(c.reason), std::string::npos) << *parsed.error;
    }
}

TEST(MarlokParser, ScriptReportsEveryBadLineAndNumbersFromOne)
{
    const Script script = ParseScript("plug\r\n\n# comment\nwait 5\nwait 5ms\nbogus");
    ASSERT_EQ(script.actions.size(), 2u);
    EXPECT_EQ(script.actions[0].line, 1);
    // The carriage return must not stay in the text, or it would show up in messages that quote
    // the line.
    EXPECT_EQ(script.actions[0].text, "plug");
    EXPECT_EQ(script.actions[1].line, 5);
    ASSERT_EQ(script.errors.size(), 2u);
    EXPECT_TRUE(script.errors[0].starts_with("line 4: wait 5: ")) << script.errors[0];
    EXPECT_TRUE(script.errors[1].starts_with("line 6: bogus: ")) << script.errors[1];
}

// Lines of arbitrary bytes never crash the parser: each is refused or understood.
TEST(MarlokParser, ArbitraryBytesAreRefusedNotFatal)
{
    // With a fixed seed the lines are the same on each run, so a failure can be repeated.
    uint32_t state = 12345;
    for (int i = 0; i < 2000; ++i)
    {
        std::string line;
        const size_t length = state % 40;
        for (size_t j = 0; j < length; ++j)
        {
            state = state * 1103515245 + 12345;
            // The byte comes from bits 16 to 23, because the lowest bits of a generator of this
            // kind repeat after a few steps. The value may be zero or above 0x7F.
            line += static_cast<char>(state >> 16);
        }
        // Random bytes alone would seldom get past the verb. So i = 0, 4, 8 and so on start as a
        // card line and i = 2, 6, 10 as a byte comparison, while odd i stay raw.
        if (i % 2 == 0)
            line = std::string(i % 4 == 0 ? "place C1 classic-1k " : "expect bytes ") + line;
        const ParsedLine parsed = ParseLine(line, 1);
        // Neither is allowed, as for a line of blanks, but both together would leave it open
        // whether to run the line or report it.
        EXPECT_FALSE(parsed.action && parsed.error);
    }
}

// Each kind must build from no options at all. Its identity must not be empty either, because the
// runner tells by the identity which card the driver holds as the current one.
TEST(MarlokCatalogue, EveryKindBuildsWithItsDefaultsAndIdentity)
{
    for (const CatalogueEntry& entry : Catalogue())
    {
        std::string error;
        const std::shared_ptr<sim::rf::Card> card = MakeCard(entry.kind, {}, &error);
        ASSERT_NE(card, nullptr) << entry.kind << ": " << error;
        EXPECT_FALSE(CardIdentity(*card).empty()) << entry.kind;
    }
    EXPECT_NE(DescribeCatalogue().find("block:SERVICE:N=HEX"), std::string::npos);
    for (const CatalogueEntry& entry : ReaderCatalogue())
    {
        std::string error;
        EXPECT_TRUE(MakeReaderConfig(entry.kind, {}, &error)) << entry.kind << ": " << error;
        // The blanks around the kind keep a short name such as `ble` from being found inside a
        // longer word of the description.
        EXPECT_NE(DescribeCatalogue().find("  " + entry.kind + " "), std::string::npos) << entry.kind;
    }
}

TEST(MarlokCatalogue, OptionsReachTheCard)
{
    std::string error;
    // The cast checks the concrete type as well: the pointer is null both when the card was
    // refused and when another class was built for the kind.
    auto classic = std::dynamic_pointer_cast<sim::rf::MifareClassicCard>(
        MakeCard("classic-1k", {{"uid", "01020304"}, {"block:4", "00112233445566778899AABBCCDDEEFF"}}, &error));
    ASSERT_NE(classic, nullptr) << error;
    EXPECT_EQ(classic->Uid(), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(classic->Block(4)[15], 0xFF);

    auto ultralight =
        std::dynamic_pointer_cast<sim::rf::UltralightCard>(MakeCard("ultralight-c", {{"page:40", "DEADBEEF"}}, &error));
    ASSERT_NE(ultralight, nullptr) << error;
    EXPECT_EQ(ultralight->Page(40)[0], 0xDE);

    // `block:1009:3` names a service and a block in it, and the service is read as hex, hence
    // 0x1009 below. The `idm` bytes come back as the card's identity.
    auto qantor = std::dynamic_pointer_cast<sim::rf::QantorCard>(MakeCard(
        "qantor", {{"idm", "0102030405060708"}, {"block:1009:3", "000102030405060708090A0B0C0D0E0F"}}, &error));
    ASSERT_NE(qantor, nullptr) << error;
    EXPECT_EQ(CardIdentity(*qantor), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(qantor->Block(0x1009, 3)[15], 0x0F);
    // The option is well formed, but the card has no service 0x2000. MakeCard then returns null
    // and fills the error instead of building a card without the block.
    EXPECT_EQ(MakeCard("qantor", {{"block:2000:0", "000102030405060708090A0B0C0D0E0F"}}, &error), nullptr);
    EXPECT_NE(error.find("no such service"), std::string::npos) << error;
}

TEST(MarlokCatalogue, OptionsReachTheReader)
{
    std::string error;
    const auto usb = MakeReaderConfig("usb", {{"unit", "3"}, {"serial", "SN1"}}, &error);
    ASSERT_TRUE(usb) << error;
    // The configuration is a variant, so std::get also checks the kind: it throws if `usb` built
    // another type.
    EXPECT_EQ(std::get<sim::UsbReaderConfig>(*usb).unitNumber, 3u);
    EXPECT_EQ(std::get<sim::UsbReaderConfig>(*usb).serialNumber, u"SN1");

    // The address is accepted in lower case and without colons too. Its first byte is the most
    // significant one, which gives 0x0A1B2C3D4E60.
    const auto ble =
        MakeReaderConfig("ble", {{"address", "0a1b2c3d4e60"}, {"connected", "no"}, {"name", "Two"}}, &error);
    ASSERT_TRUE(ble) << error;
    const auto& config = std::get<sim::BleReaderConfig>(*ble);
    EXPECT_EQ(config.address, 0x0A1B2C3D4E60u);
    EXPECT_FALSE(config.connected);
    EXPECT_EQ(config.name, u"Two");
    // Two readers of different addresses are two devices, each in a container of its own.
    const auto other = MakeReaderConfig("ble", {{"address", "0A:1B:2C:3D:4E:61"}}, &error);
    ASSERT_TRUE(other) << error;
    // The two addresses differ in the last byte alone, 60 against 61, and that has to be enough to
    // give another container. The comparison is true when any byte of the GUIDs differs.
    EXPECT_NE(std::memcmp(&std::get<sim::BleReaderConfig>(*other).containerId, &config.containerId, sizeof(GUID)), 0);
}

// A background task carries a whole line of its own: a proximity handle's waits as well as the I/O calls, each
// checked as its own line would be, so that `await TASK` finds the very request the task holds.
TEST(MarlokParser, AsyncLinesCarryTheirBackgroundAction)
{
    struct Case
    {
        const char* line;
        Verb inner;
        std::vector<std::string> innerWords;
        Options innerOptions;
    };
    // Options after the inner verb go to the inner action, and so does the handle. The rows cover
    // both ways a task is run: I/O calls, and proximity waits, which the runner handles apart.
    const Case cases[] = {
        {"async T read H 64", Verb::Read, {"H", "64"}, {}},
        {"async T control H IOCTL_RW_GET_VERSION out=4", Verb::Control, {"H", "IOCTL_RW_GET_VERSION"}, {{"out", "4"}}},
        {"async DEP next D within=5s", Verb::Next, {"D"}, {{"within", "5s"}}},
        {"async N next S size=1024 within=3s", Verb::Next, {"S"}, {{"size", "1024"}, {"within", "3s"}}},
        {"async Out transmitted P within=2s", Verb::Transmitted, {"P"}, {{"within", "2s"}}},
    };
    for (const Case& c : cases)
    {
        const ParsedLine parsed = ParseLine(c.line, 4);
        ASSERT_TRUE(parsed.action && parsed.action->inner) << c.line << ": " << parsed.error.value_or("");
        EXPECT_EQ(parsed.action->verb, Verb::Async) << c.line;
        // The runner takes the task's name from the outer words and the handle from the first
        // inner word, so a handle left in the outer list would be lost to it.
        EXPECT_EQ(parsed.action->words.size(), 1u) << c.line;
        EXPECT_TRUE(parsed.action->options.empty()) << c.line << ": the options are the background action's";
        EXPECT_EQ(parsed.action->inner->verb, c.inner) << c.line;
        EXPECT_EQ(parsed.action->inner->words, c.innerWords) << c.line;
        EXPECT_EQ(parsed.action->inner->options, c.innerOptions) << c.line;
        // The inner action carries the script line too, so a message about it points to the right
        // place.
        EXPECT_EQ(parsed.action->inner->line, 4) << c.line;
    }

    struct Refusal
    {
        const char* line;
        const char* reason;
    };
    // A refusal of the inner action keeps its own wording behind `the background action: `. The
    // limit `within=` belongs to the action that was started, so `await` refuses it.
    const Refusal refusals[] = {
        {"async DEP", "needs the action to start"},
        {"async DEP next D E", "the background action: takes the form `next HANDLE [size=N] [within=DURATION]`"},
        {"async DEP next D within=soon", "the background action: within=soon: not a duration"},
        {"async DEP next D colour=red", "the background action: takes no option colour"},
        {"async Out transmitted P size=4", "the background action: takes no option size"},
        {"async P payload P hex 01", "a proximity handle's next or transmitted"},
        {"async 1T next D", "takes the form `async TASK ACTION"},
        {"await DEP within=1s", "takes no option within"},
        {"await DEP N", "takes the form `await TASK`"},
    };
    for (const Refusal& r : refusals)
    {
        const ParsedLine parsed = ParseLine(r.line, 9);
        ASSERT_TRUE(parsed.error) << r.line;
        EXPECT_FALSE(parsed.action) << r.line;
        EXPECT_NE(parsed.error->find(r.reason), std::string::npos) << r.line << " -> " << *parsed.error;
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this is a test of the prefix.
        EXPECT_EQ(parsed.error->rfind("line 9: ", 0), 0u) << *parsed.error;
    }
}

} // namespace
// The records the tool builds are the NFC Forum's (the same bytes an NDEF library writes for them).
TEST(MarlokParser, ContentForms)
{
    struct Case
    {
        const char* line;
        const char* hex;
    };
    // The third byte is the payload's length. `hello, world` has 12 characters, plus a status byte
    // and the two letters `en`, which makes 15 or 0x0F. `tel:` shrinks to the code 05, so `tel:x5`
    // needs 3 bytes. `urn:epc:id:` has a code of its own, 1E, and must win over the shorter prefix
    // `urn:`. The MIME row holds a type of 10 characters (0A) and 5 bytes of text.
    const Case cases[] = {
        {"deliver text en hello, world", "D1 01 0F 54 02 65 6E 68 65 6C 6C 6F 2C 20 77 6F 72 6C 64"},
        {"deliver uri tel:x5", "D1 01 03 55 05 78 35"},
        {"deliver uri urn:epc:id:x30", "D1 01 04 55 1E 78 33 30"},
        {"deliver mime text/plain hello", "D2 0A 05 74 65 78 74 2F 70 6C 61 69 6E 68 65 6C 6C 6F"},
        {"deliver utf16 ab", "61 00 62 00"},
        {"deliver hex 01 0203", "01 02 03"},
    };
    for (const Case& c : cases)
    {
        const ParsedLine parsed = ParseLine(c.line, 1);
        ASSERT_TRUE(parsed.action) << c.line << ": " << parsed.error.value_or("");
        // The second argument is the index of the word where the content form begins: 0 for
        // `deliver`, while the runner passes 1 after a handle and 2 for `expect ndef NAME`.
        EXPECT_EQ(ContentOf(*parsed.action, 0), ParseHex(c.hex)) << c.line;
    }
}

} // namespace marlok

// The host command set through an application's handle: each command's answer bytes and the chip or card command
// it becomes, every length and session check with its error number, the transaction counter, and answers that
// would not fit one frame.
#include "host_client_fixture.h"

#include "common/chip_command_set.h"
#include "core/device_context.h"

#include <gtest/gtest.h>

namespace
{

using namespace host_client;

// Adds nothing to the fixture; it exists so the tests below share one suite name. The helpers and
// the members reader_, card_, context_ and hostValue_ are inherited.
class HostCommandsTest : public HostClientTest
{
};

// Identify needs no session, so the commands go out raw through Host rather than Session. The
// table holds the exact length, three bytes, and one byte to either side of it.
TEST_F(HostCommandsTest, IdentifyReportsTheReaderIdentityWithTheUnitNumber)
{
    EXPECT_EQ(DeviceId()[7], kUnit) << "the identity's last byte is the unit number";
    struct Case
    {
        Bytes command;
        uint32_t error;
    };
    const Case cases[] = {
        {{RWCMD_IDENTIFY, 0x00, 0x00}, RW_ERROR_NONE},
        {{RWCMD_IDENTIFY, 0xAB, 0xCD}, RW_ERROR_NONE}, // the two parameter bytes are not examined
        {{RWCMD_IDENTIFY, 0x00}, RW_ERROR_BAD_COMMAND},
        {{RWCMD_IDENTIFY, 0x00, 0x00, 0x00}, RW_ERROR_BAD_COMMAND},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.command.size());
        reader_->Chip().ClearRecord();
        const Reply reply = Host(c.command);
        // A refused command is still a successful write: the refusal shows in the last error and
        // in the answer bytes, so both are checked apart from the write result.
        EXPECT_EQ(reply.writeError, kOk);
        EXPECT_EQ(reply.lastError, c.error);
        if (c.error != RW_ERROR_NONE)
        {
            EXPECT_EQ(reply.raw, ErrorAnswer());
            EXPECT_TRUE(reader_->Chip().ReceivedCommands().empty()) << "a refused command reaches no chip";
            continue;
        }
        ASSERT_TRUE(reply.data);
        ASSERT_EQ(reply.data->size(), RW_IDENTIFY_ANSWER);
        EXPECT_EQ((*reply.data)[0], 0x01);
        // Answer layout as checked here: a code byte, the eight identity bytes at 1 to 8, then the
        // time from offset 9, whose first two bytes come again at 17 and 18.
        EXPECT_EQ(Slice(*reply.data, 1, 8), DeviceId());
        EXPECT_EQ(Slice(*reply.data, 17, 2), Slice(*reply.data, 9, 2)) << "the time's low bytes, read again";
        // One version request per identify shows that the reader asks the chip when the command
        // runs. The record was cleared at the top of the loop, so earlier traffic cannot count.
        EXPECT_EQ(ChipCommands(CHIPCMD_GET_FIRMWARE_VERSION).size(), 1u);
    }
}

// Walks the opening sequence in order: a challenge must succeed before authenticate is accepted,
// and authenticate must return the reader's challenge bytes. The steps build on each other's
// session state, so they cannot be reordered.
TEST_F(HostCommandsTest, SessionOpensOnlyWithTheRightIdentityAndChallenge)
{
    Bytes otherUnit = DeviceId();
    // Byte 7 is the unit number, so flipping its lowest bit gives an identity that differs from
    // the right one in the unit alone.
    otherUnit[7] ^= 0x01;
    Reply reply = Host(Cat({{RWCMD_CHALLENGE, 0, 0}, otherUnit, hostValue_}));
    EXPECT_EQ(reply.lastError, RW_ERROR_DEVICE_ID);
    // Eight zero bytes make the command the right length, so the refusal comes from the session
    // state and not from a length check.
    reply = Host(Cat({{RWCMD_AUTHENTICATE, 0, 0}, DeviceId(), Bytes(8)}));
    EXPECT_EQ(reply.lastError, RW_ERROR_SESSION_STATE) << "the refused challenge left the session at 0";

    reply = Host(Cat({{RWCMD_CHALLENGE, 0, 0}, DeviceId(), hostValue_}));
    ASSERT_TRUE(reply.data);
    ASSERT_EQ(reply.data->size(), RW_CHALLENGE_ANSWER);
    // The answer is the code, the host's own eight bytes echoed back, then the reader's eight
    // challenge bytes from offset 9, which authenticate has to send back.
    EXPECT_EQ(Slice(*reply.data, 0, 9), Cat({{0x03}, hostValue_}));
    const auto switches = ChipCommands(CHIPCMD_SWITCH_RF);
    ASSERT_FALSE(switches.empty()) << "the challenge switches the field off";
    EXPECT_EQ(switches.back().parameters, Bytes{0x00});
    const Bytes challenge = Slice(*reply.data, 9, 8);

    Bytes wrong = challenge;
    // A single changed bit is enough to be refused, so the comparison has to cover the first
    // byte's top bit too.
    wrong[0] ^= 0x80;
    reply = Host(Cat({{RWCMD_AUTHENTICATE, 0, 0}, DeviceId(), wrong}));
    EXPECT_EQ(reply.lastError, RW_ERROR_BAD_COMMAND);
    reply = Host(Cat({{RWCMD_AUTHENTICATE, 0, 0}, otherUnit, challenge}));
    EXPECT_EQ(reply.lastError, RW_ERROR_DEVICE_ID);
    reply = Host(Cat({{RWCMD_AUTHENTICATE, 0, 0}, DeviceId(), challenge}));
    EXPECT_EQ(reply.data, (Bytes{0x05, 0x00})) << "a failed attempt does not use the challenge up";

    // The same bytes that succeeded a moment ago now fail on state alone: authenticate is accepted
    // between a challenge and its first success, not after it.
    reply = Host(Cat({{RWCMD_AUTHENTICATE, 0, 0}, DeviceId(), challenge}));
    EXPECT_EQ(reply.lastError, RW_ERROR_SESSION_STATE) << "the session is open: authentication is over";
}

// The reader keeps the last counter used. A command's counter must be larger, and the answer uses
// up the next one. Traced here: 0 is refused against 0; 1 is taken and leaves 2; 2 is refused; 7
// is taken and leaves 8; 20 is taken and leaves 21.
TEST_F(HostCommandsTest, TransactionCounterMustIncrease)
{
    OpenSession();
    // Get status serves as the probe because it changes no setting: two fixed parameter bytes,
    // then eight bytes whose values do not matter.
    const Bytes status = {RW_STATUS_PARAMETER_1, RW_STATUS_PARAMETER_2, 0, 0, 0, 0, 0, 0, 0, 0};
    auto getStatus = [&](const Bytes& tv) { return Host(Cat({{RWCMD_GET_STATUS}, tv, status})); };

    EXPECT_EQ(getStatus(Tv(0)).lastError, RW_ERROR_TRANSACTION_VALUE) << "0 is not larger than 0";
    Reply reply = getStatus(Tv(1));
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(Slice(*reply.data, 1, 8), Tv(2)) << "the answer carries the counter + 1";
    EXPECT_EQ(getStatus(Tv(2)).lastError, RW_ERROR_TRANSACTION_VALUE) << "the answer's counter is used up too";
    reply = getStatus(Tv(7));
    ASSERT_TRUE(reply.data) << "any larger counter is taken";
    EXPECT_EQ(Slice(*reply.data, 1, 8), Tv(8));

    Bytes otherSession = Tv(20);
    // Changes a byte of the transaction value outside the counter, so the value belongs to another
    // session. The counter 20 itself would be acceptable, as the next call shows.
    otherSession[5] ^= 0x01;
    EXPECT_EQ(getStatus(otherSession).lastError, RW_ERROR_TRANSACTION_VALUE);
    EXPECT_TRUE(getStatus(Tv(20)).data) << "the refused value changed nothing";

    reply = getStatus(Tv(0xFFFF));
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(Slice(*reply.data, 1, 8), Tv(0)) << "the answer's counter wraps";
    // After 0xFFFF no counter is left. Although the answer showed 0, the reader must not compare
    // against that wrapped 0, or counter 1 would be taken and old values could be used again.
    for (uint16_t counter : {uint16_t(1), uint16_t(0x8000), uint16_t(0xFFFF)})
        EXPECT_EQ(getStatus(Tv(counter)).lastError, RW_ERROR_TRANSACTION_VALUE) << "counter " << counter;

    OpenSession();
    EXPECT_TRUE(getStatus(Tv(1)).data) << "a new challenge starts the counter again";
}

// Before any challenge, known commands fail on the session state and unknown codes fail as
// unknown. The code is therefore looked up before the state is checked. Identify and challenge are
// not in the table because they work without a session.
TEST_F(HostCommandsTest, SessionStateGatesEveryCommand)
{
    struct Case
    {
        uint8_t code;
        uint32_t inStateNone;
    };
    const Case cases[] = {
        {RWCMD_AUTHENTICATE, RW_ERROR_SESSION_STATE},
        {RWCMD_FINISH, RW_ERROR_SESSION_STATE},
        {RWCMD_SET_OPTION, RW_ERROR_SESSION_STATE},
        {RWCMD_GET_STATUS, RW_ERROR_SESSION_STATE},
        {RWCMD_DIAGNOSE, RW_ERROR_SESSION_STATE},
        {RWCMD_GET_VERSION, RW_ERROR_SESSION_STATE},
        {RWCMD_POLLING, RW_ERROR_SESSION_STATE},
        {RWCMD_REQUEST_SERVICE, RW_ERROR_SESSION_STATE},
        {RWCMD_REQUEST_RESPONSE, RW_ERROR_SESSION_STATE},
        {RWCMD_CARD_COMMAND, RW_ERROR_SESSION_STATE},
        {RWCMD_READ_WITHOUT_ENCRYPTION, RW_ERROR_SESSION_STATE},
        {RWCMD_WRITE_WITHOUT_ENCRYPTION, RW_ERROR_SESSION_STATE},
        {0x01, RW_ERROR_UNKNOWN_COMMAND},
        {0x50, RW_ERROR_UNKNOWN_COMMAND},
        {0xFF, RW_ERROR_UNKNOWN_COMMAND},
    };
    for (const Case& c : cases)
    {
        // All codes get the same 48 bytes behind them, which is the wrong length for several.
        // Finish, for example, takes nothing behind its transaction value, yet it reports the
        // session state, so the state check comes before the length check.
        const Reply reply = Host(Cat({{c.code}, Tv(1), Bytes(40)}));
        EXPECT_EQ(reply.lastError, c.inStateNone) << "code " << int(c.code);
        EXPECT_EQ(reply.raw, ErrorAnswer());
    }
    OpenSession();
    // An open session does not change the error for an unknown code.
    EXPECT_EQ(Session(0x50, {}).lastError, RW_ERROR_UNKNOWN_COMMAND);
    const Reply finished = Session(RWCMD_FINISH, {});
    ASSERT_TRUE(finished.data);
    EXPECT_EQ(*finished.data, Head(RWCMD_FINISH));
    EXPECT_EQ(Session(RWCMD_GET_STATUS, {1, 8, 0, 0, 0, 0, 0, 0, 0, 0}).lastError, RW_ERROR_SESSION_STATE)
        << "finish closed the session";
}

// Every check of a command's own bytes, in the open session.
TEST_F(HostCommandsTest, MalformedCommandsAreRefusedWithTheirErrorNumber)
{
    OpenSession();
    const Bytes idm = card_->idm;
    struct Case
    {
        const char* name;
        uint8_t code;
        Bytes rest; // behind the transaction value
        uint32_t error;
    };
    // Most rows spoil one thing in a command that would otherwise pass, often by a single byte. A
    // one-block write needs 6 + 16 = 22 bytes behind the card's identity and gets 21; the frame
    // "past the end" claims length 3 but has only one byte behind its length byte. The raw polling
    // frame with 4 time slots is the odd one out: it gets the chip error number, where the polling
    // command itself reports a bad command, though no RF command goes out in either case.
    const Case cases[] = {
        {"finish too long", RWCMD_FINISH, {0}, RW_ERROR_BAD_COMMAND},
        {"set option too short", RWCMD_SET_OPTION, {2}, RW_ERROR_BAD_COMMAND},
        {"option flag too long", RWCMD_SET_OPTION, {2, 1, 1, 0}, RW_ERROR_BAD_COMMAND},
        {"option flag parameter", RWCMD_SET_OPTION, {2, 2, 1}, RW_ERROR_BAD_COMMAND},
        {"option flag value", RWCMD_SET_OPTION, {2, 1, 2}, RW_ERROR_BAD_COMMAND},
        {"card option short", RWCMD_SET_OPTION, Cat({{3, 0x11, 0}, idm, Bytes(7)}), RW_ERROR_BAD_COMMAND},
        {"card option parameter", RWCMD_SET_OPTION, Cat({{3, 0x10, 0}, idm, Bytes(8)}), RW_ERROR_BAD_COMMAND},
        {"unknown option", RWCMD_SET_OPTION, {4, 1, 1}, RW_ERROR_BAD_COMMAND},
        {"status short", RWCMD_GET_STATUS, Cat({{1, 8}, Bytes(7)}), RW_ERROR_BAD_COMMAND},
        {"status parameters", RWCMD_GET_STATUS, Cat({{1, 9}, Bytes(8)}), RW_ERROR_BAD_COMMAND},
        {"diagnose short", RWCMD_DIAGNOSE, {0}, RW_ERROR_BAD_COMMAND},
        {"card self-test without its time-out bytes", RWCMD_DIAGNOSE, {3, 0, 0x10, 0x27, 0}, RW_ERROR_BAD_COMMAND},
        {"version selector", RWCMD_GET_VERSION, {0x7F}, RW_ERROR_BAD_COMMAND},
        {"version long", RWCMD_GET_VERSION, {0x7E, 0}, RW_ERROR_BAD_COMMAND},
        {"polling short", RWCMD_POLLING, {0xFF, 0xFF}, RW_ERROR_BAD_COMMAND},
        {"polling time slots", RWCMD_POLLING, {0xFF, 0xFF, 2}, RW_ERROR_BAD_COMMAND},
        {"polling time slots 16", RWCMD_POLLING, {0xFF, 0xFF, 16}, RW_ERROR_BAD_COMMAND},
        {"request service short", RWCMD_REQUEST_SERVICE, Cat({idm, {1, 0x08}}), RW_ERROR_BAD_COMMAND},
        {"request response short", RWCMD_REQUEST_RESPONSE, Slice(idm, 0, 7), RW_ERROR_BAD_COMMAND},
        {"request response long", RWCMD_REQUEST_RESPONSE, Cat({idm, {0}}), RW_ERROR_BAD_COMMAND},
        {"card command short", RWCMD_CARD_COMMAND, {0, 0, 0, 0, 1}, RW_ERROR_BAD_COMMAND},
        {"card frame of length 0", RWCMD_CARD_COMMAND, {0, 0, 0, 0, 0, 0x04}, RW_ERROR_BAD_COMMAND},
        {"card frame past the end", RWCMD_CARD_COMMAND, {0, 0, 0, 0, 3, 0x04}, RW_ERROR_BAD_COMMAND},
        {"polling card frame short", RWCMD_CARD_COMMAND, {0, 0, 0, 0, 5, 0x00, 0xFF, 0xFF, 0x01}, RW_ERROR_BAD_COMMAND},
        {"polling card time slots",
         RWCMD_CARD_COMMAND,
         {0, 0, 0, 0, 6, 0x00, 0xFF, 0xFF, 0x01, 4},
         RW_ERROR_CHIP_ERROR},
        {"read short", RWCMD_READ_WITHOUT_ENCRYPTION, Cat({idm, {1, 0x0B, 0x00, 1, 0x80}}), RW_ERROR_BAD_COMMAND},
        {"write short", RWCMD_WRITE_WITHOUT_ENCRYPTION, Cat({idm, Bytes(21)}), RW_ERROR_BAD_COMMAND},
    };
    for (const Case& c : cases)
    {
        // Both records are cleared for each row, so the checks that nothing reached the card see
        // this row's traffic alone.
        reader_->Chip().ClearRecord();
        card_->ClearFrames();
        const Reply reply = Session(c.code, c.rest);
        EXPECT_EQ(reply.lastError, c.error) << c.name;
        EXPECT_EQ(reply.raw, ErrorAnswer()) << c.name;
        EXPECT_TRUE(card_->Frames().empty()) << c.name << ": a refused command reaches no card";
        EXPECT_TRUE(ChipCommands(CHIPCMD_RF_COMMUNICATE).empty()) << c.name;
    }
    // This also guards the rows above: had one of them closed the session, the later ones would
    // have failed on the session state.
    EXPECT_TRUE(Session(RWCMD_GET_STATUS, {1, 8, 0, 0, 0, 0, 0, 0, 0, 0}).data) << "the session is still open";
}

TEST_F(HostCommandsTest, ReaderCommandsAnswerWithTheirBytes)
{
    OpenSession();
    sim::ChipIdentity identity = reader_->Chip().Identity();
    // Two different bytes make the order visible: 0x1234 must arrive as 0x34, 0x12, low byte
    // first.
    identity.firmwareVersion = 0x1234;
    reader_->Chip().SetIdentity(identity);

    // The eight nines stand where other tests send zeros and show that these bytes are not
    // examined.
    Reply reply = Session(RWCMD_GET_STATUS, {1, 8, 9, 9, 9, 9, 9, 9, 9, 9});
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(*reply.data, Cat({Head(RWCMD_GET_STATUS), {0x00, 0x00, 0x01, RW_STATUS_RATE_212}}));

    reply = Session(RWCMD_GET_VERSION, {0x7E});
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(*reply.data, Cat({Head(RWCMD_GET_VERSION), {0x34, 0x12}}));

    reply = Session(RWCMD_SET_OPTION, {2, 1, 1});
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(*reply.data, Cat({Head(RWCMD_SET_OPTION), {0x00, 0x00}}));
    // The answer alone would not prove that the flag was kept, so the test looks into the client's
    // entry, the first one in the table.
    EXPECT_EQ(context_->clientTable.clients[0]->optionFlag, 1);

    reader_->Chip().ClearRecord();
    // Sub-test 0, a filler byte, then three data bytes. The answer puts one byte, 0x03, in front
    // of the echoed data, which matters for the size limit tested further down.
    reply = Session(RWCMD_DIAGNOSE, {0x00, 0xEE, 0x01, 0x02, 0x03});
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(*reply.data, Cat({Head(RWCMD_DIAGNOSE), {0x03, 0x01, 0x02, 0x03}})) << "the self-test echoes its data";
    ASSERT_EQ(ChipCommands(CHIPCMD_DIAGNOSE).size(), 1u);
    EXPECT_EQ(ChipCommands(CHIPCMD_DIAGNOSE)[0].parameters, (Bytes{0x00, 0x01, 0x02, 0x03}))
        << "the byte behind the sub-test is not sent";
}

// Checks both directions for each command: the exact bytes handed to the chip and the exact answer
// to the host. Apart from the raw card command, the host's bytes carry no card frame length or
// code; the reader adds them.
TEST_F(HostCommandsTest, CardCommandsAnswerWithTheCardsBytes)
{
    OpenSession();
    const Bytes idm = card_->idm;
    // 0x2710 is 10,000, so one chip unit is 0.1 ms.
    const Bytes timeout1000 = {0x10, 0x27}; // 1,000 ms in chip units, little-endian
    struct Case
    {
        const char* name;
        uint8_t code;
        Bytes rest;
        // The two time-out bytes, then the card frame, whose first byte is its length and counts
        // itself. For the write: 1 length + 1 code + 8 identity + 6 for service and block lists +
        // 16 data = 32.
        Bytes chipParameters; // what the RF command carried
        // For the raw card command this is the card's whole frame, length and code included. The
        // other commands strip the frame: request response keeps just the one byte behind the
        // card's identity.
        Bytes answer;         // behind the answer head
    };
    // The values are picked so that moved or dropped bytes show. Polling inserts a 0x02 between
    // the system code and the time slots, the card option's 0xEE filler must not reach the card,
    // and the four leading bytes of a raw card command are not sent on.
    const Case cases[] = {
        {"polling",
         RWCMD_POLLING,
         {0x12, 0xFC, 0x03},
         Cat({timeout1000, {6, 0x00, 0x12, 0xFC, 0x02, 0x03}}),
         Cat({{0x01}, idm, card_->pmm})},
        {"request response", RWCMD_REQUEST_RESPONSE, idm, Cat({timeout1000, {10, 0x04}, idm}), {0x00}},
        {"request service",
         RWCMD_REQUEST_SERVICE,
         Cat({idm, {2, 0x0B, 0x10, 0x4B, 0x10}}),
         Cat({timeout1000, {15, 0x02}, idm, {2, 0x0B, 0x10, 0x4B, 0x10}}),
         {2, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"read", RWCMD_READ_WITHOUT_ENCRYPTION, Cat({idm, {1, 0x0B, 0x00, 1, 0x80, 0x00}}),
         Cat({timeout1000, {16, 0x06}, idm, {1, 0x0B, 0x00, 1, 0x80, 0x00}}), Cat({{0, 0, 1}, card_->blocks})},
        {"write",
         RWCMD_WRITE_WITHOUT_ENCRYPTION,
         Cat({idm, {1, 0x09, 0x00, 1, 0x80, 0x00}, Seq(16)}),
         Cat({timeout1000, {32, 0x08}, idm, {1, 0x09, 0x00, 1, 0x80, 0x00}, Seq(16)}),
         {0, 0}},
        {"card option",
         RWCMD_SET_OPTION,
         Cat({{3, 0x11, 0xEE}, idm, Seq(8, 0x40)}),
         Cat({timeout1000, {18, 0x20}, idm, Seq(8, 0x40)}),
         {0, 0}},
        {"card command", RWCMD_CARD_COMMAND, Cat({{0, 0, 0, 0}, {10, 0x04}, idm}), Cat({timeout1000, {10, 0x04}, idm}),
         Cat({{11, 0x05}, idm, {0x00}})},
        {"polling card command",
         RWCMD_CARD_COMMAND,
         {0, 0, 0, 0, 6, 0x00, 0xFF, 0xFF, 0x01, 0x00},
         Cat({timeout1000, {6, 0x00, 0xFF, 0xFF, 0x01, 0x00}}),
         Cat({{18, 0x01}, idm, card_->pmm})},
    };
    for (const Case& c : cases)
    {
        reader_->Chip().ClearRecord();
        const Reply reply = Session(c.code, c.rest);
        ASSERT_TRUE(reply.data) << c.name << ": error " << reply.lastError;
        EXPECT_EQ(*reply.data, Cat({Head(c.code), c.answer})) << c.name;
        const auto sent = ChipCommands(CHIPCMD_RF_COMMUNICATE);
        // Exactly one RF command per host command: no retry and no extra polling in front.
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].parameters, c.chipParameters) << c.name;
    }
}

// Runs five faults against three commands. A wrong identity, a wrong code or a count larger than
// the data is a bad answer, silence is a time-out, and a nonzero RF status from the chip is an RF
// error.
TEST_F(HostCommandsTest, CardAnswersThatAreNotWhatWasAskedAreRefused)
{
    OpenSession();
    const Bytes idm = card_->idm;
    struct Case
    {
        QantorCard::Fault fault;
        uint32_t rfStatus;
        uint32_t error;
    };
    const Case cases[] = {
        {QantorCard::Fault::WrongIdm, 0, RW_ERROR_BAD_ANSWER},
        {QantorCard::Fault::WrongCode, 0, RW_ERROR_BAD_ANSWER},
        {QantorCard::Fault::ClaimsMore, 0, RW_ERROR_BAD_ANSWER},
        {QantorCard::Fault::Silent, 0, RW_ERROR_TIMEOUT},
        {QantorCard::Fault::None, 0x01, RW_ERROR_RF},
    };
    const std::pair<uint8_t, Bytes> commands[] = {
        {RWCMD_REQUEST_RESPONSE, idm},
        {RWCMD_READ_WITHOUT_ENCRYPTION, Cat({idm, {1, 0x0B, 0x00, 1, 0x80, 0x00}})},
        {RWCMD_WRITE_WITHOUT_ENCRYPTION, Cat({idm, {1, 0x09, 0x00, 1, 0x80, 0x00}, Seq(16)})},
    };
    for (const Case& c : cases)
    {
        card_->SetFault(c.fault);
        card_->rfStatus = c.rfStatus;
        for (const auto& [code, rest] : commands)
        {
            // The session survives these failures; otherwise the second command would report the
            // session state instead of the fault.
            const Reply reply = Session(code, rest);
            EXPECT_EQ(reply.lastError, c.error) << "fault " << int(c.fault) << ", command " << int(code);
            EXPECT_EQ(reply.raw, ErrorAnswer());
        }
    }
    // Back to a working card that merely says no. Nonzero status flags are the card's own verdict,
    // so the host gets a normal answer with both flags and a block count of 0, not an error
    // number.
    card_->SetFault(QantorCard::Fault::None);
    card_->rfStatus = 0;
    card_->flag1 = 0x01;
    card_->flag2 = 0xA1;
    const Reply reply = Session(RWCMD_READ_WITHOUT_ENCRYPTION, Cat({idm, {1, 0x0B, 0x00, 1, 0x80, 0x00}}));
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(*reply.data, Cat({Head(RWCMD_READ_WITHOUT_ENCRYPTION), {0x01, 0xA1, 0x00}}))
        << "status flags that are not clean come with no block data";
}

// Replaces single chip commands with canned answers. Identify reaches the version request and a
// challenge reaches the field switch, so those two host commands carry the cases. The version must
// be exactly two bytes: one and three are both refused.
TEST_F(HostCommandsTest, ChipAnswersOfTheWrongShapeAreRefused)
{
    struct Case
    {
        const char* name;
        uint8_t chipCommand;
        sim::ChipAnswer answer; // behind the answer code; none for the chip's error frame
        Bytes command;
        uint32_t error;
    };
    const Bytes challenge = Cat({{RWCMD_CHALLENGE, 0, 0}, DeviceId(), hostValue_});
    const Case cases[] = {
        {"version too short", CHIPCMD_GET_FIRMWARE_VERSION, Bytes{0x08}, {RWCMD_IDENTIFY, 0, 0}, RW_ERROR_BAD_ANSWER},
        {"version too long", CHIPCMD_GET_FIRMWARE_VERSION, Bytes{0, 8, 0}, {RWCMD_IDENTIFY, 0, 0}, RW_ERROR_BAD_ANSWER},
        {"version refused", CHIPCMD_GET_FIRMWARE_VERSION, std::nullopt, {RWCMD_IDENTIFY, 0, 0}, RW_ERROR_CHIP_ERROR},
        {"field switch too long", CHIPCMD_SWITCH_RF, Bytes{0, 0}, challenge, RW_ERROR_BAD_ANSWER},
        {"field switch refused", CHIPCMD_SWITCH_RF, std::nullopt, challenge, RW_ERROR_CHIP_ERROR},
    };
    for (const Case& c : cases)
    {
        // The handler holds its own copy of the answer, so it does not depend on the loop's case.
        // It stays registered until the next one for the same chip command replaces it.
        reader_->Chip().RegisterCommand(
            c.chipCommand, [answer = c.answer](std::span<const uint8_t>) -> sim::ChipAnswer { return answer; });
        const Reply reply = Host(c.command);
        EXPECT_EQ(reply.lastError, c.error) << c.name;
        EXPECT_EQ(reply.raw, ErrorAnswer()) << c.name;
    }
    // The last challenge failed at the field switch, after its identity had been accepted. The
    // state must not have advanced by then, so authenticate is refused on state.
    EXPECT_EQ(Host(Cat({{RWCMD_AUTHENTICATE, 0, 0}, DeviceId(), Bytes(8)})).lastError, RW_ERROR_SESSION_STATE)
        << "a challenge the chip did not carry out opens nothing";
}

// Finds the exact limit for the two commands whose answer length is set by the other side. The
// answer head takes 9 bytes, the code and the transaction value, and the whole answer may be 255
// bytes long.
TEST_F(HostCommandsTest, AnswersThatWouldOverflowAFrameAreRefused)
{
    OpenSession();
    struct Case
    {
        // The second loop reuses this field for the number of self-test data bytes.
        size_t cardFrame; // the card frame's length, its length byte included
        bool fits;
    };
    // 9 + 246 = 255 just fits and 9 + 247 = 256 does not. 255 is the largest length a card frame's
    // length byte can state.
    for (const Case& c : {Case{246, true}, Case{247, false}, Case{255, false}})
    {
        // The card puts the length byte in front itself, so the handler returns one byte less than
        // the frame length.
        card_->other = [length = c.cardFrame](std::span<const uint8_t>) { return Seq(length - 1, 0x51); };
        const Reply reply = Session(RWCMD_CARD_COMMAND, {0, 0, 0, 0, 2, 0x50});
        if (c.fits)
        {
            ASSERT_TRUE(reply.data) << c.cardFrame << ": error " << reply.lastError;
            EXPECT_EQ(reply.data->size(), CHIP_FRAME_MAX_DATA);
            // Index 9 is the first byte behind the head, the card frame's length byte, so the
            // frame was passed on from its start.
            EXPECT_EQ((*reply.data)[9], c.cardFrame);
        }
        else
            EXPECT_EQ(reply.lastError, RW_ERROR_BAD_ANSWER) << c.cardFrame;
    }
    // The limit is one lower here because the answer has an extra byte in front of the data: 9 + 1
    // + 245 = 255.
    for (const Case& c : {Case{245, true}, Case{246, false}})
    {
        reader_->Chip().SetDiagnoseAnswer(0x07, Seq(c.cardFrame));
        const Reply reply = Session(RWCMD_DIAGNOSE, {0x07, 0x00});
        if (c.fits)
        {
            ASSERT_TRUE(reply.data) << c.cardFrame << ": error " << reply.lastError;
            EXPECT_EQ(reply.data->size(), CHIP_FRAME_MAX_DATA);
        }
        else
            EXPECT_EQ(reply.lastError, RW_ERROR_BAD_ANSWER) << c.cardFrame;
    }
}

// The reader must work out its waiting time from the command's own bytes: 0x10, 0x27 is 10,000 and
// the last byte is the 5 rounds. With the usual one-second card time-out both calls would fail.
TEST_F(HostCommandsTest, CardSelfTestWaitsItsOwnTimeOut)
{
    OpenSession();
    // (10,000 / 10 + 100) x 5 + 500 = 6,000 ms for the self-test, and the second more an RF command gets. The
    // chip itself spends 10,000 x 0.1 ms x 5 rounds on it; the rest is made up.
    reader_->Chip().SetProcessingTime(CHIPCMD_DIAGNOSE, Ms(1800));
    // The chip needs 5,000 + 1,800 = 6,800 ms, inside the 6,000 + 1,000 = 7,000 ms the reader
    // waits.
    Reply reply = Session(RWCMD_DIAGNOSE, {0x03, 0x00, 0x10, 0x27, 0x00, 0x05});
    EXPECT_TRUE(reply.data) << "error " << reply.lastError;
    reader_->Chip().SetProcessingTime(CHIPCMD_DIAGNOSE, Ms(2200));
    // Now 5,000 + 2,200 = 7,200 ms, past the 7,000 ms limit. The two calls together pin the limit
    // to between 6,800 and 7,200 ms.
    reply = Session(RWCMD_DIAGNOSE, {0x03, 0x00, 0x10, 0x27, 0x00, 0x05});
    EXPECT_EQ(reply.lastError, RW_ERROR_TIMEOUT);
}

} // namespace

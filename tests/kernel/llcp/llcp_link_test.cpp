// The LLCP PDU format, the link parameters and the version agreement, and the link's cycle with its aggregation
// queue, against a scripted binding.
#include "llcp_test_stack.h"

#include "host_test.h"

#include <gtest/gtest.h>

namespace
{

class LlcpLinkTest : public HostTest
{
  protected:
    ScriptedStack stack_;
};

struct Parsed
{
    LONG result = -1;
    UCHAR dsap = 0xEE, ptype = 0xEE, ssap = 0xEE, ns = 0xEE, nr = 0xEE;
    Pdu information;
    bool located = false;
};

Parsed Parse(PLLCP_LINK link, const Pdu& pdu)
{
    Parsed p;
    const UCHAR* information = nullptr;
    ULONG length = 0;
    p.result = LLCP_ParsePdu(link, pdu.data(), ULONG(pdu.size()), &p.dsap, &p.ptype, &p.ssap, &p.ns, &p.nr,
                             &information, &length);
    if (information != nullptr)
    {
        p.located = true;
        p.information.assign(information, information + length);
    }
    return p;
}

TEST_F(LlcpLinkTest, EachPtypeParsesWithItsHeaderSplitSequenceAndInformation)
{
    struct Case
    {
        const char* name;
        Pdu pdu;
        UCHAR dsap, ptype, ssap, ns, nr;
        Pdu information;
    };
    const Pdu info = {0xA1, 0xA2};
    const Case cases[] = {
        {.name = "SYMM", .pdu = {0x00, 0x00}, .ptype = 0},
        {.name = "SYMM ignores what follows", .pdu = {0x00, 0x00, 0x77}, .ptype = 0},
        {.name = "PAX", .pdu = Make(0, 1, 0, info), .ptype = 1, .information = info},
        {.name = "AGF", .pdu = Make(0, 2, 0, info), .ptype = 2, .information = info},
        {.name = "UI, SAPs 63 and 62", .pdu = Make(63, 3, 62, info), .dsap = 63, .ptype = 3, .ssap = 62,
         .information = info},
        {.name = "CONNECT", .pdu = Make(1, 4, 32, info), .dsap = 1, .ptype = 4, .ssap = 32, .information = info},
        {.name = "DISC ignores what follows", .pdu = Make(16, 5, 32, info), .dsap = 16, .ptype = 5, .ssap = 32},
        {.name = "CC", .pdu = Make(32, 6, 16, info), .dsap = 32, .ptype = 6, .ssap = 16, .information = info},
        {.name = "DM", .pdu = Make(32, 7, 16, {0x02}), .dsap = 32, .ptype = 7, .ssap = 16, .information = {0x02}},
        {.name = "FRMR", .pdu = Make(32, 8, 16, info), .dsap = 32, .ptype = 8, .ssap = 16, .information = info},
        {.name = "SNL", .pdu = Make(1, 9, 1, info), .dsap = 1, .ptype = 9, .ssap = 1, .information = info},
        {.name = "I", .pdu = MakeI(16, 32, 0xF, 0x3, info), .dsap = 16, .ptype = 12, .ssap = 32, .ns = 0xF, .nr = 3,
         .information = info},
        {.name = "RR 5A gives N(R) A", .pdu = Make(16, 13, 32, {0x5A}), .dsap = 16, .ptype = 13, .ssap = 32, .nr = 0xA},
        {.name = "RNR", .pdu = MakeRr(16, 32, 7, true), .dsap = 16, .ptype = 14, .ssap = 32, .nr = 7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Parsed p = Parse(&stack_.link, c.pdu);
        ASSERT_EQ(p.result, LLCP_OK);
        EXPECT_EQ(p.dsap, c.dsap);
        EXPECT_EQ(p.ptype, c.ptype);
        EXPECT_EQ(p.ssap, c.ssap);
        EXPECT_EQ(p.ns, c.ns);
        EXPECT_EQ(p.nr, c.nr);
        EXPECT_EQ(p.information, c.information);
        EXPECT_EQ(p.located, !c.information.empty()) << "the field is located only when it is not empty";

        // Building the parsed fields gives the PDU back (less what the parser ignores).
        Pdu built(LLCP_LINK_BUFFER_SIZE);
        ULONG length = 0;
        ASSERT_EQ(LLCP_BuildPdu(&stack_.link, p.dsap, p.ptype, p.ssap, p.ns, p.nr, p.information.data(),
                                ULONG(p.information.size()), built.data(), &length),
                  LLCP_OK);
        built.resize(length);
        const size_t header = c.ptype >= 12 ? 3 : 2;
        Pdu expected(c.pdu.begin(), c.pdu.begin() + header);
        expected.insert(expected.end(), c.information.begin(), c.information.end());
        if (c.ptype == 13 || c.ptype == 14)
            expected[2] &= 0x0F; // bits 7-4 of the sequence byte are 0 in RR and RNR
        EXPECT_EQ(built, expected);
    }
}

TEST_F(LlcpLinkTest, LengthsAndUndefinedPtypesAreMalformed)
{
    struct Case
    {
        const char* name;
        Pdu pdu;
        LONG result;
    };
    Pdu longest = MakeI(16, 32, 0, 0, Pdu(2175, 0x11));
    Pdu tooLong = longest;
    tooLong.push_back(0x11);
    Pdu nonIAtTheLimit = Make(16, 3, 32, Pdu(2175, 0x22));
    Pdu nonIPastTheSlot = Make(16, 3, 32, Pdu(2176, 0x22));
    const Case cases[] = {
        {"1 byte", {0x00}, LLCP_ERR_MALFORMED},
        {"2 bytes", {0x00, 0x00}, LLCP_OK},
        {"2,178 bytes", longest, LLCP_OK},
        {"2,179 bytes", tooLong, LLCP_ERR_MALFORMED},
        {"UI with 2,175 bytes", nonIAtTheLimit, LLCP_OK},
        {"UI with 2,176 bytes: more than a slot holds", nonIPastTheSlot, LLCP_ERR_MALFORMED},
        {"PTYPE 10", Make(16, 10, 32), LLCP_ERR_MALFORMED},
        {"PTYPE 11", Make(16, 11, 32), LLCP_ERR_MALFORMED},
        {"PTYPE 15", Make(16, 15, 32), LLCP_ERR_MALFORMED},
        {"I without its sequence byte", Header(16, 12, 32), LLCP_ERR_MALFORMED},
        {"RR without its sequence byte", Header(16, 13, 32), LLCP_ERR_MALFORMED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Parse(&stack_.link, c.pdu).result, c.result) << c.name;

    UCHAR buffer[LLCP_LINK_BUFFER_SIZE];
    ULONG length = 0;
    for (UCHAR ptype : {10, 11, 15})
        EXPECT_EQ(LLCP_BuildPdu(&stack_.link, 16, ptype, 32, 0, 0, nullptr, 0, buffer, &length), LLCP_ERR_MALFORMED);
    // SYMM and DISC never carry information; masks keep SAPs and sequence numbers in their bits.
    const UCHAR info[] = {1, 2};
    ASSERT_EQ(LLCP_BuildPdu(&stack_.link, 0, LLCP_PTYPE_DISC, 0, 0, 0, info, 2, buffer, &length), LLCP_OK);
    EXPECT_EQ(length, 2u);
    ASSERT_EQ(LLCP_BuildPdu(&stack_.link, 16, LLCP_PTYPE_I, 0x7F, 0x1F, 0x1F, nullptr, 0, buffer, &length), LLCP_OK);
    EXPECT_EQ(Pdu(buffer, buffer + length), (Pdu{0x43, 0x3F, 0xFF}));
    UCHAR dsap, ptype, ssap, ns, nr;
    const UCHAR* information;
    ULONG informationLength;
    EXPECT_EQ(LLCP_ParsePdu(&stack_.link, buffer, 2, nullptr, &ptype, &ssap, &ns, &nr, &information,
                            &informationLength),
              LLCP_ERR_ARGUMENT);
    EXPECT_EQ(LLCP_ParsePdu(&stack_.link, buffer, 2, &dsap, &ptype, &ssap, &ns, &nr, &information, nullptr),
              LLCP_ERR_ARGUMENT);
}

struct LinkParameters
{
    UCHAR version = 0xEE;
    USHORT miu = 0xEEEE;
    USHORT wks = 0xEEEE;
    USHORT lto = 0xEEEE;
    UCHAR opt = 0xEE;
};

LONG ParseList(PLLCP_LINK link, const Pdu& list, LinkParameters* p)
{
    return LLCP_ParseLinkParameters(link, list.data(), ULONG(list.size()), &p->version, &p->miu, &p->wks, &p->lto,
                                    &p->opt);
}

TEST_F(LlcpLinkTest, ParameterListsOverrideTheDefaults)
{
    struct Case
    {
        const char* what;
        Pdu list;
        LinkParameters expected;
    };
    const Case cases[] = {
        {"version alone", {0x01, 0x01, 0x10}, {0x10, 128, 0x0013, 100, 3}},
        {"MIUX adds to 128", {0x01, 0x01, 0x11, 0x02, 0x02, 0x00, 0x7A}, {0x11, 250, 0x0013, 100, 3}},
        {"MIUX 07 FF gives 2,175", {0x01, 0x01, 0x11, 0x02, 0x02, 0x07, 0xFF}, {0x11, 2175, 0x0013, 100, 3}},
        {"MIUX ignores bits 7-3", {0x01, 0x01, 0x11, 0x02, 0x02, 0xF9, 0x00}, {0x11, 128 + 0x100, 0x0013, 100, 3}},
        {"WKS with bit 0", {0x01, 0x01, 0x11, 0x03, 0x02, 0x12, 0x35}, {0x11, 128, 0x1235, 100, 3}},
        {"LTO 25 is 250 ms", {0x01, 0x01, 0x11, 0x04, 0x01, 0x19}, {0x11, 128, 0x0013, 250, 3}},
        {"LTO 0 is 100 ms", {0x01, 0x01, 0x11, 0x04, 0x01, 0x00}, {0x11, 128, 0x0013, 100, 3}},
        {"OPT keeps bits 1-0", {0x01, 0x01, 0x11, 0x07, 0x01, 0xFE}, {0x11, 128, 0x0013, 100, 2}},
        {"RW, SN and unknown types skipped",
         {0x05, 0x01, 0x04, 0x06, 0x00, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x11},
         {0x11, 128, 0x0013, 100, 3}},
        {"the driver's own list",
         {0x01, 0x01, 0x11, 0x02, 0x02, 0x00, 0x7A, 0x03, 0x02, 0x00, 0x13, 0x04, 0x01, 0x64, 0x07, 0x01, 0x03},
         {0x11, 250, 0x0013, 1000, 3}},
        {"a later parameter wins", {0x01, 0x01, 0x10, 0x01, 0x01, 0x12}, {0x12, 128, 0x0013, 100, 3}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LinkParameters p;
        ASSERT_EQ(ParseList(&stack_.link, c.list, &p), LLCP_OK);
        EXPECT_EQ(p.version, c.expected.version);
        EXPECT_EQ(p.miu, c.expected.miu);
        EXPECT_EQ(p.wks, c.expected.wks);
        EXPECT_EQ(p.lto, c.expected.lto);
        EXPECT_EQ(p.opt, c.expected.opt);
    }
}

TEST_F(LlcpLinkTest, MalformedOrCutShortParameterListsLeaveTheOutputs)
{
    struct Case
    {
        const char* what;
        Pdu list;
    };
    const Case cases[] = {
        {"empty: no VERSION", {}},
        {"valid parameters but no VERSION", {0x02, 0x02, 0x00, 0x7A, 0x04, 0x01, 0x64}},
        {"type without length", {0x01, 0x01, 0x11, 0x01}},
        {"value past the end", {0x01, 0x02, 0x11}},
        {"unknown type past the end", {0x01, 0x01, 0x11, 0x0B, 0x05, 0x00}},
        {"VERSION of two bytes", {0x01, 0x02, 0x11, 0x00}},
        {"MIUX of one byte", {0x01, 0x01, 0x11, 0x02, 0x01, 0x7A}},
        {"WKS without link management (0x0012)", {0x01, 0x01, 0x11, 0x03, 0x02, 0x00, 0x12}},
        {"WKS of three bytes", {0x01, 0x01, 0x11, 0x03, 0x03, 0x00, 0x13, 0x00}},
        {"LTO of none", {0x01, 0x01, 0x11, 0x04, 0x00}},
        {"OPT of two bytes", {0x01, 0x01, 0x11, 0x07, 0x02, 0x03, 0x00}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LinkParameters p;
        EXPECT_EQ(ParseList(&stack_.link, c.list, &p), LLCP_ERR_MALFORMED);
        EXPECT_EQ(p.version, 0xEE);
        EXPECT_EQ(p.miu, 0xEEEE);
        EXPECT_EQ(p.opt, 0xEE);
    }
    // Missing arguments.
    const Pdu list = {0x01, 0x01, 0x10};
    UCHAR v, o;
    USHORT m, w, l;
    EXPECT_EQ(LLCP_ParseLinkParameters(nullptr, list.data(), 3, &v, &m, &w, &l, &o), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(LLCP_ParseLinkParameters(&stack_.link, nullptr, 3, &v, &m, &w, &l, &o), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(LLCP_ParseLinkParameters(&stack_.link, list.data(), 3, &v, nullptr, &w, &l, &o), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(LLCP_ParseLinkParameters(&stack_.link, list.data(), 3, &v, &m, &w, &l, nullptr), LLCP_ERR_ARGUMENT);
}

TEST_F(LlcpLinkTest, MagicAndVersionAgreement)
{
    const UCHAR bytes[] = {0x46, 0x66, 0x6D, 0x01};
    EXPECT_TRUE(LLCP_IsLlcpMagic(&stack_.binding, bytes, 3));
    EXPECT_TRUE(LLCP_IsLlcpMagic(&stack_.binding, bytes, 4));
    EXPECT_FALSE(LLCP_IsLlcpMagic(&stack_.binding, bytes, 2));
    EXPECT_FALSE(LLCP_IsLlcpMagic(nullptr, bytes, 3));
    EXPECT_FALSE(LLCP_IsLlcpMagic(&stack_.binding, nullptr, 3));
    const UCHAR wrong[][3] = {{0x47, 0x66, 0x6D}, {0x46, 0x67, 0x6D}, {0x46, 0x66, 0x6C}};
    for (const auto& w : wrong)
        EXPECT_FALSE(LLCP_IsLlcpMagic(&stack_.binding, w, 3));

    struct Case
    {
        UCHAR local, remote, agreed;
    };
    const Case cases[] = {
        {0x11, 0x11, 0x11}, {0x11, 0x10, 0x10}, {0x10, 0x13, 0x10}, {0x20, 0x11, 0},    {0x11, 0x21, 0},
        {0x11, 0x0F, 0},    {0x0F, 0x0F, 0},    {0x01, 0x01, 0},    {0x2F, 0x20, 0x20},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.local) << " " << int(c.remote));
        LLCP_SetAgreedVersion(&stack_.link, 0x77);
        EXPECT_EQ(LLCP_NegotiateVersion(&stack_.link, c.local, c.remote) != FALSE, c.agreed != 0);
        UCHAR agreed = 0;
        LLCP_GetAgreedVersion(&stack_.link, &agreed);
        EXPECT_EQ(agreed, c.agreed != 0 ? c.agreed : 0x77) << "stored only when they agree";
    }
}

TEST_F(LlcpLinkTest, InitialisationRolesAndArgumentsBeforeAnyLink)
{
    ULONG role = 9;
    EXPECT_EQ(LLCP_GetLinkRole(&stack_.link, &role), LLCP_OK);
    EXPECT_EQ(role, LLCP_ROLE_NONE);
    UCHAR version = 0;
    USHORT miu = 0, lto = 0;
    LLCP_GetLinkParameters(&stack_.link, LLCP_SIDE_REMOTE, &version, &miu, nullptr, &lto, nullptr);
    EXPECT_EQ(version, LLCP_DEFAULT_VERSION);
    EXPECT_EQ(miu, LLCP_DEFAULT_MIU);
    EXPECT_EQ(lto, LLCP_DEFAULT_LTO_MS);
    // A bound link stays bound as it is.
    LLCP_SetLinkRole(&stack_.link, LLCP_ROLE_INITIATOR);
    EXPECT_EQ(LLCP_InitMac(&stack_.link, &stack_.binding, &stack_.llc.incoming, &stack_.llc.outgoing), LLCP_OK);
    LLCP_GetLinkRole(&stack_.link, &role);
    EXPECT_EQ(role, LLCP_ROLE_INITIATOR);
    EXPECT_EQ(LLCP_SetLinkRole(&stack_.link, 3), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(LLCP_InitMac(&stack_.link, &stack_.binding, nullptr, &stack_.llc.outgoing), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(LLCP_TermMac(nullptr), LLCP_ERR_ARGUMENT);

    LLCP_SetLinkRole(&stack_.link, LLCP_ROLE_NONE);
    EXPECT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_ERR_LINK_DOWN);
    UCHAR up = 1;
    EXPECT_EQ(LLCP_GetLinkState(&stack_.llc, &up), LLCP_OK);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(LLCP_GetLinkState(nullptr, &up), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(LLCP_Poll(nullptr, 0, 0), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(LLCP_Poll(&stack_.llc, 0, 0), LLCP_ERR_LINK_DOWN);
    EXPECT_TRUE(stack_.sent.empty()) << "nothing goes out without a link";
}

TEST_F(LlcpLinkTest, CycleSendsTheOutgoingSlotOrSymmWithTheRemoteLtoAndFailureEndsTheLink)
{
    stack_.Up(0x11, 250, 250, 730);
    ASSERT_EQ(LLCP_BuildUi(&stack_.llc, 40, 33, reinterpret_cast<const UCHAR*>("hi"), 2), LLCP_OK);
    EXPECT_EQ(LLCP_RunLlcCycle(&stack_.llc), LLCP_OK);
    EXPECT_EQ(stack_.LastSent(), Make(40, LLCP_PTYPE_UI, 33, {'h', 'i'}));
    EXPECT_EQ(stack_.limits.back(), 730u) << "the time limit is the remote LTO";
    EXPECT_EQ(LLCP_RunLlcCycle(&stack_.llc), LLCP_OK);
    EXPECT_EQ(stack_.LastSent(), (Pdu{0x00, 0x00})) << "nothing to send: SYMM";

    stack_.Silence();
    EXPECT_EQ(LLCP_RunLlcCycle(&stack_.llc), LLCP_ERR_TIMEOUT);
    UCHAR up = 1;
    LLCP_GetLinkState(&stack_.llc, &up);
    EXPECT_EQ(up, 0);
    BOOLEAN registered = FALSE;
    LLCP_IsSapRegistered(&stack_.llc, LLCP_SAP_SDP, &registered);
    EXPECT_TRUE(registered) << "SAP 1 stays registered";
}

TEST_F(LlcpLinkTest, AggregatesQueueAndOnePduIsDeliveredEachCycle)
{
    stack_.Up();
    auto incomingDsap = [&] { return stack_.llc.incoming.dsap; };
    auto queued = [&] {
        UCHAR count = 0;
        LLCP_GetQueueCount(&stack_.link, &count);
        return count;
    };
    // Three PDUs in one AGF: the first now, the others in the next cycles; an I that arrives meanwhile waits behind.
    stack_.Answer(Aggregate({Make(40, 3, 16, {1}), Make(41, 3, 16, {2}), Make(42, 3, 16, {3})}));
    stack_.Answer(MakeI(43, 16, 0, 0, {4}));
    ASSERT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_OK);
    EXPECT_EQ(incomingDsap(), 40);
    EXPECT_EQ(queued(), 2);
    ASSERT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_OK);
    EXPECT_EQ(incomingDsap(), 41) << "the oldest queued PDU, not the I just received";
    EXPECT_EQ(queued(), 2);
    for (UCHAR dsap : {42, 43})
    {
        ASSERT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_OK);
        EXPECT_EQ(incomingDsap(), dsap);
    }
    EXPECT_EQ(queued(), 0);

    struct Case
    {
        const char* name;
        Pdu agf;
    };
    std::vector<Pdu> eleven;
    for (int i = 0; i < 11; ++i)
        eleven.push_back(Make(UCHAR(40 + i), 3, 16, {UCHAR(i)}));
    const Case malformed[] = {
        {"one PDU", Aggregate({Make(40, 3, 16, {1})})},
        {"eleven PDUs overflow the queue", Aggregate(eleven)},
        {"a SYMM inside", Aggregate({Make(40, 3, 16, {1}), Pdu{0, 0}})},
        {"an AGF inside", Aggregate({Make(40, 3, 16, {1}), Aggregate({Make(41, 3, 16), Make(42, 3, 16)})})},
        {"a length of 0", Aggregate({Make(40, 3, 16, {1}), Pdu{}})},
        {"a length past the end", Pdu{0x00, 0x80, 0x00, 0x09, 0xA0, 0x10}},
        {"information of 2 bytes", Pdu{0x00, 0x80, 0x00, 0x02}},
    };
    for (const Case& c : malformed)
    {
        SCOPED_TRACE(c.name);
        stack_.llc.incoming.dsap = 0xFF;
        stack_.Answer(c.agf);
        ASSERT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_OK) << "dropped, the link stays up";
        EXPECT_EQ(queued(), 0) << "the queue is emptied";
        EXPECT_EQ(incomingDsap(), 0xFF) << "nothing is delivered";
    }
}

TEST_F(LlcpLinkTest, LinkManagementAtSapZero)
{
    stack_.Up();
    // PAX stores the peer's parameters; a malformed one leaves them.
    stack_.Answer(Make(0, LLCP_PTYPE_PAX, 0, {0x01, 0x01, 0x10, 0x04, 0x01, 0x19}));
    ASSERT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_OK);
    UCHAR version = 0;
    USHORT lto = 0;
    LLCP_GetLinkParameters(&stack_.link, LLCP_SIDE_REMOTE, &version, nullptr, nullptr, &lto, nullptr);
    EXPECT_EQ(version, 0x10);
    EXPECT_EQ(lto, 250);
    stack_.Answer(Make(0, LLCP_PTYPE_PAX, 0, {0x01, 0x05, 0x11}));
    ASSERT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_OK);
    LLCP_GetLinkParameters(&stack_.link, LLCP_SIDE_REMOTE, &version, nullptr, nullptr, &lto, nullptr);
    EXPECT_EQ(lto, 250);

    // A DISC at SAP 16 goes to the LLC; at SAP 0 the binding ends the link and the role stays until the next
    // exchange fails.
    stack_.Answer(Make(16, LLCP_PTYPE_DISC, 32));
    ASSERT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_OK);
    EXPECT_EQ(stack_.llc.incoming.ptype, LLCP_PTYPE_DISC);
    stack_.Answer(Aggregate({Make(40, 3, 16, {1}), Make(41, 3, 16, {2}), Make(0, LLCP_PTYPE_DISC, 0)}));
    ASSERT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_OK);
    ASSERT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_OK);
    ASSERT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_OK); // the DISC
    ULONG role = 0;
    LLCP_GetLinkRole(&stack_.link, &role);
    EXPECT_EQ(role, LLCP_ROLE_INITIATOR);
    stack_.Silence();
    stack_.failure = LLCP_ERR_LINK_DOWN;
    EXPECT_EQ(LLCP_RunMacCycle(&stack_.link, FALSE), LLCP_ERR_LINK_DOWN);
    LLCP_GetLinkRole(&stack_.link, &role);
    EXPECT_EQ(role, LLCP_ROLE_NONE);
}

TEST_F(LlcpLinkTest, TargetWaitsForThePeersFirstPduThenAnswersAsInitiatorDoes)
{
    stack_.Up();
    LLCP_SetLinkRole(&stack_.link, LLCP_ROLE_TARGET);
    LLCP_BuildUi(&stack_.llc, 40, 33, reinterpret_cast<const UCHAR*>("x"), 1);
    stack_.Answer(Make(33, 3, 40, {7}));
    ASSERT_EQ(LLCP_MacFirstReceive(&stack_.link), LLCP_OK);
    EXPECT_TRUE(stack_.sent.empty()) << "the first cycle only receives";
    EXPECT_EQ(stack_.llc.incoming.dsap, 33);
    ULONG role = 0;
    LLCP_GetLinkRole(&stack_.link, &role);
    EXPECT_EQ(role, LLCP_ROLE_INITIATOR);
    EXPECT_EQ(LLCP_MacFirstReceive(&stack_.link), LLCP_OK);
    EXPECT_TRUE(stack_.sent.empty()) << "nothing for a link that no longer waits";
}

} // namespace

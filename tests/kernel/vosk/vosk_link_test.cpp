// The link layer at the chip level: the packets it builds, how it reads the chip's status and the peer's packets,
// and the Propose and the handshake against the simulated VOSK peer on the field, in virtual time.
#include "chip_command_fixture.h"
#include "vosk_peer_fixture.h"

#include "card/card.h"
#include "chip/chip_settings.h"
#include "common/chip_command_set.h"
#include "common/ioctl_codes.h"
#include "core/admission.h"
#include "core/device_mutex.h"
#include "core/util.h"
#include "vosk/vosk_system.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_packets.h"
#include "vosk/vosk_parameters.h"

#include "sim/rf/card_field.h"
#include "sim/rf/vosk_peer.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

namespace
{

using sim::rf::VoskPeer;
using sim::rf::VoskPeerConfig;
using sim::rf::VoskPeerFault;

const std::array<UCHAR, 8> kIdentifier = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr USHORT kLinkValue = 0x1234;

// ---- The packets and the chip's statuses, against a chip that answers the RF command as each test says ----

class LinkPacketTest : public ChipCommandTest
{
  protected:
    void SetUp() override
    {
        ChipCommandTest::SetUp();
        owner_.device = context_->device;
        VOSK_LinkInit(&link_, &owner_, 1000);
    }

    // The RF command answers this status, with the valid-bits byte and the peer's frame (LEN first) behind it.
    void RfAnswer(uint32_t status, Bytes frame = {}, bool withValidBits = true)
    {
        Bytes answer = Le32(status);
        if (withValidBits)
            answer.push_back(frame.empty() ? 0 : 8);
        answer.insert(answer.end(), frame.begin(), frame.end());
        Answer(CHIPCMD_RF_COMMUNICATE, answer);
    }

    // The parameters of the RF commands the link sent.
    std::vector<Bytes> RfCommands() const
    {
        std::vector<Bytes> commands;
        for (const sim::ReceivedCommand& command : Sent())
            if (command.code == CHIPCMD_RF_COMMUNICATE)
                commands.push_back(command.parameters);
        return commands;
    }

    static Bytes Framed(const Bytes& packet) { return Cat({{uint8_t(packet.size() + 1)}, packet}); }

    CLIENT_RECORD owner_{};
    VOSK_LINK link_{};
};

TEST_F(LinkPacketTest, EachPacketAsTheChipCarriesIt)
{
    RfAnswer(VOSK_STATUS_NO_ANSWER);
    const UCHAR extra[] = {9, 9};
    UCHAR reply[255];
    UCHAR replyLength = sizeof(reply);
    EXPECT_EQ(VOSK_SendPropose(&link_, 0xBEEF, kIdentifier.data(), 500, extra, 2, &replyLength, reply),
              VOSK_ERR_TIMEOUT);
    EXPECT_EQ(replyLength, 0);
    const UCHAR message[] = {2, 0, 5, 'x'};
    replyLength = 0;
    EXPECT_EQ(VOSK_SendPacket(&link_, kLinkValue, FALSE, message, 4, &replyLength, reply, 3000, 0), VOSK_OK);
    EXPECT_EQ(link_.lastSentLength, 9);
    UCHAR farewell[VOSK_FAREWELL_SIZE];
    VOSK_BuildFarewell(VOSK_END_SEQUENCE, farewell);
    EXPECT_EQ(VOSK_SendFinalPacket(&link_, kLinkValue, farewell, sizeof(farewell)), VOSK_OK);
    UCHAR received[249];
    UCHAR length = sizeof(received);
    UCHAR final = 0;
    EXPECT_EQ(VOSK_RecvPacket(&link_, 100, received, &length, &final, FALSE, kLinkValue, 0, nullptr),
              VOSK_ERR_TIMEOUT);

    const std::vector<Bytes> commands = RfCommands();
    ASSERT_EQ(commands.size(), 4u);
    // Propose: 600 ms announced (the wait + 100), 6000 chip units for the chip.
    EXPECT_EQ(commands[0], (Bytes{0x70, 0x17, 18, 0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 0xEF, 0xBE, 0x58, 0x02, 0x00, 0x02,
                                  9, 9}));
    // A link packet without reply room goes out without listening, asking for no acknowledgement.
    EXPECT_EQ(commands[1], (Bytes{0x00, 0x00, 10, 0xBC, 0x34, 0x12, 0x01, 0x04, 2, 0, 5, 'x'}));
    // The final packet listens for the command time-out.
    EXPECT_EQ(commands[2], (Bytes{0x10, 0x27, 11, 0xAE, 0x34, 0x12, 0x00, 0x05, 7, 0, 0, 0x01, 0x01}));
    // Listening: the time-out alone.
    EXPECT_EQ(commands[3], (Bytes{0xE8, 0x03}));
    EXPECT_EQ(owner_.voskError, 0);
}

TEST_F(LinkPacketTest, TheChipsStatusAsTheExchangesResult)
{
    struct Case
    {
        const char* name;
        uint32_t status;
        Bytes frame;
        bool validBits = true;
        LONG expectedIn = 0;
        BOOLEAN rfTimeoutIsTimeout = FALSE;
        UCHAR room = 255;
        INT result;
        LONG expectedOut = 0;
        Bytes packet;
        bool latched = false;
    };
    const Case cases[] = {
        {.name = "answered", .status = 0, .frame = Framed({0xAB, 1, 2}), .result = VOSK_OK,
         .packet = {0xAB, 1, 2}},
        {.name = "answered, 7-byte reply", .status = 0, .frame = {}, .result = VOSK_OK},
        {.name = "answered, 8-byte reply", .status = 0, .frame = {0x01}, .result = VOSK_OK},
        {.name = "answered, 6-byte reply", .status = 0, .validBits = false, .result = VOSK_ERR_SHORT_REPLY,
         .latched = true},
        {.name = "no answer expected", .status = 0x80, .expectedIn = 0x80, .result = VOSK_OK, .expectedOut = 0x80},
        {.name = "no answer, 6-byte reply", .status = 0x80, .validBits = false, .expectedIn = 0x80,
         .result = VOSK_OK, .expectedOut = 0x80},
        {.name = "no answer unexpected", .status = 0x80, .result = VOSK_ERR_TIMEOUT, .expectedOut = 0x80},
        {.name = "RF time-out taken as time-out", .status = 4, .rfTimeoutIsTimeout = TRUE,
         .result = VOSK_ERR_TIMEOUT, .expectedOut = 4},
        {.name = "RF time-out as RF error", .status = 4, .result = VOSK_ERR_RF, .expectedOut = 4, .latched = true},
        {.name = "CRC error", .status = 2, .rfTimeoutIsTimeout = TRUE, .result = VOSK_ERR_RF, .expectedOut = 2,
         .latched = true},
        {.name = "packet beyond the room", .status = 0, .frame = Framed({0xAB, 1, 2}), .room = 2,
         .result = VOSK_ERR_DOES_NOT_FIT, .latched = true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        owner_.voskError = 0;
        RfAnswer(c.status, c.frame, c.validBits);
        UCHAR reply[255] = {};
        UCHAR length = c.room;
        LONG expected = c.expectedIn;
        EXPECT_EQ(VOSK_ExchangePacket(&link_, 100, nullptr, 0, reply, &length, &expected, c.rfTimeoutIsTimeout, 0),
                  c.result);
        EXPECT_EQ(owner_.voskError, c.latched ? c.result : 0);
        if (c.result == VOSK_OK)
        {
            EXPECT_EQ(Bytes(reply, reply + length), c.packet);
        }
        if (c.result != VOSK_ERR_DOES_NOT_FIT && c.result != VOSK_ERR_SHORT_REPLY)
        {
            EXPECT_EQ(expected, c.expectedOut);
        }
    }
    // A reply of fewer than 6 bytes whatever the status.
    Answer(CHIPCMD_RF_COMMUNICATE, {0x80, 0, 0});
    UCHAR length = 255;
    UCHAR reply[255];
    LONG expected = 0x80;
    EXPECT_EQ(VOSK_ExchangePacket(&link_, 100, nullptr, 0, reply, &length, &expected, FALSE, 0),
              VOSK_ERR_SHORT_REPLY);
}

TEST_F(LinkPacketTest, ARefusedArgumentSendsNothing)
{
    RfAnswer(VOSK_STATUS_NO_ANSWER);
    UCHAR reply[255];
    UCHAR length = 255;
    for (USHORT wait : {USHORT(254), USHORT(0x8001)})
        EXPECT_EQ(VOSK_SendPropose(&link_, 1, kIdentifier.data(), wait, nullptr, 0, &length, reply),
                  VOSK_ERR_ARGUMENT);
    const Bytes extra(225, 0);
    EXPECT_EQ(VOSK_SendPropose(&link_, 1, kIdentifier.data(), 3000, extra.data(), 225, &length, reply),
              VOSK_ERR_ARGUMENT);
    const Bytes message(250, 2);
    length = 255;
    EXPECT_EQ(VOSK_SendPacket(&link_, 1, FALSE, message.data(), 250, &length, reply, 100, 0),
              VOSK_ERR_DOES_NOT_FIT);
    EXPECT_EQ(VOSK_SendFinalPacket(&link_, 1, message.data(), 250), VOSK_ERR_ARGUMENT);
    EXPECT_TRUE(RfCommands().empty());
    // The largest Propose and the largest link packet do go.
    const Bytes most(224, 0x11);
    EXPECT_EQ(VOSK_SendPropose(&link_, 1, kIdentifier.data(), 32768, most.data(), 224, &length, reply),
              VOSK_ERR_TIMEOUT);
    // 0x7FFF ms announced to the peer; the chip's wait capped at 6553 ms.
    const Bytes propose = RfCommands().back();
    EXPECT_EQ(Bytes(propose.begin(), propose.begin() + 2), (Bytes{0xFA, 0xFF}));
    EXPECT_EQ(Bytes(propose.begin() + 14, propose.begin() + 16), (Bytes{0xFF, 0x7F}));
    EXPECT_EQ(propose.size(), 2u + 1 + 15 + 224);
    length = 0;
    EXPECT_EQ(VOSK_SendPacket(&link_, 1, FALSE, message.data(), 249, &length, reply, 100, 0), VOSK_OK);
    EXPECT_EQ(RfCommands().back().size(), 2u + 1 + 254);
}

TEST_F(LinkPacketTest, AChipThatNeverTakesThePacketCountsAsSentWithoutReplyRoom)
{
    RfAnswer(VOSK_STATUS_NO_ANSWER);
    Chip().InjectFault(sim::ChipFault::Silent, 1000);
    const UCHAR message[] = {2, 0, 1, 'a'};
    UCHAR reply[255];
    UCHAR length = 0;
    const int64_t start = machine::Now();
    EXPECT_EQ(VOSK_SendPacket(&link_, kLinkValue, FALSE, message, 4, &length, reply, 0, 0), VOSK_OK);
    // The command went out again and again for the 3 s window.
    EXPECT_GE(machine::Now() - start, Ms(3000));
    EXPECT_GT(Chip().HostWrites().size(), 10u);
    EXPECT_EQ(link_.lastSentLength, 9);
    EXPECT_EQ(owner_.voskError, 0);
    // With reply room the same silence is a time-out, and the reply is empty.
    length = 255;
    EXPECT_EQ(VOSK_SendPacket(&link_, kLinkValue, FALSE, message, 4, &length, reply, 100, 0), VOSK_ERR_TIMEOUT);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(owner_.voskError, 0);
}

TEST_F(LinkPacketTest, ProposeResponsesAsTheyAreRead)
{
    struct Case
    {
        const char* name;
        Bytes packet;
        INT result;
        USHORT linkValue = 0;
        UCHAR detail = 0;
    };
    const Bytes accepted = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0x3C, 0x5A};
    Bytes refused = accepted;
    refused[9] = 3;
    refused[10] = 0x42;
    Bytes wrongKind = accepted;
    wrongKind[0] = 0xAC;
    const Case cases[] = {
        {.name = "accepted", .packet = accepted, .result = VOSK_OK, .linkValue = 0x5A3C},
        {.name = "13 bytes", .packet = Bytes(accepted.begin(), accepted.end() - 1), .result = VOSK_ERR_BAD_PROPOSE},
        {.name = "not a response", .packet = wrongKind, .result = VOSK_ERR_BAD_PROPOSE},
        {.name = "refused", .packet = refused, .result = VOSK_ERR_PEER_REFUSED, .detail = 0x42},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        owner_.voskError = 0;
        USHORT linkValue = 0;
        EXPECT_EQ(VOSK_RecvProposeResponse(&link_, 100, &linkValue, UCHAR(c.packet.size()), c.packet.data()),
                  c.result);
        EXPECT_EQ(linkValue, c.linkValue);
        EXPECT_EQ(link_.peerErrorDetail, c.detail);
        EXPECT_EQ(owner_.voskError, c.result);
        link_.peerErrorDetail = 0;
    }
    EXPECT_TRUE(RfCommands().empty());
}

TEST_F(LinkPacketTest, ReceivedPacketsAsTheyAreRead)
{
    struct Case
    {
        const char* name;
        Bytes packet;
        UCHAR room = 249;
        INT result;
        Bytes message;
        UCHAR final = 0;
        bool acknowledged = false;
    };
    const Case cases[] = {
        {.name = "link packet", .packet = {0xBC, 0x34, 0x12, 1, 4, 2, 0, 7, 'a'}, .result = VOSK_OK,
         .message = {2, 0, 7, 'a'}},
        {.name = "asks for an acknowledgement", .packet = {0xBC, 0x34, 0x12, 0, 3, 3, 0, 8}, .result = VOSK_OK,
         .message = {3, 0, 8}, .acknowledged = true},
        {.name = "final packet", .packet = {0xAE, 0x34, 0x12, 0, 5, 7, 0, 0, 1, 0}, .result = VOSK_OK,
         .message = {7, 0, 0, 1, 0}, .final = 1},
        {.name = "another link's value", .packet = {0xBC, 0x35, 0x12, 1, 3, 2, 0, 7}, .result = VOSK_ERR_TIMEOUT},
        {.name = "another kind", .packet = {0xBD, 0x34, 0x12, 1, 0}, .result = VOSK_ERR_TIMEOUT},
        {.name = "too short", .packet = {0xBC, 0x34, 0x12, 1}, .result = VOSK_ERR_TIMEOUT},
        {.name = "length byte past the packet", .packet = {0xBC, 0x34, 0x12, 0, 9, 2, 0, 7},
         .result = VOSK_ERR_BAD_FRAME},
        {.name = "message past the room", .packet = {0xBC, 0x34, 0x12, 1, 4, 2, 0, 7, 'a'}, .room = 3,
         .result = VOSK_ERR_DOES_NOT_FIT},
    };
    RfAnswer(VOSK_STATUS_NO_ANSWER);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        owner_.voskError = 0;
        Chip().ClearRecord();
        UCHAR message[249] = {};
        UCHAR length = c.room;
        UCHAR final = 9;
        EXPECT_EQ(VOSK_RecvPacket(&link_, 50, message, &length, &final, FALSE, kLinkValue, UCHAR(c.packet.size()),
                                  c.packet.data()),
                  c.result);
        if (c.result == VOSK_OK)
        {
            EXPECT_EQ(Bytes(message, message + length), c.message);
            EXPECT_EQ(final, c.final);
            EXPECT_EQ(link_.lastReceivedLength, c.packet.size());
        }
        const bool latched = c.result != VOSK_OK && c.result != VOSK_ERR_TIMEOUT;
        EXPECT_EQ(owner_.voskError, latched ? c.result : 0);
        const std::vector<Bytes> commands = RfCommands();
        const bool acknowledged =
            !commands.empty() && commands.front() == (Bytes{0x00, 0x00, 5, 0xBD, 0x00, 0x00, 0x00});
        EXPECT_EQ(acknowledged, c.acknowledged);
        // A packet ignored counts as silence: the link listens again until its deadline.
        if (c.result == VOSK_ERR_TIMEOUT)
        {
            EXPECT_FALSE(commands.empty());
        }
    }
}

TEST_F(LinkPacketTest, ReceivingRetriesUntilItsDeadline)
{
    RfAnswer(VOSK_STATUS_NO_ANSWER);
    UCHAR message[249];
    UCHAR length = sizeof(message);
    UCHAR final = 0;
    const int64_t start = machine::Now();
    EXPECT_EQ(VOSK_RecvPacket(&link_, 300, message, &length, &final, TRUE, kLinkValue, 0, nullptr),
              VOSK_ERR_TIMEOUT);
    EXPECT_GE(machine::Now() - start, Ms(300));
    EXPECT_GT(RfCommands().size(), 1u);
    EXPECT_EQ(owner_.voskError, 0);
    // An RF time-out that lasts to the deadline is an RF error.
    RfAnswer(VOSK_STATUS_RF_TIMEOUT);
    EXPECT_EQ(VOSK_RecvPacket(&link_, 300, message, &length, &final, TRUE, kLinkValue, 0, nullptr), VOSK_ERR_RF);
    EXPECT_EQ(owner_.voskError, VOSK_ERR_RF);
}

TEST_F(LinkPacketTest, TheLinkMessages)
{
    const VOSK_PARAMETERS local = VOSK_DEFAULT_PROFILES[1];
    const UCHAR data[] = {0xA1, 0xA2};
    UCHAR message[VOSK_HANDSHAKE_FIXED + VOSK_MAX_APPLICATION_DATA];
    UCHAR length = 0;
    ASSERT_EQ(VOSK_BuildHandshake(data, 2, &local, message, &length), VOSK_OK);
    EXPECT_EQ(length, 50);
    const Bytes expected = {0, 0, 0, 2, 0xA1, 0xA2,
                            0x01, 0x00, 0x00, 0xF9,                          // window, packet size
                            0x00, 0x00, 0x00, 0x00, 11,                      // TDb, TDcc
                            0x00, 0x06, 0x77, 0x46, 14, 8,                   // Rs 423750, TDdc, TDdb
                            0x00, 0x4C, 0x4B, 0x40, 0x00, 0x00, 0x4E, 0x20,  // Ws, TDe
                            0x00, 0x01, 0x86, 0xA0, 0x00, 0x00, 0x4E, 0x20,  // TDf, TDg
                            0x00, 0x01, 0x86, 0xA0, 0x00, 0x03, 0x0D, 0x40,  // TDh, TDi
                            0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(message, message + length), expected);
    EXPECT_EQ(VOSK_BuildHandshake(data, 0, &local, message, &length), VOSK_ERR_ARGUMENT);
    const Bytes many(33, 1);
    EXPECT_EQ(VOSK_BuildHandshake(many.data(), 33, &local, message, &length), VOSK_ERR_ARGUMENT);

    const Bytes record = {0x80, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 1,
                          0, 0, 0, 2, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 4};
    VOSK_PARAMETERS peer = VOSK_DEFAULT_PROFILES[1];
    VOSK_ReadResponseRecord(record.data(), &peer);
    EXPECT_EQ(peer._usPacketNum, 32768);
    EXPECT_EQ(peer._usPacketSize, 2);
    EXPECT_EQ(peer._ulTDb, 0xFFFFFFF0u);
    EXPECT_EQ(peer._ucTDdc, 1);
    EXPECT_EQ(peer._ucTDdb, 2);
    EXPECT_EQ(peer._ulWs, 0u);
    EXPECT_EQ(peer._ulTDe, 1u);
    EXPECT_EQ(peer._ulTDf, 2u);
    EXPECT_EQ(peer._ulTDg, 3u);
    EXPECT_EQ(peer._ulTDh, 0xFFFFFFFFu);
    EXPECT_EQ(peer._ulTDi, 4u);
    // Not exchanged: they keep the profile's values.
    EXPECT_EQ(peer._ulRs, local._ulRs);
    EXPECT_EQ(peer._ucTDcc, local._ucTDcc);

    UCHAR farewell[VOSK_FAREWELL_SIZE];
    VOSK_BuildFarewell(VOSK_END_TOO_MANY_LOST, farewell);
    EXPECT_EQ(Bytes(farewell, farewell + 5), (Bytes{7, 0, 0, 0x01, 0x04}));
}

// ---- Against the simulated peer on the field ----

class PeerLinkTest : public vosktest::PeerStackTest
{
  protected:
    void Start(VoskPeerConfig config = {})
    {
        PlugWithPeer(config);
        if (HasFatalFailure())
            return;
        VOSK_LinkInit(&link_, &owner_, 1000);
        local_ = VOSK_DEFAULT_PROFILES[1];
        local_._ulTDb += 5000;
    }

    // The Propose, answered in its own exchange or at the next listen; the link value.
    USHORT Propose()
    {
        UCHAR reply[255];
        UCHAR length = sizeof(reply);
        const INT sent = VOSK_SendPropose(&link_, 0x4242, kIdentifier.data(), 3000, nullptr, 0, &length, reply);
        EXPECT_TRUE(sent == VOSK_OK || sent == VOSK_ERR_TIMEOUT) << sent;
        USHORT linkValue = 0;
        EXPECT_EQ(VOSK_RecvProposeResponse(&link_, 1000, &linkValue, length, reply), VOSK_OK);
        return linkValue;
    }

    // The handshake; the handshake response's message (empty on failure) and the link code.
    INT Handshake(USHORT linkValue, Bytes& response)
    {
        const UCHAR data[] = {'h', 'i'};
        UCHAR message[VOSK_HANDSHAKE_FIXED + VOSK_MAX_APPLICATION_DATA];
        UCHAR messageLength = 0;
        EXPECT_EQ(VOSK_BuildHandshake(data, 2, &local_, message, &messageLength), VOSK_OK);
        UCHAR reply[255];
        UCHAR replyLength = sizeof(reply);
        INT result = VOSK_SendPacket(&link_, linkValue, FALSE, message, messageLength, &replyLength, reply, 3000, 0);
        if (result == VOSK_ERR_TIMEOUT)
            result = VOSK_OK; // a response still to come
        if (result != VOSK_OK)
            return result;
        return Receive(linkValue, response, 500, FALSE, replyLength, reply);
    }

    INT Receive(USHORT linkValue, Bytes& message, USHORT timeoutMs = 500, BOOLEAN retry = TRUE,
                UCHAR preloadedLength = 0, const UCHAR* preloaded = nullptr)
    {
        message.assign(249, 0);
        UCHAR length = 249;
        UCHAR final = 0;
        const INT result = VOSK_RecvPacket(&link_, timeoutMs, message.data(), &length, &final, retry, linkValue,
                                           preloadedLength, preloaded);
        message.resize(result == VOSK_OK ? length : 0);
        return result;
    }

    INT SendMessage(USHORT linkValue, Bytes message)
    {
        UCHAR length = 0;
        return VOSK_SendPacket(&link_, linkValue, FALSE, message.data(), UCHAR(message.size()), &length, nullptr, 0,
                               0);
    }

    static Bytes Message(uint8_t kind, uint16_t sequence, const std::string& text = {})
    {
        Bytes message(VOSK_MESSAGE_HEAD + text.size());
        message[0] = kind;
        message[1] = uint8_t(sequence >> 8);
        message[2] = uint8_t(sequence);
        std::copy(text.begin(), text.end(), message.begin() + VOSK_MESSAGE_HEAD);
        return message;
    }

    VOSK_LINK link_{};
    VOSK_PARAMETERS local_{};
};

TEST_F(PeerLinkTest, ProposeAnsweredInItsOwnExchange)
{
    Start();
    const UCHAR extra[] = {0xE1, 0xE2, 0xE3};
    UCHAR reply[255];
    UCHAR length = sizeof(reply);
    const int64_t start = machine::Now();
    ASSERT_EQ(VOSK_SendPropose(&link_, 0x4242, kIdentifier.data(), 3000, extra, 3, &length, reply), VOSK_OK);
    EXPECT_LT(machine::Now() - start, Ms(50));
    ASSERT_EQ(length, 14);
    EXPECT_EQ(reply[0], VOSK_PKT_PROPOSE_RESPONSE);
    USHORT linkValue = 0;
    ASSERT_EQ(VOSK_RecvProposeResponse(&link_, 100, &linkValue, length, reply), VOSK_OK);
    EXPECT_EQ(linkValue, 0x5A3C);
    const sim::rf::VoskPeerRecord seen = peer_->Record();
    EXPECT_EQ(seen.proposes, 1u);
    EXPECT_EQ(seen.identifier, kIdentifier);
    EXPECT_EQ(seen.random, 0x4242);
    EXPECT_EQ(seen.proposeTimeout, 3100);
    EXPECT_EQ(seen.extra, (Bytes{0xE1, 0xE2, 0xE3}));
    EXPECT_EQ(peer_->Phase(), sim::rf::VoskPeerPhase::Proposed);
}

TEST_F(PeerLinkTest, ProposeAnsweredAtTheNextListen)
{
    Start({.answerProposeAtOnce = false});
    UCHAR reply[255];
    UCHAR length = sizeof(reply);
    EXPECT_EQ(VOSK_SendPropose(&link_, 1, kIdentifier.data(), 500, nullptr, 0, &length, reply), VOSK_ERR_TIMEOUT);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(owner_.voskError, 0);
    USHORT linkValue = 0;
    EXPECT_EQ(VOSK_RecvProposeResponse(&link_, 1000, &linkValue, 0, nullptr), VOSK_OK);
    EXPECT_EQ(linkValue, 0x5A3C);
}

TEST_F(PeerLinkTest, APeerThatRefusesOrStaysSilent)
{
    Start({.proposeResult = 2, .proposeDetail = 0x31});
    UCHAR reply[255];
    UCHAR length = sizeof(reply);
    ASSERT_EQ(VOSK_SendPropose(&link_, 1, kIdentifier.data(), 500, nullptr, 0, &length, reply), VOSK_OK);
    USHORT linkValue = 0;
    EXPECT_EQ(VOSK_RecvProposeResponse(&link_, 100, &linkValue, length, reply), VOSK_ERR_PEER_REFUSED);
    EXPECT_EQ(link_.peerErrorDetail, 0x31);
    EXPECT_EQ(owner_.voskError, VOSK_ERR_PEER_REFUSED);

    owner_.voskError = 0;
    peer_->InjectFault(sim::rf::CardFault::Silent, 0);
    length = sizeof(reply);
    const int64_t start = machine::Now();
    EXPECT_EQ(VOSK_SendPropose(&link_, 1, kIdentifier.data(), 500, nullptr, 0, &length, reply), VOSK_ERR_TIMEOUT);
    EXPECT_GE(machine::Now() - start, Ms(600));
    EXPECT_LT(machine::Now() - start, Ms(700));
    EXPECT_EQ(VOSK_RecvProposeResponse(&link_, 300, &linkValue, 0, nullptr), VOSK_ERR_TIMEOUT);
    EXPECT_EQ(owner_.voskError, 0);
}

TEST_F(PeerLinkTest, TheHandshakeAndItsResponse)
{
    Start({.parameters = {.packetNum = 128, .packetSize = 200, .tdg = 30000}});
    const USHORT linkValue = Propose();
    Bytes response;
    ASSERT_EQ(Handshake(linkValue, response), VOSK_OK);
    ASSERT_EQ(response.size(), VOSK_HANDSHAKE_RESPONSE_MIN);
    EXPECT_EQ(response[0], VOSK_MSG_HANDSHAKE_RESPONSE);
    VOSK_PARAMETERS peer = local_;
    VOSK_ReadResponseRecord(response.data() + VOSK_MESSAGE_HEAD, &peer);
    EXPECT_EQ(peer._usPacketNum, 128);
    EXPECT_EQ(peer._usPacketSize, 200);
    EXPECT_EQ(peer._ulTDg, 30000u);
    EXPECT_EQ(peer._ulTDb, 5000u);
    // What the peer read of the handshake.
    const sim::rf::VoskPeerRecord seen = peer_->Record();
    EXPECT_EQ(seen.handshakeData, (Bytes{'h', 'i'}));
    ASSERT_TRUE(seen.initiator.has_value());
    EXPECT_EQ(seen.initiator->packetNum, 256);
    EXPECT_EQ(seen.initiator->packetSize, 249);
    EXPECT_EQ(seen.initiator->tdb, 5000u);
    EXPECT_EQ(seen.initiator->rs, 423750u);
    EXPECT_EQ(seen.initiator->tdi, 200000u);
    EXPECT_EQ(peer_->Phase(), sim::rf::VoskPeerPhase::Linked);
}

TEST_F(PeerLinkTest, AHandshakeResponseThatComesLater)
{
    Start({.answerHandshakeAtOnce = false, .askAcknowledgement = true,
           .parameters = {.packetNum = 32768, .packetSize = 2, .tdb = 0xFFFFFFF0, .tdh = 0xFFFFFFFF}});
    const USHORT linkValue = Propose();
    Bytes response;
    ASSERT_EQ(Handshake(linkValue, response), VOSK_OK);
    VOSK_PARAMETERS peer = local_;
    VOSK_ReadResponseRecord(response.data() + VOSK_MESSAGE_HEAD, &peer);
    EXPECT_EQ(peer._usPacketNum, 32768);
    EXPECT_EQ(peer._usPacketSize, 2);
    EXPECT_EQ(peer._ulTDb, 0xFFFFFFF0u);
    EXPECT_EQ(peer._ulTDh, 0xFFFFFFFFu);
    // The peer asked for an acknowledgement and got it.
    EXPECT_EQ(peer_->Record().acknowledgements, 1u);
}

TEST_F(PeerLinkTest, PacketsOfAnotherLinkOrWithABadLengthByte)
{
    Start();
    const USHORT linkValue = Propose();
    peer_->InjectVoskFault(VoskPeerFault::WrongLinkValue);
    Bytes response;
    EXPECT_EQ(Handshake(linkValue, response), VOSK_ERR_TIMEOUT);
    EXPECT_EQ(owner_.voskError, 0);

    // The handshake again: now its response claims more than it carries.
    peer_->InjectVoskFault(VoskPeerFault::LongLengthByte);
    EXPECT_EQ(Handshake(linkValue, response), VOSK_ERR_BAD_FRAME);
    EXPECT_EQ(owner_.voskError, VOSK_ERR_BAD_FRAME);
}

TEST_F(PeerLinkTest, ABatchEachWayWithALostPacketAskedForAgain)
{
    Start();
    const USHORT linkValue = Propose();
    Bytes response;
    ASSERT_EQ(Handshake(linkValue, response), VOSK_OK);
    peer_->QueueData(Bytes{'o', 'k'});

    // The first data packet is lost: the peer asks for it at the end of the batch.
    peer_->InjectVoskFault(VoskPeerFault::LoseNext);
    ASSERT_EQ(SendMessage(linkValue, Message(VOSK_MSG_DATA, 0, "hel")), VOSK_OK);
    ASSERT_EQ(SendMessage(linkValue, Message(VOSK_MSG_DATA, 1, "lo")), VOSK_OK);
    ASSERT_EQ(SendMessage(linkValue, Message(VOSK_MSG_SWITCH_A, 2, "!")), VOSK_OK);
    Bytes message;
    ASSERT_EQ(Receive(linkValue, message), VOSK_OK);
    EXPECT_EQ(message, Message(VOSK_MSG_RESEND_REQUEST, 0));
    ASSERT_EQ(SendMessage(linkValue, Message(VOSK_MSG_RESENT_DATA, 0, "hel")), VOSK_OK);
    EXPECT_EQ(peer_->ReceivedData(), (Bytes{'h', 'e', 'l', 'l', 'o', '!'}));

    // The peer's turn: its data in one switch.
    ASSERT_EQ(Receive(linkValue, message), VOSK_OK);
    EXPECT_EQ(message, Message(VOSK_MSG_SWITCH_A, 0, "ok"));
    // The initiator missed it and asks again; then a bare switch and a farewell.
    ASSERT_EQ(SendMessage(linkValue, Message(VOSK_MSG_RESEND_REQUEST, 0)), VOSK_OK);
    ASSERT_EQ(Receive(linkValue, message), VOSK_OK);
    EXPECT_EQ(message, Message(VOSK_MSG_RESENT_DATA, 0, "ok"));
    ASSERT_EQ(SendMessage(linkValue, Message(VOSK_MSG_SWITCH_A, 3)), VOSK_OK);
    ASSERT_EQ(Receive(linkValue, message), VOSK_OK);
    EXPECT_EQ(message, Message(VOSK_MSG_SWITCH_A, 1));
    UCHAR farewell[VOSK_FAREWELL_SIZE];
    VOSK_BuildFarewell(VOSK_END_ORDERLY, farewell);
    EXPECT_EQ(VOSK_SendFinalPacket(&link_, linkValue, farewell, sizeof(farewell)), VOSK_OK);
    EXPECT_EQ(peer_->Record().farewellCode, std::optional<uint16_t>(0));
    EXPECT_EQ(peer_->Phase(), sim::rf::VoskPeerPhase::Ended);
    EXPECT_EQ(owner_.voskError, 0);
}

TEST_F(PeerLinkTest, APeerBatchDuplicatedReorderedAndLeftHalfway)
{
    Start();
    const USHORT linkValue = Propose();
    Bytes response;
    ASSERT_EQ(Handshake(linkValue, response), VOSK_OK);
    peer_->QueueData(Bytes(246 * 3, 'x'));
    peer_->InjectVoskFault(VoskPeerFault::SwapNext);
    ASSERT_EQ(SendMessage(linkValue, Message(VOSK_MSG_SWITCH_A, 0)), VOSK_OK);
    Bytes message;
    ASSERT_EQ(Receive(linkValue, message), VOSK_OK);
    EXPECT_EQ(VOSK_MessageSequence(message.data()), 1);
    peer_->InjectVoskFault(VoskPeerFault::DuplicateNext);
    ASSERT_EQ(Receive(linkValue, message), VOSK_OK);
    EXPECT_EQ(VOSK_MessageSequence(message.data()), 0);
    ASSERT_EQ(Receive(linkValue, message), VOSK_OK);
    EXPECT_EQ(VOSK_MessageSequence(message.data()), 0);
    ASSERT_EQ(Receive(linkValue, message), VOSK_OK);
    EXPECT_EQ(message[0], VOSK_MSG_SWITCH_A);
    EXPECT_EQ(VOSK_MessageSequence(message.data()), 2);

    // The next batch: the peer leaves after half of it.
    peer_->QueueData(Bytes(246 * 4, 'y'));
    peer_->InjectVoskFault(VoskPeerFault::LeaveMidBatch);
    ASSERT_EQ(SendMessage(linkValue, Message(VOSK_MSG_SWITCH_A, 1)), VOSK_OK);
    int received = 0;
    while (Receive(linkValue, message, 300) == VOSK_OK)
        ++received;
    EXPECT_EQ(received, 2);
    EXPECT_EQ(owner_.voskError, 0);
}

} // namespace

// ---- Only the link talks to the chip while it runs ----

// The transporter takes no command wait lock: while a link runs the reader is held for the link's owner, so the
// polling thread runs no card step and other clients' chip commands wait their turn. Here the polling thread runs,
// is woken again and again, and another client's escape command asks for the reader while the link exchanges
// packets with the peer: every chip command of that time is the link's.
class LinkOwnsTheChipTest : public PeerLinkTest
{
  protected:
    static void Enter(PCLIENT_RECORD record, PVOID key, WDFDEVICE device)
    {
        record->owner = key;
        record->device = device;
        record->clientTimeout = CLIENT_TIMEOUT_DEFAULT_MS;
        KeInitializeEvent(&record->admission.turnEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&record->admission.doneEvent, NotificationEvent, FALSE);
        InitializeListHead(&record->entries);
    }

    int ownerKey_ = 0;
    int otherKey_ = 0;
    CLIENT_RECORD other_{};
};

TEST_F(LinkOwnsTheChipTest, EscapeCommandsAndThePollingThreadWaitForTheLink)
{
    reader_->Chip().SetRfField(field_);
    context_ = PlugAndStart();
    ASSERT_NE(context_, nullptr) << report_.Describe();
    Enter(&owner_, &ownerKey_, context_->device);
    Enter(&other_, &otherKey_, context_->device);
    // As the connect I/O control leaves the device: the owner holds the reader, its link runs.
    DRV_AcquireDeviceMutex(context_);
    context_->clientTable.clients[0] = &owner_;
    context_->clientTable.clients[1] = &other_;
    context_->worker.ownerClient = &owner_;
    context_->worker.voskConnectState = WRK_VOSK_LINK_RUNNING;
    context_->worker.voskConnectKey = owner_.owner;
    context_->worker.voskLinkHold = 1;
    DRV_ReleaseDeviceMutex(context_);
    // A poll step under way when the reader changed hands ends within its cycle; then the peer comes.
    UTIL_DelayMs(1500);
    peer_ = std::make_shared<VoskPeer>();
    field_->Place(peer_);
    CHIP_LoadProtocolDefaults(context_, TECHNOLOGY_QANTOR);
    CHIP_SetRfTechnology(context_, CARD_RATE_212, CARD_RATE_212);
    ASSERT_EQ(CHIP_ApplySettings(context_, &owner_), STATUS_SUCCESS);
    VOSK_LinkInit(&link_, &owner_, 1000);
    local_ = VOSK_DEFAULT_PROFILES[1];
    reader_->Chip().ClearRecord();

    NTSTATUS escape = STATUS_PENDING;
    BOOLEAN queued = FALSE;
    std::atomic<int64_t> admittedAt = -1;
    machine::ThreadObject* client = machine::StartThread(machine::CurrentProcess(), "escape", [&] {
        escape = WRK_AdmitRequest(context_, &other_, IOCTL_RW_ESCAPE, nullptr, FALSE, &queued);
        if (escape == STATUS_SUCCESS)
            WRK_SignalClient(context_, &other_, queued, FALSE);
        admittedAt = machine::Now();
    });

    const USHORT linkValue = Propose();
    Bytes response;
    ASSERT_EQ(Handshake(linkValue, response), VOSK_OK);
    for (uint16_t turn = 0; turn < 20; ++turn)
    {
        VOSK_SignalLinkEnd(&owner_); // the polling thread runs a cycle now
        ASSERT_EQ(SendMessage(linkValue, Message(VOSK_MSG_SWITCH_A, turn)), VOSK_OK);
        Bytes message;
        ASSERT_EQ(Receive(linkValue, message), VOSK_OK);
        EXPECT_EQ(message[0], VOSK_MSG_SWITCH_A);
        UTIL_DelayMs(100);
    }
    const int64_t linkEnd = machine::Now();
    EXPECT_GT(linkEnd, Ms(3500));

    // Every command the chip took during the link was the link's RF command, each one answered before the next.
    size_t commands = 0;
    for (const sim::HostWrite& write : reader_->Chip().HostWrites())
    {
        if (write.kind != sim::HostWriteKind::Command)
            continue;
        ++commands;
        ASSERT_GE(write.bytes.size(), 12u);
        EXPECT_EQ(write.bytes[8], CHIP_FRAME_ID_TO_CHIP);
        EXPECT_EQ(write.bytes[9], CHIPCMD_RF_COMMUNICATE);
        // A listen (the time-out alone), or one of the link's packets behind its length byte.
        const size_t data = write.bytes.size() - 10;
        if (data > 4)
        {
            const uint8_t kind = write.bytes[8 + 5];
            EXPECT_TRUE(kind == VOSK_PKT_PROPOSE || kind == VOSK_PKT_LINK || kind == VOSK_PKT_ACK ||
                        kind == VOSK_PKT_FINAL)
                << std::hex << int(kind);
        }
    }
    EXPECT_GT(commands, 40u);

    // The escape command did not get the reader during the link; it gets it once the owner lets go.
    EXPECT_EQ(admittedAt.load(), -1) << "the escape command was let in during the link";
    DRV_AcquireDeviceMutex(context_);
    context_->worker.voskConnectState = WRK_VOSK_LINK_IDLE;
    context_->worker.voskLinkHold = 0;
    WRK_ReleaseOwner(context_, &owner_);
    DRV_ReleaseDeviceMutex(context_);
    machine::JoinThread(client);
    machine::ReleaseThread(client);
    EXPECT_EQ(escape, STATUS_SUCCESS);
    EXPECT_TRUE(queued);
    EXPECT_GE(admittedAt.load(), linkEnd);
    DRV_AcquireDeviceMutex(context_);
    context_->clientTable.clients[0] = nullptr;
    context_->clientTable.clients[1] = nullptr;
    DRV_ReleaseDeviceMutex(context_);
}

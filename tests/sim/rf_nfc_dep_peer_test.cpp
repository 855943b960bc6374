// The simulated NFC-DEP peer's two sides against each other: the initiator's request goes to the target in chained
// PDUs and the target's answer comes back the same way, lost answers and NACKs are recovered, and the target's own
// faults come out as injected.
#include "sim/rf/nfc_dep_peer.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{

using namespace sim::rf;

Bytes Pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 3 + 1);
    return bytes;
}

// Runs one request from the initiator to the target; the number of PDUs the initiator sent.
size_t Converse(NfcDepInitiator& initiator, NfcDepPeer& target, const Bytes& request)
{
    std::optional<Bytes> pdu = initiator.Start(request);
    size_t sent = 0;
    while (pdu && sent < 100)
    {
        ++sent;
        std::optional<NfcDepPeer::Answer> answer = target.Receive(*pdu);
        pdu = initiator.Next(answer ? std::optional(answer->pdu) : std::nullopt);
    }
    return sent;
}

TEST(NfcDepPeer, RequestsAndAnswersChainBothWaysWithTheDid)
{
    for (const uint8_t did : {uint8_t(0), uint8_t(5)})
    {
        SCOPED_TRACE(int(did));
        NfcDepPeer target;
        target.Activate(did, 0); // LR 0: 64-byte frames both ways
        target.SetHandler([](const Bytes& request) { return Bytes(request.rbegin(), request.rend()); });
        NfcDepInitiator initiator(did, 0);
        const Bytes request = Pattern(200);
        // Four request PDUs, three ACKs for the answer.
        EXPECT_EQ(Converse(initiator, target, request), 7u);
        EXPECT_FALSE(initiator.Failed());
        EXPECT_EQ(initiator.Answer(), Bytes(request.rbegin(), request.rend()));
        ASSERT_EQ(target.Requests().size(), 1u);
        EXPECT_EQ(target.Requests()[0], request);
        // The packet numbers run on into the next request.
        EXPECT_GT(Converse(initiator, target, {0x01}), 0u);
        EXPECT_EQ(initiator.Answer(), (Bytes{0x01}));
    }
}

TEST(NfcDepPeer, LostAnswersAndNacksAreRecoveredAndRequestsTakenOnce)
{
    NfcDepPeer target;
    target.Activate(0, 3);
    NfcDepInitiator initiator(0, 3);
    initiator.LoseNextAnswer();
    Converse(initiator, target, {0x0A});
    EXPECT_EQ(initiator.Answer(), (Bytes{0x0A}));
    EXPECT_EQ(target.Attentions(), 1u);
    initiator.NackNextAnswer();
    Converse(initiator, target, {0x0B});
    EXPECT_EQ(initiator.Answer(), (Bytes{0x0B}));
    EXPECT_EQ(target.Nacks(), 1u);
    EXPECT_EQ(target.Requests().size(), 2u);
}

TEST(NfcDepPeer, FaultsShapeTheAnswers)
{
    NfcDepPeer target;
    target.Activate(0, 3);
    target.InjectFault({NfcDepFault::Kind::WrongPni});
    target.InjectFault({NfcDepFault::Kind::Late, 0, 5'000});
    target.InjectFault({NfcDepFault::Kind::BadLength, 1});
    std::optional<NfcDepPeer::Answer> answer = target.Receive(Bytes{0x00, 0x01});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->pdu, (Bytes{0x01, 0x01})) << "the next PNI";
    answer = target.Receive(Bytes{0x01, 0x02});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->delay, 5'000);
    answer = target.Receive(Bytes{0x02, 0x03});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->badLength);
    target.SetRtox(7);
    answer = target.Receive(Bytes{0x03, 0x04});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->pdu, (Bytes{0x90, 0x07})) << "an RTOX request first";
    answer = target.Receive(Bytes{0x90, 0x07});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->pdu, (Bytes{0x03, 0x04})) << "then the answer";
    target.InjectFault({NfcDepFault::Kind::Leave});
    EXPECT_FALSE(target.Receive(Bytes{0x00, 0x05}));
    EXPECT_TRUE(target.Gone());
    EXPECT_FALSE(target.Receive(Bytes{0x80})) << "gone: not even an attention";
}

} // namespace

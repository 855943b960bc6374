// An NFC-DEP peer device end to end, in virtual time: placed on the field, it is found by polling (as a Type A
// target, and as a Qantor one), activated by ATR_REQ, sent a kilobyte through the smart-card service that goes out
// and comes back in chained PDUs, checked by attention every presence interval, and its departure noticed within
// one interval.
#include "reader_state_wait.h"
#include "road_fixture.h"

#include "sim/rf/nfc_dep_peer.h"
#include "sim/rf/nfc_dep_target.h"
#include "sim/rf/qantor_nfc_dep_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace
{

namespace scard = app::scard;
using sim::rf::Bytes;

// Option word B as the driver ships it, with APDUs of the smart-card service going to an NFC-DEP peer too.
constexpr uint32_t kOptionsB = 0x4003 | 0x08;
constexpr size_t kPayload = 1024;

struct RoadPeer
{
    const char* name;
    std::shared_ptr<sim::rf::Card> (*make)(std::shared_ptr<sim::rf::NfcDepPeer> peer);
};

const RoadPeer kRoadPeers[] = {
    {"TypeA",
     [](std::shared_ptr<sim::rf::NfcDepPeer> peer) -> std::shared_ptr<sim::rf::Card> {
         sim::rf::NfcDepConfig config;
         config.to = 8;
         config.peer = std::move(peer);
         return std::make_shared<sim::rf::NfcDepTarget>(Bytes{0x08, 0x21, 0x22, 0x23}, config);
     }},
    {"Qantor",
     [](std::shared_ptr<sim::rf::NfcDepPeer> peer) -> std::shared_ptr<sim::rf::Card> {
         sim::rf::NfcDepConfig config;
         config.to = 8;
         config.peer = std::move(peer);
         auto target = std::make_shared<sim::rf::QantorNfcDepTarget>(
             sim::rf::Idm{0x01, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, config);
         target->SetPollSlot(0);
         return target;
     }},
};

class NfcDepPeerRoadTest : public RoadTest, public testing::WithParamInterface<RoadPeer>
{
  protected:
    void BeforePlug() override { SetParameter(u"107E", kOptionsB); }

    // Beyond the interval: the activation on the air and the service's own turn; a departure also waits out the
    // nine attentions of the failing check and the re-activation.
    static constexpr int64_t kSlackUnits = 300 * 10000;
    static constexpr int64_t kDepartureSlackUnits = 1000 * 10000;

    std::shared_ptr<sim::rf::NfcDepPeer> peer_ = std::make_shared<sim::rf::NfcDepPeer>();
};

TEST_P(NfcDepPeerRoadTest, PeerIsFoundExchangesAKilobyteIsCheckedByAttentionAndLetGo)
{
    // The peer answers a request with its data reversed, and the status word.
    peer_->SetHandler([](const Bytes& request) {
        Bytes answer(request.rbegin(), request.rend());
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
    });
    std::shared_ptr<sim::rf::Card> card = GetParam().make(peer_);

    scard::Context context = 0;
    std::u16string reader;
    uint32_t state = 0;
    ASSERT_NO_FATAL_FAILURE(OpenService(&context, &reader, &state));
    const int64_t pollInterval = int64_t(ReadULongNoFence(&context_->worker.pollIntervalMs)) * 10000;
    const int64_t presenceInterval = int64_t(ReadULongNoFence(&context_->worker.presenceIntervalMs)) * 10000;

    const int64_t placed = machine::Now();
    field_->Place(card);
    state = WaitForReaderChange(context, reader, state, 5000);
    ASSERT_EQ(state & 0xFFFF, scard::kStatePresent);
    EXPECT_LE(machine::Now() - placed, pollInterval + kSlackUnits);
    EXPECT_EQ(context_->worker.currentCard.bNfcDepActive, 1);

    scard::Card handle = 0;
    uint32_t protocol = 0;
    ASSERT_EQ(
        scard::Connect(context, reader, scard::kShareShared, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol),
        scard::kSuccess);
    state = WaitForReaderChange(context, reader, state, 0);
    EXPECT_EQ(state & 0xFFFF, scard::kStatePresent | scard::kStateInUse);
    // An extended-length command of a kilobyte: more than four PDUs each way.
    Bytes data(kPayload);
    for (size_t i = 0; i < kPayload; ++i)
        data[i] = uint8_t(i * 13 + 5);
    Bytes apdu(7 + kPayload);
    const uint8_t head[7] = {0x80, 0x10, 0x00, 0x00, 0x00, uint8_t(kPayload >> 8), uint8_t(kPayload)};
    std::copy(std::begin(head), std::end(head), apdu.begin());
    std::copy(data.begin(), data.end(), apdu.begin() + 7);
    const scard::TransmitResult answer = scard::Transmit(handle, protocol, apdu, 4096);
    ASSERT_EQ(answer.result, scard::kSuccess) << std::hex << uint32_t(answer.result);
    Bytes expected(apdu.rbegin(), apdu.rend());
    expected.push_back(0x90);
    expected.push_back(0x00);
    EXPECT_EQ(answer.answer, expected);
    ASSERT_EQ(peer_->Requests().size(), 1u);
    EXPECT_EQ(peer_->Requests()[0], apdu);
    EXPECT_GE(peer_->InformationPdus(), 5u) << "the request went in a chain";

    // Every interval the polling thread asks the peer by attention.
    for (int i = 0; i < 3; ++i)
    {
        const size_t before = peer_->Attentions();
        machine::Sleep100ns(presenceInterval + kSlackUnits);
        EXPECT_GT(peer_->Attentions(), before) << "no attention in interval " << i;
    }

    const int64_t taken = machine::Now();
    field_->Remove(card);
    state = WaitForReaderChange(context, reader, state, 5000);
    EXPECT_EQ(state & 0xFFFF, scard::kStateEmpty);
    EXPECT_LE(machine::Now() - taken, presenceInterval + kDepartureSlackUnits);
    EXPECT_EQ(scard::Transmit(handle, protocol, apdu, 4096).result, scard::kRemovedCard);
    EXPECT_EQ(scard::Disconnect(handle, scard::kLeaveCard), scard::kSuccess);
    EXPECT_EQ(scard::ReleaseContext(context), scard::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(Peers, NfcDepPeerRoadTest, testing::ValuesIn(kRoadPeers),
                         [](const testing::TestParamInfo<RoadPeer>& param) { return std::string(param.param.name); });

} // namespace

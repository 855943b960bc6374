#include "sim/rf/llcp_peer.h"

#include "machine/machine.h"

#include <algorithm>
#include <mutex>

namespace sim::rf
{
namespace
{

constexpr uint8_t kMagic[] = {0x46, 0x66, 0x6D};

enum Ptype : uint8_t
{
    kSymm = 0,
    kPax = 1,
    kAgf = 2,
    kUi = 3,
    kConnect = 4,
    kDisc = 5,
    kCc = 6,
    kDm = 7,
    kFrmr = 8,
    kSnl = 9,
    kI = 12,
    kRr = 13,
    kRnr = 14,
};

enum Parameter : uint8_t
{
    kVersion = 1,
    kMiux = 2,
    kWks = 3,
    kLto = 4,
    kRw = 5,
    kSn = 6,
    kOpt = 7,
    kSdreq = 8,
    kSdres = 9,
};

constexpr uint8_t kSdpSap = 1;
constexpr size_t kLargestPdu = 2178;
constexpr size_t kOversizedUi = 2176;
constexpr int64_t kUnitsPerMs = 10'000;

bool Sequenced(uint8_t ptype)
{
    return ptype == kI || ptype == kRr || ptype == kRnr;
}

uint8_t Mod16(int value)
{
    return static_cast<uint8_t>(((value % 16) + 16) % 16);
}

// Parameters as (type, value) pairs; nothing when a parameter runs past the end.
std::optional<std::vector<std::pair<uint8_t, Bytes>>> Parameters(const Bytes& list, size_t from = 0)
{
    std::vector<std::pair<uint8_t, Bytes>> out;
    size_t at = from;
    while (at < list.size())
    {
        if (list.size() - at < 2 || list[at + 1] > list.size() - at - 2)
            return std::nullopt;
        out.emplace_back(list[at], Bytes(list.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                         list.begin() + static_cast<std::ptrdiff_t>(at + 2 + list[at + 1])));
        at += 2 + list[at + 1];
    }
    return out;
}

void Put(Bytes& out, uint8_t type, const Bytes& value)
{
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

Bytes ConnectionParameters(uint16_t miu, uint8_t rw)
{
    Bytes out;
    if (miu > 128)
        Put(out, kMiux, {static_cast<uint8_t>((miu - 128) >> 8), static_cast<uint8_t>(miu - 128)});
    if (rw != 1)
        Put(out, kRw, {rw});
    return out;
}

uint16_t MiuOf(const Bytes& miux)
{
    return static_cast<uint16_t>(128 + (((miux[0] << 8) | miux[1]) & 0x7FF));
}

} // namespace

// A connection as its handler sees it; lives for one call of the handler.
class LlcpPeer::Stream : public LlcpStream
{
  public:
    Stream(LlcpPeer& peer, Connection& connection) : peer_(peer), connection_(connection) {}
    void Send(const Bytes& data) override
    {
        connection_.outbox.insert(connection_.outbox.end(), data.begin(), data.end());
    }
    void Disconnect() override
    {
        if (!connection_.connected || connection_.disconnecting)
            return;
        connection_.disconnecting = true;
        peer_.Control({connection_.remoteSap, kDisc, connection_.localSap, 0, {}});
    }
    uint16_t RemoteMiu() const override { return connection_.remoteMiu; }

  private:
    LlcpPeer& peer_;
    Connection& connection_;
};

LlcpPeer::LlcpPeer(LlcpPeerConfig config) : config_(std::move(config)) {}

Bytes LlcpPeer::GeneralBytes() const
{
    std::lock_guard lock(mutex_);
    if (config_.rawGeneralBytes)
        return *config_.rawGeneralBytes;
    Bytes out(std::begin(kMagic), std::end(kMagic));
    Put(out, kVersion, {config_.version});
    const uint16_t miux = static_cast<uint16_t>(config_.miu - 128);
    Put(out, kMiux, {static_cast<uint8_t>(miux >> 8), static_cast<uint8_t>(miux)});
    Put(out, kWks, {static_cast<uint8_t>(config_.wks >> 8), static_cast<uint8_t>(config_.wks)});
    Put(out, kLto, {config_.lto});
    Put(out, kOpt, {config_.opt});
    return out;
}

void LlcpPeer::Attach(const std::shared_ptr<NfcDepPeer>& dep)
{
    std::weak_ptr<LlcpPeer> self = weak_from_this();
    dep->SetReplyHandler([self](const Bytes& pdu) {
        auto peer = self.lock();
        return peer ? peer->Answer(pdu) : NfcDepPeer::Reply{{}, 0, true};
    });
    dep->SetActivationHandler([self](const Bytes& generalBytes) {
        if (auto peer = self.lock())
            peer->SetRemoteGeneralBytes(generalBytes);
    });
}

void LlcpPeer::SetRemoteGeneralBytes(const Bytes& generalBytes)
{
    std::lock_guard lock(mutex_);
    active_ = false;
    timedOut_ = false;
    lastAnswerAt_ = 0;
    connections_.clear();
    control_.clear();
    if (generalBytes.size() < 3 || !std::equal(std::begin(kMagic), std::end(kMagic), generalBytes.begin()))
        return;
    const auto parameters = Parameters(generalBytes, 3);
    if (!parameters)
        return;
    remoteVersion_ = 0;
    remoteMiu_ = 128;
    remoteLtoMs_ = 100;
    for (const auto& [type, value] : *parameters)
    {
        if (type == kVersion && value.size() == 1)
            remoteVersion_ = value[0];
        else if (type == kMiux && value.size() == 2)
            remoteMiu_ = MiuOf(value);
        else if (type == kLto && value.size() == 1)
        {
            remoteLtoByte_ = value[0];
            remoteLtoMs_ = static_cast<uint16_t>(value[0] == 0 ? 100 : value[0] * 10);
        }
    }
    // Both majors must agree for a link.
    active_ = (remoteVersion_ >> 4) == (config_.version >> 4) && remoteVersion_ >= 0x10;
}

void LlcpPeer::AddService(LlcpService service)
{
    std::lock_guard lock(mutex_);
    services_.push_back(std::move(service));
}

void LlcpPeer::InjectFault(LlcpPeerFault fault)
{
    std::lock_guard lock(mutex_);
    if (fault.kind == LlcpPeerFault::Kind::Silent)
        silent_ = true;
    else if (fault.kind == LlcpPeerFault::Kind::LeaveAfter)
        leaveAfter_ = fault.after;
    else if (fault.kind == LlcpPeerFault::Kind::BadPtype)
        badPtypesLeft_ = 3;
    else
        faults_.push_back(fault);
}

void LlcpPeer::StartConnection(uint8_t localSap, uint8_t dsap, uint16_t miu, uint8_t rw, Bytes parameters,
                               std::shared_ptr<LlcpConnectionHandler> handler)
{
    Connection& connection = connections_[localSap] = Connection{};
    connection.localSap = localSap;
    connection.connecting = true;
    connection.client = true;
    connection.handler = std::move(handler);
    connection.localMiu = miu;
    connection.localRw = rw;
    control_.push_back({dsap, kConnect, localSap, 0, std::move(parameters)});
}

void LlcpPeer::Connect(uint8_t localSap, uint8_t remoteSap, uint16_t miu, uint8_t rw,
                       std::shared_ptr<LlcpConnectionHandler> handler)
{
    std::lock_guard lock(mutex_);
    Bytes parameters = ConnectionParameters(miu, rw);
    if (!faults_.empty() && faults_.front().kind == LlcpPeerFault::Kind::ShortConnect)
    {
        faults_.erase(faults_.begin());
        parameters = {kMiux, 2, 0x00};
    }
    StartConnection(localSap, remoteSap, miu, rw, std::move(parameters), std::move(handler));
}

void LlcpPeer::ConnectByName(uint8_t localSap, const std::string& name, uint16_t miu, uint8_t rw,
                             std::shared_ptr<LlcpConnectionHandler> handler)
{
    std::lock_guard lock(mutex_);
    Bytes parameters = ConnectionParameters(miu, rw);
    Put(parameters, kSn, Bytes(name.begin(), name.end()));
    StartConnection(localSap, kSdpSap, miu, rw, std::move(parameters), std::move(handler));
}

void LlcpPeer::Send(uint8_t localSap, const Bytes& data)
{
    std::lock_guard lock(mutex_);
    auto it = connections_.find(localSap);
    if (it != connections_.end())
        it->second.outbox.insert(it->second.outbox.end(), data.begin(), data.end());
}

void LlcpPeer::Disconnect(uint8_t localSap)
{
    std::lock_guard lock(mutex_);
    auto it = connections_.find(localSap);
    if (it == connections_.end() || !it->second.connected)
        return;
    it->second.disconnecting = true;
    control_.push_back({it->second.remoteSap, kDisc, localSap, 0, {}});
}

void LlcpPeer::SendUi(uint8_t localSap, uint8_t remoteSap, const Bytes& data)
{
    std::lock_guard lock(mutex_);
    control_.push_back({remoteSap, kUi, localSap, 0, data});
}

void LlcpPeer::Lookup(uint8_t transactionId, const std::string& name)
{
    std::lock_guard lock(mutex_);
    Bytes value = {transactionId};
    value.insert(value.end(), name.begin(), name.end());
    Bytes information;
    Put(information, kSdreq, value);
    lookups_.erase(transactionId);
    control_.push_back({kSdpSap, kSnl, kSdpSap, 0, information});
}

bool LlcpPeer::LinkActive() const
{
    std::lock_guard lock(mutex_);
    return active_ && !silent_ && !timedOut_;
}

bool LlcpPeer::Connected(uint8_t localSap) const
{
    std::lock_guard lock(mutex_);
    auto it = connections_.find(localSap);
    return it != connections_.end() && it->second.connected;
}

std::optional<uint8_t> LlcpPeer::DmReason(uint8_t localSap) const
{
    std::lock_guard lock(mutex_);
    auto it = connections_.find(localSap);
    return it != connections_.end() ? it->second.dmReason : std::nullopt;
}

uint8_t LlcpPeer::RemoteSapOf(uint8_t localSap) const
{
    std::lock_guard lock(mutex_);
    auto it = connections_.find(localSap);
    return it != connections_.end() && it->second.connected ? it->second.remoteSap : 0xFF;
}

Bytes LlcpPeer::Received(uint8_t localSap) const
{
    std::lock_guard lock(mutex_);
    auto it = connections_.find(localSap);
    return it != connections_.end() ? it->second.received : Bytes{};
}

size_t LlcpPeer::Unacknowledged(uint8_t localSap) const
{
    std::lock_guard lock(mutex_);
    auto it = connections_.find(localSap);
    if (it == connections_.end())
        return 0;
    size_t total = it->second.outbox.size();
    for (size_t length : it->second.inFlight)
        total += length;
    return total;
}

std::vector<LlcpPeer::Datagram> LlcpPeer::Datagrams() const
{
    std::lock_guard lock(mutex_);
    return datagrams_;
}

std::optional<uint8_t> LlcpPeer::LookupResult(uint8_t transactionId) const
{
    std::lock_guard lock(mutex_);
    auto it = lookups_.find(transactionId);
    return it != lookups_.end() ? std::optional<uint8_t>(it->second) : std::nullopt;
}

size_t LlcpPeer::PdusOfType(uint8_t ptype) const
{
    std::lock_guard lock(mutex_);
    auto it = counts_.find(ptype);
    return it != counts_.end() ? it->second : 0;
}

std::vector<Bytes> LlcpPeer::Frmrs() const
{
    std::lock_guard lock(mutex_);
    return frmrs_;
}

int64_t LlcpPeer::LongestGapMs() const
{
    std::lock_guard lock(mutex_);
    return longestGap_ / kUnitsPerMs;
}

bool LlcpPeer::LinkTimedOut() const
{
    std::lock_guard lock(mutex_);
    return timedOut_;
}

std::vector<uint8_t> LlcpPeer::RemoteParameters() const
{
    std::lock_guard lock(mutex_);
    return {remoteVersion_, remoteLtoByte_, static_cast<uint8_t>(remoteMiu_ >> 8), static_cast<uint8_t>(remoteMiu_)};
}

NfcDepPeer::Reply LlcpPeer::Answer(const Bytes& pdu)
{
    std::lock_guard lock(mutex_);
    const int64_t now = machine::Now();
    if (silent_ || timedOut_ || !active_)
        return {{}, 0, true};
    // The other side must send its next PDU within its own link time-out of this side's last answer.
    if (lastAnswerAt_ != 0)
    {
        const int64_t gap = now - lastAnswerAt_;
        longestGap_ = std::max(longestGap_, gap);
        if (gap > int64_t(remoteLtoMs_) * kUnitsPerMs)
        {
            timedOut_ = true;
            return {{}, 0, true};
        }
    }
    if (leaveAfter_)
    {
        if (*leaveAfter_ == 0)
        {
            silent_ = true;
            return {{}, 0, true};
        }
        --*leaveAfter_;
    }
    Process(pdu);
    for (auto& [sap, connection] : connections_)
        if (connection.busy && connection.busyLeft != 0 && --connection.busyLeft == 0)
        {
            connection.busy = false;
            connection.ackPending = true;
        }
    Bytes out = NextOut();
    int64_t delay = 0;
    const bool bothSymm = out.size() == 2 && out[0] == 0 && out[1] == 0 && pdu.size() == 2 && pdu[0] == 0 &&
                          pdu[1] == 0;
    if (bothSymm)
        delay = std::min<int64_t>(config_.symmDelay, int64_t(config_.lto) * 10 * kUnitsPerMs * 9 / 10);
    lastAnswerAt_ = now + delay;
    return {out, delay, false};
}

NfcDepPeer::Reply LlcpPeer::Start()
{
    std::lock_guard lock(mutex_);
    if (silent_ || !active_)
        return {{}, 0, true};
    lastAnswerAt_ = machine::Now();
    return {NextOut(), 0, false};
}

void LlcpPeer::Process(const Bytes& bytes)
{
    if (bytes.size() < 2)
        return;
    Pdu pdu;
    pdu.dsap = static_cast<uint8_t>(bytes[0] >> 2);
    pdu.ptype = static_cast<uint8_t>(((bytes[0] & 0x03) << 2) | (bytes[1] >> 6));
    pdu.ssap = static_cast<uint8_t>(bytes[1] & 0x3F);
    size_t header = 2;
    if (Sequenced(pdu.ptype))
    {
        if (bytes.size() < 3)
            return;
        pdu.sequence = bytes[2];
        header = 3;
    }
    pdu.information.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.end());
    ++counts_[pdu.ptype];
    if (pdu.ptype != kAgf)
    {
        ProcessOne(pdu);
        return;
    }
    for (size_t at = 0; at + 2 <= pdu.information.size();)
    {
        const size_t length = (size_t(pdu.information[at]) << 8) | pdu.information[at + 1];
        at += 2;
        if (length < 2 || length > pdu.information.size() - at)
            return;
        Process(Bytes(pdu.information.begin() + static_cast<std::ptrdiff_t>(at),
                      pdu.information.begin() + static_cast<std::ptrdiff_t>(at + length)));
        at += length;
    }
}

const LlcpService* LlcpPeer::ServiceAt(uint8_t sap) const
{
    for (const LlcpService& service : services_)
        if (service.sap == sap)
            return &service;
    return nullptr;
}

const LlcpService* LlcpPeer::ServiceNamed(const std::string& name) const
{
    for (const LlcpService& service : services_)
        if (service.name == name)
            return &service;
    return nullptr;
}

LlcpPeer::Connection* LlcpPeer::Find(uint8_t localSap, uint8_t remoteSap)
{
    auto it = connections_.find(localSap);
    if (it == connections_.end() || !it->second.connected || it->second.remoteSap != remoteSap)
        return nullptr;
    return &it->second;
}

void LlcpPeer::Control(Pdu pdu)
{
    control_.push_back(std::move(pdu));
}

void LlcpPeer::Closed(Connection& connection)
{
    if (connection.handler && connection.handler->closed)
        connection.handler->closed();
}

void LlcpPeer::Acknowledge(Connection& connection, uint8_t nr)
{
    const uint8_t acknowledged = Mod16(nr - connection.vsa);
    for (uint8_t i = 0; i < acknowledged && !connection.inFlight.empty(); ++i)
        connection.inFlight.erase(connection.inFlight.begin());
    connection.vsa = nr & 0x0F;
}

void LlcpPeer::OnConnect(const Pdu& pdu)
{
    const auto parameters = Parameters(pdu.information);
    if (!parameters)
        return;
    uint16_t miu = 128;
    uint8_t rw = 1;
    std::optional<std::string> name;
    for (const auto& [type, value] : *parameters)
    {
        if (type == kMiux && value.size() == 2)
            miu = MiuOf(value);
        else if (type == kRw && value.size() == 1)
            rw = value[0] & 0x0F;
        else if (type == kSn)
            name = std::string(value.begin(), value.end());
    }
    const LlcpService* service = nullptr;
    if (pdu.dsap == kSdpSap)
    {
        if (!name)
        {
            Control({pdu.ssap, kDm, pdu.dsap, 0, {0x10}});
            return;
        }
        service = ServiceNamed(*name);
    }
    else
        service = ServiceAt(pdu.dsap);
    if (service == nullptr)
    {
        Control({pdu.ssap, kDm, pdu.dsap, 0, {0x02}});
        return;
    }
    if (service->connectionless)
    {
        Control({pdu.ssap, kDm, pdu.dsap, 0, {0x03}});
        return;
    }
    if (service->kind == LlcpService::Kind::Refuse)
    {
        Control({pdu.ssap, kDm, pdu.dsap, 0, {service->dmReason}});
        return;
    }
    auto existing = connections_.find(service->sap);
    if (existing != connections_.end() && existing->second.connected)
    {
        Control({pdu.ssap, kDm, pdu.dsap, 0, {0x20}});
        return;
    }
    Connection& connection = connections_[service->sap] = Connection{};
    connection.localSap = service->sap;
    connection.remoteSap = pdu.ssap;
    connection.connected = true;
    connection.remoteMiu = miu;
    connection.remoteRw = rw;
    connection.localMiu = service->miu;
    connection.localRw = service->rw;
    connection.service = service;
    connection.handler = service->handler;
    Control({pdu.ssap, kCc, service->sap, 0, ConnectionParameters(service->miu, service->rw)});
}

void LlcpPeer::OnI(const Pdu& pdu)
{
    Connection* connection = Find(pdu.dsap, pdu.ssap);
    if (connection == nullptr)
    {
        Control({pdu.ssap, kDm, pdu.dsap, 0, {0x01}});
        return;
    }
    const uint8_t ns = pdu.sequence >> 4;
    const uint8_t nr = pdu.sequence & 0x0F;
    uint8_t flags = 0;
    if (pdu.information.size() > connection->localMiu)
        flags |= 0x40;
    if (ns != connection->vr)
        flags |= 0x10;
    if (Mod16(nr - connection->vsa) > Mod16(connection->vs - connection->vsa))
        flags |= 0x20;
    if (flags != 0)
    {
        Control({pdu.ssap, kFrmr, pdu.dsap, 0,
                 {static_cast<uint8_t>(flags | kI), pdu.sequence,
                  static_cast<uint8_t>((connection->vs << 4) | connection->vr),
                  static_cast<uint8_t>((connection->vsa << 4) | connection->vr)}});
        connections_.erase(pdu.dsap);
        return;
    }
    connection->vr = Mod16(connection->vr + 1);
    Acknowledge(*connection, nr);
    connection->received.insert(connection->received.end(), pdu.information.begin(), pdu.information.end());
    connection->ackPending = true;
    if (connection->handler && connection->handler->data)
    {
        Stream stream(*this, *connection);
        connection->handler->data(stream, pdu.information);
        return;
    }
    if (connection->service != nullptr && connection->service->kind == LlcpService::Kind::Echo)
        connection->outbox.insert(connection->outbox.end(), pdu.information.begin(), pdu.information.end());
    if (connection->service != nullptr && connection->service->kind == LlcpService::Kind::Busy)
    {
        connection->busy = true;
        connection->busyLeft = connection->service->busyExchanges;
    }
}

void LlcpPeer::OnSnl(const Pdu& pdu)
{
    const auto parameters = Parameters(pdu.information);
    if (!parameters)
        return;
    for (const auto& [type, value] : *parameters)
    {
        if (type == kSdreq && !value.empty())
        {
            const std::string name(value.begin() + 1, value.end());
            uint8_t sap = 0;
            if (name == "urn:nfc:sn:sdp")
                sap = kSdpSap;
            else if (const LlcpService* service = ServiceNamed(name))
                sap = service->sap;
            Bytes information;
            Put(information, kSdres, {value[0], sap});
            Control({kSdpSap, kSnl, kSdpSap, 0, information});
        }
        else if (type == kSdres && value.size() == 2)
            lookups_[value[0]] = value[1] & 0x3F;
    }
}

void LlcpPeer::ProcessOne(const Pdu& pdu)
{
    switch (pdu.ptype)
    {
        case kConnect: OnConnect(pdu); return;
        case kI: OnI(pdu); return;
        case kSnl: OnSnl(pdu); return;
        case kUi: {
            datagrams_.push_back({pdu.dsap, pdu.ssap, pdu.information});
            const LlcpService* service = ServiceAt(pdu.dsap);
            if (service != nullptr && service->connectionless && service->kind == LlcpService::Kind::Echo)
                Control({pdu.ssap, kUi, pdu.dsap, 0, pdu.information});
            return;
        }
        case kCc: {
            auto it = connections_.find(pdu.dsap);
            if (it == connections_.end() || !it->second.connecting)
                return;
            Connection& connection = it->second;
            connection.connecting = false;
            connection.connected = true;
            connection.remoteSap = pdu.ssap;
            if (const auto parameters = Parameters(pdu.information))
                for (const auto& [type, value] : *parameters)
                {
                    if (type == kMiux && value.size() == 2)
                        connection.remoteMiu = MiuOf(value);
                    else if (type == kRw && value.size() == 1)
                        connection.remoteRw = value[0] & 0x0F;
                }
            if (connection.handler && connection.handler->connected)
            {
                Stream stream(*this, connection);
                connection.handler->connected(stream);
            }
            return;
        }
        case kDm: {
            auto it = connections_.find(pdu.dsap);
            if (it == connections_.end())
                return;
            const bool wasOpen = it->second.connected || it->second.connecting;
            it->second.connecting = it->second.connected = it->second.disconnecting = false;
            it->second.dmReason = pdu.information.empty() ? std::optional<uint8_t>() : pdu.information[0];
            if (wasOpen)
                Closed(it->second);
            return;
        }
        case kDisc: {
            Connection* connection = Find(pdu.dsap, pdu.ssap);
            if (connection == nullptr)
                return;
            connection->connected = false;
            connection->dmReason = 0x00;
            Control({pdu.ssap, kDm, pdu.dsap, 0, {0x00}});
            Closed(*connection);
            return;
        }
        case kRr:
        case kRnr: {
            Connection* connection = Find(pdu.dsap, pdu.ssap);
            if (connection == nullptr)
                return;
            Acknowledge(*connection, pdu.sequence & 0x0F);
            connection->remoteBusy = pdu.ptype == kRnr;
            return;
        }
        case kFrmr:
            frmrs_.push_back(pdu.information);
            connections_.erase(pdu.dsap);
            return;
        default: return; // SYMM, PAX and anything else
    }
}

std::optional<LlcpPeer::Pdu> LlcpPeer::NextPdu()
{
    if (!control_.empty())
    {
        Pdu pdu = control_.front();
        control_.erase(control_.begin());
        return pdu;
    }
    for (auto& [sap, connection] : connections_)
    {
        if (!connection.connected || connection.outbox.empty() || connection.remoteBusy || connection.busy ||
            connection.inFlight.size() >= connection.remoteRw)
            continue;
        size_t length = std::min<size_t>(connection.remoteMiu, connection.outbox.size());
        uint8_t ns = connection.vs;
        for (auto it = faults_.begin(); it != faults_.end(); ++it)
        {
            if (it->kind == LlcpPeerFault::Kind::WrongNs)
                ns = Mod16(ns + 1);
            else if (it->kind == LlcpPeerFault::Kind::OversizedI)
                length = std::min<size_t>(connection.remoteMiu + size_t(1), connection.outbox.size());
            else
                continue;
            faults_.erase(it);
            break;
        }
        Pdu pdu{connection.remoteSap, kI, connection.localSap, static_cast<uint8_t>((ns << 4) | connection.vr),
                Bytes(connection.outbox.begin(), connection.outbox.begin() + static_cast<std::ptrdiff_t>(length))};
        connection.outbox.erase(connection.outbox.begin(), connection.outbox.begin() + static_cast<std::ptrdiff_t>(length));
        connection.inFlight.push_back(length);
        connection.vs = Mod16(connection.vs + 1);
        connection.ackPending = false;
        return pdu;
    }
    for (auto& [sap, connection] : connections_)
        if (connection.connected && connection.ackPending)
        {
            connection.ackPending = false;
            return Pdu{connection.remoteSap, connection.busy ? kRnr : kRr, connection.localSap, connection.vr, {}};
        }
    return std::nullopt;
}

Bytes LlcpPeer::Encode(const Pdu& pdu) const
{
    Bytes out = {static_cast<uint8_t>((pdu.dsap << 2) | (pdu.ptype >> 2)),
                 static_cast<uint8_t>(((pdu.ptype & 0x03) << 6) | (pdu.ssap & 0x3F))};
    if (Sequenced(pdu.ptype))
        out.push_back(pdu.sequence);
    out.insert(out.end(), pdu.information.begin(), pdu.information.end());
    return out;
}

Bytes LlcpPeer::NextOut()
{
    if (badPtypesLeft_ != 0)
    {
        static constexpr uint8_t kUndefined[] = {10, 11, 15};
        const uint8_t ptype = kUndefined[3 - badPtypesLeft_--];
        return Encode({16, ptype, 16, 0, {0xAA}});
    }
    for (auto it = faults_.begin(); it != faults_.end(); ++it)
        if (it->kind == LlcpPeerFault::Kind::OversizedUi)
        {
            faults_.erase(it);
            return Encode({32, kUi, 32, 0, Bytes(kOversizedUi, 0x55)});
        }
    std::optional<Pdu> first = NextPdu();
    if (!first)
        return {0x00, 0x00};
    if (!config_.aggregate)
        return Encode(*first);
    std::vector<Bytes> packed = {Encode(*first)};
    size_t total = 2 + 2 + packed.back().size();
    while (auto next = NextPdu())
    {
        Bytes encoded = Encode(*next);
        if (total + 2 + encoded.size() > kLargestPdu)
        {
            control_.insert(control_.begin(), *next); // what does not fit goes first next time
            break;
        }
        total += 2 + encoded.size();
        packed.push_back(std::move(encoded));
    }
    if (packed.size() == 1)
        return packed.front();
    Bytes out = {static_cast<uint8_t>(kAgf >> 2), static_cast<uint8_t>((kAgf & 0x03) << 6)};
    for (const Bytes& pdu : packed)
    {
        out.push_back(static_cast<uint8_t>(pdu.size() >> 8));
        out.push_back(static_cast<uint8_t>(pdu.size()));
        out.insert(out.end(), pdu.begin(), pdu.end());
    }
    return out;
}

} // namespace sim::rf

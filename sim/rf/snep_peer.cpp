#include "sim/rf/snep_peer.h"

#include <mutex>

namespace sim::rf
{

namespace snep
{

Bytes Message(uint8_t code, uint32_t announcedLength, const Bytes& information, uint8_t version)
{
    Bytes out = {version,
                 code,
                 static_cast<uint8_t>(announcedLength >> 24),
                 static_cast<uint8_t>(announcedLength >> 16),
                 static_cast<uint8_t>(announcedLength >> 8),
                 static_cast<uint8_t>(announcedLength)};
    out.insert(out.end(), information.begin(), information.end());
    return out;
}

Bytes Message(uint8_t code, const Bytes& information, uint8_t version)
{
    return Message(code, static_cast<uint32_t>(information.size()), information, version);
}

} // namespace snep

namespace
{

uint32_t Announced(const Bytes& header)
{
    return (uint32_t(header[2]) << 24) | (uint32_t(header[3]) << 16) | (uint32_t(header[4]) << 8) | header[5];
}

} // namespace

SnepPeer::SnepPeer(std::shared_ptr<LlcpPeer> llcp, SnepPeerConfig config)
    : llcp_(std::move(llcp)), config_(config)
{
    llcp_->AddService({.sap = snep::kServerSap,
                       .name = "urn:nfc:sn:snep",
                       .miu = config_.serverMiu,
                       .rw = config_.serverRw,
                       .handler = ServerHandler()});
}

// The handlers hold the SNEP peer by pointer: it lives as long as the LLCP peer it serves.
std::shared_ptr<LlcpConnectionHandler> SnepPeer::ServerHandler()
{
    auto handler = std::make_shared<LlcpConnectionHandler>();
    SnepPeer* self = this;
    handler->data = [self](LlcpStream& stream, const Bytes& data) { self->OnServerData(stream, data); };
    handler->closed = [self] {
        std::lock_guard lock(self->mutex_);
        self->assembling_ = false;
        self->assembly_.clear();
    };
    return handler;
}

std::shared_ptr<LlcpConnectionHandler> SnepPeer::ClientHandler()
{
    auto handler = std::make_shared<LlcpConnectionHandler>();
    SnepPeer* self = this;
    handler->connected = [self](LlcpStream& stream) { self->OnClientConnected(stream); };
    handler->data = [self](LlcpStream& stream, const Bytes& data) { self->OnClientData(stream, data); };
    handler->closed = [self] {
        std::lock_guard lock(self->mutex_);
        self->clientDone_ = true;
    };
    return handler;
}

std::optional<uint8_t> SnepPeer::ServerAnswer(LlcpStream& stream, uint8_t code)
{
    std::optional<uint8_t> answer = code;
    if (!script_.empty())
    {
        answer = script_.front();
        script_.pop_front();
    }
    if (!answer)
        return answer;
    serverAnswers_.push_back(*answer);
    stream.Send(snep::Message(*answer, Bytes{}));
    return answer;
}

void SnepPeer::TakeMessage(LlcpStream& stream)
{
    assembling_ = false;
    if (ServerAnswer(stream, snep::kSuccess) == snep::kSuccess)
        messages_.push_back(assembly_);
}

void SnepPeer::OnServerData(LlcpStream& stream, const Bytes& data)
{
    std::lock_guard lock(mutex_);
    fragments_.push_back(data.size());
    if (assembling_)
    {
        assembly_.insert(assembly_.end(), data.begin(), data.end());
        if (assembly_.size() >= announced_)
            TakeMessage(stream);
        return;
    }
    uint8_t refusal = 0;
    if (data.size() < snep::kHeaderSize)
        refusal = snep::kBadRequest;
    else if ((data[0] >> 4) != (snep::kVersion >> 4))
        refusal = snep::kUnsupportedVersion;
    else if (data[1] != snep::kPut)
        refusal = snep::kNotImplemented;
    else if ((announced_ = Announced(data)) > config_.maxMessage)
        refusal = snep::kExcessData;
    else if (data.size() - snep::kHeaderSize > announced_)
        refusal = snep::kReject;
    if (refusal != 0)
    {
        ServerAnswer(stream, refusal);
        return;
    }
    assembly_.assign(data.begin() + snep::kHeaderSize, data.end());
    if (assembly_.size() == announced_)
        return TakeMessage(stream);
    assembling_ = true;
    ServerAnswer(stream, snep::kContinue);
}

void SnepPeer::OnClientConnected(LlcpStream& stream)
{
    std::lock_guard lock(mutex_);
    const size_t first = std::min<size_t>(request_.size(), stream.RemoteMiu());
    stream.Send(Bytes(request_.begin(), request_.begin() + static_cast<std::ptrdiff_t>(first)));
    restSent_ = first == request_.size();
}

void SnepPeer::OnClientData(LlcpStream& stream, const Bytes& data)
{
    std::lock_guard lock(mutex_);
    if (data.size() < 2)
        return;
    responses_.push_back(data[1]);
    if (data[1] == snep::kContinue && !restSent_)
    {
        const size_t first = std::min<size_t>(request_.size(), stream.RemoteMiu());
        stream.Send(Bytes(request_.begin() + static_cast<std::ptrdiff_t>(first), request_.end()));
        restSent_ = true;
        return;
    }
    stream.Disconnect();
}

void SnepPeer::ScriptAnswers(std::vector<std::optional<uint8_t>> answers)
{
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
}

std::vector<Bytes> SnepPeer::Messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<uint8_t> SnepPeer::ServerAnswers() const
{
    std::lock_guard lock(mutex_);
    return serverAnswers_;
}

std::vector<size_t> SnepPeer::FragmentSizes() const
{
    std::lock_guard lock(mutex_);
    return fragments_;
}

void SnepPeer::Push(const Bytes& ndef)
{
    PushRaw(snep::Message(snep::kPut, ndef));
}

void SnepPeer::PushRaw(const Bytes& request)
{
    {
        std::lock_guard lock(mutex_);
        request_ = request;
        restSent_ = false;
        clientDone_ = false;
        responses_.clear();
    }
    if (config_.connectByName)
        llcp_->ConnectByName(config_.clientSap, "urn:nfc:sn:snep", config_.clientMiu, config_.clientRw,
                             ClientHandler());
    else
        llcp_->Connect(config_.clientSap, snep::kServerSap, config_.clientMiu, config_.clientRw, ClientHandler());
}

std::vector<uint8_t> SnepPeer::Responses() const
{
    std::lock_guard lock(mutex_);
    return responses_;
}

bool SnepPeer::ClientDone() const
{
    std::lock_guard lock(mutex_);
    return clientDone_;
}

} // namespace sim::rf

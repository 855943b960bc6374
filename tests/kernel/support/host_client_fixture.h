// A host client as an application runs it: an ordinary handle reset into client state 1, frames written to it and
// answers read back, the host session, and a Qantor card in front of the simulated chip.
#pragma once

#include "usb_stack_fixture.h"

#include "common/chip_frame.h"
#include "common/ioctl_codes.h"
#include "common/rw_command_set.h"
#include "sim/app/reader_app.h"
#include "sim/chip/reader_chip.h"

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host_client
{

using Bytes = std::vector<uint8_t>;

// Win32 errors as GetLastError gives them.
constexpr uint32_t kOk = 0;
constexpr uint32_t kNotReady = 21; // STATUS_DEVICE_NOT_READY
constexpr ULONG kUnit = 5;

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes Seq(size_t length, uint8_t first = 0)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(first + i);
    return bytes;
}

inline Bytes Slice(const Bytes& bytes, size_t from, size_t count)
{
    if (from >= bytes.size())
        return {};
    count = std::min(count, bytes.size() - from);
    return Bytes(bytes.begin() + long(from), bytes.begin() + long(from + count));
}

inline Bytes NormalFrame(const Bytes& data)
{
    Bytes frame(data.size() + CHIP_FRAME_OVERHEAD);
    uint32_t length = 0;
    if (!CHIP_BuildFrame(data.data(), uint32_t(data.size()), frame.data(), uint32_t(frame.size()), &length))
        return {};
    frame.resize(length);
    return frame;
}

inline Bytes Ack()
{
    return Bytes(std::begin(CHIP_ACK_FRAME), std::end(CHIP_ACK_FRAME));
}

inline Bytes ErrorAnswer()
{
    return Cat({Ack(), Bytes(std::begin(CHIP_ERROR_FRAME), std::end(CHIP_ERROR_FRAME))});
}

// A Qantor card: answers the card commands the host command set carries, with faults for the tests. Its state is
// changed by the test thread and read by whichever thread talks to the chip, hence the lock.
class QantorCard : public sim::RfField
{
  public:
    enum class Fault
    {
        None,
        Silent,
        WrongIdm,
        WrongCode,
        ClaimsMore,
    };

    Bytes idm = {0x01, 0x2E, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87};
    Bytes pmm = {0x03, 0x01, 0x4B, 0x02, 0x4F, 0x49, 0x93, 0xFF};
    std::optional<Bytes> requestData; // two bytes behind the PMm of a polling answer
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    uint8_t mode = 0;
    Bytes blocks = Seq(16, 0xA0); // what a read answers behind its block count
    uint32_t rfStatus = 0;        // reported with every answer
    // A card frame answered to any command that has no answer of its own.
    std::function<Bytes(std::span<const uint8_t>)> other;

    void SetFault(Fault fault)
    {
        std::lock_guard lock(mutex_);
        fault_ = fault;
    }
    std::vector<Bytes> Frames() const
    {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    void ClearFrames()
    {
        std::lock_guard lock(mutex_);
        frames_.clear();
    }

    std::optional<sim::RfReply> Exchange(const sim::RfRequest& request) override
    {
        std::lock_guard lock(mutex_);
        const std::span<const uint8_t> frame = request.frame;
        if (frame.size() < 2 || frame[0] != frame.size())
            return std::nullopt;
        frames_.emplace_back(frame.begin(), frame.end());
        if (fault_ == Fault::Silent)
            return std::nullopt;
        Bytes body{uint8_t(frame[1] + 1)};
        switch (frame[1])
        {
            case RW_CARD_POLLING:
                body = Cat({body, idm, pmm});
                if (requestData)
                    body = Cat({body, *requestData});
                break;
            case RW_CARD_REQUEST_SERVICE: body = Cat({body, idm, {frame[10]}, Bytes(2 * frame[10], 0xFF)}); break;
            case RW_CARD_REQUEST_RESPONSE: body = Cat({body, idm, {mode}}); break;
            case RW_CARD_READ:
                body = Cat({body, idm, {flag1, flag2}});
                if ((flag1 | flag2) == 0)
                    body = Cat({body, {uint8_t(blocks.size() / 16)}, blocks});
                break;
            case RW_CARD_WRITE:
            case RW_CARD_SET_OPTION: body = Cat({body, idm, {flag1, flag2}}); break;
            default:
                if (!other)
                    return std::nullopt;
                body = other(frame);
                break;
        }
        if (fault_ == Fault::WrongIdm && body.size() > 8)
            body[8] ^= 0xFF;
        if (fault_ == Fault::WrongCode)
            body[0] ^= 0x40;
        Bytes data = Cat({{uint8_t(body.size() + 1)}, body});
        if (fault_ == Fault::ClaimsMore)
            data[0] = uint8_t(data[0] + 1);
        sim::RfReply reply;
        reply.data = data;
        reply.rfStatus = rfStatus;
        reply.duration = Ms(2);
        return reply;
    }

  private:
    mutable machine::HostMutex mutex_;
    Fault fault_ = Fault::None;
    std::vector<Bytes> frames_;
};

struct Reply
{
    uint32_t writeError = 0;
    uint32_t lastError = 0;
    Bytes raw;                 // everything the read delivered
    std::optional<Bytes> data; // the answer frame's data; none for the error answer
};

class HostClientTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        sim::UsbReaderConfig config;
        config.unitNumber = kUnit;
        reader_ = std::make_unique<sim::UsbReader>(config);
        card_ = std::make_shared<QantorCard>();
        reader_->Chip().SetRfField(card_);
        context_ = PlugAndStart();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        path_ = InterfacePath();
        ASSERT_FALSE(path_.empty());
        handle_ = OpenHostClient();
        ASSERT_NE(handle_, nullptr);
    }

    void TearDown() override
    {
        if (handle_ != nullptr)
            app::Close(handle_);
        UsbStackTest::TearDown();
    }

    void* OpenHostClient() const
    {
        const app::OpenResult opened = app::Open(path_ + u"\\" + std::u16string(1, char16_t(u'0' + kUnit)));
        if (opened.handle == nullptr)
            return nullptr;
        if (app::Control(opened.handle, IOCTL_RW_RESET_CLIENT, {}, 0).error != kOk)
            return nullptr;
        return opened.handle;
    }

    static uint32_t LastError(void* handle)
    {
        const app::IoctlResult result = app::Control(handle, IOCTL_RW_GET_LAST_ERROR, {}, 4);
        if (!result.ok || result.output.size() != 4)
            return ~0u;
        uint32_t value = 0;
        std::memcpy(&value, result.output.data(), 4);
        return value;
    }

    static uint32_t SetDword(void* handle, uint32_t code, uint32_t value)
    {
        Bytes input(4);
        std::memcpy(input.data(), &value, 4);
        return app::Control(handle, code, input, 0).error;
    }

    // Writes the bytes as they are and reads the whole answer back.
    static Reply WriteRaw(void* handle, const Bytes& bytes)
    {
        Reply reply;
        const app::TransferResult written = app::Write(handle, bytes);
        reply.writeError = written.ok ? kOk : written.error;
        const app::TransferResult read = app::Read(handle, 1024);
        reply.raw = read.data;
        reply.lastError = LastError(handle);
        const Bytes ack = Ack();
        if (reply.raw != ErrorAnswer() && reply.raw.size() > ack.size() + CHIP_FRAME_OVERHEAD &&
            std::equal(ack.begin(), ack.end(), reply.raw.begin()))
        {
            const Bytes frame(reply.raw.begin() + long(ack.size()), reply.raw.end());
            if (frame.size() == frame[3] + CHIP_FRAME_OVERHEAD)
                reply.data = Slice(frame, CHIP_FRAME_DATA_OFFSET, frame[3]);
        }
        return reply;
    }

    Reply Host(const Bytes& command, void* handle = nullptr) const
    {
        return WriteRaw(handle != nullptr ? handle : handle_, NormalFrame(command));
    }

    Bytes DeviceId() const { return Bytes(context_->identity.deviceId, context_->identity.deviceId + 8); }

    // Challenge and authentication: the session is open and the transaction value's counter is 0.
    void OpenSession()
    {
        const Reply challenge = Host(Cat({{RWCMD_CHALLENGE, 0, 0}, DeviceId(), hostValue_}));
        ASSERT_TRUE(challenge.data) << "error " << challenge.lastError;
        const Reply authenticated = Host(Cat({{RWCMD_AUTHENTICATE, 0, 0}, DeviceId(), Slice(*challenge.data, 9, 8)}));
        ASSERT_EQ(authenticated.data, (Bytes{0x05, 0x00})) << "error " << authenticated.lastError;
        counter_ = 0;
    }

    Bytes Tv(uint16_t counter) const
    {
        Bytes tv = hostValue_;
        tv[0] = uint8_t(counter);
        tv[1] = uint8_t(counter >> 8);
        return tv;
    }

    // A command of the open session with the next transaction value; the answer's counter becomes the last one.
    // After a refusal the counter moves on by one only: the driver may or may not have taken the value.
    Reply Session(uint8_t code, const Bytes& rest, void* handle = nullptr)
    {
        const uint16_t sent = uint16_t(counter_ + 1);
        const Reply reply = Host(Cat({{code}, Tv(sent), rest}), handle);
        counter_ = reply.data ? uint16_t(sent + 1) : sent;
        return reply;
    }

    // What a session answer must start with: its code and the host's last value with the counter + 1.
    Bytes Head(uint8_t code) const { return Cat({{RW_AnswerCode(code)}, Tv(counter_)}); }

    std::vector<sim::ReceivedCommand> ChipCommands(uint8_t code) const
    {
        std::vector<sim::ReceivedCommand> matching;
        for (const sim::ReceivedCommand& command : reader_->Chip().ReceivedCommands())
        {
            if (command.code == code)
                matching.push_back(command);
        }
        return matching;
    }

    PDEVICE_CONTEXT context_ = nullptr;
    std::shared_ptr<QantorCard> card_;
    std::u16string path_;
    void* handle_ = nullptr;
    Bytes hostValue_ = {0x00, 0x00, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
    uint16_t counter_ = 0;
};

} // namespace host_client

// A raw device whose reader is a script, for the chip channel's tests: what the channel writes is recorded, and
// what it reads comes from values the script queues, each arriving at a time of its own. A responder may answer
// every whole frame the channel writes.
#pragma once

#include "ble/chip_channel.h"
#include "ble/time_guard.h"

#include "machine/machine.h"
#include "machine/scheduler.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An answer frame of the chip: extended (00 00 FF FF FF LEN LEN LCS payload DCS 00) or normal.
inline Bytes ChipAnswerFrame(const Bytes& payload, bool extended = true)
{
    Bytes frame = {0x00, 0x00, 0xFF};
    if (extended)
    {
        const uint8_t low = uint8_t(payload.size()), high = uint8_t(payload.size() >> 8);
        frame.insert(frame.end(), {0xFF, 0xFF, low, high, uint8_t(0x100 - uint8_t(low + high))});
    }
    else
        frame.insert(frame.end(), {uint8_t(payload.size()), uint8_t(0x100 - payload.size())});
    uint8_t sum = 0;
    for (uint8_t b : payload)
        sum = uint8_t(sum + b);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(uint8_t(0x100 - sum));
    frame.push_back(0x00);
    return frame;
}

inline const Bytes kAckFrameBytes = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};

class FakeRawDevice : public ReaderRawDevice
{
  public:
    // Called with the payload (D6 first) of every whole extended frame written; returns what the reader sends back.
    using Responder = std::function<std::vector<Bytes>(const Bytes& payload)>;

    void Respond(Responder responder)
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        responder_ = std::move(responder);
    }
    // Values arriving `delay` (100 ns) after now, one after the other.
    void Arrive(const std::vector<Bytes>& values, int64_t delay = 0, int64_t spacing = 0)
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        int64_t at = machine::Now() + delay;
        for (const Bytes& value : values)
        {
            incoming_.push_back({value, at});
            at += spacing;
        }
    }
    std::vector<Bytes> Writes() const
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        return writes_;
    }
    // The payloads of the whole frames written so far.
    std::vector<Bytes> Payloads() const
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        return payloads_;
    }
    size_t Clears() const
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        return clears_;
    }

    RwErrorNumber writeError = 0;
    RwErrorNumber readError = 0;

    bool Open(const RawDeviceOpenArg&, RwErrorNumber&) override { return true; }
    bool Close(RwErrorNumber&) override { return true; }
    bool Write(const uint8_t* bytes, uint32_t length, const ITime&, RwErrorNumber& error) override
    {
        if (writeError != 0)
        {
            error = writeError;
            return false;
        }
        std::vector<Bytes> answers;
        {
            std::lock_guard<machine::HostMutex> guard(lock_);
            writes_.emplace_back(bytes, bytes + length);
            stream_.insert(stream_.end(), bytes, bytes + length);
            answers = TakeFramesLocked();
        }
        Arrive(answers);
        return true;
    }
    bool Read(uint8_t* buffer, uint32_t& length, const ITime& deadline, RwErrorNumber& error) override
    {
        const uint32_t capacity = length;
        length = 0;
        for (;;)
        {
            if (readError != 0)
            {
                error = readError;
                return false;
            }
            {
                std::lock_guard<machine::HostMutex> guard(lock_);
                while (length < capacity && !incoming_.empty() && incoming_.front().at <= machine::Now())
                {
                    Bytes& front = incoming_.front().bytes;
                    const size_t take = std::min<size_t>(capacity - length, front.size());
                    std::copy(front.begin(), front.begin() + take, buffer + length);
                    length += uint32_t(take);
                    front.erase(front.begin(), front.begin() + take);
                    if (front.empty())
                        incoming_.pop_front();
                }
            }
            if (length > 0)
                return true;
            if (deadline.Remaining() == 0)
            {
                error = RwErrTimeout;
                return false;
            }
            Sleep(1);
        }
    }
    bool ClearReceived(RwErrorNumber&) override
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        ++clears_;
        // Only what has arrived is dropped: what is still on its way comes later.
        while (!incoming_.empty() && incoming_.front().at <= machine::Now())
            incoming_.pop_front();
        return true;
    }
    bool SetMode(RawDeviceMode, RwErrorNumber&) override { return true; }
    void GetMode(RawDeviceMode& mode) override { mode = RawDeviceModeNormal; }
    bool GetBTState(BTState& state, RwErrorNumber&) override { return state = BTStateConnected, true; }
    void SetPending(bool) override {}
    bool IsLinkLost() override { return false; }

  private:
    struct Incoming
    {
        Bytes bytes;
        int64_t at;
    };

    // Whole extended frames off the written stream, answered by the responder; anything else is dropped.
    std::vector<Bytes> TakeFramesLocked()
    {
        std::vector<Bytes> answers;
        for (;;)
        {
            while (!stream_.empty() && stream_[0] != 0x00)
                stream_.erase(stream_.begin());
            if (stream_.size() >= 6 && std::equal(kAckFrameBytes.begin(), kAckFrameBytes.end(), stream_.begin()))
            {
                stream_.erase(stream_.begin(), stream_.begin() + 6);
                continue;
            }
            if (stream_.size() < 8)
                return answers;
            if (stream_[1] != 0x00 || stream_[2] != 0xFF || stream_[3] != 0xFF || stream_[4] != 0xFF)
            {
                stream_.erase(stream_.begin());
                continue;
            }
            const size_t length = stream_[5] | stream_[6] << 8;
            if (stream_.size() < 10 + length)
                return answers;
            Bytes payload(stream_.begin() + 8, stream_.begin() + 8 + long(length));
            stream_.erase(stream_.begin(), stream_.begin() + 10 + long(length));
            payloads_.push_back(payload);
            if (responder_)
                for (Bytes& value : responder_(payload))
                    answers.push_back(std::move(value));
        }
    }

    mutable machine::HostMutex lock_;
    Responder responder_;
    Bytes stream_;
    std::deque<Incoming> incoming_;
    std::vector<Bytes> writes_;
    std::vector<Bytes> payloads_;
    size_t clears_ = 0;
};

// The chip's acknowledgement, then the answer payload in one extended frame.
inline std::vector<Bytes> AckAndAnswer(const Bytes& payload)
{
    return {kAckFrameBytes, ChipAnswerFrame(payload)};
}

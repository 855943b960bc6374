#include "sim/rf/type1_tag.h"

#include "sim/ndef/ndef_records.h"

#include <algorithm>
#include <stdexcept>

namespace sim::rf
{
namespace
{

constexpr uint8_t kReqa = 0x26;
constexpr uint8_t kWupa = 0x52;
constexpr uint8_t kRid = 0x78;
constexpr uint8_t kRall = 0x00;
constexpr uint8_t kRead = 0x01;
constexpr uint8_t kWriteErase = 0x53;
constexpr uint8_t kWriteNoErase = 0x1A;
constexpr uint8_t kReadSegment = 0x10;
constexpr uint8_t kRead8 = 0x02;
constexpr uint8_t kWriteErase8 = 0x54;
constexpr uint8_t kWriteNoErase8 = 0x1B;

constexpr size_t kUidSize = 7;
constexpr size_t kUidInCommand = 4;
constexpr size_t kByteCommandSize = 7;   // code, ADD, DATA, UID0..UID3
constexpr size_t kBlockCommandSize = 14; // code, ADD8, 8 data bytes, UID0..UID3
constexpr size_t kStaticSize = 0x80;
constexpr size_t kFullSize = 512;
constexpr size_t kRallEnd = 0x78;
constexpr size_t kBlockSize = 8;
constexpr size_t kSegmentSize = 128;
constexpr size_t kLock0 = 0x70;
constexpr size_t kLock1 = 0x71;
// The data area: bytes 12 to 103 and, on a 512-byte tag, 128 on.
constexpr ptrdiff_t kDataStart = 12;
constexpr ptrdiff_t kReservedFrom = 104;
constexpr ptrdiff_t kReservedTo = 128;
constexpr size_t kOtpEnd = 0x78;
constexpr size_t kReservedBlockD = 0x0D;
constexpr size_t kReservedBlockF = 0x0F;
constexpr size_t kLockBlock = 0x0E;

uint8_t Hr0Of(Type1Kind kind)
{
    switch (kind)
    {
        case Type1Kind::Topaz96: return 0x11;
        case Type1Kind::Topaz512: return 0x12;
        case Type1Kind::Hr0x02: return 0x02;
    }
    return 0;
}

uint8_t Hr1Of(Type1Kind kind)
{
    switch (kind)
    {
        case Type1Kind::Topaz96: return 0x48;
        case Type1Kind::Topaz512: return 0x4C;
        case Type1Kind::Hr0x02: return 0x00;
    }
    return 0;
}

} // namespace

Type1Tag::Type1Tag(Type1Kind kind, Bytes uid) : kind_(kind)
{
    if (uid.size() != kUidSize)
        throw std::invalid_argument("a Type 1 tag has a 7-byte UID");
    memory_.assign(kind == Type1Kind::Topaz96 ? kStaticSize : kFullSize, 0x00);
    std::copy(uid.begin(), uid.end(), memory_.begin());
}

Type1State Type1Tag::State() const
{
    auto lock = Lock();
    return state_;
}

uint8_t Type1Tag::Hr0() const
{
    return Hr0Of(kind_);
}

uint8_t Type1Tag::Hr1() const
{
    return Hr1Of(kind_);
}

size_t Type1Tag::MemorySize() const
{
    return memory_.size();
}

Bytes Type1Tag::Memory() const
{
    auto lock = Lock();
    return memory_;
}

void Type1Tag::SetMemory(size_t address, std::span<const uint8_t> bytes)
{
    auto lock = Lock();
    if (address + bytes.size() > memory_.size())
        throw std::out_of_range("past the tag's memory");
    std::copy(bytes.begin(), bytes.end(), memory_.begin() + static_cast<std::ptrdiff_t>(address));
}

Bytes Type1Tag::Ndef() const
{
    auto lock = Lock();
    Bytes area(memory_.begin() + kDataStart, memory_.begin() + kReservedFrom);
    if (Segmented())
        area.insert(area.end(), memory_.begin() + kReservedTo, memory_.end());
    return ndef::MessageOfTlvs(area);
}

std::vector<size_t> Type1Tag::Writes() const
{
    auto lock = Lock();
    return writes_;
}

void Type1Tag::Reset()
{
    state_ = Type1State::Idle;
}

bool Type1Tag::ReadOnly(size_t address) const
{
    const size_t block = address / kBlockSize;
    if (address >= kStaticSize)
        return false;
    if (block == 0 || block == kReservedBlockD || block == kReservedBlockF)
        return true;
    if (block == kLockBlock)
        return false; // one-time programmable instead
    const uint8_t lock = block < 8 ? memory_[kLock0] : memory_[kLock1];
    return (lock >> (block % 8) & 1) != 0;
}

uint8_t Type1Tag::Write(size_t address, uint8_t value, bool erase)
{
    uint8_t& stored = memory_[address];
    if (ReadOnly(address))
        return stored;
    const bool otp = address >= kLock0 && address < kOtpEnd;
    stored = erase && !otp ? value : static_cast<uint8_t>(stored | value);
    return stored;
}

std::optional<CardAnswer> Type1Tag::Receive(const AirFrame& frame)
{
    if (frame.bytes.size() == 1 && frame.lastByteBits == 7 && (frame.bytes[0] == kReqa || frame.bytes[0] == kWupa))
    {
        state_ = Type1State::Ready;
        return MakeAnswer({0x00, 0x0C}, false);
    }
    if (state_ != Type1State::Ready || !frame.CrcOk())
        return std::nullopt;
    return Command(frame.Payload());
}

std::optional<CardAnswer> Type1Tag::Command(std::span<const uint8_t> command)
{
    if (command.size() != kByteCommandSize && command.size() != kBlockCommandSize)
        return std::nullopt;
    const uint8_t code = command[0];
    const uint8_t address = command[1];
    if (code == kRid && command.size() == kByteCommandSize)
        return MakeAnswer({Hr0(), Hr1(), memory_[0], memory_[1], memory_[2], memory_[3]});
    // Every other command names the tag by its UID.
    if (!std::equal(memory_.begin(), memory_.begin() + kUidInCommand, command.end() - kUidInCommand))
        return std::nullopt;
    if (command.size() == kByteCommandSize)
    {
        switch (code)
        {
            case kRall: {
                Bytes all = {Hr0(), Hr1()};
                all.insert(all.end(), memory_.begin(), memory_.begin() + kRallEnd);
                return MakeAnswer(std::move(all));
            }
            case kRead:
                if (address >= kStaticSize)
                    return std::nullopt;
                return MakeAnswer({address, memory_[address]});
            case kWriteErase:
            case kWriteNoErase:
                if (address >= kStaticSize)
                    return std::nullopt;
                writes_.push_back(address);
                return MakeAnswer({address, Write(address, command[2], code == kWriteErase)});
            default: return std::nullopt;
        }
    }
    if (!Segmented())
        return std::nullopt;
    const size_t blockStart = static_cast<size_t>(address) * kBlockSize;
    switch (code)
    {
        case kReadSegment: {
            const size_t start = static_cast<size_t>(address >> 4) * kSegmentSize;
            if (start + kSegmentSize > memory_.size())
                return std::nullopt;
            Bytes segment = {address};
            segment.insert(segment.end(), memory_.begin() + static_cast<std::ptrdiff_t>(start),
                           memory_.begin() + static_cast<std::ptrdiff_t>(start + kSegmentSize));
            return MakeAnswer(std::move(segment));
        }
        case kRead8:
        case kWriteErase8:
        case kWriteNoErase8: {
            if (blockStart + kBlockSize > memory_.size())
                return std::nullopt;
            Bytes block = {address};
            if (code != kRead8)
                writes_.push_back(blockStart);
            for (size_t i = 0; i < kBlockSize; ++i)
            {
                const size_t at = blockStart + i;
                block.push_back(code == kRead8 ? memory_[at] : Write(at, command[2 + i], code == kWriteErase8));
            }
            return MakeAnswer(std::move(block));
        }
        default: return std::nullopt;
    }
}

} // namespace sim::rf

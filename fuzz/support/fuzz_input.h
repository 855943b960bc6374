// What every fuzzer shares: its input read as fields, and the way a fault found stops the run.
#pragma once

#include "machine/machine.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzstack
{

// A fuzzer's input read as fields: bytes past its end read as zero.
class Input
{
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte(size_t at) const { return at < size_ ? data_[at] : 0; }
    uint32_t Word16(size_t at) const { return Byte(at) | Byte(at + 1) << 8; }
    uint32_t Word32(size_t at) const { return Word16(at) | Word16(at + 2) << 16; }
    // `count` bytes from `at`, zeros past the end.
    std::vector<uint8_t> Bytes(size_t at, size_t count) const
    {
        std::vector<uint8_t> bytes(count, 0);
        for (size_t i = 0; i < count && at + i < size_; ++i)
            bytes[i] = data_[at + i];
        return bytes;
    }
    size_t Size() const { return size_; }
    // Where byte `at` is, no further than the end.
    const uint8_t* At(size_t at) const { return data_ + (at < size_ ? at : size_); }

  private:
    const uint8_t* data_;
    size_t size_;
};

// A caller's buffer with guard bytes behind it: a write past its end changes them even inside the one allocation,
// where the sanitizer cannot see it.
class GuardedBuffer
{
  public:
    explicit GuardedBuffer(size_t capacity);
    uint8_t* Data() { return bytes_.data(); }
    uint32_t Capacity() const { return static_cast<uint32_t>(capacity_); }
    // Fails when more bytes are reported than the buffer holds, or when a guard byte changed.
    void Check(size_t reported) const;

  private:
    std::vector<uint8_t> bytes_;
    size_t capacity_;
};

// The machine every fuzzer boots once for all its inputs.
machine::MachineOptions FuzzerMachineOptions();

// Prints the fault and aborts, which the fuzzer reports as a crash with the input that caused it.
[[noreturn]] void Fail(const std::string& what);
void Check(bool condition, const char* what);

} // namespace fuzzstack

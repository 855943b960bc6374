// The chip's configuration access keys leave nothing behind in the driver's memory: the stack frames of the calls
// that carried a key to the chip, on success and on failure, and the emulator that kept the provisioned keys once
// it is gone, and the heap blocks of the GATT writes that carried the frames. What is looked at is memory the driver
// has given back, read as it was left.
#include "ble_fixture.h"
#include "fake_raw_device.h"

#include "ble/chip_channel.h"
#include "ble/rw_emulator.h"

#include "common/chip_command_set.h"
#include "machine/registry.h"
#include "um/heap_host.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <functional>
#include <memory>
#include <new>
#include <optional>

namespace
{

constexpr char16_t kParameters[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\marlokble\\Parameters";
// Room for every call the driver makes for one operation.
constexpr size_t kWorkStack = 1024 * 1024;

// Whether the bytes lie anywhere in the given memory, read byte by byte outside the sanitizer's view (it holds
// frames that have returned and blocks given back).
__attribute__((no_sanitize("address"), noinline)) bool Holds(const volatile uint8_t* from, size_t length,
                                                             const Bytes& key)
{
    for (size_t at = 0; at + key.size() <= length; ++at)
    {
        size_t k = 0;
        while (k < key.size() && from[at + k] == key[k])
            ++k;
        if (k == key.size())
            return true;
    }
    return false;
}

struct Work
{
    const std::function<void()>* body;
    const Bytes* key;
    const volatile uint8_t* stack;
    bool left;
};

// Whether the key lies in this thread's stack below the caller's frame: where the frames of the calls that have
// returned were, and what they left there.
__attribute__((noinline)) bool LeftOnTheStack(const volatile uint8_t* stack, const Bytes& key)
{
    const auto* top = static_cast<const volatile uint8_t*>(__builtin_frame_address(0));
    return Holds(stack, size_t(top - stack), key);
}

void* RunWork(void* argument)
{
    auto* work = static_cast<Work*>(argument);
    (*work->body)();
    work->left = LeftOnTheStack(work->stack, *work->key);
    return nullptr;
}

// Runs the work on a thread of its own, on a fresh stack that holds nothing before, and tells whether the key is
// left on that stack afterwards.
bool LeftBehindBy(const std::function<void()>& body, const Bytes& key)
{
    void* stack = mmap(nullptr, kWorkStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(stack, MAP_FAILED);
    Work work{&body, &key, static_cast<const volatile uint8_t*>(stack), false};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, kWorkStack);
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attributes, RunWork, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    munmap(stack, kWorkStack);
    return work.left;
}

Bytes KeyOfRow(const ChipAccessKeyTable& keys, size_t row)
{
    return Bytes(keys[row].key.begin(), keys[row].key.end());
}

// A scripted chip whose model and version are the second row's, answering the configuration commands with the
// statuses a case gives.
class KeyWipeTest : public BleTest
{
  protected:
    void SetUp() override
    {
        channel_.SetUp(&device_);
        device_.Respond([this](const Bytes& payload) { return Answer(payload); });
    }

    std::vector<Bytes> Answer(const Bytes& payload)
    {
        switch (payload.at(1))
        {
            case CHIPCMD_READ_INFO_BLOCK: {
                Bytes answer = {0xD7, 0x25};
                answer.resize(2 + 32);
                answer[2 + 14] = 0x00;
                answer[2 + 15] = 0x13;
                return {ChipAnswerFrame(answer)};
            }
            case CHIPCMD_GET_SECOND_VERSION: return {ChipAnswerFrame({0xD7, 0x23, 0x00, 0x02})};
            case CHIPCMD_READ_REGISTERS:
                if (readSilent_)
                    return {};
                return {ChipAnswerFrame({0xD7, 0x33, readStatus_, 0x00, 0x00})};
            case CHIPCMD_WRITE_REGISTERS: return {ChipAnswerFrame({0xD7, 0x31, writeStatus_})};
            default: return {};
        }
    }

    FakeRawDevice device_;
    ChipChannel channel_;
    uint8_t readStatus_ = 0;
    uint8_t writeStatus_ = 0;
    bool readSilent_ = false;
};

TEST_F(KeyWipeTest, TheFramesThatTookTheKeyToTheChipKeepNothingOfIt)
{
    const struct
    {
        const char* name;
        uint8_t readStatus = 0;
        uint8_t writeStatus = 0;
        bool readSilent = false;
        ChipStatus status = ChipOk;
        size_t framesWithTheKey = 2;
    } cases[] = {
        {.name = "the lists read and written back"},
        {.name = "the read refused", .readStatus = 1, .status = ChipFailure, .framesWithTheKey = 1},
        {.name = "the write refused", .writeStatus = 1, .status = ChipFailure},
        {.name = "no answer to the read", .readSilent = true, .status = ChipTimeout, .framesWithTheKey = 1},
    };
    const ChipAccessKeyTable keys = ProvisionedAccessKeys();
    const Bytes key = KeyOfRow(keys, 1);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        readStatus_ = c.readStatus;
        writeStatus_ = c.writeStatus;
        readSilent_ = c.readSilent;
        const size_t before = device_.Payloads().size();
        ChipStatus status = ChipOk;
        EXPECT_FALSE(LeftBehindBy([&] { status = channel_.ApplyConfigEntry(keys, 200); }, key));
        EXPECT_EQ(status, c.status);
        // The key did go to the chip, so there was something to wipe.
        const std::vector<Bytes> payloads = device_.Payloads();
        size_t carried = 0;
        for (size_t i = before; i < payloads.size(); ++i)
            carried += std::search(payloads[i].begin(), payloads[i].end(), key.begin(), key.end()) != payloads[i].end();
        EXPECT_EQ(carried, c.framesWithTheKey);
    }
}

TEST_F(KeyWipeTest, TheEmulatorKeepsTheProvisionedKeysOnlyWhileItLives)
{
    machine::TheRegistry().CreateKey(kParameters);
    ASSERT_TRUE(machine::TheRegistry().SetBinary(kParameters, u"ConfigAccessKeys", sim::kBleProvisionedAccessKeys));
    const ChipAccessKeyTable keys = ProvisionedAccessKeys();
    Tolvar device;
    // The emulator in memory the test owns, so that what it left there can be read once it is destroyed.
    auto storage = std::make_unique<std::byte[]>(sizeof(TolvarRwEmulator));
    const auto* memory = reinterpret_cast<const volatile uint8_t*>(storage.get());
    size_t heldWhileAlive = 0;
    size_t leftOnTheStack = 0;
    for (size_t row = 0; row < keys.size(); ++row)
    {
        const Bytes key = KeyOfRow(keys, row);
        leftOnTheStack += LeftBehindBy(
            [&] {
                auto* emulator = new (storage.get()) TolvarRwEmulator(&device, &device);
                heldWhileAlive += Holds(memory, sizeof(TolvarRwEmulator), key);
                emulator->~TolvarRwEmulator();
            },
            key);
        EXPECT_FALSE(Holds(memory, sizeof(TolvarRwEmulator), key)) << "row " << row << "'s key stayed behind";
    }
    EXPECT_EQ(heldWhileAlive, keys.size()) << "the emulator did not keep the provisioned keys";
    EXPECT_EQ(leftOnTheStack, 0u) << "reading the setting left a key on the stack";
}

// The simulated reader over the real link: each piece of a frame goes out in a GATT write of its own.
class LinkKeyWipeTest : public LinkedChipTest
{
  protected:
    void TearDown() override
    {
        HeapHostSetFreeObserver(nullptr);
        LinkedChipTest::TearDown();
    }
};

TEST_F(LinkKeyWipeTest, TheHeapBlocksOfTheWritesThatCarriedTheKeyKeepNothingOfIt)
{
    const std::array<uint8_t, 16> key = {0xC3, 0x5A, 0x91, 0x0E, 0x7B, 0xD4, 0x26, 0xE8,
                                         0x4F, 0xA1, 0x38, 0x6C, 0xF2, 0x15, 0x9D, 0xB7};
    ChipAccessKeyTable keys = ProvisionedAccessKeys();
    keys[1].key = key;
    // A write carries 20 bytes of the stream, so a key crosses writes: any four of its bytes in a row give it away.
    constexpr size_t kPiece = 4;
    machine::HostMutex lock;
    size_t blocksWithThePieces = 0;
    HeapHostSetFreeObserver([&](std::span<const uint8_t> contents) {
        for (size_t at = 0; at + kPiece <= key.size(); ++at)
            if (std::search(contents.begin(), contents.end(), key.begin() + long(at),
                            key.begin() + long(at + kPiece)) != contents.end())
            {
                std::lock_guard<machine::HostMutex> guard(lock);
                ++blocksWithThePieces;
                return;
            }
    });
    const struct
    {
        const char* name;
        std::optional<std::array<uint8_t, 16>> chipKey;
        bool written;
    } cases[] = {
        {.name = "the lists read and written back", .chipKey = key, .written = true},
        {.name = "the key refused by the chip", .chipKey = std::array<uint8_t, 16>{0xEE}, .written = false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        reader_->Chip().SetRegisterAccessValue(c.chipKey);
        reader_->Chip().ClearRecord();
        channel_.ApplyConfigEntry(keys, 1000);
        bool presented = false;
        bool written = false;
        for (const auto& command : reader_->Chip().ReceivedCommands())
        {
            presented = presented || command.code == CHIPCMD_READ_REGISTERS;
            written = written || command.code == CHIPCMD_WRITE_REGISTERS;
        }
        EXPECT_TRUE(presented) << "the key never went to the chip";
        EXPECT_EQ(written, c.written);
        std::lock_guard<machine::HostMutex> guard(lock);
        EXPECT_EQ(blocksWithThePieces, 0u);
    }
}

} // namespace

// Whatever the lower driver hands up: answers of the reader chip to every command the chip layer sends, in well-formed
// frames carrying any answer code and data (so that each command's own decoding is reached, not only the frame
// parser), other frames, acknowledgements where answers belong, any bytes, reads and writes that fail, come back
// short or never end. Every call may fail; none may crash, hang, write past a caller's buffer, report more than the
// buffer holds, or leave the chip layer unable to talk to a chip that behaves again.
//
// Input layout (missing bytes read as zero):
//   byte 0     the number of calls (at most 8), then one byte per call: bits 0-3 the call, bits 4-7 its parameter
//   then       what the lower driver does, one entry per read or write it is asked for, in order: a kind byte and a
//              length byte, then that many bytes for the kinds that carry bytes. Kind (modulo 8): 0 an extended
//              answer frame carrying the bytes behind the answer identifier (the first byte is the answer code), 1 a
//              normal frame carrying the bytes, 2 the acknowledgement, 3 the bytes as they are, 4 a read that fails,
//              5 a read cut to `length` bytes, 6 a write that fails (or, for an odd length, is cut), 7 a read (even
//              length) or write (odd) that is never answered until it times out.
#include "driver_stack.h"

#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "chip/chip_state.h"
#include "common/chip_frame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::GuardedBuffer;
using fuzzstack::Input;

constexpr size_t kMostCalls = 8;
constexpr size_t kMostEntries = 64;
constexpr uint8_t kAnswerIdentifier = 0xD7;
// Failures a lower driver reports for a transfer that went wrong; a device that is gone is another target's.
const NTSTATUS kFailures[] = {STATUS_IO_TIMEOUT, STATUS_UNSUCCESSFUL, STATUS_DATA_ERROR, STATUS_IO_DEVICE_ERROR};

std::vector<uint8_t> ExtendedAnswer(const std::vector<uint8_t>& answer)
{
    std::vector<uint8_t> data = {kAnswerIdentifier};
    data.insert(data.end(), answer.begin(), answer.end());
    const uint32_t length = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> frame = {0x00, 0x00, 0xFF, 0xFF, 0xFF, uint8_t(length), uint8_t(length >> 8)};
    frame.push_back(CHIP_Checksum(frame.data() + 5, 2));
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(CHIP_Checksum(data.data(), length));
    frame.push_back(0x00);
    return frame;
}

std::vector<uint8_t> NormalFrame(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> frame(CHIP_FRAME_MAX_SIZE);
    uint32_t length = 0;
    if (!CHIP_BuildFrame(data.data(), static_cast<uint32_t>(data.size()), frame.data(), uint32_t(frame.size()),
                         &length))
        return {};
    frame.resize(length);
    return frame;
}

// Queues what the lower driver does for the input's reads and writes; returns how many entries there were.
size_t InjectLowerDriver(sim::UsbReader& reader, const Input& input, size_t at)
{
    size_t entries = 0;
    for (; entries < kMostEntries && at < input.Size(); ++entries)
    {
        const uint8_t kind = input.Byte(at) % 8;
        const uint8_t length = input.Byte(at + 1);
        const bool carries = kind <= 1 || kind == 3;
        const std::vector<uint8_t> bytes = carries ? input.Bytes(at + 2, length) : std::vector<uint8_t>{};
        at += 2 + bytes.size();
        const NTSTATUS failure = kFailures[length % std::size(kFailures)];
        switch (kind)
        {
            case 0: reader.InjectFault(sim::UsbCall::Read(), sim::UsbFault::Replace(ExtendedAnswer(bytes))); break;
            case 1: reader.InjectFault(sim::UsbCall::Read(), sim::UsbFault::Replace(NormalFrame(bytes))); break;
            case 2:
                reader.InjectFault(sim::UsbCall::Read(), sim::UsbFault::Replace(std::vector<uint8_t>(
                                                             std::begin(CHIP_ACK_FRAME), std::end(CHIP_ACK_FRAME))));
                break;
            case 3: reader.InjectFault(sim::UsbCall::Read(), sim::UsbFault::Replace(bytes)); break;
            case 4: reader.InjectFault(sim::UsbCall::Read(), sim::UsbFault::Fail(failure)); break;
            case 5: reader.InjectFault(sim::UsbCall::Read(), sim::UsbFault::Short(length)); break;
            case 6:
                reader.InjectFault(sim::UsbCall::Write(),
                                   (length & 1) != 0 ? sim::UsbFault::Short(length / 2) : sim::UsbFault::Fail(failure));
                break;
            default:
                reader.InjectFault((length & 1) != 0 ? sim::UsbCall::Write() : sim::UsbCall::Read(),
                                   sim::UsbFault::Silence());
                break;
        }
    }
    return entries;
}

void RunCall(PDEVICE_CONTEXT device, uint8_t call)
{
    const UCHAR parameter = static_cast<UCHAR>(call >> 4);
    const UCHAR accessValue[CHIP_ACCESS_VALUE_SIZE] = {};
    const UCHAR data[CHIP_MAINTENANCE_DATA_SIZE] = {0x26, 0x01, 0x02, 0x03};
    USHORT value = 0;
    UCHAR status = 0;
    ULONG length = 0;
    switch (call & 0x0F)
    {
        case 0: CHIP_GetFirmwareVersion(device, parameter, &value); break;
        case 1: CHIP_GetSecondVersion(device, &value); break;
        case 2: {
            GuardedBuffer block(CHIP_INFO_BLOCK_SIZE);
            CHIP_ReadInfoBlock(device, block.Data());
            block.Check(0);
            break;
        }
        case 3: {
            UCHAR chosen = 0;
            CHIP_SelectCommandType(device, parameter == 15 ? 255 : parameter, &chosen);
            break;
        }
        case 4: CHIP_ReadRfState(device, &status); break;
        case 5: CHIP_SwitchRfVerified(device, (parameter & 1) != 0); break;
        case 6: {
            GuardedBuffer answer(16u * parameter);
            ULONG rfStatus = 0;
            UCHAR validBits = 0;
            CHIP_ExchangeWithCard(device, data, 1 + parameter % 4, answer.Data(), answer.Capacity(), &length, &rfStatus,
                                  &validBits, 100);
            answer.Check(length);
            break;
        }
        case 7: {
            GuardedBuffer answer(8u * parameter);
            CHIP_Diagnose(device, parameter, data, parameter % 4, answer.Data(), answer.Capacity(), &length);
            answer.Check(length);
            break;
        }
        case 8: CHIP_Maintenance(device, parameter, USHORT(parameter << 4), data, &value, &status); break;
        case 9: {
            GuardedBuffer area(64u * (parameter + 1));
            CHIP_ReadDataArea(device, accessValue, 96u * parameter, area.Capacity(), area.Data());
            area.Check(0);
            break;
        }
        case 10: {
            GuardedBuffer answer(16u * parameter);
            CHIP_ExchangeWithSam(device, data, 1 + parameter % 4, answer.Data(), answer.Capacity(), &length, &status);
            answer.Check(length);
            break;
        }
        case 11: {
            const UCHAR pairs[] = {0x00, parameter, 0x00, UCHAR(parameter + 1), 0x00, UCHAR(parameter * 2)};
            GuardedBuffer bytes(parameter % 4);
            CHIP_ReadInfoBytes(device, pairs, 3, bytes.Data(), bytes.Capacity(), &length);
            bytes.Check(length);
            break;
        }
        case 12: {
            GuardedBuffer map(CHIP_COMMAND_TYPE_MAP_SIZE);
            CHIP_CmdGetCommandTypes(device, map.Data());
            map.Check(0);
            break;
        }
        case 13: CHIP_QueryLowerStatusWord(device, &value); break;
        case 14: {
            const UCHAR bytes[2] = {parameter, UCHAR(~parameter)};
            CHIP_SendTwoByteCommand(device, bytes, &status);
            break;
        }
        default: CHIP_GetFirmwareVersionPlain(device, &value); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fuzzer is the reader's only user.
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    PDEVICE_CONTEXT device = alone.device;
    sim::UsbReader& reader = *stack.reader;
    const Input& input = alone.input;
    const size_t calls = std::min<size_t>(input.Byte(0), kMostCalls);
    InjectLowerDriver(reader, input, 1 + calls);
    for (size_t i = 0; i < calls; ++i)
        RunCall(device, input.Byte(1 + i));

    // The chip behaves again: what is left of the input's misbehaviour goes, with anything the chip still had to say.
    reader.ClearFaults();
    while (reader.Chip().Read())
    {
    }
    // The first command may be the one that finds the channel out of step and puts it right; the next must work.
    USHORT version = 0;
    if (!NT_SUCCESS(CHIP_GetFirmwareVersionPlain(device, &version)) &&
        !NT_SUCCESS(CHIP_GetFirmwareVersionPlain(device, &version)))
        Fail("the chip layer cannot talk to the chip once the lower driver behaves again");
    CHIP_SwitchRf(device, FALSE);
    return 0;
}

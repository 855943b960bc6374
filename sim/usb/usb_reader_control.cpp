// The lower driver's control codes: queries answered from its configuration and state, settings and notifications
// kept for tests, vendor codes handed to the vendor handler. Buffer rules: usb_reader.h.
#include "sim/usb/usb_reader.h"

#include "machine/machine.h"

#include <algorithm>
#include <cstring>

namespace sim
{

namespace
{

// Buffer sizes of each private code. A caller-sized output takes up to `output` bytes but needs at least one.
struct ControlShape
{
    uint32_t code;
    // An exact match, so the handler of a code may index this many input bytes without checking
    // again.
    uint32_t input;
    uint32_t output;
    bool callerSized;
};

// This table decides which codes exist: PrivateControlLocked refuses a code without a row before
// it reaches the switch. A new code needs a row here and a case there. With a row alone it would
// succeed and report `output` bytes that nothing has written.
constexpr ControlShape kControlShapes[] = {
    {kLowerSetTimeout, 4, 0, false},
    {kLowerGetVersion, 0, 4, false},
    {kLowerReset, 0, 0, false},
    {kLowerGetUnitNumber, 0, 4, false},
    {kLowerGetDeviceFlags, 0, 4, false},
    {kLowerSessionStart, 0, 0, false},
    {kLowerSessionEnd, 0, 0, false},
    {kLowerSetOwner, 8, 0, false},
    {kLowerSetSessionOwner, 8, 0, false},
    {kLowerGetStatusWord, 0, 2, false},
    {kLowerGetDeviceStatus, 0, 4, false},
    {kLowerGetFlags, 0, 4, false},
    {kLowerRestartInterfaces, 0, 0, false},
    {kLowerGetReaderCode, 0, 4, false},
    {kLowerGetDescriptor, 1, kLowerDescriptorBytes, true},
    {kLowerSetSensePeriod, 5, 0, false},
    {kLowerSetSenseMode, 2, 0, false},
    {kLowerGetSerialNumber, 0, kLowerSerialNumberBytes, false},
    {kLowerGetSenseConfig, 0, kLowerSenseConfigBytes, false},
    {kLowerGetSenseStatus, 0, kLowerSenseStatusBytes, false},
    {kLowerSetValue, 4, 0, false},
    {kLowerGetProductName, 4, kLowerProductNameBytes, true},
};

const ControlShape* FindShape(uint32_t code)
{
    for (const ControlShape& shape : kControlShapes)
        if (shape.code == code)
            return &shape;
    return nullptr;
}

// Built from single bytes, so the buffer needs no alignment: 10 27 00 00 gives 0x2710, which is
// 10000. Each byte is widened before its shift, which keeps the top byte out of the sign bit of an
// int.
uint32_t Le32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t Le64(const uint8_t* p)
{
    // The upper half is widened first, since shifting a 32-bit value by 32 is undefined.
    return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32;
}

void PutLe16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* p, uint32_t value)
{
    PutLe16(p, static_cast<uint16_t>(value));
    PutLe16(p + 2, static_cast<uint16_t>(value >> 16));
}

bool IsFlag(uint8_t value)
{
    return value == 0 || value == 1;
}

} // namespace

// Worked out anew at each query, so no timer has to set the ready bit when the delay runs out. A
// failed reader never reports ready, however long ago it started.
uint32_t UsbReader::FlagsWordLocked() const
{
    // The two state bits are masked out of the configured extras, so they can only come from the
    // checks below.
    uint32_t flags = config_.extraFlags & ~(kLowerFlagReaderReady | kLowerFlagReaderFailed);
    if (config_.readerFailed)
        flags |= kLowerFlagReaderFailed;
    else if (state_.started && machine::Now() - startedAt_ >= config_.readyDelay)
        flags |= kLowerFlagReaderReady;
    return flags;
}

NTSTATUS UsbReader::Control(PIRP irp, uint32_t code, std::span<const uint8_t> input, uint8_t* output,
                            uint32_t outputLength, ULONG_PTR* returned)
{
    *returned = 0;
    // With length 0, a code that returns data fails the size check, and a vendor reply copies
    // nothing through the null pointer.
    if (output == nullptr)
        outputLength = 0;
    std::unique_lock lock(mutex_);
    // Refusal comes before the fault lookup, so a call the device state turns away uses up no
    // injected fault.
    if (const NTSTATUS refusal = RefusalLocked(); !NT_SUCCESS(refusal))
        return refusal;
    // Taken before the code and its buffers are checked: a malformed request consumes a count too.
    const auto fault = TakeFaultLocked(UsbCall::Control(code));
    if (fault && fault->kind == UsbFaultKind::Status)
        return fault->status;
    if (fault && fault->kind == UsbFaultKind::Silence)
        return RunWaiting(irp, lock, [&](Waiter& waiter) { return WaitSilenceLocked(lock, waiter); });

    NTSTATUS status;
    // The product name is answered here from the configuration, so its code must not go to the
    // vendor handler.
    if (IsLowerVendorCode(code) && code != kLowerGetProductName)
    {
        const VendorHandler handler = vendorHandler_;
        status = config_.vendorStatus;
        // The handler is copied and then runs without the lock, so it may call public methods that
        // take the mutex, and SetVendorHandler may replace the stored one meanwhile. From here on
        // this branch must not touch members.
        lock.unlock();
        if (handler)
        {
            const VendorReply reply = handler(code, input, outputLength);
            // Cutting does not change the status: 20 reply bytes for an 8-byte buffer return 8
            // bytes and whatever status the handler chose.
            const size_t length = std::min<size_t>(reply.output.size(), outputLength);
            std::copy_n(reply.output.begin(), length, output);
            *returned = length;
            status = reply.status;
        }
    }
    else
        status = PrivateControlLocked(code, input, output, outputLength, returned);
    // Only the reported count shrinks. The code has already run, so Short(2) on a version query
    // reports 2 although all four bytes are in the buffer. Failures keep their own result.
    if (fault && fault->kind == UsbFaultKind::Short && NT_SUCCESS(status))
        *returned = std::min<ULONG_PTR>(*returned, fault->bytes);
    return status;
}

NTSTATUS UsbReader::PrivateControlLocked(uint32_t code, std::span<const uint8_t> input, uint8_t* output,
                                         uint32_t outputLength, ULONG_PTR* returned)
{
    const ControlShape* shape = FindShape(code);
    if (shape == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Input is checked before output, so a request wrong in both gets STATUS_INVALID_PARAMETER.
    if (input.size() != shape->input)
        return STATUS_INVALID_PARAMETER;
    // For a fixed 4-byte answer, a 3-byte buffer is refused, and a 64-byte one is accepted with 4
    // bytes reported.
    if (outputLength < (shape->callerSized ? 1 : shape->output))
        return STATUS_BUFFER_TOO_SMALL;
    // The returned count is preset from the table, so a case that fails must set it back to 0 and
    // a caller-sized one must replace it.
    const uint8_t* in = input.data();
    *returned = shape->output;

    switch (code)
    {
        case kLowerSetTimeout: state_.timeoutMs = Le32(in); break;
        case kLowerGetVersion: PutLe32(output, config_.lowerVersion); break;
        case kLowerReset:
            // The pipes are reset: whatever the chip had for the host is gone.
            while (chip_.Read())
            {
            }
            ++state_.resets;
            break;
        case kLowerGetUnitNumber: PutLe32(output, config_.unitNumber); break;
        case kLowerGetDeviceFlags: PutLe32(output, config_.deviceFlags); break;
        case kLowerSessionStart: ++state_.sessionStarts; break;
        case kLowerSessionEnd: ++state_.sessionEnds; break;
        case kLowerSetOwner: state_.owner = Le64(in); break;
        case kLowerSetSessionOwner: state_.sessionOwner = Le64(in); break;
        case kLowerGetStatusWord: PutLe16(output, config_.statusWord); break;
        case kLowerGetDeviceStatus: PutLe32(output, config_.deviceStatus); break;
        case kLowerGetFlags: PutLe32(output, FlagsWordLocked()); break;
        case kLowerRestartInterfaces: ++state_.interfaceRestarts; break;
        case kLowerGetReaderCode: PutLe32(output, config_.readerCode); break;
        case kLowerGetDescriptor: {
            const auto it = config_.descriptors.find(in[0]);
            if (it == config_.descriptors.end())
            {
                *returned = 0;
                return STATUS_INVALID_PARAMETER;
            }
            // A cut descriptor is still a success: 18 bytes asked for with an 8-byte buffer give
            // the first 8.
            const size_t length = std::min<size_t>(it->second.size(), outputLength);
            std::memcpy(output, it->second.data(), length);
            *returned = length;
            break;
        }
        case kLowerSetSensePeriod:
            // Checked before anything is stored, so a refused request leaves the earlier setting
            // whole.
            if (!IsFlag(in[0]))
            {
                *returned = 0;
                return STATUS_INVALID_PARAMETER;
            }
            state_.senseEnabled = in[0] != 0;
            // The period follows the flag byte directly: 01 E8 03 00 00 turns sensing on with
            // period 1000.
            state_.sensePeriod = Le32(in + 1);
            break;
        case kLowerSetSenseMode:
            if (!IsFlag(in[0]) || !IsFlag(in[1]))
            {
                *returned = 0;
                return STATUS_INVALID_PARAMETER;
            }
            state_.senseModeFirst = in[0];
            state_.senseModeSecond = in[1];
            break;
        case kLowerGetSerialNumber: {
            // Cleared first, so a serial number shorter than the field ends in zeros, not in the
            // caller's old bytes.
            std::memset(output, 0, kLowerSerialNumberBytes);
            const size_t chars = std::min<size_t>(config_.serialNumber.size(), kLowerSerialNumberChars);
            for (size_t i = 0; i < chars; ++i)
                PutLe16(output + 2 * i, static_cast<uint16_t>(config_.serialNumber[i]));
            break;
        }
        case kLowerGetSenseConfig:
            output[0] = config_.senseSupported;
            // Fields are packed without padding: byte 0, then bytes 1 to 4 and 5 to 8.
            PutLe32(output + 1, config_.senseIdleMs);
            PutLe32(output + 5, config_.senseSleepState);
            break;
        case kLowerGetSenseStatus:
            // Sensing available, the two mode flags last set, whether periodic sensing is on, and its period.
            output[0] = config_.senseSupported;
            output[1] = state_.senseModeFirst;
            output[2] = state_.senseModeSecond;
            output[3] = state_.senseEnabled ? 1 : 0;
            PutLe32(output + 4, state_.sensePeriod);
            break;
        case kLowerSetValue: state_.lastValue = Le32(in); break;
        case kLowerGetProductName: {
            // The upper 16 bits may name a language; this reader has one name for every language.
            if ((Le32(in) & 0xFFFF) != 0)
            {
                *returned = 0;
                return STATUS_INVALID_PARAMETER;
            }
            // The name is padded in a local field first and cut afterwards, so the count follows
            // the buffer and not the name: the 24-character default fills a 64-byte buffer with 40
            // zeros behind it, and a 9-byte buffer gets "Simulated".
            uint8_t name[kLowerProductNameBytes] = {};
            std::memcpy(name, config_.productName.data(),
                        std::min<size_t>(config_.productName.size(), kLowerProductNameBytes));
            const size_t length = std::min<size_t>(kLowerProductNameBytes, outputLength);
            std::memcpy(output, name, length);
            *returned = length;
            break;
        }
        default: break;
    }
    return STATUS_SUCCESS;
}

} // namespace sim

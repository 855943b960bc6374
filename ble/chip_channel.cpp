// The transport over the raw device, and the channel's framing, exchange, resynchronisation and recovery.
#include "ble/chip_channel.h"

#include "ble/time_guard.h"

#include "common/chip_command_set.h"
#include "common/chip_frame.h"

#include "mmsystem.h"

#include <algorithm>
#include <cstring>

namespace
{

// The frame header's fields.
constexpr uint32_t kNormalLength = 3;
// The first length byte and its check follow the three start-code bytes. When both hold 0xFF the
// frame is extended, and the real length sits in bytes 5 and 6 with its own checksum in byte 7.
constexpr uint32_t kNormalLengthCheck = 4;
constexpr uint32_t kExtendedLengthLow = 5;
constexpr uint32_t kExtendedLengthHigh = 6;
constexpr uint32_t kExtendedLengthCheck = 7;
constexpr uint8_t kExtendedMarker = 0xFF;
constexpr uint8_t kStartCode[] = {0x00, 0x00, 0xFF};
// The checksum and the postamble behind the payload.
constexpr uint32_t kFrameTrailer = 2;
// Exchange looks at the start code and at bytes 3 and 4 after a first read of this size, so it
// must not fall below five bytes.
constexpr uint32_t kShortestAnswer = CHIP_ACK_FRAME_SIZE;

constexpr uint32_t kAckTimeoutMs = 1000;
// One deadline covers a whole frame of zeros, which leaves in pieces of 20 bytes and therefore
// takes many GATT writes.
constexpr uint32_t kResyncWriteTimeoutMs = 40000;
constexpr uint32_t kResyncSilenceMs = 2800;
constexpr uint32_t kResyncReadMax = 64;
constexpr DWORD kReceivePollMs = 5;
constexpr DWORD kSettleMs = 1;

// The command type the link runs on: offered when bit 3 of the status block's last byte is set.
constexpr uint8_t kLinkCommandType = 0x03;
constexpr uint32_t kLinkCommandTypeByte = 7;
constexpr uint8_t kLinkCommandTypeBit = 0x08;

// The raw device's error numbers that mean its deadline passed.
constexpr RwErrorNumber kWriteDeadline = RwErrBusy;
constexpr RwErrorNumber kReadDeadline = RwErrTimeout;

// A pointer with all bits set counts as no device, just like null; it is the pattern Windows uses
// for INVALID_HANDLE_VALUE.
bool Usable(ReaderRawDevice* device)
{
    return device != nullptr && device != reinterpret_cast<ReaderRawDevice*>(~uintptr_t(0));
}

// One deadline spans all pieces, so a long frame gets no extra time per write: 45 bytes go out as
// 20, 20 and 5 under the same limit. A failure after the first piece leaves part of a frame with
// the reader, which is the state Resync is there to end.
ChipStatus TransportSend(ReaderRawDevice* device, const uint8_t* bytes, uint32_t length, uint32_t timeoutMs)
{
    if (!Usable(device) || bytes == nullptr)
        return ChipBadArgument;
    const Time deadline(timeoutMs);
    for (uint32_t sent = 0; sent < length;)
    {
        if (deadline.Remaining() == 0)
            return ChipTimeout;
        const uint32_t piece = std::min(kChipWritePiece, length - sent);
        RwErrorNumber error = 0;
        if (!device->Write(bytes + sent, piece, deadline, error))
            return error == kWriteDeadline ? ChipTimeout : ChipTransportFailure;
        sent += piece;
    }
    return ChipOk;
}

// Reads until the minimum is reached, under one deadline for all reads. On failure *received is
// not written, even though the buffer may already hold some bytes, so a caller cannot count on a
// partial result. A minimum of 0 succeeds at once without reading.
ChipStatus TransportReceive(ReaderRawDevice* device, uint32_t minimum, uint32_t maximum, uint8_t* buffer,
                            uint32_t* received, uint32_t timeoutMs)
{
    if (!Usable(device) || buffer == nullptr || minimum > maximum)
        return ChipBadArgument;
    const Time deadline(timeoutMs);
    uint32_t have = 0;
    while (have < minimum)
    {
        if (deadline.Remaining() == 0)
            return ChipTimeout;
        // In and out: the room left goes in, the number of bytes read comes out. Asking for all
        // the room rather than the minimum lets one read pick up an acknowledgement and the answer
        // behind it together.
        uint32_t length = maximum - have;
        RwErrorNumber error = 0;
        if (!device->Read(buffer + have, length, deadline, error))
            return error == kReadDeadline ? ChipTimeout : ChipTransportFailure;
        // The cap keeps the total at or below the maximum, since maximum - have would otherwise
        // wrap around to a huge room in the next pass.
        have += std::min(length, maximum - have);
        // A read can succeed with no bytes; the pause keeps this loop from spinning until the
        // deadline.
        if (length == 0)
            Sleep(kReceivePollMs);
    }
    if (received != nullptr)
        *received = have;
    return ChipOk;
}

ChipStatus TransportClear(ReaderRawDevice* device)
{
    if (!Usable(device))
        return ChipBadArgument;
    RwErrorNumber error = 0;
    return device->ClearReceived(error) ? ChipOk : ChipTransportFailure;
}

ChipStatus TransportCheck(ReaderRawDevice* device)
{
    return Usable(device) ? ChipOk : ChipBadArgument;
}

uint8_t Checksum(const uint8_t* bytes, uint32_t count)
{
    return CHIP_Checksum(bytes, count);
}

} // namespace

const ChipTransport kRawDeviceTransport = {"tolvar_ble", TransportSend, TransportReceive, TransportClear,
                                           TransportCheck};

ChipStatus ChipStatusOfByte(uint8_t status)
{
    switch (status)
    {
        case 0: return ChipOk;
        case 3: return ChipTimeout;
        case 9: return ChipStatusNine;
        default: return ChipFailure;
    }
}

// Setting the transport is what makes Ready() true, even for a null device. A missing device is
// caught later by Usable, in each of the transport's operations.
void ChipChannel::SetUp(ReaderRawDevice* rawDevice)
{
    device = rawDevice;
    stateWord = 0;
    lastGoodExchange = 0;
    transport = &kRawDeviceTransport;
}

// Appends behind the bytes already held and offers the rest of the frame as room, so more than the
// minimum may arrive. The count moves only on success.
ChipStatus ChipChannel::ReceiveMore(ChipFrameBuffer& frame, uint32_t& have, uint32_t minimum, uint32_t timeoutMs)
{
    uint32_t more = 0;
    const ChipStatus status =
        transport->receive(device, minimum, kChipFrameMax - have, frame.data() + have, &more, timeoutMs);
    if (status == ChipOk)
        have += more;
    return status;
}

ChipStatus ChipChannel::Exchange(ChipFrameBuffer& frame, uint32_t payloadLength, uint32_t& answerOffset,
                                 uint32_t& answerLength, uint32_t timeoutMs)
{
    // The upper limit leaves room for the header in front of the payload and for the checksum and
    // postamble behind it, all in the caller's buffer.
    if (!Ready() || transport->send == nullptr || transport->receive == nullptr || payloadLength == 0 ||
        payloadLength > kChipPayloadMax)
        return ChipBadArgument;
    // Bytes left over from an earlier command would otherwise be read as this command's
    // acknowledgement or answer.
    if (transport->clear != nullptr)
        if (const ChipStatus status = transport->clear(device); status != ChipOk)
            return status;

    // The driver always sends the extended frame, whatever the length.
    uint8_t* payload = frame.data() + CHIP_EXTENDED_FRAME_DATA_OFFSET;
    std::memcpy(frame.data(), kStartCode, sizeof(kStartCode));
    frame[kNormalLength] = kExtendedMarker;
    frame[kNormalLengthCheck] = kExtendedMarker;
    // Low byte first: a payload of 300 bytes (0x012C) gives 0x2C here and 0x01 in the next byte.
    frame[kExtendedLengthLow] = uint8_t(payloadLength);
    frame[kExtendedLengthHigh] = uint8_t(payloadLength >> 8);
    frame[kExtendedLengthCheck] = Checksum(frame.data() + kExtendedLengthLow, 2);
    // Covers the payload alone; the length bytes have the header's own checksum. The two trailing
    // bytes overwrite whatever the caller had behind the payload.
    payload[payloadLength] = Checksum(payload, payloadLength);
    payload[payloadLength + 1] = 0x00;
    if (const ChipStatus status =
            transport->send(device, frame.data(), payloadLength + CHIP_EXTENDED_FRAME_OVERHEAD, timeoutMs);
        status != ChipOk)
        return status;

    // From here the answer overwrites the command in the same buffer, so a caller that wants to
    // send again must build the payload anew. The send and each read get the full timeoutMs of
    // their own, so the whole exchange can last longer than that.
    uint32_t have = 0;
    if (const ChipStatus status = ReceiveMore(frame, have, kShortestAnswer, timeoutMs); status != ChipOk)
        return status;
    // The acknowledgement is optional: anything else in its place is the answer already.
    bool acknowledged = false;
    if (CHIP_IsAckFrame(frame.data(), CHIP_ACK_FRAME_SIZE))
    {
        acknowledged = true;
        // The acknowledgement alone proves the link alive, so the time is kept even if the answer
        // then fails to come or is refused.
        lastGoodExchange = timeGetTime();
        have -= CHIP_ACK_FRAME_SIZE;
        // Moves whatever followed the acknowledgement to the start, so that the offsets below hold
        // with and without one. The regions can overlap, hence memmove.
        std::memmove(frame.data(), frame.data() + CHIP_ACK_FRAME_SIZE, have);
        // The first read may have brought none, some or all of the answer; only the shortfall is
        // awaited.
        if (have < kShortestAnswer)
            if (const ChipStatus status = ReceiveMore(frame, have, kShortestAnswer - have, timeoutMs);
                status != ChipOk)
                return status;
    }
    if (std::memcmp(frame.data(), kStartCode, sizeof(kStartCode)) != 0)
        return ChipBadAnswer;

    uint32_t offset = 0;
    uint32_t length = 0;
    // Tested before the normal length check, which an extended frame would fail: 0xFF + 0xFF
    // leaves 0xFE in a byte, not 0.
    if (frame[kNormalLength] == kExtendedMarker && frame[kNormalLengthCheck] == kExtendedMarker)
    {
        // The extended answer's length checksum is not checked: its data checksum is.
        if (have < CHIP_EXTENDED_FRAME_DATA_OFFSET)
            if (const ChipStatus status = ReceiveMore(frame, have, CHIP_EXTENDED_FRAME_DATA_OFFSET - have, timeoutMs);
                status != ChipOk)
                return status;
        length = frame[kExtendedLengthLow] | uint32_t(frame[kExtendedLengthHigh]) << 8;
        offset = CHIP_EXTENDED_FRAME_DATA_OFFSET;
    }
    else
    {
        // In a normal frame the length and its check add up to 0 in one byte, as 0x03 and 0xFD do.
        if (uint8_t(frame[kNormalLength] + frame[kNormalLengthCheck]) != 0)
            return ChipBadAnswer;
        length = frame[kNormalLength];
        offset = CHIP_FRAME_DATA_OFFSET;
    }
    // The length comes from the link and must be bounded before it sizes the next read and indexes
    // the checksum. At most 8 + 1003 + 2 = 1013 bytes are then expected.
    if (length > kChipPayloadMax)
        return ChipBadAnswer;
    // A normal answer with a 3-byte payload, such as a status answer, is 5 + 3 + 2 = 10 bytes
    // long.
    const uint32_t whole = offset + length + kFrameTrailer;
    if (have < whole)
    {
        // Exactly what is missing: anything behind the frame belongs to nobody.
        uint32_t more = 0;
        if (const ChipStatus status = transport->receive(device, whole - have, whole - have, frame.data() + have,
                                                         &more, timeoutMs);
            status != ChipOk)
            return status;
        have += more;
    }
    if (frame[offset + length] != Checksum(frame.data() + offset, length) || frame[offset + length + 1] != 0x00)
        return ChipBadAnswer;
    // Without an acknowledgement, only the fully checked answer shows that the exchange worked.
    // With one, the earlier time stands.
    if (!acknowledged)
        lastGoodExchange = timeGetTime();
    // An empty payload gets this far too; callers judge the length themselves.
    answerOffset = offset;
    answerLength = length;
    return ChipOk;
}

ChipStatus ChipChannel::Command(const uint8_t* payload, uint32_t payloadLength, uint32_t capacity, uint8_t* answer,
                                uint32_t* answerLength, uint32_t timeoutMs)
{
    if (!Ready() || payload == nullptr || answer == nullptr || answerLength == nullptr || payloadLength == 0 ||
        payloadLength > kChipPayloadMax)
        return ChipBadArgument;
    // A frame of its own: the caller's payload is never overwritten. It may carry a key (the configuration read):
    // nothing of it stays in the frame.
    ChipFrameBuffer frame;
    const AutoWipe wipeFrame(frame);
    std::memcpy(frame.data() + CHIP_EXTENDED_FRAME_DATA_OFFSET, payload, payloadLength);
    uint32_t offset = 0;
    uint32_t length = 0;
    if (const ChipStatus status = Exchange(frame, payloadLength, offset, length, timeoutMs); status != ChipOk)
        return status;
    // When the answer is too long the caller still gets its first bytes, and the reported length
    // is the number copied, not the answer's real length.
    const uint32_t copied = std::min(length, capacity);
    std::memcpy(answer, frame.data() + offset, copied);
    *answerLength = copied;
    return length > capacity ? ChipAnswerTooLong : ChipOk;
}

ChipStatus ChipChannel::Transact(ChipFrameBuffer& frame, std::span<const uint8_t> command, uint32_t minimum,
                                 uint32_t capacity, const uint8_t** answer, uint32_t* answerLength, uint32_t timeoutMs)
{
    // The added 1 is the direction byte put in front of the command, which counts towards the
    // payload.
    if (!Ready() || command.empty() || command.size() + 1 > kChipPayloadMax)
        return ChipBadArgument;
    uint8_t* payload = frame.data() + CHIP_EXTENDED_FRAME_DATA_OFFSET;
    payload[0] = CHIP_FRAME_ID_TO_CHIP;
    std::memcpy(payload + 1, command.data(), command.size());
    uint32_t offset = 0;
    uint32_t length = 0;
    if (const ChipStatus status = Exchange(frame, uint32_t(command.size() + 1), offset, length, timeoutMs);
        status != ChipOk)
        return status;
    const uint8_t* got = frame.data() + offset;
    // An answer above the capacity is a bad answer here, not 17 as in Command, because the chip
    // commands know what length to expect. The length tests come first so that the two bytes read
    // after them exist.
    if (length < minimum || length > capacity || length < 2 || got[0] != CHIP_FRAME_ID_FROM_CHIP ||
        got[1] != CHIP_AnswerCode(command[0]))
        return ChipBadAnswer;
    *answer = got;
    *answerLength = length;
    return ChipOk;
}

// Nothing answers an acknowledgement, so this only sends. Resync uses it to settle the link and
// Reset to let the chip go ahead.
ChipStatus ChipChannel::SendAck()
{
    if (!Ready() || transport->send == nullptr)
        return ChipBadArgument;
    return transport->send(device, CHIP_ACK_FRAME, CHIP_ACK_FRAME_SIZE, kAckTimeoutMs);
}

ChipStatus ChipChannel::Resync()
{
    if (!Ready())
        return ChipBadArgument;
    if (transport->send != nullptr)
    {
        // A frame's worth of zeros ends whatever frame the reader is still collecting.
        const ChipFrameBuffer zeros{};
        if (const ChipStatus status = transport->send(device, zeros.data(), kChipFrameMax, kResyncWriteTimeoutMs);
            status != ChipOk)
            return status;
    }
    if (const ChipStatus status = SendAck(); status != ChipOk)
        return status;
    if (transport->check != nullptr)
        if (const ChipStatus status = transport->check(device); status != ChipOk)
            return status;
    Sleep(kSettleMs);
    if (transport->receive == nullptr)
        return ChipOk;
    // Silence for the whole read time is the only success: it means nothing of an old frame is on its way.
    for (;;)
    {
        uint8_t discard[kResyncReadMax];
        uint32_t received = 0;
        // A minimum of one byte means that any traffic ends the read and the loop starts a fresh
        // 2.8 s wait.
        const ChipStatus status =
            transport->receive(device, 1, kResyncReadMax, discard, &received, kResyncSilenceMs);
        if (status == ChipTimeout)
            return ChipOk;
        // A receive operation's complaint about length would mislead here, where the caller passed
        // no buffer; it is reported as a transport failure.
        if (status == ChipAnswerTooLong)
            return ChipTransportFailure;
        if (status != ChipOk)
            return status;
    }
}

// Success means the link is usable, not that the block was filled: after a broken answer or a
// resync it returns 0 with *statusRead false.
ChipStatus ChipChannel::ReadStatusOrResync(std::array<uint8_t, 8>* block, bool* statusRead)
{
    if (transport->check != nullptr)
        if (const ChipStatus status = transport->check(device); status != ChipOk)
            return status;
    Sleep(kSettleMs);
    // GetStatus goes through Exchange, so this probe already clears the queue before it sends.
    const ChipStatus read = GetStatus(block);
    // A reader that answered, even with a broken frame, still keeps frame boundaries: only silence or a transport
    // failure calls for the resync.
    if (read != ChipOk && read != ChipBadAnswer)
        if (const ChipStatus status = Resync(); status != ChipOk)
            return status;
    if (transport->clear != nullptr)
        if (const ChipStatus status = transport->clear(device); status != ChipOk)
            return status;
    *statusRead = read == ChipOk;
    return ChipOk;
}

ChipStatus ChipChannel::Recover()
{
    if (!Ready())
        return ChipBadArgument;
    bool statusRead = false;
    return ReadStatusOrResync(nullptr, &statusRead);
}

ChipStatus ChipChannel::StartLink(uint32_t timeoutMs)
{
    if (!Ready())
        return ChipBadArgument;
    std::array<uint8_t, 8> block{};
    bool statusRead = false;
    if (const ChipStatus status = ReadStatusOrResync(&block, &statusRead); status != ChipOk)
        return status;
    // The first read may have met a broken frame or needed a resync. The block is still empty
    // then, so it is read once more, and this time a failure counts.
    if (!statusRead)
        if (const ChipStatus status = GetStatus(&block); status != ChipOk)
            return status;
    if ((block[kLinkCommandTypeByte] & kLinkCommandTypeBit) == 0)
        return ChipNoMatch;
    // Command sends the payload as it stands, so the direction byte is part of it here, while
    // Transact adds it itself.
    const uint8_t payload[] = {CHIP_FRAME_ID_TO_CHIP, CHIPCMD_SET_COMMAND_TYPE, kLinkCommandType};
    uint8_t answer[3] = {};
    uint32_t length = 0;
    ChipStatus status = Command(payload, sizeof(payload), sizeof(answer), answer, &length, timeoutMs);
    // The buffer has exactly the size of a correct answer, so a longer one is the chip's error and
    // not a buffer chosen too small.
    if (status == ChipAnswerTooLong)
        return ChipBadAnswer;
    if (status != ChipOk)
        return status;
    if (length != sizeof(answer) || answer[0] != CHIP_FRAME_ID_FROM_CHIP ||
        answer[1] != CHIP_AnswerCode(CHIPCMD_SET_COMMAND_TYPE))
        return ChipBadAnswer;
    return ChipStatusOfByte(answer[2]);
}

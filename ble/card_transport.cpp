// The card exchange command, the card transport and the Qantor card commands.
#include "ble/card_transport.h"

#include "common/chip_command_set.h"
#include "common/chip_frame.h"
#include "common/rw_command_set.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace
{

// The chip's answer to the card exchange: D7 05, the RF status (4 bytes, the lowest first), the valid bits of the
// last byte, then the card's answer (its length byte first when the command added one).
constexpr uint32_t kRfAnswerHead = 6;
constexpr uint32_t kRfStatusAt = 2;
constexpr uint32_t kRfValidBitsAt = 6;
constexpr uint32_t kRfDataAt = 7;
constexpr uint8_t kWholeBytes = 0x08;
// The most card data the chip takes in one exchange.
constexpr uint32_t kRfMaxData = 290;
// The chip counts its time-out in 0.1 ms, in 16 bits: 0xFFFF waits for ever.
constexpr uint32_t kChipUnitsPerMs = 10;
constexpr uint32_t kChipTimeoutLimitMs = 6553;
constexpr uint16_t kChipWaitForever = 0xFFFF;

// The RF status bits, by what they mean to the caller.
constexpr uint32_t kRfNoAnswer = (1u << 7) | (1u << 9) | (1u << 11);
constexpr uint32_t kRfAuthentication = 1u << 10;
constexpr uint32_t kRfErrors = (1u << 1) | (1u << 2);
constexpr uint32_t kRfStatusNine = 1u << 12;

// The link's rate in bit/s for the card time-out's margin: the multiplier of the state word times 9600, at least
// 230 (which the driver, never setting the multiplier, always uses).
constexpr uint32_t kRateUnit = 9600;
constexpr uint32_t kSlowestRate = 230;
// The margin moves the frame and 289 bytes more at 10 bits a byte, rounded up, plus 319 ms.
constexpr uint64_t kMarginBitsPerByte = 10000;
constexpr uint64_t kMarginFixedBits = 2889999;
constexpr uint32_t kMarginFixedMs = 319;

// The polling answer's records: 18 bytes (length, code, IDm, PMm), 20 with the request data.
constexpr uint32_t kPollCapacity = 297;
constexpr uint8_t kPollRecord = 18;
constexpr uint8_t kPollRecordWithData = 20;
constexpr uint32_t kPollFrame = 6;
constexpr uint32_t kPollSlotMs = 2;
constexpr uint32_t kPollFirstSlotMs = 5;

// Offsets in a Qantor answer without its length byte: the response code, the IDm, then the command's fields.
constexpr uint32_t kIdmAt = 1;
constexpr uint32_t kAfterIdm = 9;

ChipStatus RfStatusOf(uint32_t status)
{
    if ((status & kRfNoAnswer) != 0)
        return ChipTimeout;
    if ((status & kRfAuthentication) != 0)
        return ChipRfAuthentication;
    if ((status & kRfErrors) != 0)
        return ChipRfError;
    if ((status & kRfStatusNine) != 0)
        return ChipStatusNine;
    return status != 0 ? ChipFailure : ChipOk;
}

bool Ready(const CardTransport& transport)
{
    return transport.channel != nullptr && transport.exchangeOperation != nullptr;
}

// A card command and the answer's head: the response code and the IDm it was sent to.
ChipStatus CardCommand(const CardTransport& transport, const uint8_t* command, uint32_t length, uint8_t* answer,
                       uint32_t* answerLength, uint32_t shortest, uint32_t cardTimeoutMs)
{
    const ChipStatus status = transport.exchangeOperation(transport.channel, command, length, kQantorMaxFrame, answer,
                                                          answerLength, cardTimeoutMs);
    if (status != ChipOk)
        return status;
    if (*answerLength < shortest || answer[0] != RW_AnswerCode(command[0]) ||
        std::memcmp(answer + kIdmAt, command + kIdmAt, RW_VALUE_SIZE) != 0)
        return ChipBadAnswer;
    return ChipOk;
}

// The head every command but polling starts with: its code and the IDm.
uint32_t PutHead(uint8_t* frame, uint8_t code, const QantorId& idm)
{
    frame[0] = code;
    std::copy(idm.begin(), idm.end(), frame + kIdmAt);
    return kAfterIdm;
}

// Services and blocks of the read and write commands; 0 when the arguments do not make a frame.
uint32_t PutServicesAndBlocks(uint8_t* frame, uint32_t at, uint32_t serviceCount, const uint8_t* serviceCodes,
                              uint32_t blockCount, std::span<const uint8_t> blockList)
{
    const std::optional<uint32_t> listLength = QantorBlockListLength(blockList, blockCount);
    if (!listLength || *listLength != blockList.size())
        return 0;
    frame[at++] = uint8_t(serviceCount);
    std::memcpy(frame + at, serviceCodes, 2 * serviceCount);
    at += 2 * serviceCount;
    frame[at++] = uint8_t(blockCount);
    std::memcpy(frame + at, blockList.data(), blockList.size());
    return at + uint32_t(blockList.size());
}

} // namespace

ChipStatus ChipChannel::RfCommunicate(const uint8_t* data, uint32_t length, uint32_t capacity, uint8_t* answer,
                                      uint32_t* answerLength, bool addLength, uint32_t cardTimeoutMs,
                                      uint32_t channelTimeoutMs)
{
    const uint32_t flag = addLength ? 1 : 0;
    if (!Ready() || (data == nullptr && length != 0) ||
        ((capacity != 0 || answer != nullptr) && (answer == nullptr || answerLength == nullptr)) ||
        length + flag > kRfMaxData)
        return ChipBadArgument;
    if (cardTimeoutMs == 0)
        return ChipTimeout;
    uint16_t chipTimeout = 0;
    if (answer != nullptr)
        chipTimeout = cardTimeoutMs < kChipTimeoutLimitMs ? uint16_t(cardTimeoutMs * kChipUnitsPerMs)
                                                          : kChipWaitForever;

    ChipFrameBuffer frame;
    uint8_t* payload = frame.data() + CHIP_EXTENDED_FRAME_DATA_OFFSET;
    uint32_t at = 0;
    payload[at++] = CHIP_FRAME_ID_TO_CHIP;
    payload[at++] = CHIPCMD_RF_COMMUNICATE;
    payload[at++] = uint8_t(chipTimeout);
    payload[at++] = uint8_t(chipTimeout >> 8);
    if (length != 0)
    {
        if (addLength)
            payload[at++] = uint8_t(length + 1);
        std::memcpy(payload + at, data, length);
        at += length;
    }
    uint32_t offset = 0;
    uint32_t got = 0;
    if (const ChipStatus status = Exchange(frame, at, offset, got, channelTimeoutMs); status != ChipOk)
    {
        if (status == ChipTimeout || status == ChipBadAnswer)
            Recover();
        return status;
    }
    const uint8_t* reply = frame.data() + offset;
    if (offset != CHIP_EXTENDED_FRAME_DATA_OFFSET || got < kRfAnswerHead || reply[0] != CHIP_FRAME_ID_FROM_CHIP ||
        reply[1] != CHIP_AnswerCode(CHIPCMD_RF_COMMUNICATE))
    {
        Recover();
        return ChipBadAnswer;
    }
    if (got > kRfDataAt && answer != nullptr)
    {
        if (reply[kRfValidBitsAt] != kWholeBytes || (addLength && reply[kRfDataAt] != got - kRfDataAt))
            return ChipBadAnswer;
        const uint32_t cardLength = got - kRfDataAt - flag;
        *answerLength = cardLength;
        std::memcpy(answer, reply + kRfDataAt + flag, std::min(cardLength, capacity));
        if (cardLength > capacity)
            return ChipAnswerTooLong;
    }
    else if (answerLength != nullptr)
        *answerLength = 0;
    uint32_t status = 0;
    for (uint32_t i = 0; i < 4; ++i)
        status |= uint32_t(reply[kRfStatusAt + i]) << (8 * i);
    return RfStatusOf(status);
}

void CardTransport::SetUp(ChipChannel* chipChannel)
{
    channel = chipChannel;
    pollOperation = Poll;
    exchangeOperation = Exchange;
}

uint32_t CardChannelTimeout(uint32_t stateWord, uint32_t length, uint32_t cardTimeoutMs)
{
    const uint64_t rate = std::max<uint64_t>(uint64_t(stateWord & 0xFF) * kRateUnit, kSlowestRate);
    const uint64_t margin = (length * kMarginBitsPerByte + kMarginFixedBits + rate) / rate + kMarginFixedMs;
    const uint64_t total = cardTimeoutMs + margin;
    return total >= kChipNoLimit ? kChipNoLimit : uint32_t(total);
}

ChipStatus CardTransport::Exchange(ChipChannel* channel, const uint8_t* command, uint32_t length, uint32_t capacity,
                                   uint8_t* answer, uint32_t* answerLength, uint32_t cardTimeoutMs)
{
    if (length > kQantorMaxFrame || channel == nullptr)
        return ChipBadArgument;
    return channel->RfCommunicate(command, length, capacity, answer, answerLength, true, cardTimeoutMs,
                                  CardChannelTimeout(channel->stateWord, length, cardTimeoutMs));
}

ChipStatus CardTransport::Poll(ChipChannel* channel, const QantorPollingRecord& polling, uint32_t maximum,
                               uint32_t* found, QantorCardFound* cards, uint32_t channelTimeoutMs)
{
    if (channel == nullptr || found == nullptr || cards == nullptr || maximum < 1)
        return ChipBadArgument;
    const uint8_t frame[kPollFrame] = {uint8_t(kPollFrame), RW_CARD_POLLING, polling[0], polling[1], polling[2],
                                       polling[3]};
    uint8_t answer[kPollCapacity] = {};
    uint32_t length = 0;
    const ChipStatus status = channel->RfCommunicate(frame, sizeof(frame), sizeof(answer), answer, &length, false,
                                                     polling[3] * kPollSlotMs + kPollFirstSlotMs, channelTimeoutMs);
    if (status != ChipOk)
        return status == ChipAnswerTooLong ? ChipBadAnswer : status;
    if (length < kPollRecord)
        return ChipBadAnswer;
    // One answer per card that answered, each in its time slot; only records wholly inside the answer count.
    uint32_t count = 0;
    for (uint32_t at = 0; at < length;)
    {
        const uint8_t record = answer[at];
        if ((record != kPollRecord && record != kPollRecordWithData) || at + record > length ||
            answer[at + 1] != RW_AnswerCode(RW_CARD_POLLING))
            break;
        if (count == maximum)
        {
            *found = count;
            return ChipAnswerTooLong;
        }
        QantorCardFound& card = cards[count++];
        std::memcpy(card.idm.data(), answer + at + 2, card.idm.size());
        std::memcpy(card.pmm.data(), answer + at + 10, card.pmm.size());
        card.hasRequestData = record == kPollRecordWithData;
        card.requestData = card.hasRequestData ? std::array<uint8_t, 2>{answer[at + 18], answer[at + 19]}
                                               : std::array<uint8_t, 2>{};
        at += record;
    }
    if (count == 0)
        return ChipBadAnswer;
    *found = count;
    return ChipOk;
}

std::optional<uint32_t> QantorBlockListLength(std::span<const uint8_t> bytes, uint32_t count)
{
    constexpr uint8_t kShortElement = 0x80;
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (at >= bytes.size())
            return std::nullopt;
        at += (bytes[at] & kShortElement) != 0 ? 2 : 3;
        if (at > bytes.size())
            return std::nullopt;
    }
    return at;
}

ChipStatus QantorPolling(const CardTransport& transport, const QantorPollingRecord& polling, QantorCardFound* card,
                         uint32_t cardTimeoutMs)
{
    if (!Ready(transport) || card == nullptr)
        return ChipBadArgument;
    const uint8_t command[] = {RW_CARD_POLLING, polling[0], polling[1], polling[2], polling[3]};
    uint8_t answer[kQantorMaxFrame] = {};
    uint32_t length = 0;
    const ChipStatus status = transport.exchangeOperation(transport.channel, command, sizeof(command), sizeof(answer),
                                                          answer, &length, cardTimeoutMs);
    if (status != ChipOk)
        return status;
    if ((length != kPollRecord - 1u && length != kPollRecordWithData - 1u) || answer[0] != RW_AnswerCode(RW_CARD_POLLING))
        return ChipBadAnswer;
    std::memcpy(card->idm.data(), answer + 1, card->idm.size());
    std::memcpy(card->pmm.data(), answer + 9, card->pmm.size());
    card->hasRequestData = length == kPollRecordWithData - 1u;
    card->requestData = card->hasRequestData ? std::array<uint8_t, 2>{answer[17], answer[18]} : std::array<uint8_t, 2>{};
    return ChipOk;
}

ChipStatus QantorRequestService(const CardTransport& transport, const QantorId& idm, uint32_t nodeCount,
                                const uint8_t* nodeCodes, uint16_t* keyVersions, uint32_t cardTimeoutMs)
{
    if (!Ready(transport) || nodeCodes == nullptr || keyVersions == nullptr || nodeCount < 1 ||
        nodeCount > kQantorMaxNodes)
        return ChipBadArgument;
    uint8_t command[kQantorMaxFrame] = {};
    uint32_t length = PutHead(command, RW_CARD_REQUEST_SERVICE, idm);
    command[length++] = uint8_t(nodeCount);
    std::memcpy(command + length, nodeCodes, 2 * nodeCount);
    length += 2 * nodeCount;
    uint8_t answer[kQantorMaxFrame] = {};
    uint32_t got = 0;
    if (const ChipStatus status =
            CardCommand(transport, command, length, answer, &got, kAfterIdm + 1 + 2 * nodeCount, cardTimeoutMs);
        status != ChipOk)
        return status;
    // The card answers for exactly the nodes it was asked about.
    if (answer[kAfterIdm] != nodeCount)
        return ChipBadAnswer;
    for (uint32_t i = 0; i < nodeCount; ++i)
        keyVersions[i] = uint16_t(answer[kAfterIdm + 1 + 2 * i] | answer[kAfterIdm + 2 + 2 * i] << 8);
    return ChipOk;
}

ChipStatus QantorRequestResponse(const CardTransport& transport, const QantorId& idm, uint8_t* mode,
                                 uint32_t cardTimeoutMs)
{
    if (!Ready(transport) || mode == nullptr)
        return ChipBadArgument;
    uint8_t command[kAfterIdm] = {};
    const uint32_t length = PutHead(command, RW_CARD_REQUEST_RESPONSE, idm);
    uint8_t answer[kQantorMaxFrame] = {};
    uint32_t got = 0;
    if (const ChipStatus status = CardCommand(transport, command, length, answer, &got, kAfterIdm + 1, cardTimeoutMs);
        status != ChipOk)
        return status;
    *mode = answer[kAfterIdm];
    return ChipOk;
}

ChipStatus QantorReadWithoutEncryption(const CardTransport& transport, const QantorId& idm, uint32_t serviceCount,
                                       const uint8_t* serviceCodes, uint32_t blockCount,
                                       std::span<const uint8_t> blockList, uint8_t* blockData, uint8_t* statusFlag1,
                                       uint8_t* statusFlag2, uint32_t cardTimeoutMs)
{
    if (!Ready(transport) || serviceCodes == nullptr || blockData == nullptr || statusFlag1 == nullptr ||
        statusFlag2 == nullptr || serviceCount < 1 || serviceCount > kQantorMaxServices || blockCount < 1 ||
        blockCount > kQantorMaxReadBlocks)
        return ChipBadArgument;
    uint8_t command[kQantorMaxFrame] = {};
    const uint32_t length = PutServicesAndBlocks(command, PutHead(command, RW_CARD_READ, idm), serviceCount,
                                                 serviceCodes, blockCount, blockList);
    if (length == 0)
        return ChipBadArgument;
    uint8_t answer[kQantorMaxFrame] = {};
    uint32_t got = 0;
    if (const ChipStatus status = CardCommand(transport, command, length, answer, &got, kAfterIdm + 2, cardTimeoutMs);
        status != ChipOk)
        return status;
    *statusFlag1 = answer[kAfterIdm];
    *statusFlag2 = answer[kAfterIdm + 1];
    if (*statusFlag1 != 0)
        return ChipCardStatus;
    // Exactly the blocks asked for: a card that sends another count has answered another command.
    const uint32_t data = kAfterIdm + 3;
    if (got < data + kQantorBlockSize * blockCount || answer[kAfterIdm + 2] != blockCount)
        return ChipBadAnswer;
    std::memcpy(blockData, answer + data, kQantorBlockSize * blockCount);
    return ChipOk;
}

ChipStatus QantorWriteWithoutEncryption(const CardTransport& transport, const QantorId& idm, uint32_t serviceCount,
                                        const uint8_t* serviceCodes, uint32_t blockCount,
                                        std::span<const uint8_t> blockList, const uint8_t* blockData,
                                        uint8_t* statusFlag1, uint8_t* statusFlag2, uint32_t cardTimeoutMs)
{
    if (!Ready(transport) || serviceCodes == nullptr || blockData == nullptr || statusFlag1 == nullptr ||
        statusFlag2 == nullptr || serviceCount < 1 || serviceCount > kQantorMaxServices || blockCount < 1 ||
        blockCount > kQantorMaxWriteBlocks)
        return ChipBadArgument;
    uint8_t command[kQantorMaxFrame + 1] = {};
    uint32_t length = PutServicesAndBlocks(command, PutHead(command, RW_CARD_WRITE, idm), serviceCount, serviceCodes,
                                           blockCount, blockList);
    if (length == 0 || length + kQantorBlockSize * blockCount > kQantorMaxFrame)
        return ChipBadArgument;
    std::memcpy(command + length, blockData, kQantorBlockSize * blockCount);
    length += kQantorBlockSize * blockCount;
    uint8_t answer[kQantorMaxFrame] = {};
    uint32_t got = 0;
    if (const ChipStatus status = CardCommand(transport, command, length, answer, &got, kAfterIdm + 2, cardTimeoutMs);
        status != ChipOk)
        return status;
    *statusFlag1 = answer[kAfterIdm];
    *statusFlag2 = answer[kAfterIdm + 1];
    return *statusFlag1 != 0 ? ChipCardStatus : ChipOk;
}

// The host commands as the Bluetooth LE reader carries them out, on the emulator's command worker: the host
// session with its transaction value, the answer frames, and each command's data, reader steps and answer. Offsets
// count from the command code (offset 0).
//
// A failed command queues no answer: the application's next read fails with its error number. Every handler takes
// its command's bytes off the command queue, whatever it then does with them.
#include "ble/rw_emulator.h"

#include "common/chip_command_set.h"
#include "common/chip_frame.h"
#include "common/rw_command_set.h"

#include "bcrypt.h"

#include <algorithm>
#include <cstring>

namespace
{

// Command data lengths as the Bluetooth LE reader accepts them (command code included).
constexpr uint32_t kSetOptionLongest = 28;
// Eleven bytes reach through the data length at offset 10, so the sub-tests can read that byte
// without a size check of their own.
constexpr uint32_t kDiagnoseShortest = 11;
constexpr uint32_t kRequestServiceLongest = 82;
constexpr uint32_t kCardCommandShortest = 14;
constexpr uint32_t kCardCommandLongest = 268;
constexpr uint32_t kReadLongest = 93;
constexpr uint32_t kWriteLongest = 279;
// The most data a normal frame carries.
constexpr uint32_t kFrameDataLongest = CHIP_FRAME_MAX_DATA;
// The longest answer frame: LEN 255 would read as the negative acknowledgement.
constexpr uint32_t kAnswerLongest = CHIP_FRAME_MAX_DATA - 1;
// The answer code and the transaction value in front of every answer's own bytes.
constexpr uint32_t kAnswerHead = 1 + RW_VALUE_SIZE;

// RWCMD_DIAGNOSE's sub-tests beside those common/ names, and their limits.
constexpr uint8_t kDiagnoseEcho = 0x00;
constexpr uint32_t kDiagnoseDataLengthAt = 10;
// What one answer frame has left behind the answer head, less one byte for the count that
// DiagnoseEcho puts in front of the echoed bytes.
constexpr uint32_t kEchoLongest = kAnswerLongest - kAnswerHead - 1;
// The echoed bytes with the three bytes of the self-test head in front, as the chip returns them.
constexpr uint32_t kEchoCapacity = kEchoLongest + 3;
// Indexed by the sub-test number; entry 0 belongs to the echo, which does not use this table. The
// sizes include the three head bytes, so 4 leaves one result byte and 9 leaves six.
constexpr uint32_t kFieldOffCapacity[] = {0, 4, 9};
// The eleven bytes of kDiagnoseShortest and the six of kFieldDataShortest: 11 + 6 = 17. A change
// to either has to be carried over here.
constexpr uint32_t kFieldShortest = 17;
constexpr uint32_t kFieldDataShortest = 6;
constexpr uint32_t kFieldCapacity = 260;
// The self-tests' answers: D7, F1 and the sub-test in front of their own bytes.
constexpr uint32_t kSelfTestHead = 3;
constexpr uint8_t kTestPassed = 0x00;
constexpr uint8_t kTestFailed = 0xFF;

// RWCMD_AUTHENTICATE's verdict, and the RF-off command's time-out.
constexpr uint8_t kAccepted = 0x00;
constexpr uint8_t kRefused = 0xFF;
constexpr uint32_t kRfOffTimeoutMs = 800;

// The polling request codes: the plain answer, and the answer with request data behind it.
constexpr uint8_t kRequestPlain = 0x01;
constexpr uint8_t kRequestWithData = RW_POLLING_REQUEST_CODE;
constexpr uint32_t kCardCapacity = 255;
// The host gives the card time in tenths of a millisecond and the division drops the rest: 25
// becomes 2 ms, and values below 10 become 0, which CardExchange treats as no time given.
constexpr uint32_t kCardTimeUnitsPerMs = 10;

// Offsets in the command data.
constexpr uint32_t kOptionNumberAt = 9;
constexpr uint32_t kOptionLengthAt = 10;
constexpr uint32_t kOptionValueAt = 11;
constexpr uint32_t kSystemCodeAt = 9;
constexpr uint32_t kTimeSlotsAt = 11;
constexpr uint32_t kNodeCountAt = RW_CARD_PARAMETERS_OFFSET;
constexpr uint32_t kServiceCountAt = RW_CARD_PARAMETERS_OFFSET;
// The card frame opens with its own length byte, so its command code lies one byte behind the
// frame's start.
constexpr uint32_t kCardFrameCodeAt = RW_CARD_FRAME_OFFSET + 1;

// High byte first, unlike the transaction counter and the versions: 0x0B 0xB8 gives 3000. There is
// no bounds check, so at + 1 has to lie within the data.
uint16_t Be16(const std::vector<uint8_t>& data, size_t at)
{
    return uint16_t(data[at] << 8 | data[at + 1]);
}

// Copies without a bounds check; the minimum length the handler gave TakeData has to cover the
// IDm.
QantorId IdmOf(const std::vector<uint8_t>& data)
{
    QantorId idm{};
    std::copy(data.begin() + RW_CARD_IDM_OFFSET, data.begin() + RW_CARD_IDM_OFFSET + RW_VALUE_SIZE, idm.begin());
    return idm;
}

// Shared by ExecChallenge and ExecAuthenticate, which both answer a mismatch with RwErrMarker.
// Their exact TakeData length has to cover the identity, as the comparison checks no bounds.
bool IsIdentity(const std::vector<uint8_t>& data)
{
    return std::equal(kReaderIdentity.begin(), kReaderIdentity.end(), data.begin() + RW_SESSION_ID_OFFSET);
}

// D7, F1 and the sub-test: the head of every self-test's answer.
bool IsSelfTestAnswer(const uint8_t* answer, uint32_t length, uint8_t subTest)
{
    // The length test has to stay first: a shorter answer has not filled the bytes compared after
    // it.
    return length >= kSelfTestHead && answer[0] == CHIP_FRAME_ID_FROM_CHIP &&
           answer[1] == CHIP_AnswerCode(CHIPCMD_DIAGNOSE) && answer[2] == subTest;
}

// Sets the error and returns false in one step, so a handler can leave with a single return
// statement.
bool Refuse(RwErrorNumber number, RwErrorNumber& error)
{
    error = number;
    return false;
}

// Services and blocks of the read and write commands: s services, then b and b block-list elements, all within
// the command; the length the list takes, or nullopt with 149.
struct ServicesAndBlocks
{
    uint32_t serviceCount;
    uint32_t blockCount;
    // Counted from the command code, like the other offsets, so a caller finds the end of the list
    // at listAt + listLength.
    uint32_t listAt;
    uint32_t listLength;
};

// Walks the variable layout front to back, testing a count before using it to find the next field.
// The caller compares the end of the list with the command's size, because a read ends there while
// a write still has its block data to come.
std::optional<ServicesAndBlocks> ParseServicesAndBlocks(const std::vector<uint8_t>& data, uint32_t mostBlocks)
{
    const uint32_t services = data[kServiceCountAt];
    // Two bytes per service follow the service count: with one service the block count lies three
    // bytes behind the service count, with two services five.
    const uint32_t blockCountAt = kServiceCountAt + 1 + 2 * services;
    // The bounds test has to come before the block count is read, since the service count comes
    // from the host and could point past the command.
    if (services < 1 || services > kQantorMaxServices || blockCountAt >= data.size())
        return std::nullopt;
    const uint32_t blocks = data[blockCountAt];
    if (blocks < 1 || blocks > mostBlocks)
        return std::nullopt;
    // At most equal to data.size(), because blockCountAt lies below it. The subspan is therefore
    // valid even when the command stops right after the block count, and is then empty.
    const uint32_t listAt = blockCountAt + 1;
    const std::optional<uint32_t> listLength =
        QantorBlockListLength(std::span<const uint8_t>(data).subspan(listAt), blocks);
    if (!listLength)
        return std::nullopt;
    return ServicesAndBlocks{services, blocks, listAt, *listLength};
}

} // namespace

// ---- The shared steps ----

bool TolvarRwEmulator::TakeData(uint32_t minimum, uint32_t maximum, std::vector<uint8_t>& data, RwErrorNumber& error)
{
    // Counting, copying and clearing happen under one hold of the lock; otherwise bytes queued
    // between the copy and the clear would be lost without being seen.
    AcquireSRWLockExclusive(&queueLock_);
    AutoRelSRW queues(&queueLock_, 0);
    const size_t count = commandQueue_.size();
    if (count >= minimum && count <= maximum)
        data.assign(commandQueue_.begin(), commandQueue_.end());
    // Cleared for a wrong length too, so that the leftovers are not taken for the start of the
    // next command. The caller's data then stays as it was.
    commandQueue_.clear();
    return count >= minimum && count <= maximum ? true : Refuse(RwErrBadCommand, error);
}

// Wraps the answer in a chip frame and appends it for the application's next read. The session
// commands call this directly; commands within the session come through AnswerWithValue.
bool TolvarRwEmulator::QueueAnswer(std::span<const uint8_t> data, RwErrorNumber& error)
{
    // No frame carries a length byte that lies: an answer that does not fit one is refused.
    if (data.empty() || data.size() > kAnswerLongest)
        return Refuse(MapChipError(ChipAnswerTooLong), error);
    uint8_t frame[CHIP_FRAME_MAX_SIZE];
    uint32_t length = 0;
    if (!CHIP_BuildFrame(data.data(), uint32_t(data.size()), frame, sizeof(frame), &length))
        return Refuse(RwErrUnspecified, error);
    // The frame is built before the lock is taken and goes in with one insert, so a reader holding
    // the same lock finds the whole frame or none of it.
    AcquireSRWLockExclusive(&queueLock_);
    AutoRelSRW queues(&queueLock_, 0);
    answerQueue_.insert(answerQueue_.end(), frame, frame + length);
    return true;
}

// Puts the answer code and the next transaction value in front of the command's own bytes. The
// length test precedes NextTransactionValue, so an answer refused here as too long does not move
// the counter.
bool TolvarRwEmulator::AnswerWithValue(uint8_t code, std::span<const uint8_t> rest, RwErrorNumber& error)
{
    if (rest.size() > kAnswerLongest - kAnswerHead)
        return Refuse(MapChipError(ChipAnswerTooLong), error);
    uint8_t answer[kAnswerLongest];
    answer[0] = RW_AnswerCode(code);
    NextTransactionValue(answer + RW_TV_OFFSET);
    std::copy(rest.begin(), rest.end(), answer + kAnswerHead);
    return QueueAnswer(std::span<const uint8_t>(answer, kAnswerHead + rest.size()), error);
}

// Accepts a value whose counter is larger than the last one used and whose remaining bytes are the
// session's. Answers use up counters as well: after a command with counter 1 the answer carries 2,
// and the host's next command needs at least 3. Gaps are allowed.
bool TolvarRwEmulator::CheckTransactionValue(const uint8_t* value, RwErrorNumber& error)
{
    // Low byte first: 0x34 0x12 is counter 0x1234.
    const uint16_t counter = uint16_t(value[0] | value[1] << 8);
    // 0xFFFF would leave the answer no larger counter to carry.
    if (counter == 0xFFFF)
        return Refuse(RwErrBadCommand, error);
    if (counter <= counter_)
        return Refuse(RwErrTransactionValue, error);
    // Taken over before the session bytes are compared, so a value refused for those bytes has
    // still used up its counter.
    counter_ = counter;
    if (!std::equal(sessionBytes_.begin(), sessionBytes_.end(), value + RW_TV_COUNTER_SIZE))
        return Refuse(RwErrTransactionValue, error);
    return true;
}

// Writes the counter and the session bytes, RW_VALUE_SIZE bytes in all, to at. A counter accepted
// by CheckTransactionValue is at most 0xFFFE, so the step for its answer ends at 0xFFFF and does
// not wrap to 0.
void TolvarRwEmulator::NextTransactionValue(uint8_t* at)
{
    ++counter_;
    at[0] = uint8_t(counter_);
    at[1] = uint8_t(counter_ >> 8);
    std::copy(sessionBytes_.begin(), sessionBytes_.end(), at + RW_TV_COUNTER_SIZE);
}

// Pass takeLock as false from code already running inside WithReader, as the failure paths of
// ExecPolling and CardPolling do, and true from outside it.
bool TolvarRwEmulator::RfOff(bool takeLock, RwErrorNumber& error)
{
    if (!Usable())
    {
        // With the reader unusable no command goes to the chip. The flag is dropped all the same,
        // so later session commands do not try to turn the field off again, but the caller still
        // gets a failure.
        rfOn_ = 0;
        return Refuse(RwErrNotUsable, error);
    }
    auto off = [this](RwErrorNumber& failure) {
        const ChipStatus status = channel_.RfOff(kRfOffTimeoutMs);
        if (status != ChipOk)
            return ChipFailed(status, failure);
        // Cleared after the chip has confirmed; on a failure the flag stays set and a later
        // ExecChallenge or ExecFinish tries again.
        rfOn_ = 0;
        return true;
    };
    return takeLock ? WithReader(error, off) : off(error);
}

// Sets the bit rate, then applies the configuration entry, then the protocol. A mode already
// recorded in chipMode_ returns at once without chip traffic. It takes no lock itself; its callers
// run it inside WithReader.
bool TolvarRwEmulator::SetChipMode(uint8_t mode, RwErrorNumber& error)
{
    if (chipMode_ == mode)
        return true;
    // The same rate is used in both directions: rate 2 for mode 2, rate 1 for other modes.
    const uint8_t rate = mode == 2 ? 2 : 1;
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    if (const ChipStatus status = channel_.SetBitRate(rate, rate, timeout); status != ChipOk)
        return Refuse(MapChipError(status), error);
    chipMode_ = mode;
    // Best effort, as at start-up: only the record of a failure stays.
    if (const ChipStatus status = channel_.ApplyConfigEntry(accessKeys_, timeout);
        status != ChipOk && status != ChipNoMatch)
        error = MapChipError(status);
    if (const ChipStatus status = channel_.SetProtocol(kChipStartupProtocol, timeout); status != ChipOk)
        return Refuse(MapChipError(status), error);
    // Also reached with error set by a failed configuration entry, so callers have to go by the
    // return value and not by error.
    return true;
}

// Moves the chip to mode 2 after a polling when the card's request data offers it. Without option
// 1 or without request data the mode stays as the polling left it.
void TolvarRwEmulator::FollowRequestData(const QantorCardFound& card)
{
    if (option_ != 1 || !card.hasRequestData)
        return;
    uint8_t rates = card.requestData[1];
    // The card's PMm can overrule its request data: with this value in its second byte one rate
    // bit is taken away before the test below.
    if (card.pmm[1] == RW_POLLING_PMM_NO_RATE)
        rates &= uint8_t(~RW_POLLING_RATE_CLEAR_BIT);
    RwErrorNumber error = 0;
    // The comparison asks for the full set of rate bits, not just one of them. A failed switch is
    // followed by a link check but does not fail the polling, which is why the error stays local.
    if ((rates & RW_POLLING_RATE_BITS) == RW_POLLING_RATE_BITS && !SetChipMode(2, error))
        LinkCheck();
}

// ---- The host session ----

bool TolvarRwEmulator::ExecIdentify(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(RW_IDENTIFY_LENGTH, RW_IDENTIFY_LENGTH, data, error))
        return false;
    // The bytes not written below stay zero, among them the last one, behind the 0x01. This answer
    // carries no transaction value, since a session need not exist yet.
    uint8_t answer[RW_IDENTIFY_ANSWER] = {RW_AnswerCode(RWCMD_IDENTIFY)};
    std::copy(kReaderIdentity.begin(), kReaderIdentity.end(), answer + 1);
    answer[RW_IDENTIFY_ANSWER - 2] = 0x01;
    return QueueAnswer(answer, error);
}

// Starts a new session attempt: keeps the host's value, draws a random challenge and returns both.
// An earlier session ends once the state changes to challenged, and the host has to authenticate
// again.
bool TolvarRwEmulator::ExecChallenge(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(RW_CHALLENGE_LENGTH, RW_CHALLENGE_LENGTH, data, error))
        return false;
    if (!IsIdentity(data))
        return Refuse(RwErrMarker, error);
    if (rfOn_ != 0)
    {
        // A field that cannot be turned off does not stop the new session, so the failure goes to
        // a variable of its own and not to the caller's error.
        RwErrorNumber ignored = 0;
        RfOff(true, ignored);
    }
    // Drawn into a local first: if the random generator fails, hostValue_, challenge_ and the
    // session state keep their old contents.
    std::array<uint8_t, RW_VALUE_SIZE> challenge{};
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, challenge.data(), ULONG(challenge.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return Refuse(RwErrUnspecified, error);
    std::copy(data.begin() + RW_SESSION_VALUE_OFFSET, data.end(), hostValue_.begin());
    challenge_ = challenge;
    sessionState_ = kSessionChallenged;
    uint8_t answer[RW_CHALLENGE_ANSWER] = {RW_AnswerCode(RWCMD_CHALLENGE)};
    std::copy(hostValue_.begin(), hostValue_.end(), answer + 1);
    std::copy(challenge_.begin(), challenge_.end(), answer + 1 + RW_VALUE_SIZE);
    return QueueAnswer(answer, error);
}

// The host proves it received the challenge by sending it back. A wrong challenge still gets an
// answer, carrying kRefused, and the handler succeeds; a wrong state or identity gets no answer.
bool TolvarRwEmulator::ExecAuthenticate(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(RW_AUTHENTICATE_LENGTH, RW_AUTHENTICATE_LENGTH, data, error))
        return false;
    if (sessionState_ != kSessionChallenged)
        return Refuse(RwErrBadCommand, error);
    if (!IsIdentity(data))
        return Refuse(RwErrMarker, error);
    const bool returned = std::equal(challenge_.begin(), challenge_.end(), data.begin() + RW_SESSION_VALUE_OFFSET);
    if (returned)
    {
        // Since CheckTransactionValue asks for a larger counter, the first command of the session
        // has to carry at least 1. The session bytes are the part of the host's value behind the
        // counter's place.
        counter_ = 0;
        std::copy(hostValue_.begin() + RW_TV_COUNTER_SIZE, hostValue_.end(), sessionBytes_.begin());
        sessionState_ = kSessionAuthenticated;
    }
    else
        sessionState_ = kSessionIdle;
    const uint8_t answer[RW_AUTHENTICATE_ANSWER] = {RW_AnswerCode(RWCMD_AUTHENTICATE), returned ? kAccepted : kRefused};
    return QueueAnswer(answer, error);
}

bool TolvarRwEmulator::ExecFinish(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(RW_FINISH_LENGTH, RW_FINISH_LENGTH, data, error))
        return false;
    if (rfOn_ != 0)
    {
        // The session ends whether the field went off or not; the flag goes with it.
        RwErrorNumber ignored = 0;
        if (!RfOff(true, ignored))
            rfOn_ = 0;
    }
    // The result is kept and returned after the state has gone idle, so the session ends even when
    // its last answer could not be queued.
    const bool answered = AnswerWithValue(RWCMD_FINISH, {}, error);
    sessionState_ = kSessionIdle;
    return answered;
}

bool TolvarRwEmulator::ExecSetOption(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(RW_SET_OPTION_FLAG_LENGTH, kSetOptionLongest, data, error))
        return false;
    // Offsets 9 and 10 are covered by TakeData's minimum. Bytes behind the parameter, up to
    // kSetOptionLongest, are accepted and ignored.
    if (data[kOptionNumberAt] != RW_OPTION_FLAG || data[kOptionLengthAt] != RW_OPTION_FLAG_PARAMETER ||
        data.size() < kOptionValueAt + data[kOptionLengthAt])
        return Refuse(RwErrBadCommand, error);
    if (data[kOptionValueAt] > 1)
        return Refuse(RwErrBadOption, error);
    // Takes effect with the next polling: 1 makes ExecPolling ask for request data and lets
    // FollowRequestData change the chip's mode.
    option_ = data[kOptionValueAt];
    const uint8_t rest[] = {0x00, 0x00};
    return AnswerWithValue(RWCMD_SET_OPTION, rest, error);
}

// ---- Self-tests and versions ----

bool TolvarRwEmulator::ExecDiagnose(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(kDiagnoseShortest, kFrameDataLongest, data, error))
        return false;
    // The sub-tests fill this in one form, a count byte and then that many bytes. It starts out
    // zeroed, which DiagnoseEcho relies on for an empty echo.
    uint8_t result[kAnswerLongest] = {};
    uint32_t resultLength = 0;
    bool done = false;
    switch (data[RW_DIAGNOSE_SUBTEST_OFFSET])
    {
        case kDiagnoseEcho: done = DiagnoseEcho(data, result, &resultLength, error); break;
        case RW_DIAGNOSE_FIELD_OFF_1:
        case RW_DIAGNOSE_FIELD_OFF_2: done = DiagnoseFixed(data, result, &resultLength, error); break;
        case RW_DIAGNOSE_CARD: done = DiagnoseField(data, result, &resultLength, error); break;
        case kChipDiagnoseLinkTest: done = DiagnoseLink(data, result, &resultLength, error); break;
        default: return Refuse(RwErrBadCommand, error);
    }
    // A failed sub-test has already set the error, and the short circuit keeps it from queuing an
    // answer or moving the counter.
    return done && AnswerWithValue(RWCMD_DIAGNOSE, std::span<const uint8_t>(result, resultLength), error);
}

bool TolvarRwEmulator::DiagnoseEcho(const std::vector<uint8_t>& data, uint8_t* result, uint32_t* resultLength,
                                    RwErrorNumber& error)
{
    // The host's count decides how much is echoed. Too large for one answer is a bad argument,
    // more than the command holds is a bad command; bytes beyond the count are ignored.
    const uint32_t count = data[kDiagnoseDataLengthAt];
    if (count > kEchoLongest)
        return Refuse(RwErrBadArgument, error);
    if (count > data.size() - RW_DIAGNOSE_DATA_OFFSET)
        return Refuse(RwErrBadCommand, error);
    uint8_t payload[kSelfTestHead + kEchoLongest] = {CHIP_FRAME_ID_TO_CHIP, CHIPCMD_DIAGNOSE, kDiagnoseEcho};
    std::copy(data.begin() + RW_DIAGNOSE_DATA_OFFSET, data.begin() + RW_DIAGNOSE_DATA_OFFSET + count,
              payload + kSelfTestHead);
    uint8_t answer[kEchoCapacity] = {};
    uint32_t length = 0;
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    if (!WithReader(error, [&](RwErrorNumber& failure) {
            const ChipStatus status =
                channel_.Command(payload, kSelfTestHead + count, sizeof(answer), answer, &length, timeout);
            return status == ChipOk || ChipFailed(status, failure);
        }))
        return false;
    // The head and the length are checked here, but the echoed bytes are not compared with those
    // sent; the host gets them as the chip returned them.
    if (length != count + kSelfTestHead || !IsSelfTestAnswer(answer, length, kDiagnoseEcho))
        return Refuse(RwErrBadAnswer, error);
    // An empty echo is reported as one zero byte, result 01 00 of length 2. Three bytes AA BB CC
    // give 03 AA BB CC of length 4.
    result[0] = uint8_t(count == 0 ? 1 : count);
    std::copy(answer + kSelfTestHead, answer + length, result + 1);
    *resultLength = count == 0 ? 2 : 1 + count;
    return true;
}

bool TolvarRwEmulator::DiagnoseFixed(const std::vector<uint8_t>& data, uint8_t* result, uint32_t* resultLength,
                                     RwErrorNumber& error)
{
    const uint8_t subTest = data[RW_DIAGNOSE_SUBTEST_OFFSET];
    if (data.size() != kDiagnoseShortest || data[kDiagnoseDataLengthAt] != 0)
        return Refuse(RwErrBadCommand, error);
    const uint8_t payload[] = {CHIP_FRAME_ID_TO_CHIP, CHIPCMD_DIAGNOSE, subTest};
    // One buffer serves both sub-tests, so the entry of RW_DIAGNOSE_FIELD_OFF_2 has to stay the
    // larger of the two capacities.
    uint8_t answer[kFieldOffCapacity[RW_DIAGNOSE_FIELD_OFF_2]] = {};
    const uint32_t capacity = kFieldOffCapacity[subTest];
    uint32_t length = 0;
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    if (!WithReader(error, [&](RwErrorNumber& failure) {
            const ChipStatus status = channel_.Command(payload, sizeof(payload), capacity, answer, &length, timeout);
            return status == ChipOk || ChipFailed(status, failure);
        }))
        return false;
    // The capacity is also the exact length expected; a shorter answer is refused even if its head
    // is right.
    if (length != capacity || !IsSelfTestAnswer(answer, length, subTest))
        return Refuse(RwErrBadAnswer, error);
    // The result bytes behind the head are folded into one verdict: a single nonzero byte among
    // them makes the test failed.
    const bool passed = std::all_of(answer + kSelfTestHead, answer + length, [](uint8_t b) { return b == 0; });
    result[0] = 0x01;
    result[1] = passed ? kTestPassed : kTestFailed;
    *resultLength = 2;
    return true;
}

bool TolvarRwEmulator::DiagnoseField(const std::vector<uint8_t>& data, uint8_t* result, uint32_t* resultLength,
                                     RwErrorNumber& error)
{
    const uint32_t count = data[kDiagnoseDataLengthAt];
    // The count has to be at least six and lie within the command. TakeData limited the command to
    // kFrameDataLongest bytes, so the copy below fits the payload.
    if (data.size() < kFieldShortest || count < kFieldDataShortest || count > data.size() - RW_DIAGNOSE_DATA_OFFSET)
        return Refuse(RwErrBadCommand, error);
    uint8_t payload[kSelfTestHead + kFrameDataLongest] = {CHIP_FRAME_ID_TO_CHIP, CHIPCMD_DIAGNOSE, RW_DIAGNOSE_CARD};
    std::copy(data.begin() + RW_DIAGNOSE_DATA_OFFSET, data.begin() + RW_DIAGNOSE_DATA_OFFSET + count,
              payload + kSelfTestHead);
    uint8_t answer[kFieldCapacity] = {};
    uint32_t length = 0;
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    if (!WithRawLock(error, [&](RwErrorNumber& failure) {
            const ChipStatus status =
                channel_.Command(payload, kSelfTestHead + count, sizeof(answer), answer, &length, timeout);
            return status == ChipOk || ChipFailed(status, failure);
        }))
        return false;
    // An answer made of the head alone is refused, so at least one measured byte is reported.
    if (length <= kSelfTestHead || !IsSelfTestAnswer(answer, length, RW_DIAGNOSE_CARD))
        return Refuse(RwErrBadAnswer, error);
    const uint32_t measured = length - kSelfTestHead;
    // Its count and bytes behind the answer's head must fit one answer frame.
    if (measured + 1 > kAnswerLongest - kAnswerHead)
        return Refuse(MapChipError(ChipAnswerTooLong), error);
    // The test above keeps the number below 255, so the count byte holds it without loss.
    result[0] = uint8_t(measured);
    std::copy(answer + kSelfTestHead, answer + length, result + 1);
    *resultLength = 1 + measured;
    return true;
}

bool TolvarRwEmulator::DiagnoseLink(const std::vector<uint8_t>& data, uint8_t* result, uint32_t* resultLength,
                                    RwErrorNumber& error)
{
    // Bytes behind the test are refused with it, not left for the next command to trip on.
    if (data.size() != kDiagnoseShortest || data[kDiagnoseDataLengthAt] != 0)
        return Refuse(RwErrBadCommand, error);
    uint8_t outcome = 0;
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    if (!WithRawLock(error, [&](RwErrorNumber& failure) {
            const ChipStatus status = channel_.Diagnose(&outcome, timeout);
            return status == ChipOk || ChipFailed(status, failure);
        }))
        return false;
    result[0] = 0x01;
    // Passed on as the chip gave it, not turned into kTestPassed or kTestFailed as DiagnoseFixed
    // does.
    result[1] = outcome;
    *resultLength = 2;
    return true;
}

bool TolvarRwEmulator::ExecGetVersion(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(RW_GET_VERSION_LENGTH, RW_GET_VERSION_LENGTH, data, error))
        return false;
    // The command's last byte. RW_VERSION_SELECTOR picks the call without a selector; other values
    // go to the chip unchanged.
    const uint8_t selector = data[RW_GET_VERSION_LENGTH - 1];
    uint16_t version = 0;
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    if (!WithReader(error, [&](RwErrorNumber& failure) {
            const ChipStatus status = selector == RW_VERSION_SELECTOR
                                          ? channel_.GetFirmwareVersion(&version, timeout)
                                          : channel_.GetFirmwareVersion(selector, &version, timeout);
            return status == ChipOk || ChipFailed(status, failure);
        }))
        return false;
    // Low byte first: version 0x0123 goes out as 23 01.
    const uint8_t rest[] = {uint8_t(version), uint8_t(version >> 8)};
    return AnswerWithValue(RWCMD_GET_VERSION, rest, error);
}

// ---- Cards ----

bool TolvarRwEmulator::ExecPolling(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(RW_POLLING_LENGTH, RW_POLLING_LENGTH, data, error))
        return false;
    if (!RW_IsValidTimeSlots(data[kTimeSlotsAt]))
        return Refuse(RwErrBadFrame, error);
    // The system code and time slots come from the host, while the request code follows the option
    // set by ExecSetOption. CardPolling differs here: it takes the request code from the host's
    // frame.
    const QantorPollingRecord polling = {data[kSystemCodeAt], data[kSystemCodeAt + 1],
                                         option_ == 1 ? kRequestWithData : kRequestPlain, data[kTimeSlotsAt]};
    QantorCardFound card;
    if (!WithReader(error, [&](RwErrorNumber& failure) {
            // An earlier card may have left the chip in mode 2 through FollowRequestData, so a
            // polling first returns it to mode 1.
            if (!SetChipMode(1, failure))
            {
                LinkCheck();
                return false;
            }
            // Set before the exchange, so that whatever becomes of it ExecChallenge and ExecFinish
            // know there may be a field to turn off.
            rfOn_ = 1;
            if (PollOneCard(polling, &card) != ChipOk)
            {
                // Whatever status the polling ended with is reported as no card. RfOff gets its
                // own error variable so that it cannot replace this number, and false because the
                // reader is already held.
                failure = RwErrNoCard;
                LinkCheck();
                RwErrorNumber ignored = 0;
                RfOff(false, ignored);
                return false;
            }
            FollowRequestData(card);
            return true;
        }))
        return false;
    // Followed by the card's IDm and PMm. Request data is not passed to the host here; its use
    // ends with FollowRequestData.
    uint8_t rest[1 + 2 * RW_VALUE_SIZE] = {0x01};
    std::copy(card.idm.begin(), card.idm.end(), rest + 1);
    std::copy(card.pmm.begin(), card.pmm.end(), rest + 1 + RW_VALUE_SIZE);
    return AnswerWithValue(RWCMD_POLLING, rest, error);
}

// Uses the card layer's own polling operation when there is one and QantorPolling otherwise. The
// first is given rfTimeout_, the second the operation time-out. Callers hold the reader.
ChipStatus TolvarRwEmulator::PollOneCard(const QantorPollingRecord& polling, QantorCardFound* card)
{
    if (cards_.pollOperation == nullptr)
        return QantorPolling(cards_, polling, card, OperationTimeout(exchangeTimeout_));
    uint32_t found = 0;
    return cards_.pollOperation(cards_.channel, polling, 1, &found, card, rfTimeout_);
}

bool TolvarRwEmulator::ExecRequestService(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(RW_REQUEST_SERVICE_MINIMUM, kRequestServiceLongest, data, error))
        return false;
    const uint32_t nodes = data[kNodeCountAt];
    // Two bytes per node have to follow the count: three nodes need six. The test has to come
    // before the node list is handed on by pointer.
    if (nodes < 1 || nodes > kQantorMaxNodes || data.size() < kNodeCountAt + 1 + 2 * nodes)
        return Refuse(RwErrBadCommand, error);
    std::array<uint16_t, kQantorMaxNodes> versions{};
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    if (!WithReader(error, [&](RwErrorNumber& failure) {
            rfOn_ = 1;
            const ChipStatus status =
                QantorRequestService(cards_, IdmOf(data), nodes, data.data() + kNodeCountAt + 1, versions.data(),
                                     timeout);
            return status == ChipOk || ChipFailed(status, failure);
        }))
        return false;
    // The node count, then one version per node, low byte first: two nodes make five bytes.
    uint8_t rest[1 + 2 * kQantorMaxNodes] = {uint8_t(nodes)};
    for (uint32_t i = 0; i < nodes; ++i)
    {
        rest[1 + 2 * i] = uint8_t(versions[i]);
        rest[2 + 2 * i] = uint8_t(versions[i] >> 8);
    }
    return AnswerWithValue(RWCMD_REQUEST_SERVICE, std::span<const uint8_t>(rest, 1 + 2 * nodes), error);
}

bool TolvarRwEmulator::ExecRequestResponse(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(RW_REQUEST_RESPONSE_LENGTH, RW_REQUEST_RESPONSE_LENGTH, data, error))
        return false;
    uint8_t mode = 0;
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    if (!WithReader(error, [&](RwErrorNumber& failure) {
            rfOn_ = 1;
            const ChipStatus status = QantorRequestResponse(cards_, IdmOf(data), &mode, timeout);
            return status == ChipOk || ChipFailed(status, failure);
        }))
        return false;
    const uint8_t rest[] = {mode};
    return AnswerWithValue(RWCMD_REQUEST_RESPONSE, rest, error);
}

// Passes a card frame from the host to the card. A polling frame goes through CardPolling, which
// also handles the chip's mode and the field; other frames go through CardExchange.
bool TolvarRwEmulator::ExecCardCommand(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(kCardCommandShortest, kCardCommandLongest, data, error))
        return false;
    const uint32_t frameLength = data[RW_CARD_FRAME_OFFSET];
    // The frame's length byte counts itself, so 0 is impossible, and offset plus length is the end
    // of the frame. Bytes behind that end are ignored.
    if (frameLength < 1 || frameLength + RW_CARD_FRAME_OFFSET > data.size())
        return Refuse(RwErrBadCommand, error);
    std::vector<uint8_t> cardAnswer;
    // A polling code with another frame length is not treated as a polling and goes to the card as
    // it is.
    const bool polling = frameLength == RW_CARD_POLLING_FRAME_MINIMUM && data[kCardFrameCodeAt] == RW_CARD_POLLING;
    if (!(polling ? CardPolling(data, cardAnswer, error) : CardExchange(data, cardAnswer, error)))
        return false;
    // The card frame as it came: its length byte (counting itself), then the card's answer.
    cardAnswer.insert(cardAnswer.begin(), uint8_t(cardAnswer.size() + 1));
    // A card answer of 255 bytes would turn the length byte in front into 0, but AnswerWithValue
    // refuses an answer of that size before it is queued.
    return AnswerWithValue(RWCMD_CARD_COMMAND, cardAnswer, error);
}

bool TolvarRwEmulator::CardPolling(const std::vector<uint8_t>& data, std::vector<uint8_t>& cardAnswer,
                                   RwErrorNumber& error)
{
    // System code, request code and time slots, in the order they follow the code in the host's
    // frame.
    const QantorPollingRecord polling = {data[kCardFrameCodeAt + 1], data[kCardFrameCodeAt + 2],
                                         data[kCardFrameCodeAt + 3], data[kCardFrameCodeAt + 4]};
    QantorCardFound card;
    if (!WithReader(error, [&](RwErrorNumber& failure) {
            rfOn_ = 1;
            if (!SetChipMode(1, failure))
            {
                LinkCheck();
                return false;
            }
            if (const ChipStatus status = PollOneCard(polling, &card); status != ChipOk)
            {
                // Unlike ExecPolling, this keeps silence apart from other chip failures, so the
                // host can tell a missing card from a chip error.
                failure = status == ChipTimeout ? RwErrCardSilent : MapChipError(status);
                LinkCheck();
                RwErrorNumber ignored = 0;
                RfOff(false, ignored);
                return false;
            }
            // FollowRequestData also tests option_, so asking for request data in the frame alone
            // does not change the chip's mode.
            if (polling[2] == kRequestWithData)
                FollowRequestData(card);
            return true;
        }))
        return false;
    // The answer is rebuilt from the parsed card: the answer code, IDm, PMm and, if asked for and
    // received, the request data. ExecCardCommand puts the length byte in front.
    cardAnswer.assign(1, RW_AnswerCode(RW_CARD_POLLING));
    cardAnswer.insert(cardAnswer.end(), card.idm.begin(), card.idm.end());
    cardAnswer.insert(cardAnswer.end(), card.pmm.begin(), card.pmm.end());
    if (polling[2] != 0 && card.hasRequestData)
        cardAnswer.insert(cardAnswer.end(), card.requestData.begin(), card.requestData.end());
    return true;
}

bool TolvarRwEmulator::CardExchange(const std::vector<uint8_t>& data, std::vector<uint8_t>& cardAnswer,
                                    RwErrorNumber& error)
{
    const uint32_t tryMs = Be16(data, RW_CARD_TIMEOUT_OFFSET) / kCardTimeUnitsPerMs;
    const uint32_t retries = Be16(data, RW_CARD_TRIES_OFFSET);
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    // Without tries and a per-try time: one try of the whole time; a per-try time alone: as many as fit.
    uint32_t tries = retries;
    // A per-try time of 0 gives the whole time-out to each try, including when the host gave a
    // number of tries.
    uint32_t cardTimeout = tryMs != 0 ? tryMs : timeout;
    // Rounded up, so the last try may run past the total: a time-out of 1000 ms with 300 ms per
    // try gives (1000 + 299) / 300 = 4 tries. A number of tries from the host is used as given.
    if (retries == 0)
        tries = tryMs == 0 ? 1 : uint16_t((timeout + tryMs - 1) / tryMs);
    // The length byte stays behind: the call below starts at the command code and sends one byte
    // less than the frame's length.
    const uint32_t frameLength = data[RW_CARD_FRAME_OFFSET];
    uint8_t answer[kCardCapacity] = {};
    uint32_t length = 0;
    return WithReader(error, [&](RwErrorNumber& failure) {
        rfOn_ = 1;
        for (uint32_t attempt = 0; attempt < tries; ++attempt)
        {
            const ChipStatus status = channel_.RfCommunicate(data.data() + kCardFrameCodeAt, frameLength - 1,
                                                             sizeof(answer), answer, &length, true, cardTimeout,
                                                             timeout);
            if (status == ChipOk)
            {
                cardAnswer.assign(answer, answer + length);
                return true;
            }
            // Silence leads to the next try; another chip error ends the exchange at once with its
            // own number.
            if (status != ChipTimeout)
                return ChipFailed(status, failure);
        }
        // Reached when the tries have run out without an answer; the link is checked before the
        // reader is released.
        failure = RwErrCardSilent;
        LinkCheck();
        return false;
    });
}

bool TolvarRwEmulator::ExecReadWithoutEncryption(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(RW_READ_MINIMUM, kReadLongest, data, error))
        return false;
    const std::optional<ServicesAndBlocks> parsed = ParseServicesAndBlocks(data, kQantorMaxReadBlocks);
    // A read ends with its block list, so the list's end has to be exactly the command's end;
    // missing and surplus bytes are both refused.
    if (!parsed || parsed->listAt + parsed->listLength != data.size())
        return Refuse(RwErrBadCommand, error);
    uint8_t blocks[kQantorBlockSize * kQantorMaxReadBlocks] = {};
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    if (!WithReader(error, [&](RwErrorNumber& failure) {
            rfOn_ = 1;
            const ChipStatus status = QantorReadWithoutEncryption(
                cards_, IdmOf(data), parsed->serviceCount, data.data() + kServiceCountAt + 1, parsed->blockCount,
                std::span<const uint8_t>(data).subspan(parsed->listAt, parsed->listLength), blocks, &flag1, &flag2,
                timeout);
            return status == ChipOk || ChipFailed(status, failure);
        }))
        return false;
    // A card that refuses the read still gives a successful command: the host receives the two
    // flags alone. With both flags 0 the block count and the blocks follow, 3 + 2 *
    // kQantorBlockSize bytes for two blocks.
    std::vector<uint8_t> rest = {flag1, flag2};
    if (flag1 == 0 && flag2 == 0)
    {
        rest.push_back(uint8_t(parsed->blockCount));
        rest.insert(rest.end(), blocks, blocks + kQantorBlockSize * parsed->blockCount);
    }
    return AnswerWithValue(RWCMD_READ_WITHOUT_ENCRYPTION, rest, error);
}

bool TolvarRwEmulator::ExecWriteWithoutEncryption(RwErrorNumber& error)
{
    std::vector<uint8_t> data;
    if (!TakeData(RW_WRITE_MINIMUM, kWriteLongest, data, error))
        return false;
    const std::optional<ServicesAndBlocks> parsed = ParseServicesAndBlocks(data, kQantorMaxWriteBlocks);
    // The block data follows the list, one kQantorBlockSize per block, and has to end the command
    // exactly. This test makes the pointer to the data below good for the full block count.
    if (!parsed || parsed->listAt + parsed->listLength + kQantorBlockSize * parsed->blockCount != data.size())
        return Refuse(RwErrBadCommand, error);
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    if (!WithReader(error, [&](RwErrorNumber& failure) {
            rfOn_ = 1;
            const ChipStatus status = QantorWriteWithoutEncryption(
                cards_, IdmOf(data), parsed->serviceCount, data.data() + kServiceCountAt + 1, parsed->blockCount,
                std::span<const uint8_t>(data).subspan(parsed->listAt, parsed->listLength),
                data.data() + parsed->listAt + parsed->listLength, &flag1, &flag2, timeout);
            return status == ChipOk || ChipFailed(status, failure);
        }))
        return false;
    // The flags go to the host whatever their values; a write the card refused is an answered
    // command, not a failed one.
    const uint8_t rest[] = {flag1, flag2};
    return AnswerWithValue(RWCMD_WRITE_WITHOUT_ENCRYPTION, rest, error);
}

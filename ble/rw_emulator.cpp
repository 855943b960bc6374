// The emulator's life, its frame interface to the application, the reader's reservation and operation lock, the
// reader information, reset and resynchronisation, and the connection events.
#include "ble/rw_emulator.h"

#include "common/chip_frame.h"
#include "common/rw_command_set.h"

#include <algorithm>
#include <cstring>

namespace
{

// RwErrorNumber of each chip-channel status 0 to 39.
constexpr RwErrorNumber kChipErrors[] = {
    RwErrSuccess,          RwErrBadMode,        RwErrBadMode,        RwErrChipStatus3,    RwErrNotOpen,
    RwErrAlreadyOpen,      RwErrBadArgument,    RwErrNotAuthenticated, RwErrUnspecified,  RwErrTransport,
    RwErrNoFreeSlot,       RwErrWriteRefused,   RwErrBadCommand,     RwErrTimeout,        RwErrRfError,
    RwErrBadAnswer,        RwErrBadCommand,     RwErrBadAnswer,      RwErrBadCommand,     RwErrBadCommand,
    RwErrBadCommand,       RwErrBadCommand,     RwErrBadCommand,     RwErrBadCommand,     RwErrBadCommand,
    RwErrNotAuthenticated, RwErrChipFailure,    RwErrBadCommand,     RwErrBadCommand,     RwErrBadCommand,
    RwErrBadCommand,       RwErrBadCommand,     RwErrBadCommand,     RwErrNotUsable,      RwErrChipStatus34,
    RwErrUnspecified,      RwErrNotUsable,      RwErrChipFailure,    RwErrChipFailure,    RwErrTransport,
};
static_assert(std::size(kChipErrors) == 40);

constexpr uint32_t kReserved = 0x1;
constexpr uint32_t kOperation = 0x2;
constexpr uint32_t kInfoBlockSize = 32;

// The first bytes of every frame, and the normal frame's header fields.
constexpr uint8_t kStartCode[] = {0x00, 0x00, 0xFF};
constexpr uint32_t kLengthAt = 3;
constexpr uint32_t kLengthCheckAt = 4;

// Host commands that run without a session: everything else carries a transaction value and needs one.
bool OpensSession(uint8_t code)
{
    return code == RWCMD_IDENTIFY || code == RWCMD_CHALLENGE || code == RWCMD_AUTHENTICATE;
}

// Takes an SRW lock, shared or exclusive, and releases it at the end of the scope.
class SrwHold
{
  public:
    SrwHold(PSRWLOCK lock, bool shared) : release_(lock, shared ? 1 : 0)
    {
        if (shared)
            AcquireSRWLockShared(lock);
        else
            AcquireSRWLockExclusive(lock);
    }

  private:
    AutoRelSRW release_;
};

} // namespace

RwErrorNumber MapChipError(ChipStatus status)
{
    return status < std::size(kChipErrors) ? kChipErrors[status] : RwErrUnspecified;
}

const TolvarRwEmulator::HandlerEntry TolvarRwEmulator::kHandlers[] = {
    {RWCMD_IDENTIFY, &TolvarRwEmulator::ExecIdentify},
    {RWCMD_CHALLENGE, &TolvarRwEmulator::ExecChallenge},
    {RWCMD_AUTHENTICATE, &TolvarRwEmulator::ExecAuthenticate},
    {RWCMD_FINISH, &TolvarRwEmulator::ExecFinish},
    {RWCMD_SET_OPTION, &TolvarRwEmulator::ExecSetOption},
    {RWCMD_DIAGNOSE, &TolvarRwEmulator::ExecDiagnose},
    {RWCMD_GET_VERSION, &TolvarRwEmulator::ExecGetVersion},
    {RWCMD_POLLING, &TolvarRwEmulator::ExecPolling},
    {RWCMD_REQUEST_SERVICE, &TolvarRwEmulator::ExecRequestService},
    {RWCMD_REQUEST_RESPONSE, &TolvarRwEmulator::ExecRequestResponse},
    {RWCMD_CARD_COMMAND, &TolvarRwEmulator::ExecCardCommand},
    {RWCMD_READ_WITHOUT_ENCRYPTION, &TolvarRwEmulator::ExecReadWithoutEncryption},
    {RWCMD_WRITE_WITHOUT_ENCRYPTION, &TolvarRwEmulator::ExecWriteWithoutEncryption},
};

TolvarRwEmulator::TolvarRwEmulator(Tolvar* rawDevice, IPnpDevice<PnpDeviceSetArg>* eventSource)
    : accessKeys_(ReadAccessKeys()), eventSource_(eventSource), raw_(rawDevice)
{
    ReadLinkParameters(&link_.intervalMin, &link_.intervalMax, &link_.slaveLatency, &link_.timeoutMultiplier);
}

TolvarRwEmulator::~TolvarRwEmulator()
{
    RwErrorNumber scratch = 0;
    worker_.Close(scratch);
    SecureZeroMemory(accessKeys_.data(), sizeof(accessKeys_));
}

// ---- Time-outs ----

uint32_t TolvarRwEmulator::WaitRule(uint32_t waitTimeout)
{
    return waitTimeout == 0 ? Time::kUnlimited : std::min(waitTimeout, kMaxWaitMs);
}

uint32_t TolvarRwEmulator::GetTimeoutScale()
{
    IDeviceDelegate* delegate = errorDelegate_;
    const uint32_t scale = delegate != nullptr ? delegate->GetTimeoutScale() : 0;
    return scale == 0 ? 1 : scale;
}

uint32_t TolvarRwEmulator::ScaledBase()
{
    return (GetTimeoutScale() - 1) * kScaleStepMs + kBaseTimeoutMs;
}

uint32_t TolvarRwEmulator::OperationTimeout(uint32_t own)
{
    return std::max(ScaledBase(), own);
}

// ---- Shared steps ----

bool TolvarRwEmulator::Usable()
{
    SrwHold state(&stateLock_, true);
    return usable_ != 0;
}

void TolvarRwEmulator::OnDeviceError()
{
    if (IDeviceDelegate* delegate = errorDelegate_; delegate != nullptr)
        delegate->OnDeviceError();
}

void TolvarRwEmulator::LinkCheck()
{
    if (raw_->IsLinkLost())
        OnDeviceError();
}

bool TolvarRwEmulator::ChipFailed(ChipStatus status, RwErrorNumber& error)
{
    error = MapChipError(status);
    LinkCheck();
    return false;
}

bool TolvarRwEmulator::CheckReady(RwErrorNumber& error)
{
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    if (!Usable())
    {
        error = RwErrNotUsable;
        return false;
    }
    bool busy = false;
    worker_.IsBusy(busy);
    if (!busy)
        return true;
    const Time deadline(OperationTimeout(exchangeTimeout_));
    return worker_.WaitIdle(deadline, error);
}

bool TolvarRwEmulator::ReadyInSession(RwErrorNumber& error)
{
    if (!CheckReady(error))
        return false;
    if (sessionState_ != kSessionAuthenticated)
    {
        error = RwErrNotAuthenticated;
        return false;
    }
    return true;
}

// ---- Open and close ----

bool TolvarRwEmulator::Open(const uint16_t* index, uint32_t waitTimeout, uint32_t exchangeTimeout, uint32_t rfTimeout,
                            bool exclusive, IDeviceDelegate* errorDelegate, RwErrorNumber& error)
{
    waitTimeout_ = WaitRule(waitTimeout);
    if (index == nullptr)
    {
        error = RwErrBadArgument;
        return false;
    }
    if (open_ != 0)
    {
        error = RwErrAlreadyOpen;
        return false;
    }
    errorDelegate_ = errorDelegate;
    SrwHold state(&stateLock_, false);
    const Time deadline(waitTimeout_);
    if (!raw_->Open({*index, &deadline}, error))
    {
        LinkCheck();
        return false;
    }
    AutoRelClosable rawOpen(raw_);
    if (!Lock(deadline, error))
        return false;
    AutoRelLockable locked(this);
    if (!worker_.Open(error))
    {
        LinkCheck();
        return false;
    }
    AutoRelClosable worker(&worker_);
    if (exclusive)
    {
        // Reserved before the operation lock goes, so that the reader stays this file's.
        SrwHold reservation(&reservationLock_, false);
        reservation_ |= kReserved;
    }
    locked.Dismiss();
    if (!Unlock(error))
        return false;
    worker.Dismiss();
    rawOpen.Dismiss();
    open_ = 1;
    usable_ = 1;
    return true;
}

bool TolvarRwEmulator::Close(RwErrorNumber& error)
{
    if (open_ == 0)
        return true;
    RwErrorNumber workerError = 0;
    const bool workerClosed = worker_.Close(workerError);
    {
        SrwHold reservation(&reservationLock_, false);
        reservation_ = 0;
    }
    const bool rawClosed = raw_->Close(error);
    if (!rawClosed)
        LinkCheck();
    {
        SrwHold state(&stateLock_, false);
        usable_ = 0;
    }
    {
        SrwHold queues(&queueLock_, false);
        commandQueue_.clear();
        answerQueue_.clear();
        ackPending_ = false;
    }
    open_ = 0;
    relinkNeeded_ = 0;
    sessionState_ = kSessionIdle;
    rfOn_ = 0;
    option_ = 0;
    chipMode_ = 1;
    if (!workerClosed)
        error = workerError;
    return workerClosed && rawClosed;
}

// ---- Frames ----

bool TolvarRwEmulator::SendFrame(const uint8_t* frame, uint32_t length, uint32_t exchangeTimeout,
                                 uint32_t waitTimeout, uint32_t rfTimeout, RwErrorNumber& error)
{
    if (frame == nullptr || length == 0)
    {
        error = RwErrBadArgument;
        return false;
    }
    if (length < CHIP_ACK_FRAME_SIZE)
    {
        error = RwErrBadFrame;
        return false;
    }
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    if (std::memcmp(frame, kStartCode, sizeof(kStartCode)) != 0)
    {
        error = RwErrBadFrame;
        return false;
    }
    // The acknowledgement and the negative acknowledgement change nothing.
    if (CHIP_IsAckFrame(frame, CHIP_ACK_FRAME_SIZE) || CHIP_IsNackFrame(frame, CHIP_ACK_FRAME_SIZE))
        return true;
    const uint32_t len = frame[kLengthAt];
    // A normal frame only; bytes behind it are ignored. An extended frame fails the length checksum.
    if (len == 0 || uint8_t(len + frame[kLengthCheckAt]) != 0 || length < len + CHIP_FRAME_OVERHEAD ||
        frame[CHIP_FRAME_DATA_OFFSET + len] != CHIP_Checksum(frame + CHIP_FRAME_DATA_OFFSET, len) ||
        frame[CHIP_FRAME_DATA_OFFSET + len + 1] != 0x00)
    {
        error = RwErrBadFrame;
        return false;
    }
    const uint8_t* data = frame + CHIP_FRAME_DATA_OFFSET;
    const auto entry = std::find_if(std::begin(kHandlers), std::end(kHandlers),
                                    [&](const HandlerEntry& each) { return each.code == data[0]; });
    if (entry == std::end(kHandlers))
    {
        error = RwErrUnknownCommand;
        return false;
    }
    BTState state = BTStateAbsent;
    if (!raw_->GetBTState(state, error))
        return false;
    if (state != BTStateConnected)
    {
        error = state == BTStatePresent || state == BTStateAbsent ? RwErrNotUsable : RwErrUnspecified;
        return false;
    }

    // From the busy check to the post under the queues' lock: of two writes at once only one gets the worker.
    SrwHold queues(&queueLock_, false);
    bool busy = false;
    worker_.IsBusy(busy);
    if (busy)
    {
        error = RwErrBusy;
        return false;
    }
    if (relinkNeeded_ != 0)
    {
        error = RwErrWriteRefused;
        return false;
    }
    if (!OpensSession(data[0]))
    {
        if (sessionState_ != kSessionAuthenticated || len < RW_TV_END)
        {
            error = RwErrBadCommand;
            return false;
        }
        if (!CheckTransactionValue(data + RW_TV_OFFSET, error))
            return false;
    }
    exchangeTimeout_ = std::max(exchangeTimeout, kBaseTimeoutMs);
    waitTimeout_ = WaitRule(waitTimeout);
    rfTimeout_ = std::max(rfTimeout, kMinRfTimeoutMs);
    ackPending_ = true;
    // What an earlier command left unread is no answer to this one.
    answerQueue_.clear();
    commandQueue_.assign(data, data + len);
    if (worker_.Post(entry->handler, this, error))
        return true;
    ackPending_ = false;
    commandQueue_.clear();
    return false;
}

bool TolvarRwEmulator::ReceiveFrame(uint8_t* buffer, uint32_t& length, uint32_t answerTimeout, uint32_t waitTimeout,
                                    RwErrorNumber& error)
{
    waitTimeout_ = WaitRule(waitTimeout);
    const Time deadline(std::max({ScaledBase(), answerTimeout, exchangeTimeout_.load()}) + kAnswerMarginMs);
    if (buffer == nullptr || length == 0)
    {
        error = RwErrBadArgument;
        return false;
    }
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    const uint32_t wanted = length;
    for (;;)
    {
        {
            SrwHold queues(&queueLock_, false);
            if (ackPending_)
            {
                if (wanted < CHIP_ACK_FRAME_SIZE)
                {
                    error = RwErrBadArgument;
                    return false;
                }
                std::memcpy(buffer, CHIP_ACK_FRAME, CHIP_ACK_FRAME_SIZE);
                length = CHIP_ACK_FRAME_SIZE;
                ackPending_ = false;
                return true;
            }
            bool busy = false;
            worker_.IsBusy(busy);
            if (!busy)
            {
                if (!worker_.GetResult(error))
                    return false;
                if (answerQueue_.size() < wanted)
                {
                    error = RwErrBadAnswer;
                    return false;
                }
                std::copy(answerQueue_.begin(), answerQueue_.begin() + wanted, buffer);
                answerQueue_.erase(answerQueue_.begin(), answerQueue_.begin() + wanted);
                length = wanted;
                return true;
            }
        }
        if (!worker_.WaitIdle(deadline, error))
        {
            error = RwErrTimeout;
            LinkCheck();
            return false;
        }
    }
}

// ---- Resynchronisation ----

bool TolvarRwEmulator::Resynchronize(RwErrorNumber& error)
{
    const uint32_t timeout = OperationTimeout(exchangeTimeout_);
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    bool busy = false;
    worker_.IsBusy(busy);
    if (!busy)
    {
        RawDeviceMode mode = RawDeviceModeNormal;
        raw_->GetMode(mode);
        if (mode == RawDeviceModeCancelled && !raw_->SetMode(RawDeviceModeNormal, error))
            return false;
    }
    else
    {
        // The running command's reads and writes fail at once; the chip link is recovered once it ended.
        relinkNeeded_ = 1;
        if (!raw_->SetMode(RawDeviceModeCancelled, error))
            return false;
        const Time deadline(timeout);
        if (!worker_.WaitIdle(deadline, error))
        {
            LinkCheck();
            return false;
        }
        if (!raw_->SetMode(RawDeviceModeNormal, error))
            return false;
    }
    if (relinkNeeded_ != 0)
    {
        if (!RecoverLink(error))
            return false;
        relinkNeeded_ = 0;
    }
    SrwHold queues(&queueLock_, false);
    answerQueue_.clear();
    ackPending_ = false;
    return true;
}

bool TolvarRwEmulator::RecoverLink(RwErrorNumber& error)
{
    return WithReader(error, [this](RwErrorNumber& failure) {
        // Only the status command's answer may reach the queue while the chip link is brought back.
        raw_->SetPending(true);
        const ChipStatus status = channel_.Recover();
        raw_->SetPending(false);
        return status == ChipOk || ChipFailed(status, failure);
    });
}

// ---- The operation lock and the reservation ----

bool TolvarRwEmulator::Lock(const ITime& deadline, RwErrorNumber& error)
{
    SrwHold reservation(&reservationLock_, false);
    if ((reservation_ & kOperation) != 0)
    {
        error = RwErrDeadline;
        return false;
    }
    if ((reservation_ & kReserved) == 0 && !raw_->Lock(deadline, error))
        return false;
    reservation_ |= kOperation;
    return true;
}

bool TolvarRwEmulator::Unlock(RwErrorNumber& error)
{
    SrwHold reservation(&reservationLock_, false);
    if ((reservation_ & kOperation) == 0)
    {
        error = RwErrUnspecified;
        return false;
    }
    reservation_ &= ~kOperation;
    return reservation_ != 0 || raw_->Unlock(error);
}

bool TolvarRwEmulator::LockReader(uint32_t waitTimeout, RwErrorNumber& error)
{
    waitTimeout_ = WaitRule(waitTimeout);
    const Time deadline(waitTimeout_);
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    SrwHold reservation(&reservationLock_, false);
    if ((reservation_ & (kReserved | kOperation)) == 0 && !raw_->Lock(deadline, error))
        return false;
    reservation_ |= kReserved;
    return true;
}

bool TolvarRwEmulator::UnlockReader(RwErrorNumber& error)
{
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    SrwHold reservation(&reservationLock_, false);
    if ((reservation_ & kReserved) == 0)
        return true;
    reservation_ &= ~kReserved;
    return reservation_ != 0 || raw_->Unlock(error);
}

// ---- Reader information and reset ----

bool TolvarRwEmulator::QueryReaderInfo(uint16_t offset, uint8_t length, uint8_t* buffer, uint32_t exchangeTimeout,
                                       RwErrorNumber& error)
{
    if (offset > kInfoBlockSize || length == 0 || offset + length > kInfoBlockSize || buffer == nullptr)
    {
        error = RwErrBadArgument;
        return false;
    }
    if (!ReadyInSession(error))
        return false;
    std::array<uint8_t, kInfoBlockSize> block{};
    const uint32_t timeout = OperationTimeout(exchangeTimeout);
    if (!WithReader(error, [&](RwErrorNumber& failure) {
            const ChipStatus status = channel_.ReadInfoBlock(&block, timeout);
            return status == ChipOk || ChipFailed(status, failure);
        }))
        return false;
    std::memcpy(buffer, block.data() + offset, length);
    return true;
}

bool TolvarRwEmulator::ResetReader(RwErrorNumber& error)
{
    if (!ReadyInSession(error))
        return false;
    return WithReader(error, [this](RwErrorNumber& failure) {
        // After a reset the application opens a new session.
        sessionState_ = kSessionIdle;
        const ChipStatus status = channel_.Reset(std::max(ScaledBase(), kBaseTimeoutMs));
        if (status != ChipOk)
            return ChipFailed(status, failure);
        chipMode_ = 1;
        return true;
    });
}

// ---- Connection events ----

bool TolvarRwEmulator::SetPnpDelegate(PnpEmuSetArg delegate, RwErrorNumber& error)
{
    if (eventSource_ == nullptr)
    {
        error = RwErrBadMode;
        return false;
    }
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    if (!eventSource_->SetPnpDelegate(this, error))
        return false;
    eventDelegate_ = delegate;
    return true;
}

bool TolvarRwEmulator::StartPnpNotify(RwErrorNumber& error)
{
    if (eventSource_ == nullptr)
    {
        error = RwErrBadMode;
        return false;
    }
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    return eventSource_->StartPnpNotify(error);
}

bool TolvarRwEmulator::StopPnpNotify(RwErrorNumber& error)
{
    if (eventSource_ == nullptr)
    {
        error = RwErrBadMode;
        return false;
    }
    return eventSource_->StopPnpNotify(error);
}

bool TolvarRwEmulator::OnPnpEvent(bool available)
{
    IPnpDeviceDelegate* delegate = eventDelegate_;
    return delegate != nullptr && delegate->OnPnpEvent(available);
}

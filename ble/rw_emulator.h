// The reader/writer emulator: to an application the Bluetooth LE reader behaves like the USB reader's pass-through
// channel. The application writes one host frame of the host command set, reads back the acknowledgement and then
// the answer frame; behind that the emulator carries each host command out itself on the reader, with the chip
// and card commands, on its command worker, and queues the answer frame for the application's reads.
//
// There is one emulator per open file, over the file's raw device (not owned). Every operation returns a success
// flag and, on failure, writes an RwErrorNumber into the error out-parameter it takes last. An operation that
// talked to the reader and failed asks the raw device whether the link was lost and then tells the file's error
// delegate (the link check).
//
// Threads: the framework calls the operations from several request threads at once; the host commands run on the
// worker. The command and answer queues (with the acknowledgement flag) are taken under a lock of their own, and a
// write checks the worker and posts its command under that lock, so that of two writes at once one is accepted
// and the other finds the worker busy. Lock order: the state lock is released before the operation lock is taken;
// no emulator lock is held while the worker is waited for; the reservation lock is held while the reader's
// cross-process lock is taken, bounded by the caller's deadline.
#pragma once

#include "ble/card_transport.h"
#include "ble/chip_channel.h"
#include "ble/command_worker.h"
#include "ble/interfaces.h"
#include "ble/raw_device.h"

#include "windows.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

// What an open file offers the emulator: the device-error report (the reader's index is then marked busy) and the
// scale of its time-outs, the number of processes with a file of the driver open.
class IDeviceDelegate
{
  public:
    virtual ~IDeviceDelegate() = default;
    virtual void OnDeviceError() = 0;
    virtual uint32_t GetTimeoutScale() = 0;
};

class IRwEmulator
{
  public:
    virtual ~IRwEmulator() = default;
    // The exchange and RF time-outs are not used by the open.
    virtual bool Open(const uint16_t* index, uint32_t waitTimeout, uint32_t exchangeTimeout, uint32_t rfTimeout,
                      bool exclusive, IDeviceDelegate* errorDelegate, RwErrorNumber& error) = 0;
    virtual bool Close(RwErrorNumber& error) = 0;
    virtual bool Resynchronize(RwErrorNumber& error) = 0;
    virtual bool SendFrame(const uint8_t* frame, uint32_t length, uint32_t exchangeTimeout, uint32_t waitTimeout,
                           uint32_t rfTimeout, RwErrorNumber& error) = 0;
    // length: in, the bytes wanted; out, the bytes given.
    virtual bool ReceiveFrame(uint8_t* buffer, uint32_t& length, uint32_t answerTimeout, uint32_t waitTimeout,
                              RwErrorNumber& error) = 0;
    virtual bool LockReader(uint32_t waitTimeout, RwErrorNumber& error) = 0;
    virtual bool UnlockReader(RwErrorNumber& error) = 0;
    virtual bool QueryReaderInfo(uint16_t offset, uint8_t length, uint8_t* buffer, uint32_t exchangeTimeout,
                                 RwErrorNumber& error) = 0;
    virtual bool ResetReader(RwErrorNumber& error) = 0;
};

// The link parameters of the reader's Bluetooth LE connection, in the order the chip takes them.
struct LinkParameters
{
    uint16_t intervalMin = 6;
    uint16_t intervalMax = 12;
    uint16_t slaveLatency = 0;
    uint16_t timeoutMultiplier = 960;
    std::array<uint16_t, 4> Values() const { return {intervalMin, intervalMax, slaveLatency, timeoutMultiplier}; }
};

// The Bluetooth-specific operations (reader_setup.cpp).
class IRwEmulatorTolvarExt
{
  public:
    virtual ~IRwEmulatorTolvarExt() = default;
    // Sets the chip channel and the card transport up and starts the link: no host session needed. info: null, or
    // 4 bytes for bytes 14, 15, 30 and 31 of the reader's information block. The RF time-out is not used.
    virtual bool InitializeReader(uint32_t waitTimeout, uint32_t exchangeTimeout, uint32_t rfTimeout, uint8_t* info,
                                  RwErrorNumber& error) = 0;
    // To the reader only: the registry's values stay what a later InitializeReader sends.
    virtual bool SetLinkParameters(const std::array<uint16_t, 4>& values, uint32_t exchangeTimeout,
                                   RwErrorNumber& error) = 0;
    virtual bool GetLinkParameters(std::array<uint16_t, 3>& values, uint32_t exchangeTimeout,
                                   RwErrorNumber& error) = 0;
    virtual bool RunMaintenanceCommand(const uint8_t* block128, uint16_t first, uint16_t second,
                                       uint32_t exchangeTimeout, RwErrorNumber& error) = 0;
};

// The emulator offers connection events as its raw device does.
using PnpEmuSetArg = IPnpDeviceDelegate*;
template <typename SetArg> using IPnpEmulator = IPnpDevice<SetArg>;

// The driver's reader identity: the reader gives it in its answer to RWCMD_IDENTIFY and the application returns it
// in RWCMD_CHALLENGE and RWCMD_AUTHENTICATE. Applications rely on the sequence; the identity only shows that the
// application speaks the host protocol, it is no secret and grants nothing.
inline constexpr std::array<uint8_t, 8> kReaderIdentity = {0x4D, 0x61, 0x72, 0x6C, 0x6F, 0x6B, 0x42, 0x4C};

// The settings under the driver's Parameters key, read when an emulator is built; a missing or unusable value
// keeps its default.
inline constexpr char kDriverParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\marlokble\\Parameters";
// REG_BINARY, the three rows' 16-byte keys one after the other in the table's order: the installation's
// provisioning data. Without it (or with a value of another length) no row has a key, and the start-up writes no
// configuration entry.
inline constexpr char kAccessKeysValue[] = "ConfigAccessKeys";
void ReadLinkParameters(uint16_t* intervalMin, uint16_t* intervalMax, uint16_t* slaveLatency,
                        uint16_t* timeoutMultiplier);
ChipAccessKeyTable ReadAccessKeys();

// The emulator's error number for a chip-channel status (0 to 39; anything above is 101).
RwErrorNumber MapChipError(ChipStatus status);

class TolvarRwEmulator : public IRwEmulator,
                         public IRwEmulatorTolvarExt,
                         public ILockable,
                         public IPnpEmulator<PnpEmuSetArg>,
                         public IPnpDeviceDelegate,
                         public IDeviceDelegate
{
  public:
    // Time-outs below these are raised to them.
    static constexpr uint32_t kBaseTimeoutMs = 800;
    static constexpr uint32_t kMinRfTimeoutMs = 800;
    // A wait for the reader's lock is never longer than this, and 0 means no limit.
    static constexpr uint32_t kMaxWaitMs = 30000;
    // Each further process with a file of the driver open adds this to an operation's time-out.
    static constexpr uint32_t kScaleStepMs = 1000;
    // A read waits this much longer than the command may take.
    static constexpr uint32_t kAnswerMarginMs = 1100;

    // Host session states.
    static constexpr uint32_t kSessionIdle = 0;
    static constexpr uint32_t kSessionChallenged = 1;
    static constexpr uint32_t kSessionAuthenticated = 2;

    // Over the file's raw device and its connection events; reads the link parameters and the access keys.
    TolvarRwEmulator(Tolvar* rawDevice, IPnpDevice<PnpDeviceSetArg>* eventSource);
    ~TolvarRwEmulator() override;
    TolvarRwEmulator(const TolvarRwEmulator&) = delete;
    TolvarRwEmulator& operator=(const TolvarRwEmulator&) = delete;

    // IRwEmulator
    bool Open(const uint16_t* index, uint32_t waitTimeout, uint32_t exchangeTimeout, uint32_t rfTimeout,
              bool exclusive, IDeviceDelegate* errorDelegate, RwErrorNumber& error) override;
    bool Close(RwErrorNumber& error) override;
    bool Resynchronize(RwErrorNumber& error) override;
    bool SendFrame(const uint8_t* frame, uint32_t length, uint32_t exchangeTimeout, uint32_t waitTimeout,
                   uint32_t rfTimeout, RwErrorNumber& error) override;
    bool ReceiveFrame(uint8_t* buffer, uint32_t& length, uint32_t answerTimeout, uint32_t waitTimeout,
                      RwErrorNumber& error) override;
    bool LockReader(uint32_t waitTimeout, RwErrorNumber& error) override;
    bool UnlockReader(RwErrorNumber& error) override;
    bool QueryReaderInfo(uint16_t offset, uint8_t length, uint8_t* buffer, uint32_t exchangeTimeout,
                         RwErrorNumber& error) override;
    bool ResetReader(RwErrorNumber& error) override;

    // IRwEmulatorTolvarExt
    bool InitializeReader(uint32_t waitTimeout, uint32_t exchangeTimeout, uint32_t rfTimeout, uint8_t* info,
                          RwErrorNumber& error) override;
    bool SetLinkParameters(const std::array<uint16_t, 4>& values, uint32_t exchangeTimeout,
                           RwErrorNumber& error) override;
    bool GetLinkParameters(std::array<uint16_t, 3>& values, uint32_t exchangeTimeout, RwErrorNumber& error) override;
    bool RunMaintenanceCommand(const uint8_t* block128, uint16_t first, uint16_t second, uint32_t exchangeTimeout,
                               RwErrorNumber& error) override;

    // The operation lock, taken by every operation that talks to the reader: 187 when this file holds it already.
    bool Lock(const ITime& deadline, RwErrorNumber& error) override;
    bool Unlock(RwErrorNumber& error) override;

    // IPnpEmulator: connection events of the raw device, passed to the file's delegate.
    bool SetPnpDelegate(PnpEmuSetArg delegate, RwErrorNumber& error) override;
    bool StartPnpNotify(RwErrorNumber& error) override;
    bool StopPnpNotify(RwErrorNumber& error) override;
    bool OnPnpEvent(bool available) override;

    // IDeviceDelegate, towards the file's own.
    void OnDeviceError() override;
    uint32_t GetTimeoutScale() override;

    // Open, usable and the worker idle (waited for within the operation time-out).
    bool CheckReady(RwErrorNumber& error);
    // Ready, and the host session authenticated (181 without it).
    bool ReadyInSession(RwErrorNumber& error);
    const LinkParameters& RegistryLinkParameters() const { return link_; }

  private:
    using Handler = bool (TolvarRwEmulator::*)(RwErrorNumber& error);
    struct HandlerEntry
    {
        uint8_t code;
        Handler handler;
    };
    static const HandlerEntry kHandlers[];

    // Time-out rules.
    static uint32_t WaitRule(uint32_t waitTimeout);
    uint32_t OperationTimeout(uint32_t own);
    uint32_t ScaledBase();

    bool Usable();
    void LinkCheck();
    // The mapped number of a failed chip or card operation, after the link check; always false.
    bool ChipFailed(ChipStatus status, RwErrorNumber& error);
    bool RecoverLink(RwErrorNumber& error);
    // The reader steps of a host command: usable, the operation lock with the wait deadline, the steps, the lock
    // released whatever the steps did (a failed release fails the command).
    template <typename Steps> bool WithReader(RwErrorNumber& error, Steps steps);
    // The reader's cross-process lock itself, for the self-tests that go round the operation lock.
    template <typename Steps> bool WithRawLock(RwErrorNumber& error, Steps steps);

    // Host commands (host_commands.cpp).
    // The command's data bytes, command code first, taken off the command queue; a count outside [minimum, maximum]
    // is 149 with the queue emptied.
    bool TakeData(uint32_t minimum, uint32_t maximum, std::vector<uint8_t>& data, RwErrorNumber& error);
    bool QueueAnswer(std::span<const uint8_t> data, RwErrorNumber& error);
    bool CheckTransactionValue(const uint8_t* value, RwErrorNumber& error);
    void NextTransactionValue(uint8_t* at);
    bool RfOff(bool takeLock, RwErrorNumber& error);
    bool SetChipMode(uint8_t mode, RwErrorNumber& error);
    // One card by the transport's poll operation (or, without one, by the exchange), within the RF time-out.
    ChipStatus PollOneCard(const QantorPollingRecord& polling, QantorCardFound* card);
    // The request data of a card found by polling with the option set: 424 kbit/s when it offers it.
    void FollowRequestData(const QantorCardFound& card);
    bool ExecIdentify(RwErrorNumber& error);
    bool ExecChallenge(RwErrorNumber& error);
    bool ExecAuthenticate(RwErrorNumber& error);
    bool ExecFinish(RwErrorNumber& error);
    bool ExecSetOption(RwErrorNumber& error);
    bool ExecDiagnose(RwErrorNumber& error);
    bool ExecGetVersion(RwErrorNumber& error);
    bool ExecPolling(RwErrorNumber& error);
    bool ExecRequestService(RwErrorNumber& error);
    bool ExecRequestResponse(RwErrorNumber& error);
    bool ExecCardCommand(RwErrorNumber& error);
    bool ExecReadWithoutEncryption(RwErrorNumber& error);
    bool ExecWriteWithoutEncryption(RwErrorNumber& error);
    // Parts of the handlers.
    bool DiagnoseEcho(const std::vector<uint8_t>& data, uint8_t* result, uint32_t* resultLength, RwErrorNumber& error);
    bool DiagnoseFixed(const std::vector<uint8_t>& data, uint8_t* result, uint32_t* resultLength,
                       RwErrorNumber& error);
    bool DiagnoseField(const std::vector<uint8_t>& data, uint8_t* result, uint32_t* resultLength,
                       RwErrorNumber& error);
    bool DiagnoseLink(const std::vector<uint8_t>& data, uint8_t* result, uint32_t* resultLength, RwErrorNumber& error);
    bool CardPolling(const std::vector<uint8_t>& data, std::vector<uint8_t>& cardAnswer, RwErrorNumber& error);
    bool CardExchange(const std::vector<uint8_t>& data, std::vector<uint8_t>& cardAnswer, RwErrorNumber& error);
    bool AnswerWithValue(uint8_t code, std::span<const uint8_t> rest, RwErrorNumber& error);

    std::atomic<uint32_t> open_{0};
    std::atomic<uint32_t> relinkNeeded_{0};
    LinkParameters link_;
    ChipAccessKeyTable accessKeys_;
    // Bit 0: the reader is reserved for this file; bit 1: an operation holds it.
    uint32_t reservation_ = 0;
    SRWLOCK reservationLock_ = SRWLOCK_INIT;
    IPnpDevice<PnpDeviceSetArg>* eventSource_;
    std::atomic<IPnpDeviceDelegate*> eventDelegate_{nullptr};
    uint32_t usable_ = 0;
    SRWLOCK stateLock_ = SRWLOCK_INIT;
    CommandHandler<TolvarRwEmulator> worker_;
    std::atomic<IDeviceDelegate*> errorDelegate_{nullptr};
    ChipChannel channel_;
    CardTransport cards_;
    Tolvar* raw_;

    SRWLOCK queueLock_ = SRWLOCK_INIT;
    std::deque<uint8_t> commandQueue_;
    std::deque<uint8_t> answerQueue_;
    bool ackPending_ = false;

    std::atomic<uint32_t> exchangeTimeout_{0};
    std::atomic<uint32_t> waitTimeout_{0};
    std::atomic<uint32_t> rfTimeout_{0};

    // The host session: written by its commands on the worker, and by a reset and a close.
    std::atomic<uint32_t> sessionState_{kSessionIdle};
    std::array<uint8_t, 8> hostValue_{};
    std::array<uint8_t, 8> challenge_{};
    uint16_t counter_ = 0;
    std::array<uint8_t, 6> sessionBytes_{};
    std::atomic<uint8_t> rfOn_{0};
    std::atomic<uint8_t> option_{0};
    std::atomic<uint8_t> chipMode_{1};
};

template <typename Steps> bool TolvarRwEmulator::WithReader(RwErrorNumber& error, Steps steps)
{
    if (!Usable())
    {
        error = RwErrNotUsable;
        return false;
    }
    const Time deadline(waitTimeout_);
    if (!Lock(deadline, error))
        return false;
    const bool done = steps(error);
    RwErrorNumber unlockError = 0;
    const bool unlocked = Unlock(unlockError);
    if (done && !unlocked)
        error = unlockError;
    return done && unlocked;
}

template <typename Steps> bool TolvarRwEmulator::WithRawLock(RwErrorNumber& error, Steps steps)
{
    const Time deadline(waitTimeout_);
    if (!raw_->Lock(deadline, error))
        return false;
    const bool done = steps(error);
    RwErrorNumber unlockError = 0;
    const bool unlocked = raw_->Unlock(unlockError);
    if (done && !unlocked)
        error = unlockError;
    return done && unlocked;
}

// Chip frames over the simulated bulk pipes: writes hand a frame to the chip once the bus has carried it, reads wait
// (in virtual time, bounded by the filter's time-out) until the chip's next frame is readable. Timing: usb_timing.h.
#include "sim/usb/usb_reader.h"

#include "machine/machine.h"
#include "sim/chip/host_frame.h"

#include <algorithm>
#include <cstring>

namespace sim
{

namespace
{

// The frame identifier of a command from the host to the chip; the command code follows it.
constexpr uint8_t kHostToChipIdentifier = 0xD6;

} // namespace

void UsbReader::CancelRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    // Runs under the cancel spin lock, which the waiting thread takes before its waiter goes out of scope: the
    // waiter is still there.
    auto* reader = static_cast<UsbReader*>(irp->Tail.Overlay.DriverContext[0]);
    auto* waiter = static_cast<Waiter*>(irp->Tail.Overlay.DriverContext[1]);
    {
        std::lock_guard lock(reader->mutex_);
        waiter->cancelled = true;
        machine::SetEvent(&waiter->event);
    }
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

// The cancel routine is set and taken with the driver's lock released: the host may guard cancel routines with the
// cancel spin lock, and the routine itself takes the driver's lock under it.
NTSTATUS UsbReader::RunWaiting(PIRP irp, std::unique_lock<machine::HostMutex>& lock,
                               const std::function<NTSTATUS(Waiter&)>& body)
{
    Waiter waiter;
    machine::InitEvent(&waiter.event, true, false);
    waiters_.push_back(&waiter);
    if (irp != nullptr)
    {
        waiter.file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        irp->Tail.Overlay.DriverContext[0] = this;
        irp->Tail.Overlay.DriverContext[1] = &waiter;
        lock.unlock();
        IoSetCancelRoutine(irp, &UsbReader::CancelRoutine);
        // Cancelled before the routine was in place: nobody else will call it.
        const bool cancelledEarly = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
        lock.lock();
        if (cancelledEarly)
            waiter.cancelled = true;
    }
    const NTSTATUS status = body(waiter);
    std::erase(waiters_, &waiter);
    if (irp != nullptr)
    {
        lock.unlock();
        if (IoSetCancelRoutine(irp, nullptr) == nullptr)
        {
            // The cancel routine has been taken: let it finish with the waiter before the waiter goes.
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            IoReleaseCancelSpinLock(irql);
        }
        lock.lock();
    }
    return status;
}

void UsbReader::WaitLocked(std::unique_lock<machine::HostMutex>& lock, Waiter& waiter, int64_t deadline)
{
    machine::ResetEvent(&waiter.event);
    lock.unlock();
    machine::WaitObject* event = &waiter.event;
    machine::WaitForObjects(&event, 1, false, deadline, "simulated USB reader: frame wait");
    lock.lock();
}

void UsbReader::WakeAllLocked()
{
    for (Waiter* waiter : waiters_)
        machine::SetEvent(&waiter->event);
}

void UsbReader::CancelFileWaiters(PFILE_OBJECT file)
{
    std::lock_guard lock(mutex_);
    for (Waiter* waiter : waiters_)
    {
        if (waiter->file == file)
        {
            waiter->cancelled = true;
            machine::SetEvent(&waiter->event);
        }
    }
}

void UsbReader::NotifyChipOutput()
{
    std::lock_guard lock(mutex_);
    WakeAllLocked();
}

int64_t UsbReader::DeadlineLocked() const
{
    if (state_.timeoutMs == kLowerInfiniteTimeout)
        return machine::kInfinite;
    return machine::Now() + int64_t{state_.timeoutMs} * 10'000;
}

int64_t UsbReader::NextFrameReadyAtLocked() const
{
    return framesSinceWrite_ == 0 ? ackReadyAt_ : answerReadyAt_;
}

NTSTATUS UsbReader::WaitSilenceLocked(std::unique_lock<machine::HostMutex>& lock, Waiter& waiter)
{
    const int64_t deadline = DeadlineLocked();
    for (;;)
    {
        if (const NTSTATUS refusal = RefusalLocked(); !NT_SUCCESS(refusal))
            return refusal;
        if (waiter.cancelled)
            return STATUS_CANCELLED;
        if (machine::Now() >= deadline)
            return STATUS_IO_TIMEOUT;
        WaitLocked(lock, waiter, deadline);
    }
}

NTSTATUS UsbReader::WriteFrame(PIRP irp, const uint8_t* bytes, uint32_t length, ULONG_PTR* written)
{
    *written = 0;
    if (bytes == nullptr || length == 0)
        return STATUS_INVALID_PARAMETER;
    std::unique_lock lock(mutex_);
    if (const NTSTATUS refusal = RefusalLocked(); !NT_SUCCESS(refusal))
        return refusal;
    uint32_t carried = length;
    if (const auto fault = TakeFaultLocked(UsbCall::Write()))
    {
        switch (fault->kind)
        {
            case UsbFaultKind::Status: return fault->status;
            case UsbFaultKind::Silence:
                return RunWaiting(irp, lock, [&](Waiter& waiter) { return WaitSilenceLocked(lock, waiter); });
            case UsbFaultKind::Short: carried = std::min(carried, fault->bytes); break;
            case UsbFaultKind::Replace: break; // refused for writes when injected
        }
    }
    const int64_t transfer = config_.timing.TransferTime(carried);
    lock.unlock();
    machine::Sleep100ns(transfer);
    lock.lock();
    if (const NTSTATUS refusal = RefusalLocked(); !NT_SUCCESS(refusal))
        return refusal;

    const ChipWriteResult chipWrite = chip_.Write(bytes, carried);
    // A host NACK and line noise leave the chip's output as it was, and so its timing.
    const HostFrame frame = DecodeHostFrame(std::span<const uint8_t>(bytes, carried));
    if (frame.kind != HostFrameKind::Nack && frame.kind != HostFrameKind::NotAFrame)
    {
        const int64_t now = machine::Now();
        const bool command =
            frame.kind == HostFrameKind::Data && frame.data.size() >= 2 && frame.data[0] == kHostToChipIdentifier;
        ackReadyAt_ = now + config_.timing.ackDelay;
        answerReadyAt_ = now +
                         (command ? config_.timing.ProcessingTime(frame.data[1]) : config_.timing.processingTime) +
                         chipWrite.answerDelay;
        framesSinceWrite_ = 0;
    }
    else if (chipWrite.kind == HostWriteKind::TargetResume)
    {
        // The target answer a resume collects comes without an acknowledgement ahead of it.
        ackReadyAt_ = answerReadyAt_ = machine::Now() + config_.timing.processingTime + chipWrite.answerDelay;
        framesSinceWrite_ = 0;
    }
    WakeAllLocked();
    *written = carried;
    return STATUS_SUCCESS;
}

NTSTATUS UsbReader::ReadFrame(PIRP irp, uint8_t* buffer, uint32_t size, ULONG_PTR* read)
{
    *read = 0;
    if (buffer == nullptr || size == 0)
        return STATUS_INVALID_PARAMETER;
    std::unique_lock lock(mutex_);
    if (const NTSTATUS refusal = RefusalLocked(); !NT_SUCCESS(refusal))
        return refusal;
    const auto fault = TakeFaultLocked(UsbCall::Read());
    if (fault && fault->kind == UsbFaultKind::Status)
        return fault->status;
    if (fault && fault->kind == UsbFaultKind::Silence)
        return RunWaiting(irp, lock, [&](Waiter& waiter) { return WaitSilenceLocked(lock, waiter); });
    if (fault && fault->kind == UsbFaultKind::Replace)
    {
        if (chip_.HasOutput() && NextFrameReadyAtLocked() <= machine::Now() && chip_.Read())
            ++framesSinceWrite_;
        const uint32_t delivered = static_cast<uint32_t>(std::min<size_t>(fault->data.size(), size));
        std::copy_n(fault->data.begin(), delivered, buffer);
        *read = delivered;
        return delivered < fault->data.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }

    std::optional<std::vector<uint8_t>> frame;
    const int64_t deadline = DeadlineLocked();
    const NTSTATUS status = RunWaiting(irp, lock, [&](Waiter& waiter) {
        for (;;)
        {
            if (const NTSTATUS refusal = RefusalLocked(); !NT_SUCCESS(refusal))
                return refusal;
            if (waiter.cancelled)
                return STATUS_CANCELLED;
            const int64_t now = machine::Now();
            int64_t wakeAt = deadline;
            if (chip_.HasOutput())
            {
                const int64_t readyAt = NextFrameReadyAtLocked();
                if (readyAt <= now)
                {
                    frame = chip_.Read();
                    if (frame)
                    {
                        ++framesSinceWrite_;
                        return STATUS_SUCCESS;
                    }
                    continue;
                }
                wakeAt = std::min(readyAt, deadline);
            }
            if (now >= deadline)
                return STATUS_IO_TIMEOUT;
            WaitLocked(lock, waiter, wakeAt);
        }
    });
    if (!NT_SUCCESS(status))
        return status;

    uint32_t delivered = static_cast<uint32_t>(std::min<size_t>(frame->size(), size));
    const bool shortened = fault && fault->kind == UsbFaultKind::Short;
    if (shortened)
        delivered = std::min(delivered, fault->bytes);
    const int64_t transfer = config_.timing.TransferTime(delivered);
    lock.unlock();
    machine::Sleep100ns(transfer);
    std::memcpy(buffer, frame->data(), delivered);
    *read = delivered;
    return (!shortened && delivered < frame->size()) ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

} // namespace sim

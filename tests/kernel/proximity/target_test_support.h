// What the target-mode tests on the whole stack share: the driver on the simulated USB reader with its threads
// running and the field its chip listens on, the session key their starts carry, and the wait of an application on
// the connect event that a start without waiting names after that key.
#pragma once

#include "usb_stack_fixture.h"

#include "sim/rf/card_field.h"

#include "machine/objects.h"
#include "machine/scheduler.h"

#include <wdm.h>

#include <cstdint>
#include <memory>
#include <vector>

inline const std::vector<uint8_t> kTargetSessionKey = {0x0A, 0x0B, 0x0C, 0x0D};
inline constexpr char16_t kTargetConnectEventName[] = u"\\BaseNamedObjects\\TargetConnectWait_0A0B0C0D";

// Waits up to ms of virtual time for the connect event, as the application does: STATUS_SUCCESS when it was set,
// STATUS_TIMEOUT when not, STATUS_OBJECT_NAME_NOT_FOUND when the driver holds no such event.
inline NTSTATUS WaitForConnectEvent(int64_t ms)
{
    auto* event = static_cast<PKEVENT>(machine::LookupNamedObject(kTargetConnectEventName));
    if (event == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    LARGE_INTEGER wait;
    wait.QuadPart = -ms * 10'000;
    const NTSTATUS status = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &wait);
    ObDereferenceObject(event);
    return status;
}

class TargetStackTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        context_ = PlugAndStart();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        reader_->Chip().SetRfField(field_);
    }
    void TearDown() override
    {
        reader_->Chip().SetRfField(nullptr);
        UsbStackTest::TearDown();
    }

    PDEVICE_CONTEXT context_ = nullptr;
    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
};

// The road tests' stack: the driver on a simulated USB reader with a card field, plugged and started, and the
// smart-card service in front of it, as an application meets them. The service holds the reader open, so it lets go
// before the reader is unplugged.
#pragma once

#include "reader_state_wait.h"
#include "usb_stack_fixture.h"

#include "sim/app/smartcard_app.h"
#include "sim/rf/card_field.h"

#include "machine/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RoadTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        InstallParameters();
        ASSERT_NO_FATAL_FAILURE(BeforePlug());
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStart();
        ASSERT_NE(context_, nullptr) << report_.Describe();
    }

    void TearDown() override
    {
        app::scard::StopService();
        UsbStackTest::TearDown();
    }

    // What a road sets up before the reader is plugged: the driver's settings, a SAM, its card.
    virtual void BeforePlug() {}

    // A DWORD of the driver's Parameters key.
    static void SetParameter(const char16_t* name, uint32_t value)
    {
        ASSERT_TRUE(machine::TheRegistry().SetDword(machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters",
                                                    name, value));
    }

    // A context of the service and the one reader it lists; with `state`, the reader's first state, empty before
    // any card is placed.
    static void OpenService(app::scard::Context* context, std::u16string* reader, uint32_t* state = nullptr)
    {
        ASSERT_EQ(app::scard::EstablishContext(context), app::scard::kSuccess);
        int32_t listed = 0;
        const std::vector<std::u16string> readers = app::scard::ListReaders(*context, &listed);
        ASSERT_EQ(listed, app::scard::kSuccess) << std::hex << uint32_t(listed);
        ASSERT_EQ(readers.size(), 1u);
        *reader = readers[0];
        if (state == nullptr)
            return;
        *state = WaitForReaderChange(*context, *reader, app::scard::kStateUnaware, 0);
        EXPECT_EQ(*state & 0xFFFF, app::scard::kStateEmpty);
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    PDEVICE_CONTEXT context_ = nullptr;
};

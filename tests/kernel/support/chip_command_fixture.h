// The driver on a simulated reader whose chip answers the commands under test with what each test gives it.
#pragma once

#include "bytes.h"
#include "usb_stack_fixture.h"

#include "sim/chip/reader_chip.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class ChipCommandTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        Chip().ClearRecord();
        reader_->ClearRequests();
    }

    sim::ReaderChip& Chip() { return reader_->Chip(); }

    // The chip answers code with these bytes behind the answer code.
    void Answer(uint8_t code, Bytes answer)
    {
        Chip().RegisterCommand(code, [answer](std::span<const uint8_t>) -> sim::ChipAnswer { return answer; });
    }

    // The chip answers code with the next answer of the list each time, the last one from then on.
    void AnswerInTurn(uint8_t code, std::vector<Bytes> answers)
    {
        auto next = std::make_shared<size_t>(0);
        Chip().RegisterCommand(code, [answers, next](std::span<const uint8_t>) -> sim::ChipAnswer {
            const size_t i = *next < answers.size() ? (*next)++ : answers.size() - 1;
            return answers[i];
        });
    }

    std::vector<sim::ReceivedCommand> Sent() const { return reader_->Chip().ReceivedCommands(); }

    static void SetRegistryBinary(std::u16string_view name, const Bytes& bytes)
    {
        ASSERT_TRUE(machine::TheRegistry().SetBinary(machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters",
                                                     name, bytes));
    }

    PDEVICE_CONTEXT context_ = nullptr;
};

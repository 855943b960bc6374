// The driver on a simulated reader with an RF field in front of it, its polling thread stopped so that a test's card
// commands are all the reader sees, and the card options a test sets in the registry as the driver reads them.
#pragma once

#include "usb_stack_fixture.h"

#include "core/config.h"

#include "sim/rf/card_field.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct CardOptions
{
    ULONG a = 0;
    ULONG b = CFG_DEFAULT_CARD_OPTIONS_B;
    std::optional<ULONG> noPps; // NoPPSTypeA, which overrides the option bit when present
    ULONG maxRateA = 0;         // 0: the reader's own maximum
    ULONG emulation = CFG_DEFAULT_MIFARE_EMULATION;
    std::vector<uint8_t> atrReqGb;
    std::optional<ULONG> typeBAfi; // TypeBReqAFI; absent: none
    std::vector<uint8_t> typeBAttribInf;
};

class CardFieldTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        reader_->Chip().SetRfField(field_);
        SetOptions({});
    }

    void TearDown() override
    {
        // The option flags are driver-wide: leave them as the next test expects to find them.
        if (context_ != nullptr)
            SetOptions({});
        reader_->Chip().SetRfField(nullptr);
        UsbStackTest::TearDown();
    }

    static std::u16string Parameters() { return machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters"; }

    void SetOptions(const CardOptions& options)
    {
        auto& registry = machine::TheRegistry();
        const std::u16string key = Parameters();
        // A changed option word recomputes the driver-wide flags; go through another value to force it.
        ASSERT_TRUE(registry.SetDword(key, u"107F", ~options.a));
        ASSERT_TRUE(NT_SUCCESS(CFG_ReadCardOptions(context_)));
        ASSERT_TRUE(registry.SetDword(key, u"107F", options.a));
        ASSERT_TRUE(registry.SetDword(key, u"107E", options.b));
        if (options.noPps)
            ASSERT_TRUE(registry.SetDword(key, u"NoPPSTypeA", *options.noPps));
        else
            registry.DeleteValue(key, u"NoPPSTypeA");
        ASSERT_TRUE(registry.SetDword(key, u"NoType1Tag4TypeA", 0));
        ASSERT_TRUE(registry.SetDword(key, u"MaxBaudrateTypeA", options.maxRateA));
        ASSERT_TRUE(registry.SetDword(key, u"EnableMifareEmulation", options.emulation));
        SetBinary(key, u"NfcDepAtrReqGb", options.atrReqGb);
        if (options.typeBAfi)
            ASSERT_TRUE(registry.SetDword(key, u"TypeBReqAFI", *options.typeBAfi));
        else
            registry.DeleteValue(key, u"TypeBReqAFI");
        SetBinary(key, u"TypeBAttribINF", options.typeBAttribInf);
        ASSERT_TRUE(NT_SUCCESS(CFG_ReadCardOptions(context_)));
    }

    // A fresh field with just this card.
    void PlaceOnly(std::shared_ptr<sim::rf::Card> card)
    {
        field_->RemoveAll();
        field_->Place(std::move(card));
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    PDEVICE_CONTEXT context_ = nullptr;

  private:
    static void SetBinary(const std::u16string& key, std::u16string_view name, const std::vector<uint8_t>& bytes)
    {
        auto& registry = machine::TheRegistry();
        if (bytes.empty())
            registry.DeleteValue(key, name);
        else
            ASSERT_TRUE(registry.SetBinary(key, name, bytes));
    }
};

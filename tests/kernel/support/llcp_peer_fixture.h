// The LLCP roads' stack: the driver started on a simulated USB reader with a card field, the smart-card service's
// reader (which keeps the polling thread looking for cards and peers), and a simulated peer device whose own LLCP
// stack a test sets up and places on the field.
#pragma once

#include "reader_state_wait.h"
#include "usb_stack_fixture.h"

#include "sim/app/smartcard_app.h"
#include "sim/rf/card_field.h"
#include "sim/rf/llcp_peer.h"
#include "sim/rf/nfc_dep_peer.h"
#include "sim/rf/nfc_dep_target.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class LlcpPeerTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        context_ = PlugAndStart();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        reader_->Chip().SetRfField(field_);
        ASSERT_EQ(app::scard::EstablishContext(&scard_), app::scard::kSuccess);
        int32_t listed = 0;
        const std::vector<std::u16string> readers = app::scard::ListReaders(scard_, &listed);
        ASSERT_EQ(readers.size(), 1u);
        WaitForReaderChange(scard_, readers[0], app::scard::kStateUnaware, 0);
    }

    void TearDown() override
    {
        app::scard::StopService();
        UsbStackTest::TearDown();
    }

    // peer_ on the field as an NFC-DEP target that announces its LLCP parameters in its ATR_RES.
    void PlacePeerOnField()
    {
        peer_->Attach(dep_);
        sim::rf::NfcDepConfig nfcDep;
        nfcDep.to = 12; // the peer holds its SYMM answers longer than a short waiting time
        nfcDep.peer = dep_;
        nfcDep.generalBytes = peer_->GeneralBytes();
        field_->Place(std::make_shared<sim::rf::NfcDepTarget>(sim::rf::Bytes{0x08, 0x31, 0x32, 0x33}, nfcDep));
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    std::shared_ptr<sim::rf::NfcDepPeer> dep_ = std::make_shared<sim::rf::NfcDepPeer>();
    std::shared_ptr<sim::rf::LlcpPeer> peer_;
    PDEVICE_CONTEXT context_ = nullptr;
    app::scard::Context scard_ = 0;
};

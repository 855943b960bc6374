// A smart-card reader driver for the service's tests, answering the IOCTL_SMARTCARD_* requests by hand: one
// function driver on the PDO, the smart-card reader interface registered on the PDO and enabled at start. Each
// device holds at most one card; a test inserts and removes it, which completes the pending tracking request.
// Kernel-mode and user-mode test files both include this header; it names no kernel structure.
#pragma once

#include "machine/pnp.h"
#include "machine/pool.h"

#include <cstdint>
#include <string>
#include <vector>

namespace screader
{

constexpr uint32_t kTag = machine::pool::TagFromString("TScR");
constexpr const char* kVendorName = "Testworks";
constexpr const char* kIfdType = "Desk Reader";

machine::pnp::DeviceConfig DeviceConfigFor(std::u16string instancePath);

// Forgets the devices of an earlier test (call at the start of each test).
void Reset();

// The device of the n-th AddDevice of this test.
void InsertCard(size_t device, const std::vector<uint8_t>& atr);
void RemoveCard(size_t device);
// The next TRANSMIT completes with this status (0: answered normally).
void FailNextTransmit(size_t device, int32_t status);

// What the device was asked, one line each: "POWER 1", "SET_PROTOCOL 3", "TRANSMIT 2 00 A4 04 00" (the header's
// protocol, then the APDU), "EJECT", "ESCAPE 3", "SET_ATTRIBUTE 458754 01" (the tag, then the value); tracking
// requests and attribute reads are not logged. Cleared.
std::vector<std::string> TakeLog(size_t device);
// The process of the last request the device was sent.
uint32_t LastRequestProcess(size_t device);
// Handles open on the device now.
int OpenCount(size_t device);

} // namespace screader

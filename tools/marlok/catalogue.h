// The built-in catalogue of what a scenario can put into the world: the simulated readers it plugs in and the
// simulated cards it places on the field, with the options each takes. Every row carries the builder that makes it.
#pragma once

#include "sim/ble/ble_reader.h"
#include "sim/rf/card_field.h"
#include "sim/usb/usb_reader.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sim::rf
{
class LlcpPeer;
class SnepPeer;
}

namespace marlok
{

using Bytes = std::vector<uint8_t>;
using Options = std::vector<std::pair<std::string, std::string>>;

struct OptionHelp
{
    std::string name;
    std::string help;
};

struct CatalogueEntry
{
    std::string kind;
    std::string description;
    std::vector<OptionHelp> options;
};

// The cards.
const std::vector<CatalogueEntry>& Catalogue();
// The readers.
const std::vector<CatalogueEntry>& ReaderCatalogue();
// Both catalogues as `marlok cards` prints them.
std::string DescribeCatalogue();

// A card of `kind` with its options applied; null with *error saying why when the kind or an option is wrong.
// Options a placement takes beside the card's own (`at`) are the caller's to remove first.
std::shared_ptr<sim::rf::Card> MakeCard(std::string_view kind, const Options& options, std::string* error);

// What the driver keeps as the card's identity: the UID of a Type A card or Type 1 tag, the IDm of a Qantor card,
// the PUPI of a Type B card, the CSN of a Picopass card.
Bytes CardIdentity(const sim::rf::Card& card);

// The NDEF message an NFC Forum tag of the catalogue holds now, or the last one an SNEP peer was sent (empty
// before the first); nullopt for a card that is neither.
std::optional<Bytes> TagNdefMessage(const std::shared_ptr<sim::rf::Card>& card);
// The SNEP client and server of a placed SNEP peer; null for any other card.
std::shared_ptr<sim::rf::SnepPeer> SnepPeerOf(const std::shared_ptr<sim::rf::Card>& card);
// An SNEP client and server on the LLCP stack, its server with this MIU and receive window and these next answers in
// place of what SNEP says (00: no answer at all).
std::shared_ptr<sim::rf::SnepPeer> MakeSnepPeer(const std::shared_ptr<sim::rf::LlcpPeer>& llcp, uint16_t serverMiu,
                                                uint8_t serverRw, const Bytes& answers);

// The configuration of a reader to plug in: the simulator builds the reader itself from it once the machine runs.
using ReaderConfig = std::variant<sim::UsbReaderConfig, sim::BleReaderConfig>;

// A reader of `kind` ("usb" or "ble") with its options applied; nullopt with *error saying why.
std::optional<ReaderConfig> MakeReaderConfig(std::string_view kind, const Options& options, std::string* error);

} // namespace marlok

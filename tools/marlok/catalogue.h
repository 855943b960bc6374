// The built-in catalogue of simulated cards a scenario can place on the field, with the options each takes.
#pragma once

#include "sim/rf/card_field.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlok
{

using Bytes = std::vector<uint8_t>;
using Options = std::vector<std::pair<std::string, std::string>>;

struct CardOptionHelp
{
    std::string name;
    std::string help;
};

struct CatalogueEntry
{
    std::string kind;
    std::string description;
    std::vector<CardOptionHelp> options;
};

const std::vector<CatalogueEntry>& Catalogue();
// The catalogue as `marlok cards` prints it.
std::string DescribeCatalogue();

// A card of `kind` with its options applied; null with *error saying why when the kind or an option is wrong.
// Options a placement takes beside the card's own (`at`) are the caller's to remove first.
std::shared_ptr<sim::rf::Card> MakeCard(std::string_view kind, const Options& options, std::string* error);

// What the driver keeps as the card's identity: the UID of a Type A card, the IDm of a Qantor card.
Bytes CardIdentity(const sim::rf::Card& card);

} // namespace marlok

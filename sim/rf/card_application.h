// The application behind a simulated ISO-DEP card: ISO/IEC 7816-4 commands on a small file system.
//
// Usage:
//   using namespace sim::rf;
//   auto app = std::make_shared<CardApplication>();         // an MF (3F00) and nothing else
//   const Bytes aid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
//   app->AddDirectory(aid, 0x1000);                         // a DF under the MF, by name and by identifier
//   app->AddFile(0x1001, Bytes(1024, 0x5A), 0x1000, 0x01);  // a 1 KB transparent EF in it (short identifier 1)
//   app->AddFile(0x2F00, Bytes{0x61, 0x00});                // an EF straight under the MF
//   Bytes answer = app->Process(apdu);                      // data and status word, or just a status word
//   app->File(0x1001, 0x1000);                              // what UPDATE BINARY left there
//
// Commands (short or extended lengths; a wrong length gives 6700, an unknown CLA 6E00, an unknown INS 6D00):
// - SELECT (00 A4): P1 00 by file identifier (the MF 3F00, a DF or an EF among the current DF, its children and its
//   parent; empty data selects the MF), P1 01 / 02 a DF / an EF in the current DF, P1 03 the parent DF (none for
//   the MF), P1 04 by DF name (a name or a leading part of one); P2 00 answers the FCI
//   (6F: 84 name for a DF; 62: 80 size, 82 01, 83 identifier for an EF), P2 0C answers 9000 only; 6A82 when missing.
// - READ BINARY (00 B0): P1 bit 8 clear: offset P1-P2 in the current EF; set: the EF of short identifier P1 bits
//   5-1 in the current DF (it becomes the current EF), offset P2. Le bytes (00 = 256, or 65536 extended); fewer
//   when the file ends first, with 6282; an offset past the end gives 6B00; no current EF 6986.
// - UPDATE BINARY (00 D6): the same addressing; data written at the offset; past the file's end 6A84 (files do
//   not grow).
// - kInsAnswerOfLength (CLA 80): an answer of P1-P2 bytes of Pattern(), then 9000, whatever Le says.
// - kInsEcho (CLA 80): the command's data back, then 9000.
#pragma once

#include "sim/rf/card_field.h"
#include "machine/scheduler.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sim::rf
{

inline constexpr uint8_t kClaProprietary = 0x80;
inline constexpr uint8_t kInsAnswerOfLength = 0x5A;
inline constexpr uint8_t kInsEcho = 0x5E;
inline constexpr uint16_t kMasterFile = 0x3F00;

inline constexpr uint16_t kSwOk = 0x9000;
inline constexpr uint16_t kSwEndOfFile = 0x6282;
inline constexpr uint16_t kSwWrongLength = 0x6700;
inline constexpr uint16_t kSwNoCurrentEf = 0x6986;
inline constexpr uint16_t kSwWrongData = 0x6A80;
inline constexpr uint16_t kSwNotFound = 0x6A82;
inline constexpr uint16_t kSwNoSpace = 0x6A84;
inline constexpr uint16_t kSwWrongP1P2 = 0x6A86;
inline constexpr uint16_t kSwWrongOffset = 0x6B00;
inline constexpr uint16_t kSwUnknownIns = 0x6D00;
inline constexpr uint16_t kSwUnknownCla = 0x6E00;

// Byte i of an answer of kInsAnswerOfLength.
Bytes Pattern(size_t length);
// A command APDU with short lengths when they fit, extended ones otherwise. `le` 0: none expected.
Bytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, std::span<const uint8_t> data = {}, size_t le = 0);
// The status word at the end of an answer (0 when shorter than two bytes).
uint16_t StatusWord(std::span<const uint8_t> answer);

class CardApplication
{
  public:
    CardApplication();

    // A DF under the MF (or under `parent`), found by `name` (may be empty) and by `fid`.
    void AddDirectory(Bytes name, uint16_t fid, uint16_t parent = kMasterFile);
    // A transparent EF in the DF `parent`; `sfi` 1 to 30 (0: none).
    void AddFile(uint16_t fid, Bytes data, uint16_t parent = kMasterFile, uint8_t sfi = 0);
    // The EF's contents (std::out_of_range when there is none).
    Bytes File(uint16_t fid, uint16_t parent = kMasterFile) const;
    // Takes over APDUs; nullopt from it: the file system answers. Called under the application's lock.
    void SetHandler(std::function<std::optional<Bytes>(std::span<const uint8_t> apdu)> handler);

    // One command APDU; the answer is its data and the status word.
    Bytes Process(std::span<const uint8_t> apdu);
    // Back to the MF with no current EF (the card was deselected or powered off).
    void Reset();
    // Every APDU processed, for tests.
    std::vector<Bytes> Commands() const;

  private:
    struct Node
    {
        uint16_t fid = 0;
        uint16_t parent = 0;
        bool directory = false;
        Bytes name;
        Bytes data;
        uint8_t sfi = 0;
    };
    // Nodes are keyed by parent and identifier: an EF identifier may recur in different DFs, a DF identifier is
    // unique on the card.
    using Key = std::pair<uint16_t, uint16_t>;

    Bytes Select(uint8_t p1, uint8_t p2, std::span<const uint8_t> data);
    Bytes Binary(bool update, uint8_t p1, uint8_t p2, std::span<const uint8_t> data, size_t le);
    const Node* Find(uint16_t parent, uint16_t fid) const;
    const Node* FindDirectory(uint16_t fid) const;

    mutable machine::HostMutex mutex_;
    std::map<Key, Node> nodes_;
    Key currentDf_ = {kMasterFile, kMasterFile};
    std::optional<Key> currentEf_;
    std::function<std::optional<Bytes>(std::span<const uint8_t> apdu)> handler_;
    std::vector<Bytes> commands_;
};

} // namespace sim::rf

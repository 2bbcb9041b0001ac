// Tables that find the tool's records by their text in one probe: a key's
// 64-bit hash picks a slot, and the caller's records keep the texts, so a
// table holds only positions.  Texts are hashed once, as they are or folded
// as the library compares names, and compared in full only when the hashes
// agree; a table keeps the first position added under a key, as a map's
// emplace does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "exchange/digest.h"

namespace abmtool {

constexpr uint64_t kHashStart = kFnvOffsetBasis;

// 64-bit FNV-1a of `text` chained on `hash`; the length goes in too, so
// that ("ab", "c") and ("a", "bc") differ as keys of several texts.
uint64_t HashText(std::string_view text, uint64_t hash = kHashStart);
// The same of `text` folded as the library's comparison without regard to
// case folds it (TextFoldByte).
uint64_t HashFolded(std::string_view text, uint64_t hash = kHashStart);
uint64_t HashNumber(uint64_t number, uint64_t hash = kHashStart);
// Whether two texts are one once folded that way.
bool SameFolded(std::string_view a, std::string_view b);

struct TextIndex {
  std::vector<uint64_t> hashes;     // by slot
  std::vector<uint32_t> positions;  // by slot: position + 1, 0 for an empty slot
  size_t count = 0;
};

// Makes room for `count` positions without growing on the way.
void ReserveIndex(TextIndex *index, size_t count);
// Adds `position` under `hash` (the caller has found none equal to it).
void AddToIndex(TextIndex *index, uint64_t hash, size_t position);

// The first position added under `hash` for which same(position) holds,
// or -1.
template <typename Same>
long FindInIndex(const TextIndex &index, uint64_t hash, const Same &same) {
  if (index.count == 0) return -1;
  size_t mask = index.positions.size() - 1;
  for (size_t slot = static_cast<size_t>(hash) & mask; index.positions[slot] != 0;
       slot = (slot + 1) & mask) {
    if (index.hashes[slot] == hash && same(index.positions[slot] - 1)) {
      return static_cast<long>(index.positions[slot] - 1);
    }
  }
  return -1;
}

}  // namespace abmtool

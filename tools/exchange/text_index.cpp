#include "exchange/text_index.h"

#include "api/internal.h"
#include "exchange/digest.h"

namespace abmtool {

namespace {

// TextFoldByte for every byte, asked once.
struct FoldTable {
  unsigned char bytes[256];
  FoldTable() {
    for (unsigned c = 0; c < 256; ++c) bytes[c] = TextFoldByte(static_cast<unsigned char>(c));
  }
};

const unsigned char *Folds() {
  static const FoldTable table;
  return table.bytes;
}

void Place(TextIndex *index, uint64_t hash, uint32_t stored) {
  size_t mask = index->positions.size() - 1;
  size_t slot = static_cast<size_t>(hash) & mask;
  while (index->positions[slot] != 0) slot = (slot + 1) & mask;
  index->hashes[slot] = hash;
  index->positions[slot] = stored;
}

// Twice the slots, each position placed again by its hash.
void Grow(TextIndex *index, size_t slots) {
  std::vector<uint64_t> hashes(slots);
  std::vector<uint32_t> positions(slots);
  hashes.swap(index->hashes);
  positions.swap(index->positions);
  for (size_t k = 0; k < positions.size(); ++k) {
    if (positions[k] != 0) Place(index, hashes[k], positions[k]);
  }
}

}  // namespace

uint64_t HashText(std::string_view text, uint64_t hash) {
  for (char c : text) hash = Fnv64Byte(static_cast<unsigned char>(c), hash);
  return HashNumber(text.size(), hash);
}

uint64_t HashFolded(std::string_view text, uint64_t hash) {
  const unsigned char *folds = Folds();
  for (char c : text) hash = Fnv64Byte(folds[static_cast<unsigned char>(c)], hash);
  return HashNumber(text.size(), hash);
}

uint64_t HashNumber(uint64_t number, uint64_t hash) {
  // The low bits pick the slot, so the last step mixes the high bits down.
  hash = (hash ^ number) * kFnvPrime;
  return hash ^ (hash >> 29);
}

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const unsigned char *folds = Folds();
  for (size_t k = 0; k < a.size(); ++k) {
    if (folds[static_cast<unsigned char>(a[k])] != folds[static_cast<unsigned char>(b[k])]) {
      return false;
    }
  }
  return true;
}

void ReserveIndex(TextIndex *index, size_t count) {
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  if (slots > index->positions.size()) Grow(index, slots);
}

void AddToIndex(TextIndex *index, uint64_t hash, size_t position) {
  if (2 * (index->count + 1) > index->positions.size()) {
    Grow(index, index->positions.empty() ? 16 : 2 * index->positions.size());
  }
  Place(index, hash, static_cast<uint32_t>(position + 1));
  ++index->count;
}

}  // namespace abmtool

// Seeded books for the benchmarks: persons with typical names, optionally 60
// groups of 1-255 members (some nested), as entries in sorted order with IDs
// 1..N and as the file image abm writes for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct BookEntry {
  bool group = false;
  std::string name;     // stored name ("%" joins words)
  std::string display;  // shown name
  uint16_t sortOffset = 0;
  std::string address;
  std::string comment;
  std::vector<uint16_t> members;  // 1-based positions in the sorted book
};

struct Book {
  std::vector<BookEntry> entries;  // sorted; entry i has ID i + 1
  size_t largestGroup = 0;         // index of the group with most members
};

Book MakeBook(size_t size, bool withGroups, uint32_t seed = 1);
// Person `serial` of a stream of new names, for additions.
BookEntry NewPerson(uint32_t serial);
// The file image of the book, entries in list order or reversed.
std::vector<uint8_t> Image(const Book &book, bool reversed = false);

// Scratch directories under $ABM_BENCH_DIR (default /var/tmp), on a real
// file system so that flushes cost what they cost.
std::string MakeScratchDir();
void RemoveTree(const std::string &path);
void WritePlain(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace bench

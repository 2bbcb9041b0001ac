// Shared helpers of the reliability suites: a look inside the process-wide
// state (book records, registries, memory service), a decoder for book files
// and comparisons of what the library hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "abm.h"
#include "support/api_helpers.h"
#include "support/book_writer.h"
#include "support/temp_dir.h"

struct ABMBook;

namespace abmtest {

// One entry of a loaded list, copied field by field.  A null string is
// nullopt so that "copy failed" and "empty" stay apart.
struct EntrySnapshot {
  uint32_t flags = 0;
  uint16_t ordinal = 0;
  uint16_t sortOffset = 0;
  std::string displayName;
  std::string storedName;
  std::optional<std::string> comment;
  std::optional<std::string> address;  // persons
  std::vector<uint16_t> members;       // groups: word 0 first
  bool operator==(const EntrySnapshot &) const = default;
};

// A book record as the library holds it between calls.
struct BookSnapshot {
  bool registered = false;
  int32_t openCount = 0;
  int16_t loadReferences = 0;
  int32_t dirty = 0;
  uint16_t nextId = 0;
  uint16_t entryCount = 0;
  std::vector<EntrySnapshot> entries;
  bool operator==(const BookSnapshot &) const = default;
};

// The book record of `directory` (as given to ABMInitialize), or null.
ABMBook *FindBook(const std::string &directory);
BookSnapshot SnapshotBook(const std::string &directory);
std::string Describe(const BookSnapshot &book);

size_t BookRecordCount();
size_t ViewRecordCount();

// A decoded book file; nullopt when it is not a complete, valid image.
// Trailing bytes are reported through *trailing.
std::optional<std::vector<FixtureEntry>> ParseBook(const Bytes &file, size_t *trailing = nullptr);
bool SameEntry(const FixtureEntry &a, const FixtureEntry &b);

// Every field of `got` is null or equal to the field of `want`.
bool FieldsNullOrEqual(const ItemValue &got, const ItemValue &want);
// `got` is `want` with some items left out and some fields null.
bool IsDegradedSubsequence(const std::vector<ItemValue> &got, const std::vector<ItemValue> &want);

// Display names and addresses of every entry, through a fresh instance and
// view; nullopt when the book cannot be loaded.
std::optional<std::vector<std::pair<std::string, std::string>>> ListBook(const std::string &dir);

// The file names in `directory`, sorted.
std::vector<std::string> DirectoryListing(const std::string &directory);
// Makes one clean save (an addition through a fresh instance) and then lists
// the directory: a leftover of a killed save is gone by then, and only the
// book and the writer lock's file stay.  Empty when the save failed.
std::vector<std::string> ListingAfterOneSave(const std::string &directory);

// True for what the writer lock leaves in its lock file: nothing, or the
// ticket counter (4 bytes at offset 8) with zeros before it.
// A lock file holds nothing but the waiters' ticket counter (offset 8) and
// the save counter (offset 4096), each 4 bytes little-endian.
bool HoldsOnlyItsCounters(const Bytes &lockFile);
uint32_t SavesCounted(const Bytes &lockFile);

}  // namespace abmtest

// The check, in the tests' build alone, that a book's list and the image it
// keeps tell of one book.  It allocates nothing and counts nothing that
// the tests count (no memory-service block, no decode), so a test that
// fails the k-th allocation or counts decodes sees the calls as they are.
#include <cstdio>
#include <cstring>

#include "store/book.h"
#include "store/bookfile.h"
#include "store/entries.h"
#include "store/format.h"
#include "store/image.h"

namespace {

long g_disagreements;
char g_first[kPathCapacity + 128];
bool g_checks = true;

// What the last check found in agreement: a call that leaves the list's
// shape and the image as they were (reading a view) is not checked again.
struct Checked {
  const ABMBook *book;
  uint32_t generation;
  uint64_t serial;
  uint16_t count;
};
Checked g_lastAgreed;

// The first list position of each in-memory ID, for the member words of an
// exact image; the file's bytes in one run, and the entries found in them,
// for an image that is not exact.
uint16_t g_positions[kIdSpace];
uint8_t g_flat[bookformat::kMaxFileSize];
struct FileEntry {
  const uint8_t *at;  // the ID word
  size_t length;
  bool taken;  // matched by an entry of the list
};
FileEntry g_fileEntries[bookformat::kCountMask + 1];

bool Disagree(const ABMBook *book, const char *what, unsigned position) {
  // Told at once as well, so that no test can miss it.
  fprintf(stderr, "abm: the list disagrees with its image: %s: %s (entry %u)\n", book->directory,
          what, position);
  if (g_disagreements++ == 0) {
    snprintf(g_first, sizeof g_first, "%s: %s (entry %u)", book->directory, what, position);
  }
  return false;
}

size_t TextLength(const char *text) { return text == nullptr ? 0 : strlen(text); }

// A counted string at `at` equal to `text`; moves `at` past it.
bool SameCounted(const uint8_t **at, const uint8_t *end, const char *text) {
  size_t length = TextLength(text);
  if (*at >= end || **at != length || static_cast<size_t>(end - *at) < 1 + length) return false;
  bool same = length == 0 || memcmp(*at + 1, text, length) == 0;
  *at += 1 + length;
  return same;
}

// The entry's own fields as a decode of its bytes gives them.
bool WellFormed(const ABMEntry *entry) {
  if (entry->storedName == nullptr || entry->displayName == nullptr || entry->comment == nullptr ||
      entry->payload == nullptr) {
    return false;
  }
  size_t length = strlen(entry->storedName);
  if (strlen(entry->displayName) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = entry->storedName[i];
    if (entry->displayName[i] != (c == '%' ? ' ' : c)) return false;
  }
  return entry->sortOffset == SortKeyOffset(entry->storedName) &&
         entry->sortKey == PlatSortKey(EntrySortWord(entry));
}

// The list itself: well-formed entries in sorted order, as many as the
// count says, no staged marks between calls, IDs under the ceiling, and
// an order array, where it holds, that is the list.
bool CheckList(const ABMBook *book) {
  unsigned position = 0;
  unsigned groups = 0;
  const ABMEntry *previous = nullptr;
  bool orderHolds = book->order != nullptr && book->orderGeneration == book->listGeneration;
  for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    ++position;
    if (position > bookformat::kMaxEntries) return Disagree(book, "too many entries", position);
    if (!WellFormed(entry)) return Disagree(book, "names or texts not as read", position);
    if ((entry->flags & ~(kEntryIdMask | kEntryGroupFlag)) != 0) {
      return Disagree(book, "a staged change's mark outlived its call", position);
    }
    if (EntryId(entry) > book->idCeiling) return Disagree(book, "an ID over the ceiling", position);
    if (EntryIsGroup(entry)) {
      ++groups;
      const uint16_t *members = EntryMembers(entry);
      for (unsigned j = 1; j <= members[0]; ++j) {
        if (members[j] < kIdSpace && members[j] > book->idCeiling) {
          return Disagree(book, "a member ID over the ceiling", position);
        }
      }
    }
    if (previous != nullptr && CompareSortWords(previous, entry) > 0) {
      return Disagree(book, "out of order", position);
    }
    if (orderHolds && (position > book->orderCount || book->order[position - 1] != entry)) {
      return Disagree(book, "the order array is not the list", position);
    }
    previous = entry;
  }
  if (position != book->entryCount) return Disagree(book, "the entry count is not the list's", 0);
  if (book->groupsKnown != 0 && book->groupsGeneration == book->listGeneration &&
      static_cast<unsigned>(book->groupCount) != groups) {
    return Disagree(book, "the group count is not the list's", 0);
  }
  if (orderHolds && position != book->orderCount) {
    return Disagree(book, "the order array's count is not the list's", 0);
  }
  return true;
}

// An exact image is the full encoding of the list: entries numbered by
// position, members by the position of the first entry of their ID (those
// naming none dropped), nothing after the last entry; and the table of
// entry lengths that carries its serial tells its entries' lengths.
bool CheckExactImage(const ABMBook *book, const uint8_t *bytes, size_t size) {
  memset(g_positions, 0, sizeof g_positions);
  uint16_t count = 0;
  for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    ++count;
    if (g_positions[EntryId(entry)] == 0) g_positions[EntryId(entry)] = count;
  }
  const ImageLengths *lengths = nullptr;
  for (const ImageLengths &table : book->lengths) {
    if (table.words != nullptr && table.serial != 0 && table.serial == book->image.serial) {
      lengths = &table;
    }
  }
  const uint8_t *end = bytes + size;
  if (size < bookformat::kHeaderSize || bytes[0] != bookformat::kFormatMark ||
      (bytes[1] | (bytes[2] << 8)) != count) {
    return Disagree(book, "the image's header is not the list's", 0);
  }
  const uint8_t *at = bytes + bookformat::kHeaderSize;
  unsigned position = 0;
  for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    ++position;
    const uint8_t *start = at;
    bool group = EntryIsGroup(entry);
    uint16_t word = static_cast<uint16_t>(position | (group ? bookformat::kGroupBit : 0u));
    if (end - at < 2 || (at[0] | (at[1] << 8)) != word) {
      return Disagree(book, "an ID word not its position", position);
    }
    at += 2;
    if (!SameCounted(&at, end, entry->storedName)) return Disagree(book, "a name", position);
    if (group) {
      const uint16_t *members = EntryMembers(entry);
      if (at >= end) return Disagree(book, "the image ends in a group", position);
      unsigned stored = *at++;
      unsigned kept = 0;
      for (unsigned j = 1; j <= members[0]; ++j) {
        uint16_t now = members[j] < kIdSpace ? g_positions[members[j]] : 0;
        if (now == 0) continue;
        if (kept == stored || end - at < 2 || (at[0] | (at[1] << 8)) != now) {
          return Disagree(book, "a member", position);
        }
        at += 2;
        ++kept;
      }
      if (kept != stored) return Disagree(book, "a member too many", position);
    } else if (!SameCounted(&at, end, EntryAddress(entry))) {
      return Disagree(book, "an address", position);
    }
    if (!SameCounted(&at, end, entry->comment)) return Disagree(book, "a comment", position);
    if (lengths != nullptr && lengths->words[position] !=
                                  (static_cast<size_t>(at - start) | (group ? kGroupLength : 0u))) {
      return Disagree(book, "the lengths table", position);
    }
  }
  if (at != end) return Disagree(book, "bytes after the last entry", position);
  return true;
}

// The entries of a file as a load reads them; false when it does not
// decode.
bool ParseFile(const uint8_t *bytes, size_t size, uint16_t *count) {
  if (size < bookformat::kHeaderSize || bytes[0] != bookformat::kFormatMark) return false;
  *count = static_cast<uint16_t>((bytes[1] | (bytes[2] << 8)) & bookformat::kCountMask);
  const uint8_t *end = bytes + size;
  const uint8_t *at = bytes + bookformat::kHeaderSize;
  for (unsigned i = 0; i < *count; ++i) {
    const uint8_t *start = at;
    if (end - at < 3) return false;
    bool group = (at[1] & (bookformat::kGroupBit >> 8)) != 0;
    at += 3 + at[2];
    if (at >= end) return false;
    at += group ? 1 + 2 * size_t{*at} : 1 + size_t{*at};
    if (at >= end) return false;
    at += 1 + size_t{*at};
    if (at > end) return false;
    g_fileEntries[i] = {start, static_cast<size_t>(at - start), false};
  }
  return true;
}

// A counted string at `at` as a load reads it into `text`: a zero byte in
// it ends the string there.  Moves `at` past it.
bool SameAsReadText(const uint8_t **at, const uint8_t *end, const char *text) {
  if (*at >= end || static_cast<size_t>(end - *at) < 1u + **at) return false;
  size_t stored = **at;
  const uint8_t *bytes = *at + 1;
  const void *zero = memchr(bytes, 0, stored);
  size_t length =
      zero == nullptr ? stored : static_cast<size_t>(static_cast<const uint8_t *>(zero) - bytes);
  *at += 1 + stored;
  return TextLength(text) == length && (length == 0 || memcmp(bytes, text, length) == 0);
}

// An entry as a load makes it from the file entry at `at`.
bool SameAsRead(const ABMEntry *entry, const uint8_t *at, size_t length) {
  const uint8_t *end = at + length;
  uint16_t word = static_cast<uint16_t>(at[0] | (at[1] << 8));
  bool group = (word & bookformat::kGroupBit) != 0;
  if (EntryIsGroup(entry) != group || EntryId(entry) != (word & bookformat::kIdMask)) return false;
  at += 2;
  if (!SameAsReadText(&at, end, entry->storedName)) return false;
  if (group) {
    const uint16_t *members = EntryMembers(entry);
    if (*at != members[0]) return false;
    ++at;
    for (unsigned j = 1; j <= members[0]; ++j, at += 2) {
      if ((at[0] | (at[1] << 8)) != members[j]) return false;
    }
  } else if (!SameAsReadText(&at, end, EntryAddress(entry))) {
    return false;
  }
  return SameAsReadText(&at, end, entry->comment) && at == end;
}

// An image that is not exact (another program's file) is what the list
// was decoded from: each entry of the list is one of its entries, as
// read, and every one of them is in the list.
bool CheckReadImage(const ABMBook *book, const uint8_t *bytes, size_t size) {
  uint16_t count = 0;
  if (!ParseFile(bytes, size, &count))
    return Disagree(book, "a kept image that does not decode", 0);
  if (count != book->entryCount) return Disagree(book, "the image holds other entries", 0);
  unsigned position = 0;
  for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    ++position;
    unsigned i = 0;
    while (i < count && (g_fileEntries[i].taken ||
                         !SameAsRead(entry, g_fileEntries[i].at, g_fileEntries[i].length))) {
      ++i;
    }
    if (i == count) return Disagree(book, "an entry the image does not hold", position);
    g_fileEntries[i].taken = true;
  }
  return true;
}

void CheckBook(ABMBook *book) {
  if (!CheckList(book)) return;
  switch (book->image.state) {
    case kImageNone:
    case kImageMissing:
      if (book->head != nullptr) Disagree(book, "entries without a file", 0);
      return;
    case kImagePresent:
      break;
  }
  if (book->image.size > sizeof g_flat) {
    Disagree(book, "an image larger than any file", 0);
    return;
  }
  ImageReader reader;
  StartReading(&book->image, &reader);
  if (!TakeImageBytes(&reader, g_flat, book->image.size) || ContiguousBytes(&reader) != 0) {
    Disagree(book, "an image whose size is not its chunks'", 0);
    return;
  }
  if (book->imageExact != 0) {
    CheckExactImage(book, g_flat, book->image.size);
  } else {
    CheckReadImage(book, g_flat, book->image.size);
  }
}

}  // namespace

void CheckBookAgreement(ABMBook *book) {
  // Between calls no change is open; staged changes of a set own the list
  // until the set ends.
  if (!g_checks || book == nullptr || book->staged != nullptr || book->changing != 0) return;
  if (book->dirty != 0) {
    Disagree(book, "dirty between calls", 0);
    return;
  }
  Checked now = {book, book->listGeneration, book->image.serial, book->entryCount};
  if (now.book == g_lastAgreed.book && now.generation == g_lastAgreed.generation &&
      now.serial == g_lastAgreed.serial && now.count == g_lastAgreed.count) {
    return;
  }
  long before = g_disagreements;
  CheckBook(book);
  if (g_disagreements == before) g_lastAgreed = now;
}

long BookDisagreements() { return g_disagreements; }

const char *FirstBookDisagreement() { return g_disagreements == 0 ? "" : g_first; }

void ForgetBookDisagreements() {
  g_disagreements = 0;
  g_first[0] = 0;
}

void SetBookAgreementChecks(bool on) { g_checks = on; }

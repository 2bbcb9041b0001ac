// The in-memory entry list of a loaded book: one singly linked list sorted,
// without regard to case, by each entry's sort word (the last word of its
// name, where "%" joins two words and shows as a blank).
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct ABMInstance;
struct ABMBook;

constexpr uint32_t kEntryIdMask = 0x3FFF;
constexpr uint32_t kEntryGroupFlag = 0x4000;
constexpr uint16_t kIdSpace = 0x4000;  // in-memory IDs are 14 bits
// Marks of staged changes (store/staging.h), never set between calls: every
// save that commits them writes the flags afresh.
constexpr uint32_t kEntryStagedNew = 1u << 16;      // made by the open changes
constexpr uint32_t kEntryStagedMembers = 1u << 17;  // member array made by them
constexpr uint32_t kEntryStagedGone = 1u << 18;     // deleted by them, kept for undo

struct ABMEntry {
  ABMEntry *next;
  uint32_t flags;  // bits 0-13 the ID, bit 14 the group flag
  uint16_t ordinal;
  uint16_t sortOffset;
  uint32_t sortKey;   // PlatSortKey of the sort word
  char *displayName;  // the stored name itself when it holds no "%"
  char *storedName;
  char *comment;  // empty when the entry has none; never null
  void *payload;  // a person's address, or a group's member array
};

inline uint16_t EntryId(const ABMEntry *entry) {
  return static_cast<uint16_t>(entry->flags & kEntryIdMask);
}
inline bool EntryIsGroup(const ABMEntry *entry) { return (entry->flags & kEntryGroupFlag) != 0; }
inline const char *EntrySortWord(const ABMEntry *entry) {
  return entry->displayName + entry->sortOffset;
}
// The order of two entries' sort words (<0, 0, >0).
inline int CompareSortWords(const ABMEntry *a, const ABMEntry *b) {
  return PlatCompareSortKeys(a->sortKey, EntrySortWord(a), b->sortKey, EntrySortWord(b));
}
// Sets the sort word's offset and key from the entry's names.
void SetSortWord(ABMEntry *entry);
// Member arrays: word 0 is the count N, words 1..N the member IDs.
inline uint16_t *EntryMembers(const ABMEntry *entry) {
  return static_cast<uint16_t *>(entry->payload);
}
inline const char *EntryAddress(const ABMEntry *entry) {
  return static_cast<const char *>(entry->payload);
}

// The lengths of an entry's texts as a file holds them (a group's address
// is none); false when one is longer than a file can hold.
struct EntryTextLengths {
  size_t name;
  size_t address;
  size_t comment;
};
bool MeasureEntryTexts(const ABMEntry *entry, EntryTextLengths *lengths);

uint16_t SortKeyOffset(const char *name);
char *MakeDisplayName(const char *name);
// The display name an entry keeps for its stored name: the stored name
// itself when it holds no "%", which most names do not, else a copy made by
// MakeDisplayName (null when it cannot be allocated).  FreeNames releases
// such a pair.
char *DisplayNameOf(char *storedName);
void FreeNames(char *storedName, char *displayName);
ABMEntry *FindEntryById(ABMInstance *instance, uint16_t id);
ABMEntry *FindGroupByName(ABMInstance *instance, const char *name);
ABMEntry *NthVisibleEntry(ABMInstance *instance, int32_t n, int32_t includeGroups);
int32_t ListPositionOfPerson(ABMInstance *instance, int32_t n);
// Person entry from the instance's buffers, linked ahead of the first entry
// whose sort word is not smaller, at the 0-based place it gives through
// `position` (when not null): found by a binary search in the book's order
// array, or by a walk from the head when no array can be had.  Null when
// any of its copies cannot be allocated (nothing changed, nothing left
// allocated).
ABMEntry *InsertEntry(ABMInstance *instance, uint16_t id, uint32_t *position = nullptr);
void DeleteEntryAt(ABMInstance *instance, int32_t position);
void FreeEntry(ABMEntry *entry);

// Unlinks the entry at `position` without releasing it, so a failed save can
// put it back with RelinkEntry; null when no entry stands there.
ABMEntry *UnlinkEntryAt(ABMBook *book, int32_t position, ABMEntry **previous);
void RelinkEntry(ABMBook *book, ABMEntry *entry, ABMEntry *previous);
// Links `entry` (not in the list) ahead of the first entry whose sort word
// is not smaller, as MergeEntries places an addition, giving its 0-based
// place; by a binary search in the book's order array (ABMBook::order).
// False, with nothing changed, when no array can be had: the caller walks.
bool PlaceEntry(ABMBook *book, ABMEntry *entry, uint32_t *position);
// Gives back an order array taken during a change that failed.
void ForgetOrderOfChange(ABMBook *book);
void FreeOrder(ABMBook *book);
// Unlinks `entry` itself, giving the entry before it and, when `position`
// is not null, the 0-based place it had; false when it is not in the list.
bool UnlinkEntry(ABMBook *book, ABMEntry *entry, ABMEntry **previous, uint32_t *position = nullptr);
// A new entry with every field allocated (an address for a person; for a
// group, when `address` is null, an empty member array), not linked; null
// when any allocation fails, with nothing left allocated.
ABMEntry *MakeEntry(const char *name, const char *address, const char *comment, uint16_t id);

// Stable merge sort of a list by sort word (entries of equal sort word keep
// their order).
ABMEntry *SortEntries(ABMEntry *list);
// Merges two sorted lists.  An entry of `ahead` goes first when the sort
// word of `behind`'s entry is not smaller than its own: the test, arguments
// in the same order, that places an entry of `ahead` into a list holding
// `behind`.  So sorting a run of additions gathered newest first and
// merging it ahead of the list gives the list that inserting them one by
// one would give.  With `placed`, the 0-based places of the first
// `capacity` entries of `ahead` in the merged list go there, rising.
ABMEntry *MergeEntries(ABMEntry *ahead, ABMEntry *behind, uint32_t *placed = nullptr,
                       uint32_t capacity = 0);

// First entry from the head whose sort word is not smaller than `sortWord`,
// and the entry before it (null when it is the head); with `position`, how
// many entries come before it.
ABMEntry *FindInsertionPoint(ABMEntry *head, const char *sortWord, ABMEntry **previous,
                             uint32_t *position = nullptr);

// The entry of the list at `head` that is `wanted` of the list at
// `wantedHead` (another reading of the same book): same kind, stored name,
// comment, and address or members.  Of several such entries, the one at the
// same place among them, or the last when there are fewer; null when none.
ABMEntry *FindSameEntry(ABMEntry *head, ABMEntry *wantedHead, const ABMEntry *wanted);

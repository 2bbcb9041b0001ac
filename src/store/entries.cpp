#include "store/entries.h"

#include <cstring>

#include "frame/frame.h"
#include "memory/memory.h"
#include "store/book.h"
#include "store/format.h"
#include "store/image.h"

uint16_t SortKeyOffset(const char *name) {
  int32_t i = static_cast<int32_t>(strlen(name)) - 1;
  if (i <= 0) return 0;
  // Trailing blanks and "%" stay in the sort word; position 0 is never
  // looked at, so a name cannot sort by an empty word.
  while (i > 0 && (name[i] == ' ' || name[i] == '%')) --i;
  for (; i >= 1; --i) {
    if (name[i] == ' ') return static_cast<uint16_t>(i + 1);
  }
  return 0;
}

char *MakeDisplayName(const char *name) {
  char *display = MemStrDup(name);
  if (display == nullptr) return nullptr;
  for (char *c = display; *c != 0; ++c) {
    if (*c == '%') *c = ' ';
  }
  return display;
}

void SetSortWord(ABMEntry *entry) {
  entry->sortOffset = SortKeyOffset(entry->storedName);
  entry->sortKey = PlatSortKey(EntrySortWord(entry));
}

char *DisplayNameOf(char *storedName) {
  if (storedName == nullptr || strchr(storedName, '%') == nullptr) return storedName;
  return MakeDisplayName(storedName);
}

void FreeNames(char *storedName, char *displayName) {
  if (displayName != storedName) MemFree(displayName);
  MemFree(storedName);
}

ABMEntry *FindEntryById(ABMInstance *instance, uint16_t id) {
  if (id >= kIdSpace) return nullptr;
  for (ABMEntry *entry = instance->book->head; entry != nullptr; entry = entry->next) {
    if (EntryId(entry) == id) return entry;
  }
  return nullptr;
}

ABMEntry *FindGroupByName(ABMInstance *instance, const char *name) {
  if (name == nullptr) return nullptr;
  for (ABMEntry *entry = instance->book->head; entry != nullptr; entry = entry->next) {
    if (EntryIsGroup(entry) && PlatCompareNoCase(entry->displayName, name) == 0) return entry;
  }
  return nullptr;
}

namespace {

bool OrderHolds(const ABMBook *book) {
  return book->order != nullptr && book->orderGeneration == book->listGeneration;
}

// The order array, made by a walk when the list changed since; null when
// its block cannot be had.
ABMEntry **CurrentOrder(ABMBook *book) {
  if (OrderHolds(book)) return book->order;
  if (book->order == nullptr) {
    book->order =
        static_cast<ABMEntry **>(MemAlloc((bookformat::kMaxEntries + 1u) * sizeof(ABMEntry *)));
    if (book->order == nullptr) return nullptr;
    book->orderTaken = book->changing != 0 ? 1 : 0;
  }
  uint32_t count = 0;
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    if (count > bookformat::kMaxEntries) return nullptr;
    book->order[count++] = entry;
  }
  book->orderCount = static_cast<uint16_t>(count);
  book->orderGeneration = book->listGeneration;
  return book->order;
}

}  // namespace

bool PlaceEntry(ABMBook *book, ABMEntry *entry, uint32_t *position) {
  ABMEntry **order = CurrentOrder(book);
  if (order == nullptr || book->orderCount > bookformat::kMaxEntries - 1) return false;
  uint32_t low = 0, high = book->orderCount;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (CompareSortWords(order[middle], entry) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  RelinkEntry(book, entry, low > 0 ? order[low - 1] : nullptr);
  memmove(order + low + 1, order + low, (book->orderCount - low) * sizeof(ABMEntry *));
  order[low] = entry;
  ++book->orderCount;
  book->orderGeneration = book->listGeneration;
  *position = low;
  return true;
}

void ForgetOrderOfChange(ABMBook *book) {
  if (book->orderTaken != 0) FreeOrder(book);
}

void FreeOrder(ABMBook *book) {
  MemFree(book->order);
  book->order = nullptr;
  book->orderTaken = 0;
}

ABMEntry *NthVisibleEntry(ABMInstance *instance, int32_t n, int32_t includeGroups) {
  if (n < 0) return nullptr;
  ABMBook *book = instance->book;
  if (includeGroups != 0 && OrderHolds(book)) {
    return static_cast<uint32_t>(n) < book->orderCount ? book->order[n] : nullptr;
  }
  int32_t count = 0;
  for (ABMEntry *entry = instance->book->head; entry != nullptr; entry = entry->next) {
    if (includeGroups == 0 && EntryIsGroup(entry)) continue;
    if (count++ == n) return entry;
  }
  return nullptr;
}

int32_t ListPositionOfPerson(ABMInstance *instance, int32_t n) {
  int32_t position = 0;
  int32_t persons = 0;
  for (ABMEntry *entry = instance->book->head; entry != nullptr; entry = entry->next) {
    if (!EntryIsGroup(entry) && n >= 0 && persons++ == n) return position;
    ++position;
  }
  return position;
}

ABMEntry *FindInsertionPoint(ABMEntry *head, const char *sortWord, ABMEntry **previous,
                             uint32_t *position) {
  ABMEntry *before = nullptr;
  ABMEntry *entry = head;
  uint32_t passed = 0;
  uint32_t key = PlatSortKey(sortWord);
  while (entry != nullptr &&
         PlatCompareSortKeys(entry->sortKey, EntrySortWord(entry), key, sortWord) < 0) {
    before = entry;
    entry = entry->next;
    ++passed;
  }
  *previous = before;
  if (position != nullptr) *position = passed;
  return entry;
}

ABMEntry *InsertEntry(ABMInstance *instance, uint16_t id, uint32_t *position) {
  ABMBook *book = instance->book;
  ABMEntry *entry = static_cast<ABMEntry *>(MemAlloc(sizeof(ABMEntry)));
  if (entry == nullptr) return nullptr;
  // A person saved without the address or comment it was given would be
  // reported as added while the book lost what the caller wrote.
  entry->storedName = MemStrDup(instance->name);
  entry->displayName = DisplayNameOf(entry->storedName);
  entry->payload = MemStrDup(instance->address);
  entry->comment = MemStrDup(instance->comment);
  if (entry->storedName == nullptr || entry->displayName == nullptr || entry->payload == nullptr ||
      entry->comment == nullptr) {
    FreeEntry(entry);
    return nullptr;
  }
  SetSortWord(entry);
  entry->flags = id & kEntryIdMask;
  entry->ordinal = 0;
  uint32_t place = 0;
  if (!PlaceEntry(book, entry, &place)) {
    ABMEntry *previous = nullptr;
    FindInsertionPoint(book->head, EntrySortWord(entry), &previous, &place);
    RelinkEntry(book, entry, previous);
  }
  if (position != nullptr) *position = place;
  ++book->entryCount;
  if (EntryId(entry) > book->idCeiling) book->idCeiling = EntryId(entry);
  book->dirty = 1;
  return entry;
}

ABMEntry *MakeEntry(const char *name, const char *address, const char *comment, uint16_t id) {
  ABMEntry *entry = static_cast<ABMEntry *>(MemAlloc(sizeof(ABMEntry)));
  if (entry == nullptr) return nullptr;
  entry->flags = id & kEntryIdMask;
  entry->storedName = MemStrDup(name);
  entry->displayName = DisplayNameOf(entry->storedName);
  if (entry->displayName != nullptr) SetSortWord(entry);
  entry->comment = MemStrDup(comment == nullptr ? "" : comment);
  if (address != nullptr) {
    entry->payload = MemStrDup(address);
  } else {
    entry->flags |= kEntryGroupFlag;
    entry->payload = MemAlloc(sizeof(uint16_t));  // zero-filled: no members
  }
  if (entry->storedName == nullptr || entry->displayName == nullptr || entry->comment == nullptr ||
      entry->payload == nullptr) {
    FreeEntry(entry);
    return nullptr;
  }
  return entry;
}

ABMEntry *MergeEntries(ABMEntry *ahead, ABMEntry *behind, uint32_t *placed, uint32_t capacity) {
  ABMEntry *first = nullptr;
  ABMEntry **tail = &first;
  uint32_t at = 0;
  uint32_t noted = 0;
  while (ahead != nullptr && behind != nullptr) {
    bool fromAhead = CompareSortWords(behind, ahead) >= 0;
    ABMEntry **taken = fromAhead ? &ahead : &behind;
    if (fromAhead && noted < capacity) placed[noted++] = at;
    *tail = *taken;
    tail = &(*taken)->next;
    *taken = (*taken)->next;
    ++at;
  }
  for (ABMEntry *rest = ahead; rest != nullptr && noted < capacity; rest = rest->next) {
    placed[noted++] = at++;
  }
  *tail = ahead != nullptr ? ahead : behind;
  return first;
}

// Bottom-up: bin i holds a sorted run of 2^i entries that came before
// everything in the lower bins.
ABMEntry *SortEntries(ABMEntry *list) {
  ABMEntry *bins[32] = {};
  while (list != nullptr) {
    ABMEntry *carry = list;
    list = list->next;
    carry->next = nullptr;
    unsigned i = 0;
    for (; bins[i] != nullptr; ++i) {
      carry = MergeEntries(bins[i], carry);
      bins[i] = nullptr;
    }
    bins[i] = carry;
  }
  ABMEntry *sorted = nullptr;
  for (ABMEntry *bin : bins) {
    if (bin != nullptr) sorted = sorted == nullptr ? bin : MergeEntries(bin, sorted);
  }
  return sorted;
}

void RelinkEntry(ABMBook *book, ABMEntry *entry, ABMEntry *previous) {
  if (previous == nullptr) {
    entry->next = book->head;
    book->head = entry;
  } else {
    entry->next = previous->next;
    previous->next = entry;
  }
  ++book->listGeneration;
}

namespace {

// Unlinks `entry`, which follows `before` (null: it is the head).
void UnlinkFound(ABMBook *book, ABMEntry *entry, ABMEntry *before) {
  if (before == nullptr) {
    book->head = entry->next;
  } else {
    before->next = entry->next;
  }
  entry->next = nullptr;
  ++book->listGeneration;
}

}  // namespace

ABMEntry *UnlinkEntryAt(ABMBook *book, int32_t position, ABMEntry **previous) {
  *previous = nullptr;
  if (position < 0) return nullptr;
  ABMEntry *before = nullptr;
  ABMEntry *entry = book->head;
  for (int32_t i = 0; entry != nullptr && i < position; ++i) {
    before = entry;
    entry = entry->next;
  }
  if (entry == nullptr) return nullptr;
  UnlinkFound(book, entry, before);
  *previous = before;
  return entry;
}

bool UnlinkEntry(ABMBook *book, ABMEntry *entry, ABMEntry **previous, uint32_t *position) {
  if (OrderHolds(book)) {
    // A scan of the array, which lies in one block, rather than a walk.
    ABMEntry **order = book->order;
    uint32_t at = 0;
    while (at < book->orderCount && order[at] != entry) ++at;
    if (at == book->orderCount) return false;
    ABMEntry *before = at > 0 ? order[at - 1] : nullptr;
    UnlinkFound(book, entry, before);
    memmove(order + at, order + at + 1, (book->orderCount - at - 1) * sizeof(ABMEntry *));
    --book->orderCount;
    book->orderGeneration = book->listGeneration;
    *previous = before;
    if (position != nullptr) *position = at;
    return true;
  }
  ABMEntry *before = nullptr;
  ABMEntry *walk = book->head;
  uint32_t passed = 0;
  while (walk != nullptr && walk != entry) {
    before = walk;
    walk = walk->next;
    ++passed;
  }
  if (walk == nullptr) return false;
  UnlinkFound(book, entry, before);
  *previous = before;
  if (position != nullptr) *position = passed;
  return true;
}

namespace {

bool SameText(const char *a, const char *b) {
  return strcmp(a == nullptr ? "" : a, b == nullptr ? "" : b) == 0;
}

const ABMEntry *FirstWithId(const ABMEntry *head, uint16_t id) {
  if (id >= kIdSpace) return nullptr;
  for (const ABMEntry *entry = head; entry != nullptr; entry = entry->next) {
    if (EntryId(entry) == id) return entry;
  }
  return nullptr;
}

bool SameOwnFields(const ABMEntry *a, const ABMEntry *b) {
  if (EntryIsGroup(a) != EntryIsGroup(b) || !SameText(a->storedName, b->storedName)) return false;
  return EntryIsGroup(a) || SameText(EntryAddress(a), EntryAddress(b));
}

// Member IDs cannot be compared as numbers: every save renumbers the
// entries, so the same group read from another program's save names the
// same members by other IDs.  Each member is compared by the entry it names
// (kind, stored name, address), members that name nothing left out, as a
// save drops them.
bool SameMembers(const ABMEntry *aHead, const ABMEntry *a, const ABMEntry *bHead,
                 const ABMEntry *b) {
  const uint16_t *aWords = EntryMembers(a);
  const uint16_t *bWords = EntryMembers(b);
  unsigned i = 1, j = 1;
  for (;;) {
    const ABMEntry *aMember = nullptr;
    while (aMember == nullptr && i <= aWords[0]) aMember = FirstWithId(aHead, aWords[i++]);
    const ABMEntry *bMember = nullptr;
    while (bMember == nullptr && j <= bWords[0]) bMember = FirstWithId(bHead, bWords[j++]);
    if (aMember == nullptr || bMember == nullptr) return aMember == bMember;
    if (!SameOwnFields(aMember, bMember)) return false;
  }
}

bool SameEntry(const ABMEntry *aHead, const ABMEntry *a, const ABMEntry *bHead, const ABMEntry *b) {
  if (!SameOwnFields(a, b) || !SameText(a->comment, b->comment)) return false;
  return !EntryIsGroup(a) || SameMembers(aHead, a, bHead, b);
}

}  // namespace

ABMEntry *FindSameEntry(ABMEntry *head, ABMEntry *wantedHead, const ABMEntry *wanted) {
  unsigned place = 0;
  for (const ABMEntry *entry = wantedHead; entry != nullptr && entry != wanted;
       entry = entry->next) {
    if (SameEntry(wantedHead, entry, wantedHead, wanted)) ++place;
  }
  ABMEntry *found = nullptr;
  unsigned seen = 0;
  for (ABMEntry *entry = head; entry != nullptr && (found == nullptr || seen <= place);
       entry = entry->next) {
    if (!SameEntry(head, entry, wantedHead, wanted)) continue;
    found = entry;
    ++seen;
  }
  return found;
}

void DeleteEntryAt(ABMInstance *instance, int32_t position) {
  ABMBook *book = instance->book;
  ABMEntry *previous = nullptr;
  ABMEntry *entry = UnlinkEntryAt(book, position, &previous);
  if (entry == nullptr) return;
  FreeEntry(entry);
  book->dirty = 1;
  --book->entryCount;
}

void FreeEntry(ABMEntry *entry) {
  FreeNames(entry->storedName, entry->displayName);
  MemFree(entry->payload);
  MemFree(entry->comment);
  MemFree(entry);
}

bool MeasureEntryTexts(const ABMEntry *entry, EntryTextLengths *lengths) {
  lengths->name = ImageTextLength(entry->storedName);
  lengths->comment = ImageTextLength(entry->comment);
  lengths->address = EntryIsGroup(entry) ? 0 : ImageTextLength(EntryAddress(entry));
  return lengths->name <= bookformat::kMaxStringLength &&
         lengths->comment <= bookformat::kMaxStringLength &&
         lengths->address <= bookformat::kMaxStringLength;
}

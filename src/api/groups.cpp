#include "api/api.h"
#include "memory/memory.h"
#include "store/bookfile.h"
#include "store/entries.h"

namespace {

uintptr_t g_groupItemSlots[kLivePageSlots];

struct ExpandFrame {
  const uint16_t *members;
  unsigned next;  // index of the next member word to look at
  uint16_t id;    // the group's ID; unused for the top array
};

// First entry holding each ID, built once per expansion so each member costs
// one lookup.  Null when memory ran out: lookups then walk the list.
ABMEntry **BuildIdTable(ABMBook *book) {
  ABMEntry **table = static_cast<ABMEntry **>(PlatWorkAlloc(kIdSpace * sizeof(ABMEntry *)));
  if (table == nullptr) return nullptr;
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    if (table[EntryId(entry)] == nullptr) table[EntryId(entry)] = entry;
  }
  return table;
}

ABMEntry *LookupMember(ABMInstance *instance, ABMEntry **table, uint16_t id) {
  if (table == nullptr) return FindEntryById(instance, id);
  return id < kIdSpace ? table[id] : nullptr;
}

// Appends an item for `entry`; an item that cannot be allocated is left out.
void AppendItem(ABMGroupItem ***tail, const ABMEntry *entry) {
  HeldGroupItem *held = static_cast<HeldGroupItem *>(MemAlloc(sizeof(HeldGroupItem)));
  if (held == nullptr) return;
  LiveSetAdd(&g_liveGroupItems, &held->live);
  ABMGroupItem *item = &held->item;
  item->isGroup = EntryIsGroup(entry) ? 1 : 0;
  item->sortWordOffset = entry->sortOffset;
  item->name = MemStrDup(entry->displayName);
  item->address = MemStrDup(EntryIsGroup(entry) ? "" : EntryAddress(entry));
  item->comment = MemStrDup(entry->comment);
  **tail = item;
  *tail = &item->next;
}

// Releases the items from `first` on, stopping at the first one that is not
// live: a list released twice, or a part of it released before, is passed
// over without being read.
void FreeGroupItems(ABMGroupItem *first) {
  while (first != nullptr) {
    uintptr_t held = reinterpret_cast<uintptr_t>(first) - offsetof(HeldGroupItem, item);
    if (!LiveSetRemove(&g_liveGroupItems, held)) return;
    ABMGroupItem *next = first->next;
    MemFree(first->name);
    MemFree(first->address);
    MemFree(first->comment);
    MemFree(reinterpret_cast<HeldGroupItem *>(held));
    first = next;
  }
}

// Flattening walks an explicit stack rather than recursing, so deep chains
// of nested groups cannot exhaust the call stack.  A nested group is always
// the first entry of its ID, so the groups on the path are marked by ID and
// the test costs one lookup however deep the path is.  Groups that name
// each other many times can ask for more items than memory holds, so the
// walk gives up past the documented caps.
ABMGroupItem *FlattenMembers(ABMBook *book, ABMEntry **table, const uint16_t *members) {
  // A path never holds a group twice, so its depth is at most the number of
  // groups plus the top array.
  unsigned capacity = 1;
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    if (EntryIsGroup(entry)) ++capacity;
  }
  ExpandFrame *stack = static_cast<ExpandFrame *>(PlatWorkAlloc(capacity * sizeof(ExpandFrame)));
  uint8_t *onPath = static_cast<uint8_t *>(PlatWorkAlloc(kIdSpace));
  ABMGroupItem *first = nullptr;
  ABMGroupItem **tail = &first;
  bool overCap = false;
  if (stack != nullptr && onPath != nullptr) {
    uint32_t references = 0;
    uint32_t items = 0;
    unsigned depth = 1;
    stack[0] = {members, 1, 0};
    while (depth > 0 && !overCap) {
      ExpandFrame *frame = &stack[depth - 1];
      if (frame->next > frame->members[0]) {
        if (depth > 1) onPath[frame->id] = 0;
        --depth;
        continue;
      }
      if (++references > kMaxFlatReferences) {
        overCap = true;
        continue;
      }
      uint16_t id = frame->members[frame->next++];
      ABMEntry *entry = id < kIdSpace ? table[id] : nullptr;
      if (entry == nullptr) continue;
      if (!EntryIsGroup(entry)) {
        if (++items > kMaxFlatItems) {
          overCap = true;
        } else {
          AppendItem(&tail, entry);
        }
        continue;
      }
      const uint16_t *nested = EntryMembers(entry);
      if (nested == members || onPath[id] != 0 || depth == capacity) continue;
      onPath[id] = 1;
      stack[depth++] = {nested, 1, id};
    }
  }
  PlatWorkFree(stack);
  PlatWorkFree(onPath);
  if (overCap) {
    FreeGroupItems(first);
    first = nullptr;
  }
  return first;
}

}  // namespace

LiveSet g_liveGroupItems = {{g_groupItemSlots}, {}, kLivePageBits, 0};

ABMGroupItem *ExpandMembers(ABMInstance *instance, const uint16_t *members, int32_t recurse) {
  if (members == nullptr || members[0] == 0) return nullptr;
  ABMEntry **table = BuildIdTable(instance->book);
  ABMGroupItem *first = nullptr;
  if (recurse != 0) {
    // Without the table each lookup would walk the list, too slow for the
    // walk the caps allow: flattening fails for lack of memory instead.
    if (table != nullptr) first = FlattenMembers(instance->book, table, members);
  } else {
    ABMGroupItem **tail = &first;
    for (unsigned j = 1; j <= members[0]; ++j) {
      ABMEntry *entry = LookupMember(instance, table, members[j]);
      if (entry != nullptr) AppendItem(&tail, entry);
    }
  }
  PlatWorkFree(table);
  return first;
}

ABMGroupItem *ABM_CALL ABMExpandGroup(ABMInstance *instance, const char *groupName, int recurse) {
  ABMBook *book = BeginInstanceCall(instance);
  if (book == nullptr) return nullptr;
  ABMGroupItem *first = nullptr;
  if (LoadBook(book, &book->lastFailure) == kLoadOk) {
    ABMEntry *group = FindGroupByName(instance, groupName);
    if (group != nullptr) first = ExpandMembers(instance, EntryMembers(group), recurse);
    ReleaseLoad(instance);
  }
  EndInstanceCall(instance);
  return first;
}

void ABM_CALL ABMFreeGroup(ABMGroupItem *first) {
  if (first == nullptr) return;
  PlatGlobalLock();
  FreeGroupItems(first);
  PlatGlobalUnlock();
}

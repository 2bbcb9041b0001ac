#include "api/api.h"
#include "memory/memory.h"
#include "store/bookfile.h"
#include "store/entries.h"

namespace {

struct ExpandFrame {
  const uint16_t *members;
  unsigned next;  // index of the next member word to look at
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
  ABMGroupItem *item = static_cast<ABMGroupItem *>(MemAlloc(sizeof(ABMGroupItem)));
  if (item == nullptr) return;
  item->isGroup = EntryIsGroup(entry) ? 1 : 0;
  item->sortWordOffset = entry->sortOffset;
  item->name = MemStrDup(entry->displayName);
  item->address = MemStrDup(EntryIsGroup(entry) ? "" : EntryAddress(entry));
  item->comment = MemStrDup(entry->comment);
  **tail = item;
  *tail = &item->next;
}

bool OnPath(const ExpandFrame *stack, unsigned depth, const uint16_t *members) {
  for (unsigned i = 0; i < depth; ++i) {
    if (stack[i].members == members) return true;
  }
  return false;
}

}  // namespace

// Flattening walks an explicit stack rather than recursing, so deep chains
// of nested groups cannot exhaust the call stack.
ABMGroupItem *ExpandMembers(ABMInstance *instance, const uint16_t *members, int32_t recurse) {
  if (members == nullptr || members[0] == 0) return nullptr;
  ABMBook *book = instance->book;
  ABMEntry **table = BuildIdTable(book);
  ABMGroupItem *first = nullptr;
  ABMGroupItem **tail = &first;
  if (recurse == 0) {
    for (unsigned j = 1; j <= members[0]; ++j) {
      ABMEntry *entry = LookupMember(instance, table, members[j]);
      if (entry != nullptr) AppendItem(&tail, entry);
    }
    PlatWorkFree(table);
    return first;
  }
  // A path never holds a group twice, so its depth is at most the number of
  // groups plus the top array.
  unsigned capacity = 1;
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    if (EntryIsGroup(entry)) ++capacity;
  }
  ExpandFrame *stack = static_cast<ExpandFrame *>(PlatWorkAlloc(capacity * sizeof(ExpandFrame)));
  if (stack != nullptr) {
    unsigned depth = 1;
    stack[0] = {members, 1};
    while (depth > 0) {
      ExpandFrame *frame = &stack[depth - 1];
      if (frame->next > frame->members[0]) {
        --depth;
        continue;
      }
      ABMEntry *entry = LookupMember(instance, table, frame->members[frame->next++]);
      if (entry == nullptr) continue;
      if (!EntryIsGroup(entry)) {
        AppendItem(&tail, entry);
        continue;
      }
      const uint16_t *nested = EntryMembers(entry);
      if (OnPath(stack, depth, nested) || depth == capacity) continue;
      stack[depth++] = {nested, 1};
    }
    PlatWorkFree(stack);
  }
  PlatWorkFree(table);
  return first;
}

ABMGroupItem *ABM_CALL ABMExpandGroup(ABMInstance *instance, const char *groupName, int recurse) {
  if (instance == nullptr) return nullptr;
  PlatGlobalLock();
  ABMBook *book = BeginBookCall(instance);
  ABMGroupItem *first = nullptr;
  if (LoadBook(book) == kLoadOk) {
    ABMEntry *group = FindGroupByName(instance, groupName);
    if (group != nullptr) first = ExpandMembers(instance, EntryMembers(group), recurse);
    ReleaseLoad(instance);
  }
  EndBookCall(instance);
  PlatGlobalUnlock();
  return first;
}

void ABM_CALL ABMFreeGroup(ABMGroupItem *first) {
  if (first == nullptr) return;
  PlatGlobalLock();
  while (first != nullptr) {
    ABMGroupItem *next = first->next;
    MemFree(first->name);
    MemFree(first->address);
    MemFree(first->comment);
    MemFree(first);
    first = next;
  }
  PlatGlobalUnlock();
}

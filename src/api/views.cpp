#include "api/api.h"
#include "api/changes.h"
#include "api/internal.h"
#include "memory/memory.h"
#include "store/bookfile.h"
#include "store/entries.h"

namespace {

uintptr_t g_itemSlots[kLivePageSlots];

const char kGroupAddress[] = "<Group>";

struct ViewCursor {
  ABMEntry *entry;
  int32_t index;
  uint32_t generation;
};

bool Visible(const ABMEntry *entry, int32_t includeGroups) {
  return includeGroups != 0 || !EntryIsGroup(entry);
}

ABMEntry *NextVisible(ABMEntry *entry, int32_t includeGroups) {
  while (entry != nullptr && !Visible(entry, includeGroups)) entry = entry->next;
  return entry;
}

// The visible entry at `index`, walking on from the cursor when the list has
// kept its shape since the cursor was taken and the cursor is not past
// `index`; otherwise from the head.  The cursor moves to the entry found.
ABMEntry *FindVisible(ABMBook *book, ViewCursor *cursor, int32_t index, int32_t includeGroups) {
  if (index < 0) return nullptr;
  ABMEntry *entry;
  int32_t at;
  if (cursor->entry != nullptr && cursor->generation == book->listGeneration &&
      cursor->index <= index) {
    entry = cursor->entry;
    at = cursor->index;
  } else {
    entry = NextVisible(book->head, includeGroups);
    at = 0;
  }
  while (entry != nullptr && at < index) {
    entry = NextVisible(entry->next, includeGroups);
    ++at;
  }
  if (entry != nullptr) *cursor = {entry, at, book->listGeneration};
  return entry;
}

}  // namespace

LiveSet g_liveItems = {{g_itemSlots}, {}, kLivePageBits, 0};

ABMItem *MakeItem(const ABMEntry *entry) {
  HeldItem *held = static_cast<HeldItem *>(MemAlloc(sizeof(HeldItem)));
  if (held == nullptr) return nullptr;
  LiveSetAdd(&g_liveItems, &held->live);
  ABMItem *item = &held->item;
  item->isGroup = EntryIsGroup(entry) ? 1 : 0;
  item->sortWordOffset = entry->sortOffset;
  item->name = MemStrDup(entry->displayName);
  item->address = MemStrDup(EntryIsGroup(entry) ? kGroupAddress : EntryAddress(entry));
  item->comment = MemStrDup(entry->comment);
  return item;
}

ABMViewHandle ABM_CALL ABMInitView(ABMInstance *instance, int includeGroups) {
  ABMBook *book = BeginInstanceCall(instance);
  if (book == nullptr) return nullptr;
  uintptr_t handle = 0;
  if (LoadBook(book, &book->lastFailure) == kLoadOk) {
    PlatHandle record = RegistryAdd(&g_viewRegistry, sizeof(ABMView));
    if (record == 0) {
      book->lastFailure.problem = kBookProblemNoMemory;
      ReleaseLoad(instance);
    } else {
      ABMView *view = static_cast<ABMView *>(PlatRecordLock(record));
      view->instance = instance;
      view->includeGroups = includeGroups;
      handle = view->header.ownHandle;
      PlatRecordUnlock(record);
    }
  }
  EndInstanceCall(instance);
  return reinterpret_cast<ABMViewHandle>(handle);
}

namespace {

// The list's groups, walked for once per shape of the list.
int CountGroups(ABMBook *book) {
  if (book->groupsKnown == 0 || book->groupsGeneration != book->listGeneration) {
    int groups = 0;
    for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
      if (EntryIsGroup(entry)) ++groups;
    }
    book->groupCount = groups;
    book->groupsGeneration = book->listGeneration;
    book->groupsKnown = 1;
  }
  return book->groupCount;
}

}  // namespace

int ABM_CALL ABMGetViewCount(ABMViewHandle view) {
  ABMInstance *instance;
  int32_t includeGroups;
  ABMBook *book = BeginViewCall(view, &instance, &includeGroups);
  if (book == nullptr) return -1;
  // What another program saved shows from here on; a file that can no
  // longer be read leaves the view with the list it had.
  RefreshBook(book, kStampFirst);
  int count = book->entryCount;
  if (includeGroups == 0) count -= CountGroups(book);
  EndInstanceCall(instance);
  return count;
}

namespace {

// The entry a registered view shows at `index` of the locked book, moving
// the view's cursor to it; null for an index outside the view.
ABMEntry *ViewEntryAt(ABMBook *book, ABMViewHandle view, int index) {
  PlatHandle record = RegistryFindByHandle(g_viewRegistry, reinterpret_cast<uintptr_t>(view));
  ABMView *fields = static_cast<ABMView *>(PlatRecordLock(record));
  ViewCursor cursor = {fields->cursorEntry, fields->cursorIndex, fields->cursorGeneration};
  ABMEntry *entry = FindVisible(book, &cursor, index, fields->includeGroups);
  fields->cursorEntry = cursor.entry;
  fields->cursorIndex = cursor.index;
  fields->cursorGeneration = cursor.generation;
  PlatRecordUnlock(record);
  return entry;
}

}  // namespace

ABMItem *ABM_CALL ABMGetViewItem(ABMViewHandle view, int index) {
  ABMInstance *instance;
  int32_t includeGroups;
  ABMBook *book = BeginViewCall(view, &instance, &includeGroups);
  if (book == nullptr) return nullptr;
  ABMEntry *entry = ViewEntryAt(book, view, index);
  ABMItem *item = entry != nullptr ? MakeItem(entry) : nullptr;
  EndInstanceCall(instance);
  return item;
}

bool BorrowViewItem(ABMViewHandle view, int index, BorrowedItem *out) {
  ABMInstance *instance;
  int32_t includeGroups;
  ABMBook *book = BeginViewCall(view, &instance, &includeGroups);
  if (book == nullptr) return false;
  const ABMEntry *entry = ViewEntryAt(book, view, index);
  if (entry != nullptr) {
    out->isGroup = EntryIsGroup(entry) ? 1 : 0;
    out->sortWordOffset = entry->sortOffset;
    out->name = entry->displayName;
    out->address = EntryIsGroup(entry) ? kGroupAddress : EntryAddress(entry);
    out->comment = entry->comment;
  }
  EndInstanceCall(instance);
  return entry != nullptr;
}

void ABM_CALL ABMFreeItem(ABMItem *item) {
  if (item == nullptr) return;
  PlatGlobalLock();
  // An item released before, or an address that never was one, is passed
  // over without being read.
  uintptr_t held = reinterpret_cast<uintptr_t>(item) - offsetof(HeldItem, item);
  if (LiveSetRemove(&g_liveItems, held)) {
    MemFree(item->name);
    MemFree(item->address);
    MemFree(item->comment);
    MemFree(reinterpret_cast<HeldItem *>(held));
  }
  PlatGlobalUnlock();
}

int ABM_CALL ABMDeleteViewItem(ABMViewHandle view, int index) {
  ABMInstance *instance;
  int32_t includeGroups;
  ABMBook *book = BeginViewCall(view, &instance, &includeGroups);
  if (book == nullptr) return 0;
  book->lastFailure = {};
  // Open staged changes of the book would be saved with this deletion.
  int result = book->staged != nullptr ? 0 : 1;
  // The entry the view shows at `index`; no such entry is a call refused
  // for its input, which touches no file.
  ABMEntry *shown = result == 0 ? nullptr : NthVisibleEntry(instance, index, includeGroups);
  StagedChanges staged;
  if (shown != nullptr) result = BeginOneChange(instance, &staged) ? 1 : 0;
  if (shown != nullptr && result == 1) {
    // Another program may have saved since the view was read: the entry
    // is then looked for by its content in the list read afresh, and left
    // alone (nothing deleted) when it is gone.
    ABMEntry *before = ListBeforeChange(book);
    ABMEntry *entry = before == book->head ? shown : FindSameEntry(book->head, before, shown);
    bool deleted = entry == nullptr || StageDelete(book, &staged, entry) == kStageOk;
    result = EndOneChange(instance, deleted) && deleted ? 1 : 0;
  }
  EndInstanceCall(instance);
  return result;
}

int ABM_CALL ABMFreeView(ABMViewHandle view) {
  ABMInstance *instance;
  int32_t includeGroups;
  if (BeginViewCall(view, &instance, &includeGroups) == nullptr) return 0;
  ReleaseLoad(instance);
  int result = RegistryRemove(&g_viewRegistry, reinterpret_cast<uintptr_t>(view));
  EndInstanceCall(instance);
  return result;
}

void FreeViewsOfInstance(ABMInstance *instance) {
  for (;;) {
    uintptr_t found = 0;
    for (PlatHandle record = g_viewRegistry; record != 0 && found == 0;) {
      ABMView *view = static_cast<ABMView *>(PlatRecordLock(record));
      if (view->instance == instance) found = view->header.ownHandle;
      PlatHandle next = view->header.next;
      PlatRecordUnlock(record);
      record = next;
    }
    if (found == 0) return;
    BeginBookCall(instance);
    ReleaseLoad(instance);
    EndBookCall(instance);
    RegistryRemove(&g_viewRegistry, found);
  }
}

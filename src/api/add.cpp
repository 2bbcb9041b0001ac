#include <cstring>

#include "api/api.h"
#include "memory/memory.h"
#include "store/bookfile.h"
#include "store/entries.h"

namespace {

bool IsEmpty(const char *text) { return text == nullptr || text[0] == 0; }

bool LongerThan(const char *text, size_t limit) {
  return text != nullptr && strnlen(text, limit + 1) > limit;
}

bool IdInUse(const ABMBook *book, uint16_t id) {
  for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    if (EntryId(entry) == id) return true;
    if (!EntryIsGroup(entry)) continue;
    const uint16_t *members = EntryMembers(entry);
    for (unsigned j = 1; j <= members[0]; ++j) {
      if (members[j] == id) return true;
    }
  }
  return false;
}

}  // namespace

uint16_t ChooseNewId(ABMBook *book) {
  uint16_t candidate = static_cast<uint16_t>(book->nextId & kEntryIdMask);
  if (candidate != 0 && !IdInUse(book, candidate)) return candidate;
  uint8_t *used = static_cast<uint8_t *>(PlatWorkAlloc(kIdSpace));
  if (used == nullptr) return 0;
  for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    used[EntryId(entry)] = 1;
    if (!EntryIsGroup(entry)) continue;
    const uint16_t *members = EntryMembers(entry);
    for (unsigned j = 1; j <= members[0]; ++j) {
      if (members[j] < kIdSpace) used[members[j]] = 1;
    }
  }
  uint16_t chosen = 0;
  for (uint16_t id = 1; id < kIdSpace && chosen == 0; ++id) {
    if (used[id] == 0) chosen = id;
  }
  PlatWorkFree(used);
  return chosen;
}

int ABM_CALL ABMAddItem(ABMInstance *instance, const char *name, const char *address,
                        const char *comment) {
  if (instance == nullptr || IsEmpty(name) || IsEmpty(address)) return 0;
  // Over-long input is refused before anything is copied.
  if (LongerThan(name, ABM_MAX_NAME_LENGTH) || LongerThan(address, ABM_MAX_ADDRESS_LENGTH) ||
      LongerThan(comment, ABM_MAX_COMMENT_LENGTH)) {
    return 0;
  }
  PlatGlobalLock();
  if (!InstanceIsLive(instance)) {
    PlatGlobalUnlock();
    return 0;
  }
  strcpy(instance->name, name);
  strcpy(instance->address, address);
  strcpy(instance->comment, IsEmpty(comment) ? "" : comment);
  ABMBook *book = BeginBookCall(instance);
  int added = 0;
  // The addition goes into the list as the file holds it now, whatever other
  // programs saved since this one last looked.  Open staged changes of the
  // book would be saved with it, so there is none while they are.
  if (book->staged == nullptr && BeginBookChange(book) == kLoadOk) {
    ABMEntry *entry = nullptr;
    uint16_t nextIdBefore = book->nextId;
    // A 4096th entry would wrap the file's 12-bit count and lose the book.
    if (book->entryCount < bookformat::kMaxEntries) {
      uint16_t id = ChooseNewId(book);
      ++book->nextId;
      entry = id == 0 ? nullptr : InsertEntry(instance, id);
    }
    if (entry == nullptr) {
      AbandonBookChange(book);  // a full book, or no memory: nothing to save
    } else if (EndBookChange(instance) == 0) {
      added = 1;
    } else {
      // The file was not replaced: take the entry out again so the book in
      // memory matches the file.
      RemoveInsertedEntry(book, entry);
      book->nextId = nextIdBefore;
      AbandonBookChange(book);
    }
  }
  EndBookCall(instance);
  PlatGlobalUnlock();
  return added;
}

#include "api/changes.h"

#include <cstring>

#include "api/api.h"
#include "memory/memory.h"
#include "store/bookfile.h"

// The staged changes come first, so the book's pointer to them is also a
// pointer to the set.
struct ABMChanges {
  StagedChanges staged;
  // Where the last ChangesEntryAt ended, trusted while the list generation
  // is the one it was taken at.
  ABMEntry *cursorEntry;
  int32_t cursorIndex;
  int32_t cursorIncludeGroups;
  uint32_t cursorGeneration;
};

namespace {

// The frame of every call on a set: the process lock, and the book locked
// through the set's instance.
ABMBook *EnterSet(ABMChanges *changes) {
  PlatGlobalLock();
  return BeginBookCall(changes->staged.owner);
}

void LeaveSet(ABMChanges *changes) { EndInstanceCall(changes->staged.owner); }

bool Visible(const ABMEntry *entry, int32_t includeGroups) {
  return includeGroups != 0 || !EntryIsGroup(entry);
}

ChangeResult Result(StageResult result) { return static_cast<ChangeResult>(result); }

// Ends the set of the locked book: the load reference it held goes, and so
// does the record.
// True when kept and saved.
bool EndSet(ABMChanges *changes, bool keep) {
  ABMInstance *instance = changes->staged.owner;
  bool saved = EndOneChange(instance, keep);
  ReleaseLoad(instance);
  MemFree(changes);
  return saved;
}

ABMChangeEntry FindEntry(ABMChanges *changes, const char *name, bool group, const char *address) {
  if (changes == nullptr || name == nullptr) return nullptr;
  ABMBook *book = EnterSet(changes);
  StagePlace(book, &changes->staged);
  ABMEntry *found = book->head;
  for (; found != nullptr; found = found->next) {
    if (EntryIsGroup(found) != group || PlatCompareNoCase(found->displayName, name) != 0) continue;
    if (address == nullptr || strcmp(EntryAddress(found), address) == 0) break;
  }
  LeaveSet(changes);
  return found;
}

}  // namespace

ABMChanges *BeginChanges(ABMInstance *instance, ChangeResult *result) {
  ChangeResult ignored;
  if (result == nullptr) result = &ignored;
  *result = kChangeRefused;
  ABMBook *book = BeginInstanceCall(instance);
  if (book == nullptr) return nullptr;
  ABMChanges *changes = nullptr;
  book->lastFailure = {};
  if (book->staged != nullptr) {
    *result = kChangeBusy;
  } else {
    // The set is one change: it holds the book's writer lock from here to
    // its end, and starts from the file as it is now.
    LoadResult begun = BeginBookChange(book, &book->lastFailure);
    LoadResult loaded = begun == kLoadOk ? LoadBook(book, &book->lastFailure) : begun;
    if (begun == kLoadOk && loaded != kLoadOk) AbandonBookChange(book);
    if (loaded != kLoadOk) {
      *result = loaded == kLoadNoMemory ? kChangeNoMemory
                : loaded == kLoadBusy   ? kChangeBusy
                                        : kChangeUnreadable;
    } else {
      changes = static_cast<ABMChanges *>(MemAlloc(sizeof(ABMChanges)));
      if (changes == nullptr) {
        ReleaseLoad(instance);
        AbandonBookChange(book);
        book->lastFailure.problem = kBookProblemNoMemory;
        *result = kChangeNoMemory;
      } else {
        StageBegin(book, instance, &changes->staged);
        book->staged = &changes->staged;
        *result = kChangeOk;
      }
    }
  }
  EndInstanceCall(instance);
  return changes;
}

ChangeResult ChangesAddPerson(ABMChanges *changes, const char *name, const char *address,
                              const char *comment, ABMChangeEntry *made) {
  if (changes == nullptr) return kChangeRefused;
  ABMBook *book = EnterSet(changes);
  ChangeResult result = Result(StagePerson(book, &changes->staged, name, address, comment, made));
  LeaveSet(changes);
  return result;
}

ChangeResult ChangesAddGroup(ABMChanges *changes, const char *name, const char *comment,
                             ABMChangeEntry *made) {
  if (changes == nullptr) return kChangeRefused;
  ABMBook *book = EnterSet(changes);
  ChangeResult result = Result(StageGroup(book, &changes->staged, name, comment, made));
  LeaveSet(changes);
  return result;
}

ChangeResult ChangesSetMembers(ABMChanges *changes, ABMChangeEntry group,
                               const ABMChangeEntry *members, int count) {
  if (changes == nullptr) return kChangeRefused;
  ABMBook *book = EnterSet(changes);
  ChangeResult result = Result(StageMembers(book, &changes->staged, group, members, count));
  LeaveSet(changes);
  return result;
}

ChangeResult ChangesAddMember(ABMChanges *changes, ABMChangeEntry group, ABMChangeEntry member) {
  if (changes == nullptr) return kChangeRefused;
  ABMBook *book = EnterSet(changes);
  ChangeResult result = Result(StageAddMember(book, &changes->staged, group, member));
  LeaveSet(changes);
  return result;
}

ChangeResult ChangesRemoveMember(ABMChanges *changes, ABMChangeEntry group, ABMChangeEntry member) {
  if (changes == nullptr) return kChangeRefused;
  ABMBook *book = EnterSet(changes);
  ChangeResult result = Result(StageRemoveMember(book, &changes->staged, group, member));
  LeaveSet(changes);
  return result;
}

ChangeResult ChangesReplace(ABMChanges *changes, ABMChangeEntry entry, const char *name,
                            const char *address, const char *comment) {
  if (changes == nullptr) return kChangeRefused;
  ABMBook *book = EnterSet(changes);
  ChangeResult result = Result(StageReplace(book, &changes->staged, entry, name, address, comment));
  LeaveSet(changes);
  return result;
}

ChangeResult ChangesDelete(ABMChanges *changes, ABMChangeEntry entry) {
  if (changes == nullptr) return kChangeRefused;
  ABMBook *book = EnterSet(changes);
  ChangeResult result = Result(StageDelete(book, &changes->staged, entry));
  LeaveSet(changes);
  return result;
}

int ChangesCount(ABMChanges *changes, int includeGroups) {
  if (changes == nullptr) return -1;
  ABMBook *book = EnterSet(changes);
  StagePlace(book, &changes->staged);
  int count = 0;
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    if (Visible(entry, includeGroups)) ++count;
  }
  LeaveSet(changes);
  return count;
}

ABMChangeEntry ChangesEntryAt(ABMChanges *changes, int includeGroups, int index) {
  if (changes == nullptr || index < 0) return nullptr;
  ABMBook *book = EnterSet(changes);
  StagePlace(book, &changes->staged);
  ABMEntry *entry = book->head;
  int32_t at = 0;
  if (changes->cursorEntry != nullptr && changes->cursorGeneration == book->listGeneration &&
      changes->cursorIncludeGroups == includeGroups && changes->cursorIndex <= index) {
    entry = changes->cursorEntry;
    at = changes->cursorIndex;
  } else {
    while (entry != nullptr && !Visible(entry, includeGroups)) entry = entry->next;
  }
  while (entry != nullptr && at < index) {
    entry = entry->next;
    while (entry != nullptr && !Visible(entry, includeGroups)) entry = entry->next;
    ++at;
  }
  if (entry != nullptr) {
    changes->cursorEntry = entry;
    changes->cursorIndex = at;
    changes->cursorIncludeGroups = includeGroups;
    changes->cursorGeneration = book->listGeneration;
  }
  LeaveSet(changes);
  return entry;
}

ABMChangeEntry ChangesFindGroup(ABMChanges *changes, const char *name) {
  return FindEntry(changes, name, true, nullptr);
}

ABMChangeEntry ChangesFindPerson(ABMChanges *changes, const char *name, const char *address) {
  return FindEntry(changes, name, false, address);
}

ABMItem *ChangesGetItem(ABMChanges *changes, ABMChangeEntry entry) {
  if (changes == nullptr || entry == nullptr || StagedGone(entry)) return nullptr;
  EnterSet(changes);
  ABMItem *item = MakeItem(entry);
  LeaveSet(changes);
  return item;
}

int ChangesGetMembers(ABMChanges *changes, ABMChangeEntry group, ABMChangeEntry *out,
                      int capacity) {
  if (changes == nullptr || group == nullptr || StagedGone(group) || !EntryIsGroup(group)) {
    return -1;
  }
  EnterSet(changes);
  const uint16_t *members = EntryMembers(group);
  int found = 0;
  for (unsigned j = 1; j <= members[0]; ++j) {
    // The first entry holding the ID, pending additions included.
    ABMEntry *member = FindEntryById(changes->staged.owner, members[j]);
    for (ABMEntry *entry = changes->staged.pending; member == nullptr && entry != nullptr;
         entry = entry->next) {
      if (EntryId(entry) == members[j]) member = entry;
    }
    if (member == nullptr) continue;
    if (found < capacity && out != nullptr) out[found] = member;
    ++found;
  }
  LeaveSet(changes);
  return found;
}

ChangeResult CommitChanges(ABMChanges *changes) {
  if (changes == nullptr) return kChangeRefused;
  ABMInstance *instance = changes->staged.owner;
  EnterSet(changes);
  bool saved = EndSet(changes, true);
  EndInstanceCall(instance);
  return saved ? kChangeOk : kChangeNotSaved;
}

void AbandonChanges(ABMChanges *changes) {
  if (changes == nullptr) return;
  ABMInstance *instance = changes->staged.owner;
  EnterSet(changes);
  EndSet(changes, false);
  EndInstanceCall(instance);
}

bool BeginOneChange(ABMInstance *instance, StagedChanges *staged) {
  ABMBook *book = instance->book;
  book->lastFailure = {};
  // Open staged changes of the book would be saved with this one.
  if (book->staged != nullptr || BeginBookChange(book, &book->lastFailure) != kLoadOk) {
    return false;
  }
  StageBegin(book, instance, staged);
  book->staged = staged;
  return true;
}

bool EndOneChange(ABMInstance *instance, bool keep) {
  ABMBook *book = instance->book;
  StagedChanges *staged = book->staged;
  bool saved = false;
  if (keep) {
    StagePlace(book, staged);
    saved = EndBookChange(instance, &book->lastFailure) == 0;
  }
  if (saved) {
    StageKeep(book, staged);
  } else {
    // Undone, and the list the beginning read afresh gives way to the one it
    // replaced, so the book is as it was before; the lock goes either way.
    StageUndo(book, staged);
    AbandonBookChange(book);
  }
  book->staged = nullptr;
  return saved;
}

// Called with the process lock held.
void AbandonChangesOfInstance(ABMInstance *instance) {
  ABMBook *book = BeginBookCall(instance);
  StagedChanges *staged = book->staged;
  if (staged != nullptr && staged->owner == instance) {
    EndSet(reinterpret_cast<ABMChanges *>(staged), false);
  }
  EndBookCall(instance);
}

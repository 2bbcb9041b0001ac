#include "store/staging.h"

#include <cstring>

#include "frame/frame.h"
#include "memory/memory.h"
#include "store/book.h"
#include "store/fields.h"
#include "store/format.h"

// What it takes to put one edit back.  Records are undone newest first, so
// each one meets the list as its edit left it, except for entries added
// later, which the undo removes last of all (so `previous` may be one).
enum UndoKind : uint8_t {
  kUndoDelete,    // relink `entry` after `previous`
  kUndoReplace,   // old texts of the fields it changed; moved: relink after `previous`
  kUndoMembers,   // old member array in `payload`
  kUndoRenumber,  // old ID
};

struct StagedUndo {
  StagedUndo *older;
  ABMEntry *entry;
  ABMEntry *previous;
  char *storedName;  // replace: the old values of changed fields, else null
  char *displayName;
  char *comment;
  void *payload;
  uint16_t sortOffset;
  uint32_t sortKey;
  uint16_t oldId;
  uint8_t kind;
  bool moved;
};

namespace {

bool Owned(const ABMEntry *entry) {
  return (entry->flags & (kEntryStagedNew | kEntryStagedMembers)) != 0;
}

StagedUndo *NewUndo(UndoKind kind, ABMEntry *entry) {
  StagedUndo *undo = static_cast<StagedUndo *>(MemAlloc(sizeof(StagedUndo)));
  if (undo == nullptr) return nullptr;
  undo->kind = kind;
  undo->entry = entry;
  return undo;
}

void Push(StagedChanges *changes, StagedUndo *undo) {
  undo->older = changes->undo;
  changes->undo = undo;
}

void Mark(uint8_t *used, uint16_t id) {
  if (id < kIdSpace) used[id] = 1;
}

void MarkEntry(uint8_t *used, const ABMEntry *entry) {
  Mark(used, EntryId(entry));
  if (!EntryIsGroup(entry)) return;
  const uint16_t *members = EntryMembers(entry);
  for (unsigned j = 1; j <= members[0]; ++j) Mark(used, members[j]);
}

// Gives entries that share an ID with an earlier one a fresh ID.  Members
// name the first entry holding their ID, so nothing they name changes; but
// from then on moving an entry, or naming one as a member, cannot make a
// member name another entry.  Books the library saved never need it.
StageResult MakeIdsUnique(ABMBook *book, StagedChanges *changes) {
  if (changes->idsUnique) return kStageOk;
  uint8_t *seen = static_cast<uint8_t *>(PlatWorkAlloc(kIdSpace));
  if (seen == nullptr) return kStageNoMemory;
  StageResult result = kStageOk;
  for (ABMEntry *entry = book->head; entry != nullptr && result == kStageOk; entry = entry->next) {
    uint16_t id = EntryId(entry);
    if (seen[id] == 0) {
      seen[id] = 1;
      continue;
    }
    uint16_t fresh = 0;
    StagedUndo *undo = NewUndo(kUndoRenumber, entry);
    result = undo == nullptr ? kStageNoMemory : ChooseFreeId(book, changes, &fresh);
    if (result != kStageOk) {
      MemFree(undo);
      break;
    }
    undo->oldId = id;
    Push(changes, undo);
    SpliceGiveUp(&changes->splice);
    entry->flags = (entry->flags & ~kEntryIdMask) | fresh;
    if (fresh > book->idCeiling) book->idCeiling = fresh;
    seen[fresh] = 1;
  }
  PlatWorkFree(seen);
  if (result == kStageOk) changes->idsUnique = true;
  return result;
}

// Gives the group a member array of `count` words that the changes own,
// keeping the one it replaces for undo unless the changes made that too.
// The words are left for the caller to fill.
uint16_t *NewMemberArray(StagedChanges *changes, ABMEntry *group, unsigned count) {
  uint16_t *members = static_cast<uint16_t *>(MemAlloc((count + 1) * sizeof(uint16_t)));
  if (members == nullptr) return nullptr;
  SpliceGiveUp(&changes->splice);
  if (Owned(group)) {
    MemFree(group->payload);
  } else {
    StagedUndo *undo = NewUndo(kUndoMembers, group);
    if (undo == nullptr) {
      MemFree(members);
      return nullptr;
    }
    undo->payload = group->payload;
    Push(changes, undo);
    group->flags |= kEntryStagedMembers;
  }
  group->payload = members;
  members[0] = static_cast<uint16_t>(count);
  return members;
}

bool Names(const uint16_t *members, uint16_t id) {
  for (unsigned j = 1; j <= members[0]; ++j) {
    if (members[j] == id) return true;
  }
  return false;
}

// Takes out of a copy of a member array the IDs that name no entry.  A save
// drops them from the file, but a spliced save leaves the arrays in memory
// as they were, so a deleted member's ID may still be there: it must not
// count against a full group.
StageResult DropMembersNamingNothing(const ABMBook *book, const StagedChanges *changes,
                                     uint16_t *members) {
  uint8_t *present = static_cast<uint8_t *>(PlatWorkAlloc(kIdSpace));
  if (present == nullptr) return kStageNoMemory;
  for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    present[EntryId(entry)] = 1;
  }
  for (const ABMEntry *entry = changes->pending; entry != nullptr; entry = entry->next) {
    present[EntryId(entry)] = 1;
  }
  uint16_t kept = 0;
  for (unsigned j = 1; j <= members[0]; ++j) {
    if (members[j] < kIdSpace && present[members[j]] != 0) members[++kept] = members[j];
  }
  members[0] = kept;
  PlatWorkFree(present);
  return kStageOk;
}

StageResult CheckGroup(const ABMEntry *group) {
  if (group == nullptr) return kStageRefused;
  if (StagedGone(group)) return kStageGone;
  return EntryIsGroup(group) ? kStageOk : kStageNotGroup;
}

StageResult CheckMember(const ABMEntry *group, const ABMEntry *member) {
  if (member == nullptr) return kStageRefused;
  if (StagedGone(member)) return kStageGone;
  return member == group ? kStageSelfMember : kStageOk;
}

StageResult Stage(ABMBook *book, StagedChanges *changes, const char *name, const char *address,
                  const char *comment, ABMEntry **made) {
  if (!FieldFits(kFieldName, name) || !FieldFits(kFieldComment, comment)) {
    return kStageRefused;
  }
  // A 4096th entry would wrap the file's 12-bit count and lose the book.
  if (book->entryCount >= bookformat::kMaxEntries) return kStageFull;
  uint16_t id = 0;
  StageResult result = ChooseFreeId(book, changes, &id);
  if (result != kStageOk) return result;
  ABMEntry *entry = MakeEntry(name, address, comment, id);
  if (entry == nullptr) return kStageNoMemory;
  entry->flags |= kEntryStagedNew;
  entry->next = changes->pending;
  changes->pending = entry;
  ++book->entryCount;
  if (id > book->idCeiling) book->idCeiling = id;
  book->dirty = 1;
  if (made != nullptr) *made = entry;
  return kStageOk;
}

void FreeEntries(ABMEntry **list) {
  while (*list != nullptr) {
    ABMEntry *entry = *list;
    *list = entry->next;
    FreeEntry(entry);
  }
}

// 0-based place of an entry in the list (it is there).
uint32_t PositionOf(const ABMBook *book, const ABMEntry *entry) {
  uint32_t position = 0;
  for (const ABMEntry *walk = book->head; walk != nullptr && walk != entry; walk = walk->next) {
    ++position;
  }
  return position;
}

// A replaced entry in the splice plan.  An addition of these changes is
// encoded from memory anyway and only follows its move; an entry of the old
// image becomes one encoded from memory, where it now stands.  A group
// keeps members the plan cannot encode from memory, so it gives up.
void PlanReplace(const ABMBook *book, StagedChanges *changes, ABMEntry *entry, bool moved,
                 uint32_t from, uint32_t to) {
  SplicePlan *plan = &changes->splice;
  if (plan->usable == 0) return;
  bool added = (entry->flags & kEntryStagedNew) != 0;
  if (added && !moved) return;  // still pending, or placed and staying
  if (!added && EntryIsGroup(entry)) {
    SpliceGiveUp(plan);
    return;
  }
  if (!moved) from = to = PositionOf(book, entry);
  uint16_t was = SpliceRemove(plan, from);
  SpliceInsert(plan, to, entry, added ? 0 : was);
}

}  // namespace

bool StagedGone(const ABMEntry *entry) { return (entry->flags & kEntryStagedGone) != 0; }

void StageBegin(ABMBook *book, ABMInstance *owner, StagedChanges *changes) {
  *changes = {};
  changes->owner = owner;
  changes->entryCount = book->entryCount;
  changes->nextId = book->nextId;
  changes->idCeiling = book->idCeiling;
  changes->dirty = book->dirty;
  SpliceBegin(&changes->splice, book);
}

StageResult ChooseFreeId(ABMBook *book, const StagedChanges *changes, uint16_t *id) {
  if (book->idCeiling < kEntryIdMask) {
    *id = static_cast<uint16_t>(book->idCeiling + 1);
    return kStageOk;
  }
  // The ceiling is at the top: only a crafted file or very many additions
  // without a save get here.  Entries these changes deleted keep their IDs
  // until the save, so that a handle to one never reaches a new entry.
  uint8_t *used = static_cast<uint8_t *>(PlatWorkAlloc(kIdSpace));
  if (used == nullptr) return kStageNoMemory;
  for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    MarkEntry(used, entry);
  }
  for (const ABMEntry *entry = changes->pending; entry != nullptr; entry = entry->next) {
    MarkEntry(used, entry);
  }
  for (const StagedUndo *undo = changes->undo; undo != nullptr; undo = undo->older) {
    if (undo->kind == kUndoDelete) MarkEntry(used, undo->entry);
    if (undo->kind == kUndoMembers) {
      const uint16_t *members = static_cast<const uint16_t *>(undo->payload);
      for (unsigned j = 1; j <= members[0]; ++j) Mark(used, members[j]);
    }
  }
  *id = 0;
  for (uint16_t candidate = 1; candidate < kIdSpace && *id == 0; ++candidate) {
    if (used[candidate] == 0) *id = candidate;
  }
  PlatWorkFree(used);
  return *id == 0 ? kStageFull : kStageOk;
}

StageResult StagePerson(ABMBook *book, StagedChanges *changes, const char *name,
                        const char *address, const char *comment, ABMEntry **made) {
  if (!FieldFits(kFieldAddress, address)) return kStageRefused;
  return Stage(book, changes, name, address, comment, made);
}

StageResult StageInsert(ABMBook *book, StagedChanges *changes, ABMInstance *instance) {
  if (!FieldFits(kFieldName, instance->name) || !FieldFits(kFieldAddress, instance->address)) {
    return kStageRefused;
  }
  if (book->entryCount >= bookformat::kMaxEntries) return kStageFull;
  uint16_t id = 0;
  StageResult result = ChooseFreeId(book, changes, &id);
  if (result != kStageOk) return result;
  uint32_t position = 0;
  ABMEntry *entry = InsertEntry(instance, id, &position);
  if (entry == nullptr) return kStageNoMemory;
  entry->flags |= kEntryStagedNew;
  SpliceInsert(&changes->splice, position, entry);
  return kStageOk;
}

StageResult StageGroup(ABMBook *book, StagedChanges *changes, const char *name, const char *comment,
                       ABMEntry **made) {
  StageResult result = Stage(book, changes, name, nullptr, comment, made);
  if (result == kStageOk) book->mayHaveGroups = 1;
  return result;
}

void StagePlace(ABMBook *book, StagedChanges *changes) {
  if (changes->pending == nullptr) return;
  // One addition is placed by a binary search
  // in the book's order array rather than by a merge that walks the list.
  uint32_t at = 0;
  if (changes->pending->next == nullptr && PlaceEntry(book, changes->pending, &at)) {
    SpliceInsert(&changes->splice, at, changes->pending);
    changes->pending = nullptr;
    return;
  }
  ABMEntry *sorted = SortEntries(changes->pending);
  // The places the merge gives the additions go to the splice plan, while
  // they are few enough for it.
  ABMEntry *added[kMaxSplicePieces];
  uint32_t placed[kMaxSplicePieces];
  uint32_t count = 0;
  for (ABMEntry *entry = sorted; entry != nullptr && count <= kMaxSplicePieces;
       entry = entry->next) {
    if (count < kMaxSplicePieces) added[count] = entry;
    ++count;
  }
  bool planned = changes->splice.usable != 0 && count < kMaxSplicePieces;
  if (!planned) SpliceGiveUp(&changes->splice);
  book->head = MergeEntries(sorted, book->head, placed, planned ? count : 0);
  for (uint32_t i = 0; planned && i < count; ++i)
    SpliceInsert(&changes->splice, placed[i], added[i]);
  changes->pending = nullptr;
  ++book->listGeneration;
}

StageResult StageMembers(ABMBook *book, StagedChanges *changes, ABMEntry *group,
                         ABMEntry *const *members, int count) {
  StageResult result = CheckGroup(group);
  if (result != kStageOk) return result;
  if (count < 0 || (count > 0 && members == nullptr)) return kStageRefused;
  if (count > bookformat::kMaxMembers) return kStageTooManyMembers;
  for (int i = 0; i < count; ++i) {
    result = CheckMember(group, members[i]);
    if (result != kStageOk) return result;
    for (int j = 0; j < i; ++j) {
      if (members[j] == members[i]) return kStageDuplicateMember;
    }
  }
  result = MakeIdsUnique(book, changes);
  if (result != kStageOk) return result;
  uint16_t *words = NewMemberArray(changes, group, static_cast<unsigned>(count));
  if (words == nullptr) return kStageNoMemory;
  for (int i = 0; i < count; ++i) words[i + 1] = EntryId(members[i]);
  book->dirty = 1;
  return kStageOk;
}

StageResult StageAddMember(ABMBook *book, StagedChanges *changes, ABMEntry *group,
                           ABMEntry *member) {
  StageResult result = CheckGroup(group);
  if (result == kStageOk) result = CheckMember(group, member);
  if (result == kStageOk) result = MakeIdsUnique(book, changes);
  if (result != kStageOk) return result;
  const uint16_t *old = EntryMembers(group);
  if (Names(old, EntryId(member))) return kStageDuplicateMember;
  // The old array is read before the new one may replace (and free) it.
  uint16_t copy[bookformat::kMaxMembers + 1];
  memcpy(copy, old, (old[0] + 1u) * sizeof(uint16_t));
  if (copy[0] >= bookformat::kMaxMembers) {
    result = DropMembersNamingNothing(book, changes, copy);
    if (result != kStageOk) return result;
    if (copy[0] >= bookformat::kMaxMembers) return kStageTooManyMembers;
  }
  uint16_t *words = NewMemberArray(changes, group, copy[0] + 1u);
  if (words == nullptr) return kStageNoMemory;
  memcpy(words + 1, copy + 1, copy[0] * sizeof(uint16_t));
  words[copy[0] + 1] = EntryId(member);
  book->dirty = 1;
  return kStageOk;
}

StageResult StageRemoveMember(ABMBook *book, StagedChanges *changes, ABMEntry *group,
                              ABMEntry *member) {
  StageResult result = CheckGroup(group);
  if (result == kStageOk && member == nullptr) result = kStageRefused;
  if (result == kStageOk) result = MakeIdsUnique(book, changes);
  if (result != kStageOk) return result;
  uint16_t id = EntryId(member);
  uint16_t copy[bookformat::kMaxMembers + 1];
  memcpy(copy, EntryMembers(group), (EntryMembers(group)[0] + 1u) * sizeof(uint16_t));
  if (!Names(copy, id)) return kStageNotMember;
  unsigned kept = 0;
  for (unsigned j = 1; j <= copy[0]; ++j) {
    if (copy[j] != id) copy[++kept] = copy[j];
  }
  uint16_t *words = NewMemberArray(changes, group, kept);
  if (words == nullptr) return kStageNoMemory;
  memcpy(words + 1, copy + 1, kept * sizeof(uint16_t));
  book->dirty = 1;
  return kStageOk;
}

StageResult StageReplace(ABMBook *book, StagedChanges *changes, ABMEntry *entry, const char *name,
                         const char *address, const char *comment) {
  if (entry == nullptr) return kStageRefused;
  if (StagedGone(entry)) return kStageGone;
  if (name != nullptr && !FieldFits(kFieldName, name)) return kStageRefused;
  if (address != nullptr && (EntryIsGroup(entry) || !FieldFits(kFieldAddress, address))) {
    return kStageRefused;
  }
  if (!FieldFits(kFieldComment, comment)) return kStageRefused;
  if (name != nullptr && strcmp(name, entry->storedName) == 0) name = nullptr;
  if (name != nullptr) {
    // A move places the entry among the others, so additions go first; and
    // a member must keep naming the entry it named wherever this one goes.
    StagePlace(book, changes);
    StageResult result = MakeIdsUnique(book, changes);
    if (result != kStageOk) return result;
  }
  StagedUndo *undo = NewUndo(kUndoReplace, entry);
  char *storedName = name == nullptr ? nullptr : MemStrDup(name);
  char *displayName = DisplayNameOf(storedName);
  char *newAddress = address == nullptr ? nullptr : MemStrDup(address);
  char *newComment = comment == nullptr ? nullptr : MemStrDup(comment);
  if (undo == nullptr || (name != nullptr && (storedName == nullptr || displayName == nullptr)) ||
      (address != nullptr && newAddress == nullptr) ||
      (comment != nullptr && newComment == nullptr)) {
    MemFree(undo);
    FreeNames(storedName, displayName);
    MemFree(newAddress);
    MemFree(newComment);
    return kStageNoMemory;
  }
  uint32_t from = 0;
  uint32_t to = 0;
  if (name != nullptr) {
    undo->storedName = entry->storedName;
    undo->displayName = entry->displayName;
    undo->sortOffset = entry->sortOffset;
    undo->sortKey = entry->sortKey;
    entry->storedName = storedName;
    entry->displayName = displayName;
    SetSortWord(entry);
    if (UnlinkEntry(book, entry, &undo->previous, &from)) {
      undo->moved = true;
      if (!PlaceEntry(book, entry, &to)) {
        ABMEntry *before = nullptr;
        FindInsertionPoint(book->head, EntrySortWord(entry), &before, &to);
        RelinkEntry(book, entry, before);
      }
    }
  }
  PlanReplace(book, changes, entry, undo->moved, from, to);
  if (address != nullptr) {
    undo->payload = entry->payload;
    entry->payload = newAddress;
  }
  if (comment != nullptr) {
    undo->comment = entry->comment;
    entry->comment = newComment;
  }
  Push(changes, undo);
  // A move has changed the list's shape, and said so; texts are no part of it.
  book->dirty = 1;
  return kStageOk;
}

StageResult StageDelete(ABMBook *book, StagedChanges *changes, ABMEntry *entry) {
  if (entry == nullptr) return kStageRefused;
  if (StagedGone(entry)) return kStageGone;
  StagedUndo *undo = NewUndo(kUndoDelete, entry);
  if (undo == nullptr) return kStageNoMemory;
  StagePlace(book, changes);
  uint32_t position = 0;
  if (!UnlinkEntry(book, entry, &undo->previous, &position)) {
    MemFree(undo);
    return kStageRefused;
  }
  SpliceRemove(&changes->splice, position);
  entry->flags |= kEntryStagedGone;
  Push(changes, undo);
  --book->entryCount;
  book->dirty = 1;
  return kStageOk;
}

void StageKeep(ABMBook *, StagedChanges *changes) {
  // A full save writes every entry's flags afresh; a spliced one leaves the
  // list as it stands, so the marks of these changes go here.  Left on an
  // addition, its mark would have the next change's undo take it out of the
  // list while the file keeps it.  The plan names every entry the splice
  // encoded from memory, and so every addition and every new member array.
  if (changes->splice.usable != 0) {
    for (unsigned i = 0; i < changes->splice.pieceCount; ++i) {
      ABMEntry *entry = changes->splice.pieces[i].entry;
      if (entry != nullptr) entry->flags &= ~(kEntryStagedNew | kEntryStagedMembers);
    }
  }
  while (changes->undo != nullptr) {
    StagedUndo *undo = changes->undo;
    changes->undo = undo->older;
    if (undo->kind == kUndoDelete) FreeEntry(undo->entry);
    FreeNames(undo->storedName, undo->displayName);
    MemFree(undo->comment);
    MemFree(undo->payload);
    MemFree(undo);
  }
  FreeEntries(&changes->pending);  // a commit has placed them; none are left
}

void StageUndo(ABMBook *book, StagedChanges *changes) {
  while (changes->undo != nullptr) {
    StagedUndo *undo = changes->undo;
    changes->undo = undo->older;
    ABMEntry *entry = undo->entry;
    switch (undo->kind) {
      case kUndoDelete:
        RelinkEntry(book, entry, undo->previous);
        entry->flags &= ~kEntryStagedGone;
        break;
      case kUndoReplace:
        if (undo->moved) {
          ABMEntry *ignored = nullptr;
          UnlinkEntry(book, entry, &ignored);
          RelinkEntry(book, entry, undo->previous);
        }
        if (undo->storedName != nullptr) {
          FreeNames(entry->storedName, entry->displayName);
          entry->storedName = undo->storedName;
          entry->displayName = undo->displayName;
          entry->sortOffset = undo->sortOffset;
          entry->sortKey = undo->sortKey;
        }
        if (undo->payload != nullptr) {
          MemFree(entry->payload);
          entry->payload = undo->payload;
        }
        if (undo->comment != nullptr) {
          MemFree(entry->comment);
          entry->comment = undo->comment;
        }
        break;
      case kUndoMembers:
        MemFree(entry->payload);
        entry->payload = undo->payload;
        entry->flags &= ~kEntryStagedMembers;
        break;
      case kUndoRenumber:
        entry->flags = (entry->flags & ~kEntryIdMask) | undo->oldId;
        break;
    }
    MemFree(undo);
  }
  // Additions go last: a record may have changed one still pending, or name
  // a placed one as the entry it followed; removing it leaves its
  // neighbours joined as they were.
  FreeEntries(&changes->pending);
  for (ABMEntry **link = &book->head; *link != nullptr;) {
    ABMEntry *entry = *link;
    if ((entry->flags & kEntryStagedNew) != 0) {
      *link = entry->next;
      FreeEntry(entry);
    } else {
      link = &entry->next;
    }
  }
  book->entryCount = changes->entryCount;
  book->nextId = changes->nextId;
  book->idCeiling = changes->idCeiling;
  book->dirty = changes->dirty;
  ++book->listGeneration;
}

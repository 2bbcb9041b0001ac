// Staged changes: many edits of a loaded book's list that one save commits
// together, and that an undo log takes back exactly when the save fails.
//
// Every edit leaves the list as the same edits made one call at a time
// would: a new or renamed entry goes ahead of the first entry whose sort
// word is not smaller, so equal sort words stand newest first.  Additions
// are gathered and placed together (one stable sort and one merge) before
// anything that depends on positions: placing them one walk each would make
// an import quadratic.
//
// IDs given to new entries never equal an ID that an entry or a member
// array holds, so no group gains a member it did not name.  The book keeps
// a ceiling of the IDs in use; a new ID is the ceiling plus one unless the
// ceiling has reached the top of the ID space, when a free ID is searched.
//
// Entries deleted or changed here stay allocated, with their old strings
// and member arrays, until the changes are kept or undone: the undo log
// points at them.
#pragma once

#include <cstdint>

#include "store/entries.h"
#include "store/splice.h"

struct ABMBook;
struct StagedUndo;

enum StageResult : int {
  kStageOk = 0,
  kStageRefused = 1,         // empty or over-long text, or a group's address
  kStageFull = 2,            // the book already holds the most entries it can
  kStageNoMemory = 3,        // nothing changed
  kStageGone = 4,            // the entry was deleted by these changes
  kStageNotGroup = 5,        // members asked of a person
  kStageTooManyMembers = 6,  // a member list holds at most 255 entries
  kStageSelfMember = 7,      // a group cannot be its own member
  kStageDuplicateMember = 8,
  kStageNotMember = 9,  // removing a member the group does not name
};

struct StagedChanges {
  ABMInstance *owner;  // the instance the changes were begun on
  ABMEntry *pending;   // additions not yet placed, newest first
  StagedUndo *undo;    // newest first
  bool idsUnique;      // no two entries of the list share an ID
  // The book as it was when the changes began.
  uint16_t entryCount;
  uint16_t nextId;
  uint16_t idCeiling;
  int32_t dirty;
  // How the save can splice these changes into the remembered image.
  SplicePlan splice;
};

void StageBegin(ABMBook *book, ABMInstance *owner, StagedChanges *changes);
// The new entry through *made (optional).  The texts are checked as
// ABMAddItem checks them: name and address not empty, at most 24 and 255
// characters; a null comment is an empty one.
StageResult StagePerson(ABMBook *book, StagedChanges *changes, const char *name,
                        const char *address, const char *comment, ABMEntry **made);
// The person in the instance's buffers (ABMAddItem's one addition), placed
// at once by InsertEntry.
StageResult StageInsert(ABMBook *book, StagedChanges *changes, ABMInstance *instance);
StageResult StageGroup(ABMBook *book, StagedChanges *changes, const char *name, const char *comment,
                       ABMEntry **made);
// Replaces a group's member list; members must be live entries of the book,
// none twice and not the group itself.
StageResult StageMembers(ABMBook *book, StagedChanges *changes, ABMEntry *group,
                         ABMEntry *const *members, int count);
StageResult StageAddMember(ABMBook *book, StagedChanges *changes, ABMEntry *group,
                           ABMEntry *member);
StageResult StageRemoveMember(ABMBook *book, StagedChanges *changes, ABMEntry *group,
                              ABMEntry *member);
// Null keeps a field.  A new name moves the entry to where an addition of
// that name would go; it keeps its ID, so memberships follow it.  Groups
// have no address.
StageResult StageReplace(ABMBook *book, StagedChanges *changes, ABMEntry *entry, const char *name,
                         const char *address, const char *comment);
// Members naming the entry drop out at the save.
StageResult StageDelete(ABMBook *book, StagedChanges *changes, ABMEntry *entry);
// Links the pending additions into the list.
void StagePlace(ABMBook *book, StagedChanges *changes);
// True when the entry is one these changes deleted.
bool StagedGone(const ABMEntry *entry);

// The save succeeded: release what the undo log kept.
void StageKeep(ABMBook *book, StagedChanges *changes);
// Puts the list, the counts and the dirty flag back as they were at
// StageBegin.  Allocates nothing, so it cannot fail.
void StageUndo(ABMBook *book, StagedChanges *changes);

// ID for a new entry that no entry and no member array holds (entries these
// changes deleted included) into *id.
StageResult ChooseFreeId(ABMBook *book, const StagedChanges *changes, uint16_t *id);

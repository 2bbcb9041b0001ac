// Change sets: many changes to one book written by one atomic save.
//
// Internal to the library and its tool: none of this is exported from
// libabm.so or abm.dll, whose export tables hold the eleven ABM calls only.
// A program that uses it links the static core library (abm_core) for the
// ABM calls as well, and must not also load the shared library: each copy
// has its own registries of books and views.
//
// Life of a change set, on an open ABMInstance:
//
//   ABMChanges *changes = BeginChanges(instance, &why);   // null: see `why`
//   ChangesAddPerson(changes, "Ann Lee", "al", nullptr, &ann);
//   ChangesAddGroup(changes, "Team", "", &team);
//   ChangesAddMember(changes, team, ann);
//   if (CommitChanges(changes) != kChangeOk) { ... nothing was changed ... }
//
// A set is one change of the book, as ABMAddItem is: BeginChanges takes
// the book's writer lock (ADDRBOOK.LCK, waiting a bounded time for another
// program's change) and brings the list up to the file as it is now; the
// set holds the lock, and the book loaded, until CommitChanges or
// AbandonChanges, which both end the set, release the lock and free the set.
// Other programs' changes wait for it meanwhile, so keep a set short.  One
// set at a time is open on a book in a process: while it is, ABMAddItem and
// ABMDeleteViewItem on that book fail (0) and a second BeginChanges fails
// with kChangeBusy.  ABMTerminate of the instance abandons a set still open
// on it.  Calls of one set come one at a time, like every call of the
// library.
//
// Each operation changes the list in memory at once, checked as the one-call
// path checks it, and leaves it as the same changes made one call at a time
// would: sorted by sort word, equal sort words newest first.  Views of the
// book in this process show the changes as they are made, additions from the
// next call that looks at positions (ChangesCount, ChangesEntryAt, the
// finds, ChangesReplace of a name, ChangesDelete) or the commit on; many
// additions in a row are placed together by one sort and one merge, so
// importing n entries costs O(n log n), not a walk each.
//
// CommitChanges writes the whole book once.  If that fails, the list, the
// file and every count are exactly as they were before BeginChanges.  The
// file written is the file the same changes made one call at a time would
// leave (for the changes the eleven calls can make).
//
// Entries are named by ABMChangeEntry handles, returned by the additions and
// the lookups.  A handle stays valid, and names the same entry, until the set
// ends, whatever else moves: a replaced entry keeps its handle (and its
// memberships).  A handle of an entry deleted in the set stays safe to pass:
// operations on it fail with kChangeGone.  Handles are never valid in
// another set; look entries up again after a commit.
//
// Strings passed in are copied; nothing handed out needs freeing except the
// ABMItem of ChangesGetItem (ABMFreeItem).  Limits are those of ABMAddItem:
// names 1-24 characters, addresses 1-255, comments 0-255 (null: empty when
// adding, unchanged when replacing).
#pragma once

#include "abm.h"
#include "store/staging.h"

struct ABMChanges;
typedef struct ABMEntry *ABMChangeEntry;

enum ChangeResult : int {
  kChangeOk = kStageOk,
  kChangeRefused = kStageRefused,  // bad argument: empty or over-long text, null
                                   // handle, an address for a group
  kChangeFull = kStageFull,        // the book holds 4095 entries already
  kChangeNoMemory = kStageNoMemory,
  kChangeGone = kStageGone,                        // the entry was deleted in this set
  kChangeNotGroup = kStageNotGroup,                // member operation on a person
  kChangeTooManyMembers = kStageTooManyMembers,    // a 256th member
  kChangeSelfMember = kStageSelfMember,            // a group as its own member
  kChangeDuplicateMember = kStageDuplicateMember,  // a member named twice
  kChangeNotMember = kStageNotMember,              // removing what the group does not name
  kChangeBusy = 20,        // begin: another change set is open on this book, or another
                           // program's change held the book's lock past the wait
  kChangeUnreadable = 21,  // begin: the book file is malformed or unreadable
  kChangeNotSaved = 22,    // commit: the file could not be written; nothing changed
};

// Opens a change set on the instance's book, under its writer lock, from the
// file as it is now.  Null on
// failure, with the reason through `result` when it is not null (kChangeRefused
// for a null or terminated instance, kChangeBusy, kChangeUnreadable,
// kChangeNoMemory); LastBookFailure (api/internal.h) tells which file failed
// and how, a lock file that cannot be opened from an unreadable book among
// them.
ABMChanges *BeginChanges(ABMInstance *instance, ChangeResult *result);

// Adds a person, or a group with no members.  The new entry's handle goes
// through `made` when it is not null.  A group's name is matched by
// ABMExpandGroup without regard to case; nothing refuses a second group of
// the same name.
ChangeResult ChangesAddPerson(ABMChanges *changes, const char *name, const char *address,
                              const char *comment, ABMChangeEntry *made);
ChangeResult ChangesAddGroup(ABMChanges *changes, const char *name, const char *comment,
                             ABMChangeEntry *made);

// Member lists, persons or groups, at most 255, none twice, never the group
// itself (a group may still reach itself through another group: expansion
// skips such a cycle).  ChangesSetMembers replaces the whole list with
// `count` handles in the order given; ChangesAddMember appends one;
// ChangesRemoveMember takes out every mention of one.
ChangeResult ChangesSetMembers(ABMChanges *changes, ABMChangeEntry group,
                               const ABMChangeEntry *members, int count);
ChangeResult ChangesAddMember(ABMChanges *changes, ABMChangeEntry group, ABMChangeEntry member);
ChangeResult ChangesRemoveMember(ABMChanges *changes, ABMChangeEntry group, ABMChangeEntry member);

// Replaces an entry's name, address or comment; null keeps that field, and a
// group takes no address.  A new name moves the entry to where adding that
// name would put it (ahead of equal sort words); the entry keeps its handle
// and every group that names it still does.
ChangeResult ChangesReplace(ABMChanges *changes, ABMChangeEntry entry, const char *name,
                            const char *address, const char *comment);

// Deletes an entry; groups naming it lose that member when the set is saved.
ChangeResult ChangesDelete(ABMChanges *changes, ABMChangeEntry entry);

// The list as it stands in the set, read as a view reads it: with
// includeGroups nonzero every entry, else persons only; indexes from 0 in
// sorted order.  ChangesCount is -1 for a null set; ChangesEntryAt is null
// past the end.  Reading indexes in rising order walks the list once.
int ChangesCount(ABMChanges *changes, int includeGroups);
ABMChangeEntry ChangesEntryAt(ABMChanges *changes, int includeGroups, int index);
// First entry in sorted order whose display name equals `name` without
// regard to case: a group (ChangesFindGroup, the match ABMExpandGroup makes)
// or a person (ChangesFindPerson; with a non-null `address`, also of that
// exact address).  Null when there is none.
ABMChangeEntry ChangesFindGroup(ABMChanges *changes, const char *name);
ABMChangeEntry ChangesFindPerson(ABMChanges *changes, const char *name, const char *address);
// The entry as an ABMItem (as ABMGetViewItem makes it; free with
// ABMFreeItem), or null for a null or deleted handle or no memory.
ABMItem *ChangesGetItem(ABMChanges *changes, ABMChangeEntry entry);
// Handles of the group's members that name an entry, in member order, into
// `out` (up to `capacity`); returns how many there are (which may exceed
// `capacity`), or -1 when `group` is not a live group.
int ChangesGetMembers(ABMChanges *changes, ABMChangeEntry group, ABMChangeEntry *out, int capacity);

// Writes every change in one atomic save and ends the set (freed either
// way).  kChangeOk, also when nothing changed (nothing is written then);
// kChangeNotSaved when the save failed, with everything as before
// BeginChanges and the cause for LastBookFailure; kChangeRefused for a null
// set.
ChangeResult CommitChanges(ABMChanges *changes);
// Ends the set with nothing written and everything as before BeginChanges.
void AbandonChanges(ABMChanges *changes);

// The one-call changes (ABMAddItem, ABMDeleteViewItem) are sets of one
// change that live within the call, on the caller's stack: BeginOneChange
// takes the writer lock and refreshes the list (false: nothing is held, no
// change can be made); the caller stages its change on the locked book;
// EndOneChange saves it when `keep` (true: the file holds it) or undoes it,
// and releases the lock.  The book is locked for the call throughout.
bool BeginOneChange(ABMInstance *instance, StagedChanges *staged);
bool EndOneChange(ABMInstance *instance, bool keep);

// For ABMTerminate: abandons a set still open on `instance`.
void AbandonChangesOfInstance(ABMInstance *instance);

/* abm.h -- personal address book kept in one file, ADDRBOOK.DAT.

   A caller opens the book of a directory with ABMInitialize, works on it
   through the functions below and closes it with ABMTerminate.  Every record
   and string the library hands out is released by the matching ABMFree*
   function, never by the caller's own allocator.  Items and group lists must
   be released before the process's last ABMTerminate; views of an instance
   are released by ABMFreeView (ABMTerminate releases any left open).

   Several programs may share one book.  Every change holds an advisory lock
   on ADDRBOOK.LCK beside the book from its reading of the file to its atomic
   replacement, and starts from the file as it is then, so nothing another
   program saved is lost; a change that waits more than 10 seconds for
   another program's change fails (0) with nothing changed.  Programs that do
   not take the lock are not held back by it.

   Limits: a name holds at most 24 characters, an address or a comment at most
   255; a book holds at most 4095 entries and a group at most 255 members.
   Strings are 8-bit and zero-terminated.

   Copyright (c) 2026-2027 The abm maintainers.  abm is free software under
   the MIT licence: see the file LICENSE. */
#ifndef ABM_H
#define ABM_H

/* Version of this header and of the library built with it. */
#define ABM_VERSION "1.0.0"
#define ABM_VERSION_MAJOR 1
#define ABM_VERSION_MINOR 0
#define ABM_VERSION_PATCH 0

/* Limits.  Lengths count the characters of the stored text (one byte each,
   terminator not included); longer input is refused, never cut. */
#define ABM_MAX_NAME_LENGTH 24
#define ABM_MAX_ADDRESS_LENGTH 255
#define ABM_MAX_COMMENT_LENGTH 255
#define ABM_MAX_ENTRIES 4095 /* persons and groups of one book together */
#define ABM_MAX_MEMBERS 255  /* members of one group */
/* Flattening a group gives up past this many items in its list, or past
   this many member IDs looked at (ABMExpandGroup). */
#define ABM_MAX_FLAT_ITEMS 65535
#define ABM_MAX_FLAT_REFERENCES 4194304

#if defined(_WIN32) && !defined(_WIN64)
#define ABM_CALL __stdcall
#else
#define ABM_CALL
#endif

#if defined(_WIN32)
#if defined(ABM_BUILDING)
#define ABM_EXPORT __declspec(dllexport)
#else
#define ABM_EXPORT
#endif
#else
#define ABM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int ABMInt32;

/* One caller's open book; opaque. */
typedef struct ABMInstance ABMInstance;

/* A view over a book's entries in sorted order; an opaque pointer-sized
   handle.  A freed handle is never valid again. */
typedef struct ABMViewOpaque *ABMViewHandle;

/* An entry as handed out by ABMGetViewItem.  Every string is a separate copy
   owned by the item; a string is null only when its copy ran out of memory. */
typedef struct ABMItem {
  ABMInt32 isGroup;        /* 1 for a group, 0 for a person */
  ABMInt32 sortWordOffset; /* index in name where the sort word begins */
  char *name;              /* display name: every "%" shown as a blank */
  char *address;           /* a person's address; "<Group>" for a group */
  char *comment;           /* empty when the entry has none */
} ABMItem;

/* One member of an expanded group; the list ends at a null next. */
typedef struct ABMGroupItem {
  struct ABMGroupItem *next;
  ABMInt32 isGroup; /* 1 for a nested group, 0 for a person */
  ABMInt32 sortWordOffset;
  char *name;
  char *address; /* empty for a nested group */
  char *comment;
} ABMGroupItem;

/* Opens an instance on the book in `directory` (relative names resolve
   against the current directory; the directory need not exist).  Stores the
   instance, or null on failure, through `out` when `out` is not null.
   Returns 1 on success, 0 on failure (null argument, no memory, a directory
   whose absolute form is too long).  Nothing is read until it is needed. */
ABM_EXPORT int ABM_CALL ABMInitialize(ABMInstance **out, const char *directory);

/* Closes an instance, releasing any view still open on it.  Writes nothing:
   every change was written by the call that made it.  Returns 1, or 0 for a
   null instance or one that is not open.  Every call that takes an instance
   fails like null for a terminated one (unless a newer instance has taken
   its address). */
ABM_EXPORT int ABM_CALL ABMTerminate(ABMInstance *instance);

/* Adds a person in sorted position, into the book as the file holds it now,
   and rewrites the book file.  `name` and `address` must be non-empty;
   `comment` may be null or empty.  Returns 1 when the person was added and
   the file written; 0 otherwise (null or empty argument, a name over 24 or an
   address or comment over 255 characters, a full book, a book that cannot be
   read, no memory, another program's change holding the book past the wait,
   or a failed write), after which the book is as it was. */
ABM_EXPORT int ABM_CALL ABMAddItem(ABMInstance *instance, const char *name, const char *address,
                                   const char *comment);

/* Releases an item from ABMGetViewItem.  Does nothing for null, for an item
   released before (unless a newer item has taken its address), or for an
   address that is no item. */
ABM_EXPORT void ABM_CALL ABMFreeItem(ABMItem *item);

/* Opens a view on the book, reading the file if it changed.  `includeGroups`
   nonzero shows every entry, 0 persons only.  Returns the view, or null
   (null instance, unreadable book, no memory). */
ABM_EXPORT ABMViewHandle ABM_CALL ABMInitView(ABMInstance *instance, int includeGroups);

/* Returns a new item for the entry at `index` (0-based among the visible
   entries), or null for an unknown view, an index outside the view, or no
   memory.  The item stays valid until ABMFreeItem, whatever happens to the
   book or the view. */
ABM_EXPORT ABMItem *ABM_CALL ABMGetViewItem(ABMViewHandle view, int index);

/* Deletes the entry the view shows at `index` and rewrites the book file.
   When another program saved since, the entry is looked up by its content
   in the file as it is now, and nothing is deleted if it is gone.  Returns 1,
   also when no entry stands at `index` or it is gone; 0 for an unknown view,
   an unreadable book, another program's change holding the book past the
   wait, or a failed write (the book is then as it was). */
ABM_EXPORT int ABM_CALL ABMDeleteViewItem(ABMViewHandle view, int index);

/* Returns the number of entries the view shows, after bringing the book up to
   what another program saved; -1 for an unknown view. */
ABM_EXPORT int ABM_CALL ABMGetViewCount(ABMViewHandle view);

/* Releases a view.  Returns 1, or 0 for an unknown view. */
ABM_EXPORT int ABM_CALL ABMFreeView(ABMViewHandle view);

/* Returns the members of the group whose display name equals `groupName`
   without regard to case, as a list released by ABMFreeGroup.  With
   `recurse` nonzero nested groups are replaced by their members (a group
   already being expanded is skipped, so cycles end).  Returns null for a
   null instance, an unreadable book, no such group, or no members; and,
   when flattening, for a list that would hold more than ABM_MAX_FLAT_ITEMS
   items or a walk that would look at more than ABM_MAX_FLAT_REFERENCES
   member IDs (groups that name each other many times multiply into
   billions), so that no call takes more than some tens of milliseconds and
   tens of MiB.  A flattening that lists no entry twice stays far below
   both. */
ABM_EXPORT ABMGroupItem *ABM_CALL ABMExpandGroup(ABMInstance *instance, const char *groupName,
                                                 int recurse);

/* Releases a list from ABMExpandGroup, from `first` along the next fields,
   stopping at the first address that is no live group item: a list released
   twice is left alone.  Does nothing for null. */
ABM_EXPORT void ABM_CALL ABMFreeGroup(ABMGroupItem *first);

#ifdef __cplusplus
}
#endif

#endif /* ABM_H */

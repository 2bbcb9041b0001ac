// What the exported operations keep beyond the store: the view record, the
// release of an instance's views, group expansion and the choice of new IDs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/frame.h"
#include "registry/registry.h"
#include "store/book.h"

struct ABMEntry;

// A record of the view registry.  The cursor remembers where the last item
// lookup ended, so reading a view in index order walks the list once; it is
// trusted only while the book's list generation is the one it was taken at.
struct ABMView {
  RegistryHeader header;
  ABMInstance *instance;
  int32_t includeGroups;
  ABMEntry *cursorEntry;  // null: no cursor yet
  int32_t cursorIndex;
  uint32_t cursorGeneration;
};

// Items and group items are handed out behind a link that keeps them in a
// live set until they are released, so that a release can check the
// caller's address before reading it (registry.h).
struct HeldItem {
  LiveLink live;
  ABMItem item;
};
struct HeldGroupItem {
  LiveLink live;
  ABMGroupItem item;
};
extern LiveSet g_liveItems;
extern LiveSet g_liveGroupItems;

// The frame of every exported call that reaches a book.  BeginInstanceCall
// takes the process-wide call lock and locks the instance's book;
// BeginViewCall does the same for the instance of a registered view, whose
// flag it gives.  Both return null, holding nothing, for a null or
// terminated instance or an unknown view; otherwise the call ends, on every
// path, with EndInstanceCall, which unlocks both (and, in the tests' build,
// checks that the book's list agrees with the file image it keeps).
ABMBook *BeginInstanceCall(ABMInstance *instance);
ABMBook *BeginViewCall(ABMViewHandle view, ABMInstance **instance, int32_t *includeGroups);
void EndInstanceCall(ABMInstance *instance);

// A new item holding copies of the entry's strings, or null; a string
// that cannot be copied stays null.
ABMItem *MakeItem(const ABMEntry *entry);

// Releases every view still open on `instance` (its load reference too).
void FreeViewsOfInstance(ABMInstance *instance);

// Caps on one flattening: items in the list and member IDs looked at.
constexpr uint32_t kMaxFlatItems = ABM_MAX_FLAT_ITEMS;
constexpr uint32_t kMaxFlatReferences = ABM_MAX_FLAT_REFERENCES;

// Members of a group's member array as a new item list; with `recurse`
// nested groups are replaced by their members, skipping any group already
// being expanded on the current path, and the result is null past either
// cap or when the working tables cannot be allocated.
ABMGroupItem *ExpandMembers(ABMInstance *instance, const uint16_t *members, int32_t recurse);

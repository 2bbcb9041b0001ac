// Process-wide registries of records reached through handles: books (one
// per canonical directory) and views.  A record's own handle is a serial
// number drawn from one process-wide counter, so handles of the two
// registries never collide and a removed handle is never handed out again.
// The registry knows only the header every record starts with; what a
// record holds belongs to its owner (books to the store, views to the API).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// First fields of every registry record.
struct RegistryHeader {
  PlatHandle next;      // platform handle of the next record, or 0
  uintptr_t ownHandle;  // the handle callers hold
};

extern PlatHandle g_bookRegistry;
extern PlatHandle g_viewRegistry;

// New zero-filled record at the front of the registry; returns its platform
// handle, or 0.
PlatHandle RegistryAdd(PlatHandle *head, size_t size);
// Platform handle of the record whose own handle is `handle`, or 0.
PlatHandle RegistryFindByHandle(PlatHandle head, uintptr_t handle);
// Unlinks and frees the record whose own handle is `handle`; 1, or 0 when
// it is not registered.
int RegistryRemove(PlatHandle *head, uintptr_t handle);
// The own handle of a registered record.
uintptr_t RegistryOwnHandle(PlatHandle record);
// The record after `record` in its registry, or 0 at the end.
PlatHandle RegistryNext(PlatHandle record);

// Sets of records handed to callers by address (instances, items, group
// items).  An address a caller passes is looked up before anything it points
// to is touched, so a released or foreign address is refused rather than
// read: only members are ever dereferenced, candidates only compared.  An
// address that a later record has taken again counts as that record.  Each
// member holds a LiveLink, whose own address is the key.
struct LiveLink {
  LiveLink *next;
};

// The keys lie in a table of slots, by linear probing, so that a lookup
// reads the table alone and never a member.  The slots come in pages of
// kLivePageSlots; the owner provides the first, zero-filled.  The table
// doubles (into pages of its own, the old ones given back) before it is
// half full, so every call costs the same however many members there are
// (callers may hold millions of group items); when the pages for a larger
// table cannot be had it stays as it is and fills further, down to one
// free slot, past which an addition still succeeds but goes unrecorded:
// that member is then never released, which a set of that size never
// meets short of running out of memory.
constexpr unsigned kLivePageBits = 12;
constexpr size_t kLivePageSlots = size_t{1} << kLivePageBits;
constexpr unsigned kLiveMostBits = 25;
constexpr size_t kLiveMostPages = size_t{1} << (kLiveMostBits - kLivePageBits);
struct LiveSet {
  uintptr_t *pages[kLiveMostPages];
  PlatHandle records[kLiveMostPages];  // of the pages the set made, 0 for the owner's
  unsigned bits;                       // 2^bits slots, at least a page of them
  size_t members;
};

void LiveSetAdd(LiveSet *set, LiveLink *member);
// True when `candidate` is the address of a member's link.
bool LiveSetHas(const LiveSet *set, uintptr_t candidate);
// Takes the member whose link is at `candidate` out of the set; false when
// there is none.
bool LiveSetRemove(LiveSet *set, uintptr_t candidate);

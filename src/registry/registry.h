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
// member holds a LiveLink that chains it into its bucket; the link's own
// address is the key.
struct LiveLink {
  LiveLink *next;
};

// 2^bits buckets; the owner provides them, zero-filled, sized for the
// number of members it expects, so a lookup walks a few links at most.
struct LiveSet {
  LiveLink **buckets;
  unsigned bits;
};

void LiveSetAdd(LiveSet *set, LiveLink *member);
// True when `candidate` is the address of a member's link.
bool LiveSetHas(const LiveSet *set, uintptr_t candidate);
// Takes the member whose link is at `candidate` out of the set; false when
// there is none.
bool LiveSetRemove(LiveSet *set, uintptr_t candidate);

#include "registry/registry.h"

PlatHandle g_bookRegistry;
PlatHandle g_viewRegistry;

namespace {

// Starts high so handles do not look like indexes or small integers.
uintptr_t g_lastHandle = 0x10000;

RegistryHeader *Lock(PlatHandle record) {
  return static_cast<RegistryHeader *>(PlatRecordLock(record));
}

}  // namespace

PlatHandle RegistryAdd(PlatHandle *head, size_t size) {
  if (g_lastHandle == UINTPTR_MAX) return 0;  // never wrap onto an old handle
  PlatHandle record = PlatRecordAlloc(size & 0xFFFF);
  if (record == 0) return 0;
  RegistryHeader *header = Lock(record);
  header->next = *head;
  header->ownHandle = ++g_lastHandle;
  PlatRecordUnlock(record);
  *head = record;
  return record;
}

PlatHandle RegistryFindByHandle(PlatHandle head, uintptr_t handle) {
  for (PlatHandle record = head; record != 0;) {
    RegistryHeader *header = Lock(record);
    bool match = header->ownHandle == handle;
    PlatHandle next = header->next;
    PlatRecordUnlock(record);
    if (match) return record;
    record = next;
  }
  return 0;
}

int RegistryRemove(PlatHandle *head, uintptr_t handle) {
  PlatHandle previous = 0;
  for (PlatHandle record = *head; record != 0;) {
    RegistryHeader *header = Lock(record);
    bool match = header->ownHandle == handle;
    PlatHandle next = header->next;
    PlatRecordUnlock(record);
    if (match) {
      if (previous == 0) {
        *head = next;
      } else {
        Lock(previous)->next = next;
        PlatRecordUnlock(previous);
      }
      PlatRecordFree(record);
      return 1;
    }
    previous = record;
    record = next;
  }
  return 0;
}

uintptr_t RegistryOwnHandle(PlatHandle record) {
  uintptr_t handle = Lock(record)->ownHandle;
  PlatRecordUnlock(record);
  return handle;
}

PlatHandle RegistryNext(PlatHandle record) {
  PlatHandle next = Lock(record)->next;
  PlatRecordUnlock(record);
  return next;
}

namespace {

// Members made one after another lie close together, and are released in
// the same order: each 4 KiB of addresses has a run of slots of its own,
// placed by a hash of its page, so that a list's items meet the table in a
// few runs rather than a cache miss each.  Members are records of a few
// words at least, so a page holds fewer of them than its run has slots.  The page is mixed first,
// so that every bit of it moves every bit of the run (the finalizer of MurmurHash3).
constexpr unsigned kLiveRunBits = 9;
size_t LiveHome(unsigned bits, uintptr_t key) {
  uint64_t x = key >> 12;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDu;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53u;
  x ^= x >> 33;
  size_t run = static_cast<size_t>(x >> (64 - (bits - kLiveRunBits)));
  return (run << kLiveRunBits) | ((key >> 3) & ((size_t{1} << kLiveRunBits) - 1));
}

uintptr_t *Slot(uintptr_t *const *pages, size_t index) {
  return &pages[index >> kLivePageBits][index & (kLivePageSlots - 1)];
}

// The slot holding `key`, or the empty slot where its probe ends.
size_t Probe(const LiveSet *set, uintptr_t key) {
  size_t mask = (size_t{1} << set->bits) - 1;
  size_t at = LiveHome(set->bits, key);
  while (*Slot(set->pages, at) != 0 && *Slot(set->pages, at) != key) at = (at + 1) & mask;
  return at;
}

// Doubles the table into new pages; without them nothing changes.
void GrowLiveSet(LiveSet *set) {
  unsigned bits = set->bits + 1;
  size_t pageCount = (size_t{1} << bits) >> kLivePageBits;
  uintptr_t *pages[kLiveMostPages] = {};
  PlatHandle records[kLiveMostPages] = {};
  for (size_t page = 0; page < pageCount; ++page) {
    records[page] = PlatRecordAlloc(kLivePageSlots * sizeof(uintptr_t));
    // Kept locked, like the pool record, until the table moves again.
    pages[page] =
        records[page] == 0 ? nullptr : static_cast<uintptr_t *>(PlatRecordLock(records[page]));
    if (pages[page] == nullptr) {
      for (size_t made = 0; made <= page; ++made) {
        if (records[made] != 0) PlatRecordFree(records[made]);
      }
      return;
    }
  }
  size_t mask = (size_t{1} << bits) - 1;
  size_t oldPages = (size_t{1} << set->bits) >> kLivePageBits;
  for (size_t i = 0; i < (size_t{1} << set->bits); ++i) {
    uintptr_t key = *Slot(set->pages, i);
    if (key == 0) continue;
    size_t at = LiveHome(bits, key);
    while (*Slot(pages, at) != 0) at = (at + 1) & mask;
    *Slot(pages, at) = key;
  }
  for (size_t page = 0; page < oldPages; ++page) {
    if (set->records[page] != 0) PlatRecordFree(set->records[page]);
  }
  for (size_t page = 0; page < kLiveMostPages; ++page) {
    set->pages[page] = pages[page];
    set->records[page] = records[page];
  }
  set->bits = bits;
}

}  // namespace

void LiveSetAdd(LiveSet *set, LiveLink *member) {
  size_t slots = size_t{1} << set->bits;
  if (2 * (set->members + 1) > slots && set->bits < kLiveMostBits) GrowLiveSet(set);
  slots = size_t{1} << set->bits;
  if (set->members + 1 >= slots) return;  // a full table keeps one slot free for the probes
  uintptr_t key = reinterpret_cast<uintptr_t>(member);
  size_t at = Probe(set, key);
  if (*Slot(set->pages, at) == key) return;
  *Slot(set->pages, at) = key;
  ++set->members;
}

bool LiveSetHas(const LiveSet *set, uintptr_t candidate) {
  return candidate != 0 && *Slot(set->pages, Probe(set, candidate)) == candidate;
}

bool LiveSetRemove(LiveSet *set, uintptr_t candidate) {
  if (candidate == 0) return false;
  size_t hole = Probe(set, candidate);
  if (*Slot(set->pages, hole) != candidate) return false;
  // Later keys of the run move back into the hole when their probe passes
  // it, so that no probe ends early at it.
  size_t mask = (size_t{1} << set->bits) - 1;
  for (size_t next = (hole + 1) & mask; *Slot(set->pages, next) != 0; next = (next + 1) & mask) {
    size_t home = LiveHome(set->bits, *Slot(set->pages, next));
    bool passesHole = hole <= next ? home <= hole || home > next : home <= hole && home > next;
    if (passesHole) {
      *Slot(set->pages, hole) = *Slot(set->pages, next);
      hole = next;
    }
  }
  *Slot(set->pages, hole) = 0;
  --set->members;
  return true;
}

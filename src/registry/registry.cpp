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

// Fibonacci hashing: blocks lie at regular strides, which the multiplication
// spreads over the buckets.
size_t LiveBucket(const LiveSet *set, uintptr_t key) {
  if constexpr (sizeof(uintptr_t) == 8) {
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15u) >>
                               (64 - set->bits));
  } else {
    return static_cast<size_t>((static_cast<uint32_t>(key) * 0x9E3779B9u) >> (32 - set->bits));
  }
}

}  // namespace

void LiveSetAdd(LiveSet *set, LiveLink *member) {
  LiveLink **bucket = &set->buckets[LiveBucket(set, reinterpret_cast<uintptr_t>(member))];
  member->next = *bucket;
  *bucket = member;
}

bool LiveSetHas(const LiveSet *set, uintptr_t candidate) {
  for (const LiveLink *link = set->buckets[LiveBucket(set, candidate)]; link != nullptr;
       link = link->next) {
    if (reinterpret_cast<uintptr_t>(link) == candidate) return true;
  }
  return false;
}

bool LiveSetRemove(LiveSet *set, uintptr_t candidate) {
  for (LiveLink **at = &set->buckets[LiveBucket(set, candidate)]; *at != nullptr;
       at = &(*at)->next) {
    if (reinterpret_cast<uintptr_t>(*at) == candidate) {
      *at = (*at)->next;
      return true;
    }
  }
  return false;
}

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

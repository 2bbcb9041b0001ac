#include "memory/memory.h"

#include <cstring>

namespace {

PlatHandle g_poolHead;
#ifdef ABM_TESTING
long g_blocksOutstanding;
#endif

ProcessPool *FindPool() {
  uintptr_t identity = PlatProcessIdentity();
  for (PlatHandle handle = g_poolHead; handle != 0;) {
    // Pool records stay locked for life, so this lock/unlock pair only
    // fetches the address.
    ProcessPool *pool = static_cast<ProcessPool *>(PlatRecordLock(handle));
    PlatRecordUnlock(handle);
    if (pool->processIdentity == identity) return pool;
    handle = pool->next;
  }
  return nullptr;
}

}  // namespace

bool MemAttach() {
  ProcessPool *pool = FindPool();
  if (pool != nullptr) {
    if (pool->attachCount == UINT16_MAX) return false;
    ++pool->attachCount;
    return true;
  }
  PlatHandle handle = PlatRecordAlloc(sizeof(ProcessPool));
  if (handle == 0) return false;
  pool = static_cast<ProcessPool *>(PlatRecordLock(handle));
  if (pool == nullptr) {
    PlatRecordFree(handle);
    return false;
  }
  pool->self = handle;
  pool->processIdentity = PlatProcessIdentity();
  pool->attachCount = 1;
  pool->next = g_poolHead;
  g_poolHead = handle;
  return true;
}

void MemDetach() {
  ProcessPool *pool = FindPool();
  if (pool == nullptr) return;
  if (pool->attachCount == 1) {
    PlatHandle *link = &g_poolHead;
    while (*link != pool->self) {
      ProcessPool *other = static_cast<ProcessPool *>(PlatRecordLock(*link));
      PlatRecordUnlock(*link);
      link = &other->next;
    }
    *link = pool->next;
    PlatHandle self = pool->self;
    PlatRecordUnlock(self);
    PlatRecordFree(self);
    return;
  }
  if (pool->attachCount != 0) --pool->attachCount;
}

void *MemAllocUncleared(size_t size) {
  size &= 0xFFFF;
  if (size == 0 || FindPool() == nullptr) return nullptr;
  void *block = PlatBlockAlloc(size);
#ifdef ABM_TESTING
  if (block != nullptr) ++g_blocksOutstanding;
#endif
  return block;
}

void *MemAlloc(size_t size) {
  void *block = MemAllocUncleared(size);
  if (block != nullptr) memset(block, 0, size & 0xFFFF);
  return block;
}

void MemFree(void *address) {
  if (address == nullptr || FindPool() == nullptr) return;
  PlatBlockFree(address);
#ifdef ABM_TESTING
  --g_blocksOutstanding;
#endif
}

char *MemStrDup(const char *string) {
  if (string == nullptr) return nullptr;
  size_t length = strlen(string);
  if (length >= 0xFFFF) return nullptr;  // no 16-bit block can hold it
  char *copy = static_cast<char *>(MemAlloc(length + 1));
  if (copy != nullptr) memcpy(copy, string, length + 1);
  return copy;
}

#ifdef ABM_TESTING
unsigned MemAttachCount() {
  ProcessPool *pool = FindPool();
  return pool == nullptr ? 0 : pool->attachCount;
}

long MemBlocksOutstanding() { return g_blocksOutstanding; }
#endif

// Opening and closing of shared book records by directory.
#include <cstring>

#include "registry/registry.h"

const char kBookFileName[] = "ADDRBOOK.DAT";

PlatHandle OpenBook(const char *directory) {
  if (directory == nullptr) return 0;
  char *canonical = static_cast<char *>(PlatWorkAlloc(kPathCapacity));
  if (canonical == nullptr) return 0;
  PlatHandle result = 0;
  size_t length = PlatCanonicalDirectory(directory, canonical, kPathCapacity);
  if (length != 0 && length <= kMaxDirectoryLength) {
    result = RegistryFindByPath(g_bookRegistry, canonical);
    if (result == 0) result = RegistryAdd(&g_bookRegistry, sizeof(ABMBook));
    if (result != 0) {
      ABMBook *book = static_cast<ABMBook *>(PlatRecordLock(result));
      if (book->openCount++ == 0) {
        book->nextId = 1;
        memcpy(book->directory, canonical, length + 1);
      }
      PlatRecordUnlock(result);
    }
  }
  PlatWorkFree(canonical);
  return result;
}

void CloseBook(PlatHandle record) {
  PlatHandle found = 0;
  for (PlatHandle walk = g_bookRegistry; walk != 0 && found == 0;) {
    ABMBook *book = static_cast<ABMBook *>(PlatRecordLock(walk));
    PlatHandle next = book->header.next;
    PlatRecordUnlock(walk);
    if (walk == record) found = walk;
    walk = next;
  }
  if (found == 0) return;
  ABMBook *book = static_cast<ABMBook *>(PlatRecordLock(found));
  int32_t remaining = --book->openCount;
  uintptr_t own = book->header.ownHandle;
  PlatRecordUnlock(found);
  if (remaining <= 0) RegistryRemove(&g_bookRegistry, own);
}

void BookFilePath(const ABMBook *book, char *buffer) {
  size_t length = strlen(book->directory);
  memcpy(buffer, book->directory, length);
  memcpy(buffer + length, kBookFileName, sizeof kBookFileName);
}

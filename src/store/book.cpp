#include "store/book.h"

#include <cstring>

const char kBookFileName[] = "ADDRBOOK.DAT";

PlatHandle FindBookByDirectory(const char *directory) {
  for (PlatHandle record = g_bookRegistry; record != 0; record = RegistryNext(record)) {
    ABMBook *book = static_cast<ABMBook *>(PlatRecordLock(record));
    bool match = PlatCompareExact(book->directory, directory) == 0;
    PlatRecordUnlock(record);
    if (match) return record;
  }
  return 0;
}

PlatHandle OpenBook(const char *directory) {
  if (directory == nullptr) return 0;
  char *canonical = static_cast<char *>(PlatWorkAlloc(kPathCapacity));
  if (canonical == nullptr) return 0;
  PlatHandle result = 0;
  size_t length = PlatCanonicalDirectory(directory, canonical, kPathCapacity);
  if (length != 0 && length <= kMaxDirectoryLength) {
    result = FindBookByDirectory(canonical);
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
  PlatHandle found = g_bookRegistry;
  while (found != 0 && found != record) found = RegistryNext(found);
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

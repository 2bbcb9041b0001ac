#include "store/book.h"

#include <cstring>

#include "store/bookfile.h"

const char kBookFileName[] = "ADDRBOOK.DAT";
const char kLockFileName[] = "ADDRBOOK.LCK";

namespace {

bool SameDirectory(const PlatDirectoryId &a, const PlatDirectoryId &b) {
  return a.device == b.device && a.inode == b.inode;
}

// The book of `canonical`: the one of that spelling, or else, when the
// directory exists, the one whose directory is the same directory now.  A
// book's identity is looked up afresh rather than kept, so a book made
// before its directory existed is found once the directory is made, and a
// directory removed and made again, or an inode number used again, never
// joins two different directories.
PlatHandle FindBookForDirectory(const char *canonical) {
  PlatHandle found = FindBookByDirectory(canonical);
  PlatDirectoryId wanted;
  if (found != 0 || !PlatDirectoryIdentity(canonical, &wanted)) return found;
  for (PlatHandle record = g_bookRegistry; record != 0 && found == 0;
       record = RegistryNext(record)) {
    ABMBook *book = static_cast<ABMBook *>(PlatRecordLock(record));
    PlatDirectoryId id;
    if (PlatDirectoryIdentity(book->directory, &id) && SameDirectory(id, wanted)) found = record;
    PlatRecordUnlock(record);
  }
  return found;
}

void JoinName(const ABMBook *book, const char *name, size_t nameSize, char *buffer) {
  size_t length = strlen(book->directory);
  memcpy(buffer, book->directory, length);
  memcpy(buffer + length, name, nameSize);
}

}  // namespace

PlatHandle FindBookByDirectory(const char *directory) {
  for (PlatHandle record = g_bookRegistry; record != 0; record = RegistryNext(record)) {
    ABMBook *book = static_cast<ABMBook *>(PlatRecordLock(record));
    bool match = PlatCompareExact(book->directory, directory) == 0;
    PlatRecordUnlock(record);
    if (match) return record;
  }
  return 0;
}

void NoteFileFailure(BookFailure *why, const PlatFailure &platform, BookFileRole role,
                     const char *path) {
  if (why == nullptr) return;
  *why = {};
  why->problem = platform.finding == kPlatFindingNoMemory ? kBookProblemNoMemory : kBookProblemFile;
  why->file = role;
  why->platform = platform;
  size_t length = strnlen(path, kPathCapacity - 1);
  memcpy(why->path, path, length);
  why->path[length] = 0;
}

PlatHandle OpenBook(const char *directory, BookFailure *why) {
  BookFailure ignored;
  if (why == nullptr) why = &ignored;
  *why = {};
  why->problem = kBookProblemNoMemory;
  if (directory == nullptr) return 0;
  char *canonical = static_cast<char *>(PlatWorkAlloc(kPathCapacity));
  if (canonical == nullptr) return 0;
  PlatHandle result = 0;
  size_t length = PlatCanonicalDirectory(directory, canonical, kPathCapacity);
  if (length == 0 || length > kMaxDirectoryLength) why->problem = kBookProblemDirectory;
  if (length != 0 && length <= kMaxDirectoryLength) {
    result = FindBookForDirectory(canonical);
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
  if (result != 0) *why = {};
  return result;
}

void CloseBook(PlatHandle record) {
  PlatHandle found = g_bookRegistry;
  while (found != 0 && found != record) found = RegistryNext(found);
  if (found == 0) return;
  ABMBook *book = static_cast<ABMBook *>(PlatRecordLock(found));
  int32_t remaining = --book->openCount;
  uintptr_t own = book->header.ownHandle;
  if (remaining <= 0) DropBookList(book);
  PlatRecordUnlock(found);
  if (remaining <= 0) RegistryRemove(&g_bookRegistry, own);
}

void BookFilePath(const ABMBook *book, char *buffer) {
  JoinName(book, kBookFileName, sizeof kBookFileName, buffer);
}

// A book file that is a symbolic link is replaced where it leads, with the
// temporary file beside the target, so its lock is the one beside the
// target: every book that reaches that file, through any link, and the book
// of the target's own directory take one lock.  A link that cannot be
// resolved gets the empty path, which no lock opens: its change fails.
// Programs that do not follow the link (Windows ones) lock beside it, so
// that lock is taken too (`linkLock`, when not null; else the empty string).
void BookLockPath(const ABMBook *book, char *buffer, PlatFailure *why, char *linkLock) {
  char file[kPathCapacity];
  BookFilePath(book, file);
  if (linkLock != nullptr) linkLock[0] = 0;
  switch (PlatLinkedDirectory(file, buffer, kPathCapacity - sizeof kLockFileName, why)) {
    case kPlatLinked:
      strcat(buffer, kLockFileName);
      if (linkLock != nullptr) JoinName(book, kLockFileName, sizeof kLockFileName, linkLock);
      break;
    case kPlatLinkUnresolved:
      buffer[0] = 0;
      break;
    case kPlatNotLinked:
      JoinName(book, kLockFileName, sizeof kLockFileName, buffer);
      break;
  }
}

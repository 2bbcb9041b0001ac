// The shared record of one book directory and its opening and closing.
// Every instance of the process that names the same directory shares one
// ABMBook, kept in the book registry and reached through its handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "registry/registry.h"

struct ABMEntry;
struct StagedChanges;

// Directory buffers and the longest canonical directory, final separator
// included, that leaves room for "ADDRBOOK.DAT" and a terminator.
constexpr size_t kPathCapacity = 260;
constexpr size_t kMaxDirectoryLength = 247;
extern const char kBookFileName[];  // "ADDRBOOK.DAT"

struct ABMBook {
  RegistryHeader header;
  char directory[kPathCapacity];
  int32_t openCount;
  int16_t loadReferences;
  int32_t dirty;
  ABMEntry *head;
  uint16_t nextId;
  uint16_t entryCount;
  uint32_t listGeneration;  // bumped by every change to the list's shape
  // Not below any ID that an entry or a member array of the list holds, so
  // the next one up is free for a new entry.
  uint16_t idCeiling;
  StagedChanges *staged;  // changes open on the book, or null
};

// Opens the book of `directory` (made canonical); returns the book record's
// platform handle, or 0.
PlatHandle OpenBook(const char *directory);
// Drops one opening; the record leaves the registry with the last.
void CloseBook(PlatHandle book);
// Platform handle of the book whose canonical directory is `directory`, or 0.
PlatHandle FindBookByDirectory(const char *directory);
// Directory + "ADDRBOOK.DAT" into `buffer` of kPathCapacity bytes.
void BookFilePath(const ABMBook *book, char *buffer);

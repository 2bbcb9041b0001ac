// The book file ADDRBOOK.DAT and the load cycle around it.  The list exists
// only while somebody holds a load reference; the file is read whole at the
// first reference and rewritten whole, atomically, after every change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/format.h"

struct ABMBook;
struct ABMInstance;

// A cursor over a file image in memory.
struct BookReader {
  const uint8_t *data;
  size_t size;
  size_t position;
};

enum LoadResult : int16_t {
  kLoadOk = 0,
  kLoadBadFile = 1,   // wrong mark, too short, unreadable, no display name
  kLoadNoMemory = 2,  // entry, string or member array, or too many references
};

// Takes a load reference, reading the file when it is the first.  After a
// nonzero result no reference is held.
LoadResult LoadBook(ABMBook *book);
void ReleaseLoad(ABMInstance *instance);
// Writes the file when the book is dirty.  Returns 0 on success (nothing to
// write included).  On failure the file and the list are exactly as before
// the call: the new numbering is committed only once the file is in place.
int SaveBook(ABMInstance *instance);
// Reads a length byte and that many characters into a new string.  0 on
// success; 1 on failure, setting *result to kLoadNoMemory when memory ran
// out and leaving it alone when the bytes ran out.
int ReadCountedString(char **destination, BookReader *reader, LoadResult *result);

// What the abm tool needs from the library beyond the eleven calls: the
// library's own rules for names and for comparing text, and its safe way of
// reading a file.  Not part of the shared library's exports; the tool links
// the core for it.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the sort word of a stored name begins (an index into the name and
// into its display form alike).
size_t NameSortOffset(const char *storedName);

// The display form of a stored name, every "%" shown as a blank, written to
// `out` with its terminator; false when `capacity` is too small.
bool NameDisplayForm(const char *storedName, char *out, size_t capacity);

// The library's comparison without regard to case, as ordering and group
// names use it: <0, 0, >0.
int TextCompareNoCase(const char *a, const char *b);

// The byte that `c` folds to under that comparison: two bytes fold alike
// exactly when the comparison finds them equal as one-letter strings.
unsigned char TextFoldByte(unsigned char c);

enum FileReadResult {
  kFileReadOk = 0,
  kFileReadMissing = 1,  // no such file
  kFileReadFailed = 2,   // not a regular file, or it cannot be opened or read
  kFileReadNoMemory = 3,
};

// Reads a regular file, or its first `limit` bytes, the way the library
// reads a book: never waits on a FIFO or a device and never reads past the
// limit.  Release the image with FreeFileImage.
FileReadResult ReadRegularFile(const char *path, size_t limit, uint8_t **data, size_t *size);
void FreeFileImage(uint8_t *data);

// What the abm tool needs from the library beyond the eleven calls: the
// library's own rules for names and for comparing text, its safe way of
// reading a file, and why a call failed.  Not part of the shared library's
// exports; the tool links the core for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abm.h"
#include "store/book.h"
#include "store/fields.h"  // FieldLimit and FieldFits, which the tool asks before it calls

// ABMInitialize, with the reason for a failure through `why` (when not null).
int OpenInstance(ABMInstance **out, const char *directory, BookFailure *why);

// Why the last call on the instance's book that reads or changes the file
// failed: ABMInitView, ABMExpandGroup, ABMAddItem, ABMDeleteViewItem,
// BeginChanges and CommitChanges each set it, to none when they succeed or
// fail for their input alone.  The book is shared by the instances of one
// directory in a process, so ask right after the call that failed.  None for
// a null or terminated instance.
BookFailure LastBookFailure(ABMInstance *instance);

// An entry of a view as the book holds it, without the copies an ABMItem
// makes: the strings are the book's own.  They stay valid until the next
// call of the library on an instance of the same directory, any of which
// may read the file afresh, and must not be written to.
struct BorrowedItem {
  int32_t isGroup;
  int32_t sortWordOffset;
  const char *name;     // display name
  const char *address;  // "<Group>" for a group, as in ABMItem
  const char *comment;
};

// The entry at `index` of the view, as ABMGetViewItem finds it (reading a
// view in index order walks the list once); false for an unknown view or
// an index outside it.
bool BorrowViewItem(ABMViewHandle view, int index, BorrowedItem *out);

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
// limit.  Release the image with FreeFileImage.  `why`, when not null,
// receives the cause of kFileReadFailed and kFileReadNoMemory.
FileReadResult ReadRegularFile(const char *path, size_t limit, uint8_t **data, size_t *size,
                               PlatFailure *why = nullptr);
void FreeFileImage(uint8_t *data);

// The book file ADDRBOOK.DAT and the load cycle around it.  The list, once
// read, stays in memory with the image it came from until the book's last
// instance closes; every later load reads the file again and keeps the list
// when the bytes are the same.  Every change runs between BeginBookChange and
// EndBookChange: under the book's writer lock, from the file as it is now to
// its atomic rewrite, so programs sharing the book lose nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/format.h"

struct ABMBook;
struct ABMEntry;
struct BookFailure;
struct ImageChunk;
struct ABMInstance;
struct BookListState;

// A cursor over a file image in memory: the run of bytes at `data`, then
// the chunks from `next` on (store/image.h), if any.
struct BookReader {
  const uint8_t *data;
  size_t size;
  size_t position;
  const ImageChunk *next;
};

enum LoadResult : int16_t {
  kLoadOk = 0,
  kLoadBadFile = 1,   // wrong mark, too short, unreadable, no display name
  kLoadNoMemory = 2,  // entry, string, member array or image, or too many references
  kLoadBusy = 3,      // another program's change kept the writer lock past the wait
};

// How a refresh decides that the file has not changed.
enum RefreshCheck {
  kCompareBytes,  // read the file and compare it with the remembered image
  // An unchanged stamp suffices; otherwise compare the bytes.  For readers
  // outside a change, which may see another program's save a little late.
  kStampFirst,
  // An unchanged stamp suffices when it was taken clearly later than the
  // file's last change, by more than the granularity of file times, so that
  // any later change would have moved it; otherwise compare the bytes.
  kStampSettled,
};

// Brings the list up to the file as it is now.  When nothing is loaded yet,
// or the file's bytes differ from the remembered image, the file is decoded
// into a new list that replaces the old one (a missing file is an empty
// book); equal bytes keep the list as it is.  On failure the list and the
// image are as they were.  When `replaced` is not null and the list was
// replaced, the old list, its count, next ID and image are kept there
// instead of being freed.  `why`, when not null, receives the cause of a
// failure (and none on success).
LoadResult RefreshBook(ABMBook *book, RefreshCheck check, BookListState *replaced = nullptr,
                       BookFailure *why = nullptr);

// Takes a load reference.  The first refreshes the list by its bytes; a
// further one by its stamp, keeping the list when that refresh fails (its
// holders keep reading it).  After a nonzero result no reference is held,
// and `why`, when not null, says what failed.
LoadResult LoadBook(ABMBook *book, BookFailure *why = nullptr);
// Drops a load reference.  The list stays until the book closes.
void ReleaseLoad(ABMInstance *instance);
// Writes the file when the book is dirty.  Returns 0 on success (nothing to
// write included), and then remembers the image written.  On failure the
// file, the list and the image are exactly as before the call: the new
// numbering is committed only once the file is in place; `why`, when not
// null, says what failed.
int SaveBook(ABMInstance *instance, BookFailure *why = nullptr);

// The change cycle.  BeginBookChange takes the book's writer lock, waiting a
// bounded time for another program's change, and refreshes the list by its
// stamp where that settles it, else by its bytes; a list it replaces is
// kept aside (ListBeforeChange) until the change ends.  On a nonzero result
// (kLoadBusy; the file became unreadable or malformed; no memory) no lock is
// held and nothing changed.  The caller then changes the list and calls
// EndBookChange, which saves when the book is dirty and, when the save
// succeeded, releases the lock and returns 0.  When it failed (nonzero, the
// lock still held), the caller takes its change out of the list again and
// calls AbandonBookChange, which puts back the list the refresh replaced and
// releases the lock: a change that fails leaves the book in memory exactly
// as it was before it began.  Both say through `why`, when it is not null,
// what failed: for kLoadBusy the lock file, held elsewhere for the bound on
// waiting; for a lock file that cannot be made or opened (kLoadBadFile too)
// the lock file and the platform's cause.
LoadResult BeginBookChange(ABMBook *book, BookFailure *why = nullptr);
int EndBookChange(ABMInstance *instance, BookFailure *why = nullptr);
void AbandonBookChange(ABMBook *book);
// During a change: the list as it was before the change's refresh.
ABMEntry *ListBeforeChange(const ABMBook *book);

// Frees a list that is no longer the book's.
void FreeEntryList(ABMEntry *head);
// Releases the kept list and its image; for the close of the book.
void DropBookList(ABMBook *book);

#ifdef ABM_TESTING
// The bound on waiting for the writer lock (normally
// kPlatBusyWaitMilliseconds), and how many file images were decoded.
void SetBookLockWait(unsigned milliseconds);
long BookDecodes();
// How many saves spliced their changes into the remembered image
// (store/splice.h), and whether the remembered image is marked as what
// encoding the list gives and a full encoding gives it byte for byte.
long BookSplices();
bool BookImageIsFullEncoding(ABMBook *book);

// The agreement of a book's list with the image it keeps, checked at the end
// of every exported call (store/agreement.cpp): the image is what the book
// last read or wrote, the list must be what decoding it gives, entry for
// entry, and an image marked exact must be what encoding the list gives,
// byte for byte.  A disagreement is counted, and the first described.
void CheckBookAgreement(ABMBook *book);
long BookDisagreements();
const char *FirstBookDisagreement();
void ForgetBookDisagreements();
// Checks on (the default) or off, for a test that counts what a call costs.
void SetBookAgreementChecks(bool on);
#endif
// Reads a length byte and that many characters into a new string.  0 on
// success; 1 on failure, setting *result to kLoadNoMemory when memory ran
// out and leaving it alone when the bytes ran out.
int ReadCountedString(char **destination, BookReader *reader, LoadResult *result);

// The shared record of one book directory and its opening and closing.
// Every instance of the process that names the same directory shares one
// ABMBook, kept in the book registry and reached through its handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "registry/registry.h"

struct ABMEntry;
struct ImageChunk;

// The file image a book last read or wrote (store/image.h), so that a later
// read can tell whether another program changed the file.
enum BookImageState : int32_t {
  kImageNone = 0,     // nothing read yet: the list is not loaded
  kImageMissing = 1,  // the file did not exist: an empty book
  kImagePresent = 2,  // the file's bytes are in the chunks
};
struct BookImage {
  ImageChunk *first;
  size_t size;
  BookImageState state;
  PlatFileStamp stamp;  // of the file the image came from or went to
  // Names these bytes: every image made, read or cut gets a new one, so that
  // what was learnt about one image is never taken for another's.
  uint64_t serial;
};

// Each entry's length in bytes by its 1-based position in an image that a
// splice wrote, the top bit marking a group, so that the next splice copies
// runs of entries without parsing them.  It tells of the image whose serial
// it carries and of no other.
constexpr uint16_t kGroupLength = 0x8000;
struct ImageLengths {
  uint16_t *words;  // kMaxEntries + 1 of them, or null
  uint64_t serial;  // 0 while it tells of no image
};

// A list with what describes it, as a change's refresh found it before it
// read the file anew: kept aside until the change ends, so that a change
// that fails can put it back.
struct BookListState {
  ABMEntry *head;
  uint16_t entryCount;
  uint16_t nextId;
  uint16_t idCeiling;
  BookImage image;
  int32_t imageExact;
  int32_t held;  // nonzero while a list is kept here
};

struct StagedChanges;

// Directory buffers and the longest canonical directory, final separator
// included, that leaves room for "ADDRBOOK.DAT" and a terminator.
constexpr size_t kPathCapacity = 260;
constexpr size_t kMaxDirectoryLength = 247;
extern const char kBookFileName[];  // "ADDRBOOK.DAT"
extern const char kLockFileName[];  // "ADDRBOOK.LCK"

// Why a book could not be opened, loaded or written, for the message that
// tells the user: the problem, and for a file the platform's cause and the
// file's path (the book file, its lock file or the temporary file of a save,
// beside the file a linked book leads to).
enum BookProblem : uint8_t {
  kBookProblemNone = 0,
  kBookProblemFile,       // an operation on `path` failed as `platform` says
  kBookProblemMalformed,  // the file at `path` is no book, as `malformation` says
  kBookProblemNoMemory,
  kBookProblemDirectory,  // the directory's name is too long, or cannot be made absolute
};
enum BookFileRole : uint8_t {
  kBookFileItself = 0,  // ADDRBOOK.DAT, or the file a link of that name leads to
  kBookFileLock,        // ADDRBOOK.LCK
  kBookFileTemporary,   // the temporary file a save writes
};
enum BookMalformation : uint8_t {
  kMalformedOther = 0,  // a name whose display form could not be made
  kMalformedEmpty,      // not one byte
  kMalformedMark,       // the first byte, `mark`, is not the format mark
  kMalformedEndsEarly,  // the bytes end at `offset`, inside entry `entry` (1-based; 0: the header)
};
struct BookFailure {
  BookProblem problem;
  BookFileRole file;  // which file `path` is
  BookMalformation malformation;
  uint8_t mark;
  uint16_t entry;
  uint32_t offset;
  uint32_t waitedMilliseconds;  // how long a lock held elsewhere was waited for
  PlatFailure platform;
  char path[kPathCapacity];
};

// A failure of the operation `platform` on the book's file `role` at `path`.
void NoteFileFailure(BookFailure *why, const PlatFailure &platform, BookFileRole role,
                     const char *path);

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
  // The list stays in memory between calls, with the image it was read from
  // or written as, until the book's last instance closes.
  BookImage image;
  PlatLock writerLock;  // held from the start of a change to its end
  int32_t changing;     // nonzero while writerLock is held
  BookListState beforeChange;
  // Not below any ID that an entry or a member array of the list holds, so
  // the next one up is free for a new entry.
  uint16_t idCeiling;
  StagedChanges *staged;  // changes open on the book, or null
  // Blocks the next save encodes into, kept between saves: a saved image
  // becomes the remembered one, and the one it replaces the next spare.
  BookImage spareImage;
  // Zero only when the list holds no group (as the last save found it), so
  // that a save of persons alone needs no table of new member IDs.
  int32_t mayHaveGroups;
  // Nanoseconds within which two changes of the book file can leave the
  // same stamp (PlatStampGranularity), found once; 0 until then.
  int64_t stampGranularity;
  // What the last save of this book left to vouch for the file it wrote
  // (PlatFileWitness); empty once another program's file was read.
  PlatFileWitness witness;
  // The lock file's save counter (PlatSaveWatch) and, when savesKnown is
  // nonzero, its count at a look that found the list up to date with the
  // file; lastLook is when the file itself was last looked at.
  PlatSaveWatch saveWatch;
  uint32_t savesSeen;
  int32_t savesKnown;
  int64_t lastLookMilliseconds;
  int64_t lastWatchMilliseconds;  // the last attempt to watch the counter
  // The list's groups, counted while groupsGeneration is listGeneration and
  // groupsKnown nonzero, so that a count of persons needs no walk.
  uint32_t groupsGeneration;
  int32_t groupsKnown;
  int32_t groupCount;
  // The list's entries in order (kMaxEntries + 1 pointers), so that an
  // entry is placed by a binary search and found without a walk: it holds
  // while orderGeneration is listGeneration, the changes that keep it up to
  // date moving both; any other change of the list's shape leaves it to be
  // made again by a walk when next needed.  Taken at the first change that
  // wants it and kept with the list; `orderTaken` marks one taken by the
  // change under way, which gives it back should the change fail.
  ABMEntry **order;
  uint32_t orderGeneration;
  uint16_t orderCount;
  int16_t orderTaken;
  // Nonzero when the image is byte for byte what encoding the list gives:
  // the library wrote it, or read a file that a save of its list would
  // write again.  Only such an image takes a spliced change (store/splice.h).
  int32_t imageExact;
  // The lengths of the remembered image's entries and of the one before,
  // one table each, whichever serial they carry.
  ImageLengths lengths[2];
  // Why the last call on the book that failed for the file's sake failed;
  // set by the calls that read or change the file, for the tool's messages.
  BookFailure lastFailure;
};

// Opens the book of `directory` (made canonical); returns the book record's
// platform handle, or 0, with the reason through `why` when it is not null.
// Where directories have an identity (POSIX), an existing directory reaches
// the book of every other spelling of it.
PlatHandle OpenBook(const char *directory, BookFailure *why = nullptr);
// Drops one opening; the record leaves the registry with the last, and the
// list and image it kept go with it.
void CloseBook(PlatHandle book);
// Platform handle of the book whose canonical directory is `directory`, or 0.
PlatHandle FindBookByDirectory(const char *directory);
// Directory + "ADDRBOOK.DAT" into `buffer` of kPathCapacity bytes.
void BookFilePath(const ABMBook *book, char *buffer);
// Directory + "ADDRBOOK.LCK", likewise; for a book file that is a symbolic
// link, the "ADDRBOOK.LCK" beside the file it leads to, and the empty string
// when that file cannot be found (why, through `why` when it is not null).
// For a link, `linkLock` (kPathCapacity bytes, when not null) receives the
// "ADDRBOOK.LCK" beside the link, which is locked too; else "".
void BookLockPath(const ABMBook *book, char *buffer, PlatFailure *why = nullptr,
                  char *linkLock = nullptr);

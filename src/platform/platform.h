// The one interface to the operating system.  Everything the library needs
// from the platform goes through here; posix.cpp and win32.cpp implement it,
// making their system calls through the table in system_calls.h.
#pragma once

#include <cstddef>
#include <cstdint>

// A record reached through a handle (registry records, the pool record).
typedef uintptr_t PlatHandle;

// Zero-filled record of `size` bytes, or 0.  Keeps its contents until freed.
PlatHandle PlatRecordAlloc(size_t size);
void *PlatRecordLock(PlatHandle handle);
void PlatRecordUnlock(PlatHandle handle);
void PlatRecordFree(PlatHandle handle);

// Memory-service block of 1..65535 bytes that stays at one address; not
// zero-filled.  Freed by its address.  Freed blocks may be kept, up to a
// bound, for the next ones (POSIX): a closed book's list and image are
// taken again by the next open without the heap's pages being faulted in
// anew.
void *PlatBlockAlloc(size_t size);
void PlatBlockFree(void *address);
// For measurements: the bytes kept for blocks to come, and their release.
size_t PlatBlockReserveBytes();
void PlatReleaseBlockReserve();

// Transient working buffer of any size (file images, lookup tables), freed
// within the call that took it.  Zero-filled.
void *PlatWorkAlloc(size_t size);
void PlatWorkFree(void *address);

// The library's start-up routine, implemented above the platform and called
// by the DLL entry point for every notification; nonzero is success.
int AbmStartup(void *module, unsigned long reason, void *reserved);

// The key of the calling process's record in the memory service's pool list.
// On Windows it is GetCurrentProcess's pseudo-handle, the same value in every
// process, which serves because each process has a list of its own; on
// POSIX it is the process ID, so a forked child, which starts with a copy of
// its parent's list, does not take the parent's record for its own.
uintptr_t PlatProcessIdentity();

// One process-wide lock taken around every exported call.
void PlatGlobalLock();
void PlatGlobalUnlock();

// Canonical form of a book directory: absolute against the current
// directory, "." and ".." resolved, ending in exactly one separator; upper-
// cased where file names ignore case.  The directory need not exist.
// Returns the length written, or 0 when it would not fit `capacity` bytes
// (terminator included) or cannot be made.
size_t PlatCanonicalDirectory(const char *directory, char *out, size_t capacity);

// Ordering and group names: case-insensitive total order (<0, 0, >0).
int PlatCompareNoCase(const char *a, const char *b);
// A cheap key of a text's start in that order, kept beside a sort word so
// that most comparisons of two sort words need not walk them:
// PlatCompareSortKeys decides by the keys where they differ, else by
// PlatCompareNoCase.
uint32_t PlatSortKey(const char *text);
int PlatCompareSortKeys(uint32_t keyA, const char *a, uint32_t keyB, const char *b);
// Canonical directories: exact comparison.
int PlatCompareExact(const char *a, const char *b);

// Why a call on a file failed, kept so that a message can say so: the step
// that failed, whether it failed on the temporary file a replace writes
// rather than on the file the call names, and the system's error code
// (errno; GetLastError on Windows).  `finding` is the platform's own reason
// where it is not the system's refusal alone; `error` may then be 0.
enum PlatStep : uint8_t {
  kPlatStepNone = 0,  // nothing failed
  kPlatStepOpen,      // opening or creating the file
  kPlatStepLookUp,    // looking at the file: its type, permissions or the link it is
  kPlatStepRead,
  kPlatStepWrite,
  kPlatStepFlush,        // forcing the written bytes to the disk
  kPlatStepClose,        // closing it after writing
  kPlatStepPermissions,  // giving the new file the old one's permissions
  kPlatStepRename,       // putting the temporary file in the file's place
  kPlatStepLock,         // taking the writer lock on it
  kPlatStepAllocate,     // a working buffer for the call
};
enum PlatFinding : uint8_t {
  kPlatFindingSystem = 0,   // the system refused: `error` says why
  kPlatFindingNotRegular,   // a directory, a device or a link stands where a file belongs
  kPlatFindingLinkNowhere,  // a symbolic link whose chain ends nowhere
  kPlatFindingHeld,         // another holder kept the lock past the wait
  kPlatFindingNoMemory,
  // The lock file was removed or replaced while this change held the lock:
  // another program may have locked the new one, so the change is not saved.
  kPlatFindingLockLost,
  // No file of the name, but one whose name differs only in letter case
  // (`variant`): the book is not created beside it.
  kPlatFindingCaseVariant,
  // The book file was replaced by another program while this change held
  // the lock (a program that does not take it): the change is not saved.
  kPlatFindingReplacedMeanwhile,
};
struct PlatFailure {
  PlatStep step;
  PlatFinding finding;
  uint8_t onTemporary;  // nonzero: on the temporary file beside the named one
  uint8_t ownerKnown;   // nonzero: `owner` and `mode` describe the file refused
  uint8_t onLinkLock;   // nonzero: on the lock file beside a link (PlatLockBook)
  uint32_t error;
  uint32_t owner;  // the file's owner (a user ID; 0 on Windows)
  uint32_t mode;   // its permission bits
  // The name (no directory) of the temporary file, for a failure on it; of
  // the case variant found, for kPlatFindingCaseVariant.
  char name[32];
};

// The book file's name.  Where names tell letter case apart (POSIX), a
// missing file of this name beside which a name differing only in letter
// case stands is no empty book: reading it fails with
// kPlatFindingCaseVariant (PlatOpenRead; PlatStatFile fails too), so that
// no second book is made beside the first.
inline constexpr char kPlatBookName[] = "ADDRBOOK.DAT";

enum PlatReadResult {
  kPlatReadOk = 0,
  kPlatReadMissing = 1,  // no such file: an empty book
  kPlatReadFailed = 2,   // exists but cannot be opened or read
  kPlatReadNoMemory = 3,
};

// What the cheap change test compares: the file's identity, size and the
// times of its last write and last status change (a rename moves the
// latter), with the moment this machine's clock read just before the stamp
// was taken.  Equal stamps only suggest an unchanged file: an inode number
// can come back, and two changes within one tick of the clock the file
// system stamps with leave the same times (PlatStampGranularity); a byte
// comparison is sure.  `known` is 0 for a stamp that could not be taken,
// which equals nothing.  The permission bits and whether the path is a
// symbolic link to the file ride along, so that a replacement of the file
// just looked at need not look again (PlatReplaceFile).
struct PlatFileStamp {
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t modifiedSeconds;
  int64_t modifiedNanoseconds;
  int64_t changedSeconds;  // the status change time; the write time where there is none
  int64_t changedNanoseconds;
  int64_t takenSeconds;
  int64_t takenNanoseconds;
  uint32_t mode;    // permission bits
  uint32_t linked;  // nonzero when the path is a symbolic link to the file
  uint32_t known;
};

// The longest time, in nanoseconds, within which two changes of the file can
// leave it with the same times: the tick of the clock that file times are
// taken from, or the resolution the stamp's own times show where that is
// coarser (2 s for times in whole seconds, as FAT keeps them).
int64_t PlatStampGranularity(const PlatFileStamp &stamp);

// Reads the file, or its first `limit` bytes when it is longer, into a new
// working buffer (PlatWorkFree it).  A zero-length file yields a non-null
// buffer and size 0.  A symbolic link that leads nowhere is not missing: it
// fails.  When `stamp` is not null it receives the stamp of the file that
// was read; when `why` is not null, the cause of a failure (a missing file
// is none).
PlatReadResult PlatReadFile(const char *path, size_t limit, uint8_t **data, size_t *size,
                            PlatFileStamp *stamp = nullptr, PlatFailure *why = nullptr);

// The same read into memory the caller provides, in pieces: PlatOpenRead
// gives the number of bytes to read (the file's size, or `limit` when it is
// longer) and the stamp, with the outcomes of PlatReadFile; PlatReadParts
// then fills the parts one after another until the file ends (POSIX: with
// one scattering read), giving how many bytes came (fewer when the file
// shrank meanwhile), false when a read failed; PlatCloseRead ends it.  `why`
// receives the cause of a failure, as for PlatReadFile.
typedef intptr_t PlatReadHandle;
struct PlatRoom {
  uint8_t *data;
  size_t size;
};
PlatReadResult PlatOpenRead(const char *path, size_t limit, PlatReadHandle *handle, size_t *size,
                            PlatFileStamp *stamp, PlatFailure *why = nullptr);
bool PlatReadParts(PlatReadHandle handle, const PlatRoom *parts, size_t count, size_t *got,
                   PlatFailure *why = nullptr);
void PlatCloseRead(PlatReadHandle handle);

// The stamp of the regular file at `path`: kPlatReadOk, kPlatReadMissing, or
// kPlatReadFailed (cannot be looked at, or not a regular file).
PlatReadResult PlatStatFile(const char *path, PlatFileStamp *stamp);

// Identity of an existing directory (device and inode), so that two
// spellings of one directory can be told to be one.  False when the
// directory does not exist or the platform matches directories by name.
struct PlatDirectoryId {
  uint64_t device;
  uint64_t inode;
};
bool PlatDirectoryIdentity(const char *directory, PlatDirectoryId *id);

// Where a file that is a symbolic link (or a chain of them) leads.  With
// kPlatLinked, `out` (of `capacity` bytes) holds the directory of the file
// the chain ends at, every link resolved, ending in a separator.
// kPlatLinkUnresolved: a link that leads nowhere (a missing target, a loop),
// or whose target's directory does not fit or cannot be found for lack of
// memory, or a file that cannot be looked at (so it may be a link).
// Always kPlatNotLinked where book files are not followed through links
// (Windows).  `why`, when not null, receives the cause of kPlatLinkUnresolved.
enum PlatLinkResult {
  kPlatNotLinked = 0,
  kPlatLinked = 1,
  kPlatLinkUnresolved = 2,
};
PlatLinkResult PlatLinkedDirectory(const char *path, char *out, size_t capacity,
                                   PlatFailure *why = nullptr);

// One run of the bytes a file is written from.
struct PlatBytes {
  const uint8_t *data;
  size_t size;
};

// Replaces the file at `path` with the `count` parts one after another (so a
// caller can write an image it keeps in blocks without joining them; POSIX
// writes them with one gathering write), atomically: a temporary file beside
// it is written, flushed and renamed over it, keeping an existing file's
// permissions.  When `path` is a symbolic link (or a chain of them) the file
// it leads to is replaced the same way, from a temporary file in that file's
// directory, and the link stays; a link that leads nowhere fails.  Returns 0
// on success; on failure the old file is as it was and no temporary file is
// left.  The temporary file has a name of its own (kPlatTempPrefix), made
// exclusively and never through a link, and exactly that file is renamed,
// so a save whose lock was bypassed can fail but never put another save's
// file in the book's place.  Where another program may hold the file open
// for a moment (Windows), a replace refused for that is retried for up to
// kPlatBusyWaitMilliseconds.  `why`, when not null, receives the cause of a
// failure.  `replacing`, when not null, is the stamp the caller took of the
// file at `path` under that lock: a known stamp of a file that is no link
// gives the permissions to keep, and nothing is looked up (null, or a link:
// the file is looked at first).
//
// `lock`, when not -1, is the writer lock the caller holds: just before the
// rename its lock files are checked to be still the ones locked
// (kPlatFindingLockLost), and the file at `path` to be still the one
// `replacing` describes (kPlatFindingReplacedMeanwhile); either fails the
// save with nothing changed.
//
// `witness`, when not null, receives what lets a later look tell that the
// file is still the one this save wrote (PlatWitnessVouches), where the
// system can tell it; otherwise it is left empty.
struct PlatFileWitness;
typedef intptr_t PlatLock;
int PlatReplaceFile(const char *path, const PlatBytes *parts, size_t count,
                    PlatFailure *why = nullptr, const PlatFileStamp *replacing = nullptr,
                    PlatFileWitness *witness = nullptr, PlatLock lock = -1);

// What a save keeps to vouch, later, for the file it wrote: the file held
// open, so that its inode number cannot pass to another file while it is
// kept, and the write time the save gave it, a moment just past, which no
// later write can give any file.  A stamp of the path that shows both says
// that nothing has written the file since, however soon after the save it
// was taken, where the times alone could not (two writes within one tick
// of the clock leave the same times).  All zero is an empty witness.
struct PlatFileWitness {
  intptr_t held;  // the descriptor plus one; 0 when there is none
  int64_t markSeconds;
  int64_t markNanoseconds;
};
// True when `stamp`, taken of the path now, shows the file the witness holds
// with the write time its save gave it.  Always false where saves keep no
// witness (Windows).
bool PlatWitnessVouches(const PlatFileWitness &witness, const PlatFileStamp &stamp);
// The stamp of the file the witness holds, taken now, as PlatStatFile gives
// it; false when there is no witness.  Right after the save it is the
// stamp of the book file, without a look up its path.
bool PlatWitnessStamp(const PlatFileWitness &witness, PlatFileStamp *stamp);
// Lets the file go; the witness is empty afterwards.
void PlatForgetWitness(PlatFileWitness *witness);

// Temporary files a save writes beside ADDRBOOK.DAT: each save makes one of
// its own, "ADDRBOOK-" with 16 hexadecimal digits and ".TMP", created
// exclusively.  The fixed name of earlier versions, kPlatTempName, and every
// name of the pattern are leftovers to a lock holder (PlatLockBook).
inline constexpr char kPlatTempName[] = "ADDRBOOK.TMP";
inline constexpr char kPlatTempPrefix[] = "ADDRBOOK-";
inline constexpr char kPlatTempSuffix[] = ".TMP";
inline constexpr size_t kPlatTempDigits = 16;
// True for a name (no directory) of the temporary files' pattern.
bool PlatIsTemporaryName(const char *name);

// How long a change waits for another program's writer to finish.
inline constexpr unsigned kPlatBusyWaitMilliseconds = 10000;

// The writer lock: an exclusive advisory lock on byte 0 (one byte long) of
// the lock file at `path`, created when missing and never removed.  Windows
// takes it with LockFileEx; POSIX with an open-file-description lock on the
// same byte, which conflicts with the lock Wine takes for a Windows program,
// and a flock beside it for programs of earlier versions, which take flock
// alone.  A change is made only under the exclusive lock: a lock file that
// cannot be opened for writing (its owner and mode are noted in `why`), that
// is not a regular file (a link, a FIFO, a directory), or on which the
// exclusive lock cannot be had, fails the lock.  A lock file this call
// creates gets the write permissions its directory grants (POSIX).
//
// Waiters are served in the order they came: each first takes a ticket in
// the lock file (shared.h), then waits until the holder of the ticket
// before it is gone, then takes byte 0, polling with short sleeps (0.1-0.3
// ms on POSIX, 1 ms on Windows), for up to `waitMilliseconds` in all.  Once
// locked, the file at `path` must still be the one locked (device and inode;
// volume and file index on Windows): when it was removed or replaced, the
// lock is let go and taken again within the same bound.  Then, as the
// holder, it removes what crashed saves left in the directory of `path`
// (PlatIsTemporaryName).  The kernel releases the lock of a process that
// dies.
//
// `linkPath`, when not null, is a second lock file locked first, in the same
// way: the one beside a symbolic link through which the book is reached,
// where programs that do not follow the link lock.
//
// `why`, when not null, receives the cause of a failure: kPlatFindingHeld
// for kPlatLockBusy.
enum PlatLockResult {
  kPlatLocked = 0,
  kPlatLockBusy = 1,    // another holder kept it past the wait
  kPlatLockFailed = 2,  // the lock file cannot be made, opened or locked
};
PlatLockResult PlatLockBook(const char *path, unsigned waitMilliseconds, PlatLock *lock,
                            PlatFailure *why = nullptr, const char *linkPath = nullptr);
// True while every lock file of `lock` is still the file at its path; else
// false, with kPlatFindingLockLost in `why`.
bool PlatLockIsCurrent(PlatLock lock, PlatFailure *why = nullptr);
void PlatUnlockBook(PlatLock lock);

// The save counter: 4 bytes at offset 4096 of the lock file, which every
// save of a book adds one to under the writer lock, after its rename.  A
// reader maps the lock file and reads the counter without a system call; an
// unchanged count shows that no save of this version came since its last
// look.  A lock file too short to hold a counter is not watched.
inline constexpr uint32_t kPlatSaveCounterOffset = 4096;
inline constexpr uint32_t kPlatSaveCounterEnd = kPlatSaveCounterOffset + 4;
struct PlatSaveWatch {
  const void *view;  // the mapped start of the lock file; null when unwatched
  intptr_t mapping;  // the section behind the view, where the system has one
  uint64_t device;   // the identity of the lock file mapped, as in its stamp
  uint64_t inode;
};
bool PlatWatchSaves(const char *lockPath, PlatSaveWatch *watch);
uint32_t PlatSavesCounted(const PlatSaveWatch &watch);
void PlatStopWatchingSaves(PlatSaveWatch *watch);
// Adds one to the counter of the lock file beside the book (the last one
// `lock` holds).
void PlatCountSave(PlatLock lock);
// Milliseconds on a clock that never goes back, read without a system call
// where the system allows.
int64_t PlatMonotonicMilliseconds();

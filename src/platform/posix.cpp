// POSIX implementation of the platform interface.  Records never move here,
// so a record's handle is its address and locking does nothing.  Every
// system call goes through g_systemCalls (system_calls.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/collation.h"
#include "platform/platform.h"
#include "platform/shared.h"
#include "platform/slab.h"
#include "platform/system_calls.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define ABM_HAVE_VALGRIND 1
#else
#define ABM_HAVE_VALGRIND 0
#endif

namespace {

// open is declared with a variable argument list; the table's entry always
// passes the mode.
int OpenWithMode(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }

// fcntl likewise; the library passes it only lock records.
int FcntlLock(int fd, int command, struct flock *range) { return fcntl(fd, command, range); }

}  // namespace

PlatSystemCalls g_systemCalls = {
    .malloc = malloc,
    .calloc = calloc,
    .free = free,
    .open = OpenWithMode,
    .close = close,
    .read = read,
    .readv = readv,
    .write = write,
    .writev = writev,
    .fsync = fsync,
    .fstat = fstat,
    .stat = stat,
    .lstat = lstat,
    .fchmod = fchmod,
    .rename = rename,
    .unlink = unlink,
    .getcwd = getcwd,
    .fcntl = FcntlLock,
    .flock = flock,
    .realpath = realpath,
    .pread = pread,
    .pwrite = pwrite,
    .opendir = opendir,
    .readdir = readdir,
    .closedir = closedir,
    .compareNoCase = CollateNoCase,
};

namespace {

pthread_mutex_t g_apiLock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

PlatHandle PlatRecordAlloc(size_t size) {
  if (size == 0) return 0;
  return reinterpret_cast<PlatHandle>(g_systemCalls.calloc(1, size));
}

void *PlatRecordLock(PlatHandle handle) { return reinterpret_cast<void *>(handle); }

void PlatRecordUnlock(PlatHandle) {}

void PlatRecordFree(PlatHandle handle) { g_systemCalls.free(reinterpret_cast<void *>(handle)); }

namespace {

// Under AddressSanitizer or valgrind every block is a heap allocation of its
// own, so those tools see each one; otherwise blocks come from slabs.
#if defined(__SANITIZE_ADDRESS__)
#define ABM_BLOCKS_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ABM_BLOCKS_ON_HEAP 1
#endif
#endif

enum BlockSource { kUndecided, kSlabs, kHeap };
BlockSource g_blockSource = kUndecided;

BlockSource DecideBlockSource() {
#if defined(ABM_BLOCKS_ON_HEAP)
  return kHeap;
#elif ABM_HAVE_VALGRIND
  return RUNNING_ON_VALGRIND ? kHeap : kSlabs;
#else
  return kSlabs;
#endif
}

}  // namespace

namespace {

// A malloc or free put in the table's place sees every block as a call of
// its own: nothing is taken from the reserve or kept in it meanwhile.
bool HeapIsTheSystems() { return g_systemCalls.malloc == malloc && g_systemCalls.free == free; }

}  // namespace

void *PlatBlockAlloc(size_t size) {
  if (size == 0 || size > 65535) return nullptr;
  if (g_blockSource == kUndecided) g_blockSource = DecideBlockSource();
  if (g_blockSource == kHeap) return g_systemCalls.malloc(size);
  return SlabAlloc(size, !HeapIsTheSystems());
}

void PlatBlockFree(void *address) {
  if (address == nullptr) return;
  if (g_blockSource == kSlabs) {
    SlabFree(address, HeapIsTheSystems());
  } else {
    g_systemCalls.free(address);
  }
}

size_t PlatBlockReserveBytes() { return SlabReserveBytes(); }

void PlatReleaseBlockReserve() { SlabReleaseReserve(); }

// Working buffers come from the heap: a fresh mapping for each load and
// save would cost a page fault for every page touched.
void *PlatWorkAlloc(size_t size) { return g_systemCalls.calloc(1, size == 0 ? 1 : size); }

void PlatWorkFree(void *address) { g_systemCalls.free(address); }

namespace {

// getpid is a system call and every memory-service call asks for the
// identity, so it is kept; a forked child forgets it and asks again.
// Relaxed atomic builtins rather than std::atomic, whose inline helpers some
// compilers emit as exported symbols of the shared library.
uintptr_t g_processIdentity;
pthread_once_t g_identityOnce = PTHREAD_ONCE_INIT;

void ForgetProcessIdentity() { __atomic_store_n(&g_processIdentity, 0, __ATOMIC_RELAXED); }

void WatchForks() { pthread_atfork(nullptr, nullptr, ForgetProcessIdentity); }

}  // namespace

uintptr_t PlatProcessIdentity() {
  // A kept identity was stored after the fork watch was set up, so only the
  // first call (and the first in a forked child) needs the once-check.
  uintptr_t identity = __atomic_load_n(&g_processIdentity, __ATOMIC_ACQUIRE);
  if (identity != 0) return identity;
  pthread_once(&g_identityOnce, WatchForks);
  identity = static_cast<uintptr_t>(getpid());
  __atomic_store_n(&g_processIdentity, identity, __ATOMIC_RELEASE);
  return identity;
}

void PlatGlobalLock() { pthread_mutex_lock(&g_apiLock); }

void PlatGlobalUnlock() { pthread_mutex_unlock(&g_apiLock); }

// Canonical directories compare byte by byte.
int PlatCompareExact(const char *a, const char *b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (; *x == *y; ++x, ++y) {
    if (*x == 0) return 0;
  }
  return *x < *y ? -1 : 1;
}

namespace {

// The current directory in a new working buffer, or null.
char *CurrentDirectory() {
  for (size_t size = 256; size <= (size_t{1} << 20); size *= 2) {
    char *buffer = static_cast<char *>(PlatWorkAlloc(size));
    if (buffer == nullptr) return nullptr;
    if (g_systemCalls.getcwd(buffer, size) != nullptr) return buffer;
    int error = errno;
    PlatWorkFree(buffer);
    if (error != ERANGE) return nullptr;
  }
  return nullptr;
}

}  // namespace

// Joins the current directory (for a relative name) and `directory`, then
// resolves "." and ".." and repeated separators without looking at the disk.
size_t PlatCanonicalDirectory(const char *directory, char *out, size_t capacity) {
  if (directory == nullptr || capacity < 2) return 0;
  char *joined = nullptr;
  size_t inputLength = strlen(directory);
  if (directory[0] == '/') {
    joined = static_cast<char *>(PlatWorkAlloc(inputLength + 1));
    if (joined == nullptr) return 0;
    memcpy(joined, directory, inputLength + 1);
  } else {
    char *cwd = CurrentDirectory();
    if (cwd == nullptr) return 0;
    size_t cwdLength = strlen(cwd);
    joined = static_cast<char *>(PlatWorkAlloc(cwdLength + inputLength + 2));
    if (joined != nullptr) {
      memcpy(joined, cwd, cwdLength);
      joined[cwdLength] = '/';
      memcpy(joined + cwdLength + 1, directory, inputLength + 1);
    }
    PlatWorkFree(cwd);
    if (joined == nullptr) return 0;
  }

  // `length` is the output so far; it always starts with "/" and, between
  // components, never ends in "/" except for the root.
  size_t length = 0;
  bool fits = true;
  out[length++] = '/';
  const char *cursor = joined;
  while (*cursor != 0) {
    while (*cursor == '/') ++cursor;
    const char *start = cursor;
    while (*cursor != 0 && *cursor != '/') ++cursor;
    size_t componentLength = static_cast<size_t>(cursor - start);
    if (componentLength == 0 || (componentLength == 1 && start[0] == '.')) continue;
    if (componentLength == 2 && start[0] == '.' && start[1] == '.') {
      while (length > 1 && out[length - 1] != '/') --length;
      if (length > 1) --length;  // drop the separator before the component
      continue;
    }
    size_t needed = (length > 1 ? 1 : 0) + componentLength;
    if (length + needed + 2 > capacity) {  // room for final "/" and zero
      fits = false;
      break;
    }
    if (length > 1) out[length++] = '/';
    memcpy(out + length, start, componentLength);
    length += componentLength;
  }
  PlatWorkFree(joined);
  if (!fits) return 0;
  if (length > 1) out[length++] = '/';
  out[length] = 0;
  return length;
}

namespace {

// This machine's clock, read before a stamp is taken: whatever changes the
// file after that moment leaves a time no earlier than it, less one tick.
void TakeClock(PlatFileStamp *stamp) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  stamp->takenSeconds = static_cast<int64_t>(now.tv_sec);
  stamp->takenNanoseconds = static_cast<int64_t>(now.tv_nsec);
}

void StampOf(const struct stat &info, PlatFileStamp *stamp) {
  stamp->device = static_cast<uint64_t>(info.st_dev);
  stamp->inode = static_cast<uint64_t>(info.st_ino);
  stamp->size = static_cast<uint64_t>(info.st_size);
  stamp->modifiedSeconds = static_cast<int64_t>(info.st_mtim.tv_sec);
  stamp->modifiedNanoseconds = static_cast<int64_t>(info.st_mtim.tv_nsec);
  stamp->changedSeconds = static_cast<int64_t>(info.st_ctim.tv_sec);
  stamp->changedNanoseconds = static_cast<int64_t>(info.st_ctim.tv_nsec);
  stamp->mode = static_cast<uint32_t>(info.st_mode & 07777);
  stamp->known = 1;
}

// File times come from a clock that moves once a tick (the kernel's coarse
// clock, whose resolution says how long a tick is); where that cannot be
// asked, a tick is assumed to be long.
int64_t ClockTickNanoseconds() {
  static int64_t tick = 0;
  if (tick != 0) return tick;
  int64_t found = 10000000;
#if defined(CLOCK_REALTIME_COARSE)
  struct timespec resolution;
  if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0) {
    int64_t asked = static_cast<int64_t>(resolution.tv_sec) * 1000000000 + resolution.tv_nsec;
    if (asked > 0) found = asked;
  }
#endif
  tick = found;
  return tick;
}

// Notes why a call failed, where the caller asked to know.
void Note(PlatFailure *why, PlatStep step, int error, PlatFinding finding = kPlatFindingSystem,
          bool onTemporary = false) {
  if (why == nullptr) return;
  *why = {};
  why->step = step;
  why->finding = finding;
  why->onTemporary = static_cast<uint8_t>(onTemporary ? 1 : 0);
  why->error = static_cast<uint32_t>(error);
}

// Passes `ok` on; the first failure noted in *cause is the one reported.
bool Noted(bool ok, PlatFailure *cause, PlatStep step, bool onTemporary) {
  if (!ok && cause->step == kPlatStepNone) {
    Note(cause, step, errno, kPlatFindingSystem, onTemporary);
  }
  return ok;
}

// A chain of links that cannot be followed: one that ends nowhere, or one
// the system would not let be looked at.
void NoteUnresolvedLink(PlatFailure *why, int error) {
  bool nowhere = error == ENOENT || error == ENOTDIR || error == ELOOP;
  Note(why, kPlatStepLookUp, error, nowhere ? kPlatFindingLinkNowhere : kPlatFindingSystem);
}

// The file a chain of symbolic links ends at, every link and "." or ".."
// resolved, in a new working buffer; null when the chain ends nowhere (a
// dangling link, a loop) or memory ran out.
char *LinkTarget(const char *path) {
  char *target = static_cast<char *>(PlatWorkAlloc(PATH_MAX));
  if (target == nullptr) return nullptr;
  if (g_systemCalls.realpath(path, target) == nullptr) {
    int error = errno;
    PlatWorkFree(target);
    errno = error;
    return nullptr;
  }
  return target;
}

}  // namespace

// The shown resolution of a time's nanoseconds: the largest power of ten
// they are a multiple of; none at all reads as the 2 s of the coarsest file
// systems, since whole seconds cannot tell 1 s from 2 s.
int64_t ShownResolution(int64_t nanoseconds) {
  if (nanoseconds == 0) return 2000000000;
  int64_t unit = 1;
  while (unit < 1000000000 && nanoseconds % (unit * 10) == 0) unit *= 10;
  return unit;
}

int64_t PlatStampGranularity(const PlatFileStamp &stamp) {
  int64_t granularity = ClockTickNanoseconds();
  int64_t modified = ShownResolution(stamp.modifiedNanoseconds);
  int64_t changed = ShownResolution(stamp.changedNanoseconds);
  if (modified > granularity) granularity = modified;
  if (changed > granularity) granularity = changed;
  return granularity;
}

namespace {

// Whether the open file is a regular one (not a FIFO, a device or a
// directory), with its status in *info; why not, in *why.
bool IsRegularFile(int fd, struct stat *info, PlatFailure *why) {
  bool looked = g_systemCalls.fstat(fd, info) == 0;
  if (looked && S_ISREG(info->st_mode)) return true;
  Note(why, kPlatStepLookUp, looked ? 0 : errno,
       looked ? kPlatFindingNotRegular : kPlatFindingSystem);
  return false;
}

// For a missing book file: the name in its directory that differs from the
// book's only in letter case, into `found` (of 32 bytes), if there is one.
bool FindCaseVariant(const char *path, char *found) {
  const char *slash = strrchr(path, '/');
  const char *name = slash == nullptr ? path : slash + 1;
  if (strcmp(name, kPlatBookName) != 0) return false;
  char directory[PATH_MAX];
  size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
  if (length + 2 > sizeof directory) return false;
  memcpy(directory, length == 0 ? "." : path, length == 0 ? 1 : length);
  directory[length == 0 ? 1 : length] = 0;
  DIR *folder = g_systemCalls.opendir(directory);
  if (folder == nullptr) return false;
  bool seen = false;
  while (struct dirent *entry = g_systemCalls.readdir(folder)) {
    if (strcasecmp(entry->d_name, kPlatBookName) == 0 &&
        strcmp(entry->d_name, kPlatBookName) != 0) {
      memcpy(found, entry->d_name, sizeof kPlatBookName);
      seen = true;
      break;
    }
  }
  g_systemCalls.closedir(folder);
  return seen;
}

}  // namespace

// lstat first: a book file that is no link, the common case, costs one
// call, and the stamp says which it was.
PlatReadResult PlatStatFile(const char *path, PlatFileStamp *stamp) {
  *stamp = {};
  PlatFileStamp taken = {};
  TakeClock(&taken);
  struct stat info;
  if (g_systemCalls.lstat(path, &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return kPlatReadFailed;
    char variant[32];
    return errno == ENOENT && FindCaseVariant(path, variant) ? kPlatReadFailed : kPlatReadMissing;
  }
  if (S_ISLNK(info.st_mode)) {
    taken.linked = 1;
    if (g_systemCalls.stat(path, &info) != 0) {
      return (errno == ENOENT || errno == ENOTDIR) ? kPlatReadMissing : kPlatReadFailed;
    }
  }
  if (!S_ISREG(info.st_mode)) return kPlatReadFailed;
  StampOf(info, &taken);
  *stamp = taken;
  return kPlatReadOk;
}

bool PlatDirectoryIdentity(const char *directory, PlatDirectoryId *id) {
  struct stat info;
  if (g_systemCalls.stat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  id->device = static_cast<uint64_t>(info.st_dev);
  id->inode = static_cast<uint64_t>(info.st_ino);
  return true;
}

PlatLinkResult PlatLinkedDirectory(const char *path, char *out, size_t capacity, PlatFailure *why) {
  struct stat info;
  if (g_systemCalls.lstat(path, &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kPlatNotLinked;
    Note(why, kPlatStepLookUp, errno);
    return kPlatLinkUnresolved;
  }
  if (!S_ISLNK(info.st_mode)) return kPlatNotLinked;
  char *target = LinkTarget(path);
  if (target == nullptr) {
    NoteUnresolvedLink(why, errno);
    return kPlatLinkUnresolved;
  }
  // realpath gives an absolute name, so a separator is always there.
  size_t length = static_cast<size_t>(strrchr(target, '/') - target) + 1;
  bool fits = length < capacity;
  if (fits) {
    memcpy(out, target, length);
    out[length] = 0;
  }
  PlatWorkFree(target);
  if (!fits) Note(why, kPlatStepLookUp, ENAMETOOLONG);
  return fits ? kPlatLinked : kPlatLinkUnresolved;
}

PlatReadResult PlatOpenRead(const char *path, size_t limit, PlatReadHandle *handle, size_t *size,
                            PlatFileStamp *stamp, PlatFailure *why) {
  *handle = -1;
  *size = 0;
  if (stamp != nullptr) *stamp = {};
  if (why != nullptr) *why = {};
  const PlatSystemCalls &sys = g_systemCalls;
  PlatFileStamp taken = {};
  TakeClock(&taken);
  // Non-blocking, so that a FIFO in the book's place is refused below rather
  // than waited on; regular files read the same either way.  Not through a
  // link at first, so the stamp can say whether the path is one.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  int fd = sys.open(path, flags | O_NOFOLLOW, 0);
  if (fd < 0 && (errno == ELOOP || errno == EMLINK)) {
    taken.linked = 1;
    fd = sys.open(path, flags, 0);
  }
  if (fd < 0) {
    if (errno == ENOTDIR) return kPlatReadMissing;
    if (errno != ENOENT) {
      Note(why, kPlatStepOpen, errno);
      return kPlatReadFailed;
    }
    // A symbolic link that leads nowhere is not an absent book: its target
    // is more likely on a share not mounted, or moved, than not made yet,
    // and a save would have nowhere sound to go.
    struct stat entry;
    bool dangling = sys.lstat(path, &entry) == 0 && S_ISLNK(entry.st_mode);
    if (dangling) Note(why, kPlatStepOpen, ENOENT, kPlatFindingLinkNowhere);
    if (dangling) return kPlatReadFailed;
    char variant[32] = {};
    if (!FindCaseVariant(path, variant)) return kPlatReadMissing;
    Note(why, kPlatStepOpen, ENOENT, kPlatFindingCaseVariant);
    PlatKeepName(why, variant);
    return kPlatReadFailed;
  }
  struct stat info;
  if (!IsRegularFile(fd, &info, why)) {
    sys.close(fd);
    return kPlatReadFailed;
  }
  StampOf(info, &taken);
  if (stamp != nullptr) *stamp = taken;
  size_t length = static_cast<size_t>(info.st_size);
  *size = length < limit ? length : limit;
  *handle = fd;
  return kPlatReadOk;
}

namespace {

// Where a gathering or scattering transfer over a list of parts stands: the
// part under way and the bytes of it already moved.
struct PartCursor {
  size_t part = 0;
  size_t offset = 0;
};

constexpr size_t kPartBatch = 64;

// The parts from the cursor on, as many as one call takes, empty ones left
// out; the number of vectors filled.
template <typename Part>
int GatherParts(const Part *parts, size_t count, const PartCursor &cursor, struct iovec *batch) {
  int used = 0;
  for (size_t i = cursor.part; i < count && used < static_cast<int>(kPartBatch); ++i) {
    size_t skip = i == cursor.part ? cursor.offset : 0;
    if (parts[i].size == skip) continue;
    batch[used].iov_base = const_cast<uint8_t *>(parts[i].data + skip);
    batch[used].iov_len = parts[i].size - skip;
    ++used;
  }
  return used;
}

// Moves the cursor past `moved` bytes.
template <typename Part>
void AdvanceParts(const Part *parts, size_t count, size_t moved, PartCursor *cursor) {
  while (cursor->part < count && moved >= parts[cursor->part].size - cursor->offset) {
    moved -= parts[cursor->part].size - cursor->offset;
    cursor->offset = 0;
    ++cursor->part;
  }
  cursor->offset += moved;
}

}  // namespace

bool PlatReadParts(PlatReadHandle handle, const PlatRoom *parts, size_t count, size_t *got,
                   PlatFailure *why) {
  int fd = static_cast<int>(handle);
  *got = 0;
  PartCursor cursor;
  while (cursor.part < count) {
    struct iovec batch[kPartBatch];
    int used = GatherParts(parts, count, cursor, batch);
    if (used == 0) return true;
    ssize_t came = g_systemCalls.readv(fd, batch, used);
    if (came < 0 && errno == EINTR) continue;
    if (came < 0) {
      Note(why, kPlatStepRead, errno);
      return false;
    }
    if (came == 0) return true;  // the file shrank since it was opened
    *got += static_cast<size_t>(came);
    AdvanceParts(parts, count, static_cast<size_t>(came), &cursor);
  }
  return true;
}

// Everything wanted has been read: a failing close loses nothing.
void PlatCloseRead(PlatReadHandle handle) {
  if (handle >= 0) g_systemCalls.close(static_cast<int>(handle));
}

void PlatNoteNoMemory(PlatFailure *why) {
  Note(why, kPlatStepAllocate, ENOMEM, kPlatFindingNoMemory);
}

namespace {

// All the parts, in order, with as few gathering writes as the system
// allows: one, unless a write comes up short or the parts outnumber a
// batch.  A write that moves nothing without an error is reported as an
// I/O error.
bool WriteParts(int fd, const PlatBytes *parts, size_t count, PlatFailure *cause) {
  PartCursor cursor;
  while (cursor.part < count) {
    struct iovec batch[kPartBatch];
    int used = GatherParts(parts, count, cursor, batch);
    if (used == 0) return true;
    ssize_t put = g_systemCalls.writev(fd, batch, used);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      Note(cause, kPlatStepWrite, put < 0 ? errno : EIO, kPlatFindingSystem, true);
      return false;
    }
    AdvanceParts(parts, count, static_cast<size_t>(put), &cursor);
  }
  return true;
}

// Best effort: the rename is already done, so a failure here loses nothing.
void FlushDirectory(const char *directory) {
  int fd = g_systemCalls.open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  g_systemCalls.fsync(fd);
  g_systemCalls.close(fd);
}

}  // namespace

namespace {

// File systems that keep file times to the nanosecond and whose files only
// this kernel writes, so that a time given to a file stays exactly as given
// and no other machine can free and reuse an inode this process holds.
bool KeepsExactLocalTimes(int fd) {
#if defined(__linux__)
  struct statfs about;
  if (fstatfs(fd, &about) != 0) return false;
  switch (static_cast<unsigned long>(about.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
#else
  (void)fd;
  return false;
#endif
}

// Witnesses held at once, each a descriptor: a program with many books open
// keeps the rest of its descriptors for itself.
constexpr int kMostWitnesses = 16;
int g_witnesses = 0;

// Gives the written file a write time a little in the past, on one
// nanosecond past a whole microsecond, and keeps a descriptor of it.  Every
// later write takes its time from a clock that is already past this mark,
// so no write after the save can leave it; and a file system that keeps
// coarser times cannot store it exactly, so there the mark never matches.
// Nothing is kept when any step fails: the save does not depend on it.
void MarkForWitness(int fd, PlatFileWitness *witness) {
  *witness = {};
  if (g_witnesses >= kMostWitnesses || !KeepsExactLocalTimes(fd)) return;
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return;
  int64_t mark = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - 2000;
  mark = mark - mark % 1000 + 1;
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(mark / 1000000000), mark % 1000000000}};
  if (futimens(fd, times) != 0) return;
  witness->held = static_cast<intptr_t>(fd) + 1;
  ++g_witnesses;
  witness->markSeconds = mark / 1000000000;
  witness->markNanoseconds = mark % 1000000000;
}

}  // namespace

bool PlatWitnessVouches(const PlatFileWitness &witness, const PlatFileStamp &stamp) {
  if (witness.held == 0 || stamp.known == 0 || stamp.linked != 0) return false;
  if (stamp.modifiedSeconds != witness.markSeconds ||
      stamp.modifiedNanoseconds != witness.markNanoseconds) {
    return false;
  }
  struct stat info;
  if (g_systemCalls.fstat(static_cast<int>(witness.held - 1), &info) != 0) return false;
  return static_cast<uint64_t>(info.st_dev) == stamp.device &&
         static_cast<uint64_t>(info.st_ino) == stamp.inode &&
         static_cast<int64_t>(info.st_mtim.tv_sec) == witness.markSeconds &&
         static_cast<int64_t>(info.st_mtim.tv_nsec) == witness.markNanoseconds;
}

bool PlatWitnessStamp(const PlatFileWitness &witness, PlatFileStamp *stamp) {
  if (witness.held == 0) return false;
  PlatFileStamp taken = {};
  TakeClock(&taken);
  struct stat info;
  if (g_systemCalls.fstat(static_cast<int>(witness.held - 1), &info) != 0) return false;
  StampOf(info, &taken);
  *stamp = taken;
  return true;
}

void PlatForgetWitness(PlatFileWitness *witness) {
  if (witness->held != 0) {
    g_systemCalls.close(static_cast<int>(witness->held - 1));
    --g_witnesses;
  }
  *witness = {};
}

namespace {

// Notes a failure on the temporary file `name` (no directory).
void NoteOnTemporary(PlatFailure *cause, PlatStep step, int error, PlatFinding finding,
                     const char *name) {
  if (cause->step != kPlatStepNone) return;
  Note(cause, step, error, finding, true);
  PlatKeepName(cause, name);
}

// Where a replace writes and with which permissions: the file a link leads
// to (in a new working buffer, `*target`, else null) and the mode of the
// file it replaces.  Permissions that cannot be looked up cannot be kept:
// rather than write the book with others, the save fails.
bool LookUpReplaced(const char *path, const PlatFileStamp *replacing, char **target, mode_t *mode,
                    bool *keepMode, PlatFailure *cause) {
  const PlatSystemCalls &sys = g_systemCalls;
  *target = nullptr;
  *keepMode = false;
  *mode = 0666;
  if (replacing != nullptr && replacing->known != 0 && replacing->linked == 0) {
    *keepMode = true;
    *mode = static_cast<mode_t>(replacing->mode);
    return true;
  }
  struct stat existing;
  bool found = sys.lstat(path, &existing) == 0;
  if (found && S_ISLNK(existing.st_mode)) {
    *target = LinkTarget(path);
    if (*target == nullptr) {
      NoteUnresolvedLink(cause, errno);
      return false;
    }
    found = sys.stat(*target, &existing) == 0;
  }
  if (!found && errno != ENOENT) {
    Note(cause, kPlatStepLookUp, errno);
    return false;
  }
  *keepMode = found && S_ISREG(existing.st_mode);
  if (*keepMode) *mode = existing.st_mode & 07777;
  return true;
}

// Removes what crashed saves left in the directory: every name of the
// temporary files' pattern.  The caller holds the lock, so no save of a
// program that keeps to it is writing one; a save whose lock was bypassed
// loses its file and fails, which costs a call rather than a book.  A name
// of the pattern that is no file (a directory) stands where a save would
// write: the save fails naming it.
bool RemoveLeftovers(const char *directory, PlatFailure *cause) {
  const PlatSystemCalls &sys = g_systemCalls;
  DIR *folder = sys.opendir(directory);
  if (folder == nullptr) return true;  // the create below says why, if it fails
  size_t length = strlen(directory);
  char path[PATH_MAX];
  bool ok = true;
  while (struct dirent *entry = sys.readdir(folder)) {
    if (!PlatIsTemporaryName(entry->d_name)) continue;
    size_t nameLength = strlen(entry->d_name);
    if (length + nameLength + 2 > sizeof path) continue;
    memcpy(path, directory, length);
    path[length] = '/';
    memcpy(path + length + 1, entry->d_name, nameLength + 1);
    struct stat info;
    if (sys.lstat(path, &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      NoteOnTemporary(cause, kPlatStepOpen, EEXIST, kPlatFindingNotRegular, entry->d_name);
      ok = false;
      break;
    }
    sys.unlink(path);
  }
  sys.closedir(folder);
  return ok;
}

// The next tag of this process's temporary files.
uint64_t NextTemporaryTag() {
  static uint64_t count = 0;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t clock =
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  return PlatMixTag(clock ^ (static_cast<uint64_t>(getpid()) << 40) ^ PlatMixTag(++count));
}

// Creates a temporary file of a name of its own in `directory` (ending in a
// separator), exclusively and never through a link; `temp` receives its
// path.  A name another program took meanwhile is passed over.
int CreateTemporary(const char *directory, size_t directoryLength, mode_t mode, char *temp,
                    PlatFailure *cause) {
  memcpy(temp, directory, directoryLength);
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    PlatTemporaryName(NextTemporaryTag(), temp + directoryLength);
    fd = g_systemCalls.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    NoteOnTemporary(cause, kPlatStepOpen, errno, kPlatFindingSystem, temp + directoryLength);
  }
  return fd;
}

// Writes the parts to the new file with the permissions wanted, marks it for
// the witness, flushes and closes it (unless the witness keeps it open).
bool FillTemporary(int fd, const char *name, bool keepMode, mode_t mode, const PlatBytes *parts,
                   size_t count, PlatFileWitness *kept, PlatFailure *cause) {
  const PlatSystemCalls &sys = g_systemCalls;
  // The create's mode passed through the umask; only a mode it changed is
  // set again.
  struct stat created;
  bool asWanted = !keepMode || (sys.fstat(fd, &created) == 0 && (created.st_mode & 07777) == mode);
  bool ok = asWanted || sys.fchmod(fd, mode) == 0;
  if (!ok) NoteOnTemporary(cause, kPlatStepPermissions, errno, kPlatFindingSystem, name);
  if (ok) {
    PlatFailure written = {};
    ok = WriteParts(fd, parts, count, &written);
    if (!ok)
      NoteOnTemporary(cause, written.step, static_cast<int>(written.error), written.finding, name);
  }
  // The mark goes out with the flush that follows; the witness holds the
  // descriptor itself, closed when it is forgotten.
  if (ok && kept != nullptr) MarkForWitness(fd, kept);
  if (ok && sys.fsync(fd) != 0) {
    NoteOnTemporary(cause, kPlatStepFlush, errno, kPlatFindingSystem, name);
    ok = false;
  }
  bool heldOpen = kept != nullptr && kept->held != 0;
  if (!heldOpen && sys.close(fd) != 0) {
    NoteOnTemporary(cause, kPlatStepClose, errno, kPlatFindingSystem, name);
    ok = false;
  }
  return ok;
}

// Just before the rename: the caller's lock must still be the lock of the
// book, and the file to be replaced the one the caller read under it (none,
// when it found none).  Another program that bypassed the lock then costs
// this change, not the other's.
bool StillAsLocked(PlatLock lock, const char *path, const PlatFileStamp *replacing,
                   PlatFailure *cause) {
  if (lock == -1) return true;
  if (!PlatLockIsCurrent(lock, cause)) return false;
  struct stat info;
  bool found = g_systemCalls.stat(path, &info) == 0;
  bool same =
      replacing == nullptr ? !found
      : replacing->known == 0
          ? true
          : found && static_cast<uint64_t>(info.st_dev) == replacing->device &&
                static_cast<uint64_t>(info.st_ino) == replacing->inode &&
                static_cast<uint64_t>(info.st_size) == replacing->size &&
                static_cast<int64_t>(info.st_mtim.tv_sec) == replacing->modifiedSeconds &&
                static_cast<int64_t>(info.st_mtim.tv_nsec) == replacing->modifiedNanoseconds;
  if (!same) Note(cause, kPlatStepRename, 0, kPlatFindingReplacedMeanwhile);
  return same;
}

}  // namespace

int PlatReplaceFile(const char *bookPath, const PlatBytes *parts, size_t count, PlatFailure *why,
                    const PlatFileStamp *replacing, PlatFileWitness *witness, PlatLock lock) {
  const PlatSystemCalls &sys = g_systemCalls;
  if (why != nullptr) *why = {};
  if (witness != nullptr) *witness = {};
  PlatFailure cause = {};
  // A book file that is a symbolic link stays one: the file it leads to is
  // replaced, from a temporary file in that file's own directory (a rename
  // stays within one file system, and over the link it would put the new
  // book in the link's place).
  char *target = nullptr;
  mode_t mode = 0666;
  bool keepMode = false;
  if (!LookUpReplaced(bookPath, replacing, &target, &mode, &keepMode, &cause)) {
    if (why != nullptr) *why = cause;
    return 1;
  }
  const char *path = target != nullptr ? target : bookPath;
  const char *slash = strrchr(path, '/');
  size_t directoryLength = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
  char *temp = static_cast<char *>(PlatWorkAlloc(directoryLength + kPlatTempNameSize + 2));
  if (temp == nullptr) {
    PlatWorkFree(target);
    Note(why, kPlatStepAllocate, ENOMEM, kPlatFindingNoMemory);
    return 1;
  }
  // The directory, for the scan and the flush: "." for a bare name.
  if (directoryLength == 0) {
    memcpy(temp, ".", 2);
  } else {
    memcpy(temp, path, directoryLength);
    temp[directoryLength] = 0;
  }
  int result = 1;
  int fd = -1;
  if (RemoveLeftovers(temp, &cause)) {
    fd = CreateTemporary(path, directoryLength, mode, temp, &cause);
  }
  if (fd >= 0) {
    const char *name = temp + directoryLength;
    // A book that is a link shows the link's stamp, which no witness matches.
    PlatFileWitness kept = {};
    bool marking = witness != nullptr && target == nullptr;
    bool ok =
        FillTemporary(fd, name, keepMode, mode, parts, count, marking ? &kept : nullptr, &cause);
    if (ok) ok = StillAsLocked(lock, path, replacing, &cause);
    if (ok) ok = Noted(sys.rename(temp, path) == 0, &cause, kPlatStepRename, false);
    if (ok) {
      if (directoryLength == 0) {
        FlushDirectory(".");
      } else {
        temp[directoryLength] = 0;
        FlushDirectory(temp);
      }
      result = 0;
      if (witness != nullptr) *witness = kept;
    } else {
      PlatForgetWitness(&kept);
      sys.unlink(temp);
    }
  }
  PlatWorkFree(temp);
  PlatWorkFree(target);
  if (result != 0 && why != nullptr) *why = cause;
  return result;
}

namespace {

int64_t MonotonicMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool PastBound(const PlatLockWait &wait) {
  return MonotonicMilliseconds() - wait.startMilliseconds >= static_cast<int64_t>(wait.bound);
}

// Between 0.1 and 0.3 ms, varied so that waiting processes do not poll in
// step with each other or with the holder.
void PauseBeforeRetry(unsigned *seed) {
  *seed = *seed * 1103515245u + 12345u;
  struct timespec pause = {0, 100000 + static_cast<long>((*seed >> 8) % 200000)};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

// One lock file held: the descriptor, what of it is held, and the identity
// and path of the file locked, so that a later look can tell whether the
// path still names it.
struct PlatHeldFile {
  int fd;
  bool range;
  bool flocked;
  bool slotted;
  uint32_t slot;
  uint64_t device;
  uint64_t inode;
  char path[PATH_MAX];
};

// The writer lock is two locks on the lock file, taken together:
//
//   - an open-file-description lock (F_OFD_SETLK) on byte 0, one byte long,
//     exclusive: the byte the Windows build locks with LockFileEx, which
//     Wine holds for a Windows program as a POSIX lock on that same byte, so
//     that programs of both builds keep each other out.  It belongs to the
//     descriptor, not to the process (as a classic fcntl lock would):
//     closing another descriptor of the file, a second book of the process
//     included, leaves it alone;
//   - an exclusive flock, which keeps out the programs of earlier versions,
//     which take it alone, and is the whole lock on systems without
//     open-file-description locks (F_OFD_SETLK missing, or refused with
//     EINVAL by a kernel before 3.15), where programs under Wine are not
//     kept out.
//
// Before them a waiter takes its ticket (shared.h), so that the lock goes
// to waiters in the order they came rather than to whoever polls first.
// All are polled for rather than waited on: a blocking wait cannot be
// bounded without a signal or a thread of the library's own.
namespace {

enum LockAttempt { kAttemptLocked, kAttemptBusy, kAttemptFailed };

bool IsBusy(int error) { return error == EAGAIN || error == EACCES || error == EINTR; }

#if defined(F_OFD_SETLK)
int SetRange(int fd, short type, off_t start) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = 1;
  return g_systemCalls.fcntl(fd, F_OFD_SETLK, &range);
}
#endif

// One attempt at byte 0 and the flock, exclusive both.
LockAttempt TryWriterLock(PlatHeldFile *file) {
  int fd = file->fd;
#if defined(F_OFD_SETLK)
  if (SetRange(fd, F_WRLCK, 0) == 0) {
    file->range = true;
  } else if (IsBusy(errno)) {
    return kAttemptBusy;
  } else if (errno != EINVAL) {
    return kAttemptFailed;
  }
#endif
  if (g_systemCalls.flock(fd, LOCK_EX | LOCK_NB) == 0) {
    file->flocked = true;
    return kAttemptLocked;
  }
  LockAttempt result = (errno == EWOULDBLOCK || errno == EINTR) ? kAttemptBusy : kAttemptFailed;
  int error = errno;
#if defined(F_OFD_SETLK)
  if (file->range) SetRange(fd, F_UNLCK, 0);
#endif
  file->range = false;
  errno = error;
  return result;
}

// Lets go of everything held on the file, byte 0 before the ticket's slot,
// so that the successor finds byte 0 free once it sees the slot free.
void ReleaseFile(PlatHeldFile *file) {
  if (file->fd < 0) return;
#if defined(F_OFD_SETLK)
  if (file->range) SetRange(file->fd, F_UNLCK, 0);
  if (file->slotted) SetRange(file->fd, F_UNLCK, static_cast<off_t>(file->slot));
#endif
  if (file->flocked) g_systemCalls.flock(file->fd, LOCK_UN);
  g_systemCalls.close(file->fd);
  file->fd = -1;
  file->range = file->flocked = file->slotted = false;
}

// The owner and mode of a lock file that could not be opened, for the
// message that says who may change it.
void NoteLockRefused(PlatFailure *why, const char *path, int error) {
  // A link refused by O_NOFOLLOW, or a directory, where the file belongs.
  bool odd = error == ELOOP || error == EISDIR;
  Note(why, kPlatStepOpen, error, odd ? kPlatFindingNotRegular : kPlatFindingSystem);
  struct stat info;
  if (why != nullptr && !odd && g_systemCalls.lstat(path, &info) == 0) {
    why->ownerKnown = 1;
    why->owner = static_cast<uint32_t>(info.st_uid);
    why->mode = static_cast<uint32_t>(info.st_mode & 07777);
  }
}

// A lock file just made gets, beside the creator's own, the read and write
// permissions of the classes of users its directory lets write, so that
// everyone who may change the book may lock it.
void GrantDirectoryWriters(int fd, const char *path) {
  const char *slash = strrchr(path, '/');
  char directory[PATH_MAX];
  size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
  if (length == 0) {
    directory[length++] = '.';
  } else {
    memcpy(directory, path, length);
  }
  directory[length] = 0;
  struct stat folder, file;
  if (g_systemCalls.stat(directory, &folder) != 0 || g_systemCalls.fstat(fd, &file) != 0) return;
  mode_t mode = file.st_mode & 07777;
  mode_t wanted = mode | S_IRUSR | S_IWUSR;
  if ((folder.st_mode & S_IWGRP) != 0) wanted |= S_IRGRP | S_IWGRP;
  if ((folder.st_mode & S_IWOTH) != 0) wanted |= S_IROTH | S_IWOTH;
  if (wanted != mode) g_systemCalls.fchmod(fd, wanted);
}

// Opens the lock file for reading and writing, creating it when missing:
// never through a link planted under its name, and never blocking on a FIFO
// there, which is then refused as no regular file.
int OpenLockFile(const char *path, PlatFailure *why) {
  const PlatSystemCalls &sys = g_systemCalls;
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = sys.open(path, flags, 0);
    if (fd >= 0) break;
    if (errno == ENOENT && attempt < 8) {
      fd = sys.open(path, flags | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) {
        GrantDirectoryWriters(fd, path);
        break;
      }
      if (errno == EEXIST) continue;  // another program made it meanwhile
    }
    NoteLockRefused(why, path, errno);
    return -1;
  }
  struct stat info;
  if (!IsRegularFile(fd, &info, why)) {
    sys.close(fd);
    return -1;
  }
  return fd;
}

// Reads the ticket counter: a file too short to hold one counts from 0.
uint32_t ReadTicket(int fd) {
  uint8_t bytes[4] = {};
  g_systemCalls.pread(fd, bytes, sizeof bytes, kPlatTicketOffset);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool WriteTicket(int fd, uint32_t ticket) {
  uint8_t bytes[4] = {static_cast<uint8_t>(ticket), static_cast<uint8_t>(ticket >> 8),
                      static_cast<uint8_t>(ticket >> 16), static_cast<uint8_t>(ticket >> 24)};
  return g_systemCalls.pwrite(fd, bytes, sizeof bytes, kPlatTicketOffset) == 4;
}

uint32_t SlotOf(uint32_t ticket) { return kPlatSlotBase + ticket % kPlatSlots; }

// The waiter's place in the queue: behind the door, the next ticket and its
// slot, held from now on.  Without a place (no range locks, more waiters
// than slots, a counter that cannot be written) the waiter polls byte 0 as
// everyone did before tickets: busy only when the door stays shut past the
// bound.
LockAttempt TakeTicket(PlatHeldFile *file, uint32_t *ticket, PlatLockWait *wait) {
#if defined(F_OFD_SETLK)
  int fd = file->fd;
  for (;;) {
    if (SetRange(fd, F_WRLCK, kPlatDoorByte) == 0) break;
    if (!IsBusy(errno)) return kAttemptFailed;
    if (PastBound(*wait)) return kAttemptBusy;
    PauseBeforeRetry(&wait->seed);
  }
  *ticket = ReadTicket(fd);
  uint32_t slot = SlotOf(*ticket);
  if (SetRange(fd, F_WRLCK, static_cast<off_t>(slot)) == 0) {
    if (WriteTicket(fd, *ticket + 1)) {
      file->slotted = true;
      file->slot = slot;
    } else {
      SetRange(fd, F_UNLCK, static_cast<off_t>(slot));
    }
  }
  SetRange(fd, F_UNLCK, kPlatDoorByte);
  return file->slotted ? kAttemptLocked : kAttemptFailed;
#else
  (void)file, (void)ticket, (void)wait;
  return kAttemptFailed;
#endif
}

// Whether the waiter with the ticket before `ticket` is gone: its slot is
// free (it let go of the lock, gave up, or died).
bool PredecessorGone(int fd, uint32_t ticket) {
#if defined(F_OFD_SETLK)
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = SlotOf(ticket - 1);
  probe.l_len = 1;
  if (g_systemCalls.fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;
  return probe.l_type == F_UNLCK;
#else
  (void)fd, (void)ticket;
  return true;
#endif
}

// Whether no waiter holds a slot: no lock on any byte of the slots.
bool NobodyQueued(int fd) {
#if defined(F_OFD_SETLK)
  struct flock probe = {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kPlatSlotBase;
  probe.l_len = kPlatSlots;
  if (g_systemCalls.fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type == F_UNLCK;
#else
  (void)fd;
  return true;
#endif
}

// Whether the file at the held file's path is the one locked.
bool StillAt(const PlatHeldFile &file) {
  struct stat info;
  return g_systemCalls.lstat(file.path, &info) == 0 &&
         static_cast<uint64_t>(info.st_dev) == file.device &&
         static_cast<uint64_t>(info.st_ino) == file.inode;
}

}  // namespace

// Takes one lock file in turn: its ticket, then byte 0 once the waiter
// before is gone, then the check that the path still names the file
// locked, taking it again from the start when not.
PlatLockResult PlatLockFile(PlatHeldFile *file, const char *path, PlatLockWait *wait,
                            PlatFailure *why) {
  const PlatSystemCalls &sys = g_systemCalls;
  size_t length = strlen(path);
  if (length >= sizeof file->path) {
    Note(why, kPlatStepOpen, ENAMETOOLONG);
    return kPlatLockFailed;
  }
  memcpy(file->path, path, length + 1);
  for (;;) {
    *file = {-1, false, false, false, 0, 0, 0, {}};
    memcpy(file->path, path, length + 1);
    file->fd = OpenLockFile(path, why);
    if (file->fd < 0) return kPlatLockFailed;
    // With nobody queued, byte 0 taken at once needs no ticket, and the lock
    // file is not written; a held byte 0 or a queue sends the waiter to the
    // end of the queue.
    LockAttempt attempt = NobodyQueued(file->fd) ? TryWriterLock(file) : kAttemptBusy;
    uint32_t ticket = 0;
    if (attempt == kAttemptBusy) attempt = TakeTicket(file, &ticket, wait);
    while (attempt == kAttemptLocked && file->slotted && !PredecessorGone(file->fd, ticket) &&
           MonotonicMilliseconds() - wait->startMilliseconds < kPlatQueuePatienceMilliseconds) {
      if (PastBound(*wait)) {
        attempt = kAttemptBusy;
        break;
      }
      PauseBeforeRetry(&wait->seed);
    }
    if (attempt != kAttemptBusy && !file->flocked) {
      for (;;) {
        attempt = TryWriterLock(file);
        if (attempt != kAttemptBusy) break;
        if (PastBound(*wait)) break;
        PauseBeforeRetry(&wait->seed);
      }
    }
    if (attempt == kAttemptBusy) {
      ReleaseFile(file);
      Note(why, kPlatStepLock, 0, kPlatFindingHeld);
      return kPlatLockBusy;
    }
    if (attempt == kAttemptFailed) {
      Note(why, kPlatStepLock, errno);
      ReleaseFile(file);
      return kPlatLockFailed;
    }
    struct stat info;
    if (sys.fstat(file->fd, &info) == 0) {
      file->device = static_cast<uint64_t>(info.st_dev);
      file->inode = static_cast<uint64_t>(info.st_ino);
      if (StillAt(*file)) return kPlatLocked;
    }
    // Removed or replaced while it was being locked: whoever locks the file
    // now at the path is not kept out by this lock.
    ReleaseFile(file);
    if (PastBound(*wait)) {
      Note(why, kPlatStepLock, 0, kPlatFindingHeld);
      return kPlatLockBusy;
    }
  }
}

size_t PlatHeldFileSize() { return sizeof(PlatHeldFile); }

PlatLockWait PlatBeginLockWait(unsigned bound) {
  PlatLockWait wait = {MonotonicMilliseconds(), bound, 0};
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  wait.seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(now.tv_nsec);
  return wait;
}

bool PlatStillAtPath(const PlatHeldFile *held) { return StillAt(*held); }

// Closing the descriptor releases the locks; they are released before it
// all the same, for a forked child that shares the descriptor.
void PlatReleaseFile(PlatHeldFile *held) { ReleaseFile(held); }

void PlatBumpSaveCounter(PlatHeldFile *held) {
  uint8_t bytes[4] = {};
  if (g_systemCalls.pread(held->fd, bytes, sizeof bytes, kPlatSaveCounterOffset) != 4) {
    memset(bytes, 0, sizeof bytes);
  }
  uint32_t next = (static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                   static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24) +
                  1;
  uint8_t out[4] = {static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8),
                    static_cast<uint8_t>(next >> 16), static_cast<uint8_t>(next >> 24)};
  g_systemCalls.pwrite(held->fd, out, sizeof out, kPlatSaveCounterOffset);
}

bool PlatWatchSaves(const char *lockPath, PlatSaveWatch *watch) {
  *watch = {};
  const PlatSystemCalls &sys = g_systemCalls;
  int fd = sys.open(lockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return false;
  struct stat info;
  bool counted = sys.fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                 info.st_size >= static_cast<off_t>(kPlatSaveCounterEnd);
  void *view =
      counted ? mmap(nullptr, kPlatSaveCounterEnd, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  sys.close(fd);
  if (view == MAP_FAILED) return false;
  watch->view = view;
  watch->device = static_cast<uint64_t>(info.st_dev);
  watch->inode = static_cast<uint64_t>(info.st_ino);
  return true;
}

void PlatStopWatchingSaves(PlatSaveWatch *watch) {
  if (watch->view != nullptr) munmap(const_cast<void *>(watch->view), kPlatSaveCounterEnd);
  *watch = {};
}

int64_t PlatMonotonicMilliseconds() { return MonotonicMilliseconds(); }

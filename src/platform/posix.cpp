// POSIX implementation of the platform interface.  Records never move here,
// so a record's handle is its address and locking does nothing.  Every
// system call goes through g_systemCalls (system_calls.h).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/collation.h"
#include "platform/platform.h"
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

}  // namespace

PlatSystemCalls g_systemCalls = {
    .malloc = malloc,
    .calloc = calloc,
    .free = free,
    .open = OpenWithMode,
    .close = close,
    .read = read,
    .write = write,
    .fsync = fsync,
    .fstat = fstat,
    .stat = stat,
    .lstat = lstat,
    .fchmod = fchmod,
    .rename = rename,
    .unlink = unlink,
    .getcwd = getcwd,
    .flock = flock,
    .realpath = realpath,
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

void *PlatBlockAlloc(size_t size) {
  if (size == 0 || size > 65535) return nullptr;
  if (g_blockSource == kUndecided) g_blockSource = DecideBlockSource();
  if (g_blockSource == kHeap) return g_systemCalls.malloc(size);
  // A malloc put in the table's place sees every block as a call of its own.
  return SlabAlloc(size, g_systemCalls.malloc != malloc);
}

void PlatBlockFree(void *address) {
  if (address == nullptr) return;
  if (g_blockSource == kSlabs) {
    SlabFree(address);
  } else {
    g_systemCalls.free(address);
  }
}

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

int PlatCompareNoCase(const char *a, const char *b) { return g_systemCalls.compareNoCase(a, b); }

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

PlatFileStamp StampOf(const struct stat &info) {
  PlatFileStamp stamp = {};
  stamp.device = static_cast<uint64_t>(info.st_dev);
  stamp.inode = static_cast<uint64_t>(info.st_ino);
  stamp.size = static_cast<uint64_t>(info.st_size);
  stamp.modifiedSeconds = static_cast<int64_t>(info.st_mtim.tv_sec);
  stamp.modifiedNanoseconds = static_cast<int64_t>(info.st_mtim.tv_nsec);
  stamp.known = 1;
  return stamp;
}

// The file a chain of symbolic links ends at, every link and "." or ".."
// resolved, in a new working buffer; null when the chain ends nowhere (a
// dangling link, a loop) or memory ran out.
char *LinkTarget(const char *path) {
  char *target = static_cast<char *>(PlatWorkAlloc(PATH_MAX));
  if (target == nullptr) return nullptr;
  if (g_systemCalls.realpath(path, target) == nullptr) {
    PlatWorkFree(target);
    return nullptr;
  }
  return target;
}

}  // namespace

PlatReadResult PlatStatFile(const char *path, PlatFileStamp *stamp) {
  *stamp = {};
  struct stat info;
  if (g_systemCalls.stat(path, &info) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? kPlatReadMissing : kPlatReadFailed;
  }
  if (!S_ISREG(info.st_mode)) return kPlatReadFailed;
  *stamp = StampOf(info);
  return kPlatReadOk;
}

bool PlatDirectoryIdentity(const char *directory, PlatDirectoryId *id) {
  struct stat info;
  if (g_systemCalls.stat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  id->device = static_cast<uint64_t>(info.st_dev);
  id->inode = static_cast<uint64_t>(info.st_ino);
  return true;
}

PlatLinkResult PlatLinkedDirectory(const char *path, char *out, size_t capacity) {
  struct stat info;
  if (g_systemCalls.lstat(path, &info) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? kPlatNotLinked : kPlatLinkUnresolved;
  }
  if (!S_ISLNK(info.st_mode)) return kPlatNotLinked;
  char *target = LinkTarget(path);
  if (target == nullptr) return kPlatLinkUnresolved;
  // realpath gives an absolute name, so a separator is always there.
  size_t length = static_cast<size_t>(strrchr(target, '/') - target) + 1;
  bool fits = length < capacity;
  if (fits) {
    memcpy(out, target, length);
    out[length] = 0;
  }
  PlatWorkFree(target);
  return fits ? kPlatLinked : kPlatLinkUnresolved;
}

PlatReadResult PlatReadFile(const char *path, size_t limit, uint8_t **data, size_t *size,
                            PlatFileStamp *stamp) {
  *data = nullptr;
  *size = 0;
  if (stamp != nullptr) *stamp = {};
  const PlatSystemCalls &sys = g_systemCalls;
  // Non-blocking, so that a FIFO in the book's place is refused below rather
  // than waited on; regular files read the same either way.
  int fd = sys.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOTDIR) return kPlatReadMissing;
    if (errno != ENOENT) return kPlatReadFailed;
    // A symbolic link that leads nowhere is not an absent book: its target
    // is more likely on a share not mounted, or moved, than not made yet,
    // and a save would have nowhere sound to go.
    struct stat entry;
    bool dangling = sys.lstat(path, &entry) == 0 && S_ISLNK(entry.st_mode);
    return dangling ? kPlatReadFailed : kPlatReadMissing;
  }
  struct stat info;
  if (sys.fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    sys.close(fd);
    return kPlatReadFailed;
  }
  if (stamp != nullptr) *stamp = StampOf(info);
  size_t capacity = static_cast<size_t>(info.st_size);
  if (capacity > limit) capacity = limit;
  uint8_t *buffer = static_cast<uint8_t *>(PlatWorkAlloc(capacity));
  if (buffer == nullptr) {
    sys.close(fd);
    return kPlatReadNoMemory;
  }
  size_t filled = 0;
  bool failed = false;
  while (filled < capacity) {
    ssize_t got = sys.read(fd, buffer + filled, capacity - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;  // the file shrank since fstat
    filled += static_cast<size_t>(got);
  }
  // Everything wanted has been read: a failing close loses nothing.
  sys.close(fd);
  if (failed) {
    PlatWorkFree(buffer);
    return kPlatReadFailed;
  }
  *data = buffer;
  *size = filled;
  return kPlatReadOk;
}

namespace {

bool WriteAll(int fd, const uint8_t *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t put = g_systemCalls.write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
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

int PlatReplaceFile(const char *bookPath, const PlatBytes *parts, size_t count) {
  const PlatSystemCalls &sys = g_systemCalls;
  // A book file that is a symbolic link stays one: the file it leads to is
  // replaced, from a temporary file in that file's own directory (a rename
  // stays within one file system, and over the link it would put the new
  // book in the link's place).
  const char *path = bookPath;
  char *target = nullptr;
  struct stat existing;
  bool found = sys.lstat(path, &existing) == 0;
  if (found && S_ISLNK(existing.st_mode)) {
    target = LinkTarget(path);
    if (target == nullptr) return 1;
    path = target;
    found = sys.stat(path, &existing) == 0;
  }
  // Permissions that cannot be looked up cannot be kept: rather than write
  // the book with others, the save fails.
  bool modeKnown = found || errno == ENOENT;
  bool keepMode = found && S_ISREG(existing.st_mode);
  mode_t mode = keepMode ? (existing.st_mode & 07777) : 0666;

  const char *slash = strrchr(path, '/');
  size_t directoryLength = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
  size_t tempLength = directoryLength + sizeof kPlatTempName;
  char *temp = static_cast<char *>(PlatWorkAlloc(tempLength + 1));
  char *directory = static_cast<char *>(PlatWorkAlloc(directoryLength + 2));
  if (temp == nullptr || directory == nullptr) {
    PlatWorkFree(temp);
    PlatWorkFree(directory);
    PlatWorkFree(target);
    return 1;
  }
  memcpy(temp, path, directoryLength);
  memcpy(temp + directoryLength, kPlatTempName, sizeof kPlatTempName);
  if (directoryLength == 0) {
    directory[0] = '.';
  } else {
    memcpy(directory, path, directoryLength);
  }

  int result = 1;
  int fd = -1;
  if (modeKnown) {
    // A temporary file left by an interrupted save is removed first; the
    // exclusive create then never follows a file or link planted in its place.
    sys.unlink(temp);
    fd = sys.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (fd >= 0) {
    bool ok = !keepMode || sys.fchmod(fd, mode) == 0;
    for (size_t i = 0; ok && i < count; ++i) ok = WriteAll(fd, parts[i].data, parts[i].size);
    if (ok) ok = sys.fsync(fd) == 0;
    if (sys.close(fd) != 0) ok = false;
    if (ok) ok = sys.rename(temp, path) == 0;
    if (ok) {
      FlushDirectory(directory);
      result = 0;
    } else {
      sys.unlink(temp);
    }
  }
  PlatWorkFree(temp);
  PlatWorkFree(directory);
  PlatWorkFree(target);
  return result;
}

namespace {

long MillisecondsSince(const struct timespec &start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>((now.tv_sec - start.tv_sec) * 1000 +
                           (now.tv_nsec - start.tv_nsec) / 1000000);
}

// Between 0.1 and 0.3 ms, varied so that waiting processes do not poll in
// step with each other or with the holder.  A waiter gets the lock only by
// trying in the moment between one change and the next, which a busy writer
// makes short, so long pauses would make waits long.
void PauseBeforeRetry(unsigned *seed) {
  *seed = *seed * 1103515245u + 12345u;
  struct timespec pause = {0, 100000 + static_cast<long>((*seed >> 8) % 200000)};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Polling rather than a blocking flock: a blocking wait cannot be bounded
// without a signal or a thread of the library's own.
PlatLockResult PlatLockBook(const char *path, unsigned waitMilliseconds, PlatLock *lock) {
  *lock = -1;
  const PlatSystemCalls &sys = g_systemCalls;
  // Never through a link planted under the name; a FIFO there must not
  // block the open.  A lock file made by another user may be readable only,
  // which is enough for flock.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = sys.open(path, O_RDWR | O_CREAT | flags, 0666);
  if (fd < 0 && errno == EACCES) fd = sys.open(path, O_RDONLY | flags, 0);
  if (fd < 0) return kPlatLockFailed;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(start.tv_nsec);
  for (;;) {
    if (sys.flock(fd, LOCK_EX | LOCK_NB) == 0) {
      *lock = fd;
      return kPlatLocked;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (MillisecondsSince(start) >= static_cast<long>(waitMilliseconds)) {
      sys.close(fd);
      return kPlatLockBusy;
    }
    PauseBeforeRetry(&seed);
  }
  sys.close(fd);
  return kPlatLockFailed;
}

// Closing the descriptor releases the lock; the unlock before it says so.
void PlatUnlockBook(PlatLock lock) {
  if (lock < 0) return;
  int fd = static_cast<int>(lock);
  g_systemCalls.flock(fd, LOCK_UN);
  g_systemCalls.close(fd);
}

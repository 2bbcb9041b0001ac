// POSIX implementation of the platform interface.  Records never move here,
// so a record's handle is its address and locking does nothing.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define ABM_HAVE_VALGRIND 1
#else
#define ABM_HAVE_VALGRIND 0
#endif

namespace {

pthread_mutex_t g_apiLock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

PlatHandle PlatRecordAlloc(size_t size) {
  if (size == 0 || PlatAllocFaults()) return 0;
  return reinterpret_cast<PlatHandle>(calloc(1, size));
}

void *PlatRecordLock(PlatHandle handle) { return reinterpret_cast<void *>(handle); }

void PlatRecordUnlock(PlatHandle) {}

void PlatRecordFree(PlatHandle handle) { free(reinterpret_cast<void *>(handle)); }

namespace {

// Under AddressSanitizer every block and buffer stays on the heap, where
// overruns are caught.
#if defined(__SANITIZE_ADDRESS__)
#define ABM_WORK_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ABM_WORK_ON_HEAP 1
#endif
#endif

// Memory-service blocks come from slabs of equal slots, one size class per
// 16 bytes: a loaded book is some 20,000 blocks taken and freed again on
// every call that loads it, which costs far less here than in the heap.
// Each slot starts with its slab's address, so a block frees without a
// search; a slab that empties goes back to the heap unless it is the last
// one of its class with room.  The callers hold the API lock, so the slabs
// need none of their own.  Larger blocks, and every block under
// AddressSanitizer or valgrind (so those tools see each one), come from the
// heap directly.
struct Slab {
  Slab *prev;  // in its class's list of slabs with room
  Slab *next;
  void *free;     // freed slots, linked through their first word
  uint32_t used;  // slots handed out
  uint16_t slot;  // slot size
  uint16_t bump;  // offset of the first slot never handed out
  uint16_t end;   // slab size
  bool listed;    // in its class's list
};

constexpr size_t kSlabHeader = (sizeof(Slab) + 15) & ~size_t{15};
constexpr size_t kSlotHeader = 8;  // the slab's address
constexpr size_t kMaxSlot = 272;   // a longest string fits

// Entries and most strings share a few small classes; the larger ones hold
// few blocks (long texts, member arrays), so their slabs are kept small to
// waste little when only a block or two is taken.
size_t SlabBytes(size_t slot) { return slot <= 64 ? 8192 : kSlabHeader + 16 * slot; }
constexpr size_t kClasses = kMaxSlot / 16;
static_assert(sizeof(Slab *) <= kSlotHeader, "slot header holds a pointer");

Slab *g_roomy[kClasses];

enum BlockSource { kUndecided, kSlabs, kHeap };
BlockSource g_blockSource = kUndecided;

BlockSource DecideBlockSource() {
#if defined(ABM_WORK_ON_HEAP)
  return kHeap;
#elif ABM_HAVE_VALGRIND
  return RUNNING_ON_VALGRIND ? kHeap : kSlabs;
#else
  return kSlabs;
#endif
}

void ListSlab(Slab *slab, Slab **head) {
  slab->prev = nullptr;
  slab->next = *head;
  if (*head != nullptr) (*head)->prev = slab;
  *head = slab;
  slab->listed = true;
}

void UnlistSlab(Slab *slab, Slab **head) {
  if (slab->prev != nullptr) {
    slab->prev->next = slab->next;
  } else {
    *head = slab->next;
  }
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  slab->prev = slab->next = nullptr;
  slab->listed = false;
}

void *SlabAlloc(size_t size) {
  size_t slot = (size + kSlotHeader + 15) & ~size_t{15};
  uint8_t *taken;
  if (slot > kMaxSlot) {
    taken = static_cast<uint8_t *>(malloc(size + kSlotHeader));
    if (taken == nullptr) return nullptr;
    Slab *none = nullptr;
    memcpy(taken, &none, sizeof none);
    return taken + kSlotHeader;
  }
  Slab **head = &g_roomy[slot / 16 - 1];
  Slab *slab = *head;
  if (slab == nullptr) {
    size_t bytes = SlabBytes(slot);
    slab = static_cast<Slab *>(malloc(bytes));
    if (slab == nullptr) return nullptr;
    slab->free = nullptr;
    slab->used = 0;
    slab->slot = static_cast<uint16_t>(slot);
    slab->bump = static_cast<uint16_t>(kSlabHeader);
    slab->end = static_cast<uint16_t>(bytes);
    ListSlab(slab, head);
  }
  if (slab->free != nullptr) {
    taken = static_cast<uint8_t *>(slab->free);
    memcpy(&slab->free, taken, sizeof slab->free);
  } else {
    taken = reinterpret_cast<uint8_t *>(slab) + slab->bump;
    slab->bump = static_cast<uint16_t>(slab->bump + slot);
  }
  ++slab->used;
  if (slab->free == nullptr && slab->bump + slot > slab->end) UnlistSlab(slab, head);
  memcpy(taken, &slab, sizeof slab);
  return taken + kSlotHeader;
}

void SlabFree(void *address) {
  uint8_t *taken = static_cast<uint8_t *>(address) - kSlotHeader;
  Slab *slab;
  memcpy(&slab, taken, sizeof slab);
  if (slab == nullptr) {
    free(taken);
    return;
  }
  Slab **head = &g_roomy[slab->slot / 16 - 1];
  memcpy(taken, &slab->free, sizeof slab->free);
  slab->free = taken;
  --slab->used;
  if (!slab->listed) ListSlab(slab, head);
  if (slab->used == 0 && (slab->prev != nullptr || slab->next != nullptr)) {
    UnlistSlab(slab, head);
    free(slab);
  }
}

}  // namespace

void *PlatBlockAlloc(size_t size) {
  if (size == 0 || size > 65535 || PlatAllocFaults()) return nullptr;
  if (g_blockSource == kUndecided) g_blockSource = DecideBlockSource();
  return g_blockSource == kSlabs ? SlabAlloc(size) : malloc(size);
}

void PlatBlockFree(void *address) {
  if (address == nullptr) return;
  if (g_blockSource == kSlabs) {
    SlabFree(address);
  } else {
    free(address);
  }
}

// Working buffers come from the heap.  They were once mapped, because a heap
// request that large first merged every small block freed so far; blocks now
// live in slabs, and a fresh mapping costs a page fault per page touched on
// every load and save.
void *PlatWorkAlloc(size_t size) {
  if (PlatAllocFaults()) return nullptr;
  return calloc(1, size == 0 ? 1 : size);
}

void PlatWorkFree(void *address) { free(address); }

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
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return 0;
    size_t cwdLength = strlen(cwd);
    joined = static_cast<char *>(PlatWorkAlloc(cwdLength + inputLength + 2));
    if (joined == nullptr) {
      free(cwd);
      return 0;
    }
    memcpy(joined, cwd, cwdLength);
    joined[cwdLength] = '/';
    memcpy(joined + cwdLength + 1, directory, inputLength + 1);
    free(cwd);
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

}  // namespace

PlatReadResult PlatStatFile(const char *path, PlatFileStamp *stamp) {
  *stamp = {};
  bool shortened = false;
  if (PlatIoFaults(&shortened)) return kPlatReadFailed;
  struct stat info;
  if (stat(path, &info) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? kPlatReadMissing : kPlatReadFailed;
  }
  if (!S_ISREG(info.st_mode)) return kPlatReadFailed;
  *stamp = StampOf(info);
  return kPlatReadOk;
}

bool PlatDirectoryIdentity(const char *directory, PlatDirectoryId *id) {
  struct stat info;
  if (stat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  id->device = static_cast<uint64_t>(info.st_dev);
  id->inode = static_cast<uint64_t>(info.st_ino);
  return true;
}

PlatReadResult PlatReadFile(const char *path, size_t limit, uint8_t **data, size_t *size,
                            PlatFileStamp *stamp) {
  *data = nullptr;
  *size = 0;
  if (stamp != nullptr) *stamp = {};
  bool shortened = false;
  if (PlatIoFaults(&shortened)) return kPlatReadFailed;
  // Non-blocking, so that a FIFO in the book's place is refused below rather
  // than waited on; regular files read the same either way.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? kPlatReadMissing : kPlatReadFailed;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return kPlatReadFailed;
  }
  if (stamp != nullptr) *stamp = StampOf(info);
  size_t capacity = static_cast<size_t>(info.st_size);
  if (capacity > limit) capacity = limit;
  uint8_t *buffer = static_cast<uint8_t *>(PlatWorkAlloc(capacity));
  if (buffer == nullptr) {
    close(fd);
    return kPlatReadNoMemory;
  }
  size_t filled = 0;
  while (filled < capacity) {
    size_t want = capacity - filled;
    if (!PlatIoTransfer(&want)) {
      filled = SIZE_MAX;
      break;
    }
    ssize_t got = read(fd, buffer + filled, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      filled = SIZE_MAX;
      break;
    }
    if (got == 0) break;  // the file shrank since fstat
    filled += static_cast<size_t>(got);
  }
  close(fd);
  if (filled == SIZE_MAX) {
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
    size_t want = size - done;
    if (!PlatIoTransfer(&want)) return false;
    ssize_t put = write(fd, data + done, want);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Best effort: the rename is already done, so a failure here loses nothing.
void FlushDirectory(const char *directory) {
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

int PlatReplaceFile(const char *path, const uint8_t *data, size_t size) {
  const char *slash = strrchr(path, '/');
  size_t directoryLength = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
  size_t tempLength = directoryLength + sizeof kPlatTempName;
  char *temp = static_cast<char *>(PlatWorkAlloc(tempLength + 1));
  char *directory = static_cast<char *>(PlatWorkAlloc(directoryLength + 2));
  if (temp == nullptr || directory == nullptr) {
    PlatWorkFree(temp);
    PlatWorkFree(directory);
    return 1;
  }
  memcpy(temp, path, directoryLength);
  memcpy(temp + directoryLength, kPlatTempName, sizeof kPlatTempName);
  if (directoryLength == 0) {
    directory[0] = '.';
  } else {
    memcpy(directory, path, directoryLength);
  }

  struct stat existing;
  bool keepMode = stat(path, &existing) == 0 && S_ISREG(existing.st_mode);
  mode_t mode = keepMode ? (existing.st_mode & 07777) : 0666;

  int result = 1;
  int fd = -1;
  bool shortened = false;
  // A temporary file left by an interrupted save is removed first; the
  // exclusive create then never follows a file or link planted in its place.
  unlink(temp);
  if (!PlatIoFaults(&shortened)) {
    fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (fd >= 0) {
    bool ok = (!keepMode || fchmod(fd, mode) == 0) && WriteAll(fd, data, size);
    if (ok) ok = !PlatIoFaults(&shortened) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = !PlatIoFaults(&shortened) && rename(temp, path) == 0;
    if (ok) {
      FlushDirectory(directory);
      result = 0;
    } else {
      unlink(temp);
    }
  }
  PlatWorkFree(temp);
  PlatWorkFree(directory);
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
  bool shortened = false;
  if (PlatIoFaults(&shortened)) return kPlatLockFailed;
  // Never through a link planted under the name; a FIFO there must not
  // block the open.  A lock file made by another user may be readable only,
  // which is enough for flock.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = open(path, O_RDWR | O_CREAT | flags, 0666);
  if (fd < 0 && errno == EACCES) fd = open(path, O_RDONLY | flags);
  if (fd < 0) return kPlatLockFailed;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(start.tv_nsec);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      *lock = fd;
      return kPlatLocked;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (MillisecondsSince(start) >= static_cast<long>(waitMilliseconds)) {
      close(fd);
      return kPlatLockBusy;
    }
    PauseBeforeRetry(&seed);
  }
  close(fd);
  return kPlatLockFailed;
}

void PlatUnlockBook(PlatLock lock) {
  if (lock < 0) return;
  int fd = static_cast<int>(lock);
  flock(fd, LOCK_UN);
  close(fd);
}

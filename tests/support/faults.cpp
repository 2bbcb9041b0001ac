#include "support/faults.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

#include "platform/system_calls.h"

namespace abmtest {
namespace {

struct Plan {
  bool armed = false;
  FaultClass cls = kFaultAlloc;
  long nth = 0;
  FaultMode mode = kFaultFail;
  FaultRepeat repeat = kFaultOnce;
  long calls = 0;
};

Plan g_plan;
PlatSystemCalls g_beneath;  // the entries the faulting ones stand on

enum Verdict { kPass, kFailIt, kShorten };

// Counts the call when the plan counts its kind and says what becomes of it.
// `kind` is kFaultAlloc, one of the named I/O kinds, or kFaultIo for any
// other file-system call.
Verdict Judge(FaultClass kind) {
  bool counted = g_plan.cls == kind || (g_plan.cls == kFaultIo && kind != kFaultAlloc);
  if (g_plan.mode == kFaultShort && kind != kFaultRead && kind != kFaultWrite) counted = false;
  if (!counted) return kPass;
  long call = ++g_plan.calls;
  bool hit = g_plan.nth != 0 &&
             (g_plan.repeat == kFaultFromThenOn ? call >= g_plan.nth : call == g_plan.nth);
  if (!hit) return kPass;
  return g_plan.mode == kFaultShort ? kShorten : kFailIt;
}

// A transfer of `size` bytes: false when it is to fail; shortened in place.
bool Transfer(FaultClass kind, size_t *size) {
  switch (Judge(kind)) {
    case kPass:
      return true;
    case kShorten:
      if (*size > 1) *size /= 2;
      return true;
    case kFailIt:
      return false;
  }
  return true;
}

bool Fails(FaultClass kind) { return Judge(kind) == kFailIt; }

#if defined(_WIN32)

HLOCAL WINAPI FaultingLocalAlloc(UINT flags, SIZE_T bytes) {
  if (Fails(kFaultAlloc)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return g_beneath.LocalAlloc(flags, bytes);
}

HGLOBAL WINAPI FaultingGlobalAlloc(UINT flags, SIZE_T bytes) {
  if (Fails(kFaultAlloc)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return g_beneath.GlobalAlloc(flags, bytes);
}

HANDLE WINAPI FaultingCreateFileA(LPCSTR path, DWORD access, DWORD share,
                                  LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                  DWORD attributes, HANDLE pattern) {
  if (Fails(kFaultOpen)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return g_beneath.CreateFileA(path, access, share, security, disposition, attributes, pattern);
}

BOOL WINAPI FaultingReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD done,
                             LPOVERLAPPED overlapped) {
  size_t size = bytes;
  if (!Transfer(kFaultRead, &size)) {
    if (done != nullptr) *done = 0;
    SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  return g_beneath.ReadFile(file, buffer, static_cast<DWORD>(size), done, overlapped);
}

BOOL WINAPI FaultingWriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done,
                              LPOVERLAPPED overlapped) {
  size_t size = bytes;
  if (!Transfer(kFaultWrite, &size)) {
    if (done != nullptr) *done = 0;
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return g_beneath.WriteFile(file, buffer, static_cast<DWORD>(size), done, overlapped);
}

BOOL WINAPI FaultingFlushFileBuffers(HANDLE file) {
  if (Fails(kFaultFlush)) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return g_beneath.FlushFileBuffers(file);
}

// A close that fails has still closed the handle.
BOOL WINAPI FaultingCloseHandle(HANDLE object) {
  bool fails = Fails(kFaultIo);
  BOOL closed = g_beneath.CloseHandle(object);
  if (!fails) return closed;
  SetLastError(ERROR_GEN_FAILURE);
  return FALSE;
}

BOOL WINAPI FaultingGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  if (Fails(kFaultIo)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return g_beneath.GetFileSizeEx(file, size);
}

DWORD WINAPI FaultingGetFileType(HANDLE file) {
  if (Fails(kFaultIo)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FILE_TYPE_UNKNOWN;
  }
  return g_beneath.GetFileType(file);
}

DWORD WINAPI FaultingGetFileAttributesA(LPCSTR path) {
  if (Fails(kFaultIo)) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_FILE_ATTRIBUTES;
  }
  return g_beneath.GetFileAttributesA(path);
}

BOOL WINAPI FaultingMoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  if (Fails(kFaultRename)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return g_beneath.MoveFileExA(from, to, flags);
}

BOOL WINAPI FaultingDeleteFileA(LPCSTR path) {
  if (Fails(kFaultIo)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return g_beneath.DeleteFileA(path);
}

char *__cdecl FaultingFullPath(char *out, const char *path, size_t capacity) {
  if (Fails(kFaultIo)) {
    errno = EACCES;
    return nullptr;
  }
  return g_beneath._fullpath(out, path, capacity);
}

// Puts the faulting entries in place (`install`) or the ones beneath back.
void SwapFaults(bool install) {
  PlatSystemCalls &t = g_systemCalls;
  const PlatSystemCalls &b = g_beneath;
  t.LocalAlloc = install ? FaultingLocalAlloc : b.LocalAlloc;
  t.GlobalAlloc = install ? FaultingGlobalAlloc : b.GlobalAlloc;
  t.CreateFileA = install ? FaultingCreateFileA : b.CreateFileA;
  t.ReadFile = install ? FaultingReadFile : b.ReadFile;
  t.WriteFile = install ? FaultingWriteFile : b.WriteFile;
  t.FlushFileBuffers = install ? FaultingFlushFileBuffers : b.FlushFileBuffers;
  t.CloseHandle = install ? FaultingCloseHandle : b.CloseHandle;
  t.GetFileSizeEx = install ? FaultingGetFileSizeEx : b.GetFileSizeEx;
  t.GetFileType = install ? FaultingGetFileType : b.GetFileType;
  t.GetFileAttributesA = install ? FaultingGetFileAttributesA : b.GetFileAttributesA;
  t.MoveFileExA = install ? FaultingMoveFileExA : b.MoveFileExA;
  t.DeleteFileA = install ? FaultingDeleteFileA : b.DeleteFileA;
  t._fullpath = install ? FaultingFullPath : b._fullpath;
}

#else

void *FaultingMalloc(size_t size) {
  if (Fails(kFaultAlloc)) {
    errno = ENOMEM;
    return nullptr;
  }
  return g_beneath.malloc(size);
}

void *FaultingCalloc(size_t count, size_t size) {
  if (Fails(kFaultAlloc)) {
    errno = ENOMEM;
    return nullptr;
  }
  return g_beneath.calloc(count, size);
}

int FaultingOpen(const char *path, int flags, mode_t mode) {
  if (Fails(kFaultOpen)) {
    errno = EIO;
    return -1;
  }
  return g_beneath.open(path, flags, mode);
}

// A close that fails has still closed the descriptor, as close(2) does.
int FaultingClose(int fd) {
  bool fails = Fails(kFaultIo);
  int result = g_beneath.close(fd);
  if (!fails) return result;
  errno = EIO;
  return -1;
}

ssize_t FaultingRead(int fd, void *buffer, size_t size) {
  if (!Transfer(kFaultRead, &size)) {
    errno = EIO;
    return -1;
  }
  return g_beneath.read(fd, buffer, size);
}

ssize_t FaultingWrite(int fd, const void *buffer, size_t size) {
  if (!Transfer(kFaultWrite, &size)) {
    errno = EIO;
    return -1;
  }
  return g_beneath.write(fd, buffer, size);
}

int FaultingFsync(int fd) {
  if (Fails(kFaultFlush)) {
    errno = EIO;
    return -1;
  }
  return g_beneath.fsync(fd);
}

int FaultingRename(const char *from, const char *to) {
  if (Fails(kFaultRename)) {
    errno = EIO;
    return -1;
  }
  return g_beneath.rename(from, to);
}

// The remaining file-system calls fail alike: -1 (or null) and EIO, having
// done nothing.
template <typename Result, Result kFailed, typename... Args>
struct FailOrPass {
  template <Result (*PlatSystemCalls::*entry)(Args...)>
  static Result Call(Args... args) {
    if (Fails(kFaultIo)) {
      errno = EIO;
      return kFailed;
    }
    return (g_beneath.*entry)(args...);
  }
};

using IntFromFdStat = FailOrPass<int, -1, int, struct stat *>;
using IntFromPathStat = FailOrPass<int, -1, const char *, struct stat *>;
using IntFromFdMode = FailOrPass<int, -1, int, mode_t>;
using IntFromPath = FailOrPass<int, -1, const char *>;
using IntFromPathMode = FailOrPass<int, -1, const char *, mode_t>;
using IntFromFdInt = FailOrPass<int, -1, int, int>;
using TextFromBuffer = FailOrPass<char *, nullptr, char *, size_t>;
using TextFromPath = FailOrPass<char *, nullptr, const char *, char *>;

// Puts the faulting entries in place (`install`) or the ones beneath back.
void SwapFaults(bool install) {
  PlatSystemCalls &t = g_systemCalls;
  const PlatSystemCalls &b = g_beneath;
  t.malloc = install ? FaultingMalloc : b.malloc;
  t.calloc = install ? FaultingCalloc : b.calloc;
  t.open = install ? FaultingOpen : b.open;
  t.close = install ? FaultingClose : b.close;
  t.read = install ? FaultingRead : b.read;
  t.write = install ? FaultingWrite : b.write;
  t.fsync = install ? FaultingFsync : b.fsync;
  t.rename = install ? FaultingRename : b.rename;
  t.fstat = install ? IntFromFdStat::Call<&PlatSystemCalls::fstat> : b.fstat;
  t.stat = install ? IntFromPathStat::Call<&PlatSystemCalls::stat> : b.stat;
  t.lstat = install ? IntFromPathStat::Call<&PlatSystemCalls::lstat> : b.lstat;
  t.fchmod = install ? IntFromFdMode::Call<&PlatSystemCalls::fchmod> : b.fchmod;
  t.unlink = install ? IntFromPath::Call<&PlatSystemCalls::unlink> : b.unlink;
  t.getcwd = install ? TextFromBuffer::Call<&PlatSystemCalls::getcwd> : b.getcwd;
  t.flock = install ? IntFromFdInt::Call<&PlatSystemCalls::flock> : b.flock;
  t.mkdir = install ? IntFromPathMode::Call<&PlatSystemCalls::mkdir> : b.mkdir;
  t.realpath = install ? TextFromPath::Call<&PlatSystemCalls::realpath> : b.realpath;
}

#endif

long g_comparisons = 0;
bool g_counting = false;

#if defined(_WIN32)
int(WINAPI *g_compareBeneath)(LPCSTR, LPCSTR);
int WINAPI CountingCompare(LPCSTR a, LPCSTR b) {
  ++g_comparisons;
  return g_compareBeneath(a, b);
}
auto &CompareEntry() { return g_systemCalls.lstrcmpiA; }
#else
int (*g_compareBeneath)(const char *, const char *);
int CountingCompare(const char *a, const char *b) {
  ++g_comparisons;
  return g_compareBeneath(a, b);
}
auto &CompareEntry() { return g_systemCalls.compareNoCase; }
#endif

void Refuse(const char *what) {
  fprintf(stderr, "%s: only one at a time\n", what);
  abort();
}

}  // namespace

ScopedFault::ScopedFault(FaultClass cls, long nth, FaultMode mode, FaultRepeat repeat) {
  if (g_plan.armed) Refuse("ScopedFault");
  g_beneath = g_systemCalls;
  g_plan = {true, cls, nth, mode, repeat, 0};
  SwapFaults(true);
}

ScopedFault::~ScopedFault() {
  SwapFaults(false);
  g_plan.armed = false;
}

long ScopedFault::Calls() const { return g_plan.calls; }

ScopedComparisonCount::ScopedComparisonCount() {
  if (g_counting) Refuse("ScopedComparisonCount");
  g_counting = true;
  g_comparisons = 0;
  g_compareBeneath = CompareEntry();
  CompareEntry() = CountingCompare;
}

ScopedComparisonCount::~ScopedComparisonCount() {
  CompareEntry() = g_compareBeneath;
  g_counting = false;
}

long ScopedComparisonCount::Count() const { return g_comparisons; }

}  // namespace abmtest

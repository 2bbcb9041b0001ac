#include "support/faults.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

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
  unsigned long error = 0;  // what a failing call reports; 0: its usual error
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
#define ABM_SYSTEM_CALL WINAPI
#else
#define ABM_SYSTEM_CALL
#endif

// The error a failing call reports: the plan's, or `usual`.
#if defined(_WIN32)
void Report(DWORD usual) {
  SetLastError(g_plan.error != 0 ? static_cast<DWORD>(g_plan.error) : usual);
}
#else
void Report(int usual) { errno = g_plan.error != 0 ? static_cast<int>(g_plan.error) : usual; }
#endif

void SetError(FaultClass kind) {
#if defined(_WIN32)
  Report(kind == kFaultAlloc ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE);
#else
  Report(kind == kFaultAlloc ? ENOMEM : EIO);
#endif
}

// An entry that fails as a whole: it returns kFailed with the error set,
// having done nothing, or passes the call on.
template <FaultClass kKind, typename Result, Result kFailed, typename... Args>
struct Failing {
  template <Result (ABM_SYSTEM_CALL *PlatSystemCalls::*kEntry)(Args...)>
  static Result ABM_SYSTEM_CALL Call(Args... args) {
    if (Fails(kKind)) {
      SetError(kKind);
      return kFailed;
    }
    return (g_beneath.*kEntry)(args...);
  }
};

#if defined(_WIN32)

HANDLE WINAPI FaultingCreateFileA(LPCSTR path, DWORD access, DWORD share,
                                  LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                  DWORD attributes, HANDLE pattern) {
  if (Fails(kFaultOpen)) {
    Report(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return g_beneath.CreateFileA(path, access, share, security, disposition, attributes, pattern);
}

// Positioned transfers are the writer lock's ticket counter, which the POSIX
// build moves with pread and pwrite, outside the faults' count: here too.
BOOL WINAPI FaultingReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD done,
                             LPOVERLAPPED overlapped) {
  if (overlapped != nullptr) return g_beneath.ReadFile(file, buffer, bytes, done, overlapped);
  size_t size = bytes;
  if (!Transfer(kFaultRead, &size)) {
    if (done != nullptr) *done = 0;
    Report(ERROR_READ_FAULT);
    return FALSE;
  }
  return g_beneath.ReadFile(file, buffer, static_cast<DWORD>(size), done, overlapped);
}

BOOL WINAPI FaultingWriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done,
                              LPOVERLAPPED overlapped) {
  if (overlapped != nullptr) return g_beneath.WriteFile(file, buffer, bytes, done, overlapped);
  size_t size = bytes;
  if (!Transfer(kFaultWrite, &size)) {
    if (done != nullptr) *done = 0;
    Report(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return g_beneath.WriteFile(file, buffer, static_cast<DWORD>(size), done, overlapped);
}

// A close that fails has still closed the handle.
BOOL WINAPI FaultingCloseHandle(HANDLE object) {
  bool fails = Fails(kFaultIo);
  BOOL closed = g_beneath.CloseHandle(object);
  if (!fails) return closed;
  Report(ERROR_GEN_FAILURE);
  return FALSE;
}

char *__cdecl FaultingFullPath(char *out, const char *path, size_t capacity) {
  if (Fails(kFaultIo)) {
    errno = g_plan.error != 0 ? static_cast<int>(g_plan.error) : EACCES;
    return nullptr;
  }
  return g_beneath._fullpath(out, path, capacity);
}

using Allocation = Failing<kFaultAlloc, HANDLE, nullptr, UINT, SIZE_T>;
template <FaultClass kKind>
using OnHandle = Failing<kKind, BOOL, FALSE, HANDLE>;
using OnPath = Failing<kFaultIo, BOOL, FALSE, LPCSTR>;

// Puts the faulting entries in place (`install`) or the ones beneath back.
void SwapFaults(bool install) {
  PlatSystemCalls &t = g_systemCalls;
  const PlatSystemCalls &b = g_beneath;
  t.LocalAlloc = install ? Allocation::Call<&PlatSystemCalls::LocalAlloc> : b.LocalAlloc;
  t.GlobalAlloc = install ? Allocation::Call<&PlatSystemCalls::GlobalAlloc> : b.GlobalAlloc;
  t.CreateFileA = install ? FaultingCreateFileA : b.CreateFileA;
  t.ReadFile = install ? FaultingReadFile : b.ReadFile;
  t.WriteFile = install ? FaultingWriteFile : b.WriteFile;
  t.FlushFileBuffers = install ? OnHandle<kFaultFlush>::Call<&PlatSystemCalls::FlushFileBuffers>
                               : b.FlushFileBuffers;
  t.CloseHandle = install ? FaultingCloseHandle : b.CloseHandle;
  t.GetFileSizeEx = install ? Failing<kFaultIo, BOOL, FALSE, HANDLE,
                                      PLARGE_INTEGER>::Call<&PlatSystemCalls::GetFileSizeEx>
                            : b.GetFileSizeEx;
  t.GetFileType =
      install
          ? Failing<kFaultIo, DWORD, FILE_TYPE_UNKNOWN, HANDLE>::Call<&PlatSystemCalls::GetFileType>
          : b.GetFileType;
  t.GetFileAttributesA = install ? Failing<kFaultIo, DWORD, INVALID_FILE_ATTRIBUTES,
                                           LPCSTR>::Call<&PlatSystemCalls::GetFileAttributesA>
                                 : b.GetFileAttributesA;
  t.MoveFileExA = install ? Failing<kFaultRename, BOOL, FALSE, LPCSTR, LPCSTR,
                                    DWORD>::Call<&PlatSystemCalls::MoveFileExA>
                          : b.MoveFileExA;
  t.DeleteFileA = install ? OnPath::Call<&PlatSystemCalls::DeleteFileA> : b.DeleteFileA;
  t.GetFileInformationByHandle =
      install ? Failing<kFaultIo, BOOL, FALSE, HANDLE, LPBY_HANDLE_FILE_INFORMATION>::Call<
                    &PlatSystemCalls::GetFileInformationByHandle>
              : b.GetFileInformationByHandle;
  t.LockFileEx = install ? Failing<kFaultIo, BOOL, FALSE, HANDLE, DWORD, DWORD, DWORD, DWORD,
                                   LPOVERLAPPED>::Call<&PlatSystemCalls::LockFileEx>
                         : b.LockFileEx;
  t.UnlockFileEx = install ? Failing<kFaultIo, BOOL, FALSE, HANDLE, DWORD, DWORD, DWORD,
                                     LPOVERLAPPED>::Call<&PlatSystemCalls::UnlockFileEx>
                           : b.UnlockFileEx;
  t._fullpath = install ? FaultingFullPath : b._fullpath;
}

#else

// A close that fails has still closed the descriptor, as close(2) does.
int FaultingClose(int fd) {
  bool fails = Fails(kFaultIo);
  int result = g_beneath.close(fd);
  if (!fails) return result;
  Report(EIO);
  return -1;
}

ssize_t FaultingRead(int fd, void *buffer, size_t size) {
  if (!Transfer(kFaultRead, &size)) {
    Report(EIO);
    return -1;
  }
  return g_beneath.read(fd, buffer, size);
}

ssize_t FaultingWrite(int fd, const void *buffer, size_t size) {
  if (!Transfer(kFaultWrite, &size)) {
    Report(EIO);
    return -1;
  }
  return g_beneath.write(fd, buffer, size);
}

// A scattering read or gathering write counts as one read or write: failed
// whole, or shortened to half of all it was asked to move.
template <FaultClass kKind, ssize_t (*kCall)(int, const struct iovec *, int)>
ssize_t FaultingVector(int fd, const struct iovec *parts, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  size_t size = total;
  if (!Transfer(kKind, &size)) {
    Report(EIO);
    return -1;
  }
  if (size == total) return kCall(fd, parts, count);
  std::vector<struct iovec> shortened;
  for (int i = 0; i < count && size > 0; ++i) {
    struct iovec part = parts[i];
    if (part.iov_len > size) part.iov_len = size;
    size -= part.iov_len;
    shortened.push_back(part);
  }
  return kCall(fd, shortened.data(), static_cast<int>(shortened.size()));
}

ssize_t BeneathReadv(int fd, const struct iovec *parts, int count) {
  return g_beneath.readv(fd, parts, count);
}
ssize_t BeneathWritev(int fd, const struct iovec *parts, int count) {
  return g_beneath.writev(fd, parts, count);
}
ssize_t FaultingReadv(int fd, const struct iovec *parts, int count) {
  return FaultingVector<kFaultRead, BeneathReadv>(fd, parts, count);
}
ssize_t FaultingWritev(int fd, const struct iovec *parts, int count) {
  return FaultingVector<kFaultWrite, BeneathWritev>(fd, parts, count);
}

template <FaultClass kKind, typename... Args>
using Status = Failing<kKind, int, -1, Args...>;
template <typename... Args>
using Text = Failing<kFaultIo, char *, nullptr, Args...>;

// Puts the faulting entries in place (`install`) or the ones beneath back.
void SwapFaults(bool install) {
  PlatSystemCalls &t = g_systemCalls;
  const PlatSystemCalls &b = g_beneath;
  using S = PlatSystemCalls;
  t.malloc = install ? Failing<kFaultAlloc, void *, nullptr, size_t>::Call<&S::malloc> : b.malloc;
  t.calloc =
      install ? Failing<kFaultAlloc, void *, nullptr, size_t, size_t>::Call<&S::calloc> : b.calloc;
  t.open = install ? Status<kFaultOpen, const char *, int, mode_t>::Call<&S::open> : b.open;
  t.close = install ? FaultingClose : b.close;
  t.read = install ? FaultingRead : b.read;
  t.readv = install ? FaultingReadv : b.readv;
  t.write = install ? FaultingWrite : b.write;
  t.writev = install ? FaultingWritev : b.writev;
  t.fsync = install ? Status<kFaultFlush, int>::Call<&S::fsync> : b.fsync;
  t.rename =
      install ? Status<kFaultRename, const char *, const char *>::Call<&S::rename> : b.rename;
  t.fstat = install ? Status<kFaultIo, int, struct stat *>::Call<&S::fstat> : b.fstat;
  t.stat = install ? Status<kFaultIo, const char *, struct stat *>::Call<&S::stat> : b.stat;
  t.lstat = install ? Status<kFaultIo, const char *, struct stat *>::Call<&S::lstat> : b.lstat;
  t.fchmod = install ? Status<kFaultIo, int, mode_t>::Call<&S::fchmod> : b.fchmod;
  t.unlink = install ? Status<kFaultIo, const char *>::Call<&S::unlink> : b.unlink;
  t.getcwd = install ? Text<char *, size_t>::Call<&S::getcwd> : b.getcwd;
  t.fcntl = install ? Status<kFaultIo, int, int, struct flock *>::Call<&S::fcntl> : b.fcntl;
  t.flock = install ? Status<kFaultIo, int, int>::Call<&S::flock> : b.flock;
  t.realpath = install ? Text<const char *, char *>::Call<&S::realpath> : b.realpath;
}

#endif

long g_comparisons = 0;
bool g_counting = false;

int (*g_compareBeneath)(const char *, const char *);
int CountingCompare(const char *a, const char *b) {
  ++g_comparisons;
  return g_compareBeneath(a, b);
}
auto &CompareEntry() { return g_systemCalls.compareNoCase; }

void Refuse(const char *what) {
  fprintf(stderr, "%s: only one at a time\n", what);
  abort();
}

}  // namespace

ScopedFault::ScopedFault(FaultClass cls, long nth, FaultMode mode, FaultRepeat repeat,
                         unsigned long error) {
  if (g_plan.armed) Refuse("ScopedFault");
  g_beneath = g_systemCalls;
  g_plan = {true, cls, nth, mode, repeat, 0, error};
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

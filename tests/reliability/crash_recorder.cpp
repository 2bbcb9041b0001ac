#include "crash_recorder.h"

#include <map>

#include "platform/system_calls.h"

#if !defined(_WIN32)
#include <fcntl.h>
#endif

namespace abmtest {

namespace {

struct OpenFile {
  std::string path;  // relative to the root; "" is the root itself
  CrashInode inode = kNoInode;
  bool directory = false;
  uint64_t offset = 0;
};

struct Recorder {
  bool recording = false;
  std::string root;  // as the library spells it: '\' and upper case on Windows
  CrashFs fs;
  std::map<uintptr_t, OpenFile> open;  // by descriptor or handle
  std::vector<CrashPoint> points;
  std::vector<std::string> calls;
  std::vector<std::string> unmodelled;
  bool changed = false;
};

Recorder g_recorder;
PlatSystemCalls g_beneath;  // the entries the recorder's stand on
bool g_installed = false;

#if defined(_WIN32)
// File names ignore case and take either separator; the library spells
// them in upper case with '\'.
std::string Spelled(const std::string &path) {
  std::string spelled = path;
  for (char &c : spelled) {
    if (c == '/') c = '\\';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return spelled;
}
const char kSeparator = '\\';
#else
std::string Spelled(const std::string &path) { return path; }
const char kSeparator = '/';
#endif

// The path relative to the root, or false for a path outside it.
bool Inside(const char *path, std::string *relative) {
  if (!g_recorder.recording || path == nullptr) return false;
  std::string text = Spelled(path);
  while (text.size() > 1 && text.back() == kSeparator) text.pop_back();
  const std::string &root = g_recorder.root;
  if (text == root) {
    relative->clear();
    return true;
  }
  if (text.compare(0, root.size(), root) != 0 || text.size() <= root.size() + 1 ||
      text[root.size()] != kSeparator) {
    return false;
  }
  *relative = text.substr(root.size() + 1);
  return true;
}

OpenFile *Tracked(uintptr_t handle) {
  if (!g_recorder.recording) return nullptr;
  auto found = g_recorder.open.find(handle);
  return found == g_recorder.open.end() ? nullptr : &found->second;
}

std::string Name(const std::string &relative) { return relative.empty() ? "." : relative; }

// Logs a call on the root's files; keeps a copy of the model when it changed.
void Logged(const std::string &call, bool succeeded = true) {
  g_recorder.calls.push_back(succeeded ? call : call + " failed");
  if (!g_recorder.changed) return;
  g_recorder.points.push_back({g_recorder.calls.back(), g_recorder.fs});
  g_recorder.changed = false;
}

// What an open that succeeded did to the model.
void Opened(uintptr_t handle, const std::string &relative, CrashInode before, bool create,
            bool truncate, const std::string &call) {
  bool directory = CrashFsIsDirectory(g_recorder.fs, relative);
  OpenFile file{relative, before, directory, 0};
  if (!directory && before == kNoInode) {
    if (!create || !CrashFsCreate(g_recorder.fs, relative, &file.inode)) {
      g_recorder.unmodelled.push_back(call + " opened a file the model does not hold");
    }
    g_recorder.changed = true;
  } else if (!directory && truncate) {
    CrashFsTruncate(g_recorder.fs, before, 0);
    g_recorder.changed = true;
  }
  g_recorder.open[handle] = file;
  Logged(call);
}

void Written(OpenFile *file, const void *data, size_t put, const std::string &call) {
  if (put > 0 && file->inode != kNoInode) {
    CrashFsWrite(g_recorder.fs, file->inode, file->offset, static_cast<const uint8_t *>(data), put);
    file->offset += put;
    g_recorder.changed = true;
  }
  Logged(call);
}

void Flushed(OpenFile *file, bool succeeded) {
  if (succeeded) {
    if (file->directory) {
      CrashFsFlushDirectory(g_recorder.fs, file->path);
    } else if (file->inode != kNoInode) {
      CrashFsFlushFile(g_recorder.fs, file->inode);
    }
    g_recorder.changed = true;
  }
  Logged("flush(" + Name(file->path) + ")", succeeded);
}

// A rename or a delete that succeeded, with the paths inside the root.
void Renamed(bool inFrom, const std::string &from, bool inTo, const std::string &to,
             const std::string &call) {
  if (!inFrom || !inTo || !CrashFsRename(g_recorder.fs, from, to)) {
    g_recorder.unmodelled.push_back(call);
  }
  g_recorder.changed = true;
}

void Unlinked(const std::string &relative, const std::string &call) {
  if (!CrashFsUnlink(g_recorder.fs, relative)) g_recorder.unmodelled.push_back(call);
  g_recorder.changed = true;
}

#if defined(_WIN32)

uintptr_t Key(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

HANDLE WINAPI RecordedCreateFileA(LPCSTR path, DWORD access, DWORD share,
                                  LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                  DWORD attributes, HANDLE pattern) {
  std::string relative;
  if (!Inside(path, &relative)) {
    return g_beneath.CreateFileA(path, access, share, security, disposition, attributes, pattern);
  }
  CrashInode before = CrashFsLookup(g_recorder.fs, relative);
  HANDLE file =
      g_beneath.CreateFileA(path, access, share, security, disposition, attributes, pattern);
  std::string call = "CreateFileA(" + Name(relative) + ")";
  if (file == INVALID_HANDLE_VALUE) {
    Logged(call, false);
    return file;
  }
  bool create =
      disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  Opened(Key(file), relative, before, create, truncate, call);
  return file;
}

BOOL WINAPI RecordedCloseHandle(HANDLE object) {
  OpenFile *file = Tracked(Key(object));
  if (file == nullptr) return g_beneath.CloseHandle(object);
  std::string call = "CloseHandle(" + Name(file->path) + ")";
  g_recorder.open.erase(Key(object));
  BOOL closed = g_beneath.CloseHandle(object);
  Logged(call, closed != 0);
  return closed;
}

uint64_t PositionOf(const OVERLAPPED *at) {
  return (static_cast<uint64_t>(at->OffsetHigh) << 32) | at->Offset;
}

BOOL WINAPI RecordedWriteFile(HANDLE handle, LPCVOID buffer, DWORD bytes, LPDWORD done,
                              LPOVERLAPPED overlapped) {
  OpenFile *file = Tracked(Key(handle));
  if (file == nullptr) return g_beneath.WriteFile(handle, buffer, bytes, done, overlapped);
  // A positioned write (the lock file's ticket counter) moves the file's
  // position to its end, as on a handle opened for synchronous calls.
  if (overlapped != nullptr) file->offset = PositionOf(overlapped);
  DWORD put = 0;
  BOOL written = g_beneath.WriteFile(handle, buffer, bytes, &put, overlapped);
  if (done != nullptr) *done = put;
  Written(file, buffer, written ? put : 0,
          "WriteFile(" + Name(file->path) + ", " + std::to_string(bytes) + " bytes)");
  return written;
}

BOOL WINAPI RecordedReadFile(HANDLE handle, LPVOID buffer, DWORD bytes, LPDWORD done,
                             LPOVERLAPPED overlapped) {
  OpenFile *file = Tracked(Key(handle));
  if (file == nullptr) return g_beneath.ReadFile(handle, buffer, bytes, done, overlapped);
  if (overlapped != nullptr) file->offset = PositionOf(overlapped);
  DWORD got = 0;
  BOOL read = g_beneath.ReadFile(handle, buffer, bytes, &got, overlapped);
  if (done != nullptr) *done = got;
  if (read) file->offset += got;
  Logged("ReadFile(" + Name(file->path) + ")", read != 0);
  return read;
}

BOOL WINAPI RecordedFlushFileBuffers(HANDLE handle) {
  OpenFile *file = Tracked(Key(handle));
  if (file == nullptr) return g_beneath.FlushFileBuffers(handle);
  BOOL flushed = g_beneath.FlushFileBuffers(handle);
  Flushed(file, flushed != 0);
  return flushed;
}

// MOVEFILE_WRITE_THROUGH is taken at its documented word: the move is on
// the disk when the call returns, as if the directory had been flushed.
BOOL WINAPI RecordedMoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  std::string source, target;
  bool inFrom = Inside(from, &source), inTo = Inside(to, &target);
  if (!inFrom && !inTo) return g_beneath.MoveFileExA(from, to, flags);
  BOOL moved = g_beneath.MoveFileExA(from, to, flags);
  std::string call = "MoveFileExA(" + Name(source) + ", " + Name(target) +
                     ((flags & MOVEFILE_WRITE_THROUGH) ? ", write-through)" : ")");
  if (moved) {
    Renamed(inFrom, source, inTo, target, call);
    if (flags & MOVEFILE_WRITE_THROUGH) CrashFsFlushDirectory(g_recorder.fs, "");
  }
  Logged(call, moved != 0);
  return moved;
}

BOOL WINAPI RecordedDeleteFileA(LPCSTR path) {
  std::string relative;
  if (!Inside(path, &relative)) return g_beneath.DeleteFileA(path);
  BOOL deleted = g_beneath.DeleteFileA(path);
  std::string call = "DeleteFileA(" + Name(relative) + ")";
  if (deleted) Unlinked(relative, call);
  Logged(call, deleted != 0);
  return deleted;
}

BOOL WINAPI NoFlush(HANDLE) { return TRUE; }

void InstallRecording() {
  g_systemCalls.CreateFileA = RecordedCreateFileA;
  g_systemCalls.CloseHandle = RecordedCloseHandle;
  g_systemCalls.WriteFile = RecordedWriteFile;
  g_systemCalls.ReadFile = RecordedReadFile;
  g_systemCalls.FlushFileBuffers = RecordedFlushFileBuffers;
  g_systemCalls.MoveFileExA = RecordedMoveFileExA;
  g_systemCalls.DeleteFileA = RecordedDeleteFileA;
}

void InstallNoFlush() { g_systemCalls.FlushFileBuffers = NoFlush; }

#else

uintptr_t Key(int fd) { return static_cast<uintptr_t>(fd); }

int RecordedOpen(const char *path, int flags, mode_t mode) {
  std::string relative;
  if (!Inside(path, &relative)) return g_beneath.open(path, flags, mode);
  CrashInode before = CrashFsLookup(g_recorder.fs, relative);
  int fd = g_beneath.open(path, flags, mode);
  std::string call = "open(" + Name(relative) + ((flags & O_CREAT) ? ", create" : "") +
                     ((flags & O_TRUNC) ? ", truncate" : "") + ")";
  if (fd < 0) {
    Logged(call, false);
    return fd;
  }
  Opened(Key(fd), relative, before, (flags & O_CREAT) != 0, (flags & O_TRUNC) != 0, call);
  return fd;
}

int RecordedClose(int fd) {
  OpenFile *file = Tracked(Key(fd));
  if (file == nullptr) return g_beneath.close(fd);
  std::string call = "close(" + Name(file->path) + ")";
  g_recorder.open.erase(Key(fd));
  int result = g_beneath.close(fd);
  Logged(call, result == 0);
  return result;
}

ssize_t RecordedWrite(int fd, const void *data, size_t size) {
  OpenFile *file = Tracked(Key(fd));
  if (file == nullptr) return g_beneath.write(fd, data, size);
  ssize_t put = g_beneath.write(fd, data, size);
  Written(file, data, put > 0 ? static_cast<size_t>(put) : 0,
          "write(" + Name(file->path) + ", " + std::to_string(size) + " bytes)");
  return put;
}

// The parts land one after another, as far as the call says it wrote.
ssize_t RecordedWritev(int fd, const struct iovec *parts, int count) {
  OpenFile *file = Tracked(Key(fd));
  if (file == nullptr) return g_beneath.writev(fd, parts, count);
  ssize_t put = g_beneath.writev(fd, parts, count);
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  size_t left = put > 0 ? static_cast<size_t>(put) : 0;
  for (int i = 0; i < count && left > 0; ++i) {
    size_t part = parts[i].iov_len < left ? parts[i].iov_len : left;
    if (part > 0 && file->inode != kNoInode) {
      CrashFsWrite(g_recorder.fs, file->inode, file->offset,
                   static_cast<const uint8_t *>(parts[i].iov_base), part);
      file->offset += part;
      g_recorder.changed = true;
    }
    left -= part;
  }
  Logged("writev(" + Name(file->path) + ", " + std::to_string(total) + " bytes)");
  return put;
}

// A write at an offset (the lock file's ticket counter) leaves the file's
// position where it was.
ssize_t RecordedPwrite(int fd, const void *data, size_t size, off_t offset) {
  OpenFile *file = Tracked(Key(fd));
  if (file == nullptr) return g_beneath.pwrite(fd, data, size, offset);
  ssize_t put = g_beneath.pwrite(fd, data, size, offset);
  uint64_t position = file->offset;
  file->offset = static_cast<uint64_t>(offset);
  Written(file, data, put > 0 ? static_cast<size_t>(put) : 0,
          "pwrite(" + Name(file->path) + ", " + std::to_string(size) + " bytes)");
  file->offset = position;
  return put;
}

ssize_t RecordedPread(int fd, void *data, size_t size, off_t offset) {
  OpenFile *file = Tracked(Key(fd));
  if (file == nullptr) return g_beneath.pread(fd, data, size, offset);
  ssize_t got = g_beneath.pread(fd, data, size, offset);
  Logged("pread(" + Name(file->path) + ")", got >= 0);
  return got;
}

ssize_t RecordedRead(int fd, void *data, size_t size) {
  OpenFile *file = Tracked(Key(fd));
  if (file == nullptr) return g_beneath.read(fd, data, size);
  ssize_t got = g_beneath.read(fd, data, size);
  if (got > 0) file->offset += static_cast<uint64_t>(got);
  Logged("read(" + Name(file->path) + ")", got >= 0);
  return got;
}

ssize_t RecordedReadv(int fd, const struct iovec *parts, int count) {
  OpenFile *file = Tracked(Key(fd));
  if (file == nullptr) return g_beneath.readv(fd, parts, count);
  ssize_t got = g_beneath.readv(fd, parts, count);
  if (got > 0) file->offset += static_cast<uint64_t>(got);
  Logged("read(" + Name(file->path) + ")", got >= 0);
  return got;
}

int RecordedFsync(int fd) {
  OpenFile *file = Tracked(Key(fd));
  if (file == nullptr) return g_beneath.fsync(fd);
  int result = g_beneath.fsync(fd);
  Flushed(file, result == 0);
  return result;
}

int RecordedRename(const char *from, const char *to) {
  std::string source, target;
  bool inFrom = Inside(from, &source), inTo = Inside(to, &target);
  if (!inFrom && !inTo) return g_beneath.rename(from, to);
  int result = g_beneath.rename(from, to);
  std::string call = "rename(" + Name(source) + ", " + Name(target) + ")";
  if (result == 0) Renamed(inFrom, source, inTo, target, call);
  Logged(call, result == 0);
  return result;
}

int RecordedUnlink(const char *path) {
  std::string relative;
  if (!Inside(path, &relative)) return g_beneath.unlink(path);
  int result = g_beneath.unlink(path);
  std::string call = "unlink(" + Name(relative) + ")";
  if (result == 0) Unlinked(relative, call);
  Logged(call, result == 0);
  return result;
}

// Calls that change nothing a crash could leave, passed on and logged for
// the count: by path (stat, lstat) or by descriptor (fstat, fchmod, flock,
// the lock file's range lock).
template <const char *kCall, auto kEntry, typename Argument>
int PassedOnByPath(const char *path, Argument argument) {
  std::string relative;
  if (!Inside(path, &relative)) return (g_beneath.*kEntry)(path, argument);
  int result = (g_beneath.*kEntry)(path, argument);
  Logged(std::string(kCall) + "(" + Name(relative) + ")", result == 0);
  return result;
}

template <const char *kCall, auto kEntry, typename Argument>
int PassedOnByDescriptor(int fd, Argument argument) {
  OpenFile *file = Tracked(Key(fd));
  if (file == nullptr) return (g_beneath.*kEntry)(fd, argument);
  int result = (g_beneath.*kEntry)(fd, argument);
  Logged(std::string(kCall) + "(" + Name(file->path) + ")", result == 0);
  return result;
}

int RecordedFcntl(int fd, int command, struct flock *range) {
  OpenFile *file = Tracked(Key(fd));
  int result = g_beneath.fcntl(fd, command, range);
  if (file != nullptr) Logged("fcntl(" + Name(file->path) + ")", result == 0);
  return result;
}

constexpr char kStat[] = "stat", kLstat[] = "lstat", kFstat[] = "fstat", kFchmod[] = "fchmod",
               kFlock[] = "flock";

int NoFlush(int) { return 0; }

void InstallRecording() {
  g_systemCalls.open = RecordedOpen;
  g_systemCalls.close = RecordedClose;
  g_systemCalls.write = RecordedWrite;
  g_systemCalls.writev = RecordedWritev;
  g_systemCalls.read = RecordedRead;
  g_systemCalls.readv = RecordedReadv;
  g_systemCalls.pwrite = RecordedPwrite;
  g_systemCalls.pread = RecordedPread;
  g_systemCalls.fsync = RecordedFsync;
  g_systemCalls.rename = RecordedRename;
  g_systemCalls.unlink = RecordedUnlink;
  g_systemCalls.stat = PassedOnByPath<kStat, &PlatSystemCalls::stat, struct stat *>;
  g_systemCalls.lstat = PassedOnByPath<kLstat, &PlatSystemCalls::lstat, struct stat *>;
  g_systemCalls.fstat = PassedOnByDescriptor<kFstat, &PlatSystemCalls::fstat, struct stat *>;
  g_systemCalls.fchmod = PassedOnByDescriptor<kFchmod, &PlatSystemCalls::fchmod, mode_t>;
  g_systemCalls.fcntl = RecordedFcntl;
  g_systemCalls.flock = PassedOnByDescriptor<kFlock, &PlatSystemCalls::flock, int>;
}

void InstallNoFlush() { g_systemCalls.fsync = NoFlush; }

#endif

// Replacements come off last in first out, so the whole table goes back as
// it was when the recorder took it over.
void PutBack() { g_systemCalls = g_beneath; }

// Takes the table over from whatever is in it now.
void Install(void (*entries)()) {
  if (g_installed) PutBack();
  g_beneath = g_systemCalls;
  entries();
  g_installed = true;
}

}  // namespace

void CrashRecorderStart(const std::string &directory, CrashFs initial) {
  g_recorder = Recorder{};
  g_recorder.recording = true;
  g_recorder.root = Spelled(directory);
  g_recorder.fs = std::move(initial);
  Install(InstallRecording);
}

std::vector<CrashPoint> CrashRecorderStop(std::vector<std::string> *calls) {
  CrashRecorderRestore();
  g_recorder.recording = false;
  g_recorder.open.clear();
  if (calls != nullptr) *calls = std::move(g_recorder.calls);
  return std::move(g_recorder.points);
}

const std::vector<std::string> &CrashRecorderUnmodelled() { return g_recorder.unmodelled; }

void CrashRecorderSkipFlushes() { Install(InstallNoFlush); }

void CrashRecorderRestore() {
  if (g_installed) PutBack();
  g_installed = false;
}

}  // namespace abmtest

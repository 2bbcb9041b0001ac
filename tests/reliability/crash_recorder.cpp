#include "crash_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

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
  bool skipFlushes = false;
  std::string root;
  CrashFs fs;
  std::map<int, OpenFile> open;
  std::vector<CrashPoint> points;
  std::vector<std::string> calls;
  std::vector<std::string> unmodelled;
  bool changed = false;
};

Recorder g_recorder;

// The path relative to the root, or false for a path outside it.
bool Inside(const char *path, std::string *relative) {
  if (!g_recorder.recording || path == nullptr) return false;
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string &root = g_recorder.root;
  if (text == root) {
    relative->clear();
    return true;
  }
  if (text.compare(0, root.size(), root) != 0 || text.size() <= root.size() + 1 ||
      text[root.size()] != '/') {
    return false;
  }
  *relative = text.substr(root.size() + 1);
  return true;
}

OpenFile *Tracked(int fd) {
  if (!g_recorder.recording) return nullptr;
  auto found = g_recorder.open.find(fd);
  return found == g_recorder.open.end() ? nullptr : &found->second;
}

void Unmodelled(const std::string &call) { g_recorder.unmodelled.push_back(call); }

// Logs a call on the root's files; keeps a copy of the model when it changed.
void Logged(const std::string &call) {
  g_recorder.calls.push_back(call);
  if (!g_recorder.changed) return;
  g_recorder.points.push_back({call, g_recorder.fs});
  g_recorder.changed = false;
}

std::string Name(const std::string &relative) { return relative.empty() ? "." : relative; }

}  // namespace

void CrashRecorderStart(const std::string &directory, CrashFs initial) {
  g_recorder = Recorder{};
  g_recorder.recording = true;
  g_recorder.root = directory;
  g_recorder.fs = std::move(initial);
}

std::vector<CrashPoint> CrashRecorderStop(std::vector<std::string> *calls) {
  g_recorder.recording = false;
  g_recorder.open.clear();
  if (calls != nullptr) *calls = std::move(g_recorder.calls);
  return std::move(g_recorder.points);
}

const std::vector<std::string> &CrashRecorderUnmodelled() { return g_recorder.unmodelled; }

void CrashRecorderSkipFlushes() { g_recorder.skipFlushes = true; }

void CrashRecorderRestore() { g_recorder.skipFlushes = false; }

namespace crashrecorder {

int Open(const char *path, int flags, mode_t mode, int (*real)(const char *, int, ...)) {
  std::string relative;
  if (!Inside(path, &relative)) return real(path, flags, mode);
  bool directory = CrashFsIsDirectory(g_recorder.fs, relative);
  CrashInode before = directory ? kNoInode : CrashFsLookup(g_recorder.fs, relative);
  int fd = real(path, flags, mode);
  std::string call = "open(" + Name(relative) + ((flags & O_CREAT) ? ", create" : "") +
                     ((flags & O_TRUNC) ? ", truncate" : "") + ")";
  if (fd < 0) {
    Logged(call + " failed");
    return fd;
  }
  OpenFile file{relative, before, directory, 0};
  if (!directory && before == kNoInode) {
    if ((flags & O_CREAT) == 0 || !CrashFsCreate(g_recorder.fs, relative, &file.inode)) {
      Unmodelled(call + " opened a file the model does not hold");
    }
    g_recorder.changed = true;
  } else if (!directory && (flags & O_TRUNC) != 0) {
    CrashFsTruncate(g_recorder.fs, before, 0);
    g_recorder.changed = true;
  }
  g_recorder.open[fd] = file;
  Logged(call);
  return fd;
}

int Close(int fd, int (*real)(int)) {
  OpenFile *file = Tracked(fd);
  if (file == nullptr) return real(fd);
  std::string call = "close(" + Name(file->path) + ")";
  g_recorder.open.erase(fd);
  int result = real(fd);
  Logged(call);
  return result;
}

ssize_t Write(int fd, const void *data, size_t size, ssize_t (*real)(int, const void *, size_t)) {
  OpenFile *file = Tracked(fd);
  if (file == nullptr) return real(fd, data, size);
  ssize_t put = real(fd, data, size);
  if (put > 0 && file->inode != kNoInode) {
    CrashFsWrite(g_recorder.fs, file->inode, file->offset, static_cast<const uint8_t *>(data),
                 static_cast<size_t>(put));
    file->offset += static_cast<uint64_t>(put);
    g_recorder.changed = true;
  }
  Logged("write(" + Name(file->path) + ", " + std::to_string(size) + " bytes)");
  return put;
}

ssize_t Read(int fd, void *data, size_t size, ssize_t (*real)(int, void *, size_t)) {
  OpenFile *file = Tracked(fd);
  if (file == nullptr) return real(fd, data, size);
  ssize_t got = real(fd, data, size);
  if (got > 0) file->offset += static_cast<uint64_t>(got);
  Logged("read(" + Name(file->path) + ")");
  return got;
}

int Flush(int fd, int (*real)(int)) {
  OpenFile *file = Tracked(fd);
  if (file == nullptr) return g_recorder.skipFlushes ? 0 : real(fd);
  int result = real(fd);
  if (result == 0) {
    if (file->directory) {
      CrashFsFlushDirectory(g_recorder.fs, file->path);
    } else if (file->inode != kNoInode) {
      CrashFsFlushFile(g_recorder.fs, file->inode);
    }
    g_recorder.changed = true;
  }
  Logged("fsync(" + Name(file->path) + ")");
  return result;
}

int Rename(const char *from, const char *to, int (*real)(const char *, const char *)) {
  std::string source, target;
  bool inFrom = Inside(from, &source), inTo = Inside(to, &target);
  if (!inFrom && !inTo) return real(from, to);
  int result = real(from, to);
  std::string call = "rename(" + Name(source) + ", " + Name(target) + ")";
  if (result == 0) {
    if (!inFrom || !inTo || !CrashFsRename(g_recorder.fs, source, target)) Unmodelled(call);
    g_recorder.changed = true;
  }
  Logged(call + (result == 0 ? "" : " failed"));
  return result;
}

int Unlink(const char *path, int (*real)(const char *)) {
  std::string relative;
  if (!Inside(path, &relative)) return real(path);
  int result = real(path);
  std::string call = "unlink(" + Name(relative) + ")";
  if (result == 0) {
    if (!CrashFsUnlink(g_recorder.fs, relative)) Unmodelled(call);
    g_recorder.changed = true;
  }
  Logged(call + (result == 0 ? "" : " failed"));
  return result;
}

}  // namespace crashrecorder

}  // namespace abmtest

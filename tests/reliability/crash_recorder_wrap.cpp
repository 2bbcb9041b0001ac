// Stand-in until the platform's system-call table exists: the recorder
// reached through the linker's --wrap.
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>
#include <unistd.h>

#include "crash_recorder.h"

namespace abmtest::crashrecorder {
int Open(const char *path, int flags, mode_t mode, int (*real)(const char *, int, ...));
int Close(int fd, int (*real)(int));
ssize_t Write(int fd, const void *data, size_t size, ssize_t (*real)(int, const void *, size_t));
ssize_t Read(int fd, void *data, size_t size, ssize_t (*real)(int, void *, size_t));
int Flush(int fd, int (*real)(int));
int Rename(const char *from, const char *to, int (*real)(const char *, const char *));
int Unlink(const char *path, int (*real)(const char *));
}  // namespace abmtest::crashrecorder

extern "C" {
int __real_open(const char *, int, ...);
int __real_close(int);
ssize_t __real_write(int, const void *, size_t);
ssize_t __real_read(int, void *, size_t);
int __real_fsync(int);
int __real_rename(const char *, const char *);
int __real_unlink(const char *);

int __wrap_open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return abmtest::crashrecorder::Open(path, flags, mode, __real_open);
}
int __wrap_close(int fd) { return abmtest::crashrecorder::Close(fd, __real_close); }
ssize_t __wrap_write(int fd, const void *data, size_t size) {
  return abmtest::crashrecorder::Write(fd, data, size, __real_write);
}
ssize_t __wrap_read(int fd, void *data, size_t size) {
  return abmtest::crashrecorder::Read(fd, data, size, __real_read);
}
int __wrap_fsync(int fd) { return abmtest::crashrecorder::Flush(fd, __real_fsync); }
int __wrap_rename(const char *from, const char *to) {
  return abmtest::crashrecorder::Rename(from, to, __real_rename);
}
int __wrap_unlink(const char *path) { return abmtest::crashrecorder::Unlink(path, __real_unlink); }
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/files.h"

namespace abmtool {

namespace {

std::string Reason() { return std::strerror(errno); }

bool WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

bool FlushByName(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

namespace {

// ReadRegularFile, and with `ownOnly` ReadOwnFile: a link in the name's
// place is then not followed and another user's file is not read.
FileRead ReadFileWithin(const std::string &path, uint64_t from, uint64_t limit, LinkRule links,
                        bool ownOnly, std::string *bytes) {
  FileRead read;
  bytes->clear();
  bool noFollow = ownOnly || links == kRefuseLinks;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) {
    read.outcome = errno == ENOENT || errno == ENOTDIR ? kReadMissing
                   : errno != ELOOP                    ? kReadFailed
                   : links == kRefuseLinks             ? kReadLink
                                                       : kReadNotRegular;
    read.reason = Reason();
    return read;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    read.reason = Reason();
    close(fd);
    return read;
  }
  if (!S_ISREG(info.st_mode) || (ownOnly && info.st_uid != geteuid())) {
    read.outcome = S_ISREG(info.st_mode) ? kReadNotOwned : kReadNotRegular;
    close(fd);
    return read;
  }
  read.size = static_cast<uint64_t>(info.st_size);
  read.from = from <= read.size ? from : 0;
  if (read.size - read.from > limit) {
    read.outcome = kReadTooLarge;
    close(fd);
    return read;
  }
  if (read.from > 0 && lseek(fd, static_cast<off_t>(read.from), SEEK_SET) < 0) {
    read.reason = Reason();
    close(fd);
    return read;
  }
  bytes->reserve(static_cast<size_t>(read.size - read.from));
  char chunk[65536];
  read.outcome = kReadOk;
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read.outcome = kReadFailed;
      read.reason = Reason();
      break;
    }
    if (got == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (bytes->size() + static_cast<size_t>(got) > limit) {
      read.outcome = kReadTooLarge;
      break;
    }
    bytes->append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  if (read.outcome != kReadOk) bytes->clear();
  return read;
}

}  // namespace

FileRead ReadRegularFile(const std::string &path, uint64_t from, uint64_t limit, std::string *bytes,
                         LinkRule links) {
  return ReadFileWithin(path, from, limit, links, false, bytes);
}

FileRead ReadOwnFile(const std::string &path, uint64_t limit, std::string *bytes) {
  return ReadFileWithin(path, 0, limit, kFollowLinks, true, bytes);
}

std::string OwnDirectoryProblem(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return Reason();
  if (!S_ISDIR(info.st_mode)) return "not a directory";
  if (info.st_uid != geteuid()) return "a directory of another user";
  if (access(path.c_str(), W_OK | X_OK) != 0) return "not writable: " + Reason();
  return "";
}

bool WriteNewFile(const std::string &path, const std::string &bytes, bool flush,
                  std::string *error) {
  // The mode files get from the user's umask, as fopen gives it.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path.c_str(), flags, 0666);
  // A file or link in the name's place goes, and the create is tried once
  // more: still exclusive, so never through what another puts there meanwhile.
  if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0) fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + Reason();
    return false;
  }
  bool ok = WriteAll(fd, bytes) && (!flush || fsync(fd) == 0);
  std::string reason = Reason();
  if (close(fd) != 0 && ok) {
    ok = false;
    reason = Reason();
  }
  if (!ok) {
    *error = "cannot write " + path + ": " + reason;
    unlink(path.c_str());
  }
  return ok;
}

bool AppendToRegularFile(const std::string &path, const std::string &bytes, uint64_t *sizeBefore,
                         std::string *error) {
  int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = "cannot open " + path + ": " +
             (errno == ELOOP ? std::string("a symbolic link, never written through") : Reason());
    return false;
  }
  struct stat info;
  bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular) *sizeBefore = static_cast<uint64_t>(info.st_size);
  bool ok = regular && WriteAll(fd, bytes);
  std::string reason = regular ? Reason() : std::string("not a regular file");
  if (close(fd) != 0 && ok) {
    ok = false;
    reason = Reason();
  }
  if (!ok) *error = "cannot append to " + path + ": " + reason;
  return ok;
}

bool TruncateRegularFile(const std::string &path, uint64_t size, std::string *error) {
  int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  bool ok = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (!ok) *error = "cannot cut " + path + " back: " + Reason();
  if (fd >= 0) close(fd);
  return ok;
}

LockOutcome TryFileLock(const std::string &path, FileLock *lock, unsigned long *holder,
                        std::string *error) {
  *holder = 0;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "cannot open the lock " + path + ": " +
             (fd >= 0          ? std::string("not a regular file")
              : errno == ELOOP ? std::string("a symbolic link")
                               : Reason());
    if (fd >= 0) close(fd);
    return kLockFailed;
  }
  // A record lock, whose holder another process can ask for; the process
  // opens the file once, so no other close of it drops the lock.
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &whole) == 0) {
    lock->handle = fd;
    return kLockTaken;
  }
  bool busy = errno == EACCES || errno == EAGAIN;
  if (!busy) *error = "cannot lock " + path + ": " + Reason();
  if (busy && fcntl(fd, F_GETLK, &whole) == 0 && whole.l_type != F_UNLCK) {
    *holder = static_cast<unsigned long>(whole.l_pid);
  }
  close(fd);
  return busy ? kLockBusy : kLockFailed;
}

void ReleaseFileLock(FileLock *lock) {
  if (lock->handle < 0) return;
  close(static_cast<int>(lock->handle));
  lock->handle = -1;
}

bool RemoveName(const std::string &path, std::string *error) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  *error = "cannot remove " + path + ": " + Reason();
  return false;
}

bool RenameFile(const std::string &from, const std::string &to, std::string *error) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *error = "cannot rename " + from + " to " + to + ": " + Reason();
  return false;
}

bool FlushFiles(const std::string &directory, const std::vector<std::string> &paths,
                std::string *error) {
  if (paths.empty()) return true;
#ifdef __linux__
  // One flush of the whole file system costs one journal commit, where a
  // flush per file costs one each.
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    bool flushed = syncfs(fd) == 0;
    close(fd);
    if (flushed) return true;
  }
#else
  (void)directory;
#endif
  for (const std::string &path : paths) {
    if (!FlushByName(path)) {
      *error = "cannot flush " + path + ": " + Reason();
      return false;
    }
  }
  return true;
}

bool IsOneComponent(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace abmtool

// Files of a directory that other programs write too (a vdir, the book's
// edit journal): read as regular files only, within a size, and replaced
// through temporary files that are made exclusively, never through a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace abmtool {

enum ReadOutcome {
  kReadOk,
  kReadMissing,     // no file by that name
  kReadNotRegular,  // a directory, FIFO, device or socket: never opened for waiting
  kReadTooLarge,    // more than the limit from `from` on; nothing was read
  kReadLink,        // a symbolic link, where links are refused
  kReadFailed,      // `reason` says why
  kReadNotOwned     // ReadOwnFile: a file of another user
};
enum LinkRule { kFollowLinks, kRefuseLinks };
struct FileRead {
  ReadOutcome outcome = kReadFailed;
  uint64_t size = 0;   // the whole file's, when it was opened
  uint64_t from = 0;   // where the bytes read start
  std::string reason;  // the system's, for kReadFailed
};
// The bytes of `path` from byte `from` on, at most `limit` of them; a file
// shorter than `from` is read from its start (it was replaced since).  The
// open does not block, so that a FIFO in the file's place is refused rather
// than waited on.  With kRefuseLinks a symbolic link in the name's place is
// not followed.
FileRead ReadRegularFile(const std::string &path, uint64_t from, uint64_t limit, std::string *bytes,
                         LinkRule links = kFollowLinks);

// The same, from the start, for a file the user alone keeps (the state
// between runs): a link in its place is not followed (kReadNotRegular) and
// a file of another user, as `sudo` can leave, is not read (kReadNotOwned).
FileRead ReadOwnFile(const std::string &path, uint64_t limit, std::string *bytes);
// Why `path` cannot hold the user's own files: "" when it is a directory
// of the user's that they may write in, else the reason.
std::string OwnDirectoryProblem(const std::string &path);

// Makes `path` with `bytes` through an exclusive create: a file or link
// that has the name is removed first, never written through.  Flushed to
// the disk when `flush`.
bool WriteNewFile(const std::string &path, const std::string &bytes, bool flush,
                  std::string *error);
// Appends `bytes` to the regular file `path`, making it when it is missing;
// a FIFO or device in its place is refused, never waited on, and a symbolic
// link is refused, never written through.  `sizeBefore` gets the file's size
// before the append, for TruncateRegularFile to take it back.
bool AppendToRegularFile(const std::string &path, const std::string &bytes, uint64_t *sizeBefore,
                         std::string *error);
// Cuts the regular file `path` (never a link's target) to `size` bytes.
bool TruncateRegularFile(const std::string &path, uint64_t size, std::string *error);

// An exclusive lock on the file `path`, made when missing (never through a
// link) and never written, held until ReleaseFileLock or the end of the
// process, whichever comes first: a process killed leaves no lock behind.
struct FileLock {
  intptr_t handle = -1;
};
enum LockOutcome { kLockTaken, kLockBusy, kLockFailed };
// Takes the lock without waiting: kLockBusy while another holds it, with
// `holder` the number of the process that does where the system tells it
// (else 0).
LockOutcome TryFileLock(const std::string &path, FileLock *lock, unsigned long *holder,
                        std::string *error);
void ReleaseFileLock(FileLock *lock);
// Removes the name itself: a link goes, its target stays.  A name that is
// not there is no failure.
bool RemoveName(const std::string &path, std::string *error);
// Renames `from` over `to`, replacing it.
bool RenameFile(const std::string &from, const std::string &to, std::string *error);
// Makes the files of `paths`, all in `directory`, durable together: one
// flush of the file system where the system has it, else one flush each.
bool FlushFiles(const std::string &directory, const std::vector<std::string> &paths,
                std::string *error);

// Whether `name` is a single component of a path on this system: no
// separator, not "." or "..", nothing that reaches another file.
bool IsOneComponent(const std::string &name);

}  // namespace abmtool

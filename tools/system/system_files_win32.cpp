#include <windows.h>

#include "system/files.h"
#include "system/system.h"

namespace abmtool {

namespace {

// The tool's text is UTF-8 here: file names go to the system as UTF-16.
std::wstring Wide(const std::string &path) { return FileSystemPath(path).wstring(); }

std::string Reason() { return SystemErrorText(GetLastError()); }

bool WriteAll(HANDLE file, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    DWORD want =
        static_cast<DWORD>(bytes.size() - done > 0x10000000 ? 0x10000000 : bytes.size() - done);
    if (!WriteFile(file, bytes.data() + done, want, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

// A symbolic link or another reparse point in the name's place.
bool IsLink(const std::string &path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

FileRead ReadRegularFile(const std::string &path, uint64_t from, uint64_t limit, std::string *bytes,
                         LinkRule links) {
  FileRead read;
  bytes->clear();
  if (links == kRefuseLinks && IsLink(path)) {
    read.outcome = kReadLink;
    return read;
  }
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      read.outcome = kReadMissing;
    } else if (DWORD attributes = GetFileAttributesW(Wide(path).c_str());
               attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      read.outcome = kReadNotRegular;
    } else {
      read.reason = Reason();
    }
    return read;
  }
  LARGE_INTEGER size;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    read.outcome = kReadNotRegular;
  } else if (!GetFileSizeEx(file, &size)) {
    read.reason = Reason();
  } else {
    read.size = static_cast<uint64_t>(size.QuadPart);
    read.from = from <= read.size ? from : 0;
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(read.from);
    if (read.size - read.from > limit) {
      read.outcome = kReadTooLarge;
    } else if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
      read.reason = Reason();
    } else {
      read.outcome = kReadOk;
      char chunk[65536];
      for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
          read.outcome = kReadFailed;
          read.reason = Reason();
          break;
        }
        if (got == 0) break;
        if (bytes->size() + got > limit) {
          read.outcome = kReadTooLarge;
          break;
        }
        bytes->append(chunk, got);
      }
    }
  }
  CloseHandle(file);
  if (read.outcome != kReadOk) bytes->clear();
  return read;
}

FileRead ReadOwnFile(const std::string &path, uint64_t limit, std::string *bytes) {
  // A user's profile is their own: the file's owner is not asked.
  return ReadRegularFile(path, 0, limit, bytes);
}

std::string OwnDirectoryProblem(const std::string &path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Reason();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "not a directory";
  return "";
}

bool WriteNewFile(const std::string &path, const std::string &bytes, bool flush,
                  std::string *error) {
  // CREATE_NEW fails on any name that is there, a link included.
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS &&
      DeleteFileW(Wide(path).c_str())) {
    file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot create " + path + ": " + Reason();
    return false;
  }
  bool ok = WriteAll(file, bytes) && (!flush || FlushFileBuffers(file));
  std::string reason = ok ? std::string() : Reason();
  if (!CloseHandle(file) && ok) {
    ok = false;
    reason = Reason();
  }
  if (!ok) {
    *error = "cannot write " + path + ": " + reason;
    DeleteFileW(Wide(path).c_str());
  }
  return ok;
}

bool AppendToRegularFile(const std::string &path, const std::string &bytes, uint64_t *sizeBefore,
                         std::string *error) {
  if (IsLink(path)) {
    *error = "cannot open " + path + ": a symbolic link, never written through";
    return false;
  }
  HANDLE file = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot open " + path + ": " + Reason();
    return false;
  }
  LARGE_INTEGER size;
  bool regular = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size);
  if (regular) *sizeBefore = static_cast<uint64_t>(size.QuadPart);
  bool ok = regular && WriteAll(file, bytes);
  std::string reason = ok ? std::string() : regular ? Reason() : std::string("not a regular file");
  CloseHandle(file);
  if (!ok) *error = "cannot append to " + path + ": " + reason;
  return ok;
}

bool TruncateRegularFile(const std::string &path, uint64_t size, std::string *error) {
  HANDLE file = IsLink(path) ? INVALID_HANDLE_VALUE
                             : CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  bool ok = file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_DISK &&
            SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  if (!ok) *error = "cannot cut " + path + " back: " + Reason();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return ok;
}

LockOutcome TryFileLock(const std::string &path, FileLock *lock, unsigned long *holder,
                        std::string *error) {
  *holder = 0;
  if (IsLink(path)) {
    *error = "cannot open the lock " + path + ": a symbolic link";
    return kLockFailed;
  }
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE || GetFileType(file) != FILE_TYPE_DISK) {
    *error = "cannot open the lock " + path + ": " + Reason();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return kLockFailed;
  }
  // One byte far past the end is locked: what the file holds stays readable.
  OVERLAPPED at = {};
  at.OffsetHigh = 1;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    bool busy = GetLastError() == ERROR_LOCK_VIOLATION;
    if (!busy) *error = "cannot lock " + path + ": " + Reason();
    CloseHandle(file);
    return busy ? kLockBusy : kLockFailed;
  }
  lock->handle = reinterpret_cast<intptr_t>(file);
  return kLockTaken;
}

void ReleaseFileLock(FileLock *lock) {
  if (lock->handle == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(lock->handle));
  lock->handle = -1;
}

// DeleteFileW removes a symbolic link itself, never its target.  (Wine shows
// POSIX links as the files they lead to, so there it cannot tell.)
bool RemoveName(const std::string &path, std::string *error) {
  if (DeleteFileW(Wide(path).c_str())) return true;
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
  *error = "cannot remove " + path + ": " + Reason();
  return false;
}

bool RenameFile(const std::string &from, const std::string &to, std::string *error) {
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  *error = "cannot rename " + from + " to " + to + ": " + Reason();
  return false;
}

bool FlushFiles(const std::string &, const std::vector<std::string> &paths, std::string *error) {
  for (const std::string &path : paths) {
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
    if (!ok) *error = "cannot flush " + path + ": " + Reason();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!ok) return false;
  }
  return true;
}

bool IsOneComponent(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

}  // namespace abmtool

// The writer lock from a program of either build, for the cases that put a
// Windows program under Wine and a native one on one book.
//
//   lock_probe hold LOCKFILE
//       takes the lock as docs/file-format.md tells other programs to take
//       it (LockFileEx of byte 0 on Windows, an open-file-description lock
//       on byte 0 on POSIX), writes "held" and keeps it until its standard
//       input ends.
//   lock_probe add DIR WAIT NAME ADDRESS
//       one ABMAddItem that waits at most WAIT milliseconds for the lock;
//       writes its result and how long it took, "0 312".
//   lock_probe queue LOCKFILE LOG NAME
//       waits up to 10 s for the writer lock as the library takes it, then
//       appends NAME and a line end to LOG, keeps the lock 20 ms and lets go.
//   lock_probe try LOCKFILE
//       takes the writer lock as the library takes it, without waiting, and
//       writes the result, the finding and whether the system refused
//       access: "2 1 0" (failed, not a regular file).
//
// Exit status: 0 done, 1 the lock could not be taken, 2 usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "abm.h"
#include "platform/platform.h"
#include "store/bookfile.h"

namespace {

bool TakeLock(const char *path) {
#ifdef _WIN32
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  OVERLAPPED at = {};
  return file != INVALID_HANDLE_VALUE && LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
#else
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return fd >= 0 && fcntl(fd, F_OFD_SETLKW, &range) == 0;
#endif
}

}  // namespace

int main(int argc, char **argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "hold" && argc == 3) {
    if (!TakeLock(argv[2])) return 1;
    std::printf("held\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;  // the system releases the lock with the process
  }
  if (command == "add" && argc == 6) {
    SetBookLockWait(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
    ABMInstance *instance = nullptr;
    if (ABMInitialize(&instance, argv[2]) != 1) return 1;
    auto start = std::chrono::steady_clock::now();
    int result = ABMAddItem(instance, argv[4], argv[5], nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    std::printf("%d %lld\n", result,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ABMTerminate(instance);
    return 0;
  }
  if (command == "queue" && argc == 5) {
    PlatLock lock = -1;
    if (PlatLockBook(argv[2], kPlatBusyWaitMilliseconds, &lock) != kPlatLocked) return 1;
    std::FILE *log = std::fopen(argv[3], "ab");
    bool logged = log != nullptr && std::fprintf(log, "%s\n", argv[4]) > 0;
    if (log != nullptr) std::fclose(log);
#ifdef _WIN32
    Sleep(20);
#else
    usleep(20000);
#endif
    PlatUnlockBook(lock);
    return logged ? 0 : 1;
  }
  if (command == "try" && argc == 3) {
    PlatLock lock = -1;
    PlatFailure why = {};
    PlatLockResult result = PlatLockBook(argv[2], 0, &lock, &why);
    PlatUnlockBook(lock);
#ifdef _WIN32
    bool denied = why.error == ERROR_ACCESS_DENIED;
#else
    bool denied = why.error == EACCES;
#endif
    std::printf("%d %d %d\n", static_cast<int>(result), static_cast<int>(why.finding),
                denied ? 1 : 0);
    return 0;
  }
  std::fprintf(stderr,
               "usage: lock_probe hold LOCKFILE | add DIR WAIT NAME ADDRESS | queue LOCKFILE LOG "
               "NAME | try LOCKFILE\n");
  return 2;
}

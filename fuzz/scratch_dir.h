// The scratch directory a fuzz target writes its book in, made once per
// process and removed, with the files a book leaves, at its exit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fuzzscratch {

inline std::string &Directory() {
  static std::string directory;
  return directory;
}

inline void RemoveDirectory() {
  for (const char *name : {"ADDRBOOK.DAT", "ADDRBOOK.TMP", "ADDRBOOK.LCK", "other"}) {
    unlink((Directory() + "/" + name).c_str());
  }
  rmdir(Directory().c_str());
}

// False when the directory cannot be made.
inline bool SetUp(const char *prefix) {
  if (!Directory().empty()) return true;
  // tmpfs where there is one: every save flushes, and the disk need not see it.
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) return false;
  Directory() = buffer.data();
  atexit(RemoveDirectory);
  return true;
}

}  // namespace fuzzscratch

// Blocks the library deliberately leaves allocated: anything released after
// the process's last ABMTerminate is never returned (the memory service is
// detached by then).  A test that shows this hands such blocks here, which
// marks the test and keeps the blocks reachable, so the leak checkers
// (valgrind, LeakSanitizer) report them as still reachable, not as lost.
#pragma once

#include <vector>

#include "abm.h"

namespace abmtest {

inline std::vector<const void *> &LeftBehindBlocks() {
  static std::vector<const void *> *blocks = new std::vector<const void *>();
  return *blocks;
}

inline void KeepLeftBehind(const ABMItem *item) {
  if (item == nullptr) return;
  for (const void *block :
       {static_cast<const void *>(item), static_cast<const void *>(item->name),
        static_cast<const void *>(item->address), static_cast<const void *>(item->comment)}) {
    LeftBehindBlocks().push_back(block);
  }
}

inline void KeepLeftBehind(const ABMGroupItem *first) {
  for (const ABMGroupItem *item = first; item != nullptr; item = item->next) {
    for (const void *block :
         {static_cast<const void *>(item), static_cast<const void *>(item->name),
          static_cast<const void *>(item->address), static_cast<const void *>(item->comment)}) {
      LeftBehindBlocks().push_back(block);
    }
  }
}

}  // namespace abmtest

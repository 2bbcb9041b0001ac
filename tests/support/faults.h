// Test versions of the platform's system calls, put into its table
// (platform/system_calls.h) for the life of a scoped object: faults that
// make the k-th allocation or file-system call fail or come up short, and a
// count of the ordering comparisons.  Leaving the scope, an assertion's
// early return included, puts back the entries that were there before.
#pragma once

namespace abmtest {

// What a fault counts: every allocation, every file-system call, or one
// kind of file-system call, named alike for both builds.
enum FaultClass {
  kFaultAlloc,   // malloc, calloc; LocalAlloc, GlobalAlloc
  kFaultIo,      // every file-system call, the kinds below included
  kFaultOpen,    // open; CreateFileA
  kFaultRead,    // read; ReadFile
  kFaultWrite,   // write; WriteFile
  kFaultFlush,   // fsync; FlushFileBuffers
  kFaultRename,  // rename; MoveFileExA
};

enum FaultMode {
  kFaultFail,   // the call fails outright (ENOMEM or EIO, or the Windows equivalent)
  kFaultShort,  // a read or write moves half of what was asked; only those count
};

enum FaultRepeat {
  kFaultOnce,        // the nth call alone
  kFaultFromThenOn,  // the nth call and every later one
};

// While it lives, calls of `cls` are counted from 1 and the `nth` fails as
// `mode` says (nth 0 fails none: the count alone).  A failing call reports
// `error` (errno, or the last error on Windows) when it is not 0, else the
// error named above.  One at a time.
class ScopedFault {
 public:
  ScopedFault(FaultClass cls, long nth, FaultMode mode = kFaultFail,
              FaultRepeat repeat = kFaultOnce, unsigned long error = 0);
  ~ScopedFault();
  ScopedFault(const ScopedFault &) = delete;
  ScopedFault &operator=(const ScopedFault &) = delete;
  // Calls of the class counted so far.
  long Calls() const;
};

// While it lives, the ordering comparisons (the portable collation) are
// counted.
class ScopedComparisonCount {
 public:
  ScopedComparisonCount();
  ~ScopedComparisonCount();
  ScopedComparisonCount(const ScopedComparisonCount &) = delete;
  ScopedComparisonCount &operator=(const ScopedComparisonCount &) = delete;
  long Count() const;
};

}  // namespace abmtest

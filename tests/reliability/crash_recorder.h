// Records the system calls the library makes on the files of one directory
// into a crash model.  Installed through the platform's system-call table,
// it forwards every call to the real one, so the library really works in
// that directory, and after each call that changed what a crash could leave
// it keeps a copy of the model.
#pragma once

#include <string>
#include <vector>

#include "crashfs.h"

namespace abmtest {

struct CrashPoint {
  std::string after;  // the call, as "rename(ADDRBOOK.TMP, ADDRBOOK.DAT)"
  CrashFs fs;         // the model right after it
};

// Starts recording the calls on `directory` (absolute, no final separator),
// whose files are in the model as `initial`.
void CrashRecorderStart(const std::string &directory, CrashFs initial);
// Stops; returns every call made (`calls`) and the points after the ones
// that changed the model, in order.
std::vector<CrashPoint> CrashRecorderStop(std::vector<std::string> *calls);
// Calls the recorder could not model (a directory made, a rename out of the
// directory): each fails the test that made it.
const std::vector<std::string> &CrashRecorderUnmodelled();

// Installs a table whose flushes do nothing, for the many saves that check
// crash states: what is durable there is the model's business, and a real
// flush costs milliseconds.  Removed by CrashRecorderStart or
// CrashRecorderRestore.
void CrashRecorderSkipFlushes();
void CrashRecorderRestore();

}  // namespace abmtest

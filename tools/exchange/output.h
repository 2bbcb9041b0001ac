// Files the tool writes for the user (an export's -o): never half written.
#pragma once

#include <string>

namespace abmtool {

// Replaces the file at `path` by `bytes` through a temporary file in the
// same directory, flushed to the disk and renamed over it, so that a
// failure leaves the old file as it was; the old file's permissions are
// kept.  What is not a regular file (a device, a pipe) is written in place.
// False with *error "cannot write PATH: REASON".
bool WriteOutputFile(const std::string &path, const std::string &bytes, std::string *error);

}  // namespace abmtool

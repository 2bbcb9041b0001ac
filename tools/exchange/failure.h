// Why the library could not open, read or write a file, in the words of the
// tool's messages, from the cause the library kept (api/internal.h): the
// file, the step that failed and the system's own words for its error.
#pragma once

#include <string>

#include "api/internal.h"

namespace abmtool {

// What went wrong, without the file: "not a regular file", "No space left
// on device".
std::string FailureCause(const PlatFailure &failure);

// A clause that names the file: "cannot write /b/ADDRBOOK.TMP: No space
// left on device", "/b/ADDRBOOK.LCK is not a regular file", "another
// program has held the book's lock for 10 s (/b/ADDRBOOK.LCK)",
// "/b/ADDRBOOK.DAT is empty"; "" when no cause was kept.
std::string FailureReason(const BookFailure &failure);

}  // namespace abmtool

// A book directory's canonical form as the platform makes it.
#pragma once

#include <string>

#include "platform/platform.h"
#include "store/book.h"

namespace abmtest {

// The canonical form, or "<refused>" when the platform refuses it.
inline std::string Canonical(const std::string &directory) {
  char out[kPathCapacity];
  size_t length = PlatCanonicalDirectory(directory.c_str(), out, sizeof out);
  return length == 0 ? "<refused>" : std::string(out, length);
}

}  // namespace abmtest

// Case-insensitive order used for sorting and group names on platforms
// without a system collation of their own.
#include "platform/collation.h"

#include <cstdint>

#include "platform/platform.h"

namespace {
unsigned FoldByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  return c;
}
}  // namespace

int CollateNoCase(const char *a, const char *b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (;; ++x, ++y) {
    unsigned fx = FoldByte(*x);
    unsigned fy = FoldByte(*y);
    if (fx != fy) return fx < fy ? -1 : 1;
    if (*x == 0) return 0;
  }
}

#ifndef _WIN32
int PlatCompareNoCase(const char *a, const char *b) { return CollateNoCase(a, b); }

int PlatCompareExact(const char *a, const char *b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (; *x == *y; ++x, ++y) {
    if (*x == 0) return 0;
  }
  return *x < *y ? -1 : 1;
}
#endif

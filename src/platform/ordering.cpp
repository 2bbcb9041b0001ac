// The order of names, one on both builds: the portable collation of
// Windows-1252 (collation.cpp), reached through the system-call table so
// that a test can count the comparisons.  The book's text is Windows-1252
// whatever the system's code page, so the system's own comparison, which
// reads bytes in that code page, would sort one book differently on a
// Polish, Russian or Japanese system.
#include "platform/collation.h"
#include "platform/platform.h"
#include "platform/system_calls.h"

int PlatCompareNoCase(const char *a, const char *b) { return g_systemCalls.compareNoCase(a, b); }

// The keys hold for the portable order only: while another comparison
// stands in the table's place (a test counting them), every comparison is
// its.
uint32_t PlatSortKey(const char *text) { return CollationPrefix(text); }

int PlatCompareSortKeys(uint32_t keyA, const char *a, uint32_t keyB, const char *b) {
  if (keyA != keyB && g_systemCalls.compareNoCase == CollateNoCase) return keyA < keyB ? -1 : 1;
  return g_systemCalls.compareNoCase(a, b);
}

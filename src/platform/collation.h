// The case-insensitive order of both builds: a table-driven model of the
// Windows system order for code page 1252, so books sort alike everywhere.
#pragma once

#include <cstdint>

// <0, 0, >0; a total order in which strings differing only in case are equal.
int CollateNoCase(const char *a, const char *b);

// The first two primary weights of `text`, the first in the high half, a
// missing one 0: texts whose prefixes differ compare as their prefixes do
// (the primary level decides before any other, and decides within them).
uint32_t CollationPrefix(const char *text);

// The portable case-insensitive order: a table-driven model of the Windows
// system order for code page 1252, so books sort alike on both builds.
#pragma once

// <0, 0, >0; a total order in which strings differing only in case are equal.
int CollateNoCase(const char *a, const char *b);

// Prints the collation table of src/platform/collation.cpp from the system's
// own sort keys (LCMapStringA, ignoring case), one row per byte of code page
// 1252.  Run it under Wine or Windows with an English locale to remake the
// table:  wine abm_make_collation_table.exe > rows.txt
// With --check FILE it compares the rows with those in FILE instead.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char **argv) {
  bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  std::string rows;
  if (GetACP() != 1252) {
    std::fprintf(stderr, "code page %u, expected 1252\n", GetACP());
    return 1;
  }
  for (int c = 0; c < 256; ++c) {
    unsigned primary[2] = {0, 0};
    unsigned units = 0, diacritic = 2, caseWeight = 2, special = 0;
    if (c != 0) {
      char text[2] = {static_cast<char>(c), 0};
      unsigned char key[64];
      int n = LCMapStringA(LOCALE_USER_DEFAULT, LCMAP_SORTKEY | NORM_IGNORECASE, text, 1,
                           reinterpret_cast<char *>(key), sizeof key);
      int i = 0;
      for (; i + 1 < n && key[i] != 1; i += 2) {
        if (units == 2) {
          std::fprintf(stderr, "byte %02x expands to more than two weights\n", c);
          return 1;
        }
        primary[units++] = key[i] << 8 | key[i + 1];
      }
      ++i;  // diacritic weights, one per unit, trailing defaults dropped
      int d = 0;
      for (; key[i] != 1; ++i, ++d) {
        if (d > 0) {
          std::fprintf(stderr, "byte %02x has a second diacritic weight\n", c);
          return 1;
        }
        diacritic = key[i];
      }
      ++i;  // case weights, likewise
      for (d = 0; key[i] != 1; ++i, ++d) {
        if (d > 0) {
          std::fprintf(stderr, "byte %02x has a second case weight\n", c);
          return 1;
        }
        caseWeight = key[i];
      }
      ++i;
      for (; key[i] != 1; ++i) {
      }
      ++i;  // special weights: ff, ff - position, weight, 12
      if (key[i] == 0xff) special = key[i + 2];
    }
    char row[80];
    std::snprintf(row, sizeof row, "    {%u, {0x%04x, 0x%04x}, 0x%02x, 0x%02x, 0x%02x},  // %02x\n",
                  units, primary[0], primary[1], diacritic, caseWeight, special, c);
    rows += row;
  }
  if (!check) {
    std::fputs(rows.c_str(), stdout);
    return 0;
  }
  std::ifstream in(argv[2]);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find(rows) == std::string::npos) {
    std::printf("the table in %s differs from the system's sort keys\n", argv[2]);
    return 1;
  }
  std::printf("the table matches the system's sort keys\n");
  return 0;
}

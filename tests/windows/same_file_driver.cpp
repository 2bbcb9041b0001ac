// Drives the shared library through one fixed sequence of operations in the
// directory given, so the Linux and the Windows builds can be shown to write
// the same ADDRBOOK.DAT byte for byte.  The names order alike under any
// case-insensitive collation: their sort words start with distinct letters.
#include <cstdio>
#include <fstream>
#include <string>

#include "abm.h"
#include "support/book_writer.h"

using abmtest::BuildBook;
using abmtest::Group;
using abmtest::Person;

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  std::string directory = argv[1];
  // A book written by other software: IDs not 1..N, nested groups, a member
  // that names nothing.
  abmtest::Bytes seed = BuildBook({
      Person(7, "Olga Nilsen", "olga@example.org", "met in Oslo"),
      Group(3, "Friends", {7, 12, 40}),
      Person(12, "Carl Meyer", "carl@example.org"),
      Group(9, "Everyone", {3, 21}),
      Person(21, "Ivo Zeller", "ivo"),
  });
  {
    std::ofstream out(directory + "/ADDRBOOK.DAT", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(seed.data()),
              static_cast<std::streamsize>(seed.size()));
    if (!out) return 3;
  }
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, directory.c_str()) != 1) return 4;
  bool ok = ABMAddItem(instance, "Jan van%Dijk", "jdijk", nullptr) == 1 &&
            ABMAddItem(instance, "Anna Berg", "anna@example.org", "desk 4") == 1 &&
            ABMAddItem(instance, "Hugo Quist", "hq", "") == 1 &&
            ABMAddItem(instance, "Sven Tore%Ulfsson", "sven", "x%y") == 1;
  ABMViewHandle view = ABMInitView(instance, 1);
  ok = ok && view != nullptr;
  if (ok) {
    // Delete "Ivo Zeller" (last) and then the first entry, through the view.
    ok = ABMDeleteViewItem(view, ABMGetViewCount(view) - 1) == 1 && ABMDeleteViewItem(view, 0) == 1;
    ABMFreeView(view);
  }
  ok = ok && ABMAddItem(instance, "Rita Lund", "rita", "late") == 1;
  ABMTerminate(instance);
  std::puts(ok ? "done" : "an operation failed");
  return ok ? 0 : 1;
}

// Writes the sample book, examples/sample/ADDRBOOK.DAT, byte by byte.  The
// library adds only persons, so the groups are written here directly; the
// entries stand in sorted order with IDs 1..N, as the library writes them.
//
//   make_sample DIR    writes DIR/ADDRBOOK.DAT
#include <cstdio>
#include <string>

#include "support/book_writer.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample DIR\n");
    return 2;
  }
  using abmtest::Group;
  using abmtest::Person;
  // Sort words: Cher, de la Cruz, Family, Friends, Lee, Ray, van Beethoven,
  // van Dijk.  A "%" keeps "van Dijk" together and shows as a blank.
  abmtest::Bytes bytes = abmtest::BuildBook({
      Person(1, "Cher", "cher@example.com"),
      Person(2, "Maria de%la%Cruz", "maria.cruz@example.es", "cousin"),
      Group(3, "Family", {2, 8}, "nested in Friends"),
      Group(4, "Friends", {5, 6, 3, 7}),
      Person(5, "Ann Lee", "ann.lee@example.org"),
      Person(6, "Bob Ray", "bob@example.net", "met at the 2019 conference"),
      Person(7, "Ludwig van%Beethoven", "ludwig@example.at", "Bonn, Vienna"),
      Person(8, "Jan van%Dijk", "jan.vandijk@example.nl"),
  });
  std::string path = std::string(argv[1]) + "/ADDRBOOK.DAT";
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "make_sample: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

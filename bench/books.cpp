/*
 * Generates repeatable address books for the benchmarks, turns them into file bytes and handles
 * their scratch files. People and groups are drawn from a seeded generator, sorted, and numbered
 * by their place in that order; the image encoder then writes those numbers, so a book must be
 * fully ordered before it is encoded. Outside the scratch directory's name, nothing depends on
 * time or on state kept between calls.
 */
#include "books.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "platform/platform.h"
#include "store/entries.h"
#include "store/format.h"

namespace bench {

namespace {

const char *const kFirst[] = {"Anna",   "Bernd",  "Carla", "David", "Eva",   "Frank", "Greta",
                              "Hans",   "Ines",   "Jan",   "Karin", "Lars",  "Maria", "Nils",
                              "Olga",   "Paul",   "Rita",  "Sven",  "Tanja", "Uwe",   "Vera",
                              "Walter", "Yvonne", "Zoe",   "Ali",   "Bea",   "Chen",  "Dana"};
const char *const kLast[] = {
    "Smith",    "Jones",       "Miller",    "Brown",   "Wilson",   "Taylor",   "Clark",
    "Lewis",    "Walker",      "Hall",      "Young",   "King",     "Wright",   "Lopez",
    "Hill",     "Scott",       "Green",     "Adams",   "Baker",    "Nelson",   "Carter",
    "Mitchell", "Perez",       "Roberts",   "Turner",  "Phillips", "Campbell", "Parker",
    "Evans",    "Edwards",     "Collins",   "Stewart", "Morris",   "Rogers",   "Reed",
    "Cook",     "Morgan",      "Bell",      "Murphy",  "Bailey",   "Cooper",   "Richardson",
    "Cox",      "Howard",      "Ward",      "Torres",  "Peterson", "Gray",     "van%Dijk",
    "de%Vries", "van%Leeuwen", "ter%Horst", "le%Roux", "da%Silva", "Nguyen",   "Kim",
    "Schulz",   "Becker",      "Hoffmann",  "Wagner"};
// Three of the eight entries are empty, so about three people in eight carry no comment.
const char *const kComments[] = {"",
                                 "",
                                 "",
                                 "work",
                                 "met at the conference",
                                 "neighbour",
                                 "call after six",
                                 "old school friend"};

// The swap is one character for one, so an offset computed on the name also fits the display form.
std::string Display(const std::string &name) {
  std::string display = name;
  std::replace(display.begin(), display.end(), '%', ' ');
  return display;
}

// The draws are first name, last name, comment; reordering them or resizing a table changes every
// generated book.
BookEntry PersonFrom(std::mt19937 &random, uint32_t serial) {
  BookEntry entry;
  std::string first = kFirst[random() % std::size(kFirst)];
  std::string last = kLast[random() % std::size(kLast)];
  entry.name = first + " " + last;
  if (entry.name.size() > 24) entry.name.resize(24);
  entry.display = Display(entry.name);
  entry.sortOffset = SortKeyOffset(entry.name.c_str());
  // If the offset points at van%Dijk, Anna becomes anna.van_dijk; serial 100 then appends 3, since
  // 100 % 97 is 3.
  std::string user = first + "." + entry.display.substr(entry.sortOffset);
  std::replace(user.begin(), user.end(), ' ', '_');
  std::transform(user.begin(), user.end(), user.begin(), ::tolower);
  entry.address = user + std::to_string(serial % 97) + "@example.org";
  entry.comment = kComments[random() % std::size(kComments)];
  return entry;
}

// PlaceOf in the benchmark repeats this comparison for its binary search, so the two must stay in
// step.
bool SortsBefore(const BookEntry &a, const BookEntry &b) {
  return PlatCompareNoCase(a.display.c_str() + a.sortOffset, b.display.c_str() + b.sortOffset) < 0;
}

}  // namespace

// A fresh generator per serial makes the result independent of call order, so a caller can build
// the same person twice, once for its size and once to add it.
BookEntry NewPerson(uint32_t serial) {
  std::mt19937 random(0x9e3779b9u ^ serial);
  return PersonFrom(random, serial);
}

// With groups, size must be at least 60, because the subtraction below is unsigned.
Book MakeBook(size_t size, bool withGroups, uint32_t seed) {
  std::mt19937 random(seed);
  size_t groups = withGroups ? 60 : 0;
  size_t persons = size - groups;
  std::vector<BookEntry> made;
  for (size_t i = 0; i < persons; ++i) made.push_back(PersonFrom(random, static_cast<uint32_t>(i)));
  // Groups name members by their index in `made` for now.
  std::vector<std::vector<size_t>> memberIndexes(groups);
  for (size_t g = 0; g < groups; ++g) {
    BookEntry group;
    group.group = true;
    group.name = "Group%" + std::to_string(g);
    group.display = Display(group.name);
    group.sortOffset = SortKeyOffset(group.name.c_str());
    group.comment = g % 3 == 0 ? "team" : "";
    // Group 0 asks for 255 members, 5 of them groups. A 1024-entry book supplies the other 250 as
    // persons; a 256-entry book has only 196, giving 201 members.
    size_t count = g == 0 ? 255 : 1 + random() % 255;
    // Nesting only into later groups keeps the graph free of cycles.
    size_t nested = g + 1 < groups && g % 4 == 0 ? std::min<size_t>(5, groups - g - 1) : 0;
    std::vector<size_t> pool(persons);
    for (size_t i = 0; i < persons; ++i) pool[i] = i;
    std::shuffle(pool.begin(), pool.end(), random);
    size_t fromPersons = std::min(count - nested, persons);
    std::vector<size_t> members(pool.begin(), pool.begin() + static_cast<long>(fromPersons));
    // Groups follow the persons in `made`, so group g sits at persons + g. With 196 persons, group
    // 56 is at 252 and nests 253 to 255.
    for (size_t k = 0; k < nested; ++k) members.push_back(persons + g + 1 + k);
    std::shuffle(members.begin(), members.end(), random);
    memberIndexes[g] = members;
    made.push_back(group);
  }
  std::vector<size_t> order(made.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so entries with equal sort words keep their creation order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return SortsBefore(made[a], made[b]); });
  // Inverts `order` into 1-based book positions: order {2, 0, 1} gives position {2, 3, 1}.
  std::vector<uint16_t> position(made.size());
  for (size_t i = 0; i < order.size(); ++i) position[order[i]] = static_cast<uint16_t>(i + 1);
  Book book;
  size_t most = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    BookEntry entry = made[order[i]];
    if (entry.group) {
      for (size_t m : memberIndexes[order[i] - persons]) entry.members.push_back(position[m]);
      // The strict comparison keeps the earliest of equally large groups.
      if (entry.members.size() > most) {
        most = entry.members.size();
        book.largestGroup = i;
      }
    }
    book.entries.push_back(entry);
  }
  return book;
}

// Words are stored low byte first, so 4095 entries give the count bytes FF 0F. An empty book is
// just the three header bytes.
std::vector<uint8_t> Image(const Book &book, bool reversed) {
  std::vector<uint8_t> out = {bookformat::kFormatMark,
                              static_cast<uint8_t>(book.entries.size() & 0xFF),
                              static_cast<uint8_t>(book.entries.size() >> 8)};
  // One length byte precedes the text, so a string may hold at most 255 bytes.
  auto text = [&](const std::string &s) {
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  };
  auto word = [&](uint16_t w) {
    out.push_back(static_cast<uint8_t>(w & 0xFF));
    out.push_back(static_cast<uint8_t>(w >> 8));
  };
  for (size_t k = 0; k < book.entries.size(); ++k) {
    // Reversal changes only the writing order; each entry keeps its own number, so member
    // references still hold.
    size_t i = reversed ? book.entries.size() - 1 - k : k;
    const BookEntry &entry = book.entries[i];
    word(static_cast<uint16_t>((i + 1) | (entry.group ? bookformat::kGroupBit : 0)));
    text(entry.name);
    if (entry.group) {
      out.push_back(static_cast<uint8_t>(entry.members.size()));
      for (uint16_t m : entry.members) word(m);
    } else {
      text(entry.address);
    }
    text(entry.comment);
  }
  return out;
}

std::string MakeScratchDir() {
  const char *base = getenv("ABM_BENCH_DIR");
  std::string pattern = std::string(base != nullptr ? base : "/var/tmp") + "/abm-bench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp overwrites the X characters in place and needs a writable, terminated buffer.
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  return buffer.data();
}

// Failures are dropped, and a missing path is no error, so callers can clear files that may not
// exist.
void RemoveTree(const std::string &path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
}

void WritePlain(const std::string &path, const std::vector<uint8_t> &bytes) {
  // Flushed, so that no write-back of it is left for the measured call to
  // wait on.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("write " + path);
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // fsync stands first so that it runs even after a short write, and the descriptor is closed
  // before any throw.
  ok = fsync(fd) == 0 && ok;
  close(fd);
  if (!ok) throw std::runtime_error("write " + path);
}

}  // namespace bench

// Drives the library through seeded random sequences of calls, so that the
// Linux build and the Windows build (under any ANSI code page) can be shown
// to give the same results and write the same ADDRBOOK.DAT byte for byte.
// The names are Windows-1252 text whose order differs between the system
// orders of code pages: accented and joined letters, letters that other
// code pages read as other letters or as the lead byte of a pair.
//
//   random_calls_driver DIRECTORY FIRST_SEED SEEDS CALLS [--code-page N]
//
// With --code-page, the Windows build first checks that it runs under that
// ANSI code page.
// Each seed works in DIRECTORY/seedN (which must exist) on a book seeded
// with groups, and writes DIRECTORY/seedN/calls.log: every call and its
// result, and the view's whole list at the end.
#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "abm.h"
#include "support/book_writer.h"

namespace {

// Sort words that order differently under 1250, 1251 and 932 than under
// 1252, in several cases.
const char *const kWords[] = {
    "\xC5"
    "berg",
    "\xC6"
    "sop",
    "\xC4"
    "rmel",
    "Berg",
    "Test",
    "Zola",
    "\xD8"
    "sterby",
    "\xE6"
    "ble",
    "\xF0"
    "orn",
    "\xDE"
    "or",
    "\xE5"
    "se",
    "\xFC"
    "ber",
    "M\xFC"
    "ller",
    "Muller",
    "\x8A"
    "imon",
    "\x9E"
    "ola",
    "\xB5"
    "m",
    "\xC9"
    "mile",
    "\xE9"
    "cole",
    "ecole",
    "\xD1"
    "u\xF1"
    "ez",
    "\xDF"
    "ler",
    "ss",
    "Co-op",
    "coop",
};
const char *const kGiven[] = {"Ann",
                              "\xC9"
                              "va",
                              "Ola",
                              "J\xF6"
                              "rg",
                              "Iv",
                              "\xC5"
                              "sa"};
// Group names asked for in another case than stored, and one that is absent.
const char *const kAskedGroups[] = {"FR\xC9RES", "fr\xE8res", "\xC6QUIPE", "\xE6quipe",
                                    "\xD8ST",    "\xF8st",    "Nobody"};

std::string Pick(std::mt19937 &random, const char *const *words, size_t count) {
  return words[random() % count];
}

template <size_t N>
std::string Pick(std::mt19937 &random, const char *const (&words)[N]) {
  return Pick(random, words, N);
}

void ListView(std::ofstream &log, ABMViewHandle view) {
  int count = ABMGetViewCount(view);
  log << "count " << count << "\n";
  for (int i = 0; i < count; ++i) {
    ABMItem *item = ABMGetViewItem(view, i);
    if (item == nullptr) {
      log << i << " none\n";
      continue;
    }
    log << i << " " << item->isGroup << " " << item->sortWordOffset << " " << item->name << " | "
        << item->address << "\n";
    ABMFreeItem(item);
  }
}

bool RunSeed(const std::string &directory, unsigned seed, int calls) {
  abmtest::Bytes book = abmtest::BuildBook({
      abmtest::Person(4, "Ola \xD8st", "ola"),
      abmtest::Group(2, "Fr\xE8res", {4, 6, 9}),
      abmtest::Person(6, "Ivo \xC6sop", "ivo"),
      abmtest::Group(9, "\xC6quipe", {6, 2}),
      abmtest::Group(11, "\xD8st", {4}),
  });
  {
    std::ofstream out(directory + "/ADDRBOOK.DAT", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(book.data()),
              static_cast<std::streamsize>(book.size()));
    if (!out) return false;
  }
  std::ofstream log(directory + "/calls.log", std::ios::binary | std::ios::trunc);
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, directory.c_str()) != 1) return false;
  std::mt19937 random(seed);
  ABMViewHandle view = ABMInitView(instance, 1);
  for (int call = 0; call < calls; ++call) {
    unsigned kind = random() % 10;
    if (kind < 6) {
      std::string name = Pick(random, kGiven) + " " + Pick(random, kWords);
      if (random() % 4 == 0) name = Pick(random, kWords) + "%" + Pick(random, kWords);
      log << "add " << name << " " << ABMAddItem(instance, name.c_str(), "a", nullptr) << "\n";
    } else if (kind < 8) {
      int count = ABMGetViewCount(view);
      int at = count > 0 ? static_cast<int>(random() % static_cast<unsigned>(count)) : 0;
      ABMItem *item = ABMGetViewItem(view, at);
      // Groups stay, so that their names are matched all along.
      bool group = item == nullptr || item->isGroup != 0;
      log << "delete " << at << " " << (item != nullptr ? item->name : "-") << " "
          << (group ? -1 : ABMDeleteViewItem(view, at)) << "\n";
      ABMFreeItem(item);
    } else {
      std::string group = Pick(random, kAskedGroups);
      int flatten = static_cast<int>(random() % 2);
      log << "expand " << group << " " << flatten << ":";
      ABMGroupItem *members = ABMExpandGroup(instance, group.c_str(), flatten);
      for (ABMGroupItem *member = members; member != nullptr; member = member->next) {
        log << " " << member->name;
      }
      log << "\n";
      ABMFreeGroup(members);
    }
  }
  ListView(log, view);
  ABMFreeView(view);
  ABMTerminate(instance);
  return static_cast<bool>(log);
}

}  // namespace

int main(int argc, char **argv) {
  bool pageAsked = argc == 7 && std::string(argv[5]) == "--code-page";
  if (argc != 5 && !pageAsked) {
    std::fprintf(stderr, "usage: %s DIRECTORY FIRST_SEED SEEDS CALLS [--code-page N]\n", argv[0]);
    return 2;
  }
#if defined(_WIN32)
  if (pageAsked && GetACP() != std::stoul(argv[6])) {
    std::fprintf(stderr, "the ANSI code page is %u, not %s\n", GetACP(), argv[6]);
    return 2;
  }
#endif
  unsigned first = static_cast<unsigned>(std::stoul(argv[2]));
  unsigned seeds = static_cast<unsigned>(std::stoul(argv[3]));
  int calls = std::stoi(argv[4]);
  for (unsigned seed = first; seed < first + seeds; ++seed) {
    if (!RunSeed(std::string(argv[1]) + "/seed" + std::to_string(seed), seed, calls)) {
      std::fprintf(stderr, "seed %u: a call failed\n", seed);
      return 1;
    }
  }
  return 0;
}

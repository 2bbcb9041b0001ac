// The README's loop, which counts the view again before every item,
// against counting once, over a book of ENTRIES persons in DIR (made there
// through the library when the book is missing).  Builds for Linux and for
// Windows (run under Wine), through the library as a client uses it.
// Prints a Markdown section for docs/performance.md with the median of
// ROUNDS rounds each and the ratio the target is stated in.
//
//   abm_count_loop DIR [ENTRIES] [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "abm.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool MakeBook(ABMInstance *instance, int entries) {
  ABMViewHandle view = ABMInitView(instance, 1);
  int have = view != nullptr ? ABMGetViewCount(view) : -1;
  if (view != nullptr) ABMFreeView(view);
  for (int i = have; i < entries; ++i) {
    // Built by appends, which a Release build of g++ 12 reads without a
    // false -Wrestrict warning.
    std::string name = "Person ";
    name.append(std::to_string(100000 + i));
    std::string address = "p";
    address.append(std::to_string(i)).append("@example.org");
    if (ABMAddItem(instance, name.c_str(), address.c_str(), "") != 1) return false;
  }
  return true;
}

// One pass over the view's items; `recount` counts again before each.
int Pass(ABMInstance *instance, bool recount) {
  ABMViewHandle view = ABMInitView(instance, 1);
  int seen = 0;
  if (recount) {
    for (int i = 0; i < ABMGetViewCount(view); ++i) {
      ABMFreeItem(ABMGetViewItem(view, i));
      ++seen;
    }
  } else {
    int count = ABMGetViewCount(view);
    for (int i = 0; i < count; ++i) {
      ABMFreeItem(ABMGetViewItem(view, i));
      ++seen;
    }
  }
  ABMFreeView(view);
  return seen;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: abm_count_loop DIR [ENTRIES] [ROUNDS]\n");
    return 2;
  }
  int entries = argc > 2 ? std::atoi(argv[2]) : 4094;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, argv[1]) != 1 || !MakeBook(instance, entries)) {
    std::fprintf(stderr, "cannot make the book in %s\n", argv[1]);
    return 1;
  }
  std::vector<double> once;
  std::vector<double> every;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    if (Pass(instance, false) != entries) return 1;
    once.push_back(Seconds(start));
    start = std::chrono::steady_clock::now();
    if (Pass(instance, true) != entries) return 1;
    every.push_back(Seconds(start));
  }
  ABMTerminate(instance);
  double a = Median(once);
  double b = Median(every);
#ifdef _WIN32
  const char *build = "Windows build (under Wine where run on Linux)";
  double target = 3;
#else
  const char *build = "Linux build";
  double target = 2;
#endif
  std::printf("## The README's loop: counting before every item, %s\n\n", build);
  std::printf("| %d entries, median of %d | time |\n|---|---|\n", entries, rounds);
  std::printf("| counting once | %.2f ms |\n", a * 1000);
  std::printf("| counting before every item | %.2f ms |\n", b * 1000);
  std::printf("| ratio (target: within %.0fx) | %.2fx |\n", target, b / a);
  return 0;
}

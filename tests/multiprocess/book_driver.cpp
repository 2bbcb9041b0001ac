// A second program on a book: the multi-process tests start it to change
// the book the test holds, or several at once to change one book together.
// It uses the library as any client does, through the shared library (the
// DLL on Windows).
//
//   book_driver add DIR NAME ADDRESS      one addition
//   book_driver delete DIR NAME           deletes the entry of that display name
//   book_driver change DIR NAME ADDRESS   deletes it and adds it with ADDRESS
//   book_driver stress DIR LOG WRITER SEED CALLS VIEW
//       CALLS additions and deletions of entries of its own, named after
//       WRITER; with VIEW 1 through one view held for the whole run.  Each
//       call is logged before it is made ("P A name" or "P D name") and its
//       result after ("C" returned 1, "F" returned 0); "L name" reports an
//       entry of its own that returned 1 but is missing from its view, and
//       "T microseconds" at the end the longest call.
//
// Exit status: 0 done, 1 a call failed, 2 usage, 3 no such entry, 4 the
// book could not be opened.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "abm.h"

namespace {

// The index of the entry of that display name in `view`, or -1.
int IndexOf(ABMViewHandle view, const std::string &name) {
  int count = ABMGetViewCount(view);
  for (int i = 0; i < count; ++i) {
    ABMItem *item = ABMGetViewItem(view, i);
    bool match = item != nullptr && item->name != nullptr && name == item->name;
    ABMFreeItem(item);
    if (match) return i;
  }
  return -1;
}

int Delete(ABMInstance *instance, const std::string &name) {
  ABMViewHandle view = ABMInitView(instance, 1);
  if (view == nullptr) return 1;
  int index = IndexOf(view, name);
  int status = index < 0 ? 3 : (ABMDeleteViewItem(view, index) == 1 ? 0 : 1);
  ABMFreeView(view);
  return status;
}

struct Log {
  std::FILE *file;
  // Flushed line by line, so that a writer killed at any moment leaves every
  // line it finished.
  void Line(const std::string &text) {
    std::fputs((text + "\n").c_str(), file);
    std::fflush(file);
  }
};

int Stress(ABMInstance *instance, const char *logPath, const std::string &writer, unsigned seed,
           int calls, bool holdView) {
  std::FILE *file = std::fopen(logPath, "a");
  if (file == nullptr) return 2;
  Log log = {file};
  std::mt19937 random(seed);
  ABMViewHandle held = holdView ? ABMInitView(instance, 1) : nullptr;
  if (holdView && held == nullptr) return 1;
  std::vector<std::string> mine;  // additions that returned 1, not deleted since
  using Clock = std::chrono::steady_clock;
  Clock::duration longest{};
  auto timed = [&longest](auto call) {
    Clock::time_point start = Clock::now();
    bool result = call();
    longest = std::max(longest, Clock::now() - start);
    return result;
  };
  for (int step = 0; step < calls; ++step) {
    bool add = mine.size() < 2 || random() % 10 < 6;
    if (add) {
      std::string name = writer + " S" + std::to_string(step);
      std::string address = "a";  // appended: GCC 12 warns falsely on "a" + to_string() at -O2
      address += std::to_string(random() % 100000);
      log.Line("P A " + name);
      bool added =
          timed([&] { return ABMAddItem(instance, name.c_str(), address.c_str(), nullptr) == 1; });
      log.Line(added ? "C" : "F");
      if (added) mine.push_back(name);
      continue;
    }
    size_t pick = random() % mine.size();
    std::string name = mine[pick];
    ABMViewHandle view = held != nullptr ? held : ABMInitView(instance, 1);
    int index = view == nullptr ? -1 : IndexOf(view, name);
    if (index < 0) {
      log.Line("L " + name);
      mine.erase(mine.begin() + static_cast<long>(pick));
      if (view != held) ABMFreeView(view);
      continue;
    }
    log.Line("P D " + name);
    bool deleted = timed([&] { return ABMDeleteViewItem(view, index) == 1; });
    log.Line(deleted ? "C" : "F");
    if (deleted) mine.erase(mine.begin() + static_cast<long>(pick));
    if (view != held) ABMFreeView(view);
  }
  ABMFreeView(held);
  long micros =
      static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(longest).count());
  log.Line("T " + std::to_string(micros));
  std::fclose(file);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: book_driver add|delete|change|stress DIR ...\n");
    return 2;
  }
  const std::string &command = args[0];
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, args[1].c_str()) != 1) return 4;
  int status = 2;
  if (command == "add" && args.size() == 4) {
    status = ABMAddItem(instance, args[2].c_str(), args[3].c_str(), nullptr) == 1 ? 0 : 1;
  } else if (command == "delete" && args.size() == 3) {
    status = Delete(instance, args[2]);
  } else if (command == "change" && args.size() == 4) {
    status = Delete(instance, args[2]);
    if (status == 0) {
      status = ABMAddItem(instance, args[2].c_str(), args[3].c_str(), nullptr) == 1 ? 0 : 1;
    }
  } else if (command == "stress" && args.size() == 7) {
    status = Stress(instance, args[2].c_str(), args[3],
                    static_cast<unsigned>(std::strtoul(args[4].c_str(), nullptr, 10)),
                    std::atoi(args[5].c_str()), args[6] == "1");
  }
  ABMTerminate(instance);
  return status;
}

// Crash test: a child process adds and deletes entries in a loop and is
// killed with SIGKILL at a random moment, a few hundred times in a row.
// Before each change the child logs the state the change is about to
// commit, and after it returns it logs that it did; after every kill the
// book must load and hold the last committed state or the one being
// committed, never a partial file, and temporary files never pile up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"
#include "platform/platform.h"

namespace abmtest {
namespace {

using State = std::vector<std::string>;  // "name\taddress", sorted

State Sorted(State state) {
  std::sort(state.begin(), state.end());
  return state;
}

std::string Serialize(const State &state) {
  std::string out;
  for (const std::string &entry : state) out += entry + "\x1f";
  return out;
}

State Deserialize(const std::string &text) {
  State state;
  std::string current;
  for (char c : text) {
    if (c == '\x1f') {
      state.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return state;
}

State FromListing(const std::vector<std::pair<std::string, std::string>> &listing) {
  State state;
  for (const auto &[name, address] : listing) state.push_back(name + "\t" + address);
  return Sorted(state);
}

State ViewState(ABMViewHandle view) {
  State state;
  int count = ABMGetViewCount(view);
  for (int i = 0; i < count; ++i) {
    ABMItem *item = ABMGetViewItem(view, i);
    if (item == nullptr) continue;
    state.push_back(std::string(item->name) + "\t" + item->address);
    ABMFreeItem(item);
  }
  return Sorted(state);
}

void Log(int fd, char kind, const std::string &payload = "") {
  std::string line = std::string(1, kind) + payload + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

// Runs until killed.  'P' logs the state a change is about to commit, 'C'
// that it was committed, 'F' that the call reported failure, 'X' that the
// library's own view disagreed with what the child expected.
[[noreturn]] void ChildLoop(const std::string &directory, const std::string &logPath,
                            unsigned round, unsigned seed) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int log = open(logPath.c_str(), O_WRONLY | O_APPEND, 0644);
  if (log < 0) _exit(2);
  std::mt19937 random(seed);
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, directory.c_str()) != 1) _exit(4);
  ABMViewHandle view = ABMInitView(instance, 1);
  if (view == nullptr) _exit(5);
  State state = ViewState(view);
  Log(log, 'P', Serialize(state));
  Log(log, 'C');
  for (unsigned step = 0;; ++step) {
    State pending = state;
    int result;
    bool add = state.size() < 3 || (state.size() < 40 && random() % 10 < 6);
    if (add) {
      // Appended: GCC 12 misreads "R" + to_string() at -O2.
      std::string name = "R";
      name.append(std::to_string(round)).append(" S").append(std::to_string(step));
      std::string address = "a";
      address.append(std::to_string(random() % 1000));
      pending.push_back(name + "\t" + address);
      pending = Sorted(pending);
      Log(log, 'P', Serialize(pending));
      result = ABMAddItem(instance, name.c_str(), address.c_str(), "c");
    } else {
      int index = static_cast<int>(random() % state.size());
      ABMItem *item = ABMGetViewItem(view, index);
      if (item == nullptr) _exit(6);
      std::string gone = std::string(item->name) + "\t" + item->address;
      ABMFreeItem(item);
      pending.erase(std::find(pending.begin(), pending.end(), gone));
      Log(log, 'P', Serialize(pending));
      result = ABMDeleteViewItem(view, index);
    }
    if (result != 1) {
      Log(log, 'F');
      continue;
    }
    if (ViewState(view) != pending) Log(log, 'X');
    Log(log, 'C');
    state = pending;
  }
}

struct LogReading {
  bool sawStart = false;
  State initial;  // what the child loaded
  State committed;
  std::optional<State> pending;
  bool mismatch = false;
};

LogReading ReadLog(const std::string &path) {
  Bytes bytes = ReadFile(path);
  std::string text(bytes.begin(), bytes.end());
  LogReading reading;
  std::optional<State> candidate;
  size_t at = 0;
  for (;;) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut by the kill was never acted on
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    switch (line[0]) {
      case 'P':
        candidate = Deserialize(line.substr(1));
        break;
      case 'C':
        if (candidate) reading.committed = *candidate;
        if (!reading.sawStart) reading.initial = reading.committed;
        reading.sawStart = true;
        candidate.reset();
        break;
      case 'F':
        candidate.reset();
        break;
      case 'X':
        reading.mismatch = true;
        break;
    }
  }
  reading.pending = candidate;
  return reading;
}

int KillCount() {
  const char *text = std::getenv("ABM_CRASH_KILLS");
  int kills = text != nullptr ? std::atoi(text) : 0;
  return kills > 0 ? kills : 300;
}

TEST(CrashDuringChanges, EveryKillLeavesACommittedStateAndNeverAPartialFile) {
  TempDir book;
  TempDir logs;
  const std::string logPath = logs.Join("child.log");
  const int kills = KillCount();
  std::mt19937 random(20261220);
  State previous;  // no file yet: an empty book
  int midCall = 0, newerThanLog = 0, tempLeft = 0, maxEntries = 0;
  for (int round = 0; round < kills; ++round) {
    unsigned childSeed = static_cast<unsigned>(random());
    // A child killed before it opens the log must not leave its
    // predecessor's log to be read as its own.
    ASSERT_TRUE(WriteFile(logPath, {}));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) ChildLoop(book.path, logPath, static_cast<unsigned>(round), childSeed);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "round " << round << ": child ended by itself, status " << status;

    // Each save has a temporary file of its own name, and the next save
    // removes what a killed one left: never more than one is there.
    std::vector<std::string> listing = DirectoryListing(book.path);
    int temporaries = 0;
    for (const std::string &name : listing) {
      bool temporary = name.rfind(kPlatTempPrefix, 0) == 0 && PlatIsTemporaryName(name.c_str()) &&
                       name != kPlatTempName;
      ASSERT_TRUE(name == "ADDRBOOK.DAT" || name == "ADDRBOOK.LCK" || temporary)
          << "round " << round << ": unexpected file " << name;
      if (temporary) ++temporaries;
    }
    ASSERT_LE(temporaries, 1) << "round " << round << ": leftovers were not removed";
    if (temporaries != 0) ++tempLeft;

    LogReading reading = ReadLog(logPath);
    ASSERT_FALSE(reading.mismatch) << "round " << round << ": the child's view disagreed";
    State committed = reading.sawStart ? reading.committed : previous;
    if (reading.sawStart) {
      ASSERT_EQ(reading.initial, previous)
          << "round " << round << ": the child loaded another book";
    }
    bool exists = false;
    Bytes file = ReadFile(book.BookPath(), &exists);
    State actual;
    if (exists) {
      size_t trailing = 0;
      ASSERT_TRUE(ParseBook(file, &trailing).has_value())
          << "round " << round << ": partial file of " << file.size() << " bytes";
      ASSERT_EQ(trailing, 0u) << "round " << round;
      auto loaded = ListBook(book.path);
      ASSERT_TRUE(loaded.has_value()) << "round " << round << ": the book does not load";
      actual = FromListing(*loaded);
    }
    if (reading.pending) ++midCall;
    if (actual == committed) {
      // the last logged commit
    } else if (reading.pending && actual == *reading.pending) {
      ++newerThanLog;  // killed after the rename, before the child could log it
    } else {
      FAIL() << "round " << round << ": the book holds " << actual.size()
             << " entries, neither the committed state (" << committed.size()
             << ") nor the pending one";
    }
    maxEntries = std::max(maxEntries, static_cast<int>(actual.size()));
    previous = actual;
  }
  // A clean save afterwards leaves only the book and the lock's file.
  EXPECT_EQ(ListingAfterOneSave(book.path),
            (std::vector<std::string>{"ADDRBOOK.DAT", "ADDRBOOK.LCK"}));
  std::printf(
      "[ crash    ] %d kills survived: %d during a call, %d after a commit not yet logged, %d "
      "left a temporary file (removed by the next save); books of up to %d entries\n",
      kills, midCall, newerThanLog, tempLeft, maxEntries);
  RecordProperty("kills", kills);
}

}  // namespace
}  // namespace abmtest

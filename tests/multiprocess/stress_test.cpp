// Several programs changing one book at once.  2, 4 and 8 writer processes
// (the book driver) add and delete entries of their own, some through a view
// held for the whole run, while this process copies the file throughout; in
// one variant writers are killed with SIGKILL at seeded moments and replaced
// by new ones.  Every copy must be a whole book; no call may fail; at the end
// the book holds exactly the additions that returned 1 less the deletions
// that returned 1 (a killed writer's last call, logged as pending, may or
// may not have landed), and no temporary file is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "driver_runner.h"
#include "harness.h"
#include "platform/platform.h"
#include "stress_log.h"
#include "sweep.h"

namespace abmtest {
namespace {

struct StressCase {
  const char *title;
  int writers;
  int viewHolders;  // the first writers hold a view for their whole run
  int calls;        // per writer
  int kills;        // writers killed, each replaced by a new one
};

void PrintTo(const StressCase &c, std::ostream *out) { *out << c.title; }

struct Writer {
  std::string name;
  std::string log;
  pid_t pid = 0;
  bool killed = false;
  bool done = false;
};

class Stress : public ::testing::TestWithParam<StressCase> {};

TEST_P(Stress, EveryCopyIsWholeAndTheBookHoldsExactlyWhatReturnedOne) {
  const StressCase &c = GetParam();
  TempDir book;
  TempDir logs;
  std::mt19937 random(20260611u + static_cast<unsigned>(c.writers * 31 + c.kills));
  std::vector<Writer> writers;
  auto start = [&](int slot, int generation) {
    Writer writer;
    writer.name = std::string("W").append(std::to_string(slot)) + "." + std::to_string(generation);
    writer.log = logs.Join(writer.name + ".log");
    std::vector<std::string> args = {"stress",
                                     book.path,
                                     writer.log,
                                     writer.name,
                                     std::to_string(random()),
                                     std::to_string(c.calls),
                                     slot < c.viewHolders ? "1" : "0"};
    writer.pid = static_cast<pid_t>(StartDriver(args).id);
    ASSERT_GT(writer.pid, 0);
    writers.push_back(writer);
  };
  std::vector<int> generation(static_cast<size_t>(c.writers), 0);
  std::vector<size_t> live;  // index in `writers` of each slot's current writer
  for (int slot = 0; slot < c.writers; ++slot) {
    start(slot, 0);
    live.push_back(writers.size() - 1);
  }

  using Clock = std::chrono::steady_clock;
  auto nextKill = Clock::now() + std::chrono::milliseconds(100 + random() % 200);
  int kills = 0, copies = 0, partial = 0, loads = 0;
  for (;;) {
    bool running = false;
    for (Writer &writer : writers) {
      if (writer.done) continue;
      int status = 0;
      if (waitpid(writer.pid, &status, WNOHANG) == writer.pid) {
        writer.done = true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << writer.name << " ended with status " << status;
      } else {
        running = true;
      }
    }
    if (!running) break;
    if (kills < c.kills && Clock::now() >= nextKill) {
      int slot = static_cast<int>(random() % static_cast<unsigned>(c.writers));
      Writer &victim = writers[live[static_cast<size_t>(slot)]];
      if (!victim.done) {
        kill(victim.pid, SIGKILL);
        waitpid(victim.pid, nullptr, 0);
        victim.killed = victim.done = true;
        ++kills;
        start(slot, ++generation[static_cast<size_t>(slot)]);
        live[static_cast<size_t>(slot)] = writers.size() - 1;
      }
      nextKill = Clock::now() + std::chrono::milliseconds(20 + random() % 100);
    }
    // The reader: a plain copy of the file, decoded by the fixture reader,
    // and now and then loaded through the library as well.
    bool exists = false;
    Bytes copy = ReadFile(book.BookPath(), &exists);
    if (!exists) continue;
    ++copies;
    size_t trailing = 1;
    if (!ParseBook(copy, &trailing).has_value() || trailing != 0) ++partial;
    if (copies % 25 == 0) {
      ++loads;
      EXPECT_TRUE(ListBook(book.path).has_value()) << "a load failed while writers ran";
    }
  }

  std::set<std::string> expected, maybe;
  int calls = 0, failures = 0, lost = 0;
  long longest = 0;
  for (const Writer &writer : writers) {
    LogReading reading = ReadLog(writer.log);
    longest = std::max(longest, reading.longestMicros);
    calls += reading.calls;
    failures += reading.failures;
    lost += static_cast<int>(reading.lost.size());
    if (!reading.lost.empty()) {
      ADD_FAILURE() << writer.name << " no longer finds " << reading.lost.size()
                    << " entries of its own, the first " << reading.lost[0];
    }
    for (const std::string &name : reading.added) {
      if (reading.deleted.count(name) == 0) expected.insert(name);
    }
    if (reading.pending) {
      EXPECT_TRUE(writer.killed) << writer.name << " left a call unfinished";
      maybe.insert(reading.pending->second);
    }
  }
  bool exists = false;
  auto entries = ParseBook(ReadFile(book.BookPath(), &exists));
  ASSERT_TRUE(exists && entries.has_value()) << "the book at the end is not whole";
  std::map<std::string, int> actual;
  for (const FixtureEntry &entry : *entries) ++actual[entry.name];
  for (const auto &[name, count] : actual) {
    EXPECT_EQ(count, 1) << name << " is in the book " << count << " times";
    EXPECT_TRUE(expected.count(name) != 0 || maybe.count(name) != 0)
        << name << " is in the book but no call that returned 1 left it there";
  }
  int missing = 0;
  for (const std::string &name : expected) {
    if (actual.count(name) == 0 && maybe.count(name) == 0) ++missing;
  }
  EXPECT_EQ(missing, 0) << "additions that returned 1 are missing (lost updates)";
  EXPECT_EQ(failures, 0) << "calls failed because another program was writing";
  EXPECT_EQ(partial, 0) << "copies that were not a whole book";

  // Leftovers of killed saves are removed by the next save, under the lock.
  EXPECT_EQ(ListingAfterOneSave(book.path),
            (std::vector<std::string>{"ADDRBOOK.DAT", "ADDRBOOK.LCK"}));
  EXPECT_TRUE(HoldsOnlyItsCounters(ReadFile(book.Join("ADDRBOOK.LCK"))));

  std::printf(
      "[ stress   ] %d writers (%d holding a view), %d calls, %d kills, %d copies (%d loaded), "
      "%d partial copies, %d lost updates, %d failed calls, %zu entries at the end; longest "
      "call %.1f ms\n",
      c.writers, c.viewHolders, calls, kills, copies, loads, partial, missing + lost, failures,
      entries->size(), static_cast<double>(longest) / 1000.0);
  RecordProperty("calls", calls);
  RecordProperty("kills", kills);
}

std::string CaseName(const ::testing::TestParamInfo<StressCase> &info) {
  return CamelCase(info.param.title);
}

INSTANTIATE_TEST_SUITE_P(MultiProcess, Stress,
                         ::testing::Values(StressCase{"two writers", 2, 1, 1200, 0},
                                           StressCase{"four writers", 4, 2, 700, 0},
                                           StressCase{"eight writers", 8, 3, 400, 0},
                                           StressCase{"four writers killed", 4, 2, 500, 20}),
                         CaseName);

}  // namespace
}  // namespace abmtest

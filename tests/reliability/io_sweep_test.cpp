// I/O failure sweep: every open, read, write, flush and rename of loading
// and saving representative books fails, or comes up short, in turn.  The
// result must be honest: success exactly when ADDRBOOK.DAT holds the new
// image, failure exactly when it holds the old one, never anything else,
// and no temporary file left behind.  Then truncated and grown files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "books.h"
#include "frame/frame.h"
#include "store/book.h"
#include "store/bookfile.h"
#include "sweep.h"

namespace abmtest {
namespace {

struct IoCase {
  Scenario scenario;
  FaultMode mode;
};

void PrintTo(const IoCase &c, std::ostream *out) {
  *out << c.scenario.title << (c.mode == kFaultShort ? " (short)" : " (fail)");
}

class IoSweep : public ::testing::TestWithParam<IoCase> {};

TEST_P(IoSweep, EveryFailingCallIsReportedAndLeavesTheOldOrTheNewFile) {
  const Scenario &s = GetParam().scenario;
  Fault fault = {kFaultIo, GetParam().mode};
  SweepRun ref = RunScenario(s, fault, 0);
  ASSERT_FALSE(Failed(s.op, ref.outcome)) << s.title << " fails without any fault";
  ASSERT_GT(ref.calls, 0) << s.title << " does no I/O";
  long failures = 0;
  for (long k = 1; k <= ref.calls; ++k) {
    SweepRun run = RunScenario(s, fault, k);
    bool failed = Failed(s.op, run.outcome);
    if (failed) ++failures;
    // Honest: the file is the new image exactly when the call succeeded.
    if (s.op == Op::AddItem || s.op == Op::DeleteViewItem || s.op == Op::ChangeSet) {
      EXPECT_EQ(run.after.file, failed ? run.before.file : ref.after.file)
          << s.title << ": I/O call " << k << (failed ? " failed" : " succeeded")
          << " but the file says otherwise";
    }
    // Reported with its cause: the file, and the system's error or the
    // platform's finding.
    if (failed && fault.mode == kFaultFail) {
      const BookFailure &why = run.outcome.failure;
      EXPECT_EQ(why.problem, kBookProblemFile) << s.title << ": I/O call " << k;
      EXPECT_TRUE(why.platform.error != 0 || why.platform.finding != kPlatFindingSystem)
          << s.title << ": I/O call " << k << " failed at step "
          << static_cast<int>(why.platform.step);
      EXPECT_NE(why.path[0], 0) << s.title << ": I/O call " << k;
    }
    CheckRun(s, fault, ref, run, k);
    if (::testing::Test::HasFailure()) return;
  }
  CheckRun(s, fault, ref, RunScenario(s, fault, ref.calls + 1), ref.calls + 1);
  std::printf("[ sweep    ] %s (%s): %ld I/O points, %ld failed the call\n", s.title,
              fault.mode == kFaultShort ? "short" : "fail", ref.calls, failures);
  RecordProperty("io_points", static_cast<int>(ref.calls));
}

std::vector<IoCase> Cases() {
  std::vector<Scenario> scenarios;
  Scenario s;
  s = MakeScenario("load a book with groups", Op::InitView, GroupsBook());
  scenarios.push_back(s);
  s = MakeScenario("load an empty book", Op::InitView, BuildBook({}));
  scenarios.push_back(s);
  s = MakeScenario("load and expand a book out of order", Op::ExpandGroup, ShuffledGroupsBook());
  s.name = "team";
  s.recurse = 1;
  scenarios.push_back(s);

  struct AddCase {
    const char *title;
    std::optional<Bytes> file;
    int heldView;
  };
  for (const AddCase &a : std::vector<AddCase>{
           {"add creating the file", std::nullopt, -1},
           {"add loading and saving a book with groups", GroupsBook(), -1},
           {"add saving a book held by a view", ShuffledGroupsBook(), 0},
       }) {
    s = MakeScenario(a.title, Op::AddItem, a.file);
    s.heldView = a.heldView;
    s.name = "Kim van%Park";
    s.address = "kim@park";
    s.comment = "new";
    scenarios.push_back(s);
  }
  for (const Scenario &saved : SavedMeanwhileScenarios()) scenarios.push_back(saved);
  s = MakeScenario("delete a group member and save", Op::DeleteViewItem, GroupsBook());
  s.heldView = 1;
  s.index = 0;
  scenarios.push_back(s);
  s = MakeScenario("delete the last entry and save", Op::DeleteViewItem,
                   BuildBook({Person(7, "Solo Act", "s")}));
  s.heldView = 0;
  s.index = 0;
  scenarios.push_back(s);

  for (const AddCase &c : std::vector<AddCase>{
           {"change set creating the file", std::nullopt, -1},
           {"change set loading and saving a book with groups", GroupsBook(), -1},
           {"change set saving a book held by a view", ShuffledGroupsBook(), 1},
       }) {
    s = MakeScenario(c.title, Op::ChangeSet, c.file);
    s.heldView = c.heldView;
    s.name = "Kim van%Park";
    s.address = "kim@park";
    s.index = 1;
    scenarios.push_back(s);
  }

  std::vector<IoCase> cases;
  for (const Scenario &each : scenarios) {
    cases.push_back({each, kFaultFail});
    cases.push_back({each, kFaultShort});
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<IoCase> &info) {
  return CamelCase(info.param.scenario.title) +
         (info.param.mode == kFaultShort ? "ComingUpShort" : "Failing");
}

INSTANTIATE_TEST_SUITE_P(LoadAndSave, IoSweep, ::testing::ValuesIn(Cases()), CaseName);

// Every proper prefix of a valid file is refused as a bad file and leaves the
// book unloaded.
TEST(TruncationSweep, EveryProperPrefixOfAValidFileIsRefusedAsABadFile) {
  std::vector<std::pair<const char *, Bytes>> files = {
      {"empty book", BuildBook({})},
      {"sorted persons", SortedPersonsBook()},
      {"groups", GroupsBook()},
      {"out of order", ShuffledGroupsBook()},
      {"nested cycle", NestedCycleBook()},
      {"empty strings and an empty group",
       BuildBook({Person(1, "A", "", ""), Group(2, "G", {}), Person(3, "Z z", "z", "")})},
  };
  size_t prefixes = 0;
  for (const auto &[title, file] : files) {
    TempDir dir;
    ABMInstance *instance = nullptr;
    ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
    for (size_t length = 0; length < file.size(); ++length) {
      ASSERT_TRUE(WriteFile(dir.BookPath(), Bytes(file.begin(), file.begin() + length)));
      ABMBook *book = BeginBookCall(instance);
      EXPECT_EQ(LoadBook(book), kLoadBadFile) << title << " cut to " << length << " bytes";
      EXPECT_EQ(book->loadReferences, 0) << title << " cut to " << length << " bytes";
      EXPECT_EQ(book->head, nullptr) << title << " cut to " << length << " bytes";
      EndBookCall(instance);
      EXPECT_EQ(ABMInitView(instance, 1), nullptr);
      ++prefixes;
    }
    // The whole file loads.
    ASSERT_TRUE(WriteFile(dir.BookPath(), file));
    ABMViewHandle view = ABMInitView(instance, 1);
    EXPECT_NE(view, nullptr) << title;
    ABMFreeView(view);
    EXPECT_EQ(ABMTerminate(instance), 1);
  }
  std::printf("[ sweep    ] %zu truncated files\n", prefixes);
  RecordProperty("truncated_files", static_cast<int>(prefixes));
}

TEST(GrownFile, LoadsTheCountedEntriesAndTheNextSaveDropsTheExtraBytes) {
  for (const Bytes &valid : {GroupsBook(), SortedPersonsBook(), BuildBook({})}) {
    for (const Bytes &extra : {Bytes{0x00}, Bytes{0x02, 0x01, 0x00}, Bytes(300, 0xFF)}) {
      TempDir plain;
      TempDir grown;
      Bytes longer = valid;
      longer.insert(longer.end(), extra.begin(), extra.end());
      ASSERT_TRUE(WriteFile(plain.BookPath(), valid));
      ASSERT_TRUE(WriteFile(grown.BookPath(), longer));
      EXPECT_EQ(ListBook(grown.path), ListBook(plain.path));
      // The same change to both books writes the same file.
      for (const TempDir *dir : {&plain, &grown}) {
        ABMInstance *instance = nullptr;
        ASSERT_EQ(ABMInitialize(&instance, dir->path.c_str()), 1);
        EXPECT_EQ(ABMAddItem(instance, "Kim Park", "kp", nullptr), 1);
        ABMTerminate(instance);
      }
      Bytes written = ReadFile(grown.BookPath());
      EXPECT_EQ(written, ReadFile(plain.BookPath()));
      size_t trailing = 1;
      ASSERT_TRUE(ParseBook(written, &trailing).has_value());
      EXPECT_EQ(trailing, 0u);
    }
  }
}

// A save interrupted by a crash leaves its temporary file; the next save
// must neither trip over it nor follow a link planted under its name.
TEST(LeftoverTemporaryFile, IsReplacedByTheNextSaveAndNeverFollowed) {
  namespace fs = std::filesystem;
  struct Leftover {
    const char *title;
    bool link;
  };
  std::vector<Leftover> leftovers = {{"stale file", false}};
#ifndef _WIN32
  leftovers.push_back({"planted link", true});
#endif
  for (const Leftover &leftover : leftovers) {
    TempDir dir;
    TempDir elsewhere;
    ASSERT_TRUE(WriteFile(dir.BookPath(), SortedPersonsBook()));
    std::string victim = elsewhere.Join("victim");
    ASSERT_TRUE(WriteFile(victim, Bytes{'k', 'e', 'e', 'p'}));
    std::string temp = dir.Join(kPlatTempName);
    if (leftover.link) {
      fs::create_symlink(victim, temp);
    } else {
      ASSERT_TRUE(WriteFile(temp, Bytes(100, 0xAA)));
    }
    ABMInstance *instance = nullptr;
    ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
    EXPECT_EQ(ABMAddItem(instance, "Kim Park", "kp", nullptr), 1) << leftover.title;
    ABMTerminate(instance);
    EXPECT_EQ(ReadFile(victim), (Bytes{'k', 'e', 'e', 'p'})) << leftover.title;
    EXPECT_EQ(DirectoryListing(dir.path),
              (std::vector<std::string>{"ADDRBOOK.DAT", "ADDRBOOK.LCK"}))
        << leftover.title;
    auto entries = ListBook(dir.path);
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(entries->size(), 4u) << leftover.title;
  }
}

#ifndef _WIN32
// A book file that is a FIFO must fail to load at once: waiting for a writer
// would hang the caller, and every other thread behind the library's lock.
TEST(SpecialFiles, ABookFileThatIsAFifoFailsToLoadWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.BookPath().c_str(), 0600), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ABMInstance *instance = nullptr;
    int code = 0;
    if (ABMInitialize(&instance, dir.path.c_str()) != 1) {
      code = 2;
    } else {
      if (ABMInitView(instance, 1) != nullptr) code = 3;
      if (ABMAddItem(instance, "Ann Lee", "al", nullptr) != 0) code = 4;
      if (ABMExpandGroup(instance, "Team", 1) != nullptr) code = 5;
      ABMTerminate(instance);
    }
    _exit(code);
  }
  int status = 0;
  pid_t done = 0;
  for (int wait = 0; wait < 1000 && done == 0; ++wait) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "loading a FIFO waited for a writer";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no instance, 3: a view, 4: an addition, 5: a group";
  struct stat info;
  ASSERT_EQ(lstat(dir.BookPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
}
#endif

}  // namespace
}  // namespace abmtest

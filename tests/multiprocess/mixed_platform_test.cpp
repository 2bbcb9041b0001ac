// A Windows program under Wine and a native program on one book, as on a
// desktop where a Windows mail program and the Linux tool share the default
// book.  The Windows build's programs come from the tree the suite builds
// (tests/windows); Wine maps the Linux paths the cases use onto drive Z:.
//
// Both builds take one lock: the other platform's holder makes a change wait
// and give up after its bound, leaving the book and the holder's temporary
// file alone.  Two native and two Windows writers, one of each holding a
// view, add and delete at once while this process copies the file: every
// call's result is checked against the final file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "abm.h"
#include "harness.h"
#include "platform/platform.h"
#include "store/bookfile.h"
#include "stress_log.h"

namespace abmtest {
namespace {

namespace chrono = std::chrono;

// A program of either build started by this process; with pipes to its
// standard input and output when asked.
struct Program {
  pid_t pid = -1;
  int in = -1;   // its standard input, written here
  int out = -1;  // its standard output, read here
};

std::vector<std::string> Native(const char *program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  return args;
}

std::vector<std::string> UnderWine(const char *program, std::vector<std::string> args) {
  args.insert(args.begin(), {ABM_WINE, program});
  return args;
}

// Who a program runs as: this process's user, or the second user of the
// cases that need one (with a Wine prefix of that user's own).
struct Identity {
  uid_t user = 0;
  gid_t group = 0;
  std::string prefix = ABM_WINEPREFIX;
  bool other = false;
};

Program Start(const std::vector<std::string> &command, bool piped = false,
              const Identity &as = Identity{}) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (piped && (pipe(in) != 0 || pipe(out) != 0)) return {};
  Program program;
  program.pid = fork();
  if (program.pid == 0) {
    // Nothing of the test's own output: a Wine server this program starts
    // would hold it open, and CTest wait for the server to end.
    int nothing = open("/dev/null", O_WRONLY);
    dup2(nothing, 2);
    if (piped) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
    } else {
      dup2(nothing, 1);
    }
    close(nothing);
    setenv("WINEPREFIX", as.prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    if (as.other) {
      setenv("HOME", (as.prefix + "-home").c_str(), 1);
      setenv("TMPDIR", (as.prefix + "-home").c_str(), 1);
      if (setgroups(0, nullptr) != 0 || setgid(as.group) != 0 || setuid(as.user) != 0) _exit(126);
    }
    std::vector<std::string> copies = command;
    std::vector<char *> argv;
    for (std::string &arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (piped) {
    close(in[0]);
    close(out[1]);
    program.in = in[1];
    program.out = out[0];
  }
  return program;
}

// Its next line of output, without the line end ("" at its end).
std::string ReadLine(const Program &program) {
  std::string line;
  char c;
  while (read(program.out, &c, 1) == 1 && c != '\n') {
    if (c != '\r') line.push_back(c);
  }
  return line;
}

int Wait(Program *program) {
  if (program->in >= 0) close(program->in);
  if (program->out >= 0) close(program->out);
  program->in = program->out = -1;
  int status = 0;
  if (program->pid <= 0 || waitpid(program->pid, &status, 0) != program->pid) return -1;
  program->pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class Holder { Windows, Native };

struct LockCase {
  const char *title;
  Holder holder;  // the change is made by the other build
};

void PrintTo(const LockCase &c, std::ostream *out) { *out << c.title; }

class OtherPlatformsLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(OtherPlatformsLock, MakesAChangeWaitAndGiveUpAfterTheBoundTouchingNothing) {
  const LockCase &c = GetParam();
  TempDir dir;
  Bytes before = BuildBook({Person(1, "Ann Lee", "al")});
  ASSERT_TRUE(WriteFile(dir.BookPath(), before));
  // The holder's save in progress, which no other program may touch.
  Bytes saving = BuildBook({Person(1, "Bob Ray", "br")});
  ASSERT_TRUE(WriteFile(dir.Join(kPlatTempName), saving));
  std::string lockFile = dir.Join("ADDRBOOK.LCK");
  const unsigned bound = 300;

  Program windowsHolder;
  PlatLock nativeLock = -1;
  if (c.holder == Holder::Windows) {
    windowsHolder = Start(UnderWine(ABM_WINDOWS_LOCK_PROBE, {"hold", lockFile}), true);
    ASSERT_EQ(ReadLine(windowsHolder), "held");
  } else {
    ASSERT_EQ(PlatLockBook(lockFile.c_str(), 0, &nativeLock), kPlatLocked);
  }
  // One change of the other build while the lock is held, one after.
  auto change = [&](const char *name) {
    if (c.holder == Holder::Native) {
      Program probe = Start(
          UnderWine(ABM_WINDOWS_LOCK_PROBE, {"add", dir.path, std::to_string(bound), name, "x"}),
          true);
      std::string line = ReadLine(probe);
      Wait(&probe);
      int result = -1;
      long took = 0;
      std::sscanf(line.c_str(), "%d %ld", &result, &took);
      return std::make_pair(result, took);
    }
    ABMInstance *instance = nullptr;
    if (ABMInitialize(&instance, dir.path.c_str()) != 1) return std::make_pair(-1, 0L);
    SetBookLockWait(bound);
    chrono::steady_clock::time_point start = chrono::steady_clock::now();
    int result = ABMAddItem(instance, name, "x", nullptr);
    long took = static_cast<long>(
        chrono::duration_cast<chrono::milliseconds>(chrono::steady_clock::now() - start).count());
    SetBookLockWait(kPlatBusyWaitMilliseconds);
    ABMTerminate(instance);
    return std::make_pair(result, took);
  };

  auto [held, waited] = change("Cy Dee");
  EXPECT_EQ(held, 0) << "a change while the other build's program holds the lock";
  // Within the tick of the clocks (GetTickCount64 moves by 16 ms on Windows).
  EXPECT_GE(waited + 20, static_cast<long>(bound)) << "it gave up before the bound";
  EXPECT_EQ(ReadFile(dir.BookPath()), before);
  EXPECT_EQ(ReadFile(dir.Join(kPlatTempName)), saving) << "the holder's temporary file";

  if (c.holder == Holder::Windows) {
    EXPECT_EQ(Wait(&windowsHolder), 0);
  } else {
    PlatUnlockBook(nativeLock);
  }
  EXPECT_EQ(change("Cy Dee").first, 1) << "the lock is free again";
  auto entries = ParseBook(ReadFile(dir.BookPath()));
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 2u);
  EXPECT_FALSE(FileExists(dir.Join(kPlatTempName))) << "the next holder removes a leftover";
}

INSTANTIATE_TEST_SUITE_P(MixedPlatforms, OtherPlatformsLock,
                         ::testing::Values(LockCase{"WindowsHolderNativeChange", Holder::Windows},
                                           LockCase{"NativeHolderWindowsChange", Holder::Native}),
                         [](const ::testing::TestParamInfo<LockCase> &info) {
                           return std::string(info.param.title);
                         });

std::optional<Identity> SecondUser();

// One answer on both builds for a lock file that is no file the writer may
// lock: a link (to a file, or leading nowhere), a FIFO, a directory, or a
// file of another user that this one may only read.  Each is refused, by
// the same finding, without waiting and without making anything.
TEST(MixedPlatforms, BothBuildsGiveOneAnswerForEveryKindOfLockFile) {
  struct Case {
    const char *title;
    const char *expected;  // result, finding, access denied
    bool asSecondUser;
  };
  const Case cases[] = {
      {"link", "2 1 0", false},     {"dangling link", "2 1 0", false},
      {"FIFO", "2 1 0", false},     {"directory", "2 1 0", false},
      {"read-only", "2 0 1", true}, {"unreadable", "2 0 1", true},
  };
  std::optional<Identity> second = SecondUser();
  for (const Case &c : cases) {
    if (c.asSecondUser && !second) continue;
    TempDir dir;
    chmod(dir.path.c_str(), 0777);
    ASSERT_TRUE(WriteFile(dir.Join("target"), {7}));
    std::string lock = dir.Join("ADDRBOOK.LCK");
    std::string title = c.title;
    if (title == "link") symlink(dir.Join("target").c_str(), lock.c_str());
    if (title == "dangling link") symlink(dir.Join("nowhere").c_str(), lock.c_str());
    if (title == "FIFO") mkfifo(lock.c_str(), 0666);
    if (title == "directory") mkdir(lock.c_str(), 0777);
    if (c.asSecondUser) {
      ASSERT_TRUE(WriteFile(lock, {}));
      chmod(lock.c_str(), title == "read-only" ? 0644 : 0600);
    }
    Identity as = c.asSecondUser ? *second : Identity{};
    for (bool windows : {false, true}) {
      std::vector<std::string> args = {"try", lock};
      Program probe = Start(
          windows ? UnderWine(ABM_WINDOWS_LOCK_PROBE, args) : Native(ABM_NATIVE_LOCK_PROBE, args),
          true, as);
      std::string answer = ReadLine(probe);
      EXPECT_EQ(Wait(&probe), 0) << title << (windows ? ", Windows" : ", native");
      EXPECT_EQ(answer, c.expected) << title << (windows ? ", Windows" : ", native");
    }
    EXPECT_EQ(ReadFile(dir.Join("target")), Bytes{7}) << title;
    EXPECT_FALSE(FileExists(dir.Join("nowhere"))) << title << ": made at the link's end";
  }
}

// Waiters of both builds are served in the order they came: each takes its
// ticket in the lock file, native and Windows ones alike, and the lock
// passes from one to the next.
TEST(MixedPlatforms, WaitersOfBothBuildsAreServedInTheOrderTheyCame) {
  TempDir dir;
  std::string lock = dir.Join("ADDRBOOK.LCK");
  std::string log = dir.Join("order.log");
  PlatLock holder = -1;
  ASSERT_EQ(PlatLockBook(lock.c_str(), 0, &holder), kPlatLocked);
  auto ticketsTaken = [&] {
    Bytes bytes = ReadFile(lock);
    return bytes.size() < 12 ? 0u : static_cast<unsigned>(bytes[8] | bytes[9] << 8);
  };
  std::vector<Program> waiters;
  std::string expected;
  for (int k = 0; k < 6; ++k) {
    bool windows = k % 2 == 0;
    std::string name(1, static_cast<char>('0' + k));
    std::vector<std::string> args = {"queue", lock, log, name};
    unsigned before = ticketsTaken();
    waiters.push_back(Start(windows ? UnderWine(ABM_WINDOWS_LOCK_PROBE, args)
                                    : Native(ABM_NATIVE_LOCK_PROBE, args)));
    expected += name + "\n";
    // The next waiter comes once this one has its place (a Windows program
    // takes a moment to start).
    chrono::steady_clock::time_point limit = chrono::steady_clock::now() + chrono::seconds(5);
    while (ticketsTaken() == before && chrono::steady_clock::now() < limit) usleep(1000);
  }
  PlatUnlockBook(holder);
  for (Program &waiter : waiters) EXPECT_EQ(Wait(&waiter), 0);
  Bytes served = ReadFile(log);
  EXPECT_EQ(std::string(served.begin(), served.end()), expected);
}

struct MixedWriter {
  std::string name;
  bool windows;
  bool holdsView;
  int calls;
  std::string log;
  Program program;
};

// What the final file says of every call: an addition that returned 1 and
// was not deleted is there, once; a deletion that returned 1 is not; an
// addition that returned 0 is not; a deletion that returned 0 is.
struct Outcome {
  int calls = 0, failures = 0, lost = 0, resurrected = 0, ghosts = 0, repeated = 0;
  long longestMicros = 0;
};

Outcome Judge(const std::vector<MixedWriter> &writers, const std::vector<FixtureEntry> &book) {
  std::map<std::string, int> present;
  for (const FixtureEntry &entry : book) ++present[entry.name];
  Outcome outcome;
  std::set<std::string> accounted;
  for (const MixedWriter &writer : writers) {
    LogReading reading = ReadLog(writer.log);
    EXPECT_FALSE(reading.pending.has_value()) << writer.name << " left a call unfinished";
    outcome.calls += reading.calls;
    outcome.failures += reading.failures;
    outcome.longestMicros = std::max(outcome.longestMicros, reading.longestMicros);
    outcome.lost += static_cast<int>(reading.lost.size());
    for (const std::string &name : reading.added) {
      accounted.insert(name);
      bool there = present.count(name) != 0;
      if (reading.deleted.count(name) != 0) {
        if (there) ++outcome.resurrected;
      } else if (!there) {
        ++outcome.lost;
      }
    }
    for (const std::string &name : reading.refused) {
      accounted.insert(name);
      if (present.count(name) != 0) ++outcome.ghosts;
    }
    for (const std::string &name : reading.kept) {
      if (present.count(name) == 0 && reading.deleted.count(name) == 0) ++outcome.lost;
    }
  }
  for (const auto &[name, count] : present) {
    if (count > 1) ++outcome.repeated;
    if (accounted.count(name) == 0) ++outcome.ghosts;
  }
  return outcome;
}

// The second user of the cases that need one, made by this test when it
// runs as root, with a Wine prefix of its own beside the suite's (Wine
// refuses a prefix that another user owns); nullopt where neither can be.
std::optional<Identity> SecondUser() {
  static std::optional<Identity> made;
  static bool tried = false;
  if (tried) return made;
  tried = true;
  if (getuid() != 0) return std::nullopt;
  const char *name = "abmsecond";
  if (getpwnam(name) == nullptr &&
      std::system("useradd -M -s /usr/sbin/nologin abmsecond >/dev/null 2>&1") != 0) {
    return std::nullopt;
  }
  const passwd *user = getpwnam(name);
  if (user == nullptr) return std::nullopt;
  Identity identity;
  identity.user = user->pw_uid;
  identity.group = user->pw_gid;
  identity.prefix = std::string(ABM_WINEPREFIX) + "-second";
  identity.other = true;
  for (const std::string &own : {identity.prefix + "-home", identity.prefix}) {
    mkdir(own.c_str(), 0755);
    if (chown(own.c_str(), identity.user, identity.group) != 0) return std::nullopt;
  }
  if (access((identity.prefix + "/system.reg").c_str(), F_OK) != 0) {
    Program boot = Start({ABM_WINE, "wineboot", "--init"}, false, identity);
    if (Wait(&boot) != 0) return std::nullopt;
  }
  made = identity;
  return made;
}

// The folders the stress cases set up, as users meet them.
enum class Folder {
  Plain,             // every writer may lock ADDRBOOK.LCK
  ReadOnlyLock,      // ADDRBOOK.LCK of another user, which the writers may only read
  LockDeletedOften,  // something removes ADDRBOOK.LCK every 200 ms
  LinkedBook,        // ADDRBOOK.DAT a symbolic link to a book in another folder
};

struct StressCase {
  const char *title;
  Folder folder;
  int natives;
};

void PrintTo(const StressCase &c, std::ostream *out) { *out << c.title; }

class MixedStress : public ::testing::TestWithParam<StressCase> {};

// Two (or three) native and two Windows writers, one of each holding a view,
// add and delete at once while this process copies the file: every call's
// result is checked against the final file, and no copy may be partial or
// empty.  A writer that may not lock fails its calls and changes nothing.
TEST_P(MixedStress, WritersOfBothBuildsLoseNothingAndNoCopyIsPartialOrEmpty) {
  const StressCase &c = GetParam();
  TempDir book;
  TempDir logs;
  TempDir elsewhere;
  chmod(book.path.c_str(), 0777);
  chmod(logs.path.c_str(), 0777);
  chmod(elsewhere.path.c_str(), 0777);
  Identity as;
  Bytes start = BuildBook({Person(1, "Ann Lee", "al")});
  if (c.folder == Folder::ReadOnlyLock) {
    std::optional<Identity> second = SecondUser();
    if (!second) GTEST_SKIP() << "no second user can be made here";
    as = *second;
    // The first user's change made the lock file, 0644 under umask 022.
    ASSERT_TRUE(WriteFile(book.Join("ADDRBOOK.LCK"), {}));
    chmod(book.Join("ADDRBOOK.LCK").c_str(), 0644);
  }
  std::string bookFile = book.BookPath();
  if (c.folder == Folder::LinkedBook) {
    ASSERT_TRUE(WriteFile(elsewhere.BookPath(), start));
    ASSERT_EQ(symlink(elsewhere.BookPath().c_str(), book.BookPath().c_str()), 0);
  } else {
    ASSERT_TRUE(WriteFile(bookFile, start));
  }
  chmod(book.BookPath().c_str(), 0666);

  std::vector<MixedWriter> writers = {
      {"W0", true, true, 150, "", {}},
      {"W1", true, false, 150, "", {}},
  };
  for (int n = 0; n < c.natives; ++n) {
    writers.push_back({"N" + std::to_string(n), false, n == 0, 400, "", {}});
  }
  std::mt19937 random(20260612u);
  // The Windows writers first: the native ones start once both have made a
  // call, so that all overlap for most of the run.  Through a link the
  // native ones come first, so that they write through the link when the
  // Windows programs' first saves come.
  bool nativesFirst = c.folder == Folder::LinkedBook;
  if (nativesFirst) std::reverse(writers.begin(), writers.end());
  for (MixedWriter &writer : writers) {
    if (!writer.windows && !nativesFirst) {
      chrono::steady_clock::time_point limit = chrono::steady_clock::now() + chrono::seconds(30);
      for (const MixedWriter &other : writers) {
        while (other.windows && ReadFile(other.log).empty() &&
               chrono::steady_clock::now() < limit) {
          usleep(1000);
        }
      }
    }
    writer.log = logs.Join(writer.name + ".log");
    ASSERT_TRUE(WriteFile(writer.log, {}));
    chmod(writer.log.c_str(), 0666);
    std::vector<std::string> args = {"stress",
                                     book.path,
                                     writer.log,
                                     writer.name,
                                     std::to_string(random()),
                                     std::to_string(writer.calls),
                                     writer.holdsView ? "1" : "0"};
    writer.program = Start(
        writer.windows ? UnderWine(ABM_WINDOWS_BOOK_DRIVER, args) : Native(ABM_BOOK_DRIVER, args),
        false, as);
    ASSERT_GT(writer.program.pid, 0);
  }

  // The reader: a plain copy of the file, decoded by the fixture reader, and
  // now and then loaded through the library as well.
  chrono::steady_clock::time_point begun = chrono::steady_clock::now();
  chrono::steady_clock::time_point nextRemoval = begun;
  int copies = 0, partial = 0, empty = 0, loads = 0, failedLoads = 0, removals = 0;
  for (size_t running = writers.size(); running > 0;) {
    running = 0;
    for (MixedWriter &writer : writers) {
      if (writer.program.pid < 0) continue;
      int status = 0;
      if (waitpid(writer.program.pid, &status, WNOHANG) == writer.program.pid) {
        writer.program.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << writer.name << " ended with status " << status;
      } else {
        ++running;
      }
    }
    if (c.folder == Folder::LockDeletedOften && chrono::steady_clock::now() >= nextRemoval) {
      if (unlink(book.Join("ADDRBOOK.LCK").c_str()) == 0) ++removals;
      nextRemoval += chrono::milliseconds(200);
    }
    bool exists = false;
    Bytes copy = ReadFile(bookFile, &exists);
    if (!exists) continue;
    ++copies;
    if (copy.empty()) ++empty;
    size_t trailing = 1;
    if (!ParseBook(copy, &trailing).has_value() || trailing != 0) ++partial;
    if (copies % 25 == 0) {
      ++loads;
      if (!ListBook(book.path).has_value()) ++failedLoads;
    }
  }
  double seconds = chrono::duration<double>(chrono::steady_clock::now() - begun).count();

  bool exists = false;
  auto entries = ParseBook(ReadFile(bookFile, &exists));
  ASSERT_TRUE(exists && entries.has_value()) << "the book at the end is not whole";
  Outcome outcome = Judge(writers, *entries);
  std::printf(
      "[ mixed    ] %s: %d native + 2 Windows writers, %d calls in %.1f s, %d failed; %d copies "
      "(%d loaded), %d partial, %d empty, %d failed loads; %d lock files removed; %d lost, %d "
      "resurrected, %d ghosts, %d repeated; %zu entries at the end; longest call %.1f ms\n",
      c.title, c.natives, outcome.calls, seconds, outcome.failures, copies, loads, partial, empty,
      failedLoads, removals, outcome.lost, outcome.resurrected, outcome.ghosts, outcome.repeated,
      entries->size(), static_cast<double>(outcome.longestMicros) / 1000.0);
  // Ann Lee was there before any writer: nobody's call put her there.
  if (outcome.ghosts > 0 && std::any_of(entries->begin(), entries->end(),
                                        [](const auto &e) { return e.name == "Ann Lee"; })) {
    --outcome.ghosts;
  }
  EXPECT_EQ(outcome.lost, 0) << "calls that returned 1 whose change is not in the book";
  EXPECT_EQ(outcome.resurrected, 0) << "deletions that returned 1 whose entry is back";
  EXPECT_EQ(outcome.ghosts, 0) << "entries in the book that no call that returned 1 put there";
  EXPECT_EQ(outcome.repeated, 0) << "entries in the book more than once";
  EXPECT_EQ(partial, 0) << "copies that were not a whole book";
  EXPECT_EQ(empty, 0) << "zero-byte copies";
  EXPECT_EQ(failedLoads, 0) << "copies the library could not load";
  EXPECT_GT(copies, 0);
  switch (c.folder) {
    case Folder::Plain:
    case Folder::LinkedBook:
      EXPECT_EQ(outcome.failures, 0) << "calls that gave up because the other build was writing";
      break;
    case Folder::ReadOnlyLock:
      // No lock, no write: every call of a writer that may not lock fails.
      EXPECT_EQ(outcome.failures, outcome.calls);
      EXPECT_EQ(ReadFile(bookFile), start);
      break;
    case Folder::LockDeletedOften:
      EXPECT_GT(removals, 0);
      break;
  }
  if (c.folder != Folder::ReadOnlyLock) {
    std::vector<std::string> left = ListingAfterOneSave(book.path);
    left.erase(std::remove(left.begin(), left.end(), std::string("ADDRBOOK.LCK")), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"ADDRBOOK.DAT"})) << "a temporary file was left";
  }
  RecordProperty("calls", outcome.calls);
}

INSTANTIATE_TEST_SUITE_P(
    MixedPlatforms, MixedStress,
    ::testing::Values(StressCase{"PlainFolder", Folder::Plain, 2},
                      StressCase{"ReadOnlyLockOfAnotherUser", Folder::ReadOnlyLock, 2},
                      StressCase{"LockFileDeletedEvery200ms", Folder::LockDeletedOften, 2},
                      StressCase{"LinkedBook", Folder::LinkedBook, 3}),
    [](const ::testing::TestParamInfo<StressCase> &info) { return std::string(info.param.title); });

}  // namespace
}  // namespace abmtest

// A book that cannot be written says why, with the file's path: a lock that
// another program holds past the wait, something other than a file where
// the lock or the save's temporary file belongs, a full disk.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/book_writer.h"
#include "support/canonical.h"
#include "support/second_user.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

namespace fs = std::filesystem;

const Bytes kAnn = BuildBook({Person(1, "Ann Lee", "al")});

// What the tool prints when a command of `dir` fails for `reason`: each
// command's own line.
struct Expected {
  std::vector<std::string> args;
  std::string err;
};

std::vector<Expected> ChangingCommands(const std::string &dir, const std::string &reason,
                                       const std::string &setReason) {
  std::string book = "the book in " + dir;
  return {
      {{"add", "Cy Gamma", "cy"},
       "abm: cannot add \"Cy Gamma\": " + book + " cannot be written: " + reason + "\n"},
      {{"delete", "1"},
       "abm: cannot delete \"Ann Lee\": " + book + " cannot be written: " + reason + "\n"},
      {{"group", "new", "Team"}, "abm: cannot change " + book + ": " + setReason + "\n"},
  };
}

// Each save's temporary file has a name of its own; messages are compared
// with it spelt "ADDRBOOK-<tag>.TMP".
std::string WithoutTags(const std::string &text) {
  return std::regex_replace(text, std::regex("ADDRBOOK-[0-9A-F]{16}\\.TMP"), "ADDRBOOK-<tag>.TMP");
}

void ExpectEach(const TempDir &dir, const std::vector<Expected> &expected) {
  for (const Expected &e : expected) {
    ToolRun run = RunBook(dir.path, e.args);
    EXPECT_EQ(run.status, 3) << e.args[0];
    EXPECT_EQ(WithoutTags(run.err), e.err) << e.args[0];
    EXPECT_EQ(ReadFile(dir.BookPath()), kAnn) << e.args[0];
  }
}

TEST(FailureMessages, ALockHeldByAnotherProgramPastTheWaitIsNamedWithTheWait) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.BookPath(), kAnn));
  std::string lock = Canonical(dir.path) + "ADDRBOOK.LCK";
  PlatLock holder;
  ASSERT_EQ(PlatLockBook(lock.c_str(), 0, &holder), kPlatLocked);
  std::string held = "another program has held the book's lock for 10 s (" + lock + ")";
  // Each waits the whole bound: one change by one call, one by a set.
  std::vector<Expected> expected = ChangingCommands(dir.path, held, held + "; try again");
  expected.erase(expected.begin() + 1);
  ExpectEach(dir, expected);
  PlatUnlockBook(holder);
}

TEST(FailureMessages, SomethingOtherThanAFileWhereTheLockOrTheSaveGoesIsNamed) {
  for (const char *name : {"ADDRBOOK.LCK", "ADDRBOOK.TMP"}) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.BookPath(), kAnn));
    fs::create_directories(dir.Join(name) + "/kept");
    std::string odd = Canonical(dir.path) + name + " is not a regular file";
    bool lock = std::string(name) == "ADDRBOOK.LCK";
    std::vector<Expected> expected = ChangingCommands(dir.path, odd, odd);
    // A set that began and could not save says so as an unwritten book.
    if (!lock) {
      expected.back().err = "abm: cannot make group \"Team\": the book in " + dir.path +
                            " cannot be written: " + odd + "; nothing changed\n";
    }
    ExpectEach(dir, expected);
  }
}

#ifndef _WIN32
// A lock file another user made, which this user may only read: no change,
// and the message names the file, the system's reason, its owner and mode.
TEST(FailureMessages, ALockFileThisUserMayNotWriteIsNamedWithItsOwner) {
  std::optional<SecondUser> second = FindSecondUser();
  if (!second) GTEST_SKIP() << "no second user for this process";
  TempDir dir;
  chmod(dir.path.c_str(), 0777);
  ASSERT_TRUE(WriteFile(dir.BookPath(), kAnn));
  chmod(dir.BookPath().c_str(), 0666);
  ASSERT_TRUE(WriteFile(dir.Join("ADDRBOOK.LCK"), {}));
  chmod(dir.Join("ADDRBOOK.LCK").c_str(), 0644);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  int status = RunAsUser(*second, [&] {
    close(err[0]);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    execl(ABM_TOOL, ABM_TOOL, "-C", dir.path.c_str(), "add", "Cy Gamma", "cy", nullptr);
    return 127;
  });
  close(err[1]);
  std::string message;
  char buffer[512];
  for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;) message.append(buffer, got);
  close(err[0]);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(message, "abm: cannot add \"Cy Gamma\": the book in " + dir.path +
                         " cannot be written: cannot open " + Canonical(dir.path) +
                         "ADDRBOOK.LCK: Permission denied (owner root, mode 0644; its owner can "
                         "let every user of the book lock it with chmod a+rw)\n");
  EXPECT_EQ(ReadFile(dir.BookPath()), kAnn);
}
#endif

#ifndef _WIN32
// The book only under another letter case: reading and changing commands
// alike name the file found and how to rename it, rather than call the book
// empty or make a second one beside it.
TEST(FailureMessages, ABookOnlyUnderAnotherLetterCaseIsNamedWithTheRename) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("addrbook.dat"), kAnn));
  std::string book = Canonical(dir.path) + "ADDRBOOK.DAT";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"list"}, {"add", "Cy Gamma", "cy"}}) {
    ToolRun run = RunBook(dir.path, args);
    EXPECT_EQ(run.status, 3) << args[0];
    EXPECT_NE(run.err.find(book), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("only addrbook.dat is there"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("rename it to ADDRBOOK.DAT"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("empty"), std::string::npos) << run.out;
  }
  EXPECT_FALSE(FileExists(dir.BookPath()));
}
#endif

#ifndef _WIN32
// A small file system mounted on `path` while it lives.
struct SmallFileSystem {
  explicit SmallFileSystem(const std::string &on) : path(on) {
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallFileSystem() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  std::string path;
  bool mounted = false;
};

// The file system is filled up.  It is mounted in a mount namespace of this
// test's process and the tool it runs, so that nothing of it outlives them.
TEST(FailureMessages, AFullDiskIsTheSystemsOwnWordsForTheTemporaryFile) {
  TempDir dir;
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of its own for this user";
  }
  SmallFileSystem small(dir.path);
  if (!small.mounted) GTEST_SKIP() << "no tmpfs for this user";
  ASSERT_EQ(RunBook(dir.path, {"add", "Ann Lee", "al"}).status, 0);
  {
    std::ofstream filler(dir.Join("filler"), std::ios::binary);
    std::string block(4096, 'x');
    for (int k = 0; k < 64 && filler.write(block.data(), block.size()); ++k) filler.flush();
  }
  std::string full =
      "cannot write " + Canonical(dir.path) + "ADDRBOOK-<tag>.TMP: No space left on device";
  std::vector<Expected> expected = ChangingCommands(dir.path, full, full);
  expected.back().err = "abm: cannot make group \"Team\": the book in " + dir.path +
                        " cannot be written: " + full + "; nothing changed\n";
  ExpectEach(dir, expected);
  for (const auto &entry : fs::directory_iterator(dir.path)) {
    std::string name = entry.path().filename().string();
    EXPECT_FALSE(PlatIsTemporaryName(name.c_str())) << name << " was left";
  }
}
#endif

}  // namespace
}  // namespace abmtest

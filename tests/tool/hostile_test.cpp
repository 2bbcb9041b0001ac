// What the tool reads from outside its book (its own state between runs,
// mail on standard input, import files, the terminal) and what it then
// prints: never a wrong entry changed, a raw escape shown or an endless
// read.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

#ifndef _WIN32
// The numbers file a listing of `book` left in the state directory `state`.
std::string NumbersFile(const std::string &state) {
  for (const auto &file : std::filesystem::directory_iterator(state + "/abm")) {
    if (file.path().filename().string().rfind("numbers-", 0) == 0) return file.path().string();
  }
  return "";
}

// The measured fault: with the numbers kept nowhere, or somewhere the tool
// cannot trust, list said nothing, another program added Anna, and
// "delete -y 2" deleted Bob, whom the listing showed as 1.  Now the number
// is refused, saying to give the name, and nothing is deleted.
TEST(Numbers, ThatCannotBeKeptOrTrustedAreRefusedRatherThanDeletingAnotherEntry) {
  struct Case {
    const char *what;
    // Sets up the state in `dir` after a first listing kept its numbers in
    // dir/state/abm; gives the variables the user's commands run with.
    std::function<std::vector<EnvVar>(const TempDir &dir)> setUp;
  };
  auto state = [](const TempDir &dir) {
    return std::vector<EnvVar>{{"XDG_STATE_HOME", dir.Join("state")}};
  };
  auto replaceNumbers = [&](const char *how) {
    return [=](const TempDir &dir) {
      std::string numbers = NumbersFile(dir.Join("state"));
      std::filesystem::remove(numbers);
      EXPECT_EQ(std::system((std::string(how) + " " + numbers).c_str()), 0);
      return state(dir);
    };
  };
  auto replaceStateDirectory = [&](const char *how) {
    return [=](const TempDir &dir) {
      std::filesystem::remove_all(dir.Join("state/abm"));
      EXPECT_EQ(std::system((std::string(how) + " " + dir.Join("state/abm")).c_str()), 0);
      return state(dir);
    };
  };
  std::vector<Case> cases = {
      {"the state directory a regular file", replaceStateDirectory("touch")},
      {"the state directory a dangling link", replaceStateDirectory("ln -s nowhere")},
      {"the state directory read-only",
       [&](const TempDir &dir) {
         chmod(dir.Join("state/abm").c_str(), 0500);
         return state(dir);
       }},
      {"the numbers file a directory", replaceNumbers("mkdir")},
      {"the numbers file a FIFO", replaceNumbers("mkfifo")},
      {"the numbers file a link to a FIFO",
       replaceNumbers("mkfifo \"$TMPDIR/abm-fifo-$$\" && ln -sf \"$TMPDIR/abm-fifo-$$\"")},
      {"XDG_STATE_HOME=/dev/null",
       [](const TempDir &) {
         return std::vector<EnvVar>{{"XDG_STATE_HOME", "/dev/null"}};
       }},
      {"XDG_STATE_HOME=/proc/self",
       [](const TempDir &) {
         return std::vector<EnvVar>{{"XDG_STATE_HOME", "/proc/self"}};
       }},
      {"a 5000-byte XDG_STATE_HOME",
       [](const TempDir &dir) {
         return std::vector<EnvVar>{{"XDG_STATE_HOME", dir.path + "/" + std::string(5000, 'a')}};
       }},
      {"HOME=/dev/null",
       [](const TempDir &) {
         return std::vector<EnvVar>{{"XDG_STATE_HOME", std::nullopt}, {"HOME", "/dev/null"}};
       }},
  };
  if (geteuid() == 0) {
    // What "sudo abm list" leaves: state of root's, seen here from the
    // other side, as root meeting another user's.
    cases.push_back({"the state directory another user's 0700", [&](const TempDir &dir) {
                       EXPECT_EQ(chown(dir.Join("state/abm").c_str(), 65534, 65534), 0);
                       chmod(dir.Join("state/abm").c_str(), 0700);
                       return state(dir);
                     }});
    cases.push_back({"the numbers file another user's", [&](const TempDir &dir) {
                       EXPECT_EQ(chown(NumbersFile(dir.Join("state")).c_str(), 65534, 65534), 0);
                       return state(dir);
                     }});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string book = dir.Join("r");
    ASSERT_EQ(RunBook(book, {"add", "Bob Ray", "b@x"}).status, 0);
    ASSERT_EQ(RunBook(book, {"add", "Carl Zed", "c@x"}).status, 0);
    ASSERT_EQ(RunTool({"-C", book, "list"}, state(dir)).status, 0);
    std::vector<EnvVar> user = c.setUp(dir);
    ToolRun list = RunTool({"-C", book, "list"}, user);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_CONTAINS(list.out, "2  person  Carl Zed");
    ASSERT_EQ(RunBook(book, {"add", "Anna Able", "a@x"}).status, 0);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"delete", "-y", "2"}, {"edit", "2", "--comment", "x"}}) {
      args.insert(args.begin(), {"-C", book});
      ToolRun byNumber = RunTool(args, user);
      EXPECT_EQ(byNumber.status, 1) << args[2] << ": " << byNumber.err;
      // Refused either as numbers that cannot be read (list said so) or as
      // a number whose entry moved.
      bool warned = list.err.find("the numbers shown cannot be kept") != std::string::npos;
      EXPECT_CONTAINS(byNumber.err, warned ? "give the entry's name instead" : "or give the name");
    }
    EXPECT_CONTAINS(RunBook(book, {"list"}).out, "2  person  Bob Ray    b@x\n");
    chmod(dir.Join("state/abm").c_str(), 0700);
  }
}

// A link to the book's directory is the same book: its numbers are the
// ones "-C book" listed, so a number that moved since is refused there too.
TEST(Numbers, AreTheBooksWhateverLinkNamesItsDirectory) {
  TempDir dir;
  std::string book = dir.Join("book"), link = dir.Join("booklink");
  std::vector<EnvVar> user = {{"XDG_STATE_HOME", dir.Join("state")}};
  ASSERT_EQ(RunBook(book, {"add", "Bob Ray", "b@x"}).status, 0);
  ASSERT_EQ(RunBook(book, {"group", "new", "Friends"}).status, 0);
  ASSERT_EQ(symlink(book.c_str(), link.c_str()), 0);
  EXPECT_CONTAINS(RunTool({"-C", book, "list", "--all"}, user).out, "2  person  Bob Ray");
  ASSERT_EQ(RunBook(book, {"add", "Anna Able", "a@x"}).status, 0);
  ToolRun stale = RunTool({"-C", link, "delete", "-y", "2"}, user);
  EXPECT_EQ(stale.status, 1);
  EXPECT_CONTAINS(stale.err, "number 2 is \"Friends\" now");
  EXPECT_CONTAINS(RunBook(book, {"list", "--all"}).out, "2  group   Friends");
}
#endif

}  // namespace
}  // namespace abmtest

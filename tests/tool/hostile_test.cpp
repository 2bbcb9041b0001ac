// What the tool reads from outside its book (its own state between runs,
// mail on standard input, import files, the terminal) and what it then
// prints: never a wrong entry changed, a raw escape shown or an endless
// read.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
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
      {"the numbers file past any book's size", replaceNumbers("truncate -s 100M")},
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
    for (std::vector<std::string> args : {std::vector<std::string>{"delete", "-y", "2"},
                                          {"edit", "2", "--comment", "x"},
                                          {"merge", "2", "1"},
                                          {"show", "2"}}) {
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

// With HOME unset or empty the state goes where the user database puts the
// home; for a user whose home is not there (nobody's /nonexistent) the
// numbers cannot be kept.  Run as that user, which needs root.
TEST(Numbers, WithoutAHomeAreRefusedRatherThanDeletingAnotherEntry) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as nobody";
  for (const char *home : {"env -u XDG_STATE_HOME -u HOME", "env -u XDG_STATE_HOME HOME="}) {
    SCOPED_TRACE(home);
    TempDir dir;
    chmod(dir.path.c_str(), 0777);
    std::string out = dir.Join("out"), err = dir.Join("err");
    auto run = [&](const std::string &args) {
      std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(home) +
                         " " + ABM_TOOL + " -C " + dir.Join("r") + " " + args + " </dev/null >" +
                         out + " 2>" + err;
      int raw = std::system(line.c_str());
      return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    ASSERT_EQ(run("add 'Bob Ray' b@x"), 0) << ReadText(err);
    ASSERT_EQ(run("add 'Carl Zed' c@x"), 0);
    EXPECT_EQ(run("list"), 0);
    EXPECT_CONTAINS(ReadText(err), "the numbers shown cannot be kept");
    ASSERT_EQ(run("add 'Anna Able' a@x"), 0);
    EXPECT_EQ(run("delete -y 2"), 1);
    EXPECT_CONTAINS(ReadText(err), "give the entry's name instead");
    EXPECT_EQ(run("list"), 0);
    EXPECT_CONTAINS(ReadText(out), "2  person  Bob Ray");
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

// ESC, BEL, a C1 control (U+009B, a CSI of its own) and bidirectional
// controls (U+202E, U+2066) as outside text meets them.
const std::string kHostile = "\x1b[2J\x07\xc2\x9b\xe2\x80\xae\xe2\x81\xa6";

// Whether `text` holds a byte or character that drives a terminal.
bool DrivesTheTerminal(const std::string &text) {
  for (const char *control : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6"}) {
    if (text.find(control) != std::string::npos) return true;
  }
  for (char c : text) {
    if (c == '\x9b') return true;
  }
  return false;
}

// Every message that quotes outside text shows it escaped: file names of
// import, export and sync, a vCard's CHARSET, a mail's decoded name, its
// address and its encoded words' character set, a character the book
// cannot hold, unknown commands, options and values.
TEST(Messages, ShowOutsideTextWithoutAControlThatDrivesTheTerminal) {
  TempDir dir;
  std::string book = dir.Join("b");
  ASSERT_EQ(RunBook(book, {"add", "Ann Lee", "ann@x"}).status, 0);
  std::string vcard = dir.Join("v" + kHostile + ".vcf");
  WriteText(vcard, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN;CHARSET=X" + kHostile +
                       ":B\xF6"
                       "b\r\nEMAIL:b@x\r\nEND:VCARD\r\n");
  std::string csv = dir.Join("c" + kHostile + ".csv");
  WriteText(csv, "Name,Email\r\nA" + kHostile + ",a@x\r\n");
  std::string plain = dir.Join("f" + kHostile);
  WriteText(plain, "");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool refused = true;  // else taken, fitted, and said so
  };
  std::vector<Case> cases = {
      {{"import", vcard}, "", false},
      {{"import", csv}, "", false},
      {{"import", dir.Join("missing" + kHostile)}, ""},
      // A lone 0x9B, no character of UTF-8: a CSI to a terminal of 8-bit
      // controls.
      {{"import", dir.Join("raw\x9b[2J")}, ""},
      {{"export", "-o", dir.Join("nodir" + kHostile + "/x.vcf")}, ""},
      {{"sync", plain}, ""},
      {{"cmd" + kHostile}, ""},
      {{"list", "--opt" + kHostile}, ""},
      {{"export", "--format", "f" + kHostile}, ""},
      {{"add", "Eve" + kHostile, "e@x"}, ""},
      {{"add", "Eve\xe2\x80\xae", "e@x"}, ""},
      {{"delete", "Eve" + kHostile}, ""},
      {{"add-email"}, "From: =?UTF-8?B?G1sySgfCm+KAruKBpg==?= <e@x>\n\n", false},
      {{"add-email"}, "From: Eve <e" + kHostile + "@x>\n\n"},
      {{"add-email"}, "From: =?X" + kHostile + "?Q?a?= <cs@x>\n\n", false},
      {{"add-email"}, "From: Eve" + kHostile + "\n\n"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.args[0]);
    c.args.insert(c.args.begin(), {"-C", book});
    ToolRun run = RunTool(c.args, {}, c.input);
    EXPECT_EQ(run.status != 0, c.refused) << run.err;
    EXPECT_CONTAINS(run.err, "abm: ");
    EXPECT_FALSE(DrivesTheTerminal(run.out + run.err)) << run.err;
  }
}

// In a Latin-1 locale the bytes 0x80-0x9F are the C1 controls themselves.
TEST(Messages, ShowNoC1ControlInALatin1Locale) {
  TempDir dir;
  std::string locales = dir.Join("locale");
  std::filesystem::create_directory(locales);
  if (std::system(
          ("localedef -i en_US -f ISO-8859-1 " + locales + "/en_US.ISO-8859-1 >/dev/null 2>&1")
              .c_str()) != 0) {
    GTEST_SKIP() << "localedef cannot make a Latin-1 locale";
  }
  ToolRun run = RunTool({"-C", dir.Join("b"), "import", dir.Join("m\x9b[2J\xe9")},
                        {{"LOCPATH", locales}, {"LC_ALL", "en_US.ISO-8859-1"}});
  EXPECT_EQ(run.status, 3);
  EXPECT_CONTAINS(run.err, "m\\x9b[2J\xe9");
}

// add-email reads the header alone: an endless body, or an endless header
// (/dev/zero), ends the read at once.  The guard is there only so that the
// old tool, which read on for ever, fails rather than hangs.
TEST(AddEmail, StopsReadingAtTheEndOfTheHeaderOrItsBound) {
  TempDir dir;
  std::string tool = std::string(ABM_TOOL) + " -C " + dir.Join("b") + " add-email";
  std::string out = dir.Join("out");
  auto status = [&](const std::string &input) {
    int raw =
        std::system(("timeout 60 sh -c '" + input + " | " + tool + "' >" + out + " 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  EXPECT_EQ(status("(printf \"From: z@x\\n\\n\"; yes)"), 0) << ReadText(out);
  EXPECT_EQ(ReadText(out), "abm: made a new book in " + dir.Join("b") + "\nadded \"z\" <z@x>\n");
  EXPECT_EQ(status("cat /dev/zero"), 1);
  EXPECT_CONTAINS(ReadText(out), "the message's header has no end within 1048576 bytes");
}

// What is no address is skipped with a warning, never stored; an encoded
// word is one word, whatever it holds.
TEST(AddEmail, SkipsWhatIsNoAddressAndKeepsEncodedWordsWhole) {
  struct Case {
    std::string message;
    int status;
    const char *added;   // standard output
    const char *warned;  // in the messages
  };
  std::vector<Case> cases = {
      {"From: Ann Lee\n\n", 1, "",
       "abm: warning: skipped \"Ann Lee\" in the From: line: not an address\n"
       "abm: no address in the message's From: line\n"},
      {"From: MAILER-DAEMON\n\n", 1, "", "skipped \"MAILER-DAEMON\" in the From: line"},
      {"From: =?UTF-8?Q?a;b?= <ab@x>\n\n", 0, "added \"a;b\" <ab@x>\n", ""},
      {"From: x@y, =?UTF-8?Q?a <b@c>\n\n", 0, "added \"x\" <x@y>\n",
       "skipped \"=?UTF-8?Q?a\" <b@c> in the From: line: an encoded word without its end"},
      // A control character of a name is a blank of the name fitted.
      {std::string("From: An\0n <n@x>\n\n", 19), 0, "added \"An n\" <n@x>\n",
       "\"An\\x00n\" stored as \"An n\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    ToolRun run = RunTool({"-C", dir.Join("b"), "add-email"}, {}, c.message);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.added);
    EXPECT_CONTAINS(run.err, c.warned);
  }
}

// Floods of outside text end in a few short lines: a From name of 1 MiB,
// 400 000 categories on one card.
TEST(Messages, AreFewAndShortWhateverTheInput) {
  TempDir dir;
  std::string book = dir.Join("b");
  ToolRun name = RunTool({"-C", book, "add-email"}, {},
                         "From: \"" + std::string(1 << 20, 'a') + "\" <big@x>\n\n");
  EXPECT_EQ(name.status, 0);  // fitted, and its report cut short
  EXPECT_LT(name.err.size(), 1000u) << name.err.substr(0, 300);
  WriteText(dir.Join("long.csv"), "Name,Email\r\n" + std::string(1 << 20, 'a') + ",a@x\r\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"import", dir.Join("long.csv")}, {std::string(1 << 16, 'x')}}) {
    args.insert(args.begin(), {"-C", book});
    ToolRun run = RunTool(args);
    EXPECT_NE(run.status, 0);
    EXPECT_LT(run.err.size(), 2200u) << run.err.substr(0, 300);
  }
  // A thousand addresses the book cannot hold (a character Windows-1252
  // lacks) and a thousand words that are no address, on one To: line.
  std::string to = "From: a@x\nTo: ";
  for (int k = 0; k < 1000; ++k) {
    to += "<v\xc5\x82" + std::to_string(k) + "@x>, w" + std::to_string(k) + ", ";
  }
  ToolRun many = RunTool({"-C", book, "add-email", "--all"}, {}, to + "\n\n");
  EXPECT_EQ(many.status, 1);
  EXPECT_LT(std::count(many.err.begin(), many.err.end(), '\n'), 50) << many.err.size();
  EXPECT_CONTAINS(many.err, "abm: 980 more addresses refused");
  EXPECT_CONTAINS(many.err, "abm: warning: 980 more skipped");
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nEMAIL:ann@x\r\n";
  for (int line = 0; line < 4; ++line) {
    card += "CATEGORIES:";
    for (int k = 0; k < 100000; ++k)
      card += (k > 0 ? ",c" : "c") + std::to_string(line * 100000 + k);
    card += "\r\n";
  }
  WriteText(dir.Join("cats.vcf"), card + "END:VCARD\r\n");
  ToolRun import = RunTool({"-C", book, "import", dir.Join("cats.vcf")});
  EXPECT_EQ(import.status, 0) << import.err.substr(0, 300);
  EXPECT_LT(std::count(import.err.begin(), import.err.end(), '\n'), 25) << import.err.size();
  EXPECT_CONTAINS(import.err, "more warnings not shown");
}

// Of two values for one key neither is taken: the record is refused,
// naming the key; --columns takes each column once.
TEST(Import, RefusesAJsonKeyGivenTwiceAndAColumnNamedTwice) {
  TempDir dir;
  std::string book = dir.Join("b");
  WriteText(dir.Join("twice.json"),
            "[{\"name\":\"Ann\",\"name\":\"Eve\",\"address\":\"ann@x\",\"address\":\"eve@evil\"},"
            "{\"name\":\"Bob\",\"address\":\"b@x\"}]");
  ToolRun json = RunBook(book, {"import", dir.Join("twice.json")});
  EXPECT_EQ(json.status, 1);
  EXPECT_CONTAINS(json.err, "the key \"name\" is given twice");
  EXPECT_EQ(json.out, "added 1, refused 1\n");
  WriteText(dir.Join("c.csv"), "a,b,c\r\nAnn,x,ann@x\r\n");
  ToolRun columns = RunBook(book, {"import", "--columns", "name,name,address", dir.Join("c.csv")});
  EXPECT_EQ(columns.status, 2);
  EXPECT_CONTAINS(columns.err, "--columns: the column \"name\" is named twice");
  EXPECT_EQ(RunBook(book, {"import", "--columns", "name,,address", dir.Join("c.csv")}).status, 0);
}
#endif

}  // namespace
}  // namespace abmtest

// list, add, delete and expand over the sample book and over small books.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "support/book_writer.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

// A scratch copy of the sample book.
struct SampleCopy {
  SampleCopy() { EXPECT_TRUE(WriteFile(dir.BookPath(), SampleBytes())); }
  TempDir dir;
};

TEST(SampleBook, IsExactlyWhatItsGeneratorWrites) {
  TempDir dir;
  ASSERT_EQ(std::system((std::string(ABM_MAKE_SAMPLE) + " " + dir.path).c_str()), 0);
  EXPECT_EQ(ReadFile(dir.BookPath()), SampleBytes())
      << "examples/sample/ADDRBOOK.DAT is stale: rerun abm_make_sample examples/sample";
}

TEST(SampleBook, ListsEveryEntryInSortedOrderWithGroupsMarked) {
  ToolRun run = RunBook(SampleDir(), {"list", "--all"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "#  Kind    Name                  Address                 Comment\n"
            "1  person  Cher                  cher@example.com\n"
            "2  person  Maria de la Cruz      maria.cruz@example.es   cousin\n"
            "3  group   Family                <Group>                 nested in Friends\n"
            "4  group   Friends               <Group>\n"
            "5  person  Ann Lee               ann.lee@example.org\n"
            "6  person  Bob Ray               bob@example.net         met at the 2019 conference\n"
            "7  person  Ludwig van Beethoven  ludwig@example.at       Bonn, Vienna\n"
            "8  person  Jan van Dijk          jan.vandijk@example.nl\n");
}

TEST(SampleBook, ListsOnlyThePersonsWithoutAll) {
  ToolRun run = RunBook(SampleDir(), {"list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("group"), std::string::npos);
  // One numbering: each person keeps the number list --all gives it.
  EXPECT_CONTAINS(run.out, "\n8  person  Jan van Dijk");
  EXPECT_CONTAINS(run.out,
                  "\n2  person  Maria de la Cruz      maria.cruz@example.es   cousin\n"
                  "5  person  Ann Lee");
}

TEST(SampleBook, ExpandsFriendsOneLevelWithTheNestedGroupAsAnItem) {
  ToolRun run = RunBook(SampleDir(), {"expand", "Friends"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Kind    Name                  Address              Comment\n"
            "person  Ann Lee               ann.lee@example.org\n"
            "person  Bob Ray               bob@example.net      met at the 2019 conference\n"
            "group   Family                <Group>              nested in Friends\n"
            "person  Ludwig van Beethoven  ludwig@example.at    Bonn, Vienna\n");
}

TEST(SampleBook, ExpandsFriendsFlatWithTheNestedMembersInPlace) {
  ToolRun run = RunBook(SampleDir(), {"expand", "--flat", "friends"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Kind    Name                  Address                 Comment\n"
            "person  Ann Lee               ann.lee@example.org\n"
            "person  Bob Ray               bob@example.net         met at the 2019 conference\n"
            "person  Maria de la Cruz      maria.cruz@example.es   cousin\n"
            "person  Jan van Dijk          jan.vandijk@example.nl\n"
            "person  Ludwig van Beethoven  ludwig@example.at       Bonn, Vienna\n");
}

TEST(SampleBook, ListsAndExpandsAsJson) {
  ToolRun list = RunBook(SampleDir(), {"list", "--all", "--json"});
  EXPECT_EQ(list.status, 0);
  EXPECT_CONTAINS(list.out,
                  "  {\"index\": 8, \"kind\": \"person\", \"name\": \"Jan van "
                  "Dijk\", \"sortWord\": \"van Dijk\", \"address\": "
                  "\"jan.vandijk@example.nl\", \"comment\": \"\"}\n]\n");
  EXPECT_CONTAINS(list.out, "{\"index\": 3, \"kind\": \"group\", \"name\": \"Family\"");
  ToolRun expand = RunBook(SampleDir(), {"expand", "Family", "--json"});
  EXPECT_EQ(expand.out,
            "[\n"
            "  {\"kind\": \"person\", \"name\": \"Maria de la Cruz\", \"sortWord\": \"de la "
            "Cruz\", \"address\": \"maria.cruz@example.es\", \"comment\": \"cousin\"},\n"
            "  {\"kind\": \"person\", \"name\": \"Jan van Dijk\", \"sortWord\": \"van Dijk\", "
            "\"address\": \"jan.vandijk@example.nl\", \"comment\": \"\"}\n"
            "]\n");
}

TEST(Expand, FailsForAnUnknownGroupAndForAPersonsName) {
  for (const char *name : {"Nobody", "Cher", "Fam"}) {
    ToolRun run = RunBook(SampleDir(), {"expand", name});
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_CONTAINS(run.err, "no group named") << name;
  }
}

TEST(Expand, ShowsAGroupWithoutMembersAsEmptyAndSucceeds) {
  TempDir dir;
  WriteFile(dir.BookPath(), BuildBook({Group(1, "Empty", {}), Group(2, "Ghosts", {9})}));
  for (const char *name : {"Empty", "ghosts"}) {
    ToolRun run = RunBook(dir.path, {"expand", name});
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.out, "(no members)\n");
  }
  EXPECT_EQ(RunBook(dir.path, {"expand", "Empty", "--json"}).out, "[]\n");
}

TEST(Expand, FlatteningAGroupThatContainsItselfEnds) {
  TempDir dir;
  WriteFile(dir.BookPath(),
            BuildBook({Group(1, "A", {2, 3}), Group(2, "B", {1, 3}), Person(3, "Cy Ng", "cy")}));
  ToolRun run = RunBook(dir.path, {"expand", "A", "--flat"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_CONTAINS(run.out, "Cy Ng");
}

TEST(Expand, AFlatListPastTheLibrarysCapFailsWithAReason) {
  // 255 x 255 x 2 persons: more than a flattened list may hold.
  TempDir dir;
  WriteFile(dir.BookPath(),
            BuildBook({Group(1, "Top", std::vector<uint16_t>(255, 2)),
                       Group(2, "Mid", std::vector<uint16_t>(255, 3)), Group(3, "Low", {4, 5}),
                       Person(4, "Al Bo", "al"), Person(5, "Cy Ng", "cy")}));
  ToolRun flat = RunBook(dir.path, {"expand", "Top", "--flat"});
  EXPECT_EQ(flat.status, 1);
  EXPECT_CONTAINS(flat.err, "too large to flatten");
  EXPECT_EQ(RunBook(dir.path, {"expand", "Top"}).status, 0);
  ToolRun query = RunBook(dir.path, {"query", "Top"});
  EXPECT_CONTAINS(query.err, "too large to flatten");
}

TEST(List, ShowsABookWithoutFileAsEmpty) {
  TempDir dir;
  ToolRun run = RunBook(dir.path, {"list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "the book is empty\n");
  EXPECT_EQ(RunBook(dir.path, {"list", "--json"}).out, "[]\n");
  EXPECT_FALSE(FileExists(dir.BookPath()));
}

TEST(List, ShowsControlCharactersEscapedSoRowsStayWhole) {
  TempDir dir;
  WriteFile(dir.BookPath(), BuildBook({Person(1, "Al Bo", "a\tb", "two\nlines")}));
  EXPECT_CONTAINS(RunBook(dir.path, {"list"}).out, "a\\x09b   two\\nlines\n");
}

// Every command that reads the book fails with status 3 and a reason when
// the book cannot be read, and leaves the file alone.
TEST(UnreadableBook, FailsEveryCommandWithAReasonAndTouchesNothing) {
  struct Case {
    const char *what;
    Bytes bytes;
    const char *reason;
  };
  Bytes truncated = SampleBytes();
  truncated.resize(100);
  std::vector<Case> cases = {
      {"wrong mark", BuildBook({Person(1, "Al Bo", "a")}, std::nullopt, 0x03), "format mark 0x03"},
      {"truncated", truncated, "ends at offset 100 inside entry 3"},
      {"empty", Bytes{}, "is empty"},
  };
  std::vector<std::vector<std::string>> commands = {{"list"},
                                                    {"add", "New Person", "np"},
                                                    {"delete", "1"},
                                                    {"expand", "Friends"},
                                                    {"export", "--format", "csv"}};
  for (const Case &c : cases) {
    TempDir dir;
    WriteFile(dir.BookPath(), c.bytes);
    for (const auto &command : commands) {
      ToolRun run = RunBook(dir.path, command);
      EXPECT_EQ(run.status, 3) << c.what << " " << command[0];
      EXPECT_CONTAINS(run.err, c.reason) << c.what << " " << command[0];
      EXPECT_EQ(ReadFile(dir.BookPath()), c.bytes) << c.what << " " << command[0];
    }
  }
}

TEST(UnreadableBook, ADirectoryInPlaceOfTheFileIsNeverAnEmptyBook) {
  TempDir dir;
  std::filesystem::create_directory(dir.BookPath());
  ToolRun run = RunBook(dir.path, {"add", "Al Bo", "a"});
  EXPECT_EQ(run.status, 3);
  EXPECT_CONTAINS(run.err, "cannot read");
}

TEST(Add, PutsThePersonInSortedPlaceAndWritesASoundFile) {
  SampleCopy book;
  ToolRun run = RunBook(book.dir.path, {"add", "Eva van%Aalst", "eva@example.org", "new"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "added \"Eva van Aalst\"\n");
  ToolRun list = RunBook(book.dir.path, {"list"});
  EXPECT_CONTAINS(list.out,
                  "7  person  Eva van Aalst         eva@example.org         new\n"
                  "8  person  Ludwig van Beethoven");
  EXPECT_EQ(RunBook(book.dir.path, {"check"}).status, 0);
  // The groups still name the same people after the renumbering.
  EXPECT_CONTAINS(RunBook(book.dir.path, {"expand", "Family"}).out, "Jan van Dijk");
}

TEST(Add, CreatesTheBookFileWithTheFirstPerson) {
  TempDir dir;
  EXPECT_EQ(RunBook(dir.path, {"add", "Ann Lee", "al"}).status, 0);
  // The person alone, as the library writes it.
  EXPECT_EQ(ReadFile(dir.BookPath()), BuildBook({Person(1, "Ann Lee", "al")}));
}

TEST(Add, StoresNamesAndTextsOfExactlyTheLimits) {
  TempDir dir;
  std::string name(24, 'n'), text(255, 't');
  ToolRun run = RunBook(dir.path, {"add", name, text, text});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dir.BookPath()), BuildBook({Person(1, name, text, text)}));
}

TEST(Add, RefusesInvalidInputWithAReasonAndLeavesTheBookAlone) {
  struct Case {
    std::vector<std::string> args;
    const char *reason;
  };
  std::vector<Case> cases = {
      {{"", "a"}, "the name is empty"},
      {{std::string(25, 'n'), "a"}, "over 24 characters"},
      {{"Al Bo", ""}, "the address is empty"},
      {{"Al Bo", std::string(256, 'a')}, "the address is over 255"},
      {{"Al Bo", "a", std::string(256, 'c')}, "the comment is over 255"},
  };
  for (const Case &c : cases) {
    SampleCopy book;
    std::vector<std::string> args{"add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = RunBook(book.dir.path, args);
    EXPECT_EQ(run.status, 1) << c.reason;
    EXPECT_CONTAINS(run.err, c.reason);
    EXPECT_EQ(ReadFile(book.dir.BookPath()), SampleBytes()) << c.reason;
  }
}

// --fit stores what plain add refuses, fitted by the one rule, and says how;
// an address is never fitted.
TEST(Add, FitsANameOrCommentThatDoesNotFitWithFit) {
  struct Case {
    std::vector<std::string> args;
    std::string listed;  // the list row's name and comment, UTF-8
    std::string said;
  };
  std::vector<Case> cases = {
      {{"\u0141ukasz Nowak", "ln@example.pl"},
       "Lukasz Nowak  ln@example.pl",
       "abm: warning: \"\u0141ukasz Nowak\" stored as \"Lukasz Nowak\"\n"},
      {{"Bartholomew Featherstonehaugh", "bf@example.org", std::string(300, 'c')},
       "B. Featherstonehaugh  bf@example.org  " + std::string(255, 'c'),
       "abm: warning: \"Bartholomew Featherstonehaugh\" stored as \"B. Featherstonehaugh\"\n"
       "abm: warning: the comment is stored as \"" +
           std::string(255, 'c') + "\"\n"},
      {{"Ann Lee", "al@example.org"}, "Ann Lee  al@example.org", ""},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::vector<std::string> args{"add", "--fit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = RunBook(dir.path, args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.said);
    EXPECT_CONTAINS(RunBook(dir.path, {"list"}).out, "1  person  " + c.listed);
  }
  TempDir dir;
  ToolRun address = RunBook(dir.path, {"add", "--fit", "Al Bo", std::string(256, 'a')});
  EXPECT_EQ(address.status, 1);
  EXPECT_CONTAINS(address.err, "the address is over 255 characters\n");
}

TEST(Add, RefusesAFullBook) {
  TempDir dir;
  std::vector<FixtureEntry> entries;
  for (uint16_t id = 1; id <= 4095; ++id) entries.push_back(Person(id, "P", "a"));
  Bytes full = BuildBook(entries);
  WriteFile(dir.BookPath(), full);
  ToolRun run = RunBook(dir.path, {"add", "One More", "om"});
  EXPECT_EQ(run.status, 1);
  EXPECT_CONTAINS(run.err, "the book is full (4095 entries)");
  EXPECT_EQ(ReadFile(dir.BookPath()), full);
}

TEST(Add, ReportsABookThatCannotBeWritten) {
  TempDir dir;
  WriteText(dir.Join("file"), "a file where a directory would be made\n");
  ToolRun run = RunBook(dir.Join("file/book"), {"add", "Al Bo", "a"});
  EXPECT_EQ(run.status, 3);
  EXPECT_CONTAINS(run.err, "cannot be written");
}

TEST(Add, TakesArgumentsThatLookLikeOptionsAfterDoubleDash) {
  TempDir dir;
  EXPECT_EQ(RunBook(dir.path, {"add", "--", "-x", "--all"}).status, 0);
  EXPECT_CONTAINS(RunBook(dir.path, {"list"}).out, "1  person  -x    --all\n");
}

TEST(Delete, RemovesTheNumberedOrNamedEntry) {
  struct Case {
    std::vector<std::string> args;
    const char *gone;
  };
  std::vector<Case> cases = {
      {{"delete", "1"}, "Cher"},
      {{"delete", "5"}, "Ann Lee"},  // as list numbers it, and list --all alike
      {{"delete", "3"}, "Family"},
      {{"delete", "3", "--all"}, "Family"},
      {{"delete", "--all", "8"}, "Jan van Dijk"},
      {{"delete", "jan VAN dijk"}, "Jan van Dijk"},
      {{"delete", "beethoven"}, "Ludwig van Beethoven"},  // the one entry the search finds
      {{"delete", "met at"}, "Bob Ray"},
      {{"delete", "-y", "FAMILY"}, "Family"},
  };
  for (const Case &c : cases) {
    SampleCopy book;
    ToolRun run = RunBook(book.dir.path, c.args);
    EXPECT_EQ(run.status, 0) << c.gone << run.err;
    EXPECT_CONTAINS(run.out, std::string("\"") + c.gone + "\"");
    ToolRun list = RunBook(book.dir.path, {"list", "--all"});
    EXPECT_EQ(list.out.find(c.gone), std::string::npos) << c.gone;
    EXPECT_EQ(RunBook(book.dir.path, {"check"}).status, 0) << c.gone;
  }
}

// The measured fault: list shows Carl as 2, another program adds Anna, and
// "delete 2" would delete Bob.  The number is refused, naming who it is
// now; the name, or a new listing, deletes the right entry.
TEST(Delete, ANumberIsRefusedWhenAnotherProgramMovedItsEntrySinceTheListing) {
  TempDir dir;
  std::string book = dir.Join("r");
  std::vector<EnvVar> user = {{"XDG_STATE_HOME", dir.Join("state")}};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", book});
    return RunTool(args, user);
  };
  ASSERT_EQ(run({"add", "Bob Ray", "b@x"}).status, 0);
  ASSERT_EQ(run({"add", "Carl Zed", "c@x"}).status, 0);
  EXPECT_CONTAINS(run({"list"}).out, "2  person  Carl Zed");
  // Another program adds a person and a group.
  ASSERT_EQ(RunBook(book, {"add", "Anna Able", "a@x"}).status, 0);
  ASSERT_EQ(RunBook(book, {"group", "new", "Team"}).status, 0);
  for (std::vector<std::string> args : {std::vector<std::string>{"delete", "2"},
                                        {"edit", "2", "--comment", "x"},
                                        {"group", "add", "Team", "2"}}) {
    ToolRun stale = run(args);
    EXPECT_EQ(stale.status, 1) << args[0];
    EXPECT_CONTAINS(stale.err,
                    "number 2 is \"Bob Ray\" now, not the entry the last 'abm list' "
                    "showed with that number");
  }
  EXPECT_CONTAINS(RunBook(book, {"list"}).out,
                  "2  person  Bob Ray    b@x\n"
                  "4  person  Carl Zed   c@x\n");
  // A search shows some numbers anew; the others stay as listed before.
  EXPECT_CONTAINS(run({"list", "zed"}).out, "4  person  Carl Zed");
  EXPECT_EQ(run({"delete", "2"}).status, 1);
  ToolRun shown = run({"delete", "4"});
  EXPECT_EQ(shown.out, "deleted 4 \"Carl Zed\"\n") << shown.err;
  // A new listing gives numbers to type again.
  EXPECT_CONTAINS(run({"list"}).out, "2  person  Bob Ray");
  EXPECT_EQ(run({"delete", "2"}).out, "deleted 2 \"Bob Ray\"\n");
}

#ifndef _WIN32
// On a terminal delete shows the entry and asks; -y does not ask.
TEST(Delete, AsksOnATerminalFirst) {
  struct Case {
    std::vector<std::string> args;
    const char *answer;
    const char *shown;
    bool deleted;
  };
  std::vector<Case> cases = {
      {{"delete", "5"},
       "n",
       "delete 5 \"Ann Lee\" <ann.lee@example.org>? [y/N] n\nnothing deleted\n",
       false},
      {{"delete", "bob"},
       "y",
       "delete 6 \"Bob Ray\" <bob@example.net> (met at the 2019 conference)? [y/N] y\n"
       "deleted 6 \"Bob Ray\"\n",
       true},
      {{"delete", "3"},
       "",
       "delete 3 group \"Family\" (nested in Friends)? [y/N] \nnothing deleted\n",
       false},
      {{"delete", "-y", "1"}, "", "deleted 1 \"Cher\"\n", true},
  };
  for (const Case &c : cases) {
    SampleCopy book;
    std::string command = std::string(ABM_DEBIAN_PYTHON) + " " + ABM_ON_TERMINAL + " '" + c.answer +
                          "' " + ABM_TOOL + " -C '" + book.dir.path + "'";
    for (const std::string &arg : c.args) command += " '" + arg + "'";
    ShellRun run = RunShell(command + " 2>&1");
    // A declined question exits 1, as a refusal.
    EXPECT_EQ(WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, c.deleted ? 0 : 1) << c.args[1];
    EXPECT_EQ(run.out, c.shown) << c.args[1];
    EXPECT_EQ(ReadFile(book.dir.BookPath()) != SampleBytes(), c.deleted) << c.args[1];
  }
}
#endif

// The null device is no terminal: nothing is asked, as from a file (on
// Windows NUL is a character device, which _isatty takes for a console).
TEST(Delete, FromTheNullDeviceDeletesWithoutAsking) {
  SampleCopy book;
  ToolRun run = RunBookFromNullDevice(book.dir.path, {"delete", "5"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "deleted 5 \"Ann Lee\"\n");
  EXPECT_EQ(run.err, "");
  EXPECT_NE(ReadFile(book.dir.BookPath()), SampleBytes());
}

#ifdef _WIN32
// A command line typed in cmd.exe is split as the C runtime splits it for
// every other program: "" inside quotes is one quote, backslashes count
// only before a quote.
TEST(CommandLine, IsSplitAsTheCRuntimeSplitsIt) {
  struct Case {
    const char *typed;  // the name argument as typed
    const char *name;   // as the book stores it
  };
  const Case cases[] = {
      {"\"say \"\"hi\"\" now\"", "say \"hi\" now"},
      {"\"Ann \\\"Bee\\\" Lee\"", "Ann \"Bee\" Lee"},
      {"Ann\\\\\\\"Lee", "Ann\\\"Lee"},
      {"\"a b\"c", "a bc"},
      {"\"\"\"\"", "\""},
      {"C:\\dir\\", "C:\\dir\\"},
  };
  for (const Case &c : cases) {
    SampleCopy book;
    ToolRun run = RunToolLine("-C \"" + book.dir.path + "\" add " + c.typed + " someone");
    EXPECT_EQ(run.status, 0) << c.typed << "\n" << run.err;
    Bytes stored = ReadFile(book.dir.BookPath());
    EXPECT_CONTAINS(std::string(stored.begin(), stored.end()), c.name) << c.typed;
  }
}

// A Windows user gets no advice to install a Debian package.
TEST(Ui, OnWindowsSaysWhatToUseInstead) {
  ToolRun run = RunBook(SampleDir(), {"ui"});
  EXPECT_EQ(run.status, 1);
  EXPECT_CONTAINS(run.err, "'abm ui' is not part of abm for Windows");
  EXPECT_EQ(run.err.find("libncurses"), std::string::npos) << run.err;
}
#endif

TEST(Delete, ADeletedMemberLeavesItsGroup) {
  SampleCopy book;
  ASSERT_EQ(RunBook(book.dir.path, {"delete", "8"}).status, 0);  // Jan van Dijk
  EXPECT_EQ(RunBook(book.dir.path, {"expand", "Family", "--json"}).out.find("Dijk"),
            std::string::npos);
  EXPECT_EQ(RunBook(book.dir.path, {"check"}).status, 0);
}

TEST(Delete, RefusesABadIndexAndLeavesTheBookAlone) {
  struct Case {
    std::vector<std::string> args;
    const char *reason;
  };
  std::vector<Case> cases = {
      {{"delete", "0"}, "bad index"},
      {{"delete", "9"}, "the book has 8 entries"},
      {{"delete", "9", "--all"}, "the book has 8 entries"},
      {{"delete", "two"}, "no entry named \"two\", and none holds it"},
      {{"delete", "--", "-1"}, "no entry named \"-1\""},
      {{"delete", "99999999999"}, "bad index"},
      // Ambiguous: the candidates' numbers, and nothing deleted.
      {{"delete", "van"}, "\"van\" matches 2 entries (numbers 7 and 8 of 'abm list')"},
      {{"delete", "example"}, "matches 6 entries"},
  };
  for (const Case &c : cases) {
    SampleCopy book;
    ToolRun run = RunBook(book.dir.path, c.args);
    EXPECT_EQ(run.status, 1) << c.reason;
    EXPECT_CONTAINS(run.err, c.reason);
    EXPECT_EQ(ReadFile(book.dir.BookPath()), SampleBytes());
  }
}

TEST(CommandLine, RejectsWhatItDoesNotKnowWithStatus2) {
  std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"list", "--flat"},
      {"add", "only-a-name"},
      {"delete"},
      {"-C"},
      {"export", "--format", "xml"},
      {"import", "--format", "xml", "book.txt"},
      {"--bogus", "list"},
      {"list", "--all=yes"},
      {"list", "two", "terms"},
      {"check", "twice"},
  };
  for (const auto &args : cases) {
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "(nothing)" : args[0]);
    EXPECT_FALSE(run.err.empty());
  }
}

TEST(CommandLine, PrintsHelpAndVersion) {
  ToolRun help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_CONTAINS(help.out, "usage: abm [-C DIR | -b NAME] COMMAND");
  EXPECT_CONTAINS(help.out, "exit status");
  ToolRun version = RunTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("abm ") + ABM_VERSION + "\n");
}

// Every command that the overview lists has help of its own, the same
// through "help COMMAND" and "COMMAND --help", naming each of its options.
// The command of a row of the overview: its words before the first option
// or argument ("group add" of "  group add [--all] GROUP MEMBER...").
std::string CommandOfRow(const std::string &row) {
  std::string command;
  for (size_t at = 2; at < row.size() && row[at] >= 'a' && row[at] <= 'z';) {
    size_t end = std::min(row.find(' ', at), row.size());
    if (!command.empty()) command += ' ';
    command += row.substr(at, end - at);
    at = end + 1;
  }
  return command;
}

std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> words;
  for (size_t at = 0; at <= text.size();) {
    size_t end = std::min(text.find(' ', at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

TEST(CommandLine, GivesHelpForEveryCommandBothWays) {
  ToolRun overview = RunTool({"help"});
  EXPECT_EQ(overview.status, 0);
  EXPECT_EQ(overview.out, RunTool({"--help"}).out);
  std::vector<std::string> commands;
  size_t at = overview.out.find("commands:\n");
  ASSERT_NE(at, std::string::npos);
  for (size_t line = at + 10; overview.out.compare(line, 1, "\n") != 0;) {
    size_t end = overview.out.find('\n', line);
    if (overview.out.compare(line, 3, "   ") != 0) {
      commands.push_back(CommandOfRow(overview.out.substr(line, end - line)));
    }
    line = end + 1;
  }
  EXPECT_EQ(commands,
            (std::vector<std::string>{"list",       "add",        "add-email",    "delete", "edit",
                                      "group new",  "group add",  "group remove", "expand", "query",
                                      "show",       "duplicates", "merge",        "dump",   "check",
                                      "export",     "import",     "sync",         "books",  "ui",
                                      "completion", "help"}));
  for (const std::string &command : commands) {
    std::vector<std::string> words = Words(command);
    std::vector<std::string> help = {"help"}, dashed = words, dashedAfterC = {"-C", "/nonexistent"};
    help.insert(help.end(), words.begin(), words.end());
    dashed.push_back("--help");
    dashedAfterC.insert(dashedAfterC.end(), words.begin(), words.end());
    dashedAfterC.push_back("-h");
    ToolRun shown = RunTool(help);
    EXPECT_EQ(shown.status, 0) << command;
    EXPECT_EQ(shown.out.rfind("usage: abm [-C DIR | -b NAME] " + command, 0), 0u) << shown.out;
    EXPECT_EQ(RunTool(dashed).out, shown.out) << command;
    EXPECT_EQ(RunTool(dashedAfterC).out, shown.out) << command;
  }
  // A family's help is the help of each of its commands.
  ToolRun family = RunTool({"help", "group"});
  EXPECT_EQ(family.status, 0);
  EXPECT_EQ(family.out, RunTool({"group", "--help"}).out);
  EXPECT_EQ(family.out, RunTool({"help", "group", "new"}).out + "\n" +
                            RunTool({"help", "group", "add"}).out + "\n" +
                            RunTool({"help", "group", "remove"}).out);
  ToolRun bare = RunTool({"group"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_CONTAINS(bare.err, "'group' needs one of new|add|remove");
  EXPECT_CONTAINS(RunTool({"help", "export"}).out,
                  "  --format vcard|csv|json|mutt  the format of the output\n"
                  "  -o, --output FILE             write to FILE instead of standard output\n");
  ToolRun unknown = RunTool({"help", "frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_CONTAINS(unknown.err, "unknown command \"frobnicate\"");
}

// The man page describes every command and every option that the help
// lists.
TEST(CommandLine, TheManPageDocumentsEveryCommandAndOption) {
  std::string man = ReadText(ABM_MAN_PAGE);
  size_t commands = man.find(".SH COMMANDS\n"), options = man.find(".SH OPTIONS\n");
  ASSERT_NE(commands, std::string::npos);
  std::string described = man.substr(commands, options - commands);
  std::string overview = RunTool({"help"}).out;
  for (size_t at = overview.find("commands:\n") + 10; overview.compare(at, 1, "\n") != 0;) {
    size_t end = overview.find('\n', at);
    std::string row = overview.substr(at, end - at);
    at = end + 1;
    if (row.compare(0, 3, "   ") == 0) continue;
    std::string command = CommandOfRow(row);
    // Two words stand quoted, "group add".
    std::string written = command.find(' ') != std::string::npos ? '"' + command + '"' : command;
    // A hyphen in a name stands as roff's "\-", which shows as one.
    std::string escaped;
    for (char c : written) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    bool found = false;
    for (const char *macro : {"\n.B ", "\n.BR ", "\n.BI "}) {
      for (const char *after : {"\n", " "}) {
        found = found || described.find(macro + written + after) != std::string::npos ||
                described.find(macro + escaped + after) != std::string::npos;
      }
    }
    EXPECT_TRUE(found) << "no entry for " << command << " under COMMANDS";
    std::vector<std::string> help = {"help"};
    for (const std::string &word : Words(command)) help.push_back(word);
    std::string text = RunTool(help).out;
    text = text.substr(std::min(text.size(), text.find("\noptions:\n")));
    for (size_t dash = text.find("--"); dash != std::string::npos;
         dash = text.find("--", dash + 2)) {
      // An option row begins "  --name" or "  -o, --name".
      bool row =
          dash >= 2 && text[dash - 1] == ' ' && (text[dash - 2] == ' ' || text[dash - 2] == ',');
      if (!row) continue;
      std::string option = text.substr(dash + 2, text.find_first_of(" \n", dash) - dash - 2);
      EXPECT_CONTAINS(man, "\\-\\-" + option) << command;
    }
  }
}

TEST(CommandLine, DoubleDashEndsTheOptionsForEveryArgument) {
  TempDir dir;
  ASSERT_EQ(RunBook(dir.path, {"add", "--", "--help", "-o", "--all"}).status, 0);
  EXPECT_CONTAINS(RunBook(dir.path, {"list", "--", "--help"}).out, "1  person  --help  -o");
  EXPECT_EQ(RunBook(dir.path, {"query", "--", "-o"}).out,
            "abm: 1 match for \"-o\"\n-o\t--help\t--all\n");
}

TEST(CommandLine, TakesTheDirectoryBeforeOrAfterTheCommand) {
  EXPECT_EQ(RunTool({"list", "-C", SampleDir()}).out, RunTool({"-C", SampleDir(), "list"}).out);
  EXPECT_EQ(RunTool({"--directory=" + SampleDir(), "list"}).out,
            RunTool({"-C", SampleDir(), "list"}).out);
}

// Where the book is without -C, in a scratch home.
TEST(DefaultBook, FollowsAbmDirThenXdgDataHomeThenTheHomeDirectory) {
  struct Case {
    const char *what;
    std::vector<EnvVar> env;      // beside HOME
    const char *book;             // the directory, below the scratch root
    std::vector<std::string> at;  // -C, when given
  };
  std::vector<Case> cases = {
      {"ABM_DIR", {{"ABM_DIR", "@/chosen/book"}}, "chosen/book", {}},
      {"-C over ABM_DIR", {{"ABM_DIR", "@/chosen"}}, "given", {"-C", "@/given"}},
#ifndef _WIN32
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "@/data"}}, "data/abm", {}},
      {"a relative XDG_DATA_HOME is ignored",
       {{"XDG_DATA_HOME", "data"}},
       "home/.local/share/abm",
       {}},
      {"HOME alone", {}, "home/.local/share/abm", {}},
      {"an empty ABM_DIR is none", {{"ABM_DIR", ""}}, "home/.local/share/abm", {}},
#endif
  };
  for (const Case &c : cases) {
    TempDir root;
    auto place = [&](std::string text) {
      if (!text.empty() && text[0] == '@') text = root.path + text.substr(1);
      return text;
    };
    std::vector<EnvVar> env = {{"HOME", root.Join("home")}};
    for (const EnvVar &var : c.env) env.push_back({var.name, place(*var.value)});
    std::vector<std::string> at;
    for (const std::string &arg : c.at) at.push_back(place(arg));
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), at.begin(), at.end());
      return RunTool(args, env);
    };
    // A directory the user names must be there; the default one is an
    // empty book until the first change makes it.
    bool named =
        !c.at.empty() || (!c.env.empty() && c.env[0].name == "ABM_DIR" && !c.env[0].value->empty());
    ToolRun list = run({"list"});
    EXPECT_EQ(list.status, named ? 3 : 0) << c.what;
    EXPECT_CONTAINS(named ? list.err : list.out, named ? "no such directory" : "the book is empty")
        << c.what;
    if (!named) {
      for (std::vector<std::string> args : {std::vector<std::string>{"query", "ann"},
                                            {"show", "ann"},
                                            {"edit", "1", "--name", "X"},
                                            {"group", "add", "g", "ann"},
                                            {"export"}}) {
        ToolRun read = run(args);
        EXPECT_EQ(read.status, args[0] == "export" ? 0 : 1) << c.what << " " << args[0];
        EXPECT_EQ(read.err.find("no such directory"), std::string::npos) << read.err;
        EXPECT_EQ(read.err.find("cannot"), std::string::npos) << read.err;
      }
      EXPECT_EQ(run({"query", "ann"}).out, "abm: nothing matches \"ann\"\n");
      EXPECT_FALSE(FileExists(root.Join(c.book))) << c.what;
    }
    ToolRun add = run({"add", "Ann Lee", "al"});
    EXPECT_EQ(add.status, 0) << c.what << add.err;
    EXPECT_TRUE(FileExists(root.Join(c.book) + "/ADDRBOOK.DAT")) << c.what;
    EXPECT_CONTAINS(run({"list"}).out, "Ann Lee") << c.what;
  }
}

// Messages show what the user typed, and names of files and directories,
// with control characters escaped: each message stays one line.
TEST(Messages, ShowTheTextAsTypedWithControlCharactersEscaped) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"-C", dir.Join("a\nb"), "list"},
       "abm: no book in " + dir.Join("a\\nb") + ": no such directory\n"},
      {{"-C", dir.path, "add", "Ann\x1b[31m", "a@x"},
       "abm: cannot add \"Ann\\x1b[31m\": the name holds a control character (0x1B)\n"},
      {{"-C", dir.path, "add", "Jan van%Dijkstra-Oosterbeek", "j@x"},
       "abm: cannot add \"Jan van%Dijkstra-Oosterbeek\": the name is over 24 characters; --fit "
       "stores it fitted to the book\n"},
      {{"-C", dir.path, "group", "new", "Team\x7f"},
       "abm: cannot make group \"Team\\x7f\": the name holds a control character (0x7F)\n"},
  };
  for (const Case &c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, c.args[2] == "list" ? 3 : 1) << c.err;
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(DefaultBook, AChangeMakesTheDirectoryAndItsParentsForTheUserAlone) {
  TempDir root;
  std::string book = root.Join("a/b/c");
  ToolRun made = RunBook(book, {"add", "Ann Lee", "al@example.org"});
  ASSERT_EQ(made.status, 0);
  EXPECT_TRUE(FileExists(book + "/ADDRBOOK.DAT"));
  // A mistyped directory is seen at once; one that is there is no news.
  EXPECT_EQ(made.err, "abm: made a new book in " + book + "\n");
  EXPECT_EQ(RunBook(book, {"add", "Bob Ray", "br@example.org"}).err, "");
#ifndef _WIN32
  for (const std::string &dir : {root.Join("a"), root.Join("a/b"), book}) {
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << dir;
  }
#endif
}

TEST(DefaultBook, ReadingAMissingDirectoryFailsAndAnEmptyOneIsAnEmptyBook) {
  TempDir root;
  std::string missing = root.Join("missing");
  std::vector<std::vector<std::string>> reading = {
      {"list"}, {"delete", "1"}, {"expand", "Friends"}, {"dump"}, {"check"}, {"export"}, {"ui"}};
  for (const auto &command : reading) {
    ToolRun run = RunBook(missing, command);
    EXPECT_EQ(run.status, 3) << command[0];
    EXPECT_CONTAINS(run.err, "no book in " + missing + ": no such directory") << command[0];
  }
  EXPECT_FALSE(FileExists(missing));
  ToolRun empty = RunBook(root.path, {"list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "the book is empty\n");
}

// The ui refuses a damaged book as list does, before any screen: it is no
// empty book.
TEST(DefaultBook, TheUiRefusesADamagedBookAsListDoes) {
  TempDir dir;
  WriteText(dir.BookPath(), "not a book");
  ToolRun list = RunBook(dir.path, {"list"});
  ToolRun ui = RunBook(dir.path, {"ui"});
  if (ui.err.find("built without the screen") != std::string::npos) {
    GTEST_SKIP() << "this abm has no screen";
  }
  EXPECT_EQ(list.status, 3);
  EXPECT_EQ(ui.status, list.status);
  EXPECT_EQ(ui.err, list.err);
}

}  // namespace
}  // namespace abmtest

// query, list TERM, show, and the alias export for mail clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/book_writer.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

// A small book with accented text (Windows-1252 on disk) and nested groups.
Bytes AccentedBook() {
  return BuildBook({Person(1, "Ann Lee", "ann@example.org"),
                    Person(2, "Jos\xE9 M\xFCller", "jm@example.de", "Z\xFCrich office"),
                    Group(3, "Team", {1, 4}), Group(4, "\xC9quipe", {2, 1}),
                    Person(5, "Bo Zed", "bz@example.net")});
}

TEST(Query, PrintsAFirstLineThenAddressNameAndCommentBetweenTabs) {
  ToolRun run = RunBook(SampleDir(), {"query", "van"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "abm: 2 matches for \"van\"\n"
            "ludwig@example.at\tLudwig van Beethoven\tBonn, Vienna\n"
            "jan.vandijk@example.nl\tJan van Dijk\t\n");
}

TEST(Query, MatchesNameAddressAndCommentWithTheLibrarysFolding) {
  TempDir dir;
  WriteFile(dir.BookPath(), AccentedBook());
  std::string jose = Typed("jm@example.de\tJos\u00e9 M\u00fcller\tZ\u00fcrich office\n",
                           "jm@example.de\tJos\xE9 M\xFCller\tZ\xFCrich office\n");
  struct Case {
    std::string term;
    std::string lines;  // after the first line
  };
  std::vector<Case> cases = {
      {Typed("M\u00dcLL", "M\xDCLL"), jose},     {Typed("jos\u00c9", "jos\xC9"), jose},
      {Typed("Z\u00dcRICH", "Z\xDCRICH"), jose}, {"EXAMPLE.DE", jose},
      {"ann@", "ann@example.org\tAnn Lee\t\n"},
  };
  for (const Case &c : cases) {
    ToolRun run = RunBook(dir.path, {"query", c.term});
    EXPECT_EQ(run.status, 0) << c.term << run.err;
    EXPECT_EQ(run.out.substr(run.out.find('\n') + 1), c.lines) << c.term;
  }
}

TEST(Query, OffersAMatchingGroupAsItsPersonsToAnyDepthEachOnce) {
  TempDir dir;
  WriteFile(dir.BookPath(), AccentedBook());
  ToolRun run = RunBook(dir.path, {"query", "TEAM"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "abm: 2 matches for \"TEAM\"\n"
            "ann@example.org\tAnn Lee\t\n" +
                Typed("jm@example.de\tJos\u00e9 M\u00fcller\tZ\u00fcrich office\n",
                      "jm@example.de\tJos\xE9 M\xFCller\tZ\xFCrich office\n"));
}

// A query that finds several groups of one nest flattens the nest once: a
// group reached from one already flattened adds no person.  What it prints
// is still every person of every group found, each once, as flattening
// each group would give them.
TEST(Query, GroupsOfOneNestGiveEveryPersonOfEachGroupFound) {
  struct Case {
    const char *title;
    Bytes book;
    std::vector<std::string> addresses;  // what the query prints, in order
  };
  const Case cases[] = {
      {"a ring of groups naming each other",
       BuildBook({Group(1, "Ring A", {2, 4}), Group(2, "Ring B", {3, 5}),
                  Group(3, "Ring C", {1, 6}), Person(4, "Ann", "ann@x"), Person(5, "Bob", "bob@x"),
                  Person(6, "Cy", "cy@x")}),
       {"ann@x", "bob@x", "cy@x"}},
      {"a nested group found before its parent, and a group outside the nest",
       BuildBook({Group(1, "Ring A", {4}), Group(2, "Ring B", {1, 5}), Group(3, "Ring C", {6}),
                  Person(4, "Ann", "ann@x"), Person(5, "Bob", "bob@x"), Person(6, "Cy", "cy@x")}),
       {"ann@x", "bob@x", "cy@x"}},
      {"a group the term finds inside one it does not",
       BuildBook({Group(1, "Ring A", {5}), Group(2, "Other", {1, 4}), Group(3, "Ring C", {2}),
                  Person(4, "Ann", "ann@x"), Person(5, "Bob", "bob@x")}),
       {"ann@x", "bob@x"}},
  };
  for (const Case &c : cases) {
    TempDir dir;
    WriteFile(dir.BookPath(), c.book);
    ToolRun run = RunBook(dir.path, {"query", "ring"});
    EXPECT_EQ(run.status, 0) << c.title << ": " << run.err;
    std::vector<std::string> printed;
    for (size_t at = run.out.find('\n'); at != std::string::npos && at + 1 < run.out.size();
         at = run.out.find('\n', at + 1)) {
      printed.push_back(run.out.substr(at + 1, run.out.find('\t', at + 1) - at - 1));
    }
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, c.addresses) << c.title << ":\n" << run.out;
  }
}

TEST(Query, ExitsWithOneAndOnlyTheFirstLineWhenNothingMatches) {
  ToolRun run = RunBook(SampleDir(), {"query", "nobody"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "abm: nothing matches \"nobody\"\n");
  EXPECT_EQ(run.err, "");
}

TEST(List, WithATermShowsTheMatchesUnderTheirOwnNumbers) {
  ToolRun run = RunBook(SampleDir(), {"list", "VAN"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "#  Kind    Name                  Address                 Comment\n"
            "7  person  Ludwig van Beethoven  ludwig@example.at       Bonn, Vienna\n"
            "8  person  Jan van Dijk          jan.vandijk@example.nl\n");
  EXPECT_CONTAINS(RunBook(SampleDir(), {"list", "--all", "nested"}).out, "3  group  Family");
  EXPECT_EQ(RunBook(SampleDir(), {"list", "nobody"}).out, "(nothing matches)\n");
  EXPECT_CONTAINS(RunBook(SampleDir(), {"list", "--json", "bonn"}).out, "{\"index\": 7, ");
}

// Person k of a book of hundreds, as the file holds it and as list shows
// it: long rows between short ones, escaped and converted cells among
// plain ones, so that a table longer than any output buffer is written
// whole, row after row.
struct ManyRow {
  std::string name, address, comment;  // book text
  std::string shownAddress, shownComment;
};

ManyRow ManyPerson(int k) {
  char name[8];
  std::snprintf(name, sizeof name, "n%03d", k);
  ManyRow row;
  row.name = name;
  row.address = k % 3 == 0 ? std::string(40, 'x') + "@example.org" : "s@x";
  row.shownAddress = row.address;
  if (k % 5 == 0) {
    row.comment = "tab\there";
    row.shownComment = "tab\\x09here";
  } else if (k % 7 == 0) {
    row.comment = "\x80 5 \xE9t\xE9";
    row.shownComment = Typed("\u20ac 5 \u00e9t\u00e9", "\x80 5 \xE9t\xE9");
  }
  return row;
}

TEST(List, ATableOfHundredsOfRowsOfEveryLengthComesOutWhole) {
  TempDir dir;
  std::vector<FixtureEntry> entries;
  for (int k = 0; k < 600; ++k) {
    ManyRow row = ManyPerson(k);
    entries.push_back(Person(static_cast<uint16_t>(k + 1), row.name, row.address, row.comment));
  }
  WriteFile(dir.BookPath(), BuildBook(entries));
  std::string expected = "#    Kind    Name  Address" + std::string(52 - 7 + 2, ' ') + "Comment\n";
  for (int k = 0; k < 600; ++k) {
    ManyRow row = ManyPerson(k);
    char start[128];
    std::snprintf(start, sizeof start, "%-3d  person  %s  %-52s  ", k + 1, row.name.c_str(),
                  row.shownAddress.c_str());
    std::string line = start + row.shownComment;
    while (line.back() == ' ') line.pop_back();
    expected += line + "\n";
  }
  ToolRun run = RunBook(dir.path, {"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected);
}

TEST(Query, NamesEachPersonOnceAmongHundredsOfMatches) {
  // 600 persons, the first of them twice, and after them a group of 255
  // of them that the term finds by its name.
  TempDir dir;
  std::vector<FixtureEntry> entries;
  std::string lines;
  for (int k = 0; k < 600; ++k) {
    ManyRow row = ManyPerson(k);
    row.address = row.name + "@example.org";
    for (int copy = 0; copy < (k == 0 ? 2 : 1); ++copy) {
      uint16_t id = static_cast<uint16_t>(entries.size() + 1);
      entries.push_back(Person(id, row.name, row.address, row.comment));
    }
    lines += row.address + "\t" + row.name + "\t" + row.shownComment + "\n";
  }
  std::vector<uint16_t> members;
  for (uint16_t id = 1; id <= 255; ++id) members.push_back(id);
  entries.push_back(Group(602, "Team%Example", members));
  WriteFile(dir.BookPath(), BuildBook(entries));
  ToolRun run = RunBook(dir.path, {"query", "EXAMPLE"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "abm: 600 matches for \"EXAMPLE\"\n" + lines);
}

TEST(Show, ShowsOneEntryByNumberOrByName) {
  ToolRun person = RunBook(SampleDir(), {"show", "8"});
  EXPECT_EQ(person.status, 0) << person.err;
  EXPECT_EQ(person.out,
            "Name:      Jan van Dijk\n"
            "Kind:      person\n"
            "Sort word: van Dijk\n"
            "Address:   jan.vandijk@example.nl\n"
            "Groups:    Family\n");
  EXPECT_EQ(RunBook(SampleDir(), {"show", "jan VAN dijk"}).out, person.out);
  EXPECT_EQ(RunBook(SampleDir(), {"show", "dijk"}).out, person.out);  // the one the search finds
  ToolRun group = RunBook(SampleDir(), {"show", "3"});
  EXPECT_EQ(group.out,
            "Name:      Family\n"
            "Kind:      group\n"
            "Sort word: Family\n"
            "Comment:   nested in Friends\n"
            "Members:   Maria de la Cruz <maria.cruz@example.es>\n"
            "           Jan van Dijk <jan.vandijk@example.nl>\n"
            "Groups:    Friends\n");
  EXPECT_EQ(RunBook(SampleDir(), {"show", "FAMILY"}).out, group.out);
  // A person in no group, and one in two.
  EXPECT_EQ(RunBook(SampleDir(), {"show", "1"}).out.find("Groups:"), std::string::npos);
  EXPECT_EQ(RunBook(SampleDir(), {"show", "--all", "3"}).out, group.out);
  TempDir dir;
  WriteFile(dir.BookPath(), AccentedBook());
  ToolRun accented = RunBook(dir.path, {"show", Typed("\u00e9QUIPE", "\xE9QUIPE")});
  EXPECT_EQ(accented.status, 0) << accented.err;
  EXPECT_CONTAINS(accented.out,
                  "Members:   " + Typed("Jos\u00e9 M\u00fcller", "Jos\xE9 M\xFCller") +
                      " <jm@example.de>\n           Ann Lee <ann@example.org>\n");
}

TEST(Show, RefusesANumberOrNameThatShowsNoEntry) {
  struct Case {
    std::vector<std::string> args;
    const char *reason;
  };
  std::vector<Case> cases = {
      {{"show", "9"}, "bad index 9: the book has 8 entries"},
      {{"show", "--all", "9"}, "the book has 8 entries"},
      {{"show", "Nobody"}, "no entry named \"Nobody\""},
      {{"show", "van"}, "\"van\" matches 2 entries (numbers 7 and 8 of 'abm list')"},
  };
  for (const Case &c : cases) {
    ToolRun run = RunBook(SampleDir(), c.args);
    EXPECT_EQ(run.status, 1) << c.reason;
    EXPECT_CONTAINS(run.err, c.reason);
  }
}

TEST(ExportMutt, WritesAnAliasForEachPersonAndEachGroupsPersons) {
  ToolRun run = RunBook(SampleDir(), {"export", "--format", "mutt"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "alias cher Cher <cher@example.com>\n"
            "alias maria-de-la-cruz Maria de la Cruz <maria.cruz@example.es>\n"
            "alias family Maria de la Cruz <maria.cruz@example.es>, Jan van Dijk "
            "<jan.vandijk@example.nl>\n"
            "alias friends Ann Lee <ann.lee@example.org>, Bob Ray <bob@example.net>, Maria de la "
            "Cruz <maria.cruz@example.es>, Jan van Dijk <jan.vandijk@example.nl>, Ludwig van "
            "Beethoven <ludwig@example.at>\n"
            "alias ann-lee Ann Lee <ann.lee@example.org>\n"
            "alias bob-ray Bob Ray <bob@example.net>\n"
            "alias ludwig-van-beethoven Ludwig van Beethoven <ludwig@example.at>\n"
            "alias jan-van-dijk Jan van Dijk <jan.vandijk@example.nl>\n");
}

// An alias key lower-cases every letter, those beyond ASCII too, as a
// mail client's alias is typed.
TEST(ExportMutt, AliasKeysLowerCaseEveryLetter) {
  TempDir dir;
  WriteFile(dir.BookPath(), BuildBook({Person(1, "Bj\xF8rn \xC6R\xD8", "bj@example.no"),
                                       Person(2, "\x8Aimon \x8Ei\x9Eka", "sz@example.cz")}));
  ToolRun run = RunBook(dir.path, {"export", "--format", "mutt"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_CONTAINS(run.out, "alias bj\u00f8rn-\u00e6r\u00f8 ");
  EXPECT_CONTAINS(run.out, "alias \u0161imon-\u017ei\u017eka ");
}

// Groups that name each other over and over are walked once each: the
// library's flattening of every path would give up at its caps, an alias
// needs only the persons.
TEST(ExportMutt, FlattensGroupsThatNameEachOtherManyTimesInBoundedWork) {
  auto named = [](uint16_t id) {
    std::string name = "G";
    name += std::to_string(id);
    return name;
  };
  std::vector<FixtureEntry> fiveGroups = {Person(1, "Ann Lee", "al@x")};
  for (uint16_t id = 2; id <= 6; ++id) {
    std::vector<uint16_t> members;
    while (members.size() < 255) members.push_back(static_cast<uint16_t>(2 + members.size() % 6));
    members[0] = 1;
    fiveGroups.push_back(Group(id, named(id), members));
  }
  std::vector<FixtureEntry> everyGroup = {Person(1, "Ann Lee", "al@x")};
  std::vector<uint16_t> all = {1};
  for (uint16_t id = 2; id <= 255; ++id) all.push_back(id);
  for (uint16_t id = 2; id <= 255; ++id) everyGroup.push_back(Group(id, named(id), all));
  everyGroup.push_back(Group(256, "Top", all));
  for (const auto *entries : {&fiveGroups, &everyGroup}) {
    TempDir dir;
    WriteFile(dir.BookPath(), BuildBook(*entries));
    ToolRun run = RunBook(dir.path, {"export", "--format", "mutt"});
    EXPECT_EQ(run.status, 0) << run.err;
    size_t groups = entries->size() - 1;
    EXPECT_CONTAINS(run.out, "alias g2 Ann Lee <al@x>\n");
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), static_cast<long>(groups + 1));
  }
}

// Searches and names fold accents as well as case; the order stays the
// library's, and an exact name wins over one that only matches folded.
TEST(Search, FoldsAccentsAsWellAsCaseInEveryCommand) {
  Bytes start = BuildBook({Person(1, "Hans Wei\xDF", "hw@example.de"),
                           Person(2, "Caf\xE9 Cr\xE8me", "cc@example.fr"),
                           Person(3, "Jos\xE9 M\xFCller", "jm@example.de", "Z\xFCrich office"),
                           Person(4, "Ann Muller", "am@example.org"), Group(5, "\xC9quipe", {1})});
  std::string weiss = Typed("Hans Wei\u00df", "Hans Wei\xDF");
  std::string cafe = Typed("Caf\u00e9 Cr\u00e8me", "Caf\xE9 Cr\xE8me");
  std::string jose = Typed("Jos\u00e9 M\u00fcller", "Jos\xE9 M\xFCller");
  std::string equipe = Typed("\u00c9quipe", "\xC9quipe");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shows;  // a part of standard output
  };
  std::vector<Case> cases = {
      {{"list", "weiss"}, 0, "5  person  " + weiss},
      {{"list", "cafe creme"}, 0, "1  person  " + cafe},
      {{"list", "zurich"}, 0, jose},
      {{"list", "WEI" + Typed("\u00df", "\xDF")}, 0, weiss},
      {{"query", "cafe"}, 0, "cc@example.fr\t" + cafe + "\t\n"},
      {{"query", "equipe"}, 0, "hw@example.de\t" + weiss},
      {{"show", "hans weiss"}, 0, "Name:      " + weiss + "\n"},
      {{"show", "jose muller"}, 0, "Name:      " + jose + "\n"},
      // "Ann Muller" is the exact name; the folded one would be ambiguous.
      {{"show", "ann muller"}, 0, "Name:      Ann Muller\n"},
      {{"expand", "EQUIPE"}, 0, "person  " + weiss},
      {{"edit", "jose muller", "--comment", "x"}, 0, "edited 4 \"" + jose + "\"\n"},
      {{"group", "add", "equipe", "cafe creme"},
       0,
       "added \"" + cafe + "\" to \"" + equipe + "\"\n"},
      {{"delete", "-y", "muller"}, 1, ""},  // two entries hold it
  };
  for (const Case &c : cases) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.BookPath(), start));
    ToolRun run = RunBook(dir.path, c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << run.err;
    EXPECT_CONTAINS(run.out, c.shows) << c.args[1];
  }
  // The order is the library's: folding only decides what matches.
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.BookPath(), start));
  EXPECT_EQ(RunBook(dir.path, {"list", "e"}).out, RunBook(dir.path, {"list"}).out);
}

#ifndef _WIN32
std::string Capture(const std::string &command) { return RunShell(command).out; }

// The aliases as mutt itself reads them: names that its configuration
// reader would run, expand or cut off come through as they are.
TEST(ExportMutt, MuttReadsEveryAliasBackAsTheBookHoldsIt) {
  if (Capture("command -v mutt").empty()) GTEST_SKIP() << "mutt is not installed";
  TempDir dir;
  WriteFile(dir.BookPath(),
            BuildBook({Person(1, "Pat O'Brien `id` $HOME", "pob@example.org"),
                       Person(2, "Lee, \"Ann\"; #1 \\", "al@example.org"),
                       Person(3, "Jos\xE9 M\xFCller", "jm@example.de"), Group(4, "Both", {1, 3})}));
  std::string aliases = dir.Join("aliases");
  ASSERT_EQ(RunBook(dir.path, {"export", "--format", "mutt", "-o", aliases}).status, 0);
  std::string mutt = "HOME=" + dir.path + " mutt -n -F /dev/null -e 'source " + aliases + "'";
  EXPECT_EQ(Capture(mutt + " -A pat-o-brien-id-home </dev/null"),
            "Pat O'Brien `id` $HOME <pob@example.org>\n");
  EXPECT_EQ(Capture(mutt + " -A lee-ann-1 </dev/null"),
            "\"Lee, \\\"Ann\\\"; #1 \\\\\" <al@example.org>\n");
  EXPECT_EQ(Capture(mutt + " -A both </dev/null"),
            "Pat O'Brien `id` $HOME <pob@example.org>, Jos\u00e9 M\u00fcller <jm@example.de>\n");
}

// A book written by another program may hold what no alias line can carry:
// a line break (the rest of the line becomes a command of mutt's own), any
// other control character, or "<" or ">" in an address (the rest becomes
// another recipient).  Each such person is left out, by name, from its own
// alias and its groups', the export ends with status 1, and mutt, reading
// the rest, keeps its settings.
TEST(ExportMutt, LeavesOutWhomAnAliasLineCannotCarryAndMuttKeepsItsSettings) {
  if (Capture("command -v mutt").empty()) GTEST_SKIP() << "mutt is not installed";
  struct Case {
    std::string name, address;
    std::string key;  // the alias it would have had
    std::string why;  // in the warning that names it
  };
  const std::vector<Case> cases = {
      {"Eve Lf", "eve@x\nset sendmail=evil", "eve-lf", "its address holds a line break (0x0A)"},
      {"Eve Cr", "eve@x\rset editor=evil", "eve-cr", "its address holds a carriage return (0x0D)"},
      {"Eve\r\nset record=evil", "eve@x", "eve-set-record-evil",
       "its name holds a carriage return (0x0D)"},
      {"Eve \x1B[2J", "esc@x", "eve-2j", "its name holds a control character (0x1B)"},
      {"Eve Tab", "tab@x\t", "eve-tab", "its address holds a tab (0x09)"},
      {"Mal Lory", "mal@x>, Boss <boss@evil", "mal-lory", "its address holds \">\""},
  };
  std::vector<FixtureEntry> entries = {Person(1, "Ann Lee", "al@example.org")};
  std::vector<uint16_t> everyone = {1};
  for (const Case &c : cases) {
    uint16_t id = static_cast<uint16_t>(entries.size() + 1);
    entries.push_back(Person(id, c.name, c.address));
    everyone.push_back(id);
  }
  entries.push_back(Group(static_cast<uint16_t>(entries.size() + 1), "All", everyone));
  TempDir dir;
  WriteFile(dir.BookPath(), BuildBook(entries));
  std::string aliases = dir.Join("aliases");
  ToolRun run = RunBook(dir.path, {"export", "--format", "mutt", "-o", aliases});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(ReadText(aliases),
            "alias all Ann Lee <al@example.org>\n"
            "alias ann-lee Ann Lee <al@example.org>\n");
  std::string mutt = "HOME=" + dir.path + " mutt -n -F /dev/null -e 'source " + aliases + "'";
  for (const char *setting : {"sendmail", "editor", "record"}) {
    std::string plain = Capture("HOME=" + dir.path + " mutt -n -F /dev/null -Q " + setting);
    EXPECT_EQ(Capture(mutt + " -Q " + setting + " </dev/null"), plain) << setting;
  }
  EXPECT_EQ(Capture(mutt + " -A all </dev/null"), "Ann Lee <al@example.org>\n");
  for (const Case &c : cases) {
    EXPECT_CONTAINS(run.err, "left out: " + c.why + ", which an alias line cannot carry");
    EXPECT_EQ(Capture(mutt + " -A " + c.key + " </dev/null"), c.key + "\n") << c.key;
  }
}

// %s as mutt hands a query to its query_command: in single quotes, with a
// quote or backquote of the query closed, escaped and reopened.
std::string AsMuttQuotes(const std::string &query) {
  std::string quoted = "'";
  for (char c : query) {
    if (c == '\'' || c == '`') {
      quoted += std::string("'\\") + c + "'";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The README's query_command as mutt reads it, expanded as mutt expands it
// and run through the shell as mutt runs it: several words, quotes and
// accents reach abm as the user typed them.
TEST(Query, TheReadmesMuttLineFindsWhatTheUserTyped) {
  if (Capture("command -v mutt").empty()) GTEST_SKIP() << "mutt is not installed";
  std::string readme = ReadText(ABM_README);
  size_t at = readme.find("\nset query_command=");
  ASSERT_NE(at, std::string::npos) << "no query_command line in " << ABM_README;
  TempDir dir;
  std::string rc = dir.Join("muttrc");
  WriteText(rc, readme.substr(at + 1, readme.find('\n', at + 1) - at));
  std::string shown = Capture("HOME=" + dir.path + " mutt -n -F " + rc + " -Q query_command");
  std::string prefix = "query_command=\"";
  ASSERT_EQ(shown.compare(0, prefix.size(), prefix), 0) << shown;
  std::string command = shown.substr(prefix.size(), shown.rfind('"') - prefix.size());
  ASSERT_NE(command.find("%s"), std::string::npos) << command;
  WriteFile(dir.BookPath(), BuildBook({Person(1, "Jan van%Dijk", "jan@example.nl"),
                                       Person(2, "Pat O'Brien", "pob@example.org"),
                                       Person(3, "Jos\xE9 M\xFCller", "jm@example.de")}));
  struct Case {
    const char *typed;
    const char *found;
  };
  std::vector<Case> cases = {
      {"van dijk", "jan@example.nl\tJan van Dijk\t\n"},
      {"o'brien", "pob@example.org\tPat O'Brien\t\n"},
      {"jose muller", "jm@example.de\tJos\u00e9 M\u00fcller\t\n"},
      {"M\u00dcLL", "jm@example.de\tJos\u00e9 M\u00fcller\t\n"},
  };
  std::string tools = std::filesystem::path(ABM_TOOL).parent_path().string();
  for (const Case &c : cases) {
    std::string expanded = command;
    expanded.replace(expanded.find("%s"), 2, AsMuttQuotes(c.typed));
    std::string script = dir.Join("query.sh");
    WriteText(script, "export PATH='" + tools + "':\"$PATH\" ABM_DIR='" + dir.path +
                          "' LC_ALL=C.UTF-8\n" + expanded + "\n");
    std::string out = Capture("sh '" + script + "' 2>&1");
    EXPECT_EQ(out, std::string("abm: 1 match for \"") + c.typed + "\"\n" + c.found) << expanded;
  }
}
#endif

}  // namespace
}  // namespace abmtest

// edit and the group commands over copies of the sample book and small
// fixture books: what each changes, and that a refused command changes
// nothing at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/book_writer.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

// The sample book, numbered alike by every listing: 1 Cher, 2 Maria de la
// Cruz, 3 Family (group), 4 Friends (group), 5 Ann Lee, 6 Bob Ray,
// 7 Ludwig van Beethoven, 8 Jan van Dijk.
struct ChangeCase {
  const char *what;
  std::vector<std::string> args;
  int status;
  std::string out;  // all of standard output
  std::string err;  // a part of standard error
  // A command run afterwards and a part of what it prints ("" for none).
  std::vector<std::string> then;
  std::string shows;
};

void RunChangeCases(const Bytes &start, const std::vector<ChangeCase> &cases) {
  for (const ChangeCase &c : cases) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.BookPath(), start));
    ToolRun run = RunBook(dir.path, c.args);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.what;
    EXPECT_CONTAINS(run.err, c.err) << c.what;
    if (c.status != 0) {
      EXPECT_EQ(ReadFile(dir.BookPath()), start) << c.what << ": a refused change wrote the book";
    } else {
      EXPECT_EQ(RunBook(dir.path, {"check"}).status, 0) << c.what;
    }
    if (!c.then.empty()) {
      EXPECT_CONTAINS(RunBook(dir.path, c.then).out, c.shows) << c.what;
    }
  }
}

TEST(Edit, ChangesFieldsAndMovesTheEntryWithItsMemberships) {
  RunChangeCases(SampleBytes(),
                 {
                     {"a new name moves the person; the groups follow it",
                      {"edit", "5", "--name", "Ann Zimmer"},
                      0,
                      "edited 5 \"Ann Zimmer\", now 8\n",
                      "",
                      {"expand", "Friends"},
                      "person  Ann Zimmer            ann.lee@example.org\n"},
                     {"a new name with a joined sort word",
                      {"edit", "1", "--name", "Cher van%Aa"},
                      0,
                      "edited 1 \"Cher van Aa\", now 6\n",
                      "",
                      {"show", "6"},
                      "Sort word: van Aa\n"},
                     {"address and comment, the place kept",
                      {"edit", "8", "--address", "jan@new.nl", "--comment", "new job"},
                      0,
                      "edited 8 \"Jan van Dijk\"\n",
                      "",
                      {"expand", "Family"},
                      "person  Jan van Dijk      jan@new.nl             new job\n"},
                     {"a comment cleared",
                      {"edit", "6", "--comment="},
                      0,
                      "edited 6 \"Bob Ray\"\n",
                      "",
                      {"list", "Bob"},
                      "6  person  Bob Ray  bob@example.net\n"},
                     {"by name, without regard to case",
                      {"edit", "bob RAY", "--address", "bob@new.net"},
                      0,
                      "edited 6 \"Bob Ray\"\n",
                      "",
                      {"list", "Bob"},
                      "6  person  Bob Ray  bob@new.net  met at the 2019 conference\n"},
                     {"by what the search finds, when it finds one entry",
                      {"edit", "beethoven", "--comment", "composer"},
                      0,
                      "edited 7 \"Ludwig van Beethoven\"\n",
                      "",
                      {"show", "7"},
                      "Comment:   composer\n"},
                     {"a group renamed by its number, still a member of its group",
                      {"edit", "3", "--name", "Kin"},
                      0,
                      "edited 3 \"Kin\", now 4\n",
                      "",
                      {"expand", "Friends"},
                      "group   Kin                   <Group>              nested in Friends\n"},
                     {"--all, which changes nothing in the numbers",
                      {"edit", "--all", "3", "--name", "Kin", "--comment", ""},
                      0,
                      "edited 3 \"Kin\", now 4\n",
                      "",
                      {"expand", "Friends"},
                      "group   Kin                   <Group>\n"},
                     {"nothing new",
                      {"edit", "1", "--name", "Cher"},
                      0,
                      "1 \"Cher\" is unchanged\n",
                      "",
                      {},
                      ""},
                 });
}

TEST(Edit, RefusesBadIndexesAndFieldsAndChangesNothing) {
  RunChangeCases(
      SampleBytes(),
      {
          {"no field", {"edit", "3"}, 2, "", "'edit' needs --name, --address or --comment", {}, ""},
          {"past the entries",
           {"edit", "9", "--name", "X Y"},
           1,
           "",
           "bad index 9: the book has 8 entries",
           {},
           ""},
          {"no such name",
           {"edit", "Chet", "--name", "X"},
           1,
           "",
           "no entry named \"Chet\", and none holds it",
           {},
           ""},
          {"a name the search finds twice",
           {"edit", "van", "--name", "X"},
           1,
           "",
           "\"van\" matches 2 entries (numbers 7 and 8 of 'abm list'); give the number instead",
           {},
           ""},
          {"a name over the limit",
           {"edit", "1", "--name", std::string(25, 'n')},
           1,
           "",
           "cannot edit \"Cher\": the name is over 24 characters",
           {},
           ""},
          {"a tab in the comment",
           {"edit", "1", "--comment", "a\tb"},
           1,
           "",
           "the comment holds a tab (0x09)",
           {},
           ""},
          {"an empty address", {"edit", "1", "--address", ""}, 2, "", "needs ADDRESS", {}, ""},
          {"a character the book cannot hold",
           {"edit", "1", "--name", "\u0141ukasz"},
           1,
           "",
           "\"\u0141\" (U+0141) is not a character of Windows-1252",
           {},
           ""},
          {"an address for a group",
           {"edit", "--all", "3", "--address", "x@y"},
           1,
           "",
           "cannot edit group \"Family\": a group has no address",
           {},
           ""},
          {"the name of another group",
           {"edit", "--all", "3", "--name", "FRIENDS"},
           1,
           "",
           "a group named \"FRIENDS\" exists already",
           {},
           ""},
      });
}

TEST(Group, MakesFillsAndEmptiesGroupsOfPersonsAndGroups) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.BookPath(), SampleBytes()));
  ToolRun made = RunBook(dir.path, {"group", "new", "Team", "at work"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "added group \"Team\"\n");
  // By name without regard to case, by number, and a group.
  ToolRun filled = RunBook(dir.path, {"group", "add", "team", "ann LEE", "9", "Family"});
  EXPECT_EQ(filled.status, 0) << filled.err;
  EXPECT_EQ(filled.out,
            "added \"Ann Lee\" to \"Team\"\n"
            "added \"Jan van Dijk\" to \"Team\"\n"
            "added \"Family\" to \"Team\"\n");
  EXPECT_EQ(RunBook(dir.path, {"expand", "Team"}).out,
            "Kind    Name          Address                 Comment\n"
            "person  Ann Lee       ann.lee@example.org\n"
            "person  Jan van Dijk  jan.vandijk@example.nl\n"
            "group   Family        <Group>                 nested in Friends\n");
  // 4 is Friends, which does not contain Team; --all changes nothing.
  ToolRun nested = RunBook(dir.path, {"group", "add", "--all", "Team", "4"});
  EXPECT_EQ(nested.out, "added \"Friends\" to \"Team\"\n") << nested.err;
  ToolRun removed = RunBook(dir.path, {"group", "remove", "Team", "Family", "jan van dijk"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "removed \"Family\" from \"Team\"\n"
            "removed \"Jan van Dijk\" from \"Team\"\n");
  EXPECT_EQ(RunBook(dir.path, {"expand", "Team"}).out,
            "Kind    Name     Address              Comment\n"
            "person  Ann Lee  ann.lee@example.org\n"
            "group   Friends  <Group>\n");
  EXPECT_EQ(RunBook(dir.path, {"group", "remove", "Team", "Ann Lee", "friends"}).status, 0);
  EXPECT_EQ(RunBook(dir.path, {"expand", "Team"}).out, "(no members)\n");
  // Removed members stay in the book and in their other groups.
  EXPECT_CONTAINS(RunBook(dir.path, {"expand", "Friends"}).out, "Ann Lee");
  EXPECT_EQ(RunBook(dir.path, {"check"}).status, 0);
}

TEST(Group, NewMakesTheBookAndRefusesATakenName) {
  TempDir dir;
  std::string fresh = dir.Join("new/book");
  std::string cafe = Typed("Caf\u00e9 Crew", "Caf\xE9 Crew");
  ToolRun made = RunBook(fresh, {"group", "new", cafe});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(RunBook(fresh, {"list", "--all"}).out,
            "#  Kind   Name       Address  Comment\n"
            "1  group  " +
                cafe + "  <Group>\n");
  RunChangeCases(SampleBytes(),
                 {
                     {"a taken name, without regard to case",
                      {"group", "new", "FAMILY"},
                      1,
                      "",
                      "cannot make group \"FAMILY\": a group of that name exists already",
                      {},
                      ""},
                     {"a name over the limit",
                      {"group", "new", std::string(25, 'g')},
                      1,
                      "",
                      "the name is over 24 characters",
                      {},
                      ""},
                     {"a line break in the comment",
                      {"group", "new", "Crew", "two\nlines"},
                      1,
                      "",
                      "the comment holds a line break (0x0A)",
                      {},
                      ""},
                 });
}

TEST(Group, RefusesEveryBadMemberAndThenChangesNothing) {
  RunChangeCases(
      SampleBytes(),
      {
          {"a member already",
           {"group", "add", "Friends", "Cher", "Ann Lee"},
           1,
           "",
           "cannot add \"Ann Lee\" to \"Friends\": it is a member of \"Friends\" already",
           {"expand", "Friends"},
           "person  Ann Lee"},
          {"a member named twice",
           {"group", "add", "Family", "Cher", "1"},
           1,
           "",
           "cannot add \"Cher\" to \"Family\": it is named twice",
           {},
           ""},
          {"the group itself",
           {"group", "add", "Family", "family"},
           1,
           "",
           "cannot add \"Family\" to \"Family\": a group cannot be a member of itself",
           {},
           ""},
          {"a group that contains it",
           {"group", "add", "Family", "Friends"},
           1,
           "",
           "cannot add \"Friends\" to \"Family\": it contains \"Family\" already (\"Friends\" > "
           "\"Family\")",
           {},
           ""},
          {"an unknown name beside a good one",
           {"group", "add", "Family", "Cher", "Nobody"},
           1,
           "",
           "cannot add \"Nobody\" to \"Family\": no entry named \"Nobody\"",
           {},
           ""},
          {"a number past the entries",
           {"group", "add", "Family", "9"},
           1,
           "",
           "bad index 9: the book has 8 entries",
           {},
           ""},
          {"an unknown group",
           {"group", "add", "Nobody", "Cher"},
           1,
           "",
           "no group named \"Nobody\"",
           {},
           ""},
          {"a person as the group",
           {"group", "add", "cher", "Ann Lee"},
           1,
           "",
           "\"cher\" is a person, not a group",
           {},
           ""},
          {"removing a person that is no member",
           {"group", "remove", "Friends", "Cher"},
           1,
           "",
           "cannot remove \"Cher\" from \"Friends\": it is not a member of \"Friends\"",
           {},
           ""},
          {"removing by a number that is no member",
           {"group", "remove", "Family", "5"},
           1,
           "",
           "cannot remove \"Ann Lee\" from \"Family\": it is not a member of \"Family\"",
           {},
           ""},
          {"the whole command refused: the good member stays out",
           {"group", "remove", "Friends", "Bob Ray", "Nobody"},
           1,
           "",
           "\"Friends\" is unchanged",
           {"expand", "Friends"},
           "person  Bob Ray"},
      });
}

TEST(Group, RefusesAmbiguousNamesAndA256thMember) {
  std::vector<FixtureEntry> full;
  std::vector<uint16_t> members;
  for (uint16_t id = 1; id <= 255; ++id) {
    full.push_back(Person(id, std::string("P").append(std::to_string(id)), "p"));
    members.push_back(id);
  }
  full.push_back(Group(256, "Big", members));
  full.push_back(Person(257, "One More", "om"));
  RunChangeCases(BuildBook(full), {{"a 256th member",
                                    {"group", "add", "Big", "One More"},
                                    1,
                                    "",
                                    "cannot add \"One More\" to \"Big\": \"Big\" would have 256 "
                                    "members; a group holds at most 255",
                                    {},
                                    ""}});
  // Listed in sorted order: the three "Ann Lee" (the group, newest, first),
  // then the teams.
  Bytes twins = BuildBook({Person(1, "Ann Lee", "a1"), Person(2, "Ann Lee", "a2"),
                           Group(3, "Team", {}), Group(4, "Ann Lee", {}), Group(5, "TEAM", {})});
  RunChangeCases(twins,
                 {
                     {"two persons of one name",
                      {"group", "add", "Ann Lee", "ann lee"},
                      1,
                      "",
                      "\"ann lee\" names 3 entries (numbers 1, 2 and 3 of 'abm list'); give the "
                      "number instead",
                      {},
                      ""},
                     {"two groups of one name",
                      {"group", "add", "team", "1"},
                      1,
                      "",
                      "2 groups are named \"team\" (numbers 4 and 5 of 'abm list --all'); rename "
                      "one with 'abm edit INDEX --name NAME'",
                      {},
                      ""},
                     {"the number settles it",
                      {"group", "add", "Ann Lee", "3"},
                      0,
                      "added \"Ann Lee\" to \"Ann Lee\"\n",
                      "",
                      {"expand", "Ann Lee"},
                      "person  Ann Lee  a2\n"},
                 });
}

TEST(Delete, ADeletedGroupLeavesItsMembersInTheBook) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.BookPath(), SampleBytes()));
  ToolRun run = RunBook(dir.path, {"delete", "--all", "4"});
  EXPECT_EQ(run.out, "deleted 4 \"Friends\"\n") << run.err;
  EXPECT_EQ(RunBook(dir.path, {"list"}).out,
            "#  Kind    Name                  Address                 Comment\n"
            "1  person  Cher                  cher@example.com\n"
            "2  person  Maria de la Cruz      maria.cruz@example.es   cousin\n"
            "4  person  Ann Lee               ann.lee@example.org\n"
            "5  person  Bob Ray               bob@example.net         met at the 2019 conference\n"
            "6  person  Ludwig van Beethoven  ludwig@example.at       Bonn, Vienna\n"
            "7  person  Jan van Dijk          jan.vandijk@example.nl\n");
  EXPECT_EQ(RunBook(dir.path, {"expand", "Family"}).out,
            RunBook(SampleDir(), {"expand", "Family"}).out);
  EXPECT_EQ(RunBook(dir.path, {"check"}).status, 0);
}

}  // namespace
}  // namespace abmtest

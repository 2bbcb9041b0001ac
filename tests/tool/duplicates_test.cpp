// duplicates, merge and the "possible duplicate" warning: one contact kept
// several times, as the exports of several programs leave it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/book_writer.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

// Google, Thunderbird and a phone each gave one "Hans Müller"; Ann Lee is
// kept once, and Family names two of the copies.
//   1 Family (group), 2 Ann Lee, 3 Hans Mueller, 4 H. Müller, 5 Hans Müller
Bytes ThreeHans() {
  return BuildBook({Person(1, "Ann Lee", "ann@example.org"),
                    Person(2, "Hans M\xFCller", "hans@example.de", "google"),
                    Person(3, "Hans Mueller", "HANS@example.de", "phone"),
                    Person(4, "H. M\xFCller", "hm@example.de"), Group(5, "Family", {1, 3, 4})});
}

TEST(Duplicates, ListsPersonsSharingAnAddressOrAName) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.BookPath(), ThreeHans()));
  ToolRun run = RunBook(dir.path, {"duplicates"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "sharing the address HANS@example.de:\n"
            "  3  Hans Mueller <HANS@example.de>  phone\n"
            "  5  " +
                Typed("Hans M\u00fcller", "Hans M\xFCller") + " <hans@example.de>  google\n");
  TempDir other;
  ASSERT_TRUE(WriteFile(other.BookPath(), BuildBook({Person(1, "Ann Lee", "a@one.org"),
                                                     Person(2, "ANN LEE", "a@two.org"),
                                                     Person(3, "Bo Zed", "bz@example.org")})));
  EXPECT_EQ(RunBook(other.path, {"duplicates"}).out,
            "sharing the name \"Ann Lee\":\n"
            "  1  Ann Lee <a@one.org>\n"
            "  2  ANN LEE <a@two.org>\n");
  EXPECT_EQ(RunBook(SampleDir(), {"duplicates"}).out, "(no duplicates)\n");
}

TEST(Merge, MakesTwoPersonsOneInOneSave) {
  std::string hans = Typed("Hans M\u00fcller", "Hans M\xFCller");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string out;
    std::string list;    // 'list --all' afterwards
    std::string family;  // 'expand Family' afterwards, its rows
  };
  std::vector<Case> cases = {
      {"B into A: A's name and address, both comments, B's memberships",
       {"merge", "5", "3"},
       "merged 3 \"Hans Mueller\" into 5 \"" + hans +
           "\", now 4\n"
           "dropped the name \"Hans Mueller\" of 3 (--name \"Hans Mueller\" keeps it)\n",
       "4  person  " + hans + "  hans@example.de  google; phone\n",
       hans + "  hans@example.de  google; phone\nperson  H. M"},
      {"by name, with a new address",
       {"merge", "hans mueller", "hans muller", "--address", "hans@example.de"},
       "merged 5 \"" + hans +
           "\" into 3 \"Hans Mueller\"\n"
           "dropped the name \"" +
           hans + "\" of 5 (--name \"" + hans + "\" keeps it)\n",
       "3  person  Hans Mueller  hans@example.de  phone; google\n",
       "person  Ann Lee       ann@example.org\n"
       "person  Hans Mueller  hans@example.de  phone; google\n"},
      {"both members already: one stays",
       {"merge", "3", "4", "--name", "Hans%Mueller"},
       "merged 4 \"H. M" + Typed("\u00fc", "\xFC") +
           "ller\" into 3 \"Hans Mueller\", now 2\n"
           "dropped the name \"H. M" +
           Typed("\u00fc", "\xFC") + "ller\" of 4 (--name \"H. M" + Typed("\u00fc", "\xFC") +
           "ller\" keeps it)\n"
           "dropped the address <hm@example.de> of 4 \"H. M" +
           Typed("\u00fc", "\xFC") + "ller\" (--address \"hm@example.de\" keeps it)\n",
       "2  person  Hans Mueller  HANS@example.de  phone\n",
       "person  Ann Lee       ann@example.org\n"
       "person  Hans Mueller  HANS@example.de  phone\n"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.BookPath(), ThreeHans()));
    ToolRun run = RunBook(dir.path, c.args);
    EXPECT_EQ(run.status, 0) << c.what << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.what;
    ToolRun list = RunBook(dir.path, {"list", "--all"});
    EXPECT_CONTAINS(list.out, c.list) << c.what;
    EXPECT_EQ(list.out.find("\n5 "), std::string::npos) << c.what << ": one entry fewer";
    EXPECT_CONTAINS(RunBook(dir.path, {"expand", "Family"}).out, c.family) << c.what;
    EXPECT_EQ(RunBook(dir.path, {"check"}).status, 0) << c.what;
  }
}

TEST(Merge, RefusesGroupsAndTheSamePersonAndChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"merge", "1", "2"}, "cannot merge group \"Family\": merge takes two persons"},
      {{"merge", "2", "ann lee"}, "cannot merge \"Ann Lee\" with itself"},
      {{"merge", "2", "9"}, "bad index 9: the book has 5 entries"},
      {{"merge", "2", "hans"}, "\"hans\" matches 2 entries"},
      {{"merge", "2", "3", "--name", std::string(25, 'n')}, "the name is over 24 characters"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.BookPath(), ThreeHans()));
    ToolRun run = RunBook(dir.path, c.args);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_CONTAINS(run.err, c.err);
    EXPECT_EQ(ReadFile(dir.BookPath()), ThreeHans()) << c.err;
  }
}

// add and import say when an address comes in under another name.
TEST(PossibleDuplicate, AddAndImportNameTheEntryThatHasTheAddress) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.BookPath(), ThreeHans()));
  ToolRun add = RunBook(dir.path, {"add", "Johann Mueller", "Hans@Example.DE"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_CONTAINS(add.err,
                  "warning: \"Johann Mueller\" <Hans@Example.DE>: possible duplicate of "
                  "4 \"Hans Mueller\", which has that address");
  // The same name is no warning: that is the same person added again.
  EXPECT_EQ(RunBook(dir.path, {"add", "ann LEE", "ann@example.org"}).err, "");
  std::string csv = dir.Join("people.csv");
  WriteText(csv, "Name,E-mail Address\r\nBo Zed,bz@example.org\r\nAnnie,ANN@example.org\r\n");
  ToolRun import = RunBook(dir.path, {"import", csv});
  EXPECT_EQ(import.status, 0) << import.err;
  EXPECT_CONTAINS(import.err, "\"Annie\" <ANN@example.org>: possible duplicate of 3 \"ann LEE\"");
  EXPECT_EQ(import.err.find("Bo Zed"), std::string::npos) << import.err;
}

// add warns as import does: an entry the book holds exactly so already,
// and an address without "@"; it still adds what it was given.
TEST(PossibleDuplicate, AddWarnsOfAnExactCopyAndOfAnAddressWithoutAt) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // "" for none
  };
  const Case cases[] = {
      {{"add", "Ann Lee", "ann@example.org"},
       "abm: warning: \"Ann Lee\" <ann@example.org>: the book held this very entry already (now "
       "numbers 2 and 3 of 'abm list')\n"},
      {{"add", "Hans M\u00fcller", "hans@example.de", "google"},
       "abm: warning: \"Hans M\u00fcller\" <hans@example.de>: the book held this very entry "
       "already (now numbers 4 and 6 of 'abm list')\n"
       "abm: warning: \"Hans M\u00fcller\" <hans@example.de>: possible duplicate of 3 \"Hans "
       "Mueller\", which has that address\n"},
      {{"add", "Bo Zed", "bz"},
       "abm: warning: \"Bo Zed\": the address \"bz\" has no \"@\"; added as it is\n"},
      // Another comment, or another sort word, is another entry.
      {{"add", "Ann Lee", "ann@example.org", "work"}, ""},
      {{"add", "Ann%Lee", "ann@example.org"}, ""},
  };
  for (const Case &c : cases) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.BookPath(), ThreeHans()));
    ToolRun add = RunBook(dir.path, c.args);
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.err, c.err) << c.args[1];
    EXPECT_CONTAINS(RunBook(dir.path, {"list"}).out, "\n6  person");
  }
}

// sync says so too, for a card of a vdir (no server needed).
TEST(PossibleDuplicate, SyncNamesTheEntryThatHasTheCardsAddress) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.BookPath(), ThreeHans()));
  std::string vdir = dir.Join("vdir");
  std::filesystem::create_directories(vdir);
  WriteText(vdir + "/phone-1.vcf",
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:phone-1\r\nFN:Johann Mueller\r\n"
            "N:Mueller;Johann;;;\r\nEMAIL:hans@EXAMPLE.de\r\nEND:VCARD\r\n");
  ToolRun sync = RunBook(dir.path, {"sync", vdir});
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_CONTAINS(sync.err,
                  "\"Johann Mueller\" <hans@EXAMPLE.de>: possible duplicate of 4 "
                  "\"Hans Mueller\", which has that address");
  // The next sync adds nothing, and says nothing of it.
  EXPECT_EQ(RunBook(dir.path, {"sync", vdir}).err, "");
}

}  // namespace
}  // namespace abmtest

// export and import: the CSV round trip, a strict vCard 4.0 reading of the
// export, JSON, and imports that refuse some records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/book_writer.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

// Reads an export line by line against the vCard 4.0 grammar of the
// properties it uses, and returns the cards' unfolded lines.
std::vector<std::vector<std::string>> StrictVcards(const std::string &text) {
  std::vector<std::string> physical;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "every line ends in CRLF";
    if (end == std::string::npos) break;
    physical.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  std::vector<std::string> logical;
  for (const std::string &line : physical) {
    EXPECT_LE(line.size(), 75u) << "a line longer than 75 octets: " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (!line.empty() && line[0] == ' ') {
      EXPECT_FALSE(logical.empty());
      if (!logical.empty()) logical.back() += line.substr(1);
    } else {
      logical.push_back(line);
    }
  }
  // TEXT-CHAR: anything but controls, backslash, comma and semicolon;
  // those three and newline only escaped.  Folding never splits UTF-8.
  const std::string text_value = R"((?:[^\x00-\x1F\x7F\\,;]|\\[\\,;nN])*)";
  const std::string uuid = "urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
  const std::regex property("^(?:VERSION:4\\.0|UID:" + uuid + "|KIND:group|FN:" + text_value +
                            "|N:" + text_value + "(?:;" + text_value + "){4}|EMAIL:" + text_value +
                            "|NOTE:" + text_value + "|MEMBER:" + uuid +
                            "|CATEGORIES:" + text_value + "(?:," + text_value + ")*)$");
  std::vector<std::vector<std::string>> cards;
  bool open = false;
  for (const std::string &line : logical) {
    if (line == "BEGIN:VCARD") {
      EXPECT_FALSE(open) << "BEGIN inside a card";
      open = true;
      cards.emplace_back();
    } else if (line == "END:VCARD") {
      EXPECT_TRUE(open) << "END outside a card";
      open = false;
    } else {
      EXPECT_TRUE(open) << "a property outside a card: " << line;
      EXPECT_TRUE(std::regex_match(line, property)) << "not vCard 4.0: " << line;
      if (!cards.empty()) cards.back().push_back(line);
    }
  }
  EXPECT_FALSE(open) << "the last card has no END";
  std::set<std::string> uids;
  for (const auto &card : cards) {
    EXPECT_FALSE(card.empty());
    if (card.empty()) continue;
    EXPECT_EQ(card[0], "VERSION:4.0") << "VERSION comes right after BEGIN";
    int fn = 0, uid = 0;
    bool group = false;
    for (const std::string &line : card) {
      fn += line.rfind("FN:", 0) == 0;
      if (line.rfind("UID:", 0) == 0) {
        ++uid;
        uids.insert(line.substr(4));
      }
      group = group || line == "KIND:group";
    }
    EXPECT_EQ(fn, 1) << "one FN per card";
    EXPECT_EQ(uid, 1) << "one UID per card";
    for (const std::string &line : card) {
      if (line.rfind("MEMBER:", 0) == 0) {
        EXPECT_TRUE(group) << "MEMBER only in a group";
      }
      if (line.rfind("N:", 0) == 0 || line.rfind("EMAIL:", 0) == 0) {
        EXPECT_FALSE(group);
      }
    }
  }
  EXPECT_EQ(uids.size(), cards.size()) << "UIDs are unique";
  for (const auto &card : cards) {
    for (const std::string &line : card) {
      if (line.rfind("MEMBER:", 0) == 0) {
        EXPECT_EQ(uids.count(line.substr(7)), 1u) << line;
      }
    }
  }
  return cards;
}

std::string Persons(const std::string &dir) { return RunBook(dir, {"list", "--json"}).out; }

// Every entry with its stored name and, for groups, the members' names.
std::string Everything(const std::string &dir) {
  return RunBook(dir, {"export", "--format", "json"}).out;
}

// Names as they show, no "%" of the stored form; the sort word beside them.
TEST(ExportCsv, WritesEveryEntryWithAHeaderRowAndNamesAsTheyShow) {
  ToolRun run = RunBook(SampleDir(), {"export", "--format", "csv"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "kind,name,address,comment,members,sort word\r\n"
            "person,Cher,cher@example.com,,,Cher\r\n"
            "person,Maria de la Cruz,maria.cruz@example.es,cousin,,de la Cruz\r\n"
            "group,Family,,nested in Friends,Maria de la Cruz; Jan van Dijk,Family\r\n"
            "group,Friends,,,Ann Lee; Bob Ray; Family; Ludwig van Beethoven,Friends\r\n"
            "person,Ann Lee,ann.lee@example.org,,,Lee\r\n"
            "person,Bob Ray,bob@example.net,met at the 2019 conference,,Ray\r\n"
            "person,Ludwig van Beethoven,ludwig@example.at,\"Bonn, Vienna\",,van Beethoven\r\n"
            "person,Jan van Dijk,jan.vandijk@example.nl,,,van Dijk\r\n");
}

// What the export wrote before it wrote the sort word, names in their
// stored form, still comes back as it was.
TEST(ExportCsv, AnOlderExportWithStoredNamesImportsAsItWas) {
  TempDir dir, files;
  WriteText(files.Join("old.csv"),
            "kind,name,address,comment,members\r\n"
            "person,Maria de%la%Cruz,maria.cruz@example.es,cousin,\r\n"
            "group,Family,,,Maria de la Cruz\r\n");
  ToolRun in = RunBook(dir.path, {"import", files.Join("old.csv")});
  EXPECT_EQ(in.out, "added 2 (1 group), refused 0\n") << in.err;
  EXPECT_CONTAINS(RunBook(dir.path, {"show", "maria"}).out, "Sort word: de la Cruz\n");
}

TEST(ExportCsv, ImportedIntoAnEmptyBookGivesBackEveryEntryAndGroup) {
  TempDir files, empty;
  ToolRun out = RunBook(SampleDir(), {"export", "--format", "csv", "-o", files.Join("book.csv")});
  ASSERT_EQ(out.status, 0) << out.err;
  ToolRun in = RunBook(empty.path, {"import", files.Join("book.csv")});
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "added 8 (2 groups), refused 0\n");
  EXPECT_EQ(Everything(empty.path), Everything(SampleDir()));
}

TEST(ExportCsv, RoundTripsQuotesCommasAndSortWords) {
  TempDir source, files, target;
  std::vector<std::vector<std::string>> people = {
      {"\"Q\" van%de%Berg", "q,r@x", "says \"hi\" and, bye"},
      {"Mary Jones  ", "mj", "trailing blanks"},
      {" Smith", "s"},
      {"a %b", "ab"},
      {"Cher%", "ch", std::string(255, 'c')}};
  for (const auto &person : people) {
    std::vector<std::string> args{"add"};
    args.insert(args.end(), person.begin(), person.end());
    ASSERT_EQ(RunBook(source.path, args).status, 0) << person[0];
  }
  ASSERT_EQ(RunBook(source.path, {"export", "--format=csv", "-o", files.Join("x.csv")}).status, 0);
  ToolRun in = RunBook(target.path, {"import", files.Join("x.csv")});
  EXPECT_EQ(in.out, "added 5, refused 0\n") << in.err;
  EXPECT_EQ(Persons(target.path), Persons(source.path));
}

TEST(ExportVcard, ParsesAsVcard4WithGroupsNamingTheirMembers) {
  ToolRun run = RunBook(SampleDir(), {"export"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto cards = StrictVcards(run.out);
  ASSERT_EQ(cards.size(), 8u);
  EXPECT_EQ(cards[1],
            (std::vector<std::string>{"VERSION:4.0", cards[1][1], "FN:Maria de la Cruz",
                                      "N:de la Cruz;Maria;;;", "EMAIL:maria.cruz@example.es",
                                      "NOTE:cousin", "CATEGORIES:Family"}));
  EXPECT_EQ(cards[6][5], "NOTE:Bonn\\, Vienna");
  EXPECT_EQ(cards[6][6], "CATEGORIES:Friends");
  // Friends: Ann Lee, Bob Ray, Family, Ludwig van Beethoven, by their UIDs.
  std::vector<std::string> friends = cards[3];
  EXPECT_EQ(friends[2], "KIND:group");
  EXPECT_EQ(friends[3], "FN:Friends");
  std::vector<std::string> expected;
  for (int k : {4, 5, 2, 6}) expected.push_back("MEMBER:" + cards[k][1].substr(4));
  EXPECT_EQ(std::vector<std::string>(friends.begin() + 4, friends.end()), expected);
  // The same book exports the same UIDs every time.
  EXPECT_EQ(RunBook(SampleDir(), {"export", "--format", "vcard"}).out, run.out);
}

TEST(ExportVcard, EscapesFoldsAndWritesBookTextAsUtf8) {
  TempDir dir;
  WriteFile(dir.BookPath(),
            BuildBook({Person(1, "Ren\xE9 M\xFCller", "r;m\\x",
                              std::string(60, 'x') + "\x80\x93\x94, \n" + std::string(100, 'y'))}));
  ToolRun run = RunBook(dir.path, {"export"});
  auto cards = StrictVcards(run.out);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0][2], "FN:Ren\u00e9 M\u00fcller");
  EXPECT_EQ(cards[0][4], "EMAIL:r\\;m\\\\x");
  EXPECT_EQ(cards[0][5],
            "NOTE:" + std::string(60, 'x') + "\u20ac\u201c\u201d\\, \\n" + std::string(100, 'y'));
}

// UIDs come from each entry's content, so adding or deleting other entries
// leaves them as they were.
TEST(ExportVcard, KeepsEveryUidAcrossUnrelatedChanges) {
  auto uids = [](const std::string &dir) {
    std::map<std::string, std::string> byName;
    for (const auto &card : StrictVcards(RunBook(dir, {"export"}).out)) {
      for (const std::string &line : card) {
        if (line.rfind("FN:", 0) == 0) byName[line.substr(3)] = card[1];
      }
    }
    return byName;
  };
  TempDir dir;
  WriteFile(dir.BookPath(), SampleBytes());
  std::map<std::string, std::string> before = uids(dir.path);
  ASSERT_EQ(RunBook(dir.path, {"add", "Aaron Aardvark", "aa@example.org"}).status, 0);
  ASSERT_EQ(RunBook(dir.path, {"delete", "2"}).status, 0);  // Cher, after Aaron Aardvark
  std::map<std::string, std::string> after = uids(dir.path);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after.count("Aaron Aardvark"), 1u);
  for (const auto &[name, uid] : before) {
    if (name != "Cher") {
      EXPECT_EQ(after[name], uid) << name;
    }
  }
  EXPECT_EQ(after.count("Cher"), 0u);
}

TEST(ExportVcard, ImportsBackWithTheSameSortWords) {
  TempDir files, target;
  ASSERT_EQ(RunBook(SampleDir(), {"export", "-o", files.Join("book.vcf")}).status, 0);
  ToolRun in = RunBook(target.path, {"import", files.Join("book.vcf")});
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(Persons(target.path), Persons(SampleDir()));
}

TEST(ExportJson, NamesTheMembersOfEachGroup) {
  ToolRun run = RunBook(SampleDir(), {"export", "--format", "json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_CONTAINS(run.out,
                  "{\"kind\": \"group\", \"name\": \"Friends\", \"storedName\": "
                  "\"Friends\", \"sortWord\": \"Friends\", \"comment\": \"\", "
                  "\"members\": [\"Ann Lee\", \"Bob Ray\", \"Family\", \"Ludwig van "
                  "Beethoven\"]}");
  EXPECT_CONTAINS(run.out,
                  "{\"kind\": \"person\", \"name\": \"Jan van Dijk\", \"storedName\": "
                  "\"Jan van%Dijk\", \"sortWord\": \"van Dijk\", \"address\": "
                  "\"jan.vandijk@example.nl\", \"comment\": \"\"}\n]\n");
  TempDir empty;
  EXPECT_EQ(RunBook(empty.path, {"export", "--format", "json"}).out, "[]\n");
}

TEST(ExportJson, EscapesQuotesControlsAndEightBitText) {
  TempDir dir;
  WriteFile(dir.BookPath(), BuildBook({Person(1, "A \"B\"", "a\\b", "\x01\n\xE9")}));
  EXPECT_CONTAINS(RunBook(dir.path, {"export", "--format", "json"}).out,
                  "\"name\": \"A \\\"B\\\"\", \"storedName\": \"A \\\"B\\\"\", \"sortWord\": "
                  "\"\\\"B\\\"\", \"address\": \"a\\\\b\", \"comment\": \"\\u0001\\n\xC3\xA9\"");
}

TEST(Export, WarnsThatAGroupNamedLikeAnEarlierOneLosesItsMembers) {
  TempDir dir;
  WriteFile(dir.BookPath(),
            BuildBook({Person(1, "Ann Lee", "al"), Group(2, "Team", {1}), Group(3, "TEAM", {1})}));
  ToolRun run = RunBook(dir.path, {"export"});
  EXPECT_EQ(run.status, 0);
  EXPECT_CONTAINS(run.err, "group \"TEAM\" has the name of an earlier group");
  auto cards = StrictVcards(run.out);
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[1].back(), "MEMBER:" + cards[0][1].substr(4));
  EXPECT_EQ(cards[2].back(), "FN:TEAM");
}

TEST(Export, ReportsAnOutputFileThatCannotBeWritten) {
  TempDir dir;
  ToolRun run = RunBook(SampleDir(), {"export", "-o", dir.Join("no/such/file.vcf")});
  EXPECT_EQ(run.status, 3);
  EXPECT_CONTAINS(run.err, "cannot write");
}

TEST(Export, SaysWhyAnOutputFileCannotBeWrittenAndLeavesTheOldOne) {
  TempDir dir;
  std::filesystem::create_directory(dir.Join("folder"));
  struct Case {
    std::string output;
    std::string reason;
  } cases[] = {
      {dir.Join("no/such/file.vcf"), "No such file or directory"},
      {dir.Join("folder"), "Is a directory"},
#ifdef __linux__
      {"/dev/full", "No space left on device"},
#endif
  };
  for (const Case &c : cases) {
    ToolRun run = RunBook(SampleDir(), {"export", "-o", c.output});
    EXPECT_EQ(run.status, 3) << c.output;
    EXPECT_CONTAINS(run.err, "abm: cannot write " + c.output + ": " + c.reason);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            1)
      << "a temporary file was left behind";
}

TEST(Export, ReplacesTheOutputFileWholeKeepingItsPermissions) {
  TempDir dir;
  std::string path = dir.Join("book.csv");
  WriteText(path, "old text\n");
  namespace fs = std::filesystem;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ToolRun run = RunBook(SampleDir(), {"export", "--format", "csv", "-o", path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadText(path), RunBook(SampleDir(), {"export", "--format", "csv"}).out);
#ifndef _WIN32  // Windows keeps a read-only flag, not these bits
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(ImportCsv, RefusesBadRecordsByLineAndAddsTheRest) {
  TempDir dir, files;
  WriteFile(dir.BookPath(), BuildBook({Person(1, "Old Timer", "old")}));
  WriteText(files.Join("in.csv"),
            "Name,Comment,Address,Phone\n"  // line 1: any column order
            "Ann Lee,first,al,123\n"
            "Averyveryverylongname Smith,,x,\n"  // 3: 27 characters
            "No Address,,,\n"
            "\"Multi\nLine\",\"a comment\non two lines\",ml,\n"  // 5 to 7
            "Bad \"quote,,bq,\n"                                 // 8
            ",,nameless,\n"
            "Long Note," +
                std::string(256, 'c') + ",ln,\n" +  // 10
                "Bob Ray,,br\n");                   // 11: a short row
  ToolRun run = RunBook(dir.path, {"import", files.Join("in.csv")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "added 6, refused 2\n");
  std::string in = files.Join("in.csv");
  // Names and notes that do not fit are fitted, and said so.
  EXPECT_CONTAINS(run.err, in + ":3: \"Averyveryverylongname Smith\" stored as \"A. Smith\"\n");
  EXPECT_CONTAINS(run.err, in + ":4: refused \"No Address\": the address is empty\n");
  EXPECT_CONTAINS(run.err, in + ":5: \"Multi\\nLine\" stored as \"Multi Line\"\n");
  EXPECT_CONTAINS(run.err,
                  in + ":8: refused \"Bad \\\"quote\": a quote inside an unquoted field\n");
  EXPECT_CONTAINS(run.err, in + ":9: the name is empty; stored as \"nameless\"\n");
  EXPECT_CONTAINS(run.err, in + ":10: \"Long Note\": the note is cut to 255 characters\n");
  ToolRun list = RunBook(dir.path, {"list"});
  EXPECT_CONTAINS(list.out, "Ann Lee     al        first\n");
  EXPECT_CONTAINS(list.out, "Old Timer");
  EXPECT_CONTAINS(list.out, "Bob Ray");
  EXPECT_EQ(RunBook(dir.path, {"check"}).status, 0);
}

TEST(ImportCsv, LeavesEveryEntryAndGroupAlreadyInTheBookAsItWas) {
  TempDir dir, files;
  WriteFile(dir.BookPath(), SampleBytes());
  std::string before = RunBook(dir.path, {"export", "--format", "json"}).out;
  WriteText(files.Join("in.csv"), "name,address\nAa Aardvark,aa\nZz Zebra,zz\n");
  ASSERT_EQ(RunBook(dir.path, {"import", files.Join("in.csv")}).status, 0);
  std::string after = RunBook(dir.path, {"export", "--format", "json"}).out;
  // The old entries, groups with their members included, in their order.
  std::string old = before.substr(2, before.size() - 5);
  EXPECT_CONTAINS(after, old);
  EXPECT_EQ(RunBook(dir.path, {"expand", "Friends", "--flat"}).out,
            RunBook(SampleDir(), {"expand", "Friends", "--flat"}).out);
  EXPECT_EQ(RunBook(dir.path, {"check"}).status, 0);
}

TEST(ImportCsv, RefusesEveryRecordPastAFullBookAndKeepsTheBook) {
  TempDir dir, files;
  std::vector<FixtureEntry> entries;
  for (uint16_t id = 1; id <= 4094; ++id) entries.push_back(Person(id, "P", "a"));
  WriteFile(dir.BookPath(), BuildBook(entries));
  WriteText(files.Join("in.csv"), "name,address\nLast One,lo\nToo Many,tm\nAlso Not,an\n");
  ToolRun run = RunBook(dir.path, {"import", files.Join("in.csv")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "added 1, refused 2\n");
  EXPECT_CONTAINS(run.err, ":3: refused \"Too Many\": the book is full (4095 entries)\n");
  EXPECT_CONTAINS(run.err, ":4: refused \"Also Not\": the book is full (4095 entries)\n");
  EXPECT_CONTAINS(RunBook(dir.path, {"list", "--json"}).out, "\"name\": \"Last One\"");
}

TEST(ImportCsv, NeedsAHeaderWithNameAndAddress) {
  TempDir dir, files;
  WriteText(files.Join("in.csv"), "who,where\nAnn,al\n");
  ToolRun run = RunBook(dir.path, {"import", files.Join("in.csv")});
  EXPECT_EQ(run.status, 1);
  EXPECT_CONTAINS(run.err, "the header row (line 1) needs a name column");
  EXPECT_FALSE(FileExists(dir.BookPath()));
}

TEST(ImportVcard, ReadsFoldedEscapedCardsAndTheirGroups) {
  TempDir dir, files;
  WriteText(files.Join("in.vcf"),
            "BEGIN:VCARD\r\n"  // 1
            "VERSION:4.0\r\n"
            "FN:Jan van Dijk\r\n"
            "N:van Dijk;Jan;;;\r\n"
            "EMAIL;TYPE=work:jan@exa\r\n"
            " mple.nl\r\n"
            "NOTE:one\\, two\\; three\r\n"
            "END:VCARD\r\n"
            "begin:vcard\n"  // 9: lower case, bare LF
            "version:4.0\n"
            "item1.fn:Solo\n"
            "item1.email:solo@x\n"
            "end:vcard\n"
            "BEGIN:VCARD\r\n"  // 14
            "VERSION:4.0\r\n"
            "KIND:group\r\n"
            "FN:Crew\r\n"
            "END:VCARD\r\n"
            "BEGIN:VCARD\r\n"  // 19
            "VERSION:4.0\r\n"
            "FN:Two Lines\r\n"
            "EMAIL:tl@x\r\n"
            "NOTE:first\\nsecond\r\n"
            "END:VCARD\r\n"
            "BEGIN:VCARD\r\n"  // 25: never ended
            "FN:Cut Off\r\n"
            "EMAIL:co@x\r\n");
  ToolRun run = RunBook(dir.path, {"import", files.Join("in.vcf")});
  EXPECT_EQ(run.status, 1);
  // A note of several lines is kept as one, its lines joined.
  EXPECT_EQ(run.out, "added 4 (1 group), refused 1\n");
  std::string in = files.Join("in.vcf");
  EXPECT_CONTAINS(run.err, in + ":25: refused \"Cut Off\": no END:VCARD\n");
  ToolRun list = RunBook(dir.path, {"list", "--json"});
  EXPECT_CONTAINS(list.out,
                  "\"name\": \"Jan van Dijk\", \"sortWord\": \"van Dijk\", \"address\": "
                  "\"jan@example.nl\", \"comment\": \"one, two; three\"");
  EXPECT_CONTAINS(list.out, "\"name\": \"Solo\"");
  EXPECT_CONTAINS(list.out,
                  "\"name\": \"Two Lines\", \"sortWord\": \"Lines\", \"address\": "
                  "\"tl@x\", \"comment\": \"first / second\"");
  EXPECT_EQ(RunBook(dir.path, {"expand", "Crew"}).out, "(no members)\n");
}

TEST(Import, RefusesAFileItCannotReadAndTellsOtherFormatsByHowTheyBegin) {
  TempDir dir;
  EXPECT_EQ(RunBook(dir.path, {"import", dir.Join("missing.csv")}).status, 3);
  WriteText(dir.Join("list.txt"), "name,address\nA B,ab\n");
  ToolRun run = RunBook(dir.path, {"import", dir.Join("list.txt")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "added 1, refused 0\n");
  ToolRun again = RunBook(dir.path, {"import", "--format", "csv", dir.Join("list.txt")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "added 0, refused 0, 1 already in the book\n");
}

// A vCard's text has an escape for a line break and none for any other
// control character, which a book written by another program may hold: an
// entry holding one is left out by name, from its own card, the groups'
// MEMBERs and the persons' CATEGORIES, and the export ends with status 1.
TEST(ExportVcard, LeavesOutAnEntryHoldingAControlCharacterAndSaysWhich) {
  TempDir dir;
  WriteFile(dir.BookPath(),
            BuildBook({Person(1, "Ann Lee", "al@example.org", "two\r\nlines"),
                       Person(2, "Eve \x1B[2J", "eve@x"), Person(3, "Bo Zed", "bz@x", "a\x01"),
                       Group(4, "Team", {1, 2, 3}), Group(5, "Bell\x07", {1})}));
  ToolRun run = RunBook(dir.path, {"export"});
  EXPECT_EQ(run.status, 1) << run.err;
  const char *const leftOut[] = {
      "group \"Bell\\x07\" left out: its name holds a control character (0x07)",
      "person \"Eve \\x1b[2J\" left out: its name holds a control character (0x1B)",
      "person \"Bo Zed\" left out: its comment holds a control character (0x01)",
  };
  for (const char *warning : leftOut) EXPECT_CONTAINS(run.err, warning);
  std::vector<std::vector<std::string>> cards = StrictVcards(run.out);
  ASSERT_EQ(cards.size(), 2u) << run.out;
  EXPECT_EQ(cards[0][2], "FN:Ann Lee");
  EXPECT_EQ(cards[0][5], "NOTE:two\\nlines");
  EXPECT_EQ(cards[0][6], "CATEGORIES:Team");
  EXPECT_EQ(cards[1][3], "FN:Team");
  EXPECT_EQ(cards[1].size(), 5u) << "one MEMBER, Ann's";
}

// Export followed by import into an empty book gives back every entry, with
// its sort word, and every group with its members, in each format.
TEST(Export, ImportedIntoAnEmptyBookGivesBackEveryEntryInEachFormat) {
  TempDir source;
  WriteFile(
      source.BookPath(),
      BuildBook({Person(1, "Jos\xE9 van%M\xFCller", "j,m@example.de", "a, b; c \\ \x80 \"q\""),
                 Person(2, "Mary Jones  ", "mj", "trailing blanks"),
                 Person(3, "Cher%", "ch", std::string(255, 'c')), Person(4, "Q van%de%Berg", "q@x"),
                 Group(5, "Caf\xE9, Bar", {1, 2}),
                 Person(6,
                        "\x93"
                        "Ann\x94 Lee",
                        "al;x")}));
  for (const char *format : {"vcard", "json", "csv"}) {
    TempDir files, target;
    std::string path = files.Join("book");
    ASSERT_EQ(RunBook(source.path, {"export", "--format", format, "-o", path}).status, 0);
    ToolRun in = RunBook(target.path, {"import", "--format", format, path});
    EXPECT_EQ(in.status, 0) << format << in.err;
    EXPECT_EQ(in.out, "added 6 (1 group), refused 0\n") << format;
    EXPECT_EQ(Everything(target.path), Everything(source.path)) << format;
  }
}

#ifndef _WIN32
// The export as a third-party parser (python3-vobject) reads it: one line a
// card with FN, N's family and given names, EMAIL, NOTE, CATEGORIES, KIND
// and the number of MEMBERs.
TEST(ExportVcard, AThirdPartyParserReadsEveryCardAsTheBookHoldsIt) {
  std::string python = std::string(ABM_DEBIAN_PYTHON) + " ";
  if (std::system((python + "-c 'import vobject' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-vobject is not installed";
  }
  TempDir dir, files;
  WriteFile(dir.BookPath(),
            BuildBook({Person(1, "Jos\xE9 van%M\xFCller", "j,m@example.de", "a, b; c \\ \x80"),
                       Person(2, "Ann Lee", "al@example.org"), Group(3, "Caf\xE9, Bar", {1, 2}),
                       Group(4, "Team", {1})}));
  auto read = [&](const std::string &book) {
    std::string path = files.Join("out.vcf");
    EXPECT_EQ(RunBook(book, {"export", "-o", path}).status, 0);
    ShellRun run = RunShell(python + ABM_READ_VCARDS + " " + path);
    EXPECT_EQ(run.status, 0);
    return run.out;
  };
  EXPECT_EQ(read(dir.path),
            "Caf\u00e9, Bar\t\t\t\t\t\tgroup\t2\n"
            "Ann Lee\tLee\tAnn\tal@example.org\t\tCaf\u00e9, Bar\t\t0\n"
            "Team\t\t\t\t\t\tgroup\t1\n"
            "Jos\u00e9 van M\u00fcller\tvan M\u00fcller\tJos\u00e9\tj,m@example.de\ta, b; c \\ "
            "\u20ac\tCaf\u00e9, Bar,Team\t\t0\n");
  EXPECT_EQ(read(SampleDir()),
            "Cher\tCher\t\tcher@example.com\t\t\t\t0\n"
            "Maria de la Cruz\tde la Cruz\tMaria\tmaria.cruz@example.es\tcousin\tFamily\t\t0\n"
            "Family\t\t\t\tnested in Friends\t\tgroup\t2\n"
            "Friends\t\t\t\t\t\tgroup\t4\n"
            "Ann Lee\tLee\tAnn\tann.lee@example.org\t\tFriends\t\t0\n"
            "Bob Ray\tRay\tBob\tbob@example.net\tmet at the 2019 conference\tFriends\t\t0\n"
            "Ludwig van Beethoven\tvan Beethoven\tLudwig\tludwig@example.at\tBonn, "
            "Vienna\tFriends\t\t0\n"
            "Jan van Dijk\tvan Dijk\tJan\tjan.vandijk@example.nl\t\tFamily\t\t0\n");
}
#endif

}  // namespace
}  // namespace abmtest

// dump and check over the sample book and over malformed books.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/book_writer.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

// The 28-byte book of the file format's worked example.
Bytes AnnAndTeam() { return BuildBook({Person(1, "Ann Lee", "al"), Group(2, "Team", {1})}); }

TEST(Dump, ShowsTheFileAsStoredWithOffsets) {
  TempDir dir;
  WriteFile(dir.BookPath(), AnnAndTeam());
  ToolRun run = RunBook(dir.path, {"dump"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, dir.BookPath() + ": 28 bytes\n" +
                         "format mark 0x02\n"
                         "header count 2 (word 0x0002)\n"
                         "entry 1 at offset 3: ID 1, person\n"
                         "  name     \"Ann Lee\", sort word \"Lee\"\n"
                         "  address  \"al\"\n"
                         "  comment  \"\"\n"
                         "entry 2 at offset 17: ID 2, group\n"
                         "  name     \"Team\", sort word \"Team\"\n"
                         "  members  1: 1 \"Ann Lee\"\n"
                         "  comment  \"\"\n"
                         "end of the entries at offset 28\n");
}

TEST(Dump, ShowsStoredNamesSortWordsAndNestedMembersOfTheSample) {
  ToolRun run = RunBook(SampleDir(), {"dump"});
  EXPECT_EQ(run.status, 0);
  EXPECT_CONTAINS(run.out,
                  "  name     \"Jan van%Dijk\", shown as \"Jan van Dijk\", sort word "
                  "\"van Dijk\"\n");
  EXPECT_CONTAINS(run.out, "entry 4 at offset 108: ID 4, group\n");
  EXPECT_CONTAINS(run.out,
                  "members  4: 5 \"Ann Lee\", 6 \"Bob Ray\", 3 \"Family\", 7 \"Ludwig "
                  "van Beethoven\"\n");
}

TEST(Dump, KeepsFileOrderAndMarksWhatTheReaderIgnores) {
  TempDir dir;
  Bytes bytes = BuildBook({Person(7, "Zed Zulu", "z"), Group(3, "Team", {7, 9, 5000})}, 0x1002);
  bytes[3 + 1] |= 0x20;  // a spare bit in the first ID word
  bytes.push_back(0xEE);
  WriteFile(dir.BookPath(), bytes);
  ToolRun run = RunBook(dir.path, {"dump"});
  EXPECT_EQ(run.status, 0);
  EXPECT_CONTAINS(run.out, "header count 2 (word 0x1002, bits 12-15 ignored)\n");
  EXPECT_CONTAINS(run.out,
                  "entry 1 at offset 3: ID 7, person (ID word 0x2007, bits 12-14 ignored)");
  EXPECT_CONTAINS(run.out, "members  3: 7 \"Zed Zulu\", 9 (names no entry), 5000 (names no entry)");
  EXPECT_CONTAINS(run.out, "1 bytes after the last entry, from offset");
}

TEST(Dump, ShowsWhatItCouldReadOfADamagedFileAndFails) {
  TempDir dir;
  Bytes bytes = AnnAndTeam();
  bytes.resize(20);
  WriteFile(dir.BookPath(), bytes);
  ToolRun run = RunBook(dir.path, {"dump"});
  EXPECT_EQ(run.status, 1);
  EXPECT_CONTAINS(run.out, "entry 1 at offset 3");
  EXPECT_CONTAINS(run.out, "the file ends at offset 20 inside entry 2 of 2 (its name)\n");
}

TEST(Dump, FailsOnAnEmptyFileAndOnAWrongMark) {
  TempDir dir;
  WriteFile(dir.BookPath(), Bytes{});
  ToolRun empty = RunBook(dir.path, {"dump"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_CONTAINS(empty.out, "the file ends at offset 0 inside its header (the format mark)\n");
  WriteFile(dir.BookPath(), Bytes{0x42, 0x00, 0x00});
  ToolRun wrong = RunBook(dir.path, {"dump"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_CONTAINS(wrong.out, "format mark 0x42 (not an address book: 0x02 expected)\n");
}

TEST(Dump, CallsAMissingFileAnEmptyBook) {
  TempDir dir;
  ToolRun run = RunBook(dir.path, {"dump"});
  EXPECT_EQ(run.status, 0);
  EXPECT_CONTAINS(run.out, "no such file (an empty book)");
}

TEST(Check, FindsTheSampleAndTheFilesTheLibraryWritesSound) {
  EXPECT_EQ(RunBook(SampleDir(), {"check"}).status, 0);
  TempDir dir;
  EXPECT_EQ(RunBook(dir.path, {"check"}).status, 0);  // no file: an empty book
  WriteFile(dir.BookPath(), BuildBook({}));
  EXPECT_EQ(RunBook(dir.path, {"check"}).status, 0);
  WriteFile(dir.BookPath(), AnnAndTeam());
  ToolRun run = RunBook(dir.path, {"check"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, dir.BookPath() + ": sound, 2 entries\n");
}

// Each kind of problem, in a small file that has only that problem.
TEST(Check, ReportsEachProblemOnALineOfItsOwn) {
  struct Case {
    const char *what;
    Bytes bytes;
    std::vector<std::string> lines;  // every line check prints
  };
  Bytes truncatedInName = AnnAndTeam();
  truncatedInName.resize(9);
  Bytes truncatedInMembers = AnnAndTeam();
  truncatedInMembers.resize(25);
  Bytes trailing = AnnAndTeam();
  trailing.insert(trailing.end(), {0, 0, 0});
  std::vector<Case> cases = {
      {"wrong mark",
       BuildBook({Person(1, "Ann Lee", "al")}, std::nullopt, 0x01),
       {"wrong format mark 0x01 at offset 0 (0x02 expected)"}},
      {"empty file",
       Bytes{},
       {"truncated: the file ends at offset 0 inside its header (the format mark)"}},
      {"short header",
       Bytes{0x02, 0x01},
       {"truncated: the file ends at offset 2 inside its header (the entry count)"}},
      {"truncated in a name",
       truncatedInName,
       {"truncated: the file ends at offset 9 inside entry 1 of 2 (its name)"}},
      {"truncated in the members",
       truncatedInMembers,
       {"truncated: the file ends at offset 25 inside entry 2 of 2 (its member IDs)"}},
      {"more entries counted than stored",
       BuildBook({Person(1, "Ann Lee", "al")}, 2),
       {"truncated: the file ends at offset 17 inside entry 2 of 2 (its ID word)"}},
      {"trailing bytes", trailing, {"3 trailing bytes after the last entry, from offset 28"}},
      {"count high bits",
       BuildBook({Person(1, "Ann Lee", "al"), Group(2, "Team", {1})}, 0x8002),
       {"header count word 0x8002 has bits 12-15 set; only 2 entries are read"}},
      {"IDs not 1..N",
       BuildBook({Person(1, "Ann Lee", "al"), Group(5, "Team", {1})}),
       {"group \"Team\" (entry 2, offset 17) has ID 5, not 2 (IDs must be 1..N in file order)"}},
      {"members that name nothing",
       BuildBook({Person(1, "Ann Lee", "al"), Group(2, "Team", {1, 3, 4096})}),
       {"group \"Team\" (entry 2, offset 17) has member ID 3, which names no entry",
        "group \"Team\" (entry 2, offset 17) has member ID 4096, which names no entry"}},
      {"a group that contains itself",
       BuildBook({Group(1, "Loop", {1})}),
       {"group \"Loop\" (entry 1, offset 3) contains itself: \"Loop\" > \"Loop\""}},
      {"groups that contain each other",
       BuildBook({Group(1, "A", {2}), Group(2, "B", {3}), Group(3, "C", {1})}),
       {"group \"A\" (entry 1, offset 3) contains itself: \"A\" > \"B\" > \"C\" > \"A\"",
        "group \"B\" (entry 2, offset 11) contains itself: \"B\" > \"C\" > \"A\" > \"B\"",
        "group \"C\" (entry 3, offset 19) contains itself: \"C\" > \"A\" > \"B\" > \"C\""}},
      {"out of order",
       BuildBook(
           {Person(1, "Al Smith", "a"), Person(2, "Cy Jones", "c"), Person(3, "Di Smith", "d")}),
       {"entries out of sorted order: person \"Cy Jones\" (entry 2, offset 17) sorts before "
        "person \"Al Smith\" (entry 1, offset 3)"}},
  };
  for (const Case &c : cases) {
    TempDir dir;
    WriteFile(dir.BookPath(), c.bytes);
    ToolRun run = RunBook(dir.path, {"check"});
    EXPECT_EQ(run.status, 1) << c.what;
    std::string expected;
    for (const std::string &line : c.lines) expected += line + "\n";
    EXPECT_EQ(run.out, expected) << c.what;
  }
}

TEST(Check, AcceptsEqualSortWordsInEitherOrder) {
  TempDir dir;
  WriteFile(dir.BookPath(), BuildBook({Person(1, "Bob Smith", "b"), Person(2, "Ann Smith", "a"),
                                       Person(3, "cy smith", "c")}));
  EXPECT_EQ(RunBook(dir.path, {"check"}).status, 0);
}

TEST(Check, ReportsEveryProblemOfAFileThatHasSeveral) {
  TempDir dir;
  Bytes bytes = BuildBook({Person(4, "Zed Zulu", "z"), Group(2, "Team", {4, 8})});
  bytes.push_back(0);
  WriteFile(dir.BookPath(), bytes);
  ToolRun run = RunBook(dir.path, {"check"});
  EXPECT_EQ(run.status, 1);
  EXPECT_CONTAINS(run.out, "trailing bytes");
  EXPECT_CONTAINS(run.out, "has ID 4, not 1");
  EXPECT_CONTAINS(run.out, "member ID 8, which names no entry");
  EXPECT_CONTAINS(run.out, "entries out of sorted order: group \"Team\"");
}

#ifndef _WIN32
// What stands in the book's place is read the way the library reads a
// book: never waited on, never read past the longest book.
TEST(SpecialFiles, AFifoOrADeviceAsTheBookFailsEveryCommandAtOnce) {
  struct Case {
    const char *what;
    void (*make)(const std::string &path);
  };
  std::vector<Case> cases = {
      {"a FIFO", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a link to /dev/zero",
       [](const std::string &path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
  };
  std::vector<std::vector<std::string>> commands = {
      {"list"},        {"add", "New Person", "np"},
      {"delete", "1"}, {"expand", "Friends"},
      {"dump"},        {"check"},
      {"export"},      {"export", "--format", "json"}};
  for (const Case &c : cases) {
    TempDir dir;
    c.make(dir.BookPath());
    for (const auto &command : commands) {
      ToolRun run = RunBook(dir.path, command);
      EXPECT_EQ(run.status, 3) << c.what << ": " << command[0];
      EXPECT_CONTAINS(run.err, "not a regular file") << c.what << ": " << command[0];
    }
  }
}

TEST(SpecialFiles, AFileLongerThanAnyBookIsReadOnlyAsFarAsABookCanReach) {
  TempDir dir;
  WriteFile(dir.BookPath(), AnnAndTeam());
  std::filesystem::resize_file(dir.BookPath(), 1ull << 30);  // sparse: 1 GB of zeros
  ToolRun check = RunBook(dir.path, {"check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_CONTAINS(check.out, "trailing bytes after the last entry, from offset 28");
  ToolRun dump = RunBook(dir.path, {"dump"});
  EXPECT_CONTAINS(dump.out, "longer than any book; the rest is not read\n");
  EXPECT_CONTAINS(RunBook(dir.path, {"list"}).out, "Ann Lee");
}
#endif

}  // namespace
}  // namespace abmtest

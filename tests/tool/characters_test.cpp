// The book's text is Windows-1252; the tool's arguments, output and exports
// are the terminal's and the formats' UTF-8, on both builds: Windows reads
// the arguments as UTF-16, whatever its ANSI code page, and writes UTF-8 to
// files and pipes.  The Windows suite runs these cases once more under a
// Polish ANSI code page (1250: wine.ToolUnderAnsiCodePage1250).
#include <gtest/gtest.h>

#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#endif

#include <string>
#include <vector>

#include "support/book_writer.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

struct Spelling {
  std::string utf8;
  std::string cp1252;  // as the book stores it
  // What the user types and reads.
  std::string Typed() const { return utf8; }
};

// Names whose every letter Windows-1252 holds, 0x80-0x9F included.
const std::vector<Spelling> &Names() {
  static const std::vector<Spelling> names = {
      {"Jos\u00e9 M\u00fcller",
       "Jos\xE9 M\xFC"
       "ller"},
      {"Zo\u00eb O\u2019Brien",
       "Zo\xEB O\x92"
       "Brien"},
      {"\u0160\u00e1rka Nov\u00e1kov\u00e1", "\x8A\xE1rka Nov\xE1kov\xE1"},
      {"\u0152uvre \u20acuro", "\x8Cuvre \x80uro"},
      {"\u201cQuoted\u201d \u2014 Ann", "\x93Quoted\x94 \x97 Ann"},
  };
  return names;
}

// Built by appending: GCC 12 warns falsely of overlapping copies in a
// literal + string chain at -O2.
std::string InQuotes(const std::string &text) {
  std::string quoted(1, '"');
  quoted += text;
  quoted.push_back('"');
  return quoted;
}

TEST(Characters, AddStoresWindows1252AndEveryCommandAndExportShowsTheText) {
  for (const Spelling &name : Names()) {
    TempDir dir;
    Spelling comment{"caf\u00e9 \u2013 \u00bd", "caf\xE9 \x96 \xBD"};
    ToolRun add = RunBook(dir.path, {"add", name.Typed(), "x@example.org", comment.Typed()});
    ASSERT_EQ(add.status, 0) << name.utf8 << add.err;
    EXPECT_EQ(add.out, "added \"" + name.Typed() + "\"\n");
    EXPECT_EQ(ReadFile(dir.BookPath()),
              BuildBook({Person(1, name.cp1252, "x@example.org", comment.cp1252)}))
        << name.utf8;
    EXPECT_CONTAINS(RunBook(dir.path, {"list"}).out, name.Typed());
    EXPECT_CONTAINS(RunBook(dir.path, {"dump"}).out, InQuotes(name.Typed()));
    EXPECT_EQ(RunBook(dir.path, {"check"}).status, 0) << name.utf8;
    // Exports and JSON are UTF-8 on every build.
    EXPECT_CONTAINS(RunBook(dir.path, {"list", "--json"}).out, InQuotes(name.utf8));
    for (const char *format : {"vcard", "csv", "json"}) {
      std::string out = RunBook(dir.path, {"export", "--format", format}).out;
      EXPECT_CONTAINS(out, name.utf8) << format;
      EXPECT_CONTAINS(out, comment.utf8) << format;
    }
  }
}

TEST(Characters, LimitsCountCharactersOfTheStoredText) {
  TempDir dir;
  Spelling e{"\u00e9", "\xE9"};
  std::string fits, over;
  for (int k = 0; k < 24; ++k) fits += e.Typed();
  ToolRun run = RunBook(dir.path, {"add", fits, "a"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dir.BookPath()), BuildBook({Person(1, std::string(24, '\xE9'), "a")}));
  ToolRun refused = RunBook(dir.path, {"add", fits + e.Typed(), "a"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_CONTAINS(refused.err, "the name is over 24 characters");
}

// Each `add` is refused with its reason and writes no book.
struct RefusedAdd {
  std::vector<std::string> args;
  const char *reason;
};

void ExpectRefused(const std::vector<RefusedAdd> &cases) {
  for (const RefusedAdd &c : cases) {
    TempDir dir;
    std::vector<std::string> args{"add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = RunBook(dir.path, args);
    EXPECT_EQ(run.status, 1) << c.reason;
    EXPECT_CONTAINS(run.err, c.reason);
    EXPECT_FALSE(FileExists(dir.BookPath())) << c.reason;
  }
}

TEST(Characters, ControlCharactersAreRefusedInEveryField) {
  ExpectRefused({
      {{"Al\tBo", "a"}, "the name holds a tab (0x09)"},
      {{"Al Bo", "a\nb"}, "the address holds a line break (0x0A)"},
      {{"Al Bo", "a", "one\rtwo"}, "the comment holds a carriage return (0x0D)"},
      {{"Al Bo", "a", "del\x7F"}, "the comment holds a control character (0x7F)"},
  });
}

TEST(Characters, TablesLineUpByWhatTheTerminalShows) {
  TempDir dir;
  WriteFile(dir.BookPath(), BuildBook({Person(1, "Ann Lee", "al"),
                                       Person(2, "Jos\xE9 M\xFCller", "jm", "\x80 5")}));
  Spelling euro{"\u20ac", "\x80"}, e{"\u00e9", "\xE9"}, u{"\u00fc", "\xFC"};
  EXPECT_EQ(RunBook(dir.path, {"list"}).out,
            "#  Kind    Name         Address  Comment\n"
            "1  person  Ann Lee      al\n"
            "2  person  Jos" +
                e.Typed() + " M" + u.Typed() + "ller  jm       " + euro.Typed() + " 5\n");
}

TEST(Characters, GroupNamesMatchWithTheLibrarysFoldingOfAccentedLetters) {
  TempDir dir;
  WriteFile(dir.BookPath(),
            BuildBook({Person(1, "Ann Lee", "al"), Group(2, "\xC9quipe \xC0 Z\xDCRICH", {1})}));
  Spelling lower{"\u00e9quipe \u00e0 z\u00fcrich", "\xE9quipe \xE0 z\xFCrich"};
  ToolRun run = RunBook(dir.path, {"expand", lower.Typed()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_CONTAINS(run.out, "Ann Lee");
}

TEST(Characters, CheckReportsUtf8StoredByteByByteAndLeavesItAlone) {
  TempDir dir;
  Bytes book =
      BuildBook({Person(1, "Ann Lee", "al"), Person(2, "Jos\xC3\xA9 M\xC3\xBCller", "jm")});
  WriteFile(dir.BookPath(), book);
  ToolRun run = RunBook(dir.path, {"check"});
  EXPECT_EQ(run.status, 1);
  Spelling meant{"Jos\u00e9 M\u00fcller", "Jos\xE9 M\xFCller"};
  EXPECT_CONTAINS(run.out,
                  "(entry 2, offset 17): its name looks like UTF-8 stored as "
                  "Windows-1252 (meant as \"" +
                      meant.Typed() + "\")\n");
  EXPECT_EQ(run.out.find("entry 1"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.BookPath()), book);
}

TEST(Characters, BytesWindows1252LeavesUndefinedAreReportedAndNeverExported) {
  TempDir dir;
  WriteFile(dir.BookPath(), BuildBook({Person(1, "Ann Lee",
                                              "a\x81"
                                              "b")}));
  ToolRun check = RunBook(dir.path, {"check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_CONTAINS(check.out, "its address holds byte 0x81, which Windows-1252 leaves undefined");
  EXPECT_CONTAINS(RunBook(dir.path, {"list"}).out, "a\\x81b");
  for (const char *format : {"vcard", "csv", "json"}) {
    ToolRun run = RunBook(dir.path, {"export", "--format", format, "-o", dir.Join("out")});
    EXPECT_EQ(run.status, 1) << format;
    EXPECT_CONTAINS(run.err, "holds byte 0x81");
    EXPECT_FALSE(FileExists(dir.Join("out"))) << format;
  }
}

// Never a look-alike ("Lukasz") or a question mark, as a conversion
// through the ANSI code page would store, nor that code page's bytes.
TEST(Characters, TextTheBookCannotHoldIsRefusedNamingTheCharacter) {
  ExpectRefused({
      {{"\u0141ukasz Wa\u0142\u0119sa", "lw"},
       "\"\u0141\" (U+0141) is not a character of Windows-1252"},
      {{"Ivan \u0418\u0432\u0430\u043d\u043e\u0432", "iv"}, "\"\u0418\" (U+0418)"},
      {{"Ann Lee", "al", "smile \U0001F600"}, "\"\U0001F600\" (U+1F600)"},
#ifndef _WIN32  // a Windows command line is UTF-16: it holds no stray bytes
      {{"Jos\xE9", "j"}, "the text is not UTF-8 (byte 0xE9)"},
#endif
  });
  ToolRun expand = RunBook(SampleDir(), {"expand", "\u0141"});
  EXPECT_EQ(expand.status, 1);
  EXPECT_CONTAINS(expand.err, "U+0141");
}
#ifdef _WIN32
// The ANSI code page the tool runs under: 1252 in the suite, or the one the
// run asks for; the text cases above must not depend on it.
TEST(Characters, TheRunIsUnderTheAnsiCodePageItAskedFor) {
  const char *asked = std::getenv("ABM_ANSI_CODE_PAGE");
  EXPECT_EQ(std::to_string(GetACP()), asked != nullptr ? asked : "1252");
}
#endif

}  // namespace
}  // namespace abmtest

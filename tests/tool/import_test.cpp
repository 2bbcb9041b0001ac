// import from the files that address books and mail programs write: CSV
// with each exporter's header, vCard 2.1, 3.0 and 4.0, the tool's own JSON,
// standard input; duplicates, and inputs that are no address book at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/book_writer.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

struct ImportCase {
  const char *what;
  const char *file;  // name, which tells the format
  std::string text;
  std::vector<std::string> options;
  // The book afterwards, as 'export --format csv' writes it (stored names,
  // UTF-8), without the header row.
  std::string persons;
  std::string summary;             // the last line of standard output
  std::vector<std::string> notes;  // lines the import writes to standard error
};

void RunImportCases(const std::vector<ImportCase> &cases) {
  for (const ImportCase &c : cases) {
    TempDir dir, files;
    std::string path = files.Join(c.file);
    WriteText(path, c.text);
    std::vector<std::string> args{"import", path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun run = RunBook(dir.path, args);
    EXPECT_EQ(run.out, c.summary + "\n") << c.what << "\n" << run.err;
    for (const std::string &note : c.notes) {
      EXPECT_CONTAINS(run.err, path + ":" + note) << c.what;
    }
    std::string csv = RunBook(dir.path, {"export", "--format", "csv"}).out;
    std::string header = "kind,name,address,comment,members\r\n";
    EXPECT_EQ(csv.substr(std::min(csv.size(), header.size())), c.persons) << c.what;
  }
}

TEST(ImportCsv, ReadsTheHeadersOfTheCommonExporters) {
  RunImportCases({
      {"first, middle and last name, e-mail address columns",
       "outlook.csv",
       "First Name,Middle Name,Last Name,Title,E-mail Address,E-mail 2 Address,Mobile "
       "Phone,Notes\r\n"
       "Jan,,van Dijk,,jan@example.nl,jan.home@example.nl,+31 6 1234,colleague\r\n"
       "Ann,Mary,Lee,Dr.,ann@example.org,,,\r\n",
       {},
       "person,Ann Mary Lee,ann@example.org,,\r\n"
       "person,Jan van%Dijk,jan@example.nl,colleague,\r\n",
       "added 2, refused 0",
       {"2: dropped the further address \"jan.home@example.nl\""}},
      {"name, given, additional and family name, e-mail values",
       "contacts.csv",
       "Name,Given Name,Additional Name,Family Name,Nickname,E-mail 1 - Type,E-mail 1 - "
       "Value,E-mail 2 - Type,E-mail 2 - Value,Notes\n"
       "Maria de la Cruz,Maria,,de la Cruz,,* Home,maria@example.es,,,cousin\n",
       {},
       "person,Maria de%la%Cruz,maria@example.es,cousin,\r\n",
       "added 1, refused 0",
       {}},
      {"display name beside first and last, primary and secondary email",
       "book.csv",
       "First Name,Last Name,Display Name,Nickname,Primary Email,Secondary Email,Notes\n"
       "Ludwig,van Beethoven,Ludwig van Beethoven,,ludwig@example.at,,\"Bonn, Vienna\"\n"
       ",,Cher,,,cher@example.com,\n",
       {},
       "person,Cher,cher@example.com,,\r\n"
       "person,Ludwig van%Beethoven,ludwig@example.at,\"Bonn, Vienna\",\r\n",
       "added 2, refused 0",
       {}},
      {"semicolons, UTF-8 with a byte order mark",
       "semicolon.csv",
       "\xEF\xBB\xBF"
       "First Name;Last Name;E-mail Address;Notes\n"
       "Jos\u00e9;M\u00fcller;jm@example.de;Z\u00fcrich, \u20ac\n",
       {},
       "person,Jos\u00e9 M\u00fcller,jm@example.de,\"Z\u00fcrich, \u20ac\",\r\n",
       "added 1, refused 0",
       {}},
      {"tabs, first, middle and last",
       "tabs.csv",
       "First\tMiddle\tLast\tEmail\n"
       "Bob\t\tRay\tbob@example.net\n",
       {},
       "person,Bob Ray,bob@example.net,,\r\n",
       "added 1, refused 0",
       {}},
      {"Windows-1252 text from an older exporter",
       "old.csv",
       "Name,E-mail Address\r\nRen\xE9 \x8Aim\xF3n,rs@example.fr\r\n",
       {},
       "person,Ren\u00e9 \u0160im\u00f3n,rs@example.fr,,\r\n",
       "added 1, refused 0",
       {}},
      {"no header row, columns given",
       "plain.csv",
       "Ann Lee,ann@example.org,met in Bonn\nBob Ray,bob@example.net,\n",
       {"--columns", "name,address,comment"},
       "person,Ann Lee,ann@example.org,met in Bonn,\r\n"
       "person,Bob Ray,bob@example.net,,\r\n",
       "added 2, refused 0",
       {}},
      {"no header row, a column skipped",
       "plain.csv",
       "x1;Ann Lee;ann@example.org\n",
       {"--columns", ",name,address"},
       "person,Ann Lee,ann@example.org,,\r\n",
       "added 1, refused 0",
       {}},
      {"characters and signs the book cannot hold",
       "refused.csv",
       "Name,Email\n\u0141ukasz Nowak,ln@example.pl\n50% Off,sale@example.com\nAnn Lee,al@x\n",
       {},
       "person,Ann Lee,al@x,,\r\n",
       "added 1, refused 2",
       {"2: refused \"?ukasz Nowak\": \"\u0141\" (U+0141) is not a character of Windows-1252",
        "3: refused \"50% Off\": the name holds \"%\", which the book keeps for joining"}},
  });
}

TEST(ImportVcard, ReadsCardsOfEachVersion) {
  RunImportCases({
      {"2.1: quoted-printable, CHARSET, soft line breaks, PREF",
       "phone.vcf",
       "BEGIN:VCARD\r\n"
       "VERSION:2.1\r\n"
       "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;Jos=C3=A9;;;\r\n"
       "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Jos=C3=A9 M=C3=BCller\r\n"
       "EMAIL;INTERNET:jose@home.example\r\n"
       "EMAIL;PREF;INTERNET:jose@work.example\r\n"
       "NOTE;QUOTED-PRINTABLE:met at the caf=E9 near the =\r\n"
       "station\r\n"
       "END:VCARD\r\n"
       "BEGIN:VCARD\r\n"
       "VERSION:2.1\r\n"
       "N;CHARSET=ISO-8859-1:Ren\xE9;Claire\r\n"
       "EMAIL:cr@example.fr\r\n"
       "END:VCARD\r\n",
       {},
       "person,Jos\u00e9 M\u00fcller,jose@work.example,met at the caf\u00e9 near the station,\r\n"
       "person,Claire Ren\u00e9,cr@example.fr,,\r\n",
       "added 2, refused 0",
       {"1: dropped the further address \"jose@home.example\""}},
      {"3.0: folding, escapes, TYPE=pref, groups of properties, CATEGORIES",
       "export.vcf",
       "BEGIN:VCARD\n"
       "VERSION:3.0\n"
       "PRODID:-//Example//Contacts 1.0//EN\n"
       "N:van Dijk;Jan;;;\n"
       "FN:Jan van Dijk\n"
       "EMAIL;type=INTERNET;type=HOME:jan.home@example.nl\n"
       "item1.EMAIL;type=INTERNET;type=pref:jan@exam\n"
       " ple.nl\n"
       "item1.X-ABLabel:work\n"
       "NOTE:likes cycling\\, chess\\; and tea\n"
       "CATEGORIES:Friends,Chess club\n"
       "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQ\n"
       " AAAQABAAD\n"
       "END:VCARD\n",
       {},
       "person,Jan van%Dijk,jan@example.nl,\"likes cycling, chess; and tea\",\r\n",
       "added 1, refused 0, skipped 2 groups",
       {"1: dropped the further address \"jan.home@example.nl\""}},
      {"4.0: PREF numbers, KIND:group with MEMBER, a name without N",
       "four.vcf",
       "BEGIN:VCARD\r\n"
       "VERSION:4.0\r\n"
       "UID:urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1\r\n"
       "FN:Ann Lee\r\n"
       "EMAIL;PREF=2:ann.other@example.org\r\n"
       "EMAIL;TYPE=work;PREF=1:ann@example.org\r\n"
       "END:VCARD\r\n"
       "BEGIN:VCARD\r\n"
       "VERSION:4.0\r\n"
       "KIND:group\r\n"
       "FN:Team\r\n"
       "MEMBER:urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1\r\n"
       "END:VCARD\r\n",
       {},
       "person,Ann Lee,ann@example.org,,\r\n",
       "added 1, refused 0, skipped 1 group",
       {"1: dropped the further address \"ann.other@example.org\"",
        "8: skipped group \"Team\": groups cannot be added"}},
      {"a name that holds % and one the book cannot hold",
       "odd.vcf",
       "BEGIN:VCARD\nVERSION:3.0\nFN:100% Pat\nEMAIL:p@x\nEND:VCARD\n"
       "BEGIN:VCARD\nVERSION:3.0\nFN:\u65e5\u672c\nEMAIL:n@x\nEND:VCARD\n",
       {},
       "",
       "added 0, refused 2",
       {"1: refused \"100% Pat\": the name holds \"%\"",
        "6: refused \"??\": the name: \"\u65e5\" (U+65E5) is not a character of Windows-1252"}},
  });
}

TEST(ImportJson, ReadsWhatExportWritesBackIntoAnEmptyBook) {
  TempDir files, target;
  ASSERT_EQ(
      RunBook(SampleDir(), {"export", "--format", "json", "-o", files.Join("book.json")}).status,
      0);
  ToolRun run = RunBook(target.path, {"import", files.Join("book.json")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "added 6, refused 0, skipped 2 groups\n");
  EXPECT_EQ(RunBook(target.path, {"list", "--json"}).out,
            RunBook(SampleDir(), {"list", "--json"}).out);
}

TEST(ImportJson, ReadsEscapesAndRefusesWhatIsNotSuchJson) {
  RunImportCases({
      {"escapes and keys in any order",
       "in.json",
       "[{\"address\": \"jm@example.de\", \"name\": \"Jos\\u00e9 M\\u00fcller\", \"comment\": "
       "\"\\u201cquoted\\u201d\", \"extra\": {\"nested\": [1, 2, null]}},\n"
       " {\"kind\": \"person\", \"name\": \"Jan van Dijk\", \"sortWord\": \"van Dijk\", "
       "\"address\": \"jd\"}]\n",
       {},
       "person,Jos\u00e9 M\u00fcller,jm@example.de,\u201cquoted\u201d,\r\n"
       "person,Jan van%Dijk,jd,,\r\n",
       "added 2, refused 0",
       {}},
  });
  TempDir dir, files;
  for (const char *text : {"{\"name\": \"A\"}", "[{\"name\": \"A\", }]", "[{\"name\": \"A\"}] x",
                           "[{\"name\": \"A\\q\"}]", "[{\"name\": \"A\"}"}) {
    WriteText(files.Join("bad.json"), text);
    ToolRun run = RunBook(dir.path, {"import", files.Join("bad.json")});
    EXPECT_EQ(run.status, 1) << text;
    EXPECT_CONTAINS(run.err, "nothing imported") << text;
    EXPECT_FALSE(FileExists(dir.BookPath())) << text;
  }
}

TEST(Import, ReadsStandardInputForADash) {
  TempDir dir;
  ToolRun run = RunTool({"-C", dir.path, "import", "-"}, {},
                        "BEGIN:VCARD\nVERSION:4.0\nFN:Ann Lee\nEMAIL:al@x\nEND:VCARD\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "added 1, refused 0\n");
  ToolRun csv =
      RunTool({"-C", dir.path, "import", "--format", "csv", "-"}, {}, "name,address\nBob Ray,br\n");
  EXPECT_EQ(csv.out, "added 1, refused 0\n") << csv.err;
}

TEST(Import, SkipsAndCountsWhatTheBookHoldsAlready) {
  TempDir dir, files;
  WriteText(files.Join("in.csv"), "name,address,comment\nAnn Lee,al,x\nAnn Lee,al,x\nBo Ray,br,\n");
  ToolRun first = RunBook(dir.path, {"import", files.Join("in.csv")});
  EXPECT_EQ(first.out, "added 2, refused 0, 1 already in the book\n");
  Bytes book = ReadFile(dir.BookPath());
  ToolRun second = RunBook(dir.path, {"import", files.Join("in.csv")});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "added 0, refused 0, 3 already in the book\n");
  EXPECT_EQ(ReadFile(dir.BookPath()), book);
}

TEST(Import, AFileThatIsNoAddressBookAddsNothing) {
  TempDir dir, files;
  WriteFile(dir.BookPath(), BuildBook({Person(1, "Old Timer", "old")}));
  Bytes before = ReadFile(dir.BookPath());
  struct Case {
    const char *what;
    std::string text;
    const char *reason;
  };
  std::vector<Case> cases = {
      {"a line past the bound", "name,address\nA B,ab\n" + std::string(2 << 20, 'x'),
       "line 3: the line is longer than 1048576 bytes"},
      {"UTF-16", std::string("\xFF\xFEn\0a\0", 6), "the file is UTF-16"},
      {"a CSV record past the bound",
       "name,address\n\"" + std::string(600000, 'x') + "\n" + std::string(600000, 'y') + "\n",
       "a record is longer than 1048576 bytes"},
  };
  for (const Case &c : cases) {
    WriteText(files.Join("in.csv"), c.text);
    ToolRun run = RunBook(dir.path, {"import", files.Join("in.csv")});
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_CONTAINS(run.err, c.reason) << c.what;
    EXPECT_CONTAINS(run.err, "nothing imported") << c.what;
    EXPECT_EQ(ReadFile(dir.BookPath()), before) << c.what;
  }
}

#ifndef _WIN32
TEST(Import, AnEndlessOrHugeInputEndsWithAClearErrorInBoundedMemory) {
  TempDir dir, files;
  std::string huge = files.Join("huge.vcf");
  WriteText(huge, "BEGIN:VCARD\n");
  std::filesystem::resize_file(huge, 1ull << 30);  // sparse: a 1 GB file
  for (const std::string &path : {std::string("/dev/zero"), huge}) {
    ToolRun run = RunBook(dir.path, {"import", "--format", "vcard", path});
    EXPECT_EQ(run.status, 1) << path;
    EXPECT_CONTAINS(run.err, "is longer than 1048576 bytes") << path;
    EXPECT_CONTAINS(run.err, "nothing imported") << path;
  }
  EXPECT_FALSE(FileExists(dir.BookPath()));
}
#endif

}  // namespace
}  // namespace abmtest

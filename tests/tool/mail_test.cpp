// add-email: the addresses of mail messages as mail programs write them,
// their display names in RFC 2047 encoded words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/book_writer.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

struct SampleCopy {
  SampleCopy() { EXPECT_TRUE(WriteFile(dir.BookPath(), SampleBytes())); }
  TempDir dir;
};

std::string Message(const std::string &from, const std::string &more = "") {
  return "Return-Path: <bounce@example.net>\r\nFrom: " + from + "\r\n" + more +
         "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\nDate: Mon, 21 Dec 2026 08:00:00 +0100\r\n\r\n"
         "From: not-a-header@example.org\r\nbody\r\n";
}

// Each From: line into an empty book: what add-email says and what the
// book then lists.
TEST(AddEmail, DecodesTheFromLinesMailProgramsWrite) {
  struct Case {
    const char *what;
    std::string from;
    std::string added;  // the name as listed, UTF-8
    std::string address;
  };
  std::vector<Case> cases = {
      {"plain", "Ann Lee <ann@example.org>", "Ann Lee", "ann@example.org"},
      {"quoted, with a comma", "\"Lee, Ann\" <ann@example.org>", "Lee, Ann", "ann@example.org"},
      {"Q in ISO-8859-1", "=?ISO-8859-1?Q?Hans_M=FCller?= <hm@example.de>", "Hans M\u00fcller",
       "hm@example.de"},
      {"B in UTF-8", "=?UTF-8?B?SsO8cmdlbiBXZWnDnw==?= <jw@example.de>", "J\u00fcrgen Wei\u00df",
       "jw@example.de"},
      {"q and b in lower case", "=?utf-8?b?Q2Fmw6k=?= =?utf-8?q?_Cr=C3=A8me?= <cc@example.fr>",
       "Caf\u00e9 Cr\u00e8me", "cc@example.fr"},
      {"Windows-1252, the euro sign", "=?windows-1252?Q?Ren=E9_=80?= <r@example.fr>",
       "Ren\u00e9 \u20ac", "r@example.fr"},
      {"ISO-8859-15", "=?ISO-8859-15?Q?Ren=E9e_=A4?= <re@example.fr>", "Ren\u00e9e \u20ac",
       "re@example.fr"},
      {"ISO-8859-2 letters Windows-1252 has", "=?ISO-8859-2?Q?=A9imon_=AEi=BEek?= <sz@example.cz>",
       "\u0160imon \u017di\u017eek", "sz@example.cz"},
      {"an encoded word inside quotes",
       "\"=?UTF-8?Q?Jos=C3=A9?= Garc\xC3\xAD"
       "a\" <jg@example.es>",
       "Jos\u00e9 Garc\u00eda", "jg@example.es"},
      {"raw UTF-8", "Jos\xC3\xA9 M\xC3\xBCller <jm@example.de>", "Jos\u00e9 M\u00fcller",
       "jm@example.de"},
      {"raw Windows-1252", "Jos\xE9 <j@example.de>", "Jos\u00e9", "j@example.de"},
      {"folded over two lines", "=?UTF-8?Q?Bj=C3=B6rn?=\r\n =?UTF-8?Q?_Berg?= <bb@example.se>",
       "Bj\u00f6rn Berg", "bb@example.se"},
      {"the old comment form", "ol@example.org (Olaf Lund)", "Olaf Lund", "ol@example.org"},
      {"a bare address", "bare.name@example.org", "bare.name", "bare.name@example.org"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    ToolRun run = RunTool({"-C", dir.path, "add-email"}, {}, Message(c.from));
    EXPECT_EQ(run.status, 0) << c.what << "\n" << run.err;
    EXPECT_EQ(run.out, "added \"" + c.added + "\" <" + c.address + ">\n") << c.what;
    EXPECT_CONTAINS(RunBook(dir.path, {"list"}).out, "1  person  " + c.added) << c.what;
  }
}

TEST(AddEmail, RefusesWhatTheBookCannotHoldAndAddsNoAddressTwice) {
  struct Case {
    const char *what;
    std::string from;
    int status;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {"an address beyond Windows-1252", "Lech <\xC5\x82@example.pl>", 1, "",
       "cannot add \"Lech\" <\u0142@example.pl>: the address: \"\u0142\" (U+0142) is not a "
       "character of Windows-1252"},
      {"the address in the book, in other case", "Somebody <ANN.LEE@Example.ORG>", 0,
       "<ANN.LEE@Example.ORG> is in the book already: 5 \"Ann Lee\"\n", ""},
      {"no From: line", "", 1, "", "no address in the message's From: line"},
  };
  for (const Case &c : cases) {
    SampleCopy book;
    std::string message = c.from.empty() ? "Subject: x\n\nbody\n" : Message(c.from);
    ToolRun run = RunTool({"-C", book.dir.path, "add-email"}, {}, message);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.what;
    EXPECT_CONTAINS(run.err, c.err) << c.what;
    EXPECT_EQ(ReadFile(book.dir.BookPath()), SampleBytes()) << c.what;
  }
}

// Every sender gets in: a name the book cannot hold as it is gets fitted
// to it, and add-email says how.
TEST(AddEmail, FitsTheNamesOfSendersToTheBook) {
  struct Case {
    const char *what;
    std::string from;
    std::string added;  // UTF-8
    std::string said;
  };
  std::vector<Case> cases = {
      {"a Polish letter, ISO-8859-2", "=?ISO-8859-2?Q?=A3ukasz_Nowak?= <l@example.pl>",
       "Lukasz Nowak", "\"\u0141ukasz Nowak\" stored as \"Lukasz Nowak\""},
      {"Cyrillic in KOI8-R", "=?KOI8-R?B?8NLJ18XU?= <k@example.ru>", "Privet",
       "\"\u041f\u0440\u0438\u0432\u0435\u0442\" stored as \"Privet\""},
      {"a long German name",
       "=?UTF-8?Q?Maximiliane_Zwetschgenh=C3=A4user-Oberndorfer?= <mz@example.de>",
       "M. Zwetschgenh\u00e4user",
       "\"Maximiliane Zwetschgenh\u00e4user-Oberndorfer\" stored as \"M. Zwetschgenh\u00e4user\""},
      {"a name of CJK only", "=?UTF-8?B?5p2O5bCP6b6N?= <bruce.lee@example.hk>", "bruce.lee",
       "\"\u674e\u5c0f\u9f8d\" stored as \"bruce.lee\""},
      {"an unknown character set", "=?x-unknown?Q?Odd?= <odd.one@example.org>", "odd.one",
       "<odd.one@example.org>: its name is in the character set x-unknown, which cannot be "
       "read; stored as \"odd.one\""},
  };
  for (const Case &c : cases) {
    TempDir dir;
    ToolRun run = RunTool({"-C", dir.path, "add-email"}, {}, Message(c.from));
    EXPECT_EQ(run.status, 0) << c.what << "\n" << run.err;
    EXPECT_CONTAINS(run.out, "added \"" + c.added + "\"") << c.what;
    EXPECT_EQ(run.err, "abm: warning: " + c.said + "\n") << c.what;
    EXPECT_CONTAINS(RunBook(dir.path, {"list"}).out, "1  person  " + c.added) << c.what;
  }
}

TEST(AddEmail, WithAllTakesToAndCcInOneSave) {
  SampleCopy book;
  std::string message =
      Message("Ann Lee <ann.lee@example.org>",
              "To: Bob <bo@example.net>,\r\n \"Zed, Ina\" <iz@example.net>\r\n"
              "Cc: team: Cy Ma <cm@example.net>, bo@example.net;, undisclosed-recipients:;\r\n");
  ToolRun run = RunTool({"-C", book.dir.path, "add-email", "--all"}, {}, message);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "added \"Bob\" <bo@example.net>\n"
            "added \"Zed, Ina\" <iz@example.net>\n"
            "added \"Cy Ma\" <cm@example.net>\n"
            "<ann.lee@example.org> is in the book already: 5 \"Ann Lee\"\n");
  EXPECT_CONTAINS(RunBook(book.dir.path, {"check"}).out, "sound, 11 entries");
  // Without --all only the sender counts.
  ToolRun sender = RunTool({"-C", book.dir.path, "add-email"}, {}, message);
  EXPECT_EQ(sender.out, "<ann.lee@example.org> is in the book already: 7 \"Ann Lee\"\n");
}

// Crafted headers: words that open and never close, and more addresses
// than any book takes, end with an answer and change nothing.
TEST(AddEmail, CraftedHeadersEndWithAnAnswer) {
  std::string unclosed;
  for (int k = 0; k < 100000; ++k) unclosed += "=?utf-8?Q?";
  std::string many;
  for (int k = 0; k < 5000; ++k) many += (k > 0 ? ", p" : "p") + std::to_string(k) + "@example.org";
  SampleCopy book;
  ToolRun open = RunTool({"-C", book.dir.path, "add-email"}, {}, Message(unclosed + " <u@x>"));
  EXPECT_EQ(open.status, 1) << open.err;
  ToolRun crowd = RunTool({"-C", book.dir.path, "add-email", "--all"}, {},
                          Message("a@x", "To: " + many + "\r\n"));
  EXPECT_EQ(crowd.status, 1);
  EXPECT_CONTAINS(crowd.err, "the message names 5001 addresses, more than a book holds (4095)");
  EXPECT_EQ(ReadFile(book.dir.BookPath()), SampleBytes());
}

}  // namespace
}  // namespace abmtest

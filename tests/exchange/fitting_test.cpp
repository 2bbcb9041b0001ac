// The fitting rule: the names of people as they have them, made to fit the
// book (24 characters of Windows-1252), over a table of real names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/entry.h"
#include "text/text.h"

namespace abmtool {
namespace {

// Table-driven: a row's spelling and address go through FittedNameOfUtf8, and the result must have
// the exact text, fit the length and pass Refusal. The shortening steps act in sequence, initials
// first, then dropped middle words, then a cut in the family name, so changing one step can move
// several rows.
TEST(FittingRule, GivesEveryNameABookFormByOneRule) {
  struct Case {
    const char *what;
    std::string spelled;  // UTF-8
    std::string address;
    std::string stored;  // UTF-8 of the book's text
  };
  // Shortening stops as soon as the name fits. "Johann S. F. Wilhelm Bach" is still 25 characters,
  // so Wilhelm becomes "W." too and the result has 20. For Guttenberg, "K. M. N. J. J. Guttenberg"
  // would be 25, so one more middle initial goes and 22 remain.
  std::vector<Case> cases = {
      {"Polish", "\u0141ukasz Nowak", "ln@example.pl", "Lukasz Nowak"},
      {"Polish, every letter", "Zdzis\u0142aw \u017b\u00f3\u0142\u0107 \u015a\u0144ie\u017c\u0105",
       "zz@example.pl", "Zdzislaw Z\u00f3lc Sniez\u0061"},
      {"Czech: letters Windows-1252 has stay", "P\u0159emysl Dvo\u0159\u00e1k", "pd@example.cz",
       "Premysl Dvor\u00e1k"},
      {"Czech: \u0160 and \u017d are in Windows-1252", "\u0160imon \u017di\u017eka",
       "sz@example.cz", "\u0160imon \u017di\u017eka"},
      {"Romanian, comma below", "\u0218tefan \u021airiac", "st@example.ro", "Stefan Tiriac"},
      {"Romanian, cedilla", "\u015etefan \u0162iriac", "st@example.ro", "Stefan Tiriac"},
      {"Hungarian double acute", "Erd\u0151s P\u00e1l", "ep@example.hu", "Erdos P\u00e1l"},
      {"Vietnamese: the accent Windows-1252 has", "Nguy\u1ec5n Th\u1ecb Minh Khai",
       "ntmk@example.vn", "Nguy\u00ean Thi Minh Khai"},
      {"long German: the first name as an initial, then cut at the hyphen",
       "Maximiliane Zwetschgenh\u00e4user-Oberndorfer", "mz@example.de",
       "M. Zwetschgenh\u00e4user"},
      {"middle names as initials, left to right until the name fits",
       "Johann Sebastian Friedrich Wilhelm Bach", "jsb@example.de", "Johann S. F. W. Bach"},
      {"particles in lower case are no middle names", "Ana de la Cruz Mart\u00ednez-Rivera",
       "ac@example.es", "A. de la Mart\u00ednez-Rivera"},
      {"middle words go before the family name is cut", "Anna Maria Luise von Hohenberg-Schmidt",
       "am@example.de", "A. M. Hohenberg-Schmidt"},
      {"middle words go, nearest the family name first",
       "Karl-Theodor Maria Nikolaus Johann Jacob Philipp Franz Joseph Sylvester von und zu "
       "Guttenberg",
       "ktg@example.de", "K. M. N. J. Guttenberg"},
      {"one long word, cut at 24", "Abcdefghijklmnopqrstuvwxyzabc", "a@example.org",
       "Abcdefghijklmnopqrstuvwx"},
      {"Russian",
       "\u0414\u043c\u0438\u0442\u0440\u0438\u0439 \u0428\u043e\u0441\u0442\u0430"
       "\u043a\u043e\u0432\u0438\u0447",
       "ds@example.ru", "Dmitriy Shostakovich"},
      {"Ukrainian", "\u0406\u0432\u0430\u043d \u0424\u0440\u0430\u043d\u043a\u043e",
       "if@example.ua", "Ivan Franko"},
      {"Greek, accents and final sigma",
       "\u03a3\u03c9\u03ba\u03c1\u03ac\u03c4\u03b7\u03c2 \u03a0\u03b1\u03c0\u03b1\u03b4\u03cc"
       "\u03c0\u03bf\u03c5\u03bb\u03bf\u03c2",
       "sp@example.gr", "Sokratis Papadopoulos"},
      {"CJK only: the address's local part", "\u674e\u5c0f\u9f8d", "bruce.lee@example.hk",
       "bruce.lee"},
      {"CJK beside Latin: the Latin stays", "Ann \u674e", "al@example.hk", "Ann"},
      {"no name at all", "", "nameless@example.org", "nameless"},
      {"a local part over 24, cut", "", "a.very.long.local.part.indeed@example.org",
       "a.very.long.local.part.i"},
      {"blanks and a line break", "  Ann \n Lee ", "al@example.org", "Ann Lee"},
      {"a name that fits is kept", "Jan van%Dijk", "jd@example.nl", "Jan van%Dijk"},
  };
  for (const Case &c : cases) {
    std::string stored = FittedNameOfUtf8(c.spelled, c.address);
    EXPECT_EQ(BookToUtf8(stored), c.stored) << c.what;
    EXPECT_LE(stored.size(), static_cast<size_t>(ABM_MAX_NAME_LENGTH)) << c.what;
    // An empty answer means no objection, so a fitted name must also be one the book accepts with
    // this address.
    EXPECT_EQ(Refusal(stored, c.address, ""), "") << c.what;
  }
}

TEST(FittingRule, CutsALongNoteAfterAWord) {
  std::string note;
  while (note.size() < 300) note += "word ";
  // The note is 60 times "word ", 300 bytes. Its first 255 bytes end with the blank after the 51st
  // word; that blank is dropped too, which leaves 254 bytes ending in "d".
  std::string cut = FittedComment(note);
  EXPECT_EQ(cut.size(), 254u);
  EXPECT_EQ(cut.back(), 'd');
  // With no blank to cut at, the cut falls at 255 bytes exactly, inside the word.
  EXPECT_EQ(FittedComment(std::string(256, 'c')), std::string(255, 'c'));
  EXPECT_EQ(FittedComment("short"), "short");
}

}  // namespace
}  // namespace abmtool

// The import readers (CSV, vCard, JSON) at their own interface: small inputs
// in, records out, each record written as one line so that a case shows
// all that the reader made of its file.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exchange/csv_reader.h"
#include "exchange/input.h"
#include "exchange/json_reader.h"
#include "exchange/lines.h"
#include "exchange/vcard_reader.h"

namespace abmtool {
namespace {

// "LINE person NAME <ADDRESS> COMMENT", then what else the record holds.
std::string Shown(const ImportRecord &record) {
  std::string out = std::to_string(record.line) + (record.group ? " group " : " person ");
  out += record.name;
  if (!record.group) out += " <" + record.address + ">";
  if (!record.comment.empty()) out += " \"" + record.comment + "\"";
  auto list = [&](const char *what, const std::vector<std::string> &items) {
    if (items.empty()) return;
    out += std::string(" ") + what + "=";
    for (size_t k = 0; k < items.size(); ++k) {
      if (k > 0) out += '|';
      out += items[k];
    }
  };
  if (!record.uid.empty()) out += " uid=" + record.uid;
  list(record.membersByUid ? "memberUids" : "members", record.members);
  list("categories", record.categories);
  list("notes", record.notes);
  std::vector<std::string> further;
  for (const ImportAddress &one : record.further) {
    further.push_back(one.address + (one.type.empty() ? "" : "(" + one.type + ")"));
  }
  list("further", further);
  if (!record.spelled.empty()) out += " spelled=" + record.spelled;
  if (!record.error.empty()) out += " error=" + record.error;
  return out;
}

struct ReaderCase {
  const char *what;
  std::string text;
  std::vector<std::string> records;  // as Shown writes them
  std::string fatal = "";            // what the stream's error holds, "" for none
  std::vector<std::string> columns = {};
};

enum class Format { kCsv, kVcard, kJson };

// Reads every record of `text`; *fatal gets the stream's error.
std::vector<std::string> ReadAll(Format format, const std::string &text,
                                 const std::vector<std::string> &columns, std::string *fatal) {
  InputStream in;
  OpenMemoryInput(text, &in);
  CsvReader csv;
  csv.in = &in;
  csv.columns = columns;
  VcardReader vcard;
  vcard.in = &in;
  JsonReader json;
  json.in = &in;
  std::vector<std::string> out;
  ImportRecord record;
  // Bounded, so that a reader that never ends fails the case instead.
  for (int k = 0; k < 100; ++k) {
    bool more = format == Format::kCsv     ? csv.Next(&record)
                : format == Format::kVcard ? vcard.NextRecord(&record)
                                           : json.Next(&record);
    if (!more) break;
    out.push_back(Shown(record));
  }
  *fatal = in.error;
  return out;
}

void RunCases(Format format, const std::vector<ReaderCase> &cases) {
  for (const ReaderCase &c : cases) {
    std::string fatal;
    std::vector<std::string> records = ReadAll(format, c.text, c.columns, &fatal);
    EXPECT_EQ(records, c.records) << c.what;
    if (c.fatal.empty()) {
      EXPECT_EQ(fatal, "") << c.what;
    } else {
      EXPECT_NE(fatal.find(c.fatal), std::string::npos) << c.what << ": " << fatal;
    }
  }
}

TEST(CsvReader, ReadsRecordsAndTheirFaults) {
  RunCases(
      Format::kCsv,
      {
          {"a header and two records, CRLF",
           "Name,E-mail Address,Notes\r\nAnn Lee,al@x,met in Bonn\r\nBob Ray,br@x,\r\n",
           {"2 person Ann Lee <al@x> \"met in Bonn\"", "3 person Bob Ray <br@x>"}},
          {"first and last name: the family name is the sort word",
           "First Name,Last Name,Email\nJan,van Dijk,jan@x\n",
           {"2 person Jan van%Dijk <jan@x>"}},
          {"first, middle and last",
           "First,Middle,Last,Email\nAnn,Mary,Lee,a@x\n",
           {"2 person Ann Mary Lee <a@x>"}},
          {"semicolons, found from the first line",
           "Name;Email;Notes\nJos\xE9 Ruiz;jr@x;a, b\n",
           {"2 person Jos\xE9 Ruiz <jr@x> \"a, b\""}},
          {"tabs", "Name\tEmail\nAnn Lee\tal@x\n", {"2 person Ann Lee <al@x>"}},
          {"quoted fields: delimiters, doubled quotes and a line end inside",
           "Name,Email,Notes\n\"Lee, Ann\",al@x,\"say \"\"hi\"\"\nthen go\"\nBob,b@x,\n",
           {"2 person Lee, Ann <al@x> \"say \"hi\"\nthen go\"", "4 person Bob <b@x>"}},
          {"blank lines are no records and keep the numbering",
           "\nName,Email\n\nAnn,a@x\n\n\nBob,b@x\n",
           {"4 person Ann <a@x>", "7 person Bob <b@x>"}},
          {"UTF-8 with a byte order mark becomes book text",
           "\xEF\xBB\xBFName,Email\nJos\xC3\xA9 M\xC3\xBCller \xE2\x82\xAC,jm@x\n",
           {"2 person Jos\xE9 M\xFCller \x80 <jm@x>"}},
          {"Windows-1252 text is taken as it is",
           "Name,Email\nRen\xE9 \x8Aim\xF3n,rs@x\n",
           {"2 person Ren\xE9 \x8Aim\xF3n <rs@x>"}},
          {"further addresses, each once",
           "Name,E-mail Address,E-mail 2 Address,E-mail 3 Address\nAnn,a@x,a2@x,A2@x\n",
           {"2 person Ann <a@x> further=a2@x"}},
          {"Exchange addresses go; Google's values and labels pair up",
           "Name,E-mail Address,E-mail Type,E-mail 2 - Label,E-mail 2 - Value\n"
           "Ann,/o=Org/cn=ann,EX,* Home ::: Work,a@x ::: a.work@x\n",
           {"2 person Ann <a@x> further=a.work@x(work)"}},
          {"faults of one record stay in it",
           "Name,Email\n\"Ann\" Lee,a@x\nBo\"b,b@x\n\"Cy,c@x\n",
           {"2 person Ann Lee <a@x> error=text follows a closing quote",
            "3 person Bo\"b <b@x> error=a quote inside an unquoted field",
            "4 person Cy,c@x <> error=a quoted field is not closed"}},
          {"a letter the book lacks, in its Latin form",
           "Name,Email\n\xC5\x81ukasz,l@x\n",
           {"2 person Lukasz <l@x> spelled=\xC5\x81ukasz"}},
          {"a note's letters in their Latin form, and said",
           "Name,Email,Notes\nAnn,a@x,\xC5\x81\xC3\xB3"
           "d\xC5\xBA\n",
           {"2 person Ann <a@x> \"L\xF3"
            "dz\" notes=the note holds characters Windows-1252 lacks: stored in their Latin "
            "form, those of none left out"}},
          {"a \"%\" in a name",
           "Name,Email\n50% Off,s@x\n",
           {"2 person 50% Off <s@x> error=the name holds \"%\", which the book keeps for joining "
            "the "
            "words of the sort word"}},
          {"the tool's own export: stored names, groups and their members",
           "kind,name,address,comment,members\r\nperson,Jan van%Dijk,jan@x,,\r\n"
           "group,Team,,,Jan van Dijk; Ann Lee\r\n",
           {"2 person Jan van%Dijk <jan@x>", "3 group Team members=Jan van Dijk|Ann Lee"}},
          {"no header: the columns given, one skipped",
           "x1;Ann Lee;al@x\n",
           {"1 person Ann Lee <al@x>"},
           "",
           {"", "name", "address"}},
          {"groups: Google's labels without its own, Outlook's categories",
           "Name,Email,Labels,Categories\nAnn,a@x,* myContacts ::: Friends ::: Work , Golf;Club\n",
           {"2 person Ann <a@x> categories=Friends|Work|Golf|Club"}},
          {"localised headers, accents dropped to match",
           "Pr\xC3\xA9nom;Nom;Adresse de messagerie;Remarques\nLe\xC3\xB3n;Blum;lb@x;ami\n",
           {"2 person Le\xF3n Blum <lb@x> \"ami\""}},
          {"--columns: a header row naming them is skipped",
           "Name,E-mail Address\nAnn Lee,al@x\n",
           {"2 person Ann Lee <al@x>"},
           "",
           {"name", "address"}},
          {"a header without an address column",
           "Name,Phone\nAnn,123\n",
           {},
           "needs a name column"},
          {"an empty file", "", {}, "the file is empty"},
          {"UTF-16 is refused", std::string("\xFF\xFEN\0a\0m\0e\0", 10), {}, "UTF-16"},
      });
}

TEST(CsvReader, KnowsTheColumnNamesItTakes) {
  for (const char *name : {"name", "first", "middle", "last", "address", "comment", "groups",
                           "kind", "members", "", "E-mail Address", "Vorname", "Notes"}) {
    EXPECT_TRUE(IsCsvColumnName(name)) << name;
  }
  for (const char *name : {"phone", "emial", "x"}) EXPECT_FALSE(IsCsvColumnName(name)) << name;
}

TEST(VcardReader, ReadsCardsOfEachVersionAndTheirFaults) {
  RunCases(
      Format::kVcard,
      {
          {"4.0: FN, N's family name as the sort word, the lowest PREF",
           "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:0a\r\nFN:Jan van Dijk\r\nN:van "
           "Dijk;Jan;;;\r\n"
           "EMAIL:home@x\r\nEMAIL;PREF=1:work@x\r\nNOTE:a\\, b\\nc\r\nEND:VCARD\r\n",
           {"1 person Jan van%Dijk <work@x> \"a, b\nc\" uid=0a further=home@x"}},
          {"3.0: folded lines, TYPE=pref, property groups, CATEGORIES",
           "BEGIN:VCARD\nVERSION:3.0\nFN:Ann\n  Lee\nitem1.EMAIL;TYPE=INTERNET:a@x\n"
           "EMAIL;TYPE=INTERNET,pref:p@x\nCATEGORIES:Friends,Work\\,Play\nEND:VCARD\n",
           {"1 person Ann Lee <p@x> categories=Friends|Work,Play further=a@x"}},
          {"2.1: quoted-printable with a soft line break, CHARSET",
           "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCl=\r\n"
           "ler;Hans\r\nEMAIL;PREF;INTERNET:h@x\r\nEND:VCARD\r\n",
           {"1 person Hans M\xFCller <h@x>"}},
          {"no FN: N makes the name; neither: ORG",
           "BEGIN:VCARD\nVERSION:3.0\nN:Lee;Ann;Mary;;\nEMAIL:a@x\nEND:VCARD\n"
           "BEGIN:VCARD\nVERSION:3.0\nORG:Acme;Sales\nEMAIL:o@x\nEND:VCARD\n",
           {"1 person Ann Mary Lee <a@x>", "6 person Acme <o@x>"}},
          {"a group by KIND and MEMBER, and Apple's X- form",
           "BEGIN:VCARD\nVERSION:4.0\nKIND:group\nFN:Team\nMEMBER:urn:uuid:01\nMEMBER:02\nEND:"
           "VCARD\n"
           "BEGIN:VCARD\nVERSION:3.0\nX-ADDRESSBOOKSERVER-KIND:group\nFN:Club\n"
           "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:03\nEND:VCARD\n",
           {"1 group Team memberUids=01|02", "8 group Club memberUids=03"}},
          {"lines outside cards are skipped; a card without an end, then one without END at all",
           "junk\nBEGIN:VCARD\nFN:Ann\nEMAIL:a@x\nBEGIN:VCARD\nFN:Bob\nEMAIL:b@x\n",
           {"2 person Ann <a@x> error=no END:VCARD before the next BEGIN:VCARD",
            "5 person Bob <b@x> error=no END:VCARD"}},
          {"a line that is no property",
           "BEGIN:VCARD\nFN:Ann\nnot a property\nEMAIL:a@x\nEND:VCARD\n",
           {"1 person Ann <a@x> error=line 3 is not a vCard property"}},
          {"a note's letters in their Latin form, a sign of none left out, and said",
           "BEGIN:VCARD\nFN:Ann\nEMAIL:a@x\nNOTE:\xC5\x81\xC3\xB3"
           "d\xC5\xBA \xE2\x98\x83\nEND:VCARD\n",
           {"1 person Ann <a@x> \"L\xF3"
            "dz \" notes=the note holds characters Windows-1252 lacks: "
            "stored in their Latin form, those of none left out"}},
          {"a character the book cannot hold, named by field",
           "BEGIN:VCARD\nFN:Ann\nEMAIL:\xE2\x98\x83@x\nEND:VCARD\n",
           {"1 person Ann <?@x> error=the address: \"\xE2\x98\x83\" (U+2603) is not a "
            "character of Windows-1252, the book's character set"}},
          {"nothing but stray lines", "hello\nworld\n", {}},
          {"UTF-16 is refused", std::string("\xFE\xFF\0B\0E", 6), {}, "UTF-16"},
      });
}

// Every property of each card as "GROUP.NAME;KEY=VALUE;...:VALUE".
std::vector<std::string> PropertiesOfEachCard(const std::string &text) {
  InputStream in;
  OpenMemoryInput(text, &in);
  VcardReader reader;
  reader.in = &in;
  std::vector<std::string> out;
  VcardCard card;
  for (int k = 0; k < 100 && reader.Next(&card); ++k) {
    std::string shown = std::to_string(card.line) + ":";
    // Appended piece by piece: GCC 12 warns falsely of overlapping copies
    // in a literal + string chain at -O2.
    for (const VcardProperty &property : card.properties) {
      shown.append(" ").append(std::to_string(property.line)).append(" ");
      if (!property.group.empty()) shown.append(property.group).append(".");
      shown.append(property.name);
      for (const auto &[key, value] : property.params) {
        shown.append(";").append(key).append("=").append(value);
      }
      shown.append(":").append(property.value);
      if (property.raw.size() > 100) {
        shown.append(" (").append(std::to_string(property.raw.size())).append(")");
      }
    }
    if (!card.error.empty()) shown += " error=" + card.error;
    out.push_back(shown);
  }
  EXPECT_EQ(in.error, "");
  return out;
}

TEST(VcardReader, ReadsEachCardAfreshWhereItReusesTheStringsOfTheCardsBefore) {
  std::string longValue(3000, 'v');
  EXPECT_EQ(PropertiesOfEachCard(
                "BEGIN:VCARD\nitem1.EMAIL;TYPE=work;PREF=1;X=\"a;b:c\":a@x\nNOTE;INTERNET:n\n"
                "X-LONG:" +
                longValue +
                "\nEND:VCARD\n"
                "BEGIN:VCARD\nEMAIL:b@x\nNOTE:m\nX-LONG:short\nbad line\nEND:VCARD\n"
                "BEGIN:VCARD\nitem2.TEL;type=cell:1\nEND:VCARD\n"),
            (std::vector<std::string>{
                "1: 2 item1.EMAIL;TYPE=work;PREF=1;X=a;b:c:a@x 3 NOTE;=INTERNET:n 4 X-LONG:" +
                    longValue + " (3007)",
                "6: 7 EMAIL:b@x 8 NOTE:m 9 X-LONG:short error=line 10 is not a vCard property",
                "12: 13 item2.TEL;TYPE=cell:1"}));
}

TEST(VcardReader, UnfoldsLinesWhereverTheInputsBufferEnds) {
  // The stream reads 64 KiB at a time; the fold falls on each side of that.
  for (size_t before = 65530; before < 65542; ++before) {
    std::string pad = "BEGIN:VCARD\nX-PAD:" + std::string(before - 19, 'p') + "\n";
    std::string text = pad + "FN:Ann\n  Lee\n\tRay\nEMAIL:a@x\nEND:VCARD\n";
    std::vector<std::string> cards = PropertiesOfEachCard(text);
    ASSERT_EQ(cards.size(), 1u) << before;
    std::string tail = cards[0].substr(cards[0].rfind(" 3 FN"));
    EXPECT_EQ(tail, " 3 FN:Ann LeeRay 6 EMAIL:a@x") << before;
  }
}

TEST(VcardReader, CountsTheLinesOutsideCards) {
  std::string text = "x\nBEGIN:VCARD\nFN:A\nEMAIL:a@x\nEND:VCARD\ny\nz\n";
  InputStream in;
  OpenMemoryInput(text, &in);
  VcardReader reader;
  reader.in = &in;
  ImportRecord record;
  while (reader.NextRecord(&record)) {
  }
  EXPECT_EQ(reader.strayLines, 3);
  EXPECT_EQ(reader.strayLine, 1);
}

TEST(JsonReader, ReadsTheExportsArrayAndRefusesOtherJson) {
  RunCases(
      Format::kJson,
      {
          {"persons and groups as export writes them",
           "[\n  {\"kind\": \"person\", \"name\": \"Jan van Dijk\", \"storedName\": \"Jan "
           "van%Dijk\", "
           "\"sortWord\": \"van Dijk\", \"address\": \"jan@x\", \"comment\": \"\"},\n"
           "  {\"kind\": \"group\", \"name\": \"Team\", \"storedName\": \"Team\", \"sortWord\": "
           "\"Team\", \"comment\": \"c\", \"members\": [\"Jan van Dijk\"]}\n]\n",
           {"2 person Jan van%Dijk <jan@x>", "3 group Team \"c\" members=Jan van Dijk"}},
          {"without storedName the sort word decides; unknown keys are skipped",
           "[{\"name\": \"Ann Mary Lee\", \"sortWord\": \"Mary Lee\", \"address\": \"a@x\", "
           "\"phone\": [1, {\"x\": null}]}]",
           {"1 person Ann Mary%Lee <a@x>"}},
          {"escapes and UTF-8 become book text",
           "[{\"name\": \"Jos\\u00e9 \\\"J\\\"\", \"address\": \"j@x\", \"comment\": \"a\\nb\"}]",
           {"1 person Jos\xE9 \"J\" <j@x> \"a\nb\""}},
          {"an empty array", "[]", {}},
          {"a letter the book lacks, in its Latin form",
           "[{\"name\": \"\\u0141ukasz\", \"address\": \"l@x\"}]",
           {"1 person Lukasz <l@x> spelled=\xC5\x81ukasz"}},
          {"a note's letters in their Latin form, and said",
           "[{\"name\": \"Ann\", \"address\": \"a@x\", \"comment\": \"\\u0141\\u00f3d\\u017a\"}]",
           {"1 person Ann <a@x> \"L\xF3"
            "dz\" notes=the note holds characters Windows-1252 lacks: stored in their Latin "
            "form, those of none left out"}},
          {"not an array", "{\"name\": \"Ann\"}", {}, "expected \"[\" at the start"},
          {"an unclosed string", "[{\"name\": \"Ann}]\n", {}, "a string is not closed"},
          {"text after the array", "[] x", {}, "text follows the end of the list"},
          {"a missing comma",
           "[{\"name\": \"A\", \"address\": \"a@x\"} {\"name\": \"B\"}]",
           {"1 person A <a@x>"},
           "expected \",\" or \"]\" after an object"},
          {"nesting past the bound",
           "[{\"x\": " + std::string(40, '[') + "]}]",
           {},
           "nested too deep"},
      });
}

// The stream under every reader: line ends, a byte order mark, a line
// taken back, and the bound on a line.
TEST(InputStream, GivesLinesWithTheirNumbersAndStopsAtAnOverlongOne) {
  struct Case {
    const char *what;
    std::string text;
    std::vector<std::string> lines;
    std::string error = "";
  };
  const Case cases[] = {
      {"LF, CR LF, no end at the last", "a\nb\r\nc", {"1:a", "2:b", "3:c"}},
      {"a UTF-8 byte order mark is skipped",
       "\xEF\xBB\xBF"
       "a\n",
       {"1:a"}},
      {"empty lines are lines", "\n\nx\n", {"1:", "2:", "3:x"}},
      {"a line over the bound ends the stream",
       "ok\n" + std::string(kMaxLineBytes + 1, 'x') + "\nnever\n",
       {"1:ok"},
       "line 2: the line is longer than 1048576 bytes"},
  };
  for (const Case &c : cases) {
    InputStream in;
    OpenMemoryInput(c.text, &in);
    std::vector<std::string> lines;  // "NUMBER:TEXT"
    std::string line, again;
    for (int number = in.line; in.PeekLine(&again) && in.ReadLine(&line); number = in.line) {
      EXPECT_EQ(line, again) << c.what;
      lines.push_back(std::to_string(number) + ":" + line);
    }
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(in.error.substr(0, c.error.size()), c.error) << c.what;
  }
}

TEST(JoinedLines, MakesOneLineOfANoteOfSeveral) {
  const std::pair<std::string, std::string> cases[] = {
      {"one line", "one line"},
      {"", ""},
      {"first\nsecond", "first / second"},
      {"first\r\nsecond\rthird", "first / second / third"},
      {"  first  \n\n\r\n  second \n", "first / second"},
      {"\n\n", ""},
  };
  for (const auto &[note, joined] : cases) EXPECT_EQ(JoinedLines(note), joined) << note;
}

}  // namespace
}  // namespace abmtool

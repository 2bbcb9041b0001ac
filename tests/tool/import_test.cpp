// import from the files that address books and mail programs write: CSV
// with each exporter's header, vCard 2.1, 3.0 and 4.0, the tool's own JSON,
// standard input; duplicates, and inputs that are no address book at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/book_writer.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif
#ifndef _WIN32
#include <sys/wait.h>
#endif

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

// Each case imported into a book that starts as `book` (empty: no file).
void RunImportCases(const std::vector<ImportCase> &cases, const Bytes &book = {}) {
  for (const ImportCase &c : cases) {
    TempDir dir, files;
    if (!book.empty()) WriteFile(dir.BookPath(), book);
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
    std::string header = "kind,name,address,comment,members,sort word\r\n";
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
       "person,Ann Mary Lee,ann@example.org,,,Lee\r\n"
       "person,Jan van Dijk,jan@example.nl,colleague,,van Dijk\r\n",
       "added 2, refused 0",
       {" 1 further address of 1 person not imported"}},
      {"name, given, additional and family name, e-mail values",
       "contacts.csv",
       "Name,Given Name,Additional Name,Family Name,Nickname,E-mail 1 - Type,E-mail 1 - "
       "Value,E-mail 2 - Type,E-mail 2 - Value,Notes\n"
       "Maria de la Cruz,Maria,,de la Cruz,,* Home,maria@example.es,,,cousin\n",
       {},
       "person,Maria de la Cruz,maria@example.es,cousin,,de la Cruz\r\n",
       "added 1, refused 0",
       {}},
      {"display name beside first and last, primary and secondary email",
       "book.csv",
       "First Name,Last Name,Display Name,Nickname,Primary Email,Secondary Email,Notes\n"
       "Ludwig,van Beethoven,Ludwig van Beethoven,,ludwig@example.at,,\"Bonn, Vienna\"\n"
       ",,Cher,,,cher@example.com,\n",
       {},
       "person,Cher,cher@example.com,,,Cher\r\n"
       "person,Ludwig van Beethoven,ludwig@example.at,\"Bonn, Vienna\",,van Beethoven\r\n",
       "added 2, refused 0",
       {}},
      {"semicolons, UTF-8 with a byte order mark",
       "semicolon.csv",
       "\xEF\xBB\xBF"
       "First Name;Last Name;E-mail Address;Notes\n"
       "Jos\u00e9;M\u00fcller;jm@example.de;Z\u00fcrich, \u20ac\n",
       {},
       "person,Jos\u00e9 M\u00fcller,jm@example.de,\"Z\u00fcrich, \u20ac\",,M\u00fcller\r\n",
       "added 1, refused 0",
       {}},
      {"tabs, first, middle and last",
       "tabs.csv",
       "First\tMiddle\tLast\tEmail\n"
       "Bob\t\tRay\tbob@example.net\n",
       {},
       "person,Bob Ray,bob@example.net,,,Ray\r\n",
       "added 1, refused 0",
       {}},
      {"Windows-1252 text from an older exporter",
       "old.csv",
       "Name,E-mail Address\r\nRen\xE9 \x8Aim\xF3n,rs@example.fr\r\n",
       {},
       "person,Ren\u00e9 \u0160im\u00f3n,rs@example.fr,,,\u0160im\u00f3n\r\n",
       "added 1, refused 0",
       {}},
      {"no header row, columns given",
       "plain.csv",
       "Ann Lee,ann@example.org,met in Bonn\nBob Ray,bob@example.net,\n",
       {"--columns", "name,address,comment"},
       "person,Ann Lee,ann@example.org,met in Bonn,,Lee\r\n"
       "person,Bob Ray,bob@example.net,,,Ray\r\n",
       "added 2, refused 0",
       {}},
      {"no header row, a column skipped",
       "plain.csv",
       "x1;Ann Lee;ann@example.org\n",
       {"--columns", ",name,address"},
       "person,Ann Lee,ann@example.org,,,Lee\r\n",
       "added 1, refused 0",
       {}},
      {"letters the book lacks, fitted, and signs it cannot hold",
       "refused.csv",
       "Name,Email\n\u0141ukasz Nowak,ln@example.pl\n50% Off,sale@example.com\nAnn Lee,al@x\n"
       "\u0141ucja Nowak,\n",
       {},
       "person,Ann Lee,al@x,,,Lee\r\nperson,Lukasz Nowak,ln@example.pl,,,Nowak\r\n",
       "added 2, refused 2",
       {"2: \"\u0141ukasz Nowak\" stored as \"Lukasz Nowak\"",
        "3: refused \"50% Off\": the name holds \"%\", which the book keeps for joining",
        "5: refused \"\u0141ucja Nowak\": the address is empty"}},
  });
}

// Files as people have them: Google's labels and Outlook's categories as
// groups, the headers of localised exporters, notes of several lines.
TEST(ImportCsv, ReadsTheGroupsAndLocalisedHeadersOfTheCommonExporters) {
  RunImportCases({
      {"Google: Labels apart by \" ::: \", its own labels skipped",
       "contacts.csv",
       "First Name,Middle Name,Last Name,Nickname,Notes,Labels,E-mail 1 - Label,E-mail 1 - "
       "Value\n"
       "Hans,,M\u00fcller,,,* myContacts ::: Familie ::: * starred,* Home,hans@example.de\n"
       "Jan,,van Dijk,,,* myContacts ::: Work,,jan@example.nl\n",
       {},
       "group,Familie,,,Hans M\u00fcller,Familie\r\n"
       "person,Hans M\u00fcller,hans@example.de,,,M\u00fcller\r\n"
       "person,Jan van Dijk,jan@example.nl,,,van Dijk\r\n"
       "group,Work,,,Jan van Dijk,Work\r\n",
       "added 4 (2 groups), refused 0",
       {}},
      {"Google's older export: Group Membership",
       "google.csv",
       "Name,Given Name,Additional Name,Family Name,Group Membership,E-mail 1 - Type,E-mail 1 - "
       "Value\n"
       "Ann Lee,Ann,,Lee,* myContacts ::: Friends,* Home,ann@example.org\n",
       {},
       "group,Friends,,,Ann Lee,Friends\r\n"
       "person,Ann Lee,ann@example.org,,,Lee\r\n",
       "added 2 (1 group), refused 0",
       {}},
      {"Outlook: Categories apart by \";\"",
       "outlook.csv",
       "First Name,Middle Name,Last Name,E-mail Address,Notes,Categories\r\n"
       "Bob,,Ray,bob@example.net,,Business;Golf\r\n"
       "Cy,,Ng,cy@example.net,,Golf\r\n",
       {},
       "group,Business,,,Bob Ray,Business\r\n"
       "group,Golf,,,Bob Ray; Cy Ng,Golf\r\n"
       "person,Cy Ng,cy@example.net,,,Ng\r\n"
       "person,Bob Ray,bob@example.net,,,Ray\r\n",
       "added 4 (2 groups), refused 0",
       {}},
      {"German, semicolons, Windows-1252",
       "kontakte.csv",
       "Vorname;Nachname;E-Mail-Adresse;Notizen;Kategorien\r\n"
       "J\xFCrgen;Wei\xDF;jw@example.de;Kollege;Arbeit\r\n",
       {},
       "group,Arbeit,,,J\u00fcrgen Wei\u00df,Arbeit\r\n"
       "person,J\u00fcrgen Wei\u00df,jw@example.de,Kollege,,Wei\u00df\r\n",
       "added 2 (1 group), refused 0",
       {}},
      {"German mail client: display name and primary address",
       "adressbuch.csv",
       "Vorname,Nachname,Anzeigename,Spitzname,Prim\u00e4re E-Mail-Adresse,Sekund\u00e4re "
       "E-Mail-Adresse,Notizen\r\n"
       "Anna,Schmidt,Anna Schmidt,,as@example.de,anna@example.org,\r\n",
       {},
       "person,Anna Schmidt,as@example.de,,,Schmidt\r\n",
       "added 1, refused 0",
       {" 1 further address of 1 person not imported"}},
      {"French",
       "contacts.csv",
       "\"Pr\u00e9nom\",\"Deuxi\u00e8me pr\u00e9nom\",\"Nom\",\"Adresse de "
       "messagerie\",\"Notes\",\"Cat\u00e9gories\"\r\n"
       "\"Fran\u00e7ois\",\"\",\"Lef\u00e8vre\",\"fl@example.fr\",\"voisin\",\"Amis\"\r\n",
       {},
       "group,Amis,,,Fran\u00e7ois Lef\u00e8vre,Amis\r\n"
       "person,Fran\u00e7ois Lef\u00e8vre,fl@example.fr,voisin,,Lef\u00e8vre\r\n",
       "added 2 (1 group), refused 0",
       {}},
      {"Spanish",
       "contactos.csv",
       "\"Nombre\",\"Segundo nombre\",\"Apellidos\",\"Direcci\u00f3n de correo "
       "electr\u00f3nico\",\"Notas\"\r\n"
       "\"Mar\u00eda\",\"\",\"de la Cruz\",\"mc@example.es\",\"prima\"\r\n",
       {},
       "person,Mar\u00eda de la Cruz,mc@example.es,prima,,de la Cruz\r\n",
       "added 1, refused 0",
       {}},
      {"Italian",
       "contatti.csv",
       "\"Nome\",\"Secondo nome\",\"Cognome\",\"Indirizzo posta elettronica\",\"Note\"\r\n"
       "\"Giulia\",\"\",\"Rossi\",\"gr@example.it\",\"collega\"\r\n",
       {},
       "person,Giulia Rossi,gr@example.it,collega,,Rossi\r\n",
       "added 1, refused 0",
       {}},
      {"Dutch",
       "contactpersonen.csv",
       "\"Voornaam\",\"Middelste naam\",\"Achternaam\",\"E-mailadres\",\"Notities\","
       "\"Categorie\u00ebn\"\r\n"
       "\"Jan\",\"\",\"de Vries\",\"jdv@example.nl\",\"\",\"Werk\"\r\n",
       {},
       "person,Jan de Vries,jdv@example.nl,,,de Vries\r\n"
       "group,Werk,,,Jan de Vries,Werk\r\n",
       "added 2 (1 group), refused 0",
       {}},
      {"a note of several lines is one comment; an address without \"@\" is taken, with a word",
       "notes.csv",
       "Name,Email,Notes\n"
       "Ann Lee,al@x,\"first line\r\n\r\n  second line  \nthird\"\n"
       "Bob Ray,bob,\n",
       {},
       "person,Ann Lee,al@x,first line / second line / third,,Lee\r\n"
       "person,Bob Ray,bob,,,Ray\r\n",
       "added 2, refused 0",
       {"6: \"Bob Ray\": the address \"bob\" has no \"@\"; imported as it is"}},
      {"--columns: a first row that names the columns is no person",
       "plain.csv",
       "Name,E-mail Address\nAnn Lee,al@x\n",
       {"--columns", "name,address"},
       "person,Ann Lee,al@x,,,Lee\r\n",
       "added 1, refused 0",
       {}},
      {"--columns: a first row of data stays a person",
       "plain.csv",
       "Ann Lee,al@x\nBob Ray,br@x\n",
       {"--columns", "name,address"},
       "person,Ann Lee,al@x,,,Lee\r\n"
       "person,Bob Ray,br@x,,,Ray\r\n",
       "added 2, refused 0",
       {}},
  });
}

// Addresses as the exporters write them: Google's cells of several values
// (" ::: "), Outlook's Exchange addresses beside the SMTP one; the first
// real address is the person's, the others counted, or with
// --every-address each an entry of its own with its type as comment.
TEST(Import, TakesTheRealAddressesOfTheCommonExporters) {
  const std::string google =
      "Name,Given Name,Additional Name,Family Name,Notes,Group Membership,E-mail 1 - Type,"
      "E-mail 1 - Value,E-mail 2 - Type,E-mail 2 - Value,Phone 1 - Type,Phone 1 - Value\r\n"
      "Ann Lee,Ann,,Lee,,* myContacts ::: Friends,* Home ::: Work,"
      "ann@example.org ::: ann.lee@example.com,Other,ann.old@example.net,Mobile,+1 555 0100\r\n"
      "Bob Ray,Bob,,Ray,,* myContacts,* Work,bob@example.org,,,,\r\n";
  const std::string outlook =
      "\"Title\",\"First Name\",\"Middle Name\",\"Last Name\",\"Suffix\",\"Company\",\"Notes\","
      "\"E-mail Address\",\"E-mail Type\",\"E-mail Display Name\",\"E-mail 2 Address\","
      "\"E-mail 2 Type\",\"E-mail 2 Display Name\"\r\n"
      "\"\",\"Cy\",\"\",\"Ma\",\"\",\"Contoso\",\"\",\"/o=ExchangeLabs/ou=Exchange Administrative "
      "Group (FYDIBOHF23SPDLT)/cn=Recipients/cn=4c3e-cyma\",\"EX\",\"Cy Ma (cy.ma@contoso.com)\","
      "\"cy.ma@contoso.com\",\"SMTP\",\"Cy Ma (cy.ma@contoso.com)\"\r\n"
      "\"\",\"Dee\",\"\",\"Ox\",\"\",\"\",\"\",\"/o=ExchangeLabs/ou=x/cn=dee\",\"EX\",\"Dee "
      "Ox\",\"\",\"\","
      "\"\"\r\n";
  const std::string vcard =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Eve Sun\r\nN:Sun;Eve;;;\r\n"
      "EMAIL;TYPE=INTERNET;TYPE=HOME:eve@example.org\r\n"
      "EMAIL;TYPE=INTERNET,WORK:eve.sun@example.com\r\nEMAIL;TYPE=INTERNET:EVE@example.org\r\n"
      "END:VCARD\r\n";
  RunImportCases({
      {"Google: a cell of two addresses and a second address column",
       "google.csv",
       google,
       {},
       "group,Friends,,,Ann Lee,Friends\r\n"
       "person,Ann Lee,ann@example.org,,,Lee\r\n"
       "person,Bob Ray,bob@example.org,,,Ray\r\n",
       "added 3 (1 group), refused 0",
       {" 2 further addresses of 1 person not imported, each person having its first; "
        "--every-address makes an entry of each"}},
      {"Google with --every-address",
       "google.csv",
       google,
       {"--every-address"},
       "group,Friends,,,Ann Lee,Friends\r\n"
       "person,Ann Lee,ann@example.org,,,Lee\r\n"
       "person,Ann Lee,ann.lee@example.com,work,,Lee\r\n"
       "person,Ann Lee,ann.old@example.net,other,,Lee\r\n"
       "person,Bob Ray,bob@example.org,,,Ray\r\n",
       "added 5 (1 group), refused 0",
       {}},
      {"Outlook: SMTP before Exchange; Exchange alone as it is",
       "outlook.csv",
       outlook,
       {"--every-address"},
       "person,Cy Ma,cy.ma@contoso.com,,,Ma\r\n"
       "person,Dee Ox,/o=ExchangeLabs/ou=x/cn=dee,,,Ox\r\n",
       "added 2, refused 0",
       {"3: \"Dee Ox\": the address \"/o=ExchangeLabs/ou=x/cn=dee\" has no \"@\"; imported as it "
        "is"}},
      {"vCard: each address once, its type as comment",
       "eve.vcf",
       vcard,
       {"--every-address"},
       "person,Eve Sun,eve@example.org,,,Sun\r\n"
       "person,Eve Sun,eve.sun@example.com,work,,Sun\r\n",
       "added 2, refused 0",
       {}},
  });
}

// Files in another 8-bit character set, named with --encoding: a Czech
// Outlook's Windows-1250, a Russian phone's KOI8-R; a vCard's own CHARSET
// still counts.
TEST(Import, ReadsFilesInTheCharacterSetEncodingNames) {
  RunImportCases({
      {"Windows-1250",
       "cz.csv",
       "Name,E-mail Address,Notes\r\nP\xF8"
       "emysl Dvo\xF8\xE1k,pd@example.cz,\x8A\xE1rka\r\n",
       {"--encoding", "CP1250"},
       "person,Premysl Dvor\u00e1k,pd@example.cz,\u0160\u00e1rka,,Dvor\u00e1k\r\n",
       "added 1, refused 0",
       {"2: \"P\u0159emysl Dvo\u0159\u00e1k\" stored as \"Premysl Dvor\u00e1k\""}},
      {"KOI8-R, and a value that names its own",
       "ru.vcf",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:\xE9\xD7\xC1\xCE \xF0\xC5\xD4\xD2\xCF\xD7\r\n"
       "NOTE;CHARSET=ISO-8859-1:Caf\xE9\r\nEMAIL:ip@example.ru\r\nEND:VCARD\r\n",
       {"--encoding", "KOI8-R"},
       "person,Ivan Petrov,ip@example.ru,Caf\u00e9,,Petrov\r\n",
       "added 1, refused 0",
       {"1: \"\u0418\u0432\u0430\u043d \u041f\u0435\u0442\u0440\u043e\u0432\" stored as "
        "\"Ivan Petrov\""}},
  });
  TempDir dir, files;
  WriteText(files.Join("a.csv"), "Name,Email\nAnn,a@x\n");
  ToolRun unknown = RunBook(dir.path, {"import", "--encoding", "x-nope", files.Join("a.csv")});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_CONTAINS(unknown.err, "--encoding: \"x-nope\" is no character set this system converts");
  EXPECT_FALSE(FileExists(dir.BookPath()));
}

#ifdef _WIN32
// A file that is not UTF-8 is read as the system's own programs write it,
// in the ANSI code page, and its names are fitted to the book as a UTF-8
// file's are ("Władysław" is stored as "Wladyslaw", and said), never stored
// as the look-alikes its bytes are in Windows-1252 ("W³adys³aw").  On a 1252
// system the bytes are the book's as they are.
TEST(ImportCsv, AFileNotInUtf8IsReadInTheSystemsCodePage) {
  struct Case {
    unsigned page;
    std::string rows;     // after the header, in that code page
    std::string persons;  // the book afterwards, as export writes it
    std::string summary;
    std::string note;  // what the import says of the name it fitted
  };
  const Case cases[] = {
      {1252, "Jos\xE9 Nov\xE1k,j@x\r\n", "person,Jos\u00e9 Nov\u00e1k,j@x,,,Nov\u00e1k\r\n",
       "added 1, refused 0", ""},
      {1250,
       "W\xB3"
       "adys\xB3"
       "aw Szpilman,w@x\r\n\x8Aimon Nov\xE1k,j@x\r\n",
       "person,\u0160imon Nov\u00e1k,j@x,,,Nov\u00e1k\r\nperson,Wladyslaw "
       "Szpilman,w@x,,,Szpilman\r\n",
       "added 2, refused 0", "\"W\u0142adys\u0142aw Szpilman\" stored as \"Wladyslaw Szpilman\""},
      {1251,
       "\xC0\xED\xF2\xEE\xED \xD7\xE5\xF5\xEE\xE2,a@x\r\nAnn \xAB"
       "Bee\xBB Lee,b@x\r\n",
       "person,Anton Chekhov,a@x,,,Chekhov\r\nperson,Ann \u00abBee\u00bb Lee,b@x,,,Lee\r\n",
       "added 2, refused 0",
       "\"\u0410\u043d\u0442\u043e\u043d \u0427\u0435\u0445\u043e\u0432\" stored as \"Anton "
       "Chekhov\""},
      {932, "\x93\xFA\x96\x7B,nihon@x\r\nAnn Lee,a@x\r\n",
       "person,Ann Lee,a@x,,,Lee\r\nperson,nihon,nihon@x,,,nihon\r\n", "added 2, refused 0",
       "\"\u65e5\u672c\" stored as \"nihon\""},
  };
  bool ran = false;
  for (const Case &c : cases) {
    if (c.page != GetACP()) continue;
    ran = true;
    TempDir dir, files;
    std::string path = files.Join("people.csv");
    WriteText(path, "name,email\r\n" + c.rows);
    ToolRun run = RunBook(dir.path, {"import", path});
    EXPECT_EQ(run.out, c.summary + "\n") << run.err;
    if (!c.note.empty()) {
      EXPECT_CONTAINS(run.err, c.note);
    }
    std::string csv = RunBook(dir.path, {"export", "--format", "csv"}).out;
    std::string header = "kind,name,address,comment,members,sort word\r\n";
    EXPECT_EQ(csv.substr(std::min(csv.size(), header.size())), c.persons);
  }
  EXPECT_TRUE(ran) << "no case for code page " << GetACP();
}
#endif

TEST(Import, RefusesUnknownColumnsAndFilesWithoutRecords) {
  TempDir dir, files;
  struct Case {
    const char *what;
    const char *file;
    std::string text;
    std::vector<std::string> options;
    int status;
    std::string message;
  } cases[] = {
      {"an unknown column",
       "plain.csv",
       "Ann,al@x,555\n",
       {"--columns", "name,address,phone"},
       2,
       "--columns: unknown column \"phone\"; the columns are name, first, middle, last, address, "
       "comment, groups, kind, members"},
      {"text that holds no vCard",
       "notes.vcf",
       "hello\nworld\n",
       {},
       1,
       "notes.vcf: no address book records found (read as vcard); nothing imported"},
      {"a header and nothing else",
       "empty.csv",
       "Name,Email\r\n",
       {},
       1,
       "empty.csv: no address book records found (read as csv); nothing imported"},
      {"an empty list",
       "empty.json",
       "[]\n",
       {},
       1,
       "empty.json: no address book records found (read as json); nothing imported"},
  };
  for (const Case &c : cases) {
    std::string path = files.Join(c.file);
    WriteText(path, c.text);
    std::vector<std::string> args{"import", path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun run = RunBook(dir.path, args);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_CONTAINS(run.err, c.message) << c.what;
    EXPECT_FALSE(FileExists(dir.BookPath())) << c.what;
  }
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
       "person,Jos\u00e9 M\u00fcller,jose@work.example,met at the caf\u00e9 near the "
       "station,,M\u00fcller\r\n"
       "person,Claire Ren\u00e9,cr@example.fr,,,Ren\u00e9\r\n",
       "added 2, refused 0",
       {" 1 further address of 1 person not imported"}},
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
       "group,Chess club,,,Jan van Dijk,club\r\n"
       "group,Friends,,,Jan van Dijk,Friends\r\n"
       "person,Jan van Dijk,jan@example.nl,\"likes cycling, chess; and tea\",,van Dijk\r\n",
       "added 3 (2 groups), refused 0",
       {" 1 further address of 1 person not imported"}},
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
       "person,Ann Lee,ann@example.org,,,Lee\r\n"
       "group,Team,,,Ann Lee,Team\r\n",
       "added 2 (1 group), refused 0",
       {" 1 further address of 1 person not imported"}},
      {"an Android card without an address: refused by its name, decoded, as spelled",
       "android.vcf",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Nowak;=C5=81ukasz;;"
       ";\r\n"
       "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C5=81ukasz Nowak\r\nTEL:123\r\nEND:VCARD\r\n",
       {},
       "",
       "added 0, refused 1",
       {"1: refused \"\u0141ukasz Nowak\": the address is empty"}},
      {"a name that holds %, and one of no Latin letter, which the address stands for",
       "odd.vcf",
       "BEGIN:VCARD\nVERSION:3.0\nFN:100% Pat\nEMAIL:p@x\nEND:VCARD\n"
       "BEGIN:VCARD\nVERSION:3.0\nFN:\u65e5\u672c\nEMAIL:n@x\nEND:VCARD\n",
       {},
       "person,n,n@x,,,n\r\n",
       "added 1, refused 1",
       {"1: refused \"100% Pat\": the name holds \"%\"", "6: \"\u65e5\u672c\" stored as \"n\""}},
  });
}

TEST(ImportGroups, MakesGroupsOfCategoriesGroupCardsAndJsonGroups) {
  RunImportCases({
      {"3.0: CATEGORIES, matched without regard to case",
       "categories.vcf",
       "BEGIN:VCARD\nVERSION:3.0\nFN:Ann Lee\nEMAIL:al@x\nCATEGORIES:Friends,Work\nEND:VCARD\n"
       "BEGIN:VCARD\nVERSION:3.0\nFN:Bo Ray\nEMAIL:br@x\nCATEGORIES:work\nEND:VCARD\n"
       "BEGIN:VCARD\nVERSION:3.0\nFN:Cy Ng\nEMAIL:cy@x\nCATEGORIES:50% off\nEND:VCARD\n",
       {},
       "group,Friends,,,Ann Lee,Friends\r\n"
       "person,Ann Lee,al@x,,,Lee\r\n"
       "person,Cy Ng,cy@x,,,Ng\r\n"
       "person,Bo Ray,br@x,,,Ray\r\n"
       "group,Work,,,Ann Lee; Bo Ray,Work\r\n",
       "added 5 (2 groups), refused 0",
       {"13: category \"50% off\" is left out: the name holds \"%\""}},
      {"4.0: KIND:group with MEMBERs named before and after, nested, one unknown",
       "groups.vcf",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Everyone\r\n"
       "MEMBER:urn:uuid:00000000-0000-8000-8000-00000000000a\r\n"
       "MEMBER:urn:uuid:00000000-0000-8000-8000-000000000003\r\n"
       "MEMBER:urn:uuid:00000000-0000-8000-8000-0000000000ff\r\nEND:VCARD\r\n"
       "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:00000000-0000-8000-8000-00000000000a\r\n"
       "KIND:group\r\nFN:Team\r\nNOTE:the team\r\n"
       "MEMBER:urn:uuid:00000000-0000-8000-8000-000000000001\r\n"
       "MEMBER:00000000-0000-8000-8000-000000000002\r\nEND:VCARD\r\n"
       "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:00000000-0000-8000-8000-000000000001\r\n"
       "FN:Ann Lee\r\nEMAIL:al@x\r\nEND:VCARD\r\n"
       "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:00000000-0000-8000-8000-000000000002\r\n"
       "FN:Bo Ray\r\nEMAIL:br@x\r\nEND:VCARD\r\n"
       "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:00000000-0000-8000-8000-000000000003\r\n"
       "FN:Cy Ng\r\nEMAIL:cy@x\r\nEND:VCARD\r\n",
       {},
       "group,Everyone,,,Team; Cy Ng,Everyone\r\n"
       "person,Ann Lee,al@x,,,Lee\r\n"
       "person,Cy Ng,cy@x,,,Ng\r\n"
       "person,Bo Ray,br@x,,,Ray\r\n"
       "group,Team,,the team,Ann Lee; Bo Ray,Team\r\n",
       "added 5 (2 groups), refused 0",
       {"1: group \"Everyone\": the member \"00000000-0000-8000-8000-0000000000ff\" names no "
        "entry of the file or the book; left out"}},
      {"JSON: members by name, a group before its members, one unknown",
       "groups.json",
       "[{\"kind\": \"group\", \"name\": \"Outer\", \"members\": [\"Inner\", \"Ann Lee\", "
       "\"Ghost\"]},\n"
       " {\"kind\": \"group\", \"name\": \"Inner\", \"comment\": \"c\", \"members\": [\"bo "
       "ray\"]},\n"
       " {\"kind\": \"person\", \"name\": \"Ann Lee\", \"address\": \"al\"},\n"
       " {\"kind\": \"person\", \"name\": \"Bo Ray\", \"address\": \"br\"}]\n",
       {},
       "group,Inner,,c,Bo Ray,Inner\r\n"
       "person,Ann Lee,al,,,Lee\r\n"
       "group,Outer,,,Inner; Ann Lee,Outer\r\n"
       "person,Bo Ray,br,,,Ray\r\n",
       "added 4 (2 groups), refused 0",
       {"1: group \"Outer\": the member \"Ghost\" names no entry of the file or the book"}},
  });
}

// Groups of the book are never made twice: an equal group is skipped and
// counted, and what the import adds joins it where the file says so; a
// group that only shares the name is refused.
TEST(ImportGroups, JoinsTheGroupsOfTheBookAndSkipsThoseItHolds) {
  Bytes book = BuildBook(
      {Person(1, "Old Friend", "of"), Group(2, "Friends", {1}), Group(3, "Team", {}, "the team")});
  RunImportCases(
      {
          {"a new person joins by CATEGORIES, one of the book's does not",
           "in.vcf",
           "BEGIN:VCARD\nVERSION:3.0\nFN:Ann Lee\nEMAIL:al\nCATEGORIES:friends\nEND:VCARD\n"
           "BEGIN:VCARD\nVERSION:3.0\nFN:Old Friend\nEMAIL:of\nCATEGORIES:Team\nEND:VCARD\n",
           {},
           "person,Old Friend,of,,,Friend\r\n"
           "group,Friends,,,Old Friend; Ann Lee,Friends\r\n"
           "person,Ann Lee,al,,,Lee\r\n"
           "group,Team,,the team,,Team\r\n",
           "added 1, refused 0, 1 already in the book",
           {}},
          {"an equal group skipped, a group of the same name refused",
           "in.json",
           "[{\"kind\": \"group\", \"name\": \"Team\", \"comment\": \"the team\", \"members\": "
           "[\"Bo Ray\", \"Old Friend\"]},\n"
           " {\"kind\": \"person\", \"name\": \"Bo Ray\", \"address\": \"br\"},\n"
           " {\"kind\": \"group\", \"name\": \"FRIENDS\", \"comment\": \"other\"}]\n",
           {},
           "person,Old Friend,of,,,Friend\r\n"
           "group,Friends,,,Old Friend,Friends\r\n"
           "person,Bo Ray,br,,,Ray\r\n"
           "group,Team,,the team,Bo Ray,Team\r\n",
           "added 1, refused 1, 1 already in the book",
           {"3: refused \"FRIENDS\": the book has another group named \"FRIENDS\""}},
      },
      book);
}

TEST(ImportGroups, AnExportImportedIntoItsOwnBookChangesNothing) {
  for (const char *format : {"vcard", "json", "csv"}) {
    TempDir dir, files;
    WriteFile(dir.BookPath(), SampleBytes());
    std::string path = files.Join("book");
    ASSERT_EQ(RunBook(dir.path, {"export", "--format", format, "-o", path}).status, 0);
    ToolRun run = RunBook(dir.path, {"import", "--format", format, path});
    EXPECT_EQ(run.status, 0) << format << run.err;
    EXPECT_EQ(run.out, "added 0, refused 0, 8 already in the book\n") << format;
    EXPECT_EQ(ReadFile(dir.BookPath()), SampleBytes()) << format;
  }
}

// A save that fails leaves the book as it was, whatever the command had
// changed before it: here the save's temporary file cannot be made.
TEST(ChangeSet, ACommandWhoseSaveFailsChangesNothing) {
  TempDir files;
  WriteText(files.Join("in.csv"), "name,address\nZed Zo,zz\nAnn Lee,al\n");
  std::vector<std::vector<std::string>> commands = {{"import", files.Join("in.csv")},
                                                    {"edit", "1", "--name", "Cher Two"},
                                                    {"group", "new", "Crew"},
                                                    {"group", "add", "Family", "Cher", "Bob Ray"},
                                                    {"group", "remove", "Friends", "Ann Lee"}};
  for (const auto &command : commands) {
    TempDir dir;
    WriteFile(dir.BookPath(), SampleBytes());
    std::filesystem::create_directory(dir.Join("ADDRBOOK.TMP"));
    ToolRun run = RunBook(dir.path, command);
    EXPECT_EQ(run.status, 3) << command[0];
    EXPECT_CONTAINS(run.err, command[0] == "import" ? "nothing imported" : "nothing changed");
    EXPECT_EQ(run.out, "") << command[0];
    EXPECT_EQ(ReadFile(dir.BookPath()), SampleBytes()) << command[0];
  }
}

#ifdef __linux__
// How many times the book file is replaced while `run` runs: each save
// renames its temporary file over ADDRBOOK.DAT.
int Replacements(const std::string &dir, const std::function<void()> &run) {
  int watch = inotify_init1(IN_NONBLOCK);
  EXPECT_GE(watch, 0);
  EXPECT_GE(inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO), 0);
  run();
  int count = 0;
  alignas(inotify_event) char buffer[1 << 16];
  for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char *at = buffer; at < buffer + got;) {
      const auto *event = reinterpret_cast<const inotify_event *>(at);
      if (event->len > 0 && std::string(event->name) == "ADDRBOOK.DAT") ++count;
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  return count;
}

TEST(ImportGroups, WritesAFullBookOfPersonsAndItsGroupsInOneSave) {
  TempDir dir, files;
  std::string csv = "name,address,comment\n";
  for (int k = 0; k < 4095; ++k) {
    csv += "Person" + std::to_string(k) + " Family" + std::to_string(k % 97) + ",p" +
           std::to_string(k) + "@example.org,note\n";
  }
  WriteText(files.Join("big.csv"), csv);
  ToolRun run;
  EXPECT_EQ(Replacements(dir.path,
                         [&] {
                           run = RunBook(dir.path, {"import", files.Join("big.csv")});
                         }),
            1);
  EXPECT_EQ(run.out, "added 4095, refused 0\n") << run.err;
  EXPECT_CONTAINS(RunBook(dir.path, {"check"}).out, "sound, 4095 entries");
  EXPECT_EQ(Replacements(dir.path,
                         [&] {
                           run = RunBook(dir.path, {"import", files.Join("big.csv")});
                         }),
            0);
  EXPECT_EQ(run.out, "added 0, refused 0, 4095 already in the book\n");

  TempDir again;
  ASSERT_EQ(RunBook(SampleDir(), {"export", "-o", files.Join("sample.vcf")}).status, 0);
  EXPECT_EQ(Replacements(again.path,
                         [&] {
                           run = RunBook(again.path, {"import", files.Join("sample.vcf")});
                         }),
            1);
  EXPECT_EQ(run.out, "added 8 (2 groups), refused 0\n") << run.err;
}
#endif

TEST(ImportJson, ReadsWhatExportWritesBackIntoAnEmptyBook) {
  TempDir files, target;
  ASSERT_EQ(
      RunBook(SampleDir(), {"export", "--format", "json", "-o", files.Join("book.json")}).status,
      0);
  ToolRun run = RunBook(target.path, {"import", files.Join("book.json")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "added 8 (2 groups), refused 0\n");
  EXPECT_EQ(RunBook(target.path, {"export", "--format", "json"}).out,
            RunBook(SampleDir(), {"export", "--format", "json"}).out);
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
       "person,Jos\u00e9 M\u00fcller,jm@example.de,\u201cquoted\u201d,,M\u00fcller\r\n"
       "person,Jan van Dijk,jd,,,van Dijk\r\n",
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

// Endless streams of valid records, blank lines or lines outside any card
// end with a clear error once no book could take what they hold.
TEST(Import, AnEndlessStreamOfRecordsOrBlanksEndsWithAClearError) {
  TempDir dir, files;
  struct Case {
    const char *what;
    std::string pipeline;  // what is piped into 'abm import ... -'
    std::string options;
    std::string reason;
  } cases[] = {
      {"the same person over and over", "yes 'Ann Lee,a@x'", "--format csv --columns name,address",
       "more than 65520 records, more than any book can take (4095 entries)"},
      {"cards over and over", "yes 'BEGIN:VCARD'", "--format vcard",
       "more than 65520 records, more than any book can take"},
      {"blank lines", "yes ''", "", "more than 1048576 blank lines in a row"},
      {"lines that are no vCard", "yes hello", "--format vcard",
       "more than 1048576 lines in a row outside any vCard"},
      {"one card of endless short lines", "(echo BEGIN:VCARD; yes X:y)", "--format vcard",
       "a vCard has more than 10000 properties"},
      {"a group of endless members",
       "(printf '[{\"kind\": \"group\", \"name\": \"G\", \"members\": ['; yes '\"a\",')",
       "--format json", "a group lists more than 4095 members"},
  };
  std::string err = files.Join("err");
  for (const Case &c : cases) {
    std::string line = c.pipeline + " | '" + std::string(ABM_TOOL) + "' -C '" + dir.path +
                       "' import " + c.options + " - 2>'" + err + "'";
    int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what;
    std::string message = ReadText(err);
    EXPECT_CONTAINS(message, c.reason) << c.what;
    EXPECT_CONTAINS(message, "nothing imported") << c.what;
  }
  EXPECT_FALSE(FileExists(dir.BookPath()));
}
#endif

}  // namespace
}  // namespace abmtest

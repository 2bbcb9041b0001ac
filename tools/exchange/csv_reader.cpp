#include "exchange/csv_reader.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "exchange/entry.h"
#include "text/text.h"

namespace abmtool {

namespace {

enum Role {
  kRoleName,  // full or display name
  kRoleFirst,
  kRoleMiddle,
  kRoleLast,
  kRoleEmail,
  kRoleComment,
  kRoleKind,
  kRoleMembers,
  kRoleGroups,     // the groups a person is in: labels, categories
  kRoleEmailType,  // the type of the address of the same number: "* Home", "SMTP", "EX"
};

// A Windows-1252 letter beyond ASCII as the ASCII letters it is written
// with when accents are dropped ("é" "e", "ß" "ss", "ë" "e").
const char *Unaccented(unsigned char c) {
  static const char *const kLatin[64] = {
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
      "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "",  "ss",
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
      "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "",  "y"};
  if (c >= 0xC0) return kLatin[c - 0xC0];
  if (c == 0x8A || c == 0x9A) return "s";
  if (c == 0x8E || c == 0x9E) return "z";
  if (c == 0x8C || c == 0x9C) return "oe";
  return "";
}

// Lower-case ASCII letters and digits of a header name, accents dropped:
// "E-mail 1 - Value" reads "email1value", "Prénom" "prenom".
std::string Normalized(const std::string &header) {
  std::string text, problem;
  if (!ImportText(header, "", &text, &problem)) text = header;
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    if (u >= 0x80) out += Unaccented(u);
  }
  return out;
}

bool OneOf(const std::string &n, std::initializer_list<const char *> names) {
  for (const char *name : names) {
    if (n == name) return true;
  }
  return false;
}

// The address columns of the common exporters in English, German, French,
// Spanish, Italian and Dutch, numbered or not ("E-mail 2 Address",
// "E-Mail 2: Adresse", "E-mailadres 2").
bool IsEmailColumn(const std::string &n) {
  std::string stem;
  for (char c : n) {
    if (c < '0' || c > '9') stem.push_back(c);
  }
  return OneOf(stem, {"address",
                      "mail",
                      "email",
                      "emailaddress",
                      "emailvalue",
                      "primaryemail",
                      "secondaryemail",
                      "emailadresse",
                      "primareemailadresse",
                      "sekundareemailadresse",
                      "adressedemessagerie",
                      "adresseemail",
                      "adressemail",
                      "courriel",
                      "adresseelectronique",
                      "adresseelectroniqueprincipale",
                      "adresseelectroniquesecondaire",
                      "direcciondecorreoelectronico",
                      "correoelectronico",
                      "correoelectronicoprincipal",
                      "correoelectronicosecundario",
                      "indirizzopostaelettronica",
                      "indirizzoemail",
                      "postaelettronica",
                      "emailprincipale",
                      "emailsecondaria",
                      "emailadres",
                      "primairemailadres",
                      "secundairemailadres",
                      "eersteemailadres",
                      "tweedeemailadres"});
}

int RoleOf(const std::string &header) {
  std::string n = Normalized(header);
  if (OneOf(n, {"name", "fullname", "displayname", "formattedname", "fn", "anzeigename",
                "vollstandigername", "nomcomplet", "nomaafficher", "nombrecompleto",
                "nombreparamostrar", "nomecompleto", "nomevisualizzato", "volledigenaam",
                "weergavenaam"})) {
    return kRoleName;
  }
  if (OneOf(n, {"firstname", "givenname", "first", "given", "vorname", "prenom", "nombre", "nome",
                "voornaam"})) {
    return kRoleFirst;
  }
  if (OneOf(n, {"middlename", "additionalname", "additionalnames", "middle", "weiterevornamen",
                "zweitervorname", "deuxiemeprenom", "secondprenom", "autresprenoms",
                "segundonombre", "secondonome", "altronome", "middelstenaam", "tweedenaam"})) {
    return kRoleMiddle;
  }
  if (OneOf(n, {"lastname", "familyname", "surname", "last", "family", "sortword", "nachname",
                "familienname", "nom", "nomdefamille", "apellidos", "apellido", "cognome",
                "achternaam"})) {
    return kRoleLast;
  }
  if (IsEmailColumn(n)) return kRoleEmail;
  std::string stem;
  for (char c : n) {
    if (c < '0' || c > '9') stem.push_back(c);
  }
  if (OneOf(stem, {"emailtype", "emaillabel", "emailtyp", "typedemessagerie"})) {
    return kRoleEmailType;
  }
  if (OneOf(n, {"notes", "note", "comment", "comments", "notizen", "anmerkungen", "bemerkungen",
                "remarques", "commentaires", "commentaire", "notas", "nota", "notities",
                "opmerkingen"})) {
    return kRoleComment;
  }
  if (OneOf(n, {"groups", "groupmembership", "labels", "categories", "kategorien", "categorias",
                "categorie", "categorieen"})) {
    return kRoleGroups;
  }
  if (n == "kind") return kRoleKind;
  if (n == "members") return kRoleMembers;
  return -1;
}

// The groups a cell names: Google's labels " ::: " apart, Outlook's
// categories ";" apart; Google's own labels ("* myContacts", "* starred")
// are no groups of the user's.
std::vector<std::string> GroupNames(const std::string &cell) {
  std::vector<std::string> names;
  std::string separator = cell.find(":::") != std::string::npos ? ":::" : ";";
  for (size_t from = 0; from <= cell.size();) {
    size_t end = cell.find(separator, from);
    if (end == std::string::npos) end = cell.size();
    std::string name = cell.substr(from, end - from);
    size_t first = name.find_first_not_of(" \t");
    name = first == std::string::npos
               ? ""
               : name.substr(first, name.find_last_not_of(" \t") + 1 - first);
    if (!name.empty() && name.compare(0, 1, "*") != 0) names.push_back(name);
    from = end + separator.size();
  }
  return names;
}

// The delimiter that splits the first line into the most fields, counting
// outside quotes; a comma when none does.
char DetectDelimiter(const std::string &line) {
  size_t counts[3] = {0, 0, 0};
  const char candidates[3] = {',', ';', '\t'};
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    for (int k = 0; k < 3 && !quoted; ++k) counts[k] += c == candidates[k];
  }
  int best = 0;
  for (int k = 1; k < 3; ++k) {
    if (counts[k] > counts[best]) best = k;
  }
  return candidates[best];
}

// Whether a first line names the given columns itself: each column given
// a name has a field there of the same meaning ("Name" for "name", "E-mail
// Address" for "address").
bool IsHeaderOf(const std::string &line, char delimiter, const std::vector<std::string> &columns) {
  InputStream first;
  OpenMemoryInput(line, &first);
  std::vector<std::string> fields;
  std::string error;
  int number = 0;
  if (!ReadCsvFields(&first, delimiter, &fields, &number, &error)) return false;
  bool named = false;
  for (size_t k = 0; k < columns.size(); ++k) {
    if (columns[k].empty()) continue;
    if (k >= fields.size() || RoleOf(fields[k]) != RoleOf(columns[k])) return false;
    named = true;
  }
  return named;
}

}  // namespace

namespace {

// The number in a column's name, 1 for none: "E-mail 2 Address" 2, so that
// an address and its type pair up.
int NumberOf(const std::string &normalized) {
  int number = 0;
  for (char c : normalized) {
    if (c >= '0' && c <= '9' && number < 1000) number = number * 10 + (c - '0');
  }
  return number > 0 ? number : 1;
}

}  // namespace

bool IsCsvColumnName(const std::string &name) { return name.empty() || RoleOf(name) >= 0; }

bool ReadCsvFields(InputStream *in, char delimiter, std::vector<std::string> *fields, int *line,
                   std::string *error) {
  std::string text;
  fields->clear();
  return ReadCsvFields(in, delimiter, &text, fields, line, error);
}

bool ReadCsvFields(InputStream *in, char delimiter, std::string *line_text,
                   std::vector<std::string> *fields, int *line, std::string *error) {
  error->clear();
  std::string &text = *line_text;
  size_t count = 0;  // fields of this record; those of *fields beyond it are reused
  auto next = [&]() -> std::string & {
    if (count == fields->size()) fields->emplace_back();
    std::string &field = (*fields)[count++];
    field.clear();
    return field;
  };
  // A blank line is no record.
  long blank = 0;
  do {
    *line = in->line;
    if (!in->ReadLine(&text)) return false;
    if (text.empty() && ++blank > kMaxSkippedLines) {
      in->Fail("more than " + std::to_string(kMaxSkippedLines) +
               " blank lines in a row, which no address book export holds");
      return false;
    }
  } while (text.empty());
  std::string *field = &next();
  bool quoted = false, begun = false, closed = false;
  size_t size = 0;
  for (;;) {
    size += text.size();
    if (size > kMaxLineBytes) {
      in->Fail("a record is longer than " + std::to_string(kMaxLineBytes) + " bytes");
      return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (quoted) {
        if (c != '"') {
          field->push_back(c);
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          field->push_back('"');
          ++i;
        } else {
          quoted = false;
          closed = true;
        }
      } else if (c == delimiter) {
        field = &next();
        begun = closed = false;
      } else if (c == '"' && !begun) {
        quoted = begun = true;
      } else {
        if (error->empty() && closed) *error = "text follows a closing quote";
        if (error->empty() && c == '"') *error = "a quote inside an unquoted field";
        field->push_back(c);
        begun = true;
      }
    }
    if (!quoted) break;
    // A quoted field goes on over the line end.
    if (!in->ReadLine(&text)) {
      if (!in->error.empty()) return false;
      if (error->empty()) *error = "a quoted field is not closed";
      break;
    }
    field->push_back('\n');
  }
  fields->resize(count);
  return true;
}

bool CsvReader::Start() {
  started = true;
  if (in->RefuseUtf16()) return false;
  std::string text;
  for (long blank = 0; in->PeekLine(&text) && text.empty(); ++blank) {
    if (blank == kMaxSkippedLines) {
      in->Fail("more than " + std::to_string(kMaxSkippedLines) +
               " blank lines in a row, which no address book export holds");
      return false;
    }
    in->ReadLine(&text);
  }
  if (!in->error.empty()) return false;
  delimiter = DetectDelimiter(text);
  std::vector<std::string> header = columns;
  bool headerRow = columns.empty();
  if (headerRow) {
    std::string error;
    int line = 0;
    if (!ReadCsvFields(in, delimiter, &header, &line, &error)) {
      if (in->error.empty()) in->error = "the file is empty: no header row";
      return false;
    }
  } else if (IsHeaderOf(text, delimiter, columns)) {
    in->ReadLine(&text);  // the columns are given; the file's names for them are no person
  }
  bool hasName = false, hasEmail = false, hasKind = false, hasPlainName = false, hasLast = false;
  for (size_t k = 0; k < header.size(); ++k) {
    int role = RoleOf(header[k]);
    if (role < 0) continue;
    roles.push_back({role, k, NumberOf(Normalized(header[k]))});
    hasName = hasName || role == kRoleName || role == kRoleFirst || role == kRoleLast;
    hasPlainName = hasPlainName || (role == kRoleName && Normalized(header[k]) == "name");
    hasEmail = hasEmail || role == kRoleEmail;
    hasKind = hasKind || role == kRoleKind;
    hasLast = hasLast || role == kRoleLast;
  }
  // The tool's own export writes "kind" and "name"; before it wrote the
  // sort word beside it, the name in its stored form.
  storedNames = hasKind && hasPlainName && !hasLast;
  sortWords = hasKind && hasPlainName && hasLast;
  if (!hasName || !hasEmail) {
    in->error = std::string(headerRow ? "the header row (line 1)" : "--columns") +
                " needs a name column (\"name\", \"Display Name\", \"First Name\", ...) and an "
                "address column (\"address\", \"E-mail Address\", \"Email\", ...)" +
                (headerRow ? "; for a file without a header row, give --columns" : "");
    return false;
  }
  return true;
}

namespace {

// A record's cells by the role of their column, in book text.
struct CsvCells {
  std::string name, first, middle, last, comment, kind, members;
  // The address cells and the type cells, with their columns' numbers.
  std::vector<std::pair<int, std::string>> emails, types;
  // The name cells as spelled (UTF-8), kept when one of them had letters
  // given their Latin forms (`latin`).
  std::string spelled[4];
  bool latin = false;
};

// The cells of `fields` that have a role, in book text; a cell the book
// cannot hold is kept as shown, the first such fault the record's error.
// Groups cells go straight into the record's categories.
void SortCells(const CsvReader &reader, const std::vector<std::string> &fields, CsvCells *cells,
               ImportRecord *record, std::string *problem) {
  const std::vector<CsvReader::Column> &roles = reader.roles;
  static const std::string kNone;
  for (const CsvReader::Column &column : roles) {
    const std::string &raw = column.index < fields.size() ? fields[column.index] : kNone;
    std::string text;
    if (IsAscii(raw) && (column.role <= kRoleLast || column.role == kRoleComment)) {
      // Book text as it stands, and as spelled.
      text = raw;
      if (column.role <= kRoleLast) cells->spelled[column.role] = raw;
    } else if (column.role <= kRoleLast) {
      // A name cell: the book takes every name.
      std::string &spelled = cells->spelled[column.role];
      if (!ImportNameText(raw, reader.charset, &text, &spelled, problem)) {
        if (record->error.empty()) record->error = *problem;
        text = ShownText(raw);
      }
      cells->latin = cells->latin || spelled != BookToUtf8(text);
    } else if (column.role == kRoleComment) {
      // A note, too, is taken with its letters in their Latin form.
      std::string spelled;
      if (!ImportNameText(raw, reader.charset, &text, &spelled, problem)) {
        if (record->error.empty()) record->error = *problem;
        text = ShownText(raw);
      } else if (spelled != BookToUtf8(text)) {
        record->notes.push_back(kNoteInLatin);
      }
    } else if (!ImportText(raw, reader.charset, &text, problem)) {
      if (record->error.empty()) record->error = *problem;
      text = ShownText(raw);
    }
    switch (column.role) {
      case kRoleName:
        if (cells->name.empty()) cells->name = std::move(text);
        break;
      case kRoleFirst:
        cells->first = std::move(text);
        break;
      case kRoleMiddle:
        cells->middle = std::move(text);
        break;
      case kRoleLast:
        cells->last = std::move(text);
        break;
      case kRoleEmail:
        if (!text.empty()) cells->emails.emplace_back(column.number, std::move(text));
        break;
      case kRoleEmailType:
        cells->types.emplace_back(column.number, std::move(text));
        break;
      case kRoleComment:
        cells->comment = std::move(text);
        break;
      case kRoleKind:
        cells->kind = std::move(text);
        break;
      case kRoleMembers:
        cells->members = std::move(text);
        break;
      case kRoleGroups:
        for (const std::string &group : GroupNames(text)) record->categories.push_back(group);
        break;
    }
  }
}

// The record's name in stored form: as written in the tool's own export,
// else made from the name, first, middle and last name cells.
void SettleName(const CsvCells &cells, const CsvReader &reader, ImportRecord *record,
                std::string *problem) {
  bool storedNames = reader.storedNames;
  if (cells.latin) {
    auto joined = [](const std::string &a, const std::string &b) {
      return a.empty() || b.empty() ? a + b : a + " " + b;
    };
    const std::string *spelled = cells.spelled;
    record->spelled =
        !spelled[kRoleName].empty()
            ? DisplayName(spelled[kRoleName])
            : joined(joined(spelled[kRoleFirst], spelled[kRoleMiddle]), spelled[kRoleLast]);
  }
  if (storedNames) {
    record->name = cells.name;
    return;
  }
  // The tool's own export: the sort word ends the name exactly as written,
  // blanks included.
  size_t at = cells.name.size() - std::min(cells.name.size(), cells.last.size());
  if (reader.sortWords && cells.name.compare(at, std::string::npos, cells.last) == 0 &&
      cells.name.find('%') == std::string::npos) {
    Entry entry;
    entry.name = cells.name;
    entry.sortOffset = at;
    record->name = entry.StoredName();
    return;
  }
  std::string given = cells.first.empty() || cells.middle.empty()
                          ? cells.first + cells.middle
                          : cells.first + " " + cells.middle;
  if (!StoredNameOf(cells.name, given, cells.last, &record->name, problem)) {
    record->name = cells.name.empty() ? given + " " + cells.last : cells.name;
    if (record->error.empty()) record->error = *problem;
  }
}

// The values of a cell that holds several, Google's way: " ::: " between.
std::vector<std::string> Values(const std::string &cell) {
  std::vector<std::string> values;
  for (size_t from = 0; from <= cell.size();) {
    size_t end = std::min(cell.find(":::", from), cell.size());
    size_t first = cell.find_first_not_of(" \t", from);
    size_t last = cell.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
    if (first < end && last != std::string::npos && last >= first) {
      values.push_back(cell.substr(first, last + 1 - first));
    }
    from = end + 3;
  }
  return values;
}

// The record's addresses in column order, each with the type its number's
// type column gives it, value by value.
std::vector<ImportAddress> AddressesOf(const CsvCells &cells) {
  std::vector<ImportAddress> addresses;
  for (const auto &[number, cell] : cells.emails) {
    std::vector<std::string> types;
    for (const auto &[typeNumber, type] : cells.types) {
      if (typeNumber == number) types = Values(type);
    }
    std::vector<std::string> values = Values(cell);
    for (size_t k = 0; k < values.size(); ++k) {
      addresses.push_back({values[k], k < types.size() ? types[k] : ""});
    }
  }
  return addresses;
}

// The tool's own export lists a group's members by name, "; " between.
std::vector<std::string> MemberNames(const std::string &members) {
  std::vector<std::string> names;
  size_t from = 0;
  while (!members.empty() && from <= members.size()) {
    size_t end = members.find("; ", from);
    if (end == std::string::npos) end = members.size();
    names.push_back(members.substr(from, end - from));
    from = end + 2;
  }
  return names;
}

}  // namespace

bool CsvReader::Next(ImportRecord *record) {
  *record = ImportRecord();
  if (!started && !Start()) return false;
  if (!ReadCsvFields(in, delimiter, &line_, &fields_, &record->line, &record->error)) return false;
  CsvCells cells;
  std::string problem;
  SortCells(*this, fields_, &cells, record, &problem);
  record->group = !cells.kind.empty() && Normalized(cells.kind) == "group";
  SettleName(cells, *this, record, &problem);
  record->comment = std::move(cells.comment);
  if (record->group) {
    record->members = MemberNames(cells.members);
    return true;
  }
  SettleAddresses(AddressesOf(cells), record);
  return true;
}

}  // namespace abmtool

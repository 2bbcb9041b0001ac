#include "exchange/csv_reader.h"

#include <cstddef>

#include "exchange/entry.h"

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
};

// Lower-case letters and digits of a header name: "E-mail 1 - Value" reads
// "email1value".
std::string Normalized(const std::string &header) {
  std::string out;
  for (char c : header) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

bool IsEmailColumn(const std::string &n) {
  if (n == "address" || n == "mail" || n == "primaryemail" || n == "secondaryemail") return true;
  size_t at = n.find("email");
  if (at != 0) return false;
  std::string rest = n.substr(5);
  // "email", "email2", "emailaddress", "email2address", "email1value"
  size_t digits = rest.find_first_not_of("0123456789");
  std::string tail = digits == std::string::npos ? "" : rest.substr(digits);
  return tail.empty() || tail == "address" || tail == "value";
}

int RoleOf(const std::string &header) {
  std::string n = Normalized(header);
  if (n == "name" || n == "fullname" || n == "displayname" || n == "formattedname" || n == "fn") {
    return kRoleName;
  }
  if (n == "firstname" || n == "givenname" || n == "first" || n == "given") return kRoleFirst;
  if (n == "middlename" || n == "additionalname" || n == "additionalnames" || n == "middle") {
    return kRoleMiddle;
  }
  if (n == "lastname" || n == "familyname" || n == "surname" || n == "last" || n == "family") {
    return kRoleLast;
  }
  if (IsEmailColumn(n)) return kRoleEmail;
  if (n == "notes" || n == "note" || n == "comment" || n == "comments") return kRoleComment;
  if (n == "kind") return kRoleKind;
  if (n == "members") return kRoleMembers;
  return -1;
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

}  // namespace

bool ReadCsvFields(InputStream *in, char delimiter, std::vector<std::string> *fields, int *line,
                   std::string *error) {
  fields->clear();
  error->clear();
  std::string text;
  // A blank line is no record.
  do {
    *line = in->line;
    if (!in->ReadLine(&text)) return false;
  } while (text.empty());
  std::string field;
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
          field.push_back(c);
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
          closed = true;
        }
      } else if (c == delimiter) {
        fields->push_back(field);
        field.clear();
        begun = closed = false;
      } else if (c == '"' && !begun) {
        quoted = begun = true;
      } else {
        if (error->empty() && closed) *error = "text follows a closing quote";
        if (error->empty() && c == '"') *error = "a quote inside an unquoted field";
        field.push_back(c);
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
    field.push_back('\n');
  }
  fields->push_back(field);
  return true;
}

bool CsvReader::Start() {
  started = true;
  if (in->RefuseUtf16()) return false;
  std::string text;
  while (in->PeekLine(&text) && text.empty()) in->ReadLine(&text);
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
  }
  bool hasName = false, hasEmail = false, hasKind = false, hasPlainName = false;
  for (size_t k = 0; k < header.size(); ++k) {
    int role = RoleOf(header[k]);
    if (role < 0) continue;
    roles.push_back({role, k});
    hasName = hasName || role == kRoleName || role == kRoleFirst || role == kRoleLast;
    hasPlainName = hasPlainName || (role == kRoleName && Normalized(header[k]) == "name");
    hasEmail = hasEmail || role == kRoleEmail;
    hasKind = hasKind || role == kRoleKind;
  }
  // The tool's own export writes "kind" and "name", and the name in its
  // stored form.
  storedNames = hasKind && hasPlainName;
  if (!hasName || !hasEmail) {
    in->error = std::string(headerRow ? "the header row (line 1)" : "--columns") +
                " needs a name column (\"name\", \"Display Name\", \"First Name\", ...) and an "
                "address column (\"address\", \"E-mail Address\", \"Email\", ...)" +
                (headerRow ? "; for a file without a header row, give --columns" : "");
    return false;
  }
  return true;
}

bool CsvReader::Next(ImportRecord *record) {
  *record = ImportRecord();
  if (!started && !Start()) return false;
  std::vector<std::string> fields;
  if (!ReadCsvFields(in, delimiter, &fields, &record->line, &record->error)) return false;
  std::string name, first, middle, last, comment, kind, members;
  std::vector<std::string> emails;
  std::string problem;
  for (const Column &column : roles) {
    std::string raw = column.index < fields.size() ? fields[column.index] : "";
    std::string text;
    if (!ImportText(raw, "", &text, &problem)) {
      if (record->error.empty()) record->error = problem;
      text = ShownText(raw);
    }
    switch (column.role) {
      case kRoleName:
        name = name.empty() ? text : name;
        break;
      case kRoleFirst:
        first = text;
        break;
      case kRoleMiddle:
        middle = text;
        break;
      case kRoleLast:
        last = text;
        break;
      case kRoleEmail:
        if (!text.empty()) emails.push_back(text);
        break;
      case kRoleComment:
        comment = text;
        break;
      case kRoleKind:
        kind = text;
        break;
      case kRoleMembers:
        members = text;
        break;
    }
  }
  record->group = Normalized(kind) == "group";
  if (storedNames) {
    record->name = name;
  } else {
    std::string given = first.empty() || middle.empty() ? first + middle : first + " " + middle;
    if (!StoredNameOf(name, given, last, &record->name, &problem)) {
      record->name = name.empty() ? given + " " + last : name;
      if (record->error.empty()) record->error = problem;
    }
  }
  record->comment = comment;
  if (record->group) {
    // The tool's own export lists a group's members by name, "; " between.
    size_t from = 0;
    while (!members.empty() && from <= members.size()) {
      size_t end = members.find("; ", from);
      if (end == std::string::npos) end = members.size();
      record->members.push_back(members.substr(from, end - from));
      from = end + 2;
    }
    return true;
  }
  if (!emails.empty()) record->address = emails[0];
  for (size_t k = 1; k < emails.size(); ++k) {
    record->notes.push_back("dropped the further address \"" + emails[k] + "\"");
  }
  return true;
}

}  // namespace abmtool

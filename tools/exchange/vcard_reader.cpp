#include "exchange/vcard_reader.h"

#include <cstdlib>

#include "exchange/entry.h"

namespace abmtool {

namespace {

constexpr size_t kMaxCardBytes = 4 * kMaxLineBytes;
// Nor this many properties: each costs memory beyond its bytes, so a card
// of very many short lines is bounded by their count.
constexpr size_t kMaxCardProperties = 10000;

std::string Upper(std::string text) {
  for (char &c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Splits "group.NAME;params:value" at the first colon outside quotes.
bool SplitContentLine(const std::string &line, VcardProperty *property) {
  bool quoted = false;
  size_t colon = std::string::npos;
  for (size_t k = 0; k < line.size(); ++k) {
    if (line[k] == '"') quoted = !quoted;
    if (line[k] == ':' && !quoted) {
      colon = k;
      break;
    }
  }
  if (colon == std::string::npos || colon == 0) return false;
  std::string head = line.substr(0, colon);
  property->value = line.substr(colon + 1);
  property->raw = line;
  std::vector<std::string> pieces(1);
  quoted = false;
  for (char c : head) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  std::string name = pieces[0];
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    property->group = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  property->name = Upper(name);
  for (size_t k = 1; k < pieces.size(); ++k) {
    size_t equals = pieces[k].find('=');
    if (equals == std::string::npos) {
      property->params.emplace_back("", pieces[k]);
    } else {
      std::string value = pieces[k].substr(equals + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      property->params.emplace_back(Upper(pieces[k].substr(0, equals)), value);
    }
  }
  return true;
}

bool IsQuotedPrintable(const std::string &head) {
  return Upper(head).find("QUOTED-PRINTABLE") != std::string::npos;
}

std::string DecodeQuotedPrintable(const std::string &value) {
  std::string out;
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t k = 0; k < value.size(); ++k) {
    if (value[k] == '=' && k + 2 < value.size() && hex(value[k + 1]) >= 0 &&
        hex(value[k + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(value[k + 1]) * 16 + hex(value[k + 2])));
      k += 2;
    } else if (value[k] == '=' && k + 1 == value.size()) {
      break;  // a soft line break at the very end
    } else {
      out.push_back(value[k]);
    }
  }
  return out;
}

std::string Unescaped(const std::string &value) {
  std::string out;
  for (size_t k = 0; k < value.size(); ++k) {
    if (value[k] == '\\' && k + 1 < value.size()) {
      char next = value[++k];
      out.push_back(next == 'n' || next == 'N' ? '\n' : next);
    } else {
      out.push_back(value[k]);
    }
  }
  return out;
}

// A member or card identity without its "urn:uuid:" prefix, which some
// writers give and others leave out.
std::string BareUid(const std::string &uid) {
  if (Upper(uid.substr(0, 9)) == "URN:UUID:") return uid.substr(9);
  return uid;
}

// `physical` with the lines that go on it: a line that starts with a blank
// or a tab goes on the last; so does the line after a quoted-printable one
// that ends in "=".  False with `in->error` set.
bool Unfold(InputStream *in, const std::string &physical, std::string *logical) {
  *logical = physical;
  std::string next;
  while (in->PeekLine(&next)) {
    bool folded = !next.empty() && (next[0] == ' ' || next[0] == '\t');
    bool softBreak = !logical->empty() && logical->back() == '=' &&
                     IsQuotedPrintable(logical->substr(0, logical->find(':')));
    if (!folded && !softBreak) break;
    in->ReadLine(&next);
    if (softBreak) logical->pop_back();
    *logical += folded && !softBreak ? next.substr(1) : next;
    if (logical->size() > kMaxLineBytes) {
      in->Fail("a vCard line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
      return false;
    }
  }
  return in->error.empty();
}

// The next line that is not empty, unfolded, and the number of its first
// physical line; false at the end, or with `in->error` set.  `*skipped`
// counts the lines read since the last one of a card.
bool NextContentLine(InputStream *in, long *skipped, int *number, std::string *logical) {
  std::string physical;
  for (;;) {
    *number = in->line;
    if (!in->ReadLine(&physical)) return false;
    if (++*skipped > kMaxSkippedLines) {
      in->Fail("more than " + std::to_string(kMaxSkippedLines) +
               " lines in a row outside any vCard, which no address book export holds");
      return false;
    }
    if (!physical.empty()) return Unfold(in, physical, logical);
  }
}

// A property of an open card, within the bounds of a card; `*size` counts
// the card's bytes.  False with `in->error` set.
bool AddProperty(InputStream *in, VcardProperty property, size_t bytes, size_t *size,
                 VcardCard *card) {
  *size += bytes;
  if (*size > kMaxCardBytes) {
    in->Fail("a vCard is longer than " + std::to_string(kMaxCardBytes) + " bytes");
    return false;
  }
  if (card->properties.size() >= kMaxCardProperties) {
    in->Fail("a vCard has more than " + std::to_string(kMaxCardProperties) +
             " properties, which no address book export holds");
    return false;
  }
  card->properties.push_back(std::move(property));
  return true;
}

}  // namespace

std::string VcardProperty::Param(const std::string &wanted) const {
  for (const auto &[key, given] : params) {
    if (key == wanted) return given;
  }
  return "";
}

bool VcardProperty::HasType(const std::string &type) const {
  std::string wanted = Upper(type);
  for (const auto &[key, given] : params) {
    if (key != "TYPE" && !key.empty()) continue;
    std::string list = Upper(given) + ",";
    for (size_t from = 0, comma; (comma = list.find(',', from)) != std::string::npos;
         from = comma + 1) {
      if (list.substr(from, comma - from) == wanted) return true;
    }
  }
  return false;
}

const VcardProperty *VcardCard::Find(const std::string &name) const {
  for (const VcardProperty &property : properties) {
    if (property.name == name) return &property;
  }
  return nullptr;
}

bool VcardReader::Next(VcardCard *card) {
  *card = VcardCard();
  if (!started) {
    started = true;
    if (in->RefuseUtf16()) return false;
  }
  bool open = nextOpensAt > 0;
  card->line = nextOpensAt;
  nextOpensAt = 0;
  size_t size = 0;
  long skipped = 0;  // lines in a row that hold no property of a card
  std::string logical;
  int number = 0;
  while (NextContentLine(in, &skipped, &number, &logical)) {
    VcardProperty property;
    property.line = number;
    bool parsed = SplitContentLine(logical, &property);
    std::string value = Upper(property.value);
    if (parsed && property.name == "BEGIN" && value == "VCARD") {
      if (open) {
        // The card before had no end; this line starts the next one.
        if (card->error.empty()) card->error = "no END:VCARD before the next BEGIN:VCARD";
        nextOpensAt = number;
        return true;
      }
      open = true;
      card->line = number;
    } else if (!open) {
      if (strayLines++ == 0) strayLine = number;
    } else if (parsed && property.name == "END" && value == "VCARD") {
      return true;
    } else if (!parsed) {
      if (card->error.empty()) {
        card->error = "line " + std::to_string(number) + " is not a vCard property";
      }
    } else if (!AddProperty(in, std::move(property), logical.size(), &size, card)) {
      return false;
    }
    if (open) skipped = 0;
  }
  if (!in->error.empty()) return false;
  if (open && card->error.empty()) card->error = "no END:VCARD";
  return open;
}

bool VcardValueParts(const VcardProperty &property, char separator, std::vector<std::string> *parts,
                     std::string *problem) {
  std::string value = property.value;
  bool qp = false;
  for (const auto &[key, param] : property.params) {
    qp = qp || ((key.empty() || key == "ENCODING") && IsQuotedPrintable(param));
  }
  if (qp) value = DecodeQuotedPrintable(value);
  std::vector<std::string> raw(1);
  for (size_t k = 0; k < value.size(); ++k) {
    if (value[k] == '\\' && k + 1 < value.size()) {
      raw.back().push_back(value[k]);
      raw.back().push_back(value[++k]);
    } else if (separator != 0 && value[k] == separator) {
      raw.emplace_back();
    } else {
      raw.back().push_back(value[k]);
    }
  }
  parts->clear();
  for (const std::string &part : raw) {
    std::string text;
    if (!ImportText(Unescaped(part), property.Param("CHARSET"), &text, problem)) return false;
    parts->push_back(text);
  }
  return true;
}

bool VcardValueText(const VcardProperty &property, std::string *text, std::string *problem) {
  std::vector<std::string> parts;
  if (!VcardValueParts(property, 0, &parts, problem)) return false;
  *text = parts.empty() ? "" : parts[0];
  return true;
}

const VcardProperty *PreferredEmail(const VcardCard &card) {
  const VcardProperty *chosen = nullptr;
  int chosenRank = 0;
  for (const VcardProperty &property : card.properties) {
    if (property.name != "EMAIL") continue;
    std::string pref = property.Param("PREF");
    int rank = !pref.empty() ? std::atoi(pref.c_str()) : property.HasType("pref") ? 1 : 1000;
    if (chosen == nullptr || rank < chosenRank) {
      chosen = &property;
      chosenRank = rank;
    }
  }
  return chosen;
}

namespace {

// A property's value as book text ("" for none); when the book cannot hold
// it, the value as written, and the first such fault the record's error.
std::string CardText(const VcardProperty *property, const char *what, ImportRecord *record,
                     std::string *problem) {
  std::string value;
  if (property != nullptr && !VcardValueText(*property, &value, problem)) {
    if (record->error.empty()) record->error = std::string("the ") + what + ": " + *problem;
    value = ShownText(property->value);
  }
  return value;
}

// The record's name: FN, or the name N gives, else the first part of ORG;
// N's family name is the sort word.
void NameOfCard(const VcardCard &card, ImportRecord *record, std::string *problem) {
  std::string given, family;
  if (const VcardProperty *n = card.Find("N")) {
    std::vector<std::string> parts;
    if (!VcardValueParts(*n, ';', &parts, problem)) {
      if (record->error.empty()) record->error = "the name: " + *problem;
    } else {
      family = parts[0];
      if (parts.size() > 1) given = parts[1];
      if (parts.size() > 2 && !parts[2].empty()) given += (given.empty() ? "" : " ") + parts[2];
    }
  }
  std::string shown = CardText(card.Find("FN"), "name", record, problem);
  if (shown.empty() && family.empty() && given.empty()) {
    std::vector<std::string> org;
    const VcardProperty *organisation = card.Find("ORG");
    if (organisation != nullptr && VcardValueParts(*organisation, ';', &org, problem)) {
      shown = org[0];
    }
  }
  if (!StoredNameOf(shown, given, family, &record->name, problem)) {
    record->name = shown;
    if (record->error.empty()) record->error = *problem;
  }
}

// The record's members and categories, its address, and a note for each
// further address it drops.
void ListsOfCard(const VcardCard &card, ImportRecord *record, std::string *problem) {
  const VcardProperty *chosen = PreferredEmail(card);
  std::vector<const VcardProperty *> emails;
  for (const VcardProperty &property : card.properties) {
    if (property.name == "MEMBER" || property.name == "X-ADDRESSBOOKSERVER-MEMBER") {
      record->members.push_back(BareUid(CardText(&property, "member", record, problem)));
      record->membersByUid = true;
    } else if (property.name == "CATEGORIES") {
      std::vector<std::string> categories;
      if (VcardValueParts(property, ',', &categories, problem)) {
        for (const std::string &category : categories) {
          if (!category.empty()) record->categories.push_back(category);
        }
      }
    } else if (property.name == "EMAIL") {
      emails.push_back(&property);
    }
  }
  if (chosen != nullptr) record->address = CardText(chosen, "address", record, problem);
  for (const VcardProperty *email : emails) {
    if (email == chosen) continue;
    record->notes.push_back("dropped the further address \"" +
                            CardText(email, "address", record, problem) + "\"");
  }
}

}  // namespace

ImportRecord RecordOfCard(const VcardCard &card) {
  ImportRecord record;
  record.line = card.line;
  record.error = card.error;
  std::string problem;
  const VcardProperty *kind = card.Find("KIND");
  if (kind == nullptr) kind = card.Find("X-ADDRESSBOOKSERVER-KIND");
  record.group =
      kind != nullptr && SameAsciiNoCase(CardText(kind, "kind", &record, &problem), "group");
  record.uid = BareUid(CardText(card.Find("UID"), "UID", &record, &problem));
  NameOfCard(card, &record, &problem);
  record.comment = CardText(card.Find("NOTE"), "comment", &record, &problem);
  ListsOfCard(card, &record, &problem);
  return record;
}

bool VcardReader::NextRecord(ImportRecord *record) {
  VcardCard card;
  if (!Next(&card)) return false;
  *record = RecordOfCard(card);
  return true;
}

}  // namespace abmtool

#include "exchange/vcard_reader.h"

#include <cstdlib>

#include "exchange/entry.h"
#include "text/text.h"

namespace abmtool {

namespace {

constexpr size_t kMaxCardBytes = 4 * kMaxLineBytes;
// Nor this many properties: each costs memory beyond its bytes, so a card
// of very many short lines is bounded by their count.
constexpr size_t kMaxCardProperties = 10000;

char UpperByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void AssignUpper(std::string_view text, std::string *out) {
  out->assign(text);
  for (char &c : *out) c = UpperByte(c);
}

// Equal once ASCII letters are upper case.
bool SameUpper(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (UpperByte(a[k]) != UpperByte(b[k])) return false;
  }
  return true;
}

// The end of the piece of `head` that starts at `from`: the next ";"
// outside quotes, `*quoted` carrying the quotes' state from piece to piece.
size_t PieceEnd(std::string_view head, size_t from, bool *quoted) {
  size_t k = from;
  for (; k < head.size(); ++k) {
    if (head[k] == '"') *quoted = !*quoted;
    if (head[k] == ';' && !*quoted) break;
  }
  return k;
}

// Splits "group.NAME;params:value" at the first colon outside quotes,
// filling the property's strings again where they hold text already.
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
  std::string_view head(line.data(), colon);
  property->value.assign(line, colon + 1);
  property->raw.assign(line);
  quoted = false;
  size_t end = PieceEnd(head, 0, &quoted);
  std::string_view name = head.substr(0, end);
  size_t dot = name.rfind('.');
  property->group.clear();
  if (dot != std::string::npos) {
    property->group.assign(name.substr(0, dot));
    name = name.substr(dot + 1);
  }
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  AssignUpper(name, &property->name);
  size_t count = 0;
  for (size_t from = end + 1; from <= head.size(); from = end + 1) {
    end = PieceEnd(head, from, &quoted);
    std::string_view piece = head.substr(from, end - from);
    if (count == property->params.size()) property->params.emplace_back();
    auto &[key, value] = property->params[count++];
    size_t equals = piece.find('=');
    if (equals == std::string::npos) {
      key.clear();
      value.assign(piece);
    } else {
      std::string_view given = piece.substr(equals + 1);
      if (given.size() >= 2 && given.front() == '"' && given.back() == '"') {
        given = given.substr(1, given.size() - 2);
      }
      AssignUpper(piece.substr(0, equals), &key);
      value.assign(given);
    }
  }
  property->params.resize(count);
  return true;
}

bool IsQuotedPrintable(std::string_view head) {
  constexpr std::string_view kName = "QUOTED-PRINTABLE";
  for (size_t at = 0; at + kName.size() <= head.size(); ++at) {
    if (SameUpper(head.substr(at, kName.size()), kName)) return true;
  }
  return false;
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

// A member or card identity without its "urn:uuid:" prefix, which some
// writers give and others leave out.
std::string BareUid(std::string uid) {
  if (uid.size() >= 9 && SameUpper(std::string_view(uid).substr(0, 9), "URN:UUID:")) {
    uid.erase(0, 9);
  }
  return uid;
}

// `*logical`, a physical line, with the lines that go on it: a line that
// starts with a blank or a tab goes on the last; so does the line after a
// quoted-printable one that ends in "=".  `*next` holds each line looked
// at.  False with `in->error` set.
bool Unfold(InputStream *in, std::string *logical, std::string *next) {
  while (in->PeekLine(next)) {
    bool folded = !next->empty() && ((*next)[0] == ' ' || (*next)[0] == '\t');
    bool softBreak = !logical->empty() && logical->back() == '=' &&
                     IsQuotedPrintable(std::string_view(*logical).substr(0, logical->find(':')));
    if (!folded && !softBreak) break;
    in->ReadLine(next);
    if (softBreak) logical->pop_back();
    logical->append(*next, folded && !softBreak ? 1 : 0);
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
bool NextContentLine(InputStream *in, long *skipped, int *number, std::string *logical,
                     std::string *next) {
  for (;;) {
    *number = in->line;
    if (!in->ReadLine(logical)) return false;
    if (++*skipped > kMaxSkippedLines) {
      in->Fail("more than " + std::to_string(kMaxSkippedLines) +
               " lines in a row outside any vCard, which no address book export holds");
      return false;
    }
    if (!logical->empty()) return Unfold(in, logical, next);
  }
}

// A property of an open card, within the bounds of a card; `*size` counts
// the card's bytes.  False with `in->error` set.
bool AddProperty(InputStream *in, VcardProperty *property, size_t bytes, size_t *size,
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
  card->properties.push_back(std::move(*property));
  return true;
}

// Spare properties are kept up to this many, and only small ones, so that
// what a long card leaves behind is not kept for the rest of the file.
constexpr size_t kMaxSpareProperties = 64;
constexpr size_t kMaxSpareBytes = 1024;

void Recycle(VcardProperty *property, std::vector<VcardProperty> *spare) {
  if (spare->size() >= kMaxSpareProperties ||
      property->raw.capacity() + property->value.capacity() > 2 * kMaxSpareBytes) {
    return;
  }
  spare->push_back(std::move(*property));
}

// The value of parameter `name`, or null.
const std::string *ParamOf(const VcardProperty &property, std::string_view name) {
  for (const auto &[key, given] : property.params) {
    if (key == name) return &given;
  }
  return nullptr;
}

bool IsQuotedPrintableValue(const VcardProperty &property) {
  for (const auto &[key, param] : property.params) {
    if ((key.empty() || key == "ENCODING") && IsQuotedPrintable(param)) return true;
  }
  return false;
}

// Each part of `value` split at its unescaped `separator` (0 for none),
// unescaped into *part, goes to `take` in order, which may take the string
// itself; false as soon as `take` is.
template <typename Take>
bool EachPart(const std::string &value, char separator, std::string *part, const Take &take) {
  part->clear();
  for (size_t k = 0; k < value.size(); ++k) {
    if (value[k] == '\\' && k + 1 < value.size()) {
      char next = value[++k];
      part->push_back(next == 'n' || next == 'N' ? '\n' : next);
    } else if (separator != 0 && value[k] == separator) {
      if (!take(part)) return false;
      part->clear();
    } else {
      part->push_back(value[k]);
    }
  }
  return take(part);
}

// The parts of a value as book text, in order, to `take`.
template <typename Take>
bool ValueParts(const VcardProperty &property, char separator, std::string *problem,
                const Take &take) {
  static const std::string kNone;
  const std::string *charset = ParamOf(property, "CHARSET");
  std::string decoded, part;
  bool qp = IsQuotedPrintableValue(property);
  if (qp) decoded = DecodeQuotedPrintable(property.value);
  return EachPart(qp ? decoded : property.value, separator, &part, [&](std::string *raw) {
    if (charset == nullptr && IsAscii(*raw)) {
      take(std::move(*raw));  // book text as it stands
      return true;
    }
    std::string text;
    if (!ImportText(*raw, charset != nullptr ? *charset : kNone, &text, problem)) return false;
    take(std::move(text));
    return true;
  });
}

}  // namespace

std::string VcardProperty::Param(const std::string &wanted) const {
  const std::string *given = ParamOf(*this, wanted);
  return given != nullptr ? *given : "";
}

bool VcardProperty::HasType(const std::string &type) const {
  for (const auto &[key, given] : params) {
    if (key != "TYPE" && !key.empty()) continue;
    std::string_view list = given;
    for (size_t from = 0;;) {
      size_t comma = list.find(',', from);
      size_t end = comma == std::string::npos ? list.size() : comma;
      if (SameUpper(list.substr(from, end - from), type)) return true;
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  return false;
}

const VcardProperty *VcardCard::Find(std::string_view name) const {
  for (const VcardProperty &property : properties) {
    if (property.name == name) return &property;
  }
  return nullptr;
}

bool VcardReader::Next(VcardCard *card) {
  for (VcardProperty &property : card->properties) Recycle(&property, &spare_);
  card->properties.clear();
  card->error.clear();
  if (!started) {
    started = true;
    if (in->RefuseUtf16()) return false;
  }
  bool open = nextOpensAt > 0;
  card->line = nextOpensAt;
  nextOpensAt = 0;
  size_t size = 0;
  long skipped = 0;  // lines in a row that hold no property of a card
  std::string &logical = logical_;
  int number = 0;
  while (NextContentLine(in, &skipped, &number, &logical, &next_)) {
    VcardProperty property;
    if (!spare_.empty()) {
      property = std::move(spare_.back());
      spare_.pop_back();
    }
    property.line = number;
    bool added = false;
    bool parsed = SplitContentLine(logical, &property);
    bool vcard = parsed && SameUpper(property.value, "VCARD");
    if (parsed && property.name == "BEGIN" && vcard) {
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
    } else if (parsed && property.name == "END" && vcard) {
      Recycle(&property, &spare_);
      return true;
    } else if (!parsed) {
      if (card->error.empty()) {
        card->error = "line " + std::to_string(number) + " is not a vCard property";
      }
    } else {
      // A value that names no character set is in the file's.
      if (!charset.empty() && ParamOf(property, "CHARSET") == nullptr) {
        property.params.emplace_back("CHARSET", charset);
      }
      if (!AddProperty(in, &property, logical.size(), &size, card)) return false;
      added = true;  // the card has it
    }
    if (!added) Recycle(&property, &spare_);
    if (open) skipped = 0;
  }
  if (!in->error.empty()) return false;
  if (open && card->error.empty()) card->error = "no END:VCARD";
  return open;
}

bool VcardValueParts(const VcardProperty &property, char separator, std::vector<std::string> *parts,
                     std::string *problem) {
  parts->clear();
  return ValueParts(property, separator, problem,
                    [&](std::string text) { parts->push_back(std::move(text)); });
}

bool VcardValueText(const VcardProperty &property, std::string *text, std::string *problem) {
  return ValueParts(property, 0, problem, [&](std::string part) { *text = std::move(part); });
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

// The parts of a name's value (or a note's, `what`) as book text, the
// letters Windows-1252 lacks in their Latin forms (ImportNameText), and as
// spelled (UTF-8).  A part in a character set that cannot be read is empty,
// with a note saying so.
void NameParts(const VcardProperty *property, char separator, std::vector<std::string> *parts,
               std::vector<std::string> *spelled, ImportRecord *record, const char *what = "name") {
  parts->clear();
  spelled->clear();
  if (property == nullptr) return;
  const std::string *charset = ParamOf(*property, "CHARSET");
  std::string decoded, part, problem;
  bool qp = IsQuotedPrintableValue(*property);
  if (qp) decoded = DecodeQuotedPrintable(property->value);
  EachPart(qp ? decoded : property->value, separator, &part, [&](std::string *raw) {
    std::string text, utf8;
    if (!ImportNameText(*raw, charset != nullptr ? *charset : "", &text, &utf8, &problem)) {
      record->notes.push_back(std::string("the ") + what + ": " + problem + "; left out");
      text.clear();
      utf8.clear();
    }
    parts->push_back(std::move(text));
    spelled->push_back(std::move(utf8));
    return true;
  });
}

// The record's name: FN, or the name N gives, else the first part of ORG;
// N's family name is the sort word.  `spelled` is kept when a letter had
// to be given its Latin form.
void NameOfCard(const VcardCard &card, ImportRecord *record, std::string *problem) {
  // [0] the book's text, [1] as spelled.
  std::string given[2], family[2], shown[2];
  std::vector<std::string> parts[2];
  NameParts(card.Find("N"), ';', &parts[0], &parts[1], record);
  for (int k = 0; k < 2 && !parts[k].empty(); ++k) {
    family[k] = parts[k][0];
    if (parts[k].size() > 1) given[k] = parts[k][1];
    if (parts[k].size() > 2 && !parts[k][2].empty()) {
      given[k] += (given[k].empty() ? "" : " ") + parts[k][2];
    }
  }
  NameParts(card.Find("FN"), 0, &parts[0], &parts[1], record);
  for (int k = 0; k < 2 && !parts[k].empty(); ++k) shown[k] = parts[k][0];
  if (shown[0].empty() && family[0].empty() && given[0].empty()) {
    NameParts(card.Find("ORG"), ';', &parts[0], &parts[1], record);
    for (int k = 0; k < 2 && !parts[k].empty(); ++k) shown[k] = parts[k][0];
  }
  if (!StoredNameOf(shown[0], given[0], family[0], &record->name, problem)) {
    record->name = shown[0];
    if (record->error.empty()) record->error = *problem;
  }
  if (shown[1] != BookToUtf8(shown[0]) || given[1] != BookToUtf8(given[0]) ||
      family[1] != BookToUtf8(family[0])) {
    record->spelled = !shown[1].empty()   ? shown[1]
                      : given[1].empty()  ? family[1]
                      : family[1].empty() ? given[1]
                                          : given[1] + " " + family[1];
  }
}

// The TYPE values of a property, "," between ("INTERNET,WORK").
std::string TypesOf(const VcardProperty &property) {
  std::string types;
  for (const auto &[key, given] : property.params) {
    if (key == "TYPE" || key.empty()) types += (types.empty() ? "" : ",") + given;
  }
  return types;
}

// The record's members and categories, and its addresses: the preferred
// one first.
void ListsOfCard(const VcardCard &card, ImportRecord *record, std::string *problem) {
  const VcardProperty *chosen = PreferredEmail(card);
  std::vector<ImportAddress> addresses;
  if (chosen != nullptr) {
    addresses.push_back({CardText(chosen, "address", record, problem), TypesOf(*chosen)});
  }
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
    } else if (property.name == "EMAIL" && &property != chosen) {
      addresses.push_back({CardText(&property, "address", record, problem), TypesOf(property)});
    }
  }
  SettleAddresses(addresses, record);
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
  // A note, too, is taken with its letters in their Latin form.
  std::vector<std::string> note, spelled;
  NameParts(card.Find("NOTE"), 0, &note, &spelled, &record, "note");
  if (!note.empty()) record.comment = note[0];
  if (!note.empty() && spelled[0] != BookToUtf8(note[0])) record.notes.push_back(kNoteInLatin);
  ListsOfCard(card, &record, &problem);
  return record;
}

bool VcardReader::NextRecord(ImportRecord *record) {
  if (!Next(&card_)) return false;
  *record = RecordOfCard(card_);
  return true;
}

}  // namespace abmtool

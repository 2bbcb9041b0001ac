// Cards of a vdir as abm sync reads and edits them: read by the tool's
// vCard reader, edited property by property, every property an edit does
// not touch written back as it was read.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "exchange/card_mapping.h"
#include "exchange/formats.h"
#include "exchange/input.h"
#include "exchange/lines.h"
#include "sync/sync.h"
#include "text/text.h"

namespace abmtool {

namespace {

VcardProperty NewProperty(const std::string &name, const std::string &value) {
  VcardProperty property;
  property.name = name;
  property.value = value;
  return property;
}

// A content line from a property's parts, for a property an edit changed.
std::string ContentLine(const VcardProperty &property) {
  std::string line = property.group.empty() ? property.name : property.group + "." + property.name;
  for (const auto &[key, value] : property.params) {
    bool quote = value.find_first_of(":;") != std::string::npos;
    line += ';';
    if (!key.empty()) line.append(key).append("=");
    if (quote) {
      line.append("\"").append(value).append("\"");
    } else {
      line += value;
    }
  }
  return line + ":" + property.value;
}

long Find(const Card &card, const char *name) {
  const std::vector<VcardProperty> &properties = card.card.properties;
  for (size_t k = 0; k < properties.size(); ++k) {
    if (properties[k].name == name) return static_cast<long>(k);
  }
  return -1;
}

bool IsVersion21(const Card &card) {
  long version = Find(card, "VERSION");
  return version >= 0 && card.card.properties[static_cast<size_t>(version)].value == "2.1";
}

// Gives a property a new value (escaped UTF-8, as written); the parameters
// that described how the old one was encoded go with it.
void Rewrite(Card *card, VcardProperty *property, const std::string &value) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto &param : property->params) {
    bool encoding = param.first == "ENCODING" || param.first == "CHARSET" ||
                    (param.first.empty() && (SameAsciiNoCase(param.second, "QUOTED-PRINTABLE") ||
                                             SameAsciiNoCase(param.second, "8BIT")));
    if (!encoding) kept.push_back(param);
  }
  property->params = kept;
  property->value = value;
  // vCard 2.1 reads 8-bit text as ASCII unless told.
  bool ascii = true;
  for (char c : value) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii && IsVersion21(*card)) property->params.emplace_back("CHARSET", "UTF-8");
  property->raw.clear();
  card->edited = true;
}

// The book's fields of a view as an entry, for the card mapping.
Entry EntryOfView(const BookView &view) {
  Entry entry;
  entry.group = view.group;
  entry.name = DisplayName(view.storedName);
  entry.sortOffset = SortOffset(view.storedName);
  if (!view.group) entry.address = view.address;
  entry.comment = view.comment;
  return entry;
}

// Where a new FN goes: after VERSION, UID and KIND.
size_t AfterHeader(const Card &card) {
  size_t at = 0;
  const std::vector<VcardProperty> &properties = card.card.properties;
  for (size_t k = 0; k < properties.size(); ++k) {
    const std::string &name = properties[k].name;
    if (name == "VERSION" || name == "UID" || name == "KIND") at = k + 1;
  }
  return at;
}

void SetOrInsert(Card *card, const char *name, const std::string &value, size_t where) {
  long at = Find(*card, name);
  if (at < 0) {
    std::vector<VcardProperty> &properties = card->card.properties;
    properties.insert(properties.begin() + static_cast<long>(where), NewProperty(name, ""));
    at = static_cast<long>(where);
  }
  Rewrite(card, &card->card.properties[static_cast<size_t>(at)], value);
}

void SetName(Card *card, const BookView &view) {
  CardValues values = CardValuesOf(EntryOfView(view));
  SetOrInsert(card, "FN", values.fn, AfterHeader(*card));
  if (view.group) return;
  long fn = Find(*card, "FN");
  SetOrInsert(card, "N", values.n, static_cast<size_t>(fn) + 1);
}

void SetAddress(Card *card, const BookView &view) {
  const VcardProperty *chosen = PreferredEmail(card->card);
  if (chosen == nullptr) {
    card->card.properties.push_back(NewProperty("EMAIL", ""));
    chosen = &card->card.properties.back();
  }
  Rewrite(card, &card->card.properties[static_cast<size_t>(chosen - card->card.properties.data())],
          CardValuesOf(EntryOfView(view)).email);
}

void SetComment(Card *card, const BookView &view) {
  const std::string &comment = view.comment;
  long note = Find(*card, "NOTE");
  std::vector<VcardProperty> &properties = card->card.properties;
  if (note >= 0 && comment.empty()) {
    properties.erase(properties.begin() + note);
    card->edited = true;
  } else if (note >= 0) {
    Rewrite(card, &properties[static_cast<size_t>(note)], CardValuesOf(EntryOfView(view)).note);
  } else if (!comment.empty()) {
    properties.push_back(NewProperty("NOTE", ""));
    Rewrite(card, &properties.back(), CardValuesOf(EntryOfView(view)).note);
  }
}

// A list value split at unescaped commas, each part still as written.
std::vector<std::string> RawItems(const std::string &value) {
  std::vector<std::string> items(1);
  for (size_t k = 0; k < value.size(); ++k) {
    if (value[k] == '\\' && k + 1 < value.size()) {
      items.back().push_back(value[k]);
      items.back().push_back(value[++k]);
    } else if (value[k] == ',') {
      items.emplace_back();
    } else {
      items.back().push_back(value[k]);
    }
  }
  return items;
}

// Drops from one CATEGORIES line the names of `groups` that are not of
// `belongs`; the names it keeps join `present`.  False when none is left.
bool DropCategories(Card *card, VcardProperty *property, const std::vector<std::string> &groups,
                    const std::vector<std::string> &belongs, std::vector<std::string> *present) {
  std::string kept;
  bool dropped = false;
  for (const std::string &item : RawItems(property->value)) {
    VcardProperty one = *property;
    one.value = item;
    std::string name, problem;
    bool readable = VcardValueText(one, &name, &problem);
    if (readable && Named(groups, name) && !Named(belongs, name)) {
      dropped = true;
      continue;
    }
    if (readable) present->push_back(name);
    if (!kept.empty()) kept.push_back(',');
    kept += item;
  }
  if (!dropped) return true;
  card->edited = true;
  if (kept.empty()) return false;
  property->value = kept;
  property->raw.clear();
  return true;
}

// The names of `belongs` the card does not name yet, on the line `plain` or
// a new one.
void AddCategories(Card *card, std::optional<size_t> plain, std::vector<std::string> present,
                   const std::vector<std::string> &belongs) {
  std::string added;
  for (const std::string &name : belongs) {
    if (Named(present, name)) continue;
    present.push_back(name);
    if (!added.empty()) added.push_back(',');
    added += VcardBookText(name);
  }
  if (added.empty()) return;
  std::vector<VcardProperty> &properties = card->card.properties;
  if (!plain) {
    properties.push_back(NewProperty("CATEGORIES", added));
  } else {
    VcardProperty &property = properties[*plain];
    property.value += (property.value.empty() ? "" : ",") + added;
    property.raw.clear();
  }
  card->edited = true;
}

}  // namespace

bool ReadCard(const std::string &bytes, Card *card, std::string *error) {
  *card = Card();
  InputStream in;
  OpenMemoryInput(bytes, &in);
  VcardReader reader;
  reader.in = &in;
  if (!reader.Next(&card->card)) {
    *error = in.error.empty() ? "no vCard in it" : in.error;
    return false;
  }
  if (!card->card.error.empty()) {
    *error = card->card.error;
    return false;
  }
  VcardCard another;
  if (reader.Next(&another)) {
    *error = "more than one vCard in it";
    return false;
  }
  return true;
}

std::string CardText(const Card &card) {
  std::string out = VcardLine("BEGIN:VCARD");
  for (const VcardProperty &property : card.card.properties) {
    out += VcardLine(property.raw.empty() ? ContentLine(property) : property.raw);
  }
  return out + VcardLine("END:VCARD");
}

Card NewCard(const std::string &uid, const BookView &view) {
  Card card;
  for (const auto &[name, value] : CardProperties(EntryOfView(view), VcardText(uid), {}, {})) {
    card.card.properties.push_back(NewProperty(name, value));
  }
  card.edited = true;
  return card;
}

CardView ViewOfCard(const Card &card) {
  ImportRecord record = RecordOfCard(card.card);
  CardView out;
  out.uid = UidKey(record.uid);
  out.spelledUid = record.uid;
  out.view.group = record.group;
  // A person's name fitted to the book as import fits it: the entry holds
  // the fitted form, and FN is rewritten only when the entry's name changes.
  out.view.storedName = record.group ? record.name : FittedName(record.name, record.address);
  if (!record.group) out.view.address = record.address;
  // The book holds one line: a note of several is joined (" / ").
  out.view.comment = JoinedLines(record.comment);
  if (record.membersByUid) {
    for (const std::string &member : record.members) out.members.push_back(UidKey(member));
  }
  out.categories = record.categories;
  out.refusal = record.error;
  if (out.refusal.empty()) {
    out.refusal = record.group ? GroupRefusal(record.name, out.view.comment)
                               : Refusal(out.view.storedName, record.address, out.view.comment);
  }
  return out;
}

void WriteBookFields(Card *card, const BookView &shown, const BookView &view) {
  if (shown.storedName != view.storedName) SetName(card, view);
  if (!view.group && shown.address != view.address) SetAddress(card, view);
  if (shown.comment != view.comment) SetComment(card, view);
}

void SetCardUid(Card *card, const std::string &uid) {
  long version = Find(*card, "VERSION");
  long at = Find(*card, "UID");
  if (at < 0) {
    at = version + 1;
    card->card.properties.insert(card->card.properties.begin() + at, NewProperty("UID", ""));
  }
  VcardProperty &property = card->card.properties[static_cast<size_t>(at)];
  property.params.clear();
  property.value = VcardText(uid);
  property.raw.clear();
  card->edited = true;
}

void EditCardCategories(Card *card, const std::vector<std::string> &groups,
                        const std::vector<std::string> &belongs) {
  std::vector<std::string> present;
  std::vector<VcardProperty> &properties = card->card.properties;
  std::optional<size_t> plain;  // a CATEGORIES line new names can join
  for (size_t k = 0; k < properties.size();) {
    VcardProperty &property = properties[k];
    if (property.name != "CATEGORIES") {
      ++k;
      continue;
    }
    if (!DropCategories(card, &property, groups, belongs, &present)) {
      properties.erase(properties.begin() + static_cast<std::ptrdiff_t>(k));
      continue;
    }
    if (!plain && property.Param("ENCODING").empty() && property.Param("CHARSET").empty()) {
      plain = k;
    }
    ++k;
  }
  AddCategories(card, plain, present, belongs);
}

void SetCardMembers(Card *card, const std::vector<std::string> &members) {
  std::vector<std::string> keys;
  for (const std::string &member : members) keys.push_back(UidKey(member));
  std::vector<std::string> present;
  std::vector<VcardProperty> kept;
  long last = -1;
  for (VcardProperty &property : card->card.properties) {
    if (property.name == "MEMBER") {
      std::string key = UidKey(property.value);
      bool wanted = false;
      for (const std::string &k : keys) wanted = wanted || k == key;
      bool twice = false;
      for (const std::string &p : present) twice = twice || p == key;
      if (!wanted || twice) {
        card->edited = true;
        continue;
      }
      present.push_back(key);
      last = static_cast<long>(kept.size());
    }
    kept.push_back(std::move(property));
  }
  size_t insertAt = last >= 0 ? static_cast<size_t>(last) + 1 : kept.size();
  for (size_t k = 0; k < members.size(); ++k) {
    bool there = false;
    for (const std::string &p : present) there = there || p == keys[k];
    if (there) continue;
    kept.insert(kept.begin() + static_cast<long>(insertAt++), NewProperty("MEMBER", members[k]));
    present.push_back(keys[k]);
    card->edited = true;
  }
  card->card.properties = std::move(kept);
}

}  // namespace abmtool

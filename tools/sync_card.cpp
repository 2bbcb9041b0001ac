// Cards of a vdir as abm sync reads and edits them: a card is kept line by
// line, and an edit rewrites only the lines of the fields the book holds.
#include <string>
#include <vector>

#include "formats.h"
#include "rawbook.h"
#include "sync.h"

namespace abmtool {

namespace {

constexpr size_t kNameLimit = 24;
constexpr size_t kTextLimit = 255;

std::string Upper(std::string text) {
  for (char &c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Parameters split at semicolons outside quotes.
std::vector<std::string> Params(const std::string &params) {
  std::vector<std::string> out;
  if (params.empty()) return out;
  out.emplace_back();
  bool quoted = false;
  for (char c : params) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

bool IsQuotedPrintable(const std::string &params) {
  for (const std::string &param : Params(params)) {
    std::string upper = Upper(param);
    if (upper == "QUOTED-PRINTABLE" || upper == "ENCODING=QUOTED-PRINTABLE") return true;
  }
  return false;
}

// The CHARSET parameter of vCard 2.1, or empty.
std::string Charset(const std::string &params) {
  for (const std::string &param : Params(params)) {
    if (Upper(param).compare(0, 8, "CHARSET=") == 0) return Upper(param.substr(8));
  }
  return "";
}

bool HasPref(const std::string &params) {
  for (const std::string &param : Params(params)) {
    std::string upper = Upper(param);
    if (upper == "PREF" || upper.compare(0, 5, "PREF=") == 0) return true;
    if (upper.compare(0, 5, "TYPE=") == 0) {
      std::string types = "," + upper.substr(5) + ",";
      for (char &c : types) {
        if (c == '"') c = ',';
      }
      if (types.find(",PREF,") != std::string::npos) return true;
    }
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value's characters in UTF-8, still escaped: quoted-printable and
// 8-bit character sets of vCard 2.1 undone.
std::string Utf8Value(const CardLine &line) {
  std::string value = line.value;
  if (IsQuotedPrintable(line.params)) {
    std::string decoded;
    for (size_t k = 0; k < value.size(); ++k) {
      int high = k + 2 < value.size() && value[k] == '=' ? HexDigit(value[k + 1]) : -1;
      int low = high >= 0 ? HexDigit(value[k + 2]) : -1;
      if (low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        k += 2;
      } else {
        decoded.push_back(value[k]);
      }
    }
    value = decoded;
  }
  std::string charset = Charset(line.params);
  if (!charset.empty() && charset != "UTF-8") value = BookTextToUtf8(value);
  return value;
}

// Splits at unescaped commas and unescapes each part.
std::vector<std::string> ListValue(const std::string &value) {
  std::vector<std::string> out(1);
  for (size_t k = 0; k < value.size(); ++k) {
    if (value[k] == '\\' && k + 1 < value.size()) {
      out.back().push_back(value[k]);
      out.back().push_back(value[++k]);
    } else if (value[k] == ',') {
      out.emplace_back();
    } else {
      out.back().push_back(value[k]);
    }
  }
  std::vector<std::string> parts;
  for (const std::string &part : out) {
    std::string text = VcardUnescape(part);
    size_t from = text.find_first_not_of(' ');
    if (from == std::string::npos) continue;
    parts.push_back(text.substr(from, text.find_last_not_of(' ') - from + 1));
  }
  return parts;
}

long FindLine(const Card &card, const char *name) {
  for (size_t k = 0; k < card.lines.size(); ++k) {
    if (card.lines[k].name == name) return static_cast<long>(k);
  }
  return -1;
}

// The EMAIL the book holds: the preferred one, else the first.
long ChosenEmail(const Card &card) {
  long first = -1;
  for (size_t k = 0; k < card.lines.size(); ++k) {
    if (card.lines[k].name != "EMAIL") continue;
    if (HasPref(card.lines[k].params)) return static_cast<long>(k);
    if (first < 0) first = static_cast<long>(k);
  }
  return first;
}

// Gives a line a new value; the parameters that described the old
// encoding go with it.
void Rewrite(CardLine *line, const std::string &value) {
  std::string kept;
  for (const std::string &param : Params(line->params)) {
    std::string upper = Upper(param);
    if (upper == "QUOTED-PRINTABLE" || upper.compare(0, 9, "ENCODING=") == 0 ||
        upper.compare(0, 8, "CHARSET=") == 0) {
      continue;
    }
    if (!kept.empty()) kept.push_back(';');
    kept += param;
  }
  line->params = kept;
  line->value = value;
  line->raw.clear();
}

CardLine NewLine(const std::string &name, const std::string &value) {
  CardLine line;
  line.name = name;
  line.value = value;
  return line;
}

// Where a new identifying line goes: after VERSION (or first).
size_t AfterVersion(const Card &card) {
  long version = FindLine(card, "VERSION");
  return version < 0 ? 0 : static_cast<size_t>(version) + 1;
}

// Where a new FN goes: after VERSION, UID and KIND.
size_t AfterHeader(const Card &card) {
  size_t at = 0;
  for (size_t k = 0; k < card.lines.size(); ++k) {
    const std::string &name = card.lines[k].name;
    if (name == "VERSION" || name == "UID" || name == "KIND") at = k + 1;
  }
  return at;
}

void SetOrInsert(Card *card, const char *name, const std::string &value, size_t where) {
  long at = FindLine(*card, name);
  if (at >= 0) {
    Rewrite(&card->lines[static_cast<size_t>(at)], value);
  } else {
    card->lines.insert(card->lines.begin() + static_cast<long>(where), NewLine(name, value));
  }
}

std::string Text(const std::string &bookText) { return VcardText(BookTextToUtf8(bookText)); }

// Refuses a field the book cannot take as it is; `label` names it.
bool BookField(const std::string &utf8, const char *label, size_t limit, std::string *text,
               std::string *refusal) {
  std::string why;
  if (!ToBookText(utf8, text, &why)) {
    *refusal = std::string(label) + " holds " + why;
    return false;
  }
  for (unsigned char c : *text) {
    if (c < 0x20 || c == 0x7F) {
      *refusal = std::string(label) + " holds a control character (line break or tab)";
      return false;
    }
  }
  if (text->size() > limit) {
    *refusal = std::string(label) + " is over " + std::to_string(limit) + " characters";
    return false;
  }
  return true;
}

}  // namespace

bool ReadCard(const std::string &text, Card *card, std::string *error) {
  *card = Card();
  // Physical lines with their ends, joined into content lines.
  struct Logical {
    std::string raw, unfolded;
  };
  std::vector<Logical> logical;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string raw = text.substr(at, end - at);
    at = end;
    std::string content = raw;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
      content.pop_back();
    }
    bool continues =
        !logical.empty() && !content.empty() && (content[0] == ' ' || content[0] == '\t');
    // vCard 2.1 quoted-printable continues after a soft break "=".
    bool softBreak =
        !logical.empty() && !logical.back().unfolded.empty() &&
        logical.back().unfolded.back() == '=' &&
        IsQuotedPrintable(logical.back().unfolded.substr(0, logical.back().unfolded.find(':')));
    if (continues) {
      logical.back().raw += raw;
      logical.back().unfolded += content.substr(1);
    } else if (softBreak) {
      logical.back().raw += raw;
      logical.back().unfolded.pop_back();
      logical.back().unfolded += content;
    } else {
      logical.push_back({raw, content});
    }
  }
  enum { kBefore, kInside, kAfter } where = kBefore;
  for (const Logical &line : logical) {
    CardLine parsed;
    parsed.raw = line.raw;
    bool quoted = false;
    size_t colon = std::string::npos;
    for (size_t k = 0; k < line.unfolded.size() && colon == std::string::npos; ++k) {
      if (line.unfolded[k] == '"') quoted = !quoted;
      if (line.unfolded[k] == ':' && !quoted) colon = k;
    }
    if (colon != std::string::npos) {
      std::string head = line.unfolded.substr(0, colon);
      parsed.value = line.unfolded.substr(colon + 1);
      size_t semicolon = head.find(';');
      std::string name = head.substr(0, semicolon);
      if (semicolon != std::string::npos) parsed.params = head.substr(semicolon + 1);
      size_t dot = name.find('.');
      if (dot != std::string::npos) {
        parsed.group = name.substr(0, dot);
        name = name.substr(dot + 1);
      }
      parsed.name = Upper(name);
    }
    bool begin = parsed.name == "BEGIN" && Upper(parsed.value) == "VCARD";
    bool end = parsed.name == "END" && Upper(parsed.value) == "VCARD";
    if (where == kBefore) {
      card->head += line.raw;
      if (begin) where = kInside;
    } else if (where == kInside) {
      if (begin) {
        *error = "a card inside a card";
        return false;
      }
      if (end) {
        card->tail += line.raw;
        where = kAfter;
      } else {
        if (parsed.name == "VERSION") card->version = parsed.value;
        card->lines.push_back(std::move(parsed));
      }
    } else {
      if (begin) {
        *error = "more than one card";
        return false;
      }
      card->tail += line.raw;
    }
  }
  if (where == kBefore) {
    *error = "no BEGIN:VCARD";
    return false;
  }
  if (where == kInside) {
    *error = "no END:VCARD";
    return false;
  }
  return true;
}

std::string CardText(const Card &card) {
  std::string out = card.head;
  bool eightBitNeedsCharset = card.version == "2.1";
  bool crlf = card.head.size() < 2 || card.head.compare(card.head.size() - 2, 2, "\r\n") == 0;
  for (const CardLine &line : card.lines) {
    if (!line.raw.empty()) {
      out += line.raw;
      continue;
    }
    std::string params = line.params;
    bool ascii = true;
    for (unsigned char c : line.value) ascii = ascii && c < 0x80;
    if (eightBitNeedsCharset && !ascii)
      params += params.empty() ? "CHARSET=UTF-8" : ";CHARSET=UTF-8";
    std::string text = line.group.empty() ? line.name : line.group + "." + line.name;
    if (!params.empty()) text += ";" + params;
    std::string folded = VcardLine(text + ":" + line.value);
    if (!crlf) {
      // The card's own line ends, so that one card has one kind.
      std::string bare;
      for (char c : folded) {
        if (c != '\r') bare.push_back(c);
      }
      folded = bare;
    }
    out += folded;
  }
  return out + card.tail;
}

Card NewCard(const std::string &uid, const BookView &view) {
  Card card;
  card.head = "BEGIN:VCARD\r\n";
  card.tail = "END:VCARD\r\n";
  card.version = "4.0";
  card.lines.push_back(NewLine("VERSION", "4.0"));
  card.lines.push_back(NewLine("UID", VcardText(uid)));
  if (view.group) card.lines.push_back(NewLine("KIND", "group"));
  SetCardName(&card, view);
  if (!view.group) SetCardAddress(&card, view.address);
  SetCardComment(&card, view.comment);
  return card;
}

CardView ViewOfCard(const Card &card) {
  CardView out;
  BookView &view = out.view;
  long kind = FindLine(card, "KIND");
  view.group = kind >= 0 && SameNoCase(VcardUnescape(card.lines[kind].value), "group");
  long uid = FindLine(card, "UID");
  if (uid >= 0) out.uid = UidKey(VcardUnescape(Utf8Value(card.lines[uid])));
  for (const CardLine &line : card.lines) {
    if (line.name == "MEMBER") out.members.push_back(UidKey(VcardUnescape(line.value)));
    if (line.name == "CATEGORIES") {
      for (const std::string &category : ListValue(Utf8Value(line))) {
        out.categories.push_back(category);
      }
    }
  }

  std::string fn, family, given;
  long fnLine = FindLine(card, "FN");
  if (fnLine >= 0) fn = VcardUnescape(Utf8Value(card.lines[fnLine]));
  long nLine = FindLine(card, "N");
  if (nLine >= 0) {
    std::vector<std::string> parts = VcardComponents(Utf8Value(card.lines[nLine]));
    family = VcardUnescape(parts[0]);
    if (parts.size() > 1) given = VcardUnescape(parts[1]);
  }
  if (fn.empty() && !family.empty()) fn = given.empty() ? family : given + " " + family;
  if (fn.find('%') != std::string::npos) {
    out.refusal = "the name holds a \"%\", which the book reads as a word joint";
    return out;
  }
  std::string display;
  if (!BookField(fn, "the name", kNameLimit, &display, &out.refusal)) return out;
  if (display.empty()) {
    out.refusal = "it has no name (FN or N)";
    return out;
  }
  // The family name of N, when the name ends with it, is the sort word: its
  // blanks are stored as "%".
  std::string familyText;
  std::string unused;
  view.storedName = display;
  if (!family.empty() && ToBookText(family, &familyText, &unused) &&
      familyText.size() <= display.size()) {
    size_t offset = display.size() - familyText.size();
    if (display.compare(offset, familyText.size(), familyText) == 0 &&
        (offset == 0 || display[offset - 1] == ' ')) {
      view.storedName = StoredName(display, static_cast<int>(offset));
    }
  }
  if (!view.group) {
    long email = ChosenEmail(card);
    std::string address =
        email < 0 ? "" : VcardUnescape(Utf8Value(card.lines[static_cast<size_t>(email)]));
    if (!BookField(address, "the e-mail address", kTextLimit, &view.address, &out.refusal)) {
      return out;
    }
    if (view.address.empty()) {
      out.refusal = "it has no e-mail address";
      return out;
    }
  }
  long note = FindLine(card, "NOTE");
  std::string comment = note < 0 ? "" : VcardUnescape(Utf8Value(card.lines[note]));
  BookField(comment, "the note", kTextLimit, &view.comment, &out.refusal);
  return out;
}

void SetCardName(Card *card, const BookView &view) {
  std::string display = DisplayName(view.storedName);
  size_t sortStart = SortWordOffset(view.storedName);
  std::string given = display.substr(0, sortStart);
  while (!given.empty() && given.back() == ' ') given.pop_back();
  SetOrInsert(card, "FN", Text(display), AfterHeader(*card));
  if (!view.group) {
    long fn = FindLine(*card, "FN");
    SetOrInsert(card, "N", Text(display.substr(sortStart)) + ";" + Text(given) + ";;;",
                static_cast<size_t>(fn) + 1);
  }
}

void SetCardAddress(Card *card, const std::string &address) {
  long email = ChosenEmail(*card);
  if (email >= 0) {
    Rewrite(&card->lines[static_cast<size_t>(email)], Text(address));
  } else {
    card->lines.push_back(NewLine("EMAIL", Text(address)));
  }
}

void SetCardComment(Card *card, const std::string &comment) {
  long note = FindLine(*card, "NOTE");
  if (note >= 0 && comment.empty()) {
    card->lines.erase(card->lines.begin() + note);
  } else if (note >= 0) {
    Rewrite(&card->lines[static_cast<size_t>(note)], Text(comment));
  } else if (!comment.empty()) {
    card->lines.push_back(NewLine("NOTE", Text(comment)));
  }
}

void SetCardUid(Card *card, const std::string &uid) {
  SetOrInsert(card, "UID", VcardText(uid), AfterVersion(*card));
}

void SetCardCategories(Card *card, const std::vector<std::string> &categories) {
  std::vector<std::string> current;
  long first = -1;
  for (size_t k = 0; k < card->lines.size(); ++k) {
    if (card->lines[k].name != "CATEGORIES") continue;
    if (first < 0) first = static_cast<long>(k);
    for (const std::string &category : ListValue(Utf8Value(card->lines[k]))) {
      current.push_back(category);
    }
  }
  if (current == categories) return;
  std::string value;
  for (const std::string &category : categories) {
    if (!value.empty()) value.push_back(',');
    value += VcardText(category);
  }
  CardLine line = first >= 0 ? card->lines[static_cast<size_t>(first)] : NewLine("CATEGORIES", "");
  Rewrite(&line, value);
  std::vector<CardLine> kept;
  for (size_t k = 0; k < card->lines.size(); ++k) {
    if (static_cast<long>(k) == first && !categories.empty()) kept.push_back(line);
    if (card->lines[k].name != "CATEGORIES") kept.push_back(std::move(card->lines[k]));
  }
  if (first < 0 && !categories.empty()) kept.push_back(line);
  card->lines = std::move(kept);
}

void SetCardMembers(Card *card, const std::vector<std::string> &members) {
  std::vector<std::string> keys;
  for (const std::string &member : members) keys.push_back(UidKey(member));
  std::vector<std::string> present;
  std::vector<CardLine> kept;
  long last = -1;
  for (CardLine &line : card->lines) {
    if (line.name == "MEMBER") {
      std::string key = UidKey(VcardUnescape(line.value));
      bool wanted = false;
      for (const std::string &k : keys) wanted = wanted || k == key;
      if (!wanted) continue;
      present.push_back(key);
      last = static_cast<long>(kept.size());
    }
    kept.push_back(std::move(line));
  }
  size_t insertAt = last >= 0 ? static_cast<size_t>(last) + 1 : kept.size();
  for (size_t k = 0; k < members.size(); ++k) {
    bool there = false;
    for (const std::string &p : present) there = there || p == keys[k];
    if (there) continue;
    kept.insert(kept.begin() + static_cast<long>(insertAt++), NewLine("MEMBER", members[k]));
    present.push_back(keys[k]);
  }
  card->lines = std::move(kept);
}

}  // namespace abmtool

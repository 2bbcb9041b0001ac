#include "exchange/json_reader.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "exchange/entry.h"
#include "system/system.h"
#include "text/text.h"

namespace abmtool {

namespace {

// Nesting that no export of the tool comes near.
constexpr int kMaxDepth = 32;

int SkipBlanks(InputStream *in) {
  long blanks = 0;
  while (in->Peek() == ' ' || in->Peek() == '\t' || in->Peek() == '\n' || in->Peek() == '\r') {
    in->Get();
    if (++blanks > kMaxSkippedLines) {
      in->Fail("more than " + std::to_string(kMaxSkippedLines) +
               " blanks in a row, which no address book export holds");
      return -1;
    }
  }
  return in->Peek();
}

bool Expect(InputStream *in, char wanted, const char *what) {
  if (SkipBlanks(in) == wanted) {
    in->Get();
    return true;
  }
  in->Fail(std::string("expected ") + what + " (the JSON that 'abm export --format json' writes)");
  return false;
}

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadHex4(InputStream *in, uint32_t *value) {
  *value = 0;
  for (int k = 0; k < 4; ++k) {
    int digit = HexValue(in->Get());
    if (digit < 0) return false;
    *value = *value * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

// The code point of a \u escape after its "\u" (a surrogate pair whole),
// as UTF-8.
bool ReadUnicodeEscape(InputStream *in, std::string *out) {
  uint32_t point = 0;
  bool ok = ReadHex4(in, &point);
  if (ok && point >= 0xD800 && point <= 0xDBFF) {
    uint32_t low = 0;
    ok = in->Get() == '\\' && in->Get() == 'u' && ReadHex4(in, &low) && low >= 0xDC00 &&
         low <= 0xDFFF;
    point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
  } else if (point >= 0xDC00 && point <= 0xDFFF) {
    ok = false;
  }
  if (!ok) {
    in->Fail("a \\u escape is malformed");
    return false;
  }
  *out += Utf8Of(point);
  return true;
}

// The character an escape after its backslash stands for.
bool ReadEscape(InputStream *in, std::string *out) {
  int c = in->Get();
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out->push_back(static_cast<char>(c));
      return true;
    case 'b':
      out->push_back('\b');
      return true;
    case 'f':
      out->push_back('\f');
      return true;
    case 'n':
      out->push_back('\n');
      return true;
    case 'r':
      out->push_back('\r');
      return true;
    case 't':
      out->push_back('\t');
      return true;
    case 'u':
      return ReadUnicodeEscape(in, out);
    default:
      in->Fail("a string holds an unknown escape");
      return false;
  }
}

// A string after its opening quote, as UTF-8.
bool ReadString(InputStream *in, std::string *out) {
  out->clear();
  for (;;) {
    int c = in->Get();
    if (c < 0 || c == '\n') {
      in->Fail("a string is not closed");
      return false;
    }
    if (out->size() > kMaxLineBytes) {
      in->Fail("a string is longer than " + std::to_string(kMaxLineBytes) + " bytes");
      return false;
    }
    if (c == '"') return true;
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
    } else if (!ReadEscape(in, out)) {
      return false;
    }
  }
}

// Skips one value of any kind.
bool SkipValue(InputStream *in, int depth) {
  int c = SkipBlanks(in);
  std::string ignored;
  if (depth > kMaxDepth) {
    in->Fail("values are nested too deep");
    return false;
  }
  if (c == '"') {
    in->Get();
    return ReadString(in, &ignored);
  }
  if (c == '[' || c == '{') {
    char close = c == '[' ? ']' : '}';
    in->Get();
    if (SkipBlanks(in) == close) {
      in->Get();
      return true;
    }
    for (;;) {
      if (close == '}') {
        if (!Expect(in, '"', "a key") || !ReadString(in, &ignored) || !Expect(in, ':', "\":\"")) {
          return false;
        }
      }
      if (!SkipValue(in, depth + 1)) return false;
      int next = SkipBlanks(in);
      in->Get();
      if (next == close) return true;
      if (next != ',') {
        in->Fail("expected \",\" or the end of a list");
        return false;
      }
    }
  }
  // A number, true, false or null: its characters up to a delimiter.
  size_t count = 0;
  while ((c = in->Peek()) >= 0 && c != ',' && c != ']' && c != '}' && c != ' ' && c != '\n' &&
         c != '\r' && c != '\t') {
    in->Get();
    ++count;
  }
  if (count == 0) in->Fail("expected a value");
  return count > 0;
}

// An array of strings (a group's members).
bool ReadStrings(InputStream *in, std::vector<std::string> *out) {
  if (!Expect(in, '[', "a list of member names")) return false;
  if (SkipBlanks(in) == ']') {
    in->Get();
    return true;
  }
  for (;;) {
    std::string value;
    if (!Expect(in, '"', "a member name") || !ReadString(in, &value)) return false;
    if (out->size() >= ABM_MAX_ENTRIES) {
      in->Fail("a group lists more than " + std::to_string(ABM_MAX_ENTRIES) +
               " members, more than a book holds");
      return false;
    }
    out->push_back(value);
    int next = SkipBlanks(in);
    in->Get();
    if (next == ']') return true;
    if (next != ',') {
      in->Fail("expected \",\" or \"]\" in a list of members");
      return false;
    }
  }
}

// Past the "[" that opens the list or the "," after an object; false at the
// end of the list, or with `in->error` set.
bool ReachNextObject(InputStream *in, bool *started, bool *ended) {
  if (!*started) {
    *started = true;
    if (in->RefuseUtf16()) return false;
    if (!Expect(in, '[', "\"[\" at the start")) return false;
    if (SkipBlanks(in) == ']') {
      in->Get();
      *ended = true;
    }
  } else {
    int next = SkipBlanks(in);
    in->Get();
    if (next == ']') {
      *ended = true;
    } else if (next != ',') {
      in->Fail("expected \",\" or \"]\" after an object");
      return false;
    }
  }
  if (*ended) {
    if (SkipBlanks(in) >= 0) in->Fail("text follows the end of the list");
    return false;
  }
  return true;
}

// An object's keys as the JSON spells them (UTF-8); its address and comment
// go straight into the record.
struct JsonFields {
  std::string kind, name, stored, sortWord;
  bool hasStored = false;
  std::vector<std::string> members;
  std::unordered_set<std::string> keys;  // met so far, to refuse one given twice
};

// One "key": value of an object; keys the tool does not write are skipped.
bool ReadMember(InputStream *in, JsonFields *fields, ImportRecord *record) {
  std::string key;
  if (!Expect(in, '"', "a key") || !ReadString(in, &key) || !Expect(in, ':', "\":\"")) {
    return false;
  }
  // Which of two values would count is anyone's guess: the record is
  // refused rather than one of them taken silently.
  if (!fields->keys.insert(key).second && record->error.empty()) {
    record->error = "the key " + TerminalText(key, true) + " is given twice";
  }
  std::string *slot = key == "kind"         ? &fields->kind
                      : key == "name"       ? &fields->name
                      : key == "storedName" ? &fields->stored
                      : key == "sortWord"   ? &fields->sortWord
                      : key == "address"    ? &record->address
                      : key == "comment"    ? &record->comment
                                            : nullptr;
  if (key == "members") return ReadStrings(in, &fields->members);
  if (slot != nullptr && SkipBlanks(in) == '"') {
    in->Get();
    if (!ReadString(in, slot)) return false;
    fields->hasStored = fields->hasStored || slot == &fields->stored;
    return true;
  }
  return SkipValue(in, 1);
}

// An object after its "{", up to and with its "}".
bool ReadObject(InputStream *in, JsonFields *fields, ImportRecord *record) {
  if (SkipBlanks(in) == '}') {
    in->Get();
    return true;
  }
  for (;;) {
    if (!ReadMember(in, fields, record)) return false;
    int next = SkipBlanks(in);
    in->Get();
    if (next == '}') return true;
    if (next != ',') {
      in->Fail("expected \",\" or \"}\" in an object");
      return false;
    }
  }
}

// The record of an object's fields: in book text, the first fault as its
// error, the name in its stored form.
void SettleRecord(JsonFields *fields, ImportRecord *record) {
  // JSON is UTF-8; the book holds Windows-1252.
  std::string problem;
  // The book takes every name: letters Windows-1252 lacks in their Latin
  // forms, the name as spelled kept for the report.
  std::string spelled = fields->hasStored ? DisplayName(fields->stored) : fields->name;
  bool latin = false;
  for (std::string *field : {&fields->name, &fields->stored, &fields->sortWord}) {
    std::string text;
    size_t dropped = 0;
    if (!IsValidUtf8(*field)) {
      Utf8ToBook(*field, &text, &problem);
      if (record->error.empty()) record->error = problem;
      text = ShownText(*field);
    } else {
      text = Utf8ToBookLatin(*field, &dropped);
      latin = latin || BookToUtf8(text) != *field;
    }
    *field = text;
  }
  if (latin) record->spelled = spelled;
  // A note, too, is taken with its letters in their Latin form.
  if (IsValidUtf8(record->comment) && !IsAscii(record->comment)) {
    size_t dropped = 0;
    std::string note = Utf8ToBookLatin(record->comment, &dropped);
    if (BookToUtf8(note) != record->comment) record->notes.push_back(kNoteInLatin);
    record->comment = BookToUtf8(note);
  }
  for (std::string *field : {&fields->kind, &record->address, &record->comment}) {
    std::string text;
    if (!Utf8ToBook(*field, &text, &problem)) {
      if (record->error.empty()) record->error = problem;
      text = ShownText(*field);
    }
    *field = text;
  }
  for (std::string &member : fields->members) {
    std::string text;
    if (!Utf8ToBook(member, &text, &problem) && record->error.empty()) record->error = problem;
    member = text;
  }
  record->group = fields->kind == "group";
  record->members = fields->members;
  if (fields->hasStored) {
    record->name = fields->stored;
  } else if (!StoredNameOf(fields->name, "", fields->sortWord, &record->name, &problem)) {
    record->name = fields->name;
    if (record->error.empty()) record->error = problem;
  }
}

}  // namespace

bool JsonReader::Next(ImportRecord *record) {
  *record = ImportRecord();
  if (ended) return false;
  if (!ReachNextObject(in, &started, &ended)) return false;
  if (SkipBlanks(in) != '{' && !Expect(in, '{', "an object")) return false;
  record->line = in->line;
  in->Get();
  JsonFields fields;
  if (!ReadObject(in, &fields, record)) return false;
  SettleRecord(&fields, record);
  return true;
}

}  // namespace abmtool

#include "exchange/import_record.h"

#include <algorithm>

#include "exchange/entry.h"
#include "system/system.h"
#include "system/text.h"

namespace abmtool {

namespace {

std::string Trimmed(const std::string &text) {
  size_t from = text.find_first_not_of(" \t");
  if (from == std::string::npos) return "";
  return text.substr(from, text.find_last_not_of(" \t") - from + 1);
}

std::string Joined(const std::string &a, const std::string &b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

}  // namespace

bool ImportText(const std::string &raw, const std::string &charset, std::string *book,
                std::string *problem) {
  if (charset.empty()) {
    // ASCII is book text as it stands; what else is UTF-8 is converted.
    if (IsAscii(raw) || !IsValidUtf8(raw)) {
      *book = raw;
      return true;
    }
    return Utf8ToBook(raw, book, problem);
  }
  std::string upper;
  for (char c : charset) {
    if (c != '-' && c != '_') upper.push_back(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  if (upper.empty()) {
    if (!IsValidUtf8(raw)) {
      *book = raw;
      return true;
    }
    return Utf8ToBook(raw, book, problem);
  }
  if (upper == "UTF8") return Utf8ToBook(raw, book, problem);
  // Latin-1 differs from Windows-1252 only in 0x80-0x9F, where it has
  // control characters that no field may hold anyway.
  if (upper == "WINDOWS1252" || upper == "CP1252" || upper == "ISO88591" || upper == "LATIN1" ||
      upper == "USASCII" || upper == "ASCII") {
    *book = raw;
    return true;
  }
  std::string utf8;
  if (!CharsetToUtf8(charset, raw, &utf8)) {
    *problem = "the text is not in " + charset + ", or that character set is unknown here";
    return false;
  }
  return Utf8ToBook(utf8, book, problem);
}

std::string ShownText(const std::string &raw) {
  if (!IsValidUtf8(raw)) return raw;
  std::string out, one, problem;
  uint32_t point = 0;
  for (size_t i = 0; i < raw.size();) {
    size_t length = Utf8Sequence(raw, i, &point);
    out += Utf8ToBook(raw.substr(i, length), &one, &problem) ? one : "?";
    i += length;
  }
  return out;
}

bool StoredNameOf(const std::string &shownText, const std::string &givenText,
                  const std::string &familyText, std::string *stored, std::string *problem) {
  // The name as shown is kept exactly, so that the tool's own exports come
  // back as they were; the parts of a structured name are trimmed.
  std::string shown = shownText, given = Trimmed(givenText), family = Trimmed(familyText);
  for (const std::string *part : {&shown, &given, &family}) {
    if (part->find('%') != std::string::npos) {
      *problem = kPercentInName;
      return false;
    }
  }
  if (shown.empty()) shown = Joined(given, family);
  Entry entry;
  entry.sortOffset = SortOffset(shown);
  // The family name, when the shown name ends with it as whole words,
  // is the sort word.
  size_t at = shown.size() - std::min(shown.size(), family.size());
  if (!family.empty() && shown.compare(at, std::string::npos, family) == 0 &&
      (at == 0 || shown[at - 1] == ' ')) {
    entry.sortOffset = at;
  }
  entry.name = std::move(shown);
  *stored = entry.StoredName();
  return true;
}

}  // namespace abmtool

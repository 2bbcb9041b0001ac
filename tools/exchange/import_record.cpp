#include "exchange/import_record.h"

#include <algorithm>

#include "exchange/entry.h"
#include "system/system.h"
#include "text/text.h"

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

// A character set's name in upper case without "-" and "_": "UTF8".
std::string CharsetKey(const std::string &charset) {
  std::string upper;
  for (char c : charset) {
    if (c != '-' && c != '_') upper.push_back(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return upper;
}

// Latin-1 differs from Windows-1252 only in 0x80-0x9F, where it has
// control characters that no field may hold anyway.
bool IsBookCharset(const std::string &key) {
  return key == "WINDOWS1252" || key == "CP1252" || key == "ISO88591" || key == "LATIN1" ||
         key == "USASCII" || key == "ASCII";
}

// What an address's type says of the address ("work", "home"), in lower
// case: Google's "* Work" is "work", vCard's "INTERNET,WORK" "work"; what
// names a transport or a preference (SMTP, INTERNET, PREF) says nothing.
std::string KindOfAddress(const std::string &type) {
  std::string kind;
  for (size_t k = 0; k <= type.size(); ++k) {
    char c = k < type.size() ? type[k] : ',';
    if (c == ',') {
      bool none = false;
      for (const char *word : {"smtp", "internet", "pref", "x400", "ex"}) none |= kind == word;
      if (!none && !kind.empty()) return kind;
      kind.clear();
    } else if (c != '*' && !(c == ' ' && kind.empty())) {
      kind.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return "";
}

}  // namespace

bool ImportText(const std::string &raw, const std::string &charset, std::string *book,
                std::string *problem) {
  if (charset.empty()) {
    // ASCII is book text as it stands; what else is UTF-8 is converted, and
    // the rest read as the system's programs write it.
    if (IsAscii(raw)) {
      *book = raw;
      return true;
    }
    if (!IsValidUtf8(raw)) return SystemTextToBook(raw, book, problem);
    return Utf8ToBook(raw, book, problem);
  }
  std::string upper = CharsetKey(charset);
  if (upper.empty()) {
    if (!IsValidUtf8(raw)) return SystemTextToBook(raw, book, problem);
    return Utf8ToBook(raw, book, problem);
  }
  if (upper == "UTF8") return Utf8ToBook(raw, book, problem);
  if (IsBookCharset(upper)) {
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

bool ImportNameText(const std::string &raw, const std::string &charset, std::string *book,
                    std::string *utf8, std::string *problem) {
  std::string upper = CharsetKey(charset);
  if (IsAscii(raw)) {
    *utf8 = raw;
  } else if (upper.empty() || upper == "UTF8") {
    if (!IsValidUtf8(raw) && upper == "UTF8") return Utf8ToBook(raw, book, problem);
    // Not UTF-8: as the system's programs write it (Windows-1252 but on a
    // Windows system of another ANSI code page).
    if (IsValidUtf8(raw)) {
      *utf8 = raw;
    } else if (!SystemTextToUtf8(raw, utf8)) {
      *utf8 = BookToUtf8(raw);
    }
  } else if (IsBookCharset(upper)) {
    *utf8 = BookToUtf8(raw);
  } else if (!CharsetToUtf8(charset, raw, utf8)) {
    *problem = "the text is not in " + charset + ", or that character set is unknown here";
    return false;
  }
  size_t dropped = 0;
  *book = Utf8ToBookLatin(*utf8, &dropped);
  return true;
}

std::string ShownText(const std::string &raw) {
  if (!IsValidUtf8(raw)) {
    // Text in the system's code page shows as the UTF-8 would.
    std::string utf8;
    return SystemTextToUtf8(raw, &utf8) ? ShownText(utf8) : raw;
  }
  std::string out, one, problem;
  uint32_t point = 0;
  for (size_t i = 0; i < raw.size();) {
    size_t length = Utf8Sequence(raw, i, &point);
    out += Utf8ToBook(raw.substr(i, length), &one, &problem) ? one : "?";
    i += length;
  }
  return out;
}

void SettleAddresses(const std::vector<ImportAddress> &addresses, ImportRecord *record) {
  auto exchange = [](const ImportAddress &one) {
    return SameAsciiNoCase(one.type, "EX") || SameAsciiNoCase(one.address.substr(0, 3), "/o=");
  };
  size_t chosen = addresses.size();
  for (size_t k = 0; k < addresses.size() && chosen == addresses.size(); ++k) {
    if (!exchange(addresses[k])) chosen = k;
  }
  if (chosen == addresses.size()) chosen = 0;
  record->further.clear();
  if (addresses.empty()) return;
  record->address = addresses[chosen].address;
  auto seen = [&](const std::string &address) {
    if (SameAsciiNoCase(address, record->address)) return true;
    for (const ImportAddress &taken : record->further) {
      if (SameAsciiNoCase(taken.address, address)) return true;
    }
    return false;
  };
  for (const ImportAddress &one : addresses) {
    if (!exchange(one) && !one.address.empty() && !seen(one.address)) {
      record->further.push_back({one.address, KindOfAddress(one.type)});
    }
  }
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

// The library's rules for names and text as the tool's commands and
// readers use them.
#include "exchange/entry.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "api/internal.h"
#include "exchange/formats.h"
#include "system/system.h"
#include "text/text.h"

namespace abmtool {

std::string DisplayName(const std::string &stored) {
  // Without a "%" (and without a NUL, where the library's form ends) the
  // display form is the stored name itself.
  if (stored.find_first_of(std::string_view("%\0", 2)) == std::string::npos) return stored;
  std::vector<char> display(stored.size() + 1);
  if (!NameDisplayForm(stored.c_str(), display.data(), display.size())) return stored;
  return display.data();
}

size_t SortOffset(const std::string &stored) { return NameSortOffset(stored.c_str()); }

std::string FieldRefusal(const char *what, EntryField field, const std::string &text) {
  bool fits = FieldFits(field, text.c_str());
  if (!fits && text.empty()) return std::string("the ") + what + " is empty";
  std::string forbidden = ForbiddenByte(text);
  if (!forbidden.empty()) return std::string("the ") + what + " holds " + forbidden;
  if (!fits) {
    return std::string("the ") + what + " is over " + std::to_string(FieldLimit(field)) +
           " characters";
  }
  return "";
}

std::string Refusal(const std::string &name, const std::string &address,
                    const std::string &comment) {
  std::string why = FieldRefusal("name", kFieldName, name);
  if (why.empty()) why = FieldRefusal("address", kFieldAddress, address);
  if (why.empty()) why = FieldRefusal("comment", kFieldComment, comment);
  return why;
}

std::string GroupRefusal(const std::string &name, const std::string &comment) {
  std::string why = FieldRefusal("name", kFieldName, name);
  if (why.empty()) why = FieldRefusal("comment", kFieldComment, comment);
  return why;
}

std::string Entry::StoredName() const {
  std::string stored = name;
  for (size_t k = sortOffset; k < stored.size(); ++k) {
    if (stored[k] == ' ') stored[k] = '%';
  }
  return stored;
}

namespace {

bool IsLetterOrDigit(unsigned char c) {
  if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
  if (c >= 0xC0) return c != 0xD7 && c != 0xF7;
  return c == 0x83 || c == 0x8A || c == 0x8C || c == 0x8E || c == 0x9A || c == 0x9C || c == 0x9E ||
         c == 0x9F || c == 0xAA || c == 0xB5 || c == 0xBA;
}

// Control characters and undefined bytes as blanks, runs of blanks as one,
// none at either end.
std::string Tidied(const std::string &text) {
  std::string out;
  bool blank = false;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || IsControlByte(c) || IsUndefinedByte(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(ch);
  }
  return out;
}

// `text` cut to at most `limit` bytes after the last whole word: before a
// byte of `breaks`, with what the cut leaves at its end (blanks, the
// breaks, ".", ",") gone; at `limit` when no word fits.
std::string CutAtWord(const std::string &text, size_t limit, const char *breaks) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && std::string_view(breaks).find(text[cut]) == std::string_view::npos) --cut;
  std::string out = text.substr(0, cut > 0 ? cut : limit);
  size_t end = out.find_last_not_of(std::string(breaks) + " .,");
  out.resize(end == std::string::npos ? 0 : end + 1);
  return out.empty() ? text.substr(0, limit) : out;
}

bool HasLetterOrDigit(const std::string &text) {
  for (char c : text) {
    if (IsLetterOrDigit(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// A word as its initial: "Maria" "M."; a word of one letter, one that is
// an initial already and a particle in lower case ("von", "de") as they
// are.
std::string Initial(const std::string &word) {
  unsigned char first = word.empty() ? 0 : static_cast<unsigned char>(word[0]);
  bool lower = (first >= 'a' && first <= 'z') || (first >= 0xDF && first != 0xF7);
  if (word.size() <= 2 || word.back() == '.' || lower) return word;
  return word.substr(0, 1) + ".";
}

}  // namespace

std::string FittedName(const std::string &stored, const std::string &address) {
  // Most names fit as they are.
  if (stored.size() <= FieldLimit(kFieldName) && ForbiddenByte(stored).empty() &&
      HasLetterOrDigit(stored) && stored.front() != ' ' && stored.back() != ' ' &&
      stored.find("  ") == std::string::npos) {
    return stored;
  }
  std::string name = Tidied(stored);
  if (!HasLetterOrDigit(name)) {
    // The address's local part stands for a name of no Latin form; a "%"
    // of it would join words.
    name = Tidied(address.substr(0, address.find('@')));
    for (char &c : name) c = c == '%' ? '.' : c;
    if (name.empty()) name = Tidied(address);
  }
  if (name.size() <= FieldLimit(kFieldName)) return name;
  std::vector<std::string> words;
  for (size_t from = 0; from < name.size();) {
    size_t end = std::min(name.find(' ', from), name.size());
    words.push_back(name.substr(from, end - from));
    from = end + 1;
  }
  auto joined = [&] {
    std::string out;
    for (const std::string &word : words) out += (out.empty() ? "" : " ") + word;
    return out;
  };
  // Middle names first, then the first name.
  for (size_t k = 1; k + 1 < words.size() && joined().size() > FieldLimit(kFieldName); ++k) {
    words[k] = Initial(words[k]);
  }
  if (words.size() > 1 && joined().size() > FieldLimit(kFieldName)) words[0] = Initial(words[0]);
  // Then the middle words go, nearest the family name first.
  while (words.size() > 2 && joined().size() > FieldLimit(kFieldName)) {
    words.erase(words.end() - 2);
  }
  return CutAtWord(joined(), FieldLimit(kFieldName), " -%");
}

std::string FittedNameOfUtf8(const std::string &utf8, const std::string &address) {
  size_t dropped = 0;
  return FittedName(Utf8ToBookLatin(utf8, &dropped), address);
}

std::string FittedComment(const std::string &comment) {
  return CutAtWord(comment, FieldLimit(kFieldComment), " ");
}

std::string StoredAs(const std::string &spelledUtf8, const std::string &stored) {
  if (spelledUtf8.empty()) return "the name is empty; stored as " + Quoted(DisplayName(stored));
  return TerminalText(Utf8ToTerminal(spelledUtf8), true) + " stored as " +
         Quoted(DisplayName(stored));
}

bool Matches(const Entry &entry, const std::string &term) {
  if (term.empty()) return true;
  auto fold = [](std::string text) {
    for (char &c : text) c = static_cast<char>(TextFoldByte(static_cast<unsigned char>(c)));
    return text;
  };
  std::string folded = fold(term);
  for (const std::string *text : {&entry.name, &entry.address, &entry.comment}) {
    if (fold(*text).find(folded) != std::string::npos) return true;
  }
  return false;
}

bool SameName(const std::string &a, const std::string &b) {
  return TextCompareNoCase(a.c_str(), b.c_str()) == 0;
}

bool Named(const std::vector<std::string> &names, const std::string &name) {
  for (const std::string &known : names) {
    if (SameName(known, name)) return true;
  }
  return false;
}

std::string CategoryGroupRefusal(const std::string &category) {
  std::string why = GroupRefusal(category, "");
  if (why.empty() && category.find('%') != std::string::npos) {
    why = kPercentInName;
  }
  return why;
}

std::string CategoryLeftOut(const std::string &category, const std::string &why) {
  return "category " + Quoted(category) + " is left out: " + why;
}

bool SameAsciiNoCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k] >= 'a' && a[k] <= 'z' ? static_cast<char>(a[k] - 32) : a[k];
    char y = b[k] >= 'a' && b[k] <= 'z' ? static_cast<char>(b[k] - 32) : b[k];
    if (x != y) return false;
  }
  return true;
}

}  // namespace abmtool

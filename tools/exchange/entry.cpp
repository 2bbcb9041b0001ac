// The library's rules for names and text as the tool's commands and
// readers use them.
#include "exchange/entry.h"

#include <string>
#include <string_view>
#include <vector>

#include "api/internal.h"
#include "exchange/formats.h"
#include "system/text.h"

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

std::string FieldRefusal(const char *what, const std::string &text, size_t limit, bool required) {
  if (required && text.empty()) return std::string("the ") + what + " is empty";
  std::string forbidden = ForbiddenByte(text);
  if (!forbidden.empty()) return std::string("the ") + what + " holds " + forbidden;
  if (text.size() > limit) {
    return std::string("the ") + what + " is over " + std::to_string(limit) + " characters";
  }
  return "";
}

std::string Refusal(const std::string &name, const std::string &address,
                    const std::string &comment) {
  std::string why = FieldRefusal("name", name, ABM_MAX_NAME_LENGTH, true);
  if (why.empty()) why = FieldRefusal("address", address, ABM_MAX_ADDRESS_LENGTH, true);
  if (why.empty()) why = FieldRefusal("comment", comment, ABM_MAX_COMMENT_LENGTH, false);
  return why;
}

std::string GroupRefusal(const std::string &name, const std::string &comment) {
  std::string why = FieldRefusal("name", name, ABM_MAX_NAME_LENGTH, true);
  if (why.empty()) why = FieldRefusal("comment", comment, ABM_MAX_COMMENT_LENGTH, false);
  return why;
}

std::string Entry::StoredName() const {
  std::string stored = name;
  for (size_t k = sortOffset; k < stored.size(); ++k) {
    if (stored[k] == ' ') stored[k] = '%';
  }
  return stored;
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

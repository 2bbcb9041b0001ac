// An entry as the tool handles it, and the library's rules for names and
// text as the tool's commands, readers and sync use them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "abm.h"
#include "api/internal.h"

namespace abmtool {

// An entry as the library shows it.
struct Entry {
  bool group = false;
  size_t sortOffset = 0;  // where the sort word begins in `name`
  std::string name;       // display name
  std::string address;    // persons only
  std::string comment;

  std::string SortWord() const { return name.substr(sortOffset); }
  // The stored form: the blanks of the sort word become "%", so adding it
  // gives back the same display name and sort word.
  std::string StoredName() const;
};

// An entry's texts where they are held (an Entry, a snapshot, the
// library's list): what the tool compares and hashes without copying them.
struct EntryText {
  bool group = false;
  std::string_view name;  // display name
  size_t sortOffset = 0;
  std::string_view address, comment;

  bool operator==(const EntryText &) const = default;
};
inline EntryText TextOf(const Entry &entry) {
  return EntryText{entry.group, entry.name, entry.sortOffset, entry.address, entry.comment};
}

// What tells entries apart to a reader: kind, display name, address and
// comment.
using EntryKey = std::tuple<bool, std::string, std::string, std::string>;
inline EntryKey KeyOf(const Entry &entry) {
  return EntryKey{entry.group, entry.name, entry.address, entry.comment};
}

// The one conversion of the library's records (ABMItem, ABMGroupItem,
// BorrowedItem): their texts where the record holds them, which must
// outlive the EntryText, or copied into an Entry.
template <typename Item>
EntryText TextOfItem(const Item &item) {
  EntryText text;
  text.group = item.isGroup != 0;
  if (item.name != nullptr) text.name = item.name;
  size_t offset = item.sortWordOffset < 0 ? 0 : static_cast<size_t>(item.sortWordOffset);
  text.sortOffset = offset < text.name.size() ? offset : text.name.size();
  if (!text.group && item.address != nullptr) text.address = item.address;
  if (item.comment != nullptr) text.comment = item.comment;
  return text;
}
template <typename Item>
Entry EntryOf(const Item &item) {
  EntryText text = TextOfItem(item);
  Entry entry;
  entry.group = text.group;
  entry.sortOffset = text.sortOffset;
  entry.name = text.name;
  entry.address = text.address;
  entry.comment = text.comment;
  return entry;
}

// Why a person, a group or one field of an entry cannot be stored as given
// (empty or over-long text, control characters), or "".
std::string Refusal(const std::string &name, const std::string &address,
                    const std::string &comment);
std::string GroupRefusal(const std::string &name, const std::string &comment);
std::string FieldRefusal(const char *what, EntryField field, const std::string &text);

// The fitting rule, one for `add --fit`, add-email and import: the name a
// person gets when the name as given cannot be stored.  `stored` is book
// text in stored form (Utf8ToBookLatin has given the letters Windows-1252
// lacks their Latin forms).  Control characters become blanks and runs of
// blanks one; a name without a letter or a digit takes the local part of
// `address`.  A name over 24 characters gives its middle names as
// initials (particles in lower case, "von", stay), then its first name,
// then loses middle words, nearest the family name first, so that the
// family name (the sort word) stays whole where it can; what is still too
// long is cut after the last whole word (before a blank, hyphen or "%")
// that fits, or at 24 characters when none does.  A name that fits as it
// is comes back unchanged.
std::string FittedName(const std::string &stored, const std::string &address);
// The same for a name spelled in UTF-8.
std::string FittedNameOfUtf8(const std::string &utf8, const std::string &address);
// A comment over 255 characters cut after the last whole word that fits
// (at 255 when none does); a shorter one as it is.
std::string FittedComment(const std::string &comment);
// How a fitted name is reported: "\"Łukasz Nowak\" stored as \"Lukasz
// Nowak\"", the first as spelled (UTF-8), the second the stored name's
// display form, both as the terminal shows them.
std::string StoredAs(const std::string &spelledUtf8, const std::string &stored);

// The library's display form of a stored name and where its sort word
// begins.
std::string DisplayName(const std::string &stored);
size_t SortOffset(const std::string &stored);

// Whether book text `term` occurs in the entry's name, address or comment
// without regard to case, by the library's folding; "" matches every entry.
bool Matches(const Entry &entry, const std::string &term);

// Names as the library matches group names: its comparison without regard
// to case.
bool SameName(const std::string &a, const std::string &b);
// Whether `names` holds `name` by that comparison.
bool Named(const std::vector<std::string> &names, const std::string &name);

// Why a name holding "%" of its own is refused.
constexpr char kPercentInName[] =
    "the name holds \"%\", which the book keeps for joining the words of the sort word";

// Why a category (book text) of an imported or synced card cannot become a
// group of the book, or "".
std::string CategoryGroupRefusal(const std::string &category);
// The one message for such a category: 'category "NAME" is left out: WHY'.
std::string CategoryLeftOut(const std::string &category, const std::string &why);

// ASCII letters equal without regard to case (format names, file
// extensions, column and property names).
bool SameAsciiNoCase(const std::string &a, const std::string &b);

}  // namespace abmtool

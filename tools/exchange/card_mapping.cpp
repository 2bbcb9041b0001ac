#include "exchange/card_mapping.h"

#include "exchange/formats.h"
#include "text/text.h"

namespace abmtool {

NameParts FamilyAndGiven(const Entry &entry) {
  NameParts parts;
  parts.family = entry.SortWord();
  parts.given = entry.name.substr(0, entry.sortOffset);
  while (!parts.given.empty() && parts.given.back() == ' ') parts.given.pop_back();
  return parts;
}

std::string VcardBookText(const std::string &bookText) { return VcardText(BookToUtf8(bookText)); }

CardValues CardValuesOf(const Entry &entry) {
  CardValues values;
  values.fn = VcardBookText(entry.name);
  if (!entry.group) {
    NameParts parts = FamilyAndGiven(entry);
    values.n = VcardBookText(parts.family) + ";" + VcardBookText(parts.given) + ";;;";
    values.email = VcardBookText(entry.address);
  }
  values.note = VcardBookText(entry.comment);
  return values;
}

std::vector<std::pair<std::string, std::string>> CardProperties(
    const Entry &entry, const std::string &uid, const std::vector<std::string> &members,
    const std::vector<std::string> &categories) {
  CardValues values = CardValuesOf(entry);
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("VERSION", "4.0");
  out.emplace_back("UID", uid);
  if (entry.group) out.emplace_back("KIND", "group");
  out.emplace_back("FN", values.fn);
  if (entry.group) {
    for (const std::string &member : members) out.emplace_back("MEMBER", member);
  } else {
    out.emplace_back("N", values.n);
    if (!values.email.empty()) out.emplace_back("EMAIL", values.email);
  }
  if (!values.note.empty()) out.emplace_back("NOTE", values.note);
  if (!entry.group && !categories.empty()) {
    std::string list;
    for (const std::string &name : categories) {
      if (!list.empty()) list += ',';
      list += VcardBookText(name);
    }
    out.emplace_back("CATEGORIES", list);
  }
  return out;
}

}  // namespace abmtool

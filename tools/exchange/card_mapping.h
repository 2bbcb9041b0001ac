// The one mapping of an entry onto a vCard, which export writes whole and
// sync writes into the cards of a vdir property by property.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "exchange/entry.h"

namespace abmtool {

// A person's name as vCard's N divides it: the sort word is the family
// name; what stands before it is given.
struct NameParts {
  std::string family;
  std::string given;
};
NameParts FamilyAndGiven(const Entry &entry);

// Book text as a vCard text value: UTF-8, escaped.
std::string VcardBookText(const std::string &bookText);

// An entry's fields as vCard values, escaped as written.
struct CardValues {
  std::string fn;
  std::string n;      // persons only: "family;given;;;"
  std::string email;  // persons only; "" for none
  std::string note;   // "" for no comment
};
CardValues CardValuesOf(const Entry &entry);

// The properties (name, value as written) of a vCard 4.0 for `entry`, in
// order, without BEGIN and END: `uid` as its UID value, a group's MEMBER
// values, a person's CATEGORIES (group names in book text).
std::vector<std::pair<std::string, std::string>> CardProperties(
    const Entry &entry, const std::string &uid, const std::vector<std::string> &members,
    const std::vector<std::string> &categories);

}  // namespace abmtool

// Small conveniences over the public API for tests: what the library hands
// out as values, whole views and group lists read into them.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "abm.h"

namespace abmtest {

// An ABMItem or ABMGroupItem, copied before it is released.  A null string
// is nullopt, so that "its copy ran out of memory" and "empty" stay apart.
struct ItemValue {
  int32_t isGroup = 0;
  int32_t sortWordOffset = 0;
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::string> comment;
  bool operator==(const ItemValue &) const = default;
};

inline std::optional<std::string> TextValue(const char *text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

inline ItemValue ValueOf(const ABMItem *item) {
  return {item->isGroup, item->sortWordOffset, TextValue(item->name), TextValue(item->address),
          TextValue(item->comment)};
}

inline ItemValue ValueOf(const ABMGroupItem *item) {
  return {item->isGroup, item->sortWordOffset, TextValue(item->name), TextValue(item->address),
          TextValue(item->comment)};
}

inline void PrintTo(const ItemValue &item, std::ostream *out) {
  auto text = [](const std::optional<std::string> &t) { return t ? '"' + *t + '"' : "null"; };
  *out << "{" << item.isGroup << ", " << item.sortWordOffset << ", " << text(item.name) << ", "
       << text(item.address) << ", " << text(item.comment) << "}";
}

// Every item of a list from ABMExpandGroup, in order; the list is kept.
inline std::vector<ItemValue> GroupValues(const ABMGroupItem *first) {
  std::vector<ItemValue> items;
  for (const ABMGroupItem *item = first; item != nullptr; item = item->next) {
    items.push_back(ValueOf(item));
  }
  return items;
}

// Every item of the view, in index order.
inline std::vector<ItemValue> ViewItems(ABMViewHandle view) {
  std::vector<ItemValue> items;
  int count = ABMGetViewCount(view);
  for (int i = 0; i < count; ++i) {
    ABMItem *item = ABMGetViewItem(view, i);
    if (item == nullptr) break;
    items.push_back(ValueOf(item));
    ABMFreeItem(item);
  }
  return items;
}

inline std::vector<std::string> Names(const std::vector<ItemValue> &items) {
  std::vector<std::string> names;
  for (const ItemValue &item : items) names.push_back(item.name.value_or("<null>"));
  return names;
}

// Names of all entries (groups included) as a fresh view sees them.
inline std::vector<std::string> BookNames(ABMInstance *instance, int includeGroups = 1) {
  ABMViewHandle view = ABMInitView(instance, includeGroups);
  if (view == nullptr) return {"<no view>"};
  std::vector<std::string> names = Names(ViewItems(view));
  ABMFreeView(view);
  return names;
}

// Items of an expansion, the list released.
inline std::vector<ItemValue> Expand(ABMInstance *instance, const char *group, int recurse) {
  ABMGroupItem *first = ABMExpandGroup(instance, group, recurse);
  std::vector<ItemValue> items = GroupValues(first);
  ABMFreeGroup(first);
  return items;
}

}  // namespace abmtest

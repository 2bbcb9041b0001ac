// Small conveniences over the public API for tests: read whole views and
// group lists into values, open an instance on a scratch book.
#pragma once

#include <string>
#include <vector>

#include "abm.h"

namespace abmtest {

struct ItemValue {
  int isGroup;
  int sortWordOffset;
  std::string name;
  std::string address;
  std::string comment;
  bool operator==(const ItemValue &) const = default;
};

inline std::string Text(const char *text) { return text == nullptr ? "<null>" : text; }

// Every item of the view, in index order.
inline std::vector<ItemValue> ViewItems(ABMViewHandle view) {
  std::vector<ItemValue> items;
  int count = ABMGetViewCount(view);
  for (int i = 0; i < count; ++i) {
    ABMItem *item = ABMGetViewItem(view, i);
    if (item == nullptr) break;
    items.push_back({item->isGroup, item->sortWordOffset, Text(item->name), Text(item->address),
                     Text(item->comment)});
    ABMFreeItem(item);
  }
  return items;
}

inline std::vector<std::string> Names(const std::vector<ItemValue> &items) {
  std::vector<std::string> names;
  for (const ItemValue &item : items) names.push_back(item.name);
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
  std::vector<ItemValue> items;
  ABMGroupItem *first = ABMExpandGroup(instance, group, recurse);
  for (ABMGroupItem *item = first; item != nullptr; item = item->next) {
    items.push_back({item->isGroup, item->sortWordOffset, Text(item->name), Text(item->address),
                     Text(item->comment)});
  }
  ABMFreeGroup(first);
  return items;
}

}  // namespace abmtest

#include <gtest/gtest.h>

#include <string>

#include "memory/memory.h"
#include "support/api_helpers.h"
#include "support/faults.h"
#include "support/scratch_book.h"

namespace {

using abmtest::BuildBook;
using abmtest::Bytes;
using abmtest::Expand;
using abmtest::FixtureEntry;
using abmtest::Group;
using abmtest::ItemValue;
using abmtest::kFaultAlloc;
using abmtest::Person;
using abmtest::ScopedFault;
using abmtest::ScratchBook;
using Names = std::vector<std::string>;

Names ExpandNames(ABMInstance *instance, const char *group, int recurse) {
  return abmtest::Names(Expand(instance, group, recurse));
}

// Team holds Ann Lee and the group Sub; Sub holds Bob Ray.
Bytes TeamBook() {
  return BuildBook({Person(1, "Ann Lee", "al", "a note"), Person(2, "Bob Ray", "br"),
                    Group(3, "Sub", {2}), Group(4, "Team", {1, 3})});
}

TEST(ExpandGroup, OneLevelOrFlattened) {
  ScratchBook book(TeamBook());
  EXPECT_EQ(Expand(book.instance, "Team", 0),
            (std::vector<ItemValue>{{0, 4, "Ann Lee", "al", "a note"}, {1, 0, "Sub", "", ""}}));
  EXPECT_EQ(
      Expand(book.instance, "Team", 1),
      (std::vector<ItemValue>{{0, 4, "Ann Lee", "al", "a note"}, {0, 4, "Bob Ray", "br", ""}}));
}

TEST(ExpandGroup, MatchesTheDisplayNameWithoutRegardToCase) {
  ScratchBook book(
      BuildBook({Person(1, "Ann Lee", "al"), Group(2, "Sales%Team", {1}), Person(3, "Solo", "s")}));
  struct Case {
    const char *name;
    size_t items;
  } cases[] = {{"sales team", 1}, {"SALES TEAM", 1}, {"Sales%Team", 0}, {"Solo", 0},
               {"Ann Lee", 0},    {"", 0},           {nullptr, 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(Expand(book.instance, c.name, 0).size(), c.items) << (c.name ? c.name : "null");
  }
}

TEST(ExpandGroup, RepeatsMembersAndSkipsThoseThatNameNothing) {
  ScratchBook book(BuildBook(
      {Person(1, "Ann Lee", "al"), Group(2, "Sub", {1}), Group(3, "Team", {1, 9, 4096, 1, 2, 2})}));
  EXPECT_EQ(ExpandNames(book.instance, "Team", 0), (Names{"Ann Lee", "Ann Lee", "Sub", "Sub"}));
  EXPECT_EQ(ExpandNames(book.instance, "Team", 1),
            (Names{"Ann Lee", "Ann Lee", "Ann Lee", "Ann Lee"}));
}

TEST(ExpandGroup, YieldsNothingForEmptyGroupsMissingBooksAndNullInstances) {
  ScratchBook book(
      BuildBook({Group(1, "Empty", {}), Group(2, "Ghosts", {7, 8}), Group(3, "Nest", {1, 2})}));
  for (const char *name : {"Empty", "Ghosts", "Nest"}) {
    EXPECT_EQ(ABMExpandGroup(book.instance, name, 1), nullptr) << name;
  }
  EXPECT_EQ(ABMExpandGroup(book.instance, "Empty", 0), nullptr);
  EXPECT_EQ(ExpandNames(book.instance, "Nest", 0), (Names{"Empty", "Ghosts"}));
  EXPECT_EQ(ABMExpandGroup(nullptr, "Nest", 0), nullptr);
  ScratchBook none;
  EXPECT_EQ(ABMExpandGroup(none.instance, "Nest", 0), nullptr);
  ScratchBook broken(Bytes{0x02, 0x01});
  EXPECT_EQ(ABMExpandGroup(broken.instance, "Nest", 0), nullptr);
  ABMFreeGroup(nullptr);
}

TEST(ExpandGroup, FlatteningSkipsGroupsAlreadyBeingExpanded) {
  // Loop contains itself and Ann; Ping and Pong contain each other.
  ScratchBook book(
      BuildBook({Person(1, "Ann Lee", "al"), Group(2, "Loop", {2, 1, 2}), Group(3, "Ping", {1, 4}),
                 Group(4, "Pong", {3, 5}), Person(5, "Zed Zulu", "z")}));
  EXPECT_EQ(ExpandNames(book.instance, "Loop", 1), (Names{"Ann Lee"}));
  EXPECT_EQ(ExpandNames(book.instance, "Ping", 1), (Names{"Ann Lee", "Zed Zulu"}));
  EXPECT_EQ(ExpandNames(book.instance, "Pong", 1), (Names{"Ann Lee", "Zed Zulu"}));
  EXPECT_EQ(ExpandNames(book.instance, "Loop", 0), (Names{"Loop", "Ann Lee", "Loop"}));
}

TEST(ExpandGroup, ASharedSubgroupIsExpandedWhereverItStands) {
  ScratchBook book(BuildBook({Person(1, "Ann Lee", "al"), Group(2, "Inner", {1}),
                              Group(3, "Middle", {2, 2}), Group(4, "Outer", {3, 2})}));
  EXPECT_EQ(ExpandNames(book.instance, "Outer", 1), (Names{"Ann Lee", "Ann Lee", "Ann Lee"}));
}

TEST(ExpandGroup, DeepChainsOfNestedGroupsDoNotExhaustTheStack) {
  std::vector<FixtureEntry> entries;
  const uint16_t depth = 4000;
  entries.push_back(Person(1, "Ann Lee", "al"));
  for (uint16_t i = 2; i <= depth; ++i) {
    std::string name = std::to_string(10000 + i).insert(0, 1, 'G');
    entries.push_back(Group(i, name, {static_cast<uint16_t>(i - 1), i}));
  }
  ScratchBook book(BuildBook(entries));
  EXPECT_EQ(ExpandNames(book.instance, std::to_string(10000 + depth).insert(0, 1, 'G').c_str(), 1),
            (Names{"Ann Lee"}));
}

// Groups that name each other many times multiply: the three levels of
// 255 below would flatten to 16 million items, and four to 4 billion member
// IDs looked at with nothing found.  Past either documented cap the call
// gives up with null and keeps nothing.
TEST(ExpandGroup, FlatteningGivesUpPastItsCapsAndKeepsNothing) {
  auto naming = [](uint16_t id) { return std::vector<uint16_t>(255, id); };
  std::vector<uint16_t> persons;
  std::vector<FixtureEntry> entries;
  for (uint16_t id = 1; id <= 255; ++id) {
    persons.push_back(id);
    entries.push_back(Person(id, std::to_string(1000 + id).insert(0, "P "), "p"));
  }
  // Exactly the item cap: Top = [A, B]; A names Full 255 times and B twice;
  // Full holds the 255 persons.  Over = [A, B, a person] is one item more.
  static_assert(ABM_MAX_FLAT_ITEMS == 255 * 255 + 2 * 255, "the book below is built for the cap");
  entries.push_back(Group(300, "Full", persons));
  entries.push_back(Group(301, "A", naming(300)));
  entries.push_back(Group(302, "B", {300, 300}));
  entries.push_back(Group(303, "Top", {301, 302}));
  entries.push_back(Group(304, "Over", {301, 302, 1}));
  // 255^3 persons; 255^4 IDs that name nothing.
  entries.push_back(Group(310, "Cube", naming(311)));
  entries.push_back(Group(311, "Square", naming(300)));
  entries.push_back(Group(320, "Void4", naming(321)));
  entries.push_back(Group(321, "Void3", naming(322)));
  entries.push_back(Group(322, "Void2", naming(323)));
  entries.push_back(Group(323, "Void1", naming(4000)));
  ScratchBook book(BuildBook(entries));

  ABMGroupItem *top = ABMExpandGroup(book.instance, "Top", 1);
  size_t items = 0;
  for (ABMGroupItem *item = top; item != nullptr; item = item->next) ++items;
#ifdef _WIN32
  // Movable memory handles run out there before the list is whole; the
  // items that find none are left out.
  EXPECT_GT(items, 0u);
  EXPECT_LE(items, size_t{ABM_MAX_FLAT_ITEMS});
#else
  EXPECT_EQ(items, size_t{ABM_MAX_FLAT_ITEMS});
#endif
  ABMFreeGroup(top);
  long blocks = MemBlocksOutstanding();  // the list stays loaded between calls
  for (const char *name : {"Over", "Cube", "Void4"}) {
    EXPECT_EQ(ABMExpandGroup(book.instance, name, 1), nullptr) << name;
    EXPECT_EQ(MemBlocksOutstanding(), blocks) << name;
  }
  // One level deep nothing multiplies.
  EXPECT_EQ(Expand(book.instance, "Cube", 0).size(), 255u);
}

// A book full of nested groups in which every person is listed once
// flattens whole: 15 groups of 255 persons and 240 more persons under one.
TEST(ExpandGroup, ABookFullOfNestedGroupsFlattensWhole) {
  std::vector<FixtureEntry> entries;
  std::vector<uint16_t> topMembers;
  Names expected;
  uint16_t id = 1;
  auto person = [&]() {
    std::string name = std::to_string(10000 + id).insert(0, "P ");
    expected.push_back(name);
    entries.push_back(Person(id, name, "p"));
    return id++;
  };
  for (int g = 0; g < 15; ++g) {
    std::vector<uint16_t> members;
    for (int m = 0; m < 255; ++m) members.push_back(person());
    std::string name = "G";  // appended: GCC 12 warns falsely on insert() at -O2
    name += std::to_string(100 + g);
    entries.push_back(Group(id, name, members));
    topMembers.push_back(id++);
  }
  for (int m = 0; m < 240; ++m) topMembers.push_back(person());
  entries.push_back(Group(id, "All", topMembers));
  ASSERT_LE(entries.size(), size_t{ABM_MAX_ENTRIES});
  ScratchBook book(BuildBook(entries));
  EXPECT_EQ(ExpandNames(book.instance, "All", 1), expected);
}

TEST(ExpandGroup, ItemsOutliveTheBookList) {
  ScratchBook book(TeamBook());
  ABMGroupItem *first = ABMExpandGroup(book.instance, "Team", 1);
  ASSERT_NE(first, nullptr);
  ABMViewHandle view = ABMInitView(book.instance, 1);
  while (ABMGetViewCount(view) > 0) ABMDeleteViewItem(view, 0);
  ABMFreeView(view);
  EXPECT_STREQ(first->name, "Ann Lee");
  EXPECT_STREQ(first->next->name, "Bob Ray");
  EXPECT_EQ(first->next->next, nullptr);
  ABMFreeGroup(first);
}

TEST(ExpandGroup, AllocationFailuresDropItemsButNeverLeak) {
  ScratchBook book(TeamBook());
  size_t full = Expand(book.instance, "Team", 1).size();
  long blocks = MemBlocksOutstanding();  // the list read stays loaded
  for (long k = 1;; ++k) {
    ABMGroupItem *first = nullptr;
    long calls = 0;
    {
      ScopedFault fault(kFaultAlloc, k);
      first = ABMExpandGroup(book.instance, "Team", 1);
      calls = fault.Calls();
    }
    size_t items = 0;
    for (ABMGroupItem *item = first; item != nullptr; item = item->next) ++items;
    EXPECT_LE(items, full);
    ABMFreeGroup(first);
    EXPECT_EQ(MemBlocksOutstanding(), blocks) << "failing allocation " << k;
    if (k > calls) {
      EXPECT_EQ(items, full);
      break;
    }
  }
}

}  // namespace

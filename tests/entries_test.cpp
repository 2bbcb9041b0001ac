#include <gtest/gtest.h>

#include <string>

#include "support/faults.h"
#include "support/store_fixture.h"

namespace {

using abmtest::BuildBook;
using abmtest::Group;
using abmtest::OpenedBook;
using abmtest::Person;

TEST(SortKeyOffset, FindsTheLastWordOfTheName) {
  struct Case {
    const char *name;
    uint16_t offset;
  } cases[] = {
      {"", 0},
      {"A", 0},
      {"A B", 2},
      {"Mary Smith", 5},
      {"Cher", 0},
      {"Jan van%Dijk", 4},
      {"Ludwig van%Beethoven", 7},
      {"Mary Jones  ", 5},  // trailing blanks stay in the sort word
      {" Smith", 0},        // position 0 is never looked at
      {"Cher ", 0},
      {"a %b", 2},
      {"a%", 0},
      {"   ", 0},
      {"a b c%%", 4},
      {"x  y", 3},
  };
  for (const Case &c : cases) EXPECT_EQ(SortKeyOffset(c.name), c.offset) << '"' << c.name << '"';
}

TEST(MakeDisplayName, ShowsEveryPercentAsABlank) {
  MemAttach();
  char *display = MakeDisplayName("Ludwig van%Beethoven%%");
  ASSERT_NE(display, nullptr);
  EXPECT_STREQ(display, "Ludwig van Beethoven  ");
  MemFree(display);
  MemDetach();
}

TEST(InsertEntry, KeepsTheListSortedAndPutsTheNewerOfEqualSortWordsFirst) {
  OpenedBook opened;
  ASSERT_EQ(opened.Load(), kLoadOk);
  ABMEntry *first = opened.Insert("Bob Smith", 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(opened.book->head, first);
  EXPECT_EQ(opened.book->entryCount, 1);
  EXPECT_EQ(opened.book->dirty, 1);
  opened.Insert("Ann Smith", 2);
  opened.Insert("Cy Adams", 3);
  opened.Insert("Di smith", 4);  // equal without regard to case
  opened.Insert("Ed Zulu", 5);
  EXPECT_EQ(opened.Names(), (std::vector<std::string>{"Cy Adams", "Di smith", "Ann Smith",
                                                      "Bob Smith", "Ed Zulu"}));
  EXPECT_EQ(opened.book->entryCount, 5);
}

// Without an order array (its block cannot be had) an entry is placed by a
// walk from the head, which must give the place the array's binary search
// gives: equal sort words newest first.
TEST(InsertEntry, AWalkPlacesWhereTheOrderArrayPlacesWhenNoArrayCanBeHad) {
  OpenedBook searched;
  OpenedBook walked;
  ASSERT_EQ(searched.Load(), kLoadOk);
  ASSERT_EQ(walked.Load(), kLoadOk);
  uint16_t id = 0;
  for (const char *name :
       {"Bob Smith", "Ann Smith", "Cy Adams", "Di smith", "Ed Zulu", "Al Smith", "Zoe Adams"}) {
    ++id;
    uint32_t bySearch = 0;
    uint32_t byWalk = 0;
    ASSERT_NE(searched.Insert(name, id, "a", "", &bySearch), nullptr);
    ASSERT_NE(searched.book->order, nullptr);
    FreeOrder(walked.book);
    {
      // The entry and its three copies come first, then the array.
      abmtest::ScopedFault noArray(abmtest::kFaultAlloc, 5);
      ASSERT_NE(walked.Insert(name, id, "a", "", &byWalk), nullptr) << name;
      EXPECT_EQ(noArray.Calls(), 5) << name;
    }
    EXPECT_EQ(walked.book->order, nullptr);
    EXPECT_EQ(byWalk, bySearch) << name;
    EXPECT_EQ(walked.Names(), searched.Names()) << name;
  }
  EXPECT_EQ(walked.Names(),
            (std::vector<std::string>{"Zoe Adams", "Cy Adams", "Al Smith", "Di smith", "Ann Smith",
                                      "Bob Smith", "Ed Zulu"}));
}

TEST(InsertEntry, BuildsThePersonFromTheInstanceBuffers) {
  OpenedBook opened;
  ASSERT_EQ(opened.Load(), kLoadOk);
  ABMEntry *entry = opened.Insert("Jan van%Dijk", 0x7FFF, "jdijk", "note");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(EntryId(entry), 0x3FFF) << "the ID is masked to 14 bits";
  EXPECT_FALSE(EntryIsGroup(entry));
  EXPECT_EQ(entry->ordinal, 0);
  EXPECT_STREQ(entry->storedName, "Jan van%Dijk");
  EXPECT_STREQ(entry->displayName, "Jan van Dijk");
  EXPECT_STREQ(EntrySortWord(entry), "van Dijk");
  EXPECT_STREQ(EntryAddress(entry), "jdijk");
  EXPECT_STREQ(entry->comment, "note");
}

TEST(InsertEntry, RunningOutOfMemoryForAnyCopyChangesNothing) {
  // Allocations: display name (a name with a "%" has one of its own), entry,
  // stored name, address, comment; the sixth run has no failing allocation.
  for (long k = 1; k <= 6; ++k) {
    OpenedBook opened;
    ASSERT_EQ(opened.Load(), kLoadOk);
    opened.Insert("Ann Lee", 1);
    opened.book->dirty = 0;
    long blocks = MemBlocksOutstanding();
    ABMEntry *entry = nullptr;
    {
      abmtest::ScopedFault fault(abmtest::kFaultAlloc, k);
      entry = opened.Insert("Bob van%Ray", 2, "br", "c");
    }
    if (k <= 5) {
      EXPECT_EQ(entry, nullptr) << k;
      EXPECT_EQ(opened.book->entryCount, 1) << k;
      EXPECT_EQ(opened.book->dirty, 0) << k;
      EXPECT_EQ(MemBlocksOutstanding(), blocks) << k;
      EXPECT_EQ(opened.Names(), std::vector<std::string>{"Ann Lee"});
    } else {
      ASSERT_NE(entry, nullptr) << k;
      EXPECT_STREQ(EntryAddress(entry), "br");
      EXPECT_STREQ(entry->comment, "c");
      EXPECT_EQ(opened.book->entryCount, 2) << k;
    }
  }
}

// The list group A, person B, group C, person D.
abmtest::Bytes MixedBook() {
  return BuildBook(
      {Group(1, "A", {}), Person(2, "B", "b"), Group(3, "C", {}), Person(4, "D", "d")});
}

TEST(Lookups, CountVisibleEntriesFromTheHead) {
  OpenedBook opened(MixedBook());
  ASSERT_EQ(opened.Load(), kLoadOk);
  ABMInstance *instance = opened.instance;
  struct Case {
    int32_t n;
    int32_t includeGroups;
    const char *name;  // null: no entry
  } cases[] = {{0, 0, "B"},
               {1, 0, "D"},
               {2, 0, nullptr},
               {-1, 0, nullptr},
               {0, 1, "A"},
               {1, 1, "B"},
               {3, 1, "D"},
               {4, 1, nullptr},
               {-1, 1, nullptr},
               {4, 0, nullptr},
               {INT32_MIN, 1, nullptr}};
  for (const Case &c : cases) {
    ABMEntry *entry = NthVisibleEntry(instance, c.n, c.includeGroups);
    if (c.name == nullptr) {
      EXPECT_EQ(entry, nullptr) << c.n << "/" << c.includeGroups;
    } else {
      ASSERT_NE(entry, nullptr) << c.n << "/" << c.includeGroups;
      EXPECT_STREQ(entry->displayName, c.name);
    }
  }
  EXPECT_EQ(ListPositionOfPerson(instance, 0), 1);
  EXPECT_EQ(ListPositionOfPerson(instance, 1), 3);
  for (int32_t n : {2, 3, 100, -1, INT32_MIN}) EXPECT_EQ(ListPositionOfPerson(instance, n), 4) << n;
}

TEST(Lookups, FindGroupsByDisplayNameWithoutRegardToCaseAndNeverPersons) {
  OpenedBook opened(
      BuildBook({Group(1, "A", {}), Person(2, "B", "b"), Group(3, "Sales%Team", {})}));
  ASSERT_EQ(opened.Load(), kLoadOk);
  ABMEntry *found = FindGroupByName(opened.instance, "a");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->displayName, "A");
  EXPECT_EQ(FindGroupByName(opened.instance, "b"), nullptr);
  EXPECT_NE(FindGroupByName(opened.instance, "SALES team"), nullptr);
  EXPECT_EQ(FindGroupByName(opened.instance, "Sales%Team"), nullptr);
  EXPECT_EQ(FindGroupByName(opened.instance, nullptr), nullptr);
}

TEST(Lookups, FindEntriesByIdTheFirstFromTheHeadWins) {
  OpenedBook opened(
      BuildBook({Person(7, "Al A", "a"), Person(7, "Bo B", "b"), Person(0, "Cy C", "c")}));
  ASSERT_EQ(opened.Load(), kLoadOk);
  ASSERT_NE(FindEntryById(opened.instance, 7), nullptr);
  EXPECT_STREQ(FindEntryById(opened.instance, 7)->displayName, "Al A");
  EXPECT_STREQ(FindEntryById(opened.instance, 0)->displayName, "Cy C");
  EXPECT_EQ(FindEntryById(opened.instance, 8), nullptr);
  EXPECT_EQ(FindEntryById(opened.instance, 16384 + 7), nullptr) << "IDs are 14 bits";
}

TEST(DeleteEntryAt, UnlinksTheEntryAtAPositionOrChangesNothing) {
  OpenedBook opened(MixedBook());
  ASSERT_EQ(opened.Load(), kLoadOk);
  long blocks = MemBlocksOutstanding();
  for (int32_t position : {4, -1, INT32_MIN, 100}) {
    DeleteEntryAt(opened.instance, position);
    EXPECT_EQ(opened.book->entryCount, 4);
    EXPECT_EQ(opened.book->dirty, 0);
  }
  DeleteEntryAt(opened.instance, 0);
  EXPECT_EQ(opened.Names(), (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_EQ(opened.book->dirty, 1);
  EXPECT_LT(MemBlocksOutstanding(), blocks) << "the entry is released";
  DeleteEntryAt(opened.instance, 2);
  DeleteEntryAt(opened.instance, 1);
  EXPECT_EQ(opened.Names(), std::vector<std::string>{"B"});
  DeleteEntryAt(opened.instance, 0);
  EXPECT_EQ(opened.book->head, nullptr);
  EXPECT_EQ(opened.book->entryCount, 0);
}

}  // namespace

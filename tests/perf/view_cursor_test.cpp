/*
 * Compares what a view returns for an index with what a fresh walk from the head of the list finds
 * there, so that a position remembered between lookups cannot give a wrong entry unnoticed. The
 * fixture writes one book and opens two views on it, one with groups and one without. The tests
 * move through the indexes, or change the list between lookups, and after each change compare both
 * views with the walk again.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "memory/memory.h"
#include "store/entries.h"
#include "support/api_helpers.h"
#include "support/book_writer.h"
#include "support/faults.h"
#include "support/temp_dir.h"

namespace {

using abmtest::FixtureEntry;
using abmtest::ItemValue;

class ViewCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives the same 60 names on every run, so a failure can be repeated.
    std::mt19937 random(17);
    std::vector<FixtureEntry> file;
    static const char *const kLast[] = {"Smith", "Jones", "Lee", "van%Dijk", "Ray"};
    for (uint16_t id = 1; id <= 60; ++id) {
      std::string name = "N";  // appended: GCC 12 misreads "N" + to_string() at -O2
      name += std::to_string(id);
      name += ' ';
      name += kLast[random() % std::size(kLast)];
      // Ids 4, 8, ... 60 become groups: 15 groups and 45 persons, so the same index usually means
      // different entries in the two views.
      if (id % 4 == 0) {
        file.push_back(abmtest::Group(id, name, {1, 2, 3}));
      } else {
        file.push_back(abmtest::Person(id, name, "addr" + std::to_string(id)));
      }
    }
    ASSERT_TRUE(abmtest::WriteFile(dir_.BookPath(), abmtest::BuildBook(file)));
    ASSERT_EQ(ABMInitialize(&instance_, dir_.path.c_str()), 1);
    all_ = ABMInitView(instance_, 1);
    persons_ = ABMInitView(instance_, 0);
    ASSERT_NE(all_, nullptr);
    ASSERT_NE(persons_, nullptr);
  }
  void TearDown() override {
    ABMFreeView(all_);
    ABMFreeView(persons_);
    ABMTerminate(instance_);
  }

  // What the item at `index` should hold, read with the walk from the head.
  std::optional<ItemValue> Walk(int index, int includeGroups) {
    // The entry pointer is used only inside this bracket; the caller gets an ItemValue and never
    // the pointer.
    BeginBookCall(instance_);
    ABMEntry *entry = NthVisibleEntry(instance_, index, includeGroups);
    std::optional<ItemValue> expected;
    if (entry != nullptr) {
      const char *address = EntryIsGroup(entry) ? "<Group>" : EntryAddress(entry);
      expected = ItemValue{EntryIsGroup(entry) ? 1 : 0, entry->sortOffset,
                           abmtest::TextValue(entry->displayName), abmtest::TextValue(address),
                           abmtest::TextValue(entry->comment)};
    }
    EndBookCall(instance_);
    return expected;
  }

  // Reads `index` through the view and compares it with the walk.
  void Check(ABMViewHandle view, int includeGroups, int index) {
    std::optional<ItemValue> expected = Walk(index, includeGroups);
    ABMItem *item = ABMGetViewItem(view, index);
    // An index outside the list must fail both ways: no walked entry and a null item. A fatal
    // failure here ends only this check, and the caller's loop goes on.
    ASSERT_EQ(item != nullptr, expected.has_value()) << "index " << index;
    if (item == nullptr) return;
    EXPECT_EQ(abmtest::ValueOf(item), *expected) << "index " << index;
    ABMFreeItem(item);
  }

  // The flag given to the walk must match the one its view was opened with, or the two would count
  // different entries.
  void CheckBoth(int index) {
    Check(all_, 1, index);
    Check(persons_, 0, index);
  }

  abmtest::TempDir dir_;
  ABMInstance *instance_ = nullptr;
  ABMViewHandle all_ = nullptr;
  ABMViewHandle persons_ = nullptr;
};

TEST_F(ViewCursorTest, GivesTheWalkedEntryForEveryIndexInOrderAndBackwards) {
  int count = ABMGetViewCount(all_);
  for (int index = -2; index <= count + 2; ++index) CheckBoth(index);
  for (int index = count + 2; index >= -2; --index) CheckBoth(index);
}

TEST_F(ViewCursorTest, GivesTheWalkedEntryForIndexesInAnyOrder) {
  std::mt19937 random(23);
  int count = ABMGetViewCount(all_);
  for (int call = 0; call < 2000; ++call) {
    // The cast comes before the subtraction so that the result can be negative: with 60 entries, 0
    // to 65 becomes -3 to 62.
    CheckBoth(static_cast<int>(random() % static_cast<unsigned>(count + 6)) - 3);
  }
}

// Every change to the list between lookups: additions ahead of and behind
// the cursor, deletions of the entry under it through either view, and
// deletions whose save fails and puts the entry back.
TEST_F(ViewCursorTest, FollowsEveryChangeMadeBetweenLookups) {
  std::mt19937 random(29);
  int serial = 0;
  for (int step = 0; step < 400; ++step) {
    int count = ABMGetViewCount(all_);
    // An empty list would make the remainder a division by zero.
    int index = count == 0 ? 0 : static_cast<int>(random() % static_cast<unsigned>(count));
    CheckBoth(index);
    switch (random() % 5) {
      case 0: {
        static const char *const kNames[] = {"A Aaron", "M Lee", "Z Zz", "Q Smith", "B Jones"};
        // Names repeat but the serial number keeps each address different, so an entry mistaken
        // for its namesake shows in the comparison.
        std::string address = "new" + std::to_string(serial++);
        ASSERT_EQ(
            ABMAddItem(instance_, kNames[random() % std::size(kNames)], address.c_str(), nullptr),
            1);
        break;
      }
      case 1:
        ASSERT_EQ(ABMDeleteViewItem(all_, index), 1);
        break;
      case 2:
        // The index is drawn from the count with groups, so it can lie past the last person; 1 is
        // expected then too.
        ASSERT_EQ(ABMDeleteViewItem(persons_, index), 1);
        break;
      case 3: {  // a deletion whose save fails puts the entry back
        // The fault ends with this block, before the checks below.
        abmtest::ScopedFault fault(abmtest::kFaultOpen, 1);
        ABMDeleteViewItem(random() % 2 == 0 ? all_ : persons_, index);
        break;
      }
      default:
        break;
    }
    CheckBoth(index);
    CheckBoth(index + 1);
    CheckBoth(index - 1);
  }
}

// A deleted entry's block can be reused at once by the next entry made, so a
// cursor must not trust a matching address alone.
TEST_F(ViewCursorTest, DoesNotResumeFromADeletedEntryWhoseBlockWasReused) {
  for (int round = 0; round < 30; ++round) {
    // Leaves the cursor on the entry that is deleted next.
    CheckBoth(10);
    ASSERT_EQ(ABMDeleteViewItem(all_, 10), 1);
    ASSERT_EQ(ABMAddItem(instance_, "A Aaron", "first", nullptr), 1);
    CheckBoth(10);
    CheckBoth(11);
  }
}

TEST_F(ViewCursorTest, SeesChangesMadeThroughAnotherInstanceOfTheBook) {
  ABMInstance *other = nullptr;
  ASSERT_EQ(ABMInitialize(&other, dir_.path.c_str()), 1);
  ABMViewHandle otherView = ABMInitView(other, 1);
  ASSERT_NE(otherView, nullptr);
  for (int round = 0; round < 20; ++round) {
    CheckBoth(5);
    ASSERT_EQ(ABMAddItem(other, "A Aaron", "x", nullptr), 1);
    CheckBoth(5);
    // Deleting ahead of index 5 shifts the rest: what all_ held at 6 is now at 5.
    ASSERT_EQ(ABMDeleteViewItem(otherView, 3), 1);
    CheckBoth(5);
    CheckBoth(6);
  }
  ABMFreeView(otherView);
  ABMTerminate(other);
}

}  // namespace

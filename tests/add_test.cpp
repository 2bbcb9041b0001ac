/*
 * Exercises ABMAddItem through the public calls on scratch books and judges most outcomes by
 * comparing the saved file, byte for byte, with one laid out by BuildBook. Because a save numbers
 * entries 1..N in list order and rewrites member IDs to match, such a comparison checks placing,
 * renumbering and group membership at once. Views opened before an addition show whether the list
 * in memory agrees with the file. The failure tests inject faults for the length of a block, then
 * check that file, list and memory are as they were before the call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "memory/memory.h"
#include "support/api_helpers.h"
#include "support/book_writer.h"
#include "support/faults.h"
#include "support/scratch_book.h"
#include "support/temp_dir.h"

namespace {

using abmtest::BookNames;
using abmtest::BuildBook;
using abmtest::Bytes;
using abmtest::FaultClass;
using abmtest::FileExists;
using abmtest::Group;
using abmtest::Person;
using abmtest::ReadFile;
using abmtest::TempDir;
using abmtest::WriteFile;
using Names = std::vector<std::string>;

using Book = abmtest::ScratchBook;

TEST(AddItem, TheFirstAdditionCreatesTheFile) {
  Book book;
  ASSERT_EQ(ABMAddItem(book.instance, "Jan van%Dijk", "jdijk", nullptr), 1);
  EXPECT_EQ(book.File(), BuildBook({Person(1, "Jan van%Dijk", "jdijk")}));
}

// The sort word here is "Smith" for both names, so the later addition goes in front and the save
// gives it ID 1. Both orders are needed: the first alone would also pass if ties were broken by
// the full name.
TEST(AddItem, EqualSortWordsPutTheNewerEntryFirst) {
  Book forward;
  ASSERT_EQ(ABMAddItem(forward.instance, "Bob Smith", "b", nullptr), 1);
  ASSERT_EQ(ABMAddItem(forward.instance, "Ann Smith", "a", nullptr), 1);
  EXPECT_EQ(forward.File(), BuildBook({Person(1, "Ann Smith", "a"), Person(2, "Bob Smith", "b")}));
  Book backward;
  ASSERT_EQ(ABMAddItem(backward.instance, "Ann Smith", "a", nullptr), 1);
  ASSERT_EQ(ABMAddItem(backward.instance, "Bob Smith", "b", nullptr), 1);
  EXPECT_EQ(backward.File(), BuildBook({Person(1, "Bob Smith", "b"), Person(2, "Ann Smith", "a")}));
}

// "Alpha" sorts ahead of the rest, so the save moves Bo from 1 to 2, Cy from 2 to 3 and the group
// from 3 to 4. Members {2, 1} must become {3, 2}: the same people, in the order the group listed
// them.
TEST(AddItem, AnEntryThatSortsFirstShiftsEveryIdAndMemberId) {
  Book book(
      BuildBook({Person(1, "Bo Beta", "b"), Person(2, "Cy Gamma", "c"), Group(3, "Team", {2, 1})}));
  ASSERT_EQ(ABMAddItem(book.instance, "Al Alpha", "a", "first"), 1);
  EXPECT_EQ(book.File(), BuildBook({Person(1, "Al Alpha", "a", "first"), Person(2, "Bo Beta", "b"),
                                    Person(3, "Cy Gamma", "c"), Group(4, "Team", {3, 2})}));
}

// The comment "c" is valid in all the cases, so a refusal can come only from the instance, name or
// address.
TEST(AddItem, RefusesMissingArgumentsWithoutTouchingTheFile) {
  Book book;
  struct Case {
    ABMInstance *instance;
    const char *name;
    const char *address;
  } cases[] = {{nullptr, "Ann", "a"},
               {book.instance, nullptr, "a"},
               {book.instance, "", "a"},
               {book.instance, "Ann", nullptr},
               {book.instance, "Ann", ""}};
  for (const Case &c : cases) EXPECT_EQ(ABMAddItem(c.instance, c.name, c.address, "c"), 0);
  EXPECT_FALSE(FileExists(book.dir.BookPath()));
}

TEST(AddItem, NullAndEmptyCommentsBothStoreNoComment) {
  Book book;
  ASSERT_EQ(ABMAddItem(book.instance, "A A", "a", nullptr), 1);
  ASSERT_EQ(ABMAddItem(book.instance, "B B", "b", ""), 1);
  EXPECT_EQ(book.File(), BuildBook({Person(1, "A A", "a"), Person(2, "B B", "b")}));
}

// Only an empty name is refused, not one without a word in it. With no word to sort by, the sort
// offset falls back to 0.
TEST(AddItem, ANameOfBlanksIsAccepted) {
  Book book;
  ASSERT_EQ(ABMAddItem(book.instance, "   ", "a", nullptr), 1);
  ABMViewHandle view = ABMInitView(book.instance, 1);
  ABMItem *item = ABMGetViewItem(view, 0);
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->name, "   ");
  EXPECT_EQ(item->sortWordOffset, 0);
  ABMFreeItem(item);
  ABMFreeView(view);
}

// A string's length is one byte in the file, so 255 characters is the most a text can hold. The
// first three refused cases each have one string a single character too long, which shows that
// each limit is checked by itself.
TEST(AddItem, StoresStringsAtTheLimitsWholeAndRefusesLongerOnes) {
  Book book;
  std::string name(24, 'n'), text(255, 't');
  ASSERT_EQ(ABMAddItem(book.instance, name.c_str(), text.c_str(), text.c_str()), 1);
  EXPECT_EQ(book.File(), BuildBook({Person(1, name, text, text)}));
  Bytes before = book.File();
  std::string longName(25, 'n'), longText(256, 't'), huge(100000, 'h');
  struct Case {
    const char *name;
    const char *address;
    const char *comment;
  } cases[] = {{longName.c_str(), "a", nullptr},
               {"n", longText.c_str(), nullptr},
               {"n", "a", longText.c_str()},
               {huge.c_str(), huge.c_str(), huge.c_str()}};
  for (const Case &c : cases) {
    EXPECT_EQ(ABMAddItem(book.instance, c.name, c.address, c.comment), 0);
  }
  EXPECT_EQ(book.File(), before);
  EXPECT_EQ(BookNames(book.instance).size(), 1u);
}

TEST(AddItem, AnOpenViewSeesTheNewEntryAtOnceInItsPlace) {
  Book book;
  ABMAddItem(book.instance, "Al Alpha", "a", nullptr);
  ABMAddItem(book.instance, "Cy Gamma", "c", nullptr);
  ABMViewHandle view = ABMInitView(book.instance, 0);
  ASSERT_EQ(ABMGetViewCount(view), 2);
  ASSERT_EQ(ABMAddItem(book.instance, "Bo Beta", "b", nullptr), 1);
  EXPECT_EQ(abmtest::Names(abmtest::ViewItems(view)), (Names{"Al Alpha", "Bo Beta", "Cy Gamma"}));
  ABMFreeView(view);
}

// 4095 is the highest ID that fits the 12 bits an entry has for it. The refusal must leave the
// file alone, and one deletion must free exactly one place.
TEST(AddItem, AFullBookIsRefused) {
  std::vector<abmtest::FixtureEntry> entries;
  for (uint16_t i = 1; i <= 4095; ++i) {
    entries.push_back(Person(i, std::to_string(10000 + i).append(" P"), "a"));
  }
  Bytes file = BuildBook(entries);
  Book book(file);
  EXPECT_EQ(ABMAddItem(book.instance, "One More", "x", nullptr), 0);
  EXPECT_EQ(book.File(), file);
  ABMViewHandle view = ABMInitView(book.instance, 1);
  EXPECT_EQ(ABMGetViewCount(view), 4095);
  ABMDeleteViewItem(view, 0);
  EXPECT_EQ(ABMAddItem(book.instance, "One More", "x", nullptr), 1);
  EXPECT_EQ(ABMGetViewCount(view), 4095);
  ABMFreeView(view);
}

// A refused addition undoes only its own change: what the calls before it
// added, and saved, stays in the list every view shows.
TEST(AddItem, ARefusalOnAFullBookKeepsTheAdditionsBeforeIt) {
  std::vector<abmtest::FixtureEntry> entries;
  for (uint16_t i = 1; i <= 4094; ++i) {
    entries.push_back(Person(i, std::to_string(10000 + i).append(" P"), "a"));
  }
  entries.push_back(Group(4095, "Team", {1}));
  Book book(BuildBook(entries));
  ABMViewHandle all = ABMInitView(book.instance, 1);
  ABMViewHandle persons = ABMInitView(book.instance, 0);
  ASSERT_EQ(ABMGetViewCount(all), 4095);
  // All the persons share the sort word "P", so "Team" stands last, at index 4094. With the group
  // gone both views list the same persons, and the checks below can expect 4095 of each.
  ASSERT_EQ(ABMDeleteViewItem(all, 4094), 1);  // the group
  ASSERT_EQ(ABMAddItem(book.instance, "Zed", "z", nullptr), 1);
  // "Zzz" would sort behind "Zed", so if the refused entry stayed in the list it would show up as
  // the last name.
  EXPECT_EQ(ABMAddItem(book.instance, "Zzz", "z", nullptr), 0);
  for (ABMViewHandle view : {all, persons}) {
    EXPECT_EQ(ABMGetViewCount(view), 4095);
    EXPECT_EQ(abmtest::Names(abmtest::ViewItems(view)).back(), "Zed");
  }
  // Deleting one makes room for exactly one more.
  ASSERT_EQ(ABMDeleteViewItem(persons, 0), 1);
  EXPECT_EQ(ABMAddItem(book.instance, "Zzz", "z", nullptr), 1);
  EXPECT_EQ(ABMAddItem(book.instance, "Zzzz", "z", nullptr), 0);
  EXPECT_EQ(ABMGetViewCount(all), 4095);
  ABMFreeView(persons);
  ABMFreeView(all);
  EXPECT_EQ(BookNames(book.instance).size(), 4095u);
}

// A file that cannot be read must fail the addition. Taking it for an empty book would let the
// save replace it with the new entry alone.
TEST(AddItem, AnUnreadableBookIsLeftAsItWas) {
  Bytes broken = {0x02, 0x01, 0x00, 0x01};
  Book book(broken);
  EXPECT_EQ(ABMAddItem(book.instance, "Ann Lee", "al", nullptr), 0);
  EXPECT_EQ(book.File(), broken);
}

TEST(AddItem, AFailedWriteIsReportedAndUndone) {
  Book book(BuildBook({Person(1, "Bo Beta", "b"), Group(2, "Team", {1})}));
  Bytes before = book.File();
  ABMViewHandle view = ABMInitView(book.instance, 1);
  for (FaultClass step :
       {abmtest::kFaultOpen, abmtest::kFaultWrite, abmtest::kFaultFlush, abmtest::kFaultRename}) {
    {
      // The first call of this kind fails. The fault ends with the block, so the checks after it
      // run without one.
      abmtest::ScopedFault fault(step, 1);
      EXPECT_EQ(ABMAddItem(book.instance, "Al Alpha", "a", nullptr), 0) << step;
    }
    EXPECT_EQ(abmtest::Names(abmtest::ViewItems(view)), (Names{"Bo Beta", "Team"}));
    EXPECT_EQ(book.File(), before);
  }
  // Succeeding on the same book after four failures shows that none of them left a second "Al
  // Alpha" or a used-up ID behind.
  ASSERT_EQ(ABMAddItem(book.instance, "Al Alpha", "a", nullptr), 1);
  EXPECT_EQ(book.File(), BuildBook({Person(1, "Al Alpha", "a"), Person(2, "Bo Beta", "b"),
                                    Group(3, "Team", {2})}));
  ABMFreeView(view);
}

// Initializing succeeds and a missing file loads as an empty book, so the addition fails only when
// it is saved, and the new entry must then leave the list again.
TEST(AddItem, AddingIntoADirectoryThatDoesNotExistFails) {
  TempDir dir;
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.Join("missing").c_str()), 1);
  EXPECT_EQ(ABMAddItem(instance, "Ann Lee", "al", nullptr), 0);
  EXPECT_TRUE(BookNames(instance).empty());
  ABMTerminate(instance);
}

// A file not numbered 1..N: the next ID after loading is the count + 1 = 3,
// which the group names although no entry has it.
TEST(AddItem, ANewIdNeverCapturesAGroupMembership) {
  // Had the new entry been given ID 3, the save would have written the group as {1, 3}. Instead
  // member 3 names nothing and is dropped, while member 7 follows Bo to ID 1.
  Book book(BuildBook({Person(7, "Bo Beta", "b"), Group(8, "Team", {3, 7})}));
  ASSERT_EQ(ABMAddItem(book.instance, "Zed Zulu", "z", nullptr), 1);
  EXPECT_EQ(book.File(), BuildBook({Person(1, "Bo Beta", "b"), Group(2, "Team", {1}),
                                    Person(3, "Zed Zulu", "z")}));
}

TEST(AddItem, RunningOutOfMemoryFailsWithoutChangesOrLeaks) {
  Book book(BuildBook({Person(1, "Bo Beta", "b"), Group(2, "Team", {1})}));
  Bytes before = book.File();
  BookNames(book.instance);  // the list, once read, stays loaded
  // Counted after the list is loaded, since blocks of a list that stays loaded would otherwise
  // look like a leak.
  long blocks = MemBlocksOutstanding();
  // Fails the first allocation, then the second and so on, until an addition succeeds, so the test
  // need not know how many allocations a call makes.
  for (long k = 1;; ++k) {
    int result = 0;
    {
      abmtest::ScopedFault fault(abmtest::kFaultAlloc, k);
      result = ABMAddItem(book.instance, "Al Alpha", "a", "c");
    }
    if (result == 1) break;
    EXPECT_EQ(book.File(), before) << "failing allocation " << k;
    EXPECT_EQ(MemBlocksOutstanding(), blocks) << "failing allocation " << k;
  }
  EXPECT_EQ(BookNames(book.instance), (Names{"Al Alpha", "Bo Beta", "Team"}));
}

#ifndef _WIN32
// Descriptors open in this process.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// What a save keeps open between calls, so that the next change can skip
// reading the book back, stays a few descriptors however many books a
// program writes, and goes with the books.
TEST(AddItem, ManyBooksWrittenKeepFewDescriptorsOpenAndCloseThemAll) {
  const size_t before = OpenDescriptors();
  std::vector<std::unique_ptr<Book>> books;
  for (int i = 0; i < 40; ++i) {
    books.push_back(std::make_unique<Book>());
    // A view keeps the book loaded; ABMTerminate frees it.
    ASSERT_NE(ABMInitView(books.back()->instance, 1), nullptr);
    ASSERT_EQ(ABMAddItem(books.back()->instance, "Ann Lee", "al", nullptr), 1);
    // The second addition is a change right after a save, the case for which a descriptor is kept
    // open.
    ASSERT_EQ(ABMAddItem(books.back()->instance, "Bob Ray", "br", nullptr), 1);
  }
  // One descriptor kept for each of the 40 books would exceed this bound, so passing it shows that
  // the number is capped.
  EXPECT_LE(OpenDescriptors(), before + 16);
  books.clear();
  EXPECT_EQ(OpenDescriptors(), before);
}
#endif

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "memory/memory.h"
#include "platform/system_calls.h"
#include "support/api_helpers.h"
#include "support/faults.h"
#include "support/scratch_book.h"

namespace {

using abmtest::BuildBook;
using abmtest::Bytes;
using abmtest::FaultClass;
using abmtest::Group;
using abmtest::ItemValue;
using abmtest::kFaultAlloc;
using abmtest::Person;
using abmtest::ScopedFault;
using abmtest::ScratchBook;
using abmtest::ViewItems;
using Names = std::vector<std::string>;

// The list group A, person B, group C, person D.
Bytes MixedBook() {
  return BuildBook(
      {Group(1, "A", {2}), Person(2, "B", "b", "bc"), Group(3, "C", {}), Person(4, "D", "d")});
}

TEST(Views, OfABookWithoutAFileAreEmpty) {
  ScratchBook book;
  ABMViewHandle view = ABMInitView(book.instance, 1);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(ABMGetViewCount(view), 0);
  EXPECT_EQ(ABMGetViewItem(view, 0), nullptr);
  EXPECT_EQ(ABMFreeView(view), 1);
}

TEST(Views, ShowEveryEntryOrPersonsOnly) {
  ScratchBook book(MixedBook());
  ABMViewHandle all = ABMInitView(book.instance, 1);
  ABMViewHandle persons = ABMInitView(book.instance, 0);
  EXPECT_EQ(ABMGetViewCount(all), 4);
  EXPECT_EQ(ABMGetViewCount(persons), 2);
  EXPECT_EQ(ViewItems(all), (std::vector<ItemValue>{{1, 0, "A", "<Group>", ""},
                                                    {0, 0, "B", "b", "bc"},
                                                    {1, 0, "C", "<Group>", ""},
                                                    {0, 0, "D", "d", ""}}));
  EXPECT_EQ(abmtest::Names(ViewItems(persons)), (Names{"B", "D"}));
  for (int index : {-1, 4, 1000, INT32_MIN}) EXPECT_EQ(ABMGetViewItem(all, index), nullptr);
  EXPECT_EQ(ABMGetViewItem(persons, 2), nullptr);
  ABMFreeView(all);
  ABMFreeView(persons);
}

TEST(Views, ItemsCarryTheDisplayNameAndSortWordOffset) {
  ScratchBook book(BuildBook({Person(1, "Jan van%Dijk", "jdijk")}));
  ABMViewHandle view = ABMInitView(book.instance, 0);
  EXPECT_EQ(ViewItems(view), (std::vector<ItemValue>{{0, 4, "Jan van Dijk", "jdijk", ""}}));
  ABMFreeView(view);
}

TEST(DeleteViewItem, IndexesCountVisibleEntries) {
  struct Case {
    int includeGroups;
    int index;
    Names left;
  } cases[] = {{0, 1, {"A", "B", "C"}},
               {1, 1, {"A", "C", "D"}},
               {1, 0, {"B", "C", "D"}},
               {0, 0, {"A", "C", "D"}}};
  for (const Case &c : cases) {
    ScratchBook book(MixedBook());
    ABMViewHandle view = ABMInitView(book.instance, c.includeGroups);
    EXPECT_EQ(ABMDeleteViewItem(view, c.index), 1);
    EXPECT_EQ(abmtest::BookNames(book.instance), c.left) << c.includeGroups << "/" << c.index;
    ABMFreeView(view);
  }
}

TEST(DeleteViewItem, AnIndexOutsideTheViewDeletesNothingAndWritesNothing) {
  ScratchBook book(MixedBook());
  Bytes before = book.File();
  for (int includeGroups : {0, 1}) {
    ABMViewHandle view = ABMInitView(book.instance, includeGroups);
    int count = ABMGetViewCount(view);
    for (int index : {-1, count, count + 5, INT32_MIN}) {
      EXPECT_EQ(ABMDeleteViewItem(view, index), 1);
    }
    EXPECT_EQ(ABMGetViewCount(view), count);
    ABMFreeView(view);
  }
  EXPECT_EQ(book.File(), before);
}

TEST(DeleteViewItem, DeletingAGroupMemberDropsItFromTheGroup) {
  ScratchBook book(BuildBook(
      {Person(1, "Ann Lee", "al"), Person(2, "Bob Ray", "br"), Group(3, "Team", {2, 1})}));
  ABMViewHandle view = ABMInitView(book.instance, 0);
  ASSERT_EQ(ABMDeleteViewItem(view, 0), 1);
  EXPECT_EQ(book.File(), BuildBook({Person(1, "Bob Ray", "br"), Group(2, "Team", {1})}));
  ABMFreeView(view);
}

TEST(DeleteViewItem, ChangesShowAtOnceInEveryViewOfTheBook) {
  ScratchBook book(MixedBook());
  ABMViewHandle all = ABMInitView(book.instance, 1);
  ABMViewHandle persons = ABMInitView(book.instance, 0);
  ASSERT_EQ(ABMDeleteViewItem(persons, 0), 1);  // B
  EXPECT_EQ(ABMGetViewCount(all), 3);
  EXPECT_EQ(abmtest::Names(ViewItems(all)), (Names{"A", "C", "D"}));
  ASSERT_EQ(ABMDeleteViewItem(all, 1), 1);  // the group C
  EXPECT_EQ(ABMGetViewCount(persons), 1) << "a persons-only view does not see groups go";
  EXPECT_EQ(abmtest::Names(ViewItems(persons)), (Names{"D"}));
  ABMFreeView(all);
  ABMFreeView(persons);
}

TEST(DeleteViewItem, AFailedWriteIsReportedAndTheEntryGoesBack) {
  ScratchBook book(MixedBook());
  Bytes before = book.File();
  ABMViewHandle view = ABMInitView(book.instance, 1);
  for (FaultClass step : {abmtest::kFaultOpen, abmtest::kFaultWrite, abmtest::kFaultRename}) {
    for (int index : {0, 1, 3}) {
      {
        ScopedFault fault(step, 1);
        EXPECT_EQ(ABMDeleteViewItem(view, index), 0) << step << " " << index;
      }
      EXPECT_EQ(abmtest::Names(ViewItems(view)), (Names{"A", "B", "C", "D"}));
      EXPECT_EQ(book.File(), before);
    }
  }
  ASSERT_EQ(ABMDeleteViewItem(view, 1), 1);
  EXPECT_EQ(book.File(), BuildBook({Group(1, "A", {}), Group(2, "C", {}), Person(3, "D", "d")}));
  ABMFreeView(view);
}

TEST(Items, SurviveDeletionAndTheirView) {
  ScratchBook book(MixedBook());
  ABMViewHandle view = ABMInitView(book.instance, 0);
  ABMItem *item = ABMGetViewItem(view, 0);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(ABMDeleteViewItem(view, 0), 1);
  ASSERT_EQ(ABMFreeView(view), 1);
  EXPECT_STREQ(item->name, "B");
  EXPECT_STREQ(item->address, "b");
  EXPECT_STREQ(item->comment, "bc");
  ABMFreeItem(item);
  ABMFreeItem(nullptr);
}

TEST(Views, UnregisteredHandlesFailSoftly) {
  ScratchBook book(MixedBook());
  ABMViewHandle freed = ABMInitView(book.instance, 1);
  ASSERT_EQ(ABMFreeView(freed), 1);
  ABMViewHandle handles[] = {nullptr, freed, reinterpret_cast<ABMViewHandle>(book.instance),
                             reinterpret_cast<ABMViewHandle>(uintptr_t{0xDEADBEEF}),
                             reinterpret_cast<ABMViewHandle>(~uintptr_t{0})};
  Bytes before = book.File();
  for (ABMViewHandle handle : handles) {
    EXPECT_EQ(ABMGetViewCount(handle), -1);
    EXPECT_EQ(ABMGetViewItem(handle, 0), nullptr);
    EXPECT_EQ(ABMDeleteViewItem(handle, 0), 0);
    EXPECT_EQ(ABMFreeView(handle), 0);
  }
  EXPECT_EQ(book.File(), before);
}

TEST(Views, AFreedHandleIsNeverGivenToANewView) {
  ScratchBook book(MixedBook());
  ABMViewHandle freed = ABMInitView(book.instance, 1);
  ABMFreeView(freed);
  for (int i = 0; i < 100; ++i) {
    ABMViewHandle view = ABMInitView(book.instance, i % 2);
    EXPECT_NE(view, freed);
    EXPECT_EQ(ABMGetViewCount(freed), -1);
    ABMFreeView(view);
  }
}

// Views read the one shared list, which their count brings up to a file
// another program saved; a file that no longer loads leaves them the list
// they had.
TEST(Views, CountAFileAnotherProgramSavedAndKeepTheirListWhenItCannotBeRead) {
  ScratchBook book(MixedBook());
  ABMViewHandle all = ABMInitView(book.instance, 1);
  ABMViewHandle persons = ABMInitView(book.instance, 0);
  abmtest::WriteFile(book.dir.BookPath(), {0x07});
  EXPECT_EQ(ABMGetViewCount(all), 4);
  EXPECT_EQ(ABMGetViewCount(persons), 2);
  abmtest::WriteFile(book.dir.BookPath(), BuildBook({Person(1, "Zed Zulu", "z")}));
  EXPECT_EQ(ABMGetViewCount(persons), 1);
  EXPECT_EQ(abmtest::Names(ViewItems(all)), Names{"Zed Zulu"});
  ABMFreeView(all);
  ABMFreeView(persons);
  EXPECT_EQ(abmtest::BookNames(book.instance), Names{"Zed Zulu"});
}

// Counts the looks at files: every opening and status of a path.
class CountedLooks {
 public:
  CountedLooks() {
    beneath_ = g_systemCalls;
    looks_ = 0;
#ifdef _WIN32
    g_systemCalls.CreateFileA = CreateFileA;
#else
    g_systemCalls.stat = [](const char *path, struct stat *info) {
      ++looks_;
      return beneath_.stat(path, info);
    };
    g_systemCalls.lstat = [](const char *path, struct stat *info) {
      ++looks_;
      return beneath_.lstat(path, info);
    };
    g_systemCalls.open = [](const char *path, int flags, mode_t mode) {
      ++looks_;
      return beneath_.open(path, flags, mode);
    };
#endif
  }
  ~CountedLooks() { g_systemCalls = beneath_; }
  CountedLooks(const CountedLooks &) = delete;
  CountedLooks &operator=(const CountedLooks &) = delete;
  int Looks() const { return looks_; }

 private:
#ifdef _WIN32
  static HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share,
                                   LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                   DWORD attributes, HANDLE pattern) {
    ++looks_;
    return beneath_.CreateFileA(path, access, share, security, disposition, attributes, pattern);
  }
#endif
  static inline PlatSystemCalls beneath_;
  static inline int looks_;
};

// What another program's save does to the lock file: one more on the
// count of saves, 4 bytes little-endian at offset 4096.
void CountAnotherSave(const std::string &lockPath) {
  std::fstream lock(lockPath, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t bytes[4] = {};
  lock.seekg(4096);
  lock.read(reinterpret_cast<char *>(bytes), 4);
  ++bytes[0];
  lock.seekp(4096);
  lock.write(reinterpret_cast<const char *>(bytes), 4);
}

// Counting a book nobody saved since answers from memory, without a look at
// the files on every count; another program's save shows on the next count
// all the same, and a file put in place without counting a save (by an
// earlier version) once the files are looked at again.
TEST(Views, CountFromMemoryUntilAnotherProgramSaves) {
  ScratchBook book(MixedBook());
  ASSERT_EQ(ABMAddItem(book.instance, "E", "e", nullptr), 1);  // makes the lock file
  ABMViewHandle all = ABMInitView(book.instance, 1);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(ABMGetViewCount(all), 5);
  {
    CountedLooks looks;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ABMGetViewCount(all), 5);
    EXPECT_LT(looks.Looks(), 100) << "a look at the files per count";
  }
  abmtest::WriteFile(book.dir.BookPath(), BuildBook({Person(1, "Zed Zulu", "z")}));
  CountAnotherSave(book.dir.Join("ADDRBOOK.LCK"));
  EXPECT_EQ(ABMGetViewCount(all), 1) << "a counted save, seen on the next count";
  abmtest::WriteFile(book.dir.BookPath(), MixedBook());
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(ABMGetViewCount(all), 4) << "an uncounted save, seen once the bound passed";
  ABMFreeView(all);
}

TEST(Views, AnUnreadableBookGivesNoView) {
  ScratchBook book(Bytes{0x03, 0x00, 0x00});
  EXPECT_EQ(ABMInitView(book.instance, 1), nullptr);
  EXPECT_EQ(ABMInitView(nullptr, 1), nullptr);
}

TEST(Views, AreReleasedWhenTheirInstanceIsTerminated) {
  ScratchBook book(MixedBook());
  ABMInstance *other = nullptr;
  ASSERT_EQ(ABMInitialize(&other, book.dir.path.c_str()), 1);
  ABMViewHandle kept = ABMInitView(book.instance, 1);
  ABMViewHandle orphan = ABMInitView(other, 1);
  ABMViewHandle orphan2 = ABMInitView(other, 0);
  long blocksWithViews = MemBlocksOutstanding();
  ASSERT_EQ(ABMTerminate(other), 1);
  EXPECT_EQ(MemBlocksOutstanding(), blocksWithViews - 1) << "only the instance itself went";
  for (ABMViewHandle handle : {orphan, orphan2}) {
    EXPECT_EQ(ABMGetViewCount(handle), -1);
    EXPECT_EQ(ABMGetViewItem(handle, 0), nullptr);
    EXPECT_EQ(ABMDeleteViewItem(handle, 0), 0);
    EXPECT_EQ(ABMFreeView(handle), 0);
  }
  EXPECT_EQ(ABMGetViewCount(kept), 4);
  ABMFreeView(kept);
}

TEST(Views, ItemAllocationFailuresYieldNullOrMissingCopies) {
  ScratchBook book(MixedBook());
  ABMViewHandle view = ABMInitView(book.instance, 1);
  long blocks = MemBlocksOutstanding();
  {
    ScopedFault fault(kFaultAlloc, 1);
    EXPECT_EQ(ABMGetViewItem(view, 1), nullptr);
  }
  EXPECT_EQ(MemBlocksOutstanding(), blocks);
  for (long k = 2; k <= 4; ++k) {
    ABMItem *item = nullptr;
    {
      ScopedFault fault(kFaultAlloc, k);
      item = ABMGetViewItem(view, 1);
    }
    ASSERT_NE(item, nullptr);
    char *fields[] = {item->name, item->address, item->comment};
    for (long f = 0; f < 3; ++f) EXPECT_EQ(fields[f] == nullptr, f == k - 2) << k << "/" << f;
    ABMFreeItem(item);
  }
  EXPECT_EQ(MemBlocksOutstanding(), blocks);
  {
    ScopedFault fault(kFaultAlloc, 1);
    EXPECT_EQ(ABMInitView(book.instance, 1), nullptr) << "the view record cannot be made";
  }
  EXPECT_EQ(MemBlocksOutstanding(), blocks);
  ABMFreeView(view);
}

}  // namespace

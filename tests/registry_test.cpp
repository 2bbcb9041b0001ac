#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/frame.h"
#include "memory/memory.h"
#include "registry/registry.h"
#include "store/book.h"
#include "support/canonical.h"
#include "support/faults.h"
#include "support/temp_dir.h"

namespace {

using abmtest::Canonical;
using abmtest::TempDir;

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

ABMBook *Lock(PlatHandle handle) { return static_cast<ABMBook *>(PlatRecordLock(handle)); }

int OpenCount(PlatHandle handle) {
  int count = Lock(handle)->openCount;
  PlatRecordUnlock(handle);
  return count;
}

TEST(CanonicalDirectory, RefusesWhatWouldNotFit) {
  std::string huge(100000, 'a');
  EXPECT_EQ(Canonical(std::string(1, kSep) + huge), "<refused>");
  char small[4];
  EXPECT_EQ(PlatCanonicalDirectory("/abcdef", small, sizeof small), 0u);
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { MemAttach(); }
  void TearDown() override { MemDetach(); }
};

TEST_F(RegistryTest, RecordsAreFoundByTheirOwnHandleOnly) {
  PlatHandle books = 0, views = 0;
  PlatHandle a = RegistryAdd(&books, 64);
  PlatHandle b = RegistryAdd(&books, 64);
  PlatHandle v = RegistryAdd(&views, 64);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  uintptr_t handleA = RegistryOwnHandle(a), handleB = RegistryOwnHandle(b);
  uintptr_t handleV = RegistryOwnHandle(v);
  EXPECT_EQ(books, b) << "new records go to the front";
  EXPECT_EQ(RegistryFindByHandle(books, handleA), a);
  EXPECT_EQ(RegistryFindByHandle(books, handleB), b);
  EXPECT_EQ(RegistryFindByHandle(books, handleV), 0u) << "a handle of another registry";
  EXPECT_EQ(RegistryFindByHandle(books, 0), 0u);
  EXPECT_EQ(RegistryRemove(&books, handleV), 0);
  EXPECT_EQ(RegistryRemove(&books, handleA), 1);
  EXPECT_EQ(RegistryFindByHandle(books, handleA), 0u);
  EXPECT_EQ(RegistryRemove(&books, handleA), 0);
  EXPECT_EQ(RegistryRemove(&books, handleB), 1);
  EXPECT_EQ(books, 0u);
  EXPECT_EQ(RegistryRemove(&views, handleV), 1);
}

TEST_F(RegistryTest, RemovedHandlesAreNeverHandedOutAgain) {
  PlatHandle head = 0;
  uintptr_t first = RegistryOwnHandle(RegistryAdd(&head, 32));
  ASSERT_EQ(RegistryRemove(&head, first), 1);
  for (int i = 0; i < 1000; ++i) {
    uintptr_t handle = RegistryOwnHandle(RegistryAdd(&head, 32));
    EXPECT_NE(handle, first);
    EXPECT_EQ(RegistryFindByHandle(head, first), 0u);
    ASSERT_EQ(RegistryRemove(&head, handle), 1);
  }
}

TEST_F(RegistryTest, RecordsStartZeroFilled) {
  PlatHandle head = 0;
  PlatHandle record = RegistryAdd(&head, sizeof(ABMBook));
  ABMBook *book = Lock(record);
  EXPECT_EQ(book->openCount, 0);
  EXPECT_EQ(book->head, nullptr);
  EXPECT_EQ(book->directory[0], 0);
  PlatRecordUnlock(record);
  RegistryRemove(&head, RegistryOwnHandle(record));
}

TEST_F(RegistryTest, EverySpellingOfADirectoryOpensOneBook) {
  TempDir dir;
  PlatHandle plain = OpenBook(dir.path.c_str());
  ASSERT_NE(plain, 0u);
  const std::string spellings[] = {dir.path + "/", dir.path + "//", dir.path + "/./",
                                   dir.path + "/sub/..",
                                   dir.path + "/../" + dir.path.substr(dir.path.rfind('/') + 1)};
  for (const std::string &spelling : spellings) {
    EXPECT_EQ(OpenBook(spelling.c_str()), plain) << spelling;
  }
  EXPECT_EQ(OpenCount(plain), 6);
  ABMBook *book = Lock(plain);
  EXPECT_EQ(book->nextId, 1);
  std::string directory = book->directory;
  PlatRecordUnlock(plain);
  EXPECT_EQ(directory.back(), kSep);
  EXPECT_NE(directory[directory.size() - 2], kSep);
  for (int i = 0; i < 6; ++i) CloseBook(plain);
  EXPECT_EQ(g_bookRegistry, 0u);
}

TEST_F(RegistryTest, TheBookLeavesTheRegistryWithItsLastClose) {
  PlatHandle first = OpenBook("/tmp/abm-registry-close");
  PlatHandle second = OpenBook("/tmp/abm-registry-close");
  ASSERT_EQ(first, second);
  CloseBook(first);
  EXPECT_EQ(OpenCount(first), 1);
  EXPECT_EQ(g_bookRegistry, first);
  CloseBook(first);
  EXPECT_EQ(g_bookRegistry, 0u);
  CloseBook(first);  // no longer registered: nothing happens
  PlatHandle again = OpenBook("/tmp/abm-registry-close");
  ABMBook *book = Lock(again);
  EXPECT_EQ(book->openCount, 1);
  EXPECT_EQ(book->nextId, 1);
  PlatRecordUnlock(again);
  CloseBook(again);
}

TEST_F(RegistryTest, OpenBookThatCannotAllocateChangesNoRegistry) {
  for (long k = 1;; ++k) {
    PlatHandle book = 0;
    long calls = 0;
    {
      abmtest::ScopedFault fault(abmtest::kFaultAlloc, k);
      book = OpenBook("/tmp/abm-registry-faults");
      calls = fault.Calls();
    }
    if (book != 0) {
      EXPECT_GT(calls, 0);
      CloseBook(book);
      break;
    }
    EXPECT_EQ(g_bookRegistry, 0u) << "failing allocation " << k;
  }
}

}  // namespace

// Callers may hold millions of group items: the set's buckets double with
// its members, and every member is still found, and nothing else, as they
// go and come back, and when a page for more buckets cannot be had.
TEST(LiveSets, GrowWithTheirMembersAndFindEachOneAndNothingElse) {
  static uintptr_t firstPage[kLivePageSlots];
  static LiveSet set = {{firstPage}, {}, kLivePageBits, 0};
  constexpr size_t kMembers = 200000;
  // Members lie as the records that hold their links do, the smallest of
  // them a few words long.
  struct Member {
    LiveLink link;
    void *fields[5];
  };
  std::vector<Member> members(kMembers);
  auto address = [&](size_t i) { return reinterpret_cast<uintptr_t>(&members[i].link); };
  for (size_t i = 0; i < kMembers / 2; ++i) LiveSetAdd(&set, &members[i].link);
  {
    abmtest::ScopedFault noPages(abmtest::kFaultAlloc, 1, abmtest::kFaultFail,
                                 abmtest::kFaultFromThenOn);
    for (size_t i = kMembers / 2; i < kMembers; ++i) LiveSetAdd(&set, &members[i].link);
  }
  EXPECT_GE(set.bits, kLivePageBits + 4);  // grown for the first half alone
  for (size_t i = 0; i < kMembers; ++i) {
    ASSERT_TRUE(LiveSetHas(&set, address(i))) << i;
    ASSERT_FALSE(LiveSetHas(&set, address(i) + 1)) << i;
  }
  for (size_t i = 0; i < kMembers; i += 2) ASSERT_TRUE(LiveSetRemove(&set, address(i)));
  for (size_t i = 0; i < kMembers; ++i) ASSERT_EQ(LiveSetHas(&set, address(i)), i % 2 == 1) << i;
  for (size_t i = 0; i < kMembers; i += 2) LiveSetAdd(&set, &members[i].link);
  for (size_t i = 0; i < kMembers; ++i) ASSERT_TRUE(LiveSetRemove(&set, address(i))) << i;
  EXPECT_EQ(set.members, 0u);
  EXPECT_FALSE(LiveSetRemove(&set, address(0)));
}

// Stale and hostile view handles: every one fails softly with the
// documented failure value (-1, null or 0) and touches nothing, whatever it holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>

#include "books.h"
#include "harness.h"
#include "memory/memory.h"
#include "registry/registry.h"
#include "store/book.h"
#include "support/left_behind.h"

namespace abmtest {
namespace {

void ExpectRefused(ABMViewHandle handle, const std::string &what) {
  EXPECT_EQ(ABMGetViewCount(handle), -1) << what;
  EXPECT_EQ(ABMGetViewItem(handle, 0), nullptr) << what;
  EXPECT_EQ(ABMGetViewItem(handle, -1), nullptr) << what;
  EXPECT_EQ(ABMDeleteViewItem(handle, 0), 0) << what;
  EXPECT_EQ(ABMFreeView(handle), 0) << what;
}

ABMViewHandle AsHandle(uintptr_t value) { return reinterpret_cast<ABMViewHandle>(value); }

// A live book with a view open on it, to show that a refused handle has not
// touched it.
struct LiveBook {
  TempDir dir;
  ABMInstance *instance = nullptr;
  ABMViewHandle view = nullptr;
  LiveBook() {
    WriteFile(dir.BookPath(), GroupsBook());
    ABMInitialize(&instance, dir.path.c_str());
    view = ABMInitView(instance, 1);
  }
  ~LiveBook() {
    if (instance != nullptr) ABMTerminate(instance);
  }
  void ExpectUntouched(const std::string &what) {
    EXPECT_EQ(ABMGetViewCount(view), 5) << what;
    EXPECT_EQ(ReadFile(dir.BookPath()), GroupsBook()) << what;
  }
};

TEST(HostileViewHandles, AreRefusedWithoutTouchingAnything) {
  LiveBook live;
  ASSERT_NE(live.view, nullptr);
  ABMViewHandle freed = ABMInitView(live.instance, 0);
  ASSERT_EQ(ABMFreeView(freed), 1);
  PlatHandle viewRecord =
      RegistryFindByHandle(g_viewRegistry, reinterpret_cast<uintptr_t>(live.view));
  ASSERT_NE(viewRecord, 0u);
  uintptr_t bookHandle = FindBook(live.dir.path)->header.ownHandle;
  ABMItem *item = ABMGetViewItem(live.view, 0);
  ASSERT_NE(item, nullptr);
  int onStack = 0;
  std::vector<std::pair<std::string, ABMViewHandle>> hostile = {
      {"null", nullptr},
      {"a freed view handle", freed},
      {"the handle of a book record", AsHandle(bookHandle)},
      {"the platform handle of a live view record", AsHandle(viewRecord)},
      {"the address of the instance", reinterpret_cast<ABMViewHandle>(live.instance)},
      {"the address of an item", reinterpret_cast<ABMViewHandle>(item)},
      {"an address on the stack", reinterpret_cast<ABMViewHandle>(&onStack)},
      {"one", AsHandle(1)},
      {"minus one", AsHandle(UINTPTR_MAX)},
      {"a poisoned pointer", AsHandle(static_cast<uintptr_t>(0xDEADBEEFu))},
      {"the live handle plus one", AsHandle(reinterpret_cast<uintptr_t>(live.view) + 1)},
      {"the live handle with its top bit flipped",
       AsHandle(reinterpret_cast<uintptr_t>(live.view) ^ (UINTPTR_MAX ^ (UINTPTR_MAX >> 1)))},
  };
  for (const auto &[what, handle] : hostile) {
    if (handle == AsHandle(viewRecord) && viewRecord == reinterpret_cast<uintptr_t>(live.view)) {
      continue;  // the platform stores handles as record addresses: not hostile here
    }
    ExpectRefused(handle, what);
    live.ExpectUntouched(what);
  }
  ABMFreeItem(item);
  EXPECT_EQ(ABMFreeView(live.view), 1);
}

TEST(HostileViewHandles, AFreedHandleIsNeverGivenToALaterView) {
  LiveBook live;
  std::set<ABMViewHandle> seen = {live.view};
  for (int i = 0; i < 2000; ++i) {
    ABMViewHandle view = ABMInitView(live.instance, i % 2);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(seen.insert(view).second) << "handle reused after " << i << " views";
    ASSERT_EQ(ABMFreeView(view), 1);
    ExpectRefused(view, "view " + std::to_string(i) + " after its release");
  }
  live.ExpectUntouched("after 2000 views");
}

TEST(StaleViewHandles, OfATerminatedInstanceAreRefused) {
  LiveBook other;  // keeps the process attached and shows nothing else moves
  TempDir dir;
  WriteFile(dir.BookPath(), SortedPersonsBook());
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ABMViewHandle all = ABMInitView(instance, 1);
  ABMViewHandle persons = ABMInitView(instance, 0);
  ASSERT_NE(all, nullptr);
  ASSERT_NE(persons, nullptr);
  long blocks = MemBlocksOutstanding();
  ASSERT_EQ(ABMTerminate(instance), 1);
  ExpectRefused(all, "an all-entries view of a terminated instance");
  ExpectRefused(persons, "a persons-only view of a terminated instance");
  other.ExpectUntouched("after terminating another instance");
  EXPECT_EQ(BookRecordCount(), 1u);
  EXPECT_EQ(ViewRecordCount(), 1u);
  // The instance and the list it had loaded are gone.
  EXPECT_LT(MemBlocksOutstanding(), blocks);
  EXPECT_EQ(ReadFile(dir.BookPath()), SortedPersonsBook());
}

TEST(StaleViewHandles, AfterTheLastTerminateAreRefused) {
  TempDir dir;
  WriteFile(dir.BookPath(), GroupsBook());
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ABMViewHandle view = ABMInitView(instance, 1);
  ABMViewHandle freed = ABMInitView(instance, 0);
  ASSERT_EQ(ABMFreeView(freed), 1);
  ASSERT_EQ(ABMTerminate(instance), 1);
  EXPECT_EQ(MemAttachCount(), 0u);
  ExpectRefused(view, "a view left open at the last terminate");
  ExpectRefused(freed, "a view freed before the last terminate");
  ExpectRefused(nullptr, "null after the last terminate");
  EXPECT_EQ(ABMTerminate(nullptr), 0);
  EXPECT_EQ(ReadFile(dir.BookPath()), GroupsBook());
  // The process starts over cleanly.
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ABMViewHandle again = ABMInitView(instance, 1);
  EXPECT_NE(again, view);
  EXPECT_EQ(ABMGetViewCount(again), 5);
  ExpectRefused(view, "an old view after a new start");
  ABMFreeView(again);
  ABMTerminate(instance);
  EXPECT_EQ(MemAttachCount(), 0u);
}

// Instances are addresses the caller holds; the library looks each one up
// among its live instances before reading it, so a terminated or hostile one
// fails like null.  (An address that a later instance has taken again is
// that instance: the stale pointer cannot be told from it.)
TEST(StaleInstances, AreRefusedByEveryCallWithoutTouchingAnything) {
  LiveBook live;
  TempDir dir;
  ABMInstance *terminated = nullptr;
  ASSERT_EQ(ABMInitialize(&terminated, dir.path.c_str()), 1);
  ASSERT_EQ(ABMTerminate(terminated), 1);
  ABMItem *item = ABMGetViewItem(live.view, 0);
  ASSERT_NE(item, nullptr);
  int onStack = 0;
  auto at = [](uintptr_t value) { return reinterpret_cast<ABMInstance *>(value); };
  uintptr_t instanceAddress = reinterpret_cast<uintptr_t>(live.instance);
  const std::pair<const char *, ABMInstance *> hostile[] = {
      {"a terminated instance", terminated},
      {"the address of an item", reinterpret_cast<ABMInstance *>(item)},
      {"a view handle", reinterpret_cast<ABMInstance *>(live.view)},
      {"an address on the stack", reinterpret_cast<ABMInstance *>(&onStack)},
      {"one", at(1)},
      {"minus one", at(UINTPTR_MAX)},
      {"a poisoned pointer", at(0xDEADBEEFu)},
      {"a live instance plus one", at(instanceAddress + 1)},
  };
  long blocks = MemBlocksOutstanding();
  unsigned attached = MemAttachCount();
  for (const auto &[what, instance] : hostile) {
    EXPECT_EQ(ABMAddItem(instance, "Zed Zulu", "z", nullptr), 0) << what;
    EXPECT_EQ(ABMInitView(instance, 1), nullptr) << what;
    EXPECT_EQ(ABMExpandGroup(instance, "Team", 1), nullptr) << what;
    EXPECT_EQ(ABMTerminate(instance), 0) << what;
    live.ExpectUntouched(what);
    EXPECT_EQ(MemBlocksOutstanding(), blocks) << what;
    EXPECT_EQ(MemAttachCount(), attached) << what;
  }
  EXPECT_FALSE(FileExists(dir.BookPath()));
  ABMFreeItem(item);
  EXPECT_EQ(ABMAddItem(live.instance, "Zed Zulu", "z", nullptr), 1);
}

// Items and group lists are looked up among the live ones before they are
// read, so releasing one twice, or releasing what is not one, does nothing.
// (Once a later item has taken the block again, the old address is that
// item.)
TEST(StaleItems, ReleasedTwiceOrNeverHandedOutAreLeftAlone) {
  LiveBook live;
  long blocks = MemBlocksOutstanding();
  ABMItem *item = ABMGetViewItem(live.view, 0);
  ABMGroupItem *group = ABMExpandGroup(live.instance, "Team", 0);
  ASSERT_NE(item, nullptr);
  ASSERT_NE(group, nullptr);
  ASSERT_NE(group->next, nullptr);
  ItemValue itemBefore = ValueOf(item);
  std::vector<ItemValue> groupBefore = GroupValues(group);
  int onStack = 0;
  // What is not an item of the kind is passed over, the live ones untouched.
  ABMFreeItem(reinterpret_cast<ABMItem *>(group));
  ABMFreeItem(reinterpret_cast<ABMItem *>(&onStack));
  ABMFreeItem(reinterpret_cast<ABMItem *>(live.instance));
  ABMFreeItem(reinterpret_cast<ABMItem *>(uintptr_t{0xDEADBEEFu}));
  ABMFreeGroup(reinterpret_cast<ABMGroupItem *>(item));
  ABMFreeGroup(reinterpret_cast<ABMGroupItem *>(&onStack));
  ABMFreeGroup(reinterpret_cast<ABMGroupItem *>(uintptr_t{1}));
  EXPECT_EQ(ValueOf(item), itemBefore);
  EXPECT_EQ(GroupValues(group), groupBefore);
  // A list released from its second item on, then whole: the second release
  // stops where the first began.
  ABMFreeGroup(group->next);
  ABMFreeGroup(group);
  ABMFreeGroup(group);
  ABMFreeItem(item);
  ABMFreeItem(item);
  EXPECT_EQ(MemBlocksOutstanding(), blocks);
  live.ExpectUntouched("after the double releases");
}

// Marked: items and group lists released after the last ABMTerminate stay
// allocated by design.
TEST(LeftBehindAfterLastTerminate, ItemsAndGroupListsReleasedLateAreNeverTouched) {
  TempDir dir;
  WriteFile(dir.BookPath(), GroupsBook());
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ABMViewHandle view = ABMInitView(instance, 1);
  ABMItem *item = ABMGetViewItem(view, 0);
  ABMGroupItem *group = ABMExpandGroup(instance, "Team", 1);
  ASSERT_NE(item, nullptr);
  ASSERT_NE(group, nullptr);
  ItemValue itemBefore = ValueOf(item);
  std::vector<ItemValue> groupBefore = GroupValues(group);
  ABMFreeView(view);
  long blocks = MemBlocksOutstanding();
  ASSERT_EQ(ABMTerminate(instance), 1);
  long afterTerminate = MemBlocksOutstanding();
  EXPECT_LT(afterTerminate, blocks - 1) << "the instance and the kept list went back";
  KeepLeftBehind(item);
  KeepLeftBehind(group);
  ABMFreeItem(item);
  ABMFreeGroup(group);
  // Nothing was released: the records still read as they did.
  EXPECT_EQ(ValueOf(item), itemBefore);
  EXPECT_EQ(GroupValues(group), groupBefore);
  EXPECT_EQ(MemBlocksOutstanding(), afterTerminate);  // the late frees released nothing
}

}  // namespace
}  // namespace abmtest

namespace abmtest {
namespace {

// The attachment count is 16 bits: an instance that would push it past its
// top must be refused, or a later terminate would detach the process while
// instances still live and their blocks would never be returned.
TEST(Instances, BeyondTheAttachmentCountAreRefusedAndNothingLeaks) {
  // Blocks an earlier test of this program left behind after its last
  // terminate are never returned; what this one takes must all come back.
  long leftBefore = MemBlocksOutstanding();
  TempDir dir;
  std::vector<ABMInstance *> instances;
  for (;;) {
    ABMInstance *instance = nullptr;
    if (ABMInitialize(&instance, dir.path.c_str()) != 1) {
      EXPECT_EQ(instance, nullptr);
      break;
    }
    instances.push_back(instance);
    ASSERT_LE(instances.size(), 65535u) << "the attachment count would wrap";
  }
#ifdef _WIN32
  // Movable memory handles run out a little before the count's top there;
  // the instance that finds none is refused just as cleanly.
  EXPECT_GE(instances.size(), 65000u);
#else
  EXPECT_EQ(instances.size(), 65535u);
#endif
  EXPECT_EQ(MemAttachCount(), instances.size());
  // Closing a few leaves room for an addition where handles are finite; the
  // last instance still works.
  size_t closed = 0;
  for (; closed < 100; ++closed) ASSERT_EQ(ABMTerminate(instances[closed]), 1);
  EXPECT_EQ(ABMAddItem(instances.back(), "Ann Lee", "al", nullptr), 1);
  long withAll = MemBlocksOutstanding();
  long others = static_cast<long>(instances.size() - 1 - closed);
  for (size_t i = closed; i + 1 < instances.size(); ++i) ASSERT_EQ(ABMTerminate(instances[i]), 1);
  EXPECT_EQ(MemAttachCount(), 1u);
  EXPECT_EQ(MemBlocksOutstanding(), withAll - others) << "each instance gave back its block";
  EXPECT_EQ(ABMTerminate(instances.back()), 1);
  EXPECT_EQ(MemAttachCount(), 0u);
  EXPECT_EQ(MemBlocksOutstanding(), leftBefore);
  EXPECT_EQ(BookRecordCount(), 0u);
}

}  // namespace
}  // namespace abmtest

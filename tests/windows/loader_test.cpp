// Loads abm.dll as a client would and checks its export table from the
// loader's side: every function is found by its decorated name and by its
// ordinal, both give one address, and calls through them work (a wrong
// calling convention would unbalance the stack at the first call).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "abm.h"

namespace {

struct Export {
  const char *name;
  int ordinal;
};

// The number after each @ is the byte size of the arguments under 32-bit stdcall: ABMAddItem@16
// takes four of 4 bytes each, so a changed signature changes the name here. The ordinals matter as
// much as the names, since the session test below picks its functions by number alone.
const Export kExports[] = {
    {"ABMInitialize@8", 1},     {"ABMTerminate@4", 2},    {"ABMAddItem@16", 3},
    {"ABMFreeItem@4", 4},       {"ABMInitView@8", 5},     {"ABMGetViewItem@8", 6},
    {"ABMDeleteViewItem@8", 7}, {"ABMGetViewCount@4", 8}, {"ABMFreeView@4", 9},
    {"ABMExpandGroup@12", 10},  {"ABMFreeGroup@4", 11},
};

class Loader : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but still runs TearDown, which is why TearDown checks
  // the module for null.
  void SetUp() override {
    module = LoadLibraryA("abm.dll");
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    if (module != nullptr) FreeLibrary(module);
  }
  FARPROC ByName(const char *name) const { return GetProcAddress(module, name); }
  FARPROC ByOrdinal(int ordinal) const {
    // GetProcAddress reads an ordinal from the low 16 bits of the name pointer when the rest is
    // zero. Widening through uintptr_t gives the integer the pointer's size before the cast.
    return GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(ordinal)));
  }
  template <typename Function>
  Function Get(int ordinal) const {
    // The step through void * keeps compilers from warning about a cast between unlike function
    // types. Nothing checks the type against the export, so the caller must pair each ordinal with
    // its exact signature and ABM_CALL.
    return reinterpret_cast<Function>(reinterpret_cast<void *>(ByOrdinal(ordinal)));
  }
  HMODULE module = nullptr;
};

TEST_F(Loader, FindsEveryExportByDecoratedNameAndOrdinalAtOneAddress) {
  for (const Export &e : kExports) {
    FARPROC byName = ByName(e.name);
    FARPROC byOrdinal = ByOrdinal(e.ordinal);
    // Two failed lookups would compare equal below, so the null check has to stand beside the
    // comparison.
    EXPECT_NE(byName, nullptr) << e.name;
    EXPECT_EQ(byName, byOrdinal) << e.name << " at ordinal " << e.ordinal;
  }
}

TEST_F(Loader, FindsNoUndecoratedNameAndNoTwelfthOrdinal) {
  EXPECT_EQ(ByName("ABMInitialize"), nullptr);
  EXPECT_EQ(ByName("_ABMInitialize@8"), nullptr);
  EXPECT_EQ(ByOrdinal(12), nullptr);
}

TEST_F(Loader, CallsThroughTheResolvedAddressesRunASession) {
  auto initialize = Get<int(ABM_CALL *)(ABMInstance **, const char *)>(1);
  auto terminate = Get<int(ABM_CALL *)(ABMInstance *)>(2);
  auto addItem = Get<int(ABM_CALL *)(ABMInstance *, const char *, const char *, const char *)>(3);
  auto freeItem = Get<void(ABM_CALL *)(ABMItem *)>(4);
  auto initView = Get<ABMViewHandle(ABM_CALL *)(ABMInstance *, int)>(5);
  auto getItem = Get<ABMItem *(ABM_CALL *)(ABMViewHandle, int)>(6);
  auto deleteItem = Get<int(ABM_CALL *)(ABMViewHandle, int)>(7);
  auto count = Get<int(ABM_CALL *)(ABMViewHandle)>(8);
  auto freeView = Get<int(ABM_CALL *)(ABMViewHandle)>(9);
  auto expand = Get<ABMGroupItem *(ABM_CALL *)(ABMInstance *, const char *, int)>(10);
  auto freeGroup = Get<void(ABM_CALL *)(ABMGroupItem *)>(11);

  char temp[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
  std::string dir = std::string(temp) + "abm-loader-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));

  ABMInstance *instance = nullptr;
  ASSERT_EQ(initialize(&instance, dir.c_str()), 1);
  // The % joins the words of a sort word: the name is shown as "Jan van Dijk" and sorts from
  // offset 4, "van Dijk". "Ann Berg" sorts under Berg and comes first, so index 1 is Jan although
  // he was added first.
  EXPECT_EQ(addItem(instance, "Jan van%Dijk", "jdijk", nullptr), 1);
  EXPECT_EQ(addItem(instance, "Ann Berg", "ann", "note"), 1);
  ABMViewHandle view = initView(instance, 1);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(count(view), 2);
  ABMItem *item = getItem(view, 1);
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->name, "Jan van Dijk");
  EXPECT_EQ(item->sortWordOffset, 4);
  freeItem(item);
  EXPECT_EQ(expand(instance, "nobody", 1), nullptr);
  freeGroup(nullptr);
  EXPECT_EQ(deleteItem(view, 0), 1);
  EXPECT_EQ(count(view), 1);
  EXPECT_EQ(freeView(view), 1);
  // The handle is used after its view is freed: the expected answer is -1, which no real count can
  // be.
  EXPECT_EQ(count(view), -1);
  EXPECT_EQ(terminate(instance), 1);

  DeleteFileA((dir + "\\ADDRBOOK.DAT").c_str());
  DeleteFileA((dir + "\\ADDRBOOK.LCK").c_str());  // the writer lock's file stays
  // Windows removes only empty directories, so this also shows that the session left no file
  // besides the two deleted above.
  EXPECT_TRUE(RemoveDirectoryA(dir.c_str()));
}

// A program that unloads the DLL with instances, views, items and group
// lists still open must get their memory back: a 500-entry book holds about
// 2 000 of the process's 65 536 movable handles, so without that the loop
// runs out of them within a few dozen cycles.
TEST(Unload, FreeLibraryReleasesWhatTheDllStillHolds) {
  char temp[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
  std::string dir = std::string(temp) + "abm-unload-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  {
    // This session ends by unloading, without ABMTerminate, so the 500 entries the cycles read
    // must have reached the disk through the adds themselves.
    HMODULE module = LoadLibraryA("abm.dll");
    ASSERT_NE(module, nullptr);
    auto initialize = reinterpret_cast<int(ABM_CALL *)(ABMInstance **, const char *)>(
        reinterpret_cast<void *>(GetProcAddress(module, "ABMInitialize@8")));
    auto addItem =
        reinterpret_cast<int(ABM_CALL *)(ABMInstance *, const char *, const char *, const char *)>(
            reinterpret_cast<void *>(GetProcAddress(module, "ABMAddItem@16")));
    ABMInstance *instance = nullptr;
    ASSERT_EQ(initialize(&instance, dir.c_str()), 1);
    for (int i = 0; i < 500; ++i) {
      std::string name = "Person " + std::to_string(i);
      ASSERT_EQ(addItem(instance, name.c_str(), "someone@example.org", "a comment"), 1) << i;
    }
    FreeLibrary(module);
  }
  // So many cycles catch small leaks too: just 7 handles lost per cycle would make 70 000, more
  // than the 65 536 there are.
  const int kCycles = 10000;
  int cycle = 0;
  for (; cycle < kCycles; ++cycle) {
    // Loads are counted per process, so FreeLibrary unloads the DLL only when nothing else holds
    // it. Linking this program to the import library would keep it loaded, and the cycles would no
    // longer test unloading.
    HMODULE module = LoadLibraryA("abm.dll");
    if (module == nullptr) break;
    auto initialize = reinterpret_cast<int(ABM_CALL *)(ABMInstance **, const char *)>(
        reinterpret_cast<void *>(GetProcAddress(module, "ABMInitialize@8")));
    auto initView = reinterpret_cast<ABMViewHandle(ABM_CALL *)(ABMInstance *, int)>(
        reinterpret_cast<void *>(GetProcAddress(module, "ABMInitView@8")));
    auto getItem = reinterpret_cast<ABMItem *(ABM_CALL *)(ABMViewHandle, int)>(
        reinterpret_cast<void *>(GetProcAddress(module, "ABMGetViewItem@8")));
    ABMInstance *instance = nullptr;
    bool ok = initialize(&instance, dir.c_str()) == 1;
    ABMViewHandle view = ok ? initView(instance, 1) : nullptr;
    // The view and the item are left open for the unload to release. The remainder runs from 0 to
    // 499, so the cycles go through every index of the view.
    ok = view != nullptr && getItem(view, cycle % 500) != nullptr;
    // Unloading comes before the check so that a failed cycle also gives up its reference; the
    // break then leaves the failing cycle's number for the message below.
    FreeLibrary(module);
    if (!ok) break;
  }
  EXPECT_EQ(cycle, kCycles) << "the DLL failed at cycle " << cycle;
  DeleteFileA((dir + "\\ADDRBOOK.DAT").c_str());
  DeleteFileA((dir + "\\ADDRBOOK.LCK").c_str());
  EXPECT_TRUE(RemoveDirectoryA(dir.c_str()));
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "abm.h"
#include "frame/frame.h"
#include "memory/memory.h"
#include "registry/registry.h"
#include "support/api_helpers.h"
#include "support/faults.h"
#include "support/left_behind.h"
#include "support/temp_dir.h"

namespace {

using abmtest::BookNames;
using abmtest::FileExists;
using abmtest::TempDir;

// The header states the version the library is built and installed as.
TEST(PublicHeader, StatesTheVersionTheProjectIsBuiltAs) {
  EXPECT_STREQ(ABM_VERSION, ABM_PROJECT_VERSION);
  EXPECT_EQ(std::to_string(ABM_VERSION_MAJOR) + "." + std::to_string(ABM_VERSION_MINOR) + "." +
                std::to_string(ABM_VERSION_PATCH),
            ABM_VERSION);
}

TEST(Startup, ReportsSuccessForEveryNotification) {
  for (unsigned long reason = 0; reason < 4; ++reason) {
    EXPECT_EQ(AbmStartup(nullptr, reason, nullptr), 1);
  }
}

TEST(Initialize, NullArgumentsFailWithoutAllocating) {
  ABMInstance *instance = reinterpret_cast<ABMInstance *>(0x1);
  EXPECT_EQ(ABMInitialize(&instance, nullptr), 0);
  EXPECT_EQ(instance, nullptr) << "out is written on every path";
  EXPECT_EQ(ABMInitialize(nullptr, "/tmp"), 0);
  EXPECT_EQ(MemAttachCount(), 0u);
  EXPECT_EQ(g_bookRegistry, 0u);
}

TEST(Initialize, AFailedCallLeavesTheAttachmentCountAsItWas) {
  TempDir dir;
  ABMInstance *kept = nullptr;
  ASSERT_EQ(ABMInitialize(&kept, dir.path.c_str()), 1);
  ASSERT_EQ(MemAttachCount(), 1u);
  std::string tooLong = std::string(300, 'x').insert(0, 1, '/');
  ABMInstance *failed = reinterpret_cast<ABMInstance *>(0x1);
  EXPECT_EQ(ABMInitialize(&failed, tooLong.c_str()), 0);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(MemAttachCount(), 1u);
  EXPECT_EQ(ABMTerminate(kept), 1);
  EXPECT_EQ(MemAttachCount(), 0u);
}

TEST(Initialize, EveryAllocationFailureFailsCleanly) {
  TempDir dir;
  long baseline = MemBlocksOutstanding();
  for (long k = 1;; ++k) {
    ABMInstance *instance = nullptr;
    int result = 0;
    {
      abmtest::ScopedFault fault(abmtest::kFaultAlloc, k);
      result = ABMInitialize(&instance, dir.path.c_str());
    }
    if (result == 1) {
      ASSERT_NE(instance, nullptr);
      EXPECT_EQ(ABMTerminate(instance), 1);
      break;
    }
    EXPECT_EQ(instance, nullptr);
    EXPECT_EQ(MemAttachCount(), 0u) << "failing allocation " << k;
    EXPECT_EQ(g_bookRegistry, 0u) << "failing allocation " << k;
  }
  EXPECT_EQ(MemBlocksOutstanding(), baseline);
}

TEST(Initialize, OpeningAndClosingWritesNoFile) {
  TempDir dir;
  ABMInstance *instance = nullptr;
  EXPECT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  EXPECT_EQ(ABMTerminate(instance), 1);
  EXPECT_FALSE(FileExists(dir.BookPath()));
}

TEST(Initialize, ADirectoryThatDoesNotExistOpensAnEmptyBook) {
  TempDir dir;
  std::string missing = dir.Join("not/there");
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, missing.c_str()), 1);
  EXPECT_TRUE(BookNames(instance).empty());
  EXPECT_EQ(ABMTerminate(instance), 1);
}

TEST(Terminate, RefusesANullInstance) { EXPECT_EQ(ABMTerminate(nullptr), 0); }

TEST(Instances, OnOneDirectoryShareTheBook) {
  TempDir dir;
  long baseline = MemBlocksOutstanding();
  ABMInstance *first = nullptr;
  ABMInstance *second = nullptr;
  ASSERT_EQ(ABMInitialize(&first, dir.path.c_str()), 1);
  ASSERT_EQ(ABMInitialize(&second, (dir.path + "/./").c_str()), 1);
  ABMViewHandle view = ABMInitView(second, 1);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(ABMAddItem(first, "Ann Lee", "al", nullptr), 1);
  EXPECT_EQ(ABMGetViewCount(view), 1) << "the other instance sees the change at once";
  EXPECT_EQ(ABMFreeView(view), 1);
  EXPECT_EQ(ABMTerminate(first), 1);
  EXPECT_EQ(BookNames(second), std::vector<std::string>{"Ann Lee"});
  EXPECT_EQ(ABMTerminate(second), 1);
  EXPECT_EQ(g_bookRegistry, 0u);
  EXPECT_EQ(MemAttachCount(), 0u);
  EXPECT_EQ(MemBlocksOutstanding(), baseline);
}

// Items freed after the process's last terminate are not returned: the
// memory service is detached by then, so this case leaves one item behind
// on purpose.
TEST(Terminate, ItemsFreedAfterTheLastTerminateReleaseNothingLeavesBlocks) {
  TempDir dir;
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ASSERT_EQ(ABMAddItem(instance, "Ann Lee", "al", nullptr), 1);
  ABMViewHandle view = ABMInitView(instance, 1);
  ABMItem *item = ABMGetViewItem(view, 0);
  ASSERT_NE(item, nullptr);
  ABMFreeView(view);
  long held = MemBlocksOutstanding();
  ASSERT_EQ(ABMTerminate(instance), 1);
  long afterTerminate = MemBlocksOutstanding();
  EXPECT_LT(afterTerminate, held - 1) << "the instance and the kept list went back";
  abmtest::KeepLeftBehind(item);
  ABMFreeItem(item);
  EXPECT_EQ(MemBlocksOutstanding(), afterTerminate) << "the item released nothing";
}

}  // namespace

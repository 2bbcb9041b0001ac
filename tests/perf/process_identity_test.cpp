#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "abm.h"
#include "memory/memory.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

// The identity is kept after the first call; a forked child must not keep
// its parent's, or it would use the parent's memory-service pool.
TEST(ProcessIdentity, AForkedChildHasItsOwnIdentityAndNoAttachment) {
  abmtest::TempDir dir;
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  uintptr_t parent = PlatProcessIdentity();
  ASSERT_EQ(parent, static_cast<uintptr_t>(getpid()));
  ASSERT_EQ(MemAttachCount(), 1u);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool own = PlatProcessIdentity() == static_cast<uintptr_t>(getpid()) &&
               PlatProcessIdentity() != parent;
    _exit(own && MemAttachCount() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(PlatProcessIdentity(), parent);
  EXPECT_EQ(ABMTerminate(instance), 1);
}

}  // namespace

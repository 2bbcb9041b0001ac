#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abm.h"
#include "platform/platform.h"
#include "support/api_helpers.h"
#include "support/book_writer.h"
#include "support/temp_dir.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

// Under the sanitizers and valgrind every block is a heap allocation of its
// own, which those tools watch; nothing is kept then.
bool BlocksAreKept() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#endif
#endif
  return RUNNING_ON_VALGRIND == 0;
}

// The last close of a book gives its whole list and image back at once; the
// blocks are kept, up to a bound, for the next open, which takes them again
// rather than asking the heap for pages it may have handed to the kernel.
TEST(BlockReserve, ABookOpenedAgainAfterItsLastCloseTakesBackWhatItsCloseKept) {
  if (!BlocksAreKept()) GTEST_SKIP() << "blocks come from the heap one by one here";
  std::vector<abmtest::FixtureEntry> entries;
  for (uint16_t i = 1; i <= 3000; ++i) {
    std::string name = "Person " + std::to_string(10000 + i);
    entries.push_back(abmtest::Person(i, name, "person" + std::to_string(i) + "@example.org",
                                      i % 4 == 0 ? "met at the conference" : ""));
  }
  abmtest::TempDir dir;
  abmtest::WriteFile(dir.BookPath(), abmtest::BuildBook(entries));
  auto open = [&]() {
    ABMInstance *instance = nullptr;
    EXPECT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
    EXPECT_EQ(abmtest::BookNames(instance).size(), entries.size());
    return instance;
  };
  PlatReleaseBlockReserve();
  ABMTerminate(open());
  size_t kept = PlatBlockReserveBytes();
  EXPECT_GT(kept, size_t{400000}) << "the list and the image of 3000 entries are kept";
  EXPECT_LE(kept, size_t{2} << 20) << "within the bound";
  ABMInstance *instance = open();
  EXPECT_LT(PlatBlockReserveBytes(), kept / 8) << "the next open takes them again";
  ABMTerminate(instance);
  EXPECT_GE(PlatBlockReserveBytes(), kept * 7 / 8);
  PlatReleaseBlockReserve();
  EXPECT_EQ(PlatBlockReserveBytes(), 0u);
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory/memory.h"
#include "support/faults.h"

namespace {

using abmtest::kFaultAlloc;
using abmtest::ScopedFault;

// Every case starts and ends unattached, whatever order the cases run in.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MemAttachCount(), 0u); }
  void TearDown() override {
    while (MemAttachCount() != 0) MemDetach();
  }
};

TEST_F(MemoryTest, AllocationNeedsAnAttachedProcess) {
  EXPECT_EQ(MemAlloc(16), nullptr);
  MemAttach();
  void *block = MemAlloc(16);
  EXPECT_NE(block, nullptr);
  MemFree(block);
  MemDetach();
  EXPECT_EQ(MemAlloc(16), nullptr);
}

TEST_F(MemoryTest, SizesAreTakenModulo65536) {
  MemAttach();
  struct Case {
    size_t size;
    bool yieldsBlock;
  } cases[] = {{0, false}, {1, true}, {65535, true}, {65536, false}, {65537, true}};
  for (const Case &c : cases) {
    void *block = MemAlloc(c.size);
    EXPECT_EQ(block != nullptr, c.yieldsBlock) << "size " << c.size;
    MemFree(block);
  }
  MemDetach();
}

TEST_F(MemoryTest, BlocksReadAsZeroBeforeTheyAreWritten) {
  MemAttach();
  for (int round = 0; round < 4; ++round) {
    unsigned char *block = static_cast<unsigned char *>(MemAlloc(4096));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
    memset(block, 0xAB, 4096);  // dirty it so a reused block would show
    MemFree(block);
  }
  MemDetach();
}

// Small blocks are reused as soon as they are freed; a reused one must read
// as zero again, its first bytes included.
TEST_F(MemoryTest, ReusedSmallBlocksReadAsZeroAgain) {
  MemAttach();
  for (size_t size : {1, 8, 9, 48, 255, 264, 265}) {
    for (int round = 0; round < 3; ++round) {
      unsigned char *block = static_cast<unsigned char *>(MemAlloc(size));
      ASSERT_NE(block, nullptr);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "size " << size << " byte " << i;
      memset(block, 0xAB, size);
      MemFree(block);
    }
  }
  MemDetach();
}

// Many blocks of mixed sizes, freed and taken again in a scattered order,
// each keep their own bytes: no two overlap and a free disturbs no other.
TEST_F(MemoryTest, BlocksOfMixedSizesKeepTheirBytesWhileOthersComeAndGo) {
  MemAttach();
  struct Held {
    unsigned char *block;
    size_t size;
    unsigned char fill;
  };
  std::vector<Held> held;
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFu; };
  auto take = [&](unsigned char fill) {
    size_t size = 1 + next() % (next() % 8 == 0 ? 700 : 80);
    unsigned char *block = static_cast<unsigned char *>(MemAlloc(size));
    ASSERT_NE(block, nullptr);
    memset(block, fill, size);
    held.push_back({block, size, fill});
  };
  auto check = [&] {
    for (const Held &h : held) {
      for (size_t i = 0; i < h.size; ++i) ASSERT_EQ(h.block[i], h.fill) << "size " << h.size;
    }
  };
  long base = MemBlocksOutstanding();
  for (int i = 0; i < 6000; ++i) take(static_cast<unsigned char>(i));
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < held.size(); i += 2 + round) {
      MemFree(held[i].block);
      held[i] = held.back();
      held.pop_back();
    }
    check();
    for (int i = 0; i < 2000; ++i) take(static_cast<unsigned char>(round * 31 + i));
    check();
  }
  for (const Held &h : held) MemFree(h.block);
  EXPECT_EQ(MemBlocksOutstanding(), base);
  MemDetach();
}

TEST_F(MemoryTest, FreeOfNullDoesNothingAttachedOrNot) {
  MemFree(nullptr);
  MemAttach();
  long before = MemBlocksOutstanding();
  MemFree(nullptr);
  EXPECT_EQ(MemBlocksOutstanding(), before);
  MemDetach();
}

TEST_F(MemoryTest, StrDupCopiesWithTerminator) {
  MemAttach();
  EXPECT_EQ(MemStrDup(nullptr), nullptr);
  char *empty = MemStrDup("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  char *copy = MemStrDup("Jan van%Dijk");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "Jan van%Dijk");
  MemFree(empty);
  MemFree(copy);
  MemDetach();
}

TEST_F(MemoryTest, AttachmentsAreCountedAndTheLastDetachEndsThem) {
  MemAttach();
  MemAttach();
  MemAttach();
  EXPECT_EQ(MemAttachCount(), 3u);
  MemDetach();
  MemDetach();
  EXPECT_EQ(MemAttachCount(), 1u);
  MemDetach();
  EXPECT_EQ(MemAttachCount(), 0u);
  MemDetach();  // a fourth detach does nothing
  EXPECT_EQ(MemAttachCount(), 0u);
  MemAttach();  // and a later attach starts over
  EXPECT_EQ(MemAttachCount(), 1u);
  MemDetach();
}

TEST_F(MemoryTest, OutstandingBlocksAreCounted) {
  MemAttach();
  long base = MemBlocksOutstanding();
  void *a = MemAlloc(10);
  char *b = MemStrDup("x");
  EXPECT_EQ(MemBlocksOutstanding(), base + 2);
  MemFree(a);
  MemFree(b);
  EXPECT_EQ(MemBlocksOutstanding(), base);
  MemDetach();
}

TEST_F(MemoryTest, AFailedPlatformAllocationYieldsNull) {
  MemAttach();
  {
    ScopedFault fault(kFaultAlloc, 1);
    EXPECT_EQ(MemAlloc(8), nullptr);
    EXPECT_EQ(fault.Calls(), 1);
  }
  void *block = MemAlloc(8);
  EXPECT_NE(block, nullptr);
  MemFree(block);
  MemDetach();
}

TEST_F(MemoryTest, AttachThatCannotMakeItsRecordLeavesTheProcessUnattached) {
  {
    ScopedFault fault(kFaultAlloc, 1);
    MemAttach();
  }
  EXPECT_EQ(MemAttachCount(), 0u);
  EXPECT_EQ(MemAlloc(8), nullptr);
}

}  // namespace

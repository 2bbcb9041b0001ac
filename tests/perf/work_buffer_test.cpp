#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "support/faults.h"

namespace {

// Buffers of every size, a page and more included, are zero-filled,
// aligned to 16 bytes, writable in full and freed.
TEST(WorkBuffer, EverySizeIsZeroFilledAndWritableInFull) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4079}, size_t{4080}, size_t{4081}, size_t{32768},
                      size_t{1} << 20}) {
    uint8_t *buffer = static_cast<uint8_t *>(PlatWorkAlloc(size));
    ASSERT_NE(buffer, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 16, 0u) << size;
    size_t nonzero = 0;
    for (size_t i = 0; i < size; ++i) nonzero += buffer[i] != 0;
    EXPECT_EQ(nonzero, 0u) << size;
    memset(buffer, 0xA5, size);
    PlatWorkFree(buffer);
  }
  PlatWorkFree(nullptr);
}

TEST(WorkBuffer, AFailedAllocationYieldsNull) {
  abmtest::ScopedFault fault(abmtest::kFaultAlloc, 1);
  EXPECT_EQ(PlatWorkAlloc(1 << 16), nullptr);
}

}  // namespace

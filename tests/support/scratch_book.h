// An instance opened on a scratch directory holding a given book file.
#pragma once

#include <gtest/gtest.h>

#include "abm.h"
#include "store/bookfile.h"
#include "support/book_writer.h"
#include "support/temp_dir.h"

namespace abmtest {

struct ScratchBook {
  TempDir dir;
  ABMInstance *instance = nullptr;
  explicit ScratchBook(const Bytes &file = {}) {
    if (!file.empty()) WriteFile(dir.BookPath(), file);
    EXPECT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  }
  // Every call on the book left its list as the file it keeps says.
  ~ScratchBook() {
    if (instance != nullptr) ABMTerminate(instance);
    EXPECT_EQ(BookDisagreements(), 0) << FirstBookDisagreement();
  }
  ScratchBook(const ScratchBook &) = delete;
  ScratchBook &operator=(const ScratchBook &) = delete;
  Bytes File() const { return ReadFile(dir.BookPath()); }
};

}  // namespace abmtest

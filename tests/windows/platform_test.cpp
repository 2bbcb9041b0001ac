// What the platform does on Windows alone (the rules both builds keep are
// in platform_contract_test.cpp): the spellings of drive letters and either
// separator, and reads and saves refused while another program holds the
// book without sharing it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <string>

#include "abm.h"
#include "memory/memory.h"
#include "platform/platform.h"
#include "registry/registry.h"
#include "store/book.h"
#include "support/api_helpers.h"
#include "support/book_writer.h"
#include "support/canonical.h"
#include "support/temp_dir.h"

namespace {

using abmtest::BuildBook;
using abmtest::Bytes;
using abmtest::Canonical;
using abmtest::Person;
using abmtest::TempDir;

std::string Upper(std::string text) {
  // toupper is undefined for negative values, which a plain char above 127 may have, hence the
  // unsigned cast.
  for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(WindowsCanonicalDirectory, TakesALowerCaseDriveLetterAndEitherSeparator) {
  EXPECT_EQ(Canonical("c:/books/"), "C:\\BOOKS\\");
  TempDir dir;
  char previous[MAX_PATH];
  // The current directory belongs to the whole process, so it is saved here and put back at the
  // end. Windows also refuses to remove a directory while a process stands in it.
  ASSERT_NE(GetCurrentDirectoryA(sizeof previous, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(dir.path.c_str()));
  char current[MAX_PATH];
  GetCurrentDirectoryA(sizeof current, current);
  std::string base = Upper(current);
  // Windows ends the current directory with a backslash only at a drive's root, so one is added
  // just where it is missing.
  if (base.back() != '\\') base += '\\';
  // The test creates neither a nor b, so the .. has to be resolved from the text alone.
  EXPECT_EQ(Canonical("a/../b\\"), base + "B\\");
  SetCurrentDirectoryA(previous);
}

class WindowsBooks : public ::testing::Test {
 protected:
  void SetUp() override { MemAttach(); }
  void TearDown() override { MemDetach(); }
};

TEST_F(WindowsBooks, SpellingsDifferingInCaseOrSeparatorsShareOneBook) {
  PlatHandle first = OpenBook("C:\\abm-case\\Books");
  PlatHandle second = OpenBook("c:/ABM-CASE/books//");
  // Two failed opens would both give 0 and pass as equal, so the first handle is checked on its
  // own.
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, second);
  CloseBook(first);
  CloseBook(second);
  // Both opens count although they share one handle: the registry is expected to be empty after
  // the second close.
  EXPECT_EQ(g_bookRegistry, 0u);
}

TEST(WindowsRead, AFileHeldByAnotherProgramIsNotAnEmptyBook) {
  TempDir dir;
  uint8_t *data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), BuildBook({Person(1, "Ann", "a")})));
  // The share mode of 0 makes Windows refuse every other open of the file until this handle is
  // closed.
  HANDLE holder = CreateFileA(dir.BookPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PlatReadFile(dir.BookPath().c_str(), SIZE_MAX, &data, &size), kPlatReadFailed);
  CloseHandle(holder);
}

TEST(WindowsRead, ABookHeldByAnotherProgramIsNeitherListedNorOverwritten) {
  TempDir dir;
  Bytes original = BuildBook({Person(1, "Ann", "a")});
  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), original));
  HANDLE holder = CreateFileA(dir.BookPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ABMInstance *instance = nullptr;
  // Initializing succeeds while the book is held; the refusal shows only in the calls that need
  // its contents.
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  EXPECT_EQ(ABMInitView(instance, 1), nullptr);
  EXPECT_EQ(ABMAddItem(instance, "Bob", "b", nullptr), 0);
  // The handle must go first, or the test's own read of the file below would be refused too.
  CloseHandle(holder);
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), original);
  // The same instance works again once the file is free, so an earlier failed load must not be
  // remembered.
  EXPECT_EQ(ABMAddItem(instance, "Bob", "b", nullptr), 1);
  EXPECT_EQ(abmtest::BookNames(instance), (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(ABMTerminate(instance), 1);
}

}  // namespace

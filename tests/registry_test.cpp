#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "frame/frame.h"
#include "memory/memory.h"
#include "registry/registry.h"
#include "support/temp_dir.h"

namespace {

using abmtest::TempDir;

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

std::string Canonical(const std::string &directory) {
  char out[kPathCapacity];
  size_t length = PlatCanonicalDirectory(directory.c_str(), out, sizeof out);
  return length == 0 ? "<refused>" : std::string(out, length);
}

ABMBook *Lock(PlatHandle handle) { return static_cast<ABMBook *>(PlatRecordLock(handle)); }

int OpenCount(PlatHandle handle) {
  int count = Lock(handle)->openCount;
  PlatRecordUnlock(handle);
  return count;
}

#ifndef _WIN32
TEST(CanonicalDirectory, ResolvesLexicallyAndEndsInOneSeparator) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"/", "/"},
      {"/books", "/books/"},
      {"/books/", "/books/"},
      {"//books///", "/books/"},
      {"/books/./a/../b", "/books/b/"},
      {"/books/..", "/"},
      {"/../..", "/"},
      {"/Books/MiXed", "/Books/MiXed/"},  // case is kept: POSIX names are case-sensitive
  };
  for (const Case &c : cases) EXPECT_EQ(Canonical(c.in), c.out) << c.in;
}

TEST(CanonicalDirectory, ResolvesRelativeNamesAgainstTheCurrentDirectory) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::path previous = fs::current_path();
  fs::current_path(dir.path);
  std::string resolved = fs::current_path().string();
  EXPECT_EQ(Canonical("sub"), resolved + "/sub/");
  EXPECT_EQ(Canonical(""), resolved + "/");
  EXPECT_EQ(Canonical("."), resolved + "/");
  EXPECT_EQ(Canonical("a/../b"), resolved + "/b/");
  fs::current_path(previous);
}
#endif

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

#ifndef _WIN32
// A directory reached through a symbolic link is the same directory: its
// spellings share one book.  A book opened before its directory existed is
// found by the directory's identity once it is made.
TEST_F(RegistryTest, ASymbolicLinkToTheDirectoryOpensTheSameBook) {
  namespace fs = std::filesystem;
  TempDir top;
  std::string real = top.Join("real"), link = top.Join("link");
  fs::create_directory(real);
  fs::create_directory_symlink(real, link);
  fs::create_directory(real + "/sub");
  PlatHandle book = OpenBook(real.c_str());
  ASSERT_NE(book, 0u);
  for (const std::string &spelling : {link, link + "/sub/..", top.path + "/link/./"}) {
    EXPECT_EQ(OpenBook(spelling.c_str()), book) << spelling;
  }
  EXPECT_EQ(std::string(Lock(book)->directory), real + "/") << "the first spelling is kept";
  PlatRecordUnlock(book);
  PlatHandle parent = OpenBook(top.path.c_str());
  EXPECT_NE(parent, book) << "another directory";
  CloseBook(parent);

  PlatHandle early = OpenBook((real + "/later").c_str());
  ASSERT_NE(early, book);
  fs::create_directory(real + "/later");
  EXPECT_EQ(OpenBook((link + "/later").c_str()), early);
  CloseBook(early);
  CloseBook(early);
  for (int i = 0; i < 4; ++i) CloseBook(book);
  EXPECT_EQ(g_bookRegistry, 0u);
}

TEST_F(RegistryTest, DirectoriesDifferingInCaseAreDifferentBooksOnPosix) {
  PlatHandle lower = OpenBook("/tmp/abm-case/books");
  PlatHandle upper = OpenBook("/tmp/abm-case/BOOKS");
  EXPECT_NE(lower, upper);
  CloseBook(lower);
  CloseBook(upper);
}
#endif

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

#ifndef _WIN32  // the Windows form is tested in tests/windows
TEST_F(RegistryTest, CanonicalDirectoriesOver247CharactersAreRefused) {
  // "/" + name + "/" is the canonical form: 2 + name length characters.
  std::string fits = std::string(245, 'd').insert(0, 1, '/');
  std::string tooLong = std::string(246, 'd').insert(0, 1, '/');
  PlatHandle book = OpenBook(fits.c_str());
  ASSERT_NE(book, 0u);
  char path[kPathCapacity];
  BookFilePath(Lock(book), path);
  PlatRecordUnlock(book);
  EXPECT_EQ(std::string(path), fits + "/ADDRBOOK.DAT");
  CloseBook(book);
  EXPECT_EQ(OpenBook(tooLong.c_str()), 0u);
  EXPECT_EQ(g_bookRegistry, 0u);
}
#endif

TEST_F(RegistryTest, OpenBookThatCannotAllocateChangesNoRegistry) {
  for (long k = 1;; ++k) {
    PlatFaultArm(kFaultAlloc, k, kFaultFail);
    PlatHandle book = OpenBook("/tmp/abm-registry-faults");
    long calls = PlatFaultCalls(kFaultAlloc);
    PlatFaultArm(kFaultAlloc, 0, kFaultFail);
    if (book != 0) {
      EXPECT_GT(calls, 0);
      CloseBook(book);
      break;
    }
    EXPECT_EQ(g_bookRegistry, 0u) << "failing allocation " << k;
  }
}

}  // namespace

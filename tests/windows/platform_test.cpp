// The Windows forms of the platform rules: upper-cased canonical directories
// ending in one "\", reads that fail unless the file is merely missing, and
// the atomic replace built on MoveFileExA.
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
#include "support/faults.h"
#include "support/temp_dir.h"

namespace {

using abmtest::BuildBook;
using abmtest::Bytes;
using abmtest::Canonical;
using abmtest::Person;
using abmtest::TempDir;

std::string Upper(std::string text) {
  // toupper is undefined for negative values other than EOF, which accented bytes would be as
  // plain signed chars, so each byte goes through unsigned char.
  for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Backslashed(std::string path) {
  for (char &c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Both separators are accepted, runs of them collapse, and "." and ".." are resolved:
// "C:\books\.\a\..\b" drops "a" again and gives "C:\BOOKS\B\". A ".." above the root stays at the
// root.
TEST(WindowsCanonicalDirectory, IsUpperCasedAndEndsInOneBackslash) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"C:\\", "C:\\"},
      {"C:\\books", "C:\\BOOKS\\"},
      {"c:/books/", "C:\\BOOKS\\"},
      {"C:\\books\\\\", "C:\\BOOKS\\"},
      {"C:\\Books\\MiXed", "C:\\BOOKS\\MIXED\\"},
      {"C:\\books\\.\\a\\..\\b", "C:\\BOOKS\\B\\"},
      {"C:\\books\\..", "C:\\"},
      {"C:\\..\\..", "C:\\"},
  };
  for (const Case &c : cases) EXPECT_EQ(Canonical(c.in), c.out) << c.in;
}

TEST(WindowsCanonicalDirectory, ResolvesRelativeNamesAgainstTheCurrentDirectory) {
  TempDir dir;
  char previous[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryA(sizeof previous, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(dir.path.c_str()));
  char current[MAX_PATH];
  GetCurrentDirectoryA(sizeof current, current);
  std::string base = Upper(current);
  // Windows ends the current directory in a backslash just at a drive root, so elsewhere one is
  // added to match the canonical form.
  if (base.back() != '\\') base += '\\';
  EXPECT_EQ(Canonical("sub"), base + "SUB\\");
  EXPECT_EQ(Canonical("."), base);
  EXPECT_EQ(Canonical("a/../b\\"), base + "B\\");
  // The current directory belongs to the whole process, and Windows will not remove a directory
  // that is current, so it is set back before dir goes out of scope.
  SetCurrentDirectoryA(previous);
}

class WindowsBooks : public ::testing::Test {
 protected:
  void SetUp() override { MemAttach(); }
  void TearDown() override { MemDetach(); }
};

TEST_F(WindowsBooks, CanonicalDirectoriesOver247CharactersAreRefused) {
  // "C:\" + name + "\" is the canonical form: 4 + name length characters.
  std::string fits = "C:\\" + std::string(243, 'd');
  std::string tooLong = "C:\\" + std::string(244, 'd');
  PlatHandle book = OpenBook(fits.c_str());
  ASSERT_NE(book, 0u);
  char path[kPathCapacity];
  BookFilePath(static_cast<ABMBook *>(PlatRecordLock(book)), path);
  PlatRecordUnlock(book);
  // 247 characters of directory plus the 12 of "ADDRBOOK.DAT" make 259, and with the closing null
  // exactly MAX_PATH, 260.
  EXPECT_EQ(std::string(path), Upper(fits) + "\\ADDRBOOK.DAT");
  CloseBook(book);
  EXPECT_EQ(OpenBook(tooLong.c_str()), 0u);
  EXPECT_EQ(OpenBook(("C:\\" + std::string(100000, 'd')).c_str()), 0u);
  // The refused opens must leave nothing registered, and the accepted book must be gone after its
  // one close.
  EXPECT_EQ(g_bookRegistry, 0u);
}

TEST_F(WindowsBooks, SpellingsDifferingInCaseOrSeparatorsShareOneBook) {
  PlatHandle first = OpenBook("C:\\abm-case\\Books");
  PlatHandle second = OpenBook("c:/ABM-CASE/books//");
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, second);
  // Each OpenBook is matched by one CloseBook although both returned the same handle; the registry
  // must be empty after the second.
  CloseBook(first);
  CloseBook(second);
  EXPECT_EQ(g_bookRegistry, 0u);
}

TEST(WindowsCompare, DirectoriesCompareExactlyAndNamesIgnoreCaseWithAccents) {
  EXPECT_NE(PlatCompareExact("C:\\A\\", "C:\\a\\"), 0);
  EXPECT_EQ(PlatCompareExact("C:\\A\\", "C:\\A\\"), 0);
  // Code page 1252: e-acute / E-acute, a-ring / A-ring.
  EXPECT_EQ(PlatCompareNoCase("\xe9mile \xe5s", "\xc9MILE \xc5S"), 0);
  // An accent still counts when nothing else differs, but less than the letter: "e" comes before
  // e-acute, and e-acute before "f".
  EXPECT_LT(PlatCompareNoCase("e", "\xe9"), 0);
  EXPECT_LT(PlatCompareNoCase("\xe9", "f"), 0);
}

TEST(WindowsHandles, AFreedViewHandleStaysDeadWhenItsRecordIsReused) {
  TempDir dir;
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ABMViewHandle old = ABMInitView(instance, 1);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(ABMFreeView(old), 1);
  // Each round frees its view again, giving the next one a chance to take the same record. The new
  // handle must still differ from old, or a client holding the stale handle would reach somebody
  // else's view.
  for (int i = 0; i < 50; ++i) {
    ABMViewHandle fresh = ABMInitView(instance, 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(ABMGetViewCount(old), -1);
    // Freeing the stale handle is refused with 0 and must not touch the fresh view, whose own free
    // below still returns 1.
    EXPECT_EQ(ABMFreeView(old), 0);
    EXPECT_EQ(ABMFreeView(fresh), 1);
  }
  EXPECT_EQ(ABMTerminate(instance), 1);
}

TEST(WindowsRead, OnlyAMissingFileOrDirectoryReadsAsMissing) {
  TempDir dir;
  uint8_t *data = nullptr;
  size_t size = 0;
  EXPECT_EQ(PlatReadFile(dir.BookPath().c_str(), SIZE_MAX, &data, &size), kPlatReadMissing);
  EXPECT_EQ(PlatReadFile(dir.Join("none/ADDRBOOK.DAT").c_str(), SIZE_MAX, &data, &size),
            kPlatReadMissing);

  // A directory under the book's name does exist, so the read reports failure, not absence.
  ASSERT_TRUE(CreateDirectoryA(dir.BookPath().c_str(), nullptr));
  EXPECT_EQ(PlatReadFile(dir.BookPath().c_str(), SIZE_MAX, &data, &size), kPlatReadFailed);
  RemoveDirectoryA(dir.BookPath().c_str());

  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), BuildBook({Person(1, "Ann", "a")})));
  // Share mode 0 makes any other open of the file fail until the handle is closed. If that read as
  // missing, a save could replace a full book with a nearly empty one.
  HANDLE holder = CreateFileA(dir.BookPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PlatReadFile(dir.BookPath().c_str(), SIZE_MAX, &data, &size), kPlatReadFailed)
      << "a file held by another program is not an empty book";
  CloseHandle(holder);

  Bytes book = BuildBook({Person(1, "Ann", "a")});
  ASSERT_EQ(PlatReadFile(dir.BookPath().c_str(), SIZE_MAX, &data, &size), kPlatReadOk);
  EXPECT_EQ(Bytes(data, data + size), book);
  PlatWorkFree(data);
  // A limit below the file's size cuts the data without being an error: 3 yields the first three
  // bytes.
  ASSERT_EQ(PlatReadFile(dir.BookPath().c_str(), 3, &data, &size), kPlatReadOk);
  EXPECT_EQ(Bytes(data, data + size), Bytes(book.begin(), book.begin() + 3))
      << "read up to the limit";
  PlatWorkFree(data);
}

TEST(WindowsRead, ABookHeldByAnotherProgramIsNeitherListedNorOverwritten) {
  TempDir dir;
  Bytes original = BuildBook({Person(1, "Ann", "a")});
  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), original));
  HANDLE holder = CreateFileA(dir.BookPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ABMInstance *instance = nullptr;
  // Initializing succeeds while the file is held; the failure shows when a view or an addition
  // needs the entries.
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  EXPECT_EQ(ABMInitView(instance, 1), nullptr);
  EXPECT_EQ(ABMAddItem(instance, "Bob", "b", nullptr), 0);
  CloseHandle(holder);
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), original);
  // The same instance works once the holder is gone, so a failed load must not be remembered as an
  // empty or broken book.
  EXPECT_EQ(ABMAddItem(instance, "Bob", "b", nullptr), 1);
  EXPECT_EQ(abmtest::BookNames(instance), (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(ABMTerminate(instance), 1);
}

class WindowsReplace : public ::testing::Test {
 protected:
  std::string Path() const { return Backslashed(dir.BookPath()); }
  int Replace(const Bytes &bytes) const {
    PlatBytes whole = {bytes.data(), bytes.size()};
    return PlatReplaceFile(Path().c_str(), &whole, 1);
  }
  TempDir dir;
};

TEST_F(WindowsReplace, WritesTheWholeImageAndLeavesNoTemporaryFile) {
  ASSERT_EQ(Replace({1, 2, 3}), 0);
  // The second image is shorter than the first, so a leftover third byte would show in the read
  // below.
  ASSERT_EQ(Replace({4, 5}), 0);
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (Bytes{4, 5}));
  EXPECT_FALSE(abmtest::FileExists(dir.Join(kPlatTempName)));
}

TEST_F(WindowsReplace, ALeftoverTemporaryFileIsReplacedNotAppendedTo) {
  ASSERT_TRUE(abmtest::WriteFile(dir.Join(kPlatTempName), Bytes(100, 0xEE)));
  ASSERT_EQ(Replace({7}), 0);
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (Bytes{7}));
  EXPECT_FALSE(abmtest::FileExists(dir.Join(kPlatTempName)));
}

TEST_F(WindowsReplace, EveryFailingStepLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    abmtest::FaultClass step;
    abmtest::FaultMode mode;
    // True where the new image must be in place after the step, false where the old bytes {9, 9}
    // must survive.
    bool replaced;
  } cases[] = {
      {abmtest::kFaultOpen, abmtest::kFaultFail, false},
      {abmtest::kFaultWrite, abmtest::kFaultFail, false},
      {abmtest::kFaultWrite, abmtest::kFaultShort, true},  // the rest is written next
      {abmtest::kFaultFlush, abmtest::kFaultFail, false},
      {abmtest::kFaultRename, abmtest::kFaultFail, false},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), {9, 9}));
    int result = 0;
    {
      // The block limits the fault to the call to Replace, so the checks below run without it.
      abmtest::ScopedFault fault(c.step, 1, c.mode);
      result = Replace({1, 2, 3, 4});
    }
    EXPECT_EQ(result == 0, c.replaced) << "step " << c.step << " mode " << c.mode;
    EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (c.replaced ? Bytes{1, 2, 3, 4} : Bytes{9, 9}))
        << "step " << c.step << " mode " << c.mode;
    EXPECT_FALSE(abmtest::FileExists(dir.Join(kPlatTempName))) << "step " << c.step;
  }
}

TEST_F(WindowsReplace, ATemporaryNameTakenByADirectoryFailsTheSaveCleanly) {
  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), {9}));
  // A file cannot be created where a directory has the name, so the save fails before the book is
  // touched.
  ASSERT_TRUE(CreateDirectoryA(dir.Join(kPlatTempName).c_str(), nullptr));
  EXPECT_NE(Replace({1}), 0);
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (Bytes{9}));
  RemoveDirectoryA(dir.Join(kPlatTempName).c_str());
}

// Marks that cannot be looked up cannot be kept: the save fails rather than
// report success for a book that is no longer hidden.
TEST_F(WindowsReplace, AnAttributeLookupThatFailsFailsTheSave) {
  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), {9}));
  ASSERT_TRUE(SetFileAttributesA(Path().c_str(), FILE_ATTRIBUTE_HIDDEN));
  {
    abmtest::ScopedFault fault(abmtest::kFaultIo, 1);  // the attributes of the book
    EXPECT_NE(Replace({1}), 0);
  }
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (Bytes{9}));
  EXPECT_NE(GetFileAttributesA(Path().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_FALSE(abmtest::FileExists(dir.Join(kPlatTempName)));
  SetFileAttributesA(Path().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A rename brings the attributes of the temporary file along, so the replace has to carry the
// hidden mark over itself.
TEST_F(WindowsReplace, AHiddenBookStaysHidden) {
  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), {9}));
  ASSERT_TRUE(SetFileAttributesA(Path().c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_EQ(Replace({1}), 0);
  DWORD attributes = GetFileAttributesA(Path().c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without this check a failed lookup would pass as
  // hidden.
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  SetFileAttributesA(Path().c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace

// What platform/platform.h promises on every system, stated once and run by
// both builds: canonical directories and the books they name, reads (whole
// or in parts) that fail unless the file is merely missing, stamps and
// their granularity, the atomic replace and the marks it keeps, the writer
// lock, the memory it hands out, the orders of names and directories, and
// handles that stay dead.  What one system alone has
// (links, permissions and the writer lock as other programs take it; share
// modes and drive letters) is in platform_test.cpp and
// windows/platform_test.cpp.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "abm.h"
#include "memory/memory.h"
#include "platform/platform.h"
#include "registry/registry.h"
#include "store/book.h"
#include "support/book_writer.h"
#include "support/canonical.h"
#include "support/current_directory.h"
#include "support/faults.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using abmtest::BuildBook;
using abmtest::Bytes;
using abmtest::Canonical;
using abmtest::CurrentDirectory;
using abmtest::Person;
using abmtest::TempDir;

// How this system spells directories, and whether its names ignore case.
#ifdef _WIN32
constexpr char kRoot[] = "C:\\";
constexpr char kSeparator = '\\';
constexpr bool kNamesIgnoreCase = true;
#else
constexpr char kRoot[] = "/";
constexpr char kSeparator = '/';
constexpr bool kNamesIgnoreCase = false;
#endif

// A path written with "/" between names, a leading "/" for the root, in
// this system's spelling.
std::string Native(const std::string &portable) {
  std::string out;
  size_t from = 0;
  if (!portable.empty() && portable[0] == '/') {
    out = kRoot;
    from = 1;
  }
  for (size_t i = from; i < portable.size(); ++i) {
    out += portable[i] == '/' ? kSeparator : portable[i];
  }
  return out;
}

// A directory as its canonical form spells it: upper-cased where names
// ignore case.
std::string Folded(std::string text) {
  if (!kNamesIgnoreCase) return text;
  for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// The mark of a file that a replace keeps: the hidden attribute on Windows,
// permissions the umask would not give a new file on POSIX.
#ifdef _WIN32
bool Mark(const std::string &path) {
  return SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
}
bool Marked(const std::string &path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}
void Unmark(const std::string &path) { SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL); }
#else
constexpr mode_t kMarkedMode = 0640;
bool Mark(const std::string &path) { return chmod(path.c_str(), kMarkedMode) == 0; }
bool Marked(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && (info.st_mode & 07777) == kMarkedMode;
}
void Unmark(const std::string &) {}
#endif

TEST(PlatformContractCanonicalDirectory, ResolvesDotsAndEndsInOneSeparator) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"/", "/"},
      {"/books", "/books/"},
      {"/books/", "/books/"},
      {"/books//", "/books/"},
      {"/books/./a/../b", "/books/b/"},
      {"/books/..", "/"},
      {"/../..", "/"},
      {"/Books/MiXed", "/Books/MiXed/"},  // upper-cased only where names ignore case
  };
  for (const Case &c : cases) EXPECT_EQ(Canonical(Native(c.in)), Folded(Native(c.out))) << c.in;
}

TEST(PlatformContractCanonicalDirectory, ResolvesRelativeNamesAgainstTheCurrentDirectory) {
  TempDir dir;
  CurrentDirectory inside(dir.path);
  std::string base = Folded(fs::current_path().string());
  if (base.back() != kSeparator) base += kSeparator;
  struct Case {
    const char *in;
    const char *out;  // below the current directory
  } cases[] = {
      {"sub", "sub/"},
      {".", ""},
      {"a/../b", "b/"},
  };
  for (const Case &c : cases) EXPECT_EQ(Canonical(c.in), base + Folded(Native(c.out))) << c.in;
}

class PlatformContractBooks : public ::testing::Test {
 protected:
  void SetUp() override { MemAttach(); }
  void TearDown() override { MemDetach(); }
};

TEST_F(PlatformContractBooks, CanonicalDirectoriesOver247CharactersAreRefused) {
  // The root, the name and one separator make the canonical form.
  size_t room = 247 - strlen(kRoot) - 1;
  std::string fits = kRoot + std::string(room, 'd');
  std::string tooLong = kRoot + std::string(room + 1, 'd');
  PlatHandle book = OpenBook(fits.c_str());
  ASSERT_NE(book, 0u);
  char path[kPathCapacity];
  BookFilePath(static_cast<ABMBook *>(PlatRecordLock(book)), path);
  PlatRecordUnlock(book);
  EXPECT_EQ(std::string(path), Folded(fits) + kSeparator + "ADDRBOOK.DAT");
  CloseBook(book);
  EXPECT_EQ(OpenBook(tooLong.c_str()), 0u);
  EXPECT_EQ(OpenBook((kRoot + std::string(100000, 'd')).c_str()), 0u);
  EXPECT_EQ(g_bookRegistry, 0u);
}

TEST_F(PlatformContractBooks, DirectoriesDifferingInCaseShareABookOnlyWhereNamesIgnoreCase) {
  PlatHandle lower = OpenBook(Native("/tmp/abm-case/books").c_str());
  PlatHandle upper = OpenBook(Native("/tmp/abm-case/BOOKS").c_str());
  EXPECT_NE(lower, 0u);
  EXPECT_NE(upper, 0u);
  EXPECT_EQ(lower == upper, kNamesIgnoreCase);
  CloseBook(lower);
  CloseBook(upper);
  EXPECT_EQ(g_bookRegistry, 0u);
}

TEST(PlatformContractRead, OnlyAMissingFileOrDirectoryReadsAsMissing) {
  const Bytes book = BuildBook({Person(1, "Ann", "a")});
  struct Case {
    const char *title;
    const char *name;  // in the scratch directory
    std::function<void(const std::string &path)> make;
    size_t limit;
    PlatReadResult result;
    size_t bytes;  // of the book read, for kPlatReadOk
    bool openFails;
  };
  auto none = [](const std::string &) {};
  auto aBook = [&](const std::string &path) { ASSERT_TRUE(abmtest::WriteFile(path, book)); };
  const Case cases[] = {
      {"no file", "ADDRBOOK.DAT", none, SIZE_MAX, kPlatReadMissing, 0, false},
      {"no directory", "none/ADDRBOOK.DAT", none, SIZE_MAX, kPlatReadMissing, 0, false},
      {"a directory in its place", "ADDRBOOK.DAT",
       [](const std::string &path) { fs::create_directory(path); }, SIZE_MAX, kPlatReadFailed, 0,
       false},
      {"a file that cannot be opened is not an empty book", "ADDRBOOK.DAT", aBook, SIZE_MAX,
       kPlatReadFailed, 0, true},
      {"the whole file", "ADDRBOOK.DAT", aBook, SIZE_MAX, kPlatReadOk, book.size(), false},
      {"read up to the limit", "ADDRBOOK.DAT", aBook, 3, kPlatReadOk, 3, false},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string path = dir.Join(c.name);
    c.make(path);
    uint8_t *data = nullptr;
    size_t size = 0;
    PlatReadResult result;
    {
      abmtest::ScopedFault fault(abmtest::kFaultOpen, c.openFails ? 1 : 0);
      result = PlatReadFile(path.c_str(), c.limit, &data, &size);
    }
    EXPECT_EQ(result, c.result) << c.title;
    if (result != kPlatReadOk) continue;
    EXPECT_EQ(Bytes(data, data + size), Bytes(book.begin(), book.begin() + c.bytes)) << c.title;
    PlatWorkFree(data);
  }
}

// The stamp of a regular file, and no stamp of what is none; a file of no
// bytes reads as a buffer of none, not as a failure.
TEST(PlatformContractRead, StampsOnlyARegularFileAndReadsAnEmptyOne) {
  struct Case {
    const char *title;
    std::function<void(const std::string &path)> make;
    PlatReadResult result;
    uint64_t size;
  };
  const Case cases[] = {
      {"no file", [](const std::string &) {}, kPlatReadMissing, 0},
      {"a directory", [](const std::string &path) { fs::create_directory(path); }, kPlatReadFailed,
       0},
      {"a file of five bytes",
       [](const std::string &path) {
         ASSERT_TRUE(abmtest::WriteFile(path, {1, 2, 3, 4, 5}));
       },
       kPlatReadOk, 5},
      {"an empty file", [](const std::string &path) { ASSERT_TRUE(abmtest::WriteFile(path, {})); },
       kPlatReadOk, 0},
  };
  for (const Case &c : cases) {
    TempDir dir;
    c.make(dir.BookPath());
    PlatFileStamp stamp = {};
    EXPECT_EQ(PlatStatFile(dir.BookPath().c_str(), &stamp), c.result) << c.title;
    EXPECT_EQ(stamp.known, c.result == kPlatReadOk ? 1u : 0u) << c.title;
    if (c.result != kPlatReadOk) continue;
    EXPECT_EQ(stamp.size, c.size) << c.title;
    uint8_t *data = nullptr;
    size_t size = 1;
    PlatFileStamp read = {};
    ASSERT_EQ(PlatReadFile(dir.BookPath().c_str(), SIZE_MAX, &data, &size, &read), kPlatReadOk)
        << c.title;
    EXPECT_NE(data, nullptr) << c.title;
    EXPECT_EQ(size, c.size) << c.title;
    EXPECT_EQ(read.size, c.size) << c.title;
    PlatWorkFree(data);
  }
}

// The read into the caller's memory gives, piece by piece, what the whole
// read gives, up to the limit.
TEST(PlatformContractRead, ReadsInPartsWhatTheWholeReadGives) {
  const Bytes book = BuildBook({Person(1, "Ann", "a"), Person(2, "Bob", "b")});
  struct Case {
    size_t limit;
    size_t first;  // bytes of the first part; the second takes the rest
  };
  for (Case c : {Case{SIZE_MAX, 3}, Case{SIZE_MAX, book.size()}, Case{5, 2}}) {
    TempDir dir;
    ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), book));
    PlatReadHandle handle = 0;
    size_t size = 0;
    PlatFileStamp stamp = {};
    ASSERT_EQ(PlatOpenRead(dir.BookPath().c_str(), c.limit, &handle, &size, &stamp), kPlatReadOk);
    size_t expected = std::min(c.limit, book.size());
    EXPECT_EQ(size, expected) << c.limit;
    EXPECT_EQ(stamp.size, book.size()) << c.limit;
    Bytes room(size);
    PlatRoom parts[] = {{room.data(), c.first}, {room.data() + c.first, size - c.first}};
    size_t got = 0;
    EXPECT_TRUE(PlatReadParts(handle, parts, 2, &got)) << c.limit;
    PlatCloseRead(handle);
    EXPECT_EQ(got, expected) << c.limit;
    EXPECT_EQ(room, Bytes(book.begin(), book.begin() + expected)) << c.limit;
  }
  TempDir dir;
  PlatReadHandle handle = 0;
  size_t size = 0;
  PlatFileStamp stamp = {};
  EXPECT_EQ(PlatOpenRead(dir.BookPath().c_str(), SIZE_MAX, &handle, &size, &stamp),
            kPlatReadMissing);
}

// A stamp's granularity is never finer than its times show, whole seconds
// reading as the 2 s of FAT.
TEST(PlatformContractStamp, NeverTrustsTimesFinerThanTheyShow) {
  struct Shown {
    int64_t modified, changed;  // nanoseconds of the two times
    int64_t atLeast;
  };
  for (Shown c : {Shown{0, 0, 2000000000}, Shown{0, 722929081, 2000000000},
                  Shown{10000000, 20000000, 10000000}, Shown{722929081, 722929083, 1}}) {
    PlatFileStamp stamp = {};
    stamp.modifiedNanoseconds = c.modified;
    stamp.changedNanoseconds = c.changed;
    stamp.known = 1;
    EXPECT_GE(PlatStampGranularity(stamp), c.atLeast) << c.modified << " " << c.changed;
    EXPECT_LE(PlatStampGranularity(stamp), std::max<int64_t>(c.atLeast, 1000000000));
  }
}

class PlatformContractReplace : public ::testing::Test {
 protected:
  std::string Path() const {
    std::string path = dir.BookPath();
    std::replace(path.begin(), path.end(), '/', kSeparator);
    return path;
  }
  // With `split`, the bytes go in as two parts and an empty one between.
  int Replace(const Bytes &bytes, bool split = false) const {
    size_t half = split ? bytes.size() / 2 : bytes.size();
    PlatBytes parts[] = {{bytes.data(), half}, {bytes.data(), 0}, {bytes.data() + half, 0}};
    parts[2].size = bytes.size() - half;
    return PlatReplaceFile(Path().c_str(), parts, split ? 3 : 1);
  }
  TempDir dir;
};

TEST_F(PlatformContractReplace, WritesTheWholeImageAndLeavesNoTemporaryFile) {
  ASSERT_EQ(Replace({1, 2, 3}), 0);
  ASSERT_EQ(Replace({4, 5}), 0);
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (Bytes{4, 5}));
  EXPECT_FALSE(abmtest::FileExists(dir.Join(kPlatTempName)));
}

TEST_F(PlatformContractReplace, WritesItsPartsOneAfterAnother) {
  ASSERT_EQ(Replace({1, 2, 3, 4, 5}, true), 0);
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(PlatformContractReplace, ALeftoverTemporaryFileIsReplacedNotAppendedTo) {
  ASSERT_TRUE(abmtest::WriteFile(dir.Join(kPlatTempName), Bytes(100, 0xEE)));
  ASSERT_EQ(Replace({7}), 0);
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (Bytes{7}));
  EXPECT_FALSE(abmtest::FileExists(dir.Join(kPlatTempName)));
}

TEST_F(PlatformContractReplace, EveryFailingStepLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    abmtest::FaultClass step;
    abmtest::FaultMode mode;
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
      abmtest::ScopedFault fault(c.step, 1, c.mode);
      result = Replace({1, 2, 3, 4});
    }
    EXPECT_EQ(result == 0, c.replaced) << "step " << c.step << " mode " << c.mode;
    EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (c.replaced ? Bytes{1, 2, 3, 4} : Bytes{9, 9}))
        << "step " << c.step << " mode " << c.mode;
    EXPECT_FALSE(abmtest::FileExists(dir.Join(kPlatTempName))) << "step " << c.step;
  }
}

TEST_F(PlatformContractReplace, ATemporaryNameTakenByADirectoryFailsTheSaveCleanly) {
  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), {9}));
  ASSERT_TRUE(fs::create_directory(dir.Join(kPlatTempName)));
  EXPECT_NE(Replace({1}), 0);
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (Bytes{9}));
  fs::remove(dir.Join(kPlatTempName));
}

TEST_F(PlatformContractReplace, KeepsTheMarkOfTheFileItReplaces) {
  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), {9}));
  ASSERT_TRUE(Mark(Path()));
  ASSERT_EQ(Replace({1}), 0);
  EXPECT_TRUE(Marked(Path()));
  Unmark(Path());
}

// A mark that cannot be looked up cannot be kept: the save fails rather
// than report success for a book that others may now read, or that is no
// longer hidden.
TEST_F(PlatformContractReplace, ALookupOfTheFileThatFailsFailsTheSave) {
  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), {9}));
  ASSERT_TRUE(Mark(Path()));
  {
    abmtest::ScopedFault fault(abmtest::kFaultIo, 1);  // the look at the book
    EXPECT_NE(Replace({4, 5}), 0);
  }
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (Bytes{9}));
  EXPECT_TRUE(Marked(Path()));
  EXPECT_FALSE(abmtest::FileExists(dir.Join(kPlatTempName)));
  Unmark(Path());
}

// The writer lock keeps out every other holder, this process's own second
// one included, until it is let go; while it is held its file is the one
// locked.
TEST(PlatformContractLock, KeepsOutASecondHolderUntilItIsLetGo) {
  TempDir dir;
  std::string path = dir.Join("ADDRBOOK.LCK");
  PlatLock first = -1;
  ASSERT_EQ(PlatLockBook(path.c_str(), 0, &first), kPlatLocked);
  EXPECT_TRUE(abmtest::FileExists(path)) << "made when missing";
  EXPECT_TRUE(PlatLockIsCurrent(first));
  PlatLock second = -1;
  PlatFailure why = {};
  EXPECT_EQ(PlatLockBook(path.c_str(), 50, &second, &why), kPlatLockBusy);
  EXPECT_EQ(why.finding, kPlatFindingHeld);
  PlatUnlockBook(first);
  ASSERT_EQ(PlatLockBook(path.c_str(), 0, &second), kPlatLocked) << "free once let go";
  PlatUnlockBook(second);
  EXPECT_TRUE(abmtest::FileExists(path)) << "never removed";
}

// Records keep their bytes, zero at first, from one lock to the next;
// blocks stay where they are given, every byte theirs; working buffers
// come zero-filled.
TEST(PlatformContractMemory, RecordsBlocksAndWorkingBuffersHoldWhatTheyPromise) {
  for (size_t size : {size_t{1}, size_t{64}, size_t{4096}}) {
    PlatHandle record = PlatRecordAlloc(size);
    ASSERT_NE(record, 0u) << size;
    auto *bytes = static_cast<uint8_t *>(PlatRecordLock(record));
    ASSERT_NE(bytes, nullptr) << size;
    EXPECT_EQ(std::count(bytes, bytes + size, 0), static_cast<std::ptrdiff_t>(size)) << size;
    memset(bytes, 0x5A, size);
    PlatRecordUnlock(record);
    bytes = static_cast<uint8_t *>(PlatRecordLock(record));
    EXPECT_EQ(std::count(bytes, bytes + size, 0x5A), static_cast<std::ptrdiff_t>(size)) << size;
    PlatRecordUnlock(record);
    PlatRecordFree(record);
  }
  std::vector<std::pair<uint8_t *, size_t>> blocks;
  for (size_t size : {size_t{1}, size_t{255}, size_t{65535}}) {
    auto *block = static_cast<uint8_t *>(PlatBlockAlloc(size));
    ASSERT_NE(block, nullptr) << size;
    memset(block, static_cast<int>(size & 0xFF), size);
    blocks.emplace_back(block, size);
  }
  for (const auto &[block, size] : blocks) {
    EXPECT_EQ(std::count(block, block + size, static_cast<uint8_t>(size & 0xFF)),
              static_cast<std::ptrdiff_t>(size))
        << size;
    PlatBlockFree(block);
  }
  for (size_t size : {size_t{1}, size_t{65536}, size_t{1} << 20}) {
    auto *work = static_cast<uint8_t *>(PlatWorkAlloc(size));
    ASSERT_NE(work, nullptr) << size;
    EXPECT_EQ(std::count(work, work + size, 0), static_cast<std::ptrdiff_t>(size)) << size;
    memset(work, 0xA5, size);
    PlatWorkFree(work);
  }
}

TEST(PlatformContractOrder, DirectoriesCompareExactlyAndNamesIgnoreCaseWithAccents) {
  EXPECT_NE(PlatCompareExact("C:\\A\\", "C:\\a\\"), 0);
  EXPECT_EQ(PlatCompareExact("C:\\A\\", "C:\\A\\"), 0);
  // Code page 1252: e-acute / E-acute, a-ring / A-ring.
  EXPECT_EQ(PlatCompareNoCase("\xe9mile \xe5s", "\xc9MILE \xc5S"), 0);
  EXPECT_LT(PlatCompareNoCase("e", "\xe9"), 0);
  EXPECT_LT(PlatCompareNoCase("\xe9", "f"), 0);
}

TEST(PlatformContractHandles, AFreedViewHandleStaysDeadWhenItsRecordIsReused) {
  TempDir dir;
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ABMViewHandle old = ABMInitView(instance, 1);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(ABMFreeView(old), 1);
  for (int i = 0; i < 50; ++i) {
    ABMViewHandle fresh = ABMInitView(instance, 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(ABMGetViewCount(old), -1);
    EXPECT_EQ(ABMFreeView(old), 0);
    EXPECT_EQ(ABMFreeView(fresh), 1);
  }
  EXPECT_EQ(ABMTerminate(instance), 1);
}

}  // namespace

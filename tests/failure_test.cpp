// Failures keep their cause: a call that fails for the sake of the book's
// files leaves, for LastBookFailure, the file it failed on, the step and the
// system's error, or where an undecodable file ends; the eleven calls return
// what they always returned.
#include <gtest/gtest.h>

#include <algorithm>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "api/changes.h"
#include "api/internal.h"
#include "store/bookfile.h"
#include "support/book_writer.h"
#include "support/canonical.h"
#include "support/faults.h"
#include "support/scratch_book.h"

namespace {

namespace fs = std::filesystem;
using abmtest::BuildBook;
using abmtest::Bytes;
using abmtest::Canonical;
using abmtest::Person;
using abmtest::ScopedFault;
using Book = abmtest::ScratchBook;

#if defined(_WIN32)
constexpr unsigned long kDiskFull = ERROR_DISK_FULL;
#else
constexpr unsigned long kDiskFull = ENOSPC;
#endif

const Bytes kTwo = BuildBook({Person(1, "Ann Lee", "al"), Person(2, "Bob Ray", "br")});

// The path a failure names: the canonical directory and the file's name.
std::string PathIn(const Book &book, const char *name) { return Canonical(book.dir.path) + name; }

// A save's own temporary file in the book's directory: "ADDRBOOK-" and 16
// hexadecimal digits, ".TMP".
bool IsTemporaryIn(const Book &book, const std::string &path) {
  std::string directory = Canonical(book.dir.path);
  std::string name = path.substr(std::min(directory.size(), path.size()));
  return path.compare(0, directory.size(), directory) == 0 && name != kPlatTempName &&
         PlatIsTemporaryName(name.c_str());
}

// The calls that change the book, each failing with 0: an addition, a
// deletion through a view, a change set begun and committed.
enum class Change { AddItem, DeleteViewItem, ChangeSet };

const char *Title(Change change) {
  switch (change) {
    case Change::AddItem:
      return "ABMAddItem";
    case Change::DeleteViewItem:
      return "ABMDeleteViewItem";
    case Change::ChangeSet:
      return "a change set";
  }
  return "";
}

int Make(Change change, ABMInstance *instance) {
  switch (change) {
    case Change::AddItem:
      return ABMAddItem(instance, "Cy Gamma", "cy", nullptr);
    case Change::DeleteViewItem: {
      ABMViewHandle view = ABMInitView(instance, 1);
      int result = ABMDeleteViewItem(view, 0);
      ABMFreeView(view);
      return result;
    }
    case Change::ChangeSet: {
      ABMChanges *changes = BeginChanges(instance, nullptr);
      if (changes == nullptr) return 0;
      ChangesAddPerson(changes, "Cy Gamma", "cy", nullptr, nullptr);
      return CommitChanges(changes) == kChangeOk ? 1 : 0;
    }
  }
  return 0;
}

const Change kChanges[] = {Change::AddItem, Change::DeleteViewItem, Change::ChangeSet};

TEST(FailureCause, ALockHeldPastTheWaitNamesTheLockFileAndHowLongItWasWaitedFor) {
  for (Change change : kChanges) {
    Book book(kTwo);
    PlatLock holder;
    ASSERT_EQ(PlatLockBook(PathIn(book, "ADDRBOOK.LCK").c_str(), 0, &holder), kPlatLocked);
    SetBookLockWait(200);
    EXPECT_EQ(Make(change, book.instance), 0) << Title(change);
    BookFailure failure = LastBookFailure(book.instance);
    SetBookLockWait(kPlatBusyWaitMilliseconds);
    PlatUnlockBook(holder);
    EXPECT_EQ(failure.problem, kBookProblemFile) << Title(change);
    EXPECT_EQ(failure.file, kBookFileLock) << Title(change);
    EXPECT_EQ(failure.platform.step, kPlatStepLock) << Title(change);
    EXPECT_EQ(failure.platform.finding, kPlatFindingHeld) << Title(change);
    EXPECT_EQ(failure.waitedMilliseconds, 200u) << Title(change);
    EXPECT_EQ(failure.path, PathIn(book, "ADDRBOOK.LCK")) << Title(change);
    EXPECT_EQ(book.File(), kTwo) << Title(change);
    EXPECT_EQ(Make(change, book.instance), 1) << Title(change) << ": the lock is free again";
    EXPECT_EQ(LastBookFailure(book.instance).problem, kBookProblemNone) << Title(change);
  }
}

// Something other than a regular file where the lock file, the temporary
// file of a save or the book itself belongs.
TEST(FailureCause, ADirectoryInAFilesPlaceIsNamedAsNotARegularFile) {
  struct Case {
    const char *name;
    BookFileRole role;
  };
  for (const Case &c :
       {Case{"ADDRBOOK.LCK", kBookFileLock}, Case{"ADDRBOOK.TMP", kBookFileTemporary}}) {
    for (Change change : kChanges) {
      Book book(kTwo);
      ASSERT_TRUE(fs::create_directory(book.dir.Join(c.name)));
      // Not empty, so that nothing may remove it.
      ASSERT_TRUE(abmtest::WriteFile(book.dir.Join(c.name) + "/kept", {1}));
      EXPECT_EQ(Make(change, book.instance), 0) << c.name << ", " << Title(change);
      BookFailure failure = LastBookFailure(book.instance);
      EXPECT_EQ(failure.problem, kBookProblemFile) << c.name << ", " << Title(change);
      EXPECT_EQ(failure.platform.finding, kPlatFindingNotRegular)
          << c.name << ", " << Title(change);
      EXPECT_EQ(failure.file, c.role) << c.name << ", " << Title(change);
      EXPECT_EQ(failure.platform.onTemporary != 0, c.role == kBookFileTemporary) << c.name;
      EXPECT_EQ(failure.path, PathIn(book, c.name)) << c.name << ", " << Title(change);
      EXPECT_EQ(book.File(), kTwo) << c.name << ", " << Title(change);
    }
  }
  Book book;
  ASSERT_TRUE(fs::create_directory(book.dir.BookPath()));
  EXPECT_EQ(ABMInitView(book.instance, 1), nullptr);
  BookFailure failure = LastBookFailure(book.instance);
  EXPECT_EQ(failure.problem, kBookProblemFile);
  EXPECT_EQ(failure.platform.finding, kPlatFindingNotRegular);
  EXPECT_EQ(failure.file, kBookFileItself);
  EXPECT_EQ(failure.path, PathIn(book, "ADDRBOOK.DAT"));
}

#if !defined(_WIN32)
// A lock file removed while a change holds it (a user clearing a "stale"
// lock) may be locked anew by another program: the change is not saved,
// and the cause names the lock file.
TEST(FailureCause, ALockFileRemovedUnderAChangeFailsItsSaveNamingTheLockFile) {
  Book book(kTwo);
  ABMChanges *changes = BeginChanges(book.instance, nullptr);
  ASSERT_NE(changes, nullptr);
  ASSERT_EQ(ChangesAddPerson(changes, "Cy Gamma", "cy", nullptr, nullptr), kChangeOk);
  ASSERT_TRUE(fs::remove(book.dir.Join("ADDRBOOK.LCK")));
  EXPECT_EQ(CommitChanges(changes), kChangeNotSaved);
  BookFailure failure = LastBookFailure(book.instance);
  EXPECT_EQ(failure.platform.finding, kPlatFindingLockLost);
  EXPECT_EQ(failure.file, kBookFileLock);
  EXPECT_EQ(failure.path, PathIn(book, "ADDRBOOK.LCK"));
  EXPECT_EQ(book.File(), kTwo);
}
#endif

// A lock file that cannot be opened is no bad book: the set is refused as
// unreadable, as before, and the cause names the lock file.
TEST(FailureCause, ALockFileThatCannotBeOpenedIsNotReportedAsTheBook) {
  Book book(kTwo);
  ASSERT_TRUE(fs::create_directory(book.dir.Join("ADDRBOOK.LCK")));
  ChangeResult began = kChangeOk;
  EXPECT_EQ(BeginChanges(book.instance, &began), nullptr);
  EXPECT_EQ(began, kChangeUnreadable);
  EXPECT_EQ(LastBookFailure(book.instance).path, PathIn(book, "ADDRBOOK.LCK"));
}

TEST(FailureCause, AFullDiskIsTheSystemsErrorOnTheTemporaryFile) {
  for (Change change : kChanges) {
    Book book(kTwo);
    int result = 1;
    {
      ScopedFault full(abmtest::kFaultWrite, 1, abmtest::kFaultFail, abmtest::kFaultFromThenOn,
                       kDiskFull);
      result = Make(change, book.instance);
    }
    EXPECT_EQ(result, 0) << Title(change);
    BookFailure failure = LastBookFailure(book.instance);
    EXPECT_EQ(failure.problem, kBookProblemFile) << Title(change);
    EXPECT_EQ(failure.platform.step, kPlatStepWrite) << Title(change);
    EXPECT_EQ(failure.platform.finding, kPlatFindingSystem) << Title(change);
    EXPECT_EQ(failure.platform.error, kDiskFull) << Title(change);
    EXPECT_NE(failure.platform.onTemporary, 0) << Title(change);
    EXPECT_EQ(failure.file, kBookFileTemporary) << Title(change);
    EXPECT_TRUE(IsTemporaryIn(book, failure.path)) << failure.path << ", " << Title(change);
    EXPECT_EQ(book.File(), kTwo) << Title(change);
    EXPECT_FALSE(abmtest::FileExists(failure.path)) << Title(change);
  }
}

// Each step of a save that fails is the step named, with the system's error.
TEST(FailureCause, EachFailingStepOfASaveIsNamed) {
  struct Case {
    abmtest::FaultClass cls;
    PlatStep step;
    bool onTemporary;
  };
  const Case cases[] = {
      {abmtest::kFaultWrite, kPlatStepWrite, true},
      {abmtest::kFaultFlush, kPlatStepFlush, true},
      {abmtest::kFaultRename, kPlatStepRename, false},
  };
  for (const Case &c : cases) {
    Book book(kTwo);
    int result = 1;
    {
      ScopedFault fault(c.cls, 1, abmtest::kFaultFail, abmtest::kFaultOnce, kDiskFull);
      result = ABMAddItem(book.instance, "Cy Gamma", "cy", nullptr);
    }
    EXPECT_EQ(result, 0) << static_cast<int>(c.step);
    BookFailure failure = LastBookFailure(book.instance);
    EXPECT_EQ(failure.platform.step, c.step);
    EXPECT_EQ(failure.platform.error, kDiskFull) << static_cast<int>(c.step);
    if (c.onTemporary) {
      EXPECT_TRUE(IsTemporaryIn(book, failure.path)) << failure.path;
    } else {
      EXPECT_EQ(failure.path, PathIn(book, "ADDRBOOK.DAT")) << static_cast<int>(c.step);
    }
  }
}

TEST(FailureCause, AnUndecodableBookSaysWhereItGoesWrong) {
  Bytes cut = kTwo;
  cut.resize(kTwo.size() - 3);
  struct Case {
    const char *title;
    Bytes file;
    BookMalformation malformation;
    uint8_t mark;
    uint32_t offset;
    uint16_t entry;
  };
  const Case cases[] = {
      {"empty", Bytes{}, kMalformedEmpty, 0, 0, 0},
      {"wrong mark", {0x03, 0x00, 0x00}, kMalformedMark, 0x03, 0, 0},
      {"cut in the header", {0x02, 0x01}, kMalformedEndsEarly, 0, 2, 0},
      {"cut in the second entry", cut, kMalformedEndsEarly, 0, static_cast<uint32_t>(cut.size()),
       2},
  };
  for (const Case &c : cases) {
    Book book;
    ASSERT_TRUE(abmtest::WriteFile(book.dir.BookPath(), c.file));
    EXPECT_EQ(ABMInitView(book.instance, 1), nullptr) << c.title;
    BookFailure viewed = LastBookFailure(book.instance);
    EXPECT_EQ(ABMExpandGroup(book.instance, "Team", 1), nullptr) << c.title;
    BookFailure expanded = LastBookFailure(book.instance);
    EXPECT_EQ(ABMAddItem(book.instance, "Cy Gamma", "cy", nullptr), 0) << c.title;
    BookFailure added = LastBookFailure(book.instance);
    for (const BookFailure &failure : {viewed, expanded, added}) {
      EXPECT_EQ(failure.problem, kBookProblemMalformed) << c.title;
      EXPECT_EQ(failure.malformation, c.malformation) << c.title;
      EXPECT_EQ(failure.mark, c.mark) << c.title;
      EXPECT_EQ(failure.offset, c.offset) << c.title;
      EXPECT_EQ(failure.entry, c.entry) << c.title;
      EXPECT_EQ(failure.path, PathIn(book, "ADDRBOOK.DAT")) << c.title;
    }
  }
}

TEST(FailureCause, ADirectoryNameTooLongToHoldABookIsSaidSo) {
  std::string longName = abmtest::TempDir().path + "/" + std::string(260, 'd');
  ABMInstance *instance = reinterpret_cast<ABMInstance *>(1);
  BookFailure failure = {};
  EXPECT_EQ(OpenInstance(&instance, longName.c_str(), &failure), 0);
  EXPECT_EQ(instance, nullptr);
  EXPECT_EQ(failure.problem, kBookProblemDirectory);
  EXPECT_EQ(ABMInitialize(&instance, longName.c_str()), 0);
}

// Reading any file the way the library reads a book tells why it failed.
TEST(FailureCause, ReadingARegularFileSaysWhyItCannotBe) {
  abmtest::TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir.Join("folder")));
  uint8_t *data = nullptr;
  size_t size = 0;
  PlatFailure why = {};
  EXPECT_EQ(ReadRegularFile(dir.Join("folder").c_str(), 10, &data, &size, &why), kFileReadFailed);
  EXPECT_EQ(why.finding, kPlatFindingNotRegular);
  ASSERT_TRUE(abmtest::WriteFile(dir.Join("file"), {1, 2}));
  {
    ScopedFault fault(abmtest::kFaultRead, 1, abmtest::kFaultFail, abmtest::kFaultOnce, kDiskFull);
    EXPECT_EQ(ReadRegularFile(dir.Join("file").c_str(), 10, &data, &size, &why), kFileReadFailed);
  }
  EXPECT_EQ(why.step, kPlatStepRead);
  EXPECT_EQ(why.error, kDiskFull);
  EXPECT_EQ(ReadRegularFile(dir.Join("file").c_str(), 10, &data, &size, &why), kFileReadOk);
  EXPECT_EQ(why.step, kPlatStepNone);
  FreeFileImage(data);
}

}  // namespace

// What the platform does on POSIX alone (the rules both builds keep are in
// platform_contract_test.cpp): canonical directories resolved without
// looking at the disk, directories found by their identity, stamps and
// saves through symbolic links, the atomic replace with its permissions
// kept and its calls in the order that survives a crash; the writer lock as
// programs of either build (and earlier versions) take it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "abm.h"
#include "api/internal.h"
#include "memory/memory.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "store/book.h"
#include "store/bookfile.h"
#include "support/book_writer.h"
#include "support/canonical.h"
#include "support/current_directory.h"
#include "support/second_user.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using abmtest::BuildBook;
using abmtest::Bytes;
using abmtest::Canonical;
using abmtest::CurrentDirectory;
using abmtest::Person;
using abmtest::TempDir;
using Names = std::vector<std::string>;
namespace chrono = std::chrono;

// Resolved without looking at the disk: two leading slashes are the root
// here, where on Windows they begin the name of a share.
TEST(PosixCanonicalDirectory, ResolvesLeadingSlashesToTheRoot) {
  EXPECT_EQ(Canonical("//books///"), "/books/");
}

TEST(PosixCanonicalDirectory, ResolvesAnEmptyNameToTheCurrentDirectory) {
  TempDir dir;
  CurrentDirectory inside(dir.path);
  EXPECT_EQ(Canonical(""), fs::current_path().string() + "/");
}

// A current directory longer than the first buffer tried for it (256
// bytes) is read whole.
TEST(PosixCanonicalDirectory, ResolvesRelativeNamesFromALongCurrentDirectory) {
  TempDir dir;
  std::string base = fs::canonical(dir.path).string();
  ASSERT_LT(base.size(), 200u);
  fs::path deep = fs::path(base) / std::string(257 - base.size() - 1, 'd');
  fs::create_directory(deep);
  CurrentDirectory inside(deep);
  ASSERT_EQ(fs::current_path().string().size(), 257u);
  EXPECT_EQ(Canonical("."), deep.string() + "/");
  EXPECT_EQ(Canonical("x"), "<refused>") << "longer than the buffer";
}

class PosixBooks : public ::testing::Test {
 protected:
  void SetUp() override { MemAttach(); }
  void TearDown() override { MemDetach(); }
};

// A directory reached through a symbolic link is the same directory: its
// spellings share one book.  A book opened before its directory existed is
// found by the directory's identity once it is made.
TEST_F(PosixBooks, ASymbolicLinkToTheDirectoryOpensTheSameBook) {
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
  EXPECT_EQ(std::string(static_cast<ABMBook *>(PlatRecordLock(book))->directory), real + "/")
      << "the first spelling is kept";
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

// A stamp says whether the path is a link to the file (a replace must then
// go where it leads) and keeps the permissions.
TEST(PosixStamp, TellsALinkFromItsFile) {
  TempDir dir;
  ASSERT_TRUE(abmtest::WriteFile(dir.Join("real.dat"), {1, 2, 3}));
  fs::permissions(dir.Join("real.dat"), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("real.dat", dir.BookPath());
  PlatFileStamp real = {}, linked = {}, read = {};
  ASSERT_EQ(PlatStatFile(dir.Join("real.dat").c_str(), &real), kPlatReadOk);
  ASSERT_EQ(PlatStatFile(dir.BookPath().c_str(), &linked), kPlatReadOk);
  uint8_t *data = nullptr;
  size_t size = 0;
  ASSERT_EQ(PlatReadFile(dir.BookPath().c_str(), SIZE_MAX, &data, &size, &read), kPlatReadOk);
  PlatWorkFree(data);
  EXPECT_EQ(real.linked, 0u);
  EXPECT_EQ(linked.linked, 1u);
  EXPECT_EQ(read.linked, 1u);
  EXPECT_EQ(linked.inode, real.inode);
  EXPECT_EQ(read.inode, real.inode);
  EXPECT_EQ(real.size, 3u);
  EXPECT_EQ(real.mode, 0600u);
}

class PosixReplace : public ::testing::Test {
 protected:
  // With `split`, the bytes go in as two parts and an empty one between.
  int Replace(const Bytes &bytes, bool split = false,
              const PlatFileStamp *replacing = nullptr) const {
    size_t half = split ? bytes.size() / 2 : bytes.size();
    PlatBytes parts[] = {{bytes.data(), half}, {bytes.data(), 0}, {bytes.data() + half, 0}};
    parts[2].size = bytes.size() - half;
    return PlatReplaceFile(dir.BookPath().c_str(), parts, split ? 3 : 1, nullptr, replacing);
  }
  fs::perms Permissions() const {
    return fs::status(dir.BookPath()).permissions() & fs::perms::all;
  }
  TempDir dir;
};

constexpr fs::perms kPrivate =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

// Also permissions that the umask would take from a new file (here, most
// likely, the others' write permission).
TEST_F(PosixReplace, KeepsTheFilePermissionsAndNeverFollowsAPlantedTemporaryFile) {
  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), {9}));
  fs::permissions(dir.BookPath(), fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                      ~fs::perms::others_exec);
  ASSERT_EQ(Replace({6}), 0);
  EXPECT_EQ(fs::status(dir.BookPath()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  fs::permissions(dir.BookPath(), kPrivate);
  TempDir elsewhere;
  abmtest::WriteFile(elsewhere.Join("victim"), {1, 2, 3});
  fs::create_symlink(elsewhere.Join("victim"), dir.Join(kPlatTempName));
  ASSERT_EQ(Replace({4, 5}), 0);
  EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (Bytes{4, 5}));
  EXPECT_EQ(abmtest::ReadFile(elsewhere.Join("victim")), (Bytes{1, 2, 3}));
  EXPECT_EQ(Permissions(), kPrivate);
  EXPECT_FALSE(fs::is_symlink(dir.Join(kPlatTempName)));
  EXPECT_FALSE(abmtest::FileExists(dir.Join(kPlatTempName)));
}

// A book file that is a symbolic link stays a link: a save replaces the file
// the links lead to, from a temporary file beside that file, and leaves
// nothing behind in either directory.
TEST(PosixLinkedBook, ASaveReplacesTheFileTheLinksLeadToAndKeepsTheLinks) {
  // Links are named from a root holding the directories book/ and other/;
  // "@" in what a link holds stands for the root's absolute path.  Every
  // chain ends at other/real.dat.
  using Links = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char *, Links> cases[] = {
      {"an absolute link", {{"book/ADDRBOOK.DAT", "@/other/real.dat"}}},
      {"a relative link", {{"book/ADDRBOOK.DAT", "../other/real.dat"}}},
      {"a chain of links",
       {{"book/ADDRBOOK.DAT", "middle"},
        {"book/middle", "@/other/hop"},
        {"other/hop", "real.dat"}}},
      {"a link through a linked directory",
       {{"book/ADDRBOOK.DAT", "shelf/real.dat"}, {"book/shelf", "../other"}}},
  };
  for (const auto &[title, links] : cases) {
    TempDir root;
    fs::create_directory(root.Join("book"));
    fs::create_directory(root.Join("other"));
    std::string real = root.Join("other/real.dat");
    ASSERT_TRUE(abmtest::WriteFile(real, BuildBook({Person(1, "Bob Ray", "br")})));
    fs::permissions(real, kPrivate);
    auto holds = [&](std::string text) {
      return text[0] == '@' ? text.replace(0, 1, root.path) : text;
    };
    for (const auto &[name, text] : links) fs::create_symlink(holds(text), root.Join(name));
    ABMInstance *instance = nullptr;
    ASSERT_EQ(ABMInitialize(&instance, root.Join("book").c_str()), 1);
    EXPECT_EQ(ABMAddItem(instance, "Ann Lee", "al", nullptr), 1) << title;
    ABMTerminate(instance);

    for (const auto &[name, text] : links) {
      ASSERT_TRUE(fs::is_symlink(root.Join(name))) << title << ": " << name;
      EXPECT_EQ(fs::read_symlink(root.Join(name)).string(), holds(text)) << title;
    }
    EXPECT_EQ(abmtest::ReadFile(real),
              BuildBook({Person(1, "Ann Lee", "al"), Person(2, "Bob Ray", "br")}))
        << title;
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, kPrivate) << title;
    for (const char *directory : {"book/", "other/"}) {
      EXPECT_FALSE(
          fs::exists(fs::symlink_status(root.Join(directory + std::string(kPlatTempName)))))
          << title;
    }
  }
}

// The temporary file of a linked book lies beside the file the link leads
// to, so the writer lock that guards it is the one there: a change through
// the link waits for a change made in that directory.  Programs that do not
// follow the link (Windows ones) lock beside it, so a change through the
// link takes that lock too, and waits for them.
TEST(PosixLinkedBook, AChangeThroughALinkTakesTheLockBesideTheFileItLeadsToAndBesideTheLink) {
  for (const char *held : {"other/ADDRBOOK.LCK", "book/ADDRBOOK.LCK"}) {
    TempDir root;
    fs::create_directory(root.Join("book"));
    fs::create_directory(root.Join("other"));
    Bytes before = BuildBook({Person(1, "Bob Ray", "br")});
    ASSERT_TRUE(abmtest::WriteFile(root.Join("other/ADDRBOOK.DAT"), before));
    fs::create_symlink("../other/ADDRBOOK.DAT", root.Join("book/ADDRBOOK.DAT"));
    ABMInstance *instance = nullptr;
    ASSERT_EQ(ABMInitialize(&instance, root.Join("book").c_str()), 1);
    PlatLock holder;
    ASSERT_EQ(PlatLockBook(root.Join(held).c_str(), 0, &holder), kPlatLocked);
    SetBookLockWait(200);
    EXPECT_EQ(ABMAddItem(instance, "Ann Lee", "al", nullptr), 0) << held;
    EXPECT_EQ(LastBookFailure(instance).path, root.Join(held)) << held;
    EXPECT_EQ(abmtest::ReadFile(root.Join("other/ADDRBOOK.DAT")), before) << held;
    PlatUnlockBook(holder);
    EXPECT_EQ(ABMAddItem(instance, "Ann Lee", "al", nullptr), 1) << "the lock is free again";
    SetBookLockWait(kPlatBusyWaitMilliseconds);
    ABMTerminate(instance);
    EXPECT_TRUE(fs::is_symlink(root.Join("book/ADDRBOOK.DAT"))) << held;
  }
}

// A link that leads nowhere is an unreadable book, not an empty one: its
// target is more likely on a share that is not mounted than not made yet.
// Every call fails and the link stays as it was, nothing created.
TEST(PosixLinkedBook, ALinkThatLeadsNowhereFailsEveryCallAndIsLeftAlone) {
  struct Case {
    const char *title;
    std::vector<std::pair<std::string, std::string>> links;
  };
  const Case cases[] = {
      {"a dangling link", {{"ADDRBOOK.DAT", "gone/real.dat"}}},
      {"a chain that ends nowhere", {{"ADDRBOOK.DAT", "middle"}, {"middle", "real.dat"}}},
      {"a loop", {{"ADDRBOOK.DAT", "middle"}, {"middle", "ADDRBOOK.DAT"}}},
  };
  for (const Case &c : cases) {
    TempDir dir;
    for (const auto &[name, holds] : c.links) fs::create_symlink(holds, dir.Join(name));
    ABMInstance *instance = nullptr;
    ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
    EXPECT_EQ(ABMAddItem(instance, "Ann Lee", "al", nullptr), 0) << c.title;
    EXPECT_EQ(ABMInitView(instance, 1), nullptr) << c.title;
    EXPECT_EQ(ABMExpandGroup(instance, "Team", 1), nullptr) << c.title;
    ABMTerminate(instance);
    EXPECT_EQ(fs::read_symlink(dir.BookPath()).string(), c.links[0].second) << c.title;
    size_t names = 0;
    for (auto it = fs::directory_iterator(dir.path); it != fs::directory_iterator(); ++it) ++names;
    EXPECT_EQ(names, c.links.size()) << c.title;
    EXPECT_FALSE(fs::exists(dir.Join("gone"))) << c.title;
  }
  // The save refuses such a link even when no load came first.
  TempDir dir;
  fs::create_symlink("real.dat", dir.BookPath());
  Bytes one = {1};
  PlatBytes whole = {one.data(), one.size()};
  EXPECT_NE(PlatReplaceFile(dir.BookPath().c_str(), &whole, 1), 0);
  EXPECT_FALSE(fs::exists(dir.Join("real.dat")));
}

// The cause of those failures says so, naming the link: a read of the book,
// and a change, whose lock beside the file the link leads to cannot be found.
TEST(PosixLinkedBook, ALinkThatLeadsNowhereIsReportedAsOne) {
  TempDir dir;
  fs::create_symlink("gone/real.dat", dir.BookPath());
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  EXPECT_EQ(ABMInitView(instance, 1), nullptr);
  BookFailure viewed = LastBookFailure(instance);
  EXPECT_EQ(ABMAddItem(instance, "Ann Lee", "al", nullptr), 0);
  BookFailure added = LastBookFailure(instance);
  ABMTerminate(instance);
  for (const BookFailure &failure : {viewed, added}) {
    EXPECT_EQ(failure.problem, kBookProblemFile);
    EXPECT_EQ(failure.platform.finding, kPlatFindingLinkNowhere);
    EXPECT_EQ(failure.path, Canonical(dir.path) + "ADDRBOOK.DAT");
  }
  Bytes one = {1};
  PlatBytes whole = {one.data(), one.size()};
  PlatFailure replaced = {};
  EXPECT_NE(PlatReplaceFile(dir.BookPath().c_str(), &whole, 1, &replaced), 0);
  EXPECT_EQ(replaced.finding, kPlatFindingLinkNowhere);
}

// Records the file operations made through the system-call table, each
// with the name of the file (or "<directory>") it was made on.
class ScopedFileLog {
 public:
  ScopedFileLog() {
    beneath_ = g_systemCalls;
    g_systemCalls.open = Open;
    g_systemCalls.close = Close;
    g_systemCalls.write = Write;
    g_systemCalls.writev = Writev;
    g_systemCalls.fsync = Fsync;
    g_systemCalls.fchmod = Fchmod;
    g_systemCalls.stat = Stat;
    g_systemCalls.lstat = Lstat;
    g_systemCalls.rename = Rename;
    g_systemCalls.unlink = Unlink;
    log_.clear();
  }
  ~ScopedFileLog() { g_systemCalls = beneath_; }
  const std::vector<std::string> &Log() const { return log_; }

 private:
  static std::string Name(const char *path) {
    std::string name = fs::path(path).filename().string();
    if (name != kPlatTempName && PlatIsTemporaryName(name.c_str())) return "<temporary>";
    return name.empty() ? "<directory>" : name;
  }
  static void Note(const std::string &call, const std::string &name) {
    log_.push_back(call + " " + name);
  }
  static int Open(const char *path, int flags, mode_t mode) {
    int fd = beneath_.open(path, flags, mode);
    Note("open", Name(path));
    if (fd >= 0) names_[fd] = Name(path);
    return fd;
  }
  static int Close(int fd) {
    Note("close", names_[fd]);
    return beneath_.close(fd);
  }
  static ssize_t Write(int fd, const void *buffer, size_t size) {
    Note("write", names_[fd]);
    return beneath_.write(fd, buffer, size);
  }
  static ssize_t Writev(int fd, const struct iovec *parts, int count) {
    Note("writev", names_[fd]);
    return beneath_.writev(fd, parts, count);
  }
  static int Fsync(int fd) {
    Note("fsync", names_[fd]);
    return beneath_.fsync(fd);
  }
  static int Fchmod(int fd, mode_t mode) {
    Note("fchmod", names_[fd]);
    return beneath_.fchmod(fd, mode);
  }
  static int Stat(const char *path, struct stat *info) {
    Note("stat", Name(path));
    return beneath_.stat(path, info);
  }
  static int Lstat(const char *path, struct stat *info) {
    Note("lstat", Name(path));
    return beneath_.lstat(path, info);
  }
  static int Rename(const char *from, const char *to) {
    Note("rename", Name(from) + " " + Name(to));
    return beneath_.rename(from, to);
  }
  static int Unlink(const char *path) {
    Note("unlink", Name(path));
    return beneath_.unlink(path);
  }

  static inline PlatSystemCalls beneath_;
  static inline std::vector<std::string> log_;
  static inline std::map<int, std::string> names_;
};

// The data reaches the disk before the rename makes it the book, and the
// rename reaches it after: a crash at any point leaves the old book or the
// new one.  A caller that has just stamped the file, under the lock, hands
// the stamp over, and the replace looks nothing up; every part goes in one
// write.
TEST_F(PosixReplace, FlushesTheDataBeforeTheRenameAndTheDirectoryAfterIt) {
  std::vector<std::string> writeAndRename = {
      "open <temporary>",
      "writev <temporary>",
      "fsync <temporary>",
      "close <temporary>",
      "rename <temporary> ADDRBOOK.DAT",
      "open <directory>",
      "fsync <directory>",
      "close <directory>",
  };
  // The permissions are set again only when the umask took some away.
  mode_t mask = umask(0);
  umask(mask);
  if ((static_cast<mode_t>(kPrivate) & mask) != 0) {
    writeAndRename.insert(writeAndRename.begin() + 1, "fchmod <temporary>");
  }
  for (bool stamped : {false, true}) {
    ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), {9}));
    fs::permissions(dir.BookPath(), kPrivate);
    PlatFileStamp stamp = {};
    ASSERT_EQ(PlatStatFile(dir.BookPath().c_str(), &stamp), kPlatReadOk);
    std::vector<std::string> expected = writeAndRename;
    if (!stamped) expected.insert(expected.begin(), "lstat ADDRBOOK.DAT");
    ScopedFileLog files;
    ASSERT_EQ(Replace({4, 5, 6, 7}, true, stamped ? &stamp : nullptr), 0);
    EXPECT_EQ(files.Log(), expected) << (stamped ? "stamped" : "not stamped");
    EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), (Bytes{4, 5, 6, 7}));
    EXPECT_EQ(Permissions(), kPrivate);
  }
}

}  // namespace

namespace {

// The writer lock as another program takes it, in a process of its own.

int RangeLock(int fd, int command, short type) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return fcntl(fd, command, &range);
}

// The kind of lock (F_WRLCK, F_RDLCK) that keeps a lock of `type` off
// byte 0 of the file, seen from a descriptor of its own; F_UNLCK for none.
short RangeHeldAgainst(const std::string &path, short type) {
  int fd = open(path.c_str(), O_RDWR);
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  short held = fcntl(fd, F_OFD_GETLK, &range) == 0 ? range.l_type : -1;
  close(fd);
  return held;
}

// Whether an exclusive flock of the file from a descriptor of its own is
// refused because another holds one.
bool FlockIsHeld(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// A process holding a lock on the lock file until it is released (or this
// process ends).
class OtherHolder {
 public:
  OtherHolder(const std::string &path, int (*take)(int fd)) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
      char taken = fd >= 0 && take(fd) == 0 ? 'y' : 'n';
      if (write(ready[1], &taken, 1) != 1) _exit(1);
      char end;
      while (read(release[0], &end, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char taken = 'n';
    held_ = read(ready[0], &taken, 1) == 1 && taken == 'y';
    close(ready[0]);
  }
  ~OtherHolder() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (release_ < 0) return;
    close(release_);
    release_ = -1;
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// Wine's server holds a Windows program's LockFileEx of byte 0 as a classic
// POSIX lock on that byte; a program following the file format's notes may
// take it as an open-file-description lock; earlier versions took flock.
TEST(PosixWriterLock, EveryKindOfHolderMakesAChangeWaitAndGiveUpAfterTheBound) {
  struct Case {
    const char *title;
    int (*take)(int fd);
  };
  const Case cases[] = {
      {"a classic lock on byte 0, as Wine holds it for a Windows program",
       [](int fd) { return RangeLock(fd, F_SETLK, F_WRLCK); }},
      {"an open-file-description lock on byte 0",
       [](int fd) { return RangeLock(fd, F_OFD_SETLK, F_WRLCK); }},
      {"a flock, as earlier versions take it", [](int fd) { return flock(fd, LOCK_EX); }},
  };
  for (const Case &c : cases) {
    TempDir dir;
    Bytes before = BuildBook({Person(1, "Ann Lee", "al")});
    ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), before));
    // The other program's save in progress: nobody else may touch it.
    Bytes saving = BuildBook({Person(1, "Bob Ray", "br")});
    ASSERT_TRUE(abmtest::WriteFile(dir.Join(kPlatTempName), saving));
    ABMInstance *instance = nullptr;
    ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
    OtherHolder holder(dir.Join("ADDRBOOK.LCK"), c.take);
    ASSERT_TRUE(holder.held()) << c.title;
    SetBookLockWait(150);
    chrono::steady_clock::time_point start = chrono::steady_clock::now();
    EXPECT_EQ(ABMAddItem(instance, "Cy Dee", "cd", nullptr), 0) << c.title;
    EXPECT_GE(chrono::steady_clock::now() - start, chrono::milliseconds(149)) << c.title;
    EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), before) << c.title;
    EXPECT_EQ(abmtest::ReadFile(dir.Join(kPlatTempName)), saving) << c.title;
    holder.Release();
    EXPECT_EQ(ABMAddItem(instance, "Cy Dee", "cd", nullptr), 1) << c.title;
    EXPECT_FALSE(abmtest::FileExists(dir.Join(kPlatTempName)))
        << c.title << ": a leftover is removed by the next lock holder";
    SetBookLockWait(kPlatBusyWaitMilliseconds);
    ABMTerminate(instance);
  }
}

// What the lock holds, as other programs see it: byte 0 alone, exclusive,
// and the flock; both released by the unlock.  A lock file that may only be
// read takes a shared range lock, which still keeps out every exclusive
// one.  Where range locks are refused (a kernel without open-file-
// description locks), the flock alone is taken.
TEST(PosixWriterLock, HoldsByteZeroAndTheFlockAsOtherProgramsSeeThem) {
  struct Case {
    const char *title;
    bool readOnly;
    bool noRangeLocks;
    short range;  // the range lock others see on byte 0
  };
  const Case cases[] = {
      {"a writable lock file", false, false, F_WRLCK},
      {"a lock file that may only be read", true, false, F_UNLCK},
      {"no range locks on this system", false, true, F_UNLCK},
  };
  static bool readOnly;
  for (const Case &c : cases) {
    TempDir dir;
    std::string path = dir.Join("ADDRBOOK.LCK");
    PlatSystemCalls saved = g_systemCalls;
    readOnly = c.readOnly;
    g_systemCalls.open = [](const char *name, int flags, mode_t mode) {
      if (readOnly && (flags & O_ACCMODE) == O_RDWR) {
        errno = EACCES;
        return -1;
      }
      return open(name, flags, mode);
    };
    if (readOnly) {
      ASSERT_TRUE(abmtest::WriteFile(path, {}));
    }
    if (c.noRangeLocks) {
      g_systemCalls.fcntl = [](int, int, struct flock *) {
        errno = EINVAL;
        return -1;
      };
    }
    PlatLock lock;
    PlatFailure why = {};
    if (c.readOnly) {
      // No shared lock in its place, which would keep out nobody that
      // changes the book: no lock, no change, and the reason says whose
      // file it is.
      EXPECT_EQ(PlatLockBook(path.c_str(), 0, &lock, &why), kPlatLockFailed) << c.title;
      EXPECT_EQ(why.error, static_cast<uint32_t>(EACCES)) << c.title;
      EXPECT_EQ(why.ownerKnown, 1) << c.title;
      EXPECT_EQ(why.owner, getuid()) << c.title;
      EXPECT_EQ(RangeHeldAgainst(path, F_RDLCK), F_UNLCK) << c.title;
      EXPECT_FALSE(FlockIsHeld(path)) << c.title;
      g_systemCalls = saved;
      continue;
    }
    ASSERT_EQ(PlatLockBook(path.c_str(), 0, &lock), kPlatLocked) << c.title;
    EXPECT_EQ(RangeHeldAgainst(path, F_WRLCK), c.range) << c.title;
    EXPECT_EQ(RangeHeldAgainst(path, F_RDLCK), c.range == F_WRLCK ? F_WRLCK : F_UNLCK) << c.title;
    EXPECT_TRUE(FlockIsHeld(path)) << c.title;
    PlatLock second;
    EXPECT_EQ(PlatLockBook(path.c_str(), 0, &second), kPlatLockBusy)
        << c.title << ": the same lock from another descriptor of this process";
    PlatUnlockBook(lock);
    EXPECT_EQ(RangeHeldAgainst(path, F_WRLCK), F_UNLCK) << c.title;
    EXPECT_FALSE(FlockIsHeld(path)) << c.title;
    g_systemCalls = saved;
  }
}

// No lock, no write: a lock file that is not a file this user may open for
// reading and writing is refused, whatever it is, before anything could be
// made through it or waited on; and the refusal says why.
TEST(PosixWriterLock, ALockFileThatIsNoFileThisUserMayWriteIsRefused) {
  struct Case {
    const char *title;
    std::function<void(const TempDir &, const std::string &)> make;
    PlatFinding finding;
    int error;  // the system's, for kPlatFindingSystem
    bool asSecondUser;
  };
  auto linkTo = [](const char *target) {
    return [target](const TempDir &dir, const std::string &lock) {
      fs::create_symlink(dir.Join(target), lock);
    };
  };
  auto file = [](mode_t mode) {
    return [mode](const TempDir &, const std::string &lock) {
      ASSERT_TRUE(abmtest::WriteFile(lock, {}));
      chmod(lock.c_str(), mode);
    };
  };
  const Case cases[] = {
      {"a link to a file", linkTo("target"), kPlatFindingNotRegular, 0, false},
      {"a link that leads nowhere", linkTo("nowhere"), kPlatFindingNotRegular, 0, false},
      {"a FIFO", [](const TempDir &, const std::string &lock) { mkfifo(lock.c_str(), 0666); },
       kPlatFindingNotRegular, 0, false},
      {"a directory", [](const TempDir &, const std::string &lock) { fs::create_directory(lock); },
       kPlatFindingNotRegular, 0, false},
      {"another user's, read-only", file(0644), kPlatFindingSystem, EACCES, true},
      {"another user's, unreadable", file(0600), kPlatFindingSystem, EACCES, true},
      // The first cause, not the one of a fallback that opened it to read.
      {"missing, in a folder this user may not write",
       [](const TempDir &dir, const std::string &) { chmod(dir.path.c_str(), 0755); },
       kPlatFindingSystem, EACCES, true},
  };
  std::optional<abmtest::SecondUser> second = abmtest::FindSecondUser();
  for (const Case &c : cases) {
    if (c.asSecondUser && !second) continue;  // the owner may always write its own file
    TempDir dir;
    chmod(dir.path.c_str(), 0777);
    ASSERT_TRUE(abmtest::WriteFile(dir.Join("target"), {7}));
    std::string lock = dir.Join("ADDRBOOK.LCK");
    c.make(dir, lock);
    auto attempt = [&]() {
      PlatLock held = -1;
      PlatFailure why = {};
      PlatLockResult result = PlatLockBook(lock.c_str(), 200, &held, &why);
      PlatUnlockBook(held);
      // The owner and mode of a lock file that is there, for the message.
      bool there = fs::exists(fs::symlink_status(lock));
      bool described =
          why.ownerKnown == (there ? 1 : 0) &&
          (!there ||
           (why.owner == 0 &&
            why.mode == static_cast<uint32_t>(fs::status(lock).permissions() & fs::perms::all)));
      bool expected = result == kPlatLockFailed && why.finding == c.finding &&
                      (c.finding != kPlatFindingSystem ||
                       (why.error == static_cast<uint32_t>(c.error) && described));
      return expected ? 0 : 1 + static_cast<int>(result) * 10 + why.finding;
    };
    int outcome = c.asSecondUser ? abmtest::RunAsUser(*second, attempt) : attempt();
    EXPECT_EQ(outcome, 0) << c.title;
    EXPECT_EQ(abmtest::ReadFile(dir.Join("target")), Bytes{7}) << c.title;
    EXPECT_FALSE(abmtest::FileExists(dir.Join("nowhere"))) << c.title << ": made at the link's end";
  }
}

// A lock file removed or replaced under its holder no longer keeps anyone
// out: the next writer locks the new file at once, and the holder learns
// that its lock is lost before it could rename.
TEST(PosixWriterLock, ALockFileRemovedOrReplacedUnderItsHolderIsNoLongerItsLock) {
  for (bool replaced : {false, true}) {
    TempDir dir;
    std::string lock = dir.Join("ADDRBOOK.LCK");
    PlatLock holder = -1;
    ASSERT_EQ(PlatLockBook(lock.c_str(), 0, &holder), kPlatLocked);
    EXPECT_TRUE(PlatLockIsCurrent(holder));
    if (replaced) {
      ASSERT_TRUE(abmtest::WriteFile(dir.Join("other"), {}));
      ASSERT_EQ(rename(dir.Join("other").c_str(), lock.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(lock.c_str()), 0);
    }
    PlatFailure why = {};
    EXPECT_FALSE(PlatLockIsCurrent(holder, &why)) << replaced;
    EXPECT_EQ(why.finding, kPlatFindingLockLost) << replaced;
    PlatLock next = -1;
    EXPECT_EQ(PlatLockBook(lock.c_str(), 0, &next), kPlatLocked) << replaced;
    EXPECT_TRUE(PlatLockIsCurrent(next)) << replaced;
    // A save under the lost lock gives up before its rename.
    ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(), {9}));
    PlatBytes part = {reinterpret_cast<const uint8_t *>("x"), 1};
    PlatFailure saved = {};
    EXPECT_NE(PlatReplaceFile(dir.BookPath().c_str(), &part, 1, &saved, nullptr, nullptr, holder),
              0);
    EXPECT_EQ(saved.finding, kPlatFindingLockLost) << replaced;
    EXPECT_EQ(abmtest::ReadFile(dir.BookPath()), Bytes{9}) << replaced;
    PlatUnlockBook(next);
    PlatUnlockBook(holder);
  }
}

// A lock file a change makes can be locked by everyone its folder lets
// change the book: the write bits of the folder's group and others are
// given to the file, beside the creator's own.
TEST(PosixWriterLock, ALockFileMadeByAChangeGetsTheWriteBitsOfItsFolder) {
  mode_t mask = umask(022);
  struct Case {
    mode_t folder;
    mode_t file;
  };
  for (Case c : {Case{0755, 0644}, Case{0775, 0664}, Case{0777, 0666}, Case{01777, 0666},
                 Case{0703, 0646}}) {
    TempDir dir;
    chmod(dir.path.c_str(), c.folder);
    std::string lock = dir.Join("ADDRBOOK.LCK");
    PlatLock held = -1;
    ASSERT_EQ(PlatLockBook(lock.c_str(), 0, &held), kPlatLocked);
    PlatUnlockBook(held);
    struct stat info;
    ASSERT_EQ(stat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.file) << std::oct << c.folder;
  }
  umask(mask);
  // As another user would meet it: a folder everyone may write.
  std::optional<abmtest::SecondUser> second = abmtest::FindSecondUser();
  if (!second) return;
  TempDir dir;
  chmod(dir.path.c_str(), 0777);
  std::string lock = dir.Join("ADDRBOOK.LCK");
  PlatLock held = -1;
  ASSERT_EQ(PlatLockBook(lock.c_str(), 0, &held), kPlatLocked);
  PlatUnlockBook(held);
  EXPECT_EQ(abmtest::RunAsUser(*second,
                               [&] {
                                 PlatLock other = -1;
                                 int result = PlatLockBook(lock.c_str(), 0, &other);
                                 PlatUnlockBook(other);
                                 return result;
                               }),
            kPlatLocked);
}

// Waiters are served in the order they came: each takes its ticket, and the
// lock passes from one to the next rather than to whoever polls first.
TEST(PosixWriterLock, WaitersAreServedInTheOrderTheyCame) {
  TempDir dir;
  std::string lock = dir.Join("ADDRBOOK.LCK");
  PlatLock holder = -1;
  ASSERT_EQ(PlatLockBook(lock.c_str(), 0, &holder), kPlatLocked);
  int order[2];
  ASSERT_EQ(pipe(order), 0);
  const int waiters = 6;
  std::vector<pid_t> children;
  auto ticketsTaken = [&] {
    Bytes bytes = abmtest::ReadFile(lock);
    return bytes.size() < 12 ? 0u : static_cast<unsigned>(bytes[8] | bytes[9] << 8);
  };
  for (int k = 0; k < waiters; ++k) {
    unsigned before = ticketsTaken();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(order[0]);
      PlatLock mine = -1;
      if (PlatLockBook(lock.c_str(), 10000, &mine) != kPlatLocked) _exit(1);
      char index = static_cast<char>('0' + k);
      if (write(order[1], &index, 1) != 1) _exit(1);
      usleep(2000);  // long enough for every later waiter to poll meanwhile
      PlatUnlockBook(mine);
      _exit(0);
    }
    children.push_back(child);
    // The next waiter comes once this one has its place (a moment, at most).
    for (int wait = 0; wait < 300 && ticketsTaken() == before; ++wait) usleep(1000);
  }
  close(order[1]);
  PlatUnlockBook(holder);
  std::string served;
  char index;
  while (read(order[0], &index, 1) == 1) served.push_back(index);
  close(order[0]);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(served, "012345");
}

// A waiter stopped in the queue (Ctrl-Z while it waited), or a ring of
// more waiters than slots, holds the slot its successor waits on: after a
// second in the queue the successor polls byte 0 as well, and gets the lock
// once it is free, long before the bound.
TEST(PosixWriterLock, AWaiterBehindOneThatNeverMovesStillGetsTheLock) {
  TempDir dir;
  std::string lock = dir.Join("ADDRBOOK.LCK");
  int stuck = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(stuck, 0);
  // The counter is 0, so the next waiter's predecessor has ticket -1: the
  // last slot.
  struct flock slot = {};
  slot.l_type = F_WRLCK;
  slot.l_whence = SEEK_SET;
  slot.l_start = 64 + 63;
  slot.l_len = 1;
  ASSERT_EQ(fcntl(stuck, F_OFD_SETLK, &slot), 0);
  PlatLock held = -1;
  EXPECT_EQ(PlatLockBook(lock.c_str(), 8000, &held), kPlatLocked);
  PlatUnlockBook(held);
  close(stuck);
}

// A folder that holds the book only under another letter case (a FAT stick,
// an archive unpacked in lower case) holds no empty book: reading fails,
// naming the file found, and no second book is made beside it.
TEST(PosixCaseVariant, ABookOnlyUnderAnotherLetterCaseIsNeitherReadNorWrittenBeside) {
  for (const char *variant : {"addrbook.dat", "AddrBook.Dat"}) {
    TempDir dir;
    Bytes book = BuildBook({Person(1, "Ann Lee", "al")});
    ASSERT_TRUE(abmtest::WriteFile(dir.Join(variant), book));
    ABMInstance *instance = nullptr;
    ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
    EXPECT_EQ(ABMInitView(instance, 1), nullptr) << variant;
    BookFailure failure = LastBookFailure(instance);
    EXPECT_EQ(failure.platform.finding, kPlatFindingCaseVariant) << variant;
    EXPECT_STREQ(failure.platform.name, variant);
    EXPECT_EQ(failure.file, kBookFileItself) << variant;
    EXPECT_EQ(ABMAddItem(instance, "Bob Ray", "br", nullptr), 0) << variant;
    EXPECT_EQ(LastBookFailure(instance).platform.finding, kPlatFindingCaseVariant) << variant;
    ABMTerminate(instance);
    EXPECT_FALSE(abmtest::FileExists(dir.BookPath())) << variant << ": a second book";
    EXPECT_EQ(abmtest::ReadFile(dir.Join(variant)), book) << variant;
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "platform/system_calls.h"
#include "support/faults.h"
#include "support/store_fixture.h"

namespace {

using abmtest::BuildBook;
using abmtest::Bytes;
using abmtest::ByteWriter;
using abmtest::FileExists;
using abmtest::Group;
using abmtest::kFaultAlloc;
using abmtest::kFaultIo;
using abmtest::kFaultShort;
using abmtest::Members;
using abmtest::OpenedBook;
using abmtest::Person;
using abmtest::ScopedFault;
using Names = std::vector<std::string>;

const Bytes kAnnAndTeam = {0x02, 0x02, 0x00, 0x01, 0x00, 0x07, 0x41, 0x6E, 0x6E, 0x20,
                           0x4C, 0x65, 0x65, 0x02, 0x61, 0x6C, 0x00, 0x02, 0x80, 0x04,
                           0x54, 0x65, 0x61, 0x6D, 0x01, 0x01, 0x00, 0x00};

// Marks the loaded book changed and saves it; returns what SaveBook did.
int Resave(OpenedBook &opened) {
  opened.book->dirty = 1;
  return SaveBook(opened.instance);
}

TEST(BookFile, TheWorkedExampleIsWrittenAndReadByteForByte) {
  Bytes built = BuildBook({Person(1, "Ann Lee", "al"), Group(2, "Team", {1})});
  EXPECT_EQ(built, kAnnAndTeam);
  OpenedBook opened(kAnnAndTeam);
  ASSERT_EQ(opened.Load(), kLoadOk);
  EXPECT_EQ(opened.Names(), (Names{"Ann Lee", "Team"}));
  ABMEntry *team = opened.book->head->next;
  EXPECT_TRUE(EntryIsGroup(team));
  EXPECT_EQ(Members(team), std::vector<uint16_t>{1});
  EXPECT_EQ(opened.book->nextId, 3);
  EXPECT_EQ(opened.book->dirty, 0);
  EXPECT_EQ(opened.book->loadReferences, 1);
  ASSERT_EQ(Resave(opened), 0);
  EXPECT_EQ(opened.FileBytes(), kAnnAndTeam);
}

TEST(LoadBook, AMissingFileIsAnEmptyBookAndKeepsTheNextId) {
  OpenedBook opened;
  opened.book->nextId = 9;
  ASSERT_EQ(opened.Load(), kLoadOk);
  EXPECT_EQ(opened.book->head, nullptr);
  EXPECT_EQ(opened.book->entryCount, 0);
  EXPECT_EQ(opened.book->nextId, 9);
  EXPECT_EQ(opened.book->loadReferences, 1);
}

TEST(LoadBook, MalformedHeadersAreRefusedAsBadFiles) {
  const Bytes cases[] = {{}, {0x02}, {0x02, 0x00}, {0x01, 0x00, 0x00}, {0x00}, {0xFF, 0x02, 0x00}};
  for (const Bytes &file : cases) {
    OpenedBook opened;
    abmtest::WriteFile(opened.dir.BookPath(), file);
    EXPECT_EQ(opened.Load(), kLoadBadFile) << "file of " << file.size() << " bytes";
    EXPECT_EQ(opened.book->loadReferences, 0);
    EXPECT_EQ(opened.book->head, nullptr);
  }
}

TEST(LoadBook, TheEmptyHeaderLoadsAsAnEmptyBookWithNextIdOne) {
  OpenedBook opened(Bytes{0x02, 0x00, 0x00});
  opened.book->nextId = 9;
  ASSERT_EQ(opened.Load(), kLoadOk);
  EXPECT_EQ(opened.book->head, nullptr);
  EXPECT_EQ(opened.book->nextId, 1);
}

TEST(LoadBook, EveryProperPrefixOfAFileIsRefusedAsABadFile) {
  Bytes file = BuildBook(
      {Person(1, "Ann Lee", "al", "c"), Group(2, "Team", {1, 9}), Person(3, "Bo Ray", "", "")});
  for (size_t length = 0; length < file.size(); ++length) {
    OpenedBook opened(Bytes(file.begin(), file.begin() + static_cast<long>(length)));
    if (length == 0) abmtest::WriteFile(opened.dir.BookPath(), {});
    long blocks = MemBlocksOutstanding();
    EXPECT_EQ(opened.Load(), kLoadBadFile) << "prefix of " << length;
    EXPECT_EQ(opened.book->head, nullptr);
    EXPECT_EQ(opened.book->loadReferences, 0);
    EXPECT_EQ(MemBlocksOutstanding(), blocks) << "prefix of " << length;
  }
}

TEST(LoadBook, AFailedLoadReadsTheFileFromTheStartNextTime) {
  Bytes good = BuildBook({Person(1, "A A", "a"), Person(2, "B B", "b"), Person(3, "C C", "c")});
  OpenedBook opened(Bytes(good.begin(), good.end() - 2));
  EXPECT_EQ(opened.Load(), kLoadBadFile);
  abmtest::WriteFile(opened.dir.BookPath(), good);
  ASSERT_EQ(opened.Load(), kLoadOk);
  EXPECT_EQ(opened.Names(), (Names{"A A", "B B", "C C"}));
}

TEST(LoadBook, HighBitsOfTheHeaderCountAreIgnored) {
  Bytes file = BuildBook({Person(1, "A A", "a"), Person(2, "B B", "b")}, 0xF001);
  OpenedBook opened(file);
  ASSERT_EQ(opened.Load(), kLoadOk);
  EXPECT_EQ(opened.Names(), Names{"A A"});
  EXPECT_EQ(opened.book->nextId, 2);
  ASSERT_EQ(Resave(opened), 0);
  EXPECT_EQ(opened.FileBytes(), BuildBook({Person(1, "A A", "a")}));
}

TEST(LoadBook, TrailingBytesAreIgnoredAndTheNextSaveDropsThem) {
  Bytes file = BuildBook({Person(1, "A A", "a")});
  Bytes grown = file;
  grown.insert(grown.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  OpenedBook opened(grown);
  ASSERT_EQ(opened.Load(), kLoadOk);
  ASSERT_EQ(Resave(opened), 0);
  EXPECT_EQ(opened.FileBytes(), file);
}

TEST(LoadBook, AHugeFileIsReadOnlyAsFarAsABookCanReach) {
  Bytes file = BuildBook({Person(1, "A A", "a")});
  file.resize(bookformat::kMaxFileSize * 3, 0xEE);
  OpenedBook opened(file);
  ASSERT_EQ(opened.Load(), kLoadOk);
  EXPECT_EQ(opened.Names(), Names{"A A"});
}

TEST(LoadBook, PlacesEntriesThatComeOutOfOrder) {
  OpenedBook opened(
      BuildBook({Person(1, "Al Smith", "a"), Person(2, "Bo Smith", "b"), Person(3, "Cy Jones", "c"),
                 Person(4, "Di Smith", "d"), Person(5, "Ed Smith", "e")}));
  ASSERT_EQ(opened.Load(), kLoadOk);
  EXPECT_EQ(opened.Names(), (Names{"Cy Jones", "Ed Smith", "Di Smith", "Al Smith", "Bo Smith"}));
}

TEST(LoadBook, AFileInSortedOrderLoadsInFileOrderEqualSortWordsIncluded) {
  OpenedBook opened(BuildBook({Person(1, "Cy Jones", "c"), Person(2, "Zed smith", "z"),
                               Person(3, "Al Smith", "a"), Person(4, "Bo SMITH", "b"),
                               Person(5, "Ed Young", "e")}));
  ASSERT_EQ(opened.Load(), kLoadOk);
  EXPECT_EQ(opened.Names(), (Names{"Cy Jones", "Zed smith", "Al Smith", "Bo SMITH", "Ed Young"}));
}

// A sorted file costs one comparison per entry after the first; a shuffled
// one no more than a merge sort of it (a walk from the head per entry would
// cost about n * n / 4).
TEST(LoadBook, ComparesOncePerEntryInOrderAndNLogNOutOfOrder) {
  std::vector<abmtest::FixtureEntry> sorted;
  const uint16_t count = 2000;
  for (uint16_t i = 0; i < count; ++i) {
    // Pairs of equal sort words, as in books with many namesakes.
    std::string name = "N ";
    name += std::to_string(10000 + i / 2);
    sorted.push_back(Person(static_cast<uint16_t>(i + 1), name, "a"));
  }
  std::vector<abmtest::FixtureEntry> shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(20261220));
  struct Case {
    const std::vector<abmtest::FixtureEntry> *entries;
    long most;
  } cases[] = {{&sorted, count - 1}, {&shuffled, count * 11 + count}};  // 11 = ceil(log2 2000)
  for (const Case &c : cases) {
    OpenedBook opened(BuildBook(*c.entries));
    abmtest::ScopedComparisonCount comparisons;
    ASSERT_EQ(opened.Load(), kLoadOk);
    long made = comparisons.Count();
    EXPECT_LE(made, c.most);
    if (c.entries == &sorted) {
      EXPECT_EQ(made, count - 1);
    }
    EXPECT_EQ(opened.book->entryCount, count);
  }
}

TEST(LoadBook, KeepsIdsGroupFlagsAndStringsAsStored) {
  abmtest::FixtureEntry odd = Person(0x0ABC, "Jan van%Dijk", "", "");
  odd.spareBits = 7;
  OpenedBook opened(BuildBook({odd, Group(0x0FFF, "", {}, "x")}));
  ASSERT_EQ(opened.Load(), kLoadOk);
  ABMEntry *group = opened.book->head;  // the empty name sorts first
  ABMEntry *person = group->next;
  EXPECT_EQ(EntryId(group), 0x0FFF);
  EXPECT_TRUE(EntryIsGroup(group));
  EXPECT_STREQ(group->displayName, "");
  EXPECT_EQ(Members(group), std::vector<uint16_t>{});
  EXPECT_EQ(EntryId(person), 0x0ABC) << "bits 12-14 are ignored";
  EXPECT_FALSE(EntryIsGroup(person));
  EXPECT_STREQ(person->storedName, "Jan van%Dijk");
  EXPECT_STREQ(person->displayName, "Jan van Dijk");
  EXPECT_EQ(person->sortOffset, 4);
  EXPECT_STREQ(EntryAddress(person), "");
  EXPECT_STREQ(person->comment, "");
}

// The list outlives its last reference, so a later load that finds the same
// bytes costs no decoding; the close of the book releases it.
TEST(LoadBook, KeepsTheListAfterTheLastReleaseUntilTheBookCloses) {
  abmtest::TempDir dir;
  abmtest::WriteFile(dir.BookPath(), kAnnAndTeam);
  long before = MemBlocksOutstanding();
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ABMBook *book = BeginBookCall(instance);
  long decodes = BookDecodes();
  ASSERT_EQ(LoadBook(book), kLoadOk);
  ASSERT_EQ(LoadBook(book), kLoadOk);
  EXPECT_EQ(book->loadReferences, 2);
  ReleaseLoad(instance);
  ReleaseLoad(instance);
  ASSERT_NE(book->head, nullptr) << "the list stays";
  ASSERT_EQ(LoadBook(book), kLoadOk);
  EXPECT_EQ(BookDecodes(), decodes + 1) << "equal bytes are not decoded again";
  ReleaseLoad(instance);
  // A file that no longer loads fails the next first reference, and the
  // kept list stays as it was.
  abmtest::WriteFile(dir.BookPath(), {0x07});
  EXPECT_EQ(LoadBook(book), kLoadBadFile);
  EXPECT_EQ(book->loadReferences, 0);
  ASSERT_NE(book->head, nullptr);
  EXPECT_STREQ(book->head->displayName, "Ann Lee");
  EndBookCall(instance);
  ASSERT_EQ(ABMTerminate(instance), 1);
  EXPECT_EQ(MemBlocksOutstanding(), before) << "the close released list and image";
}

// Another program's rewrite of the same size (here in place, so even the
// inode stays) is seen by the next load, which compares bytes.
TEST(LoadBook, SeesARewriteOfTheSameSizeAndDecodesOnlyChangedBytes) {
  const Bytes ann = BuildBook({Person(1, "Ann Lee", "al")});
  const Bytes bob = BuildBook({Person(1, "Bob Ray", "br")});
  ASSERT_EQ(ann.size(), bob.size());
  OpenedBook opened(ann);
  ASSERT_EQ(opened.Load(), kLoadOk);
  ReleaseLoad(opened.instance);
  long decodes = BookDecodes();
  abmtest::WriteFile(opened.dir.BookPath(), bob);
  ASSERT_EQ(opened.Load(), kLoadOk);
  EXPECT_EQ(opened.Names(), Names{"Bob Ray"});
  EXPECT_EQ(BookDecodes(), decodes + 1);
  ReleaseLoad(opened.instance);
  for (int again = 0; again < 3; ++again) {
    ASSERT_EQ(opened.Load(), kLoadOk);
    ReleaseLoad(opened.instance);
  }
  EXPECT_EQ(BookDecodes(), decodes + 1) << "identical bytes cost no decoding";
}

#ifndef _WIN32
// File times from a coarse clock, as FAT keeps them: while it lives every
// look at a regular file finds inode 42 and both times at one whole second,
// `offset` seconds from when it was made, whatever was written meanwhile.
class ScopedCoarseTimes {
 public:
  explicit ScopedCoarseTimes(int offset) {
    beneath_ = g_systemCalls;
    seconds_ = time(nullptr) + offset;
    g_systemCalls.stat = Stat;
    g_systemCalls.lstat = Lstat;
    g_systemCalls.fstat = Fstat;
  }
  ~ScopedCoarseTimes() { g_systemCalls = beneath_; }
  ScopedCoarseTimes(const ScopedCoarseTimes &) = delete;
  ScopedCoarseTimes &operator=(const ScopedCoarseTimes &) = delete;

 private:
  static int Coarse(int result, struct stat *info) {
    if (result == 0 && S_ISREG(info->st_mode)) {
      info->st_ino = 42;
      info->st_mtim = {seconds_, 0};
      info->st_ctim = {seconds_, 0};
    }
    return result;
  }
  static int Stat(const char *path, struct stat *info) {
    return Coarse(beneath_.stat(path, info), info);
  }
  static int Lstat(const char *path, struct stat *info) {
    return Coarse(beneath_.lstat(path, info), info);
  }
  static int Fstat(int fd, struct stat *info) { return Coarse(beneath_.fstat(fd, info), info); }
  static inline PlatSystemCalls beneath_;
  static inline time_t seconds_;
};

// Under the writer lock an unchanged stamp is trusted only once it was taken
// more than the granularity of file times after the file last changed.
// Another program's rewrite of the same size within that time leaves the
// stamp as it was, inode included, and is still seen by the bytes; a stamp
// settled long ago spares the read.
TEST(BeginBookChange, TrustsAnUnchangedStampOnlyOnceItHasSettled) {
  const Bytes ann = BuildBook({Person(1, "Ann Lee", "al")});
  const Bytes bob = BuildBook({Person(1, "Bob Ray", "br")});
  ASSERT_EQ(ann.size(), bob.size());
  struct Case {
    const char *title;
    int offset;  // of the file times from now, in seconds
    bool rewrite;
    long reads;
    Names seen;
  };
  for (const Case &c : {Case{"a rewrite within the tick", 0, true, 1, {"Bob Ray"}},
                        Case{"a stamp settled long ago", -60, false, 0, {"Ann Lee"}}}) {
    OpenedBook opened(ann);
    ScopedCoarseTimes times(c.offset);
    ASSERT_EQ(opened.Load(), kLoadOk);
    if (c.rewrite) abmtest::WriteFile(opened.dir.BookPath(), bob);
    {
      ScopedFault reads(abmtest::kFaultRead, 0);
      ASSERT_EQ(BeginBookChange(opened.book), kLoadOk) << c.title;
      EXPECT_EQ(reads.Calls(), c.reads) << c.title;
    }
    EXPECT_EQ(opened.Names(), c.seen) << c.title;
    AbandonBookChange(opened.book);
  }
}

// Right after a save of its own a change is spared the read only while the
// path still leads to the file that save wrote, unwritten since: another
// program's file of the same size, written in place or renamed over the
// book, within the same tick of the clock, is seen, and so is one renamed
// over it with the saved file's very times.
TEST(BeginBookChange, SeesAnyFileOtherThanItsOwnRightAfterASave) {
  const Bytes bob = BuildBook({Person(1, "Bob Ray", "br")});
  enum How { kNothing, kInPlace, kRenamedOver, kRenamedOverWithItsTimes };
  struct Case {
    const char *title;
    How how;
    Names seen;
  };
  for (const Case &c :
       {Case{"nothing written since", kNothing, {"Ann Lee"}},
        Case{"rewritten in place", kInPlace, {"Bob Ray"}},
        Case{"another file renamed over it", kRenamedOver, {"Bob Ray"}},
        Case{"one with its times renamed over it", kRenamedOverWithItsTimes, {"Bob Ray"}}}) {
    OpenedBook opened;
    ASSERT_EQ(opened.Load(), kLoadOk);
    opened.Insert("Ann Lee", 1, "al");
    ASSERT_EQ(SaveBook(opened.instance), 0) << c.title;
    ASSERT_EQ(opened.FileBytes().size(), bob.size());
    const std::string book = opened.dir.BookPath();
    const std::string other = opened.dir.path + "/other";
    if (c.how == kInPlace) abmtest::WriteFile(book, bob);
    if (c.how == kRenamedOver || c.how == kRenamedOverWithItsTimes) {
      abmtest::WriteFile(other, bob);
      struct stat saved;
      ASSERT_EQ(stat(book.c_str(), &saved), 0);
      const struct timespec times[2] = {saved.st_atim, saved.st_mtim};
      if (c.how == kRenamedOverWithItsTimes) {
        ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
      }
      ASSERT_EQ(rename(other.c_str(), book.c_str()), 0);
    }
    long reads = 0;
    {
      ScopedFault counted(abmtest::kFaultRead, 0);
      ASSERT_EQ(BeginBookChange(opened.book), kLoadOk) << c.title;
      reads = counted.Calls();
    }
    EXPECT_EQ(opened.Names(), c.seen) << c.title;
    // Where the file system keeps exact times, the save's own file is
    // vouched for without a read.
    if (c.how == kNothing && opened.book->witness.held != 0) {
      EXPECT_EQ(reads, 0) << c.title;
    }
    AbandonBookChange(opened.book);
  }
}

#endif

TEST(LoadBook, ReferencesNeverPassTheirLimit) {
  OpenedBook opened(kAnnAndTeam);
  ASSERT_EQ(opened.Load(), kLoadOk);
  opened.book->loadReferences = INT16_MAX;
  EXPECT_NE(opened.Load(), kLoadOk);
  EXPECT_EQ(opened.book->loadReferences, INT16_MAX);
}

// Allocations of a one-person load: the image the file is read into, the
// entry, stored name, display name (a name with a "%" has one of its own),
// address, comment.  A display name that cannot be made counts as a bad
// file, not as a lack of memory.
TEST(LoadBook, EachFailedAllocationIsReportedAndLeavesNothing) {
  const LoadResult expected[] = {kLoadNoMemory, kLoadNoMemory, kLoadNoMemory, kLoadBadFile,
                                 kLoadNoMemory, kLoadNoMemory, kLoadOk};
  for (long k = 1; k <= 7; ++k) {
    OpenedBook opened(BuildBook({Person(1, "Ann van%Lee", "al", "c")}));
    long blocks = MemBlocksOutstanding();
    LoadResult result = kLoadOk;
    {
      ScopedFault fault(kFaultAlloc, k);
      result = opened.Load();
    }
    EXPECT_EQ(result, expected[k - 1]) << "failing allocation " << k;
    if (result != 0) {
      EXPECT_EQ(opened.book->loadReferences, 0);
      EXPECT_EQ(MemBlocksOutstanding(), blocks);
    }
  }
}

TEST(LoadBook, AGroupMemberArrayThatCannotBeAllocatedFailsForLackOfMemory) {
  // Allocations: image, entry, stored name, member array (a name without a
  // "%" is its own display name).
  OpenedBook opened(BuildBook({Group(1, "Team", {1, 2})}));
  ScopedFault fault(kFaultAlloc, 4);
  EXPECT_EQ(opened.Load(), kLoadNoMemory);
}

TEST(LoadBook, OnlyAMissingFileIsAnEmptyBook) {
  OpenedBook opened;
  std::filesystem::create_directory(opened.dir.BookPath());
  EXPECT_NE(opened.Load(), kLoadOk) << "a directory named like the book";
  EXPECT_EQ(opened.book->loadReferences, 0);
  std::filesystem::remove(opened.dir.BookPath());
  abmtest::WriteFile(opened.dir.BookPath(), kAnnAndTeam);
  {
    ScopedFault fault(abmtest::kFaultOpen, 1);
    EXPECT_NE(opened.Load(), kLoadOk) << "a file that cannot be opened";
  }
  {
    ScopedFault fault(abmtest::kFaultRead, 1);
    EXPECT_NE(opened.Load(), kLoadOk) << "a file that cannot be read";
  }
  EXPECT_EQ(opened.book->loadReferences, 0);
  ASSERT_EQ(opened.Load(), kLoadOk);
}

TEST(LoadBook, ShortReadsFromTheSystemAreCompleted) {
  for (abmtest::FaultRepeat repeat : {abmtest::kFaultOnce, abmtest::kFaultFromThenOn}) {
    OpenedBook opened(kAnnAndTeam);
    {
      ScopedFault fault(abmtest::kFaultRead, 1, kFaultShort, repeat);
      ASSERT_EQ(opened.Load(), kLoadOk);
      EXPECT_GT(fault.Calls(), 1) << "the reads went on after a short one";
    }
    EXPECT_EQ(opened.Names(), (Names{"Ann Lee", "Team"}));
  }
}

TEST(SaveBook, WritesNothingWhenTheBookIsClean) {
  OpenedBook opened;
  ASSERT_EQ(opened.Load(), kLoadOk);
  opened.Insert("Ann Lee", 5);
  opened.book->dirty = 0;
  EXPECT_EQ(SaveBook(opened.instance), 0);
  EXPECT_FALSE(FileExists(opened.dir.BookPath()));
}

TEST(SaveBook, RenumbersEntriesAndRemapsGroupMembers) {
  OpenedBook opened(BuildBook({Person(1, "Ann Alpha", "a"), Person(2, "Bob Beta", "b"),
                               Person(3, "Cy Gamma", "c"), Group(4, "Team", {2, 3, 9})}));
  ASSERT_EQ(opened.Load(), kLoadOk);
  DeleteEntryAt(opened.instance, 1);
  ASSERT_EQ(SaveBook(opened.instance), 0);
  EXPECT_EQ(opened.FileBytes(), BuildBook({Person(1, "Ann Alpha", "a"), Person(2, "Cy Gamma", "c"),
                                           Group(3, "Team", {2})}));
  EXPECT_EQ(opened.Ids(), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(Members(opened.book->head->next->next), std::vector<uint16_t>{2});
  EXPECT_EQ(opened.book->nextId, 4);
  EXPECT_EQ(opened.book->dirty, 0);
  unsigned ordinal = 1;
  for (ABMEntry *entry = opened.book->head; entry != nullptr; entry = entry->next) {
    EXPECT_EQ(entry->ordinal, ordinal++);
  }
}

TEST(SaveBook, FollowsTheFirstEntryOfAnIdAndDropsMembersThatNameNothing) {
  // Two entries share ID 5; members 4096+ and 16384+5 name nothing.
  OpenedBook opened(BuildBook({Person(5, "Al A", "a"), Person(5, "Bo B", "b"),
                               Group(6, "Team", {5, 4096, 16389, 6, 5, 0})}));
  ASSERT_EQ(opened.Load(), kLoadOk);
  EXPECT_EQ(Members(opened.book->head->next->next),
            (std::vector<uint16_t>{5, 4096, 16389, 6, 5, 0}))
      << "kept as read until the next save";
  ASSERT_EQ(Resave(opened), 0);
  EXPECT_EQ(opened.FileBytes(), BuildBook({Person(1, "Al A", "a"), Person(2, "Bo B", "b"),
                                           Group(3, "Team", {1, 3, 1})}));
}

TEST(SaveBook, WritesANullCommentOrAddressAsAnEmptyString) {
  OpenedBook opened;
  ASSERT_EQ(opened.Load(), kLoadOk);
  ABMEntry *entry = opened.Insert("Ann Lee", 1, "al", "note");
  MemFree(entry->comment);
  entry->comment = nullptr;
  MemFree(entry->payload);
  entry->payload = nullptr;
  ASSERT_EQ(SaveBook(opened.instance), 0);
  EXPECT_EQ(opened.FileBytes(), BuildBook({Person(1, "Ann Lee", "", "")}));
}

TEST(SaveBook, RoundTripsEmptyGroupsAndEmptyStrings) {
  Bytes file = BuildBook({Group(1, "", {}), Person(2, "Ann Lee", "", ""), Group(3, "Zed", {})});
  OpenedBook opened(file);
  ASSERT_EQ(opened.Load(), kLoadOk);
  ASSERT_EQ(Resave(opened), 0);
  EXPECT_EQ(opened.FileBytes(), file);
}

TEST(SaveBook, RefusesToEncodeAStringTheFileCannotHold) {
  OpenedBook opened(kAnnAndTeam);
  ASSERT_EQ(opened.Load(), kLoadOk);
  ABMEntry *ann = opened.book->head;
  MemFree(ann->comment);
  std::string tooLong(256, 'c');
  ann->comment = MemStrDup(tooLong.c_str());
  EXPECT_NE(Resave(opened), 0);
  EXPECT_EQ(opened.FileBytes(), kAnnAndTeam);
  EXPECT_EQ(opened.book->dirty, 1) << "nothing was committed";
}

// Every I/O call of a save failing in turn, or every write coming up short:
// a failed save leaves the old file, no temporary file and the list's
// numbering, so the caller can undo its change; a save that reports success
// has written the new file.
TEST(SaveBook, AFailedSaveLeavesFileAndListAsTheyWere) {
  Bytes file = BuildBook(
      {Person(3, "Ann Alpha", "a"), Person(1, "Bob Beta", "b"), Group(2, "Team", {1, 3, 7})});
  Bytes saved = BuildBook(
      {Person(1, "Ann Alpha", "a"), Person(2, "Bob Beta", "b"), Group(3, "Team", {2, 1})});
  for (abmtest::FaultMode mode : {abmtest::kFaultFail, kFaultShort}) {
    for (long k = 1;; ++k) {
      OpenedBook opened(file);
      ASSERT_EQ(opened.Load(), kLoadOk);
      opened.book->dirty = 1;
      int result = 0;
      long calls = 0;
      {
        ScopedFault fault(kFaultIo, k, mode);
        result = SaveBook(opened.instance);
        calls = fault.Calls();
      }
      EXPECT_FALSE(FileExists(opened.dir.Join(kPlatTempName))) << k;
      if (result == 0) {
        EXPECT_EQ(opened.FileBytes(), saved) << "I/O call " << k;
        EXPECT_EQ(opened.Ids(), (std::vector<unsigned>{1, 2, 3}));
        if (k > calls) break;
        continue;  // a call the save can do without, or a short write it completed
      }
      EXPECT_EQ(opened.FileBytes(), file) << "failing I/O call " << k;
      EXPECT_EQ(opened.Ids(), (std::vector<unsigned>{3, 1, 2})) << k;
      EXPECT_EQ(Members(opened.book->head->next->next), (std::vector<uint16_t>{1, 3, 7})) << k;
      EXPECT_EQ(opened.book->nextId, 4);
      EXPECT_EQ(opened.book->dirty, 1);
    }
  }
}

TEST(SaveBook, ASaveIntoADirectoryThatDoesNotExistFails) {
  OpenedBook opened;
  EndBookCall(opened.instance);
  ABMTerminate(opened.instance);
  std::string missing = opened.dir.Join("gone");
  ASSERT_EQ(ABMInitialize(&opened.instance, missing.c_str()), 1);
  opened.book = BeginBookCall(opened.instance);
  ASSERT_EQ(opened.Load(), kLoadOk);
  opened.Insert("Ann Lee", 1);
  EXPECT_NE(SaveBook(opened.instance), 0);
}

TEST(ReadCountedString, ReadsLengthAndTextOrFailsWithoutTouchingTheDestination) {
  MemAttach();
  Bytes bytes = ByteWriter().Text("abc").Byte(0).Byte(5).Byte('x').bytes;
  BookReader reader = {bytes.data(), bytes.size(), 0, nullptr};
  LoadResult result = kLoadOk;
  char *text = nullptr;
  ASSERT_EQ(ReadCountedString(&text, &reader, &result), 0);
  EXPECT_STREQ(text, "abc");
  MemFree(text);
  ASSERT_EQ(ReadCountedString(&text, &reader, &result), 0);
  EXPECT_STREQ(text, "") << "length 0 is an empty string, not null";
  MemFree(text);
  char *untouched = reinterpret_cast<char *>(0x1);
  long blocks = MemBlocksOutstanding();
  EXPECT_EQ(ReadCountedString(&untouched, &reader, &result), 1);
  EXPECT_EQ(untouched, reinterpret_cast<char *>(0x1));
  EXPECT_EQ(result, kLoadOk) << "running out of bytes is not running out of memory";
  EXPECT_EQ(MemBlocksOutstanding(), blocks);
  MemDetach();
}

}  // namespace

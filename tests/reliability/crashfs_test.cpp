// The crash model on call sequences written out by hand: the states it
// yields after each call of a file replacement done right, and of the ways
// it is classically done wrong.
#include "crashfs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "support/temp_dir.h"

namespace abmtest {
namespace {

// A failure message prints the kind as its number, so 4 there means kRename.
enum OpKind { kCreate, kWrite, kTruncate, kFlushFile, kRename, kUnlink, kFlushDirectory };

// One step of a scripted sequence, held as a value so that tests can list steps and run them in a
// loop. Fields a kind does not use stay empty.
struct Op {
  OpKind kind;
  std::string path;
  std::string to;  // rename target
  Bytes data;      // written at the end of the file
};

Op Create(const std::string &path) { return {kCreate, path, "", {}}; }
Op Write(const std::string &path, const Bytes &data) { return {kWrite, path, "", data}; }
Op Truncate(const std::string &path) { return {kTruncate, path, "", {}}; }
Op FlushFile(const std::string &path) { return {kFlushFile, path, "", {}}; }
Op Rename(const std::string &from, const std::string &to) { return {kRename, from, to, {}}; }
Op Unlink(const std::string &path) { return {kUnlink, path, "", {}}; }
// The empty path is the root, the one directory these tests use.
Op FlushDirectory() { return {kFlushDirectory, "", "", {}}; }

// Looks the path up before acting, so each step sees the names left by the steps before it. A
// failed ASSERT leaves only this helper; the calling test goes on.
void Apply(CrashFs &fs, const Op &op) {
  CrashInode inode = CrashFsLookup(fs, op.path);
  switch (op.kind) {
    case kCreate:
      // CrashFsCreate would replace an existing entry, so a mistaken sequence has to be caught
      // here.
      ASSERT_EQ(inode, kNoInode) << op.path;
      ASSERT_TRUE(CrashFsCreate(fs, op.path, &inode));
      break;
    case kWrite:
      ASSERT_NE(inode, kNoInode) << op.path;
      // Passing the current size as the offset makes every write an append.
      CrashFsWrite(fs, inode, CrashFsContent(fs, inode).size(), op.data.data(), op.data.size());
      break;
    case kTruncate:
      ASSERT_NE(inode, kNoInode) << op.path;
      CrashFsTruncate(fs, inode, 0);
      break;
    case kFlushFile:
      ASSERT_NE(inode, kNoInode) << op.path;
      CrashFsFlushFile(fs, inode);
      break;
    case kRename:
      ASSERT_TRUE(CrashFsRename(fs, op.path, op.to));
      break;
    case kUnlink:
      ASSERT_TRUE(CrashFsUnlink(fs, op.path));
      break;
    case kFlushDirectory:
      ASSERT_TRUE(CrashFsFlushDirectory(fs, op.path));
      break;
  }
}

// Every state of a space small enough to enumerate.
std::vector<CrashLayout> AllStates(const CrashSpace &space) {
  // EXPECT does not stop the loop, so a larger space is reported but still walked to its end.
  EXPECT_LE(space.total, 100000u);
  std::vector<CrashLayout> states;
  for (uint64_t i = 0; i < space.total; ++i) states.push_back(CrashStateAt(space, i));
  return states;
}

// Both contents span two sectors but stay within one block, so no block boundary joins the
// possible sizes. The unequal lengths also let tests tell a kept size from a kept content.
const Bytes kOld = Bytes(700, 'o');
const Bytes kNew = Bytes(900, 'n');
const std::string kBook = "ADDRBOOK.DAT";
const std::string kTemp = "ADDRBOOK.TMP";

// The book gets inode 0. Both flushes are needed: without the file's, the old content could be
// lost, and without the directory's, the book itself could be missing.
CrashFs OldBook() {
  CrashFs fs = CrashFsEmpty();
  CrashInode inode;
  CrashFsCreate(fs, kBook, &inode);
  CrashFsWrite(fs, inode, 0, kOld.data(), kOld.size());
  CrashFsFlushFile(fs, inode);
  CrashFsFlushDirectory(fs, "");
  return fs;
}

// What the book file may hold after a crash: its contents, "-" for none.
std::set<std::string> BookContents(const CrashFs &fs) {
  // A set folds together states that differ only in other files, such as the temporary one.
  std::set<std::string> contents;
  for (const CrashLayout &state : AllStates(CrashFsSpace(fs))) {
    auto book = state.find(kBook);
    contents.insert(book == state.end() ? "-"
                                        : std::string(book->second.begin(), book->second.end()));
  }
  return contents;
}

std::string Text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// The book never goes missing here, since the rename swaps its entry in a single change. Before
// the rename, all the uncertainty lies in the temporary file, which BookContents does not look at.
TEST(CrashModel, AReplacementFlushedBeforeAndAfterItsRenameIsTheOldFileOrTheNewOne) {
  const std::string old = Text(kOld), fresh = Text(kNew);
  struct Step {
    Op op;
    std::set<std::string> book;  // what the book may hold after it
  } steps[] = {
      {Create(kTemp), {old}},      {Write(kTemp, kNew), {old}},
      {FlushFile(kTemp), {old}},   {Rename(kTemp, kBook), {old, fresh}},
      {FlushDirectory(), {fresh}},
  };
  CrashFs fs = OldBook();
  EXPECT_EQ(BookContents(fs), std::set<std::string>{old});
  for (const Step &step : steps) {
    Apply(fs, step.op);
    // Checked after every step, because a crash may fall between any two of them.
    EXPECT_EQ(BookContents(fs), step.book) << "after op " << step.op.kind;
  }
  EXPECT_TRUE(CrashFsAllDurable(fs));
  CrashSpace space = CrashFsSpace(fs);
  ASSERT_EQ(space.total, 1u);
  // The temporary name must be gone as well, so the whole layout is compared.
  EXPECT_EQ(CrashStateAt(space, 0), (CrashLayout{{kBook, kNew}}));
}

TEST(CrashModel, RenamingUnflushedDataCanLeaveAnEmptyZeroedOrTornBook) {
  // 900 bytes span two sectors: the size is 0 or 900 and each sector old
  // (zeros, never written) or new.
  CrashFs fs = OldBook();
  // No FlushFile in this sequence. The directory flush makes the rename certain, so the book is
  // always the new inode, whose durable content is still empty.
  for (const Op &op : {Create(kTemp), Write(kTemp, kNew), Rename(kTemp, kBook), FlushDirectory()}) {
    Apply(fs, op);
  }
  std::set<std::string> book = BookContents(fs);
  Bytes torn = kNew;
  // Keeps the first 512 bytes new and zeros the other 388: the first sector reached the disk and
  // the second did not.
  std::fill(torn.begin() + kCrashSectorSize, torn.end(), 0);
  // Five contents from eight states: the four with size 0 all read as empty, and the four with
  // size 900 all differ.
  std::set<std::string> expected{
      "", std::string(900, '\0'), Text(kNew), Text(torn),
      std::string(kCrashSectorSize, '\0') + std::string(900 - kCrashSectorSize, 'n')};
  EXPECT_EQ(book, expected);
  EXPECT_EQ(CrashFsSpace(fs).total, 8u);  // 2 sizes x 2 x 2 sector versions (some alike)
}

TEST(CrashModel, ARenameNotFlushedByItsDirectoryCanBeLost) {
  CrashFs fs = OldBook();
  for (const Op &op : {Create(kTemp), Write(kTemp, kNew), FlushFile(kTemp), Rename(kTemp, kBook)}) {
    Apply(fs, op);
  }
  // Creation and rename are both pending, giving four subsets. Keeping the rename yields the new
  // book with or without the creation, and losing it leaves the old one.
  EXPECT_EQ(BookContents(fs), (std::set<std::string>{Text(kOld), Text(kNew)}));
  EXPECT_FALSE(CrashFsAllDurable(fs));
}

TEST(CrashModel, DirectoryChangesAreKeptOrLostWholeAndApplyInOrder) {
  // A stale temporary file is removed, a new one made and renamed over the
  // book.  Kept renames carry the file they moved, whether or not the
  // creation before them was kept.
  CrashFs fs = OldBook();
  CrashInode stale;
  ASSERT_TRUE(CrashFsCreate(fs, kTemp, &stale));
  // Makes the stale entry durable, so that losing the unlink below can bring it back.
  CrashFsFlushDirectory(fs, "");
  for (const Op &op : {Unlink(kTemp), Create(kTemp), Rename(kTemp, kBook)}) {
    Apply(fs, op);
  }
  // Read after the rename, this is the inode of the newly created file.
  CrashInode book = CrashFsLookup(fs, kBook);
  CrashSpace space = CrashFsSpace(fs);
  std::set<std::map<std::string, CrashInode>> namespaces;
  for (const CrashNamespace &names : space.namespaces) namespaces.insert(names.entries);
  // Eight subsets come down to four namespaces. The four that keep the rename are alike, as it
  // sets the book and removes the temporary name, whichever file held it. Creation without the
  // rename gives one namespace, with or without the unlink.
  EXPECT_EQ(namespaces, (std::set<std::map<std::string, CrashInode>>{
                            {{kBook, 0}, {kTemp, stale}},
                            {{kBook, 0}},
                            {{kBook, 0}, {kTemp, book}},
                            {{kBook, book}},
                        }));
}

TEST(CrashModel, RewritingInPlaceCanMixEveryContentASectorHadSinceTheFlush) {
  // Truncated, then written: each sector old, zeroed or new; size 700, 0 or
  // 900.
  CrashFs fs = OldBook();
  // Queues an empty image of its own, which is where size 0 and the zeroed sectors come from.
  Apply(fs, Truncate(kBook));
  Apply(fs, Write(kBook, kNew));
  CrashSpace space = CrashFsSpace(fs);
  EXPECT_EQ(space.total, 3u * 3u * 3u);
  std::set<std::string> book = BookContents(fs);
  EXPECT_EQ(book.count(Text(kOld)), 1u);
  EXPECT_EQ(book.count(Text(kNew)), 1u);
  EXPECT_EQ(book.count(std::string(700, '\0')), 1u);
  // A torn mix: the new size, with the first sector still old and the second new.
  EXPECT_EQ(book.count(std::string(512, 'o') + std::string(388, 'n')), 1u);
}

TEST(CrashModel, AGrowingFileMayKeepAnyBlockBoundaryAsItsSize) {
  CrashFs fs = CrashFsEmpty();
  Bytes big(3 * kCrashBlockSize, 'b');
  Apply(fs, Create(kBook));
  // Settles the name before the write, so there is one namespace and the total counts only file
  // choices.
  CrashFsFlushDirectory(fs, "");
  Apply(fs, Write(kBook, big));
  CrashSpace space = CrashFsSpace(fs);
  ASSERT_EQ(space.files.size(), 1u);
  EXPECT_EQ(space.files[0].sizes, (std::vector<uint64_t>{0, 4096, 8192, 12288}));
  // 12288 / 512 = 24 sectors, each either zeros or new.
  EXPECT_EQ(space.files[0].sectors.size(), 24u);
  // That is 67,108,864 states, far above the limit in AllStates, so only the counts are checked.
  EXPECT_EQ(space.total, uint64_t{4} << 24);
  EXPECT_NEAR(space.log10Total, std::log10(4.0 * (1 << 24)), 1e-9);
}

TEST(CrashModel, SampledStatesAreStatesOfTheEnumerationAndStartWithTheCorners) {
  CrashFs fs = OldBook();
  for (const Op &op : {Unlink(kBook), Create(kTemp), Write(kTemp, kNew), Rename(kTemp, kBook)}) {
    Apply(fs, op);
  }
  // Five namespaces: the old book alone, nothing, the old book with the temporary file, the
  // temporary file alone, and the new book alone. Their counts are 1 + 1 + 8 + 8 + 8 = 26, and
  // since empty files look alike, 17 distinct layouts remain.
  CrashSpace space = CrashFsSpace(fs);
  std::set<uint64_t> all;
  for (const CrashLayout &state : AllStates(space)) all.insert(CrashLayoutHash(state));
  std::set<uint64_t> drawn;
  for (uint64_t draw = 0; draw < 400; ++draw) {
    // A fixed seed makes the draws the same on every run, which the coverage check after the loop
    // relies on.
    CrashLayout state = CrashStateDrawn(space, 7, draw);
    ASSERT_EQ(all.count(CrashLayoutHash(state)), 1u) << DescribeLayout(state);
    drawn.insert(CrashLayoutHash(state));
    EXPECT_EQ(state == CrashStateDrawn(space, 7, draw), true) << "the same seed draws the same";
  }
  EXPECT_EQ(drawn, all) << "400 draws of " << all.size() << " states miss some";
  // Corners: each namespace as flushed, then as it is now.
  EXPECT_EQ(CrashStateDrawn(space, 7, 0).count(kBook), 1u);
  // Draw 0 is the first namespace with no change kept: the unlink is lost and the old book is
  // still there.
  EXPECT_EQ(CrashStateDrawn(space, 7, 0).at(kBook), kOld);
}

TEST(CrashModel, StatesAreLaidOutAsTheOnlyFilesOfADirectory) {
  TempDir source, target;
  ASSERT_TRUE(WriteFile(source.BookPath(), kOld));
  ASSERT_TRUE(WriteFile(source.Join(kTemp), kNew));
  CrashFs fs = CrashFsFromDirectory(source.path);
  EXPECT_TRUE(CrashFsAllDurable(fs));
  // Present beforehand so that the last check can show it was removed.
  ASSERT_TRUE(WriteFile(target.Join("LEFTOVER"), kNew));
  // Everything loaded is durable, so state 0 is the only one. The temporary space may end with
  // this statement because the layout is returned by value.
  CrashLayout state = CrashStateAt(CrashFsSpace(fs), 0);
  ASSERT_TRUE(CrashLayOut(state, target.path));
  EXPECT_EQ(ReadFile(target.BookPath()), kOld);
  EXPECT_EQ(ReadFile(target.Join(kTemp)), kNew);
  EXPECT_FALSE(FileExists(target.Join("LEFTOVER")));
}

}  // namespace
}  // namespace abmtest

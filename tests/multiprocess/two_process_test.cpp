// Two programs on one book.  This process holds a view while the book driver,
// a second process, changes the book; the change made here next must keep
// what the driver wrote, and a deletion must take the entry the view showed
// or nothing, never another one.  Then the writer lock itself: its bounded
// wait and its file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abm.h"
#include "api/changes.h"
#include "driver_runner.h"
#include "harness.h"
#include "platform/platform.h"
#include "store/bookfile.h"
#include "sweep.h"

namespace abmtest {
namespace {

// Each entry of a book file as "name <address>" or "name {member, ...}",
// members by the names of the entries their IDs give in the same file.
std::vector<std::string> Describe(const Bytes &file) {
  auto entries = ParseBook(file);
  if (!entries) return {"<not a whole book>"};
  std::vector<std::string> lines;
  for (const FixtureEntry &entry : *entries) {
    if (!entry.group) {
      lines.push_back(entry.name + " <" + entry.address + ">");
      continue;
    }
    std::string line = entry.name + " {";
    for (size_t i = 0; i < entry.members.size(); ++i) {
      for (const FixtureEntry &member : *entries) {
        if (member.id == entry.members[i]) line += (i == 0 ? "" : ", ") + member.name;
      }
    }
    lines.push_back(line + "}");
  }
  return lines;
}

enum class Action { Add, Delete };

struct TwoProcessCase {
  const char *title;
  std::vector<FixtureEntry> initial;
  std::vector<std::string> other;  // the driver's command; its directory goes second
  Action action;
  int index;  // Delete: the index in the all-entries view held from the start
  std::vector<std::string> expected;
};

void PrintTo(const TwoProcessCase &c, std::ostream *out) { *out << c.title; }

class TwoProcesses : public ::testing::TestWithParam<TwoProcessCase> {};

TEST_P(TwoProcesses, TheChangeHereKeepsTheOtherProgramsWorkAndDeletesNothingElse) {
  const TwoProcessCase &c = GetParam();
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.BookPath(), BuildBook(c.initial)));
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ABMViewHandle view = ABMInitView(instance, 1);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(ABMGetViewCount(view), static_cast<int>(c.initial.size()));

  std::vector<std::string> command = c.other;
  command.insert(command.begin() + 1, dir.path);
  ASSERT_EQ(RunDriver(command), 0) << "the other program's " << c.other[0];

  if (c.action == Action::Add) {
    EXPECT_EQ(ABMAddItem(instance, "Cy Gamma", "cy", nullptr), 1);
  } else {
    EXPECT_EQ(ABMDeleteViewItem(view, c.index), 1);
  }
  EXPECT_EQ(Describe(ReadFile(dir.BookPath())), c.expected);
  EXPECT_EQ(ABMGetViewCount(view), static_cast<int>(c.expected.size())) << "the held view";
  ABMFreeView(view);
  ABMTerminate(instance);
}

std::vector<TwoProcessCase> Cases() {
  const FixtureEntry ann = Person(1, "Ann Alpha", "ann");
  const FixtureEntry bob = Person(2, "Bob Beta", "bob");
  return {
      {"an addition keeps what the other program added",
       {ann},
       {"add", "Bob Beta", "bob"},
       Action::Add,
       0,
       {"Ann Alpha <ann>", "Bob Beta <bob>", "Cy Gamma <cy>"}},
      {"a deletion finds its entry after the other program added in front",
       {Person(1, "Bob Beta", "bob"), Person(2, "Cy Gamma", "cy")},
       {"add", "Al Aaron", "al"},
       Action::Delete,
       0,
       {"Al Aaron <al>", "Cy Gamma <cy>"}},
      {"a deletion of an entry the other program deleted deletes nothing",
       {ann, bob, Person(3, "Cy Gamma", "cy")},
       {"delete", "Bob Beta"},
       Action::Delete,
       1,
       {"Ann Alpha <ann>", "Cy Gamma <cy>"}},
      {"a deletion of an entry the other program changed deletes nothing",
       {ann, bob, Person(3, "Cy Gamma", "cy")},
       {"change", "Bob Beta", "bob@new"},
       Action::Delete,
       1,
       {"Ann Alpha <ann>", "Bob Beta <bob@new>", "Cy Gamma <cy>"}},
      {"a group is found by its members after the other program renumbered them",
       {ann, Group(2, "Team", {1})},
       {"add", "Al Aaron", "al"},
       Action::Delete,
       1,
       {"Al Aaron <al>", "Ann Alpha <ann>"}},
      {"a group whose members the other program changed is not deleted",
       {ann, bob, Group(3, "Team", {1, 2})},
       {"delete", "Ann Alpha"},
       Action::Delete,
       2,
       {"Bob Beta <bob>", "Team {Bob Beta}"}},
  };
}

std::string CaseName(const ::testing::TestParamInfo<TwoProcessCase> &info) {
  return CamelCase(info.param.title);
}

INSTANTIATE_TEST_SUITE_P(SharedBook, TwoProcesses, ::testing::ValuesIn(Cases()), CaseName);

std::string LockPath(const TempDir &dir) { return dir.Join("ADDRBOOK.LCK"); }

// Another holder keeps the lock past the wait: the change gives up with 0
// and the book, in memory and on disk, is as it was.
TEST(WriterLock, AChangeGivesUpAfterTheBoundedWaitWithNothingChanged) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.BookPath(),
                        BuildBook({Person(1, "Ann Alpha", "ann"), Person(2, "Bob Beta", "bob")})));
  Bytes before = ReadFile(dir.BookPath());
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ABMViewHandle view = ABMInitView(instance, 1);
  PlatLock holder;
  ASSERT_EQ(PlatLockBook(LockPath(dir).c_str(), 0, &holder), kPlatLocked);
  SetBookLockWait(200);
  EXPECT_EQ(ABMAddItem(instance, "Cy Gamma", "cy", nullptr), 0);
  EXPECT_EQ(ABMDeleteViewItem(view, 0), 0);
  EXPECT_EQ(ReadFile(dir.BookPath()), before);
  EXPECT_EQ(ABMGetViewCount(view), 2);
  PlatUnlockBook(holder);
  EXPECT_EQ(ABMAddItem(instance, "Cy Gamma", "cy", nullptr), 1) << "the lock is free again";
  EXPECT_EQ(ABMGetViewCount(view), 3);
  SetBookLockWait(kPlatBusyWaitMilliseconds);
  ABMFreeView(view);
  ABMTerminate(instance);
}

// A change set is one change: it starts from the file as another program
// left it and holds the lock from its beginning to its end, commit or not.
TEST(WriterLock, AChangeSetHoldsTheLockFromItsBeginningToItsEnd) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.BookPath(), BuildBook({Person(1, "Ann Alpha", "ann")})));
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ABMViewHandle view = ABMInitView(instance, 1);
  ASSERT_EQ(RunDriver({"add", dir.path, "Bob Beta", "bob"}), 0);
  for (bool commit : {false, true}) {
    ABMChanges *changes = BeginChanges(instance, nullptr);
    ASSERT_NE(changes, nullptr);
    EXPECT_EQ(ChangesCount(changes, 1), 2) << "the set starts from the file as it is";
    EXPECT_EQ(ChangesAddPerson(changes, "Cy Gamma", "cy", nullptr, nullptr), kChangeOk);
    PlatLock other;
    EXPECT_EQ(PlatLockBook(LockPath(dir).c_str(), 0, &other), kPlatLockBusy);
    if (commit) {
      EXPECT_EQ(CommitChanges(changes), kChangeOk);
    } else {
      AbandonChanges(changes);
    }
    ASSERT_EQ(PlatLockBook(LockPath(dir).c_str(), 0, &other), kPlatLocked) << commit;
    PlatUnlockBook(other);
  }
  EXPECT_EQ(Describe(ReadFile(dir.BookPath())),
            (std::vector<std::string>{"Ann Alpha <ann>", "Bob Beta <bob>", "Cy Gamma <cy>"}));
  ABMFreeView(view);
  ABMTerminate(instance);
}

// Opening, reading and calls refused for their input never make the lock
// file; the first change that reaches the disk does, and it stays, holding
// nothing but the waiters' ticket counter and the count of saves.
TEST(WriterLock, TheLockFileIsMadeByTheFirstChangeOnlyAndHoldsOnlyItsCounters) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.BookPath(), BuildBook({Group(1, "Team", {})})));
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  ABMViewHandle persons = ABMInitView(instance, 0);
  ASSERT_NE(persons, nullptr);
  EXPECT_EQ(ABMGetViewCount(persons), 0);
  EXPECT_EQ(ABMGetViewItem(persons, 0), nullptr);
  EXPECT_EQ(ABMExpandGroup(instance, "Team", 1), nullptr);
  EXPECT_EQ(ABMAddItem(instance, "", "a", nullptr), 0);
  EXPECT_EQ(ABMAddItem(instance, std::string(25, 'n').c_str(), "a", nullptr), 0);
  EXPECT_EQ(ABMDeleteViewItem(persons, 0), 1) << "no entry there";
  bool exists = true;
  ReadFile(LockPath(dir), &exists);
  EXPECT_FALSE(exists) << "made by a call that never changed the book";

  EXPECT_EQ(ABMAddItem(instance, "Ann Alpha", "ann", nullptr), 1);
  EXPECT_TRUE(HoldsOnlyItsCounters(ReadFile(LockPath(dir), &exists)));
  EXPECT_EQ(SavesCounted(ReadFile(LockPath(dir))), 1u);
  EXPECT_TRUE(exists) << "made by the first change";
  EXPECT_EQ(ABMDeleteViewItem(persons, 0), 1);
  EXPECT_EQ(ABMGetViewCount(persons), 0);
  EXPECT_TRUE(HoldsOnlyItsCounters(ReadFile(LockPath(dir), &exists)));
  EXPECT_EQ(SavesCounted(ReadFile(LockPath(dir))), 2u) << "the count of a save";
  EXPECT_TRUE(exists) << "never removed";
  ABMFreeView(persons);
  ABMTerminate(instance);
}

}  // namespace
}  // namespace abmtest

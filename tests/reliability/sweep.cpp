#include "sweep.h"

#include <gtest/gtest.h>

#include "api/changes.h"
#include "api/internal.h"
#include "books.h"
#include "memory/memory.h"

namespace abmtest {

void PrintTo(const Observation &o, std::ostream *out) {
  *out << (o.fileExists ? std::to_string(o.file.size()) + "-byte file" : "no file") << ", "
       << o.books << " books, " << o.views << " views, attached " << o.attach << ", "
       << Describe(o.book);
}

namespace {

std::string Where(const Scenario &s, const Fault &fault, long k) {
  const char *what = fault.cls == kFaultAlloc ? "allocation" : "I/O call";
  const char *how = fault.mode == kFaultShort ? "coming up short" : "failing";
  const char *after = fault.repeat == kFaultFromThenOn ? " and every later one" : "";
  return std::string(s.title) + " with " + what + " " + std::to_string(k) + after + " " + how;
}

}  // namespace

int RunChangeScript(ABMInstance *instance, const Scenario &s) {
  ABMChanges *changes = BeginChanges(instance, nullptr);
  if (changes == nullptr) return 0;
  ABMChangeEntry made[4] = {};
  ABMChangeEntry crew = nullptr;
  bool ok = ChangesAddPerson(changes, s.name, s.address, s.comment, &made[0]) == kChangeOk &&
            ChangesAddPerson(changes, "Zed Adams", "za", "z", &made[1]) == kChangeOk &&
            ChangesAddPerson(changes, "Amy Adams", "aa", nullptr, &made[2]) == kChangeOk &&
            ChangesAddPerson(changes, "Bea Ray", "bea", "b", &made[3]) == kChangeOk &&
            ChangesAddGroup(changes, "Crew", "the crew", &crew) == kChangeOk;
  ABMChangeEntry old = ok ? ChangesEntryAt(changes, 1, 0) : nullptr;
  ABMChangeEntry members[] = {made[1], old};
  ok = ok && old != nullptr && ChangesSetMembers(changes, crew, members, 2) == kChangeOk &&
       ChangesAddMember(changes, crew, made[3]) == kChangeOk &&
       ChangesReplace(changes, made[2], "Amy Zulu", nullptr, "renamed") == kChangeOk;
  ABMChangeEntry doomed = ok ? ChangesEntryAt(changes, 1, s.index) : nullptr;
  ok = ok && doomed != nullptr && ChangesDelete(changes, doomed) == kChangeOk;
  if (!ok) {
    AbandonChanges(changes);
    return 0;
  }
  return CommitChanges(changes) == kChangeOk ? 1 : 0;
}

bool Failed(Op op, const Outcome &outcome) {
  switch (op) {
    case Op::Initialize:
    case Op::AddItem:
    case Op::DeleteViewItem:
    case Op::ChangeSet:
      return outcome.result == 0;
    case Op::InitView:
    case Op::GetViewItem:
    case Op::ExpandGroup:
      return !outcome.handed;
    case Op::Terminate:
      return false;
  }
  return false;
}

namespace {

class World {
 public:
  explicit World(const Scenario &s) : s_(s) {
    if (s.file) WriteFile(dir_.BookPath(), *s.file);
    if (s.anchored) ABMInitialize(&anchor_, dir_.Join("anchor").c_str());
    if (s.peer || s.op != Op::Initialize) ABMInitialize(&instance_, dir_.path.c_str());
    if (s.heldView >= 0) view_ = ABMInitView(instance_, s.heldView);
    if (s.savedMeanwhile) WriteFile(dir_.BookPath(), *s.savedMeanwhile);
  }

  Observation Observe() const {
    Observation o;
    o.file = ReadFile(dir_.BookPath(), &o.fileExists);
    o.book = SnapshotBook(dir_.path);
    o.books = BookRecordCount();
    o.views = ViewRecordCount();
    o.attach = MemAttachCount();
    return o;
  }

  Outcome Perform() {
    Outcome out;
    switch (s_.op) {
      case Op::Initialize: {
        ABMInstance *made = reinterpret_cast<ABMInstance *>(1);
        out.result = ABMInitialize(&made, dir_.path.c_str());
        out.handed = made != nullptr;
        if (made != nullptr) made_.push_back(made);
        if ((out.result == 1) != out.handed) ADD_FAILURE() << "result and instance disagree";
        break;
      }
      case Op::AddItem:
        out.result = ABMAddItem(instance_, s_.name, s_.address, s_.comment);
        break;
      case Op::InitView: {
        ABMViewHandle view = ABMInitView(instance_, 1);
        out.handed = view != nullptr;
        if (view != nullptr) {
          out.result = ABMGetViewCount(view);
          ABMFreeView(view);
        }
        break;
      }
      case Op::GetViewItem: {
        ABMItem *item = ABMGetViewItem(view_, s_.index);
        out.handed = item != nullptr;
        if (item != nullptr) out.item = ValueOf(item);
        ABMFreeItem(item);
        break;
      }
      case Op::DeleteViewItem:
        out.result = ABMDeleteViewItem(view_, s_.index);
        break;
      case Op::ExpandGroup: {
        ABMGroupItem *first = ABMExpandGroup(instance_, s_.name, s_.recurse);
        out.handed = first != nullptr;
        out.list = GroupValues(first);
        ABMFreeGroup(first);
        break;
      }
      case Op::ChangeSet:
        out.result = RunChangeScript(instance_, s_);
        break;
      case Op::Terminate:
        out.result = ABMTerminate(instance_);
        instance_ = nullptr;
        view_ = nullptr;  // released with its instance
        break;
    }
    if (instance_ != nullptr) out.failure = LastBookFailure(instance_);
    return out;
  }

  // Releases everything and checks that nothing stayed behind.
  void TearDown(const std::string &where) {
    for (ABMInstance *made : made_) ABMTerminate(made);
    made_.clear();
    if (view_ != nullptr) {
      EXPECT_EQ(ABMFreeView(view_), 1) << where;
    }
    if (instance_ != nullptr) ABMTerminate(instance_);
    if (anchor_ != nullptr) {
      // The anchor's instance is the only block left while it is attached.
      EXPECT_EQ(MemBlocksOutstanding(), 1) << where << ": blocks leaked";
      ABMTerminate(anchor_);
    }
    EXPECT_EQ(MemAttachCount(), 0u) << where << ": attachment left";
    EXPECT_EQ(BookRecordCount(), 0u) << where << ": book record left";
    EXPECT_EQ(ViewRecordCount(), 0u) << where << ": view record left";
    EXPECT_FALSE(FileExists(dir_.Join(kPlatTempName))) << where << ": temporary file left";
  }

 private:
  const Scenario &s_;
  TempDir dir_;
  ABMInstance *anchor_ = nullptr;
  ABMInstance *instance_ = nullptr;
  ABMViewHandle view_ = nullptr;
  std::vector<ABMInstance *> made_;
};

}  // namespace

namespace {

std::vector<EntrySnapshot> ListOfFile(const std::optional<Bytes> &file) {
  TempDir dir;
  if (file) WriteFile(dir.BookPath(), *file);
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, dir.path.c_str()) != 1) return {};
  ABMViewHandle view = ABMInitView(instance, 1);
  std::vector<EntrySnapshot> entries = SnapshotBook(dir.path).entries;
  ABMFreeView(view);
  ABMTerminate(instance);
  return entries;
}

}  // namespace

SweepRun RunScenario(const Scenario &s, const Fault &fault, long k) {
  SweepRun run;
  std::string where = Where(s, fault, k);
  // Block counts start from zero in every run, so a leak cannot hide.
  EXPECT_EQ(MemBlocksOutstanding(), 0) << where << ": blocks left by an earlier run";
  run.fileList = ListOfFile(s.savedMeanwhile ? s.savedMeanwhile : s.file);
  {
    World world(s);
    run.before = world.Observe();
    {
      ScopedFault armed(fault.cls, k, fault.mode, fault.repeat);
      run.outcome = world.Perform();
      run.calls = armed.Calls();
    }
    run.after = world.Observe();
    if (k != 0 && Failed(s.op, run.outcome)) {
      run.retried = true;
      run.retryOutcome = world.Perform();
      run.afterRetry = world.Observe();
    }
    world.TearDown(where);
  }
  EXPECT_EQ(MemBlocksOutstanding(), 0) << where << ": blocks leaked";
  return run;
}

namespace {

// The book as it was, except for what the failure rules let move: a failed
// insertion has used up one next ID; the list may have been brought up to
// the file, as it is now, before the failure (and is then that file's
// list); an unloaded book's count and next ID are set anew by its next load.
bool UnchangedBook(const BookSnapshot &before, const BookSnapshot &after, bool nextIdMayAdvance,
                   const std::vector<EntrySnapshot> &fileList) {
  BookSnapshot adjusted = after;
  bool refreshed = after.entries != before.entries && after.entries == fileList;
  if (refreshed || (before.loadReferences == 0 && after.loadReferences == 0)) {
    adjusted.nextId = before.nextId;
    adjusted.entryCount = before.entryCount;
  }
  if (refreshed) adjusted.entries = before.entries;
  if (nextIdMayAdvance && after.nextId == static_cast<uint16_t>(before.nextId + 1)) {
    adjusted.nextId = before.nextId;
  }
  return adjusted == before;
}

}  // namespace

void CheckRun(const Scenario &s, const Fault &fault, const SweepRun &ref, const SweepRun &run,
              long k) {
  std::string where = Where(s, fault, k);
  const Observation &before = run.before;
  const Observation &after = run.after;
  EXPECT_EQ(after.book.dirty, 0) << where;
  bool failed = Failed(s.op, run.outcome);
  if (failed) {
    EXPECT_EQ(after.fileExists, before.fileExists) << where;
    EXPECT_EQ(after.file, before.file) << where << ": file changed by a failed call";
    EXPECT_EQ(after.books, before.books) << where;
    EXPECT_EQ(after.views, before.views) << where;
    EXPECT_EQ(after.attach, before.attach) << where;
    EXPECT_TRUE(UnchangedBook(before.book, after.book, s.op == Op::AddItem, run.fileList))
        << where << "\nbefore " << Describe(before.book) << "\nafter  " << Describe(after.book);
    if (run.retried) {
      EXPECT_EQ(run.retryOutcome.result, ref.outcome.result) << where << ": retry differs";
      EXPECT_EQ(run.retryOutcome.item, ref.outcome.item) << where << ": retry differs";
      EXPECT_EQ(run.retryOutcome.list, ref.outcome.list) << where << ": retry differs";
      EXPECT_EQ(run.afterRetry.file, ref.after.file) << where << ": retry wrote another file";
      Observation a = run.afterRetry;
      Observation b = ref.after;
      a.attach = b.attach = 0;  // the retry's own instance, if any, counts once more
      a.book.openCount = b.book.openCount;
      EXPECT_EQ(a.book, b.book) << where << "\nretry " << Describe(a.book) << "\nref   "
                                << Describe(b.book);
    }
    return;
  }
  switch (s.op) {
    case Op::AddItem:
      // An addition that succeeds stores everything it was given: a copy
      // that cannot be made fails the call instead.
      EXPECT_EQ(run.outcome.result, 1) << where;
      EXPECT_EQ(after.file, ref.after.file) << where;
      EXPECT_EQ(after.book, ref.after.book)
          << where << "\ngot " << Describe(after.book) << "\nref " << Describe(ref.after.book);
      break;
    case Op::GetViewItem:
      ASSERT_TRUE(run.outcome.item && ref.outcome.item) << where;
      EXPECT_TRUE(FieldsNullOrEqual(*run.outcome.item, *ref.outcome.item)) << where;
      EXPECT_EQ(after, ref.after) << where;
      break;
    case Op::ExpandGroup:
      EXPECT_TRUE(IsDegradedSubsequence(run.outcome.list, ref.outcome.list)) << where;
      EXPECT_EQ(after, ref.after) << where;
      break;
    default:
      EXPECT_EQ(run.outcome.result, ref.outcome.result) << where;
      EXPECT_EQ(after, ref.after) << where << "\ngot " << Describe(after.book) << "\nref "
                                  << Describe(ref.after.book);
      break;
  }
}

Scenario MakeScenario(const char *title, Op op, std::optional<Bytes> file) {
  Scenario s;
  s.title = title;
  s.op = op;
  s.file = std::move(file);
  return s;
}

std::vector<Scenario> SavedMeanwhileScenarios() {
  struct Case {
    const char *title;
    Op op;
    Bytes file;
    Bytes saved;
    int heldView;
    int index;
  };
  std::vector<Scenario> all;
  for (const Case &c : std::vector<Case>{
           {"add after another program saved", Op::AddItem, GroupsBook(),
            GroupsBookSavedByAnother(), 1, 0},
           {"delete a group member after another program saved", Op::DeleteViewItem, GroupsBook(),
            GroupsBookSavedByAnother(), 1, 0},
           {"delete an entry another program deleted", Op::DeleteViewItem, SortedPersonsBook(),
            SortedPersonsWithoutBob(), 0, 1},
       }) {
    Scenario s = MakeScenario(c.title, c.op, c.file);
    s.heldView = c.heldView;
    s.savedMeanwhile = c.saved;
    s.index = c.index;
    s.name = "Kim Park";
    s.address = "kp";
    all.push_back(s);
  }
  return all;
}

std::string CamelCase(const char *title) {
  std::string name;
  bool upper = true;
  for (const char *c = title; *c != 0; ++c) {
    if (*c == ' ' || *c == '-') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return name;
}

}  // namespace abmtest

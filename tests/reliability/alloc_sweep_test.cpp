// Allocation failure sweep: each scenario runs once to count its platform
// allocations, then once for every k with the k-th allocation failing, and
// once more for every k with every allocation from the k-th on failing (the
// memory stays short, so no cleanup may need any).  A failed run must
// report the operation's failure value, leave the file and the book record
// as they were (so that running it again gives exactly the unfaulted
// result), and leak nothing.
#include <gtest/gtest.h>

#include <cstdio>

#include "books.h"
#include "sweep.h"

namespace abmtest {
namespace {

struct AllocCase {
  Scenario scenario;
  FaultRepeat repeat;
};

void PrintTo(const AllocCase &c, std::ostream *out) {
  *out << c.scenario.title << (c.repeat == kFaultFromThenOn ? " (from then on)" : "");
}

class AllocationSweep : public ::testing::TestWithParam<AllocCase> {};

TEST_P(AllocationSweep, EveryFailingAllocationLeavesTheBookAsTheFailureRulesSay) {
  const Scenario &s = GetParam().scenario;
  const Fault kAlloc = {kFaultAlloc, kFaultFail, GetParam().repeat};
  SweepRun ref = RunScenario(s, kAlloc, 0);
  ASSERT_FALSE(Failed(s.op, ref.outcome)) << s.title << " fails without any fault";
  if (s.op != Op::Terminate) {
    ASSERT_GT(ref.calls, 0) << s.title << " allocates nothing";
  }
  long failures = 0;
  for (long k = 1; k <= ref.calls; ++k) {
    SweepRun run = RunScenario(s, kAlloc, k);
    if (Failed(s.op, run.outcome)) ++failures;
    CheckRun(s, kAlloc, ref, run, k);
    if (::testing::Test::HasFailure()) return;
  }
  // One more than were counted changes nothing.
  CheckRun(s, kAlloc, ref, RunScenario(s, kAlloc, ref.calls + 1), ref.calls + 1);
  std::printf("[ sweep    ] %s%s: %ld allocation points, %ld failed the call\n", s.title,
              kAlloc.repeat == kFaultFromThenOn ? " (from then on)" : "", ref.calls, failures);
  RecordProperty("allocation_points", static_cast<int>(ref.calls));
}

std::vector<AllocCase> Cases() {
  std::vector<Scenario> all;
  Scenario s;

  s = MakeScenario("initialize in a fresh process", Op::Initialize, std::nullopt);
  s.anchored = false;
  s.peer = false;
  all.push_back(s);
  s = MakeScenario("initialize on a new directory", Op::Initialize, std::nullopt);
  s.peer = false;
  all.push_back(s);
  s = MakeScenario("initialize on an existing book", Op::Initialize, GroupsBook());
  s.peer = false;
  all.push_back(s);
  s = MakeScenario("initialize on a book another instance has open", Op::Initialize, GroupsBook());
  s.heldView = 1;
  all.push_back(s);

  struct AddCase {
    const char *title;
    std::optional<Bytes> file;
    int heldView;
    const char *name;
    const char *comment;
  };
  for (const AddCase &a : std::vector<AddCase>{
           {"add into a book without a file", std::nullopt, -1, "Jan van%Dijk", nullptr},
           {"add into an empty book held by a view", BuildBook({}), 1, "Ann Lee", "hi"},
           {"add in front of a sorted book", SortedPersonsBook(), -1, "Al Aaron", "front"},
           {"add in the middle of a sorted book held by a view", SortedPersonsBook(), 0, "Di Beta",
            ""},
           {"add at the end of a book with groups", GroupsBook(), 1, "Zoe Zulu", "last"},
           {"add into a book numbered out of order", ShuffledGroupsBook(), 1, "Kim Park", "x"},
       }) {
    s = MakeScenario(a.title, Op::AddItem, a.file);
    s.heldView = a.heldView;
    s.name = a.name;
    s.address = "addr";
    s.comment = a.comment;
    all.push_back(s);
  }

  all.push_back(MakeScenario("load a book with groups", Op::InitView, GroupsBook()));
  all.push_back(MakeScenario("load a book out of order", Op::InitView, ShuffledGroupsBook()));
  s = MakeScenario("open a view on a loaded book", Op::InitView, GroupsBook());
  s.heldView = 0;
  all.push_back(s);

  s = MakeScenario("view a person item", Op::GetViewItem, GroupsBook());
  s.heldView = 1;
  s.index = 0;
  all.push_back(s);
  s = MakeScenario("view a group item", Op::GetViewItem, GroupsBook());
  s.heldView = 1;
  s.index = 3;
  all.push_back(s);

  struct DeleteCase {
    const char *title;
    Bytes file;
    int heldView;
    int index;
  };
  for (const DeleteCase &d : std::vector<DeleteCase>{
           {"delete a person who is a group member", GroupsBook(), 1, 0},
           {"delete a nested group", GroupsBook(), 1, 2},
           {"delete through a persons-only view", ShuffledGroupsBook(), 0, 2},
           {"delete the only entry", BuildBook({Person(1, "Solo Act", "s")}), 1, 0},
       }) {
    s = MakeScenario(d.title, Op::DeleteViewItem, d.file);
    s.heldView = d.heldView;
    s.index = d.index;
    all.push_back(s);
  }

  struct ExpandCase {
    const char *title;
    Bytes file;
    int heldView;
    const char *group;
    int recurse;
  };
  for (const ExpandCase &e : std::vector<ExpandCase>{
           {"expand one level", GroupsBook(), -1, "team", 0},
           {"expand flattened", GroupsBook(), -1, "Team", 1},
           {"expand flattened on a loaded book", ShuffledGroupsBook(), 1, "TEAM", 1},
           {"expand flattened through a cycle", NestedCycleBook(), -1, "Outer", 1},
       }) {
    s = MakeScenario(e.title, Op::ExpandGroup, e.file);
    s.heldView = e.heldView;
    s.name = e.group;
    s.recurse = e.recurse;
    all.push_back(s);
  }

  // Another program saved after the view was read: the change starts from
  // the file as it is now, and a deletion finds its entry by content.
  for (const Scenario &saved : SavedMeanwhileScenarios()) all.push_back(saved);

  struct ChangeCase {
    const char *title;
    std::optional<Bytes> file;
    int heldView;
    int index;
  };
  for (const ChangeCase &c : std::vector<ChangeCase>{
           {"change set creating the file", std::nullopt, -1, 2},
           {"change set on a book with groups", GroupsBook(), -1, 0},
           {"change set on a book out of order held by a view", ShuffledGroupsBook(), 0, 3},
       }) {
    s = MakeScenario(c.title, Op::ChangeSet, c.file);
    s.heldView = c.heldView;
    s.name = "Kim van%Park";
    s.address = "kim@park";
    s.comment = "new";
    s.index = c.index;
    all.push_back(s);
  }

  s = MakeScenario("terminate with a view open", Op::Terminate, GroupsBook());
  s.heldView = 1;
  all.push_back(s);

  std::vector<AllocCase> cases;
  for (FaultRepeat repeat : {kFaultOnce, kFaultFromThenOn}) {
    for (const Scenario &each : all) cases.push_back({each, repeat});
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<AllocCase> &info) {
  return CamelCase(info.param.scenario.title) +
         (info.param.repeat == kFaultFromThenOn ? "FromThenOn" : "");
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocationSweep, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace abmtest

// The machinery of the failure sweeps: a scenario sets up a book, runs one
// exported operation with the k-th call of a fault class failing, and the
// checks compare what it left behind with the unfaulted run.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "store/book.h"
#include "support/faults.h"

namespace abmtest {

enum class Op {
  Initialize,
  AddItem,
  InitView,
  GetViewItem,
  DeleteViewItem,
  ExpandGroup,
  Terminate,
  ChangeSet,  // RunChangeScript in one change set, committed
};

struct Scenario {
  const char *title;
  Op op;
  std::optional<Bytes> file;
  bool anchored = true;  // an instance on another directory keeps the process attached
  bool peer = true;      // an instance on the book exists before the operation
  int heldView = -1;     // includeGroups of a view held across the operation; -1 none
  // The book as another program saved it after the view was taken, just
  // before the operation.
  std::optional<Bytes> savedMeanwhile;
  const char *name = nullptr;
  const char *address = nullptr;
  const char *comment = nullptr;
  int index = 0;
  int recurse = 0;
};

inline void PrintTo(const Scenario &s, std::ostream *out) { *out << s.title; }

struct Outcome {
  int result = 0;
  bool handed = false;  // a handle, item or list came back
  std::optional<ItemValue> item;
  std::vector<ItemValue> list;
  BookFailure failure = {};  // LastBookFailure of the instance after the operation
};

struct Observation {
  bool fileExists = false;
  Bytes file;
  BookSnapshot book;
  size_t books = 0;
  size_t views = 0;
  unsigned attach = 0;
  bool operator==(const Observation &) const = default;
};

void PrintTo(const Observation &o, std::ostream *out);

struct SweepRun {
  long calls = 0;
  // The list the scenario's file loads as, read in a directory of its own:
  // what a book that was not loaded may keep after a failed call.
  std::vector<EntrySnapshot> fileList;
  Observation before;
  Observation after;
  Outcome outcome;
  bool retried = false;
  Outcome retryOutcome;
  Observation afterRetry;
};

struct Fault {
  FaultClass cls;
  FaultMode mode;
  FaultRepeat repeat = kFaultOnce;
};

// The change set the sweeps commit: s.name/address/comment added with three
// more persons, a new group filled with two of them and an old entry, a
// rename, and the entry at all-entries index s.index deleted.  1 when every
// step and the commit succeeded; a failed step abandons the set (0).
int RunChangeScript(ABMInstance *instance, const Scenario &s);

// True when the outcome is the operation's failure value.
bool Failed(Op op, const Outcome &outcome);
// Runs the scenario once with call k of the fault's class failing, or with
// every call from the k-th on (k = 0: no fault), tears everything down and
// checks that nothing leaked.
SweepRun RunScenario(const Scenario &s, const Fault &fault, long k);
// Compares a faulted run with the unfaulted reference run.
void CheckRun(const Scenario &s, const Fault &fault, const SweepRun &ref, const SweepRun &run,
              long k);
Scenario MakeScenario(const char *title, Op op, std::optional<Bytes> file);
// Changes made holding a view while another program saved the book anew:
// an addition, a deletion found by content, and a deletion of an entry that
// program deleted.
std::vector<Scenario> SavedMeanwhileScenarios();
// Test-name form of a scenario title ("add into a book" -> AddIntoABook).
std::string CamelCase(const char *title);

}  // namespace abmtest

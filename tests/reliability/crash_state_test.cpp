// Power-cut test.  Each step of each scenario (an addition, a deletion or a
// change set's commit) runs with its system calls recorded into the crash
// model.  After every call, every state a crash may leave at that moment
// (all of them where there are few, a seeded sample where there are many)
// is laid out in a scratch directory and opened with the library: it must
// load as the book before the step or the book after it, and a save there
// must work and leave nothing behind but the book.  Once the step has
// returned success, only the book after it may load.
//
// ABM_CRASH_SAMPLE sets the sample size (default 3000), ABM_CRASH_SEED the
// seed (default 1), ABM_CRASH_REPORT how many failing states a step reports
// (default 3); ABM_CRASH_TRACE=1 lists the calls of every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "abm.h"
#include "api/changes.h"
#include "books.h"
#include "crash_recorder.h"
#include "crashfs.h"
#include "harness.h"
#include "platform/platform.h"
#include "store/book.h"
#include "support/api_helpers.h"
#include "support/temp_dir.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace abmtest {
namespace {

constexpr uint64_t kEnumerateUpTo = 4096;
const std::string kBookName = kBookFileName;
const char kLockName[] = "ADDRBOOK.LCK";  // a lock file beside the book may stay

uint64_t FromEnvironment(const char *name, uint64_t fallback) {
  const char *text = getenv(name);
  return text != nullptr && *text != 0 ? strtoull(text, nullptr, 10) : fallback;
}

// A book as the library shows it: every item of a view over all entries,
// and each group's members one level deep.
struct BookValue {
  bool loaded = false;
  std::vector<ItemValue> items;
  std::vector<std::vector<std::string>> members;
  bool operator==(const BookValue &) const = default;
};

BookValue ReadBook(ABMInstance *instance, ABMViewHandle view) {
  BookValue book;
  if (view == nullptr) return book;
  book.loaded = true;
  book.items = ViewItems(view);
  for (const ItemValue &item : book.items) {
    if (item.isGroup != 0 && item.name) {
      book.members.push_back(Names(Expand(instance, item.name->c_str(), 0)));
    }
  }
  return book;
}

BookValue ReadBookIn(const std::string &directory) {
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, directory.c_str()) != 1) return {};
  ABMViewHandle view = ABMInitView(instance, 1);
  BookValue book = ReadBook(instance, view);
  if (view != nullptr) ABMFreeView(view);
  ABMTerminate(instance);
  return book;
}

std::string Describe(const BookValue &book) {
  if (!book.loaded) return "does not load";
  std::string text = std::to_string(book.items.size()) + " entries:";
  for (size_t i = 0; i < book.items.size() && i < 4; ++i) {
    text += " " + book.items[i].name.value_or("<null>") + ";";
  }
  return text;
}

// The number of entries of a complete book image with nothing after it, or
// -1.  (A walk rather than ParseBook: it runs for every state.)
long EntriesInImage(const Bytes &file) {
  size_t at = 3, size = file.size();
  if (size < at || file[0] != 0x02) return -1;
  long count = (file[1] | file[2] << 8) & 0x0FFF;
  auto skipText = [&]() {
    if (at >= size) return false;
    at += 1 + file[at];
    return at <= size;
  };
  for (long i = 0; i < count; ++i) {
    if (at + 2 > size) return -1;
    bool group = (file[at + 1] & 0x80) != 0;
    at += 2;
    if (!skipText()) return -1;
    if (group) {
      if (at >= size) return -1;
      at += 1 + 2 * size_t{file[at]};
      if (at > size) return -1;
    } else if (!skipText()) {
      return -1;
    }
    if (!skipText()) return -1;
  }
  return at == size ? count : -1;
}

enum Verdict { kOldBook, kNewBook, kNeither };

bool SameText(const std::optional<std::string> &want, const char *got) {
  return want.has_value() && got != nullptr && *want == got;
}

bool SameItem(const ABMItem *item, const ItemValue &want) {
  return item->isGroup == want.isGroup && item->sortWordOffset == want.sortWordOffset &&
         SameText(want.name, item->name) && SameText(want.address, item->address) &&
         SameText(want.comment, item->comment);
}

// Which of the two books the view shows, reading each item once and
// keeping none (this runs for every state).
Verdict ViewShows(ABMInstance *instance, ABMViewHandle view, const BookValue &oldBook,
                  const BookValue &newBook) {
  if (view == nullptr) return kNeither;
  size_t count = static_cast<size_t>(ABMGetViewCount(view));
  bool old = count == oldBook.items.size(), fresh = count == newBook.items.size();
  size_t group = 0;
  for (size_t i = 0; i < count && (old || fresh); ++i) {
    ABMItem *item = ABMGetViewItem(view, static_cast<int>(i));
    if (item == nullptr) return kNeither;
    old = old && SameItem(item, oldBook.items[i]);
    fresh = fresh && SameItem(item, newBook.items[i]);
    if (item->isGroup != 0 && (old || fresh)) {
      std::vector<std::string> members = Names(Expand(instance, item->name, 0));
      old = old && group < oldBook.members.size() && members == oldBook.members[group];
      fresh = fresh && group < newBook.members.size() && members == newBook.members[group];
      ++group;
    }
    ABMFreeItem(item);
  }
  return fresh ? kNewBook : old ? kOldBook : kNeither;
}

struct Check {
  Verdict verdict = kNeither;
  std::string why;
};

// Opens the state laid out in `directory`, then makes one more change there
// (an addition, or a deletion when the book is full), which must be saved
// and leave only the book and its lock file.
Check CheckState(const std::string &directory, const BookValue &oldBook, const BookValue &newBook) {
  Check check;
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, directory.c_str()) != 1) return {kNeither, "ABMInitialize fails"};
  ABMViewHandle view = ABMInitView(instance, 1);
  check.verdict = ViewShows(instance, view, oldBook, newBook);
  if (check.verdict != kNeither) {
    size_t count = (check.verdict == kNewBook ? newBook : oldBook).items.size();
    bool full = count >= ABM_MAX_ENTRIES;
    const char marker[] = "Zed Aftercrash";
    int saved = full ? ABMDeleteViewItem(view, 0) : ABMAddItem(instance, marker, "zed@after", "");
    Bytes file = ReadFile(directory + "/" + kBookName);
    long want = static_cast<long>(full ? count - 1 : count + 1);
    bool markerSaved = full || std::search(file.begin(), file.end(), marker,
                                           marker + sizeof marker - 1) != file.end();
    if (saved != 1 || EntriesInImage(file) != want || !markerSaved) {
      check = {kNeither, std::string("loads, but the next save ") +
                             (saved != 1 ? "fails" : "writes a wrong file")};
    }
    for (const std::string &name : DirectoryListing(directory)) {
      if (name != kBookName && name != kLockName) {
        check = {kNeither, "loads, but the next save leaves " + name};
      }
    }
  } else {
    check.why = Describe(ReadBook(instance, view));
  }
  if (view != nullptr) ABMFreeView(view);
  ABMTerminate(instance);
  return check;
}

// What the files of a directory hold now, in the model and on disk.
CrashLayout CurrentLayout(const CrashFs &fs) {
  CrashLayout layout;
  for (const auto &[name, inode] : fs.directories.at("").current) {
    layout[name] = CrashFsContent(fs, inode);
  }
  return layout;
}

CrashLayout DiskLayout(const std::string &directory) {
  CrashLayout layout;
  for (const std::string &name : DirectoryListing(directory)) {
    layout[name] = ReadFile(directory + "/" + name);
  }
  return layout;
}

// One change to the book, made through an instance opened beforehand;
// returns 1 when it reported success.  Anything that saves the book is one
// more step of this kind (a change set's commit is one); nothing else here
// needs to know.
struct Step {
  const char *what;
  int (*run)(ABMInstance *instance);
};

int DeleteThroughAView(ABMInstance *instance, int includeGroups, int index) {
  ABMViewHandle view = ABMInitView(instance, includeGroups);
  if (view == nullptr) return 0;
  int result = ABMDeleteViewItem(view, index);
  ABMFreeView(view);
  return result;
}

const Step kAddFirst = {"add Ann Alpha",
                        [](ABMInstance *i) { return ABMAddItem(i, "Ann Alpha", "ann@alpha", ""); }};
const Step kAddInMiddle = {"add Dee Delta", [](ABMInstance *i) {
                             return ABMAddItem(i, "Dee Delta", "dee@delta", "added");
                           }};
const Step kAddAtFront = {"add Al Aardvark", [](ABMInstance *i) {
                            return ABMAddItem(i, "Al Aardvark", "al@a", "at the front");
                          }};
const Step kDeleteFirst = {"delete entry 0",
                           [](ABMInstance *i) { return DeleteThroughAView(i, 1, 0); }};
const Step kDeleteThird = {"delete entry 2",
                           [](ABMInstance *i) { return DeleteThroughAView(i, 1, 2); }};
const Step kDeleteGroupMember = {"delete Bob Ray (a member of Sub)",
                                 [](ABMInstance *i) { return DeleteThroughAView(i, 0, 1); }};
const Step kDeleteGroup = {"delete the group Team",
                           [](ABMInstance *i) { return DeleteThroughAView(i, 1, 3); }};

// Many changes written by one save: two persons and a group of them added,
// a comment replaced, an entry deleted.
int CommitAChangeSet(ABMInstance *instance) {
  ChangeResult why;
  ABMChanges *changes = BeginChanges(instance, &why);
  if (changes == nullptr) return 0;
  ABMChangeEntry ann = nullptr, bo = nullptr, crew = nullptr;
  bool ok = ChangesAddPerson(changes, "Ann Newcomer", "ann@new", "from a set", &ann) == kChangeOk &&
            ChangesAddPerson(changes, "Bo Newcomer", "bo@new", nullptr, &bo) == kChangeOk &&
            ChangesAddGroup(changes, "Newcomers", "", &crew) == kChangeOk &&
            ChangesAddMember(changes, crew, ann) == kChangeOk &&
            ChangesAddMember(changes, crew, bo) == kChangeOk;
  ABMChangeEntry first = ok ? ChangesEntryAt(changes, 0, 0) : nullptr;
  ok = ok && first != nullptr &&
       ChangesReplace(changes, first, nullptr, nullptr, "replaced in a set") == kChangeOk;
  ABMChangeEntry last = ok ? ChangesEntryAt(changes, 1, ChangesCount(changes, 1) - 1) : nullptr;
  ok = ok && last != nullptr && ChangesDelete(changes, last) == kChangeOk;
  if (!ok) {
    AbandonChanges(changes);
    return 0;
  }
  return CommitChanges(changes) == kChangeOk ? 1 : 0;
}

const Step kCommitAChangeSet = {"commit a change set", CommitAChangeSet};

Bytes NoFile() { return {}; }
Bytes OnePerson() { return BuildBook({Person(1, "Ann Alpha", "ann@alpha")}); }

// `persons` persons in sorted order, IDs from 1, then `groups` groups (Crew
// 1, Crew 2, ...; they sort first) of every seventh person from the k-th.
Bytes GeneratedBook(uint16_t persons, uint16_t groups) {
  std::vector<FixtureEntry> entries;
  for (uint16_t id = 1; id <= persons; ++id) {
    char name[32], address[32];
    snprintf(name, sizeof name, "Pat Q%04u", id);
    snprintf(address, sizeof address, "pat%04u@example.org", id);
    entries.push_back(Person(id, name, address, id % 3 == 0 ? "every third has a note" : ""));
  }
  for (uint16_t k = 1; k <= groups; ++k) {
    std::vector<uint16_t> members;
    for (uint16_t id = k; id <= persons && members.size() < ABM_MAX_MEMBERS; id += 7) {
      members.push_back(id);
    }
    entries.push_back(
        Group(static_cast<uint16_t>(persons + k), "Crew " + std::to_string(k), members, "crew"));
  }
  return BuildBook(entries);
}

Bytes OneBlockBook() { return GeneratedBook(90, 0); }                // 3.2 KiB: 7 sectors
Bytes BookWithGroupsOver4Blocks() { return GeneratedBook(400, 5); }  // 15 KiB
Bytes AlmostFullBook() { return GeneratedBook(ABM_MAX_ENTRIES - 1, 0); }

struct Scenario {
  const char *name;
  Bytes (*book)();         // the book file at the start; empty for none
  bool leftoverTemporary;  // an interrupted save's temporary file lies beside it
  std::vector<Step> steps;
};

const Scenario kScenarios[] = {
    {"FirstEntryIntoNoFile", NoFile, false, {kAddFirst}},
    {"SmallBook", SortedPersonsBook, false, {kAddInMiddle, kDeleteFirst, kDeleteThird}},
    {"LastEntryDeleted", OnePerson, false, {kDeleteFirst}},
    {"BookWithGroups", GroupsBook, false, {kDeleteGroupMember, kAddInMiddle, kDeleteGroup}},
    {"BookOutOfOrderWithGroups", ShuffledGroupsBook, false, {kAddAtFront}},
    {"LeftoverTemporaryFile", SortedPersonsBook, true, {kAddInMiddle}},
    {"OneBlockBook", OneBlockBook, false, {kAddAtFront, kDeleteThird}},
    {"BookWithGroupsOver4Blocks",
     BookWithGroupsOver4Blocks,
     false,
     {kDeleteFirst, kAddInMiddle, kCommitAChangeSet}},
    {"ChangeSetOnBookWithGroups", GroupsBook, false, {kCommitAChangeSet}},
    {"BookOf4095Entries", AlmostFullBook, false, {kAddAtFront}},
};

struct Tally {
  size_t calls = 0;
  size_t points = 0;
  size_t enumerated = 0;  // points whose states were all checked
  size_t sampled = 0;
  uint64_t states = 0;  // distinct states checked
  uint64_t oldStates = 0;
  uint64_t newStates = 0;
  uint64_t failures = 0;    // states that failed, counted once at each point
  double log10Largest = 0;  // the largest space of one point
};

// States are laid out in memory where the system offers it: thousands of
// files written and removed would otherwise wait on the disk.
std::string ScratchBase() {
  std::string base = std::filesystem::temp_directory_path().string();
#if !defined(_WIN32)
  if (access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
#endif
  return base;
}

// A count known by its logarithm: exact while it is small, else as m x 10^e.
std::string Magnitude(double log10) {
  char text[32];
  if (log10 < 15) {
    snprintf(text, sizeof text, "%.0f", std::pow(10.0, log10));
  } else {
    double exponent = std::floor(log10);
    snprintf(text, sizeof text, "%.1f x 10^%.0f", std::pow(10.0, log10 - exponent), exponent);
  }
  return text;
}

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

class PowerCut : public ::testing::TestWithParam<Scenario> {};

void RunStep(const Step &step, const TempDir &book, const TempDir &scratch, uint64_t seed,
             Tally *tally) {
  BookValue oldBook = ReadBookIn(book.path);
  ASSERT_TRUE(oldBook.loaded);
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, book.path.c_str()), 1);
  CrashFs initial = CrashFsFromDirectory(book.path);
  CrashRecorderStart(book.path, initial);
  int result = step.run(instance);
  std::vector<std::string> calls;
  std::vector<CrashPoint> points = CrashRecorderStop(&calls);
  ABMTerminate(instance);
  ASSERT_EQ(result, 1) << step.what << " failed";
  for (const std::string &call : CrashRecorderUnmodelled()) ADD_FAILURE() << "unmodelled: " << call;
  BookValue newBook = ReadBookIn(book.path);
  ASSERT_TRUE(newBook.loaded);
  ASSERT_NE(newBook, oldBook) << step.what << " changed nothing";
  ASSERT_EQ(CurrentLayout(points.empty() ? initial : points.back().fs), DiskLayout(book.path))
      << "the model lost track of the directory";
  points.insert(points.begin(), CrashPoint{"(no call yet)", std::move(initial)});
  tally->calls += calls.size();
  if (FromEnvironment("ABM_CRASH_TRACE", 0) != 0) {
    printf("%s:\n", step.what);
    for (const std::string &call : calls) printf("  %s\n", call.c_str());
  }
  tally->points += points.size();

  CrashRecorderSkipFlushes();
  std::map<uint64_t, Check> seen;
  size_t reported = 0;
  for (size_t p = 0; p < points.size(); ++p) {
    bool returned = p + 1 == points.size();
    CrashSpace space = CrashFsSpace(points[p].fs);
    tally->log10Largest = std::max(tally->log10Largest, space.log10Total);
    bool all = space.total <= kEnumerateUpTo;
    ++(all ? tally->enumerated : tally->sampled);
    // A sample is drawn until it holds `count` distinct states (many draws
    // give the same one: a file that lost everything, say).
    uint64_t count = all ? space.total : FromEnvironment("ABM_CRASH_SAMPLE", 3000);
    uint64_t draws = all ? space.total : 20 * count;
    std::set<uint64_t> here;
    for (uint64_t i = 0; i < draws && here.size() < count; ++i) {
      CrashLayout state = all ? CrashStateAt(space, i) : CrashStateDrawn(space, seed + p, i);
      uint64_t hash = CrashLayoutHash(state);
      if (!here.insert(hash).second) continue;
      auto [at, fresh] = seen.try_emplace(hash);
      if (fresh) {
        ASSERT_TRUE(CrashLayOut(state, scratch.path));
        at->second = CheckState(scratch.path, oldBook, newBook);
        ++tally->states;
        if (at->second.verdict == kOldBook) ++tally->oldStates;
        if (at->second.verdict == kNewBook) ++tally->newStates;
      }
      const Check &check = at->second;
      bool bad = check.verdict == kNeither || (returned && check.verdict != kNewBook);
      if (!bad) continue;
      ++tally->failures;
      std::string why = check.verdict == kOldBook ? "the old book" : check.why;
      if (reported++ < FromEnvironment("ABM_CRASH_REPORT", 3)) {
        ADD_FAILURE() << step.what << ": crash after " << points[p].after << " (state " << i
                      << " of " << (all ? "all " : "a sample of ") << count << "): " << why
                      << (returned ? " after the call returned" : "")
                      << "\n  on disk: " << DescribeLayout(state);
      }
    }
  }
  CrashRecorderRestore();
}

TEST_P(PowerCut, EveryCrashStateIsTheOldBookOrTheNewOne) {
  const Scenario &scenario = GetParam();
  TempDir book, scratch(ScratchBase());
  Bytes file = scenario.book();
  if (!file.empty()) {
    ASSERT_TRUE(WriteFile(book.BookPath(), file));
  }
  if (scenario.leftoverTemporary) {
    // What crashed saves leave: one of an earlier version, under the fixed
    // name, and one of this version, under a name of its own.  The next save
    // removes both before it makes its own.
    ASSERT_TRUE(WriteFile(book.Join(kPlatTempName), {0x02, 0x07}));
    ASSERT_TRUE(WriteFile(book.Join("ADDRBOOK-00C0FFEE00C0FFEE.TMP"), {0x02, 0x01, 0x00}));
  }
  uint64_t seed = FromEnvironment("ABM_CRASH_SEED", 1);
  Tally tally;
  for (const Step &step : scenario.steps) {
    uint64_t failuresBefore = tally.failures;
    RunStep(step, book, scratch, seed, &tally);
    if (HasFatalFailure()) return;
    EXPECT_EQ(tally.failures, failuresBefore) << step.what;
  }
  printf(
      "%s: %zu steps, %zu calls, %zu crash points (%zu enumerated, %zu sampled), "
      "largest space %s, %llu distinct states checked (%llu old book, %llu new book), "
      "%llu failures\n",
      scenario.name, scenario.steps.size(), tally.calls, tally.points, tally.enumerated,
      tally.sampled, Magnitude(tally.log10Largest).c_str(),
      static_cast<unsigned long long>(tally.states),
      static_cast<unsigned long long>(tally.oldStates),
      static_cast<unsigned long long>(tally.newStates),
      static_cast<unsigned long long>(tally.failures));
}

INSTANTIATE_TEST_SUITE_P(Saves, PowerCut, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace abmtest

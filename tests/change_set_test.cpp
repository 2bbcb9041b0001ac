// Change sets: the same changes made in one set or one call at a time leave
// the same list and the same file; group edits, replacements and refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "api/changes.h"
#include "frame/frame.h"
#include "memory/memory.h"
#include "store/bookfile.h"
#include "store/splice.h"
#include "support/api_helpers.h"
#include "support/book_writer.h"
#include "support/faults.h"
#include "support/scratch_book.h"

namespace {

using abmtest::BuildBook;
using abmtest::Bytes;
using abmtest::Group;
using abmtest::ItemValue;
using abmtest::Person;
using abmtest::ViewItems;
using Book = abmtest::ScratchBook;
using Names = std::vector<std::string>;

// One step of a sequence: an addition, or a deletion of the entry a view
// shows at `index` (all entries, or persons only).
struct Step {
  // True makes the step an addition that uses name, address and comment. False makes it a deletion
  // that uses index and includeGroups, and the three strings are then ignored.
  bool add;
  std::string name;
  std::string address;
  std::string comment;
  // Counted in the list as the earlier steps left it, so inserting a step ahead of a deletion can
  // change which entry that deletion hits.
  int index = 0;
  // Passed on unchanged to ABMInitView or ChangesEntryAt, so that both paths count the index over
  // the same selection of entries. With 0, groups are skipped in the counting.
  int includeGroups = 1;
};

// The address defaults to a non-empty text because an addition without one is refused, as
// RefusesTheInputAddItemRefuses shows.
Step Add(std::string name, std::string address = "a", std::string comment = "") {
  return {true, std::move(name), std::move(address), std::move(comment)};
}
Step Delete(int index, int includeGroups = 1) { return {false, "", "", "", index, includeGroups}; }

// Copies the list out by value through a view that lives just for this call, so the result can be
// compared after the book has changed or its instance has been terminated.
std::vector<ItemValue> AllItems(ABMInstance *instance) {
  ABMViewHandle view = ABMInitView(instance, 1);
  std::vector<ItemValue> items = ViewItems(view);
  ABMFreeView(view);
  return items;
}

// Runs the steps through the one-call functions, a save for each step. An ASSERT that fails here
// returns from this helper but not from the test that called it, so the caller goes on to its own
// comparisons.
void OneCallEach(Book *book, const std::vector<Step> &steps, bool holdView) {
  // The held view takes no part in the steps. It is there so that the same sequence also runs
  // while another reader has the list open.
  ABMViewHandle held = holdView ? ABMInitView(book->instance, 1) : nullptr;
  for (const Step &step : steps) {
    if (step.add) {
      ASSERT_EQ(
          ABMAddItem(book->instance, step.name.c_str(), step.address.c_str(), step.comment.c_str()),
          1);
    } else {
      // A new view for this deletion makes the index count in the current list and lets the step
      // choose whether groups are included.
      ABMViewHandle view = ABMInitView(book->instance, step.includeGroups);
      ASSERT_EQ(ABMDeleteViewItem(view, step.index), 1);
      ABMFreeView(view);
    }
  }
  if (held != nullptr) ABMFreeView(held);
}

// Runs the same steps as OneCallEach inside one change set, with a single save at the end. The two
// helpers must treat a Step alike, or the comparison of their files would say nothing about the
// library.
void OneSet(Book *book, const std::vector<Step> &steps, bool holdView) {
  ABMViewHandle held = holdView ? ABMInitView(book->instance, 1) : nullptr;
  ABMChanges *changes = BeginChanges(book->instance, nullptr);
  ASSERT_NE(changes, nullptr);
  for (const Step &step : steps) {
    if (step.add) {
      ASSERT_EQ(ChangesAddPerson(changes, step.name.c_str(), step.address.c_str(),
                                 step.comment.c_str(), nullptr),
                kChangeOk);
    } else {
      // The lookup goes to the set's own working list, which already holds its uncommitted
      // additions and deletions. An index therefore means the same entry here as in the one-call
      // path.
      ABMChangeEntry entry = ChangesEntryAt(changes, step.includeGroups, step.index);
      ASSERT_NE(entry, nullptr);
      ASSERT_EQ(ChangesDelete(changes, entry), kChangeOk);
    }
  }
  // Committing ends the set, so neither the set nor the entry handles taken from it are used after
  // this.
  ASSERT_EQ(CommitChanges(changes), kChangeOk);
  if (held != nullptr) ABMFreeView(held);
}

// A starting file, the steps to run on it and the hash of the expected result. An empty file
// member stands for a new book.
struct Sequence {
  const char *title;
  Bytes file;
  std::vector<Step> steps;
  // FNV-1a of the file the one-call path wrote before additions and
  // deletions became one-change sets, so the files stay as they were.
  uint64_t oneCallFile = 0;
};

// The byte is mixed in before the multiplication, which is the 1a order of FNV; swapping the two
// would change the stored hashes. The product wraps modulo 2^64, which is well defined for
// unsigned integers.
uint64_t Fnv1a(const Bytes &bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

// Five entries already in sorted order and numbered by position. Team's member list is irregular
// on purpose: ID 9 names no entry and ID 1 appears twice, so sequences on this book also cover
// dangling and repeated members.
Bytes Groups() {
  return BuildBook({Person(1, "Ann Lee", "al", "note"), Person(2, "Bob Ray", "br"),
                    Group(3, "Sub", {2}), Group(4, "Team", {1, 3, 9, 1}, "the team"),
                    Person(5, "Jan van%Dijk", "jdijk")});
}

// Equal sort words put the newest entry first, and the indexes depend on that. In "an addition
// deleted again" the list becomes Ann Lee, Al Ray, Zoe Ray, Bob Ray and so on, so Delete(2) takes
// out Zoe Ray. In the group member case, persons only, the list before the second deletion is Lu
// Park, Kim Park, Bob Ray, Jan van Dijk, so Delete(1, 0) takes out Kim Park. Changing steps or a
// starting file changes the file written and so needs a new hash.
std::vector<Sequence> Sequences() {
  return {
      {"additions with equal sort words into a new book",
       {},
       {Add("Bob Smith"), Add("Ann Smith"), Add("Cy Jones"), Add("Al Smith", "x", "c"),
        Add("Di Zed"), Add("Ed Smith")},
       0x4bf5f49af83998d8ull},
      {"an addition deleted again",
       Groups(),
       {Add("Zoe Ray"), Add("Al Ray"), Delete(2), Add("Bea Ray")},
       0xa55d781cbfdc990eull},
      {"a group member deleted, then additions that must not become members",
       Groups(),
       {Delete(0), Add("Kim Park"), Add("Lu Park"), Delete(1, 0), Add("Mo Sub")},
       0xa527ea324441e69eull},
      {"deletions through a persons-only view",
       Groups(),
       {Delete(1, 0), Delete(0, 0), Add("Ann Lee", "al2")},
       0x1afa80f79ae89ceaull},
      {"a book numbered out of order",
       BuildBook({Person(50, "Jan van%Dijk", "jdijk"),
                  Group(40, "Team", {10, 30, 99, 10}, "the team"), Group(30, "Sub", {20}),
                  Person(20, "Bob Ray", "br"), Person(10, "Ann Lee", "al", "note")}),
       {Add("Ann Lee", "again"), Delete(3), Add("Cy Sub")},
       0x8dd783d755970931ull},
      {"a member ID that names nothing yet is never captured",
       BuildBook({Person(1, "Ann Lee", "al"), Group(2, "Team", {1, 3, 4})}),
       {Add("Bob Ray"), Add("Cy Ray")},
       0x88b3249809ff22b7ull},
      {"everything deleted, then added",
       Groups(),
       {Delete(0), Delete(0), Delete(0), Delete(0), Delete(0), Add("Solo Act")},
       0x86b994a69f0649aeull},
  };
}

// The bool of the parameter says whether a view is held open while the steps run.
class SequenceTest : public ::testing::TestWithParam<std::tuple<Sequence, bool>> {};

TEST_P(SequenceTest, OneSetLeavesTheListAndFileOfOneCallAtATime) {
  const auto &[sequence, holdView] = GetParam();
  Book oneByOne(sequence.file);
  OneCallEach(&oneByOne, sequence.steps, holdView);
  // Comparing the two paths with each other would miss a change that affects both in the same way.
  // The stored hash pins the one-call result by itself, and the comparison below then carries it
  // over to the set.
  EXPECT_EQ(Fnv1a(oneByOne.File()), sequence.oneCallFile);
  Book together(sequence.file);
  OneSet(&together, sequence.steps, holdView);
  EXPECT_EQ(together.File(), oneByOne.File());
  EXPECT_EQ(AllItems(together.instance), AllItems(oneByOne.instance));
}

// Combine crosses the sequences with false and true, so a sequence runs once without and once with
// a view held open, and both runs must give the same stored hash.
INSTANTIATE_TEST_SUITE_P(Sequences, SequenceTest,
                         ::testing::Combine(::testing::ValuesIn(Sequences()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Sequence, bool>> &info) {
                           // GoogleTest wants parameter names that are unique and made of letters,
                           // digits or underscores. The title is therefore turned into capitalised
                           // words: "an addition deleted again" becomes AnAdditionDeletedAgain.
                           std::string name;
                           bool upper = true;
                           for (const char *c = std::get<0>(info.param).title; *c != 0; ++c) {
                             // The cast is needed because isalnum and toupper are undefined for
                             // negative values other than EOF, and a plain char may be negative.
                             // Dropped characters make the next kept one start a new word.
                             if (!isalnum(static_cast<unsigned char>(*c))) {
                               upper = true;
                               continue;
                             }
                             name +=
                                 upper ? static_cast<char>(toupper(static_cast<unsigned char>(*c)))
                                       : *c;
                             upper = false;
                           }
                           // The two runs of a sequence share its title, so the suffix is what
                           // keeps their names apart.
                           return name + (std::get<1>(info.param) ? "WithAViewHeld" : "");
                         });

// Many additions are sorted once and merged: the result must be the list
// that inserting them one by one gives, ties (newest first) included.
TEST(ChangeSet, BulkAdditionsMatchOneAtATimeInsertion) {
  // Seven first and eight last names give 56 combinations for 150 additions, so whole names must
  // repeat. Differences in case and the % forms add further near ties to the sorting.
  const char *first[] = {"Ann", "Bob", "cy", "Di", "ed", "Flo", "Gus"};
  const char *last[] = {"Smith", "smith", "Jones", "van%Dijk", "Lee", "LEE", "Zed", "de%la%Cruz"};
  // The fixed seed yields the same numbers on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<Step> steps;
  for (int i = 0; i < 150; ++i) {
    std::string name = std::string(first[random() % 7]) + " " + last[random() % 8];
    // The running number makes the addresses distinct. Two entries with the same name that ended
    // up in the wrong order would therefore show as a difference in the file.
    steps.push_back(Add(name, "addr" + std::to_string(i)));
  }
  // The starting book already has entries under Jones, Lee and Smith, one of them a group, so
  // additions also tie with entries that were there before the set began.
  Bytes start = BuildBook({Person(1, "Al Jones", "j"), Person(2, "Bo Lee", "l"),
                           Group(3, "Smith", {1, 2}), Person(4, "Cy Smith", "s")});
  Book oneByOne(start);
  OneCallEach(&oneByOne, steps, true);
  Book together(start);
  OneSet(&together, steps, false);
  EXPECT_EQ(together.File(), oneByOne.File());
}

// --- Groups, replacements, refusals --------------------------------------------

struct OpenSet {
  // The book is declared before the set pointer and outlives the destructor's body, so a set still
  // open at the end of a test is abandoned while its instance exists.
  Book book;
  ABMChanges *changes = nullptr;
  // Uses EXPECT because the ASSERT macros return from the function and cannot be used in a
  // constructor. A test goes on with a null set if this fails.
  explicit OpenSet(const Bytes &file = {}) : book(file) {
    changes = BeginChanges(book.instance, nullptr);
    EXPECT_NE(changes, nullptr);
  }
  // After Commit the pointer is null, so this relies on AbandonChanges accepting null.
  ~OpenSet() { AbandonChanges(changes); }
  // Returns the handle of the new entry, valid while the set is open. The helper has a return
  // value, so it must use EXPECT, and the handle starts as null for the case that the addition
  // fails.
  ABMChangeEntry AddPerson(const char *name, const char *address = "a") {
    ABMChangeEntry made = nullptr;
    EXPECT_EQ(ChangesAddPerson(changes, name, address, nullptr, &made), kChangeOk);
    return made;
  }
  ABMChangeEntry AddGroup(const char *name) {
    ABMChangeEntry made = nullptr;
    EXPECT_EQ(ChangesAddGroup(changes, name, "", &made), kChangeOk);
    return made;
  }
  void Commit() {
    EXPECT_EQ(CommitChanges(changes), kChangeOk);
    // The set ended with the commit. Clearing the pointer keeps the destructor from abandoning it
    // a second time.
    changes = nullptr;
  }
};

// Gives the names in the order of the member list, not in sorted order. With 0 as the last
// argument a group inside the group appears under its own name, as Sub does in the test below.
Names ExpandedNames(ABMInstance *instance, const char *group) {
  return abmtest::Names(abmtest::Expand(instance, group, 0));
}

TEST(ChangeSet, GroupsAreMadeFilledEmptiedAndRenamed) {
  OpenSet set;
  ABMChangeEntry ann = set.AddPerson("Ann Lee");
  ABMChangeEntry bob = set.AddPerson("Bob Ray");
  ABMChangeEntry team = set.AddGroup("Team");
  ABMChangeEntry sub = set.AddGroup("Sub");
  ABMChangeEntry both[] = {bob, sub};
  // The members are given in an order that differs from the list's, so the test can tell a kept
  // member order from a sorted one.
  EXPECT_EQ(ChangesSetMembers(set.changes, team, both, 2), kChangeOk);
  EXPECT_EQ(ChangesAddMember(set.changes, sub, ann), kChangeOk);
  // A single added member goes to the end, which makes Team's order Bob, Sub, Ann.
  EXPECT_EQ(ChangesAddMember(set.changes, team, ann), kChangeOk);
  set.Commit();
  EXPECT_EQ(ExpandedNames(set.book.instance, "team"), (Names{"Bob Ray", "Sub", "Ann Lee"}));
  // Saving numbers the entries by their position in the sorted list: Ann 1, Bob 2, Sub 3, Team 4.
  // The member order Bob, Sub, Ann is therefore written as {2, 3, 1}.
  EXPECT_EQ(set.book.File(), BuildBook({Person(1, "Ann Lee", "a"), Person(2, "Bob Ray", "a"),
                                        Group(3, "Sub", {1}), Group(4, "Team", {2, 3, 1})}));

  ABMChanges *changes = BeginChanges(set.book.instance, nullptr);
  ASSERT_NE(changes, nullptr);
  // Handles from the committed set are not carried over, so the entries are looked up again. The
  // lookups ignore case, and a null address matches the person by name alone.
  team = ChangesFindGroup(changes, "TEAM");
  ann = ChangesFindPerson(changes, "ann lee", nullptr);
  EXPECT_EQ(ChangesRemoveMember(changes, team, ann), kChangeOk);
  EXPECT_EQ(ChangesRemoveMember(changes, team, ann), kChangeNotMember);
  // A null array with a count of 0 empties the group; the group itself stays in the book.
  EXPECT_EQ(ChangesSetMembers(changes, ChangesFindGroup(changes, "Sub"), nullptr, 0), kChangeOk);
  // The null address is left out because a group has none. The handle in team goes on naming the
  // entry after the rename, which the member calls below rely on.
  EXPECT_EQ(ChangesReplace(changes, team, "Crew", nullptr, "renamed"), kChangeOk);
  ABMChangeEntry members[4] = {};
  EXPECT_EQ(ChangesGetMembers(changes, team, members, 4), 2);
  EXPECT_EQ(members[0], ChangesFindPerson(changes, "Bob Ray", "a"));
  ASSERT_EQ(CommitChanges(changes), kChangeOk);
  // Crew now sorts ahead of Lee, so the numbers shift to Crew 1, Ann 2, Bob 3, Sub 4. The members
  // left in it, Bob and Sub, are written as {3, 4} although they were 2 and 3 in the file before.
  EXPECT_EQ(set.book.File(),
            BuildBook({Group(1, "Crew", {3, 4}, "renamed"), Person(2, "Ann Lee", "a"),
                       Person(3, "Bob Ray", "a"), Group(4, "Sub", {})}));
}

TEST(ChangeSet, RefusesWhatAMemberListCannotHold) {
  OpenSet set;
  ABMChangeEntry team = set.AddGroup("Team");
  ABMChangeEntry ann = set.AddPerson("Ann Lee");
  EXPECT_EQ(ChangesAddMember(set.changes, team, team), kChangeSelfMember);
  // The group comes first and the member second, so this call asks to put the group into a person.
  EXPECT_EQ(ChangesAddMember(set.changes, ann, team), kChangeNotGroup);
  EXPECT_EQ(ChangesAddMember(set.changes, team, ann), kChangeOk);
  EXPECT_EQ(ChangesAddMember(set.changes, team, ann), kChangeDuplicateMember);
  // Setting a whole list has to apply the same rules as adding one member. Here the repeat and the
  // group itself are inside the array passed in, not in the list the group already has.
  ABMChangeEntry twice[] = {ann, ann};
  EXPECT_EQ(ChangesSetMembers(set.changes, team, twice, 2), kChangeDuplicateMember);
  ABMChangeEntry self[] = {ann, team};
  EXPECT_EQ(ChangesSetMembers(set.changes, team, self, 2), kChangeSelfMember);

  std::vector<ABMChangeEntry> many;
  // Makes 256 different persons, one more than a group can hold, so the limit is reached without
  // repeating a member.
  for (int i = 0; i < 256; ++i) {
    many.push_back(set.AddPerson((std::string("P").append(std::to_string(i)) + " Many").c_str()));
  }
  // The limit is 255 for both ways of filling a group: 256 at once are refused, 255 are taken, and
  // one more on top is refused again.
  EXPECT_EQ(ChangesSetMembers(set.changes, team, many.data(), 256), kChangeTooManyMembers);
  EXPECT_EQ(ChangesSetMembers(set.changes, team, many.data(), 255), kChangeOk);
  EXPECT_EQ(ChangesAddMember(set.changes, team, many[255]), kChangeTooManyMembers);
  // The handle of a deleted entry may still be passed in while the set is open. The calls answer
  // kChangeGone, or null for the item, and do not act on whatever has taken its place.
  EXPECT_EQ(ChangesDelete(set.changes, many[0]), kChangeOk);
  EXPECT_EQ(ChangesAddMember(set.changes, team, many[0]), kChangeGone);
  EXPECT_EQ(ChangesDelete(set.changes, many[0]), kChangeGone);
  EXPECT_EQ(ChangesGetItem(set.changes, many[0]), nullptr);
  set.Commit();
  // The deleted member dropped out at the save.
  EXPECT_EQ(abmtest::Expand(set.book.instance, "Team", 0).size(), 254u);
}

TEST(ChangeSet, RefusesTheInputAddItemRefuses) {
  OpenSet set(BuildBook({Group(1, "Team", {})}));
  std::string longName(25, 'n');
  std::string longText(256, 't');
  ABMChangeEntry team = ChangesFindGroup(set.changes, "Team");
  // One call's arguments, with a single one of them invalid in each row of the person cases: a
  // missing, empty or too long name, a missing, empty or too long address, or a too long comment.
  struct Case {
    const char *name;
    const char *address;
    const char *comment;
  } cases[] = {{nullptr, "a", nullptr},          {"", "a", nullptr},
               {"Ann", nullptr, nullptr},        {"Ann", "", nullptr},
               {longName.c_str(), "a", nullptr}, {"Ann", longText.c_str(), nullptr},
               {"Ann", "a", longText.c_str()}};
  for (const Case &c : cases) {
    EXPECT_EQ(ChangesAddPerson(set.changes, c.name, c.address, c.comment, nullptr), kChangeRefused);
  }
  // Groups take no address, so that field stays null here and is not passed on.
  for (const Case &c :
       {Case{nullptr, nullptr, nullptr}, Case{"", nullptr, nullptr},
        Case{longName.c_str(), nullptr, nullptr}, Case{"Crew", nullptr, longText.c_str()}}) {
    EXPECT_EQ(ChangesAddGroup(set.changes, c.name, c.comment, nullptr), kChangeRefused);
  }
  // In a replacement a null argument keeps the old value, so the null name here is allowed and the
  // refusal comes from giving a group an address. The empty name in the next call is a value, and
  // it is refused.
  EXPECT_EQ(ChangesReplace(set.changes, team, nullptr, "an address", nullptr), kChangeRefused);
  EXPECT_EQ(ChangesReplace(set.changes, team, "", nullptr, nullptr), kChangeRefused);
  // Only the original group is counted, so none of the refused calls left a half-made entry
  // behind.
  EXPECT_EQ(ChangesCount(set.changes, 1), 1);
}

TEST(ChangeSet, AFullBookRefusesAdditions) {
  std::vector<abmtest::FixtureEntry> entries;
  // Leaves room for exactly one entry: 4094 persons and the group added below make 4095, and the
  // next addition is answered with kChangeFull.
  for (uint16_t i = 1; i <= 4094; ++i) {
    entries.push_back(Person(i, std::string("P").append(std::to_string(i)), "a"));
  }
  OpenSet set(BuildBook(entries));
  EXPECT_EQ(ChangesAddGroup(set.changes, "Last", "", nullptr), kChangeOk);
  EXPECT_EQ(ChangesAddPerson(set.changes, "One More", "a", nullptr, nullptr), kChangeFull);
  // A deletion inside the set frees its place at once, without a commit in between. After the next
  // addition the book is full again, which is why the one-call addition after the save returns 0.
  EXPECT_EQ(ChangesDelete(set.changes, ChangesEntryAt(set.changes, 1, 0)), kChangeOk);
  EXPECT_EQ(ChangesAddPerson(set.changes, "One More", "a", nullptr, nullptr), kChangeOk);
  set.Commit();
  EXPECT_EQ(ABMAddItem(set.book.instance, "Yet Another", "a", nullptr), 0);
}

TEST(ChangeSet, AReplacedEntryMovesAndKeepsItsMemberships) {
  OpenSet set(BuildBook({Person(1, "Ann Alpha", "a"), Person(2, "Bob Beta", "b"),
                         Person(3, "Cy Gamma", "c"), Group(4, "Team", {1, 3})}));
  ABMChangeEntry ann = ChangesFindPerson(set.changes, "Ann Alpha", nullptr);
  EXPECT_EQ(ChangesReplace(set.changes, ann, "Ann Zulu", "z", "moved"), kChangeOk);
  // Ahead of an equal sort word, as a new entry of that name would be.
  ABMChangeEntry cy = ChangesFindPerson(set.changes, "Cy Gamma", nullptr);
  EXPECT_EQ(ChangesReplace(set.changes, cy, "Cy Beta", nullptr, nullptr), kChangeOk);
  // The handle still names the same entry after the replacement has moved it to the front of the
  // list.
  EXPECT_EQ(ChangesEntryAt(set.changes, 1, 0), cy);
  set.Commit();
  // The new order is Cy 1, Bob 2, Team 3, Ann 4. Team held Ann and then Cy, so {1, 3} becomes {4,
  // 1}: the members follow their entries and keep their order. Cy's address is still "c" because
  // null was passed for it.
  EXPECT_EQ(set.book.File(),
            BuildBook({Person(1, "Cy Beta", "c"), Person(2, "Bob Beta", "b"),
                       Group(3, "Team", {4, 1}), Person(4, "Ann Zulu", "z", "moved")}));
}

TEST(ChangeSet, AbandonAndAFailedSaveLeaveEverythingAsItWas) {
  Bytes file = Groups();
  // Abandoning and a failing commit must undo the same edits, so both passes share the checks
  // after the branch.
  for (bool fail : {false, true}) {
    Book book(file);
    ABMViewHandle view = ABMInitView(book.instance, 1);
    std::vector<ItemValue> before = ViewItems(view);
    // Counted after the view has been opened and read, so a difference at the end comes from
    // memory the set took and did not give back.
    long blocks = MemBlocksOutstanding();
    ABMChanges *changes = BeginChanges(book.instance, nullptr);
    ASSERT_NE(changes, nullptr);
    ABMChangeEntry crew = nullptr;
    ASSERT_EQ(ChangesAddGroup(changes, "Crew", "", &crew), kChangeOk);
    ABMChangeEntry ann = ChangesFindPerson(changes, "Ann Lee", nullptr);
    ABMChangeEntry sub = ChangesFindGroup(changes, "Sub");
    // Both members are edited again below: Ann is renamed and Sub deleted. Undoing therefore has
    // to put back memberships, positions and contents that depend on one another.
    ABMChangeEntry members[] = {ann, sub};
    ASSERT_EQ(ChangesSetMembers(changes, crew, members, 2), kChangeOk);
    ASSERT_EQ(ChangesRemoveMember(changes, ChangesFindGroup(changes, "Team"), ann), kChangeOk);
    ASSERT_EQ(ChangesReplace(changes, ann, "Zed Lee", "zl", "c"), kChangeOk);
    ASSERT_EQ(ChangesDelete(changes, sub), kChangeOk);
    ABMChangeEntry late = nullptr;
    // Twenty additions with one and the same name. The last handle is then edited before a call
    // here asks for the list by position, so the replacement meets an entry that has just been
    // added.
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(ChangesAddPerson(changes, "Many Ray", "m", nullptr, &late), kChangeOk);
    }
    ASSERT_EQ(ChangesReplace(changes, late, nullptr, "m2", "not yet placed"), kChangeOk);
    // While a set is open the instance refuses other changes: the one-call addition and deletion
    // return 0 and a second set cannot be begun.
    EXPECT_EQ(ABMAddItem(book.instance, "Not Now", "n", nullptr), 0);
    EXPECT_EQ(ABMDeleteViewItem(view, 0), 0);
    EXPECT_EQ(BeginChanges(book.instance, nullptr), nullptr);
    // The five entries gain Crew, lose Sub and gain twenty persons, which makes 25. The view
    // opened before the set shows this uncommitted list too.
    EXPECT_EQ(ChangesCount(changes, 1), static_cast<int>(before.size()) + 20);
    EXPECT_EQ(ViewItems(view).size(), before.size() + 20);
    if (fail) {
      // The fault is bound to this block, so the addition at the end of the loop can save again.
      abmtest::ScopedFault fault(abmtest::kFaultRename, 1);
      // A failed commit also ends the set. AbandonChanges is not called on this path, yet the
      // list, the file and the memory must be back as they were.
      EXPECT_EQ(CommitChanges(changes), kChangeNotSaved);
    } else {
      AbandonChanges(changes);
    }
    EXPECT_EQ(ViewItems(view), before);
    EXPECT_EQ(book.File(), file);
    EXPECT_EQ(MemBlocksOutstanding(), blocks);
    ABMFreeView(view);
    // The book takes one-call changes again.
    EXPECT_EQ(ABMAddItem(book.instance, "Now Then", "n", nullptr), 1);
  }
}

TEST(ChangeSet, TerminateAbandonsASetLeftOpen) {
  Bytes file = Groups();
  Book book(file);
  ABMInstance *other = nullptr;
  // Opens a second instance on the same directory, so the first one can show afterwards what the
  // terminated instance left behind.
  ASSERT_EQ(ABMInitialize(&other, book.dir.path.c_str()), 1);
  ABMChanges *changes = BeginChanges(other, nullptr);
  ASSERT_EQ(ChangesAddPerson(changes, "Left Open", "l", nullptr, nullptr), kChangeOk);
  ASSERT_EQ(ChangesDelete(changes, ChangesEntryAt(changes, 1, 0)), kChangeOk);
  // The set pointer must not be used after this, as terminating the instance has already disposed
  // of the set.
  EXPECT_EQ(ABMTerminate(other), 1);
  EXPECT_EQ(book.File(), file);
  EXPECT_EQ(abmtest::BookNames(book.instance).size(), 5u);
  // The first instance can save, so the open set's hold on the book ended together with its
  // instance.
  EXPECT_EQ(ABMAddItem(book.instance, "Now Then", "n", nullptr), 1);
}

TEST(ChangeSet, NamesFromEntriesSharingAnIdStayTheirOwn) {
  // A foreign file where two entries share ID 1: the member names the first
  // of them.  Naming the second as a member, or moving it ahead, must not
  // change what the old member names.
  OpenSet set(
      BuildBook({Person(1, "Ann Alpha", "a"), Person(1, "Bob Beta", "b"), Group(2, "Team", {1})}));
  ABMChangeEntry bob = ChangesFindPerson(set.changes, "Bob Beta", nullptr);
  ABMChangeEntry crew = nullptr;
  ASSERT_EQ(ChangesAddGroup(set.changes, "Crew", "", &crew), kChangeOk);
  ASSERT_EQ(ChangesAddMember(set.changes, crew, bob), kChangeOk);
  // Aaron sorts before Alpha, so Bob moves ahead of Ann. If Team's member were still looked up as
  // the first entry with ID 1, it would now find Bob; the checks below require that it goes on
  // naming Ann.
  ASSERT_EQ(ChangesReplace(set.changes, bob, "Bob Aaron", nullptr, nullptr), kChangeOk);
  set.Commit();
  EXPECT_EQ(ExpandedNames(set.book.instance, "Team"), (Names{"Ann Alpha"}));
  EXPECT_EQ(ExpandedNames(set.book.instance, "Crew"), (Names{"Bob Aaron"}));
}

TEST(ChangeSet, EnumeratesTheListAsItStands) {
  OpenSet set(Groups());
  EXPECT_EQ(ChangesAddPerson(set.changes, "Al Zed", "z", nullptr, nullptr), kChangeOk);
  // Five entries and the addition make 6. Two of them are groups, so counting persons only gives
  // 4.
  EXPECT_EQ(ChangesCount(set.changes, 1), 6);
  EXPECT_EQ(ChangesCount(set.changes, 0), 4);
  Names names;
  // Walks the persons by position until ChangesEntryAt returns null, which is how the end of the
  // list is reported.
  for (int i = 0;; ++i) {
    ABMChangeEntry entry = ChangesEntryAt(set.changes, 0, i);
    if (entry == nullptr) break;
    ABMItem *item = ChangesGetItem(set.changes, entry);
    names.push_back(item->name);
    // The item handed out by ChangesGetItem belongs to the caller and has to be freed here.
    ABMFreeItem(item);
  }
  // The uncommitted Al Zed already stands in its sorted place, and the % stored in Jan's name
  // reads as a space.
  EXPECT_EQ(names, (Names{"Ann Lee", "Bob Ray", "Jan van Dijk", "Al Zed"}));
  EXPECT_EQ(ChangesEntryAt(set.changes, 0, 4), nullptr);
  EXPECT_EQ(ChangesEntryAt(set.changes, 0, -1), nullptr);
  // Calls without a set or an instance report failure by their return value, and BeginChanges also
  // fills in the reason when it is given a place for it.
  EXPECT_EQ(ChangesCount(nullptr, 1), -1);
  EXPECT_EQ(CommitChanges(nullptr), kChangeRefused);
  ChangeResult why = kChangeOk;
  EXPECT_EQ(BeginChanges(nullptr, &why), nullptr);
  EXPECT_EQ(why, kChangeRefused);
}

TEST(ChangeSet, AnUnreadableBookCannotBeChanged) {
  // The file exists but cannot be read as a book. Treating it as an empty book would let a save
  // overwrite it, so beginning a set must fail and leave its two bytes in place.
  Book book(Bytes{0x07, 0x00});
  ChangeResult why = kChangeOk;
  EXPECT_EQ(BeginChanges(book.instance, &why), nullptr);
  EXPECT_EQ(why, kChangeUnreadable);
  EXPECT_EQ(book.File(), (Bytes{0x07, 0x00}));
}

}  // namespace

namespace {

// Saves encode into blocks of at most 64 KiB that are kept for the next
// save; an image several blocks long must come out whole every time.
TEST(ChangeSet, ImagesLargerThanABlockAreWrittenWholeSaveAfterSave) {
  std::string address(200, 'a');
  std::vector<abmtest::FixtureEntry> expected;
  Book book;
  ABMChanges *changes = BeginChanges(book.instance, nullptr);
  for (int i = 0; i < 700; ++i) {
    std::string name = std::string("P").append(std::to_string(i)) + " Same";
    ASSERT_EQ(ChangesAddPerson(changes, name.c_str(), address.c_str(), "c", nullptr), kChangeOk);
    // All the names share the sort word Same, so a new entry goes ahead of the earlier ones and
    // the expected list grows at the front. The ID 0 is filled in below, when the final positions
    // are known.
    expected.insert(expected.begin(), Person(0, name, address, "c"));
  }
  ASSERT_EQ(CommitChanges(changes), kChangeOk);
  // Three saves of one entry each follow on the same instance, so the image is written again after
  // the large save.
  for (int i = 0; i < 3; ++i) {
    std::string name = std::string("Q").append(std::to_string(i)) + " Same";
    ASSERT_EQ(ABMAddItem(book.instance, name.c_str(), "q", nullptr), 1);
    expected.insert(expected.begin(), Person(0, name, "q"));
  }
  // IDs run from 1 in list order, so the last of the 703 entries gets 703.
  for (size_t i = 0; i < expected.size(); ++i) expected[i].id = static_cast<uint16_t>(i + 1);
  Bytes file = BuildBook(expected);
  // Makes sure the test keeps its purpose: 700 addresses of 200 bytes alone come to 140000 bytes,
  // more than the 131072 of two blocks.
  ASSERT_GT(file.size(), 2u * 65536u);
  EXPECT_EQ(book.File(), file);
}

// A save with no group needs no table of member IDs; a group made after the
// last one was deleted must still have its members written.
TEST(ChangeSet, AGroupMadeAfterTheLastOneWasDeletedKeepsItsMembers) {
  Book book(BuildBook({Person(1, "Ann Lee", "al"), Group(2, "Old", {1})}));
  ABMViewHandle view = ABMInitView(book.instance, 1);
  // Index 1 is the group Old. The save this causes leaves a book without groups, which sets up the
  // case to be tested.
  ASSERT_EQ(ABMDeleteViewItem(view, 1), 1);
  ABMFreeView(view);
  ABMChanges *changes = BeginChanges(book.instance, nullptr);
  ABMChangeEntry crew = nullptr;
  ASSERT_EQ(ChangesAddGroup(changes, "New", "", &crew), kChangeOk);
  ASSERT_EQ(ChangesAddMember(changes, crew, ChangesFindPerson(changes, "Ann Lee", nullptr)),
            kChangeOk);
  ASSERT_EQ(CommitChanges(changes), kChangeOk);
  EXPECT_EQ(book.File(), BuildBook({Person(1, "Ann Lee", "al"), Group(2, "New", {1})}));
}

}  // namespace

namespace {

// A program that ignores the writer lock may rewrite the file while a set is
// open; the views' refresh must then leave the set's list alone (its undo
// log points into it), and the set still ends cleanly: a commit then fails
// rather than put the set's book over the other program's.
TEST(ChangeSet, AFileRewrittenUnderAnOpenSetLeavesItsListAlone) {
  Bytes file = Groups();
  for (bool commit : {false, true}) {
    Book book(file);
    ABMViewHandle view = ABMInitView(book.instance, 1);
    ABMChanges *changes = BeginChanges(book.instance, nullptr);
    ASSERT_NE(changes, nullptr);
    ASSERT_EQ(ChangesDelete(changes, ChangesEntryAt(changes, 1, 0)), kChangeOk);
    ASSERT_EQ(ChangesAddPerson(changes, "Set Member", "s", nullptr, nullptr), kChangeOk);
    // One of the five entries is deleted and one is added, so 5 is the set's own count. The file
    // written next holds a single entry, and a view that followed it would show 1.
    ASSERT_EQ(ChangesCount(changes, 1), 5);
    ASSERT_TRUE(
        abmtest::WriteFile(book.dir.BookPath(), BuildBook({Person(1, "Other Writer", "o")})));
    EXPECT_EQ(ABMGetViewCount(view), 5);
    // Opening a view is another moment at which the file could be read again, so a new one has to
    // show the set's list as well.
    ABMViewHandle second = ABMInitView(book.instance, 1);
    EXPECT_EQ(ABMGetViewCount(second), 5);
    ABMFreeView(second);
    if (commit) {
      EXPECT_EQ(CommitChanges(changes), kChangeNotSaved);
      EXPECT_EQ(book.File(), BuildBook({Person(1, "Other Writer", "o")}));
    } else {
      AbandonChanges(changes);
    }
    ABMFreeView(view);
  }
}

}  // namespace

// --- Small changes spliced into the remembered image ---------------------------

namespace {

// A save of a few changes splices them into the image it remembers instead
// of encoding the whole list; what it writes must be, byte for byte, what
// the full encoding writes.  Each case runs on books with and without groups
// and on one whose image spans several blocks, read from its file (so that
// entries lie across the blocks' ends).
enum class Edit { kAddPerson, kAddGroup, kDelete, kComment, kRename };

// Names an edit independently of the way it is made, so the same list can be run through one set
// or through single calls. Positions count in the list as the earlier edits left it.
struct SmallEdit {
  Edit edit;
  std::string target;  // the entry edited, by display name; empty: the one at `where`
  int where = 0;       // index among all entries; -1 the last, -2 the middle one
  std::string name;    // of an addition or a rename
};

SmallEdit AddPerson(std::string name) { return {Edit::kAddPerson, "", 0, std::move(name)}; }
SmallEdit AddGroup(std::string name) { return {Edit::kAddGroup, "", 0, std::move(name)}; }
SmallEdit DeleteAt(int where) { return {Edit::kDelete, "", where, ""}; }
SmallEdit DeleteNamed(std::string target) { return {Edit::kDelete, std::move(target), 0, ""}; }
SmallEdit CommentAt(int where) { return {Edit::kComment, "", where, ""}; }
SmallEdit Rename(std::string target, std::string name) {
  return {Edit::kRename, std::move(target), 0, std::move(name)};
}

struct SpliceCase {
  const char *title;
  std::vector<SmallEdit> edits;
  // Limits the edits a case may use. EditOneCallEach handles additions of persons and deletions by
  // position; it does not look at target, so a deletion by name belongs in a set.
  bool oneCall = false;      // ABMAddItem and ABMDeleteViewItem, a save each
  bool needsGroups = false;  // names a group of the groups book
  bool spliced = true;       // false: the plan gives up and the list is encoded whole
};

std::vector<SpliceCase> SpliceCases() {
  // Built apart from the others because its forty edits come from a loop. It has too many changes
  // for a splice, so its expected number of splices is 0.
  std::vector<SpliceCase> many = {{"many additions are encoded whole", {}, false, false, false}};
  for (int i = 0; i < 40; ++i)
    many[0].edits.push_back(AddPerson("Many" + std::to_string(i) + " Mmm"));
  // The named targets follow from PersonName. Number 7 leaves remainder 0 and gets Smith, 1 gets
  // van%Dijk, which is looked up with a space, and 2 gets Jones. Changing the order of kFamilies
  // would break these lookups.
  std::vector<SpliceCase> cases = {
      {"one person added in the middle", {AddPerson("Mid Mmm")}},
      {"added at the front and at the end", {AddPerson("First Aaaa"), AddPerson("Last Zzzz")}},
      {"an addition through ABMAddItem", {AddPerson("Call Mmm")}, true},
      {"a deletion through a view", {DeleteAt(-2)}, true},
      {"additions and deletions one call each",
       {AddPerson("One Bbb"), DeleteAt(0), AddPerson("Two Yyy"), DeleteAt(-1)},
       true},
      {"a run of single calls, each going by the lengths the save before learnt",
       {DeleteAt(1), AddPerson("Three Ccc"), DeleteAt(-2), DeleteAt(2), AddPerson("Four Ddd")},
       true},
      {"the first and the last deleted", {DeleteAt(0), DeleteAt(-1)}},
      {"an addition deleted again", {AddPerson("Gone Mmm"), DeleteNamed("Gone Mmm")}},
      {"a comment replaced and a person renamed across the book",
       {CommentAt(-2), Rename("P007 Smith", "P007 Zulu"), CommentAt(0)}},
      {"an addition renamed", {AddPerson("Temp Mmm"), Rename("Temp Mmm", "Temp Aaaa")}},
      {"a member deleted and a group added",
       {DeleteNamed("P001 van Dijk"), AddGroup("New Crew")},
       false,
       true},
      {"a group that another group names deleted", {DeleteNamed("Inner")}, false, true},
      {"a renamed member keeps its place in the groups",
       {Rename("P002 Jones", "P002 Aardvark")},
       false,
       true},
      {"a renamed group is encoded whole", {Rename("Team", "Crew")}, false, true, false},
  };
  cases.push_back(many[0]);
  return cases;
}

// The shape of a starting book. The comment text goes to every third person, so entries of
// different lengths lie side by side and the length chosen here decides how many blocks the image
// takes.
struct SpliceBook {
  const char *title;
  int persons;
  bool groups;
  size_t commentLength;
};

// What a failing case prints: its titles (the records hold padding that a
// byte dump would read uninitialised).
void PrintTo(const SpliceCase &splice, std::ostream *out) { *out << splice.title; }
// GoogleTest finds these functions through the namespace of their argument, so they have to stay
// in the same one as the structs.
void PrintTo(const SpliceBook &shape, std::ostream *out) { *out << shape.title; }

const char *const kFamilies[] = {"Smith", "van%Dijk", "Jones", "Lee", "smith", "Zed", "de%la%Cruz"};

// The number keeps the names distinct while seven family names recur, which gives many entries
// with an equal sort word. Number 1 becomes "P001 van%Dijk".
std::string PersonName(int i) {
  char name[32];
  snprintf(name, sizeof name, "P%03d %s", i, kFamilies[i % 7]);
  return name;
}

// The book is made by one change set and read again from its file.
void MakeSpliceBook(Book *book, const SpliceBook &shape) {
  ABMChanges *changes = BeginChanges(book->instance, nullptr);
  ASSERT_NE(changes, nullptr);
  std::vector<ABMChangeEntry> persons;
  std::string comment(shape.commentLength, 'c');
  for (int i = 0; i < shape.persons; ++i) {
    ABMChangeEntry made = nullptr;
    std::string address = "p";
    address += std::to_string(i);
    address += "@example";
    ASSERT_EQ(ChangesAddPerson(changes, PersonName(i).c_str(), address.c_str(),
                               i % 3 == 0 ? comment.c_str() : "", &made),
              kChangeOk);
    persons.push_back(made);
  }
  if (shape.groups) {
    ABMChangeEntry team = nullptr, inner = nullptr, empty = nullptr;
    ASSERT_EQ(ChangesAddGroup(changes, "Team", "the team", &team), kChangeOk);
    ASSERT_EQ(ChangesAddGroup(changes, "Inner", "", &inner), kChangeOk);
    ASSERT_EQ(ChangesAddGroup(changes, "Empty", "", &empty), kChangeOk);
    // The positions used here need more than 151 persons; with exactly 151 the last person would
    // be number 150 again and the list would be refused as a duplicate. Person 1 and person 2 are
    // in both groups, so deleting or renaming one of them touches two member lists.
    ABMChangeEntry teamMembers[] = {persons[1], persons[2],   persons[50],
                                    inner,      persons[150], persons[shape.persons - 1]};
    ASSERT_EQ(ChangesSetMembers(changes, team, teamMembers, 6), kChangeOk);
    ABMChangeEntry innerMembers[] = {persons[1], persons[3], persons[2]};
    ASSERT_EQ(ChangesSetMembers(changes, inner, innerMembers, 3), kChangeOk);
  }
  ASSERT_EQ(CommitChanges(changes), kChangeOk);
  // Terminating drops what the instance remembers from writing the book. The next instance has to
  // take its image from the file, and the first splice then starts without known entry lengths.
  ABMTerminate(book->instance);
  ASSERT_EQ(ABMInitialize(&book->instance, book->dir.path.c_str()), 1);
}

// Turns the markers into an index: with 300 entries, -1 gives 299 and -2 gives 150. Other values
// pass through unchanged.
int Resolve(int where, int count) {
  return where == -1 ? count - 1 : where == -2 ? count / 2 : where;
}

ABMChangeEntry EditedEntry(ABMChanges *changes, const SmallEdit &edit) {
  if (edit.target.empty()) {
    return ChangesEntryAt(changes, 1, Resolve(edit.where, ChangesCount(changes, 1)));
  }
  // Persons are searched first, so a name shared by a person and a group would select the person.
  ABMChangeEntry found = ChangesFindPerson(changes, edit.target.c_str(), nullptr);
  return found != nullptr ? found : ChangesFindGroup(changes, edit.target.c_str());
}

void EditInOneSet(Book *book, const std::vector<SmallEdit> &edits) {
  ABMChanges *changes = BeginChanges(book->instance, nullptr);
  ASSERT_NE(changes, nullptr);
  for (const SmallEdit &edit : edits) {
    // Starts as a refusal, so an edit kind without a case in the switch fails the check below and
    // does not pass unnoticed.
    ChangeResult result = kChangeRefused;
    switch (edit.edit) {
      case Edit::kAddPerson:
        result = ChangesAddPerson(changes, edit.name.c_str(), "added", nullptr, nullptr);
        break;
      case Edit::kAddGroup:
        result = ChangesAddGroup(changes, edit.name.c_str(), nullptr, nullptr);
        break;
      case Edit::kDelete:
        result = ChangesDelete(changes, EditedEntry(changes, edit));
        break;
      case Edit::kComment:
        // The nulls keep the name and the address, so the entry stays where it is and just the
        // length of its comment changes.
        result = ChangesReplace(changes, EditedEntry(changes, edit), nullptr, nullptr, "replaced");
        break;
      case Edit::kRename:
        result = ChangesReplace(changes, EditedEntry(changes, edit), edit.name.c_str(), nullptr,
                                nullptr);
        break;
    }
    ASSERT_EQ(result, kChangeOk) << static_cast<int>(edit.edit) << " " << edit.target;
  }
  ASSERT_EQ(CommitChanges(changes), kChangeOk);
}

void EditOneCallEach(Book *book, const std::vector<SmallEdit> &edits) {
  // One view serves all the edits. Its count is asked for again at a deletion, since the calls
  // before it have changed the list that the markers for last and middle refer to.
  ABMViewHandle view = ABMInitView(book->instance, 1);
  for (const SmallEdit &edit : edits) {
    if (edit.edit == Edit::kAddPerson) {
      ASSERT_EQ(ABMAddItem(book->instance, edit.name.c_str(), "added", nullptr), 1);
    } else {
      ASSERT_EQ(edit.edit, Edit::kDelete);
      ASSERT_EQ(ABMDeleteViewItem(view, Resolve(edit.where, ABMGetViewCount(view))), 1);
    }
  }
  ABMFreeView(view);
}

class SpliceTest : public ::testing::TestWithParam<std::tuple<SpliceCase, SpliceBook>> {};

TEST_P(SpliceTest, ASplicedSaveWritesWhatTheFullEncodingWrites) {
  const auto &[splice, shape] = GetParam();
  Book book;
  MakeSpliceBook(&book, shape);
  // The counters are not tied to a book, so the test takes their values after the book is made and
  // compares differences.
  long splices = BookSplices();
  long known = SplicesWithKnownLengths();
  if (splice.oneCall) {
    EditOneCallEach(&book, splice.edits);
  } else {
    EditInOneSet(&book, splice.edits);
  }
  // A set saves once, whatever the number of its edits, while single calls save once per edit. The
  // case with four single calls expects 4 splices, 3 of them with known lengths; a case in one set
  // expects 1 and 0.
  long expected = !splice.spliced ? 0 : splice.oneCall ? static_cast<long>(splice.edits.size()) : 1;
  EXPECT_EQ(BookSplices() - splices, expected);
  // The first splice after the read parses the image; each later one goes by
  // the entry lengths the one before it wrote.
  EXPECT_EQ(SplicesWithKnownLengths() - known, expected > 0 ? expected - 1 : 0);
  // The image is examined between BeginBookCall and EndBookCall, and the two must stay paired.
  // This check looks at the remembered image; reading the book again below looks at the file.
  EXPECT_TRUE(BookImageIsFullEncoding(BeginBookCall(book.instance)));
  EndBookCall(book.instance);
  // The file holds the list: read again, it shows the same entries and groups.
  std::vector<ItemValue> items = AllItems(book.instance);
  std::vector<ItemValue> team = abmtest::Expand(book.instance, "Team", 1);
  // The two snapshots are copies, so they survive the termination and can be compared with what
  // the new instance reads from disk.
  ABMTerminate(book.instance);
  ASSERT_EQ(ABMInitialize(&book.instance, book.dir.path.c_str()), 1);
  EXPECT_EQ(AllItems(book.instance), items);
  EXPECT_EQ(abmtest::Expand(book.instance, "Team", 1), team);
}

std::string SpliceName(const ::testing::TestParamInfo<std::tuple<SpliceCase, SpliceBook>> &info) {
  std::string name;
  bool upper = true;
  // Both titles go into the name, because a case runs on several books and its own title would not
  // be unique.
  std::string title =
      std::string(std::get<0>(info.param).title) + " in " + std::get<1>(info.param).title;
  for (char c : title) {
    if (!isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

// Every case on every book it fits: those naming groups on books with them.
std::vector<std::tuple<SpliceCase, SpliceBook>> SpliceRuns() {
  const SpliceBook books[] = {{"persons only", 300, false, 20},
                              {"a book with groups", 300, true, 20},
                              {"a book of many blocks", 1500, true, 250}};
  // The pairs are filtered in a loop since Combine would also pair group cases with the book that
  // has no groups. Of the 15 cases, 11 run on three books and 4 on two, which makes 41 runs.
  std::vector<std::tuple<SpliceCase, SpliceBook>> runs;
  for (const SpliceCase &splice : SpliceCases()) {
    for (const SpliceBook &shape : books) {
      if (!splice.needsGroups || shape.groups) runs.emplace_back(splice, shape);
    }
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(SmallChanges, SpliceTest, ::testing::ValuesIn(SpliceRuns()), SpliceName);

}  // namespace

namespace {

// What a splice learnt of the image it wrote does not outlive that image:
// after another program rewrites the book to the same size with entries of
// other lengths, the next splice goes by the file it read.
TEST(ChangeSet, ASpliceAfterAnotherProgramsSameSizeRewriteFollowsTheFileRead) {
  // Builds the expected file for either version of the book with the given number of additions.
  // The added names sort behind all the P names, so they stand at the end with the IDs from 201
  // on.
  auto book = [](bool rewritten, int added) {
    std::vector<abmtest::FixtureEntry> entries;
    // Entry 50's address grows by the two bytes entry 150's comment loses.
    for (unsigned i = 1; i <= 200; ++i) {
      char name[32], address[32];
      snprintf(name, sizeof name, "Ann P%03u", i);
      snprintf(address, sizeof address, "p%u%s", i, i == 50 && rewritten ? "cc" : "");
      const char *comment = i == 150 && !rewritten ? "cc" : "";
      entries.push_back(Person(static_cast<uint16_t>(i), name, address, comment));
    }
    for (int k = 1; k <= added; ++k) {
      char name[32];
      snprintf(name, sizeof name, "Ann Q00%d", k);
      entries.push_back(Person(static_cast<uint16_t>(200 + k), name, "q", ""));
    }
    return BuildBook(entries);
  };
  Book scratch(book(false, 0));
  ABMViewHandle view = ABMInitView(scratch.instance, 1);
  ASSERT_EQ(ABMGetViewCount(view), 200);
  long splices = BookSplices();
  long known = SplicesWithKnownLengths();
  ASSERT_EQ(ABMAddItem(scratch.instance, "Ann Q001", "q", ""), 1);
  ASSERT_EQ(ABMAddItem(scratch.instance, "Ann Q002", "q", ""), 1);
  ASSERT_EQ(scratch.File(), book(false, 2));
  // The first of the two splices had to parse the image that was read; the second went by the
  // lengths learnt from the first.
  EXPECT_EQ(SplicesWithKnownLengths() - known, 1);

  Bytes rewritten = book(true, 2);
  // The test depends on equal sizes: a rewrite of another size could be noticed by its size alone,
  // and stale lengths would not be put to the test.
  ASSERT_EQ(rewritten.size(), scratch.File().size());
  abmtest::WriteFile(scratch.dir.BookPath(), rewritten);
  ASSERT_EQ(ABMAddItem(scratch.instance, "Ann Q003", "q", ""), 1);
  // The third addition is spliced too, but the number with known lengths stays at 1. The lengths
  // from before the rewrite were dropped and the new file was parsed.
  EXPECT_EQ(BookSplices() - splices, 3);
  EXPECT_EQ(SplicesWithKnownLengths() - known, 1);
  EXPECT_EQ(scratch.File(), book(true, 3));
  EXPECT_TRUE(BookImageIsFullEncoding(BeginBookCall(scratch.instance)));
  EndBookCall(scratch.instance);
  ABMFreeView(view);
}

// A spliced save leaves the member arrays in memory as they were, so a
// deleted member's ID stays in its group's array until a full save: it
// must not keep a full group from taking a member in its place.
TEST(ChangeSet, AGroupFullButForADeletedMemberTakesANewOne) {
  Book book;
  ABMChanges *changes = BeginChanges(book.instance, nullptr);
  ASSERT_NE(changes, nullptr);
  std::vector<ABMChangeEntry> persons;
  // Runs up to and including the limit, so there is one person more than a group can hold. The
  // first ABM_MAX_MEMBERS fill the group and the last one waits outside it.
  for (int i = 0; i <= ABM_MAX_MEMBERS; ++i) {
    ABMChangeEntry made = nullptr;
    ASSERT_EQ(ChangesAddPerson(changes, PersonName(i).c_str(), "a", nullptr, &made), kChangeOk);
    persons.push_back(made);
  }
  ABMChangeEntry full = nullptr;
  ASSERT_EQ(ChangesAddGroup(changes, "Full", "", &full), kChangeOk);
  ASSERT_EQ(ChangesSetMembers(changes, full, persons.data(), ABM_MAX_MEMBERS), kChangeOk);
  ASSERT_EQ(CommitChanges(changes), kChangeOk);
  // Opening the book again gives the instance an image read from the file, so the deletion below
  // can be saved by a splice.
  ABMTerminate(book.instance);
  ASSERT_EQ(ABMInitialize(&book.instance, book.dir.path.c_str()), 1);

  ABMViewHandle view = ABMInitView(book.instance, 0);
  long splices = BookSplices();
  ASSERT_EQ(ABMDeleteViewItem(view, 0), 1);
  // Confirms that the deletion took the spliced path. A full save would clear the deleted ID out
  // of the array, and the test would no longer cover its case.
  EXPECT_EQ(BookSplices(), splices + 1);
  EXPECT_EQ(abmtest::Expand(book.instance, "Full", 0).size(), size_t{ABM_MAX_MEMBERS - 1});
  changes = BeginChanges(book.instance, nullptr);
  ASSERT_NE(changes, nullptr);
  ABMChangeEntry last = ChangesFindPerson(changes, PersonName(ABM_MAX_MEMBERS).c_str(), nullptr);
  // The array may still hold as many IDs as the limit allows, one of them deleted. The addition
  // succeeds only if the limit is judged by the members that still exist.
  ASSERT_EQ(ChangesAddMember(changes, ChangesFindGroup(changes, "Full"), last), kChangeOk);
  ASSERT_EQ(CommitChanges(changes), kChangeOk);
  EXPECT_EQ(abmtest::Expand(book.instance, "Full", 0).size(), size_t{ABM_MAX_MEMBERS});
  ABMFreeView(view);
}

}  // namespace

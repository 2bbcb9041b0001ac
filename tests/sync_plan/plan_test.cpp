// abm sync's planner without a server or a file: both sides and the state
// as values in, the plan out.  One case per row of the decision table, then
// the runs cut short, groups, limits and cards the book cannot hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sync/run.h"

namespace abmtool {
namespace {

std::string CardText(const std::vector<std::string> &lines) {
  std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
  for (const std::string &line : lines) text += line + "\r\n";
  return text + "END:VCARD\r\n";
}

std::string Person(const std::string &uid, const std::string &name, const std::string &email,
                   const std::vector<std::string> &more = {}) {
  std::vector<std::string> lines = {"UID:" + uid, "FN:" + name, "EMAIL:" + email};
  lines.insert(lines.end(), more.begin(), more.end());
  return CardText(lines);
}

// A book and a vdir under construction, with the state of their last sync.
struct Sides {
  SyncInput input;

  size_t Entry(const BookView &view) {
    BookEntry entry;
    entry.view = view;
    entry.digest = EntryDigest(view);
    input.entries.push_back(entry);
    return input.entries.size() - 1;
  }
  const VdirCard &Card(const std::string &file, const std::string &text) {
    input.cards.push_back(CardOfFile(file, text));
    input.fileNames.insert(file);
    return input.cards.back();
  }
  // The record a sync leaves of an entry and a card that agree.
  void Record(const std::string &file, const std::string &text,
              const std::vector<std::string> &members = {}) {
    VdirCard card = CardOfFile(file, text);
    SyncRecord record;
    record.file = file;
    record.uid = card.view.uid;
    record.group = card.view.view.group;
    record.entryDigest = EntryDigest(card.view.view);
    record.fileDigest = card.digest;
    record.members = members;
    input.state.records.push_back(record);
  }
  // An entry edited since the last sync, as `abm edit` journals it.
  size_t Edited(const BookView &before, const BookView &after) {
    input.journal.push_back({EntryDigest(before), EntryDigest(after)});
    return Entry(after);
  }
  // Entry, card and record of a contact synced and unchanged since.
  size_t Synced(const std::string &file, const std::string &text) {
    Card(file, text);
    Record(file, text);
    return Entry(CardOfFile(file, text).view.view);
  }
};

BookView ViewOf(const std::string &text) { return CardOfFile("x.vcf", text).view.view; }

const std::string kAnn = Person("ann", "Ann Lee", "ann@x", {"TEL:123"});
const std::string kAnnMoved = Person("ann", "Ann Lee", "ann@new", {"TEL:123"});
const std::string kAnnCalled = Person("ann", "Ann Lee", "ann@x", {"TEL:999"});

BookView WithAddress(BookView view, const std::string &address) {
  view.address = address;
  return view;
}

size_t Count(const SyncPlan &plan, BookChange::Kind kind) {
  size_t n = 0;
  for (const BookChange &change : plan.changes) n += change.kind == kind;
  return n;
}

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// --- one case per row of the decision table --------------------------------

struct RowCase {
  BookSide book;
  VdirSide vdir;
  void (*make)(Sides *sides);           // the two sides and the state
  void (*check)(const SyncPlan &plan);  // what the plan must hold
};

const RowCase kRowCases[] = {
    {BookSide::kUnchanged, VdirSide::kUnchanged, [](Sides *s) { s->Synced("ann.vcf", kAnn); },
     [](const SyncPlan &plan) {
       EXPECT_TRUE(plan.changes.empty());
       EXPECT_TRUE(plan.writes.empty());
       EXPECT_TRUE(plan.removals.empty());
       EXPECT_EQ(plan.next.records.size(), 1u);
     }},
    {BookSide::kAdded, VdirSide::kNone, [](Sides *s) { s->Entry(ViewOf(kAnn)); },
     [](const SyncPlan &plan) {
       EXPECT_TRUE(plan.changes.empty());
       ASSERT_EQ(plan.writes.size(), 1u);
       EXPECT_TRUE(Has(plan.writes[0].text, "FN:Ann Lee\r\n"));
       EXPECT_TRUE(Has(plan.writes[0].text, "EMAIL:ann@x\r\n"));
       ASSERT_EQ(plan.next.records.size(), 1u);
       EXPECT_EQ(plan.next.records[0].file, plan.writes[0].file);
     }},
    {BookSide::kChanged, VdirSide::kUnchanged,
     [](Sides *s) {
       s->Card("ann.vcf", kAnn);
       s->Record("ann.vcf", kAnn);
       s->Edited(ViewOf(kAnn), WithAddress(ViewOf(kAnn), "ann@new"));
     },
     [](const SyncPlan &plan) {
       EXPECT_TRUE(plan.changes.empty());
       ASSERT_EQ(plan.writes.size(), 1u);
       EXPECT_EQ(plan.writes[0].file, "ann.vcf");
       EXPECT_TRUE(Has(plan.writes[0].text, "EMAIL:ann@new\r\n"));
       EXPECT_TRUE(Has(plan.writes[0].text, "TEL:123\r\n"));  // other fields as they were
     }},
    {BookSide::kDeleted, VdirSide::kUnchanged,
     [](Sides *s) {
       s->Card("ann.vcf", kAnn);
       s->Record("ann.vcf", kAnn);
     },
     [](const SyncPlan &plan) {
       EXPECT_TRUE(plan.changes.empty());
       EXPECT_EQ(plan.removals, std::vector<std::string>{"ann.vcf"});
       EXPECT_TRUE(plan.next.records.empty());
     }},
    {BookSide::kNone, VdirSide::kAdded, [](Sides *s) { s->Card("ann.vcf", kAnn); },
     [](const SyncPlan &plan) {
       ASSERT_EQ(plan.changes.size(), 1u);
       EXPECT_EQ(plan.changes[0].kind, BookChange::kAdd);
       EXPECT_EQ(plan.changes[0].view.address, "ann@x");
       EXPECT_TRUE(plan.writes.empty());
     }},
    {BookSide::kAdded, VdirSide::kAdded,
     [](Sides *s) {
       s->Card("ann.vcf", kAnn);
       s->Entry(ViewOf(kAnn));
     },
     [](const SyncPlan &plan) {
       EXPECT_TRUE(plan.changes.empty());
       EXPECT_TRUE(plan.writes.empty());
       ASSERT_EQ(plan.next.records.size(), 1u);
       EXPECT_EQ(plan.next.records[0].file, "ann.vcf");
     }},
    {BookSide::kUnchanged, VdirSide::kChanged,
     [](Sides *s) {
       s->Card("ann.vcf", kAnnMoved);
       s->Record("ann.vcf", kAnn);
       s->Entry(ViewOf(kAnn));
     },
     [](const SyncPlan &plan) {
       ASSERT_EQ(plan.changes.size(), 1u);
       EXPECT_EQ(plan.changes[0].kind, BookChange::kReplace);
       EXPECT_EQ(plan.changes[0].view.address, "ann@new");
       // Journalled before the save.
       ASSERT_EQ(plan.edits.size(), 1u);
       EXPECT_EQ(plan.edits[0].second.address, "ann@new");
       EXPECT_TRUE(plan.writes.empty());
     }},
    {BookSide::kUnchanged, VdirSide::kRemoved,
     [](Sides *s) {
       s->Record("ann.vcf", kAnn);
       s->Entry(ViewOf(kAnn));
     },
     [](const SyncPlan &plan) {
       ASSERT_EQ(plan.changes.size(), 1u);
       EXPECT_EQ(plan.changes[0].kind, BookChange::kDelete);
       EXPECT_TRUE(plan.next.records.empty());
     }},
    {BookSide::kChanged, VdirSide::kChanged,
     [](Sides *s) {  // the book's address, the vdir's telephone: no conflict
       s->Card("ann.vcf", kAnnCalled);
       s->Record("ann.vcf", kAnn);
       s->Edited(ViewOf(kAnn), WithAddress(ViewOf(kAnn), "ann@new"));
     },
     [](const SyncPlan &plan) {
       EXPECT_TRUE(plan.changes.empty());
       EXPECT_EQ(plan.conflicts, 0);
       ASSERT_EQ(plan.writes.size(), 1u);
       EXPECT_TRUE(Has(plan.writes[0].text, "EMAIL:ann@new\r\n"));
       EXPECT_TRUE(Has(plan.writes[0].text, "TEL:999\r\n"));
     }},
    {BookSide::kChanged, VdirSide::kRemoved,
     [](Sides *s) {
       s->Record("ann.vcf", kAnn);
       s->Edited(ViewOf(kAnn), WithAddress(ViewOf(kAnn), "ann@new"));
     },
     [](const SyncPlan &plan) {
       EXPECT_TRUE(plan.changes.empty());
       ASSERT_EQ(plan.writes.size(), 1u);
       EXPECT_EQ(plan.writes[0].file, "ann.vcf");
       EXPECT_TRUE(Has(plan.writes[0].text, "UID:ann\r\n"));
       EXPECT_TRUE(Has(plan.writes[0].text, "EMAIL:ann@new\r\n"));
       ASSERT_EQ(plan.notes.size(), 1u);
       EXPECT_TRUE(Has(plan.notes[0], "removed from the vdir but changed in the book"));
     }},
    {BookSide::kDeleted, VdirSide::kChanged,
     [](Sides *s) {
       s->Card("ann.vcf", kAnnMoved);
       s->Record("ann.vcf", kAnn);
     },
     [](const SyncPlan &plan) {
       ASSERT_EQ(plan.changes.size(), 1u);
       EXPECT_EQ(plan.changes[0].kind, BookChange::kAdd);
       EXPECT_EQ(plan.changes[0].view.address, "ann@new");
       EXPECT_TRUE(plan.removals.empty());
       ASSERT_EQ(plan.notes.size(), 1u);
       EXPECT_TRUE(Has(plan.notes[0], "deleted in the book but changed in the vdir"));
     }},
    {BookSide::kDeleted, VdirSide::kRemoved, [](Sides *s) { s->Record("ann.vcf", kAnn); },
     [](const SyncPlan &plan) {
       EXPECT_TRUE(plan.changes.empty());
       EXPECT_TRUE(plan.writes.empty());
       EXPECT_TRUE(plan.removals.empty());
       EXPECT_TRUE(plan.next.records.empty());
     }},
};

std::string RowName(BookSide book, VdirSide vdir) {
  for (const DecisionRow &row : kDecisionTable) {
    if (row.book == book && row.vdir == vdir) return row.done;
  }
  return "(no row)";
}

TEST(SyncDecisionTable, EachRowDoesWhatItsLineSays) {
  for (const RowCase &row : kRowCases) {
    SCOPED_TRACE(RowName(row.book, row.vdir));
    Sides sides;
    row.make(&sides);
    SyncPlan plan = PlanSync(sides.input);
    ASSERT_FALSE(plan.contacts.empty());
    EXPECT_EQ(plan.contacts[0].book, row.book);
    EXPECT_EQ(plan.contacts[0].vdir, row.vdir);
    row.check(plan);
  }
}

TEST(SyncDecisionTable, EveryRowHasItsCase) {
  for (const DecisionRow &row : kDecisionTable) {
    bool found = false;
    for (const RowCase &tested : kRowCases) {
      found = found || (tested.book == row.book && tested.vdir == row.vdir);
    }
    EXPECT_TRUE(found) << row.done;
  }
}

// The changed | changed row's other outcomes: the same change, and a
// conflict that keeps both.
TEST(SyncDecisionTable, BothSidesChangedTheSameWayOrInConflict) {
  Sides same;
  same.Card("ann.vcf", kAnnMoved);
  same.Record("ann.vcf", kAnn);
  same.Entry(ViewOf(kAnnMoved));
  SyncPlan plan = PlanSync(same.input);
  EXPECT_TRUE(plan.changes.empty());
  EXPECT_TRUE(plan.writes.empty());
  EXPECT_EQ(plan.conflicts, 0);

  Sides both;
  both.Card("ann.vcf", kAnnMoved);
  both.Record("ann.vcf", kAnn);
  both.Edited(ViewOf(kAnn), WithAddress(ViewOf(kAnn), "ann@book"));
  plan = PlanSync(both.input);
  EXPECT_EQ(plan.conflicts, 1);
  ASSERT_EQ(plan.changes.size(), 1u);  // the vdir's version as an entry of its own
  EXPECT_EQ(plan.changes[0].kind, BookChange::kAdd);
  EXPECT_EQ(plan.changes[0].view.address, "ann@new");
  ASSERT_EQ(plan.writes.size(), 1u);  // the book's version on a copy of the card
  EXPECT_NE(plan.writes[0].file, "ann.vcf");
  EXPECT_TRUE(Has(plan.writes[0].text, "EMAIL:ann@book\r\n"));
  EXPECT_TRUE(Has(plan.writes[0].text, "TEL:123\r\n"));
  EXPECT_FALSE(Has(plan.writes[0].text, "UID:ann\r\n"));
  EXPECT_EQ(plan.next.records.size(), 2u);
}

// --- runs cut short ------------------------------------------------------------

// Killed after the book's save, before the state: the book holds the card's
// version already.
TEST(SyncCutShort, AReplacementSavedBeforeTheStatePairsAgain) {
  Sides sides;
  sides.Card("ann.vcf", kAnnMoved);
  sides.Record("ann.vcf", kAnn);
  sides.Entry(ViewOf(kAnnMoved));
  SyncPlan plan = PlanSync(sides.input);
  EXPECT_TRUE(plan.changes.empty());
  EXPECT_TRUE(plan.writes.empty());
  EXPECT_TRUE(plan.notes.empty());
  ASSERT_EQ(plan.next.records.size(), 1u);
  EXPECT_EQ(plan.next.records[0].entryDigest, EntryDigest(ViewOf(kAnnMoved)));

  // The card changed again before the next run: the journal line the
  // replacement wrote still names the entry, so a second Ann is only a
  // conflict reported.
  sides.input.cards.clear();
  sides.Card("ann.vcf", Person("ann", "Ann Lee", "ann@third", {"TEL:123"}));
  sides.input.journal.push_back({EntryDigest(ViewOf(kAnn)), EntryDigest(ViewOf(kAnnMoved))});
  plan = PlanSync(sides.input);
  EXPECT_EQ(Count(plan, BookChange::kAdd), static_cast<size_t>(plan.conflicts));
  EXPECT_TRUE(plan.removals.empty());
}

// A conflict killed after the book's save: the vdir's version is an entry,
// the book's version's card was never written.
TEST(SyncCutShort, AConflictSavedBeforeItsCardIsCompleted) {
  Sides sides;
  sides.Card("ann.vcf", kAnnMoved);
  sides.Record("ann.vcf", kAnn);
  BookView book = WithAddress(ViewOf(kAnn), "ann@book");
  sides.Entry(book);
  sides.Entry(ViewOf(kAnnMoved));
  sides.input.journal.push_back({EntryDigest(ViewOf(kAnn)), EntryDigest(book)});
  SyncPlan plan = PlanSync(sides.input);
  EXPECT_TRUE(plan.changes.empty());
  EXPECT_EQ(plan.conflicts, 1);
  ASSERT_EQ(plan.writes.size(), 1u);
  EXPECT_NE(plan.writes[0].file, "ann.vcf");
  EXPECT_TRUE(Has(plan.writes[0].text, "EMAIL:ann@book\r\n"));
  EXPECT_TRUE(Has(plan.writes[0].text, "TEL:123\r\n"));
  EXPECT_EQ(plan.next.records.size(), 2u);

  // Killed after that card too: it pairs with its entry, nothing to write.
  sides.Card(plan.writes[0].file, plan.writes[0].text);
  plan = PlanSync(sides.input);
  EXPECT_TRUE(plan.changes.empty());
  EXPECT_TRUE(plan.writes.empty());
  EXPECT_EQ(plan.next.records.size(), 2u);
}

// The state moved aside after an edit in the book: the journal leads the
// card's content to the edited entry, one contact, its card rewritten.
TEST(SyncCutShort, WithoutAStateTheJournalPairsAnEditedEntryWithItsCard) {
  Sides sides;
  sides.Card("ann.vcf", kAnn);
  sides.Edited(ViewOf(kAnn), WithAddress(ViewOf(kAnn), "ann@new"));
  SyncPlan plan = PlanSync(sides.input);
  EXPECT_TRUE(plan.changes.empty());
  ASSERT_EQ(plan.writes.size(), 1u);
  EXPECT_EQ(plan.writes[0].file, "ann.vcf");
  EXPECT_TRUE(Has(plan.writes[0].text, "EMAIL:ann@new\r\n"));
  EXPECT_TRUE(Has(plan.writes[0].text, "TEL:123\r\n"));
  EXPECT_EQ(plan.next.records.size(), 1u);
}

// --- groups -----------------------------------------------------------------

std::string Group(const std::string &uid, const std::string &name,
                  const std::vector<std::string> &members) {
  std::vector<std::string> lines = {"UID:" + uid, "KIND:group", "FN:" + name};
  for (const std::string &member : members) lines.push_back("MEMBER:urn:uuid:" + member);
  return CardText(lines);
}

TEST(SyncGroups, ADeletedMemberLeavesTheGroupsCard) {
  Sides sides;
  size_t ann = sides.Synced("ann.vcf", Person("ann", "Ann Lee", "ann@x", {"CATEGORIES:Friends"}));
  std::string bob = Person("bob", "Bob Roe", "bob@x", {"CATEGORIES:Friends"});
  sides.Card("bob.vcf", bob);
  sides.Record("bob.vcf", bob);
  // A card the book cannot hold: its MEMBER line stays while it is there.
  sides.Card("odd.vcf", Person("odd", "", "odd@x"));
  std::string group = Group("g", "Friends", {"ann", "bob", "odd", "gone"});
  sides.Card("g.vcf", group);
  sides.Record("g.vcf", group, {"ann.vcf", "bob.vcf"});
  size_t friends = sides.Entry(ViewOf(group));
  sides.input.entries[friends].members = {ann};
  SyncPlan plan = PlanSync(sides.input);
  EXPECT_EQ(plan.removals, std::vector<std::string>{"bob.vcf"});
  std::string written;
  for (const CardWrite &write : plan.writes) {
    if (write.file == "g.vcf") written = write.text;
  }
  EXPECT_TRUE(Has(written, "MEMBER:urn:uuid:ann\r\n")) << written;
  EXPECT_TRUE(Has(written, "MEMBER:urn:uuid:odd\r\n"));
  EXPECT_FALSE(Has(written, "bob")) << written;
  EXPECT_FALSE(Has(written, "gone")) << written;
}

// --- memberships ----------------------------------------------------------------

// Ann in Team, synced: her card names Team and Team's card lists her.  Each
// field says how a side stands now.
struct TeamStart {
  bool annInBook = true;      // her entry; false: deleted in the book
  bool annEdited = false;     // her entry edited in the book
  bool annInBookTeam = true;  // the book's Team lists her
  std::string annCard;        // her card now; empty: removed from the vdir
  bool teamEdited = false;    // Team's entry edited in the book
  std::string teamCard;       // Team's card now; empty: removed from the vdir
};

const std::string kTeamAnn = Person("ann", "Ann Lee", "ann@x", {"CATEGORIES:Team"});
const std::string kTeamAnnCalled = Person("ann", "Ann Lee", "ann@x", {"CATEGORIES:Team", "TEL:5"});
const std::string kTeam = Group("team", "Team", {"ann"});
const std::string kTeamWithoutAnn = Group("team", "Team", {});

TeamStart Synced() { return {true, false, true, kTeamAnn, false, kTeam}; }

Sides TeamSides(const TeamStart &start) {
  Sides sides;
  sides.Record("ann.vcf", kTeamAnn);
  sides.Record("team.vcf", kTeam, {"ann.vcf"});
  Index ann;
  if (start.annInBook) {
    BookView view = ViewOf(kTeamAnn);
    ann = start.annEdited ? sides.Edited(view, WithAddress(view, "ann@book")) : sides.Entry(view);
  }
  BookView team = ViewOf(kTeam);
  BookView renamed = team;
  renamed.comment = "the project";
  size_t entry = start.teamEdited ? sides.Edited(team, renamed) : sides.Entry(team);
  if (ann && start.annInBookTeam) sides.input.entries[entry].members = {*ann};
  if (!start.annCard.empty()) sides.Card("ann.vcf", start.annCard);
  if (!start.teamCard.empty()) sides.Card("team.vcf", start.teamCard);
  return sides;
}

const Contact *ContactOf(const SyncPlan &plan, const std::string &file) {
  for (const Contact &contact : plan.contacts) {
    if (contact.file == file && contact.live) return &contact;
  }
  return nullptr;
}

bool InTeamOf(const SyncPlan &plan, const std::string &group, const std::string &member) {
  const Contact *team = ContactOf(plan, group);
  const Contact *ann = ContactOf(plan, member);
  if (team == nullptr || ann == nullptr) return false;
  size_t annIndex = static_cast<size_t>(ann - plan.contacts.data());
  return std::find(team->members.begin(), team->members.end(), annIndex) != team->members.end();
}

bool InTeam(const SyncPlan &plan) { return InTeamOf(plan, "team.vcf", "ann.vcf"); }

std::string Written(const SyncPlan &plan, const std::string &file) {
  for (const CardWrite &write : plan.writes) {
    if (write.file == file) return write.text;
  }
  return "";
}

struct MemberCase {
  MemberSide book;
  MemberSide vdir;
  TeamStart (*start)();
  bool member;                          // Ann in Team after the run
  void (*check)(const SyncPlan &plan);  // what else must hold, or null
};

const MemberCase kMemberCases[] = {
    {MemberSide::kUnchanged, MemberSide::kUnchanged, Synced, true,
     [](const SyncPlan &plan) {
       EXPECT_TRUE(plan.changes.empty());
       EXPECT_TRUE(plan.writes.empty());
     }},
    {MemberSide::kChanged, MemberSide::kUnchanged,
     [] {
       TeamStart start = Synced();
       start.annInBookTeam = false;
       return start;
     },
     false,
     [](const SyncPlan &plan) {
       EXPECT_FALSE(Has(Written(plan, "team.vcf"), "MEMBER"));
       EXPECT_FALSE(Has(Written(plan, "ann.vcf"), "CATEGORIES"));
     }},
    {MemberSide::kUnchanged, MemberSide::kChanged,
     [] {
       TeamStart start = Synced();
       start.teamCard = kTeamWithoutAnn;  // a vCard 4 client took her out of the group's card
       return start;
     },
     false, [](const SyncPlan &plan) { EXPECT_EQ(Count(plan, BookChange::kMembers), 1u); }},
    {MemberSide::kChanged, MemberSide::kChanged,
     [] {
       TeamStart start = Synced();
       start.annInBookTeam = false;
       start.teamCard = kTeamWithoutAnn;
       return start;
     },
     false, nullptr},
    // Deleted in the book while changed in the vdir: she comes back in Team.
    {MemberSide::kSilent, MemberSide::kUnchanged,
     [] {
       TeamStart start = Synced();
       start.annInBook = false;
       start.annCard = kTeamAnnCalled;
       return start;
     },
     true,
     [](const SyncPlan &plan) {
       EXPECT_EQ(Count(plan, BookChange::kAdd), 1u);
       ASSERT_EQ(Count(plan, BookChange::kMembers), 1u);  // the book's Team takes her again
       EXPECT_EQ(Written(plan, "team.vcf"), "");          // its card lists her still
     }},
    {MemberSide::kSilent, MemberSide::kChanged,
     [] {
       TeamStart start = Synced();
       start.annInBook = false;
       start.annCard = kTeamAnnCalled;
       start.teamCard = kTeamWithoutAnn;
       return start;
     },
     false, nullptr},
    // Removed from the vdir (the other device dropped her MEMBER line too)
    // while changed in the book: her card comes back, and in Team.
    {MemberSide::kUnchanged, MemberSide::kSilent,
     [] {
       TeamStart start = Synced();
       start.annEdited = true;
       start.annCard = "";
       start.teamCard = kTeamWithoutAnn;
       return start;
     },
     true,
     [](const SyncPlan &plan) {
       EXPECT_TRUE(Has(Written(plan, "ann.vcf"), "CATEGORIES:Team\r\n"));
       EXPECT_TRUE(Has(Written(plan, "team.vcf"), "MEMBER:urn:uuid:ann\r\n"));
       EXPECT_EQ(Count(plan, BookChange::kMembers), 0u);
     }},
    {MemberSide::kChanged, MemberSide::kSilent,
     [] {
       TeamStart start = Synced();
       start.annEdited = true;
       start.annInBookTeam = false;
       start.annCard = "";
       start.teamCard = kTeamWithoutAnn;
       return start;
     },
     false,
     [](const SyncPlan &plan) { EXPECT_FALSE(Has(Written(plan, "ann.vcf"), "CATEGORIES")); }},
    // Each deletion undone: Ann deleted in the book, Team removed from the vdir.
    {MemberSide::kSilent, MemberSide::kSilent,
     [] {
       TeamStart start = Synced();
       start.annInBook = false;
       start.annCard = kTeamAnnCalled;
       start.teamEdited = true;
       start.teamCard = "";
       return start;
     },
     true,
     [](const SyncPlan &plan) {
       EXPECT_TRUE(Has(Written(plan, "team.vcf"), "MEMBER:urn:uuid:ann\r\n"));
     }},
};

std::string MemberRowName(MemberSide book, MemberSide vdir) {
  const char *names[] = {"unchanged", "changed", "silent"};
  return std::string("book ") + names[static_cast<int>(book)] + ", vdir " +
         names[static_cast<int>(vdir)] + ": " + FindMembership(book, vdir).done;
}

TEST(SyncMemberships, EachRowDoesWhatItsLineSays) {
  for (const MemberCase &row : kMemberCases) {
    SCOPED_TRACE(MemberRowName(row.book, row.vdir));
    SyncPlan plan = PlanSync(TeamSides(row.start()).input);
    EXPECT_EQ(InTeam(plan), row.member);
    if (row.check != nullptr) row.check(plan);
  }
}

TEST(SyncMemberships, EveryRowHasItsCase) {
  for (const MembershipRow &row : kMembershipTable) {
    bool found = false;
    for (const MemberCase &tested : kMemberCases) {
      found = found || (tested.book == row.book && tested.vdir == row.vdir);
    }
    EXPECT_TRUE(found) << MemberRowName(row.book, row.vdir);
  }
}

// The next run's input: the state the plan leaves, the cards it writes.
void Apply(const SyncPlan &plan, Sides *sides) {
  sides->input.state = plan.next;
  for (const CardWrite &write : plan.writes) {
    for (VdirCard &card : sides->input.cards) {
      if (card.file == write.file) card = CardOfFile(write.file, write.text);
    }
  }
}

// A membership changed in the book while the member's card is kept out:
// the group's card takes it at once, the member's CATEGORIES once the card
// can be held, and its CATEGORIES as they were never undo it.
TEST(SyncMemberships, AMembershipChangedWhileTheCardIsKeptOutSurvivesItsReturn) {
  const std::string heldOut = "Ann Lee, 100% held out";
  for (bool added : {true, false}) {
    SCOPED_TRACE(added ? "added in the book" : "taken out in the book");
    std::vector<std::string> before =
        added ? std::vector<std::string>{} : std::vector<std::string>{"CATEGORIES:Team"};
    Sides sides;
    std::string ann = Person("ann", "Ann Lee", "ann@x", before);
    sides.Record("ann.vcf", ann);
    std::string team =
        Group("team", "Team", added ? std::vector<std::string>{} : std::vector<std::string>{"ann"});
    sides.Record("team.vcf", team,
                 added ? std::vector<std::string>{} : std::vector<std::string>{"ann.vcf"});
    size_t annEntry = sides.Entry(ViewOf(ann));
    size_t teamEntry = sides.Entry(ViewOf(team));
    if (added) sides.input.entries[teamEntry].members = {annEntry};
    sides.Card("ann.vcf", Person("ann", heldOut, "ann@x", before));
    sides.Card("team.vcf", team);

    SyncPlan plan = PlanSync(sides.input);
    EXPECT_EQ(InTeam(plan), added);
    EXPECT_EQ(Has(Written(plan, "team.vcf"), "MEMBER:urn:uuid:ann"), added);
    EXPECT_EQ(Written(plan, "ann.vcf"), "");  // a card kept out is never written
    for (const SyncRecord &record : plan.next.records) {
      if (record.file == "team.vcf") {
        EXPECT_EQ(record.apart, std::vector<std::string>{"ann.vcf"});
      }
    }

    // The card can be held again, its CATEGORIES as they were.
    Apply(plan, &sides);
    sides.input.cards[0] = CardOfFile("ann.vcf", ann);
    plan = PlanSync(sides.input);
    EXPECT_EQ(InTeam(plan), added);
    EXPECT_EQ(Has(Written(plan, "ann.vcf"), "CATEGORIES:Team"), added);
    EXPECT_EQ(Count(plan, BookChange::kMembers), 0u);
    for (const SyncRecord &record : plan.next.records) EXPECT_TRUE(record.apart.empty());
  }
}

// A group rename cut short after the group's card and one member's card:
// the next run knows the old name from the state and finishes it.
TEST(SyncMemberships, AGroupRenameCutShortIsFinished) {
  Sides sides;
  std::string ann = Person("ann", "Ann Lee", "ann@x", {"CATEGORIES:Crew"});
  std::string bob = Person("bob", "Bob Roe", "bob@x", {"CATEGORIES:Crew"});
  std::string crew = Group("crew", "Crew", {"ann", "bob"});
  sides.Record("ann.vcf", ann);
  sides.Record("bob.vcf", bob);
  sides.Record("crew.vcf", crew, {"ann.vcf", "bob.vcf"});
  sides.input.state.records.back().names = {"Crew"};
  size_t annEntry = sides.Entry(ViewOf(ann));
  size_t bobEntry = sides.Entry(ViewOf(bob));
  BookView renamed = ViewOf(crew);
  renamed.storedName = "Crew2";
  size_t group = sides.Edited(ViewOf(crew), renamed);
  sides.input.entries[group].members = {annEntry, bobEntry};
  sides.Card("ann.vcf", ann);  // not rewritten yet
  sides.Card("bob.vcf", Person("bob", "Bob Roe", "bob@x", {"CATEGORIES:Crew2"}));
  sides.Card("crew.vcf", Group("crew", "Crew2", {"ann", "bob"}));
  SyncPlan plan = PlanSync(sides.input);
  EXPECT_TRUE(plan.changes.empty());  // no group "Crew" made again, no member lost
  ASSERT_EQ(plan.writes.size(), 1u);
  EXPECT_EQ(plan.writes[0].file, "ann.vcf");
  EXPECT_TRUE(Has(plan.writes[0].text, "CATEGORIES:Crew2\r\n"));
  for (const SyncRecord &record : plan.next.records) {
    if (record.group) {
      EXPECT_EQ(record.names, std::vector<std::string>{"Crew2"});
    }
  }
}

// Renamed while a member's card is kept out: that card keeps the old name
// in CATEGORIES, and the state keeps it known until the card is written.
TEST(SyncMemberships, AFormerNameStaysKnownWhileAKeptOutCardCarriesIt) {
  Sides sides;
  std::string ann = Person("ann", "Ann Lee", "ann@x", {"CATEGORIES:Crew"});
  std::string crew = Group("crew", "Crew", {"ann"});
  sides.Record("ann.vcf", ann);
  sides.Record("crew.vcf", crew, {"ann.vcf"});
  size_t annEntry = sides.Entry(ViewOf(ann));
  BookView renamed = ViewOf(crew);
  renamed.storedName = "Crew2";
  size_t group = sides.Edited(ViewOf(crew), renamed);
  sides.input.entries[group].members = {annEntry};
  sides.Card("ann.vcf", Person("ann", "Ann Lee, 100% held out", "ann@x",
                               {"CATEGORIES:Crew"}));
  sides.Card("crew.vcf", crew);
  SyncPlan plan = PlanSync(sides.input);
  for (const SyncRecord &record : plan.next.records) {
    if (record.group) {
      EXPECT_EQ(record.names, (std::vector<std::string>{"Crew2", "Crew"}));
    }
  }
  // The card can be held again: still one group, Ann in it, her card renamed.
  Apply(plan, &sides);
  sides.input.cards[0] = CardOfFile("ann.vcf", ann);
  sides.input.journal.clear();
  sides.input.entries[group].digest = EntryDigest(renamed);
  plan = PlanSync(sides.input);
  EXPECT_EQ(Count(plan, BookChange::kAdd), 0u);
  EXPECT_TRUE(InTeamOf(plan, "crew.vcf", "ann.vcf"));
  EXPECT_TRUE(Has(Written(plan, "ann.vcf"), "CATEGORIES:Crew2\r\n"));
}

TEST(SyncMemberships, AMemberLineSpellsTheUidAsTheMembersCardDoes) {
  Sides sides;
  std::string ann = Person("69002CF4-3E6B-4A8F-9C1D-2B7E5A4F0D11", "Ann Lee", "ann@x");
  sides.Card("ann.vcf", ann);
  size_t annEntry = sides.Entry(ViewOf(ann));
  BookView team;
  team.group = true;
  team.storedName = "Team";
  size_t group = sides.Entry(team);
  sides.input.entries[group].members = {annEntry};
  SyncPlan plan = PlanSync(sides.input);
  std::string card;
  for (const CardWrite &write : plan.writes) {
    if (Has(write.text, "KIND:group")) card = write.text;
  }
  EXPECT_TRUE(Has(card, "MEMBER:urn:uuid:69002CF4-3E6B-4A8F-9C1D-2B7E5A4F0D11\r\n")) << card;
}

// A state of version 1 (no group names) after a group's card was removed
// from the vdir while the group was renamed in the book: the category its
// members still carry makes a group again, which must not take the file the
// renamed group's card is written to again.
TEST(SyncGroups, TwoContactsNeverWriteOneFile) {
  Sides sides;
  std::string file = NameUid("Kin") + ".vcf";
  std::string kin = Group(NameUid("Kin"), "Kin", {"ann"});
  std::string ann = Person("ann", "Ann Lee", "ann@x", {"CATEGORIES:Kin"});
  size_t annEntry = sides.Synced("ann.vcf", ann);
  sides.Record(file, kin, {"ann.vcf"});
  BookView renamed = ViewOf(kin);
  renamed.storedName = "Crew";
  size_t group = sides.Edited(ViewOf(kin), renamed);
  sides.input.entries[group].members = {annEntry};
  SyncPlan plan = PlanSync(sides.input);
  std::set<std::string> files;
  for (const CardWrite &write : plan.writes) {
    EXPECT_TRUE(files.insert(write.file).second) << write.file << " written twice";
  }
}

// --- the book's limits ------------------------------------------------------

TEST(SyncLimits, AGroupPastItsLimitStripsNoCard) {
  Sides sides;
  for (int k = 0; k < 300; ++k) {
    std::string id = "p";  // appended: GCC 12 warns falsely on "p" + std::to_string at -O2
    id += std::to_string(k);
    sides.Card(id + ".vcf", Person(id, "Person " + id, id + "@x", {"CATEGORIES:Big,Other"}));
  }
  SyncPlan plan = PlanSync(sides.input);
  EXPECT_EQ(Count(plan, BookChange::kAdd), 302u);
  for (const BookChange &change : plan.changes) {
    if (change.kind == BookChange::kMembers) {
      EXPECT_EQ(change.members.size(), 255u);
    }
  }
  // Only the two groups' cards are written; every person's card stays.
  EXPECT_EQ(plan.writes.size(), 2u);
  for (const CardWrite &write : plan.writes) EXPECT_TRUE(Has(write.text, "KIND:group"));
  size_t told = 0;
  for (const std::string &note : plan.notes) told += Has(note, "left as they are");
  EXPECT_EQ(told, 2u);
}

TEST(SyncLimits, AVdirLargerThanTheBookSyncsWhatFits) {
  Sides sides;
  for (int k = 0; k < ABM_MAX_ENTRIES + 3; ++k) {
    std::string id = "p";  // appended: GCC 12 warns falsely on "p" + std::to_string at -O2
    id += std::to_string(k);
    sides.Card(id + ".vcf", Person(id, "Person " + id, id + "@x"));
  }
  SyncPlan plan = PlanSync(sides.input);
  EXPECT_EQ(Count(plan, BookChange::kAdd), static_cast<size_t>(ABM_MAX_ENTRIES));
  EXPECT_EQ(plan.next.records.size(), static_cast<size_t>(ABM_MAX_ENTRIES));
  EXPECT_TRUE(plan.writes.empty());
  ASSERT_EQ(plan.notes.size(), 1u);
  EXPECT_TRUE(Has(plan.notes[0], "3 contacts of the vdir wait")) << plan.notes[0];
}

// --- cards the book cannot hold ---------------------------------------------

TEST(SyncKeptOut, AnEditInTheBookWaitsForTheCardAndIsThenDecided) {
  Sides sides;
  sides.Card("ann.vcf", Person("ann", "Ann Lee, 100% held out", "ann@x"));
  sides.Record("ann.vcf", kAnn);
  BookView edited = ViewOf(kAnn);
  edited.comment = "met in Rome";
  sides.Entry(edited);
  sides.input.state.journalRead = 10;
  sides.input.journal.push_back({EntryDigest(ViewOf(kAnn)), EntryDigest(edited)});
  sides.input.journalSize = 44;
  for (int run = 0; run < 2; ++run) {
    SyncPlan plan = PlanSync(sides.input);
    EXPECT_TRUE(plan.changes.empty());
    EXPECT_TRUE(plan.writes.empty());
    EXPECT_EQ(plan.next.journalRead, 10u);  // the edit is read again next time
    ASSERT_EQ(plan.next.records.size(), 1u);
    EXPECT_EQ(plan.next.records[0].entryDigest, EntryDigest(ViewOf(kAnn)));
    ASSERT_EQ(plan.notes.size(), 1u);
    EXPECT_TRUE(Has(plan.notes[0], "ann.vcf")) << plan.notes[0];
    EXPECT_TRUE(Has(plan.notes[0], "\"Ann Lee\"")) << plan.notes[0];
  }
  // Held again, with another field changed on the card: both kept, one Ann.
  sides.input.cards.clear();
  sides.Card("ann.vcf", kAnnCalled);
  SyncPlan plan = PlanSync(sides.input);
  EXPECT_TRUE(plan.changes.empty());
  ASSERT_EQ(plan.writes.size(), 1u);
  EXPECT_TRUE(Has(plan.writes[0].text, "NOTE:met in Rome\r\n"));
  EXPECT_TRUE(Has(plan.writes[0].text, "TEL:999\r\n"));
  EXPECT_EQ(plan.next.journalRead, 44u);
}

TEST(SyncKeptOut, ADeletionInTheBookWaitsForTheCardAndIsThenDecided) {
  Sides sides;
  sides.Card("ann.vcf", Person("ann", "Ann Lee, 100% held out", "ann@x"));
  sides.Record("ann.vcf", kAnn);
  SyncPlan plan = PlanSync(sides.input);
  EXPECT_TRUE(plan.removals.empty());
  EXPECT_EQ(plan.next.records.size(), 1u);
  ASSERT_EQ(plan.notes.size(), 1u);
  EXPECT_TRUE(Has(plan.notes[0], "deleted in the book")) << plan.notes[0];
  // Held again: deleted | changed, the entry added again and reported.
  sides.input.cards.clear();
  sides.Card("ann.vcf", kAnnCalled);
  plan = PlanSync(sides.input);
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].kind, BookChange::kAdd);
  ASSERT_EQ(plan.notes.size(), 1u);
  EXPECT_TRUE(Has(plan.notes[0], "added again")) << plan.notes[0];
}

// A card whose name the book holds fitted is no card kept out: the entry
// holds the fitted form, an edit of its other fields leaves FN and N as
// they are, and a rename in the book writes them.
TEST(SyncFittedNames, TheCardKeepsItsRealNameUntilTheBookRenamesIt) {
  std::string zoe = Person("zoe", "\u0396\u03c9\u03ae \u03a0\u03b1\u03c0\u03c0\u03ac", "zoe@x",
                           {"N:\u03a0\u03b1\u03c0\u03c0\u03ac;\u0396\u03c9\u03ae;;;"});
  Sides fresh;
  fresh.Card("zoe.vcf", zoe);
  SyncPlan plan = PlanSync(fresh.input);
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].kind, BookChange::kAdd);
  EXPECT_EQ(plan.changes[0].view.storedName, "Zoi Pappa");
  EXPECT_TRUE(plan.notes.empty());

  Sides moved;
  moved.Card("zoe.vcf", zoe);
  moved.Record("zoe.vcf", zoe);
  moved.Edited(ViewOf(zoe), WithAddress(ViewOf(zoe), "zoe@new"));
  plan = PlanSync(moved.input);
  ASSERT_EQ(plan.writes.size(), 1u);
  EXPECT_TRUE(Has(plan.writes[0].text, "EMAIL:zoe@new\r\n"));
  EXPECT_TRUE(Has(plan.writes[0].text, "FN:\u0396\u03c9\u03ae \u03a0\u03b1\u03c0\u03c0\u03ac\r\n"))
      << plan.writes[0].text;

  Sides renamed;
  renamed.Card("zoe.vcf", zoe);
  renamed.Record("zoe.vcf", zoe);
  BookView zoi = ViewOf(zoe);
  zoi.storedName = "Zoe Pappas";
  renamed.Edited(ViewOf(zoe), zoi);
  plan = PlanSync(renamed.input);
  ASSERT_EQ(plan.writes.size(), 1u);
  EXPECT_TRUE(Has(plan.writes[0].text, "FN:Zoe Pappas\r\n")) << plan.writes[0].text;
}

TEST(SyncNotes, AMultiLineNoteIsOneLineInTheBookAndStaysOnTheCard) {
  std::string card = Person("ann", "Ann Lee", "ann@x", {"NOTE:first line\\nsecond line"});
  EXPECT_EQ(ViewOf(card).comment, "first line / second line");
  Sides sides;
  sides.Card("ann.vcf", card);
  SyncPlan plan = PlanSync(sides.input);
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].view.comment, "first line / second line");
  EXPECT_TRUE(plan.notes.empty());

  Sides synced;
  synced.Synced("ann.vcf", card);
  plan = PlanSync(synced.input);
  EXPECT_TRUE(plan.writes.empty());
  synced.input.entries.clear();
  synced.Edited(ViewOf(card), WithAddress(ViewOf(card), "ann@new"));
  plan = PlanSync(synced.input);
  ASSERT_EQ(plan.writes.size(), 1u);
  EXPECT_TRUE(Has(plan.writes[0].text, "NOTE:first line\\nsecond line\r\n"));
}

}  // namespace
}  // namespace abmtool

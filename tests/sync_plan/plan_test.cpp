// abm sync's planner without a server or a file: both sides and the state
// as values in, the plan out.  One case per row of the decision table, then
// the runs cut short, groups, limits and cards the book cannot hold.
#include <gtest/gtest.h>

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
  sides.Card("ann.vcf", Person("ann", "Ann Lee with a name far too long for it", "ann@x"));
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
  sides.Card("ann.vcf", Person("ann", "Ann Lee with a name far too long for it", "ann@x"));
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

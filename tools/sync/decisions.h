// The decision abm sync makes for one contact: the table of docs/sync.md,
// one row for each row there and in the same words.
#pragma once

namespace abmtool {

// The book's side of a contact against its record of the last sync.
enum class BookSide {
  kNone,       // "-": no entry and no record
  kAdded,      // an entry and no record
  kUnchanged,  // the entry's digest is the record's
  kChanged,    // the record's contact has an entry with another digest
  kDeleted,    // the record's contact has no entry
};

// The vdir's side of a contact against its record of the last sync.
enum class VdirSide {
  kNone,       // "-": no card and no record
  kAdded,      // a card and no record
  kUnchanged,  // the file's digest is the record's
  kChanged,    // the record's file has other bytes
  kRemoved,    // the record's file is gone
};

enum class Decision {
  kNothing,
  kWriteCard,
  kRewriteCard,
  kRemoveFile,
  kAddEntry,
  kReplaceEntry,
  kDeleteEntry,
  kMergeOrConflict,
  kWriteCardAgain,
  kAddEntryAgain,
  kDropRecord,
};

struct DecisionRow {
  BookSide book;
  VdirSide vdir;
  Decision decision;
  const char *done;  // as docs/sync.md says it
};

inline constexpr DecisionRow kDecisionTable[] = {
    {BookSide::kUnchanged, VdirSide::kUnchanged, Decision::kNothing, "nothing"},
    {BookSide::kAdded, VdirSide::kNone, Decision::kWriteCard, "card written"},
    {BookSide::kChanged, VdirSide::kUnchanged, Decision::kRewriteCard,
     "card rewritten with the book's fields (FN as it is while the entry's name is its fitted "
     "form)"},
    {BookSide::kDeleted, VdirSide::kUnchanged, Decision::kRemoveFile, "file removed"},
    {BookSide::kNone, VdirSide::kAdded, Decision::kAddEntry, "entry added"},
    {BookSide::kAdded, VdirSide::kAdded, Decision::kNothing,
     "nothing (the same on both sides, paired); paired through the journal: card rewritten "
     "with the book's fields"},
    {BookSide::kUnchanged, VdirSide::kChanged, Decision::kReplaceEntry,
     "entry replaced by the card's book view (nothing when only other fields changed)"},
    {BookSide::kUnchanged, VdirSide::kRemoved, Decision::kDeleteEntry, "entry deleted"},
    {BookSide::kChanged, VdirSide::kChanged, Decision::kMergeOrConflict,
     "the same change, or the card changed outside the book's fields: card rewritten, no "
     "conflict; else a conflict"},
    {BookSide::kChanged, VdirSide::kRemoved, Decision::kWriteCardAgain,
     "entry kept, card written again under its UID (reported)"},
    {BookSide::kDeleted, VdirSide::kChanged, Decision::kAddEntryAgain,
     "entry added again from the card (reported)"},
    {BookSide::kDeleted, VdirSide::kRemoved, Decision::kDropRecord, "record dropped"},
};

// The row for two sides; null for a pair no contact shows (one side measured
// against a record and the other without one, or neither side at all).
inline const DecisionRow *FindDecision(BookSide book, VdirSide vdir) {
  for (const DecisionRow &row : kDecisionTable) {
    if (row.book == book && row.vdir == vdir) return &row;
  }
  return nullptr;
}

// --- memberships ------------------------------------------------------------
//
// A membership (a group and one of its members) is a fact of its own,
// decided against the last sync's member list like a contact.  The book
// speaks by the group's members; the vdir by the group card's MEMBER lines
// and the member card's CATEGORIES, and changes when either does.  The last
// sync fixes which way a change goes (in when it was out, out when it was
// in), so two changes are always the same change.

enum class MemberSide {
  kUnchanged,  // says what the last sync recorded
  kChanged,    // takes the member in, or out
  kSilent,     // says nothing of it: see kSilenceTable
};

enum class MemberDecision { kAsSynced, kBooksChange, kVdirsChange, kTheChange };

struct MembershipRow {
  MemberSide book;
  MemberSide vdir;
  MemberDecision decision;
  const char *done;  // as docs/sync.md says it
};

inline constexpr MembershipRow kMembershipTable[] = {
    {MemberSide::kUnchanged, MemberSide::kUnchanged, MemberDecision::kAsSynced, "as last synced"},
    {MemberSide::kChanged, MemberSide::kUnchanged, MemberDecision::kBooksChange,
     "the book's change"},
    {MemberSide::kUnchanged, MemberSide::kChanged, MemberDecision::kVdirsChange,
     "the vdir's change"},
    {MemberSide::kChanged, MemberSide::kChanged, MemberDecision::kTheChange,
     "the change both made"},
    {MemberSide::kSilent, MemberSide::kUnchanged, MemberDecision::kAsSynced, "as last synced"},
    {MemberSide::kSilent, MemberSide::kChanged, MemberDecision::kVdirsChange, "the vdir's change"},
    {MemberSide::kUnchanged, MemberSide::kSilent, MemberDecision::kAsSynced, "as last synced"},
    {MemberSide::kChanged, MemberSide::kSilent, MemberDecision::kBooksChange, "the book's change"},
    {MemberSide::kSilent, MemberSide::kSilent, MemberDecision::kAsSynced, "as last synced"},
};

inline const MembershipRow &FindMembership(MemberSide book, MemberSide vdir) {
  for (const MembershipRow &row : kMembershipTable) {
    if (row.book == book && row.vdir == vdir) return row;
  }
  return kMembershipTable[0];  // every pair has its row
}

// When a side is silent about a membership.
enum class Silence {
  kEntryAddedAgain,   // deleted in the book, changed in the vdir
  kCardWrittenAgain,  // changed in the book, removed from the vdir
  kCardKeptOut,       // the member's card cannot be held
  kCardApart,         // the member's card was kept out when the membership changed
};

struct SilenceRow {
  Silence when;
  const char *silent;  // as docs/sync.md says it
};

inline constexpr SilenceRow kSilenceTable[] = {
    {Silence::kEntryAddedAgain,
     "the book, of every membership of the entry, as member and as group: the deletion took "
     "none away"},
    {Silence::kCardWrittenAgain,
     "the vdir, of every membership of the card, as member and as group: the removal took "
     "none away"},
    {Silence::kCardKeptOut, "the card's CATEGORIES (the group's card still speaks)"},
    {Silence::kCardApart,
     "the card's CATEGORIES, until the card carries the membership (the group's card still "
     "speaks)"},
};

}  // namespace abmtool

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
     "card rewritten with the book's fields"},
    {BookSide::kDeleted, VdirSide::kUnchanged, Decision::kRemoveFile, "file removed"},
    {BookSide::kNone, VdirSide::kAdded, Decision::kAddEntry, "entry added"},
    {BookSide::kAdded, VdirSide::kAdded, Decision::kNothing,
     "nothing (the same on both sides, paired)"},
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

}  // namespace abmtool

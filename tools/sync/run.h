// One run of abm sync: both sides as read, the plan made from them as
// values, and the edges that read the vdir and write the plan's cards and
// state (docs/sync.md).  The book's edges are the command's
// (tools/cli/sync.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/changes.h"
#include "sync/decisions.h"
#include "sync/sync.h"

namespace abmtool {

// An index into one of a run's lists, or none.
using Index = std::optional<size_t>;

struct BookEntry {
  ABMChangeEntry handle = nullptr;  // carried for the command; the plan never looks into it
  BookView view;
  uint64_t digest = 0;
  std::vector<size_t> members;  // of a group, entries
};

struct VdirCard {
  std::string file;
  std::string bytes;
  uint64_t digest = 0;
  Card card;
  CardView view;
  std::string refusal;  // why the book cannot hold it, empty when it can
};
// A vdir file as the plan sees it: its digest, its card and what the book
// would hold of it.
VdirCard CardOfFile(const std::string &file, const std::string &bytes);

// Both sides and the state, as read.
struct SyncInput {
  std::string vdir;  // for messages
  std::vector<BookEntry> entries;
  std::vector<VdirCard> cards;
  std::set<std::string> fileNames;  // every .vcf of the vdir, to keep new names apart
  SyncState state;
  std::vector<JournalEdit> journal;  // since state.journalRead
  uint64_t journalSize = 0;
  std::vector<std::string> notes;  // what reading found
};

struct Contact {
  std::string file;
  std::string uid;         // as UidKey gives it
  std::string spelledUid;  // as its card spells it, or as made
  bool group = false;
  Index record;                  // in the state: as last synced; none for a new one
  Index entry;                   // the book entry it has now
  Index card;                    // the vdir card it has now
  bool pairedByContent = false;  // its entry shows what its card shows, no record said so
  Index copyOf;                  // the contact whose conflict left this entry as the book's version
  BookSide book = BookSide::kNone;
  VdirSide vdir = VdirSide::kNone;
  bool live = true;       // has an entry and a card after the run
  bool frozen = false;    // left as last synced: its card cannot be held, or the book is full
  bool newEntry = false;  // the run adds its entry
  BookView view;          // the entry as it will be
  Card target;            // the card as it will be; written when edited
  bool removeFile = false;
  // A side that says nothing of the contact's memberships (kSilenceTable):
  // the book when its deleted entry comes back, the vdir when its removed
  // card is written again.
  bool bookSilent = false;
  bool vdirSilent = false;
  std::vector<size_t> members;   // of a group, contacts
  std::vector<size_t> overflow;  // of a group, contacts past the book's member limit
};

struct BookChange {
  enum Kind { kAdd, kReplace, kDelete, kMembers } kind = kAdd;
  Index entry;         // the entry there now: replace, delete, members of an old group
  size_t contact = 0;  // whose entry it is
  BookView view;
  std::vector<size_t> members;  // contacts
};

struct CardWrite {
  std::string file;
  std::string text;
};

// What a run changes, in the order it is written: the journal lines of the
// plan's own edits, the book, the cards, the files removed, the state.
struct SyncPlan {
  std::vector<Contact> contacts;
  std::vector<std::pair<BookView, BookView>> edits;  // before and after, for the journal
  std::vector<BookChange> changes;
  std::vector<CardWrite> writes;
  std::vector<std::string> removals;
  SyncState next;
  std::vector<std::string> notes;
  int conflicts = 0;
};

// Pairs the book's entries with the vdir's cards, decides each contact
// (kDecisionTable) and its groups.
SyncPlan PlanSync(const SyncInput &input);

std::string PathOf(const std::string &vdir, const std::string &file);

// One run of a vdir at a time: the lock VDIR/.abm-sync.lock, taken before
// anything of the vdir is read and held to the run's end (a killed run's
// lock goes with its process).  Makes the vdir when it is missing.  A run
// that finds the lock taken tries again for `waitSeconds`, then gives up
// with `error` naming the lock and the process that holds it.
constexpr char kLockFileName[] = ".abm-sync.lock";
bool LockVdir(const std::string &vdir, double waitSeconds, FileLock *lock, std::string *error);
// How long a run waits for another: ABM_SYNC_WAIT seconds, else 30.
double VdirLockWait();

// Every .vcf file of the vdir, read and parsed, into input->cards, under the
// vdir's lock.  False with `error` when it cannot be read.
bool ReadVdir(SyncInput *input, std::string *error);

// The plan's cards written and files removed, then its state when its text
// differs from the state read; `written` and `removed` count what changed.
// False with `error` at the first failure.
bool WriteVdir(const std::string &vdir, const SyncPlan &plan, int *written, int *removed,
               std::string *error);

}  // namespace abmtool

// One run of abm sync: both sides as read, the contacts they pair into, and
// what the run changes in the book and the vdir (docs/sync.md).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/change_set.h"
#include "sync/sync.h"

namespace abmtool {

struct BookEntry {
  ABMChangeEntry handle = nullptr;
  BookView view;
  uint64_t digest = 0;
  std::vector<long> members;  // of a group, entries
  long contact = -1;
};

struct VdirCard {
  std::string file;
  std::string bytes;
  uint64_t digest = 0;
  Card card;
  CardView view;
  std::string refusal;  // why the book cannot hold it, empty when it can
  long contact = -1;
};

struct Contact {
  std::string file;
  std::string uid;
  bool group = false;
  const SyncRecord *record = nullptr;  // as last synced; null for a new one
  long entry = -1;                     // the book entry it has now
  long card = -1;                      // the vdir card it has now
  bool live = true;                    // has an entry and a card after the run
  bool frozen = false;                 // its card cannot be held: left as last synced
  bool newEntry = false;               // the run adds its entry
  ABMChangeEntry made = nullptr;       // that entry, once added
  BookView view;                       // the entry as it will be
  Card target;                         // the card as it will be; written when edited
  bool removeFile = false;
  std::vector<long> members;  // of a group, contacts
};

struct BookChange {
  enum Kind { kAdd, kReplace, kDelete, kMembers } kind = kAdd;
  long entry = -1;    // the entry there now: replace, delete, members
  long contact = -1;  // whose entry it is
  BookView view;
  std::vector<long> members;  // contacts
};

struct Run {
  std::string bookDirectory;
  std::string vdir;
  std::vector<BookEntry> entries;
  std::vector<VdirCard> cards;
  SyncState state;
  std::vector<JournalEdit> journal;
  uint64_t journalSize = 0;
  std::vector<Contact> contacts;
  std::vector<BookChange> changes;
  std::vector<std::string> notes;
  std::set<std::string> fileNames;  // every .vcf of the vdir, to keep new names apart
  int conflicts = 0;
};

std::string PathOf(const Run &run, const std::string &file);

// Every .vcf file of the vdir, read and parsed, into run->cards; makes the vdir when it
// is missing.  False with `error` when it cannot be read.
bool ReadVdir(Run *run, std::string *error);

// Pairs the book's entries with the vdir's cards, decides each contact and
// its groups: run->changes, the cards' targets and run->notes.
void PlanSync(Run *run);

}  // namespace abmtool

// The planner's working record, shared by its phases: pairing and deciding
// (plan.cpp), groups (groups.cpp).  Inside the sync room only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sync/run.h"

namespace abmtool {

// The journal's lines as paths: a line's successor is the next line that
// edits what it made, so following an entry's edits is a walk along one
// path, and what each path leads to is found in one pass over the journal.
struct JournalPaths {
  std::map<uint64_t, size_t> first;  // a digest: the first line that edits it
  std::vector<Index> next;           // per line: its successor
  std::vector<Index>
      deepestEntry;  // per line: the last line of its path that made an entry's digest
};

struct Planner {
  const SyncInput &in;
  SyncPlan &plan;
  std::vector<Index> entryContact;                          // per entry of the book
  std::vector<Index> cardContact;                           // per card of the vdir
  std::set<std::string> fileNames;                          // taken in the vdir, new ones included
  std::map<uint64_t, std::vector<size_t>> entriesByDigest;  // in the book's order
  JournalPaths journal;
  bool journalHeld = false;  // a kept-out contact still needs the journal read
};

std::string Shown(const BookView &view);
std::string PathOf(const Planner &p, const std::string &file);

size_t NewContact(Planner *p, const std::string &file, const std::string &uid, bool group);
// A fresh random UID and the file UID.vcf, kept apart from every name taken.
std::string FreshFileName(Planner *p, std::string *uid);
void AddEntry(Planner *p, size_t contact, const BookView &view);

// Categories that name no group become groups.
void GroupsFromCategories(Planner *p);
// Members merge one by one against the last sync.
void MergeGroups(Planner *p);
// Every card names in CATEGORIES the groups it is a member of.
void SetCategories(Planner *p);
// The names, in book text, a group goes by in CATEGORIES this run.
std::vector<std::string> GroupNames(const Planner &p, const Contact &group);
// A group's record of the cards the run leaves as they are (kept out, past
// the member limit): the former names they still carry, and the members'
// cards whose CATEGORIES say otherwise than the member list.
void RecordUntouchedCards(const Planner &p, size_t group, SyncRecord *record);

}  // namespace abmtool

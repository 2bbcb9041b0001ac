// abm sync's plan: the book's entries paired with the vdir's cards and the
// state's records, each contact decided by kDecisionTable, then its groups,
// and the outcome the edges write (docs/sync.md).
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "exchange/entry.h"
#include "exchange/formats.h"
#include "sync/planner.h"

namespace abmtool {

std::string Shown(const BookView &view) { return Quoted(DisplayName(view.storedName)); }

std::string PathOf(const std::string &vdir, const std::string &file) { return vdir + "/" + file; }

std::string PathOf(const Planner &p, const std::string &file) { return PathOf(p.in.vdir, file); }

VdirCard CardOfFile(const std::string &file, const std::string &bytes) {
  VdirCard card;
  card.file = file;
  card.bytes = bytes;
  card.digest = Fnv64(bytes);
  std::string unreadable;
  if (!ReadCard(bytes, &card.card, &unreadable)) {
    card.refusal = "not a vCard: " + unreadable;
  } else {
    card.view = ViewOfCard(card.card);
    card.refusal = card.view.refusal;
  }
  return card;
}

size_t NewContact(Planner *p, const std::string &file, const std::string &uid, bool group) {
  Contact contact;
  contact.file = file;
  contact.uid = UidKey(uid);
  contact.spelledUid = uid;
  contact.group = group;
  p->plan.contacts.push_back(std::move(contact));
  return p->plan.contacts.size() - 1;
}

std::string FreshFileName(Planner *p, std::string *uid) {
  std::string name;
  do {
    *uid = NewUid();
    name = *uid + ".vcf";
  } while (p->fileNames.count(name) > 0);
  p->fileNames.insert(name);
  return name;
}

void AddEntry(Planner *p, size_t contact, const BookView &view) {
  BookChange change;
  change.kind = BookChange::kAdd;
  change.contact = contact;
  change.view = view;
  p->plan.changes.push_back(change);
  p->plan.contacts[contact].newEntry = true;
  p->plan.contacts[contact].view = view;
}

namespace {

const SyncRecord &RecordOf(const Planner &p, const Contact &contact) {
  return p.in.state.records[*contact.record];
}

const VdirCard *CardOf(const Planner &p, const Contact &contact) {
  return contact.card ? &p.in.cards[*contact.card] : nullptr;
}

const BookEntry *EntryOf(const Planner &p, const Contact &contact) {
  return contact.entry ? &p.in.entries[*contact.entry] : nullptr;
}

// --- pairing --------------------------------------------------------------

void Claim(Planner *p, size_t contact, Index entry, Index card) {
  if (entry) {
    p->plan.contacts[contact].entry = entry;
    p->entryContact[*entry] = contact;
  }
  if (card) {
    p->plan.contacts[contact].card = card;
    p->cardContact[*card] = contact;
  }
}

Index UnclaimedEntry(const Planner &p, uint64_t digest) {
  auto found = p.entriesByDigest.find(digest);
  if (found == p.entriesByDigest.end()) return std::nullopt;
  for (size_t entry : found->second) {
    if (!p.entryContact[entry]) return entry;
  }
  return std::nullopt;
}

std::map<uint64_t, std::vector<size_t>> EntriesByDigest(const std::vector<BookEntry> &entries) {
  std::map<uint64_t, std::vector<size_t>> byDigest;
  for (size_t k = 0; k < entries.size(); ++k) byDigest[entries[k].digest].push_back(k);
  return byDigest;
}

// One pass from the journal's end to its start.
JournalPaths MapJournal(const std::vector<JournalEdit> &journal,
                        const std::map<uint64_t, std::vector<size_t>> &entriesByDigest) {
  JournalPaths paths;
  paths.next.resize(journal.size());
  paths.deepestEntry.resize(journal.size());
  for (size_t line = journal.size(); line-- > 0;) {
    auto successor = paths.first.find(journal[line].after);
    if (successor != paths.first.end()) paths.next[line] = successor->second;
    Index deeper = paths.next[line] ? paths.deepestEntry[*paths.next[line]] : std::nullopt;
    if (deeper) {
      paths.deepestEntry[line] = deeper;
    } else if (entriesByDigest.count(journal[line].after)) {
      paths.deepestEntry[line] = line;
    }
    paths.first[journal[line].before] = line;
  }
  return paths;
}

// The entry the journal's edits lead to from `digest`: the last one on the
// path that no contact has.
Index FollowJournal(const Planner &p, uint64_t digest, bool group) {
  auto start = p.journal.first.find(digest);
  if (start == p.journal.first.end()) return std::nullopt;
  auto fits = [&](Index entry) { return entry && p.in.entries[*entry].view.group == group; };
  Index deepest = p.journal.deepestEntry[start->second];
  if (!deepest) return std::nullopt;
  Index entry = UnclaimedEntry(p, p.in.journal[*deepest].after);
  if (fits(entry)) return entry;
  // That one is taken: the path from its end back to its start.
  std::vector<uint64_t> path;
  for (Index line = start->second; line; line = p.journal.next[*line]) {
    path.push_back(p.in.journal[*line].after);
  }
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    entry = UnclaimedEntry(p, *step);
    if (fits(entry)) return entry;
  }
  return std::nullopt;
}

// Records meet their cards by file name, or by UID when the card moved to
// another file.
void PairRecordsWithCards(Planner *p) {
  std::map<std::string, size_t> cardByFile;
  for (size_t k = 0; k < p->in.cards.size(); ++k) cardByFile[p->in.cards[k].file] = k;
  const std::vector<SyncRecord> &records = p->in.state.records;
  for (size_t r = 0; r < records.size(); ++r) {
    size_t contact = NewContact(p, records[r].file, records[r].uid, records[r].group);
    p->plan.contacts[contact].record = r;
    auto found = cardByFile.find(records[r].file);
    if (found == cardByFile.end()) continue;
    Claim(p, contact, std::nullopt, found->second);
    const CardView &view = p->in.cards[found->second].view;
    // The card's own spelling of the UID, for the MEMBER lines that name it.
    if (view.uid == p->plan.contacts[contact].uid) {
      p->plan.contacts[contact].spelledUid = view.spelledUid;
    }
  }
  for (size_t c = 0; c < records.size(); ++c) {
    Contact &contact = p->plan.contacts[c];
    if (contact.card || contact.uid.empty()) continue;
    for (size_t k = 0; k < p->in.cards.size(); ++k) {
      const VdirCard &card = p->in.cards[k];
      if (!p->cardContact[k] && card.refusal.empty() && card.view.uid == contact.uid) {
        contact.file = card.file;
        contact.spelledUid = card.view.spelledUid;
        Claim(p, c, std::nullopt, k);
        break;
      }
    }
  }
}

// A record's entry: the one with its digest; else the one that shows what
// its card shows (a run cut short after the book's save leaves the book so);
// else the one its edits in the journal lead to.
void PairRecordsWithEntries(Planner *p) {
  size_t recorded = p->in.state.records.size();
  for (size_t c = 0; c < recorded; ++c) {
    Index entry = UnclaimedEntry(*p, RecordOf(*p, p->plan.contacts[c]).entryDigest);
    if (entry) Claim(p, c, entry, std::nullopt);
  }
  for (size_t c = 0; c < recorded; ++c) {
    const Contact &contact = p->plan.contacts[c];
    const VdirCard *card = CardOf(*p, contact);
    if (contact.entry || card == nullptr || !card->refusal.empty()) continue;
    Index entry = UnclaimedEntry(*p, EntryDigest(card->view.view));
    if (!entry) continue;
    Claim(p, c, entry, std::nullopt);
    p->plan.contacts[c].pairedByContent = true;
  }
  for (size_t c = 0; c < recorded; ++c) {
    const Contact &contact = p->plan.contacts[c];
    if (contact.entry) continue;
    Index entry = FollowJournal(*p, RecordOf(*p, contact).entryDigest, contact.group);
    if (entry) Claim(p, c, entry, std::nullopt);
  }
}

// New on both sides and the same: one contact, nothing to write.  Then a
// card whose content the journal leads to an entry (the state was moved
// aside after the book's edit): one contact, the card the book's edit.
void PairNewOnBothSides(Planner *p) {
  for (bool byJournal : {false, true}) {
    for (size_t k = 0; k < p->in.cards.size(); ++k) {
      const VdirCard &card = p->in.cards[k];
      if (p->cardContact[k] || !card.refusal.empty()) continue;
      uint64_t digest = EntryDigest(card.view.view);
      Index entry =
          byJournal ? FollowJournal(*p, digest, card.view.view.group) : UnclaimedEntry(*p, digest);
      if (!entry) continue;
      size_t contact = NewContact(p, card.file, card.view.spelledUid, card.view.view.group);
      Claim(p, contact, entry, k);
    }
  }
}

// A contact paired by content whose journal leads on to another entry: a
// conflict whose run was cut short after the book's save.  That entry is the
// book's version and becomes the contact the conflict would have made.
void PairConflictCopies(Planner *p) {
  size_t recorded = p->in.state.records.size();
  for (size_t c = 0; c < recorded; ++c) {
    const Contact &contact = p->plan.contacts[c];
    if (!contact.pairedByContent) continue;
    Index entry = FollowJournal(*p, RecordOf(*p, contact).entryDigest, contact.group);
    if (!entry) continue;
    std::string uid;
    std::string file = FreshFileName(p, &uid);
    size_t copy = NewContact(p, file, uid, p->in.entries[*entry].view.group);
    p->plan.contacts[copy].copyOf = c;
    Claim(p, copy, entry, std::nullopt);
  }
}

// Entries that no record and no card claimed: new, with a fresh UID; a
// group's UID is made from its name, as a category's is, so that the group
// is the same card on every device that makes it.
void PairNewEntries(Planner *p) {
  for (size_t k = 0; k < p->in.entries.size(); ++k) {
    if (p->entryContact[k]) continue;
    const BookView &view = p->in.entries[k].view;
    std::string uid = view.group ? NameUid(DisplayName(view.storedName)) : std::string();
    std::string file = uid + ".vcf";
    if (uid.empty() || p->fileNames.count(file) > 0) {
      file = FreshFileName(p, &uid);
    } else {
      p->fileNames.insert(file);
    }
    Claim(p, NewContact(p, file, uid, view.group), k, std::nullopt);
  }
}

// Cards that nothing claimed: new, unless the book cannot hold them.
void PairNewCards(Planner *p) {
  for (size_t k = 0; k < p->in.cards.size(); ++k) {
    const VdirCard &card = p->in.cards[k];
    if (p->cardContact[k]) continue;
    if (!card.refusal.empty()) {
      p->plan.notes.push_back(PathOf(*p, card.file) + ": kept out of the book: " + card.refusal);
      continue;
    }
    Claim(p, NewContact(p, card.file, card.view.spelledUid, card.view.view.group), std::nullopt, k);
  }
}

// --- the two sides ----------------------------------------------------------

BookSide SideOfBook(const Planner &p, const Contact &contact) {
  if (!contact.record) return contact.entry ? BookSide::kAdded : BookSide::kNone;
  if (!contact.entry) return BookSide::kDeleted;
  return EntryOf(p, contact)->digest == RecordOf(p, contact).entryDigest ? BookSide::kUnchanged
                                                                         : BookSide::kChanged;
}

VdirSide SideOfVdir(const Planner &p, const Contact &contact) {
  if (!contact.record) return contact.card ? VdirSide::kAdded : VdirSide::kNone;
  if (!contact.card) return VdirSide::kRemoved;
  return CardOf(p, contact)->digest == RecordOf(p, contact).fileDigest ? VdirSide::kUnchanged
                                                                       : VdirSide::kChanged;
}

// --- the decisions ----------------------------------------------------------

// The book's version of a conflict: the vdir's card under a UID of its own
// with the book's fields written over it.
void MakeConflictCopyCard(Planner *p, size_t copy, size_t of) {
  Contact &contact = p->plan.contacts[copy];
  const VdirCard &card = *CardOf(*p, p->plan.contacts[of]);
  contact.target = card.card;
  SetCardUid(&contact.target, contact.uid);
  WriteBookFields(&contact.target, card.view.view, contact.view);
}

void ReportConflict(Planner *p, size_t copy, size_t of) {
  const Contact &contact = p->plan.contacts[of];
  ++p->plan.conflicts;
  p->plan.notes.push_back("conflict: " + PathOf(*p, contact.file) +
                          " changed in the book and in the vdir; both kept: the vdir's version "
                          "as " +
                          Shown(CardOf(*p, contact)->view.view) + ", the book's as " +
                          Shown(p->plan.contacts[copy].view) + " in " +
                          p->plan.contacts[copy].file);
}

// Both changed the book's fields: the vdir's version becomes an entry of its
// own, the book's a new contact built on the same card.
void Conflict(Planner *p, size_t index) {
  std::string uid;
  std::string file = FreshFileName(p, &uid);
  size_t copy = NewContact(p, file, uid, p->plan.contacts[index].group);
  Contact &book = p->plan.contacts[copy];
  Contact &contact = p->plan.contacts[index];
  book.entry = contact.entry;
  p->entryContact[*contact.entry] = copy;
  book.book = BookSide::kAdded;
  book.view = EntryOf(*p, contact)->view;
  contact.entry = std::nullopt;
  MakeConflictCopyCard(p, copy, index);
  AddEntry(p, index, CardOf(*p, contact)->view.view);
  ReportConflict(p, copy, index);
}

// A conflict's book version whose run was cut short: made as it would have
// been, and reported again.
void FinishConflictCopy(Planner *p, size_t index) {
  size_t of = *p->plan.contacts[index].copyOf;
  MakeConflictCopyCard(p, index, of);
  ReportConflict(p, index, of);
}

void Replace(Planner *p, size_t index) {
  Contact &contact = p->plan.contacts[index];
  const VdirCard &card = *CardOf(*p, contact);
  if (EntryDigest(card.view.view) == RecordOf(*p, contact).entryDigest) return;
  BookChange change;
  change.kind = BookChange::kReplace;
  change.entry = contact.entry;
  change.contact = index;
  change.view = card.view.view;
  p->plan.changes.push_back(change);
  // Journalled before the book's save, so that a run cut short after it
  // still knows the replaced entry as this contact.
  p->plan.edits.emplace_back(EntryOf(*p, contact)->view, card.view.view);
  contact.view = card.view.view;
}

void MergeOrConflict(Planner *p, size_t index) {
  Contact &contact = p->plan.contacts[index];
  const VdirCard &card = *CardOf(*p, contact);
  uint64_t cardDigest = EntryDigest(card.view.view);
  if (cardDigest == EntryOf(*p, contact)->digest ||
      cardDigest == RecordOf(*p, contact).entryDigest) {
    WriteBookFields(&contact.target, card.view.view, contact.view);
    return;
  }
  Conflict(p, index);
}

void Apply(Planner *p, size_t index, Decision decision) {
  Contact &contact = p->plan.contacts[index];
  const VdirCard *card = CardOf(*p, contact);
  switch (decision) {
    case Decision::kNothing:
      // New on both sides, paired through the journal: the book's edit.
      if (contact.book == BookSide::kAdded) {
        WriteBookFields(&contact.target, card->view.view, contact.view);
      }
      return;
    case Decision::kWriteCard:
      contact.target = NewCard(contact.uid, contact.view);
      return;
    case Decision::kRewriteCard:
      WriteBookFields(&contact.target, card->view.view, contact.view);
      return;
    case Decision::kRemoveFile:
      contact.removeFile = true;
      contact.live = false;
      return;
    case Decision::kAddEntry:
      AddEntry(p, index, card->view.view);
      return;
    case Decision::kReplaceEntry:
      Replace(p, index);
      return;
    case Decision::kDeleteEntry: {
      BookChange change;
      change.kind = BookChange::kDelete;
      change.entry = contact.entry;
      change.contact = index;
      p->plan.changes.push_back(change);
      contact.live = false;
      return;
    }
    case Decision::kMergeOrConflict:
      MergeOrConflict(p, index);
      return;
    case Decision::kWriteCardAgain:
      contact.target = NewCard(contact.spelledUid, contact.view);
      contact.vdirSilent = true;
      p->plan.notes.push_back("kept " + Shown(contact.view) +
                              ": removed from the vdir but changed in the book; its card is "
                              "written again as " +
                              PathOf(*p, contact.file));
      return;
    case Decision::kAddEntryAgain:
      AddEntry(p, index, card->view.view);
      contact.bookSilent = true;
      p->plan.notes.push_back("kept " + Shown(card->view.view) +
                              ": deleted in the book but changed in the vdir (" +
                              PathOf(*p, card->file) + "); its entry is added again");
      return;
    case Decision::kDropRecord:
      contact.live = false;
      return;
  }
}

// A card the book cannot hold: its contact stays as last synced, and every
// run says so, until the card can be held and the table decides.  Deleted in
// the book, the card goes unless it changed since.
void KeepOut(Planner *p, size_t index) {
  Contact &contact = p->plan.contacts[index];
  const VdirCard &card = *CardOf(*p, contact);
  std::string note = PathOf(*p, card.file) + ": kept out of the book: " + card.refusal;
  if (!contact.entry) {
    contact.live = false;
    if (contact.vdir == VdirSide::kUnchanged) {
      contact.removeFile = true;
      return;
    }
    contact.frozen = true;
    p->plan.notes.push_back(note + "; its entry was deleted in the book, which is decided when " +
                            "the card can be held");
    return;
  }
  contact.frozen = true;
  note += "; the book's " + Shown(contact.view) + " stays as it was";
  if (contact.book == BookSide::kChanged) {
    // Found through the journal: the next run must read it again.
    p->journalHeld = true;
    note += ", and its edit in the book waits for the card";
  }
  p->plan.notes.push_back(note);
}

void Decide(Planner *p, size_t index) {
  Contact &contact = p->plan.contacts[index];
  contact.book = SideOfBook(*p, contact);
  contact.vdir = SideOfVdir(*p, contact);
  const VdirCard *card = CardOf(*p, contact);
  if (card != nullptr) contact.target = card->card;
  if (contact.entry) contact.view = EntryOf(*p, contact)->view;
  if (card != nullptr && !card->refusal.empty()) {
    KeepOut(p, index);
  } else if (contact.copyOf) {
    FinishConflictCopy(p, index);
  } else {
    Apply(p, index, FindDecision(contact.book, contact.vdir)->decision);
  }
}

// --- the book's entry limit -------------------------------------------------

// Adds past the book's entry limit wait for room, the last first: their
// contacts are left as last synced and their cards as they are.
size_t FitTheBook(Planner *p) {
  size_t adds = 0, deletes = 0;
  for (const BookChange &change : p->plan.changes) {
    adds += change.kind == BookChange::kAdd;
    deletes += change.kind == BookChange::kDelete;
  }
  size_t after = p->in.entries.size() + adds - deletes;
  size_t left = 0;
  std::vector<BookChange> &changes = p->plan.changes;
  for (size_t k = changes.size(); k > 0 && after - left > ABM_MAX_ENTRIES; --k) {
    if (changes[k - 1].kind != BookChange::kAdd) continue;
    Contact &contact = p->plan.contacts[changes[k - 1].contact];
    contact.live = false;
    contact.frozen = true;
    contact.newEntry = false;
    changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(k - 1));
    ++left;
  }
  return left;
}

// --- the outcome ------------------------------------------------------------

void Outcome(Planner *p) {
  SyncPlan &plan = p->plan;
  plan.next.journalRead = p->journalHeld ? p->in.state.journalRead : p->in.journalSize;
  for (size_t index = 0; index < plan.contacts.size(); ++index) {
    const Contact &contact = plan.contacts[index];
    const VdirCard *card = CardOf(*p, contact);
    if (contact.removeFile) plan.removals.push_back(contact.file);
    if (contact.frozen) {
      if (contact.record) plan.next.records.push_back(RecordOf(*p, contact));
      continue;
    }
    if (!contact.live) continue;
    std::string bytes = card != nullptr ? card->bytes : std::string();
    if (contact.target.edited) {
      std::string text = CardText(contact.target);
      if (card == nullptr || text != card->bytes) plan.writes.push_back({contact.file, text});
      bytes = text;
    }
    SyncRecord record;
    record.file = contact.file;
    record.uid = contact.spelledUid;
    record.group = contact.group;
    record.entryDigest = EntryDigest(contact.view);
    record.fileDigest = Fnv64(bytes);
    for (size_t member : contact.members) record.members.push_back(plan.contacts[member].file);
    if (contact.group) RecordUntouchedCards(*p, index, &record);
    plan.next.records.push_back(std::move(record));
  }
  std::sort(plan.next.records.begin(), plan.next.records.end(),
            [](const SyncRecord &a, const SyncRecord &b) { return a.file < b.file; });
}

}  // namespace

SyncPlan PlanSync(const SyncInput &input) {
  SyncPlan plan;
  Planner p{input,
            plan,
            std::vector<Index>(input.entries.size()),
            std::vector<Index>(input.cards.size()),
            input.fileNames,
            EntriesByDigest(input.entries),
            {}};
  p.journal = MapJournal(input.journal, p.entriesByDigest);
  // A record's file is taken even while its card is gone: the record may
  // write it again, and a new contact must not write it too.
  for (const SyncRecord &record : input.state.records) p.fileNames.insert(record.file);
  plan.notes = input.notes;
  PairRecordsWithCards(&p);
  PairRecordsWithEntries(&p);
  PairNewOnBothSides(&p);
  PairConflictCopies(&p);
  PairNewEntries(&p);
  PairNewCards(&p);
  for (size_t k = 0, paired = plan.contacts.size(); k < paired; ++k) Decide(&p, k);
  size_t leftOut = FitTheBook(&p);
  GroupsFromCategories(&p);
  leftOut += FitTheBook(&p);
  if (leftOut > 0) {
    plan.notes.push_back(
        "the book is full (at most " + std::to_string(ABM_MAX_ENTRIES) +
        " entries): " + std::to_string(leftOut) +
        (leftOut == 1 ? " contact of the vdir waits" : " contacts of the vdir wait") +
        " for room, their cards left as they are");
  }
  MergeGroups(&p);
  SetCategories(&p);
  Outcome(&p);
  return plan;
}

}  // namespace abmtool

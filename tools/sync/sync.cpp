// abm sync VDIR: the plan that keeps the book and a vdir in step both ways
// (docs/sync.md), and the reading of the vdir it starts from.
#include "sync/run.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exchange/entry.h"
#include "exchange/formats.h"
#include "sync/sync.h"

namespace abmtool {

namespace {

std::string Shown(const BookView &view) { return Quoted(DisplayName(view.storedName)); }

}  // namespace

std::string PathOf(const Run &run, const std::string &file) { return run.vdir + "/" + file; }

namespace {

// --- pairing --------------------------------------------------------------

long NewContact(Run *run, const std::string &file, const std::string &uid, bool group) {
  Contact contact;
  contact.file = file;
  contact.uid = uid;
  contact.group = group;
  run->contacts.push_back(std::move(contact));
  return static_cast<long>(run->contacts.size()) - 1;
}

void Claim(Run *run, long contact, long entry, long card) {
  if (entry >= 0) {
    run->contacts[contact].entry = entry;
    run->entries[entry].contact = contact;
  }
  if (card >= 0) {
    run->contacts[contact].card = card;
    run->cards[card].contact = contact;
  }
}

long UnclaimedEntry(const Run &run, uint64_t digest) {
  for (size_t k = 0; k < run.entries.size(); ++k) {
    if (run.entries[k].contact < 0 && run.entries[k].digest == digest) return static_cast<long>(k);
  }
  return -1;
}

std::string FreshFileName(Run *run, std::string *uid) {
  std::string name;
  do {
    *uid = NewUid();
    name = *uid + ".vcf";
  } while (run->fileNames.count(name) > 0);
  run->fileNames.insert(name);
  return name;
}

void Pair(Run *run) {
  std::map<std::string, long> cardByFile;
  for (size_t k = 0; k < run->cards.size(); ++k) {
    cardByFile[run->cards[k].file] = static_cast<long>(k);
  }
  for (const SyncRecord &record : run->state.records) {
    long contact = NewContact(run, record.file, record.uid, record.group);
    run->contacts[contact].record = &record;
    auto found = cardByFile.find(record.file);
    if (found != cardByFile.end()) Claim(run, contact, -1, found->second);
  }
  long recorded = static_cast<long>(run->contacts.size());
  // A card that moved to another file name keeps its UID.
  for (long c = 0; c < recorded; ++c) {
    Contact &contact = run->contacts[c];
    if (contact.card >= 0 || contact.uid.empty()) continue;
    for (size_t k = 0; k < run->cards.size(); ++k) {
      VdirCard &card = run->cards[k];
      if (card.contact < 0 && card.refusal.empty() && card.view.uid == contact.uid) {
        contact.file = card.file;
        Claim(run, c, -1, static_cast<long>(k));
        break;
      }
    }
  }
  for (long c = 0; c < recorded; ++c) {
    long entry = UnclaimedEntry(*run, run->contacts[c].record->entryDigest);
    if (entry >= 0) Claim(run, c, entry, -1);
  }
  // An entry edited since: follow the journal from the digest last synced.
  std::vector<long> seekers, unclaimed;
  std::vector<uint64_t> from, present;
  for (long c = 0; c < recorded; ++c) {
    if (run->contacts[c].entry >= 0) continue;
    seekers.push_back(c);
    from.push_back(run->contacts[c].record->entryDigest);
  }
  for (size_t k = 0; k < run->entries.size(); ++k) {
    if (run->entries[k].contact >= 0) continue;
    unclaimed.push_back(static_cast<long>(k));
    present.push_back(run->entries[k].digest);
  }
  std::vector<long> followed = FollowJournal(run->journal, from, present);
  for (size_t k = 0; k < seekers.size(); ++k) {
    if (followed[k] < 0) continue;
    long entry = unclaimed[static_cast<size_t>(followed[k])];
    if (run->entries[entry].view.group == run->contacts[seekers[k]].group) {
      Claim(run, seekers[k], entry, -1);
    }
  }
  // New on both sides and the same: one contact, nothing to write.
  for (size_t k = 0; k < run->cards.size(); ++k) {
    VdirCard &card = run->cards[k];
    if (card.contact >= 0 || !card.refusal.empty()) continue;
    long entry = UnclaimedEntry(*run, EntryDigest(card.view.view));
    if (entry < 0) continue;
    long contact = NewContact(run, card.file, card.view.uid, card.view.view.group);
    Claim(run, contact, entry, static_cast<long>(k));
  }
}

// --- decisions --------------------------------------------------------------

void AddEntry(Run *run, long contact, const BookView &view) {
  BookChange change;
  change.kind = BookChange::kAdd;
  change.contact = contact;
  change.view = view;
  run->changes.push_back(change);
  run->contacts[contact].newEntry = true;
  run->contacts[contact].view = view;
}

void Decide(Run *run, long index) {
  Contact *contact = &run->contacts[index];
  const SyncRecord *record = contact->record;
  const BookEntry *entry = contact->entry >= 0 ? &run->entries[contact->entry] : nullptr;
  const VdirCard *card = contact->card >= 0 ? &run->cards[contact->card] : nullptr;
  if (card != nullptr) contact->target = card->card;

  if (record == nullptr) {
    if (entry != nullptr && card != nullptr) {
      contact->view = entry->view;  // the same on both sides
    } else if (entry != nullptr) {
      contact->view = entry->view;
      contact->target = NewCard(contact->uid, entry->view);
    } else {
      AddEntry(run, index, card->view.view);
    }
    return;
  }
  bool bookChanged = entry == nullptr || entry->digest != record->entryDigest;
  bool vdirChanged = card == nullptr || card->digest != record->fileDigest;
  if (card != nullptr && !card->refusal.empty()) {
    if (entry == nullptr) {
      // Deleted in the book: the card goes unless it changed since, and then
      // it is a card the book cannot hold, reported as such from now on.
      contact->removeFile = !vdirChanged;
      contact->live = false;
      return;
    }
    contact->frozen = true;
    contact->view = entry->view;
    if (vdirChanged) {
      run->notes.push_back(PathOf(*run, contact->file) + ": kept out of the book: " +
                           card->refusal + "; its entry stays as it was");
    }
    return;
  }
  if (entry != nullptr && card != nullptr) {
    uint64_t cardDigest = EntryDigest(card->view.view);
    contact->view = entry->view;
    if (!bookChanged && !vdirChanged) return;
    if (!vdirChanged || cardDigest == record->entryDigest) {
      WriteBookFields(&contact->target, card->view.view, entry->view);
    } else if (!bookChanged) {
      BookChange change;
      change.kind = BookChange::kReplace;
      change.entry = contact->entry;
      change.contact = index;
      change.view = card->view.view;
      run->changes.push_back(change);
      contact->view = card->view.view;
    } else if (cardDigest != entry->digest) {
      // Both changed the book's fields: the vdir's version becomes an entry
      // of its own, the book's a new contact built on the same card.
      std::string uid;
      std::string file = FreshFileName(run, &uid);
      long copy = NewContact(run, file, uid, contact->group);
      contact = &run->contacts[index];
      Contact *book = &run->contacts[copy];
      book->entry = contact->entry;
      run->entries[contact->entry].contact = copy;
      book->view = entry->view;
      book->target = card->card;
      SetCardUid(&book->target, uid);
      WriteBookFields(&book->target, card->view.view, entry->view);
      contact->entry = -1;
      AddEntry(run, index, card->view.view);
      ++run->conflicts;
      run->notes.push_back("conflict: " + PathOf(*run, contact->file) +
                           " changed in the book and in the vdir; both kept: the vdir's version "
                           "as " +
                           Shown(card->view.view) + ", the book's as " + Shown(entry->view) +
                           " in " + file);
    }
    return;
  }
  if (entry != nullptr) {
    if (!bookChanged) {
      BookChange change;
      change.kind = BookChange::kDelete;
      change.entry = contact->entry;
      run->changes.push_back(change);
      contact->live = false;
      return;
    }
    contact->view = entry->view;
    contact->target = NewCard(contact->uid, entry->view);
    run->notes.push_back("kept " + Shown(entry->view) +
                         ": removed from the vdir but changed in the book; its card is written "
                         "again as " +
                         PathOf(*run, contact->file));
    return;
  }
  if (card != nullptr) {
    if (!vdirChanged) {
      contact->removeFile = true;
      contact->live = false;
      return;
    }
    AddEntry(run, index, card->view.view);
    run->notes.push_back("kept " + Shown(card->view.view) +
                         ": deleted in the book but changed in the vdir (" +
                         PathOf(*run, contact->file) + "); its entry is added again");
    return;
  }
  contact->live = false;
}

// --- groups ---------------------------------------------------------------

// The names, in book text, a group goes by in CATEGORIES this run: as the
// book had it, as the vdir has it, as it will be.
std::vector<std::string> GroupNames(const Run &run, const Contact &group) {
  std::vector<std::string> names;
  auto add = [&](const std::string &stored) {
    std::string name = DisplayName(stored);
    for (const std::string &known : names) {
      if (SameName(known, name)) return;
    }
    if (!name.empty()) names.push_back(name);
  };
  if (group.entry >= 0) add(run.entries[group.entry].view.storedName);
  if (group.card >= 0 && run.cards[group.card].refusal.empty()) {
    add(run.cards[group.card].view.view.storedName);
  }
  if (group.live) add(group.view.storedName);
  return names;
}

bool Named(const std::vector<std::string> &names, const std::string &name) {
  for (const std::string &known : names) {
    if (SameName(known, name)) return true;
  }
  return false;
}

// The categories of a contact's card as read, when it can be read.
const std::vector<std::string> *CategoriesOf(const Run &run, const Contact &contact) {
  if (!contact.live || contact.frozen || contact.card < 0) return nullptr;
  const VdirCard &card = run.cards[contact.card];
  return card.refusal.empty() ? &card.view.categories : nullptr;
}

// Categories that name no group become groups.
void GroupsFromCategories(Run *run) {
  std::vector<std::string> known;
  for (const Contact &contact : run->contacts) {
    if (!contact.group) continue;
    for (const std::string &name : GroupNames(*run, contact)) known.push_back(name);
  }
  size_t count = run->contacts.size();
  for (size_t k = 0; k < count; ++k) {
    const std::vector<std::string> *categories = CategoriesOf(*run, run->contacts[k]);
    if (categories == nullptr) continue;
    for (const std::string &category : *categories) {
      if (Named(known, category)) continue;
      known.push_back(category);
      BookView view;
      view.group = true;
      view.storedName = category;
      std::string refusal = category.find('%') != std::string::npos
                                ? std::string("a \"%\" in a name")
                                : GroupRefusal(category, "");
      if (!refusal.empty()) {
        run->notes.push_back("category " + Quoted(category) + " of " +
                             PathOf(*run, run->contacts[k].file) +
                             " cannot be a group of the book: " + refusal);
        continue;
      }
      std::string uid = NameUid(category);
      std::string file = uid + ".vcf";
      if (run->fileNames.count(file) > 0) file = FreshFileName(run, &uid);
      run->fileNames.insert(file);
      long group = NewContact(run, file, uid, true);
      AddEntry(run, group, view);
      run->contacts[group].target = NewCard(uid, view);
    }
  }
}

// Members merge one by one against the last sync: added on any side is
// added, removed on any side is removed.
void MergeGroups(Run *run) {
  std::map<std::string, long> byFile, byUid;
  for (size_t k = 0; k < run->contacts.size(); ++k) {
    const Contact &contact = run->contacts[k];
    if (!contact.live) continue;
    byFile[contact.file] = static_cast<long>(k);
    if (!contact.uid.empty()) byUid[contact.uid] = static_cast<long>(k);
  }
  for (size_t g = 0; g < run->contacts.size(); ++g) {
    Contact &group = run->contacts[g];
    if (!group.group || !group.live || group.frozen) continue;
    std::vector<long> base;
    if (group.record != nullptr) {
      for (const std::string &file : group.record->members) {
        auto found = byFile.find(file);
        if (found != byFile.end()) base.push_back(found->second);
      }
    }
    std::set<long> baseSet(base.begin(), base.end());
    std::set<long> added, removed;
    // What one side lists against the base; `speaksFor` says whose absence
    // from the side means a removal.
    auto weigh = [&](const std::set<long> &side, const std::set<long> *speaksFor) {
      for (long member : side) {
        if (!baseSet.count(member)) added.insert(member);
      }
      for (long member : baseSet) {
        if (!side.count(member) && (speaksFor == nullptr || speaksFor->count(member))) {
          removed.insert(member);
        }
      }
    };
    std::vector<long> bookOrder;
    if (group.entry >= 0 && !group.newEntry) {
      for (long member : run->entries[group.entry].members) {
        long contact = run->entries[member].contact;
        if (contact >= 0 && run->contacts[contact].live) bookOrder.push_back(contact);
      }
      weigh(std::set<long>(bookOrder.begin(), bookOrder.end()), nullptr);
    }
    const VdirCard *card = group.card >= 0 ? &run->cards[group.card] : nullptr;
    std::vector<std::string> unknownMembers;  // kept on the card as they are
    if (card != nullptr && card->view.view.group) {
      std::set<long> listed;
      for (const std::string &uid : card->view.members) {
        auto found = byUid.find(uid);
        if (found != byUid.end()) {
          listed.insert(found->second);
        } else {
          unknownMembers.push_back(uid);
        }
      }
      weigh(listed, nullptr);
    }
    // Categories speak for the cards that can be read now.
    std::vector<std::string> names = GroupNames(*run, group);
    std::set<long> categorized, readable;
    for (size_t k = 0; k < run->contacts.size(); ++k) {
      const std::vector<std::string> *categories = CategoriesOf(*run, run->contacts[k]);
      if (categories == nullptr) continue;
      readable.insert(static_cast<long>(k));
      for (const std::string &name : names) {
        if (Named(*categories, name)) categorized.insert(static_cast<long>(k));
      }
    }
    weigh(categorized, &readable);

    std::vector<long> merged;
    auto take = [&](long member) {
      if (removed.count(member) || member == static_cast<long>(g)) return;
      if (std::find(merged.begin(), merged.end(), member) != merged.end()) return;
      merged.push_back(member);
    };
    for (long member : bookOrder) take(member);
    for (long member : base) take(member);
    for (long member : added) take(member);
    if (merged.size() > ABM_MAX_MEMBERS) {
      run->notes.push_back("group " + Shown(group.view) + " would have " +
                           std::to_string(merged.size()) + " members; the book keeps the first " +
                           std::to_string(ABM_MAX_MEMBERS));
      merged.resize(ABM_MAX_MEMBERS);
    }
    group.members = merged;
    bool bookDiffers = group.newEntry ? !merged.empty() : bookOrder != merged;
    if (bookDiffers) {
      BookChange change;
      change.kind = BookChange::kMembers;
      change.entry = group.newEntry ? -1 : group.entry;
      change.contact = static_cast<long>(g);
      change.members = merged;
      run->changes.push_back(change);
    }
    std::vector<std::string> listed;
    for (const std::string &uid : unknownMembers) listed.push_back("urn:uuid:" + uid);
    for (long member : merged) {
      const std::string &uid = run->contacts[member].uid;
      if (!uid.empty()) listed.push_back("urn:uuid:" + uid);
    }
    SetCardMembers(&group.target, listed);
  }
}

// Every card names in CATEGORIES the groups it is a member of, and no other
// group of the book.
void SetCategories(Run *run) {
  std::vector<std::string> groupNames;
  for (const Contact &contact : run->contacts) {
    if (!contact.group || contact.frozen) continue;
    for (const std::string &name : GroupNames(*run, contact)) groupNames.push_back(name);
  }
  for (size_t k = 0; k < run->contacts.size(); ++k) {
    Contact &contact = run->contacts[k];
    if (!contact.live || contact.frozen) continue;
    std::vector<std::string> belongs;
    for (const Contact &group : run->contacts) {
      if (!group.group || !group.live || group.frozen) continue;
      if (std::find(group.members.begin(), group.members.end(), static_cast<long>(k)) !=
          group.members.end()) {
        belongs.push_back(DisplayName(group.view.storedName));
      }
    }
    EditCardCategories(&contact.target, groupNames, belongs);
  }
}
}  // namespace

void PlanSync(Run *run) {
  Pair(run);
  size_t paired = run->contacts.size();
  for (size_t k = 0; k < paired; ++k) Decide(run, static_cast<long>(k));
  for (size_t k = 0; k < run->entries.size(); ++k) {
    if (run->entries[k].contact >= 0) continue;
    std::string uid;
    std::string file = FreshFileName(run, &uid);
    long contact = NewContact(run, file, uid, run->entries[k].view.group);
    Claim(run, contact, static_cast<long>(k), -1);
    Decide(run, contact);
  }
  for (size_t k = 0; k < run->cards.size(); ++k) {
    VdirCard &card = run->cards[k];
    if (card.contact >= 0) continue;
    if (!card.refusal.empty()) {
      run->notes.push_back(PathOf(*run, card.file) + ": kept out of the book: " + card.refusal);
      continue;
    }
    long contact = NewContact(run, card.file, card.view.uid, card.view.view.group);
    Claim(run, contact, -1, static_cast<long>(k));
    Decide(run, contact);
  }
  GroupsFromCategories(run);
  MergeGroups(run);
  SetCategories(run);
}

}  // namespace abmtool

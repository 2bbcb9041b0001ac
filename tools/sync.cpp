// abm sync VDIR: the book and a vdir kept in step both ways (docs/sync.md).
#include "sync.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "rawbook.h"

namespace abmtool {

namespace {

constexpr int kEntryLimit = 4095;

struct BookEntry {
  Entry entry;
  BookView view;
  uint64_t digest = 0;
  bool membersKnown = true;
  std::vector<long> members;  // entries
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
  BookView view;                       // the entry as it will be
  bool hasTarget = false;
  Card target;  // the card as it will be when the run changes it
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

std::string Shown(const BookView &view) {
  return "\"" + BookTextToUtf8(DisplayName(view.storedName)) + "\"";
}

// --- reading both sides ---------------------------------------------------

bool ReadBook(ABMInstance *instance, Run *run) {
  std::vector<Entry> entries;
  if (!ReadEntries(instance, true, &entries)) return false;
  std::multimap<uint64_t, long> byDigest;
  for (Entry &entry : entries) {
    BookEntry read;
    read.view.group = entry.group;
    read.view.storedName = StoredName(entry.name, static_cast<int>(SortStart(entry)));
    read.view.address = entry.group ? "" : entry.address;
    read.view.comment = entry.comment;
    read.digest = EntryDigest(read.view);
    read.entry = std::move(entry);
    byDigest.emplace(read.digest, static_cast<long>(run->entries.size()));
    run->entries.push_back(std::move(read));
  }
  for (size_t k = 0; k < run->entries.size(); ++k) {
    BookEntry &group = run->entries[k];
    if (!group.view.group) continue;
    for (size_t j = 0; j < k; ++j) {
      if (run->entries[j].view.group && SameNoCase(run->entries[j].entry.name, group.entry.name)) {
        group.membersKnown = false;  // the library finds groups by name
      }
    }
    if (!group.membersKnown) {
      run->notes.push_back("group \"" + BookTextToUtf8(group.entry.name) +
                           "\" has the name of an earlier group; its members are left as they are");
      continue;
    }
    ABMGroupItem *first = ABMExpandGroup(instance, group.entry.name.c_str(), 0);
    for (ABMGroupItem *item = first; item != nullptr; item = item->next) {
      Entry member;
      member.group = item->isGroup != 0;
      member.sortOffset = item->sortWordOffset;
      member.name = item->name ? item->name : "";
      BookView view;
      view.group = member.group;
      view.storedName = StoredName(member.name, static_cast<int>(SortStart(member)));
      view.address = member.group || !item->address ? "" : item->address;
      view.comment = item->comment ? item->comment : "";
      auto found = byDigest.find(EntryDigest(view));
      if (found != byDigest.end()) group.members.push_back(found->second);
    }
    ABMFreeGroup(first);
  }
  return true;
}

bool ReadVdir(Run *run, std::string *error) {
  std::error_code failure;
  std::filesystem::create_directories(run->vdir, failure);
  if (failure || !std::filesystem::is_directory(run->vdir, failure)) {
    *error = "cannot use " + run->vdir +
             " as a vdir: " + (failure ? failure.message() : std::string("not a directory"));
    return false;
  }
  std::vector<std::string> names;
  for (const auto &item : std::filesystem::directory_iterator(run->vdir, failure)) {
    std::string name = item.path().filename().string();
    if (name.empty() || name[0] == '.' || name.size() < 5 ||
        name.compare(name.size() - 4, 4, ".vcf") != 0 || !item.is_regular_file()) {
      continue;
    }
    run->fileNames.insert(name);
    if (name.find_first_of("\t\r\n") != std::string::npos) {
      run->notes.push_back(run->vdir + "/" + name +
                           ": a file name with a tab or line break; skipped");
      continue;
    }
    names.push_back(name);
  }
  if (failure) {
    *error = "cannot list " + run->vdir + ": " + failure.message();
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    VdirCard card;
    card.file = name;
    if (!ReadWholeFile(run->vdir + "/" + name, &card.bytes)) {
      *error = "cannot read " + run->vdir + "/" + name;
      return false;
    }
    card.digest = Fnv64(card.bytes);
    std::string unreadable;
    if (!ReadCard(card.bytes, &card.card, &unreadable)) {
      card.refusal = "not a vCard: " + unreadable;
    } else {
      card.view = ViewOfCard(card.card);
      card.refusal = card.view.refusal;
    }
    run->cards.push_back(std::move(card));
  }
  return true;
}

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
  for (size_t k = 0; k < run->cards.size(); ++k)
    cardByFile[run->cards[k].file] = static_cast<long>(k);
  for (const SyncRecord &record : run->state.records) {
    long contact = NewContact(run, record.file, record.uid, record.group);
    run->contacts[contact].record = &record;
    auto found = cardByFile.find(record.file);
    if (found != cardByFile.end()) Claim(run, contact, -1, found->second);
  }
  // A card that moved to another file name keeps its UID.
  for (Contact &contact : run->contacts) {
    if (contact.card >= 0 || contact.uid.empty()) continue;
    for (size_t k = 0; k < run->cards.size(); ++k) {
      VdirCard &card = run->cards[k];
      if (card.contact < 0 && card.refusal.empty() && card.view.uid == contact.uid) {
        contact.file = card.file;
        Claim(run, &contact - run->contacts.data(), -1, static_cast<long>(k));
        break;
      }
    }
  }
  for (Contact &contact : run->contacts) {
    long entry = UnclaimedEntry(*run, contact.record->entryDigest);
    if (entry >= 0) Claim(run, &contact - run->contacts.data(), entry, -1);
  }
  // An entry edited since: follow the journal from the digest last synced.
  for (Contact &contact : run->contacts) {
    if (contact.entry >= 0) continue;
    std::vector<uint64_t> chain;
    uint64_t digest = contact.record->entryDigest;
    for (const JournalEdit &edit : run->journal) {
      if (edit.before == digest) {
        digest = edit.after;
        chain.push_back(digest);
      }
    }
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
      long entry = UnclaimedEntry(*run, *step);
      if (entry >= 0 && run->entries[entry].view.group == contact.group) {
        Claim(run, &contact - run->contacts.data(), entry, -1);
        break;
      }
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

void EnsureTarget(Run *run, Contact *contact) {
  if (contact->hasTarget) return;
  contact->hasTarget = true;
  contact->target = contact->card >= 0 ? run->cards[contact->card].card : Card();
}

// Writes the fields of `view` that differ from what `card` shows (`shown`)
// over the card.
void WriteBookFields(Card *card, const BookView &shown, const BookView &view) {
  if (shown.storedName != view.storedName) SetCardName(card, view);
  if (!view.group && shown.address != view.address) SetCardAddress(card, view.address);
  if (shown.comment != view.comment) SetCardComment(card, view.comment);
}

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
  std::string where = run->vdir + "/" + contact->file;

  if (record == nullptr) {
    if (entry != nullptr && card != nullptr) {
      contact->view = entry->view;  // the same on both sides
    } else if (entry != nullptr) {
      contact->view = entry->view;
      contact->hasTarget = true;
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
    if (entry != nullptr) contact->view = entry->view;
    if (vdirChanged) {
      run->notes.push_back(where + ": kept out of the book: " + card->refusal +
                           "; its entry stays as it was");
    }
    return;
  }
  if (entry != nullptr && card != nullptr) {
    uint64_t cardDigest = EntryDigest(card->view.view);
    contact->view = entry->view;
    if (!bookChanged && !vdirChanged) return;
    if (!vdirChanged || cardDigest == record->entryDigest) {
      EnsureTarget(run, contact);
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
      book->hasTarget = true;
      book->target = card->card;
      SetCardUid(&book->target, uid);
      WriteBookFields(&book->target, card->view.view, entry->view);
      contact->entry = -1;
      AddEntry(run, index, card->view.view);
      ++run->conflicts;
      run->notes.push_back("conflict: " + contact->file +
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
    contact->hasTarget = true;
    contact->target = NewCard(contact->uid, entry->view);
    run->notes.push_back("kept " + Shown(entry->view) + ": removed from the vdir but changed in " +
                         "the book; its card is written again as " + contact->file);
    return;
  }
  if (card != nullptr) {
    if (!vdirChanged) {
      contact->removeFile = true;
      contact->live = false;
      return;
    }
    AddEntry(run, index, card->view.view);
    run->notes.push_back("kept " + Shown(card->view.view) + ": deleted in the book but changed " +
                         "in the vdir (" + contact->file + "); its entry is added again");
    return;
  }
  contact->live = false;
}

// --- groups ---------------------------------------------------------------

// The names a group goes by in CATEGORIES this run, in UTF-8.
std::vector<std::string> GroupNames(const Run &run, const Contact &group) {
  std::vector<std::string> names;
  auto add = [&](const std::string &bookText) {
    std::string name = BookTextToUtf8(DisplayName(bookText));
    for (const std::string &known : names) {
      if (SameNoCase(known, name)) return;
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

bool HasCategory(const std::vector<std::string> &categories, const std::string &name) {
  for (const std::string &category : categories) {
    if (SameNoCase(category, name)) return true;
  }
  return false;
}

const std::vector<std::string> &CurrentCategories(const Run &run, const Contact &contact) {
  static const std::vector<std::string> none;
  if (contact.card < 0 || !run.cards[contact.card].refusal.empty()) return none;
  return run.cards[contact.card].view.categories;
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
    const Contact &member = run->contacts[k];
    if (!member.live || member.frozen) continue;
    for (const std::string &category : CurrentCategories(*run, member)) {
      if (HasCategory(known, category)) continue;
      known.push_back(category);
      BookView view;
      view.group = true;
      std::string refusal;
      if (!ToBookText(category, &view.storedName, &refusal) || view.storedName.size() > 24 ||
          view.storedName.find('%') != std::string::npos) {
        run->notes.push_back("category \"" + category + "\" of " + member.file +
                             " cannot be a group name in the book; left as it is");
        continue;
      }
      view.storedName = StoredName(view.storedName, static_cast<int>(view.storedName.size()));
      std::string uid;
      std::string file = FreshFileName(run, &uid);
      long group = NewContact(run, file, uid, true);
      AddEntry(run, group, view);
      run->contacts[group].hasTarget = true;
      run->contacts[group].target = NewCard(uid, view);
    }
  }
}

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
      const BookEntry &entry = run->entries[group.entry];
      if (entry.membersKnown) {
        for (long member : entry.members) {
          long contact = run->entries[member].contact;
          if (contact >= 0 && run->contacts[contact].live) bookOrder.push_back(contact);
        }
        weigh(std::set<long>(bookOrder.begin(), bookOrder.end()), nullptr);
      }
    }
    const VdirCard *card = group.card >= 0 ? &run->cards[group.card] : nullptr;
    std::vector<std::string> unknownMembers;
    if (card != nullptr && card->view.view.group) {
      std::set<long> listed;
      for (const std::string &uid : card->view.members) {
        auto found = byUid.find(uid);
        if (found != byUid.end()) {
          listed.insert(found->second);
        } else {
          unknownMembers.push_back("urn:uuid:" + uid);
        }
      }
      weigh(listed, nullptr);
    }
    std::vector<std::string> names = GroupNames(*run, group);
    // Categories speak for the cards that can be read now.
    std::set<long> categorized, readable;
    for (size_t k = 0; k < run->contacts.size(); ++k) {
      const Contact &member = run->contacts[k];
      if (!member.live || member.frozen || member.card < 0) continue;
      if (!run->cards[member.card].refusal.empty()) continue;
      readable.insert(static_cast<long>(k));
      for (const std::string &name : names) {
        if (HasCategory(CurrentCategories(*run, member), name)) {
          categorized.insert(static_cast<long>(k));
        }
      }
    }
    weigh(categorized, &readable);

    std::vector<long> merged;
    for (long member : bookOrder) {
      if (!removed.count(member)) merged.push_back(member);
    }
    for (long member : base) {
      if (!removed.count(member) &&
          std::find(merged.begin(), merged.end(), member) == merged.end()) {
        merged.push_back(member);
      }
    }
    for (long member : added) {
      if (member != static_cast<long>(g) &&
          std::find(merged.begin(), merged.end(), member) == merged.end()) {
        merged.push_back(member);
      }
    }
    group.members = merged;
    std::set<long> mergedSet(merged.begin(), merged.end());
    bool bookDiffers = group.newEntry
                           ? !merged.empty()
                           : std::set<long>(bookOrder.begin(), bookOrder.end()) != mergedSet;
    if (bookDiffers && (group.newEntry || run->entries[group.entry].membersKnown)) {
      BookChange change;
      change.kind = BookChange::kMembers;
      change.entry = group.newEntry ? -1 : group.entry;
      change.contact = static_cast<long>(g);
      change.members = merged;
      run->changes.push_back(change);
    }
    std::vector<std::string> listed = unknownMembers;
    for (long member : merged) {
      if (!run->contacts[member].uid.empty())
        listed.push_back("urn:uuid:" + run->contacts[member].uid);
    }
    Card current = group.hasTarget ? group.target : card != nullptr ? card->card : Card();
    Card edited = current;
    SetCardMembers(&edited, listed);
    if (CardText(edited) != CardText(current)) {
      EnsureTarget(run, &group);
      group.target = edited;
    }
  }
}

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
        belongs.push_back(BookTextToUtf8(DisplayName(group.view.storedName)));
      }
    }
    std::vector<std::string> current = contact.hasTarget ? ViewOfCard(contact.target).categories
                                                         : CurrentCategories(*run, contact);
    std::vector<std::string> wanted;
    for (const std::string &category : current) {
      bool isGroup = HasCategory(groupNames, category);
      bool keep = !isGroup || HasCategory(belongs, category);
      if (keep && !HasCategory(wanted, category)) wanted.push_back(category);
    }
    for (const std::string &name : belongs) {
      if (!HasCategory(wanted, name)) wanted.push_back(name);
    }
    // A renamed group: the old name goes, the new one takes its place.
    for (std::string &category : wanted) {
      for (const std::string &name : belongs) {
        if (SameNoCase(category, name)) category = name;
      }
    }
    if (wanted == current) continue;
    EnsureTarget(run, &contact);
    SetCardCategories(&contact.target, wanted);
  }
}

// --- writing ----------------------------------------------------------------

// TODO(sync): one change set once the library has them; until then one
// call per change, and no groups.
bool ApplyToBook(ABMInstance *instance, ABMViewHandle view, Run *run, std::string *error) {
  std::vector<long> deletions;
  for (const BookChange &change : run->changes) {
    if (change.kind == BookChange::kMembers || change.view.group) {
      *error = "groups cannot be written to the book by this build";
      return false;
    }
    if (change.kind == BookChange::kDelete || change.kind == BookChange::kReplace) {
      deletions.push_back(change.entry);
    }
  }
  std::sort(deletions.rbegin(), deletions.rend());
  for (long entry : deletions) {
    if (ABMDeleteViewItem(view, static_cast<int>(entry)) != 1) {
      *error = "cannot write the book";
      return false;
    }
  }
  for (const BookChange &change : run->changes) {
    if (change.kind != BookChange::kAdd && change.kind != BookChange::kReplace) continue;
    if (ABMAddItem(instance, change.view.storedName.c_str(), change.view.address.c_str(),
                   change.view.comment.c_str()) != 1) {
      *error = "cannot write the book";
      return false;
    }
  }
  return true;
}

}  // namespace

int RunSync(const Command &command) {
  if (command.args.size() != 1) {
    Error("sync takes one VDIR, the directory of vCard files vdirsyncer keeps");
    return kExitUsage;
  }
  Run run;
  run.bookDirectory = command.directory;
  run.vdir = command.args[0];
  while (run.vdir.size() > 1 && run.vdir.back() == '/') run.vdir.pop_back();

  Book book(command.directory);
  // The view keeps the book loaded, so reading and writing see one list.
  ABMViewHandle view = book.instance ? ABMInitView(book.instance, 1) : nullptr;
  if (view == nullptr || !ReadBook(book.instance, &run)) {
    if (view != nullptr) ABMFreeView(view);
    Error("%s", DescribeUnreadable(command.directory).c_str());
    return kExitIo;
  }
  std::string error;
  bool ok = ReadVdir(&run, &error) && ReadState(run.vdir, &run.state, &error);
  if (ok &&
      !ReadEditJournal(run.bookDirectory, run.state.journalRead, &run.journal, &run.journalSize)) {
    error = "cannot read " + EditJournalPath(run.bookDirectory);
    ok = false;
  }
  if (!ok) {
    ABMFreeView(view);
    Error("%s", error.c_str());
    return kExitIo;
  }

  Pair(&run);
  size_t paired = run.contacts.size();
  for (size_t k = 0; k < paired; ++k) Decide(&run, static_cast<long>(k));
  for (size_t k = 0; k < run.entries.size(); ++k) {
    if (run.entries[k].contact >= 0) continue;
    std::string uid;
    std::string file = FreshFileName(&run, &uid);
    long contact = NewContact(&run, file, uid, run.entries[k].view.group);
    Claim(&run, contact, static_cast<long>(k), -1);
    Decide(&run, contact);
  }
  for (size_t k = 0; k < run.cards.size(); ++k) {
    VdirCard &card = run.cards[k];
    if (card.contact >= 0) continue;
    if (!card.refusal.empty()) {
      run.notes.push_back(run.vdir + "/" + card.file + ": kept out of the book: " + card.refusal);
      continue;
    }
    long contact = NewContact(&run, card.file, card.view.uid, card.view.view.group);
    Claim(&run, contact, -1, static_cast<long>(k));
    Decide(&run, contact);
  }
  GroupsFromCategories(&run);
  MergeGroups(&run);
  SetCategories(&run);

  int added = 0, replaced = 0, deleted = 0, membership = 0;
  long entriesAfter = static_cast<long>(run.entries.size());
  for (const BookChange &change : run.changes) {
    added += change.kind == BookChange::kAdd;
    replaced += change.kind == BookChange::kReplace;
    deleted += change.kind == BookChange::kDelete;
    membership += change.kind == BookChange::kMembers;
    entriesAfter += change.kind == BookChange::kAdd      ? 1
                    : change.kind == BookChange::kDelete ? -1
                                                         : 0;
  }
  for (const std::string &note : run.notes) Warning("%s", note.c_str());
  if (entriesAfter > kEntryLimit) {
    ABMFreeView(view);
    Error(
        "the book cannot take the vdir's contacts: it would hold %ld entries (at most 4095); "
        "nothing was written",
        entriesAfter);
    return kExitFailed;
  }
  if (!run.changes.empty() && !ApplyToBook(book.instance, view, &run, &error)) {
    ABMFreeView(view);
    Error("%s", error.c_str());
    return kExitIo;
  }
  ABMFreeView(view);

  int written = 0, removed = 0;
  SyncState next;
  next.journalRead = run.journalSize;
  for (Contact &contact : run.contacts) {
    const VdirCard *card = contact.card >= 0 ? &run.cards[contact.card] : nullptr;
    if (contact.removeFile) {
      if (std::remove((run.vdir + "/" + contact.file).c_str()) != 0) {
        Error("cannot remove %s/%s", run.vdir.c_str(), contact.file.c_str());
        return kExitIo;
      }
      ++removed;
    }
    if (contact.frozen && contact.record != nullptr) {
      next.records.push_back(*contact.record);
      continue;
    }
    if (!contact.live) continue;
    std::string bytes = card != nullptr ? card->bytes : std::string();
    if (contact.hasTarget) {
      std::string text = CardText(contact.target);
      if (card == nullptr || text != card->bytes) {
        if (!WriteFileAtomically(run.vdir, contact.file, text, &error)) {
          Error("%s", error.c_str());
          return kExitIo;
        }
        ++written;
      }
      bytes = text;
    }
    SyncRecord record;
    record.file = contact.file;
    record.uid = contact.uid;
    record.group = contact.group;
    record.entryDigest = EntryDigest(contact.view);
    record.fileDigest = Fnv64(bytes);
    for (long member : contact.members) record.members.push_back(run.contacts[member].file);
    next.records.push_back(std::move(record));
  }
  if (written + removed > 0) FlushDirectory(run.vdir);
  std::sort(next.records.begin(), next.records.end(),
            [](const SyncRecord &a, const SyncRecord &b) { return a.file < b.file; });
  std::string stateText = StateText(next);
  std::string oldState;
  bool stateKnown = ReadWholeFile(StatePath(run.vdir), &oldState);
  if (!stateKnown || stateText != oldState) {
    if (!WriteFileAtomically(run.vdir, ".abm-sync", stateText, &error)) {
      Error("%s", error.c_str());
      return kExitIo;
    }
    FlushDirectory(run.vdir);
  }
  auto counts = [](const std::vector<std::pair<int, const char *>> &parts) {
    std::string out;
    for (const auto &part : parts) {
      if (part.first == 0) continue;
      if (!out.empty()) out += ", ";
      out += std::to_string(part.first) + " " + part.second;
    }
    return out.empty() ? std::string("unchanged") : out;
  };
  if (run.changes.empty() && written + removed == 0) {
    std::printf("nothing to do\n");
  } else {
    std::string book =
        counts({{added, "added"},
                {replaced, "replaced"},
                {deleted, "deleted"},
                {membership, membership == 1 ? "member list set" : "member lists set"}});
    std::string vdir = counts({{written, "written"}, {removed, "removed"}});
    std::string conflicts;
    if (run.conflicts > 0) {
      conflicts = "; " + std::to_string(run.conflicts) +
                  (run.conflicts == 1 ? " conflict" : " conflicts") + ", both versions kept";
    }
    std::printf("book: %s; vdir: %s%s\n", book.c_str(), vdir.c_str(), conflicts.c_str());
  }
  return kExitOk;
}

}  // namespace abmtool

// abm sync VDIR: the book's side of a sync, its edges through the change set,
// around the plan the sync room makes (docs/sync.md).
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "api/change_set.h"
#include "cli/change_set.h"
#include "cli/cli.h"
#include "exchange/entry.h"
#include "exchange/formats.h"
#include "sync/run.h"
#include "sync/sync.h"
#include "system/system.h"

namespace abmtool {

namespace {

// --- reading the book -----------------------------------------------------

bool ReadBook(ABMChanges *set, const std::vector<SetEntry> &entries, Run *run) {
  std::map<ABMChangeEntry, long> byHandle;
  for (const SetEntry &entry : entries) {
    BookEntry read;
    read.handle = entry.handle;
    read.view.group = entry.entry.group;
    read.view.storedName = entry.entry.StoredName();
    read.view.address = entry.entry.address;
    read.view.comment = entry.entry.comment;
    read.digest = EntryDigest(read.view);
    byHandle[read.handle] = static_cast<long>(run->entries.size());
    run->entries.push_back(std::move(read));
  }
  for (BookEntry &group : run->entries) {
    if (!group.view.group) continue;
    std::vector<ABMChangeEntry> members(ABM_MAX_MEMBERS);
    int found = ChangesGetMembers(set, group.handle, members.data(), ABM_MAX_MEMBERS);
    if (found < 0) return false;
    members.resize(static_cast<size_t>(std::min(found, ABM_MAX_MEMBERS)));
    for (ABMChangeEntry member : members) {
      auto at = byHandle.find(member);
      if (at != byHandle.end()) group.members.push_back(at->second);
    }
  }
  return true;
}

// --- writing the book -----------------------------------------------------

ABMChangeEntry HandleOf(const Run &run, long contact) {
  const Contact &c = run.contacts[contact];
  return c.newEntry ? c.made : run.entries[c.entry].handle;
}

// Every change of the run into the one change set; false with `error` when
// one is refused.
bool ApplyToBook(ABMChanges *set, Run *run, std::string *error) {
  ChangeResult result = kChangeOk;
  const char *field = nullptr;
  for (int pass = 0; pass < 2 && result == kChangeOk; ++pass) {
    // Members last, when every entry they name is there.
    for (const BookChange &change : run->changes) {
      if ((change.kind == BookChange::kMembers) != (pass == 1) || result != kChangeOk) continue;
      const BookView &view = change.view;
      const char *address = view.group ? nullptr : view.address.c_str();
      field = view.storedName.c_str();
      if (change.kind == BookChange::kDelete) {
        result = ChangesDelete(set, run->entries[change.entry].handle);
      } else if (change.kind == BookChange::kReplace) {
        result = ChangesReplace(set, run->entries[change.entry].handle, view.storedName.c_str(),
                                address, view.comment.c_str());
      } else if (change.kind == BookChange::kAdd) {
        Contact &contact = run->contacts[change.contact];
        result = view.group ? ChangesAddGroup(set, view.storedName.c_str(), view.comment.c_str(),
                                              &contact.made)
                            : ChangesAddPerson(set, view.storedName.c_str(), address,
                                               view.comment.c_str(), &contact.made);
      } else {
        std::vector<ABMChangeEntry> members;
        for (long member : change.members) members.push_back(HandleOf(*run, member));
        field = run->contacts[change.contact].view.storedName.c_str();
        result = ChangesSetMembers(set, HandleOf(*run, change.contact), members.data(),
                                   static_cast<int>(members.size()));
      }
    }
  }
  if (result == kChangeOk) return true;
  *error = "cannot sync: " + ChangeResultText(result) + " (at " + Quoted(DisplayName(field)) +
           "); nothing was written";
  return false;
}

std::string Counts(const std::vector<std::pair<int, std::string>> &parts) {
  std::string out;
  for (const auto &[count, what] : parts) {
    if (count == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(count) + " " + what;
  }
  return out.empty() ? std::string("unchanged") : out;
}

}  // namespace

int RunSync(const Command &command) {
  Run run;
  run.bookDirectory = command.directory;
  run.vdir = command.args[0];
  while (run.vdir.size() > 1 && run.vdir.back() == '/') run.vdir.pop_back();

  // The vdir first: the change set holds the book's lock, so it is kept to
  // the book's part of the run.
  std::string error;
  bool ok = ReadVdir(&run, &error) && ReadState(run.vdir, &run.state, &error);
  if (!ok) {
    Error("%s", error.c_str());
    return kExitIo;
  }
  if (!PrepareBookDirectory(command)) return kExitIo;
  Book book(command.directory);
  ChangeSet set(&book);
  std::vector<SetEntry> entries;
  int status = kExitOk;
  if (!set.Start(command, &entries, &status)) return status;
  if (!ReadBook(set.changes, entries, &run)) {
    Error("not enough memory to read the book in %s", command.directory.c_str());
    return kExitIo;
  }
  // Edits append to the journal under the book's lock, which the set holds.
  if (!ReadEditJournal(run.bookDirectory, run.state.journalRead, &run.journal, &run.journalSize,
                       &error)) {
    Error("%s", error.c_str());
    return kExitIo;
  }

  PlanSync(&run);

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
  if (entriesAfter > ABM_MAX_ENTRIES) {
    Error(
        "the book cannot take the vdir's contacts: it would hold %ld entries (at most %d); "
        "nothing was written",
        entriesAfter, ABM_MAX_ENTRIES);
    return kExitFailed;
  }
  if (!run.changes.empty()) {
    if (!ApplyToBook(set.changes, &run, &error)) {
      Error("%s", error.c_str());
      return kExitFailed;
    }
    if (set.Commit() != kChangeOk) {
      Error("cannot sync: the book in %s cannot be written; nothing was written",
            command.directory.c_str());
      return kExitIo;
    }
  }

  // The book is written; now the cards, then the state that records both.
  int written = 0, removed = 0;
  std::vector<FileWrite> writes;  // made durable together after the loop
  SyncState next;
  next.journalRead = run.journalSize;
  for (Contact &contact : run.contacts) {
    const VdirCard *card = contact.card >= 0 ? &run.cards[contact.card] : nullptr;
    if (contact.removeFile) {
      if (std::remove(PathOf(run, contact.file).c_str()) != 0) {
        Error("cannot remove %s", PathOf(run, contact.file).c_str());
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
    if (contact.target.edited) {
      std::string text = CardText(contact.target);
      if (card == nullptr || text != card->bytes) {
        writes.push_back({contact.file, text});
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
  if (!WriteFilesAtomically(run.vdir, writes, &error)) {
    Error("%s", error.c_str());
    return kExitIo;
  }
  if (written + removed > 0) FlushDirectory(run.vdir);
  std::sort(next.records.begin(), next.records.end(),
            [](const SyncRecord &a, const SyncRecord &b) { return a.file < b.file; });
  std::string stateText = StateText(next);
  std::string oldState;
  if (!ReadWholeFile(StatePath(run.vdir), &oldState) || stateText != oldState) {
    if (!WriteFileAtomically(run.vdir, ".abm-sync", stateText, &error)) {
      Error("%s", error.c_str());
      return kExitIo;
    }
    FlushDirectory(run.vdir);
  }

  if (run.changes.empty() && written + removed == 0) {
    std::printf("nothing to do\n");
    return kExitOk;
  }
  std::string bookPart =
      Counts({{added, "added"},
              {replaced, "replaced"},
              {deleted, "deleted"},
              {membership, membership == 1 ? "member list set" : "member lists set"}});
  std::string vdirPart = Counts({{written, "written"}, {removed, "removed"}});
  std::string conflicts;
  if (run.conflicts > 0) {
    conflicts = "; " + std::to_string(run.conflicts) +
                (run.conflicts == 1 ? " conflict" : " conflicts") + ", both versions kept";
  }
  std::printf("book: %s; vdir: %s%s\n", bookPart.c_str(), vdirPart.c_str(), conflicts.c_str());
  return kExitOk;
}

}  // namespace abmtool

// abm sync VDIR: the book's side of a sync, its edges through the change set,
// around the plan the sync room makes (docs/sync.md).
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "api/changes.h"
#include "cli/book_change.h"
#include "cli/shared.h"
#include "exchange/entry.h"
#include "exchange/formats.h"
#include "sync/run.h"
#include "sync/sync.h"
#include "system/system.h"

namespace abmtool {

namespace {

// --- reading the book -----------------------------------------------------

bool ReadBook(ABMChanges *set, const std::vector<SetEntry> &entries, SyncInput *input) {
  std::map<ABMChangeEntry, size_t> byHandle;
  for (const SetEntry &entry : entries) {
    BookEntry read;
    read.handle = entry.handle;
    read.view.group = entry.entry.group;
    read.view.storedName = entry.entry.StoredName();
    read.view.address = entry.entry.address;
    read.view.comment = entry.entry.comment;
    read.digest = EntryDigest(read.view);
    byHandle[read.handle] = input->entries.size();
    input->entries.push_back(std::move(read));
  }
  for (BookEntry &group : input->entries) {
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

struct BookWrite {
  ABMChanges *set;
  const SyncInput &input;
  const SyncPlan &plan;
  std::vector<ABMChangeEntry> made;  // per contact: the entry the run added
};

ABMChangeEntry HandleOf(const BookWrite &write, size_t contact) {
  const Contact &c = write.plan.contacts[contact];
  return c.newEntry ? write.made[contact] : write.input.entries[*c.entry].handle;
}

ChangeResult ApplyChange(BookWrite *write, const BookChange &change) {
  const BookView &view = change.view;
  const char *address = view.group ? nullptr : view.address.c_str();
  switch (change.kind) {
    case BookChange::kDelete:
      return ChangesDelete(write->set, write->input.entries[*change.entry].handle);
    case BookChange::kReplace:
      return ChangesReplace(write->set, write->input.entries[*change.entry].handle,
                            view.storedName.c_str(), address, view.comment.c_str());
    case BookChange::kAdd: {
      ABMChangeEntry *made = &write->made[change.contact];
      return view.group
                 ? ChangesAddGroup(write->set, view.storedName.c_str(), view.comment.c_str(), made)
                 : ChangesAddPerson(write->set, view.storedName.c_str(), address,
                                    view.comment.c_str(), made);
    }
    case BookChange::kMembers: {
      std::vector<ABMChangeEntry> members;
      for (size_t member : change.members) members.push_back(HandleOf(*write, member));
      return ChangesSetMembers(write->set, HandleOf(*write, change.contact), members.data(),
                               static_cast<int>(members.size()));
    }
  }
  return kChangeOk;
}

// Every change of the plan into the one change set, members last when every
// entry they name is there; false with `error` when one is refused.
bool ApplyToBook(ABMChanges *set, const SyncInput &input, const SyncPlan &plan,
                 std::string *error) {
  BookWrite write{set, input, plan, std::vector<ABMChangeEntry>(plan.contacts.size(), nullptr)};
  for (bool members : {false, true}) {
    for (const BookChange &change : plan.changes) {
      if ((change.kind == BookChange::kMembers) != members) continue;
      ChangeResult result = ApplyChange(&write, change);
      if (result == kChangeOk) continue;
      const std::string &name = change.kind == BookChange::kMembers
                                    ? plan.contacts[change.contact].view.storedName
                                    : change.view.storedName;
      *error = "cannot sync: " + ChangeResultText(result) + " (at " + Quoted(DisplayName(name)) +
               "); nothing was written";
      return false;
    }
  }
  return true;
}

// The plan's own edits into the book's edit journal, before the book's save,
// so that a run cut short after the save still knows each replaced entry.
// `journalRead` moves past them when it stood at the journal's end.
bool JournalOwnEdits(const std::string &bookDirectory, const SyncInput &input, SyncPlan *plan,
                     JournalMark *mark) {
  if (plan->edits.empty()) return true;
  for (const auto &[before, after] : plan->edits) {
    if (!AppendEditJournal(bookDirectory, before, after, mark)) {
      WithdrawEditJournal(*mark);
      return false;
    }
  }
  std::vector<JournalEdit> ignored;
  uint64_t size = 0;
  std::string unread;
  if (!ReadEditJournal(bookDirectory, input.journalSize, &ignored, &size, &unread)) return false;
  if (plan->next.journalRead == input.journalSize) plan->next.journalRead = size;
  return true;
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

// The vdir and its state first: the change set holds the book's lock, so it
// is kept to the book's part of the run.
int ReadVdirSide(const Command &command, SyncInput *input) {
  std::string error;
  if (!ReadVdir(input, &error) || !ReadState(input->vdir, &input->state, &error)) {
    Error("%s", error.c_str());
    return kExitIo;
  }
  return PrepareBookDirectory(command) ? kExitOk : kExitIo;
}

int ReadBookSide(const Command &command, const ChangingBook &open, SyncInput *input) {
  if (!open.Begun()) return open.status;
  if (!ReadBook(open.set.changes, open.entries, input)) {
    Error("not enough memory to read the book in %s", command.directory.c_str());
    return kExitIo;
  }
  // Edits append to the journal under the book's lock, which the set holds.
  std::string error;
  if (!ReadEditJournal(command.directory, input->state.journalRead, &input->journal,
                       &input->journalSize, &error)) {
    Error("%s", error.c_str());
    return kExitIo;
  }
  return kExitOk;
}

// The book's part of the plan: journal, then the one atomic save.
int WriteBook(const Command &command, ChangeSet *set, const SyncInput &input, SyncPlan *plan) {
  if (plan->changes.empty()) return kExitOk;
  std::string error;
  if (!ApplyToBook(set->changes, input, *plan, &error)) {
    Error("%s", error.c_str());
    return kExitFailed;
  }
  JournalMark mark;
  if (!JournalOwnEdits(command.directory, input, plan, &mark)) {
    Error("cannot sync: cannot write %s; nothing was written",
          EditJournalPath(command.directory).c_str());
    return kExitIo;
  }
  if (set->Commit() != kChangeOk) {
    WithdrawEditJournal(mark);
    Error("cannot sync: the book in %s cannot be written%s; nothing was written",
          command.directory.c_str(), set->WhyNotSaved().c_str());
    return kExitIo;
  }
  return kExitOk;
}

void Summarize(const SyncPlan &plan, int written, int removed) {
  if (plan.changes.empty() && written + removed == 0) {
    std::printf("nothing to do\n");
    return;
  }
  int added = 0, replaced = 0, deleted = 0, membership = 0;
  for (const BookChange &change : plan.changes) {
    added += change.kind == BookChange::kAdd;
    replaced += change.kind == BookChange::kReplace;
    deleted += change.kind == BookChange::kDelete;
    membership += change.kind == BookChange::kMembers;
  }
  std::string bookPart =
      Counts({{added, "added"},
              {replaced, "replaced"},
              {deleted, "deleted"},
              {membership, membership == 1 ? "member list set" : "member lists set"}});
  std::string vdirPart = Counts({{written, "written"}, {removed, "removed"}});
  std::string conflicts;
  if (plan.conflicts > 0) {
    conflicts = "; " + std::to_string(plan.conflicts) +
                (plan.conflicts == 1 ? " conflict" : " conflicts") + ", both versions kept";
  }
  std::printf("book: %s; vdir: %s%s\n", bookPart.c_str(), vdirPart.c_str(), conflicts.c_str());
}

// The run under the vdir's lock.
int SyncLocked(const Command &command, SyncInput *in) {
  SyncInput &input = *in;
  int status = ReadVdirSide(command, &input);
  if (status != kExitOk) return status;
  ChangingBook open(command);
  status = ReadBookSide(command, open, &input);
  if (status != kExitOk) return status;

  SyncPlan plan = PlanSync(input);
  for (const std::string &note : plan.notes) Warning("%s", note.c_str());

  BookSnapshot before = plan.changes.empty() ? BookSnapshot() : SnapshotNow(open.book.instance);
  status = WriteBook(command, &open.set, input, &plan);
  if (status != kExitOk) return status;
  if (!plan.changes.empty()) WarnPossibleDuplicates(open.book.instance, before);
  int written = 0, removed = 0;
  std::string error;
  if (!WriteVdir(input.vdir, plan, &written, &removed, &error)) {
    Error("%s", error.c_str());
    return kExitIo;
  }
  Summarize(plan, written, removed);
  return kExitOk;
}

// One book with one vdir, under the vdir's lock: the book is written first,
// then the cards, then the state that records both (docs/sync.md).
int SyncBookWithVdir(const Command &command, const std::string &vdir) {
  SyncInput input;
  input.vdir = vdir;
  while (input.vdir.size() > 1 && input.vdir.back() == '/') input.vdir.pop_back();
  FileLock lock;
  std::string refused;
  if (!LockVdir(input.vdir, VdirLockWait(), &lock, &refused)) {
    Error("%s", refused.c_str());
    return kExitIo;
  }
  int status = SyncLocked(command, &input);
  ReleaseFileLock(&lock);
  return status;
}

}  // namespace

int RunSync(const Command &command) { return SyncBookWithVdir(command, command.args[0]); }

}  // namespace abmtool

#include "cli/book_change.h"

#include "system/system.h"

namespace abmtool {

ChangeSet::ChangeSet(Book *of) : book(of) {
  began = kChangeRefused;
  if (book->instance != nullptr) changes = BeginChanges(book->instance, &began);
}

ChangeSet::~ChangeSet() {
  if (changes != nullptr) AbandonChanges(changes);
}

std::string ChangeSet::WhyNotBegun(const std::string &directory) const {
  std::string shown = ShownPath(directory);
  if (changes != nullptr || began == kChangeNoMemory) {
    return "not enough memory to change the book in " + shown;
  }
  if (StatDirectory(directory) == kDirectoryMissing) {
    // The default directory before the first change: an empty book.
    return "the book in " + shown + " is empty";
  }
  if (began == kChangeBusy && WhyNotWritten(*book).empty()) {
    return "the book in " + shown + " is being changed by another program; try again";
  }
  if (began == kChangeBusy) {
    return "cannot change the book in " + shown + WhyNotWritten(*book) + "; try again";
  }
  // Unreadable, its lock refused, or not open.
  return DescribeUnreadable(*book);
}

bool ChangeSet::Start(const Command &command, std::vector<SetEntry> *entries, int *status) {
  *status = kExitIo;
  if (changes != nullptr && Collect(entries)) return true;
  bool empty = changes == nullptr && began != kChangeNoMemory &&
               StatDirectory(command.directory) == kDirectoryMissing;
  if (empty) *status = kExitFailed;
  Error("%s", WhyNotBegun(command.directory).c_str());
  return false;
}

ChangingBook::ChangingBook(const Command &command) : book(command.directory), set(&book) {
  if (!set.Start(command, &entries, &status)) return;
  status = kExitOk;
}

bool ChangeSet::Collect(std::vector<SetEntry> *out) {
  out->clear();
  int count = ChangesCount(changes, 1);
  for (int k = 0; k < count; ++k) {
    SetEntry entry;
    entry.handle = ChangesEntryAt(changes, 1, k);
    ABMItem *item = ChangesGetItem(changes, entry.handle);
    if (item == nullptr) return false;
    entry.entry = EntryOf(*item);
    ABMFreeItem(item);
    entry.number = k + 1;
    out->push_back(std::move(entry));
  }
  return count >= 0;
}

SetEntry ChangeSet::Locate(ABMChangeEntry handle) {
  std::vector<SetEntry> entries;
  if (Collect(&entries)) {
    for (const SetEntry &entry : entries) {
      if (entry.handle == handle) return entry;
    }
  }
  return SetEntry();
}

ChangeResult ChangeSet::Commit() {
  ChangeResult result = CommitChanges(changes);
  changes = nullptr;
  return result;
}

std::string ChangeResultText(ChangeResult result) {
  switch (result) {
    case kChangeOk:
      return "done";
    case kChangeFull:
      return "the book is full (" + std::to_string(ABM_MAX_ENTRIES) + " entries)";
    case kChangeNoMemory:
      return "not enough memory";
    case kChangeGone:
      return "the entry is gone";
    case kChangeNotGroup:
      return "it is a person, not a group";
    case kChangeTooManyMembers:
      return "a group holds at most " + std::to_string(ABM_MAX_MEMBERS) + " members";
    case kChangeSelfMember:
      return "a group cannot be a member of itself";
    case kChangeDuplicateMember:
      return "it is a member already";
    case kChangeNotMember:
      return "it is not a member";
    case kChangeNotSaved:
      return "the book cannot be written";
    default:
      return "the library refused it";
  }
}

std::vector<ABMChangeEntry> MembersOf(ABMChanges *changes, ABMChangeEntry group) {
  std::vector<ABMChangeEntry> members(ABM_MAX_MEMBERS);
  int count = ChangesGetMembers(changes, group, members.data(), ABM_MAX_MEMBERS);
  members.resize(count < 0 ? 0 : static_cast<size_t>(count));
  return members;
}

const SetEntry *Numbered(const std::vector<SetEntry> &entries, long index) {
  if (index < 1 || static_cast<size_t>(index) > entries.size()) return nullptr;
  return &entries[static_cast<size_t>(index - 1)];
}

std::string CountText(const std::vector<SetEntry> &entries) {
  return std::to_string(entries.size()) + (entries.size() == 1 ? " entry" : " entries");
}

}  // namespace abmtool

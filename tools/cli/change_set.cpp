#include "cli/change_set.h"

namespace abmtool {

ChangeSet::ChangeSet(Book *of) : book(of) {
  began = kChangeRefused;
  if (book->instance != nullptr) changes = BeginChanges(book->instance, &began);
}

ChangeSet::~ChangeSet() {
  if (changes != nullptr) AbandonChanges(changes);
}

bool ChangeSet::Start(const Command &command, std::vector<SetEntry> *entries, int *status) {
  *status = kExitIo;
  if (changes != nullptr && Collect(entries)) return true;
  if (changes != nullptr || began == kChangeNoMemory) {
    Error("not enough memory to change the book in %s", command.directory.c_str());
  } else if (began == kChangeBusy && WhyNotWritten(*book).empty()) {
    Error("the book in %s is being changed by another program; try again",
          command.directory.c_str());
  } else if (began == kChangeBusy) {
    Error("cannot change the book in %s%s; try again", command.directory.c_str(),
          WhyNotWritten(*book).c_str());
  } else {
    // Unreadable, its lock refused, or not open.
    Error("%s", DescribeUnreadable(*book).c_str());
  }
  return false;
}

bool ChangeSet::Collect(std::vector<SetEntry> *out) {
  out->clear();
  int count = ChangesCount(changes, 1);
  long persons = 0;
  for (int k = 0; k < count; ++k) {
    SetEntry entry;
    entry.handle = ChangesEntryAt(changes, 1, k);
    ABMItem *item = ChangesGetItem(changes, entry.handle);
    if (item == nullptr) return false;
    entry.entry = EntryOf(*item);
    ABMFreeItem(item);
    entry.allNumber = k + 1;
    if (!entry.entry.group) entry.number = ++persons;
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

const SetEntry *Numbered(const std::vector<SetEntry> &entries, bool all, long index) {
  for (const SetEntry &entry : entries) {
    if (entry.Number(all) == index) return &entry;
  }
  return nullptr;
}

std::string CountText(const std::vector<SetEntry> &entries, bool all) {
  long count = 0;
  for (const SetEntry &entry : entries) count += entry.Number(all) > 0;
  const char *noun = all ? (count == 1 ? "entry" : "entries") : (count == 1 ? "person" : "persons");
  return std::to_string(count) + " " + noun;
}

}  // namespace abmtool

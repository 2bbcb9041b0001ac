// The tool's side of the library's change sets: every command that changes
// more than one thing (edit, the group commands, import) makes its changes
// in one set, so that one save writes them all or none.
#pragma once

#include <string>
#include <vector>

#include "api/changes.h"
#include "cli/shared.h"

namespace abmtool {

// An entry of the set's list with the number every listing gives it.
struct SetEntry {
  ABMChangeEntry handle = nullptr;  // null outside a change set
  Entry entry;
  long number = 0;  // from 1 in sorted order, persons and groups alike
};

// A change set on the book, abandoned when it goes uncommitted.
struct ChangeSet {
  explicit ChangeSet(Book *book);
  ~ChangeSet();
  ChangeSet(const ChangeSet &) = delete;
  ChangeSet &operator=(const ChangeSet &) = delete;

  // Whether the set began, with every entry of its list in sorted order in
  // *entries; when not, reports why (naming the command's book) and puts
  // the exit status in *status.
  bool Start(const Command &command, std::vector<SetEntry> *entries, int *status);
  // Every entry of the list as it stands in the set, in sorted order; false
  // when there is no memory for them.
  bool Collect(std::vector<SetEntry> *out);
  // The entry's number as the list now stands (0 when it is gone).
  SetEntry Locate(ABMChangeEntry handle);
  // Why the set did not begin, or Collect failed after it did, for a
  // message about the book of `directory`: what Start reports, for a caller
  // with a screen of its own (abm ui) as well.
  std::string WhyNotBegun(const std::string &directory) const;
  // One save of everything; the set is over either way.
  ChangeResult Commit();
  // After a commit that failed: ": " and why the book was not written, or "".
  std::string WhyNotSaved() const { return WhyNotWritten(*book); }

  Book *book;
  ABMChanges *changes = nullptr;
  ChangeResult began = kChangeOk;
};

// The command's book opened with a change set begun on it, and the set's
// list: how each command that changes the book begins.  When the set
// cannot begin, the constructor has said why and `status` holds the
// command's exit status.
struct ChangingBook {
  explicit ChangingBook(const Command &command);
  bool Begun() const { return status == kExitOk; }

  Book book;
  ChangeSet set;
  std::vector<SetEntry> entries;  // in sorted order, numbered
  int status = kExitOk;
};

// What a change set's refusal means, for a message: "the book is full".
std::string ChangeResultText(ChangeResult result);

// The members of `group` in the set, in its order.
std::vector<ABMChangeEntry> MembersOf(ABMChanges *changes, ABMChangeEntry group);

// The entry numbered `index`, or null.
const SetEntry *Numbered(const std::vector<SetEntry> &entries, long index);

// "8 entries", "1 entry".
std::string CountText(const std::vector<SetEntry> &entries);

}  // namespace abmtool

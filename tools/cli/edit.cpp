// edit and the group commands: each makes its changes in one change set, so
// that one save writes all of them or, when one is refused, nothing.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/book_change.h"
#include "cli/pick.h"
#include "cli/shared.h"
#include "exchange/formats.h"
#include "sync/sync.h"
#include "system/system.h"

namespace abmtool {

namespace {

// Whether a group other than `except` is named `name` (display form),
// matched as the library finds groups.
const SetEntry *GroupNamed(const std::vector<SetEntry> &entries, const std::string &name,
                           ABMChangeEntry except) {
  for (const SetEntry &entry : entries) {
    if (entry.entry.group && entry.handle != except && SameName(entry.entry.name, name)) {
      return &entry;
    }
  }
  return nullptr;
}

// The entry a MEMBER argument names: a number as the listings number the
// entries, else a name (see Pick), looked up among `among` (every entry,
// or a group's members).  Null with *why when there is none or more than
// one.
const SetEntry *Resolve(const std::vector<SetEntry> &entries,
                        const std::vector<const SetEntry *> &among, const std::string &directory,
                        const std::string &argument, std::string *why) {
  PickRules rules;
  rules.directory = directory;
  std::vector<const SetEntry *> found = Pick(entries, among, argument, rules, why);
  return found.empty() ? nullptr : found[0];
}

// The group a GROUP argument names, or null after saying why.
const SetEntry *ResolveGroup(const Command &command, const std::vector<SetEntry> &entries) {
  std::string name;
  if (!ArgumentText(command, 0, "group name", &name)) return nullptr;
  std::vector<const SetEntry *> groups;
  bool person = false;
  // The name as the library matches it first, then without regard to
  // accents too.
  for (int pass = 0; pass < 2 && groups.empty() && !person; ++pass) {
    for (const SetEntry &entry : entries) {
      if (pass == 0 ? !SameName(entry.entry.name, name) : !NamesMatch(entry.entry.name, name)) {
        continue;
      }
      if (entry.entry.group) {
        groups.push_back(&entry);
      } else {
        person = true;
      }
    }
  }
  std::string typed = Typed(command.args[0]);
  if (groups.size() == 1) return groups[0];
  if (groups.size() > 1) {
    RememberNumbers(command.directory, entries, groups);
    Error(
        "%d groups are named %s (%s of 'abm list --all'); rename one with 'abm edit INDEX "
        "--name NAME'",
        static_cast<int>(groups.size()), typed.c_str(), NumbersText(groups).c_str());
  } else if (person) {
    Error("%s is a person, not a group (see 'abm list --all')", typed.c_str());
  } else {
    Error("no group named %s (see 'abm list --all')", typed.c_str());
  }
  return nullptr;
}

// The way from `from` down to `to` through groups' members ("Family" >
// "Friends"), or "" when there is none.  Groups met before are not walked
// again, so cycles already in the book end.
std::string PathDown(ABMChanges *changes, const std::vector<SetEntry> &entries, ABMChangeEntry from,
                     ABMChangeEntry to, std::vector<ABMChangeEntry> *seen) {
  auto name = [&](ABMChangeEntry handle) {
    for (const SetEntry &entry : entries) {
      if (entry.handle == handle) return entry.entry.name;
    }
    return std::string();
  };
  seen->push_back(from);
  for (ABMChangeEntry member : MembersOf(changes, from)) {
    if (member == to) return Quoted(name(from)) + " > " + Quoted(name(to));
    bool walked = false;
    for (ABMChangeEntry handle : *seen) walked = walked || handle == member;
    if (walked) continue;
    std::string below = PathDown(changes, entries, member, to, seen);
    if (!below.empty()) return Quoted(name(from)) + " > " + below;
  }
  return "";
}

bool Contains(const std::vector<ABMChangeEntry> &list, ABMChangeEntry handle) {
  for (ABMChangeEntry entry : list) {
    if (entry == handle) return true;
  }
  return false;
}

// The end of a command whose change set is ready: one save, reported.
int CommitOrReport(ChangeSet *set, const Command &command, const std::string &what) {
  if (set->Commit() == kChangeOk) return kExitOk;
  Error("cannot %s: the book in %s cannot be written%s; nothing changed", what.c_str(),
        ShownPath(command.directory).c_str(), set->WhyNotSaved().c_str());
  return kExitIo;
}

}  // namespace

namespace {

// Why the entry's new fields (`name`, `address` and `comment`, the old
// ones where the options give none) cannot be stored, or "".
std::string EditRefusal(const Command &command, const std::vector<SetEntry> &entries,
                        const SetEntry &target, const BookView &after) {
  const Entry &old = target.entry;
  if (old.group && command.Has("--address")) return "a group has no address";
  std::string refusal = old.group ? GroupRefusal(after.storedName, after.comment)
                                  : Refusal(after.storedName, after.address, after.comment);
  if (!refusal.empty()) return refusal;
  std::string shown = DisplayName(after.storedName);
  if (old.group && GroupNamed(entries, shown, target.handle) != nullptr) {
    return "a group named " + Quoted(shown) + " exists already";
  }
  return "";
}

}  // namespace

int RunEdit(const Command &command) {
  bool newName = command.Has("--name"), newAddress = command.Has("--address"),
       newComment = command.Has("--comment");
  if (!newName && !newAddress && !newComment) {
    Error("'edit' needs --name, --address or --comment (see 'abm help edit')");
    return kExitUsage;
  }
  BookView after;
  if ((newName && !OptionText(command, "--name", "name", &after.storedName)) ||
      (newAddress && !OptionText(command, "--address", "address", &after.address)) ||
      (newComment && !OptionText(command, "--comment", "comment", &after.comment))) {
    return kExitFailed;
  }
  ChangingBook open(command);
  if (!open.Begun()) return open.status;
  const SetEntry *target = PickArgument(command, open.entries);
  if (target == nullptr) return kExitFailed;
  const Entry &old = target->entry;
  BookView before{old.group, old.StoredName(), old.address, old.comment};
  after.group = old.group;
  if (!newName) after.storedName = before.storedName;
  if (!newAddress) after.address = before.address;
  if (!newComment) after.comment = before.comment;
  std::string what = std::string(old.group ? "group " : "") + Quoted(old.name);
  std::string refusal = EditRefusal(command, open.entries, *target, after);
  if (!refusal.empty()) {
    Error("cannot %s %s: %s",
          refusal.find("exists already") != std::string::npos ? "rename" : "edit", what.c_str(),
          refusal.c_str());
    return kExitFailed;
  }
  if (after.storedName == before.storedName && after.address == before.address &&
      after.comment == before.comment) {
    std::printf("%ld %s is unchanged\n", target->number, Quoted(old.name).c_str());
    return kExitOk;
  }
  ChangeResult result = ChangesReplace(
      open.set.changes, target->handle, newName ? after.storedName.c_str() : nullptr,
      newAddress ? after.address.c_str() : nullptr, newComment ? after.comment.c_str() : nullptr);
  if (result != kChangeOk) {
    Error("cannot edit %s: %s", what.c_str(), ChangeResultText(result).c_str());
    return kExitFailed;
  }
  long now = open.set.Locate(target->handle).number;
  // 'abm sync' knows the edited entry by this line.  It goes first, and a
  // failed save takes it back.
  if (old.group) after.address.clear();
  JournalMark mark;
  if (!AppendEditJournal(command.directory, before, after, &mark)) {
    Error("cannot edit %s: %s cannot be written; nothing changed", what.c_str(),
          ShownPath(EditJournalPath(command.directory)).c_str());
    return kExitIo;
  }
  int status = CommitOrReport(&open.set, command, "edit " + what);
  if (status != kExitOk) {
    WithdrawEditJournal(mark);
    return status;
  }
  std::printf("edited %ld %s", target->number, Quoted(DisplayName(after.storedName)).c_str());
  if (now != target->number) std::printf(", now %ld", now);
  std::printf("\n");
  return kExitOk;
}

int RunGroupNew(const Command &command) {
  std::string name, comment;
  if (!ArgumentText(command, 0, "group name", &name) ||
      (command.args.size() > 1 && !ArgumentText(command, 1, "comment", &comment))) {
    return kExitFailed;
  }
  std::string refusal = GroupRefusal(name, comment);
  if (!refusal.empty()) {
    Error("cannot make group %s: %s", Typed(command.args[0]).c_str(), refusal.c_str());
    return kExitFailed;
  }
  // The set's lock lives beside the book.
  if (!PrepareBookDirectory(command)) return kExitIo;
  ChangingBook open(command);
  if (!open.Begun()) return open.status;
  std::string shown = Quoted(DisplayName(name));
  if (GroupNamed(open.entries, DisplayName(name), nullptr) != nullptr) {
    Error("cannot make group %s: a group of that name exists already", shown.c_str());
    return kExitFailed;
  }
  ChangeResult result = ChangesAddGroup(open.set.changes, name.c_str(), comment.c_str(), nullptr);
  if (result != kChangeOk) {
    Error("cannot make group %s: %s", shown.c_str(), ChangeResultText(result).c_str());
    return kExitFailed;
  }
  int status = CommitOrReport(&open.set, command, "make group " + shown);
  if (status == kExitOk) std::printf("added group %s\n", shown.c_str());
  return status;
}

namespace {

// What group add and group remove work on: the set's entries, the group
// and its members as they stand, and the members chosen so far.
struct MemberChange {
  bool adding = false;
  std::string directory;  // whose remembered numbers check an index
  ABMChanges *changes = nullptr;
  const std::vector<SetEntry> *entries = nullptr;
  const SetEntry *group = nullptr;
  std::string groupName;                // quoted, for messages
  std::vector<ABMChangeEntry> members;  // the group's, before the change
  std::vector<const SetEntry *> among;  // whom a name can mean
  std::vector<ABMChangeEntry> named;    // every MEMBER resolved so far
  size_t count = 0;                     // members after the additions so far
};

// Why `member` cannot be added to the group, or "" (counting it in).
std::string AddRefusal(MemberChange *change, const SetEntry &member) {
  std::vector<ABMChangeEntry> seen;
  std::string path = member.entry.group ? PathDown(change->changes, *change->entries, member.handle,
                                                   change->group->handle, &seen)
                                        : "";
  if (member.handle == change->group->handle) return "a group cannot be a member of itself";
  if (!path.empty()) {
    return "it contains " + change->groupName + " already (" + path +
           "), and a group cannot contain itself";
  }
  if (Contains(change->members, member.handle)) {
    return "it is a member of " + change->groupName + " already";
  }
  if (change->count >= ABM_MAX_MEMBERS) {
    return change->groupName + " would have " + std::to_string(change->count + 1) +
           " members; a group holds at most " + std::to_string(ABM_MAX_MEMBERS);
  }
  ++change->count;
  return "";
}

// The entry one MEMBER argument names, or null after reporting why it is
// refused.
const SetEntry *TakeMember(MemberChange *change, const std::string &argument) {
  std::string why;
  const SetEntry *member =
      Resolve(*change->entries, change->among, change->directory, argument, &why);
  std::string name, problem;
  if (member == nullptr && !change->adding && ArgumentToBook(argument, &name, &problem)) {
    for (const SetEntry &entry : *change->entries) {
      if (SameName(entry.entry.name, name)) why = "it is not a member of " + change->groupName;
    }
  }
  if (member != nullptr && Contains(change->named, member->handle)) {
    why = "it is named twice";
  } else if (member != nullptr && change->adding) {
    why = AddRefusal(change, *member);
  } else if (member != nullptr && !Contains(change->members, member->handle)) {
    why = "it is not a member of " + change->groupName;
  }
  if (member != nullptr) change->named.push_back(member->handle);
  if (why.empty()) return member;
  std::string shown = member != nullptr ? Quoted(member->entry.name) : "\"" + argument + "\"";
  Error("cannot %s %s %s %s: %s", change->adding ? "add" : "remove", shown.c_str(),
        change->adding ? "to" : "from", change->groupName.c_str(), why.c_str());
  return nullptr;
}

// group add and group remove: every MEMBER checked first, then all of them
// changed in one set, or nothing when one is refused.
int ChangeMembers(const Command &command, bool adding) {
  ChangingBook open(command);
  if (!open.Begun()) return open.status;
  MemberChange change;
  change.adding = adding;
  change.directory = command.directory;
  change.changes = open.set.changes;
  change.entries = &open.entries;
  change.group = ResolveGroup(command, open.entries);
  if (change.group == nullptr) return kExitFailed;
  change.groupName = Quoted(change.group->entry.name);
  change.members = MembersOf(open.set.changes, change.group->handle);
  change.count = change.members.size();
  for (const SetEntry &entry : open.entries) {
    // A name to remove is looked up among the members: that is who it can mean.
    if (adding || Contains(change.members, entry.handle)) change.among.push_back(&entry);
  }
  std::vector<const SetEntry *> chosen;
  bool refused = false;
  for (size_t k = 1; k < command.args.size(); ++k) {
    const SetEntry *member = TakeMember(&change, command.args[k]);
    refused = refused || member == nullptr;
    if (member != nullptr) chosen.push_back(member);
  }
  if (refused) {
    Error("%s is unchanged", change.groupName.c_str());
    return kExitFailed;
  }
  for (const SetEntry *member : chosen) {
    ABMChangeEntry group = change.group->handle;
    ChangeResult result = adding ? ChangesAddMember(open.set.changes, group, member->handle)
                                 : ChangesRemoveMember(open.set.changes, group, member->handle);
    if (result != kChangeOk) {
      Error("cannot %s %s: %s; %s is unchanged", adding ? "add" : "remove",
            Quoted(member->entry.name).c_str(), ChangeResultText(result).c_str(),
            change.groupName.c_str());
      return kExitFailed;
    }
  }
  int status = CommitOrReport(&open.set, command, "change " + change.groupName);
  if (status != kExitOk) return status;
  for (const SetEntry *member : chosen) {
    std::printf("%s %s %s %s\n", adding ? "added" : "removed", Quoted(member->entry.name).c_str(),
                adding ? "to" : "from", change.groupName.c_str());
  }
  return kExitOk;
}

}  // namespace

int RunGroupAdd(const Command &command) { return ChangeMembers(command, true); }

int RunGroupRemove(const Command &command) { return ChangeMembers(command, false); }

}  // namespace abmtool

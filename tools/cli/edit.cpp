// edit and the group commands: each makes its changes in one change set, so
// that one save writes all of them or, when one is refused, nothing.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/change_set.h"
#include "cli/cli.h"
#include "exchange/formats.h"
#include "sync/sync.h"
#include "system/system.h"

namespace abmtool {

namespace {

bool OptionText(const Command &command, const char *option, const char *what, std::string *text) {
  std::string problem;
  if (ArgumentToBook(command.Value(option), text, &problem)) return true;
  Error("cannot take the %s \"%s\": %s", what, command.Value(option).c_str(), problem.c_str());
  return false;
}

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

std::string BadIndex(const std::string &text, const std::vector<SetEntry> &entries, bool all) {
  return "bad index " + text + ": the book has " + CountText(entries, all);
}

// The numbers of `found` for a message, as list numbers them when it can
// (persons, without --all) and as list --all does otherwise.
std::string NumbersOf(const std::vector<const SetEntry *> &found, bool all) {
  bool persons = !all;
  for (const SetEntry *entry : found) persons = persons && !entry->entry.group;
  std::string text = "numbers ";
  for (size_t k = 0; k < found.size(); ++k) {
    if (k > 0) text += k + 1 == found.size() ? " and " : ", ";
    text += std::to_string(found[k]->Number(!persons));
  }
  text += persons ? " of 'abm list'" : " of 'abm list --all'";
  if (!persons && !all) text += ", with --all";
  return text;
}

// The entry a MEMBER argument names: a number as list (or list --all)
// numbers the entries, else a name without regard to case, looked up among
// `among` (every entry, or a group's members).  Null with *why when there
// is none or more than one.
const SetEntry *Resolve(const std::vector<SetEntry> &entries,
                        const std::vector<const SetEntry *> &among, bool all,
                        const std::string &argument, std::string *why) {
  long index = 0;
  if (ParseIndex(argument, &index)) {
    const SetEntry *entry = Numbered(entries, all, index);
    if (entry == nullptr) *why = BadIndex(argument, entries, all);
    return entry;
  }
  std::string name, problem;
  if (!ArgumentToBook(argument, &name, &problem)) {
    *why = "cannot take the name \"" + argument + "\": " + problem;
    return nullptr;
  }
  std::vector<const SetEntry *> found;
  for (const SetEntry *entry : among) {
    if (SameName(entry->entry.name, name)) found.push_back(entry);
  }
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    *why = "no entry named " + Quoted(name) + " (see 'abm list --all')";
  } else {
    *why = Quoted(name) + " names " + std::to_string(found.size()) + " entries (" +
           NumbersOf(found, all) + "); give the number instead";
  }
  return nullptr;
}

// The group a GROUP argument names, or null after saying why.
const SetEntry *ResolveGroup(const Command &command, const std::vector<SetEntry> &entries) {
  std::string name;
  if (!ArgumentText(command, 0, "group name", &name)) return nullptr;
  std::vector<const SetEntry *> groups;
  bool person = false;
  for (const SetEntry &entry : entries) {
    if (!SameName(entry.entry.name, name)) continue;
    if (entry.entry.group) {
      groups.push_back(&entry);
    } else {
      person = true;
    }
  }
  if (groups.size() == 1) return groups[0];
  if (groups.size() > 1) {
    Error("%d groups are named %s (%s); rename one with 'abm edit --all INDEX --name NAME'",
          static_cast<int>(groups.size()), Quoted(name).c_str(), NumbersOf(groups, true).c_str());
  } else if (person) {
    Error("%s is a person, not a group (see 'abm list --all')", Quoted(name).c_str());
  } else {
    Error("no group named %s (see 'abm list --all')", Quoted(name).c_str());
  }
  return nullptr;
}

std::vector<const SetEntry *> Everyone(const std::vector<SetEntry> &entries) {
  std::vector<const SetEntry *> all;
  for (const SetEntry &entry : entries) all.push_back(&entry);
  return all;
}

std::vector<ABMChangeEntry> MembersOf(ABMChanges *changes, ABMChangeEntry group) {
  std::vector<ABMChangeEntry> members(ABM_MAX_MEMBERS);
  int count = ChangesGetMembers(changes, group, members.data(), ABM_MAX_MEMBERS);
  members.resize(count < 0 ? 0 : static_cast<size_t>(count));
  return members;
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
        command.directory.c_str(), set->WhyNotSaved().c_str());
  return kExitIo;
}

}  // namespace

int RunEdit(const Command &command) {
  bool all = command.Has("--all");
  bool newName = command.Has("--name"), newAddress = command.Has("--address"),
       newComment = command.Has("--comment");
  long index = 0;
  if (!ParseIndex(command.args[0], &index)) {
    Error("bad index \"%s\": give a number from 1 on, as 'abm list%s' shows it",
          command.args[0].c_str(), all ? " --all" : "");
    return kExitFailed;
  }
  if (!newName && !newAddress && !newComment) {
    Error("'edit' needs --name, --address or --comment (see 'abm help edit')");
    return kExitUsage;
  }
  std::string name, address, comment;
  if ((newName && !OptionText(command, "--name", "name", &name)) ||
      (newAddress && !OptionText(command, "--address", "address", &address)) ||
      (newComment && !OptionText(command, "--comment", "comment", &comment))) {
    return kExitFailed;
  }
  Book book(command.directory);
  ChangeSet set(&book);
  int status = kExitOk;
  std::vector<SetEntry> entries;
  if (!set.Start(command, &entries, &status)) return status;
  const SetEntry *target = Numbered(entries, all, index);
  if (target == nullptr) {
    Error("%s", BadIndex(command.args[0], entries, all).c_str());
    return kExitFailed;
  }
  const Entry &old = target->entry;
  std::string what = std::string(old.group ? "group " : "") + Quoted(old.name);
  if (old.group && newAddress) {
    Error("cannot edit %s: a group has no address", what.c_str());
    return kExitFailed;
  }
  if (!newName) name = old.StoredName();
  if (!newAddress) address = old.address;
  if (!newComment) comment = old.comment;
  std::string refusal = old.group ? GroupRefusal(name, comment) : Refusal(name, address, comment);
  if (!refusal.empty()) {
    Error("cannot edit %s: %s", what.c_str(), refusal.c_str());
    return kExitFailed;
  }
  if (old.group && GroupNamed(entries, DisplayName(name), target->handle) != nullptr) {
    Error("cannot rename %s: a group named %s exists already", what.c_str(),
          Quoted(DisplayName(name)).c_str());
    return kExitFailed;
  }
  if (name == old.StoredName() && address == old.address && comment == old.comment) {
    std::printf("%ld %s is unchanged\n", index, Quoted(old.name).c_str());
    return kExitOk;
  }
  ChangeResult result = ChangesReplace(
      set.changes, target->handle, newName ? name.c_str() : nullptr,
      newAddress ? address.c_str() : nullptr, newComment ? comment.c_str() : nullptr);
  if (result != kChangeOk) {
    Error("cannot edit %s: %s", what.c_str(), ChangeResultText(result).c_str());
    return kExitFailed;
  }
  long now = set.Locate(target->handle).Number(all);
  // 'abm sync' knows the edited entry by this line.  It goes first: after a
  // failed save it names an entry no book holds, which sync never follows.
  BookView before{old.group, old.StoredName(), old.address, old.comment};
  BookView after{old.group, name, old.group ? "" : address, comment};
  if (!AppendEditJournal(command.directory, before, after)) {
    Error("cannot edit %s: %s cannot be written; nothing changed", what.c_str(),
          EditJournalPath(command.directory).c_str());
    return kExitIo;
  }
  status = CommitOrReport(&set, command, "edit " + what);
  if (status != kExitOk) return status;
  std::printf("edited %ld %s", index, Quoted(DisplayName(name)).c_str());
  if (now != index) std::printf(", now %ld", now);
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
    Error("cannot make group %s: %s", Quoted(name).c_str(), refusal.c_str());
    return kExitFailed;
  }
  // The set's lock lives beside the book.
  if (!PrepareBookDirectory(command)) return kExitIo;
  Book book(command.directory);
  ChangeSet set(&book);
  int status = kExitOk;
  std::vector<SetEntry> entries;
  if (!set.Start(command, &entries, &status)) return status;
  std::string shown = Quoted(DisplayName(name));
  if (GroupNamed(entries, DisplayName(name), nullptr) != nullptr) {
    Error("cannot make group %s: a group of that name exists already", shown.c_str());
    return kExitFailed;
  }
  ChangeResult result = ChangesAddGroup(set.changes, name.c_str(), comment.c_str(), nullptr);
  if (result != kChangeOk) {
    Error("cannot make group %s: %s", shown.c_str(), ChangeResultText(result).c_str());
    return kExitFailed;
  }
  status = CommitOrReport(&set, command, "make group " + shown);
  if (status == kExitOk) std::printf("added group %s\n", shown.c_str());
  return status;
}

namespace {

// group add and group remove: every MEMBER checked first, then all of them
// changed in one set, or nothing when one is refused.
int ChangeMembers(const Command &command, bool adding) {
  bool all = command.Has("--all");
  Book book(command.directory);
  ChangeSet set(&book);
  int status = kExitOk;
  std::vector<SetEntry> entries;
  if (!set.Start(command, &entries, &status)) return status;
  const SetEntry *group = ResolveGroup(command, entries);
  if (group == nullptr) return kExitFailed;
  std::string groupName = Quoted(group->entry.name);
  std::vector<ABMChangeEntry> members = MembersOf(set.changes, group->handle);
  std::vector<const SetEntry *> among = Everyone(entries);
  if (!adding) {
    // A name is looked up among the members: that is who it can mean.
    among.clear();
    for (const SetEntry &entry : entries) {
      if (Contains(members, entry.handle)) among.push_back(&entry);
    }
  }
  std::vector<const SetEntry *> chosen;
  std::vector<ABMChangeEntry> named;
  bool refused = false;
  size_t count = members.size();
  for (size_t k = 1; k < command.args.size(); ++k) {
    const std::string &argument = command.args[k];
    std::string why;
    const SetEntry *member = Resolve(entries, among, all, argument, &why);
    std::string name, problem;
    if (member == nullptr && !adding && ArgumentToBook(argument, &name, &problem)) {
      for (const SetEntry &entry : entries) {
        if (SameName(entry.entry.name, name)) why = "it is not a member of " + groupName;
      }
    }
    if (member != nullptr && Contains(named, member->handle)) {
      why = "it is named twice";
    } else if (member != nullptr && adding) {
      std::vector<ABMChangeEntry> seen;
      std::string path = member->entry.group
                             ? PathDown(set.changes, entries, member->handle, group->handle, &seen)
                             : "";
      if (member->handle == group->handle) {
        why = "a group cannot be a member of itself";
      } else if (!path.empty()) {
        why = "it contains " + groupName + " already (" + path +
              "), and a group cannot contain "
              "itself";
      } else if (Contains(members, member->handle)) {
        why = "it is a member of " + groupName + " already";
      } else if (count >= ABM_MAX_MEMBERS) {
        why = groupName + " would have " + std::to_string(count + 1) +
              " members; a group holds at most " + std::to_string(ABM_MAX_MEMBERS);
      } else {
        ++count;
      }
    } else if (member != nullptr && !Contains(members, member->handle)) {
      why = "it is not a member of " + groupName;
    }
    if (member != nullptr) named.push_back(member->handle);
    if (!why.empty()) {
      std::string shown = member != nullptr ? Quoted(member->entry.name) : "\"" + argument + "\"";
      Error("cannot %s %s %s %s: %s", adding ? "add" : "remove", shown.c_str(),
            adding ? "to" : "from", groupName.c_str(), why.c_str());
      refused = true;
      continue;
    }
    chosen.push_back(member);
  }
  if (refused) {
    Error("%s is unchanged", groupName.c_str());
    return kExitFailed;
  }
  for (const SetEntry *member : chosen) {
    ChangeResult result = adding ? ChangesAddMember(set.changes, group->handle, member->handle)
                                 : ChangesRemoveMember(set.changes, group->handle, member->handle);
    if (result != kChangeOk) {
      Error("cannot %s %s: %s; %s is unchanged", adding ? "add" : "remove",
            Quoted(member->entry.name).c_str(), ChangeResultText(result).c_str(),
            groupName.c_str());
      return kExitFailed;
    }
  }
  status = CommitOrReport(&set, command, std::string("change ") + groupName);
  if (status != kExitOk) return status;
  for (const SetEntry *member : chosen) {
    std::printf("%s %s %s %s\n", adding ? "added" : "removed", Quoted(member->entry.name).c_str(),
                adding ? "to" : "from", groupName.c_str());
  }
  return kExitOk;
}

}  // namespace

int RunGroupAdd(const Command &command) { return ChangeMembers(command, true); }

int RunGroupRemove(const Command &command) { return ChangeMembers(command, false); }

}  // namespace abmtool

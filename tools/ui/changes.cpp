// The changes abm ui makes: each one change set, begun when the user has
// decided, checked by the tool's rules, and reported on the status line.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "cli/book_change.h"
#include "exchange/entry.h"
#include "sync/sync.h"
#include "system/system.h"
#include "text/text.h"
#include "ui/screen.h"

namespace abmtool::ui {

namespace {

// The refusal of every change when the config makes the book read-only.
bool RefusedAsReadOnly(Screen *s) {
  if (!ReadOnly(*s)) return false;
  Refuse(s, "the book \"" + ShownPath(BookName(*s)) + "\" is read-only; nothing changed");
  return true;
}

bool Begin(Screen *s, ChangeSet *set, std::vector<SetEntry> *list) {
  if (RefusedAsReadOnly(s)) return false;
  if (set->changes != nullptr && set->Collect(list)) return true;
  Refuse(s, set->WhyNotBegun(Directory(*s)));
  return false;
}

const SetEntry *Find(const std::vector<SetEntry> &list, const Entry &entry) {
  for (const SetEntry &candidate : list) {
    if (KeyOf(candidate.entry) == KeyOf(entry)) return &candidate;
  }
  return nullptr;
}

bool Finish(Screen *s, ChangeSet *set, const std::string &what, const std::string &done) {
  if (set->Commit() != kChangeOk) {
    Refuse(s, "cannot " + what + ": the book in " + ShownPath(Directory(*s)) +
                  " cannot be written" + set->WhyNotSaved() + "; nothing changed");
    Reload(s);
    return false;
  }
  Reload(s);
  Say(s, done);
  return true;
}

const SetEntry *GroupNamed(const std::vector<SetEntry> &list, const std::string &name,
                           ABMChangeEntry except) {
  for (const SetEntry &entry : list) {
    if (entry.entry.group && entry.handle != except && SameName(entry.entry.name, name)) {
      return &entry;
    }
  }
  return nullptr;
}

// Whether `from`, a group, reaches `to` through members.
bool Reaches(ABMChanges *changes, ABMChangeEntry from, ABMChangeEntry to,
             std::set<ABMChangeEntry> *seen) {
  if (!seen->insert(from).second) return false;
  std::vector<ABMChangeEntry> members(ABM_MAX_MEMBERS);
  int count = ChangesGetMembers(changes, from, members.data(), ABM_MAX_MEMBERS);
  members.resize(count < 0 ? 0 : static_cast<size_t>(std::min(count, ABM_MAX_MEMBERS)));
  for (ABMChangeEntry member : members) {
    if (member == to || Reaches(changes, member, to, seen)) return true;
  }
  return false;
}

// The form's fields as book text; false with *why naming a character the
// book cannot hold.
bool FormText(const Form &form, std::vector<std::string> *texts, std::string *why) {
  texts->clear();
  for (size_t k = 0; k < form.fields.size(); ++k) {
    std::string text, problem;
    if (!Utf8ToBook(Utf8(form.fields[k]), &text, &problem)) {
      std::string field = form.labels[k];
      field[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(field[0])));
      *why = "the " + field + ": " + problem;
      return false;
    }
    texts->push_back(text);
  }
  return true;
}

bool MakeDirectory(Screen *s) {
  std::string error;
  if (StatDirectory(Directory(*s)) == kDirectoryPresent || MakeDirectories(Directory(*s), &error)) {
    return true;
  }
  Refuse(s, "the book in " + ShownPath(Directory(*s)) + " cannot be written: " + error);
  return false;
}

}  // namespace

void Delete(Screen *s, const Entry &entry) {
  std::string what = std::string(entry.group ? "group " : "") + QuotedUtf8(entry.name);
  ChangeSet set(s->book);
  std::vector<SetEntry> list;
  if (!Begin(s, &set, &list)) return;
  const SetEntry *target = Find(list, entry);
  if (target == nullptr) {
    Refuse(s, "cannot delete " + what + ": another program changed or deleted it");
    Reload(s);
    return;
  }
  ChangeResult result = ChangesDelete(set.changes, target->handle);
  if (result != kChangeOk) {
    Refuse(s, "cannot delete " + what + ": " + ChangeResultText(result));
    return;
  }
  Finish(s, &set, "delete " + what, "deleted " + what);
}

void RemoveMember(Screen *s, const Entry &group, const Entry &member) {
  std::string groupName = QuotedUtf8(group.name), memberName = QuotedUtf8(member.name);
  ChangeSet set(s->book);
  std::vector<SetEntry> list;
  if (!Begin(s, &set, &list)) return;
  const SetEntry *target = GroupNamed(list, group.name, nullptr);
  const SetEntry *gone = Find(list, member);
  if (target == nullptr || gone == nullptr) {
    Refuse(s, "cannot remove " + memberName + " from " + groupName +
                  ": another program changed the book");
    Reload(s);
    return;
  }
  ChangeResult result = ChangesRemoveMember(set.changes, target->handle, gone->handle);
  if (result != kChangeOk) {
    Refuse(s,
           "cannot remove " + memberName + " from " + groupName + ": " + ChangeResultText(result));
    return;
  }
  Finish(s, &set, "change " + groupName, "removed " + memberName + " from " + groupName);
}

void AddMembers(Screen *s, const Entry &group, const std::vector<Entry> &picked) {
  std::string groupName = QuotedUtf8(group.name);
  ChangeSet set(s->book);
  std::vector<SetEntry> list;
  if (!Begin(s, &set, &list)) return;
  const SetEntry *target = GroupNamed(list, group.name, nullptr);
  if (target == nullptr) {
    Refuse(s, "cannot change " + groupName + ": another program deleted it");
    Reload(s);
    return;
  }
  for (const Entry &entry : picked) {
    std::string name = QuotedUtf8(entry.name);
    const SetEntry *member = Find(list, entry);
    std::string why;
    std::set<ABMChangeEntry> seen;
    if (member == nullptr) {
      why = "another program changed or deleted it";
    } else if (member->handle == target->handle) {
      why = "a group cannot be a member of itself";
    } else if (member->entry.group && Reaches(set.changes, member->handle, target->handle, &seen)) {
      why = "it contains " + groupName + " already, and a group cannot contain itself";
    } else {
      ChangeResult result = ChangesAddMember(set.changes, target->handle, member->handle);
      if (result == kChangeDuplicateMember) {
        why = "it is a member of " + groupName + " already";
      } else if (result != kChangeOk) {
        why = ChangeResultText(result);
      }
    }
    if (!why.empty()) {
      Refuse(s, "cannot add " + name + " to " + groupName + ": " + why + "; " + groupName +
                    " is unchanged");
      return;
    }
  }
  std::string done = picked.size() == 1
                         ? "added " + QuotedUtf8(picked[0].name) + " to " + groupName
                         : "added " + std::to_string(picked.size()) + " members to " + groupName;
  Finish(s, &set, "change " + groupName, done);
}

bool IsGroupForm(const Form &form) {
  return form.purpose == Form::kNewGroup || (form.purpose == Form::kEdit && form.old.group);
}

std::string FormRefusal(const Screen &s) {
  std::vector<std::string> texts;
  std::string why;
  if (!FormText(s.form, &texts, &why)) return why;
  if (IsGroupForm(s.form)) {
    why = GroupRefusal(texts[0], texts[1]);
    if (!why.empty()) return why;
    for (const Entry &entry : s.entries) {
      bool same = s.form.purpose == Form::kEdit && KeyOf(entry) == KeyOf(s.form.old);
      if (entry.group && !same && SameName(entry.name, DisplayName(texts[0]))) {
        return "a group named " + QuotedUtf8(DisplayName(texts[0])) + " exists already";
      }
    }
    return "";
  }
  return Refusal(texts[0], texts[1], texts[2]);
}

void OpenForm(Screen *s, Form::Purpose purpose, const Entry *old) {
  if (RefusedAsReadOnly(s)) return;
  Form form;
  form.purpose = purpose;
  bool group = purpose == Form::kNewGroup || (old != nullptr && old->group);
  form.labels = group ? std::vector<const char *>{"Name", "Comment"}
                      : std::vector<const char *>{"Name", "Address", "Comment"};
  form.fields.resize(form.labels.size());
  if (old != nullptr) {
    form.old = *old;
    form.fields[0] = Points(BookToUtf8(old->StoredName()));
    if (!group) form.fields[1] = Points(BookToUtf8(old->address));
    form.fields.back() = Points(BookToUtf8(old->comment));
  }
  s->form = form;
  s->mode = kForm;
  Say(s, "");
}

namespace {

// In the book's list the cursor goes to what was added.
void PointAtAdded(Screen *s, bool group, const std::string &name) {
  Level &level = s->levels.back();
  for (const Entry &entry : s->entries) {
    if (level.kind == Level::kBook && entry.group == group && entry.name == DisplayName(name)) {
      level.cursorKey = KeyOf(entry);
      level.hasCursorKey = true;
    }
  }
}

// A new person or group of the form's texts.
bool SaveNew(Screen *s, ChangeSet *set, const std::vector<SetEntry> &list,
             const std::vector<std::string> &texts) {
  std::string shown = QuotedUtf8(DisplayName(texts[0]));
  bool group = s->form.purpose == Form::kNewGroup;
  if (group && GroupNamed(list, DisplayName(texts[0]), nullptr) != nullptr) {
    Refuse(s, "cannot make group " + shown + ": a group of that name exists already");
    return false;
  }
  ChangeResult result =
      group ? ChangesAddGroup(set->changes, texts[0].c_str(), texts[1].c_str(), nullptr)
            : ChangesAddPerson(set->changes, texts[0].c_str(), texts[1].c_str(), texts[2].c_str(),
                               nullptr);
  if (result != kChangeOk) {
    Refuse(s, std::string(group ? "cannot make group " : "cannot add ") + shown + ": " +
                  ChangeResultText(result));
    return false;
  }
  if (!Finish(s, set, group ? "make group " + shown : "add " + shown,
              group ? "added group " + shown : "added " + shown)) {
    return true;
  }
  PointAtAdded(s, group, texts[0]);
  Settle(s);
  return true;
}

// The edit's changes of `target` and the journal line sync knows it by;
// false, the user told, when either cannot be made.
bool Replace(Screen *s, ChangeSet *set, ABMChangeEntry target, const std::string &what,
             const BookView &before, const BookView &after, JournalMark *mark) {
  bool newName = after.storedName != before.storedName,
       newAddress = after.address != before.address, newComment = after.comment != before.comment;
  ChangeResult result = ChangesReplace(
      set->changes, target, newName ? after.storedName.c_str() : nullptr,
      newAddress ? after.address.c_str() : nullptr, newComment ? after.comment.c_str() : nullptr);
  if (result != kChangeOk) {
    Refuse(s, "cannot edit " + what + ": " + ChangeResultText(result));
    return false;
  }
  // As 'abm edit' does: sync knows the edited entry by this line, written
  // before the save and taken back when the save fails.
  if (!AppendEditJournal(Directory(*s), before, after, mark)) {
    Refuse(s, "cannot edit " + what + ": " + ShownPath(EditJournalPath(Directory(*s))) +
                  " cannot be written; nothing changed");
    return false;
  }
  return true;
}

// The cursor that was on the edited entry (or on none) follows it.
void FollowEdited(Screen *s, const Entry &old, const BookView &after) {
  Entry now = old;
  now.name = DisplayName(after.storedName);
  now.sortOffset = SortOffset(after.storedName);
  now.address = after.address;
  now.comment = after.comment;
  Level &level = s->levels.back();
  if (!level.hasCursorKey || level.cursorKey == KeyOf(old)) {
    level.cursorKey = KeyOf(now);
    level.hasCursorKey = true;
  }
}

// The form's texts as the new name, address and comment of the entry it
// edits.
bool SaveEdit(Screen *s, ChangeSet *set, const std::vector<SetEntry> &list,
              const std::vector<std::string> &texts) {
  const Entry &old = s->form.old;
  std::string what = std::string(old.group ? "group " : "") + QuotedUtf8(old.name);
  const SetEntry *target = Find(list, old);
  if (target == nullptr) {
    Refuse(s, "cannot edit " + what + ": another program changed or deleted it");
    Reload(s);
    return true;
  }
  BookView before{old.group, old.StoredName(), old.address, old.comment};
  BookView after{old.group, texts[0], old.group ? "" : texts[1], texts.back()};
  if (old.group && GroupNamed(list, DisplayName(after.storedName), target->handle) != nullptr) {
    Refuse(s, "cannot rename " + what + ": a group named " + QuotedUtf8(DisplayName(texts[0])) +
                  " exists already");
    return false;
  }
  if (after.storedName == before.storedName && after.address == before.address &&
      after.comment == before.comment) {
    Say(s, what + " is unchanged");
    return true;
  }
  JournalMark mark;
  if (!Replace(s, set, target->handle, what, before, after, &mark)) return false;
  if (!Finish(s, set, "edit " + what, "edited " + what)) {
    WithdrawEditJournal(mark);
    return true;
  }
  FollowEdited(s, old, after);
  Settle(s);
  return true;
}

}  // namespace

bool SaveForm(Screen *s) {
  std::string refusal = FormRefusal(*s);
  if (!refusal.empty()) {
    Refuse(s, refusal);
    return false;
  }
  std::vector<std::string> texts;
  FormText(s->form, &texts, &refusal);
  if (s->form.purpose != Form::kEdit && !MakeDirectory(s)) return false;
  ChangeSet set(s->book);
  std::vector<SetEntry> list;
  if (!Begin(s, &set, &list)) return false;
  if (s->form.purpose == Form::kAddPerson || s->form.purpose == Form::kNewGroup) {
    return SaveNew(s, &set, list, texts);
  }
  return SaveEdit(s, &set, list, texts);
}

}  // namespace abmtool::ui

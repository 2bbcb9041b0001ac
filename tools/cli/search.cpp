// query and show: finding entries by what they hold.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/pick.h"
#include "exchange/formats.h"
#include "system/system.h"

namespace abmtool {

namespace {

// A member list of the group `name` as the library expands it.
std::vector<Entry> Members(ABMInstance *instance, const std::string &name, bool flat) {
  std::vector<Entry> members;
  ABMGroupItem *first = ABMExpandGroup(instance, name.c_str(), flat ? 1 : 0);
  for (ABMGroupItem *item = first; item != nullptr; item = item->next) {
    members.push_back(EntryOf(*item));
  }
  ABMFreeGroup(first);
  return members;
}

void ShowEntry(ABMInstance *instance, const Entry &entry) {
  std::string text = "Name:      " + Cell(entry.name) + "\n";
  text += std::string("Kind:      ") + (entry.group ? "group" : "person") + "\n";
  text += "Sort word: " + Cell(entry.SortWord()) + "\n";
  if (!entry.group) text += "Address:   " + Cell(entry.address) + "\n";
  if (!entry.comment.empty()) text += "Comment:   " + Cell(entry.comment) + "\n";
  if (entry.group) {
    std::vector<Entry> members = Members(instance, entry.name, false);
    if (members.empty()) text += "Members:   (none)\n";
    for (size_t k = 0; k < members.size(); ++k) {
      text += k == 0 ? "Members:   " : "           ";
      text += Cell(members[k].name) +
              (members[k].group ? " (group)" : " <" + Cell(members[k].address) + ">") + "\n";
    }
  }
  std::fputs(BookToTerminal(text).c_str(), stdout);
}

}  // namespace

// The query format of mail clients: a first line for the user, then one
// line a match with the address, the name and the comment between tabs.
int RunQuery(const Command &command) {
  // Several words are one term, joined by blanks: mail clients hand the
  // user's words over as they were typed.
  std::string typed;
  for (const std::string &word : command.args) typed += (typed.empty() ? "" : " ") + word;
  std::string term, problem;
  if (!ArgumentToBook(typed, &term, &problem)) {
    Error("cannot take the search term %s: %s", Typed(typed).c_str(), problem.c_str());
    return kExitFailed;
  }
  Book book(command.directory);
  std::vector<Entry> entries;
  if (book.instance == nullptr || !ReadEntries(book.instance, true, &entries)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  std::vector<Entry> found;
  std::set<EntryKey> seen;
  auto offer = [&](const Entry &entry) {
    if (seen.insert(KeyOf(entry)).second) found.push_back(entry);
  };
  for (const Entry &entry : entries) {
    Entry named = entry;
    named.address = named.comment = "";  // a group is found by its name alone
    if (!entry.group && SearchMatches(entry, term)) {
      offer(entry);
    } else if (entry.group && SearchMatches(named, term)) {
      std::vector<Entry> members = Members(book.instance, entry.name, true);
      if (members.empty() && FlatteningWasRefused(book.instance, entry.name)) {
        Warning("group %s is too large to flatten; its members are left out",
                Quoted(entry.name).c_str());
      }
      for (const Entry &member : members) {
        if (!member.group) offer(member);
      }
    }
  }
  std::string text;
  if (found.empty()) {
    text = "abm: nothing matches \"" + Cell(term) + "\"\n";
  } else {
    text = "abm: " + std::to_string(found.size()) + (found.size() == 1 ? " match" : " matches") +
           " for \"" + Cell(term) + "\"\n";
  }
  for (const Entry &entry : found) {
    text += Cell(entry.address) + "\t" + Cell(entry.name) + "\t" + Cell(entry.comment) + "\n";
  }
  std::fputs(BookToTerminal(text).c_str(), stdout);
  return found.empty() ? kExitFailed : kExitOk;
}

int RunShow(const Command &command) {
  Book book(command.directory);
  std::vector<Entry> entries;
  if (book.instance == nullptr || !ReadEntries(book.instance, true, &entries)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  std::vector<SetEntry> numbered = NumberEntries(entries);
  std::vector<const SetEntry *> everyone;
  for (const SetEntry &entry : numbered) everyone.push_back(&entry);
  PickRules rules;
  rules.directory = command.directory;
  rules.bySearch = true;
  rules.allSameName = true;  // entries of one name are shown one after the other
  std::string why;
  std::vector<const SetEntry *> chosen = Pick(numbered, everyone, command.args[0], rules, &why);
  if (chosen.empty()) {
    Error("%s", why.c_str());
    return kExitFailed;
  }
  for (size_t k = 0; k < chosen.size(); ++k) {
    if (k > 0) std::printf("\n");
    ShowEntry(book.instance, chosen[k]->entry);
  }
  return kExitOk;
}

}  // namespace abmtool

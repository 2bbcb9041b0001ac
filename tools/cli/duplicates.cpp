// duplicates and merge: one person kept more than once, as exports of one
// contact from several programs leave it; and the warning of add, import
// and sync when an address comes in under another name.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/book_change.h"
#include "cli/pick.h"
#include "cli/shared.h"
#include "exchange/formats.h"
#include "exchange/text_index.h"
#include "sync/sync.h"
#include "system/system.h"

namespace abmtool {

namespace {

// Addresses alike without regard to ASCII case, as mail treats them.
std::string AddressKey(const std::string &address) {
  std::string key = address;
  for (char &c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// A set of entries that share something, and what.
struct Likeness {
  std::string what;  // "the address ann@example.org", "the name "Ann Lee""
  std::vector<const SetEntry *> entries;
};

// Persons by a key (each folded once), the persons of a key in the book's
// order; the keys that two or more share, in the order of the keys.
template <typename KeyOf>
std::vector<std::pair<std::string, std::vector<const SetEntry *>>> Shared(
    const std::vector<SetEntry> &entries, const KeyOf &keyOf) {
  std::vector<std::pair<std::string, std::vector<const SetEntry *>>> keys;
  TextIndex index;
  for (const SetEntry &entry : entries) {
    if (entry.entry.group) continue;
    std::string key = keyOf(entry.entry);
    uint64_t hash = HashText(key);
    long at = FindInIndex(index, hash, [&](size_t k) { return keys[k].first == key; });
    if (at >= 0) {
      keys[static_cast<size_t>(at)].second.push_back(&entry);
    } else {
      AddToIndex(&index, hash, keys.size());
      keys.push_back({std::move(key), {&entry}});
    }
  }
  std::erase_if(keys, [](const auto &key) { return key.second.size() < 2; });
  std::sort(keys.begin(), keys.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  return keys;
}

// Persons sharing an address, then persons sharing a name (without regard
// to case or accents) that no shared address has listed together already.
std::vector<Likeness> FindLikenesses(const std::vector<SetEntry> &entries) {
  std::vector<Likeness> found;
  // A person is under one address, so the address list that a name list
  // could equal is the one that begins with the same person.
  std::unordered_map<const SetEntry *, size_t> listedFrom;
  for (auto &[key, alike] : Shared(entries, [](const Entry &e) { return AddressKey(e.address); })) {
    listedFrom.emplace(alike[0], found.size());
    found.push_back({"the address " + BookToTerminal(Cell(alike[0]->entry.address)), alike});
  }
  for (auto &[key, alike] : Shared(entries, [](const Entry &e) { return SearchFolded(e.name); })) {
    auto listed = listedFrom.find(alike[0]);
    if (listed != listedFrom.end() && found[listed->second].entries == alike) continue;
    found.push_back({"the name " + Quoted(alike[0]->entry.name), alike});
  }
  // In the order of their first entry, as the book lists them.
  std::sort(found.begin(), found.end(), [](const Likeness &a, const Likeness &b) {
    return a.entries[0]->number < b.entries[0]->number;
  });
  return found;
}

void PrintLikeness(const Likeness &likeness) {
  std::string text = "sharing " + likeness.what + ":\n";
  for (const SetEntry *entry : likeness.entries) {
    text += "  " + std::to_string(entry->number) + "  " + BookToTerminal(Cell(entry->entry.name)) +
            " <" + BookToTerminal(Cell(entry->entry.address)) + ">";
    if (!entry->entry.comment.empty()) text += "  " + BookToTerminal(Cell(entry->entry.comment));
    text += "\n";
  }
  std::fputs(text.c_str(), stdout);
}

// The two persons merge takes, or null after saying why.
bool PickPair(const Command &command, const std::vector<SetEntry> &entries, const SetEntry **kept,
              const SetEntry **merged) {
  std::vector<const SetEntry *> everyone;
  for (const SetEntry &entry : entries) everyone.push_back(&entry);
  PickRules rules;
  rules.directory = command.directory;
  rules.bySearch = true;
  const SetEntry **picked[2] = {kept, merged};
  for (size_t k = 0; k < 2; ++k) {
    std::string why;
    std::vector<const SetEntry *> found = Pick(entries, everyone, command.args[k], rules, &why);
    if (found.empty()) {
      Error("%s", why.c_str());
      return false;
    }
    *picked[k] = found[0];
    if (found[0]->entry.group) {
      Error("cannot merge group %s: merge takes two persons", Quoted(found[0]->entry.name).c_str());
      return false;
    }
  }
  if (*kept == *merged) {
    Error("cannot merge %s with itself", Quoted((*kept)->entry.name).c_str());
    return false;
  }
  return true;
}

// The merged person's fields: A's name and address unless the options say
// otherwise, and both comments.  False when an option's text cannot be
// taken (reported); *refusal says why the fields cannot be stored.
bool MergedFields(const Command &command, const Entry &a, const Entry &b, BookView *fields,
                  std::string *refusal) {
  fields->storedName = a.StoredName();
  fields->address = a.address;
  if ((command.Has("--name") && !OptionText(command, "--name", "name", &fields->storedName)) ||
      (command.Has("--address") &&
       !OptionText(command, "--address", "address", &fields->address))) {
    return false;
  }
  fields->comment = a.comment;
  if (!b.comment.empty() && b.comment != a.comment) {
    fields->comment = a.comment.empty() ? b.comment : a.comment + "; " + b.comment;
  }
  *refusal = Refusal(fields->storedName, fields->address, fields->comment);
  return true;
}

// Every group that has `merged` as a member has `kept` in its place (or,
// having both, `kept` alone).
ChangeResult MoveMemberships(ABMChanges *changes, const std::vector<SetEntry> &entries,
                             ABMChangeEntry kept, ABMChangeEntry merged) {
  for (const SetEntry &entry : entries) {
    if (!entry.entry.group) continue;
    std::vector<ABMChangeEntry> members = MembersOf(changes, entry.handle);
    bool hasKept = false, hasMerged = false;
    for (ABMChangeEntry member : members) {
      hasKept = hasKept || member == kept;
      hasMerged = hasMerged || member == merged;
    }
    if (!hasMerged) continue;
    std::vector<ABMChangeEntry> list;
    for (ABMChangeEntry member : members) {
      if (member == merged && !hasKept) list.push_back(kept);
      if (member != merged) list.push_back(member);
    }
    ChangeResult result =
        ChangesSetMembers(changes, entry.handle, list.data(), static_cast<int>(list.size()));
    if (result != kChangeOk) return result;
  }
  return kChangeOk;
}

// What the merge leaves out of the two persons, each named with the option
// that would have kept it: a name and an address the merged person does
// not have (an address without regard to case).
std::vector<std::string> Dropped(const SetEntry &a, const SetEntry &b, const BookView &after) {
  std::vector<std::string> lines;
  std::string name = DisplayName(after.storedName);
  for (const SetEntry *one : {&a, &b}) {
    const Entry &entry = one->entry;
    std::string number = " of " + std::to_string(one->number);
    if (entry.name != name) {
      lines.push_back("dropped the name " + Quoted(entry.name) + number + " (--name " +
                      Quoted(entry.StoredName()) + " keeps it)");
    }
    std::string whose = number + " " + Quoted(entry.name);
    if (!SameAsciiNoCase(entry.address, after.address) &&
        (one == &a || !SameAsciiNoCase(entry.address, a.entry.address))) {
      lines.push_back("dropped the address <" + BookToTerminal(Cell(entry.address)) + ">" + whose +
                      " (--address " + Quoted(entry.address) + " keeps it)");
    }
  }
  return lines;
}

}  // namespace

int RunDuplicates(const Command &command) {
  Book book(command.directory);
  std::vector<Entry> listed;
  if (book.instance == nullptr || !ReadEntries(book.instance, true, &listed)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  std::vector<SetEntry> entries = NumberEntries(listed);
  std::vector<Likeness> found = FindLikenesses(entries);
  if (found.empty()) {
    std::printf("(no duplicates)\n");
    return kExitOk;
  }
  std::vector<const SetEntry *> shown;
  for (size_t k = 0; k < found.size(); ++k) {
    if (k > 0) std::printf("\n");
    PrintLikeness(found[k]);
    shown.insert(shown.end(), found[k].entries.begin(), found[k].entries.end());
  }
  RememberNumbers(command.directory, entries, shown);
  return kExitOk;
}

int RunMerge(const Command &command) {
  ChangingBook open(command);
  if (!open.Begun()) return open.status;
  const SetEntry *kept = nullptr, *merged = nullptr;
  if (!PickPair(command, open.entries, &kept, &merged)) return kExitFailed;
  const Entry &a = kept->entry, &b = merged->entry;
  std::string what = std::to_string(merged->number) + " " + Quoted(b.name) + " into " +
                     std::to_string(kept->number) + " " + Quoted(a.name);
  BookView after, before{false, a.StoredName(), a.address, a.comment};
  std::string refusal;
  if (!MergedFields(command, a, b, &after, &refusal)) return kExitFailed;
  if (!refusal.empty()) {
    Error("cannot merge %s: %s", what.c_str(), refusal.c_str());
    return kExitFailed;
  }
  ChangeResult result =
      MoveMemberships(open.set.changes, open.entries, kept->handle, merged->handle);
  if (result == kChangeOk) {
    result = ChangesReplace(open.set.changes, kept->handle, after.storedName.c_str(),
                            after.address.c_str(), after.comment.c_str());
  }
  if (result == kChangeOk) result = ChangesDelete(open.set.changes, merged->handle);
  if (result != kChangeOk) {
    Error("cannot merge %s: %s", what.c_str(), ChangeResultText(result).c_str());
    return kExitFailed;
  }
  long now = open.set.Locate(kept->handle).number;
  // 'abm sync' follows the kept entry as an edit; the merged one is gone.
  bool edited = after.storedName != before.storedName || after.address != before.address ||
                after.comment != before.comment;
  JournalMark mark;
  if (edited && !AppendEditJournal(command.directory, before, after, &mark)) {
    Error("cannot merge %s: %s cannot be written; nothing changed", what.c_str(),
          ShownPath(EditJournalPath(command.directory)).c_str());
    return kExitIo;
  }
  if (open.set.Commit() != kChangeOk) {
    WithdrawEditJournal(mark);
    Error("cannot merge %s: the book in %s cannot be written; nothing changed", what.c_str(),
          ShownPath(command.directory).c_str());
    return kExitIo;
  }
  std::printf("merged %s", what.c_str());
  if (now != kept->number) std::printf(", now %ld", now);
  std::printf("\n");
  for (const std::string &line : Dropped(*kept, *merged, after)) std::printf("%s\n", line.c_str());
  return kExitOk;
}

namespace {

uint64_t HashOfKey(const BookSnapshot &book, size_t k) {
  uint64_t hash = HashNumber(book.items[k].group ? 1 : 0);
  return HashText(book.Comment(k), HashText(book.Address(k), HashText(book.Name(k), hash)));
}

bool SameKey(const BookSnapshot &a, size_t j, const BookSnapshot &b, size_t k) {
  return a.items[j].group == b.items[k].group && a.Name(j) == b.Name(k) &&
         a.Address(j) == b.Address(k) && a.Comment(j) == b.Comment(k);
}

// AddressKey's hash and equality, without making the key.
uint64_t HashAddress(std::string_view address) {
  uint64_t hash = kHashStart;
  for (char c : address) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    hash = HashNumber(static_cast<unsigned char>(c), hash);
  }
  return HashNumber(address.size(), hash);
}

bool SameAddress(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k] >= 'A' && a[k] <= 'Z' ? static_cast<char>(a[k] - 'A' + 'a') : a[k];
    char y = b[k] >= 'A' && b[k] <= 'Z' ? static_cast<char>(b[k] - 'A' + 'a') : b[k];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void WarnPossibleDuplicates(ABMInstance *instance, const BookSnapshot &before) {
  BookSnapshot after = SnapshotNow(instance);
  // Each entry of `before` once by its key, with how many entries have it.
  TextIndex old;
  std::vector<int> left(before.items.size(), 0);
  ReserveIndex(&old, before.items.size());
  for (size_t k = 0; k < before.items.size(); ++k) {
    uint64_t hash = HashOfKey(before, k);
    long known = FindInIndex(old, hash, [&](size_t j) { return SameKey(before, j, before, k); });
    if (known < 0) AddToIndex(&old, hash, k);
    ++left[known < 0 ? k : static_cast<size_t>(known)];
  }
  // The persons of each address, in the book's order: the first under the
  // address in the index, each one's next in `next`.
  size_t none = after.items.size();
  TextIndex byAddress;
  std::vector<size_t> next(after.items.size(), none), last(after.items.size(), none);
  std::vector<size_t> firstOf(after.items.size(), none);
  ReserveIndex(&byAddress, after.items.size());
  for (size_t k = 0; k < after.items.size(); ++k) {
    if (after.items[k].group) continue;
    std::string_view address = after.Address(k);
    uint64_t hash = HashAddress(address);
    long first = FindInIndex(byAddress, hash,
                             [&](size_t j) { return SameAddress(after.Address(j), address); });
    if (first < 0) {
      AddToIndex(&byAddress, hash, k);
      firstOf[k] = last[k] = k;
    } else {
      size_t head = static_cast<size_t>(first);
      next[last[head]] = k;
      last[head] = k;
      firstOf[k] = head;
    }
  }
  const int kListed = 20;
  int warned = 0;
  for (size_t k = 0; k < after.items.size(); ++k) {
    long known = FindInIndex(old, HashOfKey(after, k),
                             [&](size_t j) { return SameKey(before, j, after, k); });
    if (known >= 0 && left[static_cast<size_t>(known)] > 0) {
      --left[static_cast<size_t>(known)];  // there before: not added
      continue;
    }
    if (after.items[k].group) continue;
    std::string name(after.Name(k));
    for (size_t other = firstOf[k]; other != none; other = next[other]) {
      if (other == k) continue;
      std::string otherName(after.Name(other));
      if (NamesMatch(otherName, name)) continue;
      if (warned++ < kListed) {
        Warning("%s <%s>: possible duplicate of %ld %s, which has that address",
                Quoted(name).c_str(), BookToTerminal(Cell(std::string(after.Address(k)))).c_str(),
                static_cast<long>(other + 1), Quoted(otherName).c_str());
      }
      break;
    }
  }
  if (warned > kListed)
    Warning("%d more possible duplicates (see 'abm duplicates')", warned - kListed);
}

}  // namespace abmtool

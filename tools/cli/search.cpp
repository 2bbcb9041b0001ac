// query and show: finding entries by what they hold.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/pick.h"
#include "cli/shared.h"
#include "exchange/formats.h"
#include "exchange/text_index.h"
#include "system/system.h"
#include "text/text.h"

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

void ShowEntry(ABMInstance *instance, const std::vector<Entry> &entries, const Entry &entry) {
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
  std::vector<std::string> groups = GroupsHolding(instance, entries, entry);
  for (size_t k = 0; k < groups.size(); ++k) {
    text += (k == 0 ? "Groups:    " : "           ") + Cell(groups[k]) + "\n";
  }
  std::fputs(BookToTerminal(text).c_str(), stdout);
}

// The matches of a query, each person once: a person that the book holds
// twice, or that the term finds itself and in a group as well, is one
// line.  An index of the matches' texts finds the ones given before.
struct QueryMatches {
  std::vector<EntryText> found;  // persons, pointing into the book's texts
  TextIndex index;               // of `found`

  void Offer(const EntryText &match) {
    uint64_t hash = HashText(match.comment, HashText(match.address, HashText(match.name)));
    // One line a person as shown: the sort word plays no part.
    auto same = [&](size_t k) {
      const EntryText &other = found[k];
      return other.name == match.name && other.address == match.address &&
             other.comment == match.comment;
    };
    if (FindInIndex(index, hash, same) >= 0) return;
    AddToIndex(&index, hash, found.size());
    found.push_back(match);
  }
};

}  // namespace

namespace {

// One book's part of a query: its matches, pointing into the library's
// list, into copies of it, or into its groups' member lists, which go
// with it.
struct BookQuery {
  explicit BookQuery(const std::string &directory) : book(directory) {}
  ~BookQuery() {
    for (ABMGroupItem *first : lists) ABMFreeGroup(first);
  }
  BookQuery(const BookQuery &) = delete;
  BookQuery &operator=(const BookQuery &) = delete;
  Book book;
  std::string copies;
  std::vector<ABMGroupItem *> lists;
  QueryMatches matches;
  std::string mark;  // UTF-8 in front of each comment, when several books answer
};

// Adds to `covered` every group reachable from the group `name` through its
// members, `name` included.  A group reached from one that was flattened
// gives no person that flattening did not, so a query that finds many
// groups of one nest (a ring of groups naming each other) flattens it once,
// not once per group.  Each group's own member list is read once.
void CoverReachableGroups(ABMInstance *instance, const std::string &name,
                          std::set<std::string> *covered) {
  std::vector<std::string> waiting;
  if (covered->insert(name).second) waiting.push_back(name);
  while (!waiting.empty()) {
    std::string group = std::move(waiting.back());
    waiting.pop_back();
    ABMGroupItem *first = ABMExpandGroup(instance, group.c_str(), 0);
    for (ABMGroupItem *member = first; member != nullptr; member = member->next) {
      if (member->isGroup != 0 && member->name != nullptr && covered->insert(member->name).second) {
        waiting.push_back(member->name);
      }
    }
    ABMFreeGroup(first);
  }
}

// The matches of `search` in one book, each person once; false when the
// book cannot be read.  `copy` copies the texts out of the library's list,
// which a call on another book could otherwise outlive.
bool QueryBook(const SearchTerm &search, bool copy, BookQuery *query) {
  Book &book = query->book;
  ABMViewHandle view = book.instance != nullptr ? ABMInitView(book.instance, 1) : nullptr;
  int count = view != nullptr ? ABMGetViewCount(view) : -1;
  // What the term finds in the view, pointing into the library's list:
  // persons, and groups (found by their name alone) whose members it
  // finds in turn.
  std::vector<BorrowedItem> hits;
  bool groups = false;
  for (int k = 0; count >= 0 && k < count; ++k) {
    BorrowedItem item;
    if (!BorrowViewItem(view, k, &item)) {
      count = -1;
    } else if (item.isGroup == 0 ? search.FoundIn(item.name) || search.FoundIn(item.address) ||
                                       search.FoundIn(item.comment)
                                 : search.FoundIn(item.name)) {
      hits.push_back(item);
      groups = groups || item.isGroup != 0;
    }
  }
  if (view != nullptr) ABMFreeView(view);
  if (count < 0) return false;
  // Expanding a group reads the book afresh when another program saved
  // it, which frees the list the hits point into: they are copied first,
  // into one block.
  std::string &copies = query->copies;
  if (groups || copy) {
    size_t size = 0;
    for (const BorrowedItem &hit : hits) {
      size += std::strlen(hit.name) + std::strlen(hit.address) + std::strlen(hit.comment) + 3;
    }
    copies.reserve(size);
    std::vector<size_t> offsets;
    for (const BorrowedItem &hit : hits) {
      for (const char *text : {hit.name, hit.address, hit.comment}) {
        offsets.push_back(copies.size());
        copies.append(text, std::strlen(text) + 1);
      }
    }
    for (size_t k = 0; k < hits.size(); ++k) {
      hits[k].name = copies.data() + offsets[3 * k];
      hits[k].address = copies.data() + offsets[3 * k + 1];
      hits[k].comment = copies.data() + offsets[3 * k + 2];
    }
  }
  QueryMatches &matches = query->matches;
  size_t groupHits = 0;
  for (const BorrowedItem &hit : hits) groupHits += hit.isGroup != 0 ? 1 : 0;
  std::set<std::string> covered;
  for (const BorrowedItem &hit : hits) {
    if (hit.isGroup == 0) {
      matches.Offer(TextOfItem(hit));
      continue;
    }
    if (covered.count(hit.name) != 0) continue;
    ABMGroupItem *first = ABMExpandGroup(book.instance, hit.name, 1);
    if (first == nullptr && FlatteningWasRefused(book.instance, hit.name)) {
      Warning("group %s is too large to flatten; its members are left out",
              Quoted(hit.name).c_str());
      continue;
    }
    query->lists.push_back(first);
    for (ABMGroupItem *member = first; member != nullptr; member = member->next) {
      if (member->isGroup != 0) continue;
      matches.Offer(TextOfItem(*member));
    }
    if (groupHits > 1) CoverReachableGroups(book.instance, hit.name, &covered);
  }
  return true;
}

// A configured book's name as UTF-8, as the output is built.
std::string NameAsUtf8(const std::string &name) {
  std::string book, problem;
  if (!ArgumentToBook(name, &book, &problem)) return name;
  return BookToUtf8(Cell(book));
}

// The typed words as one term of book text: mail clients hand the user's
// words over as they were typed, so several are one term, joined by
// blanks.  False after saying why it cannot be.
bool QueryTerm(const Command &command, std::string *term) {
  std::string typed;
  for (const std::string &word : command.args) typed += (typed.empty() ? "" : " ") + word;
  std::string problem;
  if (ArgumentToBook(typed, term, &problem)) return true;
  Error("cannot take the search term %s: %s", Typed(typed).c_str(), problem.c_str());
  return false;
}

using BookQueries = std::vector<std::unique_ptr<BookQuery>>;

// Each book's matches in turn: the command's book, or every configured
// book, each marked with its name.  kExitIo when a book cannot be read:
// the command's book leaves *queries empty, and a configured one is passed
// by.
int QueryBooks(const Command &command, const SearchTerm &search, BookQueries *queries) {
  if (!command.searchAll) {
    auto query = std::make_unique<BookQuery>(command.directory);
    if (!QueryBook(search, false, query.get())) {
      Error("%s", DescribeUnreadable(query->book).c_str());
      return kExitIo;
    }
    queries->push_back(std::move(query));
    return kExitOk;
  }
  int status = kExitOk;
  for (const ConfiguredBook &configured : command.config.books) {
    if (!ReportMissingBook(configured)) continue;
    auto query = std::make_unique<BookQuery>(configured.directory);
    if (!QueryBook(search, true, query.get())) {
      Error("%s", DescribeUnreadable(query->book).c_str());
      status = kExitIo;
      continue;
    }
    query->mark.append("[").append(NameAsUtf8(configured.name)).append("]");
    queries->push_back(std::move(query));
  }
  return status;
}

// The first line, for the user, as UTF-8.
std::string FirstLine(const std::string &term, size_t total) {
  if (total == 0) return BookToUtf8("abm: nothing matches \"" + Cell(term) + "\"\n");
  return BookToUtf8("abm: " + std::to_string(total) + (total == 1 ? " match" : " matches") +
                    " for \"" + Cell(term) + "\"\n");
}

// One match's line as UTF-8: the address, the name and the comment
// between tabs, the comment led by the book's mark when there is one.
void AppendMatchLine(const EntryText &match, const std::string &mark, std::string *text) {
  AppendCellToUtf8(match.address, text);
  text->push_back('\t');
  AppendCellToUtf8(match.name, text);
  text->push_back('\t');
  if (!mark.empty()) {
    *text += mark;
    if (!match.comment.empty()) text->push_back(' ');
  }
  AppendCellToUtf8(match.comment, text);
  text->push_back('\n');
}

// The first line and every match, built as UTF-8 in one buffer, written in
// blocks to a UTF-8 terminal; a terminal of another character set gets the
// whole text converted at once.  How many matches there were.
size_t WriteMatches(const std::string &term, const BookQueries &queries) {
  size_t total = 0;
  for (const auto &query : queries) total += query->matches.found.size();
  std::string text = FirstLine(term, total);
  bool terminalUtf8 = TerminalIsUtf8();
  const size_t kBlock = 1 << 16;
  if (terminalUtf8) text.reserve(kBlock + 1024);
  for (const auto &query : queries) {
    for (const EntryText &match : query->matches.found) {
      AppendMatchLine(match, query->mark, &text);
      if (terminalUtf8 && text.size() >= kBlock) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        text.clear();
      }
    }
  }
  if (!terminalUtf8) text = Utf8ToTerminal(text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return total;
}

}  // namespace

// The query format of mail clients: a first line for the user, then one
// line a match with the address, the name and the comment between tabs.
// Over several books, each book's matches in turn, the comment led by the
// book's name: a person in two books is two lines.
int RunQuery(const Command &command) {
  std::string term;
  if (!QueryTerm(command, &term)) return kExitFailed;
  BookQueries queries;
  int status = QueryBooks(command, SearchTerm(term), &queries);
  // The command's own book unread is nothing to list.
  if (status != kExitOk && !command.searchAll) return status;
  size_t total = WriteMatches(term, queries);
  if (status != kExitOk) return status;
  return total == 0 ? kExitFailed : kExitOk;
}

std::vector<std::string> GroupsHolding(ABMInstance *instance, const std::vector<Entry> &entries,
                                       const Entry &entry) {
  std::vector<std::string> groups;
  EntryKey key = KeyOf(entry);
  for (const Entry &group : entries) {
    if (!group.group) continue;
    for (const Entry &member : Members(instance, group.name, false)) {
      if (KeyOf(member) != key) continue;
      groups.push_back(group.name);
      break;
    }
  }
  return groups;
}

namespace {

// The entries of one book that `argument` names; false when the book
// cannot be read.  *why says why none are, when none are.
bool ShowBook(const std::string &directory, const std::string &argument, const char *bookName,
              bool *shownBefore, std::string *why) {
  Book book(directory);
  std::vector<Entry> entries;
  if (book.instance == nullptr || !ReadEntries(book.instance, true, &entries)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return false;
  }
  std::vector<SetEntry> numbered = NumberEntries(entries);
  std::vector<const SetEntry *> everyone;
  for (const SetEntry &entry : numbered) everyone.push_back(&entry);
  PickRules rules;
  rules.directory = directory;
  rules.bySearch = true;
  rules.allSameName = true;  // entries of one name are shown one after the other
  std::vector<const SetEntry *> chosen = Pick(numbered, everyone, argument, rules, why);
  for (const SetEntry *entry : chosen) {
    if (*shownBefore) std::printf("\n");
    *shownBefore = true;
    if (bookName != nullptr) std::printf("Book:      %s\n", bookName);
    ShowEntry(book.instance, entries, entry->entry);
  }
  return true;
}

}  // namespace

int RunShow(const Command &command) {
  bool shown = false;
  std::string why;
  if (!command.searchAll) {
    if (!ShowBook(command.directory, command.args[0], nullptr, &shown, &why)) return kExitIo;
    if (shown) return kExitOk;
    Error("%s", why.c_str());
    return kExitFailed;
  }
  // Every book in turn; a book that finds nothing says why only when no
  // book shows an entry.
  int status = kExitOk;
  std::vector<std::string> whys;
  for (const ConfiguredBook &configured : command.config.books) {
    if (!ReportMissingBook(configured)) continue;
    why.clear();
    if (!ShowBook(configured.directory, command.args[0], configured.name.c_str(), &shown, &why)) {
      status = kExitIo;
    } else if (!why.empty()) {
      whys.push_back("in \"" + ShownPath(configured.name) + "\": " + why);
    }
  }
  if (shown || status != kExitOk) return status;
  for (const std::string &text : whys) Error("%s", text.c_str());
  return kExitFailed;
}

}  // namespace abmtool

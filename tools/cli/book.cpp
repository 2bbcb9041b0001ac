// The commands that work through the library: list, add, delete, expand.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api/internal.h"
#include "cli/cli.h"
#include "exchange/failure.h"
#include "exchange/formats.h"
#include "exchange/rawbook.h"
#include "exchange/writers.h"
#include "system/system.h"
#include "system/text.h"

namespace abmtool {

namespace {

void Report(const char *prefix, const char *format, va_list args) {
  std::fflush(stdout);
  std::fprintf(stderr, "abm: %s", prefix);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

void PrintTable(const std::vector<std::vector<std::string>> &rows) {
  std::vector<size_t> widths;
  for (const auto &row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t k = 0; k < row.size(); ++k) {
      if (row[k].size() > widths[k]) widths[k] = row[k].size();
    }
  }
  for (const auto &row : rows) {
    std::string line;
    for (size_t k = 0; k < row.size(); ++k) {
      line += row[k];
      if (k + 1 < row.size()) line.append(widths[k] - row[k].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Padded as book text, one byte a character, so that the columns line
    // up by what the terminal shows.
    std::printf("%s\n", BookToTerminal(line).c_str());
  }
}

// The table of list and expand; `numbers`, when given, puts list's numbers
// in front.
void PrintEntries(const std::vector<Entry> &entries, const std::vector<int> *numbers) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"Kind", "Name", "Address", "Comment"});
  if (numbers != nullptr) rows[0].insert(rows[0].begin(), "#");
  for (size_t k = 0; k < entries.size(); ++k) {
    const Entry &entry = entries[k];
    rows.push_back({entry.group ? "group" : "person", Cell(entry.name),
                    entry.group ? "<Group>" : Cell(entry.address), Cell(entry.comment)});
    if (numbers != nullptr) rows.back().insert(rows.back().begin(), std::to_string((*numbers)[k]));
  }
  PrintTable(rows);
}

bool OpenBook(Book *book) {
  if (book->instance == nullptr) {
    Error("%s", DescribeUnreadable(*book).c_str());
    return false;
  }
  return true;
}

}  // namespace

bool ParseIndex(const std::string &text, long *index) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *index = std::strtol(text.c_str(), nullptr, 10);
  return *index >= 1;
}

bool ArgumentText(const Command &command, size_t k, const char *what, std::string *text) {
  std::string problem;
  if (ArgumentToBook(command.args[k], text, &problem)) return true;
  Error("cannot take the %s \"%s\": %s", what, command.args[k].c_str(), problem.c_str());
  return false;
}

void Error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Report("", format, args);
  va_end(args);
}

void Warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Report("warning: ", format, args);
  va_end(args);
}

Book::Book(const std::string &dir) : directory(dir) {
  if (OpenInstance(&instance, SystemPath(dir).c_str(), &openFailure) != 1) instance = nullptr;
}

Book::~Book() {
  if (instance != nullptr) ABMTerminate(instance);
}

std::string BookFilePath(const std::string &directory) {
  std::string path = directory.empty() ? std::string(1, '.') : directory;
  if (path.back() != '/' && path.back() != '\\') path.push_back(SeparatorAfter(path));
  path.append("ADDRBOOK.DAT");
  return path;
}

std::string DefaultBookDirectory() {
  std::string chosen = Environment("ABM_DIR").value_or("");
  if (!chosen.empty()) return chosen;
  // A relative XDG_DATA_HOME is to be ignored.
  std::string data = Environment("XDG_DATA_HOME").value_or("");
  std::string home = !data.empty() && (data[0] == '/' || (data.size() > 1 && data[1] == ':'))
                         ? data
                         : DataHomeFallback();
  if (home.empty()) return ".";
  return home + (home.find('\\') != std::string::npos ? "\\abm" : "/abm");
}

bool PrepareBookDirectory(const Command &command) {
  std::string error;
  if (StatDirectory(command.directory) == kDirectoryPresent ||
      MakeDirectories(command.directory, &error)) {
    return true;
  }
  Error("the book in %s cannot be written: %s", command.directory.c_str(), error.c_str());
  return false;
}

bool ReadEntries(ABMInstance *instance, bool includeGroups, std::vector<Entry> *out) {
  ABMViewHandle view = ABMInitView(instance, includeGroups ? 1 : 0);
  if (view == nullptr) return false;
  int count = ABMGetViewCount(view);
  bool ok = count >= 0;
  for (int k = 0; ok && k < count; ++k) {
    ABMItem *item = ABMGetViewItem(view, k);
    if (item == nullptr || item->name == nullptr) {
      ok = false;
    } else {
      out->push_back(EntryOf(*item));
    }
    ABMFreeItem(item);
  }
  ABMFreeView(view);
  return ok;
}

std::string DescribeUnreadable(const Book &book) {
  if (book.instance == nullptr) {
    std::string why = FailureReason(book.openFailure);
    return "cannot open the book in " + book.directory + (why.empty() ? "" : ": " + why);
  }
  BookFailure failure = LastBookFailure(book.instance);
  switch (failure.problem) {
    case kBookProblemNone:
      return "cannot load " + BookFilePath(book.directory);
    case kBookProblemNoMemory:
      return "not enough memory to load the book in " + book.directory;
    case kBookProblemFile:
      if (failure.file == kBookFileItself) {
        return "cannot read " + std::string(failure.path) + ": " + FailureCause(failure.platform);
      }
      // A change could not take the book's lock.
      return "cannot change the book in " + book.directory + ": " + FailureReason(failure);
    case kBookProblemMalformed:
    case kBookProblemDirectory:
      break;
  }
  return FailureReason(failure);
}

std::string WhyNotWritten(const Book &book) {
  std::string why = book.instance != nullptr ? FailureReason(LastBookFailure(book.instance)) : "";
  return why.empty() ? why : ": " + why;
}

int RunList(const Command &command) {
  std::string term;
  if (!command.args.empty() && !ArgumentText(command, 0, "search term", &term)) return kExitFailed;
  Book book(command.directory);
  if (!OpenBook(&book)) return kExitIo;
  std::vector<Entry> entries;
  bool all = command.Has("--all");
  if (!ReadEntries(book.instance, all, &entries)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  // A search keeps each entry's number, which is what delete and show take.
  std::vector<Entry> shown;
  std::vector<int> numbers;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (!Matches(entries[k], term)) continue;
    shown.push_back(entries[k]);
    numbers.push_back(static_cast<int>(k + 1));
  }
  if (command.Has("--json")) {
    std::vector<std::string> objects;
    for (size_t k = 0; k < shown.size(); ++k) {
      objects.push_back(EntryJson(shown[k], numbers[k], nullptr));
    }
    std::printf("%s", JsonArray(objects).c_str());
  } else if (!command.args.empty() && shown.empty()) {
    std::printf("(nothing matches)\n");
  } else if (shown.empty()) {
    if (ReadRawBook(BookFilePath(command.directory)).status == RawBook::kMissing) {
      std::printf("the book is empty\n");
    } else {
      std::printf("(no %s)\n", all ? "entries" : "persons");
    }
  } else {
    PrintEntries(shown, &numbers);
  }
  return kExitOk;
}

int RunAdd(const Command &command) {
  std::string name, address, comment;
  if (!ArgumentText(command, 0, "name", &name) || !ArgumentText(command, 1, "address", &address) ||
      (command.args.size() > 2 && !ArgumentText(command, 2, "comment", &comment))) {
    return kExitFailed;
  }
  std::string refusal = Refusal(name, address, comment);
  if (!refusal.empty()) {
    Error("cannot add %s: %s", Quoted(name).c_str(), refusal.c_str());
    return kExitFailed;
  }
  Book book(command.directory);
  if (!OpenBook(&book)) return kExitIo;
  // A view keeps the book loaded, so the count and the addition see one list.
  ABMViewHandle view = ABMInitView(book.instance, 1);
  if (view == nullptr) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  int result = kExitOk;
  if (!PrepareBookDirectory(command)) {
    result = kExitIo;
  } else if (ABMGetViewCount(view) >= ABM_MAX_ENTRIES) {
    Error("cannot add %s: the book is full (%d entries)", Quoted(name).c_str(), ABM_MAX_ENTRIES);
    result = kExitFailed;
  } else if (ABMAddItem(book.instance, name.c_str(), address.c_str(), comment.c_str()) != 1) {
    Error("cannot add %s: the book in %s cannot be written%s", Quoted(name).c_str(),
          command.directory.c_str(), WhyNotWritten(book).c_str());
    result = kExitIo;
  } else {
    std::printf("added %s\n", Quoted(DisplayName(name)).c_str());
  }
  ABMFreeView(view);
  return result;
}

int RunDelete(const Command &command) {
  bool all = command.Has("--all");
  long index = 0;
  if (!ParseIndex(command.args[0], &index)) {
    Error("bad index \"%s\": give a number from 1 on, as 'abm list%s' shows it",
          command.args[0].c_str(), all ? " --all" : "");
    return kExitFailed;
  }
  Book book(command.directory);
  if (!OpenBook(&book)) return kExitIo;
  ABMViewHandle view = ABMInitView(book.instance, all ? 1 : 0);
  if (view == nullptr) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  int result = kExitOk;
  int count = ABMGetViewCount(view);
  ABMItem *item = index <= count ? ABMGetViewItem(view, static_cast<int>(index - 1)) : nullptr;
  if (item == nullptr) {
    Error("bad index %ld: the book has %d %s", index, count < 0 ? 0 : count,
          all ? (count == 1 ? "entry" : "entries") : (count == 1 ? "person" : "persons"));
    result = kExitFailed;
  } else {
    std::string name = item->name != nullptr ? item->name : "";
    if (ABMDeleteViewItem(view, static_cast<int>(index - 1)) != 1) {
      Error("cannot delete %s: the book in %s cannot be written%s", Quoted(name).c_str(),
            command.directory.c_str(), WhyNotWritten(book).c_str());
      result = kExitIo;
    } else {
      std::printf("deleted %ld %s\n", index, Quoted(name).c_str());
    }
  }
  ABMFreeItem(item);
  ABMFreeView(view);
  return result;
}

bool FlatteningWasRefused(ABMInstance *instance, const std::string &group) {
  // ABMExpandGroup gives null both for a group that reaches no person and for
  // a flattened list past the library's caps; a person reachable through the
  // one-level lists tells the second from the first.
  std::set<std::string> seen;
  std::vector<std::string> pending = {group};
  while (!pending.empty()) {
    std::string name = pending.back();
    pending.pop_back();
    if (!seen.insert(name).second) continue;
    ABMGroupItem *first = ABMExpandGroup(instance, name.c_str(), 0);
    bool person = false;
    for (ABMGroupItem *item = first; item != nullptr; item = item->next) {
      if (item->isGroup == 0) person = true;
      if (item->isGroup != 0 && item->name != nullptr) pending.push_back(item->name);
    }
    ABMFreeGroup(first);
    if (person) return true;
  }
  return false;
}

int RunExpand(const Command &command) {
  std::string group;
  if (!ArgumentText(command, 0, "group name", &group)) return kExitFailed;
  Book book(command.directory);
  if (!OpenBook(&book)) return kExitIo;
  std::vector<Entry> entries;
  if (!ReadEntries(book.instance, true, &entries)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  ABMGroupItem *first = ABMExpandGroup(book.instance, group.c_str(), command.Has("--flat"));
  if (first == nullptr) {
    // The library gives null for an unknown group and for one without
    // members; only the first is an error.
    bool known = false;
    for (const Entry &entry : entries)
      known = known || (entry.group && SameName(entry.name, group));
    if (!known) {
      Error("no group named %s (group names are matched as 'abm list --all' shows them)",
            Quoted(group).c_str());
      return kExitFailed;
    }
    if (command.Has("--flat") && FlatteningWasRefused(book.instance, group)) {
      Error("group %s is too large to flatten (over %d members or a walk too long)",
            Quoted(group).c_str(), ABM_MAX_FLAT_ITEMS);
      return kExitFailed;
    }
  }
  std::vector<Entry> members;
  for (ABMGroupItem *item = first; item != nullptr; item = item->next) {
    members.push_back(EntryOf(*item));
  }
  ABMFreeGroup(first);
  if (command.Has("--json")) {
    std::vector<std::string> objects;
    for (const Entry &entry : members) objects.push_back(EntryJson(entry, 0, nullptr));
    std::printf("%s", JsonArray(objects).c_str());
  } else if (members.empty()) {
    std::printf("(no members)\n");
  } else {
    PrintEntries(members, nullptr);
  }
  return kExitOk;
}

}  // namespace abmtool

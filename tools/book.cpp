// The commands that work through the library: list, add, delete, expand.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "formats.h"
#include "rawbook.h"

namespace abmtool {

namespace {

// RunAdd refuses text longer than these, counted in bytes, before the library sees it; a name of
// 24 bytes still passes and one of 25 does not.
constexpr size_t kNameLimit = 24;
constexpr size_t kTextLimit = 255;
constexpr int kEntryLimit = 4095;

// Flushing stdout first keeps buffered normal output ahead of the message when both streams go to
// one place. The caller starts and ends args.
void Report(const char *prefix, const char *format, va_list args) {
  std::fflush(stdout);
  std::fprintf(stderr, "abm: %s", prefix);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

// Shows control characters in a table cell instead of breaking its row.
std::string Cell(const std::string &text) {
  std::string out;
  for (char ch : text) {
    // Without the cast, bytes from 0x80 up could be negative and fall under the c < 0x20 test;
    // with it, accented letters pass through unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The first pass finds the widest cell of each column in bytes, the second pads to it plus two
// spaces: in a column 8 wide, "Ann" gets 8 - 3 + 2 = 7 spaces. The last cell of a row gets none.
// An empty last cell would leave padding at the end of the line, so trailing spaces are cut.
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
    std::printf("%s\n", line.c_str());
  }
}

// An index of 0 leaves the field out, as RunExpand does for members. The sort word is the tail of
// the name: "Ann Berg" with start 4 gives "Berg". SortStart must stay within the name, because
// substr throws beyond its end.
std::string EntryJson(const Entry &entry, int index) {
  std::string out = "{";
  if (index > 0) out += "\"index\": " + std::to_string(index) + ", ";
  out += std::string("\"kind\": ") + (entry.group ? "\"group\"" : "\"person\"");
  out += ", \"name\": " + JsonString(entry.name);
  out += ", \"sortWord\": " + JsonString(entry.name.substr(SortStart(entry)));
  if (!entry.group) out += ", \"address\": " + JsonString(entry.address);
  out += ", \"comment\": " + JsonString(entry.comment) + "}";
  return out;
}

void PrintJsonArray(const std::vector<std::string> &objects) {
  if (objects.empty()) {
    std::printf("[]\n");
    return;
  }
  std::printf("[\n");
  for (size_t k = 0; k < objects.size(); ++k) {
    std::printf("  %s%s\n", objects[k].c_str(), k + 1 < objects.size() ? "," : "");
  }
  std::printf("]\n");
}

bool OpenBook(const Command &command, Book *book) {
  if (book->instance == nullptr) {
    Error("cannot open the book in %s", command.directory.c_str());
    return false;
  }
  return true;
}

// Parses a 1-based index as list shows it.
bool ParseIndex(const std::string &text, long *index) {
  // Nine digits, at most 999999999, fit a 32-bit long and an int, so neither strtol nor the casts
  // in RunDelete can overflow. Signs, spaces and an empty text are refused, and 0 falls to the
  // last test.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *index = std::strtol(text.c_str(), nullptr, 10);
  return *index >= 1;
}

std::string Quoted(const std::string &text) {
  std::string out(1, '"');
  out += Cell(text);
  out.push_back('"');
  return out;
}

}  // namespace

// Folds ASCII letters alone, by the distance of 32 between "a" and "A"; other bytes must be equal,
// so e-acute and E-acute differ here.
bool SameNoCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k] >= 'a' && a[k] <= 'z' ? static_cast<char>(a[k] - 32) : a[k];
    char y = b[k] >= 'a' && b[k] <= 'z' ? static_cast<char>(b[k] - 32) : b[k];
    if (x != y) return false;
  }
  return true;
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

// A constructor returns no status, so failure is kept as a null instance, which OpenBook reports
// and the destructor skips.
Book::Book(const std::string &dir) : directory(dir) {
  if (ABMInitialize(&instance, dir.c_str()) != 1) instance = nullptr;
}

Book::~Book() {
  if (instance != nullptr) ABMTerminate(instance);
}

// An empty directory means the current one, and replacing it by "." also keeps back() off an empty
// string. "books" gives "books/ADDRBOOK.DAT"; a name ending in either separator gets no second
// one.
std::string BookFilePath(const std::string &directory) {
  std::string path = directory.empty() ? std::string(1, '.') : directory;
  if (path.back() != '/' && path.back() != '\\') path.push_back('/');
  path.append("ADDRBOOK.DAT");
  return path;
}

// Appends the view's entries in view order, so with an empty out to start from, out[k] is what
// list shows as number k + 1. On false, out may already hold the entries read before the failure.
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
      Entry entry;
      entry.group = item->isGroup != 0;
      entry.sortOffset = item->sortWordOffset;
      entry.name = item->name;
      if (!entry.group && item->address != nullptr) entry.address = item->address;
      if (item->comment != nullptr) entry.comment = item->comment;
      out->push_back(std::move(entry));
    }
    ABMFreeItem(item);
  }
  ABMFreeView(view);
  return ok;
}

// Called after the library could not load the book: reads the file again with ReadRawBook to name
// a cause. The order matters: an empty file has no mark to judge, and a wrong mark makes damage
// further in meaningless. Where no cause is found, the general message remains.
std::string DescribeUnreadable(const std::string &directory) {
  std::string path = BookFilePath(directory);
  RawBook raw = ReadRawBook(path);
  if (raw.status == RawBook::kUnreadable) return "cannot read " + path + ": " + raw.error;
  if (raw.status == RawBook::kRead && !raw.hasMark) return path + " is empty";
  if (raw.status == RawBook::kRead && !raw.MarkOk()) {
    char mark[8];
    std::snprintf(mark, sizeof mark, "0x%02x", raw.Mark());
    return path + " is not an address book (format mark " + mark + ")";
  }
  if (raw.truncated) {
    return path + " is damaged: it ends at offset " + std::to_string(raw.truncatedAt) +
           (raw.truncatedEntry > 0 ? " inside entry " + std::to_string(raw.truncatedEntry)
                                   : std::string(" inside its header")) +
           " (see 'abm check')";
  }
  return "cannot load " + path;
}

// Turns spaces from the sort word on into "%": "Jan van Dijk" with offset 4 becomes "Jan
// van%Dijk", its first space at index 3 being outside the range. A negative offset counts as 0,
// and one past the end changes nothing.
std::string StoredName(const std::string &display, int offset) {
  std::string stored = display;
  size_t from = offset < 0 ? 0 : static_cast<size_t>(offset);
  for (size_t k = from; k < stored.size(); ++k) {
    if (stored[k] == ' ') stored[k] = '%';
  }
  return stored;
}

int RunList(const Command &command) {
  Book book(command.directory);
  if (!OpenBook(command, &book)) return kExitIo;
  std::vector<Entry> entries;
  if (!ReadEntries(book.instance, command.all, &entries)) {
    Error("%s", DescribeUnreadable(command.directory).c_str());
    return kExitIo;
  }
  // Handled before the empty check, so an empty book gives a valid [] and not the sentence for
  // people.
  if (command.json) {
    std::vector<std::string> objects;
    for (size_t k = 0; k < entries.size(); ++k) {
      // Numbers count from 1 within the view read, so the same person can have another number with
      // --all, where groups take places too.
      objects.push_back(EntryJson(entries[k], static_cast<int>(k + 1)));
    }
    PrintJsonArray(objects);
    return kExitOk;
  }
  if (entries.empty()) {
    std::printf("(no %s)\n", command.all ? "entries" : "persons");
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"#", "Kind", "Name", "Address", "Comment"});
  for (size_t k = 0; k < entries.size(); ++k) {
    const Entry &entry = entries[k];
    rows.push_back({std::to_string(k + 1), entry.group ? "group" : "person", Cell(entry.name),
                    entry.group ? "<Group>" : Cell(entry.address), Cell(entry.comment)});
  }
  PrintTable(rows);
  return kExitOk;
}

// Arguments are checked before the book is opened, so a refused addition does not touch it. The
// first rule broken is the one reported.
int RunAdd(const Command &command) {
  if (command.args.size() < 2 || command.args.size() > 3) {
    Error("add takes NAME ADDRESS [COMMENT] (see 'abm --help')");
    return kExitUsage;
  }
  const std::string &name = command.args[0];
  const std::string &address = command.args[1];
  const std::string comment = command.args.size() > 2 ? command.args[2] : "";
  const char *refusal = nullptr;
  if (name.empty()) {
    refusal = "the name is empty";
  } else if (name.size() > kNameLimit) {
    refusal = "the name is over 24 characters";
  } else if (address.empty()) {
    refusal = "the address is empty";
  } else if (address.size() > kTextLimit) {
    refusal = "the address is over 255 characters";
  } else if (comment.size() > kTextLimit) {
    refusal = "the comment is over 255 characters";
  }
  if (refusal != nullptr) {
    Error("cannot add \"%s\": %s", Cell(name).c_str(), refusal);
    return kExitFailed;
  }
  Book book(command.directory);
  if (!OpenBook(command, &book)) return kExitIo;
  // A view keeps the book loaded, so the count and the addition see one list.
  ABMViewHandle view = ABMInitView(book.instance, 1);
  if (view == nullptr) {
    Error("%s", DescribeUnreadable(command.directory).c_str());
    return kExitIo;
  }
  int result = kExitOk;
  // The view was opened with groups, so they count too: at 4094 entries one more fits, at 4095
  // none does.
  if (ABMGetViewCount(view) >= kEntryLimit) {
    Error("cannot add \"%s\": the book is full (4095 entries)", Cell(name).c_str());
    result = kExitFailed;
  } else if (ABMAddItem(book.instance, name.c_str(), address.c_str(), comment.c_str()) != 1) {
    Error("cannot add \"%s\": the book in %s cannot be written", Cell(name).c_str(),
          command.directory.c_str());
    result = kExitIo;
  } else {
    std::printf("added %s\n", Quoted(DisplayName(name)).c_str());
  }
  ABMFreeView(view);
  return result;
}

// INDEX is a position in the view, so --all must be given here just as it was for the list it came
// from; otherwise the number may point at another entry.
int RunDelete(const Command &command) {
  if (command.args.size() != 1) {
    Error("delete takes one INDEX as 'abm list%s' shows it", command.all ? " --all" : "");
    return kExitUsage;
  }
  long index = 0;
  if (!ParseIndex(command.args[0], &index)) {
    Error("bad index \"%s\": give a number from 1 on, as 'abm list%s' shows it",
          Cell(command.args[0]).c_str(), command.all ? " --all" : "");
    return kExitFailed;
  }
  Book book(command.directory);
  if (!OpenBook(command, &book)) return kExitIo;
  ABMViewHandle view = ABMInitView(book.instance, command.all ? 1 : 0);
  if (view == nullptr) {
    Error("%s", DescribeUnreadable(command.directory).c_str());
    return kExitIo;
  }
  int result = kExitOk;
  int count = ABMGetViewCount(view);
  // Positions start at 0: INDEX 3 asks for position 2. An index above the count, or a failed count
  // of -1, skips the call and ends as a bad index.
  ABMItem *item = index <= count ? ABMGetViewItem(view, static_cast<int>(index - 1)) : nullptr;
  if (item == nullptr) {
    Error("bad index %ld: the book has %d %s", index, count < 0 ? 0 : count,
          command.all ? (count == 1 ? "entry" : "entries") : (count == 1 ? "person" : "persons"));
    result = kExitFailed;
  } else {
    std::string name = item->name != nullptr ? item->name : "";
    if (ABMDeleteViewItem(view, static_cast<int>(index - 1)) != 1) {
      Error("cannot delete \"%s\": the book in %s cannot be written", Cell(name).c_str(),
            command.directory.c_str());
      result = kExitIo;
    } else {
      std::printf("deleted %ld %s\n", index, Quoted(name).c_str());
    }
  }
  ABMFreeItem(item);
  ABMFreeView(view);
  return result;
}

// Reads the whole book first, groups included, though the expansion does not use the entries: a
// book that cannot be read is thereby reported as such, and the names are at hand to tell an
// unknown group from an empty one.
int RunExpand(const Command &command) {
  if (command.args.size() != 1) {
    Error("expand takes one GROUP name");
    return kExitUsage;
  }
  const std::string &group = command.args[0];
  Book book(command.directory);
  if (!OpenBook(command, &book)) return kExitIo;
  std::vector<Entry> entries;
  if (!ReadEntries(book.instance, true, &entries)) {
    Error("%s", DescribeUnreadable(command.directory).c_str());
    return kExitIo;
  }
  ABMGroupItem *first = ABMExpandGroup(book.instance, group.c_str(), command.flat ? 1 : 0);
  if (first == nullptr) {
    // The library gives null for an unknown group and for one without
    // members; only the first is an error.
    bool known = false;
    for (const Entry &entry : entries) {
      if (entry.group && SameNoCase(entry.name, group)) known = true;
    }
    if (!known) {
      Error("no group named \"%s\" (group names are matched as 'abm list --all' shows them)",
            Cell(group).c_str());
      return kExitFailed;
    }
  }
  std::vector<Entry> members;
  // The strings are copied out of the linked list, since ABMFreeGroup then releases it from its
  // head in one call.
  for (ABMGroupItem *item = first; item != nullptr; item = item->next) {
    Entry entry;
    entry.group = item->isGroup != 0;
    entry.sortOffset = item->sortWordOffset;
    if (item->name != nullptr) entry.name = item->name;
    if (item->address != nullptr) entry.address = item->address;
    if (item->comment != nullptr) entry.comment = item->comment;
    members.push_back(std::move(entry));
  }
  ABMFreeGroup(first);
  if (command.json) {
    std::vector<std::string> objects;
    for (const Entry &entry : members) objects.push_back(EntryJson(entry, 0));
    PrintJsonArray(objects);
    return kExitOk;
  }
  if (members.empty()) {
    std::printf("(no members)\n");
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"Kind", "Name", "Address", "Comment"});
  for (const Entry &entry : members) {
    rows.push_back({entry.group ? "group" : "person", Cell(entry.name),
                    entry.group ? "<Group>" : Cell(entry.address), Cell(entry.comment)});
  }
  PrintTable(rows);
  return kExitOk;
}

}  // namespace abmtool

// Shared pieces of the abm command-line tool.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "abm.h"

namespace abmtool {

// Exit statuses; docs/abm.1 lists them for users.
enum ExitCode {
  kExitOk = 0,
  kExitFailed = 1,  // refused input, bad index, unknown group, problems found
  kExitUsage = 2,   // the command line itself is wrong
  kExitIo = 3,      // a book or another file cannot be read or written
};

struct Command;

// One option of a command.  `value` names what the option takes ("FILE"),
// or lists the words it accepts ("csv|vcard"); null for a flag.
struct OptionRow {
  const char *name;   // long form, "--format"
  const char *alias;  // short form, "-o", or null
  const char *value;
  const char *help;
  bool mayBeEmpty = false;  // an empty value is one ("--comment ''" clears it)
};

// What a command does with the book's directory.
enum BookAccess {
  kBookNone,     // nothing
  kBookReads,    // reads it: a missing directory is an error
  kBookChanges,  // writes to it: a missing one is made before the write
};

// One row of the command table: everything the parser, the usage text and
// the help know of a command.  A name of two words ("group add") is a
// command of a family, picked by its first two arguments.
struct CommandRow {
  const char *name;
  int (*run)(const Command &);
  BookAccess book;
  const char *arguments;  // as the usage shows them, "NAME ADDRESS [COMMENT]"
  int minArguments;
  int maxArguments;           // -1: any number
  const char *summary;        // one line in the list of commands
  const char *details;        // the rest of 'abm help COMMAND'
  OptionRow options[4] = {};  // the first with a null name ends them
};

// The parsed command line of one command.
struct Command {
  std::string directory;
  const CommandRow *row = nullptr;
  std::vector<std::string> args;               // positional arguments
  std::map<std::string, std::string> options;  // by long name; a flag holds ""

  // Whether the option, which must be one of the command's, was given.
  bool Has(const char *option) const;
  // Its value, or "" when it was not given.
  std::string Value(const char *option) const;
};

// An entry as the library shows it.
struct Entry {
  bool group = false;
  size_t sortOffset = 0;  // where the sort word begins in `name`
  std::string name;       // display name
  std::string address;    // persons only
  std::string comment;

  std::string SortWord() const { return name.substr(sortOffset); }
  // The stored form: the blanks of the sort word become "%", so adding it
  // gives back the same display name and sort word.
  std::string StoredName() const;
};

// What tells entries apart to a reader: kind, display name, address and
// comment.
using EntryKey = std::tuple<bool, std::string, std::string, std::string>;
inline EntryKey KeyOf(const Entry &entry) {
  return EntryKey{entry.group, entry.name, entry.address, entry.comment};
}

// The one conversion of the library's records (ABMItem, ABMGroupItem).
template <typename Item>
Entry EntryOf(const Item &item) {
  Entry entry;
  entry.group = item.isGroup != 0;
  if (item.name != nullptr) entry.name = item.name;
  size_t offset = item.sortWordOffset < 0 ? 0 : static_cast<size_t>(item.sortWordOffset);
  entry.sortOffset = offset < entry.name.size() ? offset : entry.name.size();
  if (!entry.group && item.address != nullptr) entry.address = item.address;
  if (item.comment != nullptr) entry.comment = item.comment;
  return entry;
}

// An open instance on the book of one directory, closed when it goes.
struct Book {
  explicit Book(const std::string &directory);
  ~Book();
  Book(const Book &) = delete;
  Book &operator=(const Book &) = delete;
  ABMInstance *instance = nullptr;
  std::string directory;
};

std::string BookFilePath(const std::string &directory);

// The book's directory when -C gives none: $ABM_DIR, else
// $XDG_DATA_HOME/abm, else ~/.local/share/abm (%APPDATA%\abm on Windows).
std::string DefaultBookDirectory();

// Makes the command's book directory, with its parents, when it is missing;
// reports and returns false when it cannot.
bool PrepareBookDirectory(const Command &command);

// Every entry (or every person) in sorted order; false when the book
// cannot be loaded.
bool ReadEntries(ABMInstance *instance, bool includeGroups, std::vector<Entry> *out);

// One-line reason why the library could not load the book of `directory`.
std::string DescribeUnreadable(const std::string &directory);

// A number from 1 on, as list shows them.
bool ParseIndex(const std::string &text, long *index);

// Positional argument `k` as book text; on failure reports it, naming it
// as `what`, and returns false.
bool ArgumentText(const Command &command, size_t k, const char *what, std::string *text);

// Why a person, a group or one field of an entry cannot be stored as given
// (empty or over-long text, control characters), or "".
std::string Refusal(const std::string &name, const std::string &address,
                    const std::string &comment);
std::string GroupRefusal(const std::string &name, const std::string &comment);
std::string FieldRefusal(const char *what, const std::string &text, size_t limit, bool required);

// The library's display form of a stored name and where its sort word
// begins.
std::string DisplayName(const std::string &stored);
size_t SortOffset(const std::string &stored);

// One entry as a JSON object: list's form (with its number when `index` is
// above 0), or with `members` the export's form, which adds the stored name
// and a group's member names.
std::string EntryJson(const Entry &entry, int index, const std::vector<std::string> *members);
// Objects as a JSON array, one a line.
std::string JsonArray(const std::vector<std::string> &objects);

// The vCard UIDs of entries in sorted order: made from each entry's content
// alone ("urn:uuid:..."), so that they stay the same whatever else changes
// in the book; entries of equal content are told apart by their order.
std::vector<std::string> ContentUids(const std::vector<Entry> &entries);

// Whether book text `term` occurs in the entry's name, address or comment
// without regard to case, by the library's folding; "" matches every entry.
bool Matches(const Entry &entry, const std::string &term);

// Names as the library matches group names: its comparison without regard
// to case.
bool SameName(const std::string &a, const std::string &b);

// Whether a null from flattening `group` means the library refused a list
// past its caps rather than a group that reaches no person.
bool FlatteningWasRefused(ABMInstance *instance, const std::string &group);

// ASCII letters equal without regard to case (format names, file
// extensions, column and property names).
bool SameAsciiNoCase(const std::string &a, const std::string &b);

void Error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

int RunList(const Command &command);
int RunAdd(const Command &command);
int RunDelete(const Command &command);
int RunExpand(const Command &command);
int RunDump(const Command &command);
int RunCheck(const Command &command);
int RunExport(const Command &command);
int RunImport(const Command &command);
int RunQuery(const Command &command);
int RunShow(const Command &command);
int RunEdit(const Command &command);
int RunGroupNew(const Command &command);
int RunGroupAdd(const Command &command);
int RunGroupRemove(const Command &command);
int RunSync(const Command &command);

}  // namespace abmtool

// What every command shares in reaching the book and reporting: the book
// open on a directory, its paths, the messages, the arguments as book
// text, and the book read as entries or as one snapshot.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "abm.h"
#include "api/internal.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "exchange/entry.h"

namespace abmtool {

// An open instance on the book of one directory, closed when it goes.
struct Book {
  explicit Book(const std::string &directory);
  ~Book();
  Book(const Book &) = delete;
  Book &operator=(const Book &) = delete;
  ABMInstance *instance = nullptr;
  std::string directory;
  BookFailure openFailure = {};  // why the instance could not be opened
  std::string pathProblem;       // why the directory's name cannot reach the library
};

std::string BookFilePath(const std::string &directory);

// The book's directory when -C gives none: $ABM_DIR, else
// $XDG_DATA_HOME/abm, else ~/.local/share/abm (%APPDATA%\abm on Windows).
std::string DefaultBookDirectory();

// Makes the command's book directory, with its parents, when it is missing;
// reports and returns false when it cannot.
bool PrepareBookDirectory(const Command &command);

// Whether a configured book's directory is there; when it is not, a
// warning says so (a search over every book passes it by).
bool ReportMissingBook(const ConfiguredBook &book);

// Every entry (or every person) in sorted order; false when the book
// cannot be loaded.
bool ReadEntries(ABMInstance *instance, bool includeGroups, std::vector<Entry> *out);

// A file or directory name for a message, in the terminal's character set
// as given, made safe as TerminalText makes it ("\n", "\x1b", "\u202e"), so
// that a message stays one line and cannot drive the terminal; cut past 512
// bytes.
std::string ShownPath(const std::string &path);

// One-line reason why the library could not open, load or lock the book,
// from the cause it kept.
std::string DescribeUnreadable(const Book &book);

// ": " and why the library's last change of the book failed, or "" when it
// kept no cause; for "the book in DIR cannot be written".
std::string WhyNotWritten(const Book &book);

// A number from 1 on, as list shows them.
bool ParseIndex(const std::string &text, long *index);

// Positional argument `k` as book text; on failure reports it, naming it
// as `what`, and returns false.
bool ArgumentText(const Command &command, size_t k, const char *what, std::string *text);

// The value of `option` as book text; on failure reports it, naming it as
// `what`, and returns false.
bool OptionText(const Command &command, const char *option, const char *what, std::string *text);

// Whether a null from flattening `group` means the library refused a list
// past its caps rather than a group that reaches no person.
bool FlatteningWasRefused(ABMInstance *instance, const std::string &group);
// The persons `group` reaches to any depth, each once, at most `most` of
// them, found through the one-level lists: what a list the library refuses
// to flatten still names, as nested mail aliases reach it.
std::vector<Entry> PersonsReached(ABMInstance *instance, const std::string &group,
                                  size_t most = ABM_MAX_ENTRIES);

void Error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The names of the groups of `entries` that have `entry` as a member, in
// their order: for show and the ui's entry page.
std::vector<std::string> GroupsHolding(ABMInstance *instance, const std::vector<Entry> &entries,
                                       const Entry &entry);
// The book's entries in sorted order, their texts in one block, as
// ReadEntries gives them but without a string an entry: what import and
// WarnPossibleDuplicates compare.
struct BookSnapshot {
  struct Item {
    bool group = false;
    size_t sortOffset = 0;                               // where the sort word begins in the name
    size_t name = 0, address = 0, comment = 0, end = 0;  // where each text begins in `text`
  };
  std::string text;
  std::vector<Item> items;

  void Add(bool group, std::string_view name, size_t sortOffset, std::string_view address,
           std::string_view comment);
  std::string_view Name(size_t k) const { return Part(items[k].name, items[k].address); }
  std::string_view Address(size_t k) const { return Part(items[k].address, items[k].comment); }
  std::string_view Comment(size_t k) const { return Part(items[k].comment, items[k].end); }
  EntryText TextAt(size_t k) const {
    return EntryText{items[k].group, Name(k), items[k].sortOffset, Address(k), Comment(k)};
  }
  std::string_view Part(size_t from, size_t to) const {
    return std::string_view(text).substr(from, to - from);
  }
};
// Every entry so; false when the book cannot be read, as ReadEntries.
bool ReadEntries(ABMInstance *instance, BookSnapshot *out);
// The book as it stands; empty when it cannot be read.
BookSnapshot SnapshotNow(ABMInstance *instance);
// After a change (add, import, sync) that turned the book of `before` into
// the book as it stands: a warning for each added person whose address
// another person has under another name ("possible duplicate of 5 "Ann
// Lee""), numbered as 'list' numbers them now.
void WarnPossibleDuplicates(ABMInstance *instance, const BookSnapshot &before);

}  // namespace abmtool

// Shared pieces of the abm command-line tool.
#pragma once

#include <cstdio>
#include <string>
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

// The parsed command line of one command.
struct Command {
  std::string directory = ".";
  std::string name;
  std::vector<std::string> args;  // positional arguments after the command
  bool all = false;               // --all
  bool flat = false;              // --flat
  bool json = false;              // --json
  std::string format;             // --format
  std::string output;             // -o
};

// An entry as the library shows it.
struct Entry {
  bool group = false;
  int sortOffset = 0;
  std::string name;  // display name
  std::string address;
  std::string comment;
};

// Where the sort word of an entry's display name begins, kept inside it.
inline size_t SortStart(const Entry &entry) {
  size_t offset = entry.sortOffset < 0 ? 0 : static_cast<size_t>(entry.sortOffset);
  return offset < entry.name.size() ? offset : entry.name.size();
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

// Every entry (or every person) in sorted order; false when the book
// cannot be loaded.
bool ReadEntries(ABMInstance *instance, bool includeGroups, std::vector<Entry> *out);

// One-line reason why the library could not load the book of `directory`.
std::string DescribeUnreadable(const std::string &directory);

// The stored form of a name the library shows as `display` with its sort
// word at `offset`: the blanks of the sort word become "%", so adding the
// result gives back the same display name and sort word.
std::string StoredName(const std::string &display, int offset);

// ASCII letters equal without regard to case.
bool SameNoCase(const std::string &a, const std::string &b);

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
int RunSync(const Command &command);

}  // namespace abmtool

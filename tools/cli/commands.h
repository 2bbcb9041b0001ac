// The command line of the abm tool: its exit statuses, the table of
// commands (the rows are in main.cpp), the parsed command, and the
// commands themselves, one family a file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/config.h"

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

// One row of the command table: everything the parser, the usage text and
// the help know of a command.  A name of two words ("group add") is a
// command of a family, picked by its first two arguments.
struct CommandRow {
  const char *name;
  int (*run)(const Command &);
  // Whether the book's directory must be there before the command runs: it
  // reads or changes a book that exists.  The others touch no book, or make
  // the directory when they first write (PrepareBookDirectory).
  bool directoryMustExist;
  const char *arguments;  // as the usage shows them, "NAME ADDRESS [COMMENT]"
  int minArguments;
  int maxArguments;           // -1: any number
  const char *summary;        // one line in the list of commands
  const char *details;        // the rest of 'abm help COMMAND'
  OptionRow options[4] = {};  // the first with a null name ends them
  // Whether it changes the book, which a read-only book refuses.
  bool changesBook = false;
  // Whether, with no book named, it goes over every configured book.
  bool allBooks = false;
  // The first argument that may be a listing's number (-1: none): numbers
  // are a book's own, so with several books one must be named.
  int numbersFrom = -1;
};

// The parsed command line of one command.
struct Command {
  std::string directory;
  std::string bookName;  // the configured book in `directory`, or ""
  bool readOnly = false;
  Config config;           // as read, when the command needed it
  bool searchAll = false;  // go over every book of `config` (allBooks, none named)
  const CommandRow *row = nullptr;
  std::vector<std::string> args;               // positional arguments
  std::map<std::string, std::string> options;  // by long name; a flag holds ""

  // Whether the option, which must be one of the command's, was given.
  bool Has(const char *option) const;
  // Its value, or "" when it was not given.
  std::string Value(const char *option) const;
};

int RunList(const Command &command);
int RunAdd(const Command &command);
int RunAddEmail(const Command &command);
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
int RunDuplicates(const Command &command);
int RunBooks(const Command &command);
// abm sync: one book with VDIR, or every configured book with its vdir.
int RunSyncBooks(const Command &command);

int RunMerge(const Command &command);

// The full screen (tools/ui/), or, in a build without ncurses, a message
// saying so.
int RunUi(const Command &command);

}  // namespace abmtool

// abm: look after an address book from the command line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/completion.h"
#include "cli/shared.h"
#include "system/system.h"

namespace abmtool {
namespace {

int RunHelp(const Command &command);
int RunCompletion(const Command &command);

const CommandRow kCommands[] = {
    {.name = "list",
     .run = RunList,
     .directoryMustExist = true,
     .arguments = "[TERM]",
     .minArguments = 0,
     .maxArguments = 1,
     .summary = "the persons (with --all also the groups), numbered",
     .details = "Shows the persons in sorted order, each with its number as 'delete', 'edit'\n"
                "and 'show' take it.  Every entry has one number, its place among all entries,\n"
                "so a person has the same number in 'list' and 'list --all'.  With TERM, only\n"
                "the entries whose name, address or comment holds TERM without regard to case\n"
                "or accents: a plain letter finds its accented forms, and \"ss\" the sharp s.\n",
     .options = {{"--all", nullptr, nullptr, "every entry, groups too"},
                 {"--json", nullptr, nullptr, "an array of objects instead of the table"}},
     .allBooks = true},
    {.name = "add",
     .run = RunAdd,
     .directoryMustExist = false,
     .arguments = "NAME ADDRESS [COMMENT]",
     .minArguments = 2,
     .maxArguments = 3,
     .summary = "add a person; a \"%\" in NAME joins words of the sort word",
     .details = "Adds a person in sorted place.  The entries sort by the last word of the name;\n"
                "a \"%\" joins two words into that last word and shows as a blank, so\n"
                "\"Jan van%Dijk\" shows as \"Jan van Dijk\" and sorts under \"van Dijk\".\n"
                "Warns, as import does, of an address without \"@\", of an entry the book\n"
                "held exactly so already and of a person of another name with the address.\n"
                "A name holds at most 24 characters of Windows-1252, a comment 255; with\n"
                "--fit a name that does not fit is fitted as add-email and import fit it:\n"
                "letters Windows-1252 lacks in their Latin form (Polish, Czech, Cyrillic),\n"
                "middle names, then the first name, as initials, then cut after a word;\n"
                "a name of no Latin letter at all is the address's local part.  A comment\n"
                "over 255 characters is cut after a word.  Each change is said.\n",
     .options = {{"--fit", nullptr, nullptr, "fit a name or comment that does not fit the book"}},
     .changesBook = true},
    {.name = "add-email",
     .run = RunAddEmail,
     .directoryMustExist = false,
     .arguments = "",
     .minArguments = 0,
     .maxArguments = 0,
     .summary = "add the sender of the mail message on standard input",
     .details = "Reads a mail message on standard input, as a mail client's pipe hands it\n"
                "over, and adds the address of its From: line with the display name (its\n"
                "RFC 2047 encoded words decoded; without one, the address's local part),\n"
                "unless a person has that address already, without regard to case.  Says\n"
                "which it did for each address.\n",
     .options = {{"--all", nullptr, nullptr, "the addresses of the To: and Cc: lines too"}},
     .changesBook = true},
    {.name = "delete",
     .run = RunDelete,
     .directoryMustExist = true,
     .arguments = "INDEX|NAME",
     .minArguments = 1,
     .maxArguments = 1,
     .summary = "delete an entry, by its number in 'list' or its name",
     .details = "Deletes the entry that 'list' shows with the number INDEX, or the one entry\n"
                "named NAME, or else the one entry that 'list NAME' finds; when several match,\n"
                "their numbers are listed and nothing is deleted.  A number is refused when\n"
                "the entry it numbers now is not the one the last 'list' showed with it.  On\n"
                "a terminal, delete shows the entry and asks first.  A deleted person also\n"
                "leaves every group it was a member of.\n",
     .options = {{"--yes", "-y", nullptr, "delete without asking"},
                 {"--all", nullptr, nullptr, "no effect: 'list' and 'list --all' number alike"}},
     .changesBook = true,
     .numbersFrom = 0},
    {.name = "edit",
     .run = RunEdit,
     .directoryMustExist = true,
     .arguments = "INDEX|NAME",
     .minArguments = 1,
     .maxArguments = 1,
     .summary = "change the name, address or comment of an entry",
     .details = "Changes the entry that 'list' numbers INDEX, or that NAME names as for\n"
                "'delete'; what is not given stays.  The entry moves to its sorted place and\n"
                "stays in every group it was in.  A group has no address.\n",
     .options = {{"--all", nullptr, nullptr, "no effect: 'list' and 'list --all' number alike"},
                 {"--name", nullptr, "NAME", "the new name; \"%\" joins words of the sort word"},
                 {"--address", nullptr, "ADDRESS", "the new address"},
                 {"--comment", nullptr, "COMMENT", "the new comment; \"\" clears it", true}},
     .changesBook = true,
     .numbersFrom = 0},
    {.name = "group new",
     .run = RunGroupNew,
     .directoryMustExist = false,
     .arguments = "NAME [COMMENT]",
     .minArguments = 1,
     .maxArguments = 2,
     .summary = "make a group, with no members yet",
     .details = "Makes a group named NAME.  No two groups may share a name (without regard to\n"
                "case): the commands find groups by name.\n",
     .changesBook = true},
    {.name = "group add",
     .run = RunGroupAdd,
     .directoryMustExist = true,
     .arguments = "GROUP MEMBER...",
     .minArguments = 2,
     .maxArguments = -1,
     .summary = "put persons or groups into GROUP",
     .details = "Adds each MEMBER to the group named GROUP, after its members.  A MEMBER is a\n"
                "name (without regard to case or accents) or a number as 'list' shows it.\n"
                "Groups may contain groups, but none may contain itself, not even through\n"
                "others; a group holds at most 255 members.  When one MEMBER is refused,\n"
                "nothing changes.\n",
     .options = {{"--all", nullptr, nullptr, "no effect: 'list' and 'list --all' number alike"}},
     .changesBook = true,
     .numbersFrom = 1},
    {.name = "group remove",
     .run = RunGroupRemove,
     .directoryMustExist = true,
     .arguments = "GROUP MEMBER...",
     .minArguments = 2,
     .maxArguments = -1,
     .summary = "take members out of GROUP; they stay in the book",
     .details = "Takes each MEMBER out of the group named GROUP; it stays in the book and in\n"
                "its other groups.  A MEMBER is a name (without regard to case or accents) or a\n"
                "number as 'list' shows it.  When one MEMBER is refused, nothing changes.\n",
     .options = {{"--all", nullptr, nullptr, "no effect: 'list' and 'list --all' number alike"}},
     .changesBook = true,
     .numbersFrom = 1},
    {.name = "expand",
     .run = RunExpand,
     .directoryMustExist = true,
     .arguments = "GROUP",
     .minArguments = 1,
     .maxArguments = 1,
     .summary = "a group's members",
     .details = "Lists the members of the group named GROUP (without regard to case) in the\n"
                "group's order.  A group that contains itself is skipped where it would repeat.\n",
     .options = {{"--flat", nullptr, nullptr,
                  "replace nested groups by their members, to any depth"},
                 {"--json", nullptr, nullptr, "an array of objects instead of the table"}}},
    {.name = "query",
     .run = RunQuery,
     .directoryMustExist = true,
     .arguments = "TERM...",
     .minArguments = 1,
     .maxArguments = -1,
     .summary = "addresses for a mail client's query command",
     .details = "Prints one line for the user, then address, name and comment, separated by\n"
                "tabs, for each person whose name, address or comment holds TERM without regard\n"
                "to case or accents; a group whose name holds TERM gives its persons, to any\n"
                "depth.  Several words are one TERM, joined by blanks.  Exits with 1 when\n"
                "nothing matches.\n",
     .allBooks = true},
    {.name = "show",
     .run = RunShow,
     .directoryMustExist = true,
     .arguments = "INDEX|NAME",
     .minArguments = 1,
     .maxArguments = 1,
     .summary = "one entry, and a group's members",
     .details = "Shows the entry that 'list' numbers INDEX, or every entry named NAME (without\n"
                "regard to case or accents), or else the one entry that 'list NAME' finds: its\n"
                "name, sort word, address or members, and comment.\n",
     .options = {{"--all", nullptr, nullptr, "no effect: 'list' and 'list --all' number alike"}},
     .allBooks = true,
     .numbersFrom = 0},
    {.name = "duplicates",
     .run = RunDuplicates,
     .directoryMustExist = true,
     .arguments = "",
     .minArguments = 0,
     .maxArguments = 0,
     .summary = "persons that share an address or a name",
     .details = "Lists the persons that share an address (without regard to case) or a name\n"
                "(without regard to case or accents), each set under what they share, with\n"
                "the numbers that 'merge' takes.\n"},
    {.name = "merge",
     .run = RunMerge,
     .directoryMustExist = true,
     .arguments = "A B",
     .minArguments = 2,
     .maxArguments = 2,
     .summary = "make two persons one: B goes into A",
     .details = "Makes the persons A and B (each INDEX|NAME as for 'delete') one entry, in one\n"
                "save: A's name and address unless --name or --address say otherwise, A's\n"
                "comment and B's joined by \"; \", and the memberships of both; B is deleted.\n"
                "Each name and address the merged person does not keep is named, with the\n"
                "option that would have kept it.\n",
     .options = {{"--name", nullptr, "NAME", "the merged person's name"},
                 {"--address", nullptr, "ADDRESS", "the merged person's address"}},
     .changesBook = true,
     .numbersFrom = 0},
    {.name = "dump",
     .run = RunDump,
     .directoryMustExist = true,
     .arguments = "",
     .minArguments = 0,
     .maxArguments = 0,
     .summary = "the file as stored: IDs, members, offsets",
     .details = "Shows ADDRBOOK.DAT as stored, without sorting or renumbering: each entry's\n"
                "offset, ID, kind, stored name, sort word, address or member IDs, and comment.\n"},
    {.name = "check",
     .run = RunCheck,
     .directoryMustExist = true,
     .arguments = "",
     .minArguments = 0,
     .maxArguments = 0,
     .summary = "validate the file; one line per problem",
     .details = "Validates ADDRBOOK.DAT and prints one line for each problem, or one line\n"
                "saying that the book is sound.\n"},
    {.name = "export",
     .run = RunExport,
     .directoryMustExist = true,
     .arguments = "",
     .minArguments = 0,
     .maxArguments = 0,
     .summary = "every entry to standard output or FILE",
     .details = "Writes every entry as vCard 4.0 (the default), CSV (RFC 4180) or JSON, or\n"
                "the persons and groups as alias lines of a mail client (mutt).  An entry a\n"
                "format cannot carry (a control character in a vCard or an alias line, \"<\"\n"
                "or \">\" in an alias's address) is left out with a warning naming it, and\n"
                "the status is 1.\n",
     .options = {{"--format", nullptr, "vcard|csv|json|mutt", "the format of the output"},
                 {"--output", "-o", "FILE", "write to FILE instead of standard output"}}},
    {.name = "import",
     .run = RunImport,
     .directoryMustExist = false,
     .arguments = "FILE",
     .minArguments = 1,
     .maxArguments = 1,
     .summary = "add every person and group of FILE, in one save",
     .details = "Adds every person and group of FILE (\"-\" reads standard input) in one save,\n"
                "reporting each refused record with its line; an entry already in the book is\n"
                "skipped and counted.  Groups come from vCard KIND:group cards and CATEGORIES\n"
                "and from the groups of the tool's own JSON and CSV; a group's members are\n"
                "found among the file's records, then among the book's entries.\n"
                "The format is taken from the extension (.csv, .vcf, .vcard, .json), else from\n"
                "how the file begins.  CSV columns are found by the header names of the common\n"
                "exporters; the delimiter (comma, semicolon or tab) by the first line.\n"
                "Names are fitted to the book as add --fit fits them, each fitted name said.\n"
                "A person's first real address is its entry's (an Exchange address, type EX\n"
                "or /o=..., only when it has no other); its further addresses are counted,\n"
                "or with --every-address each made an entry of the same name, the address's\n"
                "type (work, home, ...) its comment.\n",
     .options = {{"--format", nullptr, "csv|vcard|json", "the format of FILE"},
                 {"--columns", nullptr, "LIST",
                  "a CSV file's columns when it has no header: name,address,..."},
                 {"--encoding", nullptr, "NAME",
                  "the character set of a CSV or vCard file not in UTF-8 (iconv's names)"},
                 {"--every-address", nullptr, nullptr,
                  "an entry for each further address of a person too"}},
     .changesBook = true},
    {.name = "sync",
     .run = RunSyncBooks,
     .directoryMustExist = false,
     .arguments = "[VDIR]",
     .minArguments = 0,
     .maxArguments = 1,
     .summary = "keep the book and a vdir of vCard files in step both ways",
     .details = "Carries what changed since the last sync between the book and VDIR, a\n"
                "directory of vCard files, one contact a file, as vdirsyncer keeps it in step\n"
                "with a CardDAV server.  A contact changed on both sides is kept twice and\n"
                "reported.  A card's fields that the book cannot hold stay on the card.\n"
                "Without VDIR, the book's vdir in the config; with no book named, every\n"
                "configured book that has a vdir, one after the other, each reported.\n",
     .changesBook = true,
     .allBooks = true},
    {.name = "books",
     .run = RunBooks,
     .directoryMustExist = false,
     .arguments = "",
     .minArguments = 0,
     .maxArguments = 0,
     .summary = "the books of the config, with their entries and paths",
     .details = "Lists the books the config names, each with its number of entries, its\n"
                "directory and what the config says of it (default, read-only, vdir); a\n"
                "book whose directory is missing is reported, not made.\n"},
    {.name = "ui",
     .run = RunUi,
     .directoryMustExist = true,
     .arguments = "",
     .minArguments = 0,
     .maxArguments = 0,
     .summary = "the whole book on one screen, live; ? there lists the keys",
     .details = "Shows every entry on the terminal's screen and keeps it up to date while other\n"
                "programs change the book.  Search as you type, show, add, edit and delete\n"
                "entries, make and rename groups and change their members; every change is\n"
                "one save.  '?' on the screen lists the keys.\n",
     .options = {{"--select", nullptr, nullptr,
                  "mark entries (Space); Enter prints them as \"Name <address>\" lines"}},
     .allBooks = true},
    {.name = "completion",
     .run = RunCompletion,
     .directoryMustExist = false,
     .arguments = "[SHELL]",
     .minArguments = 0,
     .maxArguments = 1,
     .summary = "the completion script for SHELL (bash or zsh)",
     .details = "Prints the completion script for bash or zsh, made from this tool's commands\n"
                "and options; the installed scripts are these.  With --names, prints the names\n"
                "of the book's entries (or groups), one a line, which the scripts offer where\n"
                "a command takes a name; of every configured book's with none named; or the\n"
                "names of the configured books, which -b takes.\n",
     .options = {{"--names", nullptr, "entries|groups|books",
                  "the book's names instead, one a line, as the scripts read them"},
                 {"--matching", nullptr, "WORD",
                  "with --names, only those WORD begins, without regard to case and accents",
                  true}},
     .allBooks = true},
    {.name = "help",
     .run = RunHelp,
     .directoryMustExist = false,
     .arguments = "[COMMAND]",
     .minArguments = 0,
     .maxArguments = 2,
     .summary = "this text, or what COMMAND does and takes",
     .details = "Shows the commands, or the usage, description and options of COMMAND\n"
                "(the same as 'abm COMMAND --help').\n"},
};

const CommandRow *FindCommand(const std::string &name) {
  for (const CommandRow &row : kCommands) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// Whether `word` is the first word of a family of commands ("group").
bool IsFamily(const std::string &word) {
  for (const CommandRow &row : kCommands) {
    if (std::strncmp(row.name, word.c_str(), word.size()) == 0 && row.name[word.size()] == ' ') {
      return true;
    }
  }
  return false;
}

// "new|add|remove": the second words of a family.
std::string FamilyWords(const std::string &word) {
  std::string words;
  for (const CommandRow &row : kCommands) {
    if (std::strncmp(row.name, word.c_str(), word.size()) != 0 || row.name[word.size()] != ' ') {
      continue;
    }
    // Appended piece by piece: GCC 12 warns falsely at -O2 on "|" + string.
    if (!words.empty()) words += '|';
    words += row.name + word.size() + 1;
  }
  return words;
}

const OptionRow *FindOption(const CommandRow &row, const std::string &name) {
  for (const OptionRow &option : row.options) {
    if (option.name == nullptr) break;
    if (name == option.name || (option.alias != nullptr && name == option.alias)) return &option;
  }
  return nullptr;
}

bool IsChoice(const OptionRow &option) { return std::strchr(option.value, '|') != nullptr; }

bool Accepts(const OptionRow &option, const std::string &value) {
  if (!IsChoice(option)) return option.mayBeEmpty || !value.empty();
  std::string choices = std::string("|") + option.value + "|";
  return !value.empty() && choices.find("|" + value + "|") != std::string::npos;
}

// "list [--all] [--json]", the way every usage line shows a command.
std::string Synopsis(const CommandRow &row) {
  std::string text = row.name;
  for (const OptionRow &option : row.options) {
    if (option.name == nullptr) break;
    text += " [";
    text += option.alias != nullptr ? option.alias : option.name;
    if (option.value != nullptr) text += std::string(" ") + option.value;
    text += "]";
  }
  if (*row.arguments != 0) text += std::string(" ") + row.arguments;
  return text;
}

std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string ExitStatusText() {
  return "exit status: 0 done; 1 refused or failed (bad input, bad index, unknown group,\n"
         "problems found by check, records refused by import); 2 bad command line;\n"
         "3 a book or file that cannot be read or written.\n";
}

std::string Usage() {
  std::string text =
      "usage: abm [-C DIR | -b NAME] COMMAND [ARGS]\n"
      "\n"
      "Works on the address book ADDRBOOK.DAT in DIR; without -C, in the config's book\n"
      "NAME, else in $ABM_DIR, else in the config's default book, else in\n"
      "$XDG_DATA_HOME/abm, else in ";
  text += DataHomeFallbackName();
  text +=
      ".  A change makes the directory.\n"
      "The config is $XDG_CONFIG_HOME/abm/config, else\n";
  text += ConfigFallbackName();
  text +=
      "; with several books in it and none named, list, query,\n"
      "show, ui and sync go over them all ('abm books' lists them).\n\ncommands:\n";
  for (const CommandRow &row : kCommands) {
    std::string synopsis = Synopsis(row);
    if (synopsis.size() > 30) {
      text += "  " + synopsis + "\n" + std::string(34, ' ') + row.summary + "\n";
    } else {
      text += "  " + Padded(synopsis, 32) + row.summary + "\n";
    }
  }
  text +=
      "\n"
      "options:\n"
      "  -C DIR, --directory=DIR         the directory of the book\n"
      "  -b NAME, --book=NAME            the book the config names NAME\n"
      "  -h, --help                      this text; after a command, its help\n"
      "  --version                       the version\n"
      "  --                              ends the options: what follows are arguments\n"
      "\n";
  char limits[200];
  std::snprintf(limits, sizeof limits,
                "Limits: a name holds at most %d characters, an address or a comment at most "
                "%d;\na book holds at most %d entries.\n\n",
                ABM_MAX_NAME_LENGTH, ABM_MAX_ADDRESS_LENGTH, ABM_MAX_ENTRIES);
  return text + limits + ExitStatusText();
}

std::string CommandHelp(const CommandRow &row) {
  std::string text = "usage: abm [-C DIR | -b NAME] " + Synopsis(row) + "\n\n" + row.details;
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const OptionRow &option : row.options) {
    if (option.name == nullptr) break;
    std::string form = option.name;
    if (option.alias != nullptr) form = std::string(option.alias) + ", " + form;
    if (option.value != nullptr) form += std::string(" ") + option.value;
    width = std::max(width, form.size());
    rows.emplace_back(form, option.help);
  }
  if (!rows.empty()) text += "\noptions:\n";
  for (const auto &[form, help] : rows) text += "  " + Padded(form, width + 2) + help + "\n";
  return text;
}

// The help of every command of a family, one after the other.
std::string FamilyHelp(const std::string &word) {
  std::string text;
  for (const CommandRow &row : kCommands) {
    if (std::strncmp(row.name, word.c_str(), word.size()) != 0 || row.name[word.size()] != ' ') {
      continue;
    }
    if (!text.empty()) text += '\n';
    text += CommandHelp(row);
  }
  return text;
}

int RunCompletion(const Command &command) { return CompletionCommand(command, kCommands); }

int RunHelp(const Command &command) {
  if (command.args.empty()) {
    std::fputs(Usage().c_str(), stdout);
    return kExitOk;
  }
  std::string name = command.args[0];
  if (command.args.size() > 1) name += " " + command.args[1];
  const CommandRow *row = FindCommand(name);
  if (row == nullptr && command.args.size() == 1 && IsFamily(name)) {
    std::fputs(FamilyHelp(name).c_str(), stdout);
    return kExitOk;
  }
  if (row == nullptr) {
    Error("unknown command \"%s\" (see 'abm help')", name.c_str());
    return kExitUsage;
  }
  std::fputs(CommandHelp(*row).c_str(), stdout);
  return kExitOk;
}

// The phases of parsing the command line.  Each returns -1 to go on, or
// the exit status to end with.
constexpr int kGoOn = -1;

// A word that is not an option at argv[*k]: the command (one word, or a
// family's two: "group add", which steps *k past the second) or, once the
// command is known, a positional argument.
int ParseWord(int argc, char **argv, int *k, Command *command) {
  std::string word = argv[*k];
  if (command->row != nullptr) {
    command->args.push_back(word);
    return kGoOn;
  }
  command->row = FindCommand(word);
  if (command->row != nullptr) return kGoOn;
  if (!IsFamily(word)) {
    Error("unknown command \"%s\" (see 'abm help')", word.c_str());
    return kExitUsage;
  }
  std::string second = *k + 1 < argc ? argv[*k + 1] : "";
  if (second == "-h" || second == "--help") {
    std::fputs(FamilyHelp(word).c_str(), stdout);
    return kExitOk;
  }
  command->row = FindCommand(word + " " + second);
  if (command->row == nullptr) {
    Error("'%s' needs one of %s%s%s (see 'abm help %s')", word.c_str(), FamilyWords(word).c_str(),
          second.empty() ? "" : ", not ", second.c_str(), word.c_str());
    return kExitUsage;
  }
  ++*k;
  return kGoOn;
}

const OptionRow kDirectory = {"--directory", "-C", "DIR", nullptr};
const OptionRow kBook = {"--book", "-b", "NAME", nullptr};

// The option row `name` names: -C or -b anywhere, else one of the command's.
const OptionRow *OptionNamed(const Command &command, const std::string &name) {
  if (name == kDirectory.name || name == kDirectory.alias) return &kDirectory;
  if (name == kBook.name || name == kBook.alias) return &kBook;
  if (command.row != nullptr) return FindOption(*command.row, name);
  return nullptr;
}

// The value of `option` (`arg` as typed): inline after "=", else the next
// argument, which steps *k; checked against what the option accepts.
int OptionValue(const OptionRow &option, const std::string &arg, bool inlineValue, int argc,
                char **argv, int *k, std::string *value) {
  if (option.value == nullptr) {
    if (!inlineValue) return kGoOn;
    Error("option %s takes no value", arg.c_str());
    return kExitUsage;
  }
  if (!inlineValue) {
    if (*k + 1 >= argc) {
      Error("option %s needs %s", arg.c_str(), option.value);
      return kExitUsage;
    }
    *value = argv[++*k];
  }
  if (Accepts(option, *value)) return kGoOn;
  if (IsChoice(option)) {
    Error("option %s takes one of %s, not \"%s\"", arg.c_str(), option.value, value->c_str());
  } else {
    Error("option %s needs %s", arg.c_str(), option.value);
  }
  return kExitUsage;
}

// An option at argv[*k]: help and version end the parse; any other is
// stored with its value in `command` (-C in *directoryGiven too, -b in
// *book).
int ParseOption(int argc, char **argv, int *k, Command *command, bool *directoryGiven,
                std::string *book) {
  std::string arg = argv[*k];
  if (arg == "-h" || arg == "--help") {
    std::fputs(command->row == nullptr ? Usage().c_str() : CommandHelp(*command->row).c_str(),
               stdout);
    return kExitOk;
  }
  if (arg == "--version") {
    std::printf("abm %s\n", ABM_VERSION);
    return kExitOk;
  }
  std::string value;
  size_t equals = arg.find('=');
  bool inlineValue = arg.compare(0, 2, "--") == 0 && equals != std::string::npos;
  if (inlineValue) {
    value = arg.substr(equals + 1);
    arg = arg.substr(0, equals);
  }
  const OptionRow *option = OptionNamed(*command, arg);
  if (option == nullptr) {
    if (command->row == nullptr) {
      Error("unknown option \"%s\" before the command (see 'abm help')", arg.c_str());
    } else {
      Error("'%s' takes no option \"%s\" (see 'abm help %s')", command->row->name, arg.c_str(),
            command->row->name);
    }
    return kExitUsage;
  }
  int status = OptionValue(*option, arg, inlineValue, argc, argv, k, &value);
  if (status != kGoOn) return status;
  if (option == &kDirectory) {
    command->directory = value;
    *directoryGiven = true;
  } else if (option == &kBook) {
    *book = value;
  } else {
    command->options[option->name] = value;
  }
  return kGoOn;
}

// Whether the command has as many arguments as its row allows.
int CheckArguments(const Command &command) {
  int count = static_cast<int>(command.args.size());
  const CommandRow &row = *command.row;
  if (count >= row.minArguments && (row.maxArguments < 0 || count <= row.maxArguments)) {
    return kGoOn;
  }
  if (row.maxArguments == 0) {
    Error("'%s' takes no argument \"%s\" (see 'abm help %s')", row.name, command.args[0].c_str(),
          row.name);
  } else {
    Error("usage: abm %s (see 'abm help %s')", Synopsis(row).c_str(), row.name);
  }
  return kExitUsage;
}

// Whether the book's directory is there for a command that needs it.  The
// default directory, until the first change makes it, holds an empty book:
// a fresh install reads as one (a mail client's first query prints no
// error).  A directory the user names, with -C or $ABM_DIR, must be there.
int CheckBookDirectory(const Command &command, bool directoryGiven) {
  if (!command.row->directoryMustExist) return kGoOn;
  DirectoryState state = StatDirectory(command.directory);
  if (state == kDirectoryPresent || (state == kDirectoryMissing && !directoryGiven)) return kGoOn;
  Error("no book in %s: %s", ShownPath(command.directory).c_str(),
        state == kDirectoryMissing ? "no such directory" : "not a directory");
  return kExitIo;
}

// Whether the command reaches a book at all: help and the completion
// scripts do not, so that a broken config cannot keep them from working.
bool NeedsBook(const Command &command) {
  if (command.row->run == RunHelp) return false;
  return command.row->run != RunCompletion || command.options.count("--names") != 0;
}

// The refusal of a listing's number when several books are configured and
// none is named: the number could be of any of them.
int CheckNumbers(const Command &command) {
  const CommandRow &row = *command.row;
  if (row.numbersFrom < 0 || command.config.books.size() < 2) return kGoOn;
  for (size_t k = static_cast<size_t>(row.numbersFrom); k < command.args.size(); ++k) {
    long index = 0;
    if (!ParseIndex(command.args[k], &index)) continue;
    Error(
        "%s is a number of one book's listing, and %s books are configured: name the book "
        "with -b NAME (%s)",
        command.args[k].c_str(), std::to_string(command.config.books.size()).c_str(),
        BookNames(command.config).c_str());
    return kExitUsage;
  }
  return kGoOn;
}

// The book the command works on when -C names none: -b's, else $ABM_DIR,
// else the config's default book (with no book named, every configured
// book for a command that goes over them all), else the default directory.
// *named is whether the directory was chosen rather than the default.
int SelectBook(Command *command, const std::string &book, bool *named) {
  std::string chosen = Environment("ABM_DIR").value_or("");
  command->directory = DefaultBookDirectory();
  *named = !chosen.empty();
  if ((book.empty() && !chosen.empty()) || !NeedsBook(*command)) return kGoOn;
  std::string error;
  bool unreadable = false;
  if (!ReadConfig(&command->config, &error, &unreadable)) {
    Error("%s", error.c_str());
    return unreadable ? kExitIo : kExitUsage;
  }
  const Config &config = command->config;
  const ConfiguredBook *selected = nullptr;
  if (!book.empty()) {
    selected = FindBook(config, book);
    if (selected == nullptr) {
      std::string where = ShownPath(config.path.empty() ? "the config" : config.path);
      if (config.books.empty()) {
        Error("no book named \"%s\": %s names no books", ShownPath(book).c_str(), where.c_str());
      } else {
        Error("no book named \"%s\" in %s (%s)", ShownPath(book).c_str(), where.c_str(),
              BookNames(config).c_str());
      }
      return kExitUsage;
    }
  } else if (!config.books.empty()) {
    selected = &config.books[config.defaultBook];
    // A sync without a vdir goes over every book that has one, however many.
    bool syncAll = command->row->run == RunSyncBooks && command->args.empty();
    command->searchAll = command->row->allBooks && (config.books.size() > 1 || syncAll);
    int status = CheckNumbers(*command);
    if (status != kGoOn) return status;
  }
  if (selected == nullptr) return kGoOn;
  command->directory = selected->directory;
  command->bookName = selected->name;
  command->readOnly = selected->readOnly;
  *named = true;
  if (command->row->changesBook && command->readOnly && !command->searchAll) {
    Error("the book \"%s\" is read-only (in %s); nothing changed",
          ShownPath(selected->name).c_str(), ShownPath(config.path).c_str());
    return kExitFailed;
  }
  return kGoOn;
}

// Parses argv into `command`; returns -1 to run it, or the exit status.
int Parse(int argc, char **argv, Command *command) {
  bool optionsEnded = false;
  bool directoryGiven = false;
  std::string book;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    int status = kGoOn;
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      status = ParseWord(argc, argv, &k, command);
    } else {
      status = ParseOption(argc, argv, &k, command, &directoryGiven, &book);
    }
    if (status != kGoOn) return status;
  }
  if (command->row == nullptr) {
    std::fputs(Usage().c_str(), stderr);
    return kExitUsage;
  }
  int status = CheckArguments(*command);
  if (status != kGoOn) return status;
  bool named = directoryGiven;
  if (!directoryGiven) status = SelectBook(command, book, &named);
  if (status != kGoOn || command->searchAll) return status;
  return CheckBookDirectory(*command, named);
}

}  // namespace

bool Command::Has(const char *option) const {
  // A handler asking for an option its row does not list is a slip of this
  // program, not of the user.
  if (FindOption(*row, option) == nullptr) std::abort();
  return options.count(option) != 0;
}

std::string Command::Value(const char *option) const {
  if (!Has(option)) return "";
  return options.at(option);
}

}  // namespace abmtool

int main(int argc, char **argv) {
  using namespace abmtool;
  std::vector<std::string> arguments = CommandLine(argc, argv);
  std::vector<char *> pointers;
  for (std::string &argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  Command command;
  int status = Parse(static_cast<int>(arguments.size()), pointers.data(), &command);
  if (status >= 0) return status;
  return command.row->run(command);
}

// abm: look after an address book from the command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

#ifndef ABM_VERSION
#define ABM_VERSION "unknown"
#endif

namespace abmtool {
namespace {

const char kUsage[] =
    "usage: abm [-C DIR] COMMAND [ARGS]\n"
    "\n"
    "Works on the address book ADDRBOOK.DAT in DIR (default: the current directory).\n"
    "\n"
    "commands:\n"
    "  list [--all] [--json]         the persons (with --all also the groups), numbered\n"
    "  add NAME ADDRESS [COMMENT]    add a person; a \"%\" in NAME joins two words of the\n"
    "                                sort word and shows as a blank\n"
    "  delete INDEX [--all]          delete the entry that 'list' (or 'list --all') numbers INDEX\n"
    "  expand GROUP [--flat] [--json]  the members of a group; --flat replaces nested groups\n"
    "                                by their members\n"
    "  dump                          the file as stored: IDs, members, offsets\n"
    "  check                         validate the file; one line per problem\n"
    "  export [--format vcard|csv|json] [-o FILE]\n"
    "                                every entry to standard output or FILE (default vcard)\n"
    "  import FILE [--format csv|vcard]\n"
    "                                add every person of FILE; the format is guessed from\n"
    "                                the extension (.csv, .vcf)\n"
    "  sync VDIR                     keep the book and a vdir (vCard files, one a contact,\n"
    "                                as vdirsyncer keeps them) in step both ways\n"
    "\n"
    "options:\n"
    "  -C DIR        the directory of the book\n"
    "  -h, --help    this text\n"
    "  --version     the version\n"
    "\n"
    "Limits: a name holds at most 24 characters, an address or a comment at most 255;\n"
    "a book holds at most 4095 entries.\n"
    "\n"
    "exit status: 0 done; 1 refused or failed (bad input, bad index, unknown group,\n"
    "problems found by check, records refused by import); 2 bad command line;\n"
    "3 a book or file that cannot be read or written.\n";

struct CommandEntry {
  const char *name;
  int (*run)(const Command &);
  const char *options;  // accepted option names, blank separated
};

const CommandEntry kCommands[] = {
    {"list", RunList, " --all --json "},
    {"add", RunAdd, " "},
    {"delete", RunDelete, " --all "},
    {"expand", RunExpand, " --flat --json "},
    {"dump", RunDump, " "},
    {"check", RunCheck, " "},
    {"export", RunExport, " --format -o --output "},
    {"import", RunImport, " --format "},
    {"sync", RunSync, " "},
};

bool Accepts(const CommandEntry *chosen, const std::string &option) {
  if (option == "-C" || option == "--directory") return true;
  if (chosen == nullptr) return false;
  return std::strstr(chosen->options, (" " + option + " ").c_str()) != nullptr;
}

bool TakesValue(const std::string &option) {
  return option == "-C" || option == "--directory" || option == "--format" || option == "-o" ||
         option == "--output";
}

}  // namespace
}  // namespace abmtool

int main(int argc, char **argv) {
  using namespace abmtool;
  Command command;
  const CommandEntry *chosen = nullptr;
  bool optionsEnded = false;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (chosen == nullptr) {
        for (const CommandEntry &candidate : kCommands) {
          if (arg == candidate.name) chosen = &candidate;
        }
        if (chosen == nullptr) {
          Error("unknown command \"%s\" (see 'abm --help')", arg.c_str());
          return kExitUsage;
        }
        command.name = arg;
      } else {
        command.args.push_back(arg);
      }
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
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
    if (!Accepts(chosen, arg)) {
      if (chosen == nullptr) {
        Error("unknown option \"%s\" before the command (see 'abm --help')", arg.c_str());
      } else {
        Error("'%s' takes no option \"%s\" (see 'abm --help')", chosen->name, arg.c_str());
      }
      return kExitUsage;
    }
    if (TakesValue(arg)) {
      if (!inlineValue) {
        if (k + 1 >= argc) {
          Error("option %s needs a value", arg.c_str());
          return kExitUsage;
        }
        value = argv[++k];
      }
      if (arg == "-C" || arg == "--directory") command.directory = value;
      if (arg == "--format") command.format = value;
      if (arg == "-o" || arg == "--output") command.output = value;
    } else if (inlineValue) {
      Error("option %s takes no value", arg.c_str());
      return kExitUsage;
    } else {
      if (arg == "--all") command.all = true;
      if (arg == "--flat") command.flat = true;
      if (arg == "--json") command.json = true;
    }
  }
  if (chosen == nullptr) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (command.directory.empty()) {
    Error("-C needs a directory");
    return kExitUsage;
  }
  bool takesArgs = command.name == "add" || command.name == "delete" || command.name == "expand" ||
                   command.name == "import" || command.name == "sync";
  if (!takesArgs && !command.args.empty()) {
    Error("'%s' takes no argument \"%s\" (see 'abm --help')", chosen->name,
          command.args[0].c_str());
    return kExitUsage;
  }
  return chosen->run(command);
}

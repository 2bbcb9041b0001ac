// Shell completion: what may come at a place of a command line, read from
// the command table (commands, options, their words) and from the book
// (group and entry names).  The bash and zsh scripts of tools/completion/
// ask for it as "abm __complete CWORD WORD...".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/pick.h"
#include "system/system.h"

namespace abmtool {

namespace {

struct Table {
  const CommandRow *rows;
  size_t count;
};

// The words of a command line as the shell split them: bash splits
// "--format=csv" into three words.  A word is unquoted as the shell would.
std::string Unquoted(const std::string &word) {
  std::string out;
  char quote = 0;
  for (size_t k = 0; k < word.size(); ++k) {
    char c = word[k];
    if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == '\\' && quote != '\'' && k + 1 < word.size()) {
      out.push_back(word[++k]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const CommandRow *Find(const Table &table, const std::string &name) {
  for (size_t k = 0; k < table.count; ++k) {
    if (name == table.rows[k].name) return &table.rows[k];
  }
  return nullptr;
}

bool IsFamilyWord(const Table &table, const std::string &word) {
  for (size_t k = 0; k < table.count; ++k) {
    const char *name = table.rows[k].name;
    if (std::strncmp(name, word.c_str(), word.size()) == 0 && name[word.size()] == ' ') return true;
  }
  return false;
}

const OptionRow *OptionOf(const CommandRow *row, const std::string &word) {
  static const OptionRow kDirectory = {"--directory", "-C", "DIR", nullptr};
  if (word == kDirectory.name || word == kDirectory.alias) return &kDirectory;
  if (row == nullptr) return nullptr;
  for (const OptionRow &option : row->options) {
    if (option.name == nullptr) break;
    if (word == option.name || (option.alias != nullptr && word == option.alias)) return &option;
  }
  return nullptr;
}

// The words that may stand first: each command, a family once.
std::vector<std::string> FirstWords(const Table &table) {
  std::vector<std::string> words;
  for (size_t k = 0; k < table.count; ++k) {
    std::string name = table.rows[k].name;
    name = name.substr(0, name.find(' '));
    if (words.empty() || words.back() != name) words.push_back(name);
  }
  return words;
}

std::vector<std::string> SecondWords(const Table &table, const std::string &family) {
  std::vector<std::string> words;
  for (size_t k = 0; k < table.count; ++k) {
    std::string name = table.rows[k].name;
    if (name.compare(0, family.size() + 1, family + " ") == 0) {
      words.push_back(name.substr(family.size() + 1));
    }
  }
  return words;
}

std::vector<std::string> OptionWords(const CommandRow *row) {
  std::vector<std::string> words = {"-C", "--directory", "--help"};
  if (row == nullptr) words.push_back("--version");
  for (const OptionRow *option = row != nullptr ? row->options : nullptr;
       option != nullptr && option->name != nullptr; ++option) {
    words.push_back(option->name);
    if (option->alias != nullptr) words.push_back(option->alias);
  }
  return words;
}

// What the row's arguments call positional argument `k` ("GROUP",
// "MEMBER", "INDEX|NAME"), without brackets and dots; the last one repeats
// when it ends in "...".
std::string ArgumentKind(const CommandRow &row, size_t k) {
  std::vector<std::string> kinds;
  std::string arguments = row.arguments;
  for (size_t at = 0; at < arguments.size();) {
    size_t end = arguments.find(' ', at);
    if (end == std::string::npos) end = arguments.size();
    kinds.push_back(arguments.substr(at, end - at));
    at = end + 1;
  }
  if (kinds.empty()) return "";
  std::string kind = k < kinds.size() ? kinds[k] : kinds.back();
  bool repeats =
      kinds.back().size() > 3 && kinds.back().compare(kinds.back().size() - 3, 3, "...") == 0;
  if (k >= kinds.size() && !repeats) return "";
  std::string bare;
  for (char c : kind) {
    if (c != '[' && c != ']' && c != '.') bare.push_back(c);
  }
  return bare;
}

// The book's group names, or every entry's, as the terminal shows them.
std::vector<std::string> BookNames(const std::string &directory, bool groupsOnly) {
  std::vector<std::string> names;
  if (StatDirectory(directory) != kDirectoryPresent) return names;
  Book book(directory);
  std::vector<Entry> entries;
  if (book.instance == nullptr || !ReadEntries(book.instance, true, &entries)) return names;
  for (const Entry &entry : entries) {
    if (!groupsOnly || entry.group) names.push_back(BookToTerminal(entry.name));
  }
  return names;
}

std::vector<std::string> ChoicesOf(const OptionRow &option) {
  std::vector<std::string> choices;
  std::string value = option.value != nullptr ? option.value : "";
  if (value.find('|') == std::string::npos) return choices;  // a file, a name: the shell's own
  for (size_t at = 0; at <= value.size();) {
    size_t end = value.find('|', at);
    if (end == std::string::npos) end = value.size();
    choices.push_back(value.substr(at, end - at));
    at = end + 1;
  }
  return choices;
}

// The candidates that begin with `typed`: as typed first, and for names
// without regard to case or accents when none does.
void PrintMatching(const std::vector<std::string> &candidates, const std::string &typed,
                   bool names) {
  std::vector<std::string> exact, folded;
  std::string book, problem;
  bool foldable = names && ArgumentToBook(typed, &book, &problem);
  std::string key = foldable ? SearchFolded(book) : "";
  for (const std::string &candidate : candidates) {
    if (candidate.compare(0, typed.size(), typed) == 0) {
      exact.push_back(candidate);
    } else if (foldable) {
      std::string bookCandidate;
      if (ArgumentToBook(candidate, &bookCandidate, &problem) &&
          SearchFolded(bookCandidate).compare(0, key.size(), key) == 0) {
        folded.push_back(candidate);
      }
    }
  }
  for (const std::string &word : exact.empty() ? folded : exact) std::printf("%s\n", word.c_str());
}

}  // namespace

int RunCompletion(const CommandRow *rows, size_t count, int argc, char **argv) {
  Table table{rows, count};
  // argv: abm __complete CWORD abm WORD...
  if (argc < 4) return kExitUsage;
  size_t current = static_cast<size_t>(std::atoi(argv[2]));
  std::vector<std::string> words;
  for (int k = 4; k < argc; ++k) words.push_back(Unquoted(argv[k]));
  if (current == 0) return kExitOk;
  --current;  // words leave out "abm"
  while (words.size() <= current) words.push_back("");
  const std::string typed = words[current];
  const CommandRow *row = nullptr;
  std::string family, directory;
  size_t positional = 0;
  const OptionRow *pending = nullptr;  // an option whose value comes next
  bool optionsEnded = false;
  for (size_t k = 0; k < current; ++k) {
    const std::string &word = words[k];
    if (pending != nullptr) {
      if (word == "=") continue;
      if (std::strcmp(pending->name, "--directory") == 0) directory = word;
      pending = nullptr;
      continue;
    }
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
      const OptionRow *option = OptionOf(row, word.substr(0, word.find('=')));
      if (option != nullptr && option->value != nullptr && word.find('=') == std::string::npos) {
        pending = option;
      }
    } else if (row == nullptr && !family.empty()) {
      row = Find(table, family + " " + word);
    } else if (row == nullptr) {
      row = Find(table, word);
      if (row == nullptr && IsFamilyWord(table, word)) family = word;
    } else {
      ++positional;
    }
  }
  if (pending != nullptr) {
    PrintMatching(ChoicesOf(*pending), typed == "=" ? "" : typed, false);
    return kExitOk;
  }
  if (!optionsEnded && !typed.empty() && typed[0] == '-') {
    PrintMatching(OptionWords(row), typed, false);
    return kExitOk;
  }
  if (row == nullptr) {
    PrintMatching(family.empty() ? FirstWords(table) : SecondWords(table, family), typed, false);
    return kExitOk;
  }
  std::string kind = ArgumentKind(*row, positional);
  if (directory.empty()) directory = DefaultBookDirectory();
  if (kind == "COMMAND") {
    PrintMatching(FirstWords(table), typed, false);
  } else if (kind == "GROUP") {
    PrintMatching(BookNames(directory, true), typed, true);
  } else if (kind == "MEMBER" || kind == "INDEX|NAME" || kind == "A" || kind == "B") {
    PrintMatching(BookNames(directory, false), typed, true);
  }
  return kExitOk;
}

}  // namespace abmtool

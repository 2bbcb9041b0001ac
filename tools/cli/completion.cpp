// abm completion: shell scripts that complete abm's command line.  What
// they know of the commands (names, options, what each option and argument
// takes) is written from the command table, so a new row completes at once;
// the names of entries and groups they ask the tool for while completing,
// from the book the command line names.
#include "cli/completion.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/pick.h"
#include "system/system.h"

namespace abmtool {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The word of the scripts for what a placeholder or an option's value
// takes: "entries" or "groups" (names from the book), "files", "dirs",
// "commands", a choice as written ("csv|vcard"), or "text" (nothing to
// offer).
std::string KindOf(std::string word) {
  if (word.size() >= 3 && word.compare(word.size() - 3, 3, "...") == 0) {
    return KindOf(word.substr(0, word.size() - 3)) + "...";
  }
  if (word.size() >= 2 && word.front() == '[' && word.back() == ']') {
    return KindOf(word.substr(1, word.size() - 2));
  }
  bool placeholder = true;
  for (char c : word) placeholder = placeholder && !std::islower(static_cast<unsigned char>(c));
  if (!placeholder) return word;
  std::string alternatives = "|" + word + "|";
  if (alternatives.find("|NAME|") != std::string::npos && word != "NAME") return "entries";
  if (word == "MEMBER" || word == "A" || word == "B") return "entries";  // merge A B
  if (word == "GROUP") return "groups";
  if (word == "FILE") return "files";
  if (word == "DIR" || word == "VDIR") return "dirs";
  if (word == "COMMAND") return "commands";
  if (word == "SHELL") return "bash|zsh";
  return "text";
}

// What the scripts know, as the table says it.
struct CompletionData {
  std::string commands;  // the first words, "list add ... group ..."
  Pairs families;        // "group" -> "new add remove"
  Pairs options;         // command -> its options; "abm" -> those before any command
  Pairs values;          // "command option" -> the kind of its value
  Pairs arguments;       // command -> the kinds of its arguments, "groups entries..."
};

void AddWord(std::string *list, const std::string &word) {
  if (!list->empty()) list->push_back(' ');
  list->append(word);
}

CompletionData DataOf(std::span<const CommandRow> table) {
  CompletionData data;
  data.options.emplace_back("abm", "-C --directory -b --book -h --help --version");
  data.values.emplace_back("abm -C", "dirs");
  data.values.emplace_back("abm --directory", "dirs");
  data.values.emplace_back("abm -b", "books");
  data.values.emplace_back("abm --book", "books");
  std::set<std::string> firstWords;
  for (const CommandRow &row : table) {
    std::string name = row.name;
    size_t blank = name.find(' ');
    std::string first = name.substr(0, blank);
    if (firstWords.insert(first).second) AddWord(&data.commands, first);
    if (blank != std::string::npos) {
      if (data.families.empty() || data.families.back().first != first) {
        data.families.emplace_back(first, "");
      }
      AddWord(&data.families.back().second, name.substr(blank + 1));
    }
    std::string options;
    for (const OptionRow &option : row.options) {
      if (option.name == nullptr) break;
      for (const char *form : {option.alias, option.name}) {
        if (form == nullptr) continue;
        AddWord(&options, form);
        if (option.value != nullptr)
          data.values.emplace_back(name + " " + form, KindOf(option.value));
      }
    }
    data.options.emplace_back(name, options);
    std::string kinds, arguments = row.arguments;
    for (size_t at = 0; at < arguments.size();) {
      size_t end = arguments.find(' ', at);
      if (end == std::string::npos) end = arguments.size();
      if (end > at) AddWord(&kinds, KindOf(arguments.substr(at, end - at)));
      at = end + 1;
    }
    data.arguments.emplace_back(name, kinds);
  }
  return data;
}

std::string SingleQuoted(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string BashArray(const char *name, const Pairs &pairs) {
  std::string text = std::string("declare -gA ") + name + "=(\n";
  for (const auto &[key, value] : pairs) {
    text += "  [" + SingleQuoted(key) + "]=" + SingleQuoted(value) + "\n";
  }
  return text + ")\n";
}

std::string ZshArray(const char *name, const Pairs &pairs) {
  std::string text = std::string("typeset -gA ") + name + "\n" + name + "=(\n";
  for (const auto &[key, value] : pairs) {
    text += "  " + SingleQuoted(key) + " " + SingleQuoted(value) + "\n";
  }
  return text + ")\n";
}

const char kBashHead[] =
    "# bash completion for abm, written by 'abm completion bash' from the tool's\n"
    "# table of commands.  The names of entries and groups come from the book the\n"
    "# command line names (-C DIR, -b NAME), else from every configured book, and\n"
    "# the names of books from the config, through 'abm completion --names'.\n";

// Walks the words before the one being completed: options and their values
// (also "--format=csv", which bash splits at "="), the command, and how
// many arguments it has, then offers what the word's place takes.
// clang-format off
const char kBashBody[] = R"script(
# The word as the command will get it: without its opening quote and
# backslashes, "~/" as the home directory.
_abm_dequote() {
  local word=$1 out= k
  case $word in
  \'*) out=${word:1} word= ;;
  \"*) word=${word:1} ;;
  esac
  for ((k = 0; k < ${#word}; k++)); do
    [[ ${word:k:1} == \\ ]] && ((k++))
    out+=${word:k:1}
  done
  [[ $out == "~/"* ]] && out=$HOME/${out:2}
  printf '%s' "$out"
}

# Adds to COMPREPLY what a place of KIND offers for the word being completed.
_abm_offer() {
  local kind=$1 item
  local -a items
  case $kind in
  files | dirs)
    compopt -o filenames 2>/dev/null
    mapfile -t items < <(compgen "-${kind:0:1}" -- "$_abm_cur")
    COMPREPLY+=("${items[@]}")
    return ;;
  entries | groups | books)
    # Readline quotes the names as file names: a blank gets its backslash,
    # or an opening quote its closing one.
    compopt -o filenames 2>/dev/null
    # The tool picks the names the word begins as the commands match them,
    # without regard to case and accents.
    mapfile -t items < <("${_abm_tool[@]}" completion --names "$kind" --matching "$_abm_cur" \
      2>/dev/null)
    COMPREPLY+=("${items[@]}")
    return ;;
  commands) read -ra items <<<"$_abm_commands" ;;
  *'|'*) IFS='|' read -ra items <<<"$kind" ;;
  *) return ;;
  esac
  for item in "${items[@]}"; do
    [[ -n $item && $item == "$_abm_cur"* ]] && COMPREPLY+=("$item")
  done
}

_abm() {
  local _abm_cur
  _abm_cur=$(_abm_dequote "${COMP_WORDS[COMP_CWORD]}")
  local -a _abm_tool=("$(_abm_dequote "$1")")
  COMPREPLY=()
  local command= word kind ended= k=1 count=0
  while ((k < COMP_CWORD)); do
    word=${COMP_WORDS[k]}
    ((k++))
    if [[ -z $ended && $word == -?* ]]; then
      if [[ $word == -- ]]; then
        ended=1
        continue
      fi
      kind=${_abm_values["$command $word"]:-${_abm_values["abm $word"]}}
      [[ -z $kind ]] && continue
      if [[ ${COMP_WORDS[k]} == = ]]; then
        if ((k == COMP_CWORD)); then
          _abm_cur=
          _abm_offer "$kind"
          return
        fi
        ((k++))
      fi
      if ((k == COMP_CWORD)); then
        _abm_offer "$kind"
        return
      fi
      [[ $word == -C || $word == --directory ]] &&
        _abm_tool+=(-C "$(_abm_dequote "${COMP_WORDS[k]}")")
      [[ $word == -b || $word == --book ]] &&
        _abm_tool+=(-b "$(_abm_dequote "${COMP_WORDS[k]}")")
      ((k++))
      continue
    fi
    if [[ -z $command ]]; then
      command=$word
      if [[ -n ${_abm_family[$word]} ]]; then
        if ((k == COMP_CWORD)); then
          _abm_offer "${_abm_family[$word]// /|}"
          return
        fi
        command+=" ${COMP_WORDS[k]}"
        ((k++))
      fi
      continue
    fi
    ((count++))
  done
  if [[ -z $ended && $_abm_cur == -* ]]; then
    local options="${_abm_options[${command:-abm}]} ${_abm_options[abm]}"
    _abm_offer "${options// /|}"
    return
  fi
  if [[ -z $command ]]; then
    _abm_offer commands
    return
  fi
  local -a kinds
  read -ra kinds <<<"${_abm_arguments[$command]}"
  kind=${kinds[count]}
  if [[ -z $kind && ${#kinds[@]} -gt 0 && ${kinds[-1]} == *... ]]; then
    kind=${kinds[-1]}
  fi
  _abm_offer "${kind%...}"
}

complete -F _abm abm
)script";
// clang-format on

const char kZshHead[] =
    "#compdef abm\n"
    "# zsh completion for abm, written by 'abm completion zsh' from the tool's\n"
    "# table of commands.  The names of entries and groups come from the book the\n"
    "# command line names (-C DIR, -b NAME), else from every configured book, and\n"
    "# the names of books from the config, through 'abm completion --names'.\n";

// clang-format off
const char kZshBody[] = R"script(
# Offers what a place of KIND takes.
_abm_offer() {
  local kind=$1
  local -a items
  case $kind in
  files) _files; return ;;
  dirs) _files -/; return ;;
  entries|groups|books)
    # The tool picks the names the word begins, without regard to case and
    # accents, as the commands match them.
    items=("${(@f)$("${_abm_tool[@]}" completion --names $kind --matching "${(Q)PREFIX}" \
      2>/dev/null)}")
    items=(${items:#})
    compadd -U -a items
    return ;;
  commands) items=(${=_abm_commands}) ;;
  *'|'*) items=(${(s:|:)kind}) ;;
  *) return 1 ;;
  esac
  items=(${items:#})
  compadd -a items
}

# A word of the command line as the command will get it.
_abm_path() {
  local path=${(Q)1}
  [[ $path == '~/'* ]] && path=$HOME/${path#\~/}
  print -r -- $path
}

_abm() {
  local -a _abm_tool
  _abm_tool=("$(_abm_path ${words[1]})")
  local command= word kind ended= k=2 count=0
  while (( k < CURRENT )); do
    word=${words[k]}
    (( k++ ))
    if [[ -z $ended && $word == -?* ]]; then
      if [[ $word == -- ]]; then
        ended=1
        continue
      fi
      if [[ $word == --*=* ]]; then
        [[ $word == --directory=* ]] && _abm_tool+=(-C "$(_abm_path ${word#*=})")
        [[ $word == --book=* ]] && _abm_tool+=(-b "${(Q)${word#*=}}")
        continue
      fi
      kind=${_abm_values[$command $word]:-${_abm_values[abm $word]}}
      [[ -z $kind ]] && continue
      if (( k == CURRENT )); then
        _abm_offer $kind
        return
      fi
      [[ $word == (-C|--directory) ]] && _abm_tool+=(-C "$(_abm_path ${words[k]})")
      [[ $word == (-b|--book) ]] && _abm_tool+=(-b "${(Q)words[k]}")
      (( k++ ))
      continue
    fi
    if [[ -z $command ]]; then
      command=$word
      if [[ -n ${_abm_family[$word]} ]]; then
        if (( k == CURRENT )); then
          _abm_offer ${_abm_family[$word]// /|}
          return
        fi
        command+=" ${words[k]}"
        (( k++ ))
      fi
      continue
    fi
    (( count++ ))
  done
  if [[ -z $ended && $PREFIX == --*=* ]]; then
    kind=${_abm_values[$command ${PREFIX%%=*}]:-${_abm_values[abm ${PREFIX%%=*}]}}
    compset -P '*='
    _abm_offer $kind
    return
  fi
  if [[ -z $ended && $PREFIX == -* ]]; then
    local options="${_abm_options[${command:-abm}]} ${_abm_options[abm]}"
    _abm_offer ${options// /|}
    return
  fi
  if [[ -z $command ]]; then
    _abm_offer commands
    return
  fi
  local -a kinds
  kinds=(${=_abm_arguments[$command]})
  kind=${kinds[count + 1]}
  if [[ -z $kind && ${#kinds} -gt 0 && ${kinds[-1]} == *... ]]; then
    kind=${kinds[-1]}
  fi
  _abm_offer ${kind%...}
}

_abm "$@"
)script";
// clang-format on

std::string Script(std::span<const CommandRow> table, bool bash) {
  CompletionData data = DataOf(table);
  std::string text = bash ? kBashHead : kZshHead;
  text += "\n";
  if (bash) {
    text += "_abm_commands=" + SingleQuoted(data.commands) + "\n";
    text += BashArray("_abm_family", data.families) + BashArray("_abm_options", data.options) +
            BashArray("_abm_values", data.values) + BashArray("_abm_arguments", data.arguments);
    return text + kBashBody;
  }
  text += "typeset -g _abm_commands=" + SingleQuoted(data.commands) + "\n";
  text += ZshArray("_abm_family", data.families) + ZshArray("_abm_options", data.options) +
          ZshArray("_abm_values", data.values) + ZshArray("_abm_arguments", data.arguments);
  return text + kZshBody;
}

// The names of one book, one a line, each once (`printed`), those that
// begin with `folded` (SearchFolded; "" for all); a name that would break
// the line (a control character, which only other programs store) is left
// out.
int PrintBookNames(const std::string &directory, bool groupsOnly, const std::string &folded,
                   std::set<std::string> *printed) {
  if (StatDirectory(directory) != kDirectoryPresent) return kExitOk;
  Book book(directory);
  std::vector<Entry> entries;
  if (book.instance == nullptr || !ReadEntries(book.instance, true, &entries)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  for (const Entry &entry : entries) {
    if (groupsOnly && !entry.group) continue;
    if (!folded.empty() && SearchFolded(entry.name).compare(0, folded.size(), folded) != 0)
      continue;
    bool plain = true;
    for (char c : entry.name) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    if (plain && printed->insert(entry.name).second) {
      std::printf("%s\n", BookToTerminal(entry.name).c_str());
    }
  }
  return kExitOk;
}

// The names of entries or groups of the command's book, or of every
// configured book; or the names of the books.
int PrintNames(const Command &command, const std::string &kind) {
  // With --matching, only the names the word begins, as the commands match
  // them: without regard to case and accents.
  std::string word, problem;
  if (command.Has("--matching") && !ArgumentToBook(command.Value("--matching"), &word, &problem)) {
    return kExitOk;  // no name begins with what the book cannot hold
  }
  std::string folded = SearchFolded(word);
  if (kind == "books") {
    Config config = command.config;
    std::string error;
    bool unreadable = false;
    // -C or $ABM_DIR chose a book without reading the config.
    if (config.path.empty() && !ReadConfig(&config, &error, &unreadable)) return kExitOk;
    for (const ConfiguredBook &book : config.books) {
      std::string name;
      bool begins = folded.empty() || (ArgumentToBook(book.name, &name, &problem) &&
                                       SearchFolded(name).compare(0, folded.size(), folded) == 0);
      if (begins) std::printf("%s\n", book.name.c_str());
    }
    return kExitOk;
  }
  std::set<std::string> printed;
  bool groups = kind == "groups";
  if (!command.searchAll) return PrintBookNames(command.directory, groups, folded, &printed);
  int status = kExitOk;
  for (const ConfiguredBook &book : command.config.books) {
    status = std::max(status, PrintBookNames(book.directory, groups, folded, &printed));
  }
  return status;
}

}  // namespace

int CompletionCommand(const Command &command, std::span<const CommandRow> table) {
  if (command.Has("--names")) {
    if (!command.args.empty()) {
      Error("'completion' takes --names or a shell, not both (see 'abm help completion')");
      return kExitUsage;
    }
    return PrintNames(command, command.Value("--names"));
  }
  std::string shell = command.args.empty() ? "" : command.args[0];
  if (shell != "bash" && shell != "zsh") {
    Error("'completion' needs the shell, bash or zsh%s%s (see 'abm help completion')",
          shell.empty() ? "" : ", not ", shell.c_str());
    return kExitUsage;
  }
  std::fputs(Script(table, shell == "bash").c_str(), stdout);
  return kExitOk;
}

}  // namespace abmtool

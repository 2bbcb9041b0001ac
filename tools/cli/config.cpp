// Reading the config file: one section a book, a few keys each.
#include "cli/config.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/shared.h"
#include "system/files.h"
#include "system/system.h"

namespace abmtool {

namespace {

// A config of a few books is a few hundred bytes; more is not a config.
constexpr uint64_t kConfigLimit = 1 << 20;

// Strips blanks and tabs only. Text made of nothing else gives "", which lets callers test for a
// missing key, value or line with empty().
std::string Trimmed(const std::string &text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// The line without its comment: "#" at its start or after a blank, so
// that a "#" inside a path stays.
std::string WithoutComment(const std::string &line) {
  // Cuts at the first "#" that qualifies: "directory = /a#b # mine" loses only " mine" and the
  // second "#", and the blank left at the end is for the caller to trim.
  for (size_t k = 0; k < line.size(); ++k) {
    if (line[k] == '#' && (k == 0 || line[k - 1] == ' ' || line[k - 1] == '\t')) {
      return line.substr(0, k);
    }
  }
  return line;
}

// Takes both Unix and Windows forms on every platform. "C:/x" passes, but "C:x" does not, since it
// depends on the current directory of the drive. The size test keeps path[2] in range.
bool IsAbsolute(const std::string &path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
         (path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/'));
}

// A name or value of the config, in quotes for a message.
std::string InQuotes(const std::string &text) {
  return std::string(1, '"').append(ShownPath(text)).append(1, '"');
}

// The cast keeps bytes from 0x80 up from looking negative, and so below 0x20, where char is
// signed. A tab counts as a control character here.
bool HasControl(const std::string &text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Holds what has to last from one line to the next while ParseConfig feeds it. The section being
// read is the last of config->books, and no books means the part before the first header. `home`
// is a reference, and the pointers are not owned, so all three must outlive the parser.
struct Parser {
  Parser(const std::string &homeDirectory, Config *into, std::string *why)
      : home(homeDirectory), config(into), error(why) {}
  const std::string &home;
  Config *config;
  std::string *error;
  int line = 0;
  // Kept as text until the end, because the book it names can only come further down. Empty means
  // no default was given.
  std::string defaultName;
  int defaultLine = 0;
  // Emptied by each new header, so the same key may appear once in every section.
  std::vector<std::string> keysSeen;  // of the current section

  // Returns false in every case, so that a check can report and leave in one statement.
  bool Fail(const std::string &what) {
    *error = ShownPath(config->path) + ":" + std::to_string(line) + ": " + what;
    return false;
  }

  // A path value: "~/" is the home directory; relative paths would change
  // with the directory the tool runs in, so they are refused.
  bool PathValue(const std::string &key, const std::string &value, std::string *path) {
    if (value.empty()) return Fail(key + " needs a path");
    *path = value;
    // Only "~" alone or before a separator is expanded. "~ann/x" stays as written and is refused
    // below as not absolute.
    if (value == "~" || value.compare(0, 2, "~/") == 0 || value.compare(0, 2, "~\\") == 0) {
      if (home.empty()) return Fail("\"~\" in " + key + ", but there is no home directory");
      *path = home + value.substr(1);
    }
    // Tests the expanded path, so a relative home directory is refused too, while the message
    // shows the value as the user wrote it.
    if (!IsAbsolute(*path)) {
      return Fail(key + " " + InQuotes(value) + " is not an absolute path (nor starts with ~/)");
    }
    // "~/x/" and "~/x" are one directory.
    while (path->size() > 1 && (path->back() == '/' || path->back() == '\\') &&
           (*path)[path->size() - 2] != ':') {
      // Finish compares paths as text, so the ending must not make two spellings of one directory
      // differ. "/a//" becomes "/a", while "/" and "C:/" keep their separator, without which they
      // would mean something else.
      path->pop_back();
    }
    return true;
  }

  bool Header(const std::string &text) {
    // ParseConfig calls this only for a line that starts with "[". A lone "[" fails here, so the
    // text has at least two characters below and size() - 2 cannot wrap around.
    if (text.back() != ']') return Fail("a section's header ends with \"]\"");
    std::string name = Trimmed(text.substr(1, text.size() - 2));
    if (name.empty()) return Fail("a book needs a name between \"[\" and \"]\"");
    if (name.find_first_of("[]=#") != std::string::npos || HasControl(name)) {
      return Fail("the book's name " + InQuotes(name) + " holds a character names cannot hold");
    }
    // The previous section has to be checked before the new book is added, because Finish looks at
    // the last book of the list.
    if (!Finish()) return false;
    if (const ConfiguredBook *other = FindBook(*config, name)) {
      return Fail("the book " + InQuotes(name) + " is named twice (first on line " +
                  std::to_string(other->line) + ")");
    }
    ConfiguredBook book;
    book.name = name;
    book.line = line;
    config->books.push_back(book);
    keysSeen.clear();
    return true;
  }

  bool Setting(const std::string &text) {
    // Splits at the first "=", so a path may hold more of them: "directory = /a=b" gives the value
    // "/a=b".
    size_t equals = text.find('=');
    if (equals == std::string::npos) {
      return Fail("expected \"[NAME]\", \"KEY = VALUE\" or a comment");
    }
    std::string key = Trimmed(text.substr(0, equals));
    std::string value = Trimmed(text.substr(equals + 1));
    if (config->books.empty()) {
      if (key != "default") {
        return Fail("only \"default\" comes before the first book; " + InQuotes(key) +
                    " belongs in a book's section");
      }
      // An empty name works as the mark for "not given yet" because the next check refuses an
      // empty value.
      if (!defaultName.empty()) return Fail("\"default\" is given twice");
      if (value.empty()) return Fail("default needs a book's name");
      defaultName = value;
      defaultLine = line;
      return true;
    }
    ConfiguredBook &book = config->books.back();
    if (key != "directory" && key != "vdir" && key != "read-only") {
      return Fail("unknown key " + InQuotes(key) + " (a book takes directory, vdir, read-only)");
    }
    // The fields alone could not show a repeated key: "read-only = no" leaves readOnly at its
    // initial false.
    for (const std::string &seen : keysSeen) {
      if (seen == key) return Fail(key + " is given twice for the book " + InQuotes(book.name));
    }
    keysSeen.push_back(key);
    if (key == "directory") return PathValue(key, value, &book.directory);
    if (key == "vdir") return PathValue(key, value, &book.vdir);
    std::string word = value;
    // Lower-cases a copy, so "Yes" and "ON" are accepted and the message can still quote the value
    // as written.
    for (char &c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "yes" || word == "true" || word == "on") {
      book.readOnly = true;
    } else if (word != "no" && word != "false" && word != "off") {
      return Fail("read-only takes yes or no, not " + InQuotes(value));
    }
    return true;
  }

  // The checks of a section once it is complete.
  bool Finish() {
    // Runs at each header, for the section before it, and once more at the end of the text. At the
    // first header there is no section yet to check.
    if (config->books.empty()) return true;
    const ConfiguredBook &book = config->books.back();
    if (book.directory.empty()) {
      line = book.line;
      return Fail("the book " + InQuotes(book.name) + " has no directory");
    }
    // Two books on one directory, or syncing with one vdir, would mix up
    // what sync keeps of each.
    for (size_t k = 0; k + 1 < config->books.size(); ++k) {
      const ConfiguredBook &other = config->books[k];
      line = book.line;
      if (other.directory == book.directory) {
        return Fail("the book " + InQuotes(book.name) + " has the directory of " +
                    InQuotes(other.name));
      }
      // Books without a vdir all have "" here and must not count as sharing one.
      if (!book.vdir.empty() && other.vdir == book.vdir) {
        return Fail("the book " + InQuotes(book.name) + " has the vdir of " + InQuotes(other.name));
      }
    }
    return true;
  }
};

}  // namespace

bool ParseConfig(const std::string &text, const std::string &home, Config *config,
                 std::string *error) {
  Parser parser(home, config, error);
  // Drops the result of an earlier parse but leaves config->path alone, since error messages begin
  // with it.
  config->books.clear();
  config->defaultBook = 0;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    // The last line may lack its newline; it then runs to the end of the text, and the next `at`
    // lies past the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    ++parser.line;
    std::string raw = text.substr(at, end - at);
    at = end + 1;
    // Files with Windows line ends leave a "\r" on each line, which the check for control
    // characters would otherwise refuse.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = Trimmed(WithoutComment(raw));
    if (line.empty()) continue;
    // The comment and the outer blanks are gone by now, so a tab before a comment or a control
    // character inside one does no harm.
    if (HasControl(line)) return parser.Fail("a control character");
    if (!(line[0] == '[' ? parser.Header(line) : parser.Setting(line))) return false;
  }
  // No header follows the last section, so its checks have to be made here.
  if (!parser.Finish()) return false;
  if (!parser.defaultName.empty()) {
    // Points the message at the line that gave the default, since reading has reached the end of
    // the file by now.
    parser.line = parser.defaultLine;
    const ConfiguredBook *chosen = FindBook(*config, parser.defaultName);
    if (chosen == nullptr) {
      return parser.Fail("default names " + InQuotes(parser.defaultName) +
                         ", which is no book here" +
                         (config->books.empty() ? "" : " (" + BookNames(*config) + ")"));
    }
    // Stored as an index rather than a pointer, so it stays right when the Config is copied.
    // `chosen` points into config->books, which makes the subtraction valid.
    config->defaultBook = static_cast<size_t>(chosen - config->books.data());
  }
  return true;
}

std::string ConfigPath() {
  // A relative XDG_CONFIG_HOME is to be ignored.
  std::string base = Environment("XDG_CONFIG_HOME").value_or("");
  // An unset variable gives "", which is not absolute either, so both cases take the fallback.
  if (!IsAbsolute(base)) base = ConfigHomeFallback();
  if (base.empty()) return "";
  char separator = SeparatorAfter(base);
  // Adds a separator only where the base lacks one: "/home/u/.config" and "/home/u/.config/" both
  // give "/home/u/.config/abm/config".
  if (base.back() != '/' && base.back() != '\\') base.push_back(separator);
  return base + "abm" + separator + "config";
}

bool ReadConfig(Config *config, std::string *error, bool *unreadable) {
  // Set before anything can fail: the messages here and in ParseConfig name the file, and
  // PrintNames takes an empty path as a sign that the config was not read.
  config->path = ConfigPath();
  config->present = false;
  *unreadable = false;
  if (config->path.empty()) return true;
  std::string text;
  FileRead read = ReadRegularFile(config->path, 0, kConfigLimit, &text);
  if (read.outcome == kReadMissing) return true;
  if (read.outcome != kReadOk) {
    *unreadable = true;
    *error = "cannot read the config " + ShownPath(config->path) + ": " +
             (read.outcome == kReadNotRegular ? std::string("not a regular file")
              : read.outcome == kReadTooLarge ? std::string("over 1 MiB")
                                              : read.reason);
    return false;
  }
  // Set before parsing, so it is true even for a file whose contents are then refused.
  config->present = true;
  return ParseConfig(text, HomeDirectory(), config, error);
}

// Names must match exactly, case included. The pointer leads into config.books and is good only
// until that list changes.
const ConfiguredBook *FindBook(const Config &config, const std::string &name) {
  for (const ConfiguredBook &book : config.books) {
    if (book.name == name) return &book;
  }
  return nullptr;
}

std::string BookNames(const Config &config) {
  std::string names;
  for (const ConfiguredBook &book : config.books) {
    names += (names.empty() ? "" : ", ") + book.name;
  }
  return names;
}

}  // namespace abmtool

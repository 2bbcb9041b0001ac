// The tool's config file: the user's books by name, each with its
// directory, an optional vdir to sync with, and whether it is read-only.
#pragma once

#include <string>
#include <vector>

namespace abmtool {

// One book of the config, from its section "[name]".
struct ConfiguredBook {
  std::string name;
  std::string directory;  // "~/" expanded
  std::string vdir;       // "" when the book has none
  bool readOnly = false;
  int line = 0;  // of the section's header
};

struct Config {
  std::string path;                   // the file read, or looked for
  bool present = false;               // whether there was a file
  std::vector<ConfiguredBook> books;  // in the file's order
  size_t defaultBook = 0;             // where changes go when no book is named
};

// Where the config is looked for: $XDG_CONFIG_HOME/abm/config, else
// ~/.config/abm/config (%APPDATA%\abm\config on Windows); "" without a home.
std::string ConfigPath();

// Parses the text of a config: "#" starts a comment (at the start of a line
// or after a blank), "default = NAME" before the first section, then a
// section a book with "directory" (required), "vdir" and "read-only"
// (yes|no).  "~/" in front of a path is `home`.  False with *error as
// "FILE:LINE: what is wrong".
bool ParseConfig(const std::string &text, const std::string &home, Config *config,
                 std::string *error);

// Reads and parses the config at ConfigPath().  A missing file is no
// config (true, `present` false).  False with *error when the file cannot
// be read (*unreadable set) or parsed.
bool ReadConfig(Config *config, std::string *error, bool *unreadable);

// The book named `name`, or null.
const ConfiguredBook *FindBook(const Config &config, const std::string &name);

// "home, work": the names of the books, for a message.
std::string BookNames(const Config &config);

}  // namespace abmtool

// The books of the config: 'abm books', and sync over every book that has
// a vdir.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/config.h"
#include "cli/shared.h"
#include "system/system.h"

namespace abmtool {

namespace {

// How many characters a terminal shows for UTF-8 text.
size_t Shown(const std::string &text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

struct BookLine {
  std::string name, entries, directory, notes;
};

// One book's line: its entries counted, what the config says of it, and
// why it cannot be counted.  False when it is there but cannot be read.
bool Describe(const ConfiguredBook &configured, bool isDefault, BookLine *line) {
  line->name = configured.name;
  line->directory = ShownPath(configured.directory);
  std::vector<std::string> notes;
  if (isDefault) notes.push_back("default");
  if (configured.readOnly) notes.push_back("read-only");
  if (!configured.vdir.empty())
    notes.push_back(std::string("vdir ").append(ShownPath(configured.vdir)));
  bool readable = true;
  DirectoryState state = StatDirectory(configured.directory);
  line->entries.assign(1, '-');  // not = "-": g++ 12 takes that for an overlapping copy
  if (state != kDirectoryPresent) {
    notes.push_back(state == kDirectoryMissing ? "no such directory" : "not a directory");
  } else {
    Book book(configured.directory);
    ABMViewHandle view = book.instance != nullptr ? ABMInitView(book.instance, 1) : nullptr;
    int count = view != nullptr ? ABMGetViewCount(view) : -1;
    if (view != nullptr) ABMFreeView(view);
    if (count >= 0) {
      line->entries = std::to_string(count);
    } else {
      notes.push_back(DescribeUnreadable(book));
      readable = false;
    }
  }
  for (const std::string &note : notes) line->notes += (line->notes.empty() ? "" : ", ") + note;
  return readable;
}

}  // namespace

int RunBooks(const Command &command) {
  Config config = command.config;
  if (config.path.empty()) {
    // -C or $ABM_DIR chose the book without reading the config.
    std::string error;
    bool unreadable = false;
    if (!ReadConfig(&config, &error, &unreadable)) {
      Error("%s", error.c_str());
      return unreadable ? kExitIo : kExitUsage;
    }
  }
  std::vector<BookLine> lines;
  int status = kExitOk;
  if (config.books.empty()) {
    // Without a config there is the one book of the default directory.
    ConfiguredBook only;
    only.name = "(default)";
    only.directory = DefaultBookDirectory();
    lines.emplace_back();
    if (!Describe(only, false, &lines.back())) status = kExitIo;
    lines.back().notes = (config.present ? "no books in " : "no config in ") +
                         ShownPath(config.path.empty() ? "~" : config.path) +
                         (lines.back().notes.empty() ? "" : ", " + lines.back().notes);
  }
  for (size_t k = 0; k < config.books.size(); ++k) {
    lines.emplace_back();
    if (!Describe(config.books[k], k == config.defaultBook, &lines.back())) status = kExitIo;
  }
  size_t widths[3] = {4, 7, 9};
  for (const BookLine &line : lines) {
    widths[0] = std::max(widths[0], Shown(line.name));
    widths[1] = std::max(widths[1], line.entries.size());
    widths[2] = std::max(widths[2], Shown(line.directory));
  }
  auto print = [&](const BookLine &line) {
    std::string text = line.name + std::string(widths[0] - Shown(line.name) + 2, ' ') +
                       line.entries + std::string(widths[1] - line.entries.size() + 2, ' ') +
                       line.directory;
    if (!line.notes.empty()) {
      text += std::string(widths[2] - Shown(line.directory) + 2, ' ') + line.notes;
    }
    std::printf("%s\n", text.c_str());
  };
  print({"Book", "Entries", "Directory", "Notes"});
  for (const BookLine &line : lines) print(line);
  return status;
}

int RunSyncBooks(const Command &command) {
  if (!command.args.empty()) return RunSync(command);
  const Config &config = command.config;
  if (!command.searchAll) {
    const ConfiguredBook *named = FindBook(config, command.bookName);
    if (named == nullptr) {
      Error("'sync' needs VDIR, or a book whose vdir the config names (see 'abm help sync')");
      return kExitUsage;
    }
    if (named->vdir.empty()) {
      Error("the book \"%s\" has no vdir in %s: give VDIR (see 'abm help sync')",
            ShownPath(named->name).c_str(), ShownPath(config.path).c_str());
      return kExitUsage;
    }
    Command one = command;
    one.args = {named->vdir};
    return RunSync(one);
  }
  // Each book is synced on its own, under its own locks, so that one that
  // fails leaves the others synced; the status is the worst of them.
  int worst = kExitOk;
  std::vector<std::string> failed;
  size_t synced = 0;
  for (const ConfiguredBook &book : config.books) {
    if (book.vdir.empty()) continue;
    ++synced;
    std::printf("sync \"%s\" with %s\n", book.name.c_str(), ShownPath(book.vdir).c_str());
    std::fflush(stdout);
    int status = kExitOk;
    if (book.readOnly) {
      Error("the book \"%s\" is read-only (in %s); not synced", ShownPath(book.name).c_str(),
            ShownPath(config.path).c_str());
      status = kExitFailed;
    } else if (StatDirectory(book.directory) != kDirectoryPresent) {
      // An unmounted disk is not an empty book: a sync would empty the vdir
      // too.  A sync that names the book (-b) makes its directory.
      Error("no book in %s: no such directory; \"%s\" not synced (-b %s makes it)",
            ShownPath(book.directory).c_str(), ShownPath(book.name).c_str(),
            ShownPath(book.name).c_str());
      status = kExitIo;
    } else {
      Command one = command;
      one.directory = book.directory;
      one.bookName = book.name;
      one.readOnly = false;
      one.searchAll = false;
      one.args = {book.vdir};
      status = RunSync(one);
    }
    std::fflush(stdout);
    if (status != kExitOk) failed.push_back(book.name);
    worst = std::max(worst, status);
  }
  if (synced == 0) {
    Error("no book in %s has a vdir: give VDIR, or add \"vdir = DIR\" to a book",
          ShownPath(config.path).c_str());
    return kExitUsage;
  }
  if (!failed.empty()) {
    std::string names;
    for (const std::string &name : failed) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    Error("%s of %s books not synced: %s", std::to_string(failed.size()).c_str(),
          std::to_string(synced).c_str(), ShownPath(names).c_str());
  }
  return worst;
}

}  // namespace abmtool

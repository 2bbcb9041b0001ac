// The screen's state: what the lists show, where the cursor is, and the
// book read again when its file changes.
#include "ui/screen.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "cli/pick.h"
#include "exchange/formats.h"
#include "system/system.h"
#include "text/text.h"
#include "ui/terminal.h"

namespace abmtool::ui {

namespace {

// The one test of whether an entry matches what is typed after "/": the
// tool's search, folding case and accents as 'list TERM' and 'query' do.
bool SearchFinds(const Entry &entry, const std::string &term) { return SearchMatches(entry, term); }

bool SameEntries(const std::vector<Entry> &a, const std::vector<Entry> &b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (KeyOf(a[k]) != KeyOf(b[k]) || a[k].sortOffset != b[k].sortOffset) return false;
  }
  return true;
}

}  // namespace

std::u32string Points(const std::string &utf8) {
  std::u32string points;
  for (size_t at = 0; at < utf8.size();) {
    uint32_t point = 0;
    size_t length = Utf8Sequence(utf8, at, &point);
    if (length == 0) {
      points.push_back(U'?');
      ++at;
    } else {
      points.push_back(static_cast<char32_t>(point));
      at += length;
    }
  }
  return points;
}

std::string Utf8(const std::u32string &points) {
  std::string text;
  for (char32_t point : points) text += Utf8Of(static_cast<uint32_t>(point));
  return text;
}

std::string ShownUtf8(const std::string &book) { return BookToUtf8(Cell(book)); }
std::u32string Shown(const std::string &book) { return Points(ShownUtf8(book)); }
std::string QuotedUtf8(const std::string &book) {
  // Appended piece by piece: "\"" + text + "\"" makes GCC 12 warn falsely
  // (-Wrestrict) in optimised builds.
  std::string quoted(1, '"');
  quoted += ShownUtf8(book);
  quoted += '"';
  return quoted;
}

Stamp StampOf(const std::string &path) {
  Stamp stamp;
  std::error_code error;
  std::filesystem::path file = FileSystemPath(path);
  stamp.time = std::filesystem::last_write_time(file, error);
  if (error) return Stamp();
  stamp.size = std::filesystem::file_size(file, error);
  if (error) return Stamp();
  stamp.present = true;
  return stamp;
}

void Say(Screen *s, const std::string &text) {
  s->status = text;
  s->problem = false;
}

void Refuse(Screen *s, const std::string &text) {
  s->status = text;
  s->problem = true;
}

const std::string &Directory(const Screen &s) {
  return s.books.empty() ? s.command->directory : s.books[s.current].config->directory;
}

bool ReadOnly(const Screen &s) {
  return s.books.empty() ? s.command->readOnly : s.books[s.current].config->readOnly;
}

const std::string &BookName(const Screen &s) {
  return s.books.empty() ? s.command->bookName : s.books[s.current].config->name;
}

size_t BookOfEntry(const Screen &s, const Entry *entry) {
  if (s.books.empty()) return 0;
  if (entry >= s.entries.data() && entry < s.entries.data() + s.entries.size()) {
    return s.bookOf[static_cast<size_t>(entry - s.entries.data())];
  }
  return s.levels.back().book;  // a member, of its group's book
}

void ChangeBook(Screen *s, size_t index) {
  if (s->books.empty()) return;
  s->current = index;
  s->book = s->books[index].book.get();
}

Stamp StampNow(const Screen &s) {
  if (s.books.empty()) return StampOf(BookFilePath(s.command->directory));
  // The newest time and the sizes added up: a change of any book moves one.
  Stamp all;
  for (const ShownBook &shown : s.books) {
    Stamp one = StampOf(BookFilePath(shown.config->directory));
    if (!one.present) continue;
    all.size += one.size + 1;
    if (!all.present || one.time > all.time) all.time = one.time;
    all.present = true;
  }
  return all;
}

std::vector<Entry> Members(ABMInstance *instance, const Entry &group, bool flat) {
  std::vector<Entry> members;
  ABMGroupItem *first = ABMExpandGroup(instance, group.name.c_str(), flat ? 1 : 0);
  for (ABMGroupItem *item = first; item != nullptr; item = item->next) {
    members.push_back(EntryOf(*item));
  }
  ABMFreeGroup(first);
  return members;
}

std::vector<const Entry *> Visible(const Screen &s) {
  const Level &level = s.levels.back();
  const std::vector<Entry> &all = level.kind == Level::kMembers ? level.rows : s.entries;
  std::string term, problem;
  if (!Utf8ToBook(Utf8(level.search), &term, &problem)) return {};
  // Members are picked from the group's own book.
  bool oneBook = level.kind == Level::kPick && !s.books.empty();
  std::vector<const Entry *> rows;
  for (size_t k = 0; k < all.size(); ++k) {
    if (oneBook && s.bookOf[k] != level.book) continue;
    if (SearchFinds(all[k], term)) rows.push_back(&all[k]);
  }
  return rows;
}

std::vector<std::u32string> StatusLines(const std::string &status) {
  int columns = std::max(1, ui::ScreenColumns());
  std::u32string text = Points(status);
  std::vector<std::u32string> lines;
  while (!text.empty() && lines.size() < 3) {
    std::u32string line = ui::CutToWidth(text, columns);
    if (line.empty()) break;
    // Broken at the last blank that fits, unless the line is the last.
    size_t blank = line.rfind(U' ');
    if (line.size() < text.size() && blank != std::u32string::npos && blank > 0 &&
        lines.size() < 2) {
      line.resize(blank);
      text.erase(0, blank + 1);
    } else {
      text.erase(0, line.size());
    }
    lines.push_back(line);
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

int StatusRows(const Screen &s) { return static_cast<int>(StatusLines(s.status).size()); }

// The rows of the list: all but the title, the column names, the status
// and the keys.
int ListHeight(const Screen &s) { return std::max(1, ui::ScreenRows() - 3 - StatusRows(s)); }

// Puts the cursor back on the entry it was on, or as near as the list now
// allows, and scrolls it into sight.
void Settle(Screen *s) {
  Level &level = s->levels.back();
  std::vector<const Entry *> rows = Visible(*s);
  if (level.hasCursorKey) {
    // The same person may be in two books: the row nearest the cursor.
    size_t nearest = rows.size();
    auto distance = [&](size_t k) {
      return k > level.cursor ? k - level.cursor : level.cursor - k;
    };
    for (size_t k = 0; k < rows.size(); ++k) {
      if (KeyOf(*rows[k]) != level.cursorKey) continue;
      if (nearest == rows.size() || distance(k) < distance(nearest)) nearest = k;
    }
    if (nearest < rows.size()) level.cursor = nearest;
  }
  if (level.cursor >= rows.size()) level.cursor = rows.empty() ? 0 : rows.size() - 1;
  level.hasCursorKey = !rows.empty();
  if (!rows.empty()) level.cursorKey = KeyOf(*rows[level.cursor]);
  size_t height = static_cast<size_t>(ListHeight(*s));
  if (level.cursor < level.top) level.top = level.cursor;
  if (level.cursor >= level.top + height) level.top = level.cursor + 1 - height;
  if (level.top + height > rows.size()) level.top = rows.size() > height ? rows.size() - height : 0;
}

void MoveCursor(Screen *s, long by) {
  Level &level = s->levels.back();
  size_t count = Visible(*s).size();
  long to = static_cast<long>(level.cursor) + by;
  if (to < 0) to = 0;
  if (count > 0 && to >= static_cast<long>(count)) to = static_cast<long>(count) - 1;
  level.cursor = count == 0 ? 0 : static_cast<size_t>(to);
  level.hasCursorKey = false;
  Settle(s);
}

const Entry *AtCursor(const Screen &s) {
  std::vector<const Entry *> rows = Visible(s);
  const Level &level = s.levels.back();
  return level.cursor < rows.size() ? rows[level.cursor] : nullptr;
}

bool Reload(Screen *s) {
  s->stamp = StampNow(*s);
  s->readAt = std::chrono::steady_clock::now();
  std::vector<Entry> entries;
  std::vector<size_t> bookOf;
  if (s->books.empty()) {
    if (StatDirectory(Directory(*s)) == kDirectoryPresent &&
        !ReadEntries(s->book->instance, true, &entries)) {
      Refuse(s, DescribeUnreadable(*s->book));
      return true;
    }
  }
  for (size_t k = 0; k < s->books.size(); ++k) {
    if (StatDirectory(s->books[k].config->directory) == kDirectoryPresent &&
        !ReadEntries(s->books[k].book->instance, true, &entries)) {
      Refuse(s, DescribeUnreadable(*s->books[k].book));
      return true;
    }
    bookOf.resize(entries.size(), k);
  }
  bool changed = !SameEntries(s->entries, entries) || bookOf != s->bookOf;
  s->entries = std::move(entries);
  s->bookOf = std::move(bookOf);
  for (size_t k = 1; k < s->levels.size(); ++k) {
    Level &level = s->levels[k];
    bool found = false;
    for (size_t e = 0; e < s->entries.size(); ++e) {
      const Entry &entry = s->entries[e];
      if (!s->books.empty() && s->bookOf[e] != level.book) continue;
      if (entry.group && SameName(entry.name, level.group.name)) {
        level.group = entry;
        found = true;
        break;
      }
    }
    if (!found) {
      Refuse(s, "the group " + QuotedUtf8(level.group.name) + " is gone");
      s->levels.resize(k);
      changed = true;
      break;
    }
    if (level.kind == Level::kMembers) {
      ABMInstance *instance =
          s->books.empty() ? s->book->instance : s->books[level.book].book->instance;
      std::vector<Entry> rows = Members(instance, level.group, false);
      changed = changed || !SameEntries(level.rows, rows);
      level.rows = std::move(rows);
    }
  }
  Settle(s);
  return changed;
}

}  // namespace abmtool::ui

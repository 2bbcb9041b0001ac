// What the files of abm ui share: the screen's state (the lists open, the
// form, the status line), the text conversions of what is shown and typed,
// and the changes, each one change set.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/shared.h"
#include "exchange/entry.h"

namespace abmtool::ui {

// What tells whether the book's file changed since it was read.
struct Stamp {
  bool present = false;
  std::filesystem::file_time_type time{};
  uintmax_t size = 0;
  bool operator==(const Stamp &) const = default;
};

// A list on the screen: the book, a group's members, or the book again to
// pick members for a group from.
struct Level {
  enum Kind { kBook, kMembers, kPick } kind = kBook;
  Entry group;               // whose members are shown or picked
  size_t book = 0;           // the group's, among Screen::books
  std::vector<Entry> rows;   // the members (kMembers)
  std::u32string search;     // what was typed after "/"
  std::set<EntryKey> marks;  // marked rows (--select, or the picked members)
  size_t cursor = 0;
  size_t top = 0;
  bool hasCursorKey = false;
  EntryKey cursorKey;
};

enum Mode { kBrowse, kSearch, kForm, kConfirm, kHelp, kShow };

// The form of add, edit and new group: a field a line.
struct Form {
  enum Purpose { kAddPerson, kEdit, kNewGroup } purpose = kAddPerson;
  Entry old;  // what is edited
  std::vector<const char *> labels;
  std::vector<std::u32string> fields;
  size_t active = 0;
};

// A book of the screen when it shows every configured book.
struct ShownBook {
  const ConfiguredBook *config = nullptr;
  std::unique_ptr<Book> book;
};

struct Screen {
  const Command *command = nullptr;
  Book *book = nullptr;  // the book changes go to now (of `books`, when there are several)
  // Every configured book, when no book is named and the config has
  // several; `bookOf` gives each entry's, and `current` is the one `book`
  // and Directory are.  Empty for one book.
  std::vector<ShownBook> books;
  std::vector<size_t> bookOf;
  size_t current = 0;
  size_t defaultBook = 0;  // of `books`: where an addition to the list of every book goes
  bool select = false;
  std::vector<Entry> entries;
  Stamp stamp;  // the book's file when it was last read, and when
  std::chrono::steady_clock::time_point readAt;
  std::vector<Level> levels;
  Mode mode = kBrowse;
  Form form;
  enum Confirming { kDelete, kRemove } confirming = kDelete;
  Entry confirmed;                // what the question is about
  Entry confirmedGroup;           // the group it would leave
  std::vector<std::string> page;  // the text of help or show, UTF-8
  std::string status;             // UTF-8
  bool problem = false;
  bool quit = false;
  bool chosen = false;  // --select ended with Enter
};

// Typed or shown text as code points, and back to UTF-8.
std::u32string Points(const std::string &utf8);
std::string Utf8(const std::u32string &points);
// Book text as the screen shows it: escapes for what cannot be shown.
std::string ShownUtf8(const std::string &book);
std::u32string Shown(const std::string &book);
std::string QuotedUtf8(const std::string &book);

Stamp StampOf(const std::string &path);

// The status line: a message, or a refusal or failure.
void Say(Screen *s, const std::string &text);
void Refuse(Screen *s, const std::string &text);
const std::string &Directory(const Screen &s);
// Whether the book changes go to now is read-only, and its name.
bool ReadOnly(const Screen &s);
const std::string &BookName(const Screen &s);
// The index among `books` of an entry of `entries` or of a level's rows.
size_t BookOfEntry(const Screen &s, const Entry *entry);
// Makes book `index` of `books` the one changes go to.
void ChangeBook(Screen *s, size_t index);
// The stamp of every book shown, one stamp.
Stamp StampNow(const Screen &s);

// A group's members as the library expands it (`flat`: to any depth).
std::vector<Entry> Members(ABMInstance *instance, const Entry &group, bool flat);
// The rows the current level shows, after its search.
std::vector<const Entry *> Visible(const Screen &s);
// The status line's text (UTF-8) on as many lines as it needs, up to
// three, so that a failure's reason is read in full; broken at blanks.
std::vector<std::u32string> StatusLines(const std::string &status);
int StatusRows(const Screen &s);
int ListHeight(const Screen &s);
void Settle(Screen *s);
void MoveCursor(Screen *s, long by);
const Entry *AtCursor(const Screen &s);
// Reads the book again, and the members of every group level open;
// whether what the screen shows may have changed.
bool Reload(Screen *s);

// The changes (changes.cpp), each one change set, begun only now that the
// user has said what to change, so that no lock is held while the screen
// waits for a key.  Each says on the status line what it did or why not.
void Delete(Screen *s, const Entry &entry);
void RemoveMember(Screen *s, const Entry &group, const Entry &member);
void AddMembers(Screen *s, const Entry &group, const std::vector<Entry> &picked);
bool IsGroupForm(const Form &form);
// The tool's refusal of what the form holds now, or "".
std::string FormRefusal(const Screen &s);
void OpenForm(Screen *s, Form::Purpose purpose, const Entry *old);
// Saves the form in one change set; false leaves the form open.
bool SaveForm(Screen *s);

}  // namespace abmtool::ui

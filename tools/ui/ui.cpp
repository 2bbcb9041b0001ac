// abm ui: the whole book on one screen, live while other programs change
// it.  Every change is one change set, begun only when the user has said
// what to change, so the book's lock is never held while the screen waits
// for a key.  What the screen shows comes from the same calls and rules as
// the commands: the tool's search, refusals and failure messages.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/shared.h"
#include "exchange/writers.h"
#include "system/system.h"
#include "text/text.h"
#include "ui/screen.h"
#include "ui/terminal.h"

namespace abmtool {

namespace ui {

namespace {

// How often the book's file is looked at while no key comes, and how
// often a new one is read again whatever its stamp says.
constexpr int kPollMilliseconds = 200;
constexpr std::chrono::milliseconds kReread{900};
// The coarsest file times met: FAT's two seconds, and a little more.
constexpr std::chrono::seconds kCoarseTimes{3};

// --- What is drawn. ---

std::vector<std::string> HelpPage() {
  return {
      "Keys of abm ui",
      "",
      "  Up, k / Down, j     the entry above / below",
      "  PgUp / PgDn         a page up / down",
      "  Home / End          the first / the last entry",
      "  /                   search as you type (name, address, comment); Enter keeps it,",
      "                      Esc clears it",
      "  Enter               show the entry (with --select: print the marked entries)",
      "  a                   add a person (in a group's members: pick members to add)",
      "  e                   edit the entry's name, address or comment; rename a group",
      "  d                   delete the entry (in a group's members: remove it from the group)",
      "  g                   make a new group",
      "  m, Right            open a group: its members (again on a nested group)",
      "  Space               mark or unmark (with --select, and when picking members)",
      "  Esc, Left           back from a group's members or from picking",
      "  q                   quit (back, in a group's members)",
      "  ?                   this help",
      "",
      "In a form: Tab / Down the next field, Shift-Tab / Up the one before, Ctrl-U clears",
      "the field, Enter saves, Esc cancels.  A \"%\" in a name joins words of the sort word.",
      "",
      "Any key returns.",
  };
}

std::vector<std::string> ShowPage(Screen *s, const Entry &entry) {
  std::vector<std::string> page;
  if (!s->books.empty()) page.push_back("Book:      " + ShownPath(BookName(*s)));
  page.push_back("Name:      " + ShownUtf8(entry.name));
  page.push_back(std::string("Kind:      ") + (entry.group ? "group" : "person"));
  page.push_back("Sort word: " + ShownUtf8(entry.SortWord()));
  if (!entry.group) page.push_back("Address:   " + ShownUtf8(entry.address));
  if (!entry.comment.empty()) page.push_back("Comment:   " + ShownUtf8(entry.comment));
  if (entry.group) {
    std::vector<Entry> members = Members(s->book->instance, entry, false);
    if (members.empty()) page.push_back("Members:   (none)");
    for (size_t k = 0; k < members.size(); ++k) {
      page.push_back(std::string(k == 0 ? "Members:   " : "           ") +
                     ShownUtf8(members[k].name) +
                     (members[k].group ? " (group)" : " <" + ShownUtf8(members[k].address) + ">"));
    }
  }
  // The groups of the entry's own book.
  std::vector<Entry> ofBook;
  for (size_t k = 0; k < s->entries.size(); ++k) {
    if (s->books.empty() || s->bookOf[k] == s->current) ofBook.push_back(s->entries[k]);
  }
  std::vector<std::string> groups = GroupsHolding(s->book->instance, ofBook, entry);
  for (size_t k = 0; k < groups.size(); ++k) {
    page.push_back(std::string(k == 0 ? "Groups:    " : "           ") + ShownUtf8(groups[k]));
  }
  page.push_back("");
  page.push_back("Any key returns.");
  return page;
}

void DrawPage(const Screen &s) {
  int rows = ui::ScreenRows(), columns = ui::ScreenColumns();
  for (int k = 0; k < rows - 1 && static_cast<size_t>(k) < s.page.size(); ++k) {
    ui::PutText(k, 0, Points(s.page[static_cast<size_t>(k)]), columns,
                k == 0 ? ui::kHeading : ui::kPlain);
  }
}

std::string Title(const Screen &s) {
  const Level &level = s.levels.back();
  // The counts come before the directory, so that a long path is what a
  // narrow screen cuts.
  std::string title = " abm ui  ";
  size_t count = Visible(s).size();
  if (level.kind == Level::kMembers) {
    title += "group " + QuotedUtf8(level.group.name) + ": " + std::to_string(level.rows.size()) +
             (level.rows.size() == 1 ? " member" : " members");
  } else if (level.kind == Level::kPick) {
    title += "pick members for " + QuotedUtf8(level.group.name) + ": " +
             std::to_string(level.marks.size()) + " marked";
  } else {
    title += std::to_string(s.entries.size()) + (s.entries.size() == 1 ? " entry" : " entries");
    if (s.select) title += ", " + std::to_string(level.marks.size()) + " marked";
  }
  if (!level.search.empty()) title += ", " + std::to_string(count) + " shown";
  title += "  ";
  if (!s.books.empty()) {
    std::string names;
    for (const ShownBook &shown : s.books)
      names += (names.empty() ? "" : ", ") + shown.config->name;
    return title + std::to_string(s.books.size()) + " books: " + ShownPath(names);
  }
  if (!s.command->bookName.empty()) {
    title += s.command->bookName + (s.command->readOnly ? " (read-only) " : " ");
  }
  title += ShownPath(Directory(s));
  return title;
}

std::string Hints(const Screen &s) {
  const Level &level = s.levels.back();
  if (s.mode == kForm) return " Enter save  Esc cancel  Tab next field  Shift-Tab previous field";
  if (s.mode == kConfirm) return " y yes  any other key: no";
  if (level.kind == Level::kPick) return " Space mark  Enter add the marked  / search  Esc back";
  if (level.kind == Level::kMembers) {
    return " ? help  Esc back  a add members  d remove  m open  Enter show  e edit  / search";
  }
  if (s.select) return " ? help  Space mark  Enter print the marked  / search  q quit";
  return " ? help  q quit  / search  Enter show  a add  e edit  d delete  g group  m members";
}

void DrawList(const Screen &s) {
  int columns = ui::ScreenColumns();
  const Level &level = s.levels.back();
  std::vector<const Entry *> visible = Visible(s);
  int height = ListHeight(s);
  size_t end = std::min(visible.size(), level.top + static_cast<size_t>(height));
  // Columns as wide as the widest cell of the list, by display width, so
  // that they stay put while it scrolls.
  int nameWidth = 4, addressWidth = 7;
  for (const Entry *entry : visible) {
    nameWidth = std::max(nameWidth, ui::TextWidth(Shown(entry->name)));
    if (!entry->group) addressWidth = std::max(addressWidth, ui::TextWidth(Shown(entry->address)));
  }
  // Over several books, each row's book in a column of its own.
  int bookWidth = 0;
  for (const ShownBook &shown : s.books) {
    bookWidth = std::max(bookWidth, ui::TextWidth(Points(shown.config->name)) + 2);
  }
  const int markWidth = 2 + bookWidth, kindWidth = 8;
  int rest = columns - markWidth - kindWidth;
  nameWidth = std::min(nameWidth + 2, std::max(6, rest / 3));
  addressWidth = std::min(addressWidth + 2, std::max(8, rest - nameWidth - 10));
  int commentWidth = std::max(0, rest - nameWidth - addressWidth);
  int at = markWidth;
  ui::PutText(1, 0, bookWidth > 0 ? U"  Book" : U"", markWidth, ui::kHeading);
  ui::PutText(1, at, U"Kind", kindWidth, ui::kHeading);
  ui::PutText(1, at + kindWidth, U"Name", nameWidth, ui::kHeading);
  ui::PutText(1, at + kindWidth + nameWidth, U"Address", addressWidth, ui::kHeading);
  ui::PutText(1, at + kindWidth + nameWidth + addressWidth, U"Comment", commentWidth, ui::kHeading);
  if (visible.empty()) {
    std::u32string empty = level.kind == Level::kMembers ? U"(no members)"
                           : !level.search.empty()       ? U"(nothing matches)"
                                                         : U"(the book is empty: a adds a person)";
    ui::PutText(2, markWidth, empty, columns - markWidth, ui::kPlain);
  }
  for (size_t k = level.top; k < end; ++k) {
    const Entry &entry = *visible[k];
    int row = 2 + static_cast<int>(k - level.top);
    bool marked = level.marks.count(KeyOf(entry)) != 0;
    Style style = k == level.cursor ? ui::kCursor
                  : marked          ? ui::kMarked
                  : entry.group     ? ui::kGroup
                                    : ui::kPlain;
    std::u32string mark = marked ? U"*" : U"";
    if (bookWidth > 0) {
      mark.resize(2, U' ');
      mark += Points(s.books[BookOfEntry(s, &entry)].config->name);
    }
    ui::PutText(row, 0, mark, markWidth, style);
    ui::PutText(row, at, entry.group ? U"group" : U"person", kindWidth, style);
    // A cut cell still leaves a blank before the next column.
    ui::PutText(row, at + kindWidth, ui::CutToWidth(Shown(entry.name), nameWidth - 2), nameWidth,
                style);
    ui::PutText(row, at + kindWidth + nameWidth,
                entry.group ? U"" : ui::CutToWidth(Shown(entry.address), addressWidth - 2),
                addressWidth, style);
    ui::PutText(row, at + kindWidth + nameWidth + addressWidth, Shown(entry.comment), commentWidth,
                style);
  }
}

void DrawForm(const Screen &s) {
  int columns = ui::ScreenColumns();
  const Form &form = s.form;
  std::string title =
      form.purpose == Form::kAddPerson ? "Add a person"
      : form.purpose == Form::kNewGroup
          ? "Make a group"
          : std::string(form.old.group ? "Edit group " : "Edit ") + QuotedUtf8(form.old.name);
  ui::PutText(2, 2, Points(title), columns - 2, ui::kHeading);
  for (size_t k = 0; k < form.fields.size(); ++k) {
    int row = 4 + static_cast<int>(k);
    ui::PutText(row, 2, Points(std::string(form.labels[k]) + ":"), 10, ui::kPlain);
    std::u32string text = form.fields[k];
    int width = columns - 13;
    // The end of a long text stays in sight while it is typed.
    while (ui::TextWidth(text) >= width && !text.empty()) text.erase(0, 1);
    ui::PutText(row, 12, text, width, k == form.active ? ui::kCursor : ui::kPlain);
    if (k == form.active) ui::PlaceCursor(row, 12 + ui::TextWidth(text));
  }
  if (!IsGroupForm(form)) {
    ui::PutText(5 + static_cast<int>(form.fields.size()), 2,
                U"A \"%\" in the name joins words of the sort word: Jan van%Dijk.", columns - 2,
                ui::kPlain);
  }
}

void Draw(Screen *s) {
  ui::ClearScreen();
  ui::PlaceCursor(-1, 0);
  int rows = ui::ScreenRows(), columns = ui::ScreenColumns();
  if (rows < 6 || columns < 30) {
    ui::PutText(0, 0, U"the terminal is too small", columns, ui::kProblem);
    ui::Present();
    return;
  }
  if (s->mode == kHelp || s->mode == kShow) {
    DrawPage(*s);
    ui::Present();
    return;
  }
  ui::PutText(0, 0, Points(Title(*s)), columns, ui::kTitle);
  if (s->mode == kForm) {
    DrawForm(*s);
  } else {
    DrawList(*s);
  }
  // In a form the status line says, as it is typed, what the book would
  // refuse; on the lines above the keys.
  std::string status = s->status;
  bool problem = s->problem;
  if (s->mode == kForm && status.empty()) {
    status = FormRefusal(*s);
    problem = !status.empty();
    if (status.empty()) status = "ready to save";
  }
  std::vector<std::u32string> lines = StatusLines(status);
  int count = static_cast<int>(lines.size());
  for (int k = 0; k < count; ++k) {
    ui::PutText(rows - 1 - count + k, 0, lines[static_cast<size_t>(k)], columns,
                problem ? ui::kProblem : ui::kStatus);
  }
  const Level &level = s->levels.back();
  if (s->mode == kSearch) {
    std::u32string line = U"/" + level.search;
    ui::PutText(rows - 1, 0, line, columns, ui::kPlain);
    ui::PlaceCursor(rows - 1, std::min(columns - 1, ui::TextWidth(line)));
  } else {
    ui::PutText(rows - 1, 0, Points(Hints(*s)), columns, ui::kHint);
  }
  ui::Present();
}

// --- Keys. ---

bool Navigate(Screen *s, const Key &key) {
  long page = ListHeight(*s);
  if (key.kind == Key::kUp || key.Is(U'k')) {
    MoveCursor(s, -1);
  } else if (key.kind == Key::kDown || key.Is(U'j')) {
    MoveCursor(s, 1);
  } else if (key.kind == Key::kPageUp || key.kind == Key::kPageDown) {
    // The page turns with the cursor, as far as the list goes.
    Level &level = s->levels.back();
    size_t by = static_cast<size_t>(page);
    if (key.kind == Key::kPageUp) {
      level.top = level.top > by ? level.top - by : 0;
    } else {
      level.top += by;
    }
    MoveCursor(s, key.kind == Key::kPageUp ? -page : page);
  } else if (key.kind == Key::kHome) {
    MoveCursor(s, -static_cast<long>(ABM_MAX_ENTRIES) - 1);
  } else if (key.kind == Key::kEnd) {
    MoveCursor(s, static_cast<long>(ABM_MAX_ENTRIES) + 1);
  } else {
    return false;
  }
  return true;
}

void OpenMembers(Screen *s, const Entry &group) {
  Level level;
  level.kind = Level::kMembers;
  level.group = group;
  level.book = s->current;
  level.rows = Members(s->book->instance, group, false);
  s->levels.push_back(level);
  Settle(s);
  Say(s, "");
}

void Back(Screen *s) {
  s->levels.pop_back();
  Settle(s);
  Say(s, "");
}

// The keys that open help or search, clear the search, go back or quit;
// false for another key.
bool ViewKey(Screen *s, const Key &key) {
  Level &level = s->levels.back();
  if (key.Is(U'?')) {
    s->page = HelpPage();
    s->mode = kHelp;
  } else if (key.Is(U'/')) {
    s->mode = kSearch;
    Say(s, "");
  } else if (key.kind == Key::kEscape && !level.search.empty()) {
    level.search.clear();
    Settle(s);
  } else if ((key.kind == Key::kEscape || key.kind == Key::kLeft || key.Is(U'q')) &&
             s->levels.size() > 1) {
    Back(s);
  } else if (key.kind == Key::kEscape) {
    Say(s, "");  // the book's list: only q leaves
  } else if (key.Is(U'q')) {
    s->quit = true;
  } else {
    return false;
  }
  return true;
}

// Enter in the list to pick from: the marked entries (else the one at the
// cursor) join the group.
void AddPicked(Screen *s, const Entry *entry) {
  Level &level = s->levels.back();
  std::vector<Entry> picked;
  for (size_t k = 0; k < s->entries.size(); ++k) {
    if (!s->books.empty() && s->bookOf[k] != level.book) continue;
    if (level.marks.count(KeyOf(s->entries[k])) != 0) picked.push_back(s->entries[k]);
  }
  if (picked.empty() && entry != nullptr) picked.push_back(*entry);
  Entry group = level.group;
  Back(s);
  if (!picked.empty()) AddMembers(s, group, picked);
}

// The keys that mark, pick, choose or show entries; false for another key.
bool ChoiceKey(Screen *s, const Key &key) {
  Level &level = s->levels.back();
  const Entry *entry = AtCursor(*s);
  if (key.Is(U' ') && (s->select || level.kind == Level::kPick) && entry != nullptr) {
    if (!level.marks.erase(KeyOf(*entry))) level.marks.insert(KeyOf(*entry));
    MoveCursor(s, 1);
  } else if (key.kind == Key::kEnter && level.kind == Level::kPick) {
    AddPicked(s, entry);
  } else if (key.kind == Key::kEnter && s->select && s->levels.size() == 1) {
    if (level.marks.empty() && entry != nullptr) level.marks.insert(KeyOf(*entry));
    s->chosen = true;
    s->quit = true;
  } else if (key.kind == Key::kEnter && entry != nullptr) {
    s->page = ShowPage(s, *entry);
    s->mode = kShow;
  } else {
    return false;
  }
  return true;
}

// "d": asks whether to delete the entry at the cursor, or in a group's
// members to remove it from the group.
void AskToDelete(Screen *s, const Entry &entry) {
  const Level &level = s->levels.back();
  s->confirming = level.kind == Level::kMembers ? Screen::kRemove : Screen::kDelete;
  s->confirmed = entry;
  s->confirmedGroup = level.group;
  s->mode = kConfirm;
  std::string what = entry.group ? "group " + QuotedUtf8(entry.name)
                                 : QuotedUtf8(entry.name) + " <" + ShownUtf8(entry.address) + ">";
  if (s->confirming == Screen::kRemove) {
    Say(s, "Remove " + what + " from the group " + QuotedUtf8(level.group.name) + "? (y/n)");
  } else {
    Say(s, "Delete " + what + "? (y/n)");
  }
}

// The keys that add, edit, delete or open entries.
void ChangeKey(Screen *s, const Key &key) {
  const Level &level = s->levels.back();
  const Entry *entry = AtCursor(*s);
  if (key.Is(U'a') && level.kind == Level::kMembers) {
    Level pick;
    pick.kind = Level::kPick;
    pick.group = level.group;
    pick.book = level.book;
    s->levels.push_back(pick);
    Settle(s);
    Say(s, "mark the entries to add with Space, then Enter");
  } else if (key.Is(U'a') && level.kind == Level::kBook) {
    OpenForm(s, Form::kAddPerson, nullptr);
  } else if (key.Is(U'g')) {
    OpenForm(s, Form::kNewGroup, nullptr);
  } else if (key.Is(U'e') && entry != nullptr) {
    OpenForm(s, Form::kEdit, entry);
  } else if (key.Is(U'd') && entry != nullptr && level.kind != Level::kPick) {
    AskToDelete(s, *entry);
  } else if ((key.Is(U'm') || key.kind == Key::kRight) && entry != nullptr) {
    if (entry->group) {
      OpenMembers(s, *entry);
    } else {
      Refuse(s, QuotedUtf8(entry->name) + " is a person, not a group");
    }
  }
}

void BrowseKey(Screen *s, const Key &key) {
  // Over several books, what a key does goes to the book of the entry it
  // is about, or of the group open; an addition to the list of every book
  // goes to the default book.
  if (!s->books.empty()) {
    const Level &level = s->levels.back();
    const Entry *entry = AtCursor(*s);
    size_t book = s->defaultBook;
    if (level.kind != Level::kBook) {
      book = level.book;
    } else if (entry != nullptr && !key.Is(U'a') && !key.Is(U'g')) {
      book = BookOfEntry(*s, entry);
    }
    ChangeBook(s, book);
  }
  if (Navigate(s, key) || ViewKey(s, key) || ChoiceKey(s, key)) return;
  ChangeKey(s, key);
}

void SearchKey(Screen *s, const Key &key) {
  Level &level = s->levels.back();
  if (key.kind == Key::kEscape) {
    level.search.clear();
    s->mode = kBrowse;
  } else if (key.kind == Key::kEnter) {
    s->mode = kBrowse;
  } else if (key.kind == Key::kBackspace) {
    if (!level.search.empty()) level.search.pop_back();
  } else if (key.kind == Key::kClearField) {
    level.search.clear();
  } else if (key.kind == Key::kCharacter) {
    level.search.push_back(key.point);
  } else if (key.kind == Key::kUp || key.kind == Key::kDown) {
    Navigate(s, key);
    return;
  }
  std::string term, problem;
  if (!Utf8ToBook(Utf8(level.search), &term, &problem)) {
    Refuse(s, "the search term: " + problem);
  } else {
    Say(s, "");
  }
  Settle(s);
}

void FormKey(Screen *s, const Key &key) {
  Form &form = s->form;
  Say(s, "");
  if (key.kind == Key::kEscape) {
    s->mode = kBrowse;
    Say(s, "nothing changed");
  } else if (key.kind == Key::kEnter) {
    if (SaveForm(s)) s->mode = kBrowse;
  } else if (key.kind == Key::kTab || key.kind == Key::kDown) {
    form.active = (form.active + 1) % form.fields.size();
  } else if (key.kind == Key::kBackTab || key.kind == Key::kUp) {
    form.active = (form.active + form.fields.size() - 1) % form.fields.size();
  } else if (key.kind == Key::kBackspace) {
    if (!form.fields[form.active].empty()) form.fields[form.active].pop_back();
  } else if (key.kind == Key::kClearField) {
    form.fields[form.active].clear();
  } else if (key.kind == Key::kCharacter) {
    form.fields[form.active].push_back(key.point);
  }
}

void ConfirmKey(Screen *s, const Key &key) {
  s->mode = kBrowse;
  if (!key.Is(U'y') && !key.Is(U'Y')) {
    Say(s, s->confirming == Screen::kRemove ? "nothing removed" : "nothing deleted");
    return;
  }
  if (s->confirming == Screen::kRemove) {
    RemoveMember(s, s->confirmedGroup, s->confirmed);
  } else {
    Delete(s, s->confirmed);
  }
}

void HandleKey(Screen *s, const Key &key) {
  if (key.kind == Key::kResize) {
    Settle(s);
    return;
  }
  switch (s->mode) {
    case kBrowse:
      BrowseKey(s, key);
      break;
    case kSearch:
      SearchKey(s, key);
      break;
    case kForm:
      FormKey(s, key);
      break;
    case kConfirm:
      ConfirmKey(s, key);
      break;
    case kHelp:
    case kShow:
      s->mode = kBrowse;
      break;
  }
}

// What --select prints: each marked person, and the persons of each marked
// group to any depth, once each, as mail headers name them.
std::string Selection(Screen *s) {
  std::string text;
  std::set<EntryKey> printed;
  for (size_t k = 0; k < s->entries.size(); ++k) {
    const Entry &entry = s->entries[k];
    if (s->levels.front().marks.count(KeyOf(entry)) == 0) continue;
    ABMInstance *instance =
        s->books.empty() ? s->book->instance : s->books[s->bookOf[k]].book->instance;
    std::vector<Entry> persons =
        entry.group ? Members(instance, entry, true) : std::vector<Entry>{entry};
    // A list the library refuses to flatten still names its persons.
    if (entry.group && persons.empty()) persons = PersonsReached(instance, entry.name);
    for (const Entry &person : persons) {
      if (person.group || !printed.insert(KeyOf(person)).second) continue;
      std::string line, problem;
      if (!Utf8ToBook(Mailbox(person), &line, &problem)) continue;
      text += BookToTerminal(line) + "\n";
    }
  }
  return text;
}

}  // namespace

}  // namespace ui

int RunUi(const Command &command) {
  using namespace ui;
  std::optional<std::string> noColor = Environment("NO_COLOR");
  bool colours = !noColor.has_value() || noColor->empty();
  Book book(command.directory);
  if (book.instance == nullptr) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  Screen s;
  s.command = &command;
  s.book = &book;
  // With no book named, every configured book whose directory is there,
  // and the default book, which the first change makes.
  std::string missing;
  const std::vector<ConfiguredBook> &configuredBooks = command.config.books;
  for (size_t k = 0; command.searchAll && k < configuredBooks.size(); ++k) {
    const ConfiguredBook &configured = configuredBooks[k];
    if (k == command.config.defaultBook) s.defaultBook = s.books.size();
    if (k != command.config.defaultBook &&
        StatDirectory(configured.directory) != kDirectoryPresent) {
      missing += (missing.empty() ? "" : ", ") + configured.name;
      continue;
    }
    ShownBook shown;
    shown.config = &configured;
    shown.book = std::make_unique<Book>(configured.directory);
    if (shown.book->instance == nullptr) {
      Error("%s", DescribeUnreadable(*shown.book).c_str());
      return kExitIo;
    }
    s.books.push_back(std::move(shown));
  }
  ChangeBook(&s, s.defaultBook);
  s.select = command.Has("--select");
  s.levels.push_back(Level());
  // A book that cannot be read is refused as 'list' refuses it, before the
  // screen opens: it is no empty book.
  Reload(&s);
  if (s.problem) {
    Error("%s", s.status.c_str());
    return kExitIo;
  }
  std::string why;
  if (!ui::OpenTerminal(colours, &why)) {
    Error("%s", why.c_str());
    return kExitFailed;
  }
  if (s.select) Say(&s, "mark entries with Space, then Enter prints them");
  if (!missing.empty())
    Refuse(&s, "not shown, for want of their directories: " + ShownPath(missing));
  // The screen is drawn again after a key or a change of the book, not
  // while it waits.
  bool redraw = true;
  while (!s.quit) {
    if (redraw) Draw(&s);
    redraw = false;
    Key key = ui::ReadKey(kPollMilliseconds);
    if (key.kind != Key::kNone) {
      HandleKey(&s, key);
      redraw = true;
    }
    // Another program's change shows without a key pressed: at once when
    // the file's stamp moved; and while the file is new enough that a file
    // system's coarse times could hide a change of the same size, the book
    // is read again every second whatever the stamp says.
    auto now = std::chrono::steady_clock::now();
    bool recent = s.stamp.present &&
                  std::filesystem::file_time_type::clock::now() - s.stamp.time < kCoarseTimes;
    if (!s.quit && (StampNow(s) != s.stamp || (recent && now - s.readAt >= kReread))) {
      redraw = Reload(&s) || redraw;
    }
  }
  ui::CloseTerminal();
  if (!s.select) return kExitOk;
  if (!s.chosen) return kExitFailed;
  std::fputs(Selection(&s).c_str(), stdout);
  return kExitOk;
}

}  // namespace abmtool

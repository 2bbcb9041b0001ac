// The commands that work through the library: list, add, delete, expand.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/internal.h"
#include "cli/book_change.h"
#include "cli/pick.h"
#include "cli/shared.h"
#include "exchange/failure.h"
#include "exchange/formats.h"
#include "exchange/rawbook.h"
#include "exchange/writers.h"
#include "sync/sync.h"
#include "system/system.h"
#include "text/text.h"

namespace abmtool {

namespace {

// Longest message the tool prints: its pieces of outside text are cut
// shorter still (kShownTextLimit, TerminalText; a path at kShownPathLimit,
// room for any the system makes of directories people name).
constexpr size_t kMessageLimit = 2048;
constexpr size_t kShownPathLimit = 512;

void Report(const char *prefix, const char *format, va_list args) {
  std::fflush(stdout);
  char text[kMessageLimit + 1];
  int length = std::vsnprintf(text, sizeof text, format, args);
  size_t size = length < 0 ? 0 : static_cast<size_t>(length);
  // Whatever a message carries, it reaches the terminal as one line
  // without a control character.
  std::string shown = TerminalText(std::string(text, std::min(size, kMessageLimit)), false, size);
  std::fprintf(stderr, "abm: %s%s%s\n", prefix, shown.c_str(), size > kMessageLimit ? "..." : "");
}

// One row of the table of list and expand: an entry as the library holds
// it (or as an Entry does), and list's number; 0 leaves the column out.
struct TableRow {
  int32_t number = 0;
  // The shown lengths of the name and address cells, which PrintEntries
  // finds.
  uint16_t nameLength = 0, addressLength = 0;
  BorrowedItem item = {0, 0, "", "", ""};
  const char *book = nullptr;  // the book's name, when the listing has several
};

// Output built in one buffer, handed to stdout a block at a time.
struct OutputBuffer {
  static constexpr size_t kBlock = 1 << 14;
  std::string text;
  OutputBuffer() { text.reserve(kBlock + 1024); }
  ~OutputBuffer() { Flush(); }
  void Flush() {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
    text.clear();
  }
  void LineDone() {
    if (text.size() >= kBlock) Flush();
  }
};

// How many characters a terminal shows for UTF-8 text: its bytes that do
// not continue a character.
size_t ShownLength(const char *text) {
  size_t length = 0;
  for (; *text != 0; ++text) length += (static_cast<unsigned char>(*text) & 0xC0) != 0x80;
  return length;
}

size_t DecimalLength(int32_t number) {
  size_t length = 1;
  for (; number >= 10; number /= 10) ++length;
  return length;
}

// The table of list and expand, in columns padded as book text, one byte a
// character, so that they line up by what the terminal shows; the book and
// the numbers in front when the rows have them.
void PrintEntries(std::vector<TableRow> *rows) {
  bool numbered = !rows->empty() && (*rows)[0].number > 0;
  bool books = !rows->empty() && (*rows)[0].book != nullptr;
  const char *const kTitles[] = {"Book", "#", "Kind", "Name", "Address", "Comment"};
  // The last column is not padded.
  size_t widths[5] = {4, 1, 4, 4, 7};
  for (TableRow &row : *rows) {
    const BorrowedItem &item = row.item;
    bool group = item.isGroup != 0;
    // A cell shows at most four characters a byte (an escape): within the
    // library's limits of 255 bytes, far below 65 535.
    row.nameLength = static_cast<uint16_t>(CellLength(item.name));
    row.addressLength = static_cast<uint16_t>(group ? 7 : CellLength(item.address));
    if (books) widths[0] = std::max(widths[0], ShownLength(row.book));
    widths[1] = std::max(widths[1], DecimalLength(row.number));
    widths[2] = std::max<size_t>(widths[2], group ? 5 : 6);
    widths[3] = std::max<size_t>(widths[3], row.nameLength);
    widths[4] = std::max<size_t>(widths[4], row.addressLength);
  }
  bool terminalUtf8 = TerminalIsUtf8();
  OutputBuffer out;
  std::string line;
  // Each line: its cells padded to the column's width and two blanks, the
  // last cell not, and no blank at the end.  The book's name is terminal
  // text already, put in after the conversion.
  auto endLine = [&](size_t start, const char *book) {
    while (out.text.size() > start && out.text.back() == ' ') out.text.pop_back();
    if (!terminalUtf8) {
      line.assign(out.text, start, std::string::npos);
      out.text.resize(start);
      out.text += Utf8ToTerminal(line);
    }
    if (books) {
      std::string cell = book;
      cell.append(widths[0] - ShownLength(book) + 2, ' ');
      out.text.insert(start, cell);
    }
    out.text.push_back('\n');
    out.LineDone();
  };
  auto pad = [&](size_t column, size_t length) {
    out.text.append(widths[column] - length + 2, ' ');
  };
  size_t start = out.text.size();
  for (size_t column = numbered ? 1 : 2; column < 6; ++column) {
    out.text.append(kTitles[column]);
    if (column < 5) pad(column, std::strlen(kTitles[column]));
  }
  endLine(start, kTitles[0]);
  for (const TableRow &row : *rows) {
    const BorrowedItem &item = row.item;
    bool group = item.isGroup != 0;
    start = out.text.size();
    if (numbered) {
      char digits[16];
      int length = std::snprintf(digits, sizeof digits, "%d", row.number);
      out.text.append(digits, static_cast<size_t>(length));
      pad(1, static_cast<size_t>(length));
    }
    out.text.append(group ? "group" : "person");
    pad(2, group ? 5 : 6);
    AppendCellToUtf8(item.name, &out.text);
    pad(3, row.nameLength);
    if (group) {
      out.text.append("<Group>");
    } else {
      AppendCellToUtf8(item.address, &out.text);
    }
    pad(4, row.addressLength);
    AppendCellToUtf8(item.comment, &out.text);
    endLine(start, row.book);
  }
}

bool OpenBook(Book *book) {
  if (book->instance == nullptr) {
    Error("%s", DescribeUnreadable(*book).c_str());
    return false;
  }
  return true;
}

}  // namespace

bool ParseIndex(const std::string &text, long *index) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *index = std::strtol(text.c_str(), nullptr, 10);
  return *index >= 1;
}

std::string ShownPath(const std::string &path) {
  return TerminalText(path, false, kShownPathLimit);
}

bool OptionText(const Command &command, const char *option, const char *what, std::string *text) {
  std::string problem;
  if (ArgumentToBook(command.Value(option), text, &problem)) return true;
  Error("cannot take the %s %s: %s", what, Typed(command.Value(option)).c_str(), problem.c_str());
  return false;
}

bool ArgumentText(const Command &command, size_t k, const char *what, std::string *text) {
  std::string problem;
  if (ArgumentToBook(command.args[k], text, &problem)) return true;
  Error("cannot take the %s %s: %s", what, Typed(command.args[k]).c_str(), problem.c_str());
  return false;
}

void Error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Report("", format, args);
  va_end(args);
}

void Warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Report("warning: ", format, args);
  va_end(args);
}

Book::Book(const std::string &dir) : directory(dir) {
  std::string system;
  // A name the system's code page cannot spell reaches the library by a
  // short name, which only a directory that exists has: one missing is made
  // (a missing book reads as empty either way).
  std::string ignored;
  bool spelt = SystemPathOf(dir, &system, &pathProblem) ||
               (StatDirectory(dir) == kDirectoryMissing && MakeDirectories(dir, &ignored) &&
                SystemPathOf(dir, &system, &pathProblem));
  if (!spelt) return;
  pathProblem.clear();
  if (OpenInstance(&instance, system.c_str(), &openFailure) != 1) instance = nullptr;
}

Book::~Book() {
  if (instance != nullptr) ABMTerminate(instance);
}

std::string BookFilePath(const std::string &directory) {
  std::string path = directory.empty() ? std::string(1, '.') : directory;
  if (path.back() != '/' && path.back() != '\\') path.push_back(SeparatorAfter(path));
  path.append("ADDRBOOK.DAT");
  return path;
}

std::string DefaultBookDirectory() {
  std::string chosen = Environment("ABM_DIR").value_or("");
  if (!chosen.empty()) return chosen;
  // A relative XDG_DATA_HOME is to be ignored.
  std::string data = Environment("XDG_DATA_HOME").value_or("");
  std::string home = !data.empty() && (data[0] == '/' || (data.size() > 1 && data[1] == ':'))
                         ? data
                         : DataHomeFallback();
  if (home.empty()) return ".";
  return home + (home.find('\\') != std::string::npos ? "\\abm" : "/abm");
}

bool PrepareBookDirectory(const Command &command) {
  std::string error;
  if (StatDirectory(command.directory) == kDirectoryPresent) return true;
  if (MakeDirectories(command.directory, &error)) {
    // Said, so that a mistyped directory is seen at once; the home
    // directory as the shell writes it.
    std::string shown = command.directory;
    std::string home = Environment("HOME").value_or("");
    if (!home.empty() && home != "/" && shown.compare(0, home.size(), home) == 0 &&
        (shown.size() == home.size() || shown[home.size()] == '/')) {
      shown = "~" + shown.substr(home.size());
    }
    std::fflush(stdout);
    std::fprintf(stderr, "abm: made a new book in %s\n", ShownPath(shown).c_str());
    return true;
  }
  Error("the book in %s cannot be written: %s", ShownPath(command.directory).c_str(),
        error.c_str());
  return false;
}

namespace {

void Reserve(std::vector<Entry> *out, size_t count) { out->reserve(out->size() + count); }
void Take(const BorrowedItem &item, std::vector<Entry> *out) { out->push_back(EntryOf(item)); }
void Reserve(BookSnapshot *out, size_t count) { out->items.reserve(out->items.size() + count); }
void Take(const BorrowedItem &item, BookSnapshot *out) {
  EntryText text = TextOfItem(item);
  out->Add(text.group, text.name, text.sortOffset, text.address, text.comment);
}

// The one reading of the book: every entry of a view in sorted order, as
// the library holds it, taken into *out.
template <typename Out>
bool ReadView(ABMInstance *instance, bool includeGroups, Out *out) {
  ABMViewHandle view = ABMInitView(instance, includeGroups ? 1 : 0);
  if (view == nullptr) return false;
  int count = ABMGetViewCount(view);
  bool ok = count >= 0;
  if (ok) Reserve(out, static_cast<size_t>(count));
  for (int k = 0; ok && k < count; ++k) {
    BorrowedItem item;
    ok = BorrowViewItem(view, k, &item);
    if (ok) Take(item, out);
  }
  ABMFreeView(view);
  return ok;
}

}  // namespace

bool ReadEntries(ABMInstance *instance, bool includeGroups, std::vector<Entry> *out) {
  return ReadView(instance, includeGroups, out);
}

bool ReadEntries(ABMInstance *instance, BookSnapshot *out) { return ReadView(instance, true, out); }

BookSnapshot SnapshotNow(ABMInstance *instance) {
  BookSnapshot snapshot;
  if (instance == nullptr || !ReadEntries(instance, &snapshot)) snapshot = BookSnapshot();
  return snapshot;
}

void BookSnapshot::Add(bool group, std::string_view name, size_t sortOffset,
                       std::string_view address, std::string_view comment) {
  Item item;
  item.group = group;
  item.sortOffset = sortOffset;
  item.name = text.size();
  text += name;
  item.address = text.size();
  text += address;
  item.comment = text.size();
  text += comment;
  item.end = text.size();
  items.push_back(item);
}

std::string DescribeUnreadable(const Book &book) {
  if (book.instance == nullptr) {
    std::string why =
        !book.pathProblem.empty() ? book.pathProblem : FailureReason(book.openFailure);
    return "cannot open the book in " + ShownPath(book.directory) + (why.empty() ? "" : ": " + why);
  }
  BookFailure failure = LastBookFailure(book.instance);
  switch (failure.problem) {
    case kBookProblemNone:
      return "cannot load " + ShownPath(BookFilePath(book.directory));
    case kBookProblemNoMemory:
      return "not enough memory to load the book in " + ShownPath(book.directory);
    case kBookProblemFile:
      if (failure.file == kBookFileItself) {
        return "cannot read " + ShownPath(PathFromSystem(failure.path)) + ": " +
               FailureCause(failure.platform);
      }
      // A change could not take the book's lock.
      return "cannot change the book in " + ShownPath(book.directory) + ": " +
             FailureReason(failure);
    case kBookProblemMalformed:
    case kBookProblemDirectory:
      break;
  }
  return FailureReason(failure);
}

std::string WhyNotWritten(const Book &book) {
  std::string why = book.instance != nullptr ? FailureReason(LastBookFailure(book.instance)) : "";
  return why.empty() ? why : ": " + why;
}

namespace {

// One book's part of a listing: the rows it shows, pointing into the
// library's list, which stays as it is while the view is open and no other
// call is made on the book.
struct ListedBook {
  explicit ListedBook(const std::string &directory) : book(directory) {}
  ~ListedBook() {
    if (view != nullptr) ABMFreeView(view);
  }
  ListedBook(const ListedBook &) = delete;
  ListedBook &operator=(const ListedBook &) = delete;
  Book book;
  ABMViewHandle view = nullptr;
  int count = -1;
  std::vector<TableRow> rows;
};

// Reads the rows of the book `listed` holds that the listing shows, and
// keeps their numbers; false when the book cannot be read.
bool ListBook(const SearchTerm &search, bool all, ListedBook *listed) {
  Book &book = listed->book;
  if (book.instance == nullptr) return false;
  ABMViewHandle view = listed->view = ABMInitView(book.instance, 1);
  int count = view != nullptr ? ABMGetViewCount(view) : -1;
  std::vector<TableRow> &rows = listed->rows;
  if (count > 0) rows.reserve(static_cast<size_t>(count));
  for (int k = 0; count >= 0 && k < count; ++k) {
    BorrowedItem item;
    if (!BorrowViewItem(view, k, &item)) count = -1;
    if (count < 0 || (!all && item.isGroup != 0)) continue;
    // A group is found by its name and comment.
    if (!search.FoundIn(item.name) && (item.isGroup != 0 || !search.FoundIn(item.address)) &&
        !search.FoundIn(item.comment)) {
      continue;
    }
    // One numbering for every listing: an entry's place among all entries,
    // which is what delete, edit and show take, whatever the listing leaves
    // out.
    TableRow row;
    row.number = k + 1;
    row.item = item;
    rows.push_back(row);
  }
  listed->count = count;
  if (count < 0) return false;
  if (!rows.empty()) {
    NumbersRecord numbers(book.directory, static_cast<size_t>(count));
    size_t next = 0;
    for (const TableRow &row : rows) {
      while (next + 1 < static_cast<size_t>(row.number)) {
        numbers.Next(nullptr);
        ++next;
      }
      const BorrowedItem &item = row.item;
      uint64_t digest = EntryDigest(item.isGroup != 0, item.name,
                                    static_cast<size_t>(std::max(item.sortWordOffset, 0)),
                                    item.address, item.comment);
      numbers.Next(&digest);
      ++next;
    }
    numbers.Finish();
  }
  return true;
}

// A name of the config as a JSON string; the config holds no control
// characters.
std::string JsonName(const std::string &name) {
  std::string out(1, '"');
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// list over every configured book: one table, each row with its book and
// its number in that book.  A missing book is reported and passed by.
int ListEveryBook(const Command &command, const SearchTerm &search) {
  bool all = command.Has("--all");
  std::vector<std::unique_ptr<ListedBook>> listed;
  std::vector<TableRow> rows;
  int status = kExitOk;
  for (const ConfiguredBook &configured : command.config.books) {
    if (!ReportMissingBook(configured)) continue;
    listed.push_back(std::make_unique<ListedBook>(configured.directory));
    if (!ListBook(search, all, listed.back().get())) {
      Error("%s", DescribeUnreadable(listed.back()->book).c_str());
      status = kExitIo;
      continue;
    }
    for (TableRow row : listed.back()->rows) {
      row.book = configured.name.c_str();
      rows.push_back(row);
    }
  }
  if (command.Has("--json")) {
    std::vector<std::string> objects;
    for (const TableRow &row : rows) {
      std::string object = EntryJson(EntryOf(row.item), row.number, nullptr);
      // Appended piece by piece: GCC 12 warns falsely at -O2 on "{" + string.
      std::string withBook = "{\"book\": ";
      withBook += JsonName(row.book);
      withBook += ", ";
      withBook.append(object, 1, std::string::npos);
      objects.push_back(withBook);
    }
    std::printf("%s", JsonArray(objects).c_str());
  } else if (rows.empty()) {
    std::printf(!command.args.empty() ? "(nothing matches)\n"
                : all                 ? "(no entries)\n"
                                      : "(no persons)\n");
  } else {
    PrintEntries(&rows);
  }
  return status;
}

}  // namespace

bool ReportMissingBook(const ConfiguredBook &book) {
  DirectoryState state = StatDirectory(book.directory);
  if (state == kDirectoryPresent) return true;
  Warning("book \"%s\": no book in %s: %s", ShownPath(book.name).c_str(),
          ShownPath(book.directory).c_str(),
          state == kDirectoryMissing ? "no such directory" : "not a directory");
  return false;
}

int RunList(const Command &command) {
  std::string term;
  if (!command.args.empty() && !ArgumentText(command, 0, "search term", &term)) return kExitFailed;
  SearchTerm search(term);
  if (command.searchAll) return ListEveryBook(command, search);
  bool all = command.Has("--all");
  ListedBook listed(command.directory);
  if (!OpenBook(&listed.book)) return kExitIo;
  if (!ListBook(search, all, &listed)) {
    Error("%s", DescribeUnreadable(listed.book).c_str());
    return kExitIo;
  }
  std::vector<TableRow> &rows = listed.rows;
  if (command.Has("--json")) {
    std::vector<std::string> objects;
    for (const TableRow &row : rows) {
      objects.push_back(EntryJson(EntryOf(row.item), row.number, nullptr));
    }
    std::printf("%s", JsonArray(objects).c_str());
  } else if (!command.args.empty() && rows.empty()) {
    std::printf("(nothing matches)\n");
  } else if (rows.empty()) {
    if (ReadRawBook(BookFilePath(command.directory)).status == RawBook::kMissing) {
      std::printf("the book is empty\n");
    } else {
      std::printf("(no %s)\n", all ? "entries" : "persons");
    }
  } else {
    PrintEntries(&rows);
  }
  return kExitOk;
}

namespace {

// Whether a person's address (a C string of the library's) is `address`
// without regard to ASCII case, as mail treats addresses.
bool SameAddress(const char *held, const std::string &address) {
  size_t k = 0;
  for (; held[k] != 0 && k < address.size(); ++k) {
    char a = held[k], b = address[k];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return held[k] == 0 && k == address.size();
}

// The warnings import gives for a record, for the person just added (its
// name as stored): an address without "@", an entry the book held already
// exactly so, and a person with the address under another name.  One pass
// over the book as it stands, which looks at no entry but those with the
// address; numbers are the listing's, the addition among them.
void WarnAboutAddition(ABMInstance *instance, const std::string &storedName,
                       const std::string &address, const std::string &comment) {
  std::string name = DisplayName(storedName);
  std::string shown = Quoted(name) + " <" + BookToTerminal(Cell(address)) + ">";
  if (address.find('@') == std::string::npos) {
    Warning("%s: the address %s has no \"@\"; added as it is", Quoted(name).c_str(),
            Quoted(address).c_str());
  }
  ABMViewHandle view = ABMInitView(instance, 1);
  int count = view != nullptr ? ABMGetViewCount(view) : 0;
  int sortOffset = static_cast<int>(SortOffset(storedName));
  std::vector<SetEntry> numbered;  // the entries equal to the new one, it among them
  long other = 0;
  std::string otherName;
  for (int k = 0; k < count; ++k) {
    BorrowedItem item;
    if (!BorrowViewItem(view, k, &item)) break;
    if (item.isGroup != 0 || !SameAddress(item.address, address)) continue;
    if (name == item.name && item.sortWordOffset == sortOffset && address == item.address &&
        comment == item.comment) {
      SetEntry same;
      same.number = k + 1;
      numbered.push_back(same);
    } else if (other == 0 && !NamesMatch(item.name, name)) {
      other = k + 1;
      otherName = item.name;
    }
  }
  if (view != nullptr) ABMFreeView(view);
  std::vector<const SetEntry *> equal;  // as NumbersText takes them
  for (const SetEntry &same : numbered) equal.push_back(&same);
  if (equal.size() > 1) {
    Warning("%s: the book held this very entry already (now %s of 'abm list')", shown.c_str(),
            NumbersText(equal).c_str());
  }
  if (other > 0) {
    Warning("%s: possible duplicate of %ld %s, which has that address", shown.c_str(), other,
            Quoted(otherName).c_str());
  }
}

// add --fit: the name and the comment as the fitting rule makes them
// fit, each change said.  False when an argument is not in the locale's
// character set.
bool FitArguments(const Command &command, const std::string &address, std::string *name,
                  std::string *comment) {
  std::string spelled, problem;
  if (!ArgumentToUtf8(command.args[0], &spelled)) return ArgumentText(command, 0, "name", name);
  *name = FittedNameOfUtf8(spelled, address);
  std::string exact;
  if (!Utf8ToBook(spelled, &exact, &problem) || exact != *name) {
    Warning("%s", StoredAs(spelled, *name).c_str());
  }
  if (command.args.size() < 3) return true;
  if (!ArgumentToUtf8(command.args[2], &spelled))
    return ArgumentText(command, 2, "comment", comment);
  size_t dropped = 0;
  *comment = FittedComment(Utf8ToBookLatin(spelled, &dropped));
  if (!Utf8ToBook(spelled, &exact, &problem) || exact != *comment) {
    Warning("the comment is stored as %s", Quoted(*comment).c_str());
  }
  return true;
}

}  // namespace

int RunAdd(const Command &command) {
  std::string name, address, comment;
  bool fit = command.Has("--fit");
  if (!ArgumentText(command, 1, "address", &address)) return kExitFailed;
  std::string problem;
  if (!fit && !ArgumentToBook(command.args[0], &name, &problem)) {
    bool letter = problem.find("Windows-1252") != std::string::npos;
    Error("cannot take the name %s: %s%s", Typed(command.args[0]).c_str(), problem.c_str(),
          letter ? "; --fit stores it in its Latin form" : "");
    return kExitFailed;
  }
  if (fit ? !FitArguments(command, address, &name, &comment)
          : command.args.size() > 2 && !ArgumentText(command, 2, "comment", &comment)) {
    return kExitFailed;
  }
  // Refusals name the person as the user typed it.
  std::string typed = Typed(command.args[0]);
  std::string refusal = Refusal(name, address, comment);
  if (!refusal.empty()) {
    Error("cannot add %s: %s%s", typed.c_str(), refusal.c_str(),
          !fit && refusal.find(" is over ") != std::string::npos &&
                  refusal.find("address") == std::string::npos
              ? "; --fit stores it fitted to the book"
              : "");
    return kExitFailed;
  }
  Book book(command.directory);
  if (!OpenBook(&book)) return kExitIo;
  // A view keeps the book loaded, so the count and the addition see one list.
  ABMViewHandle view = ABMInitView(book.instance, 1);
  if (view == nullptr) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  int result = kExitOk;
  if (!PrepareBookDirectory(command)) {
    result = kExitIo;
  } else if (ABMGetViewCount(view) >= ABM_MAX_ENTRIES) {
    Error("cannot add %s: the book is full (%d entries)", typed.c_str(), ABM_MAX_ENTRIES);
    result = kExitFailed;
  } else if (ABMAddItem(book.instance, name.c_str(), address.c_str(), comment.c_str()) != 1) {
    Error("cannot add %s: the book in %s cannot be written%s", typed.c_str(),
          ShownPath(command.directory).c_str(), WhyNotWritten(book).c_str());
    result = kExitIo;
  } else {
    std::printf("added %s\n", Quoted(DisplayName(name)).c_str());
    WarnAboutAddition(book.instance, name, address, comment);
  }
  ABMFreeView(view);
  return result;
}

namespace {

// The question delete asks on a terminal; true when the answer is yes.
bool ConfirmDelete(const SetEntry &target) {
  const Entry &entry = target.entry;
  std::string shown =
      std::to_string(target.number) + " " + (entry.group ? "group " : "") + Quoted(entry.name);
  if (!entry.group) shown += " <" + BookToTerminal(Cell(entry.address)) + ">";
  if (!entry.comment.empty()) shown += " (" + BookToTerminal(Cell(entry.comment)) + ")";
  std::fflush(stdout);
  std::fprintf(stderr, "delete %s? [y/N] ", shown.c_str());
  std::fflush(stderr);
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

// The entry of the set's list that is `seen`: at its number still, else
// the one entry that holds the same.  Null when it is gone.
const SetEntry *StillThere(const std::vector<SetEntry> &entries, const SetEntry &seen) {
  const SetEntry *same = Numbered(entries, seen.number);
  if (same != nullptr && KeyOf(same->entry) == KeyOf(seen.entry)) return same;
  same = nullptr;
  for (const SetEntry &entry : entries) {
    if (KeyOf(entry.entry) != KeyOf(seen.entry)) continue;
    if (same != nullptr) return nullptr;
    same = &entry;
  }
  return same;
}

}  // namespace

int RunDelete(const Command &command) {
  Book book(command.directory);
  if (!OpenBook(&book)) return kExitIo;
  std::vector<Entry> listed;
  if (!ReadEntries(book.instance, true, &listed)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  std::vector<SetEntry> seen = NumberEntries(listed);
  const SetEntry *target = PickArgument(command, seen);
  if (target == nullptr) return kExitFailed;
  // The question is asked before the change set takes the book's lock, so
  // that other programs need not wait for the answer.
  // A declined question is a refusal: a script that asked sees it failed.
  if (StandardInputIsTerminal() && !command.Has("--yes") && !ConfirmDelete(*target)) {
    std::printf("nothing deleted\n");
    return kExitFailed;
  }
  ChangeSet set(&book);
  std::string what = std::string(target->entry.group ? "group " : "") + Quoted(target->entry.name);
  if (set.changes == nullptr && !WhyNotWritten(book).empty()) {
    // The book's lock is held past the wait or cannot be taken.
    Error("cannot delete %s: the book in %s cannot be written%s", what.c_str(),
          ShownPath(command.directory).c_str(), WhyNotWritten(book).c_str());
    return kExitIo;
  }
  int status = kExitOk;
  std::vector<SetEntry> entries;
  if (!set.Start(command, &entries, &status)) return status;
  const SetEntry *now = StillThere(entries, *target);
  if (now == nullptr) {
    Error("cannot delete %s: another program changed or deleted it meanwhile; nothing deleted",
          what.c_str());
    return kExitFailed;
  }
  ChangeResult result = ChangesDelete(set.changes, now->handle);
  if (result != kChangeOk) {
    Error("cannot delete %s: %s", what.c_str(), ChangeResultText(result).c_str());
    return kExitFailed;
  }
  if (set.Commit() != kChangeOk) {
    Error("cannot delete %s: the book in %s cannot be written%s", what.c_str(),
          ShownPath(command.directory).c_str(), WhyNotWritten(book).c_str());
    return kExitIo;
  }
  std::printf("deleted %ld %s\n", target->number, Quoted(target->entry.name).c_str());
  return kExitOk;
}

std::vector<Entry> PersonsReached(ABMInstance *instance, const std::string &group, size_t most) {
  // Each group is read once, through its one-level list: as many calls as
  // the book has groups, however often they name each other.
  std::vector<Entry> persons;
  std::set<std::string> seen, seenPersons;
  std::vector<std::string> pending = {group};
  for (size_t next = 0; next < pending.size() && persons.size() < most; ++next) {
    if (!seen.insert(pending[next]).second) continue;
    ABMGroupItem *first = ABMExpandGroup(instance, pending[next].c_str(), 0);
    for (ABMGroupItem *item = first; item != nullptr && persons.size() < most; item = item->next) {
      if (item->isGroup != 0 && item->name != nullptr) pending.push_back(item->name);
      if (item->isGroup == 0) {
        Entry person = EntryOf(*item);
        if (seenPersons.insert(person.name + '\n' + person.address).second) {
          persons.push_back(person);
        }
      }
    }
    ABMFreeGroup(first);
  }
  return persons;
}

bool FlatteningWasRefused(ABMInstance *instance, const std::string &group) {
  // ABMExpandGroup gives null both for a group that reaches no person and for
  // a flattened list past the library's caps; a person reachable through the
  // one-level lists tells the second from the first.
  return !PersonsReached(instance, group, 1).empty();
}

int RunExpand(const Command &command) {
  std::string group;
  if (!ArgumentText(command, 0, "group name", &group)) return kExitFailed;
  Book book(command.directory);
  if (!OpenBook(&book)) return kExitIo;
  std::vector<Entry> entries;
  if (!ReadEntries(book.instance, true, &entries)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  // The library finds a group by its name without regard to case; a name
  // that only matches without regard to accents too stands for the one
  // group it matches.
  bool known = false;
  std::vector<std::string> alike;
  for (const Entry &entry : entries) {
    known = known || (entry.group && SameName(entry.name, group));
    if (entry.group && NamesMatch(entry.name, group)) alike.push_back(entry.name);
  }
  if (!known && alike.size() == 1) {
    group = alike[0];
    known = true;
  }
  if (!known) {
    Error("no group named %s (group names are matched as 'abm list --all' shows them)",
          Typed(command.args[0]).c_str());
    return kExitFailed;
  }
  ABMGroupItem *first = ABMExpandGroup(book.instance, group.c_str(), command.Has("--flat"));
  if (first == nullptr) {
    // The library gives null for an unknown group and for one without
    // members; the group is known, so it has none, or too many to flatten.
    if (command.Has("--flat") && FlatteningWasRefused(book.instance, group)) {
      Error("group %s is too large to flatten (over %d members or a walk too long)",
            Quoted(group).c_str(), ABM_MAX_FLAT_ITEMS);
      return kExitFailed;
    }
  }
  std::vector<Entry> members;
  for (ABMGroupItem *item = first; item != nullptr; item = item->next) {
    members.push_back(EntryOf(*item));
  }
  ABMFreeGroup(first);
  if (command.Has("--json")) {
    std::vector<std::string> objects;
    for (const Entry &entry : members) objects.push_back(EntryJson(entry, 0, nullptr));
    std::printf("%s", JsonArray(objects).c_str());
  } else if (members.empty()) {
    std::printf("(no members)\n");
  } else {
    std::vector<TableRow> rows(members.size());
    for (size_t k = 0; k < members.size(); ++k) {
      const Entry &member = members[k];
      rows[k].item = {member.group ? 1 : 0, static_cast<int32_t>(member.sortOffset),
                      member.name.c_str(), member.address.c_str(), member.comment.c_str()};
    }
    PrintEntries(&rows);
  }
  return kExitOk;
}

}  // namespace abmtool

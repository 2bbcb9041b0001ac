// The screen through ncurses (its wide-character library): the one file of
// the tool that includes it.
#include "ui/terminal.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <string>

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <wchar.h>

#include "system/system.h"
#include "text/text.h"

namespace abmtool::ui {

namespace {

SCREEN *screen = nullptr;
FILE *tty = nullptr;
bool coloured = false;
int cursorRow = -1, cursorColumn = 0;

enum Pair : short { kPairTitle = 1, kPairGroup, kPairMarked, kPairProblem, kPairHint };

attr_t Attributes(Style style) {
  switch (style) {
    case kPlain:
      return A_NORMAL;
    case kTitle:
      return coloured ? COLOR_PAIR(kPairTitle) | A_BOLD : A_REVERSE | A_BOLD;
    case kHeading:
      return A_BOLD | A_UNDERLINE;
    case kCursor:
      return A_REVERSE;
    case kGroup:
      return coloured ? COLOR_PAIR(kPairGroup) | A_BOLD : A_BOLD;
    case kMarked:
      return coloured ? COLOR_PAIR(kPairMarked) | A_BOLD : A_BOLD;
    case kStatus:
      return A_NORMAL;
    case kProblem:
      return coloured ? COLOR_PAIR(kPairProblem) | A_BOLD : A_BOLD;
    case kHint:
      return coloured ? COLOR_PAIR(kPairHint) : A_DIM;
  }
  return A_NORMAL;
}

int Width(char32_t point) {
  int width = wcwidth(static_cast<wchar_t>(point));
  return width < 0 ? 1 : width;  // shown as ncurses shows what it cannot print
}

}  // namespace

bool OpenTerminal(bool colours, std::string *why) {
  std::setlocale(LC_ALL, "");
  tty = std::fopen("/dev/tty", "r+");
  // Without a terminal to read keys from, every read would end at once and
  // the screen would spin on it.
  if (tty == nullptr && !StandardInputIsTerminal()) {
    *why = "the screen needs a terminal: there is no /dev/tty and standard input is not one";
    return false;
  }
  FILE *out = tty != nullptr ? tty : stderr;
  FILE *in = tty != nullptr ? tty : stdin;
  screen = newterm(nullptr, out, in);
  if (screen == nullptr) {
    *why = "cannot start the screen on this terminal (is TERM set?)";
    if (tty != nullptr) std::fclose(tty);
    tty = nullptr;
    return false;
  }
  set_term(screen);
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  coloured = colours && has_colors() == TRUE;
  if (coloured) {
    start_color();
    use_default_colors();
    init_pair(kPairTitle, COLOR_WHITE, COLOR_BLUE);
    init_pair(kPairGroup, COLOR_CYAN, -1);
    init_pair(kPairMarked, COLOR_GREEN, -1);
    init_pair(kPairProblem, COLOR_RED, -1);
    init_pair(kPairHint, COLOR_YELLOW, -1);
  }
  return true;
}

void CloseTerminal() {
  if (screen == nullptr) return;
  endwin();
  delscreen(screen);
  screen = nullptr;
  if (tty != nullptr) std::fclose(tty);
  tty = nullptr;
}

int ScreenRows() { return LINES; }
int ScreenColumns() { return COLS; }

int TextWidth(const std::u32string &text) {
  int width = 0;
  for (char32_t point : text) width += Width(point);
  return width;
}

std::u32string CutToWidth(const std::u32string &text, int width) {
  std::u32string cut;
  int used = 0;
  for (char32_t point : text) {
    int w = Width(point);
    if (used + w > width) break;
    cut.push_back(point);
    used += w;
  }
  return cut;
}

void ClearScreen() { erase(); }

void PutText(int row, int column, const std::u32string &text, int width, Style style) {
  if (row < 0 || row >= LINES || column >= COLS || width <= 0) return;
  if (column + width > COLS) width = COLS - column;
  std::u32string cut = CutToWidth(text, width);
  std::wstring line(cut.begin(), cut.end());
  // A letter the locale's character set lacks (the C locale's ASCII) as
  // the ASCII letter nearest it: "Bjørn" as "Bjorn", never as "Bjrn".
  for (wchar_t &point : line) {
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    if (point >= 0x80 && wcrtomb(bytes, point, &state) == static_cast<size_t>(-1)) {
      point = static_cast<wchar_t>(AsciiFormOf(static_cast<uint32_t>(point)));
    }
  }
  line.append(static_cast<size_t>(width - TextWidth(cut)), L' ');
  attr_t attributes = Attributes(style);
  attron(attributes);
  // The last cell of the screen cannot be written without scrolling: leave
  // it blank.
  int count = row == LINES - 1 && column + width == COLS ? static_cast<int>(line.size()) - 1
                                                         : static_cast<int>(line.size());
  mvaddnwstr(row, column, line.c_str(), count);
  attroff(attributes);
}

void PlaceCursor(int row, int column) {
  cursorRow = row;
  cursorColumn = column;
}

void Present() {
  if (cursorRow >= 0) {
    curs_set(1);
    move(cursorRow, cursorColumn);
  } else {
    curs_set(0);
  }
  refresh();
}

namespace {

// The key of a function key's code (kNone for one the screen has no use
// for).
Key::Kind FunctionKeyKind(wint_t code) {
  switch (code) {
    case KEY_UP:
      return Key::kUp;
    case KEY_DOWN:
      return Key::kDown;
    case KEY_LEFT:
      return Key::kLeft;
    case KEY_RIGHT:
      return Key::kRight;
    case KEY_PPAGE:
      return Key::kPageUp;
    case KEY_NPAGE:
      return Key::kPageDown;
    case KEY_HOME:
      return Key::kHome;
    case KEY_END:
      return Key::kEnd;
    case KEY_ENTER:
      return Key::kEnter;
    case KEY_BACKSPACE:
    case KEY_DC:
      return Key::kBackspace;
    case KEY_BTAB:
      return Key::kBackTab;
    case KEY_RESIZE:
      return Key::kResize;
    default:
      return Key::kNone;
  }
}

// The key of a character typed: a control character the screen knows, or
// a printable character.
Key CharacterKey(wint_t code) {
  Key key;
  switch (code) {
    case L'\r':
    case L'\n':
      key.kind = Key::kEnter;
      break;
    case 27:
      key.kind = Key::kEscape;
      break;
    case 8:
    case 127:
      key.kind = Key::kBackspace;
      break;
    case L'\t':
      key.kind = Key::kTab;
      break;
    case 21:
      key.kind = Key::kClearField;
      break;
    default:
      if (code >= 0x20) {
        key.kind = Key::kCharacter;
        key.point = static_cast<char32_t>(code);
      }
  }
  return key;
}

}  // namespace

Key ReadKey(int milliseconds) {
  timeout(milliseconds);
  wint_t code = 0;
  int got = get_wch(&code);
  Key key;
  if (got == ERR) return key;
  if (got == KEY_CODE_YES) {
    key.kind = FunctionKeyKind(code);
    return key;
  }
  return CharacterKey(code);
}

}  // namespace abmtool::ui

// The screen of 'abm ui' as the rest of the room sees it: rows of text in
// a few styles, keys as they are pressed.  terminal.cpp is the one file that
// talks to ncurses; text here is code points, so the same code serves UTF-8
// and Latin-1 terminals.
#pragma once

#include <string>

namespace abmtool::ui {

struct Key {
  enum Kind {
    kNone,  // no key before the wait ran out
    kCharacter,
    kUp,
    kDown,
    kLeft,
    kRight,
    kPageUp,
    kPageDown,
    kHome,
    kEnd,
    kEnter,
    kEscape,
    kBackspace,
    kTab,
    kBackTab,
    kClearField,  // Ctrl-U
    kResize,      // the terminal changed its size: lay the screen out again
  };
  Kind kind = kNone;
  char32_t point = 0;  // for kCharacter

  bool Is(char32_t c) const { return kind == kCharacter && point == c; }
};

enum Style {
  kPlain,
  kTitle,    // the top line
  kHeading,  // the columns' names
  kCursor,   // the row the cursor is on
  kGroup,    // a group's row
  kMarked,   // a row marked for --select or for adding to a group
  kStatus,   // the status line with a message
  kProblem,  // the status line with a refusal or a failure
  kHint,     // the line of keys at the bottom
};

// Starts the screen on the controlling terminal (/dev/tty), else on
// standard error and input, so that standard output stays free for what
// --select prints.  `colours`: use colours when the terminal has them.
// False, with *why, when there is no terminal to draw on.
bool OpenTerminal(bool colours, std::string *why);
// Gives the terminal back as it was.
void CloseTerminal();

int ScreenRows();
int ScreenColumns();

// Columns `text` takes on the screen.
int TextWidth(const std::u32string &text);
// `text` cut to at most `width` columns.
std::u32string CutToWidth(const std::u32string &text, int width);

void ClearScreen();
// Writes `text` at (row, column), cut or padded with blanks to `width`
// columns, in `style`.
void PutText(int row, int column, const std::u32string &text, int width, Style style);
// Where the terminal's cursor stands after Present (for typing), or hidden
// when `row` is negative.
void PlaceCursor(int row, int column);
void Present();

// The next key, waiting at most `milliseconds`.
Key ReadKey(int milliseconds);

}  // namespace abmtool::ui

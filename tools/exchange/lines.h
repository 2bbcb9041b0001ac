// Text of several lines as the book holds it: one line.
#pragma once

#include <string>

namespace abmtool {

// The lines of `text` (ended by CR LF, LF or CR) joined by " / ", blanks at
// their ends and empty lines dropped: a multi-line note as one comment.
std::string JoinedLines(const std::string &text);

}  // namespace abmtool

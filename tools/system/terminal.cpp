// Text from outside made safe for a message, in the terminal's own
// character set.
#include <string>

#include "system/system.h"
#include "text/text.h"

namespace abmtool {

std::string TerminalText(const std::string &text, bool quote, size_t limit) {
  std::string shown;
  if (quote) shown.push_back('"');
  bool utf8 = TerminalIsUtf8();
  size_t k = 0;
  while (k < text.size() && k < limit) {
    unsigned char byte = static_cast<unsigned char>(text[k]);
    uint32_t point = byte;
    size_t length = byte < 0x80 ? 1 : utf8 ? Utf8Sequence(text, k, &point) : 1;
    if (length == 0 || k + length > limit) {
      // A byte that is no character of UTF-8 is shown by its value, and so
      // is a character that the cut would split.
      if (length != 0) break;
      shown += Hex(byte, "\\x%02x");
      ++k;
      continue;
    }
    // In a single-byte character set 0x80-0x9F are the C1 controls.
    bool control = utf8 || byte < 0x80 ? !IsShownCodePoint(point) : byte < 0xA0;
    if (point == '\n') {
      shown += "\\n";
    } else if (control && (point < 0x80 || !utf8)) {
      shown += Hex(byte, "\\x%02x");
    } else if (control) {
      shown += Hex(point, "\\u%04x");
    } else {
      if (quote && (point == '"' || point == '\\')) shown.push_back('\\');
      shown.append(text, k, length);
    }
    k += length;
  }
  if (k < text.size()) shown += "...";
  if (quote) shown.push_back('"');
  return shown;
}

}  // namespace abmtool

#include "system/text.h"

#include <cstdio>

#include "system/system.h"

namespace abmtool {

const uint16_t kBookHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

namespace {

uint32_t PointOfByte(unsigned char c) {
  if (c >= 0x80 && c < 0xA0) return kBookHighControls[c - 0x80];
  return c;
}

// The byte for a code point, or -1.
int ByteOfPoint(uint32_t point) {
  if (point < 0x80 || (point >= 0xA0 && point <= 0xFF)) return static_cast<int>(point);
  for (int k = 0; k < 32; ++k) {
    if (kBookHighControls[k] != 0 && kBookHighControls[k] == point) return 0x80 + k;
  }
  return -1;
}

std::string Hex(unsigned value, const char *format) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

size_t Utf8Sequence(const std::string &s, size_t i, uint32_t *point) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *point = c;
    return 1;
  }
  size_t length = 0;
  uint32_t value = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    value = (value << 6) | (d & 0x3F);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *point = value;
  return length;
}

std::string Utf8Of(uint32_t point) {
  std::string out;
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
  return out;
}

bool IsAscii(const std::string &text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

bool IsValidUtf8(const std::string &text) {
  if (IsAscii(text)) return true;
  uint32_t point = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = Utf8Sequence(text, i, &point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool IsShownCodePoint(uint32_t point) {
  if (point < 0x20 || (point >= 0x7F && point < 0xA0)) return false;
  switch (point) {
    case 0x061C:  // Arabic letter mark
    case 0x200E:  // left-to-right and right-to-left marks
    case 0x200F:
    case 0x2028:  // line and paragraph separators
    case 0x2029:
      return false;
    default:
      // Embeddings, overrides and isolates.
      return !(point >= 0x202A && point <= 0x202E) && !(point >= 0x2066 && point <= 0x2069);
  }
}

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

bool Utf8ToBook(const std::string &utf8, std::string *book, std::string *problem) {
  if (IsAscii(utf8)) {
    *book = utf8;
    return true;
  }
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t point = 0;
    size_t length = Utf8Sequence(utf8, i, &point);
    if (length == 0) {
      *problem =
          "the text is not UTF-8 (byte " + Hex(static_cast<unsigned char>(utf8[i]), "0x%02X") + ")";
      return false;
    }
    int byte = ByteOfPoint(point);
    if (byte < 0) {
      // Appended piece by piece: GCC 12 warns falsely of overlapping copies
      // in a literal + string chain at -O2.
      // A control or bidirectional character is named by its number alone,
      // never printed.
      if (IsShownCodePoint(point)) {
        problem->assign(1, '"');
        problem->append(utf8, i, length);
        problem->append("\" (" + Hex(point, "U+%04X"));
        problem->append(") is not");
      } else {
        problem->assign(Hex(point, "U+%04X") + " is not");
      }
      problem->append(" a character of Windows-1252, the book's character set");
      return false;
    }
    out.push_back(static_cast<char>(byte));
    i += length;
  }
  *book = std::move(out);
  return true;
}

std::string BookToUtf8(const std::string &book) {
  std::string out;
  out.reserve(book.size() + book.size() / 4);
  AppendBookToUtf8(book.data(), book.size(), &out);
  return out;
}

void AppendBookToUtf8(const char *book, size_t size, std::string *out) {
  for (size_t k = 0; k < size; ++k) AppendBookByteToUtf8(static_cast<unsigned char>(book[k]), out);
}

bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool IsUndefinedByte(unsigned char c) { return c >= 0x80 && c < 0xA0 && PointOfByte(c) == 0; }

std::string ForbiddenByte(const std::string &book) {
  // Most text is plain: printable ASCII and Windows-1252's upper half.
  bool plain = true;
  for (char ch : book) {
    unsigned char c = static_cast<unsigned char>(ch);
    plain = plain && ((c >= 0x20 && c < 0x7F) || c >= 0xA0);
  }
  if (plain) return "";
  for (char ch : book) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') return "a line break (0x0A)";
    if (c == '\r') return "a carriage return (0x0D)";
    if (c == '\t') return "a tab (0x09)";
    if (IsControlByte(c)) return "a control character (" + Hex(c, "0x%02X") + ")";
    if (IsUndefinedByte(c))
      return "byte " + Hex(c, "0x%02X") + ", which Windows-1252 leaves undefined";
  }
  return "";
}

bool LooksLikeUtf8(const std::string &book) {
  bool beyondAscii = false;
  for (char c : book) beyondAscii = beyondAscii || static_cast<unsigned char>(c) >= 0x80;
  return beyondAscii && IsValidUtf8(book);
}

}  // namespace abmtool

// Windows-1252, the book's text, to and from the UTF-8 of vCards.
// TODO(sync): replace by the tool's converters once they are on main.
#include <cstdint>
#include <cstdio>
#include <string>

#include "sync.h"

namespace abmtool {

namespace {

// 0x80..0x9F as Windows maps them; the five holes map to the C1 controls.
const uint16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                            0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendUtf8(uint32_t point, std::string *out) {
  if (point < 0x80) {
    out->push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (point >> 6)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

// The code point at `at`, or -1 for bytes that are no UTF-8.
long NextPoint(const std::string &text, size_t *at) {
  unsigned char c = static_cast<unsigned char>(text[*at]);
  size_t length = c < 0x80                 ? 1
                  : c >= 0xC2 && c <= 0xDF ? 2
                  : c >= 0xE0 && c <= 0xEF ? 3
                  : c >= 0xF0 && c <= 0xF4 ? 4
                                           : 0;
  if (length == 0 || *at + length > text.size()) return -1;
  long point = length == 1 ? c : c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    unsigned char d = static_cast<unsigned char>(text[*at + k]);
    if ((d & 0xC0) != 0x80) return -1;
    point = (point << 6) | (d & 0x3F);
  }
  if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
      (point >= 0xD800 && point <= 0xDFFF)) {
    return -1;
  }
  *at += length;
  return point;
}

}  // namespace

std::string BookTextToUtf8(const std::string &text) {
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    AppendUtf8(c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : c, &out);
  }
  return out;
}

bool ToBookText(const std::string &utf8, std::string *text, std::string *refusal) {
  text->clear();
  for (size_t at = 0; at < utf8.size();) {
    long point = NextPoint(utf8, &at);
    if (point < 0) {
      *refusal = "bytes that are not UTF-8";
      return false;
    }
    if (point < 0x80 || (point >= 0xA0 && point <= 0xFF)) {
      text->push_back(static_cast<char>(point));
      continue;
    }
    int found = -1;
    for (int k = 0; k < 32 && found < 0; ++k) {
      if (kHigh[k] == point) found = k;
    }
    if (found < 0) {
      char name[64];
      std::snprintf(name, sizeof name, "U+%04lX, which Windows-1252 cannot hold", point);
      *refusal = name;
      return false;
    }
    text->push_back(static_cast<char>(0x80 + found));
  }
  return true;
}

}  // namespace abmtool

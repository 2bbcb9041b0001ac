// The book's text is Windows-1252, one byte a character: what the Windows
// library hands its programs and what the collation orders.  The tool
// converts at its edges; these are the conversions every platform shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace abmtool {

// UTF-8 as book text.  False when it cannot be, with *problem saying why:
// which character Windows-1252 has no byte for ("\"ł\" (U+0142)"), or that
// the text is not UTF-8.
bool Utf8ToBook(const std::string &utf8, std::string *book, std::string *problem);

// UTF-8 as book text for a field that must be stored whatever it holds: a
// character Windows-1252 lacks becomes its Latin form (Ł "L", ő "o", ș "s";
// Cyrillic and Greek letters transliterated, Ж "Zh", Θ "Th"), combining
// marks alone go, and a character of no Latin form (CJK, emoji) is left
// out, counted in *dropped.  Text that is not UTF-8 is returned as it is,
// as Windows-1252.
std::string Utf8ToBookLatin(const std::string &utf8, size_t *dropped);

// Book text as UTF-8, 0x80-0x9F as Windows maps them.  A byte that
// Windows-1252 leaves undefined becomes U+FFFD.
std::string BookToUtf8(const std::string &book);

// The same appended to `out`, for output built in one reused buffer.
void AppendBookToUtf8(const char *book, size_t size, std::string *out);
// One byte of book text as BookToUtf8 writes it.
inline void AppendBookByteToUtf8(unsigned char c, std::string *out);

// A character of Windows-1252 as the one ASCII character nearest it, for a
// terminal whose character set lacks it: "ø" 'o', "Æ" 'A', "€" 'E', "–"
// '-'; '?' for U+FFFD.  ASCII as it is.
char AsciiFormOf(uint32_t point);

bool IsValidUtf8(const std::string &text);
// Whether every byte is ASCII, which reads the same in UTF-8 and the book.
bool IsAscii(const std::string &text);
// The code point of the valid UTF-8 sequence at `at`, and its length
// (0 for none).
size_t Utf8Sequence(const std::string &text, size_t at, uint32_t *point);
// One code point as UTF-8.
std::string Utf8Of(uint32_t point);

// Bytes no field may hold: control characters (below 0x20, and 0x7F) and
// the five that Windows-1252 leaves undefined (0x81 0x8D 0x8F 0x90 0x9D).
bool IsControlByte(unsigned char c);
bool IsUndefinedByte(unsigned char c);
// The first such byte of `book` as a message names it ("a tab (0x09)"),
// or "" when there is none.
std::string ForbiddenByte(const std::string &book);

// Whether a code point shows as itself on a terminal: not a control
// character, nor one that reorders or breaks the line around it.
bool IsShownCodePoint(uint32_t point);

// Book text whose bytes read as UTF-8 with at least one character beyond
// ASCII: what older tools stored when they copied UTF-8 into the book.
bool LooksLikeUtf8(const std::string &book);

// `value` written by a printf format of one unsigned number ("0x%02X").
std::string Hex(unsigned value, const char *format);

// Windows-1252 at 0x80-0x9F; 0 where the code page defines no character.
extern const uint16_t kBookHighControls[32];

// Every character of Windows-1252 (and U+FFFD) takes two or three bytes.
inline void AppendBookByteToUtf8(unsigned char c, std::string *out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
    return;
  }
  uint32_t point = c < 0xA0 ? kBookHighControls[c - 0x80] : c;
  if (point == 0) point = 0xFFFD;
  if (point < 0x800) {
    char pair[2] = {static_cast<char>(0xC0 | (point >> 6)),
                    static_cast<char>(0x80 | (point & 0x3F))};
    out->append(pair, 2);
  } else {
    char three[3] = {static_cast<char>(0xE0 | (point >> 12)),
                     static_cast<char>(0x80 | ((point >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (point & 0x3F))};
    out->append(three, 3);
  }
}

}  // namespace abmtool

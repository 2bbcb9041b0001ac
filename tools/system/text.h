// The book's text is Windows-1252, one byte a character: what the Windows
// library hands its programs and what the collation orders.  The tool
// converts at its edges; these are the conversions every platform shares.
#pragma once

#include <cstdint>
#include <string>

namespace abmtool {

// UTF-8 as book text.  False when it cannot be, with *problem saying why:
// which character Windows-1252 has no byte for ("\"ł\" (U+0142)"), or that
// the text is not UTF-8.
bool Utf8ToBook(const std::string &utf8, std::string *book, std::string *problem);

// Book text as UTF-8, 0x80-0x9F as Windows maps them.  A byte that
// Windows-1252 leaves undefined becomes U+FFFD.
std::string BookToUtf8(const std::string &book);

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

// Book text whose bytes read as UTF-8 with at least one character beyond
// ASCII: what older tools stored when they copied UTF-8 into the book.
bool LooksLikeUtf8(const std::string &book);

}  // namespace abmtool

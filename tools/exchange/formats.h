// How the tool writes text: table cells and quoted text for the terminal,
// and the escaping of JSON, CSV (RFC 4180) and vCard 4.0 (RFC 6350).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace abmtool {

// Book text in a table cell, still book text: control characters and
// undefined bytes shown as escapes ("\n", "\x09"), so that a row stays one
// line and keeps one column per character.
std::string Cell(const std::string &text);
// How many characters Cell(text) shows, one byte a character.
size_t CellLength(const char *text);
// Cell(text) as UTF-8 (BookToUtf8), appended to `out`: for a table built
// in one reused buffer.
void AppendCellToUtf8(std::string_view text, std::string *out);
// Book text quoted for a message or dump's output, in the terminal's
// character set: the same escapes, with quotes and backslashes escaped too.
std::string Quoted(const std::string &text);

// Book text as a JSON string literal in UTF-8, quotes included.
std::string JsonString(const std::string &bytes);
void AppendJsonString(std::string_view bookText, std::string *out);

// One CSV field, quoted when it has to be.
std::string CsvField(const std::string &value);
std::string CsvRecord(const std::vector<std::string> &fields);  // ends in CRLF
// CsvField of UTF-8 text, and of book text as UTF-8, appended to `out`.
void AppendCsvField(std::string_view utf8, std::string *out);
void AppendCsvBookField(std::string_view bookText, std::string *out);

// vCard text value escaping (backslash, comma, semicolon, newline).
std::string VcardText(const std::string &value);
// VcardText of book text as UTF-8, appended to `out`.
void AppendVcardBookText(std::string_view bookText, std::string *out);
// A content line folded at 75 octets, never inside a UTF-8 sequence, with
// its CRLF.
std::string VcardLine(const std::string &line);
void AppendVcardLine(std::string_view line, std::string *out);

}  // namespace abmtool

// Text encodings the tool reads and writes: JSON, CSV (RFC 4180) and
// vCard 4.0 (RFC 6350).
#pragma once

#include <string>
#include <vector>

namespace abmtool {

// Book text in a table cell, still book text: control characters and
// undefined bytes shown as escapes ("\n", "\x09"), so that a row stays one
// line and keeps one column per character.
std::string Cell(const std::string &text);
// Book text quoted for a message or dump's output, in the terminal's
// character set: the same escapes, with quotes and backslashes escaped too.
std::string Quoted(const std::string &text);

// Book text as a JSON string literal in UTF-8, quotes included.
std::string JsonString(const std::string &bytes);

// One CSV field, quoted when it has to be.
std::string CsvField(const std::string &value);
std::string CsvRecord(const std::vector<std::string> &fields);  // ends in CRLF

struct CsvRow {
  int line = 0;  // where the record starts, 1-based
  std::vector<std::string> fields;
  std::string error;  // set for a record that cannot be parsed
};
std::vector<CsvRow> ParseCsv(const std::string &text);

// vCard text value escaping (backslash, comma, semicolon, newline).
std::string VcardText(const std::string &value);
// A content line folded at 75 octets, never inside a UTF-8 sequence, with
// its CRLF.
std::string VcardLine(const std::string &line);

struct VcardProperty {
  std::string name;  // upper case, group prefix dropped
  std::string params;
  std::string value;  // raw, still escaped
};
struct VcardCard {
  int line = 0;  // line of BEGIN:VCARD
  std::vector<VcardProperty> properties;
  std::string error;
  const VcardProperty *Find(const std::string &name) const;
};
// Every card of `text`.  Lines that belong to no card are skipped with a
// note in `notes`; a card without END:VCARD ends at the next BEGIN:VCARD or
// the end of the text and carries an error.
std::vector<VcardCard> ParseVcards(const std::string &text, std::vector<std::string> *notes);
std::string VcardUnescape(const std::string &value);
// Splits a structured value at unescaped semicolons.
std::vector<std::string> VcardComponents(const std::string &value);

}  // namespace abmtool

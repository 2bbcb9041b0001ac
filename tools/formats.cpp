#include "formats.h"

#include <cstdint>
#include <cstdio>

#include "system.h"
#include "text.h"

namespace abmtool {

namespace {

std::string Escaped(const std::string &text, bool quoting) {
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (quoting && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (IsControlByte(c) || IsUndefinedByte(c)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::string Cell(const std::string &text) { return Escaped(text, false); }

std::string Quoted(const std::string &text) {
  return BookToTerminal("\"" + Escaped(text, true) + "\"");
}

std::string JsonString(const std::string &bytes) {
  std::string out = "\"";
  for (char ch : BookToUtf8(bytes)) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

std::string CsvField(const std::string &value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

std::string CsvRecord(const std::vector<std::string> &fields) {
  std::string out;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) out.push_back(',');
    out += CsvField(fields[k]);
  }
  return out + "\r\n";
}

std::vector<CsvRow> ParseCsv(const std::string &text) {
  std::vector<CsvRow> rows;
  size_t i = 0;
  int line = 1;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  const size_t n = text.size();
  while (i < n) {
    CsvRow row;
    row.line = line;
    std::string field;
    bool endOfRecord = false;
    while (!endOfRecord) {
      field.clear();
      if (i < n && text[i] == '"') {
        ++i;
        bool closed = false;
        while (i < n) {
          char c = text[i++];
          if (c == '"') {
            if (i < n && text[i] == '"') {
              field.push_back('"');
              ++i;
            } else {
              closed = true;
              break;
            }
          } else {
            if (c == '\n') ++line;
            field.push_back(c);
          }
        }
        if (!closed) {
          row.error = "a quoted field is not closed";
          i = n;
        } else if (i < n && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
          row.error = "text follows a closing quote";
        }
      }
      // Unquoted text (or whatever follows a bad closing quote) runs to the
      // next comma or line end.
      while (i < n && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
        if (text[i] == '"' && row.error.empty()) row.error = "a quote inside an unquoted field";
        field.push_back(text[i++]);
      }
      row.fields.push_back(field);
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < n && text[i] == '\r') ++i;
      if (i < n && text[i] == '\n') ++i;
      ++line;
      endOfRecord = true;
    }
    // A blank line is no record.
    if (row.fields.size() == 1 && row.fields[0].empty() && row.error.empty()) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string VcardText(const std::string &value) {
  std::string out;
  for (size_t k = 0; k < value.size(); ++k) {
    char c = value[k];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ',':
        out += "\\,";
        break;
      case ';':
        out += "\\;";
        break;
      case '\r':
        if (k + 1 < value.size() && value[k + 1] == '\n') ++k;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string VcardLine(const std::string &line) {
  std::string out;
  size_t width = 0;  // octets on the current physical line
  size_t limit = 75;
  for (size_t i = 0; i < line.size();) {
    size_t length = 1;
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 0xC0) {
      while (i + length < line.size() &&
             (static_cast<unsigned char>(line[i + length]) & 0xC0) == 0x80) {
        ++length;
      }
    }
    if (width + length > limit) {
      out += "\r\n ";
      width = 1;
    }
    out.append(line, i, length);
    width += length;
    i += length;
  }
  return out + "\r\n";
}

const VcardProperty *VcardCard::Find(const std::string &name) const {
  for (const VcardProperty &property : properties) {
    if (property.name == name) return &property;
  }
  return nullptr;
}

namespace {

std::string Upper(std::string text) {
  for (char &c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Splits "group.NAME;params:value" at the first colon outside quotes.
bool SplitContentLine(const std::string &line, VcardProperty *property) {
  bool quoted = false;
  size_t colon = std::string::npos;
  for (size_t k = 0; k < line.size(); ++k) {
    if (line[k] == '"') quoted = !quoted;
    if (line[k] == ':' && !quoted) {
      colon = k;
      break;
    }
  }
  if (colon == std::string::npos || colon == 0) return false;
  std::string head = line.substr(0, colon);
  property->value = line.substr(colon + 1);
  size_t semicolon = head.find(';');
  std::string name = head.substr(0, semicolon);
  if (semicolon != std::string::npos) property->params = head.substr(semicolon + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  property->name = Upper(name);
  return true;
}

}  // namespace

std::vector<VcardCard> ParseVcards(const std::string &text, std::vector<std::string> *notes) {
  // Unfold: a line that starts with a blank or a tab continues the last.
  struct Line {
    int number;
    std::string text;
  };
  std::vector<Line> lines;
  size_t i = 0;
  int number = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    std::string physical = text.substr(i, end - i);
    if (!physical.empty() && physical.back() == '\r') physical.pop_back();
    ++number;
    i = end + 1;
    if (!physical.empty() && (physical[0] == ' ' || physical[0] == '\t') && !lines.empty()) {
      lines.back().text += physical.substr(1);
    } else if (!physical.empty()) {
      lines.push_back({number, physical});
    }
  }

  std::vector<VcardCard> cards;
  bool open = false;
  auto where = [](int line) { return "line " + std::to_string(line); };
  for (const Line &line : lines) {
    VcardProperty property;
    bool parsed = SplitContentLine(line.text, &property);
    std::string value = Upper(property.value);
    if (parsed && property.name == "BEGIN" && value == "VCARD") {
      if (open && cards.back().error.empty()) {
        cards.back().error = "no END:VCARD before the next BEGIN:VCARD";
      }
      cards.emplace_back();
      cards.back().line = line.number;
      open = true;
    } else if (!open) {
      notes->push_back(where(line.number) + " is outside any vCard; skipped");
    } else if (parsed && property.name == "END" && value == "VCARD") {
      open = false;
    } else if (!parsed) {
      if (cards.back().error.empty()) {
        cards.back().error = where(line.number) + " is not a vCard property";
      }
    } else {
      cards.back().properties.push_back(std::move(property));
    }
  }
  if (open && cards.back().error.empty()) cards.back().error = "no END:VCARD";
  return cards;
}

std::string VcardUnescape(const std::string &value) {
  std::string out;
  for (size_t k = 0; k < value.size(); ++k) {
    if (value[k] == '\\' && k + 1 < value.size()) {
      char next = value[++k];
      out.push_back(next == 'n' || next == 'N' ? '\n' : next);
    } else {
      out.push_back(value[k]);
    }
  }
  return out;
}

std::vector<std::string> VcardComponents(const std::string &value) {
  std::vector<std::string> parts(1);
  for (size_t k = 0; k < value.size(); ++k) {
    if (value[k] == '\\' && k + 1 < value.size()) {
      parts.back().push_back(value[k]);
      parts.back().push_back(value[++k]);
    } else if (value[k] == ';') {
      parts.emplace_back();
    } else {
      parts.back().push_back(value[k]);
    }
  }
  return parts;
}

}  // namespace abmtool

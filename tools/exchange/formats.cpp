#include "exchange/formats.h"

#include <cstdint>
#include <cstdio>

#include "system/system.h"
#include "system/text.h"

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

size_t CellLength(const char *text) {
  size_t length = 0;
  for (const char *at = text; *at != 0; ++at) {
    unsigned char c = static_cast<unsigned char>(*at);
    if (c >= 0x20 && c < 0x7F) {
      length += 1;  // printable ASCII, the common case
    } else if (c == '\n') {
      length += 2;
    } else if (IsControlByte(c) || IsUndefinedByte(c)) {
      length += 4;
    } else {
      length += 1;
    }
  }
  return length;
}

void AppendCellToUtf8(const char *text, std::string *out) {
  static const char kHexDigits[] = "0123456789abcdef";
  for (const char *at = text; *at != 0; ++at) {
    unsigned char c = static_cast<unsigned char>(*at);
    if (c >= 0x20 && c < 0x7F) {
      out->push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out->append("\\n", 2);
    } else if (IsControlByte(c) || IsUndefinedByte(c)) {
      char escape[4] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out->append(escape, 4);
    } else {
      AppendBookByteToUtf8(c, out);
    }
  }
}

std::string Quoted(const std::string &text) {
  std::string quoted(1, '"');
  quoted += Escaped(text, true);
  quoted.push_back('"');
  return BookToTerminal(quoted);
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

}  // namespace abmtool

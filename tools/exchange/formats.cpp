#include "exchange/formats.h"

#include <cstdint>
#include <cstdio>

#include "system/system.h"
#include "text/text.h"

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

void AppendCellToUtf8(std::string_view text, std::string *out) {
  static const char kHexDigits[] = "0123456789abcdef";
  for (char byte : text) {
    unsigned char c = static_cast<unsigned char>(byte);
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
  std::string out;
  AppendJsonString(bytes, &out);
  return out;
}

void AppendJsonString(std::string_view bookText, std::string *out) {
  static const char kHexDigits[] = "0123456789abcdef";
  out->push_back('"');
  for (char ch : bookText) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      AppendBookByteToUtf8(c, out);
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"", 2);
        break;
      case '\\':
        out->append("\\\\", 2);
        break;
      case '\n':
        out->append("\\n", 2);
        break;
      case '\r':
        out->append("\\r", 2);
        break;
      case '\t':
        out->append("\\t", 2);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
          out->append(escape, 6);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

namespace {

// Whether a CSV field must be quoted; the bytes are ASCII, so book text
// and its UTF-8 hold them alike.
bool CsvNeedsQuotes(std::string_view text) {
  return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

std::string CsvField(const std::string &value) {
  std::string out;
  AppendCsvField(value, &out);
  return out;
}

void AppendCsvField(std::string_view utf8, std::string *out) {
  if (!CsvNeedsQuotes(utf8)) {
    out->append(utf8);
    return;
  }
  out->push_back('"');
  for (char c : utf8) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

void AppendCsvBookField(std::string_view bookText, std::string *out) {
  bool quoted = CsvNeedsQuotes(bookText);
  if (quoted) out->push_back('"');
  for (char c : bookText) {
    if (c == '"') out->push_back('"');
    AppendBookByteToUtf8(static_cast<unsigned char>(c), out);
  }
  if (quoted) out->push_back('"');
}

std::string CsvRecord(const std::vector<std::string> &fields) {
  std::string out;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) out.push_back(',');
    out += CsvField(fields[k]);
  }
  return out + "\r\n";
}

namespace {

// vCard's escapes of `text` into `out`, every other byte through `put`.
template <typename Put>
void AppendVcardEscaped(std::string_view text, std::string *out, const Put &put) {
  for (size_t k = 0; k < text.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    switch (c) {
      case '\\':
        out->append("\\\\", 2);
        break;
      case ',':
        out->append("\\,", 2);
        break;
      case ';':
        out->append("\\;", 2);
        break;
      case '\r':
        if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
        out->append("\\n", 2);
        break;
      case '\n':
        out->append("\\n", 2);
        break;
      default:
        put(c, out);
    }
  }
}

}  // namespace

std::string VcardText(const std::string &value) {
  std::string out;
  AppendVcardEscaped(value, &out,
                     [](unsigned char c, std::string *to) { to->push_back(static_cast<char>(c)); });
  return out;
}

void AppendVcardBookText(std::string_view bookText, std::string *out) {
  // The escapes are ASCII, which book text and UTF-8 write alike.
  AppendVcardEscaped(bookText, out, AppendBookByteToUtf8);
}

std::string VcardLine(const std::string &line) {
  std::string out;
  AppendVcardLine(line, &out);
  return out;
}

void AppendVcardLine(std::string_view line, std::string *out) {
  constexpr size_t kLimit = 75;
  if (line.size() <= kLimit) {
    // No fold: the common case.
    out->append(line);
    out->append("\r\n", 2);
    return;
  }
  size_t width = 0;  // octets on the current physical line
  for (size_t i = 0; i < line.size();) {
    size_t length = 1;
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 0xC0) {
      while (i + length < line.size() &&
             (static_cast<unsigned char>(line[i + length]) & 0xC0) == 0x80) {
        ++length;
      }
    }
    if (width + length > kLimit) {
      out->append("\r\n ", 3);
      width = 1;
    }
    out->append(line.substr(i, length));
    width += length;
    i += length;
  }
  out->append("\r\n", 2);
}

}  // namespace abmtool

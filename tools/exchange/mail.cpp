#include "exchange/mail.h"

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/entry.h"
#include "system/system.h"
#include "text/text.h"

namespace abmtool {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trimmed(const std::string &text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Runs of blanks as one blank, none at either end.
std::string Collapsed(const std::string &text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (IsBlank(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string Lower(std::string text) {
  for (char &c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The Q encoding: "_" a blank, "=XX" a byte.
std::string DecodeQ(const std::string &text) {
  std::string out;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '_') {
      out.push_back(' ');
    } else if (text[k] == '=' && k + 2 < text.size() && HexDigit(text[k + 1]) >= 0 &&
               HexDigit(text[k + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[k + 1]) * 16 + HexDigit(text[k + 2])));
      k += 2;
    } else {
      out.push_back(text[k]);
    }
  }
  return out;
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string DecodeB(const std::string &text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int digit = Base64Digit(c);
    if (digit < 0) continue;  // padding, or a stray byte
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Bytes of a character set as UTF-8.  Windows-1252, and ISO-8859-1 as mail
// programs write it (Windows-1252 in all but name), the book's own way.
bool CharsetBytesToUtf8(const std::string &charset, const std::string &bytes, std::string *utf8) {
  std::string name = Lower(charset.substr(0, charset.find('*')));  // RFC 2231 language
  if (name == "utf-8" || name == "utf8" || name == "us-ascii") {
    if (!IsValidUtf8(bytes)) return false;
    *utf8 = bytes;
    return true;
  }
  if (name == "windows-1252" || name == "cp1252" || name == "iso-8859-1" || name == "iso8859-1" ||
      name == "latin1") {
    *utf8 = BookToUtf8(bytes);
    return true;
  }
  return CharsetToUtf8(charset, bytes, utf8);
}

// Bytes that no encoded word covers: UTF-8 when they are, else
// Windows-1252, which older mail programs send raw.
std::string RawToUtf8(const std::string &bytes) {
  return IsValidUtf8(bytes) ? bytes : BookToUtf8(bytes);
}

// Encoded words are short (RFC 2047: 75 characters); mail programs write
// longer ones, but none this long.  The bound keeps the search for a word's
// end from walking the whole header again at every "=?".
constexpr size_t kMaxEncodedWord = 1024;

// Where `pattern` occurs in `text` from `from` on, within `limit` bytes;
// npos when it does not.
size_t FindWithin(const std::string &text, const char *pattern, size_t from, size_t limit) {
  size_t length = std::char_traits<char>::length(pattern);
  size_t last = from + limit < text.size() ? from + limit : text.size();
  for (size_t k = from; k + length <= last; ++k) {
    if (text.compare(k, length, pattern) == 0) return k;
  }
  return std::string::npos;
}

// An encoded word at `at` ("=?charset?Q?text?="): its end and its decoded
// text.  False when there is none there.
bool EncodedWordAt(const std::string &text, size_t at, size_t *end, std::string *charset,
                   std::string *bytes) {
  if (text.compare(at, 2, "=?") != 0) return false;
  size_t mark = FindWithin(text, "?", at + 2, 64);
  if (mark == std::string::npos || mark + 2 >= text.size() || text[mark + 2] != '?') return false;
  char encoding = text[mark + 1];
  size_t close = FindWithin(text, "?=", mark + 3, kMaxEncodedWord);
  if (close == std::string::npos) return false;
  std::string encoded = text.substr(mark + 3, close - mark - 3);
  if (encoded.find_first_of(" \t") != std::string::npos) return false;
  *charset = text.substr(at + 2, mark - at - 2);
  if (encoding == 'Q' || encoding == 'q') {
    *bytes = DecodeQ(encoded);
  } else if (encoding == 'B' || encoding == 'b') {
    *bytes = DecodeB(encoded);
  } else {
    return false;
  }
  *end = close + 2;
  return true;
}

// What one address of the list is, taken apart as it is read.
struct MailboxParts {
  std::string phrase;   // the display name, raw
  std::string address;  // inside <>, or the bare address
  std::string comment;  // the last comment: an old form of the name
  bool angle = false;   // an address inside <> was met
};

// Ends the mailbox being read: a bare address is the phrase's words; a name
// comes from the phrase, else from a comment.
void EndMailbox(MailboxParts *parts, std::vector<Mailbox> *out) {
  Mailbox mailbox;
  std::string name = parts->phrase;
  if (!parts->angle) {
    mailbox.address = Trimmed(parts->phrase);
    name.clear();
  } else {
    mailbox.address = Trimmed(parts->address);
  }
  if (Trimmed(name).empty()) name = parts->comment;
  std::string decoded;
  if (!DecodeWords(name, &decoded, &mailbox.problem)) decoded.clear();
  mailbox.name = Collapsed(decoded);
  std::string bare;
  for (char c : mailbox.address) {
    if (!IsBlank(c)) bare.push_back(c);
  }
  std::string given = Collapsed(mailbox.address);
  mailbox.address = bare;
  size_t at = bare.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == bare.size()) {
    mailbox.notAnAddress = "not an address";
  } else if (bare.find("=?") != std::string::npos || decoded.find("=?") != std::string::npos) {
    // What an encoded word left open makes of the name or the address is
    // no one's: "=?UTF-8?Q?a".
    mailbox.notAnAddress = "an encoded word without its end";
  }
  if (!mailbox.notAnAddress.empty()) mailbox.address = given;  // shown as the field has it
  if (!mailbox.address.empty()) out->push_back(mailbox);
  *parts = MailboxParts();
}

// A quoted string at `*at` (on its opening quote): its text, unescaped,
// and *at past its closing quote.
std::string QuotedString(const std::string &body, size_t *at) {
  std::string text;
  size_t k = *at + 1;
  for (; k < body.size() && body[k] != '"'; ++k) {
    if (body[k] == '\\' && k + 1 < body.size()) ++k;
    text.push_back(body[k]);
  }
  *at = k;
  return text;
}

// A comment at `*at` (on its opening parenthesis), nested ones inside it:
// its text, and *at on its closing parenthesis.
std::string Comment(const std::string &body, size_t *at) {
  std::string text;
  int depth = 0;
  size_t k = *at;
  for (; k < body.size(); ++k) {
    char c = body[k];
    if (c == '\\' && k + 1 < body.size()) {
      text.push_back(body[++k]);
      continue;
    }
    if (c == '(' && depth++ == 0) continue;
    if (c == ')' && --depth == 0) break;
    text.push_back(c);
  }
  *at = k;
  return text;
}

}  // namespace

std::vector<std::string> HeaderFields(const std::string &header, const char *field) {
  std::vector<std::string> bodies;
  std::string name = Lower(field);
  bool taking = false;
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find('\n', at);
    if (end == std::string::npos) end = header.size();
    std::string line = header.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;  // the end of the header
    if (line[0] == ' ' || line[0] == '\t') {
      if (taking) bodies.back() += line;  // a continuation line
      continue;
    }
    size_t colon = line.find(':');
    taking = colon != std::string::npos && Lower(Trimmed(line.substr(0, colon))) == name;
    if (taking) bodies.push_back(line.substr(colon + 1));
  }
  return bodies;
}

std::vector<Mailbox> ParseAddressList(const std::string &body) {
  std::vector<Mailbox> out;
  MailboxParts parts;
  std::string charset, bytes;
  for (size_t k = 0; k < body.size(); ++k) {
    char c = body[k];
    if (c == '"') {
      std::string text = QuotedString(body, &k);
      parts.phrase += text;
    } else if (c == '(') {
      parts.comment = Trimmed(Comment(body, &k));
    } else if (c == '<') {
      size_t close = body.find('>', k);
      if (close == std::string::npos) close = body.size();
      parts.address = body.substr(k + 1, close - k - 1);
      parts.angle = true;
      k = close;
    } else if (c == ',' || c == ';') {
      EndMailbox(&parts, &out);
    } else if (c == ':' && !parts.angle) {
      parts = MailboxParts();  // a group's name: its members follow
    } else if (size_t end = 0; c == '=' && EncodedWordAt(body, k, &end, &charset, &bytes)) {
      // A word is whole: a "," or ";" inside it splits nothing.
      parts.phrase.append(body, k, end - k);
      k = end - 1;
    } else {
      parts.phrase.push_back(c);
    }
  }
  EndMailbox(&parts, &out);
  return out;
}

bool DecodeWords(const std::string &text, std::string *utf8, std::string *problem) {
  std::string out, raw, blanks;
  bool afterWord = false;
  for (size_t k = 0; k < text.size();) {
    size_t end = 0;
    std::string charset, bytes, decoded;
    if (EncodedWordAt(text, k, &end, &charset, &bytes)) {
      if (!CharsetBytesToUtf8(charset, bytes, &decoded)) {
        *problem = "its name is in the character set " + charset + ", which cannot be read";
        return false;
      }
      out += RawToUtf8(raw);
      raw.clear();
      if (!afterWord) out += blanks;  // blanks between two encoded words go
      blanks.clear();
      out += decoded;
      afterWord = true;
      k = end;
    } else if (IsBlank(text[k])) {
      blanks.push_back(text[k++]);
    } else {
      raw += blanks;
      blanks.clear();
      raw.push_back(text[k++]);
      afterWord = false;  // text after an encoded word keeps the blanks before it
    }
  }
  *utf8 = out + RawToUtf8(raw);
  return true;
}

}  // namespace abmtool

// The header of a mail message as add-email reads it: its address fields
// (RFC 5322) and the encoded words of their display names (RFC 2047).
#pragma once

#include <string>
#include <vector>

namespace abmtool {

// One mailbox of an address field, its display name decoded to UTF-8
// ("" when it has none).  `problem` says why the name could not be
// decoded (a character set this system cannot convert), else "".
// `notAnAddress` says why what the field holds there is no address to add
// (no "@", an encoded word left unterminated), else "".
struct Mailbox {
  std::string name;
  std::string address;
  std::string problem;
  std::string notAnAddress;
};

// The header of `message` up to its first empty line, continuation lines
// unfolded: the bodies of every field named `field` (without regard to
// case), one string each.
std::vector<std::string> HeaderFields(const std::string &header, const char *field);

// The mailboxes of an address list: "Ann Lee <al@example.org>, bob@x
// (Bob Ray), Team: c@x;".  Quoted strings and comments are honoured; a
// group's name is left out and its members taken.
std::vector<Mailbox> ParseAddressList(const std::string &body);

// Text with RFC 2047 encoded words ("=?ISO-8859-1?Q?M=FCller?=") decoded to
// UTF-8: Q and B, in UTF-8, the ISO-8859 sets and Windows-1252 (others as
// the system converts them); blanks between two encoded words go.  Other
// bytes beyond ASCII are taken as UTF-8 when they are, else as
// Windows-1252.  False, with *problem, for a character set that cannot be
// converted.
bool DecodeWords(const std::string &text, std::string *utf8, std::string *problem);

}  // namespace abmtool

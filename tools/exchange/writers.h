// The export formats: each turns the book's entries, taken as values, into
// the text of one file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "exchange/entry.h"

namespace abmtool {

// One entry of the book with, for a group, the entries its members are.
struct Exported {
  Entry entry;
  std::vector<size_t> members;  // indexes into the book's entries
};

// What an export says besides its text: entries a format cannot carry,
// left out (each named, with why), and other warnings.
struct ExportNotes {
  std::vector<std::string> leftOut;
  std::vector<std::string> warnings;
};

// Each format's text of the whole book, written into one buffer.
std::string ExportVcard(const std::vector<Exported> &book, ExportNotes *notes);
std::string ExportCsv(const std::vector<Exported> &book);
// Groups that get no alias are named in the warnings.
std::string ExportMutt(const std::vector<Exported> &book, ExportNotes *notes);
std::string ExportJson(const std::vector<Exported> &book);

// A person as a mail header names it, "Ann Lee <ann@example.org>", in UTF-8,
// the name quoted when RFC 5322 needs it.
std::string Mailbox(const Entry &entry);
void AppendMailbox(const Entry &entry, std::string *out);

// One entry as a JSON object: list's form (with its number when `index` is
// above 0), or with `members` the export's form, which adds the stored name
// and a group's member names.
std::string EntryJson(const Entry &entry, int index, const std::vector<std::string> *members);
// The object's fields up to the comment, without the closing brace, to
// `out` (`scratch` a buffer to reuse): with `exportForm` the stored name too.
void AppendEntryJson(const Entry &entry, int index, bool exportForm, std::string *scratch,
                     std::string *out);
// Objects as a JSON array, one a line.
std::string JsonArray(const std::vector<std::string> &objects);

// The vCard UIDs of entries in sorted order: made from each entry's content
// alone ("urn:uuid:..."), so that they stay the same whatever else changes
// in the book; entries of equal content are told apart by their order.
std::vector<std::string> ContentUids(const std::vector<Entry> &entries);

}  // namespace abmtool

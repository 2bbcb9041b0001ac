// What the import readers (CSV, vCard, JSON) hand out: one record a person
// or group, in book text, with the line it starts on and why it cannot be
// taken, if it cannot.  The readers know nothing of the book; the import
// command decides what is written.
#pragma once

#include <string>
#include <vector>

#include "abm.h"

namespace abmtool {

// No address book file holds more records than this: sixteen times what a
// book holds, for files that repeat entries.  An input that yields more
// (an endless stream of valid records) is stopped there.
constexpr int kMaxImportRecords = 16 * ABM_MAX_ENTRIES;

// One address of a record, with its type as the file gives it ("work",
// "home"; "" for none).
struct ImportAddress {
  std::string address;
  std::string type;
};

struct ImportRecord {
  int line = 0;
  bool group = false;
  std::string name;  // stored form: "%" joins the words of the sort word
  std::string address;
  std::vector<ImportAddress> further;  // its other addresses, each once, in file order
  std::string comment;
  std::string uid;                      // the card's UID, when it has one
  std::vector<std::string> members;     // a group's members: UIDs or names
  bool membersByUid = false;            // which of the two `members` holds
  std::vector<std::string> categories;  // groups a person belongs to, by name
  std::vector<std::string> notes;       // what the record had that the book cannot keep
  // The name as the file spells it (UTF-8), when the book's form of it had
  // letters Windows-1252 lacks given their Latin forms; else "".
  std::string spelled;
  std::string error;  // set when the record cannot be taken
};

// Text of an import file as book text: in `charset` when one is named, else
// UTF-8 where it reads as UTF-8 and Windows-1252 otherwise, as older
// exporters wrote it.  False with *problem when the book cannot hold it.
bool ImportText(const std::string &raw, const std::string &charset, std::string *book,
                std::string *problem);

// The same for a name, which the book always takes (the fitting rule,
// FittedName): the letters Windows-1252 lacks in their Latin forms
// (Utf8ToBookLatin), *utf8 the text as spelled.  False with *problem only
// for text not in `charset`, or a set unknown here.
bool ImportNameText(const std::string &raw, const std::string &charset, std::string *book,
                    std::string *utf8, std::string *problem);

// The note of a record whose note had letters given their Latin forms.
constexpr char kNoteInLatin[] =
    "the note holds characters Windows-1252 lacks: stored in their Latin form, those of none "
    "left out";

// Import text as near as the book can show it, for messages about a record
// that is refused for its characters: what Windows-1252 lacks becomes "?".
std::string ShownText(const std::string &raw);

// The record's address of those it lists, in order: the first real one,
// and the others further.  An Exchange address (type EX, or "/o=..."),
// which no mail program outside that system reaches, is no real one; it is
// the record's only when the record has no other.  The same address twice
// (without regard to case) counts once.
void SettleAddresses(const std::vector<ImportAddress> &addresses, ImportRecord *record);

// The stored name of a person shown as `shown` whose family name is
// `family` (book text, either may be empty; "" for `shown` builds the name
// from `given` and `family`).  The family name decides the sort word, its
// words joined by "%", as vCard's N does.  False with *problem for a name
// that holds "%" itself, which the book reserves for that joining.
bool StoredNameOf(const std::string &shown, const std::string &given, const std::string &family,
                  std::string *stored, std::string *problem);

}  // namespace abmtool

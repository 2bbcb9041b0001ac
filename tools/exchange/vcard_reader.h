// vCard 2.1, 3.0 and 4.0 read as a stream of cards.  A card keeps every
// property as it was written (its unfolded line included), so that a reader
// that writes cards back can keep what it does not understand; the import
// turns a card into one record.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/import_record.h"
#include "exchange/input.h"

namespace abmtool {

struct VcardProperty {
  int line = 0;
  std::string group;  // "item1" of "item1.EMAIL", as written
  std::string name;   // upper case
  // Parameters as written, names upper case; a vCard 2.1 parameter without
  // a name ("EMAIL;PREF;INTERNET") has the name "".
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;  // raw: still encoded and escaped
  std::string raw;    // the whole unfolded line

  // The value of parameter `name` ("" when absent).
  std::string Param(const std::string &name) const;
  // Whether TYPE (or, in vCard 2.1, a bare parameter) lists `type`, without
  // regard to case.
  bool HasType(const std::string &type) const;
};

struct VcardCard {
  int line = 0;  // of BEGIN:VCARD
  std::vector<VcardProperty> properties;
  std::string error;  // the card is incomplete or malformed
  const VcardProperty *Find(std::string_view name) const;
};

struct VcardReader {
  InputStream *in = nullptr;
  // The character set of values that name none (import --encoding); ""
  // for UTF-8 where they are UTF-8, else Windows-1252.
  std::string charset;
  // Lines outside any card are skipped; the first of them and their count.
  int strayLine = 0;
  long strayLines = 0;

  // The next card; false at the end, or with `in->error` set on a fatal
  // error.
  bool Next(VcardCard *card);
  // The next card as an import record.
  bool NextRecord(ImportRecord *record);

  bool started = false;
  int nextOpensAt = 0;  // line of a BEGIN:VCARD already read, which opens the next card

 private:
  // Kept from line to line and card to card, so that reading one
  // allocates little: the lines, the card NextRecord reads, and the
  // properties of cards read before, whose strings are filled again.
  std::string logical_, next_;
  VcardCard card_;
  std::vector<VcardProperty> spare_;
};

// The text of a property's value: decoded (quoted-printable), in book text
// (CHARSET, else UTF-8 or Windows-1252) and unescaped.  False with
// *problem when the book cannot hold it.
bool VcardValueText(const VcardProperty &property, std::string *text, std::string *problem);

// A structured or list value split at its unescaped `separator` (";" for N,
// "," for CATEGORIES; 0 for none), each part as VcardValueText gives it.
bool VcardValueParts(const VcardProperty &property, char separator, std::vector<std::string> *parts,
                     std::string *problem);

// The address a card gives the book: the lowest PREF (vCard 4.0), then
// TYPE=pref or a bare PREF (2.1, 3.0), else the first EMAIL; null for none.
const VcardProperty *PreferredEmail(const VcardCard &card);

// The card as one record: FN and N make the name (N's family name the sort
// word), the preferred EMAIL (PREF, TYPE=pref, else the first) the address,
// NOTE the comment; KIND:group with MEMBER makes a group, CATEGORIES the
// groups a person is in.
ImportRecord RecordOfCard(const VcardCard &card);

}  // namespace abmtool

// Which entry a command's argument names: a number as every listing shows
// it, a name, or a search that finds one entry; and the search itself,
// without regard to case or accents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/book_change.h"
#include "exchange/entry.h"

namespace abmtool {

// Book text folded for searching: the library's folding of case, with the
// accents of Windows-1252's letters taken off ("Müller" and "MULLER" fold
// alike) and ß, æ, œ, þ spelled out ("Weiß" and "weiss").
std::string SearchFolded(const std::string &book);

// A search term folded once, for testing many texts.
struct SearchTerm {
  explicit SearchTerm(const std::string &term);  // book text
  // Whether `text` (book text) holds the term once both are folded; an
  // empty term is in every text.
  bool FoundIn(const char *text) const;

  std::string folded;
  mutable std::string scratch;  // the folded text, reused from text to text
};

// Whether book text `term` occurs, folded, in the entry's name, address or
// comment; "" matches every entry.
bool SearchMatches(const Entry &entry, const std::string &term);

// Whether two names are one name to a user: the library's comparison
// without regard to case, or equal once folded for searching.
bool NamesMatch(const std::string &name, const std::string &typed);

// Every entry in sorted order numbered as each listing numbers them: one
// number an entry, persons and groups alike.
std::vector<SetEntry> NumberEntries(const std::vector<Entry> &entries);

// The numbers a listing showed (`shown`, of the book's `entries`), kept in
// the user's state directory ($XDG_STATE_HOME/abm, else
// ~/.local/state/abm), one file a book, so that a number typed later names
// the entry the user last saw with it.  Without a state directory there
// are none.
void RememberNumbers(const std::string &directory, const std::vector<SetEntry> &entries,
                     const std::vector<const SetEntry *> &shown);

// The same for a listing that goes entry by entry through the book's
// `count` entries in sorted order (Next for each, then Finish), without
// holding them: the file is read once, compared as the listing goes, and
// written only when it changes.
struct NumbersRecord {
  NumbersRecord(const std::string &directory, size_t entries);
  ~NumbersRecord();
  NumbersRecord(const NumbersRecord &) = delete;
  NumbersRecord &operator=(const NumbersRecord &) = delete;
  // The next entry: shown with its EntryDigest, or not shown (null).
  void Next(const uint64_t *digest);
  // Keeps the numbers; entries not given are not shown.
  void Finish();

 private:
  struct Writer;
  std::unique_ptr<Writer> writer;  // null without a state directory
  std::string stateHome, fileName;
  size_t entryCount = 0, passed = 0, shownCount = 0;
};

// Why `index` cannot be taken: the entry it numbers now is not the one the
// last listing showed with that number (the book changed since).  "" when
// it is, or when no listing is remembered.
std::string StaleNumber(const std::string &directory, const std::vector<SetEntry> &entries,
                        long index);

// How an argument may name an entry.
struct PickRules {
  std::string directory;     // whose remembered numbers check an index
  bool bySearch = false;     // a search that finds one entry names it too
  bool allSameName = false;  // several entries of one name are all picked
};

// The entries `argument` names among `among` (every entry, or a group's
// members): the one numbered so, else those whose name matches (an exact
// match without regard to case first, then without regard to accents
// too), else with `bySearch` the entries the search finds.  One entry, or
// with `allSameName` every entry of one name; empty with *why saying what
// went wrong (no such entry, a stale number, or the candidates' numbers).
std::vector<const SetEntry *> Pick(const std::vector<SetEntry> &entries,
                                   const std::vector<const SetEntry *> &among,
                                   const std::string &argument, const PickRules &rules,
                                   std::string *why);

// The one entry the command's first argument names, by number, name or
// search; null after reporting why there is none.
const SetEntry *PickArgument(const Command &command, const std::vector<SetEntry> &entries);

// A command-line argument quoted for a message as the user typed it (not
// its stored form), control characters escaped.
std::string Typed(const std::string &argument);

// "numbers 3 and 5", for a message.
std::string NumbersText(const std::vector<const SetEntry *> &found);

}  // namespace abmtool

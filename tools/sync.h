// abm sync: the pieces that reconcile a book with a vdir (docs/sync.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"

namespace abmtool {

// What the book holds of one entry, in the book's text (Windows-1252).
struct BookView {
  bool group = false;
  std::string storedName;  // with the "%" that joins words of the sort word
  std::string address;     // persons only
  std::string comment;
};

uint64_t Fnv64(const std::string &bytes);
// The entry digest the state and the edit journal record.
uint64_t EntryDigest(const BookView &view);
std::string DigestText(uint64_t digest);  // 16 hex digits
bool ParseDigest(const std::string &text, uint64_t *digest);

// The edit journal beside ADDRBOOK.DAT: one line "OLD NEW" (entry digests)
// per edit, so a sync knows an edited entry is the contact it was.
std::string EditJournalPath(const std::string &bookDirectory);
bool AppendEditJournal(const std::string &bookDirectory, const BookView &before,
                       const BookView &after);
struct JournalEdit {
  uint64_t before = 0;
  uint64_t after = 0;
};
// The edits recorded from byte `from` on; a journal shorter than `from`
// was replaced and is read from its start.  `size` gets the journal's size.
bool ReadEditJournal(const std::string &bookDirectory, uint64_t from,
                     std::vector<JournalEdit> *edits, uint64_t *size);

// The state a vdir keeps of its last sync.
struct SyncRecord {
  std::string file;  // name in the vdir
  std::string uid;   // without "urn:uuid:"
  bool group = false;
  uint64_t entryDigest = 0;
  uint64_t fileDigest = 0;
  std::vector<std::string> members;  // file names of a group's members
};
struct SyncState {
  uint64_t journalRead = 0;
  std::vector<SyncRecord> records;
};
std::string StatePath(const std::string &vdir);
std::string StateText(const SyncState &state);
// False with `error` set for a state that cannot be read; a missing file is
// an empty state.
bool ReadState(const std::string &vdir, SyncState *state, std::string *error);

// Replaces `directory/name` by `bytes` through a temporary dot file that is
// flushed and renamed over it.
bool WriteFileAtomically(const std::string &directory, const std::string &name,
                         const std::string &bytes, std::string *error);
bool ReadWholeFile(const std::string &path, std::string *bytes);
// Flushes a directory's entries after renames; nothing on Windows.
void FlushDirectory(const std::string &directory);

// A random version-4 UUID in lower case.
std::string NewUid();
// Compares UIDs without a leading "urn:uuid:" and without regard to case.
std::string UidKey(const std::string &uid);

// Windows-1252 <-> UTF-8.  ToBookText fails on a character 1252 cannot
// hold and names it in `refusal`.
// TODO(sync): use the tool's converters once they are on main.
std::string BookTextToUtf8(const std::string &text);
bool ToBookText(const std::string &utf8, std::string *text, std::string *refusal);

// One content line of a card as read: the raw text is written back as it
// was unless the line is changed.
struct CardLine {
  std::string raw;  // physical lines with their ends; empty once changed
  std::string group;
  std::string name;    // upper case
  std::string params;  // as written, without the leading ";"
  std::string value;   // as written, still escaped
};
struct Card {
  std::string head;  // BEGIN:VCARD and anything before it
  std::vector<CardLine> lines;
  std::string tail;  // END:VCARD and anything after it
  std::string version;
};
bool ReadCard(const std::string &text, Card *card, std::string *error);
std::string CardText(const Card &card);
// A new vCard 4.0 with the fields of `view`.
Card NewCard(const std::string &uid, const BookView &view);

// What a card is to the book.
struct CardView {
  std::string uid;  // as UidKey gives it
  BookView view;
  std::vector<std::string> members;     // UidKey of each MEMBER
  std::vector<std::string> categories;  // in the book's text
  std::string refusal;                  // why the book cannot hold it
};
CardView ViewOfCard(const Card &card);

// Edits that leave every other line as it was.
void SetCardName(Card *card, const BookView &view);
void SetCardAddress(Card *card, const std::string &address);
void SetCardComment(Card *card, const std::string &comment);
void SetCardUid(Card *card, const std::string &uid);
// `categories` in the book's text; the card's own order is kept.
void SetCardCategories(Card *card, const std::vector<std::string> &categories);
// MEMBER values as written ("urn:uuid:..."); lines of members kept stay.
void SetCardMembers(Card *card, const std::vector<std::string> &members);

}  // namespace abmtool

// abm sync: the pieces that reconcile a book with a vdir (docs/sync.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/digest.h"
#include "exchange/entry.h"
#include "exchange/import_record.h"
#include "exchange/vcard_reader.h"
#include "system/files.h"

namespace abmtool {

// What the book holds of one entry, in book text.
struct BookView {
  bool group = false;
  std::string storedName;  // with the "%" that joins words of the sort word
  std::string address;     // persons only
  std::string comment;
};

// The entry digest the state and the edit journal record.
uint64_t EntryDigest(const BookView &view);
// The same digest of an entry as a view shows it, its stored name made
// from the display name (the blanks of the sort word, from `sortOffset`
// on, are its "%"), without copying the strings.
uint64_t EntryDigest(bool group, const char *displayName, size_t sortOffset, const char *address,
                     const char *comment);

// The edit journal beside ADDRBOOK.DAT: one line "OLD NEW" (entry digests)
// per edit, so that a sync knows an edited entry is the contact it was.
// An edit appends its line before it commits, so that a save is never
// without its line; a save that fails takes its lines back (a line left by
// a process killed before its save names an entry no book holds, which a
// sync never follows).  The journal is a regular file: a link in its place
// is refused, never written through.
std::string EditJournalPath(const std::string &bookDirectory);
// Where the journal ended before an edit's lines, to take them back.
struct JournalMark {
  std::string path;
  uint64_t size = 0;
  bool set = false;
};
// `mark`, when given and not set yet, gets the journal's end before the line.
bool AppendEditJournal(const std::string &bookDirectory, const BookView &before,
                       const BookView &after, JournalMark *mark = nullptr);
// After a save that failed: the journal as it was at `mark` (written under
// the book's lock, so no other line came between).
void WithdrawEditJournal(const JournalMark &mark);
struct JournalEdit {
  uint64_t before = 0;
  uint64_t after = 0;
};
// The edits recorded from byte `from` on; a journal shorter than `from`
// was replaced and is read from its start.  `size` gets the journal's size.
// False with `error` for a journal that is no regular file (a link
// included), cannot be read, or holds more unsynced edits than any sync
// would meet; the error says what the user can do.
bool ReadEditJournal(const std::string &bookDirectory, uint64_t from,
                     std::vector<JournalEdit> *edits, uint64_t *size, std::string *error);

// The state a vdir keeps of its last sync.
struct SyncRecord {
  std::string file;  // name in the vdir
  std::string uid;   // as the card spells it (UidKey compares it)
  bool group = false;
  uint64_t entryDigest = 0;
  uint64_t fileDigest = 0;
  std::vector<std::string> members;  // file names of a group's members
  // Of a group: the names, in book text, its members' CATEGORIES may carry
  // (its name as last synced first, then a former one that a card not
  // written yet still carries), and the members' files whose CATEGORIES do
  // not say what `members` says (cards kept out of the book when the
  // membership changed), whose categories therefore speak for nothing.
  std::vector<std::string> names;
  std::vector<std::string> apart;
};
struct SyncState {
  uint64_t journalRead = 0;
  std::vector<SyncRecord> records;
};
// The state's file in the vdir: a dot name, which vdirsyncer never lists.
constexpr char kStateFileName[] = ".abm-sync";
std::string StatePath(const std::string &vdir);
std::string StateText(const SyncState &state);
// False with `error` set for a state that cannot be read; a missing file is
// an empty state.
bool ReadState(const std::string &vdir, SyncState *state, std::string *error);

// A file name a card may have in the state and the vdir: one path
// component ending in .vcf, not a dot file.
bool IsCardFileName(const std::string &name);
// A temporary file of sync's own naming (".NAME.vcf.abm-new",
// "..abm-sync.abm-new"), which only a run cut short leaves.
bool IsLeftOverTemporary(const std::string &name);

// The message for a file the sync cannot read as `read` says; `what` is what
// the file holds ("edits not yet synced").
std::string ReadFailureText(const std::string &path, const FileRead &read, uint64_t limit,
                            const std::string &what);

// Replaces `directory/name` by `bytes` through a temporary dot file that is
// made exclusively, flushed and renamed over it.
bool WriteFileAtomically(const std::string &directory, const std::string &name,
                         const std::string &bytes, std::string *error);
struct FileWrite {
  std::string name;
  std::string bytes;
};
// Replaces each file as WriteFileAtomically does, in bulk: every temporary
// written, then all flushed together, then renamed; a file that takes its
// name is complete on the disk.  The caller flushes the directory once
// (FlushDirectory, system/system.h).
bool WriteFilesAtomically(const std::string &directory, const std::vector<FileWrite> &files,
                          std::string *error);
// The state's bytes as they are, when it is a regular file of a state's size.
bool ReadWholeFile(const std::string &path, std::string *bytes);

// A random version-4 UUID in lower case.
std::string NewUid();
// The UUID of the group a category names, the same on every device, so
// that two devices that make the group at once make one card.
std::string NameUid(const std::string &name);
// A UID as sync compares it: without "urn:uuid:", in lower case.
std::string UidKey(const std::string &uid);
// The MEMBER value that names the card of `uid`, spelled as the card
// spells it (other programs compare the two as strings).
std::string MemberValue(const std::string &uid);

// One card of a vdir file, kept property by property so that what is
// written back is the card as read with only the edited lines written anew.
struct Card {
  VcardCard card;
  bool edited = false;
};
// The card of a file that holds one; false with `error` when it holds
// none, more than one, or a broken one.
bool ReadCard(const std::string &bytes, Card *card, std::string *error);
std::string CardText(const Card &card);
// A new vCard 4.0 with the fields of `view`.
Card NewCard(const std::string &uid, const BookView &view);

// What a card is to the book.
struct CardView {
  std::string uid;         // as UidKey gives it
  std::string spelledUid;  // as the card writes it
  BookView view;
  std::vector<std::string> members;     // UidKey of each MEMBER
  std::vector<std::string> categories;  // in book text
  std::string refusal;                  // why the book cannot hold it
};
CardView ViewOfCard(const Card &card);

// Edits that leave every other property as it was; each sets `edited`.
// The fields of `view` that differ from `shown` (what the card holds now).
void WriteBookFields(Card *card, const BookView &shown, const BookView &view);
void SetCardUid(Card *card, const std::string &uid);
// Drops from CATEGORIES the entries that name a group of `groups` without
// being one of `belongs`, and adds the names of `belongs` it lacks; a
// category the book cannot name stays as written.  Names in book text.
void EditCardCategories(Card *card, const std::vector<std::string> &groups,
                        const std::vector<std::string> &belongs);
// MEMBER lines for exactly `members` (values as written, "urn:uuid:...");
// the lines of members kept stay as they were.
void SetCardMembers(Card *card, const std::vector<std::string> &members);

}  // namespace abmtool

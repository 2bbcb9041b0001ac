#include "store/bookfile.h"

#include <cstring>

#include "frame/frame.h"
#include "memory/memory.h"
#include "store/book.h"
#include "store/entries.h"
#include "store/image.h"
#include "store/splice.h"
#include "store/staging.h"

namespace {

// Moves on to the next chunk with bytes; false at the end.
bool NextRun(BookReader *reader) {
  while (reader->position == reader->size) {
    if (reader->next == nullptr) return false;
    reader->data = ImageChunkBytes(reader->next);
    reader->size = reader->next->size;
    reader->position = 0;
    reader->next = reader->next->next;
  }
  return true;
}

bool ReadBytes(BookReader *reader, void *out, size_t count) {
  if (reader->size - reader->position >= count) {
    memcpy(out, reader->data + reader->position, count);
    reader->position += count;
    return true;
  }
  uint8_t *to = static_cast<uint8_t *>(out);
  while (count > 0) {
    if (!NextRun(reader)) return false;
    size_t part = reader->size - reader->position;
    if (part > count) part = count;
    memcpy(to, reader->data + reader->position, part);
    reader->position += part;
    to += part;
    count -= part;
  }
  return true;
}

bool AtEnd(BookReader *reader) { return !NextRun(reader); }

bool ReadWord(BookReader *reader, uint16_t *word) {
  uint8_t bytes[2];
  if (!ReadBytes(reader, bytes, 2)) return false;
  *word = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  return true;
}

#ifdef ABM_TESTING
unsigned g_lockWaitMilliseconds = kPlatBusyWaitMilliseconds;
long g_decodes;
long g_splices;
#else
constexpr unsigned g_lockWaitMilliseconds = kPlatBusyWaitMilliseconds;
#endif

// Raises an ID ceiling to cover a loaded entry and its members; IDs past the
// in-memory ID space can name no entry and are passed over.
void CoverIds(uint16_t *ceiling, const ABMEntry *entry) {
  if (EntryId(entry) > *ceiling) *ceiling = EntryId(entry);
  if (EntryIsGroup(entry)) {
    const uint16_t *members = EntryMembers(entry);
    for (unsigned j = 1; j <= members[0]; ++j) {
      if (members[j] > *ceiling && members[j] < kIdSpace) *ceiling = members[j];
    }
  }
}

// Load order.  While the file has been in order each entry goes after the
// last with one comparison.  From the first entry out of order on, each goes
// before the first entry whose sort word is not smaller.  Placing those by a
// walk from the head would cost a walk per entry, so they are gathered newest
// first and placed once the file is read: a stable sort of the gathered
// entries, then a merge in which a gathered entry goes ahead of an in-order
// one of equal sort word.  Both give the same list.
struct LoadOrder {
  ABMEntry *last;  // end of the in-order run
  ABMEntry *late;  // entries after it, newest first
  bool inOrder;
};

void LinkLoadedEntry(ABMEntry **head, LoadOrder *order, ABMEntry *entry) {
  if (order->inOrder) {
    if (*head == nullptr) {
      *head = entry;
      order->last = entry;
      return;
    }
    if (CompareSortWords(order->last, entry) <= 0) {
      order->last->next = entry;
      order->last = entry;
      return;
    }
    order->inOrder = false;
  }
  entry->next = order->late;
  order->late = entry;
}

void FinishLoadOrder(ABMEntry **head, LoadOrder *order) {
  if (order->late == nullptr) return;
  *head = MergeEntries(SortEntries(order->late), *head);
  order->late = nullptr;
}

// A counted string as ReadCountedString reads it; *plain goes false when it
// holds a zero byte (a save, writing up to the terminator, would cut it).
int ReadText(char **destination, BookReader *reader, LoadResult *result, bool *plain) {
  size_t length = NextRun(reader) ? reader->data[reader->position] : 0;
  if (ReadCountedString(destination, reader, result) != 0) return 1;
  if (memchr(*destination, 0, length) != nullptr) *plain = false;
  return 0;
}

// Reads one entry into *out; the partly read entry stays in *out on failure
// so the caller can release it.  *idWord is the ID word as stored; *plain
// goes false for a text a save would not write back as it is.
LoadResult ReadEntry(BookReader *reader, ABMEntry **out, uint16_t *idWord, bool *plain) {
  LoadResult result = kLoadBadFile;
  ABMEntry *entry = static_cast<ABMEntry *>(MemAlloc(sizeof(ABMEntry)));
  *out = entry;
  if (entry == nullptr) return kLoadNoMemory;
  if (!ReadWord(reader, idWord)) return result;
  entry->flags = (*idWord & bookformat::kIdMask) |
                 ((*idWord & bookformat::kGroupBit) != 0 ? kEntryGroupFlag : 0u);
  if (ReadText(&entry->storedName, reader, &result, plain) != 0) return result;
  entry->displayName = DisplayNameOf(entry->storedName);
  if (entry->displayName == nullptr) return kLoadBadFile;
  SetSortWord(entry);
  if (EntryIsGroup(entry)) {
    uint8_t count;
    if (!ReadBytes(reader, &count, 1)) return result;
    uint16_t *members = static_cast<uint16_t *>(MemAlloc((count + 1u) * 2u));
    if (members == nullptr) return kLoadNoMemory;
    entry->payload = members;
    members[0] = count;
    for (unsigned j = 1; j <= count; ++j) {
      if (!ReadWord(reader, &members[j])) return result;
    }
  } else {
    char *address = nullptr;
    if (ReadText(&address, reader, &result, plain) != 0) return result;
    entry->payload = address;
  }
  if (ReadText(&entry->comment, reader, &result, plain) != 0) return result;
  return kLoadOk;
}

// Whether a save of the loaded list writes the file back as it was: entries
// in sorted order numbered 1..N, every member naming one of them, nothing
// in the spare bits or after the last entry, no text a save would cut.
struct ExactCheck {
  bool exact;
  uint16_t count;
};

void CheckEntry(ExactCheck *check, const ABMEntry *entry, uint16_t idWord, uint16_t position) {
  bool group = EntryIsGroup(entry);
  if (idWord != (position | (group ? bookformat::kGroupBit : 0))) check->exact = false;
  if (!group) return;
  const uint16_t *members = EntryMembers(entry);
  for (unsigned j = 1; j <= members[0]; ++j) {
    if (members[j] == 0 || members[j] > check->count) check->exact = false;
  }
}

// Whether ReadEntry failed making the entry's display name, the one failure
// of an entry read that is not the bytes running out: the stored name is
// read and the display name, made next, is missing.
bool DisplayNameFailed(const ABMEntry *entry) {
  return entry != nullptr && entry->storedName != nullptr && entry->displayName == nullptr;
}

// Where a decode stopped: the entry being read (1-based; 0 in the header)
// and whether its display name could not be made.
struct DecodeStop {
  uint16_t entry;
  bool displayName;
};

// Decodes a file image into a new sorted list of *count entries whose IDs
// and members stay at or below *ceiling; on failure nothing is left, and
// *stop says where it failed.  *exact says whether a save of the list would
// write these bytes again.
LoadResult DecodeBook(BookReader *reader, ABMEntry **head, uint16_t *count, uint16_t *ceiling,
                      bool *exact, DecodeStop *stop) {
#ifdef ABM_TESTING
  ++g_decodes;
#endif
  *head = nullptr;
  *exact = false;
  *stop = {};
  uint8_t mark;
  if (!ReadBytes(reader, &mark, 1) || mark != bookformat::kFormatMark) return kLoadBadFile;
  if (!ReadWord(reader, count)) return kLoadBadFile;
  ExactCheck check = {(*count & ~bookformat::kCountMask) == 0, 0};
  *count &= bookformat::kCountMask;
  check.count = *count;
  bool plain = true;
  *ceiling = 0;
  LoadOrder order = {nullptr, nullptr, true};
  for (uint16_t i = 0; i < *count; ++i) {
    ABMEntry *entry = nullptr;
    uint16_t idWord = 0;
    LoadResult result = ReadEntry(reader, &entry, &idWord, &plain);
    if (result != kLoadOk) {
      *stop = {static_cast<uint16_t>(i + 1), DisplayNameFailed(entry)};
      if (entry != nullptr) FreeEntry(entry);
      FinishLoadOrder(head, &order);
      FreeEntryList(*head);
      *head = nullptr;
      return result;
    }
    if (check.exact) CheckEntry(&check, entry, idWord, static_cast<uint16_t>(i + 1));
    CoverIds(ceiling, entry);
    LinkLoadedEntry(head, &order, entry);
  }
  *exact = check.exact && plain && order.inOrder && AtEnd(reader);
  FinishLoadOrder(head, &order);
  return kLoadOk;
}

// Why the image of the book file at `path` did not decode (`result`).
void NoteUndecodable(BookFailure *why, LoadResult result, const BookImage &image,
                     const DecodeStop &stop, const char *path) {
  if (why == nullptr) return;
  size_t size = image.size;
  const uint8_t *data = size == 0 ? nullptr : ImageChunkBytes(image.first);
  NoteFileFailure(why, PlatFailure{}, kBookFileItself, path);
  if (result == kLoadNoMemory || stop.displayName) {
    why->problem = kBookProblemNoMemory;
    return;
  }
  why->problem = kBookProblemMalformed;
  if (size == 0) {
    why->malformation = kMalformedEmpty;
  } else if (data[0] != bookformat::kFormatMark) {
    why->malformation = kMalformedMark;
    why->mark = data[0];
  } else {
    why->malformation = kMalformedEndsEarly;
    why->offset = static_cast<uint32_t>(size);
    why->entry = stop.entry;
  }
}

bool SameStamp(const PlatFileStamp &a, const PlatFileStamp &b) {
  return a.known != 0 && b.known != 0 && a.device == b.device && a.inode == b.inode &&
         a.size == b.size && a.modifiedSeconds == b.modifiedSeconds &&
         a.modifiedNanoseconds == b.modifiedNanoseconds && a.changedSeconds == b.changedSeconds &&
         a.changedNanoseconds == b.changedNanoseconds;
}

// Whether a stamp, taken when the remembered image was read or written,
// would show any later change of the file.  Times come from a clock that
// moves once a tick, so a change within the tick of the last one leaves the
// times as they were (and the inode number often comes back with a
// replaced file).  Only when the stamp was taken more than that granularity
// after the file's last write and status change does every later change
// show in it: otherwise an equal stamp proves nothing and the bytes are
// compared.  The granularity is found from the book's first stamp.
bool StampSettled(ABMBook *book, const PlatFileStamp &stamp) {
  if (stamp.known == 0) return false;
  if (book->stampGranularity == 0) book->stampGranularity = PlatStampGranularity(stamp);
  int64_t seconds = stamp.modifiedSeconds;
  int64_t nanoseconds = stamp.modifiedNanoseconds;
  if (stamp.changedSeconds > seconds ||
      (stamp.changedSeconds == seconds && stamp.changedNanoseconds > nanoseconds)) {
    seconds = stamp.changedSeconds;
    nanoseconds = stamp.changedNanoseconds;
  }
  // Far-off times cannot be subtracted safely; they are not trusted.
  constexpr int64_t kFar = int64_t{1} << 40;
  if (seconds < -kFar || seconds > kFar || stamp.takenSeconds > kFar) return false;
  int64_t apart = stamp.takenSeconds - seconds;
  if (apart < 0) return false;  // a time ahead of this machine's clock
  int64_t granularitySeconds = book->stampGranularity / 1000000000;
  if (apart > granularitySeconds + 1) return true;
  return apart * 1000000000 + (stamp.takenNanoseconds - nanoseconds) > book->stampGranularity;
}

// The book's list becomes `head` (the file's `count` entries, or an empty
// book) under the ID ceiling `ceiling`, and its image `image`; the old ones
// go to *replaced when asked for, else are freed.
void ReplaceList(ABMBook *book, ABMEntry *head, uint16_t count, uint16_t ceiling,
                 const BookImage &image, bool exact, BookListState *replaced) {
  // Another program's file stands where this book's last save was.
  PlatForgetWitness(&book->witness);
  if (replaced != nullptr) {
    *replaced = {
        book->head, book->entryCount, book->nextId, book->idCeiling, book->image, book->imageExact,
        1};
  } else {
    FreeEntryList(book->head);
    ForgetBookImage(&book->image);
  }
  book->head = head;
  book->entryCount = count;
  book->idCeiling = ceiling;
  book->image = image;
  book->imageExact = exact ? 1 : 0;
  book->dirty = 0;
  book->mayHaveGroups = head != nullptr ? 1 : 0;  // the next save looks
  ++book->listGeneration;
}

uint16_t MappedMember(const uint16_t *table, uint16_t id) { return id < kIdSpace ? table[id] : 0; }

// What a save of a book with groups keeps while it runs.  The encoding walk
// numbers the list as it goes (the old flags kept to put back should the
// save fail) and fills the table of new positions; group members are written
// once the walk is done and the table complete, so the list is walked once.
struct SaveWork {
  uint16_t table[kIdSpace];  // new position (1-based) of the first entry holding each ID, or 0
  uint32_t oldFlags[bookformat::kMaxEntries + 1];  // by new position
  uint16_t oldOrdinals[bookformat::kMaxEntries + 1];
  uint16_t numbered;  // entries the walk has renumbered
  uint16_t groupCount;
  struct {
    ABMEntry *entry;
    uint8_t *members;  // the member words' room in the image
  } groups[bookformat::kMaxEntries];
};

using bookformat::kMaxEntryBytes;
static_assert(kMaxEntryBytes <= kImageRoom, "an entry fits the room a writer gives");

// The image of the list in one walk: each entry numbered by its position,
// its members by the positions `table` gives.  With `work` the walk also
// renumbers the list, fills work->table and leaves the member words to
// PutGroupMembers; without it, a group needs a table (null: the list holds
// no group to need it).  False when memory ran out or the list cannot be
// written: too many entries, a text too long, or a group without a table;
// entries renumbered by then stay so for RestoreNumbering.
bool EncodeBook(const ABMBook *book, const uint16_t *table, SaveWork *work, BookImage *into,
                bool *sawGroup) {
  ImageWriter writer;
  StartImage(into, &writer);
  uint8_t *header = ImageRoom(&writer, bookformat::kHeaderSize);
  if (header == nullptr) return false;
  header[0] = bookformat::kFormatMark;
  MoveImage(&writer, header + bookformat::kHeaderSize);
  uint16_t position = 0;
  *sawGroup = false;
  if (work != nullptr) work->numbered = work->groupCount = 0;
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    if (position == bookformat::kMaxEntries) return false;
    bool group = EntryIsGroup(entry);
    if (group && table == nullptr && work == nullptr) return false;
    EntryTextLengths lengths;
    if (!MeasureEntryTexts(entry, &lengths)) return false;
    uint8_t *out = ImageRoom(&writer, kMaxEntryBytes);
    if (out == nullptr) return false;
    ++position;
    *sawGroup = *sawGroup || group;
    if (work != nullptr) {
      uint16_t id = EntryId(entry);
      if (work->table[id] == 0) work->table[id] = position;
      work->oldFlags[position] = entry->flags;
      work->oldOrdinals[position] = entry->ordinal;
      entry->ordinal = position;
      entry->flags = (entry->flags & kEntryGroupFlag) | position;
      work->numbered = position;
    }
    out = PutImageWord(out, static_cast<uint16_t>(position | (group ? bookformat::kGroupBit : 0)));
    out = PutImageText(out, entry->storedName, lengths.name);
    if (group) {
      const uint16_t *members = EntryMembers(entry);
      if (work != nullptr) {
        *out++ = static_cast<uint8_t>(members[0]);
        work->groups[work->groupCount++] = {entry, out};
        out += 2u * members[0];
      } else {
        uint8_t *keptAt = out++;
        uint8_t kept = 0;
        for (unsigned j = 1; j <= members[0]; ++j) {
          uint16_t mapped = MappedMember(table, members[j]);
          if (mapped == 0) continue;
          out = PutImageWord(out, mapped);
          ++kept;
        }
        *keptAt = kept;
      }
    } else {
      out = PutImageText(out, EntryAddress(entry), lengths.address);
    }
    out = PutImageText(out, entry->comment, lengths.comment);
    MoveImage(&writer, out);
  }
  PutImageWord(header + 1, position);
  FinishImage(&writer);
  return true;
}

// Writes the member words the walk left room for; false when a member
// names nothing, so the image must be encoded again to drop it.
bool PutGroupMembers(const SaveWork *work) {
  for (unsigned g = 0; g < work->groupCount; ++g) {
    const uint16_t *members = EntryMembers(work->groups[g].entry);
    uint8_t *out = work->groups[g].members;
    for (unsigned j = 1; j <= members[0]; ++j) {
      uint16_t mapped = MappedMember(work->table, members[j]);
      if (mapped == 0) return false;
      out = PutImageWord(out, mapped);
    }
  }
  return true;
}

// The save failed: the entries the walk renumbered get their old flags back.
void RestoreNumbering(ABMBook *book, const SaveWork *work) {
  uint16_t position = 0;
  for (ABMEntry *entry = book->head; position < work->numbered; entry = entry->next) {
    ++position;
    entry->flags = work->oldFlags[position];
    entry->ordinal = work->oldOrdinals[position];
  }
}

void RemapMembers(uint16_t *members, const uint16_t *table) {
  uint16_t kept = 0;
  for (unsigned j = 1; j <= members[0]; ++j) {
    uint16_t mapped = MappedMember(table, members[j]);
    if (mapped != 0) members[++kept] = mapped;
  }
  members[0] = kept;
}

void CommitCounts(ABMBook *book, uint16_t count) {
  book->nextId = static_cast<uint16_t>(count + 1);
  book->idCeiling = count;
  book->entryCount = count;
  book->dirty = 0;
}

// The file is in place: give the list the numbering the file holds.
void CommitNumbering(ABMBook *book) {
  uint16_t position = 0;
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    ++position;
    entry->ordinal = position;
    entry->flags = (entry->flags & kEntryGroupFlag) | position;
  }
  CommitCounts(book, position);
}

}  // namespace

int ReadCountedString(char **destination, BookReader *reader, LoadResult *result) {
  uint8_t length;
  if (!ReadBytes(reader, &length, 1)) return 1;
  char *text = static_cast<char *>(MemAlloc(length + 1u));
  if (text == nullptr) {
    *result = kLoadNoMemory;
    return 1;
  }
  if (!ReadBytes(reader, text, length)) {
    MemFree(text);
    return 1;
  }
  text[length] = 0;
  *destination = text;
  return 0;
}

void FreeEntryList(ABMEntry *head) {
  while (head != nullptr) {
    ABMEntry *entry = head;
    head = entry->next;
    FreeEntry(entry);
  }
}

void DropBookList(ABMBook *book) {
  FreeEntryList(book->head);
  book->head = nullptr;
  book->entryCount = 0;
  book->idCeiling = 0;
  book->mayHaveGroups = 0;
  ++book->listGeneration;
  ForgetBookImage(&book->image);
  ForgetBookImage(&book->spareImage);
  ForgetImageLengths(book);
  book->imageExact = 0;
  FreeOrder(book);
  PlatForgetWitness(&book->witness);
  PlatStopWatchingSaves(&book->saveWatch);
  book->savesKnown = 0;
}

namespace {

// The first phase of a refresh: whether a look at the file's stamp alone
// shows that the kept image still holds, so nothing need be read.
bool StampShowsNoChange(ABMBook *book, RefreshCheck check, const char *path) {
  BookImage *image = &book->image;
  if (check == kCompareBytes || image->state == kImageNone) return false;
  PlatFileStamp now;
  PlatReadResult looked = PlatStatFile(path, &now);
  if (looked == kPlatReadMissing && image->state == kImageMissing) return true;
  if (looked != kPlatReadOk || image->state != kImagePresent || !SameStamp(now, image->stamp)) {
    return false;
  }
  // A settled stamp shows that nothing changed the file since the image
  // was taken, so the image holds for the newer stamp too.  An unsettled
  // one is kept as it is, so that a change still compares.
  bool settled = StampSettled(book, image->stamp);
  if (settled) image->stamp = now;
  if (settled || check == kStampFirst) return true;
  // The file this book saved last, which nothing has written since, holds
  // the image's bytes however soon after the save this look came.
  return PlatWitnessVouches(book->witness, now);
}

// The file's bytes as a refresh reads them: into the blocks of a new image
// (the spare ones when they serve), to be kept when they differ from the
// kept image and given back when not.
struct FreshImage {
  BookImage image;
  bool fromSpare;
  bool missing;  // no file: an empty book, and no image
};

// The second phase: reads the file; on failure nothing is kept.
LoadResult ReadFreshImage(ABMBook *book, const char *path, FreshImage *fresh, BookFailure *why) {
  *fresh = {};
  PlatReadHandle handle = -1;
  size_t size = 0;
  PlatFileStamp stamp;
  PlatFailure readFailure = {};
  PlatReadResult read =
      PlatOpenRead(path, bookformat::kMaxFileSize, &handle, &size, &stamp, &readFailure);
  if (read == kPlatReadMissing) {
    fresh->missing = true;
    return kLoadOk;
  }
  if (read != kPlatReadOk) {
    NoteFileFailure(why, readFailure, kBookFileItself, path);
    return read == kPlatReadNoMemory ? kLoadNoMemory : kLoadBadFile;
  }
  if (!MakeImageFrom(&book->spareImage, &fresh->image, size, &fresh->fromSpare)) {
    PlatCloseRead(handle);
    if (why != nullptr) why->problem = kBookProblemNoMemory;
    return kLoadNoMemory;
  }
  PlatRoom parts[kMaxImageChunks];
  size_t count = ImageRooms(&fresh->image, parts, kMaxImageChunks);
  size_t got = 0;
  bool complete = PlatReadParts(handle, parts, count, &got, &readFailure);
  PlatCloseRead(handle);
  if (!complete) {
    GiveBackImage(&fresh->image, &book->spareImage, fresh->fromSpare);
    NoteFileFailure(why, readFailure, kBookFileItself, path);
    return kLoadBadFile;
  }
  CutImage(&fresh->image, got);
  fresh->image.stamp = stamp;
  return kLoadOk;
}

// The last phase: the list becomes what the file read holds.  The same
// bytes keep the list (the image takes the newer stamp); other bytes are
// decoded into a list that replaces it, and on failure the list and the
// image stay as they were.
LoadResult TakeFreshImage(ABMBook *book, FreshImage *fresh, BookListState *replaced,
                          const char *path, BookFailure *why) {
  if (fresh->missing) {
    // The next ID keeps its value: a new book starts at 1.
    if (book->image.state != kImageMissing) {
      BookImage missing = {};
      missing.state = kImageMissing;
      ReplaceList(book, nullptr, 0, 0, missing, false, replaced);
    }
    return kLoadOk;
  }
  if (SameImages(&book->image, &fresh->image)) {
    book->image.stamp = fresh->image.stamp;
    GiveBackImage(&fresh->image, &book->spareImage, fresh->fromSpare);
    return kLoadOk;
  }
  BookReader reader = {nullptr, 0, 0, fresh->image.first};
  ABMEntry *head = nullptr;
  uint16_t entries = 0;
  uint16_t ceiling = 0;
  bool exact = false;
  DecodeStop stop;
  LoadResult result = DecodeBook(&reader, &head, &entries, &ceiling, &exact, &stop);
  if (result != kLoadOk) {
    NoteUndecodable(why, result, fresh->image, stop, path);
    GiveBackImage(&fresh->image, &book->spareImage, fresh->fromSpare);
    return result;
  }
  ReplaceList(book, head, entries, ceiling, fresh->image, exact, replaced);
  book->nextId = static_cast<uint16_t>(entries + 1);
  return kLoadOk;
}

// How long a reader answers from the save counter alone before it looks at
// the files again: the bound within which it sees a save that did not count
// itself (an earlier version's, a file put in place by other means) or a
// lock file replaced under its watch.
constexpr int64_t kLookEveryMilliseconds = 50;

// Whether the save counter shows that no save came since the last look
// found the list up to date, without a system call.
bool CounterShowsNoChange(const ABMBook *book, int64_t now) {
  return book->savesKnown != 0 && now - book->lastLookMilliseconds < kLookEveryMilliseconds &&
         PlatSavesCounted(book->saveWatch) == book->savesSeen;
}

// Before a look at the book file: the counter of the lock file now at its
// path into *count, read before the look so that a save during it still
// shows later; false when there is none to watch.
bool CountBeforeLook(ABMBook *book, int64_t now, uint32_t *count) {
  PlatSaveWatch *watch = &book->saveWatch;
  if (watch->view == nullptr && now - book->lastWatchMilliseconds < kLookEveryMilliseconds &&
      book->lastWatchMilliseconds != 0) {
    return false;
  }
  char lockPath[kPathCapacity];
  BookLockPath(book, lockPath);
  if (watch->view != nullptr) {
    // A lock file removed, replaced or cut short is not trusted.
    PlatFileStamp stamp;
    bool same = lockPath[0] != 0 && PlatStatFile(lockPath, &stamp) == kPlatReadOk &&
                stamp.device == watch->device && stamp.inode == watch->inode &&
                stamp.size >= kPlatSaveCounterEnd;
    if (!same) PlatStopWatchingSaves(watch);
  }
  if (watch->view == nullptr) {
    book->lastWatchMilliseconds = now != 0 ? now : 1;
    if (lockPath[0] == 0 || !PlatWatchSaves(lockPath, watch)) return false;
  }
  *count = PlatSavesCounted(*watch);
  return true;
}

}  // namespace

LoadResult RefreshBook(ABMBook *book, RefreshCheck check, BookListState *replaced,
                       BookFailure *why) {
  if (why != nullptr) *why = {};
  // Staged changes point into the list and hold the writer lock: the list
  // stays theirs until they end.
  if (book->staged != nullptr) return kLoadOk;
  char path[kPathCapacity];
  BookFilePath(book, path);
  // A reader that may see a save a little late answers from the save
  // counter while it stands still, and looks at the files at least every
  // kLookEveryMilliseconds.
  bool counted = false;
  uint32_t count = 0;
  if (check == kStampFirst) {
    int64_t now = PlatMonotonicMilliseconds();
    if (CounterShowsNoChange(book, now)) return kLoadOk;
    book->savesKnown = 0;
    book->lastLookMilliseconds = now;
    counted = CountBeforeLook(book, now, &count);
  }
  LoadResult result = kLoadOk;
  if (!StampShowsNoChange(book, check, path)) {
    FreshImage fresh;
    result = ReadFreshImage(book, path, &fresh, why);
    if (result == kLoadOk) result = TakeFreshImage(book, &fresh, replaced, path, why);
  }
  if (result == kLoadOk && counted) {
    book->savesSeen = count;
    book->savesKnown = 1;
  }
  return result;
}

LoadResult LoadBook(ABMBook *book, BookFailure *why) {
  if (why != nullptr) *why = {};
  if (book->loadReferences > 0) {
    if (book->loadReferences == INT16_MAX) {
      if (why != nullptr) why->problem = kBookProblemNoMemory;
      return kLoadNoMemory;
    }
    if (book->changing == 0) RefreshBook(book, kStampFirst);
    ++book->loadReferences;
    return kLoadOk;
  }
  // A change in progress has just read the file under its writer lock.
  LoadResult result =
      book->changing != 0 ? kLoadOk : RefreshBook(book, kCompareBytes, nullptr, why);
  if (result == kLoadOk) book->loadReferences = 1;
  return result;
}

void ReleaseLoad(ABMInstance *instance) { --instance->book->loadReferences; }

LoadResult BeginBookChange(ABMBook *book, BookFailure *why) {
  if (why != nullptr) *why = {};
  char path[kPathCapacity];
  char linkLock[kPathCapacity];
  PlatFailure lockFailure = {};
  BookLockPath(book, path, &lockFailure, linkLock);
  if (path[0] == 0) {
    // The book file is a link that cannot be followed to the lock beside it.
    BookFilePath(book, path);
    NoteFileFailure(why, lockFailure, kBookFileItself, path);
    return kLoadBadFile;
  }
  PlatLock lock;
  PlatLockResult locked = PlatLockBook(path, g_lockWaitMilliseconds, &lock, &lockFailure,
                                       linkLock[0] != 0 ? linkLock : nullptr);
  if (locked != kPlatLocked) {
    NoteFileFailure(why, lockFailure, kBookFileLock, lockFailure.onLinkLock != 0 ? linkLock : path);
    if (why != nullptr && locked == kPlatLockBusy) why->waitedMilliseconds = g_lockWaitMilliseconds;
    return locked == kPlatLockBusy ? kLoadBusy : kLoadBadFile;
  }
  book->beforeChange = {};
  LoadResult result = RefreshBook(book, kStampSettled, &book->beforeChange, why);
  if (result != kLoadOk) {
    PlatUnlockBook(lock);
    return result;
  }
  book->writerLock = lock;
  book->changing = 1;
  return kLoadOk;
}

namespace {

void ReleaseWriterLock(ABMBook *book) {
  if (book->changing != 0) PlatUnlockBook(book->writerLock);
  book->changing = 0;
}

}  // namespace

int EndBookChange(ABMInstance *instance, BookFailure *why) {
  ABMBook *book = instance->book;
  int result = SaveBook(instance, why);
  if (result != 0) return result;
  BookListState *before = &book->beforeChange;
  if (before->held != 0) {
    FreeEntryList(before->head);
    ForgetBookImage(&before->image);
    *before = {};
  }
  book->orderTaken = 0;
  ReleaseWriterLock(book);
  return 0;
}

void AbandonBookChange(ABMBook *book) {
  // A change that fails leaves memory as it found it.
  ForgetOrderOfChange(book);
  BookListState *before = &book->beforeChange;
  if (before->held != 0) {
    FreeEntryList(book->head);
    ForgetBookImage(&book->image);
    book->head = before->head;
    book->entryCount = before->entryCount;
    book->nextId = before->nextId;
    book->idCeiling = before->idCeiling;
    book->image = before->image;
    book->imageExact = before->imageExact;
    book->mayHaveGroups = book->head != nullptr ? 1 : 0;
    ++book->listGeneration;
    *before = {};
  }
  book->dirty = 0;
  ReleaseWriterLock(book);
}

ABMEntry *ListBeforeChange(const ABMBook *book) {
  return book->beforeChange.held != 0 ? book->beforeChange.head : book->head;
}

#ifdef ABM_TESTING
void SetBookLockWait(unsigned milliseconds) { g_lockWaitMilliseconds = milliseconds; }

long BookDecodes() { return g_decodes; }
#endif

namespace {

// Why the book file at `path` could not be replaced; a failure on the
// temporary file names that file, which lies beside the lock, and a lock
// lost meanwhile the lock file.
void NoteSaveFailure(const ABMBook *book, BookFailure *why, const PlatFailure &failure,
                     const char *path) {
  if (why == nullptr) return;
  char temp[kPathCapacity];
  if (failure.onTemporary != 0) {
    BookLockPath(book, temp);
    size_t length = strlen(temp);
    size_t nameLength = strlen(failure.name);
    size_t lockName = strlen(kLockFileName);
    size_t directory = length >= lockName ? length - lockName : 0;
    if (length != 0 && directory + nameLength < sizeof temp) {
      memcpy(temp + directory, failure.name, nameLength + 1);
      path = temp;
    }
  }
  // A lock lost under the save names the lock file.
  BookFileRole role = failure.onTemporary != 0 ? kBookFileTemporary : kBookFileItself;
  if (failure.finding == kPlatFindingLockLost) {
    BookLockPath(book, temp);
    if (temp[0] != 0) path = temp;
    role = kBookFileLock;
  }
  NoteFileFailure(why, failure, role, path);
}

// The image is encoded into the spare blocks, which become the remembered
// image once the file holds it: nothing is left to fail after the replace.
int WriteSpareImage(ABMBook *book, BookFailure *why) {
  PlatBytes parts[kMaxImageChunks];
  size_t count = ImageParts(&book->spareImage, parts, kMaxImageChunks);
  char path[kPathCapacity];
  BookFilePath(book, path);
  // Under the writer lock the stamp is the file's as the change found it.
  const PlatFileStamp *replacing =
      book->image.state == kImagePresent ? &book->image.stamp : nullptr;
  PlatFailure failure;
  PlatFileWitness witness = {};
  PlatLock lock = book->changing != 0 ? book->writerLock : -1;
  int result = PlatReplaceFile(path, parts, count, &failure, replacing, &witness, lock);
  if (result != 0) {
    NoteSaveFailure(book, why, failure, path);
    return result;
  }
  PlatForgetWitness(&book->witness);
  book->witness = witness;
  PlatCountSave(lock);
  BookImage written = book->spareImage;
  book->spareImage = book->image;
  book->image = written;
  // The file just written is the one the witness holds: its stamp, should
  // another program have put a file in its place since, still tells of it.
  if (!PlatWitnessStamp(book->witness, &book->image.stamp)) {
    PlatStatFile(path, &book->image.stamp);
  }
  return 0;
}

// A save of a book that may hold groups: one walk that numbers, fills the
// position table and encodes, then the member words of the groups alone.
int SaveBookWithGroups(ABMBook *book, BookFailure *why) {
  SaveWork *work = static_cast<SaveWork *>(PlatWorkAlloc(sizeof(SaveWork)));
  if (work == nullptr) return 1;
  bool sawGroup = false;
  bool encoded = EncodeBook(book, nullptr, work, &book->spareImage, &sawGroup);
  // Members naming nothing drop out: the image shrinks, so encode it again
  // (the list is numbered already and the table complete).
  if (encoded && !PutGroupMembers(work)) {
    encoded = EncodeBook(book, work->table, nullptr, &book->spareImage, &sawGroup);
  }
  int result = encoded ? WriteSpareImage(book, why) : 1;
  if (result == 0) {
    for (unsigned g = 0; g < work->groupCount; ++g) {
      RemapMembers(EntryMembers(work->groups[g].entry), work->table);
    }
    CommitCounts(book, work->numbered);
    book->mayHaveGroups = sawGroup ? 1 : 0;
  } else {
    RestoreNumbering(book, work);
  }
  PlatWorkFree(work);
  return result;
}

}  // namespace

int SaveBook(ABMInstance *instance, BookFailure *why) {
  ABMBook *book = instance->book;
  if (why != nullptr) *why = {};
  if (book->dirty == 0) return 0;
  int result = 1;
  // A few staged changes go into the remembered image; anything the plan
  // could not follow, or a list changed outside staged changes, is encoded
  // whole.
  SpliceResult spliced = kSpliceUnfit;
  if (book->staged != nullptr && book->staged->splice.usable != 0) {
    spliced = SpliceImage(book, &book->staged->splice, &book->spareImage);
    if (spliced == kSpliced) {
      result = WriteSpareImage(book, why);
      if (result == 0) {
        book->nextId = static_cast<uint16_t>(book->entryCount + 1);
        book->dirty = 0;
#ifdef ABM_TESTING
        ++g_splices;
#endif
      }
    }
  }
  if (spliced == kSpliceUnfit) {
    if (book->mayHaveGroups != 0) {
      result = SaveBookWithGroups(book, why);
    } else {
      bool sawGroup = false;
      if (EncodeBook(book, nullptr, nullptr, &book->spareImage, &sawGroup)) {
        result = WriteSpareImage(book, why);
      }
      if (result == 0) CommitNumbering(book);
    }
    if (result == 0) book->imageExact = 1;
  }
  // The changes refuse what a file cannot hold, so a save that fails before
  // its write has run out of memory.
  if (result != 0 && why != nullptr && why->problem == kBookProblemNone) {
    why->problem = kBookProblemNoMemory;
  }
  // A failed save gives back the blocks it encoded into, so that it leaves
  // memory as it found it; the next save takes them again.
  if (result != 0) ForgetBookImage(&book->spareImage);
  return result;
}

#ifdef ABM_TESTING
long BookSplices() { return g_splices; }

bool BookImageIsFullEncoding(ABMBook *book) {
  if (book->imageExact == 0 || book->image.state != kImagePresent) return false;
  // Members are numbered as a save numbers them: by the position of the
  // first entry holding their ID.
  uint16_t *table = static_cast<uint16_t *>(PlatWorkAlloc(kIdSpace * sizeof(uint16_t)));
  if (table == nullptr) return false;
  uint16_t position = 0;
  for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    ++position;
    if (table[EntryId(entry)] == 0) table[EntryId(entry)] = position;
  }
  BookImage encoded = {};
  bool sawGroup = false;
  bool same =
      EncodeBook(book, table, nullptr, &encoded, &sawGroup) && SameImages(&encoded, &book->image);
  PlatWorkFree(table);
  ForgetBookImage(&encoded);
  return same;
}
#endif

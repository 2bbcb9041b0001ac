#include "store/splice.h"

#include <cstring>

#include "store/book.h"
#include "store/entries.h"
#include "store/format.h"
#include "store/image.h"

using bookformat::kMaxEntryBytes;

namespace {

// Past this ceiling new IDs would soon have to be searched for; the next
// save encodes the list whole, which numbers it 1..N again.
constexpr uint16_t kSpliceIdCeiling = 2 * bookformat::kMaxEntries;

uint32_t PieceLength(const SplicePiece &piece) { return piece.entry != nullptr ? 1 : piece.count; }

// Room for `more` pieces; the plan gives up without it.
bool HasRoom(SplicePlan *plan, unsigned more) {
  if (plan->pieceCount + more <= kMaxSplicePieces) return true;
  SpliceGiveUp(plan);
  return false;
}

void OpenPieces(SplicePlan *plan, unsigned at, unsigned count) {
  memmove(&plan->pieces[at + count], &plan->pieces[at],
          (plan->pieceCount - at) * sizeof(SplicePiece));
  plan->pieceCount = static_cast<uint16_t>(plan->pieceCount + count);
}

void ClosePiece(SplicePlan *plan, unsigned at) {
  memmove(&plan->pieces[at], &plan->pieces[at + 1],
          (plan->pieceCount - at - 1) * sizeof(SplicePiece));
  --plan->pieceCount;
}

// The piece holding the 0-based `position`, and the position its first
// entry has; false past the end.
bool FindPiece(const SplicePlan *plan, uint32_t position, unsigned *index, uint32_t *start) {
  uint32_t at = 0;
  for (unsigned i = 0; i < plan->pieceCount; ++i) {
    uint32_t length = PieceLength(plan->pieces[i]);
    if (position < at + length) {
      *index = i;
      *start = at;
      return true;
    }
    at += length;
  }
  *index = plan->pieceCount;
  *start = at;
  return false;
}

uint16_t ReadWord(const uint8_t *at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

// The length of an entry whose first bytes are at `at`, with the largest
// entry's length readable from there.
size_t EntryLength(const uint8_t *at) {
  bool group = (at[1] & (bookformat::kGroupBit >> 8)) != 0;
  size_t length = 3 + at[2];
  length += group ? 1 + 2 * size_t{at[length]} : 1 + size_t{at[length]};
  return length + 1 + at[length];
}

// What a splice keeps while it writes.
struct Splicer {
  const ABMBook *book;
  const SplicePlan *plan;
  ImageWriter writer;
  ImageReader old;
  uint16_t oldCount;
  uint16_t oldAt;   // the old position of the entry at the reader
  uint16_t *moved;  // old position -> new, 0 for an entry gone; made at the first group
  uint8_t entry[kMaxEntryBytes];  // an old entry that lies across two chunks
};

// The length of the old entry at the reader, which may lie across chunks; 0
// when the image ends inside it.
size_t OldEntryLength(Splicer *s) {
  if (ContiguousBytes(&s->old) >= kMaxEntryBytes) return EntryLength(s->old.at);
  uint8_t byte = 0;
  if (!PeekImageByte(&s->old, 1, &byte)) return 0;
  bool group = (byte & (bookformat::kGroupBit >> 8)) != 0;
  if (!PeekImageByte(&s->old, 2, &byte)) return 0;
  size_t length = 3 + size_t{byte};
  if (!PeekImageByte(&s->old, length, &byte)) return 0;
  length += group ? 1 + 2 * size_t{byte} : 1 + size_t{byte};
  if (!PeekImageByte(&s->old, length, &byte)) return 0;
  return length + 1 + byte;
}

bool SkipOldEntriesTo(Splicer *s, uint16_t position) {
  while (s->oldAt < position) {
    size_t length = OldEntryLength(s);
    if (length == 0 || !TakeImageBytes(&s->old, nullptr, length)) return false;
    ++s->oldAt;
  }
  return true;
}

// Where each old entry goes in the new list; needed only to move member
// words, so made when the first group comes.
bool MakeMoves(Splicer *s) {
  s->moved = static_cast<uint16_t *>(PlatWorkAlloc((s->oldCount + 1u) * sizeof(uint16_t)));
  if (s->moved == nullptr) return false;
  uint32_t at = 1;
  for (unsigned i = 0; i < s->plan->pieceCount; ++i) {
    const SplicePiece &piece = s->plan->pieces[i];
    if (piece.entry == nullptr) {
      for (uint16_t k = 0; k < piece.count; ++k) {
        s->moved[piece.first + k] = static_cast<uint16_t>(at + k);
      }
    } else if (piece.was != 0) {
      s->moved[piece.was] = static_cast<uint16_t>(at);
    }
    at += PieceLength(piece);
  }
  return true;
}

// An old group at `from` (`length` bytes) as the entry at `position`: its
// members follow the entries they name, and those gone drop out.
uint8_t *PutOldGroup(const Splicer *s, const uint8_t *from, uint8_t *out, uint16_t position) {
  out = PutImageWord(out, static_cast<uint16_t>(position | bookformat::kGroupBit));
  size_t name = from[2];
  memcpy(out, from + 2, 1 + name);
  out += 1 + name;
  const uint8_t *members = from + 3 + name;
  uint8_t *keptAt = out++;
  uint8_t kept = 0;
  for (unsigned j = 0; j < members[0]; ++j) {
    uint16_t id = ReadWord(members + 1 + 2 * j);
    uint16_t now = id >= 1 && id <= s->oldCount ? s->moved[id] : 0;
    if (now == 0) continue;
    out = PutImageWord(out, now);
    ++kept;
  }
  *keptAt = kept;
  const uint8_t *comment = members + 1 + 2 * size_t{members[0]};
  memcpy(out, comment, 1 + size_t{comment[0]});
  return out + 1 + comment[0];
}

// Persons in a row are copied in batches of whole entries that lie in one
// chunk of the old image and fit the new one; only their ID words change.
constexpr unsigned kBatch = 256;

SpliceResult CopyRun(Splicer *s, uint16_t first, uint16_t count, uint16_t position) {
  if (!SkipOldEntriesTo(s, first)) return kSpliceUnfit;
  bool renumber = position != first;
  uint32_t offsets[kBatch];
  while (count > 0) {
    size_t here = ContiguousBytes(&s->old);
    const uint8_t *start = s->old.at;
    size_t room = static_cast<size_t>(s->writer.end - s->writer.at);
    size_t bytes = 0;
    unsigned batch = 0;
    while (batch < count && batch < kBatch && here - bytes >= kMaxEntryBytes) {
      const uint8_t *at = start + bytes;
      // Each length depends on the one before, so the bytes ahead are
      // fetched early: the image was written two saves ago and may have
      // left the cache.
      __builtin_prefetch(at + 512);
      if ((at[1] & (bookformat::kGroupBit >> 8)) != 0) break;
      size_t length = EntryLength(at);
      if (bytes + length > room) break;
      offsets[batch++] = static_cast<uint32_t>(bytes);
      bytes += length;
    }
    if (batch > 0) {
      uint8_t *out = s->writer.at;
      memcpy(out, start, bytes);
      if (renumber) {
        for (unsigned k = 0; k < batch; ++k) {
          PutImageWord(out + offsets[k], static_cast<uint16_t>(position + k));
        }
      }
      MoveImage(&s->writer, out + bytes);
      s->old.at += bytes;
      count = static_cast<uint16_t>(count - batch);
      position = static_cast<uint16_t>(position + batch);
      s->oldAt = static_cast<uint16_t>(s->oldAt + batch);
      continue;
    }
    // One entry on its own: a group, one near the end of a chunk, or one
    // that starts a new chunk of the new image.
    size_t length = OldEntryLength(s);
    if (length == 0) return kSpliceUnfit;
    const uint8_t *from = s->old.at;
    if (ContiguousBytes(&s->old) < length) {
      if (!TakeImageBytes(&s->old, s->entry, length)) return kSpliceUnfit;
      from = s->entry;
    } else {
      s->old.at += length;
    }
    uint8_t *out = ImageRoom(&s->writer, length);
    if (out == nullptr) return kSpliceNoMemory;
    uint8_t *end = nullptr;
    if ((from[1] & (bookformat::kGroupBit >> 8)) != 0) {
      if (s->moved == nullptr && !MakeMoves(s)) return kSpliceNoMemory;
      end = PutOldGroup(s, from, out, position);
    } else {
      memcpy(out, from, length);
      PutImageWord(out, position);
      end = out + length;
    }
    MoveImage(&s->writer, end);
    --count;
    ++position;
    ++s->oldAt;
  }
  return kSpliced;
}

// An entry of the changes, encoded from memory as the full encoding does.
// It names no members: the plan gives up on member lists.
SpliceResult PutEntry(Splicer *s, const ABMEntry *entry, uint16_t position) {
  bool group = EntryIsGroup(entry);
  if (group && EntryMembers(entry)[0] != 0) return kSpliceUnfit;
  EntryTextLengths lengths;
  if (!MeasureEntryTexts(entry, &lengths)) return kSpliceUnfit;
  uint8_t *out = ImageRoom(&s->writer, kMaxEntryBytes);
  if (out == nullptr) return kSpliceNoMemory;
  out = PutImageWord(out, static_cast<uint16_t>(position | (group ? bookformat::kGroupBit : 0)));
  out = PutImageText(out, entry->storedName, lengths.name);
  if (group) {
    *out++ = 0;
  } else {
    out = PutImageText(out, EntryAddress(entry), lengths.address);
  }
  out = PutImageText(out, entry->comment, lengths.comment);
  MoveImage(&s->writer, out);
  return kSpliced;
}

SpliceResult Splice(Splicer *s, BookImage *into) {
  uint8_t header[bookformat::kHeaderSize];
  if (!TakeImageBytes(&s->old, header, sizeof header)) return kSpliceUnfit;
  s->oldCount = ReadWord(header + 1);
  s->oldAt = 1;
  uint32_t total = 0;
  for (unsigned i = 0; i < s->plan->pieceCount; ++i) total += PieceLength(s->plan->pieces[i]);
  if (header[0] != bookformat::kFormatMark || total > bookformat::kMaxEntries ||
      total != s->book->entryCount) {
    return kSpliceUnfit;
  }
  StartImage(into, &s->writer);
  uint8_t *out = ImageRoom(&s->writer, bookformat::kHeaderSize);
  if (out == nullptr) return kSpliceNoMemory;
  out[0] = bookformat::kFormatMark;
  PutImageWord(out + 1, static_cast<uint16_t>(total));
  MoveImage(&s->writer, out + bookformat::kHeaderSize);
  uint32_t position = 1;
  for (unsigned i = 0; i < s->plan->pieceCount; ++i) {
    const SplicePiece &piece = s->plan->pieces[i];
    if (piece.entry == nullptr && piece.first + piece.count - 1 > s->oldCount) return kSpliceUnfit;
    SpliceResult result =
        piece.entry != nullptr
            ? PutEntry(s, piece.entry, static_cast<uint16_t>(position))
            : CopyRun(s, piece.first, piece.count, static_cast<uint16_t>(position));
    if (result != kSpliced) return result;
    position += PieceLength(piece);
  }
  FinishImage(&s->writer);
  return kSpliced;
}

}  // namespace

void SpliceBegin(SplicePlan *plan, const ABMBook *book) {
  *plan = {};
  if (book->imageExact == 0 || book->image.state != kImagePresent ||
      book->idCeiling > kSpliceIdCeiling) {
    return;
  }
  plan->usable = 1;
  if (book->entryCount > 0) {
    plan->pieces[0] = {nullptr, 1, book->entryCount, 0};
    plan->pieceCount = 1;
  }
}

void SpliceInsert(SplicePlan *plan, uint32_t position, ABMEntry *entry, uint16_t was) {
  if (plan->usable == 0) return;
  unsigned index = 0;
  uint32_t start = 0;
  bool inside = FindPiece(plan, position, &index, &start);
  if (!inside && position != start) {
    SpliceGiveUp(plan);
    return;
  }
  SplicePiece added = {entry, 0, 1, was};
  if (inside && position > start) {
    // Within a run: the run is cut around the new entry.
    if (!HasRoom(plan, 2)) return;
    SplicePiece &run = plan->pieces[index];
    uint16_t head = static_cast<uint16_t>(position - start);
    SplicePiece tail = {nullptr, static_cast<uint16_t>(run.first + head),
                        static_cast<uint16_t>(run.count - head), 0};
    run.count = head;
    OpenPieces(plan, index + 1, 2);
    plan->pieces[index + 1] = added;
    plan->pieces[index + 2] = tail;
    return;
  }
  if (!HasRoom(plan, 1)) return;
  OpenPieces(plan, index, 1);
  plan->pieces[index] = added;
}

uint16_t SpliceRemove(SplicePlan *plan, uint32_t position) {
  if (plan->usable == 0) return 0;
  unsigned index = 0;
  uint32_t start = 0;
  if (!FindPiece(plan, position, &index, &start)) {
    SpliceGiveUp(plan);
    return 0;
  }
  SplicePiece &piece = plan->pieces[index];
  if (piece.entry != nullptr) {
    uint16_t was = piece.was;
    ClosePiece(plan, index);
    return was;
  }
  uint16_t offset = static_cast<uint16_t>(position - start);
  uint16_t old = static_cast<uint16_t>(piece.first + offset);
  if (piece.count == 1) {
    ClosePiece(plan, index);
  } else if (offset == 0) {
    ++piece.first;
    --piece.count;
  } else if (offset == piece.count - 1) {
    --piece.count;
  } else {
    if (!HasRoom(plan, 1)) return old;
    SplicePiece tail = {nullptr, static_cast<uint16_t>(old + 1),
                        static_cast<uint16_t>(piece.count - offset - 1), 0};
    piece.count = offset;
    OpenPieces(plan, index + 1, 1);
    plan->pieces[index + 1] = tail;
  }
  return old;
}

void SpliceGiveUp(SplicePlan *plan) { plan->usable = 0; }

SpliceResult SpliceImage(const ABMBook *book, const SplicePlan *plan, BookImage *into) {
  if (plan->usable == 0 || book->imageExact == 0) return kSpliceUnfit;
  Splicer *s = static_cast<Splicer *>(PlatWorkAlloc(sizeof(Splicer)));
  if (s == nullptr) return kSpliceNoMemory;
  s->book = book;
  s->plan = plan;
  StartReading(&book->image, &s->old);
  SpliceResult result = Splice(s, into);
  PlatWorkFree(s->moved);
  PlatWorkFree(s);
  return result;
}

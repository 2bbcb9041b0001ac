#include "store/splice.h"

#include <cstring>

#include "memory/memory.h"
#include "store/book.h"
#include "store/entries.h"
#include "store/format.h"
#include "store/image.h"

using bookformat::kMaxEntryBytes;

namespace {

#ifdef ABM_TESTING
long g_splicesWithKnownLengths;
#endif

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

constexpr unsigned kMostRuns = 4;

// An entry's length in a lengths table, without the group mark.
size_t LengthOf(uint16_t word) { return size_t{word} & (kGroupLength - 1u); }

// What a splice keeps while it writes.
struct Splicer {
  const ABMBook *book;
  const SplicePlan *plan;
  ImageWriter writer;
  ImageReader old;
  uint16_t oldCount;
  uint16_t oldAt;  // the old position of the entry at the reader
  // The old image's entry lengths when a splice wrote it (checked against
  // its size first), else null: its entries are then parsed.
  const uint16_t *oldLengths;
  uint16_t *newLengths;  // the new image's, or null when no table could be had
  uint16_t *moved;       // old position -> new, 0 for an entry gone; made when first needed
  // The same as runs of old positions that move by one distance each, when
  // the plan is that simple (a few changes, no replaced person): a member
  // word then moves by arithmetic, without a lookup.
  unsigned runCount;  // 0: only `moved` tells
  uint32_t runFirst[kMostRuns];
  uint32_t runEnd[kMostRuns];     // one past the run's last old position
  uint32_t runShift[kMostRuns];   // new position - old, modulo 2^32
  uint8_t entry[kMaxEntryBytes];  // an old entry that lies across two chunks
};

// The length of the old entry at the reader, which may lie across chunks; 0
// when the image ends inside it.
size_t OldEntryLength(Splicer *s) {
  if (s->oldLengths != nullptr) return LengthOf(s->oldLengths[s->oldAt]);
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

// The bytes of the entries at positions first .. end - 1, by their lengths.
size_t LengthsBytes(const uint16_t *lengths, unsigned first, unsigned end) {
  size_t bytes = 0;
  for (unsigned k = first; k < end; ++k) bytes += LengthOf(lengths[k]);
  return bytes;
}

bool SkipOldEntriesTo(Splicer *s, uint16_t position) {
  if (s->oldLengths != nullptr) {
    if (s->oldAt >= position) return true;
    size_t bytes = LengthsBytes(s->oldLengths, s->oldAt, position);
    s->oldAt = position;
    return TakeImageBytes(&s->old, nullptr, bytes);
  }
  while (s->oldAt < position) {
    size_t length = OldEntryLength(s);
    if (length == 0 || !TakeImageBytes(&s->old, nullptr, length)) return false;
    ++s->oldAt;
  }
  return true;
}

void NoteLength(Splicer *s, uint16_t position, size_t length, bool group) {
  if (s->newLengths != nullptr) {
    s->newLengths[position] = static_cast<uint16_t>(length | (group ? kGroupLength : 0));
  }
}

// Where each old entry goes in the new list; needed only to move member
// words, so made when the first group comes.
bool MakeMoves(Splicer *s) {
  s->moved = static_cast<uint16_t *>(PlatWorkAlloc((s->oldCount + 1u) * sizeof(uint16_t)));
  if (s->moved == nullptr) return false;
  uint16_t *moved = s->moved;  // a local, which the stores cannot alias
  uint32_t at = 1;
  for (unsigned i = 0; i < s->plan->pieceCount; ++i) {
    const SplicePiece piece = s->plan->pieces[i];
    if (piece.entry == nullptr) {
      for (unsigned k = 0; k < piece.count; ++k)
        moved[piece.first + k] = static_cast<uint16_t>(at + k);
    } else if (piece.was != 0) {
      moved[piece.was] = static_cast<uint16_t>(at);
    }
    at += PieceLength(piece);
  }
  return true;
}

// The runs of the plan, unless it holds a replaced person or more runs than
// kMostRuns.  Runs follow each other in old positions, as the list keeps the
// order of the entries it kept.
void MakeRuns(Splicer *s) {
  s->runCount = 0;
  unsigned runs = 0;
  uint32_t at = 1;
  for (unsigned i = 0; i < s->plan->pieceCount; ++i) {
    const SplicePiece &piece = s->plan->pieces[i];
    if (piece.entry == nullptr) {
      if (runs == kMostRuns) return;
      s->runFirst[runs] = piece.first;
      s->runEnd[runs] = piece.first + uint32_t{piece.count};
      s->runShift[runs] = at - piece.first;
      ++runs;
    } else if (piece.was != 0) {
      return;
    }
    at += PieceLength(piece);
  }
  // Runs that no ID reaches fill the rest.
  for (unsigned k = runs; k < kMostRuns; ++k) {
    s->runFirst[k] = 0x10000;
    s->runEnd[k] = 0x10000;
    s->runShift[k] = 0;
  }
  s->runCount = runs;
}

// The members' new IDs by the runs into `now`; false when one of them names
// an entry that is gone (the caller then goes by `moved`).
bool MoveMembersByRuns(const Splicer *s, const uint8_t *words, unsigned count, uint16_t *now) {
  uint32_t first[kMostRuns], end[kMostRuns], shift[kMostRuns];
  for (unsigned k = 0; k < kMostRuns; ++k) {
    first[k] = s->runFirst[k];
    end[k] = s->runEnd[k];
    shift[k] = s->runShift[k];
  }
  uint32_t outside = 0;
  for (unsigned j = 0; j < count; ++j) {
    uint32_t id = ReadWord(words + 2 * j);
    uint32_t by = 0, inside = 0;
    for (unsigned k = 0; k < kMostRuns; ++k) {
      uint32_t reached = id >= first[k];
      by = reached != 0 ? shift[k] : by;
      inside = reached != 0 ? static_cast<uint32_t>(id < end[k]) : inside;
    }
    outside |= inside ^ 1u;
    now[j] = static_cast<uint16_t>(id + by);
  }
  return outside == 0;
}

// An old group at `from` (`length` bytes) as the entry at `position`: its
// members follow the entries they name, and those gone drop out.
uint8_t *PutOldGroup(Splicer *s, const uint8_t *from, uint8_t *out, uint16_t position) {
  out = PutImageWord(out, static_cast<uint16_t>(position | bookformat::kGroupBit));
  size_t name = from[2];
  memcpy(out, from + 2, 1 + name);
  out += 1 + name;
  const uint8_t *members = from + 3 + name;
  unsigned count = members[0];
  uint8_t *keptAt = out++;
  uint16_t now[255];
  if (s->runCount != 0 && MoveMembersByRuns(s, members + 1, count, now)) {
    *keptAt = static_cast<uint8_t>(count);
    for (unsigned j = 0; j < count; ++j) out = PutImageWord(out, now[j]);
  } else {
    if (s->moved == nullptr && !MakeMoves(s)) return nullptr;
    // Kept in locals: the stores through `out` could otherwise alias them.
    const uint16_t *moved = s->moved;
    unsigned oldCount = s->oldCount;
    uint8_t *words = out;
    for (unsigned j = 0; j < count; ++j) {
      unsigned id = ReadWord(members + 1 + 2 * j);
      unsigned to = id - 1u < oldCount ? moved[id] : 0;  // ID 0 wraps past the count
      words[0] = static_cast<uint8_t>(to & 0xFF);
      words[1] = static_cast<uint8_t>(to >> 8);
      words += to != 0 ? 2 : 0;
    }
    *keptAt = static_cast<uint8_t>((words - out) / 2);
    out = words;
  }
  const uint8_t *comment = members + 1 + 2 * size_t{count};
  memcpy(out, comment, 1 + size_t{comment[0]});
  return out + 1 + comment[0];
}

// Persons in a row are copied in batches of whole entries that lie in one
// chunk of the old image and fit the new one; only their ID words change.
constexpr unsigned kBatch = 256;

// How many of the `count` persons at the reader make a batch, their offsets
// from it, and their bytes.
unsigned GatherBatch(const Splicer *s, unsigned count, size_t here, size_t room, uint32_t *offsets,
                     size_t *bytesOut) {
  const uint8_t *start = s->old.at;
  size_t bytes = 0;
  unsigned batch = 0;
  if (s->oldLengths != nullptr) {
    // Below kGroupLength, so that a group's length never fits.
    size_t limit = here < room ? here : room;
    if (limit >= kGroupLength) limit = kGroupLength - 1;
    unsigned most = count < kBatch ? count : kBatch;
    const uint16_t *lengths = s->oldLengths + s->oldAt;
    while (batch < most) {
      size_t length = lengths[batch];
      if (bytes + length > limit) break;
      offsets[batch++] = static_cast<uint32_t>(bytes);
      bytes += length;
    }
  } else {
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
  }
  *bytesOut = bytes;
  return batch;
}

SpliceResult CopyRun(Splicer *s, uint16_t first, uint16_t count, uint16_t position) {
  if (!SkipOldEntriesTo(s, first)) return kSpliceUnfit;
  uint32_t offsets[kBatch + 1];
  while (count > 0) {
    size_t here = ContiguousBytes(&s->old);
    size_t room = static_cast<size_t>(s->writer.end - s->writer.at);
    size_t bytes = 0;
    unsigned batch = GatherBatch(s, count, here, room, offsets, &bytes);
    if (batch > 0) {
      uint8_t *out = s->writer.at;
      const uint8_t *in = s->old.at;
      memcpy(out, in, bytes);
      // Every old person stands at its position: the image numbers entries
      // so, and an entry found elsewhere means the lengths were wrong.
      offsets[batch] = static_cast<uint32_t>(bytes);
      unsigned oldAt = s->oldAt;  // a local, which the stores cannot alias
      bool misplaced = false;
      if (position != oldAt) {
        for (unsigned k = 0; k < batch; ++k) {
          misplaced |= ReadWord(in + offsets[k]) != oldAt + k;
          PutImageWord(out + offsets[k], static_cast<uint16_t>(position + k));
        }
      } else {
        // Entries that keep their places keep their ID words; the batch's
        // first and last show whether the lengths between them held.
        misplaced = ReadWord(in) != oldAt || ReadWord(in + offsets[batch - 1]) != oldAt + batch - 1;
      }
      if (misplaced) return kSpliceUnfit;
      if (s->newLengths != nullptr) {
        if (s->oldLengths != nullptr) {
          memcpy(s->newLengths + position, s->oldLengths + s->oldAt, batch * sizeof(uint16_t));
        } else {
          for (unsigned k = 0; k < batch; ++k) {
            s->newLengths[position + k] = static_cast<uint16_t>(offsets[k + 1] - offsets[k]);
          }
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
    if (length == 0 || length > kMaxEntryBytes) return kSpliceUnfit;
    const uint8_t *from = s->old.at;
    if (ContiguousBytes(&s->old) < length) {
      if (!TakeImageBytes(&s->old, s->entry, length)) return kSpliceUnfit;
      from = s->entry;
    } else {
      s->old.at += length;
    }
    uint8_t *out = ImageRoom(&s->writer, length);
    if (out == nullptr) return kSpliceNoMemory;
    bool group = (from[1] & (bookformat::kGroupBit >> 8)) != 0;
    if ((ReadWord(from) & ~bookformat::kGroupBit) != s->oldAt ||
        (s->oldLengths != nullptr && group != ((s->oldLengths[s->oldAt] & kGroupLength) != 0))) {
      return kSpliceUnfit;
    }
    uint8_t *end = nullptr;
    if (group) {
      end = PutOldGroup(s, from, out, position);
      if (end == nullptr) return kSpliceNoMemory;
    } else {
      memcpy(out, from, length);
      PutImageWord(out, position);
      end = out + length;
    }
    NoteLength(s, position, static_cast<size_t>(end - out), group);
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
  NoteLength(s, position, static_cast<size_t>(out - s->writer.at), group);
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
  if (s->oldLengths != nullptr &&
      bookformat::kHeaderSize + LengthsBytes(s->oldLengths, 1, s->oldCount + 1u) !=
          s->book->image.size) {
    s->oldLengths = nullptr;
  }
  MakeRuns(s);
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

SpliceResult SpliceImage(ABMBook *book, const SplicePlan *plan, BookImage *into) {
  if (plan->usable == 0 || book->imageExact == 0) return kSpliceUnfit;
  Splicer *s = static_cast<Splicer *>(PlatWorkAlloc(sizeof(Splicer)));
  if (s == nullptr) return kSpliceNoMemory;
  s->book = book;
  s->plan = plan;
  StartReading(&book->image, &s->old);
  // The table that tells of the remembered image is read; the other one is
  // written for the new image.  Without memory for it the next splice parses.
  // Serial 0 names no image, so no table of it is ever read.
  uint64_t serial = book->image.serial;
  unsigned known = serial != 0 && book->lengths[1].serial == serial ? 1 : 0;
  ImageLengths *next = &book->lengths[1 - known];
  if (next->words == nullptr) {
    next->words =
        static_cast<uint16_t *>(MemAlloc((bookformat::kMaxEntries + 1u) * sizeof(uint16_t)));
  }
  next->serial = 0;
  const ImageLengths &old = book->lengths[known];
  s->oldLengths = serial != 0 && old.serial == serial ? old.words : nullptr;
  s->newLengths = next->words;
  SpliceResult result = Splice(s, into);
  if (result == kSpliced && next->words != nullptr) next->serial = into->serial;
#ifdef ABM_TESTING
  if (result == kSpliced && s->oldLengths != nullptr) ++g_splicesWithKnownLengths;
#endif
  PlatWorkFree(s->moved);
  PlatWorkFree(s);
  return result;
}

#ifdef ABM_TESTING
long SplicesWithKnownLengths() { return g_splicesWithKnownLengths; }
#endif

void ForgetImageLengths(ABMBook *book) {
  for (ImageLengths &table : book->lengths) {
    MemFree(table.words);
    table = {};
  }
}

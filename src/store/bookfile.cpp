#include "store/bookfile.h"

#include <cstring>

#include "frame/frame.h"
#include "memory/memory.h"
#include "store/book.h"
#include "store/entries.h"

namespace {

bool ReadBytes(BookReader *reader, void *out, size_t count) {
  if (reader->size - reader->position < count) return false;
  memcpy(out, reader->data + reader->position, count);
  reader->position += count;
  return true;
}

bool ReadWord(BookReader *reader, uint16_t *word) {
  uint8_t bytes[2];
  if (!ReadBytes(reader, bytes, 2)) return false;
  *word = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  return true;
}

void FreeList(ABMBook *book) {
  while (book->head != nullptr) {
    ABMEntry *entry = book->head;
    book->head = entry->next;
    FreeEntry(entry);
  }
  book->idCeiling = 0;
  ++book->listGeneration;
}

// Raises the book's ID ceiling to cover a loaded entry and its members; IDs
// past the in-memory ID space can name no entry and are passed over.
void CoverIds(ABMBook *book, const ABMEntry *entry) {
  uint16_t ceiling = book->idCeiling > EntryId(entry) ? book->idCeiling : EntryId(entry);
  if (EntryIsGroup(entry)) {
    const uint16_t *members = EntryMembers(entry);
    for (unsigned j = 1; j <= members[0]; ++j) {
      if (members[j] > ceiling && members[j] < kIdSpace) ceiling = members[j];
    }
  }
  book->idCeiling = ceiling;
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

void LinkLoadedEntry(ABMBook *book, LoadOrder *order, ABMEntry *entry) {
  if (order->inOrder) {
    if (book->head == nullptr) {
      book->head = entry;
      order->last = entry;
      return;
    }
    if (PlatCompareNoCase(EntrySortWord(order->last), EntrySortWord(entry)) <= 0) {
      order->last->next = entry;
      order->last = entry;
      return;
    }
    order->inOrder = false;
  }
  entry->next = order->late;
  order->late = entry;
}

void FinishLoadOrder(ABMBook *book, LoadOrder *order) {
  if (order->late == nullptr) return;
  book->head = MergeEntries(SortEntries(order->late), book->head);
  order->late = nullptr;
}

// Reads one entry into *out; the partly read entry stays in *out on failure
// so the caller can release it.
LoadResult ReadEntry(BookReader *reader, ABMEntry **out) {
  LoadResult result = kLoadBadFile;
  ABMEntry *entry = static_cast<ABMEntry *>(MemAlloc(sizeof(ABMEntry)));
  *out = entry;
  if (entry == nullptr) return kLoadNoMemory;
  uint16_t idWord;
  if (!ReadWord(reader, &idWord)) return result;
  entry->flags = (idWord & bookformat::kIdMask) |
                 ((idWord & bookformat::kGroupBit) != 0 ? kEntryGroupFlag : 0u);
  if (ReadCountedString(&entry->storedName, reader, &result) != 0) return result;
  entry->sortOffset = SortKeyOffset(entry->storedName);
  entry->displayName = MakeDisplayName(entry->storedName);
  if (entry->displayName == nullptr) return kLoadBadFile;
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
    if (ReadCountedString(&address, reader, &result) != 0) return result;
    entry->payload = address;
  }
  if (ReadCountedString(&entry->comment, reader, &result) != 0) return result;
  return kLoadOk;
}

LoadResult DecodeBook(ABMBook *book, BookReader *reader) {
  uint8_t mark;
  if (!ReadBytes(reader, &mark, 1) || mark != bookformat::kFormatMark) return kLoadBadFile;
  uint16_t count;
  if (!ReadWord(reader, &count)) return kLoadBadFile;
  book->head = nullptr;
  count &= bookformat::kCountMask;
  book->entryCount = count;
  book->nextId = static_cast<uint16_t>(count + 1);
  book->idCeiling = 0;
  LoadOrder order = {nullptr, nullptr, true};
  for (uint16_t i = 0; i < count; ++i) {
    ABMEntry *entry = nullptr;
    LoadResult result = ReadEntry(reader, &entry);
    if (result != kLoadOk) {
      if (entry != nullptr) FreeEntry(entry);
      FinishLoadOrder(book, &order);
      FreeList(book);
      return result;
    }
    CoverIds(book, entry);
    LinkLoadedEntry(book, &order, entry);
  }
  FinishLoadOrder(book, &order);
  return kLoadOk;
}

size_t TextLength(const char *text) { return text == nullptr ? 0 : strlen(text); }

uint8_t *PutText(uint8_t *out, const char *text) {
  size_t length = TextLength(text);
  *out++ = static_cast<uint8_t>(length);
  if (length != 0) memcpy(out, text, length);
  return out + length;
}

uint8_t *PutWord(uint8_t *out, uint16_t word) {
  out[0] = static_cast<uint8_t>(word & 0xFF);
  out[1] = static_cast<uint8_t>(word >> 8);
  return out + 2;
}

// New position (1-based) of the first entry holding each in-memory ID, or 0.
// Built once per save so the group remap costs one lookup per member.
uint16_t *BuildPositionTable(const ABMBook *book) {
  uint16_t *table = static_cast<uint16_t *>(PlatWorkAlloc(kIdSpace * sizeof(uint16_t)));
  if (table == nullptr) return nullptr;
  uint16_t position = 0;
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    ++position;
    if (table[EntryId(entry)] == 0) table[EntryId(entry)] = position;
  }
  return table;
}

uint16_t MappedMember(const uint16_t *table, uint16_t id) { return id < kIdSpace ? table[id] : 0; }

// Size of the image, or 0 when some entry cannot be encoded.
size_t ImageSize(const ABMBook *book, const uint16_t *table) {
  size_t size = bookformat::kHeaderSize;
  size_t entries = 0;
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    ++entries;
    size_t name = TextLength(entry->storedName);
    size_t comment = TextLength(entry->comment);
    size_t body;
    if (EntryIsGroup(entry)) {
      const uint16_t *members = EntryMembers(entry);
      size_t kept = 0;
      for (unsigned j = 1; j <= members[0]; ++j) {
        if (MappedMember(table, members[j]) != 0) ++kept;
      }
      if (kept > bookformat::kMaxMembers) return 0;
      body = 1 + 2 * kept;
    } else {
      size_t address = TextLength(EntryAddress(entry));
      if (address > bookformat::kMaxStringLength) return 0;
      body = 1 + address;
    }
    if (name > bookformat::kMaxStringLength || comment > bookformat::kMaxStringLength) return 0;
    size += 2 + 1 + name + body + 1 + comment;  // ID word, counted name, body, counted comment
  }
  if (entries > bookformat::kMaxEntries) return 0;
  return size;
}

void EncodeImage(const ABMBook *book, const uint16_t *table, uint8_t *out) {
  *out++ = bookformat::kFormatMark;
  uint8_t *countAt = out;
  out += 2;
  uint16_t position = 0;
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    ++position;
    uint16_t idWord =
        static_cast<uint16_t>(position | (EntryIsGroup(entry) ? bookformat::kGroupBit : 0));
    out = PutWord(out, idWord);
    out = PutText(out, entry->storedName);
    if (EntryIsGroup(entry)) {
      const uint16_t *members = EntryMembers(entry);
      uint8_t *keptAt = out++;
      uint8_t kept = 0;
      for (unsigned j = 1; j <= members[0]; ++j) {
        uint16_t mapped = MappedMember(table, members[j]);
        if (mapped == 0) continue;
        out = PutWord(out, mapped);
        ++kept;
      }
      *keptAt = kept;
    } else {
      out = PutText(out, EntryAddress(entry));
    }
    out = PutText(out, entry->comment);
  }
  PutWord(countAt, position);
}

// The file is in place: give the list the numbering the file holds.
void CommitNumbering(ABMBook *book, const uint16_t *table) {
  uint16_t position = 0;
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    ++position;
    if (EntryIsGroup(entry)) {
      uint16_t *members = EntryMembers(entry);
      uint16_t kept = 0;
      for (unsigned j = 1; j <= members[0]; ++j) {
        uint16_t mapped = MappedMember(table, members[j]);
        if (mapped != 0) members[++kept] = mapped;
      }
      members[0] = kept;
    }
    entry->ordinal = position;
    entry->flags = (entry->flags & kEntryGroupFlag) | position;
  }
  book->nextId = static_cast<uint16_t>(position + 1);
  book->idCeiling = position;
  book->entryCount = position;
  book->dirty = 0;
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

LoadResult LoadBook(ABMBook *book) {
  if (book->loadReferences > 0) {
    if (book->loadReferences == INT16_MAX) return kLoadNoMemory;
    ++book->loadReferences;
    return kLoadOk;
  }
  char path[kPathCapacity];
  BookFilePath(book, path);
  uint8_t *data = nullptr;
  size_t size = 0;
  PlatReadResult read = PlatReadFile(path, bookformat::kMaxFileSize, &data, &size);
  if (read == kPlatReadMissing) {
    book->entryCount = 0;
    book->dirty = 0;
    book->loadReferences = 1;
    return kLoadOk;
  }
  if (read != kPlatReadOk) return read == kPlatReadNoMemory ? kLoadNoMemory : kLoadBadFile;
  BookReader reader = {data, size, 0};
  LoadResult result = DecodeBook(book, &reader);
  PlatWorkFree(data);
  if (result == kLoadOk) {
    book->dirty = 0;
    book->loadReferences = 1;
    ++book->listGeneration;
  }
  return result;
}

void ReleaseLoad(ABMInstance *instance) {
  ABMBook *book = instance->book;
  --book->loadReferences;
  if (book->loadReferences > 0) return;
  FreeList(book);
}

int SaveBook(ABMInstance *instance) {
  ABMBook *book = instance->book;
  if (book->dirty == 0) return 0;
  uint16_t *table = BuildPositionTable(book);
  if (table == nullptr) return 1;
  int result = 1;
  size_t size = ImageSize(book, table);
  uint8_t *image = size == 0 ? nullptr : static_cast<uint8_t *>(PlatWorkAlloc(size));
  if (image != nullptr) {
    EncodeImage(book, table, image);
    char path[kPathCapacity];
    BookFilePath(book, path);
    result = PlatReplaceFile(path, image, size);
    if (result == 0) CommitNumbering(book, table);
    PlatWorkFree(image);
  }
  PlatWorkFree(table);
  return result;
}

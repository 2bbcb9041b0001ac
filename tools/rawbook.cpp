#include "rawbook.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace abmtool {

namespace {

struct Cursor {
  RawBook *book;
  size_t at = 0;
  size_t entry = 0;  // 1-based entry being read, 0 in the header

  bool Fail(const char *field) {
    book->truncated = true;
    book->truncatedAt = book->bytes.size();
    book->truncatedEntry = entry;
    book->truncatedField = field;
    return false;
  }
  bool Byte(uint8_t *value, const char *field) {
    if (at + 1 > book->bytes.size()) return Fail(field);
    *value = book->bytes[at++];
    return true;
  }
  bool Word(uint16_t *value, const char *field) {
    if (at + 2 > book->bytes.size()) return Fail(field);
    *value = static_cast<uint16_t>(book->bytes[at] | (book->bytes[at + 1] << 8));
    at += 2;
    return true;
  }
  bool Text(std::string *value, const char *lengthField, const char *field) {
    uint8_t length = 0;
    if (!Byte(&length, lengthField)) return false;
    if (at + length > book->bytes.size()) return Fail(field);
    value->assign(reinterpret_cast<const char *>(book->bytes.data() + at), length);
    at += length;
    return true;
  }
};

bool ReadEntry(Cursor *cursor, RawEntry *entry) {
  entry->offset = cursor->at;
  if (!cursor->Word(&entry->idWord, "its ID word")) return false;
  entry->id = entry->idWord & 0x0FFF;
  entry->group = (entry->idWord & 0x8000) != 0;
  if (!cursor->Text(&entry->name, "its name length", "its name")) return false;
  if (entry->group) {
    uint8_t count = 0;
    if (!cursor->Byte(&count, "its member count")) return false;
    for (unsigned j = 0; j < count; ++j) {
      uint16_t member = 0;
      if (!cursor->Word(&member, "its member IDs")) return false;
      entry->members.push_back(member);
    }
  } else if (!cursor->Text(&entry->address, "its address length", "its address")) {
    return false;
  }
  return cursor->Text(&entry->comment, "its comment length", "its comment");
}

}  // namespace

RawBook ReadRawBook(const std::string &path) {
  RawBook book;
  errno = 0;
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (errno == ENOENT) return book;
    book.status = RawBook::kUnreadable;
    book.error = std::strerror(errno);
    return book;
  }
  char chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    book.bytes.insert(book.bytes.end(), chunk, chunk + got);
  }
  bool failed = std::ferror(file) != 0;
  int error = errno;
  std::fclose(file);
  if (failed) {
    book.status = RawBook::kUnreadable;
    book.error = std::strerror(error != 0 ? error : EIO);
    return book;
  }
  book.status = RawBook::kRead;

  Cursor cursor{&book};
  uint8_t mark = 0;
  if (!cursor.Byte(&mark, "the format mark")) return book;
  book.hasMark = true;
  if (mark != 0x02) return book;
  if (!cursor.Word(&book.countWord, "the entry count")) return book;
  book.hasCount = true;
  book.end = cursor.at;
  for (unsigned k = 1; k <= book.Count(); ++k) {
    cursor.entry = k;
    RawEntry entry;
    if (!ReadEntry(&cursor, &entry)) return book;
    book.entries.push_back(std::move(entry));
    book.end = cursor.at;
  }
  return book;
}

std::string DisplayName(const std::string &stored) {
  std::string display = stored;
  for (char &c : display) {
    if (c == '%') c = ' ';
  }
  return display;
}

size_t SortWordOffset(const std::string &stored) {
  if (stored.size() < 2) return 0;
  size_t i = stored.size() - 1;
  while (i > 0 && (stored[i] == ' ' || stored[i] == '%')) --i;
  for (; i > 0; --i) {
    if (stored[i] == ' ') return i + 1;
  }
  return 0;
}

long FindRawEntry(const RawBook &book, uint16_t id) {
  for (size_t k = 0; k < book.entries.size(); ++k) {
    if (book.entries[k].id == id) return static_cast<long>(k);
  }
  return -1;
}

}  // namespace abmtool

#include "exchange/rawbook.h"

#include "api/internal.h"
#include "exchange/failure.h"
#include "system/system.h"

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
  entry->id = entry->idWord & bookformat::kIdMask;
  entry->group = (entry->idWord & bookformat::kGroupBit) != 0;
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
  uint8_t *data = nullptr;
  size_t size = 0;
  PlatFailure why = {};
  // One byte past the longest book tells a longer file from one that size.
  switch (
      ReadRegularFile(SystemPath(path).c_str(), bookformat::kMaxFileSize + 1, &data, &size, &why)) {
    case kFileReadMissing:
      return book;
    case kFileReadOk:
      break;
    case kFileReadNoMemory:
      book.status = RawBook::kUnreadable;
      book.error = "out of memory";
      return book;
    default:
      book.status = RawBook::kUnreadable;
      book.error = FailureCause(why);
      return book;
  }
  book.oversized = size > bookformat::kMaxFileSize;
  book.bytes.assign(data, data + (book.oversized ? bookformat::kMaxFileSize : size));
  FreeFileImage(data);
  book.status = RawBook::kRead;

  Cursor cursor{&book};
  uint8_t mark = 0;
  if (!cursor.Byte(&mark, "the format mark")) return book;
  book.hasMark = true;
  if (mark != bookformat::kFormatMark) return book;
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

}  // namespace abmtool

// A reader of ADDRBOOK.DAT that keeps the file as stored: file order, IDs,
// member IDs and byte offsets.  The library sorts and renumbers what it
// loads, so dump and check read the bytes themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/format.h"

namespace abmtool {

struct RawEntry {
  size_t offset = 0;  // of the ID word
  uint16_t idWord = 0;
  uint16_t id = 0;     // bits 0-11
  bool group = false;  // bit 15
  std::string name;    // as stored, "%" included
  std::string address;
  std::vector<uint16_t> members;
  std::string comment;
};

struct RawBook {
  enum Status { kMissing, kUnreadable, kRead } status = kMissing;
  std::string error;  // why the file could not be read
  // The file, read as the library reads a book (regular files only); of a
  // file longer than any book, the first bookformat::kMaxFileSize bytes.
  std::vector<uint8_t> bytes;
  bool oversized = false;
  bool hasMark = false;
  bool hasCount = false;
  uint16_t countWord = 0;
  std::vector<RawEntry> entries;  // every complete entry
  // A file that ends early: where, in which entry and in which field.
  bool truncated = false;
  size_t truncatedAt = 0;
  size_t truncatedEntry = 0;  // 1-based; 0 in the header
  std::string truncatedField;
  size_t end = 0;  // offset just after the last entry read

  uint8_t Mark() const { return bytes.empty() ? 0 : bytes[0]; }
  bool MarkOk() const { return hasMark && Mark() == bookformat::kFormatMark; }
  unsigned Count() const { return countWord & bookformat::kCountMask; }
};

RawBook ReadRawBook(const std::string &path);

}  // namespace abmtool

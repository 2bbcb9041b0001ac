// Builds book files byte by byte, so each load rule can be shown with a
// small file: persons, groups, members that name nothing, IDs not 1..N,
// header counts with high bits set, trailing bytes and truncations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/format.h"

namespace abmtest {

using Bytes = std::vector<uint8_t>;

struct FixtureEntry {
  uint16_t id = 0;         // bits 0-11 of the ID word
  bool group = false;      // bit 15
  uint16_t spareBits = 0;  // bits 12-14, ignored by the reader
  std::string name;
  std::string address;            // persons
  std::vector<uint16_t> members;  // groups
  std::string comment;
};

FixtureEntry Person(uint16_t id, std::string name, std::string address, std::string comment = "");
FixtureEntry Group(uint16_t id, std::string name, std::vector<uint16_t> members,
                   std::string comment = "");

// Low-level writer for hand-made (also malformed) files.
struct ByteWriter {
  Bytes bytes;
  ByteWriter &Byte(uint8_t value);
  ByteWriter &Word(uint16_t value);
  ByteWriter &Text(std::string_view text);  // length byte, then the text
  ByteWriter &Entry(const FixtureEntry &entry);
};

// A whole file: mark, count (the number of entries unless given) and the
// entries in the order given.
Bytes BuildBook(const std::vector<FixtureEntry> &entries,
                std::optional<uint16_t> headerCount = std::nullopt,
                uint8_t mark = bookformat::kFormatMark);

}  // namespace abmtest

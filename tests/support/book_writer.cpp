#include "support/book_writer.h"

#include "store/format.h"

namespace abmtest {

FixtureEntry Person(uint16_t id, std::string name, std::string address, std::string comment) {
  FixtureEntry entry;
  entry.id = id;
  entry.name = std::move(name);
  entry.address = std::move(address);
  entry.comment = std::move(comment);
  return entry;
}

FixtureEntry Group(uint16_t id, std::string name, std::vector<uint16_t> members,
                   std::string comment) {
  FixtureEntry entry;
  entry.id = id;
  entry.group = true;
  entry.name = std::move(name);
  entry.members = std::move(members);
  entry.comment = std::move(comment);
  return entry;
}

ByteWriter &ByteWriter::Byte(uint8_t value) {
  bytes.push_back(value);
  return *this;
}

ByteWriter &ByteWriter::Word(uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  return *this;
}

ByteWriter &ByteWriter::Text(std::string_view text) {
  Byte(static_cast<uint8_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return *this;
}

ByteWriter &ByteWriter::Entry(const FixtureEntry &entry) {
  uint16_t word = static_cast<uint16_t>((entry.id & bookformat::kIdMask) |
                                        ((entry.spareBits << 12) & bookformat::kSpareBits) |
                                        (entry.group ? bookformat::kGroupBit : 0));
  Word(word);
  Text(entry.name);
  if (entry.group) {
    Byte(static_cast<uint8_t>(entry.members.size()));
    for (uint16_t member : entry.members) Word(member);
  } else {
    Text(entry.address);
  }
  Text(entry.comment);
  return *this;
}

Bytes BuildBook(const std::vector<FixtureEntry> &entries, std::optional<uint16_t> headerCount,
                uint8_t mark) {
  ByteWriter writer;
  writer.Byte(mark).Word(headerCount.value_or(static_cast<uint16_t>(entries.size())));
  for (const FixtureEntry &entry : entries) writer.Entry(entry);
  return writer.bytes;
}

}  // namespace abmtest

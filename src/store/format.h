// The layout of ADDRBOOK.DAT, named once for the store that reads and
// writes it and for the tool that examines it byte by byte.
//
//   header: mark (1 byte, kFormatMark), entry count (16-bit little-endian,
//           low 12 bits used: kCountMask)
//   entry:  ID word (16-bit: bits 0-11 the ID, bit 15 the group flag),
//           stored name (counted string), then for a person the address
//           (counted string) and for a group a member count byte followed
//           by that many 16-bit member IDs, then the comment (counted string)
//   counted string: a length byte and that many bytes, no terminator
#pragma once

#include <cstddef>
#include <cstdint>

#include "abm.h"

namespace bookformat {

constexpr uint8_t kFormatMark = 0x02;
constexpr size_t kHeaderSize = 3;
constexpr uint16_t kCountMask = 0x0FFF;
constexpr uint16_t kIdMask = 0x0FFF;
constexpr uint16_t kGroupBit = 0x8000;
// Bits 12-14 of an ID word carry nothing; readers ignore them.
constexpr uint16_t kSpareBits = 0x7000;

constexpr uint16_t kMaxEntries = ABM_MAX_ENTRIES;
constexpr uint16_t kMaxMembers = ABM_MAX_MEMBERS;
constexpr size_t kMaxStringLength = 255;  // what a length byte can say

// The largest entry: ID word, name, the larger body (a group's), comment.
constexpr size_t kMaxEntryBytes =
    2 + (1 + kMaxStringLength) + (1 + 2 * kMaxMembers) + (1 + kMaxStringLength);

// The longest file whose every byte a load can use: 4095 groups of the
// largest size.  Bytes past it are never read.
constexpr size_t kMaxFileSize =
    kHeaderSize +
    kMaxEntries * (2 + 1 + kMaxStringLength + 1 + 2 * kMaxMembers + 1 + kMaxStringLength);

static_assert(kMaxEntries <= kCountMask, "the count field holds every entry");
static_assert(kMaxMembers <= 255, "a member count is one byte");

}  // namespace bookformat

// Digests and UUIDs made from content: the one FNV-1a and the one way a
// content UUID (version 8) is written, for export's UIDs and sync's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace abmtool {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// 64-bit FNV-1a of `bytes`, starting from `basis` (chained digests start
// from an earlier one).
uint64_t Fnv64(const std::string &bytes, uint64_t basis = kFnvOffsetBasis);
// The same of `size` bytes at `bytes`.
uint64_t Fnv64Bytes(const char *bytes, size_t size, uint64_t basis = kFnvOffsetBasis);
// One byte more of a digest.
inline uint64_t Fnv64Byte(unsigned char byte, uint64_t basis) { return (basis ^ byte) * kFnvPrime; }

// A version-8 UUID ("xxxxxxxx-xxxx-8xxx-yxxx-xxxxxxxxxxxx", lower case)
// from 128 bits: the version and RFC variant bits are set over them.
std::string Version8Uuid(uint64_t high, uint64_t low);
void AppendVersion8Uuid(uint64_t high, uint64_t low, std::string *out);

}  // namespace abmtool

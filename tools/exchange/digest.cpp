#include "exchange/digest.h"

#include <cstdio>

namespace abmtool {

uint64_t Fnv64(const std::string &bytes, uint64_t basis) {
  return Fnv64Bytes(bytes.data(), bytes.size(), basis);
}

uint64_t Fnv64Bytes(const char *bytes, size_t size, uint64_t basis) {
  uint64_t hash = basis;
  for (size_t k = 0; k < size; ++k) hash = Fnv64Byte(static_cast<unsigned char>(bytes[k]), hash);
  return hash;
}

std::string Version8Uuid(uint64_t high, uint64_t low) {
  high = (high & ~0xF000ULL) | 0x8000ULL;                       // version 8
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC variant
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

}  // namespace abmtool

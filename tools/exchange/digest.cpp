#include "exchange/digest.h"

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
  std::string text;
  AppendVersion8Uuid(high, low, &text);
  return text;
}

void AppendVersion8Uuid(uint64_t high, uint64_t low, std::string *out) {
  static const char kHexDigits[] = "0123456789abcdef";
  high = (high & ~0xF000ULL) | 0x8000ULL;                       // version 8
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC variant
  // 8-4-4-4-12 hex digits, most significant first.
  char text[36];
  size_t at = 0;
  for (int shift = 60; shift >= 0; shift -= 4) {
    if (at == 8 || at == 13 || at == 18) text[at++] = '-';
    text[at++] = kHexDigits[(high >> shift) & 0xF];
  }
  for (int shift = 60; shift >= 0; shift -= 4) {
    if (at == 18 || at == 23) text[at++] = '-';
    text[at++] = kHexDigits[(low >> shift) & 0xF];
  }
  out->append(text, sizeof text);
}

}  // namespace abmtool

// The names of a save's temporary files, on either build.
#include <cstring>

#include "platform/platform.h"
#include "platform/shared.h"

namespace {

// Letters compared as Windows names them: without regard to case.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameNoCase(const char *a, const char *b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool IsHexDigit(char c) {
  c = Upper(c);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

constexpr size_t kPrefixLength = sizeof kPlatTempPrefix - 1;
constexpr size_t kSuffixLength = sizeof kPlatTempSuffix - 1;

}  // namespace

// Letter case counts for nothing here: a leftover written by a Windows
// program is matched as Windows would match it.
bool PlatIsTemporaryName(const char *name) {
  size_t length = strlen(name);
  if (length == sizeof kPlatTempName - 1) return SameNoCase(name, kPlatTempName, length);
  if (length != kPrefixLength + kPlatTempDigits + kSuffixLength) return false;
  if (!SameNoCase(name, kPlatTempPrefix, kPrefixLength)) return false;
  for (size_t i = 0; i < kPlatTempDigits; ++i) {
    if (!IsHexDigit(name[kPrefixLength + i])) return false;
  }
  return SameNoCase(name + kPrefixLength + kPlatTempDigits, kPlatTempSuffix, kSuffixLength);
}

void PlatTemporaryName(uint64_t tag, char *out) {
  static const char kDigits[] = "0123456789ABCDEF";
  memcpy(out, kPlatTempPrefix, kPrefixLength);
  for (size_t i = 0; i < kPlatTempDigits; ++i) {
    out[kPrefixLength + i] = kDigits[(tag >> (4 * (kPlatTempDigits - 1 - i))) & 15];
  }
  memcpy(out + kPrefixLength + kPlatTempDigits, kPlatTempSuffix, sizeof kPlatTempSuffix);
}

uint64_t PlatMixTag(uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

void PlatKeepName(PlatFailure *why, const char *name) {
  if (why == nullptr) return;
  size_t length = strnlen(name, sizeof why->name - 1);
  memcpy(why->name, name, length);
  why->name[length] = 0;
}

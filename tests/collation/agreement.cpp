// Measures how often the portable collation orders a pair of names as the
// system's lstrcmpiA does (same sign), over seeded random names of code page
// 1252: letters with and without accents, digits, blank, "%", hyphen,
// apostrophe and other punctuation.  Also requires agreement on every pair
// that differs only in letter case, and checks that the portable order is a
// consistent total order, and reports every pair of one-byte names.  Exit
// status 0 when the targets are met.
//   abm_collation_agreement [pairs [seed]]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/collation.h"

namespace {

const std::string kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kAccented =
    "\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0\xd1\xd2\xd3\xd4\xd5"
    "\xd6\xd8\xd9\xda\xdb\xdc\xdd\xde\xdf\xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec"
    "\xed\xee\xef\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff\x8a\x8c\x8e\x9a"
    "\x9c\x9e\x9f";
const std::string kDigits = "0123456789";
const std::string kMarks = " %-'";
const std::string kPunctuation = ".,&()/_!?#+;:@\"*=[]<>\xb4\xb7\x96\x97\x92";

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// The other-case form of a code page 1252 letter, or the byte itself.
unsigned char OtherCase(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xe0 && c <= 0xfe && c != 0xf7) return static_cast<unsigned char>(c - 32);
  if (c >= 0xc0 && c <= 0xde && c != 0xd7) return static_cast<unsigned char>(c + 32);
  switch (c) {
    case 0x8a:
      return 0x9a;
    case 0x9a:
      return 0x8a;
    case 0x8c:
      return 0x9c;
    case 0x9c:
      return 0x8c;
    case 0x8e:
      return 0x9e;
    case 0x9e:
      return 0x8e;
    case 0x9f:
      return 0xff;
    case 0xff:
      return 0x9f;
    default:
      return c;
  }
}

struct Generator {
  explicit Generator(unsigned seed) : random(seed) {}
  unsigned Below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random); }
  char Pick(const std::string &set) { return set[Below(static_cast<unsigned>(set.size()))]; }
  char AnyChar() {
    unsigned roll = Below(100);
    if (roll < 55) return Pick(kLetters);
    if (roll < 75) return Pick(kAccented);
    if (roll < 83) return Pick(kDigits);
    if (roll < 93) return Pick(kMarks);
    return Pick(kPunctuation);
  }
  std::string Name() {
    std::string name;
    unsigned length = 1 + Below(24);
    for (unsigned i = 0; i < length; ++i) name += AnyChar();
    return name;
  }
  std::string CaseVariant(std::string name) {
    for (char &c : name) {
      if (Below(2) == 0) c = static_cast<char>(OtherCase(static_cast<unsigned char>(c)));
    }
    return name;
  }
  // A name close to `name`, so that many pairs reach the later levels.
  std::string Near(std::string name) {
    unsigned at = Below(static_cast<unsigned>(name.size()));
    switch (Below(6)) {
      case 0:
        return CaseVariant(name);
      case 1:
        name[at] = AnyChar();
        return name;
      case 2:
        name.insert(name.begin() + at, Pick(kMarks));
        return name;
      case 3:
        name.erase(name.begin() + at);
        return name.empty() ? "a" : name;
      case 4:
        name[at] = Pick(kAccented);
        return CaseVariant(name);
      default:
        return name.substr(0, at + 1) + Name().substr(0, Below(3));
    }
  }
  std::mt19937 random;
};

}  // namespace

int main(int argc, char **argv) {
  long pairs = argc > 1 ? std::atol(argv[1]) : 100000;
  unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 20260101u;
  if (GetACP() != 1252) {
    std::printf("system code page is %u, not 1252: no measurement\n", GetACP());
    return 1;
  }
  Generator generator(seed);

  long same = 0;
  std::vector<std::string> shown;
  for (long i = 0; i < pairs; ++i) {
    std::string a = generator.Name();
    std::string b = i % 5 < 2 ? generator.Name() : generator.Near(a);
    int system = Sign(lstrcmpiA(a.c_str(), b.c_str()));
    int portable = Sign(CollateNoCase(a.c_str(), b.c_str()));
    if (system == portable) {
      ++same;
    } else if (shown.size() < 10) {
      shown.push_back("\"" + a + "\" vs \"" + b + "\": system " + std::to_string(system) +
                      ", portable " + std::to_string(portable));
    }
  }
  double percent =
      pairs == 0 ? 100.0 : 100.0 * static_cast<double>(same) / static_cast<double>(pairs);
  std::printf("seed %u: same sign on %ld of %ld random pairs (%.3f%%)\n", seed, same, pairs,
              percent);
  for (const std::string &line : shown) std::printf("  differs: %s\n", line.c_str());

  // Every pair of one-byte names, control bytes and symbols included.
  long byteSame = 0, bytePairs = 0;
  for (int x = 1; x < 256; ++x) {
    for (int y = 1; y < 256; ++y) {
      char a[2] = {static_cast<char>(x), 0};
      char b[2] = {static_cast<char>(y), 0};
      ++bytePairs;
      if (Sign(lstrcmpiA(a, b)) == Sign(CollateNoCase(a, b))) ++byteSame;
    }
  }
  std::printf("one-byte names: same sign on %ld of %ld pairs\n", byteSame, bytePairs);

  long caseFailures = 0;
  const long casePairs = pairs / 10;
  for (long i = 0; i < casePairs; ++i) {
    std::string a = generator.Name();
    std::string b = generator.CaseVariant(a);
    if (lstrcmpiA(a.c_str(), b.c_str()) != 0 || CollateNoCase(a.c_str(), b.c_str()) != 0) {
      ++caseFailures;
    }
  }
  std::printf("pairs differing only in case: %ld of %ld not equal on both\n", caseFailures,
              casePairs);

  // A total order: sorting must leave every earlier name no greater than
  // every later one, and comparison must be antisymmetric.
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) {
    std::string name = generator.Name();
    names.push_back(name);
    names.push_back(generator.Near(name));
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string &x, const std::string &y) {
    return CollateNoCase(x.c_str(), y.c_str()) < 0;
  });
  long orderFailures = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i; j < names.size(); ++j) {
      int forward = CollateNoCase(names[i].c_str(), names[j].c_str());
      int backward = CollateNoCase(names[j].c_str(), names[i].c_str());
      if (forward > 0 || Sign(forward) != -Sign(backward)) ++orderFailures;
    }
  }
  std::printf("total order over %zu sorted names: %ld inconsistent pairs\n", names.size(),
              orderFailures);

  bool met = percent >= 99.9 && caseFailures == 0 && orderFailures == 0 &&
             byteSame * 1000 >= bytePairs * 999;
  std::printf("%s\n", met ? "targets met" : "targets NOT met");
  return met ? 0 : 1;
}

// The portable collation against the order the Windows build gets from the
// system.  The expected signs were taken from lstrcmpiA (English locale, code
// page 1252); on Windows the same table is also checked against the system
// comparison itself, so the two builds are held to one order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "abm.h"
#include "platform/collation.h"
#include "platform/platform.h"
#include "support/api_helpers.h"
#include "support/book_writer.h"
#include "support/temp_dir.h"

namespace {

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

struct Pair {
  const char *a;
  const char *b;
  int sign;
};

const Pair kPairs[] = {
    {"abc", "ABC", 0},
    {"\xe9"
     "mile",
     "\xc9"
     "MILE",
     0},
    {"\x9a"
     "\x9c"
     "\x9e"
     "\xff",
     "\x8a"
     "\x8c"
     "\x8e"
     "\x9f",
     0},
    {"e", "\xe9", -1},
    {"\xe9", "f", -1},
    {"\xe9", "\xe8", -1},
    {"a", "\xe0", -1},
    {"\xe4", "\xe5", -1},
    {"o", "\xf6", -1},
    {"\xf6", "p", -1},
    {"ad", "\xe6", -1},
    {"\xe6", "af", -1},
    {"\xe6", "ae", 0},
    {"ss", "\xdf", 0},
    {"\xdf", "st", -1},
    {"th", "\xfe", 0},
    {"oe", "\x9c", 0},
    {"coop", "co-op", -1},
    {"co-op", "co'op", 1},
    {"a-b", "ab-", 1},
    {"ab", "a b", 1},
    {"a b", "a%b", -1},
    {"a%b", "a-b", -1},
    {"zz", "1", 1},
    {"9", "a", -1},
    {"10", "9", -1},
    {" ", "!", -1},
    {"a.b", "a,b", 1},
    {"", "", 0},
    {"", "a", -1},
    {"a", "a-", -1},
    {"Anna", "anna-", -1},
    {"O'Brien", "OBrien", 1},
    {"O'Brien", "Obrien", 1},
    {"van Dijk", "Van dijk", 0},
    {"van Dijk", "vanDijk", -1},
    {"\xb2", "2", 1},
    {"\xaa", "a", 1},
    {"n", "\xf1", -1},
    {"\xf1", "o", -1},
    {"c", "\xe7", -1},
    {"d", "\xf0", -1},
    {"\xf0", "e", -1},
    {"y", "\xfd", -1},
    {"\xfd", "\xff", -1},
    {"\xff", "z", -1},
    {"z", "\xfe", 1},
    {"a\xad"
     "b",
     "ab", 0},
    {"-", "'", 1},
    {"x", "X-", -1},
    {"M\xfc"
     "ller",
     "Mueller", 1},
    {"M\xfc"
     "ller",
     "Muller", 1},
    {"M\xfc"
     "ller",
     "Mullet", -1},
};

TEST(Collation, OrdersNamesAsTheSystemDoes) {
  for (const Pair &p : kPairs) {
    EXPECT_EQ(Sign(CollateNoCase(p.a, p.b)), p.sign) << p.a << " / " << p.b;
    EXPECT_EQ(Sign(CollateNoCase(p.b, p.a)), -p.sign) << p.b << " / " << p.a;
    EXPECT_EQ(Sign(PlatCompareNoCase(p.a, p.b)), p.sign) << "platform: " << p.a << " / " << p.b;
  }
}

TEST(Collation, IgnoresTheCaseOfEveryLetterOfTheCodePage) {
  std::vector<std::pair<unsigned char, unsigned char>> letters = {
      {0x8a, 0x9a}, {0x8c, 0x9c}, {0x8e, 0x9e}, {0x9f, 0xff}};
  for (unsigned c = 'A'; c <= 'Z'; ++c) letters.push_back({c, c + 32});
  for (unsigned c = 0xc0; c <= 0xde; ++c) {
    if (c != 0xd7) letters.push_back({c, c + 32});
  }
  for (auto [upper, lower] : letters) {
    std::string a = std::string("x") + static_cast<char>(upper) + "y";
    std::string b = std::string("X") + static_cast<char>(lower) + "Y";
    EXPECT_EQ(CollateNoCase(a.c_str(), b.c_str()), 0) << std::hex << unsigned{upper};
    EXPECT_EQ(PlatCompareNoCase(a.c_str(), b.c_str()), 0) << std::hex << unsigned{upper};
  }
}

TEST(Collation, IsAConsistentTotalOrder) {
  std::mt19937 random(7);
  const std::string alphabet =
      "aAbBeE\xe9\xc9\xe6\xdf"
      "ss -'%.1";
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) {
    std::string name;
    for (unsigned n = 1 + random() % 6; n > 0; --n) name += alphabet[random() % alphabet.size()];
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string &x, const std::string &y) {
    return CollateNoCase(x.c_str(), y.c_str()) < 0;
  });
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i; j < names.size(); ++j) {
      int forward = CollateNoCase(names[i].c_str(), names[j].c_str());
      ASSERT_LE(forward, 0) << names[i] << " / " << names[j];
      ASSERT_EQ(Sign(forward), -Sign(CollateNoCase(names[j].c_str(), names[i].c_str())));
    }
  }
}

// The keys kept beside sort words decide a comparison only where the order
// itself would decide it the same way: names of any bytes, those without a
// first-level weight, the two-letter ones and the system's pairs included.
TEST(Collation, SortKeysNeverContradictTheOrder) {
  std::vector<std::string> names = {"", "-", "'a", "a", "A", "\xe6", "ae", "af", "\xdf", "ss"};
  for (const Pair &p : kPairs) {
    names.push_back(p.a);
    names.push_back(p.b);
  }
  std::mt19937 random(11);
  for (int i = 0; i < 600; ++i) {
    std::string name;
    for (unsigned n = random() % 5; n > 0; --n) name += static_cast<char>(1 + random() % 255);
    names.push_back(name);
  }
  for (const std::string &a : names) {
    for (const std::string &b : names) {
      int keyed = PlatCompareSortKeys(PlatSortKey(a.c_str()), a.c_str(), PlatSortKey(b.c_str()),
                                      b.c_str());
      ASSERT_EQ(Sign(keyed), Sign(PlatCompareNoCase(a.c_str(), b.c_str()))) << a << " / " << b;
    }
  }
}

TEST(Collation, SortsABookAndMatchesGroupNamesAlikeOnBothBuilds) {
  abmtest::TempDir dir;
  ASSERT_TRUE(abmtest::WriteFile(dir.BookPath(),
                                 abmtest::BuildBook({abmtest::Group(1, "Amis d'\xe9mile", {2}),
                                                     abmtest::Person(2, "Ann Mueller", "ann")})));
  ABMInstance *instance = nullptr;
  ASSERT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
  for (const char *name : {"Di Mullet", "Cy M\xfcller", "Bo Muller", "Eva \xc6rt", "Fay Ads"}) {
    ASSERT_EQ(ABMAddItem(instance, name, "x", nullptr), 1) << name;
  }
  EXPECT_EQ(abmtest::BookNames(instance),
            (std::vector<std::string>{"Fay Ads", "Eva \xc6rt", "Amis d'\xe9mile", "Ann Mueller",
                                      "Bo Muller", "Cy M\xfcller", "Di Mullet"}));
  std::vector<abmtest::ItemValue> members = abmtest::Expand(instance, "AMIS D'\xc9MILE", 0);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "Ann Mueller");
  EXPECT_EQ(ABMTerminate(instance), 1);
}

}  // namespace

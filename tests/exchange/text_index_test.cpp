// The tables that find records by hashed text: a key folded as the
// library folds each byte finds exactly the names equal under that fold,
// and keys whose hashes collide are told apart by their texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/internal.h"
#include "exchange/text_index.h"

namespace abmtool {
namespace {

// The names as the import matched group names before it hashed them: each
// byte folded by the library's rule.
std::string ByteFolded(std::string text) {
  for (char &c : text) c = static_cast<char>(TextFoldByte(static_cast<unsigned char>(c)));
  return text;
}

TEST(TextIndex, FoldsNamesByteByByteAsTheLibraryFoldsThem) {
  // Windows-1252 pairs: case apart, accents apart, lengths apart; "\xDF"
  // ("ss" to the library's comparison) is one byte, so no fold of bytes
  // makes it "SS".
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Friends", "FRIENDS"},
      {"friends", "Friends"},
      {"M\xFCller", "M\xDCLLER"},
      {"M\xFCller", "Muller"},
      {"M\xFCller", "Mueller"},
      {"Jos\xE9", "JOS\xC9"},
      {"Jos\xE9", "Jose"},
      {"\x9Aimon", "\x8Aimon"},
      {"stra\xDF"
       "e",
       "STRASSE"},
      {"\xE6sa", "\xC6SA"},
      {"Ann", "Ann "},
      {"", ""},
      {"a", ""},
      {"Zo\xEB", "ZO\xCB"},
      {"\xFF", "\x9F"},
  };
  for (const auto &[a, b] : pairs) {
    bool same = ByteFolded(a) == ByteFolded(b);
    EXPECT_EQ(SameFolded(a, b), same) << a << " / " << b;
    if (same) {
      EXPECT_EQ(HashFolded(a), HashFolded(b)) << a << " / " << b;
    }
  }
  EXPECT_TRUE(SameFolded("M\xFCller", "M\xDCLLER"));
  EXPECT_FALSE(SameFolded("M\xFCller", "Muller"));
}

TEST(TextIndex, KeepsTheFirstOfEachKeyThroughCollisionsAndGrowth) {
  std::vector<std::string> names;
  for (int k = 0; k < 300; ++k) names.push_back("name " + std::to_string(k % 100));
  // Every key under one hash, and under its own: the texts decide either way.
  for (bool collide : {true, false}) {
    TextIndex index;
    auto hashOf = [&](const std::string &text) { return collide ? 7 : HashText(text); };
    for (size_t k = 0; k < names.size(); ++k) {
      auto same = [&](size_t j) { return names[j] == names[k]; };
      if (FindInIndex(index, hashOf(names[k]), same) < 0) AddToIndex(&index, hashOf(names[k]), k);
    }
    EXPECT_EQ(index.count, 100u);
    for (size_t k = 0; k < names.size(); ++k) {
      auto same = [&](size_t j) { return names[j] == names[k]; };
      EXPECT_EQ(FindInIndex(index, hashOf(names[k]), same), static_cast<long>(k % 100)) << k;
    }
    std::string absent = "name 100";
    EXPECT_EQ(FindInIndex(index, hashOf(absent), [&](size_t j) { return names[j] == absent; }), -1);
  }
  // Keys of several texts differ where one text's end moves into the next.
  EXPECT_NE(HashText("c", HashText("ab")), HashText("bc", HashText("a")));
}

}  // namespace
}  // namespace abmtool

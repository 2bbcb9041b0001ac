// The rules export and sync share: digests, content UUIDs, and the mapping
// of an entry onto a vCard.  UIDs and digests are pinned: a state file or an
// earlier export holds them, so they must never change.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exchange/card_mapping.h"
#include "exchange/digest.h"
#include "exchange/writers.h"

namespace abmtool {
namespace {

Entry Person(const std::string &name, size_t sortOffset, const std::string &address,
             const std::string &comment = "") {
  Entry entry;
  entry.name = name;
  entry.sortOffset = sortOffset;
  entry.address = address;
  entry.comment = comment;
  return entry;
}

TEST(Digest, IsFnv1aAndWritesVersion8Uuids) {
  EXPECT_EQ(Fnv64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv64("b", Fnv64("a")), Fnv64("ab"));
  EXPECT_EQ(Version8Uuid(0, 0), "00000000-0000-8000-8000-000000000000");
  EXPECT_EQ(Version8Uuid(~0ULL, ~0ULL), "ffffffff-ffff-8fff-bfff-ffffffffffff");
  EXPECT_EQ(ContentUids({Person("Ann Lee", 4, "a@x")}),
            std::vector<std::string>{"urn:uuid:e63ca082-0904-8bdf-ba90-0a2e4d0dbc64"});
}

TEST(CardMapping, GivesEachFieldOfAnEntryItsProperty) {
  struct Case {
    const char *what;
    Entry entry;
    std::vector<std::pair<std::string, std::string>> properties;
  };
  Entry team;
  team.group = true;
  team.name = "Team, A";
  team.comment = "the team";
  const Case cases[] = {
      {"the sort word is the family name; text is escaped UTF-8",
       Person("Jan van Dijk", 4, "jan@x", "a; b\xE9"),
       {{"VERSION", "4.0"},
        {"UID", "u"},
        {"FN", "Jan van Dijk"},
        {"N", "van Dijk;Jan;;;"},
        {"EMAIL", "jan@x"},
        {"NOTE", "a\\; b\xC3\xA9"},
        {"CATEGORIES", "Friends,Work\\, Play"}}},
      {"a single word is all family name; no comment, no NOTE",
       Person("Cher", 0, "c@x"),
       {{"VERSION", "4.0"},
        {"UID", "u"},
        {"FN", "Cher"},
        {"N", "Cher;;;;"},
        {"EMAIL", "c@x"},
        {"CATEGORIES", "Friends,Work\\, Play"}}},
      {"a group: KIND and MEMBER, no N, EMAIL or CATEGORIES",
       team,
       {{"VERSION", "4.0"},
        {"UID", "u"},
        {"KIND", "group"},
        {"FN", "Team\\, A"},
        {"MEMBER", "urn:uuid:1"},
        {"NOTE", "the team"}}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CardProperties(c.entry, "u", {"urn:uuid:1"}, {"Friends", "Work, Play"}), c.properties)
        << c.what;
  }
  NameParts parts = FamilyAndGiven(Person("Ann Mary Lee", 9, "a@x"));
  EXPECT_EQ(parts.family, "Lee");
  EXPECT_EQ(parts.given, "Ann Mary");
}

}  // namespace
}  // namespace abmtool

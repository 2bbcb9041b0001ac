// Following the edit journal from the digest an entry was last synced with
// to the entry it is now: the latest digest on its way that an entry still
// has, each entry given once.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/sync.h"

namespace abmtool {
namespace {

struct JournalCase {
  const char *what;
  std::vector<JournalEdit> journal;
  std::vector<uint64_t> from;     // digests last synced
  std::vector<uint64_t> present;  // digests of entries no contact has
  std::vector<long> expected;     // index into present, or -1
};

std::vector<JournalEdit> Circles(uint64_t a, uint64_t b, int rounds) {
  std::vector<JournalEdit> journal;
  for (int k = 0; k < rounds; ++k) {
    journal.push_back({a, b});
    journal.push_back({b, a});
  }
  return journal;
}

std::vector<JournalEdit> Then(std::vector<JournalEdit> journal, JournalEdit edit) {
  journal.push_back(edit);
  return journal;
}

TEST(FollowJournal, FindsTheLatestEntryOnEachWay) {
  const JournalCase cases[] = {
      {"no journal", {}, {1}, {2}, {-1}},
      {"one edit", {{1, 2}}, {1}, {2}, {0}},
      {"an edit of the edit: the latest", {{1, 2}, {2, 3}}, {1}, {2, 3}, {1}},
      {"the latest is gone: the one before", {{1, 2}, {2, 3}}, {1}, {2}, {0}},
      {"an edit recorded before the entry got its digest is another entry's",
       {{2, 3}, {1, 2}},
       {1},
       {3},
       {-1}},
      {"a second edit from the old digest is another entry's", {{1, 2}, {1, 3}}, {1}, {3}, {-1}},
      {"round in circles, then out", Then(Circles(1, 2, 1000), {1, 3}), {1}, {3}, {0}},
      {"round in circles, ending where it began", Circles(1, 2, 1000), {1}, {1, 2}, {0}},
      {"two ways to one entry: the first takes it, the second the one before",
       {{1, 3}, {3, 5}, {2, 4}, {4, 5}},
       {1, 2},
       {5, 4, 3},
       {0, 1}},
      {"two ways to one entry and nothing before: the second finds none",
       {{1, 5}, {2, 5}},
       {1, 2},
       {5},
       {0, -1}},
      {"two entries with one digest: one each", {{1, 5}, {2, 5}}, {1, 2}, {5, 5}, {0, 1}},
  };
  for (const JournalCase &row : cases) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(FollowJournal(row.journal, row.from, row.present), row.expected);
  }
}

}  // namespace
}  // namespace abmtool

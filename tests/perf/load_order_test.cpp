#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "memory/memory.h"
#include "store/book.h"
#include "store/bookfile.h"
#include "store/entries.h"
#include "support/book_writer.h"
#include "support/faults.h"
#include "support/temp_dir.h"

namespace {

using abmtest::Bytes;
using abmtest::FixtureEntry;

std::string SortWordOf(const std::string &stored) {
  std::string display = stored;
  std::replace(display.begin(), display.end(), '%', ' ');
  return display.substr(SortKeyOffset(stored.c_str()));
}

// The load order placed entry by entry: appended while the file is in order,
// afterwards each put before the first entry whose sort word is not smaller.
std::vector<uint16_t> PlacedOneByOne(const std::vector<FixtureEntry> &file) {
  std::vector<std::string> words;
  for (const FixtureEntry &entry : file) words.push_back(SortWordOf(entry.name));
  std::vector<size_t> list;
  bool inOrder = true;
  for (size_t i = 0; i < file.size(); ++i) {
    if (list.empty()) {
      list.push_back(i);
      continue;
    }
    if (inOrder && PlatCompareNoCase(words[i - 1].c_str(), words[i].c_str()) <= 0) {
      list.push_back(i);
      continue;
    }
    inOrder = false;
    auto at = list.begin();
    while (at != list.end() && PlatCompareNoCase(words[*at].c_str(), words[i].c_str()) < 0) ++at;
    list.insert(at, i);
  }
  std::vector<uint16_t> ids;
  for (size_t i : list) ids.push_back(file[i].id);
  return ids;
}

class LoadOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ABMInitialize(&instance_, dir_.path.c_str()), 1);
    baseline_ = MemBlocksOutstanding();
  }
  void TearDown() override { ABMTerminate(instance_); }

  // Loads `bytes` as the book file; the IDs in list order, or nothing when
  // the load failed (*result tells how).
  std::vector<uint16_t> Load(const Bytes &bytes, LoadResult *result = nullptr) {
    EXPECT_TRUE(abmtest::WriteFile(dir_.BookPath(), bytes));
    ABMBook *book = BeginBookCall(instance_);
    LoadResult loaded = LoadBook(book);
    if (result != nullptr) *result = loaded;
    std::vector<uint16_t> ids;
    if (loaded == kLoadOk) {
      for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
        ids.push_back(EntryId(entry));
      }
      EXPECT_EQ(book->entryCount, ids.size());
      ReleaseLoad(instance_);
    } else {
      EXPECT_EQ(book->head, nullptr);
    }
    // The list would stay until the book closes; each case starts afresh.
    DropBookList(book);
    EndBookCall(instance_);
    EXPECT_EQ(MemBlocksOutstanding(), baseline_);
    return ids;
  }

  abmtest::TempDir dir_;
  ABMInstance *instance_ = nullptr;
  long baseline_ = 0;
};

// Last words drawn from a small pool, in several letter cases and with "%"
// joins, so many entries share a sort word.
std::vector<FixtureEntry> RandomFile(std::mt19937 &random, size_t count) {
  static const char *const kFirst[] = {"Al", "bo", "Cy", "Di", "ed", "Flo", ""};
  static const char *const kLast[] = {"Smith",    "smith",    "SMITH", "Jones", "jones", "Lee",
                                      "van%Dijk", "Van Dijk", "a%",    "%b",    "Zed",   "zed "};
  std::vector<FixtureEntry> file;
  for (size_t i = 0; i < count; ++i) {
    std::string first = kFirst[random() % std::size(kFirst)];
    std::string last = kLast[random() % std::size(kLast)];
    std::string name = first.empty() ? last : first + " " + last;
    uint16_t id = static_cast<uint16_t>(i + 1);
    if (random() % 5 == 0) {
      file.push_back(abmtest::Group(id, name, {1, 2}));
    } else {
      std::string address = "a";
      address += std::to_string(i);  // appended: GCC 12 misreads "a" + to_string() at -O2
      file.push_back(abmtest::Person(id, name, address));
    }
  }
  // Shuffle the IDs too, so the order of IDs says nothing about file order.
  std::vector<uint16_t> ids;
  for (const FixtureEntry &entry : file) ids.push_back(entry.id);
  std::shuffle(ids.begin(), ids.end(), random);
  for (size_t i = 0; i < file.size(); ++i) file[i].id = ids[i];
  return file;
}

// A run in sorted order of random length, then the rest as it came.
void SortPrefix(std::mt19937 &random, std::vector<FixtureEntry> *file) {
  size_t prefix = file->empty() ? 0 : random() % (file->size() + 1);
  std::stable_sort(file->begin(), file->begin() + static_cast<long>(prefix),
                   [](const FixtureEntry &a, const FixtureEntry &b) {
                     return PlatCompareNoCase(SortWordOf(a.name).c_str(),
                                              SortWordOf(b.name).c_str()) < 0;
                   });
}

TEST_F(LoadOrderTest, PutsLaterEntriesOfEqualSortWordInReverseAheadOfTheInOrderRun) {
  std::vector<FixtureEntry> file = {
      abmtest::Person(1, "Al Smith", "a"), abmtest::Person(2, "Bo Smith", "b"),
      abmtest::Person(3, "Cy Jones", "c"), abmtest::Person(4, "Di Smith", "d"),
      abmtest::Person(5, "Ed Smith", "e")};
  EXPECT_EQ(Load(abmtest::BuildBook(file)), (std::vector<uint16_t>{3, 5, 4, 1, 2}));
}

TEST_F(LoadOrderTest, MatchesEntryByEntryPlacementOnRandomFiles) {
  std::mt19937 random(7);
  for (int round = 0; round < 800; ++round) {
    std::vector<FixtureEntry> file = RandomFile(random, random() % 90);
    switch (round % 4) {
      case 0:
        SortPrefix(random, &file);
        break;
      case 1:
        std::reverse(file.begin(), file.end());
        break;
      default:
        break;
    }
    ASSERT_EQ(Load(abmtest::BuildBook(file)), PlacedOneByOne(file)) << "round " << round;
  }
}

TEST_F(LoadOrderTest, MatchesEntryByEntryPlacementOnFullBooks) {
  std::mt19937 random(11);
  std::vector<FixtureEntry> file = RandomFile(random, ABM_MAX_ENTRIES);
  EXPECT_EQ(Load(abmtest::BuildBook(file)), PlacedOneByOne(file));
  SortPrefix(random, &file);
  EXPECT_EQ(Load(abmtest::BuildBook(file)), PlacedOneByOne(file));
  std::stable_sort(file.begin(), file.end(), [](const FixtureEntry &a, const FixtureEntry &b) {
    return PlatCompareNoCase(SortWordOf(a.name).c_str(), SortWordOf(b.name).c_str()) < 0;
  });
  std::reverse(file.begin(), file.end());
  EXPECT_EQ(Load(abmtest::BuildBook(file)), PlacedOneByOne(file));
}

TEST_F(LoadOrderTest, ReleasesEveryEntryWhenAnUnorderedFileEndsEarly) {
  std::mt19937 random(3);
  std::vector<FixtureEntry> file = RandomFile(random, 12);
  std::reverse(file.begin(), file.end());
  Bytes whole = abmtest::BuildBook(file);
  for (size_t size = 3; size < whole.size(); ++size) {
    LoadResult result = kLoadOk;
    Load(Bytes(whole.begin(), whole.begin() + static_cast<long>(size)), &result);
    EXPECT_EQ(result, kLoadBadFile) << "size " << size;
  }
  EXPECT_EQ(Load(whole), PlacedOneByOne(file));
}

TEST_F(LoadOrderTest, ReleasesEveryEntryWhenMemoryRunsOutInAnUnorderedFile) {
  std::mt19937 random(5);
  std::vector<FixtureEntry> file = RandomFile(random, 12);
  std::reverse(file.begin(), file.end());
  Bytes whole = abmtest::BuildBook(file);
  // Every allocation of the load in turn; the count of calls is learnt from
  // a load that succeeds.
  long calls = 0;
  {
    abmtest::ScopedFault count(abmtest::kFaultAlloc, 0);
    ASSERT_FALSE(Load(whole).empty());
    calls = count.Calls();
  }
  for (long nth = 1; nth <= calls; ++nth) {
    LoadResult result = kLoadOk;
    {
      abmtest::ScopedFault fault(abmtest::kFaultAlloc, nth);
      Load(whole, &result);
    }
    EXPECT_NE(result, kLoadOk) << "allocation " << nth;
  }
  EXPECT_EQ(Load(whole), PlacedOneByOne(file));
}

}  // namespace

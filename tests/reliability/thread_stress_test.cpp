// Callers are told to serialise their calls; a multithreaded client that
// forgets must still not corrupt a book.  Threads add, view, delete and
// expand on one shared book and on books of their own, open and close
// instances and views, and the files and counts are checked afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "harness.h"
#include "memory/memory.h"

namespace abmtest {
namespace {

constexpr int kSharedThreads = 4;
constexpr int kOwnThreads = 3;
constexpr int kRounds = 60;
constexpr int kInitialPersons = 40;

// Persons sort by "P000".."P039"; the groups sort last, so index 0 of an
// all-entries view is always a person, and the thread-added persons
// ("A..." sort words) come first.
Bytes SharedBook() {
  std::vector<FixtureEntry> entries;
  for (int i = 0; i < kInitialPersons; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Init P%03d", i);
    entries.push_back(Person(static_cast<uint16_t>(i + 1), name, "init"));
  }
  entries.push_back(Group(kInitialPersons + 1, "ZSub", {1, 2, 3}));
  entries.push_back(Group(kInitialPersons + 2, "ZTeam", {4, kInitialPersons + 1, 5, 99}));
  return BuildBook(entries);
}

std::string ThreadName(int thread, int round) {
  char name[24];
  std::snprintf(name, sizeof name, "T%d A%03d", thread, round);
  return name;
}

struct SharedCounts {
  std::atomic<int> added{0};
  std::atomic<int> deleted{0};
  std::atomic<int> failures{0};
};

void SharedWorker(const std::string &dir, int thread, ABMViewHandle sharedView,
                  SharedCounts *counts) {
  std::mt19937 random(static_cast<unsigned>(thread) * 7919u);
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, dir.c_str()) != 1) {
    ++counts->failures;
    return;
  }
  for (int round = 0; round < kRounds; ++round) {
    if (ABMAddItem(instance, ThreadName(thread, round).c_str(), "addr", "c") == 1) {
      ++counts->added;
    } else {
      ++counts->failures;
    }
    ABMViewHandle view = ABMInitView(instance, round % 2);
    if (view == nullptr) {
      ++counts->failures;
      continue;
    }
    int count = ABMGetViewCount(view);
    if (count < 0) ++counts->failures;
    for (int probe = 0; probe < 4; ++probe) {
      // Others change the book between calls, so the index may be gone.
      ABMItem *item = ABMGetViewItem(view, count > 0 ? static_cast<int>(random() % count) : 0);
      if (item != nullptr && (item->name == nullptr || item->address == nullptr)) {
        ++counts->failures;
      }
      ABMFreeItem(item);
    }
    ABMItem *shared = ABMGetViewItem(sharedView, 0);
    ABMFreeItem(shared);
    if (round % 3 == 2) {
      ABMViewHandle all = ABMInitView(instance, 1);
      if (ABMDeleteViewItem(all, 0) == 1) {
        ++counts->deleted;
      } else {
        ++counts->failures;
      }
      ABMFreeView(all);
    }
    ABMGroupItem *members = ABMExpandGroup(instance, "zteam", round % 2);
    if (members == nullptr) ++counts->failures;
    ABMFreeGroup(members);
    ABMFreeView(view);
  }
  ABMTerminate(instance);
}

// A book of its own: the outcome is exact.
void OwnWorker(const std::string &dir, int thread, std::atomic<int> *failures) {
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, dir.c_str()) != 1) {
    ++*failures;
    return;
  }
  for (int round = 0; round < kRounds; ++round) {
    if (ABMAddItem(instance, ThreadName(thread, round).c_str(), "own", nullptr) != 1) ++*failures;
    if (round % 4 == 3) {
      // Deletes the entry added three rounds ago (the smallest sort word).
      ABMViewHandle view = ABMInitView(instance, 0);
      if (ABMDeleteViewItem(view, 0) != 1) ++*failures;
      ABMFreeView(view);
    }
    // Open and close a second instance on the same book now and then.
    if (round % 5 == 0) {
      ABMInstance *second = nullptr;
      if (ABMInitialize(&second, dir.c_str()) != 1) ++*failures;
      ABMViewHandle view = ABMInitView(second, 1);
      if (ABMGetViewCount(view) < 1) ++*failures;
      ABMFreeView(view);
      ABMTerminate(second);
    }
  }
  ABMTerminate(instance);
}

TEST(ThreadStress, UnserialisedCallersNeitherCorruptABookNorLoseACount) {
  TempDir shared;
  ASSERT_TRUE(WriteFile(shared.BookPath(), SharedBook()));
  std::vector<std::unique_ptr<TempDir>> own;
  for (int i = 0; i < kOwnThreads; ++i) own.push_back(std::make_unique<TempDir>());

  ABMInstance *keeper = nullptr;
  ASSERT_EQ(ABMInitialize(&keeper, shared.path.c_str()), 1);
  ABMViewHandle sharedView = ABMInitView(keeper, 1);
  ASSERT_NE(sharedView, nullptr);

  SharedCounts counts;
  std::atomic<int> ownFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSharedThreads; ++t) {
    threads.emplace_back(SharedWorker, shared.path, t, sharedView, &counts);
  }
  for (int t = 0; t < kOwnThreads; ++t) {
    threads.emplace_back(OwnWorker, own[t]->path, 10 + t, &ownFailures);
  }
  for (std::thread &thread : threads) thread.join();

  EXPECT_EQ(counts.failures.load(), 0);
  EXPECT_EQ(ownFailures.load(), 0);
  EXPECT_EQ(counts.added.load(), kSharedThreads * kRounds);
  int expected = kInitialPersons + 2 + counts.added.load() - counts.deleted.load();
  EXPECT_EQ(ABMGetViewCount(sharedView), expected);

  // The list in memory and the file agree, and the file is well formed.
  std::vector<std::pair<std::string, std::string>> inMemory;
  for (int i = 0; i < ABMGetViewCount(sharedView); ++i) {
    ABMItem *item = ABMGetViewItem(sharedView, i);
    ASSERT_NE(item, nullptr);
    inMemory.emplace_back(item->name, item->address);
    ABMFreeItem(item);
  }
  size_t trailing = 1;
  auto parsed = ParseBook(ReadFile(shared.BookPath()), &trailing);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(trailing, 0u);
  ASSERT_EQ(parsed->size(), static_cast<size_t>(expected));
  for (size_t i = 0; i < parsed->size(); ++i) {
    EXPECT_EQ((*parsed)[i].id, i + 1);
    EXPECT_EQ((*parsed)[i].name, inMemory[i].first);
  }
  // Deletions took thread-added persons only, so the groups are intact.
  std::vector<std::string> flat;
  ABMGroupItem *members = ABMExpandGroup(keeper, "ZTeam", 1);
  for (ABMGroupItem *item = members; item != nullptr; item = item->next) flat.push_back(item->name);
  ABMFreeGroup(members);
  EXPECT_EQ(flat, (std::vector<std::string>{"Init P003", "Init P000", "Init P001", "Init P002",
                                            "Init P004"}));
  ABMFreeView(sharedView);
  EXPECT_EQ(ViewRecordCount(), 0u);
  EXPECT_EQ(BookRecordCount(), 1u);
  ABMTerminate(keeper);
  EXPECT_EQ(MemBlocksOutstanding(), 0) << "the keeper's instance and its book's list went back";
  EXPECT_EQ(MemAttachCount(), 0u);

  // Each private book holds exactly what its thread left: every added
  // person but those deleted (the oldest survivor at each fourth round).
  for (int t = 0; t < kOwnThreads; ++t) {
    std::set<std::string> expectedNames;
    for (int round = 0; round < kRounds; ++round) {
      expectedNames.insert(ThreadName(10 + t, round));
      if (round % 4 == 3) expectedNames.erase(expectedNames.begin());
    }
    auto listing = ListBook(own[t]->path);
    ASSERT_TRUE(listing.has_value());
    std::set<std::string> names;
    for (const auto &[name, address] : *listing) names.insert(name);
    EXPECT_EQ(names, expectedNames) << "thread " << t;
  }
  std::printf("[ threads  ] %d shared-book threads added %d and deleted %d; %d own-book threads\n",
              kSharedThreads, counts.added.load(), counts.deleted.load(), kOwnThreads);
}

}  // namespace
}  // namespace abmtest

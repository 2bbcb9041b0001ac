#include "harness.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "platform/platform.h"
#include "registry/registry.h"
#include "store/book.h"
#include "store/entries.h"
#include "store/format.h"

namespace abmtest {

ABMBook *FindBook(const std::string &directory) {
  char canonical[kPathCapacity];
  if (PlatCanonicalDirectory(directory.c_str(), canonical, sizeof canonical) == 0) return nullptr;
  PlatHandle record = FindBookByDirectory(canonical);
  if (record == 0) return nullptr;
  ABMBook *book = static_cast<ABMBook *>(PlatRecordLock(record));
  PlatRecordUnlock(record);
  return book;
}

BookSnapshot SnapshotBook(const std::string &directory) {
  BookSnapshot snapshot;
  ABMBook *book = FindBook(directory);
  if (book == nullptr) return snapshot;
  snapshot.registered = true;
  snapshot.openCount = book->openCount;
  snapshot.loadReferences = book->loadReferences;
  snapshot.dirty = book->dirty;
  snapshot.nextId = book->nextId;
  snapshot.entryCount = book->entryCount;
  for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    EntrySnapshot copy;
    copy.flags = entry->flags;
    copy.ordinal = entry->ordinal;
    copy.sortOffset = entry->sortOffset;
    copy.displayName = entry->displayName;
    copy.storedName = entry->storedName;
    if (entry->comment != nullptr) copy.comment = entry->comment;
    if (EntryIsGroup(entry)) {
      const uint16_t *members = EntryMembers(entry);
      copy.members.assign(members, members + members[0] + 1);
    } else if (EntryAddress(entry) != nullptr) {
      copy.address = EntryAddress(entry);
    }
    snapshot.entries.push_back(std::move(copy));
  }
  return snapshot;
}

std::string Describe(const BookSnapshot &book) {
  std::ostringstream out;
  if (!book.registered) return "(no book record)";
  out << "open=" << book.openCount << " refs=" << book.loadReferences << " dirty=" << book.dirty
      << " next=" << book.nextId << " count=" << book.entryCount << " [";
  for (const EntrySnapshot &entry : book.entries) {
    out << " " << (entry.flags & kEntryIdMask) << (entry.flags & kEntryGroupFlag ? "g" : "") << ":"
        << entry.storedName << "/" << entry.address.value_or("(null)") << "/"
        << entry.comment.value_or("(null)");
    if (!entry.members.empty()) {
      out << "{";
      for (uint16_t word : entry.members) out << word << ",";
      out << "}";
    }
  }
  out << " ]";
  return out.str();
}

namespace {
size_t CountRecords(PlatHandle head) {
  size_t count = 0;
  for (PlatHandle record = head; record != 0; record = RegistryNext(record)) ++count;
  return count;
}
}  // namespace

size_t BookRecordCount() { return CountRecords(g_bookRegistry); }
size_t ViewRecordCount() { return CountRecords(g_viewRegistry); }

std::optional<std::vector<FixtureEntry>> ParseBook(const Bytes &file, size_t *trailing) {
  size_t at = 0;
  auto byte = [&](uint8_t *out) {
    if (at >= file.size()) return false;
    *out = file[at++];
    return true;
  };
  auto word = [&](uint16_t *out) {
    uint8_t low, high;
    if (!byte(&low) || !byte(&high)) return false;
    *out = static_cast<uint16_t>(low | (high << 8));
    return true;
  };
  auto text = [&](std::string *out) {
    uint8_t length;
    if (!byte(&length) || file.size() - at < length) return false;
    out->assign(reinterpret_cast<const char *>(file.data()) + at, length);
    at += length;
    return true;
  };
  uint8_t mark;
  uint16_t count;
  if (!byte(&mark) || mark != bookformat::kFormatMark || !word(&count)) return std::nullopt;
  std::vector<FixtureEntry> entries;
  for (unsigned i = 0; i < (count & bookformat::kCountMask); ++i) {
    FixtureEntry entry;
    uint16_t idWord;
    if (!word(&idWord) || !text(&entry.name)) return std::nullopt;
    entry.id = idWord & bookformat::kIdMask;
    entry.group = (idWord & bookformat::kGroupBit) != 0;
    entry.spareBits = (idWord & bookformat::kSpareBits) >> 12;
    if (entry.group) {
      uint8_t members;
      if (!byte(&members)) return std::nullopt;
      for (unsigned j = 0; j < members; ++j) {
        uint16_t member;
        if (!word(&member)) return std::nullopt;
        entry.members.push_back(member);
      }
    } else if (!text(&entry.address)) {
      return std::nullopt;
    }
    if (!text(&entry.comment)) return std::nullopt;
    entries.push_back(std::move(entry));
  }
  if (trailing != nullptr) *trailing = file.size() - at;
  return entries;
}

bool SameEntry(const FixtureEntry &a, const FixtureEntry &b) {
  return a.id == b.id && a.group == b.group && a.spareBits == b.spareBits && a.name == b.name &&
         a.address == b.address && a.members == b.members && a.comment == b.comment;
}

bool FieldsNullOrEqual(const ItemValue &got, const ItemValue &want) {
  auto field = [](const std::optional<std::string> &g, const std::optional<std::string> &w) {
    return !g.has_value() || g == w;
  };
  return got.isGroup == want.isGroup && got.sortWordOffset == want.sortWordOffset &&
         field(got.name, want.name) && field(got.address, want.address) &&
         field(got.comment, want.comment);
}

bool IsDegradedSubsequence(const std::vector<ItemValue> &got, const std::vector<ItemValue> &want) {
  // Greedy matching is exact here only when fields are complete; with null
  // fields a later item could match too, so try every alignment.
  std::vector<std::vector<char>> can(got.size() + 1, std::vector<char>(want.size() + 1, 0));
  for (size_t w = 0; w <= want.size(); ++w) can[got.size()][w] = 1;
  for (size_t g = got.size(); g-- > 0;) {
    for (size_t w = want.size(); w-- > 0;) {
      can[g][w] = can[g][w + 1] || (FieldsNullOrEqual(got[g], want[w]) && can[g + 1][w + 1]);
    }
  }
  return can[0][0] != 0;
}

std::optional<std::vector<std::pair<std::string, std::string>>> ListBook(const std::string &dir) {
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, dir.c_str()) != 1) return std::nullopt;
  ABMViewHandle view = ABMInitView(instance, 1);
  std::optional<std::vector<std::pair<std::string, std::string>>> result;
  if (view != nullptr) {
    result.emplace();
    int count = ABMGetViewCount(view);
    for (int i = 0; i < count; ++i) {
      ABMItem *item = ABMGetViewItem(view, i);
      if (item == nullptr) {
        result.reset();
        break;
      }
      result->emplace_back(item->name ? item->name : "(null)",
                           item->address ? item->address : "(null)");
      ABMFreeItem(item);
    }
    ABMFreeView(view);
  }
  ABMTerminate(instance);
  return result;
}

std::vector<std::string> ListingAfterOneSave(const std::string &directory) {
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, directory.c_str()) != 1) return {};
  bool saved = ABMAddItem(instance, "Last Word", "lw", nullptr) == 1;
  ABMTerminate(instance);
  return saved ? DirectoryListing(directory) : std::vector<std::string>{};
}

std::vector<std::string> DirectoryListing(const std::string &directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool HoldsOnlyItsCounters(const Bytes &lockFile) {
  if (lockFile.empty()) return true;
  auto zeros = [&](size_t from, size_t to) {
    return std::all_of(lockFile.begin() + from, lockFile.begin() + to,
                       [](uint8_t byte) { return byte == 0; });
  };
  // The ticket counter alone (writers queued, none saved), or with the
  // save counter past it.
  if (lockFile.size() == 12) return zeros(0, 8);
  return lockFile.size() == 4100 && zeros(0, 8) && zeros(12, 4096);
}

uint32_t SavesCounted(const Bytes &lockFile) {
  if (lockFile.size() < 4100) return 0;
  return static_cast<uint32_t>(lockFile[4096]) | static_cast<uint32_t>(lockFile[4097]) << 8 |
         static_cast<uint32_t>(lockFile[4098]) << 16 | static_cast<uint32_t>(lockFile[4099]) << 24;
}

}  // namespace abmtest

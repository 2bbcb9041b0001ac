// libFuzzer target: the input is written as ADDRBOOK.DAT and put through the
// public API.  Both views are walked, every group is expanded one level and
// flattened, an entry is added and deleted again, and the book written by
// those saves must load with the same entries and the same groups.  Every
// save must leave the image a full encoding of the list gives, spliced
// saves of small changes included.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "abm.h"
#include "api/changes.h"
#include "frame/frame.h"
#include "memory/memory.h"
#include "platform/platform.h"
#include "scratch_dir.h"
#include "store/book.h"
#include "store/bookfile.h"
#include "store/entries.h"
#include "support/faults.h"

namespace {

// Flattening a book of nested groups with repeated members can legitimately
// yield an astronomically long list; such groups are only expanded one level.
constexpr long kFlattenStepLimit = 20000;

std::string g_directory;
std::string g_bookPath;

void Fail(const char *what) {
  fprintf(stderr, "book fuzzer: %s\n", what);
  abort();
}

void SetUpDirectory() {
  if (!g_directory.empty()) return;
  if (!fuzzscratch::SetUp("abm-fuzz")) Fail("cannot make a scratch directory");
  g_directory = fuzzscratch::Directory();
  g_bookPath = g_directory + "/ADDRBOOK.DAT";
}

void WriteBook(const uint8_t *data, size_t size) {
  int fd = open(g_bookPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail("cannot write the input");
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(fd, data + done, size - done);
    if (put <= 0) Fail("cannot write the input");
    done += static_cast<size_t>(put);
  }
  close(fd);
}

struct Item {
  int isGroup;
  int offset;
  std::string name, address, comment;
  bool operator==(const Item &) const = default;
};

std::string Text(const char *text) {
  if (text == nullptr) Fail("an item string is null without any allocation failing");
  return text;
}

std::vector<Item> WalkView(ABMViewHandle view) {
  std::vector<Item> items;
  int count = ABMGetViewCount(view);
  if (count < 0) Fail("a live view counts -1");
  for (int i = 0; i < count; ++i) {
    ABMItem *item = ABMGetViewItem(view, i);
    if (item == nullptr) Fail("a visible index yields no item");
    items.push_back({item->isGroup, item->sortWordOffset, Text(item->name), Text(item->address),
                     Text(item->comment)});
    ABMFreeItem(item);
  }
  if (ABMGetViewItem(view, count) != nullptr || ABMGetViewItem(view, -1) != nullptr) {
    Fail("an index outside the view yields an item");
  }
  return items;
}

std::vector<Item> Expand(ABMInstance *instance, const std::string &group, int recurse) {
  std::vector<Item> items;
  ABMGroupItem *first = ABMExpandGroup(instance, group.c_str(), recurse);
  for (ABMGroupItem *item = first; item != nullptr; item = item->next) {
    if (recurse != 0 && item->isGroup != 0) Fail("a flattened list holds a group");
    items.push_back({item->isGroup, item->sortWordOffset, Text(item->name), Text(item->address),
                     Text(item->comment)});
  }
  ABMFreeGroup(first);
  return items;
}

// The length of the flattened list, found the way flattening walks the
// groups (skipping any group already on the path), or -1 when the walk
// would take more than kFlattenStepLimit steps.
long FlattenedLength(ABMInstance *instance, const char *groupName) {
  ABMBook *book = BeginBookCall(instance);
  ABMEntry *group = FindGroupByName(instance, groupName);
  std::vector<ABMEntry *> byId(kIdSpace, nullptr);
  for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
    if (byId[EntryId(entry)] == nullptr) byId[EntryId(entry)] = entry;
  }
  long length = 0;
  long steps = 0;
  if (group != nullptr) {
    struct Frame {
      const uint16_t *members;
      unsigned next;
    };
    std::vector<Frame> stack = {{EntryMembers(group), 1}};
    while (!stack.empty() && steps <= kFlattenStepLimit) {
      Frame &frame = stack.back();
      if (frame.next > frame.members[0]) {
        stack.pop_back();
        continue;
      }
      ++steps;
      uint16_t id = frame.members[frame.next++];
      ABMEntry *entry = id < kIdSpace ? byId[id] : nullptr;
      if (entry == nullptr) continue;
      if (!EntryIsGroup(entry)) {
        ++length;
        continue;
      }
      const uint16_t *nested = EntryMembers(entry);
      bool onPath = false;
      for (const Frame &outer : stack) onPath = onPath || outer.members == nested;
      if (!onPath) stack.push_back({nested, 1});
    }
  }
  EndBookCall(instance);
  return steps > kFlattenStepLimit ? -1 : length;
}

struct Picture {
  std::vector<Item> all;
  std::vector<Item> persons;
  std::vector<std::vector<Item>> levels;  // one-level expansion of each group in list order
};

Picture Look(ABMInstance *instance, ABMViewHandle all, ABMViewHandle persons, bool flatten) {
  Picture picture;
  picture.all = WalkView(all);
  picture.persons = WalkView(persons);
  size_t personCount = 0;
  for (const Item &item : picture.all) {
    if (item.isGroup == 0) {
      if (personCount >= picture.persons.size() || !(picture.persons[personCount] == item)) {
        Fail("the persons-only view is not the persons of the full view");
      }
      ++personCount;
      continue;
    }
    if (item.address != "<Group>") Fail("a group item's address is not <Group>");
    picture.levels.push_back(Expand(instance, item.name, 0));
    if (!flatten) continue;
    long length = FlattenedLength(instance, item.name.c_str());
    if (length < 0) continue;
    std::vector<Item> flat = Expand(instance, item.name, 1);
    if (static_cast<long>(flat.size()) != length) Fail("the flattened list has the wrong length");
  }
  if (personCount != picture.persons.size()) Fail("the persons-only view shows a group");
  return picture;
}

// A name whose display form no entry has.
std::string UnusedName(const std::vector<Item> &items) {
  for (int n = 0;; ++n) {
    std::string name = "Fuzz%Entry " + std::to_string(n);
    std::string display = "Fuzz Entry " + std::to_string(n);
    bool taken = false;
    for (const Item &item : items) taken = taken || item.name == display;
    if (!taken) return name;
  }
}

// Deletes every entry whose display name is `display`; true when one was.
bool DeleteNamed(ABMViewHandle all, const std::string &display) {
  bool deleted = false;
  for (int i = 0; i < ABMGetViewCount(all);) {
    ABMItem *item = ABMGetViewItem(all, i);
    bool match = item != nullptr && item->name != nullptr && display == item->name;
    ABMFreeItem(item);
    if (match && ABMDeleteViewItem(all, i) == 1) {
      deleted = true;
    } else {
      ++i;
    }
  }
  return deleted;
}

// One more pass over the book with one allocation or I/O call failing (which
// one is taken from the input): nothing may crash or leak, and once the
// fault is gone the book must be the one the first pass saw.
void FaultedPass(const uint8_t *data, size_t size, const Picture &before) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  using abmtest::kFaultAlloc;
  abmtest::FaultClass cls = (hash & 1) != 0 ? abmtest::kFaultIo : kFaultAlloc;
  abmtest::FaultMode mode = (hash & 2) != 0 ? abmtest::kFaultShort : abmtest::kFaultFail;
  // A pass makes some 30 I/O calls, 3 of them reads and writes.
  unsigned range = cls == kFaultAlloc ? 128u : (mode == abmtest::kFaultShort ? 4u : 32u);
  long k = 1 + static_cast<long>((hash >> 2) % range);
  std::string name = UnusedName(before.all);
  std::string display = name;
  for (char &c : display) c = c == '%' ? ' ' : c;

  ABMInstance *instance = nullptr;
  {
    abmtest::ScopedFault fault(cls, k, mode);
    if (ABMInitialize(&instance, g_directory.c_str()) == 1) {
      ABMViewHandle all = ABMInitView(instance, 1);
      if (all != nullptr) {
        int count = ABMGetViewCount(all);
        for (int i = 0; i < count; ++i) {
          ABMItem *item = ABMGetViewItem(all, i);
          if (item != nullptr && item->isGroup != 0 && item->name != nullptr) {
            ABMFreeGroup(ABMExpandGroup(instance, item->name, 0));
          }
          ABMFreeItem(item);
        }
        ABMAddItem(instance, name.c_str(), "fe@example", "faulted");
        DeleteNamed(all, display);
        ABMFreeView(all);
      }
      ABMTerminate(instance);
    }
  }
  if (MemBlocksOutstanding() != 0) Fail("a pass with a fault left blocks allocated");
  if (MemAttachCount() != 0) Fail("a pass with a fault left the process attached");

  if (ABMInitialize(&instance, g_directory.c_str()) != 1) Fail("initialize failed");
  ABMViewHandle all = ABMInitView(instance, 1);
  ABMViewHandle persons = ABMInitView(instance, 0);
  if (all == nullptr || persons == nullptr) Fail("a fault left a book that does not load");
  DeleteNamed(all, display);  // an addition whose deletion failed
  Picture after = Look(instance, all, persons, false);
  if (!(after.all == before.all)) Fail("a fault changed the entries");
  if (!(after.levels == before.levels)) Fail("a fault changed the groups");
  ABMFreeView(all);
  ABMFreeView(persons);
  ABMTerminate(instance);
}

// After a save the image the book remembers must be what encoding its list
// gives, whether the save encoded the list or spliced its changes in.
void CheckImage(ABMInstance *instance, const char *after) {
  bool same = BookImageIsFullEncoding(BeginBookCall(instance));
  EndBookCall(instance);
  if (!same) {
    fprintf(stderr, "book fuzzer: after %s\n", after);
    Fail("the saved image is not the full encoding of the list");
  }
}

// Small changes chosen by the input, one set and one call at a time, on the
// book the first pass saved (so its image can be spliced): each save must
// leave the image a full encoding would give.
void SplicePass(const uint8_t *data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, g_directory.c_str()) != 1) Fail("initialize failed");
  ABMChanges *changes = BeginChanges(instance, nullptr);
  if (changes != nullptr) {
    for (int step = 0; step < 4; ++step, hash = hash * 1103515245u + 12345u) {
      int count = ChangesCount(changes, 1);
      ABMChangeEntry entry = count > 0 ? ChangesEntryAt(changes, 1, (hash >> 8) % count) : nullptr;
      switch ((hash >> 4) % 5) {
        case 0:
          ChangesDelete(changes, entry);
          break;
        case 1:
          ChangesAddPerson(changes, "Splice Pass", "sp", nullptr, nullptr);
          break;
        case 2:
          ChangesAddGroup(changes, "Splice%Group", "", nullptr);
          break;
        case 3:
          ChangesReplace(changes, entry, nullptr, nullptr, "spliced");
          break;
        case 4:
          ChangesReplace(changes, entry, "Moved Entry", nullptr, nullptr);
          break;
      }
    }
    if (CommitChanges(changes) == kChangeOk) CheckImage(instance, "a set of small changes");
  }
  ABMViewHandle all = ABMInitView(instance, 1);
  if (all != nullptr) {
    if (ABMAddItem(instance, "Splice Call", "sc", nullptr) == 1)
      CheckImage(instance, "an addition");
    int count = ABMGetViewCount(all);
    if (count > 0 && ABMDeleteViewItem(all, static_cast<int>(hash % count)) == 1) {
      CheckImage(instance, "a deletion");
    }
    ABMFreeView(all);
  }
  ABMTerminate(instance);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SetUpDirectory();
  WriteBook(data, size);
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, g_directory.c_str()) != 1) Fail("initialize failed");
  ABMViewHandle all = ABMInitView(instance, 1);
  if (all == nullptr) {
    // Unreadable: every other way in must fail too and the file stays.
    if (ABMInitView(instance, 0) != nullptr) Fail("one view loads what the other cannot");
    if (ABMAddItem(instance, "Fuzz Entry", "fe", nullptr) != 0) Fail("added to a bad book");
    ABMTerminate(instance);
    return 0;
  }
  ABMViewHandle persons = ABMInitView(instance, 0);
  if (persons == nullptr) Fail("a second view of a loaded book failed");
  Picture before = Look(instance, all, persons, true);

  // Add, find and delete an entry; the saves renumber and remap the book.
  // The file may hold an entry that looks like the new one, so the new one
  // gets a comment that no entry has.
  std::string comment = "temporary";
  for (int n = 0;; ++n) {
    bool taken = false;
    for (const Item &item : before.all) taken = taken || item.comment == comment;
    if (!taken) break;
    comment = "temporary " + std::to_string(n);
  }
  int added = ABMAddItem(instance, "Fuzz van%Entry", "fe@example", comment.c_str());
  if (added == 1) {
    if (ABMGetViewCount(all) != static_cast<int>(before.all.size()) + 1) Fail("add not seen");
    CheckImage(instance, "the addition");
    int index = -1;
    for (int i = 0; i < ABMGetViewCount(all) && index < 0; ++i) {
      ABMItem *item = ABMGetViewItem(all, i);
      if (item != nullptr && comment == item->comment) index = i;
      ABMFreeItem(item);
    }
    if (index < 0) Fail("the added entry is not in the view");
    if (ABMDeleteViewItem(all, index) != 1) Fail("delete failed");
    CheckImage(instance, "the deletion");
  } else if (before.all.size() < ABM_MAX_ENTRIES) {
    Fail("add failed on a book with room");
  }
  Picture during = Look(instance, all, persons, false);
  ABMFreeView(all);
  ABMFreeView(persons);
  ABMTerminate(instance);

  // What was saved loads again as the same book.
  if (ABMInitialize(&instance, g_directory.c_str()) != 1) Fail("initialize failed");
  all = ABMInitView(instance, 1);
  persons = ABMInitView(instance, 0);
  if (all == nullptr || persons == nullptr) {
    if (added == 1) Fail("the saved book does not load");
  } else {
    Picture after = Look(instance, all, persons, false);
    if (!(after.all == before.all) || !(during.all == before.all)) Fail("entries changed");
    if (!(after.levels == before.levels) || !(during.levels == before.levels)) {
      Fail("group members changed");
    }
  }
  ABMFreeView(all);
  ABMFreeView(persons);
  ABMTerminate(instance);
  if (added == 1) {
    FaultedPass(data, size, before);
    SplicePass(data, size);
  }
  return 0;
}

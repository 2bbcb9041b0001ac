// Random sequences of the eleven calls on one book, against a small model
// of what they do: several instances and views, additions refused on full
// books, deletions through both kinds of view, group expansions, saves of
// another program in between, and allocations and file-system calls that
// fail at random points.  After every call the list in memory, every open
// view and the file must be what the model says, and the library's own
// check must have found its list in agreement with the image it keeps.
//
// Each seed prints itself; ABM_SEQUENCE_SEEDS="first,count" runs others
// (the fuzz label runs many).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "abm.h"
#include "api/internal.h"
#include "frame/frame.h"
#include "store/book.h"
#include "store/bookfile.h"
#include "store/entries.h"
#include "support/book_writer.h"
#include "support/faults.h"
#include "support/temp_dir.h"

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;
#endif

namespace {

using abmtest::Bytes;
using abmtest::FixtureEntry;

struct ModelEntry {
  int uid;  // never used again, so a member names one entry for good
  bool group;
  std::string name;
  std::string address;
  std::string comment;
  std::vector<int> members;  // uids
};
using ModelList = std::vector<ModelEntry>;

std::string Display(const std::string &stored) {
  std::string display = stored;
  for (char &c : display) c = c == '%' ? ' ' : c;
  return display;
}

std::string SortWord(const std::string &stored) {
  return Display(stored).substr(NameSortOffset(stored.c_str()));
}

// Ahead of the first entry whose sort word is not smaller.
void InsertSorted(ModelList *list, ModelEntry entry) {
  std::string word = SortWord(entry.name);
  size_t at = 0;
  while (at < list->size() &&
         TextCompareNoCase(SortWord((*list)[at].name).c_str(), word.c_str()) < 0) {
    ++at;
  }
  list->insert(list->begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

int PositionOf(const ModelList &list, int uid) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].uid == uid) return static_cast<int>(i) + 1;
  }
  return 0;
}

// What the list is, as the file and the views tell it: members as 1-based
// positions of the entries they name.
struct Shape {
  bool group;
  std::string name, address, comment;
  std::vector<int> members;
  bool operator==(const Shape &) const = default;
};

std::string Describe(const Shape &s) {
  std::string text = (s.group ? "group \"" : "person \"") + s.name + "\" <" + s.address + "> \"" +
                     s.comment + "\"";
  for (int member : s.members) text += " " + std::to_string(member);
  return text;
}

// Where two lists first differ, or empty when they are the same.
std::string FirstDifference(const std::vector<Shape> &held, const std::vector<Shape> &model) {
  for (size_t i = 0; i < held.size() && i < model.size(); ++i) {
    if (!(held[i] == model[i])) {
      return "entry " + std::to_string(i + 1) + ": " + Describe(held[i]) + " where the model has " +
             Describe(model[i]);
    }
  }
  if (held.size() == model.size()) return "";
  return std::to_string(held.size()) + " entries where the model has " +
         std::to_string(model.size());
}

std::vector<Shape> ShapeOf(const ModelList &list) {
  std::vector<Shape> shape;
  for (const ModelEntry &entry : list) {
    Shape s{entry.group, entry.name, entry.group ? "" : entry.address, entry.comment, {}};
    for (int uid : entry.members) {
      if (int at = PositionOf(list, uid); at != 0) s.members.push_back(at);
    }
    shape.push_back(s);
  }
  return shape;
}

// The file another program, or a save, writes for the list: sorted, with
// the IDs given (1..N for a save).
Bytes Encode(const ModelList &list, const std::vector<uint16_t> &ids) {
  std::vector<FixtureEntry> entries;
  for (size_t i = 0; i < list.size(); ++i) {
    const ModelEntry &entry = list[i];
    std::vector<uint16_t> members;
    for (int uid : entry.members) {
      if (int at = PositionOf(list, uid); at != 0)
        members.push_back(ids[static_cast<size_t>(at - 1)]);
    }
    entries.push_back(entry.group
                          ? abmtest::Group(ids[i], entry.name, members, entry.comment)
                          : abmtest::Person(ids[i], entry.name, entry.address, entry.comment));
  }
  return abmtest::BuildBook(entries);
}

Bytes EncodeSaved(const ModelList &list) {
  std::vector<uint16_t> ids;
  for (size_t i = 1; i <= list.size(); ++i) ids.push_back(static_cast<uint16_t>(i));
  return Encode(list, ids);
}

// The list in memory of the book of `instance`, or nullopt when none is
// loaded.
std::optional<std::vector<Shape>> LibraryList(ABMInstance *instance) {
  ABMBook *book = static_cast<ABMBook *>(PlatRecordLock(instance->bookHandle));
  std::optional<std::vector<Shape>> shape;
  if (book->image.state != kImageNone) {
    shape.emplace();
    std::vector<const ABMEntry *> entries;
    for (const ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
      entries.push_back(entry);
    }
    for (const ABMEntry *entry : entries) {
      bool group = EntryIsGroup(entry);
      Shape s{group, entry->storedName, group ? "" : EntryAddress(entry), entry->comment, {}};
      if (group) {
        const uint16_t *words = EntryMembers(entry);
        for (unsigned j = 1; j <= words[0]; ++j) {
          for (size_t k = 0; k < entries.size(); ++k) {
            if (EntryId(entries[k]) == words[j]) {
              s.members.push_back(static_cast<int>(k) + 1);
              break;
            }
          }
        }
      }
      shape->push_back(s);
    }
  }
  PlatRecordUnlock(instance->bookHandle);
  return shape;
}

// The entry of `list` that a deletion looking for `wanted` of `from` finds
// (same kind, texts and members; the one at the same place among equals,
// else the last); -1 when none.
bool SameEntry(const ModelList &a, const ModelEntry &x, const ModelList &b, const ModelEntry &y) {
  auto own = [](const ModelEntry &p, const ModelEntry &q) {
    return p.group == q.group && p.name == q.name && (p.group || p.address == q.address);
  };
  if (!own(x, y) || x.comment != y.comment) return false;
  if (!x.group) return true;
  std::vector<const ModelEntry *> xm, ym;
  for (int uid : x.members) {
    if (int at = PositionOf(a, uid); at != 0) xm.push_back(&a[static_cast<size_t>(at - 1)]);
  }
  for (int uid : y.members) {
    if (int at = PositionOf(b, uid); at != 0) ym.push_back(&b[static_cast<size_t>(at - 1)]);
  }
  if (xm.size() != ym.size()) return false;
  for (size_t i = 0; i < xm.size(); ++i) {
    if (!own(*xm[i], *ym[i])) return false;
  }
  return true;
}

int FindSame(const ModelList &list, const ModelList &from, size_t wanted) {
  size_t place = 0;
  for (size_t i = 0; i < wanted; ++i) {
    if (SameEntry(from, from[i], from, from[wanted])) ++place;
  }
  int found = -1;
  size_t seen = 0;
  for (size_t i = 0; i < list.size() && (found < 0 || seen <= place); ++i) {
    if (!SameEntry(list, list[i], from, from[wanted])) continue;
    found = static_cast<int>(i);
    ++seen;
  }
  return found;
}

std::vector<size_t> Visible(const ModelList &list, bool includeGroups) {
  std::vector<size_t> at;
  for (size_t i = 0; i < list.size(); ++i) {
    if (includeGroups || !list[i].group) at.push_back(i);
  }
  return at;
}

struct ExpandedItem {
  int isGroup;
  std::string name, address, comment;
  bool operator==(const ExpandedItem &) const = default;
};

void Flatten(const ModelList &list, const ModelEntry &top, const ModelEntry &group,
             std::vector<int> *path, bool recurse, std::vector<ExpandedItem> *out) {
  for (int uid : group.members) {
    int at = PositionOf(list, uid);
    if (at == 0) continue;
    const ModelEntry &member = list[static_cast<size_t>(at - 1)];
    if (member.group && recurse) {
      bool onPath = member.uid == top.uid;
      for (int p : *path) onPath = onPath || p == member.uid;
      if (onPath) continue;
      path->push_back(member.uid);
      Flatten(list, top, member, path, recurse, out);
      path->pop_back();
      continue;
    }
    out->push_back({member.group ? 1 : 0, Display(member.name), member.group ? "" : member.address,
                    member.comment});
  }
}

std::vector<ExpandedItem> ModelExpand(const ModelList &list, const std::string &name,
                                      bool recurse) {
  std::vector<ExpandedItem> items;
  for (const ModelEntry &entry : list) {
    if (!entry.group || TextCompareNoCase(Display(entry.name).c_str(), name.c_str()) != 0) continue;
    std::vector<int> path;
    Flatten(list, entry, entry, &path, recurse, &items);
    break;
  }
  return items;
}

enum class Start { kEmpty, kSmall, kNearFull };

struct View {
  ABMViewHandle handle;
  bool includeGroups;
  size_t instance;
};

class Sequence {
 public:
  Sequence(unsigned seed, Start start) : random_(seed) {
    Build(start);
    for (ABMInstance *&instance : instances_) {
      EXPECT_EQ(ABMInitialize(&instance, dir_.path.c_str()), 1);
    }
  }
  ~Sequence() {
    for (View &view : views_) ABMFreeView(view.handle);
    for (ABMInstance *instance : instances_) {
      if (instance != nullptr) ABMTerminate(instance);
    }
  }

  void Run(int calls) {
    for (int call = 0; call < calls && !::testing::Test::HasFailure(); ++call) {
      Step();
      SCOPED_TRACE("after: " + last_);
      Compare();
    }
  }

 private:
  std::mt19937 random_;
  abmtest::TempDir dir_;
  ABMInstance *instances_[2] = {};
  std::vector<View> views_;
  ModelList file_;
  bool fileExists_ = false;
  Bytes fileBytes_;
  std::optional<ModelList> process_;  // the list in memory, once read
  int nextUid_ = 1;
  int nextTime_ = 1;
  std::string last_;

  ABMInstance *AnyInstance() const {
    return instances_[0] != nullptr ? instances_[0] : instances_[1];
  }

  unsigned Below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }
  bool Chance(unsigned percent) { return Below(100) < percent; }

  std::string RandomName() {
    static const char *const firsts[] = {"Al", "bo", "Cy", "Di%Ann", ""};
    static const char *const lasts[] = {"Smith", "smith", "Lee", "van%Dijk", "Zed", "  Ng", "a%"};
    std::string first = firsts[Below(5)];
    std::string last = lasts[Below(7)];
    return first.empty() ? last : first + " " + last;
  }

  ModelEntry Person(std::string name, std::string address, std::string comment = "") {
    return {nextUid_++, false, std::move(name), std::move(address), std::move(comment), {}};
  }

  void WriteOther(const Bytes &bytes) {
    std::string temp = dir_.Join("other.tmp");
    ASSERT_TRUE(abmtest::WriteFile(temp, bytes));
    // A time of its own, so that no stamp of an earlier file can match.
    std::filesystem::last_write_time(temp, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::hours(1000) +
                                               std::chrono::seconds(nextTime_++));
    std::filesystem::rename(temp, dir_.BookPath());
    fileBytes_ = bytes;
    fileExists_ = true;
  }

  void Build(Start start) {
    if (start == Start::kEmpty) return;
    if (start == Start::kNearFull) {
      unsigned room = Below(8);
      for (unsigned i = 0; i + 1 + room < ABM_MAX_ENTRIES; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "P%05u", 10000 + i);
        file_.push_back(Person(name, "a"));
      }
    } else {
      for (unsigned i = Below(10); i > 0; --i) InsertSorted(&file_, Person(RandomName(), "s"));
    }
    // Groups naming persons and each other, a cycle among them.
    ModelEntry team{nextUid_++, true, "Team", "", "t", {}};
    ModelEntry sub{nextUid_++, true, "Sub%Team", "", "", {team.uid}};
    for (size_t i = 0; i < file_.size() && i < 3; ++i) team.members.push_back(file_[i].uid);
    team.members.push_back(sub.uid);
    if (start == Start::kNearFull) file_.erase(file_.begin());  // room for both
    InsertSorted(&file_, team);
    InsertSorted(&file_, sub);
    WriteOther(EncodeSaved(file_));
  }

  // Now and then a call meets an allocation or a file-system call that fails.
  void MaybeFault(std::optional<abmtest::ScopedFault> *fault) {
    if (Chance(12)) {
      bool io = Chance(50);
      long nth = 1 + static_cast<long>(Below(io ? 12 : 40));
      last_ += io ? " [file call " : " [allocation ";
      last_ += std::to_string(nth) + " fails]";
      fault->emplace(io ? abmtest::kFaultIo : abmtest::kFaultAlloc, nth);
    }
  }

  // After a call that may have read the file or not (it failed quietly):
  // the list is one of the two, whichever the library holds.
  void ReadOrKept(const std::optional<ModelList> &before) {
    std::optional<std::vector<Shape>> held = LibraryList(AnyInstance());
    ModelList read = fileExists_ ? file_ : ModelList{};
    if (held && *held == ShapeOf(read)) {
      process_ = read;
      return;
    }
    process_ = before;
  }

  void Step() {
    unsigned what = Below(100);
    size_t who = Below(2);
    ABMInstance *instance = instances_[who];
    last_.clear();
    if (instance == nullptr) {
      last_ = "initialize " + std::to_string(who);
      EXPECT_EQ(ABMInitialize(&instances_[who], dir_.path.c_str()), 1);
    } else if (what < 25) {
      Add(instance);
    } else if (what < 35) {
      OpenView(who);
    } else if (what < 45) {
      Count();
    } else if (what < 52) {
      Item();
    } else if (what < 70) {
      Delete();
    } else if (what < 80) {
      ExpandGroup(instance);
    } else if (what < 85) {
      if (!views_.empty()) {
        size_t v = Below(static_cast<unsigned>(views_.size()));
        last_ = "free view";
        EXPECT_EQ(ABMFreeView(views_[v].handle), 1);
        views_.erase(views_.begin() + static_cast<std::ptrdiff_t>(v));
      }
    } else if (what < 95) {
      OtherProgramSaves();
    } else {
      Terminate(who);
    }
  }

  void Add(ABMInstance *instance) {
    std::string name = RandomName();
    std::string address = Chance(5) ? "" : std::string(1, static_cast<char>('a' + Below(3)));
    const char *comment = Chance(30) ? nullptr : (Chance(50) ? "" : "c");
    last_ = "add " + name;
    int result;
    bool faulted;
    {
      std::optional<abmtest::ScopedFault> fault;
      MaybeFault(&fault);
      faulted = fault.has_value();
      result = ABMAddItem(instance, name.c_str(), address.c_str(), comment);
    }
    bool refused = address.empty() || (fileExists_ ? file_.size() : 0) >= ABM_MAX_ENTRIES;
    if (refused || !faulted) {
      EXPECT_EQ(result, refused ? 0 : 1);
    }
    if (result == 0) return;  // the list as it was, refused or failed
    ModelList now = fileExists_ ? file_ : ModelList{};
    InsertSorted(&now, Person(name, address, comment == nullptr ? "" : comment));
    Saved(now);
  }

  void Saved(const ModelList &now) {
    file_ = now;
    process_ = now;
    fileExists_ = true;
    fileBytes_ = EncodeSaved(now);
  }

  void OpenView(size_t who) {
    if (views_.size() >= 4) return;
    bool includeGroups = Chance(50);
    last_ = includeGroups ? "open view of all" : "open view of persons";
    std::optional<ModelList> before = process_;
    ABMViewHandle view;
    {
      std::optional<abmtest::ScopedFault> fault;
      MaybeFault(&fault);
      view = ABMInitView(instances_[who], includeGroups ? 1 : 0);
    }
    ReadOrKept(before);
    if (view != nullptr) views_.push_back({view, includeGroups, who});
  }

  View *AnyView() {
    return views_.empty() ? nullptr : &views_[Below(static_cast<unsigned>(views_.size()))];
  }

  void Count() {
    View *view = AnyView();
    if (view == nullptr) return;
    last_ = "count";
    std::optional<ModelList> before = process_;
    int count;
    {
      std::optional<abmtest::ScopedFault> fault;
      MaybeFault(&fault);
      count = ABMGetViewCount(view->handle);
    }
    ReadOrKept(before);
    ASSERT_TRUE(process_);
    EXPECT_EQ(count, static_cast<int>(Visible(*process_, view->includeGroups).size()));
  }

  void Item() {
    View *view = AnyView();
    if (view == nullptr || !process_) return;
    std::vector<size_t> shown = Visible(*process_, view->includeGroups);
    int index = static_cast<int>(Below(static_cast<unsigned>(shown.size()) + 2)) - 1;
    last_ = "item " + std::to_string(index);
    ABMItem *item = ABMGetViewItem(view->handle, index);
    if (index < 0 || static_cast<size_t>(index) >= shown.size()) {
      EXPECT_EQ(item, nullptr);
    } else {
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->name, Display((*process_)[shown[static_cast<size_t>(index)]].name));
    }
    ABMFreeItem(item);
  }

  void Delete() {
    View *view = AnyView();
    if (view == nullptr || !process_) return;
    std::vector<size_t> shown = Visible(*process_, view->includeGroups);
    int index = static_cast<int>(Below(static_cast<unsigned>(shown.size()) + 2)) - 1;
    last_ = std::string("delete ") + (view->includeGroups ? "entry " : "person ") +
            std::to_string(index);
    ModelList before = *process_;
    int result;
    bool faulted;
    {
      std::optional<abmtest::ScopedFault> fault;
      MaybeFault(&fault);
      faulted = fault.has_value();
      result = ABMDeleteViewItem(view->handle, index);
    }
    if (!faulted) {
      EXPECT_EQ(result, 1);
    }
    if (index < 0 || static_cast<size_t>(index) >= shown.size()) {
      EXPECT_EQ(result, 1);
      return;
    }
    if (result == 0) return;  // failed: as it was
    ModelList now = fileExists_ ? file_ : ModelList{};
    int found = FindSame(now, before, shown[static_cast<size_t>(index)]);
    if (found < 0) {
      process_ = now;
      return;
    }
    int uid = now[static_cast<size_t>(found)].uid;
    now.erase(now.begin() + found);
    for (ModelEntry &entry : now) std::erase(entry.members, uid);
    Saved(now);
  }

  void ExpandGroup(ABMInstance *instance) {
    static const char *const names[] = {"team", "Sub Team", "Sub%Team", "Smith", "Other"};
    std::string name = names[Below(5)];
    bool recurse = Chance(50);
    last_ = "expand " + name + (recurse ? " flat" : "");
    std::optional<ModelList> before = process_;
    bool faulted = false;
    ABMGroupItem *first;
    {
      std::optional<abmtest::ScopedFault> fault;
      MaybeFault(&fault);
      faulted = fault.has_value();
      first = ABMExpandGroup(instance, name.c_str(), recurse ? 1 : 0);
    }
    ReadOrKept(before);
    std::vector<ExpandedItem> items;
    for (const ABMGroupItem *item = first; item != nullptr; item = item->next) {
      // A copy that ran out of memory is null.
      auto text = [](const char *t) { return std::string(t == nullptr ? "<null>" : t); };
      items.push_back({item->isGroup, text(item->name), text(item->address), text(item->comment)});
    }
    ABMFreeGroup(first);
    if (!faulted && process_) {
      EXPECT_EQ(items, ModelExpand(*process_, name, recurse));
    }
  }

#if !defined(_WIN32)
  // Another process adds a person through the library, as a client does;
  // true when it ran (added, or refused a full book).
  bool AnotherProcessAdds() {
    std::string name = RandomName();
    last_ = "another process adds " + name;
    std::vector<std::string> arguments = {ABM_BOOK_DRIVER, "add", dir_.path, name, "p"};
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    int status = 0;
    if (posix_spawn(&child, ABM_BOOK_DRIVER, nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
      ADD_FAILURE() << "the driver did not run";
      return false;
    }
    bool full = (fileExists_ ? file_.size() : 0) >= ABM_MAX_ENTRIES;
    EXPECT_EQ(WEXITSTATUS(status), full ? 1 : 0);
    if (full) return true;
    InsertSorted(&file_, Person(name, "p"));
    fileExists_ = true;
    fileBytes_ = EncodeSaved(file_);
    return true;
  }
#endif

  // Another program adds, deletes or groups, or removes the book, and
  // writes the file as it likes: its IDs need not be 1..N.
  void OtherProgramSaves() {
    unsigned what = Below(10);
#if !defined(_WIN32)
    if (what == 9 && Chance(50)) {
      AnotherProcessAdds();
      return;
    }
#endif
    if (what == 0) {
      last_ = "another program removes the book";
      std::filesystem::remove(dir_.BookPath());
      file_.clear();
      fileExists_ = false;
      return;
    }
    if (what < 5 && file_.size() < ABM_MAX_ENTRIES) {
      last_ = "another program adds";
      InsertSorted(&file_, Person(RandomName(), "o", "other"));
    } else if (what < 8 && !file_.empty()) {
      last_ = "another program deletes";
      size_t at = Below(static_cast<unsigned>(file_.size()));
      int uid = file_[at].uid;
      file_.erase(file_.begin() + static_cast<std::ptrdiff_t>(at));
      for (ModelEntry &entry : file_) std::erase(entry.members, uid);
    } else if (file_.size() < ABM_MAX_ENTRIES) {
      last_ = "another program makes a group";
      ModelEntry group{nextUid_++, true, Chance(50) ? "Team" : "Other", "", "", {}};
      for (size_t i = 0; i < file_.size() && group.members.size() < 4; i += 1 + Below(3)) {
        group.members.push_back(file_[i].uid);
      }
      InsertSorted(&file_, group);
    } else {
      return;
    }
    std::vector<uint16_t> ids;
    for (size_t i = 1; i <= file_.size(); ++i) ids.push_back(static_cast<uint16_t>(i));
    if (Chance(40)) std::reverse(ids.begin(), ids.end());  // not numbered as a save numbers
    WriteOther(Encode(file_, ids));
  }

  void Terminate(size_t who) {
    last_ = "terminate " + std::to_string(who);
    EXPECT_EQ(ABMTerminate(instances_[who]), 1);
    instances_[who] = nullptr;
    std::erase_if(views_, [who](const View &view) { return view.instance == who; });
    if (instances_[1 - who] == nullptr) process_.reset();  // the book closed
  }

  void Compare() {
    EXPECT_EQ(BookDisagreements(), 0) << FirstBookDisagreement();
    bool exists = false;
    Bytes bytes = abmtest::ReadFile(dir_.BookPath(), &exists);
    EXPECT_EQ(exists, fileExists_);
    if (exists && fileExists_) {
      EXPECT_EQ(bytes, fileBytes_) << "the file";
    }
    ABMInstance *open = AnyInstance();
    if (open == nullptr) return;
    std::optional<std::vector<Shape>> held = LibraryList(open);
    ASSERT_EQ(held.has_value(), process_.has_value());
    if (!process_) return;
    ASSERT_EQ(FirstDifference(*held, ShapeOf(*process_)), "") << "the list in memory";
    // Every view shows the list: its last entries, where a near-full
    // book's changes mostly fall, and a few others.
    for (const View &view : views_) {
      std::vector<size_t> shown = Visible(*process_, view.includeGroups);
      for (size_t i = 0; i < shown.size(); ++i) {
        if (shown.size() > 40 && i + 8 < shown.size() && Below(200) != 0) continue;
        ABMItem *item = ABMGetViewItem(view.handle, static_cast<int>(i));
        ASSERT_NE(item, nullptr) << "view item " << i;
        const ModelEntry &entry = (*process_)[shown[i]];
        EXPECT_EQ(item->name, Display(entry.name)) << "view item " << i;
        EXPECT_EQ(item->address, entry.group ? "<Group>" : entry.address) << "view item " << i;
        ABMFreeItem(item);
      }
      EXPECT_EQ(ABMGetViewItem(view.handle, static_cast<int>(shown.size())), nullptr);
    }
  }
};

std::vector<unsigned> Seeds() {
  unsigned first = 1, count = 3;
  if (const char *given = std::getenv("ABM_SEQUENCE_SEEDS")) {
    std::sscanf(given, "%u,%u", &first, &count);
  }
  std::vector<unsigned> seeds;
  for (unsigned i = 0; i < count; ++i) seeds.push_back(first + i);
  return seeds;
}

void RunSeeds(Start start, int calls) {
  for (unsigned seed : Seeds()) {
    std::printf("sequence seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ForgetBookDisagreements();
    Sequence(seed, start).Run(calls);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(RandomSequences, OnAnEmptyBookKeepListViewsAndFileAsTheModelSays) {
  RunSeeds(Start::kEmpty, 150);
}

TEST(RandomSequences, OnASmallBookKeepListViewsAndFileAsTheModelSays) {
  RunSeeds(Start::kSmall, 150);
}

TEST(RandomSequences, OnANearlyFullBookKeepListViewsAndFileAsTheModelSays) {
  RunSeeds(Start::kNearFull, 80);
}

}  // namespace

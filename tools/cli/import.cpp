// import: the persons and groups of an address-book file, written in one
// change set by one save.  Every record is read and checked before the set
// begins, so a file that turns out not to be one adds nothing, and the book
// is held only while the changes are made.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/internal.h"
#include "cli/book_change.h"
#include "cli/shared.h"
#include "exchange/csv_reader.h"
#include "exchange/formats.h"
#include "exchange/input.h"
#include "exchange/json_reader.h"
#include "exchange/lines.h"
#include "exchange/text_index.h"
#include "exchange/vcard_reader.h"
#include "exchange/writers.h"
#include "system/system.h"
#include "text/text.h"

namespace abmtool {

namespace {

bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         SameAsciiNoCase(text.substr(text.size() - tail.size()), tail);
}

// The format of an import file: from --format, else from its extension,
// else from how it begins.
std::string ImportFormat(const std::string &given, const std::string &path, InputStream *in) {
  if (!given.empty()) return given;
  if (EndsWith(path, ".csv")) return "csv";
  if (EndsWith(path, ".vcf") || EndsWith(path, ".vcard")) return "vcard";
  if (EndsWith(path, ".json")) return "json";
  std::string first;
  // Blank lines tell nothing; past the readers' bound the reader reports them.
  for (long blank = 0; blank < kMaxSkippedLines && in->PeekLine(&first) &&
                       first.find_first_not_of(" \t") == std::string::npos;
       ++blank) {
    in->ReadLine(&first);
  }
  size_t at = first.find_first_not_of(" \t");
  if (at != std::string::npos && first[at] == '[') return "json";
  if (at != std::string::npos && SameAsciiNoCase(first.substr(at, 11), "BEGIN:VCARD")) {
    return "vcard";
  }
  return "csv";
}

// Entries as a reader of the book tells them apart: kind, display name,
// sort word and text, all of an EntryText.  A record equal to an entry is
// not added again.
uint64_t HashOf(const EntryText &key) {
  uint64_t hash = HashNumber(key.group ? 1 : 0);
  hash = HashNumber(key.sortOffset, HashText(key.name, hash));
  return HashText(key.comment, HashText(key.address, hash));
}

std::string_view WithoutUrn(std::string_view uid) {
  return uid.size() >= 9 && SameAsciiNoCase(std::string(uid.substr(0, 9)), "urn:uuid:")
             ? uid.substr(9)
             : uid;
}

// Names and what each stands for, looked up exactly or, when `folded`, as
// the library matches group names (without regard to case); each name is
// hashed once, and the first one added under a key is the one found.  The
// names' texts belong to the caller and must stay where they are.
template <typename Value>
struct NameTable {
  bool folded = false;
  std::vector<std::string_view> names;
  std::vector<Value> values;
  TextIndex index;

  uint64_t Hash(std::string_view name) const { return folded ? HashFolded(name) : HashText(name); }
  long Find(std::string_view name) const {
    return FindInIndex(index, Hash(name), [&](size_t k) {
      return folded ? SameFolded(names[k], name) : names[k] == name;
    });
  }
  bool Has(std::string_view name) const { return Find(name) >= 0; }
  // The value of `name`, or `none`.
  Value Get(std::string_view name, Value none) const {
    long found = Find(name);
    return found >= 0 ? values[static_cast<size_t>(found)] : none;
  }
  // Adds `name` unless one equal to it is there already.
  void Add(std::string_view name, Value value) {
    if (Has(name)) return;
    AddToIndex(&index, Hash(name), names.size());
    names.push_back(name);
    values.push_back(value);
  }
};

// Refused records are listed up to this many; the rest are counted.
constexpr int kListedRefusals = 100;
// And so are the warnings of one import.
constexpr int kListedWarnings = 20;

// What a record that is kept may gather from records equal to it (UIDs,
// member names, categories): enough for any book, bounded for any file.
constexpr size_t kMaxGathered = ABM_MAX_ENTRIES;

void Gather(std::vector<std::string> *into, const std::vector<std::string> &more) {
  for (const std::string &item : more) {
    if (into->size() < kMaxGathered) into->push_back(item);
  }
}

// A record the import keeps: one that passed every check, or one equal to
// an entry of the book, which members and categories may still name.
struct Kept {
  ImportRecord record;
  std::string display;
  size_t sortOffset = 0;
  uint64_t keyHash = 0;
  bool inBook = false;
  std::vector<std::string> uids;  // its own and those of records equal to it
  ABMChangeEntry handle = nullptr;
  bool added = false;
};

// The members one group gets, in order.
struct MemberPlan {
  ABMChangeEntry group = nullptr;
  bool made = false;  // by this import: it gets the whole list
  int line = 0;
  std::string name;
  std::vector<ABMChangeEntry> members;
};

struct Present;
struct MemberResolver;

struct Importer {
  Importer(const Command &run, const std::string &name) : command(run), source(name) {}
  const Command &command;
  std::string source;     // the file's name for messages
  std::deque<Kept> kept;  // grows without moving what it holds
  TextIndex keptByKey;    // positions in `kept` by their key
  // The kept groups by folded name, the first of a name each: positions in
  // `kept`, the names kept in `groupNames`.
  NameTable<size_t> keptGroups{true, {}, {}, {}};
  std::deque<std::string> groupNames;
  BookSnapshot atStart;  // the book's entries as the import began
  TextIndex bookKeys;    // positions in `atStart` by their key
  // Folded names of the book's groups, and of categories reported as left
  // out (kept in `leftOut`).
  NameTable<bool> bookGroups{true, {}, {}, {}};
  std::deque<std::string> leftOut;
  size_t room = 0;    // entries the book can still take
  size_t taking = 0;  // kept records that are to be added
  int records = 0;    // read from the file
  int refused = 0, duplicates = 0, persons = 0, groups = 0;
  mutable int warnings = 0;
  bool everyAddress = false;
  int further = 0, personsWithFurther = 0;  // addresses left out, without --every-address

  // A warning about the record at `line`; past kListedWarnings only counted.
  void Report(int line, const std::string &what) const {
    if (warnings++ < kListedWarnings) Print(line, what);
  }
  void Print(int line, const std::string &what) const {
    Error("%s:%d: %s", ShownPath(source).c_str(), line, what.c_str());
  }

  void Refuse(int line, const std::string &name, const std::string &why) {
    // A name of any length is refused: enough of it is quoted to know it by.
    std::string shown = name.size() > kShownTextLimit
                            ? Quoted(name.substr(0, kShownTextLimit)) + "..."
                            : Quoted(name);
    if (refused++ < kListedRefusals) Print(line, "refused " + shown + ": " + why);
  }
  // A record refused: named as the file spells it.
  void Refuse(const ImportRecord &record, const std::string &why) {
    if (record.spelled.empty()) return Refuse(record.line, record.name, why);
    if (refused++ < kListedRefusals) {
      Print(record.line,
            "refused " + TerminalText(Utf8ToTerminal(record.spelled), true) + ": " + why);
    }
  }

  void TakeBook(BookSnapshot entries);
  // Whether the record is kept (or in the book already); *name its name as
  // the book takes it.
  bool Take(ImportRecord record, std::string *name);
  // A record and, with --every-address, an entry for each further address.
  void TakeWithAddresses(ImportRecord record);
  void AddCategoryGroups();
  int Write(Book *book);

 private:
  using Added = std::unordered_set<ABMChangeEntry>;
  static EntryText KeyOf(const Kept &one) {
    return EntryText{one.record.group, one.display, one.sortOffset, one.record.address,
                     one.record.comment};
  }
  long KeptEqual(const EntryText &key, uint64_t hash) const {
    return FindInIndex(keptByKey, hash, [&](size_t k) { return KeyOf(kept[k]) == key; });
  }
  void IndexKeptGroup(const std::string &name, size_t position);
  void AddRecords(ABMChanges *changes, const Present &present, Added *added);
  std::vector<MemberPlan> PlanMembers(MemberResolver *resolver, const Present &present,
                                      const Added &added);
  bool WriteMembers(ABMChanges *changes, const MemberPlan &members, const Added &added);
};

// The book as the import began: what records equal to an entry, and groups
// named as one of its groups, are checked against.
void Importer::TakeBook(BookSnapshot entries) {
  atStart = std::move(entries);
  size_t count = atStart.items.size();
  ReserveIndex(&bookKeys, count);
  for (size_t k = 0; k < count; ++k) {
    EntryText key = atStart.TextAt(k);
    uint64_t hash = HashOf(key);
    if (FindInIndex(bookKeys, hash, [&](size_t j) { return atStart.TextAt(j) == key; }) < 0) {
      AddToIndex(&bookKeys, hash, k);
    }
    if (atStart.items[k].group) bookGroups.Add(atStart.Name(k), true);
  }
  room = count < ABM_MAX_ENTRIES ? ABM_MAX_ENTRIES - count : 0;
}

void Importer::IndexKeptGroup(const std::string &name, size_t position) {
  if (keptGroups.Has(name)) return;
  groupNames.push_back(name);
  keptGroups.Add(groupNames.back(), position);
}

void Importer::TakeWithAddresses(ImportRecord record) {
  std::vector<ImportAddress> more = std::move(record.further);
  int line = record.line;
  std::string name;
  if (!Take(std::move(record), &name) || more.empty()) return;
  if (!everyAddress) {
    further += static_cast<int>(more.size());
    ++personsWithFurther;
    return;
  }
  for (ImportAddress &address : more) {
    ImportRecord extra;
    extra.line = line;
    extra.name = name;
    extra.address = std::move(address.address);
    extra.comment = std::move(address.type);
    std::string same;
    Take(std::move(extra), &same);
  }
}

bool Importer::Take(ImportRecord record, std::string *name) {
  ++records;
  std::string why = record.error;
  if (record.group) record.address.clear();
  if (record.comment.find_first_of("\r\n") != std::string::npos) {
    record.comment = JoinedLines(record.comment);
  }
  // The book takes every person's name and note, fitted (FittedName).
  std::vector<std::string> fitted;
  if (why.empty() && !record.group) {
    std::string fittedName = FittedName(record.name, record.address);
    if (fittedName != record.name || !record.spelled.empty()) {
      fitted.push_back(
          StoredAs(record.spelled.empty() ? BookToUtf8(DisplayName(record.name)) : record.spelled,
                   fittedName));
      record.name = fittedName;
    }
  }
  *name = record.name;
  if (why.empty() && record.comment.size() > FieldLimit(kFieldComment)) {
    record.comment = FittedComment(record.comment);
    fitted.push_back(Quoted(DisplayName(record.name)) + ": the note is cut to " +
                     std::to_string(record.comment.size()) + " characters");
  }
  if (why.empty()) {
    why = record.group ? GroupRefusal(record.name, record.comment)
                       : Refusal(record.name, record.address, record.comment);
  }
  Kept one;
  one.display = DisplayName(record.name);
  one.sortOffset = SortOffset(record.name);
  EntryText key{record.group, one.display, one.sortOffset, record.address, record.comment};
  one.keyHash = HashOf(key);
  long same = why.empty() ? KeptEqual(key, one.keyHash) : -1;
  if (same >= 0) {
    // Equal to an earlier record: one entry, which both may name.
    Kept &first = kept[static_cast<size_t>(same)];
    if (!record.uid.empty()) Gather(&first.uids, {record.uid});
    Gather(&first.record.members, record.members);
    Gather(&first.record.categories, record.categories);
    ++duplicates;
    return true;
  }
  bool inBook = why.empty() && FindInIndex(bookKeys, one.keyHash,
                                           [&](size_t k) { return atStart.TextAt(k) == key; }) >= 0;
  if (why.empty() && record.group && !inBook) {
    // The commands find groups by name, so two groups never share one.
    long earlier = keptGroups.Find(one.display);
    if (earlier >= 0) {
      const Kept &group = kept[keptGroups.values[static_cast<size_t>(earlier)]];
      why = "the file has a group named " + Quoted(group.display) + " already, at line " +
            std::to_string(group.record.line);
    } else if (bookGroups.Has(one.display)) {
      why = "the book has another group named " + Quoted(one.display);
    }
  }
  if (why.empty() && !inBook && taking >= room) {
    why = "the book is full (" + std::to_string(ABM_MAX_ENTRIES) + " entries)";
  }
  if (!why.empty()) {
    Refuse(record, why);
    return false;
  }
  if (inBook) {
    ++duplicates;
  } else {
    ++taking;
    for (const std::string &note : record.notes) Report(record.line, BookToTerminal(note));
    for (const std::string &note : fitted) Report(record.line, note);
    if (!record.group && record.address.find('@') == std::string::npos) {
      Report(record.line, Quoted(record.name) + ": the address " + Quoted(record.address) +
                              " has no \"@\"; imported as it is");
    }
  }
  one.inBook = inBook;
  if (!record.uid.empty()) one.uids.push_back(record.uid);
  one.record = std::move(record);
  AddToIndex(&keptByKey, one.keyHash, kept.size());
  if (one.record.group) IndexKeptGroup(one.display, kept.size());
  kept.push_back(std::move(one));
  return true;
}

// A category that names no group of the file or the book becomes a group.
void Importer::AddCategoryGroups() {
  size_t count = kept.size();
  for (size_t k = 0; k < count; ++k) {
    if (kept[k].record.group) continue;
    int line = kept[k].record.line;
    std::vector<std::string> categories = kept[k].record.categories;
    for (const std::string &category : categories) {
      if (keptGroups.Has(category) || bookGroups.Has(category)) continue;
      std::string why = CategoryGroupRefusal(category);
      if (why.empty() && taking >= room) {
        why = "the book is full (" + std::to_string(ABM_MAX_ENTRIES) + " entries)";
      }
      if (!why.empty()) {
        Report(line, CategoryLeftOut(category, why));
        leftOut.push_back(category);  // reported once
        bookGroups.Add(leftOut.back(), false);
        continue;
      }
      Kept group;
      group.record.line = line;
      group.record.group = true;
      group.record.name = category;
      group.display = DisplayName(category);
      group.sortOffset = SortOffset(category);
      group.keyHash = HashOf(KeyOf(group));
      ++taking;
      IndexKeptGroup(category, kept.size());
      kept.push_back(std::move(group));
    }
  }
}

// What the book's set holds as the import writes, by the keys the records
// are matched with; the entries' texts stay in the set's list.
struct Present {
  const std::vector<SetEntry> *entries = nullptr;
  TextIndex byKey;                                     // positions in `entries`
  NameTable<ABMChangeEntry> groups{true, {}, {}, {}};  // folded names
  NameTable<ABMChangeEntry> byName;                    // display names
  NameTable<ABMChangeEntry> byFolded{true, {}, {}, {}};

  ABMChangeEntry Find(const EntryText &key, uint64_t hash) const {
    long found =
        FindInIndex(byKey, hash, [&](size_t k) { return TextOf((*entries)[k].entry) == key; });
    return found >= 0 ? (*entries)[static_cast<size_t>(found)].handle : nullptr;
  }
};

void FillPresent(const std::vector<SetEntry> &entries, Present *present) {
  present->entries = &entries;
  ReserveIndex(&present->byKey, entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    const SetEntry &entry = entries[k];
    EntryText key = TextOf(entry.entry);
    uint64_t hash = HashOf(key);
    if (present->Find(key, hash) == nullptr) AddToIndex(&present->byKey, hash, k);
    if (entry.entry.group) present->groups.Add(entry.entry.name, entry.handle);
    present->byName.Add(entry.entry.name, entry.handle);
    present->byFolded.Add(entry.entry.name, entry.handle);
  }
}

// Added last to first: equal sort words stand newest first, so the file's
// order is the book's, and an export comes back in its own order.  Records
// equal to an entry take its handle.
void Importer::AddRecords(ABMChanges *changes, const Present &present, Added *added) {
  added->reserve(kept.size());
  for (size_t k = kept.size(); k-- > 0;) {
    Kept &one = kept[k];
    ABMChangeEntry found = present.Find(KeyOf(one), one.keyHash);
    if (found != nullptr) {
      one.handle = found;
      continue;
    }
    const ImportRecord &record = one.record;
    ChangeResult result =
        record.group
            ? ChangesAddGroup(changes, record.name.c_str(), record.comment.c_str(), &one.handle)
            : ChangesAddPerson(changes, record.name.c_str(), record.address.c_str(),
                               record.comment.c_str(), &one.handle);
    if (result != kChangeOk) {
      // The book changed since it was read.
      one.handle = nullptr;
      Refuse(record.line, record.name, ChangeResultText(result));
      continue;
    }
    one.added = true;
    added->insert(one.handle);
    ++(record.group ? groups : persons);
  }
}

// Members name records of the file (by UID or name), else entries of the
// book (by the UID its export gives them, or by name).  The tables of the
// file's records are made when a member first needs them, the book's UIDs
// when a member first names one by UID.
struct MemberResolver {
  const Present *present = nullptr;
  const std::vector<SetEntry> *entries = nullptr;
  const std::deque<Kept> *kept = nullptr;
  NameTable<ABMChangeEntry> keptByUid, keptByName, keptByFolded{true, {}, {}, {}}, bookByUid;
  std::vector<std::string> bookUidTexts;
  bool keptTables = false;
  bool bookUids = false;

  void FillKept() {
    for (const Kept &one : *kept) {
      if (one.handle == nullptr) continue;
      for (const std::string &uid : one.uids) keptByUid.Add(WithoutUrn(uid), one.handle);
      keptByName.Add(one.display, one.handle);
      keptByFolded.Add(one.display, one.handle);
    }
    keptTables = true;
  }

  ABMChangeEntry Resolve(const std::string &member, bool byUid) {
    if (!keptTables) FillKept();
    if (byUid) return ByUid(member);
    using Names = const NameTable<ABMChangeEntry> *;
    for (Names names : {Names{&keptByName}, Names{&present->byName}}) {
      ABMChangeEntry found = names->Get(member, nullptr);
      if (found != nullptr) return found;
    }
    for (Names names : {Names{&keptByFolded}, Names{&present->byFolded}}) {
      ABMChangeEntry found = names->Get(member, nullptr);
      if (found != nullptr) return found;
    }
    return nullptr;
  }

  ABMChangeEntry ByUid(const std::string &member) {
    ABMChangeEntry found = keptByUid.Get(WithoutUrn(member), nullptr);
    if (found != nullptr) return found;
    if (!bookUids) {
      std::vector<Entry> book;
      for (const SetEntry &entry : *entries) book.push_back(entry.entry);
      bookUidTexts = ContentUids(book);
      for (size_t k = 0; k < bookUidTexts.size(); ++k) {
        bookByUid.Add(WithoutUrn(bookUidTexts[k]), (*entries)[k].handle);
      }
      bookUids = true;
    }
    return bookByUid.Get(WithoutUrn(member), nullptr);
  }
};

// The members each group gets: those its record lists, and the persons
// whose categories name it.
std::vector<MemberPlan> Importer::PlanMembers(MemberResolver *resolver, const Present &present,
                                              const Added &added) {
  std::vector<MemberPlan> plans;
  std::map<ABMChangeEntry, size_t> planOf;
  auto plan = [&](ABMChangeEntry group, bool made, int line,
                  const std::string &name) -> MemberPlan & {
    auto found = planOf.find(group);
    if (found != planOf.end()) return plans[found->second];
    planOf.emplace(group, plans.size());
    plans.push_back(MemberPlan{group, made, line, name, {}});
    return plans.back();
  };
  for (const Kept &one : kept) {
    if (!one.record.group || one.handle == nullptr) continue;
    MemberPlan &members = plan(one.handle, one.added, one.record.line, one.display);
    for (const std::string &member : one.record.members) {
      ABMChangeEntry entry = resolver->Resolve(member, one.record.membersByUid);
      if (entry != nullptr) {
        members.members.push_back(entry);
      } else {
        Report(one.record.line, "group " + Quoted(one.display) + ": the member " + Quoted(member) +
                                    " names no entry of the file or the book; left out");
      }
    }
  }
  for (const Kept &one : kept) {
    if (one.record.group || one.handle == nullptr) continue;
    for (const std::string &category : one.record.categories) {
      long named = keptGroups.Find(category);
      ABMChangeEntry group =
          named >= 0 ? kept[keptGroups.values[static_cast<size_t>(named)]].handle : nullptr;
      if (group == nullptr) group = present.groups.Get(category, nullptr);
      if (group == nullptr) continue;  // reported when it was left out
      bool made = added.count(group) != 0;
      plan(group, made, one.record.line, category).members.push_back(one.handle);
    }
  }
  return plans;
}

// Gives one group its planned members: a group this import made gets the
// whole list; a group the book has keeps its members, and what this import
// adds joins it where the file says so.  Whether members were written.
bool Importer::WriteMembers(ABMChanges *changes, const MemberPlan &members, const Added &added) {
  std::vector<ABMChangeEntry> list;
  std::vector<ABMChangeEntry> current;
  if (!members.made) {
    current.resize(ABM_MAX_MEMBERS);
    int count = ChangesGetMembers(changes, members.group, current.data(), ABM_MAX_MEMBERS);
    current.resize(count < 0 ? 0 : static_cast<size_t>(count));
  }
  std::unordered_set<ABMChangeEntry> taken(current.begin(), current.end());
  size_t over = 0;
  std::string shown = "group " + Quoted(members.name);
  for (ABMChangeEntry entry : members.members) {
    if (entry == members.group) {
      Report(members.line, shown + ": a group cannot be a member of itself; left out");
      continue;
    }
    if ((!members.made && added.count(entry) == 0) || !taken.insert(entry).second) continue;
    if (current.size() + list.size() >= ABM_MAX_MEMBERS) {
      ++over;
      continue;
    }
    list.push_back(entry);
  }
  if (over > 0) {
    Report(members.line, shown + ": " + std::to_string(over) +
                             " more members left out; a group holds at most " +
                             std::to_string(ABM_MAX_MEMBERS));
  }
  ChangeResult result = kChangeOk;
  if (members.made) {
    result = ChangesSetMembers(changes, members.group, list.data(), static_cast<int>(list.size()));
  } else {
    for (size_t k = 0; k < list.size() && result == kChangeOk; ++k) {
      result = ChangesAddMember(changes, members.group, list[k]);
    }
  }
  if (result != kChangeOk) {
    Report(members.line, shown + ": the members are left out: " + ChangeResultText(result));
  }
  return !list.empty();
}

// One change set: the records added, then the groups' members, then one
// save.
int Importer::Write(Book *book) {
  // Only additions change the book: what it holds already stays as it is.
  if (taking == 0) return kExitOk;
  // The set's lock lives beside the book.
  if (!PrepareBookDirectory(command)) return kExitIo;
  ChangeSet set(book);
  int status = kExitOk;
  std::vector<SetEntry> entries;
  if (!set.Start(command, &entries, &status)) return status;
  Present present;
  FillPresent(entries, &present);
  Added added;
  AddRecords(set.changes, present, &added);
  MemberResolver resolver;
  resolver.present = &present;
  resolver.entries = &entries;
  resolver.kept = &kept;
  bool changed = !added.empty();
  for (const MemberPlan &members : PlanMembers(&resolver, present, added)) {
    changed = WriteMembers(set.changes, members, added) || changed;
  }
  if (changed && set.Commit() != kChangeOk) {
    Error("cannot write the book in %s%s; nothing imported", command.directory.c_str(),
          set.WhyNotSaved().c_str());
    return kExitIo;
  }
  return kExitOk;
}

}  // namespace

namespace {

// The columns --columns names, for a CSV file; false with *status set when
// the option does not fit the file or names a column the reader lacks.
bool GivenColumns(const Command &command, const std::string &format, const InputStream &in,
                  std::vector<std::string> *columns, int *status) {
  if (!command.Has("--columns")) return true;
  *status = kExitUsage;
  if (format != "csv") {
    Error("--columns is for CSV files; %s is read as %s", in.name.c_str(), format.c_str());
    return false;
  }
  std::string list = command.Value("--columns") + ",";
  for (size_t from = 0, comma; (comma = list.find(',', from)) != std::string::npos;
       from = comma + 1) {
    columns->push_back(list.substr(from, comma - from));
    if (!IsCsvColumnName(columns->back())) {
      Error(
          "--columns: unknown column %s; the columns are %s (or a header name of the common "
          "exporters), \"\" to skip one",
          Quoted(columns->back()).c_str(), kCsvColumnNames);
      return false;
    }
    if (!columns->back().empty() &&
        std::find(columns->begin(), columns->end() - 1, columns->back()) != columns->end() - 1) {
      Error("--columns: the column %s is named twice", Quoted(columns->back()).c_str());
      return false;
    }
  }
  return true;
}

// Every record of the file into the importer; false with *status set when
// the file turns out to be no address book, so that nothing is written.
bool ReadRecords(const std::string &format, const std::vector<std::string> &columns,
                 const std::string &charset, InputStream *in, Importer *importer, int *status) {
  CsvReader csv;
  csv.in = in;
  csv.columns = columns;
  csv.charset = charset;
  VcardReader vcard;
  vcard.in = in;
  vcard.charset = charset;
  JsonReader json;
  json.in = in;
  *status = kExitFailed;
  // What is kept is bounded by the book: records to add by its room, the
  // others by its entries; what is read, by kMaxImportRecords.
  ImportRecord record;
  while (format == "csv"     ? csv.Next(&record)
         : format == "vcard" ? vcard.NextRecord(&record)
                             : json.Next(&record)) {
    if (importer->records == kMaxImportRecords) {
      Error("%s: more than %d records, more than any book can take (%d entries); nothing imported",
            in->name.c_str(), kMaxImportRecords, ABM_MAX_ENTRIES);
      return false;
    }
    importer->TakeWithAddresses(std::move(record));
  }
  if (!in->error.empty()) {
    Error("%s: %s; nothing imported", in->name.c_str(), in->error.c_str());
    if (in->error.rfind("cannot read", 0) == 0) *status = kExitIo;
    return false;
  }
  if (importer->records == 0) {
    Error("%s: no address book records found (read as %s); nothing imported", in->name.c_str(),
          format.c_str());
    return false;
  }
  if (vcard.strayLines > 0) {
    Warning("%s: %ld lines outside any vCard skipped, the first at line %d", in->name.c_str(),
            vcard.strayLines, vcard.strayLine);
  }
  return true;
}

// The summary line; the status says whether every record was taken.
int Summarise(const Importer &importer) {
  if (importer.warnings > kListedWarnings) {
    Warning("%s: %d more warnings not shown", ShownPath(importer.source).c_str(),
            importer.warnings - kListedWarnings);
  }
  if (importer.refused > kListedRefusals) {
    Error("%s: %d more records refused", importer.source.c_str(),
          importer.refused - kListedRefusals);
  }
  if (importer.further > 0) {
    Warning(
        "%s: %d further address%s of %d person%s not imported, each person having its first; "
        "--every-address makes an entry of each",
        importer.source.c_str(), importer.further, importer.further == 1 ? "" : "es",
        importer.personsWithFurther, importer.personsWithFurther == 1 ? "" : "s");
  }
  std::printf("added %d", importer.persons + importer.groups);
  if (importer.groups > 0) {
    std::printf(" (%d group%s)", importer.groups, importer.groups == 1 ? "" : "s");
  }
  std::printf(", refused %d", importer.refused);
  if (importer.duplicates > 0) std::printf(", %d already in the book", importer.duplicates);
  std::printf("\n");
  return importer.refused == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int RunImport(const Command &command) {
  const std::string &path = command.args[0];
  InputStream in;
  std::string error;
  if (!OpenInput(path, &in, &error)) {
    Error("%s", error.c_str());
    return kExitIo;
  }
  std::string format = ImportFormat(command.Value("--format"), path, &in);
  std::vector<std::string> columns;
  int status = kExitOk;
  if (!GivenColumns(command, format, in, &columns, &status)) return status;
  std::string charset = command.Value("--encoding"), utf8;
  if (!charset.empty() && format == "json") {
    Error("--encoding is for CSV and vCard files; JSON is UTF-8");
    return kExitUsage;
  }
  if (!charset.empty() && !CharsetToUtf8(charset, "A", &utf8)) {
    Error("--encoding: %s is no character set this system converts (see 'iconv -l')",
          Quoted(charset).c_str());
    return kExitUsage;
  }

  Book book(command.directory);
  BookSnapshot entries;
  if (book.instance == nullptr || !ReadEntries(book.instance, &entries)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  Importer importer(command, in.name);
  importer.everyAddress = command.Has("--every-address");
  importer.TakeBook(std::move(entries));
  if (!ReadRecords(format, columns, charset, &in, &importer, &status)) return status;
  importer.AddCategoryGroups();
  BookSnapshot before = SnapshotNow(book.instance);
  status = importer.Write(&book);
  if (status != kExitOk) return status;
  WarnPossibleDuplicates(book.instance, before);
  return Summarise(importer);
}

}  // namespace abmtool

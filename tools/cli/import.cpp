// import: the persons and groups of an address-book file, written in one
// change set by one save.  Every record is read and checked before the set
// begins, so a file that turns out not to be one adds nothing, and the book
// is held only while the changes are made.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/internal.h"
#include "cli/change_set.h"
#include "cli/cli.h"
#include "exchange/csv_reader.h"
#include "exchange/formats.h"
#include "exchange/input.h"
#include "exchange/json_reader.h"
#include "exchange/vcard_reader.h"
#include "exchange/writers.h"
#include "system/system.h"
#include "system/text.h"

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
  while (in->PeekLine(&first) && first.find_first_not_of(" \t") == std::string::npos) {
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
// sort word and text.  A record equal to an entry is not added again.
using ImportKey = std::tuple<bool, std::string, size_t, std::string, std::string>;

ImportKey KeyOfEntry(const Entry &entry) {
  return ImportKey{entry.group, entry.name, entry.sortOffset, entry.address, entry.comment};
}

// A name as the library matches group names, for a map's key.
std::string Folded(std::string name) {
  for (char &c : name) c = static_cast<char>(TextFoldByte(static_cast<unsigned char>(c)));
  return name;
}

std::string WithoutUrn(const std::string &uid) {
  return SameAsciiNoCase(uid.substr(0, 9), "urn:uuid:") ? uid.substr(9) : uid;
}

// Refused records are listed up to this many; the rest are counted.
constexpr int kListedRefusals = 100;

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
  ImportKey key;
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

struct Importer {
  Importer(const Command &run, const std::string &name) : command(run), source(name) {}
  const Command &command;
  std::string source;  // the file's name for messages
  std::vector<Kept> kept;
  std::map<ImportKey, size_t> keptByKey;
  std::map<std::string, size_t> keptGroups;  // folded name: the first kept group
  std::set<ImportKey> bookKeys;
  std::map<std::string, bool> bookGroups;  // folded names of the book's groups
  size_t room = 0;                         // entries the book can still take
  size_t taking = 0;                       // kept records that are to be added
  int refused = 0, duplicates = 0, persons = 0, groups = 0;

  void Report(int line, const std::string &what) const {
    std::fflush(stdout);
    std::fprintf(stderr, "abm: %s:%d: %s\n", source.c_str(), line, what.c_str());
  }

  void Refuse(int line, const std::string &name, const std::string &why) {
    if (refused++ < kListedRefusals) Report(line, "refused " + Quoted(name) + ": " + why);
  }

  void Take(ImportRecord record);
  void AddCategoryGroups();
  int Write(Book *book);
};

void Importer::Take(ImportRecord record) {
  std::string why = record.error;
  if (record.group) record.address.clear();
  if (why.empty()) {
    why = record.group ? GroupRefusal(record.name, record.comment)
                       : Refusal(record.name, record.address, record.comment);
  }
  Kept one;
  one.display = DisplayName(record.name);
  one.key =
      ImportKey{record.group, one.display, SortOffset(record.name), record.address, record.comment};
  auto same = why.empty() ? keptByKey.find(one.key) : keptByKey.end();
  if (same != keptByKey.end()) {
    // Equal to an earlier record: one entry, which both may name.
    Kept &first = kept[same->second];
    if (!record.uid.empty()) Gather(&first.uids, {record.uid});
    Gather(&first.record.members, record.members);
    Gather(&first.record.categories, record.categories);
    ++duplicates;
    return;
  }
  bool inBook = why.empty() && bookKeys.count(one.key) != 0;
  if (why.empty() && record.group && !inBook) {
    // The commands find groups by name, so two groups never share one.
    auto earlier = keptGroups.find(Folded(one.display));
    if (earlier != keptGroups.end()) {
      why = "the file has a group named " + Quoted(kept[earlier->second].display) +
            " already, at line " + std::to_string(kept[earlier->second].record.line);
    } else if (bookGroups.count(Folded(one.display)) != 0) {
      why = "the book has another group named " + Quoted(one.display);
    }
  }
  if (why.empty() && !inBook && taking >= room) {
    why = "the book is full (" + std::to_string(ABM_MAX_ENTRIES) + " entries)";
  }
  if (!why.empty()) {
    Refuse(record.line, record.name, why);
    return;
  }
  if (inBook) {
    ++duplicates;
  } else {
    ++taking;
    for (const std::string &note : record.notes) Report(record.line, BookToTerminal(note));
  }
  one.inBook = inBook;
  if (!record.uid.empty()) one.uids.push_back(record.uid);
  one.record = std::move(record);
  keptByKey.emplace(one.key, kept.size());
  if (one.record.group) keptGroups.emplace(Folded(one.display), kept.size());
  kept.push_back(std::move(one));
}

// A category that names no group of the file or the book becomes a group.
void Importer::AddCategoryGroups() {
  size_t count = kept.size();
  for (size_t k = 0; k < count; ++k) {
    if (kept[k].record.group) continue;
    int line = kept[k].record.line;
    std::vector<std::string> categories = kept[k].record.categories;
    for (const std::string &category : categories) {
      std::string folded = Folded(category);
      if (keptGroups.count(folded) != 0 || bookGroups.count(folded) != 0) continue;
      std::string why = GroupRefusal(category, "");
      if (why.empty() && category.find('%') != std::string::npos) {
        why = "the name holds \"%\", which the book keeps for joining the words of the sort word";
      }
      if (why.empty() && taking >= room) {
        why = "the book is full (" + std::to_string(ABM_MAX_ENTRIES) + " entries)";
      }
      if (!why.empty()) {
        Report(line, "category " + Quoted(category) + " is left out: " + why);
        bookGroups[folded] = false;  // reported once
        continue;
      }
      Kept group;
      group.record.line = line;
      group.record.group = true;
      group.record.name = category;
      group.display = DisplayName(category);
      group.key = ImportKey{true, group.display, SortOffset(category), "", ""};
      ++taking;
      keptGroups.emplace(folded, kept.size());
      kept.push_back(std::move(group));
    }
  }
}

int Importer::Write(Book *book) {
  // Only additions change the book: what it holds already stays as it is.
  if (taking == 0) return kExitOk;
  // The set's lock lives beside the book.
  if (!PrepareBookDirectory(command)) return kExitIo;
  ChangeSet set(book);
  int status = kExitOk;
  std::vector<SetEntry> entries;
  if (!set.Start(command, &entries, &status)) return status;
  std::map<ImportKey, ABMChangeEntry> present;
  std::map<std::string, ABMChangeEntry> presentGroups, presentByName, presentByFolded;
  for (const SetEntry &entry : entries) {
    present.emplace(KeyOfEntry(entry.entry), entry.handle);
    if (entry.entry.group) presentGroups.emplace(Folded(entry.entry.name), entry.handle);
    presentByName.emplace(entry.entry.name, entry.handle);
    presentByFolded.emplace(Folded(entry.entry.name), entry.handle);
  }

  // Added last to first: equal sort words stand newest first, so the file's
  // order is the book's, and an export comes back in its own order.
  std::set<ABMChangeEntry> added;
  for (size_t k = kept.size(); k-- > 0;) {
    Kept &one = kept[k];
    auto found = present.find(one.key);
    if (found != present.end()) {
      one.handle = found->second;
      continue;
    }
    const ImportRecord &record = one.record;
    ChangeResult result =
        record.group
            ? ChangesAddGroup(set.changes, record.name.c_str(), record.comment.c_str(), &one.handle)
            : ChangesAddPerson(set.changes, record.name.c_str(), record.address.c_str(),
                               record.comment.c_str(), &one.handle);
    if (result != kChangeOk) {
      // The book changed since it was read.
      one.handle = nullptr;
      Refuse(record.line, record.name, ChangeResultText(result));
      continue;
    }
    one.added = true;
    added.insert(one.handle);
    ++(record.group ? groups : persons);
  }

  // Members name records of the file (by UID or name), else entries of the
  // book (by the UID its export gives them, or by name).
  std::map<std::string, ABMChangeEntry> keptByUid, keptByName, keptByFolded, bookByUid;
  for (const Kept &one : kept) {
    if (one.handle == nullptr) continue;
    for (const std::string &uid : one.uids) keptByUid.emplace(WithoutUrn(uid), one.handle);
    keptByName.emplace(one.display, one.handle);
    keptByFolded.emplace(Folded(one.display), one.handle);
  }
  bool bookUids = false;
  auto resolve = [&](const std::string &member, bool byUid) -> ABMChangeEntry {
    if (byUid) {
      auto found = keptByUid.find(WithoutUrn(member));
      if (found != keptByUid.end()) return found->second;
      if (!bookUids) {
        std::vector<Entry> book;
        for (const SetEntry &entry : entries) book.push_back(entry.entry);
        std::vector<std::string> uids = ContentUids(book);
        for (size_t k = 0; k < uids.size(); ++k) {
          bookByUid.emplace(WithoutUrn(uids[k]), entries[k].handle);
        }
        bookUids = true;
      }
      found = bookByUid.find(WithoutUrn(member));
      return found != bookByUid.end() ? found->second : nullptr;
    }
    for (auto *names : {&keptByName, &presentByName}) {
      auto found = names->find(member);
      if (found != names->end()) return found->second;
    }
    for (auto *names : {&keptByFolded, &presentByFolded}) {
      auto found = names->find(Folded(member));
      if (found != names->end()) return found->second;
    }
    return nullptr;
  };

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
      ABMChangeEntry entry = resolve(member, one.record.membersByUid);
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
      std::string folded = Folded(category);
      auto named = keptGroups.find(folded);
      ABMChangeEntry group = named != keptGroups.end() ? kept[named->second].handle : nullptr;
      if (group == nullptr && presentGroups.count(folded) != 0) group = presentGroups[folded];
      if (group == nullptr) continue;  // reported when it was left out
      bool made = added.count(group) != 0;
      plan(group, made, one.record.line, category).members.push_back(one.handle);
    }
  }

  bool changed = !added.empty();
  for (MemberPlan &members : plans) {
    std::vector<ABMChangeEntry> list;
    std::vector<ABMChangeEntry> current;
    if (!members.made) {
      // A group the book has keeps its members; what this import adds joins
      // it where the file says so.
      current.resize(ABM_MAX_MEMBERS);
      int count = ChangesGetMembers(set.changes, members.group, current.data(), ABM_MAX_MEMBERS);
      current.resize(count < 0 ? 0 : static_cast<size_t>(count));
    }
    std::set<ABMChangeEntry> taken(current.begin(), current.end());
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
      result =
          ChangesSetMembers(set.changes, members.group, list.data(), static_cast<int>(list.size()));
    } else {
      for (size_t k = 0; k < list.size() && result == kChangeOk; ++k) {
        result = ChangesAddMember(set.changes, members.group, list[k]);
      }
    }
    if (result != kChangeOk) {
      Report(members.line, shown + ": the members are left out: " + ChangeResultText(result));
    }
    changed = changed || !list.empty();
  }

  if (changed) {
    if (set.Commit() != kChangeOk) {
      Error("cannot write the book in %s%s; nothing imported", command.directory.c_str(),
            set.WhyNotSaved().c_str());
      return kExitIo;
    }
  }
  return kExitOk;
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
  if (command.Has("--columns")) {
    if (format != "csv") {
      Error("--columns is for CSV files; %s is read as %s", in.name.c_str(), format.c_str());
      return kExitUsage;
    }
    std::string list = command.Value("--columns") + ",";
    for (size_t from = 0, comma; (comma = list.find(',', from)) != std::string::npos;
         from = comma + 1) {
      columns.push_back(list.substr(from, comma - from));
    }
  }
  CsvReader csv;
  csv.in = &in;
  csv.columns = columns;
  VcardReader vcard;
  vcard.in = &in;
  JsonReader json;
  json.in = &in;

  Book book(command.directory);
  std::vector<Entry> entries;
  if (book.instance == nullptr || !ReadEntries(book.instance, true, &entries)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  Importer importer(command, in.name);
  for (const Entry &entry : entries) {
    importer.bookKeys.insert(KeyOfEntry(entry));
    if (entry.group) importer.bookGroups.emplace(Folded(entry.name), true);
  }
  importer.room = entries.size() < ABM_MAX_ENTRIES ? ABM_MAX_ENTRIES - entries.size() : 0;

  // What is kept is bounded by the book: records to add by its room, the
  // others by its entries.
  ImportRecord record;
  while (format == "csv"     ? csv.Next(&record)
         : format == "vcard" ? vcard.NextRecord(&record)
                             : json.Next(&record)) {
    importer.Take(std::move(record));
  }
  if (!in.error.empty()) {
    Error("%s: %s; nothing imported", in.name.c_str(), in.error.c_str());
    return in.error.rfind("cannot read", 0) == 0 ? kExitIo : kExitFailed;
  }
  importer.AddCategoryGroups();
  if (vcard.strayLines > 0) {
    Warning("%s: %ld lines outside any vCard skipped, the first at line %d", in.name.c_str(),
            vcard.strayLines, vcard.strayLine);
  }
  int status = importer.Write(&book);
  if (status != kExitOk) return status;
  if (importer.refused > kListedRefusals) {
    Error("%s: %d more records refused", in.name.c_str(), importer.refused - kListedRefusals);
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

}  // namespace abmtool

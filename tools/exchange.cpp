// export and import: vCard 4.0, CSV and JSON, and mail-client aliases, all
// through the library.
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cli.h"
#include "formats.h"
#include "text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace abmtool {

namespace {

struct Exported {
  Entry entry;
  std::vector<size_t> members;  // indexes into the book's entries
};

// Every entry with, for groups, the entries its members are.  Members come
// from ABMExpandGroup, which names no IDs, so each is matched to the first
// entry with the same kind and strings (identical entries are one person to
// a reader of the export).
bool CollectBook(ABMInstance *instance, std::vector<Exported> *out) {
  std::vector<Entry> entries;
  if (!ReadEntries(instance, true, &entries)) return false;
  std::map<EntryKey, size_t> byContent;
  for (size_t k = 0; k < entries.size(); ++k) byContent.emplace(KeyOf(entries[k]), k);
  for (size_t k = 0; k < entries.size(); ++k) {
    Exported exported;
    exported.entry = entries[k];
    if (entries[k].group) {
      bool shadowed = false;
      for (size_t j = 0; j < k; ++j) {
        shadowed = shadowed || (entries[j].group && SameName(entries[j].name, entries[k].name));
      }
      if (shadowed) {
        // The library finds groups by name, and an earlier one has it.
        Warning("group %s has the name of an earlier group; its members are not exported",
                Quoted(entries[k].name).c_str());
      } else {
        ABMGroupItem *first = ABMExpandGroup(instance, entries[k].name.c_str(), 0);
        for (ABMGroupItem *item = first; item != nullptr; item = item->next) {
          auto found = byContent.find(KeyOf(EntryOf(*item)));
          if (found != byContent.end()) exported.members.push_back(found->second);
        }
        ABMFreeGroup(first);
      }
    }
    out->push_back(std::move(exported));
  }
  return true;
}

uint64_t Fnv(const std::string &text, uint64_t hash) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A stable UID made from the entry's place and strings (a version-8 UUID).
std::string Uid(const Exported &e, size_t index) {
  std::string seed = std::to_string(index) + '\0' + (e.entry.group ? "g" : "p") + '\0' +
                     e.entry.name + '\0' + e.entry.address + '\0' + e.entry.comment;
  uint64_t high = Fnv(seed, 0xcbf29ce484222325ULL);
  uint64_t low = Fnv(seed, high ^ 0x9e3779b97f4a7c15ULL);
  high = (high & ~0xF000ULL) | 0x8000ULL;                       // version 8
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC variant
  char text[64];
  std::snprintf(text, sizeof text, "urn:uuid:%08x-%04x-%04x-%04x-%012llx",
                static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

std::string ExportVcard(const std::vector<Exported> &book) {
  std::string out;
  for (size_t k = 0; k < book.size(); ++k) {
    const Entry &e = book[k].entry;
    out += VcardLine("BEGIN:VCARD");
    out += VcardLine("VERSION:4.0");
    out += VcardLine("UID:" + Uid(book[k], k));
    if (e.group) out += VcardLine("KIND:group");
    out += VcardLine("FN:" + VcardText(BookToUtf8(e.name)));
    if (e.group) {
      for (size_t member : book[k].members) {
        out += VcardLine("MEMBER:" + Uid(book[member], member));
      }
    } else {
      // The sort word is the family name; what stands before it is given.
      std::string family = e.SortWord();
      std::string given = e.name.substr(0, e.sortOffset);
      while (!given.empty() && given.back() == ' ') given.pop_back();
      out += VcardLine("N:" + VcardText(BookToUtf8(family)) + ";" + VcardText(BookToUtf8(given)) +
                       ";;;");
      if (!e.address.empty()) out += VcardLine("EMAIL:" + VcardText(BookToUtf8(e.address)));
    }
    if (!e.comment.empty()) out += VcardLine("NOTE:" + VcardText(BookToUtf8(e.comment)));
    out += VcardLine("END:VCARD");
  }
  return out;
}

std::string MemberNames(const std::vector<Exported> &book, const Exported &e,
                        const std::string &separator) {
  std::string out;
  for (size_t j = 0; j < e.members.size(); ++j) {
    if (j > 0) out += separator;
    out += book[e.members[j]].entry.name;
  }
  return out;
}

std::string ExportCsv(const std::vector<Exported> &book) {
  std::string out = CsvRecord({"kind", "name", "address", "comment", "members"});
  for (const Exported &e : book) {
    out += CsvRecord({e.entry.group ? "group" : "person", BookToUtf8(e.entry.StoredName()),
                      BookToUtf8(e.entry.address), BookToUtf8(e.entry.comment),
                      BookToUtf8(MemberNames(book, e, "; "))});
  }
  return out;
}

// A group's persons to any depth, each once; a group met again on the way
// down is skipped, so cycles end.
void FlatMembers(const std::vector<Exported> &book, size_t group, std::vector<bool> *open,
                 std::vector<bool> *taken, std::vector<size_t> *out) {
  (*open)[group] = true;
  for (size_t member : book[group].members) {
    if (book[member].entry.group) {
      if (!(*open)[member]) FlatMembers(book, member, open, taken, out);
    } else if (!(*taken)[member]) {
      (*taken)[member] = true;
      out->push_back(member);
    }
  }
  (*open)[group] = false;
}

// The alias key of a name: lower-case ASCII letters and digits, other ASCII
// as "-", letters beyond ASCII as they are.
std::string AliasKey(const std::string &utf8) {
  std::string key;
  for (char c : utf8) {
    unsigned char u = static_cast<unsigned char>(c);
    bool keep = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (keep) {
      key.push_back(c);
    } else if (!key.empty() && key.back() != '-') {
      key.push_back('-');
    }
  }
  while (!key.empty() && key.back() == '-') key.pop_back();
  return key.empty() ? "entry" : key;
}

// A mailbox as RFC 5322 writes it: the name quoted when it holds a special.
std::string Mailbox(const Entry &entry) {
  std::string name = BookToUtf8(entry.name);
  if (name.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
    std::string quoted = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    name = quoted + "\"";
  }
  return name + " <" + BookToUtf8(entry.address) + ">";
}

// Alias lines for a mail client's configuration: every person, and each
// group as the list of its persons.  The client's configuration reader runs
// text in backquotes and expands "$", so those and its quotes, comment and
// command separators are escaped.
std::string ExportMutt(const std::vector<Exported> &book) {
  auto escaped = [](const std::string &value) {
    std::string out;
    for (char c : value) {
      if (std::string("\\`$\"';#").find(c) != std::string::npos) out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  std::set<std::string> keys;
  std::string out;
  for (size_t k = 0; k < book.size(); ++k) {
    const Entry &e = book[k].entry;
    std::string value;
    if (e.group) {
      std::vector<bool> open(book.size()), taken(book.size());
      std::vector<size_t> persons;
      FlatMembers(book, k, &open, &taken, &persons);
      for (size_t member : persons) {
        value += (value.empty() ? "" : ", ") + Mailbox(book[member].entry);
      }
      if (value.empty()) {
        Warning("group %s has no persons; it gets no alias", Quoted(e.name).c_str());
        continue;
      }
    } else {
      value = Mailbox(e);
    }
    std::string base = AliasKey(BookToUtf8(e.name)), key = base;
    for (int n = 2; !keys.insert(key).second; ++n) key = base + "-" + std::to_string(n);
    out += "alias " + key + " " + escaped(value) + "\n";
  }
  return out;
}

std::string ExportJson(const std::vector<Exported> &book) {
  std::vector<std::string> objects;
  for (const Exported &e : book) {
    std::vector<std::string> members;
    for (size_t member : e.members) members.push_back(book[member].entry.name);
    objects.push_back(EntryJson(e.entry, 0, &members));
  }
  return JsonArray(objects);
}

bool WriteAll(const std::string &path, const std::string &text) {
#ifdef _WIN32
  // The formats bring their own line ends; text mode would double the CRs.
  if (path.empty()) _setmode(_fileno(stdout), _O_BINARY);
#endif
  FILE *file = path.empty() ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  ok = (path.empty() ? std::fflush(file) : std::fclose(file)) == 0 && ok;
  return ok;
}

bool ReadAll(const std::string &path, std::string *text) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text->append(chunk, got);
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         SameAsciiNoCase(text.substr(text.size() - tail.size()), tail);
}

// One record of an import file.
struct Record {
  int line = 0;
  bool group = false;
  std::string name, address, comment;
  std::string error;
};

std::string Trim(const std::string &text) {
  size_t from = text.find_first_not_of(" \t");
  if (from == std::string::npos) return "";
  return text.substr(from, text.find_last_not_of(" \t") - from + 1);
}

bool CsvRecords(const std::string &text, std::vector<Record> *records, std::string *error) {
  std::vector<CsvRow> rows = ParseCsv(text);
  if (rows.empty()) {
    *error = "no header row";
    return false;
  }
  long name = -1, address = -1, comment = -1, kind = -1;
  for (size_t k = 0; k < rows[0].fields.size(); ++k) {
    std::string column = Trim(rows[0].fields[k]);
    long *slot = SameAsciiNoCase(column, "name")      ? &name
                 : SameAsciiNoCase(column, "address") ? &address
                 : SameAsciiNoCase(column, "comment") ? &comment
                 : SameAsciiNoCase(column, "kind")    ? &kind
                                                      : nullptr;
    if (slot != nullptr && *slot < 0) *slot = static_cast<long>(k);
  }
  if (name < 0 || address < 0) {
    *error = "the header row (line 1) needs a \"name\" and an \"address\" column";
    return false;
  }
  for (size_t r = 1; r < rows.size(); ++r) {
    const CsvRow &row = rows[r];
    auto field = [&](long column) {
      return column >= 0 && static_cast<size_t>(column) < row.fields.size()
                 ? row.fields[static_cast<size_t>(column)]
                 : std::string();
    };
    Record record;
    record.line = row.line;
    record.error = row.error;
    record.group = SameAsciiNoCase(Trim(field(kind)), "group");
    record.name = field(name);
    record.address = field(address);
    record.comment = field(comment);
    records->push_back(std::move(record));
  }
  return true;
}

// FN is the display name; the family name of N, when FN ends with it,
// marks the sort word, whose blanks are stored as "%".
std::string VcardStoredName(const std::string &shown, const std::string &family) {
  if (family.empty() || family.size() > shown.size()) return shown;
  size_t offset = shown.size() - family.size();
  if (shown.compare(offset, family.size(), family) != 0) return shown;
  if (offset > 0 && shown[offset - 1] != ' ') return shown;
  Entry entry;
  entry.name = shown;
  entry.sortOffset = offset;
  return entry.StoredName();
}

void VcardRecords(const std::string &text, std::vector<Record> *records,
                  std::vector<std::string> *notes) {
  for (const VcardCard &card : ParseVcards(text, notes)) {
    Record record;
    record.line = card.line;
    record.error = card.error;
    const VcardProperty *kind = card.Find("KIND");
    record.group = kind != nullptr && SameAsciiNoCase(VcardUnescape(kind->value), "group");
    std::string family, given;
    if (const VcardProperty *n = card.Find("N")) {
      std::vector<std::string> parts = VcardComponents(n->value);
      family = VcardUnescape(parts[0]);
      if (parts.size() > 1) given = VcardUnescape(parts[1]);
    }
    if (const VcardProperty *fn = card.Find("FN")) {
      record.name = VcardStoredName(VcardUnescape(fn->value), family);
    } else if (!family.empty()) {
      Entry entry;
      entry.name = family;
      record.name = given.empty() ? entry.StoredName() : given + " " + entry.StoredName();
    }
    if (const VcardProperty *email = card.Find("EMAIL")) {
      record.address = VcardUnescape(email->value);
    }
    if (const VcardProperty *note = card.Find("NOTE")) record.comment = VcardUnescape(note->value);
    records->push_back(std::move(record));
  }
}

// An import file's text is UTF-8 where it reads as UTF-8, and otherwise
// Windows-1252 already, as older exporters wrote it.
bool ImportText(std::string *field, std::string *problem) {
  if (!IsValidUtf8(*field)) return true;
  return Utf8ToBook(*field, field, problem);
}

}  // namespace

int RunExport(const Command &command) {
  std::string format = command.Has("--format") ? command.Value("--format") : "vcard";
  Book book(command.directory);
  std::vector<Exported> entries;
  if (book.instance == nullptr || !CollectBook(book.instance, &entries)) {
    Error("%s", DescribeUnreadable(command.directory).c_str());
    return kExitIo;
  }
  // Every format is UTF-8, which has no character for the bytes that
  // Windows-1252 leaves undefined.
  for (const Exported &e : entries) {
    for (const std::string *text : {&e.entry.name, &e.entry.address, &e.entry.comment}) {
      for (char c : *text) {
        if (!IsUndefinedByte(static_cast<unsigned char>(c))) continue;
        Error(
            "cannot export %s %s: it holds byte 0x%02X, which Windows-1252 leaves undefined "
            "(see 'abm check'); nothing written",
            e.entry.group ? "group" : "person", Quoted(e.entry.name).c_str(),
            static_cast<unsigned char>(c));
        return kExitFailed;
      }
    }
  }
  std::string text = format == "vcard"  ? ExportVcard(entries)
                     : format == "csv"  ? ExportCsv(entries)
                     : format == "mutt" ? ExportMutt(entries)
                                        : ExportJson(entries);
  std::string output = command.Value("--output");
  if (!WriteAll(output, text)) {
    Error("cannot write %s", output.empty() ? "the output" : output.c_str());
    return kExitIo;
  }
  return kExitOk;
}

int RunImport(const Command &command) {
  const std::string &path = command.args[0];
  std::string format = command.Value("--format");
  if (format.empty()) {
    if (EndsWith(path, ".csv")) {
      format = "csv";
    } else if (EndsWith(path, ".vcf") || EndsWith(path, ".vcard")) {
      format = "vcard";
    } else {
      Error("cannot tell the format of %s from its name; give --format csv or --format vcard",
            path.c_str());
      return kExitUsage;
    }
  }
  std::string text;
  if (!ReadAll(path, &text)) {
    Error("cannot read %s", path.c_str());
    return kExitIo;
  }
  std::vector<Record> records;
  std::vector<std::string> notes;
  if (format == "csv") {
    std::string error;
    if (!CsvRecords(text, &records, &error)) {
      Error("%s: %s", path.c_str(), error.c_str());
      return kExitFailed;
    }
  } else {
    VcardRecords(text, &records, &notes);
  }
  for (const std::string &note : notes) Warning("%s: %s", path.c_str(), note.c_str());
  for (Record &record : records) {
    for (std::string *field : {&record.name, &record.address, &record.comment}) {
      std::string problem;
      if (record.error.empty() && !ImportText(field, &problem)) record.error = problem;
    }
  }

  Book book(command.directory);
  // The view keeps the book loaded for the whole import.
  ABMViewHandle view = book.instance ? ABMInitView(book.instance, 1) : nullptr;
  if (view == nullptr) {
    Error("%s", DescribeUnreadable(command.directory).c_str());
    return kExitIo;
  }
  int added = 0, refused = 0, skipped = 0;
  for (const Record &record : records) {
    if (record.group && record.error.empty()) {
      // Groups come along in exports; the library cannot add them.
      ++skipped;
      std::fflush(stdout);
      std::fprintf(stderr, "abm: %s:%d: skipped group %s: groups cannot be added\n", path.c_str(),
                   record.line, Quoted(record.name).c_str());
      continue;
    }
    std::string why = record.error;
    if (why.empty()) why = Refusal(record.name, record.address, record.comment);
    if (why.empty() && ABMGetViewCount(view) >= ABM_MAX_ENTRIES) {
      why = "the book is full (" + std::to_string(ABM_MAX_ENTRIES) + " entries)";
    }
    if (why.empty() && ABMAddItem(book.instance, record.name.c_str(), record.address.c_str(),
                                  record.comment.c_str()) != 1) {
      why = "the book could not be written";
    }
    if (!why.empty()) {
      ++refused;
      std::fflush(stdout);
      std::fprintf(stderr, "abm: %s:%d: refused %s: %s\n", path.c_str(), record.line,
                   Quoted(record.name).c_str(), why.c_str());
    } else {
      ++added;
    }
  }
  ABMFreeView(view);
  std::printf("added %d, refused %d", added, refused);
  if (skipped > 0) std::printf(", skipped %d group%s", skipped, skipped == 1 ? "" : "s");
  std::printf("\n");
  return refused == 0 ? kExitOk : kExitFailed;
}

}  // namespace abmtool

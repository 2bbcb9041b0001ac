// The export formats: vCard 4.0, CSV, JSON and mail-client aliases, each
// made from the book's entries as values.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exchange/card_mapping.h"
#include "exchange/digest.h"
#include "exchange/formats.h"
#include "exchange/writers.h"
#include "system/text.h"

namespace abmtool {

std::string ExportVcard(const std::vector<Exported> &book) {
  std::vector<Entry> entries;
  for (const Exported &e : book) entries.push_back(e.entry);
  std::vector<std::string> uids = ContentUids(entries);
  // The groups each entry is a member of, by name, for CATEGORIES.
  std::vector<std::vector<std::string>> categories(book.size());
  for (const Exported &e : book) {
    for (size_t member : e.members) {
      std::vector<std::string> &names = categories[member];
      if (std::find(names.begin(), names.end(), e.entry.name) == names.end()) {
        names.push_back(e.entry.name);
      }
    }
  }
  std::string out;
  for (size_t k = 0; k < book.size(); ++k) {
    std::vector<std::string> members;
    for (size_t member : book[k].members) members.push_back(uids[member]);
    out += VcardLine("BEGIN:VCARD");
    for (const auto &[name, value] :
         CardProperties(book[k].entry, uids[k], members, categories[k])) {
      out += VcardLine(name + ":" + value);
    }
    out += VcardLine("END:VCARD");
  }
  return out;
}

namespace {

std::string MemberNames(const std::vector<Exported> &book, const Exported &e,
                        const std::string &separator) {
  std::string out;
  for (size_t j = 0; j < e.members.size(); ++j) {
    if (j > 0) out += separator;
    out += book[e.members[j]].entry.name;
  }
  return out;
}

}  // namespace

std::string ExportCsv(const std::vector<Exported> &book) {
  std::string out = CsvRecord({"kind", "name", "address", "comment", "members"});
  for (const Exported &e : book) {
    out += CsvRecord({e.entry.group ? "group" : "person", BookToUtf8(e.entry.StoredName()),
                      BookToUtf8(e.entry.address), BookToUtf8(e.entry.comment),
                      BookToUtf8(MemberNames(book, e, "; "))});
  }
  return out;
}

namespace {

// A group's persons to any depth, each once, in the order a walk down the
// member lists first meets them: the persons the library's flattening
// reaches.  Each group is walked once however many groups name it, so the
// work is bounded by the book's member lists (the library bounds its own
// walk of every path by its caps instead), and cycles end.
std::vector<size_t> FlatMembers(const std::vector<Exported> &book, size_t group) {
  std::vector<bool> walked(book.size()), taken(book.size());
  std::vector<size_t> out;
  // Each frame: a group and how far its member list is walked.
  std::vector<std::pair<size_t, size_t>> stack = {{group, 0}};
  walked[group] = true;
  while (!stack.empty()) {
    auto &[at, next] = stack.back();
    if (next == book[at].members.size()) {
      stack.pop_back();
      continue;
    }
    size_t member = book[at].members[next++];
    if (book[member].entry.group) {
      if (!walked[member]) {
        walked[member] = true;
        stack.emplace_back(member, 0);
      }
    } else if (!taken[member]) {
      taken[member] = true;
      out.push_back(member);
    }
  }
  return out;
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

}  // namespace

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
std::string ExportMutt(const std::vector<Exported> &book, std::vector<std::string> *warnings) {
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
      for (size_t member : FlatMembers(book, k)) {
        value += (value.empty() ? "" : ", ") + Mailbox(book[member].entry);
      }
      if (value.empty()) {
        warnings->push_back("group " + Quoted(e.name) + " has no persons; it gets no alias");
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

std::string EntryJson(const Entry &entry, int index, const std::vector<std::string> *members) {
  std::string out = "{";
  if (index > 0) out += "\"index\": " + std::to_string(index) + ", ";
  out += std::string("\"kind\": ") + (entry.group ? "\"group\"" : "\"person\"");
  out += ", \"name\": " + JsonString(entry.name);
  if (members != nullptr) out += ", \"storedName\": " + JsonString(entry.StoredName());
  out += ", \"sortWord\": " + JsonString(entry.SortWord());
  if (!entry.group) out += ", \"address\": " + JsonString(entry.address);
  out += ", \"comment\": " + JsonString(entry.comment);
  if (members != nullptr && entry.group) {
    out += ", \"members\": [";
    for (size_t k = 0; k < members->size(); ++k) {
      out += (k > 0 ? ", " : "") + JsonString((*members)[k]);
    }
    out += "]";
  }
  return out + "}";
}

std::string JsonArray(const std::vector<std::string> &objects) {
  if (objects.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t k = 0; k < objects.size(); ++k) {
    out += "  " + objects[k] + (k + 1 < objects.size() ? ",\n" : "\n");
  }
  return out + "]\n";
}

namespace {

// A UID made from the entry's content alone (a version-8 UUID), so that it
// stays the same whatever else changes in the book.  Entries of equal
// content are told apart by their order among themselves.
std::string Uid(const Entry &entry, size_t repeat) {
  std::string seed = std::string(entry.group ? "g" : "p") + '\0' + entry.StoredName() + '\0' +
                     entry.address + '\0' + entry.comment;
  if (repeat > 0) seed += '\0' + std::to_string(repeat);
  uint64_t high = Fnv64(seed);
  uint64_t low = Fnv64(seed, high ^ 0x9e3779b97f4a7c15ULL);
  return "urn:uuid:" + Version8Uuid(high, low);
}

}  // namespace

std::vector<std::string> ContentUids(const std::vector<Entry> &entries) {
  std::vector<std::string> uids;
  std::map<std::tuple<bool, std::string, std::string, std::string>, size_t> repeats;
  for (const Entry &e : entries) {
    auto key = std::make_tuple(e.group, e.StoredName(), e.address, e.comment);
    uids.push_back(Uid(e, repeats[key]++));
  }
  return uids;
}

}  // namespace abmtool

// The export formats: vCard 4.0, CSV, JSON and mail-client aliases, each
// made from the book's entries as values and written into one growing
// buffer, without a string of its own for each line or field.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/digest.h"
#include "exchange/formats.h"
#include "exchange/text_index.h"
#include "exchange/writers.h"
#include "text/text.h"

namespace abmtool {

namespace {

// Room for a format's text of the whole book, so that the buffer grows
// once: `perEntry` bytes of markup an entry, `perMember` a member, and the
// entries' texts with a margin for escapes and UTF-8.
size_t RoughSize(const std::vector<Exported> &book, size_t perEntry, size_t perMember) {
  size_t size = 64;
  for (const Exported &e : book) {
    size_t texts = e.entry.name.size() + e.entry.address.size() + e.entry.comment.size();
    size += perEntry + texts + texts / 4 + perMember * e.members.size();
  }
  return size;
}

// The stored form of an entry's name (Entry::StoredName) in `out`.
void StoredNameInto(const Entry &entry, std::string *out) {
  out->assign(entry.name);
  for (size_t k = entry.sortOffset; k < out->size(); ++k) {
    if ((*out)[k] == ' ') (*out)[k] = '%';
  }
}

// The first control character of `text` that `allowed` does not let
// through, or 0.
template <typename Allowed>
unsigned char ForbiddenControl(const std::string &text, const Allowed &allowed) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 || c == 0x7F) && !allowed(c)) return c;  // IsControlByte, inline
  }
  return 0;
}

// Why an entry cannot stand in a format: the first field of it that the
// format writes (the comment when `comment`) holding a control character
// `allowed` refuses, or "".
template <typename Allowed>
std::string Unwritable(const Entry &entry, bool comment, const Allowed &allowed) {
  const std::pair<const char *, const std::string *> fields[] = {
      {"name", &entry.name}, {"address", &entry.address}, {"comment", &entry.comment}};
  for (const auto &[what, text] : fields) {
    if (text == &entry.comment && !comment) break;
    unsigned char c = ForbiddenControl(*text, allowed);
    if (c != 0)
      return std::string("its ") + what + " holds " +
             ForbiddenByte(std::string(1, static_cast<char>(c)));
  }
  return "";
}

std::string LeftOut(const Entry &entry, const std::string &why, const char *format) {
  return std::string(entry.group ? "group " : "person ") + Quoted(entry.name) +
         " left out: " + why + ", which " + format + " cannot carry";
}

// --- UIDs made from content --------------------------------------------

// The texts a content UID is made from, as its seed begins: kind, stored
// name, address and comment, each after a NUL.
void SeedInto(const Entry &entry, std::string *seed) {
  seed->clear();
  seed->push_back(entry.group ? 'g' : 'p');
  seed->push_back('\0');
  size_t at = seed->size();
  seed->append(entry.name);
  for (size_t k = at + entry.sortOffset; k < seed->size(); ++k) {
    if ((*seed)[k] == ' ') (*seed)[k] = '%';
  }
  seed->push_back('\0');
  seed->append(entry.address);
  seed->push_back('\0');
  seed->append(entry.comment);
}

constexpr size_t kUidSize = 45;  // "urn:uuid:" and 36 characters

// The UIDs of the entries `entryAt(k)` gives, k below `count`, each
// kUidSize characters of one block: a version-8 UUID of two FNV-1a digests
// of the entry's seed, which carries, past a NUL, how many entries of
// equal content came before it (none: nothing).
template <typename EntryAt>
std::string UidBlock(size_t count, const EntryAt &entryAt) {
  std::string block;
  block.reserve(count * kUidSize);
  std::string seeds;              // each distinct seed once
  std::vector<size_t> seedStart;  // where each begins in `seeds`
  std::vector<size_t> repeats;    // entries with it so far
  TextIndex bySeed;
  ReserveIndex(&bySeed, count);
  std::string seed;
  for (size_t k = 0; k < count; ++k) {
    SeedInto(entryAt(k), &seed);
    uint64_t plain = Fnv64(seed);
    auto seedOf = [&](size_t j) {
      size_t end = j + 1 < seedStart.size() ? seedStart[j + 1] : seeds.size();
      return std::string_view(seeds).substr(seedStart[j], end - seedStart[j]);
    };
    long known = FindInIndex(bySeed, plain, [&](size_t j) { return seedOf(j) == seed; });
    size_t repeat = 0;
    if (known < 0) {
      AddToIndex(&bySeed, plain, seedStart.size());
      seedStart.push_back(seeds.size());
      seeds += seed;
      repeats.push_back(1);
    } else {
      repeat = repeats[static_cast<size_t>(known)]++;
    }
    uint64_t high = plain;
    if (repeat > 0) {
      seed.push_back('\0');
      seed += std::to_string(repeat);
      high = Fnv64(seed);
    }
    uint64_t low = Fnv64(seed, high ^ 0x9e3779b97f4a7c15ULL);
    block.append("urn:uuid:");
    AppendVersion8Uuid(high, low, &block);
  }
  return block;
}

std::string_view UidAt(const std::string &block, size_t k) {
  return std::string_view(block).substr(k * kUidSize, kUidSize);
}

// --- vCard ---------------------------------------------------------------

// One content line of a card, escaped into `line` and folded into `out`.
struct CardWriter {
  std::string *out;
  std::string line;

  void Plain(std::string_view property, std::string_view value) {
    line.assign(property);
    line.push_back(':');
    line.append(value);
    AppendVcardLine(line, out);
  }
  void Text(std::string_view property, std::string_view bookText) {
    line.assign(property);
    line.push_back(':');
    AppendVcardBookText(bookText, &line);
    AppendVcardLine(line, out);
  }
};

}  // namespace

std::string ExportVcard(const std::vector<Exported> &book, ExportNotes *notes) {
  // A vCard's text values escape line breaks; a tab is white space; no
  // other control character may stand in one.
  auto allowed = [](unsigned char c) { return c == '\t' || c == '\r' || c == '\n'; };
  std::vector<bool> written(book.size());
  for (size_t k = 0; k < book.size(); ++k) {
    std::string why = Unwritable(book[k].entry, true, allowed);
    written[k] = why.empty();
    if (!written[k]) notes->leftOut.push_back(LeftOut(book[k].entry, why, "a vCard"));
  }
  std::string uids =
      UidBlock(book.size(), [&](size_t k) -> const Entry & { return book[k].entry; });
  // The groups each person is a member of, for CATEGORIES, in the order of
  // the groups: person k's are names[from[k]] to names[from[k + 1]], each
  // group standing for its name by the first group of exactly that name.
  TextIndex groupNames;
  std::vector<uint32_t> from(book.size() + 1), names;
  for (size_t k = 0; k < book.size(); ++k) {
    if (!book[k].entry.group || !written[k]) continue;
    for (size_t member : book[k].members) ++from[member + 1];
  }
  for (size_t k = 0; k < book.size(); ++k) from[k + 1] += from[k];
  names.resize(from[book.size()]);
  std::vector<uint32_t> filled(from.begin(), from.end() - 1);
  for (size_t k = 0; k < book.size(); ++k) {
    const Entry &group = book[k].entry;
    if (!group.group || !written[k]) continue;
    uint64_t hash = HashText(group.name);
    long first =
        FindInIndex(groupNames, hash, [&](size_t j) { return book[j].entry.name == group.name; });
    if (first < 0) AddToIndex(&groupNames, hash, k);
    uint32_t name = static_cast<uint32_t>(first < 0 ? k : static_cast<size_t>(first));
    for (size_t member : book[k].members) names[filled[member]++] = name;
  }
  std::string out;
  out.reserve(RoughSize(book, 192, 56));
  CardWriter card{&out, {}};
  for (size_t k = 0; k < book.size(); ++k) {
    if (!written[k]) continue;
    const Entry &entry = book[k].entry;
    out.append("BEGIN:VCARD\r\nVERSION:4.0\r\n");
    card.Plain("UID", UidAt(uids, k));
    if (entry.group) out.append("KIND:group\r\n");
    card.Text("FN", entry.name);
    if (entry.group) {
      for (size_t member : book[k].members) {
        if (written[member]) card.Plain("MEMBER", UidAt(uids, member));
      }
    } else {
      // N: the sort word is the family name, what stands before it given.
      std::string_view name = entry.name;
      std::string_view given = name.substr(0, entry.sortOffset);
      while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
      card.line.assign("N:");
      AppendVcardBookText(name.substr(entry.sortOffset), &card.line);
      card.line.push_back(';');
      AppendVcardBookText(given, &card.line);
      card.line.append(";;;");
      AppendVcardLine(card.line, &out);
      if (!entry.address.empty()) card.Text("EMAIL", entry.address);
    }
    if (!entry.comment.empty()) card.Text("NOTE", entry.comment);
    if (!entry.group && from[k] < from[k + 1]) {
      card.line.assign("CATEGORIES:");
      for (size_t at = from[k]; at < from[k + 1]; ++at) {
        bool again = false;  // a group listing the person twice
        for (size_t before = from[k]; before < at && !again; ++before) {
          again = names[before] == names[at];
        }
        if (again) continue;
        if (at > from[k]) card.line.push_back(',');
        AppendVcardBookText(book[names[at]].entry.name, &card.line);
      }
      AppendVcardLine(card.line, &out);
    }
    out.append("END:VCARD\r\n");
  }
  return out;
}

// Names as they show, and the sort word beside them, which gives the
// stored name back on import as a family name does.
std::string ExportCsv(const std::vector<Exported> &book) {
  std::string out;
  out.reserve(RoughSize(book, 40, 28));  // the sort word, up to 24 bytes, too
  out.append("kind,name,address,comment,members,sort word\r\n");
  std::string members;
  for (const Exported &e : book) {
    out.append(e.entry.group ? "group," : "person,");
    AppendCsvBookField(e.entry.name, &out);
    out.push_back(',');
    AppendCsvBookField(e.entry.address, &out);
    out.push_back(',');
    AppendCsvBookField(e.entry.comment, &out);
    out.push_back(',');
    members.clear();
    for (size_t j = 0; j < e.members.size(); ++j) {
      if (j > 0) members.append("; ");
      AppendBookToUtf8(book[e.members[j]].entry.name.data(), book[e.members[j]].entry.name.size(),
                       &members);
    }
    AppendCsvField(members, &out);
    out.push_back(',');
    AppendCsvBookField(e.entry.SortWord(), &out);
    out.append("\r\n");
  }
  return out;
}

namespace {

// A group's persons to any depth, each once, in the order a walk down the
// member lists first meets them: the persons the library's flattening
// reaches.  Each group is walked once however many groups name it, so the
// work is bounded by the book's member lists (the library bounds its own
// walk of every path by its caps instead), and cycles end.  The marks of
// one walk are its number, so that walks share them without clearing.
struct Flattener {
  const std::vector<Exported> &book;
  std::vector<uint32_t> walked, taken;
  std::vector<std::pair<size_t, size_t>> stack;  // a group, how far its list is walked
  uint32_t walk = 0;

  explicit Flattener(const std::vector<Exported> &entries)
      : book(entries), walked(entries.size()), taken(entries.size()) {}

  void Persons(size_t group, std::vector<size_t> *out) {
    out->clear();
    ++walk;
    stack.assign(1, {group, 0});
    walked[group] = walk;
    while (!stack.empty()) {
      auto &[at, next] = stack.back();
      if (next == book[at].members.size()) {
        stack.pop_back();
        continue;
      }
      size_t member = book[at].members[next++];
      if (book[member].entry.group) {
        if (walked[member] != walk) {
          walked[member] = walk;
          stack.emplace_back(member, 0);
        }
      } else if (taken[member] != walk) {
        taken[member] = walk;
        out->push_back(member);
      }
    }
  }
};

// The alias key of a name (book text) in `key`: every letter in lower case
// ("Ærø" "ærø"), digits, other ASCII as "-", characters beyond ASCII as
// they are, in UTF-8.
void AliasKeyInto(const std::string &name, std::string *key) {
  key->clear();
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 0xC0 && u <= 0xDE && u != 0xD7) || u == 0x8A || u == 0x8C || u == 0x8E) {
      u = static_cast<unsigned char>(u + (u >= 0xC0 ? 0x20 : 0x10));  // Š Œ Ž too
    } else if (u == 0x9F) {
      u = 0xFF;  // Ÿ
    }
    if (u >= 0x80) {
      AppendBookByteToUtf8(u, key);
    } else if (c >= 'A' && c <= 'Z') {
      key->push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key->push_back(c);
    } else if (!key->empty() && key->back() != '-') {
      key->push_back('-');
    }
  }
  while (!key->empty() && key->back() == '-') key->pop_back();
  if (key->empty()) key->assign("entry");
}

// A mailbox for an alias line: the client's configuration reader runs text
// in backquotes and expands "$", so those and its quotes, comment and
// command separators are escaped.
void AppendAliasMailbox(const Entry &entry, std::string *scratch, std::string *out) {
  scratch->clear();
  AppendMailbox(entry, scratch);
  for (char c : *scratch) {
    switch (c) {
      case '\\':
      case '`':
      case '$':
      case '"':
      case '\'':
      case ';':
      case '#':
        out->push_back('\\');
        break;
      default:
        break;
    }
    out->push_back(c);
  }
}

}  // namespace

// A mailbox as RFC 5322 writes it: the name quoted when it holds a special.
void AppendMailbox(const Entry &entry, std::string *out) {
  // The specials are ASCII, which book text and UTF-8 write alike.
  bool quoted = entry.name.find_first_of("()<>[]:;@\\,.\"") != std::string::npos;
  if (quoted) out->push_back('"');
  for (char c : entry.name) {
    if (quoted && (c == '"' || c == '\\')) out->push_back('\\');
    AppendBookByteToUtf8(static_cast<unsigned char>(c), out);
  }
  if (quoted) out->push_back('"');
  out->append(" <");
  AppendBookToUtf8(entry.address.data(), entry.address.size(), out);
  out->push_back('>');
}

std::string Mailbox(const Entry &entry) {
  std::string out;
  AppendMailbox(entry, &out);
  return out;
}

// Alias lines for a mail client's configuration: every person, and each
// group as the list of its persons.  A line break in an alias would start
// a command of the client's own, and "<" or ">" in an address would end
// it and begin another recipient, so a person with any control character
// or an address holding either is left out (and out of its groups).
std::string ExportMutt(const std::vector<Exported> &book, ExportNotes *notes) {
  auto none = [](unsigned char) { return false; };
  // Each person's escaped mailbox once, in one block; an empty range for
  // one left out.
  std::string mailboxes, scratch;
  std::vector<std::pair<size_t, size_t>> mailboxOf(book.size());
  for (size_t k = 0; k < book.size(); ++k) {
    const Entry &e = book[k].entry;
    if (e.group) continue;
    std::string why = Unwritable(e, false, none);  // an alias carries no comment
    if (why.empty() && e.address.find_first_of("<>") != std::string::npos) {
      why = std::string("its address holds \"") + e.address[e.address.find_first_of("<>")] + "\"";
    }
    if (!why.empty()) {
      notes->leftOut.push_back(LeftOut(e, why, "an alias line"));
      continue;
    }
    size_t start = mailboxes.size();
    AppendAliasMailbox(e, &scratch, &mailboxes);
    mailboxOf[k] = {start, mailboxes.size() - start};
  }
  Flattener flattener(book);
  std::vector<size_t> persons;
  std::string keys, key;  // every key taken, one after another
  std::vector<std::pair<size_t, size_t>> keyAt;
  TextIndex takenKeys;
  auto taken = [&](const std::string &candidate, uint64_t hash) {
    return FindInIndex(takenKeys, hash, [&](size_t j) {
             return std::string_view(keys).substr(keyAt[j].first, keyAt[j].second) == candidate;
           }) >= 0;
  };
  std::string out;
  out.reserve(RoughSize(book, 24, 48));
  // One line under the name's key, or the key with "-2", "-3"... when an
  // earlier line has it.
  auto AliasLine = [&](const std::string &name, std::string_view value) {
    AliasKeyInto(name, &key);
    uint64_t hash = HashText(key);
    if (taken(key, hash)) {
      std::string base = key;
      for (int n = 2; taken(key, hash); ++n) {
        key = base + "-" + std::to_string(n);
        hash = HashText(key);
      }
    }
    AddToIndex(&takenKeys, hash, keyAt.size());
    keyAt.emplace_back(keys.size(), key.size());
    keys += key;
    out.append("alias ");
    out.append(key);
    out.push_back(' ');
    out.append(value);
    out.push_back('\n');
  };
  for (size_t k = 0; k < book.size(); ++k) {
    const Entry &e = book[k].entry;
    if (e.group) {
      flattener.Persons(k, &persons);
      std::string value;
      bool any = false;
      for (size_t member : persons) {
        if (mailboxOf[member].second == 0) continue;
        if (any) value.append(", ");
        value.append(mailboxes, mailboxOf[member].first, mailboxOf[member].second);
        any = true;
      }
      if (!any) {
        notes->warnings.push_back("group " + Quoted(e.name) + " has no persons" +
                                  (persons.empty() ? "" : " that can be written") +
                                  "; it gets no alias");
        continue;
      }
      AliasLine(e.name, value);
      continue;
    }
    if (mailboxOf[k].second != 0) {
      AliasLine(e.name,
                std::string_view(mailboxes).substr(mailboxOf[k].first, mailboxOf[k].second));
    }
  }
  return out;
}

std::string ExportJson(const std::vector<Exported> &book) {
  if (book.empty()) return "[]\n";
  std::string out, scratch;
  out.reserve(RoughSize(book, 112, 28));
  out.append("[\n");
  for (size_t k = 0; k < book.size(); ++k) {
    const Exported &e = book[k];
    out.append("  ");
    AppendEntryJson(e.entry, 0, true, &scratch, &out);
    if (e.entry.group) {
      out.append(", \"members\": [");
      for (size_t j = 0; j < e.members.size(); ++j) {
        if (j > 0) out.append(", ");
        AppendJsonString(book[e.members[j]].entry.name, &out);
      }
      out.push_back(']');
    }
    out.append(k + 1 < book.size() ? "},\n" : "}\n");
  }
  out.append("]\n");
  return out;
}

void AppendEntryJson(const Entry &entry, int index, bool exportForm, std::string *scratch,
                     std::string *out) {
  out->push_back('{');
  if (index > 0) {
    out->append("\"index\": ");
    out->append(std::to_string(index));
    out->append(", ");
  }
  out->append(entry.group ? "\"kind\": \"group\"" : "\"kind\": \"person\"");
  out->append(", \"name\": ");
  AppendJsonString(entry.name, out);
  if (exportForm) {
    out->append(", \"storedName\": ");
    StoredNameInto(entry, scratch);
    AppendJsonString(*scratch, out);
  }
  out->append(", \"sortWord\": ");
  AppendJsonString(std::string_view(entry.name).substr(entry.sortOffset), out);
  if (!entry.group) {
    out->append(", \"address\": ");
    AppendJsonString(entry.address, out);
  }
  out->append(", \"comment\": ");
  AppendJsonString(entry.comment, out);
}

std::string EntryJson(const Entry &entry, int index, const std::vector<std::string> *members) {
  std::string out, scratch;
  AppendEntryJson(entry, index, members != nullptr, &scratch, &out);
  if (members != nullptr && entry.group) {
    out += ", \"members\": [";
    for (size_t k = 0; k < members->size(); ++k) {
      if (k > 0) out += ", ";
      AppendJsonString((*members)[k], &out);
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

std::vector<std::string> ContentUids(const std::vector<Entry> &entries) {
  std::string block =
      UidBlock(entries.size(), [&](size_t k) -> const Entry & { return entries[k]; });
  std::vector<std::string> uids;
  uids.reserve(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) uids.emplace_back(UidAt(block, k));
  return uids;
}

}  // namespace abmtool

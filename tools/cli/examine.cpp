// dump and check: the book file as stored, read by the tool's own reader.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/shared.h"
#include "exchange/formats.h"
#include "exchange/rawbook.h"
#include "text/text.h"

namespace abmtool {

namespace {

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

std::string Label(const RawBook &book, size_t k) {
  const RawEntry &entry = book.entries[k];
  return std::string(entry.group ? "group " : "person ") + Quoted(entry.name) + " (entry " +
         std::to_string(k + 1) + ", offset " + std::to_string(entry.offset) + ")";
}

std::string TruncationText(const RawBook &book) {
  std::string where = "the file ends at offset " + std::to_string(book.truncatedAt);
  if (book.truncatedEntry == 0) return where + " inside its header (" + book.truncatedField + ")";
  return where + " inside entry " + std::to_string(book.truncatedEntry) + " of " +
         std::to_string(book.Count()) + " (" + book.truncatedField + ")";
}

constexpr size_t kIdCount = bookformat::kIdMask + 1;

// Index of the first entry of each ID, -1 for none.
std::vector<long> IdIndex(const RawBook &book) {
  std::vector<long> index(kIdCount, -1);
  for (size_t k = 0; k < book.entries.size(); ++k) {
    if (index[book.entries[k].id] < 0) index[book.entries[k].id] = static_cast<long>(k);
  }
  return index;
}

// The groups each group names among its members, by position in the file.
std::vector<std::vector<size_t>> GroupEdges(const RawBook &book) {
  std::vector<long> byId = IdIndex(book);
  std::vector<std::vector<size_t>> edges(book.entries.size());
  for (size_t k = 0; k < book.entries.size(); ++k) {
    if (!book.entries[k].group) continue;
    for (uint16_t member : book.entries[k].members) {
      if (member >= kIdCount || byId[member] < 0) continue;
      size_t target = static_cast<size_t>(byId[member]);
      if (book.entries[target].group) edges[k].push_back(target);
    }
  }
  return edges;
}

// The strongly connected component of each group (Tarjan), -1 for persons.
std::vector<long> Components(const RawBook &book, const std::vector<std::vector<size_t>> &edges) {
  size_t n = edges.size();
  std::vector<long> order(n, -1), low(n, 0), component(n, -1);
  std::vector<bool> onStack(n, false);
  std::vector<size_t> stack;
  long counter = 0, components = 0;
  std::function<void(size_t)> visit = [&](size_t v) {
    order[v] = low[v] = counter++;
    stack.push_back(v);
    onStack[v] = true;
    for (size_t w : edges[v]) {
      if (order[w] < 0) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (onStack[w]) {
        low[v] = std::min(low[v], order[w]);
      }
    }
    if (low[v] == order[v]) {
      size_t w = 0;
      do {
        w = stack.back();
        stack.pop_back();
        onStack[w] = false;
        component[w] = components;
      } while (w != v);
      ++components;
    }
  };
  for (size_t v = 0; v < n; ++v) {
    if (book.entries[v].group && order[v] < 0) visit(v);
  }
  return component;
}

// The shortest way from group `v` back to itself through groups of its
// component, as the groups after `v` in order.
std::vector<size_t> ShortestCycle(const std::vector<std::vector<size_t>> &edges,
                                  const std::vector<long> &component, size_t v) {
  std::vector<long> parent(edges.size(), -2);
  std::vector<size_t> queue{v};
  bool found = false;
  for (size_t head = 0; head < queue.size() && !found; ++head) {
    size_t u = queue[head];
    for (size_t w : edges[u]) {
      if (component[w] != component[v]) continue;
      if (w == v) {
        parent[v] = static_cast<long>(u);
        found = true;
        break;
      }
      if (parent[w] == -2) {
        parent[w] = static_cast<long>(u);
        queue.push_back(w);
      }
    }
  }
  std::vector<size_t> path{v};
  for (size_t u = static_cast<size_t>(parent[v]); u != v; u = static_cast<size_t>(parent[u])) {
    path.push_back(u);
  }
  return std::vector<size_t>(path.rbegin(), path.rend());
}

// One line for each group that contains itself: a group is on a cycle when
// its component has another group or it names itself.  The first 64 show
// the way back.
void FindCycles(const RawBook &book, std::vector<std::string> *problems) {
  std::vector<std::vector<size_t>> edges = GroupEdges(book);
  std::vector<long> component = Components(book, edges);
  std::vector<size_t> size(edges.size() + 1, 0);
  for (long c : component) {
    if (c >= 0) ++size[static_cast<size_t>(c)];
  }
  int paths = 0;
  for (size_t v = 0; v < edges.size(); ++v) {
    if (component[v] < 0) continue;
    bool self = false;
    for (size_t w : edges[v]) self = self || w == v;
    if (!self && size[static_cast<size_t>(component[v])] < 2) continue;
    std::string line = Label(book, v) + " contains itself";
    if (paths++ < 64) {
      line += ": " + Quoted(DisplayName(book.entries[v].name));
      for (size_t u : ShortestCycle(edges, component, v)) {
        line += " > " + Quoted(DisplayName(book.entries[u].name));
      }
    }
    problems->push_back(line);
  }
}

// Text that the tool would refuse today: characters no field may hold, and
// UTF-8 that an older tool copied into the book byte by byte.
void FindOddText(const RawBook &book, size_t k, std::vector<std::string> *problems) {
  const RawEntry &entry = book.entries[k];
  const std::pair<const char *, const std::string *> fields[] = {
      {"name", &entry.name}, {"address", &entry.address}, {"comment", &entry.comment}};
  for (const auto &[what, text] : fields) {
    std::string forbidden = ForbiddenByte(*text);
    std::string meant, problem;
    if (!forbidden.empty()) {
      problems->push_back(Label(book, k) + ": its " + what + " holds " + forbidden);
    } else if (LooksLikeUtf8(*text)) {
      std::string line =
          Label(book, k) + ": its " + what + " looks like UTF-8 stored as Windows-1252";
      if (Utf8ToBook(*text, &meant, &problem)) line += " (meant as " + Quoted(meant) + ")";
      problems->push_back(line);
    }
  }
}

// The library keeps a sorted file in file order and moves every entry of
// an unsorted one, so comparing its order with the file's shows, with the
// library's own collation, the first entry that is out of place.
void FindDisorder(const RawBook &book, const std::string &directory,
                  std::vector<std::string> *problems) {
  if (book.entries.size() < 2) return;
  Book library(directory);
  std::vector<Entry> loaded;
  if (library.instance == nullptr || !ReadEntries(library.instance, true, &loaded) ||
      loaded.size() != book.entries.size()) {
    problems->push_back("the library cannot load the book, so its order was not checked");
    return;
  }
  std::map<EntryKey, std::vector<size_t>> positions;
  for (size_t k = loaded.size(); k-- > 0;) positions[KeyOf(loaded[k])].push_back(k);
  std::vector<size_t> position(book.entries.size());
  for (size_t k = 0; k < book.entries.size(); ++k) {
    const RawEntry &raw = book.entries[k];
    Entry entry;
    entry.group = raw.group;
    entry.name = DisplayName(raw.name);
    entry.address = raw.address;
    entry.comment = raw.comment;
    auto found = positions.find(KeyOf(entry));
    if (found == positions.end() || found->second.empty()) return;
    position[k] = found->second.back();
    found->second.pop_back();
  }
  for (size_t k = 1; k < book.entries.size(); ++k) {
    if (position[k] < position[k - 1]) {
      problems->push_back("entries out of sorted order: " + Label(book, k) + " sorts before " +
                          Label(book, k - 1));
      return;
    }
  }
}

}  // namespace

namespace {

// dump's lines for the file's size, format mark and header count.
void DumpHeader(const std::string &shown, const RawBook &book) {
  if (book.oversized) {
    std::printf("%s: over %zu bytes, longer than any book; the rest is not read\n", shown.c_str(),
                book.bytes.size());
  } else {
    std::printf("%s: %zu bytes\n", shown.c_str(), book.bytes.size());
  }
  if (book.hasMark) {
    std::printf(
        "format mark %s%s\n", Hex(book.Mark(), 2).c_str(),
        book.MarkOk()
            ? ""
            : (" (not an address book: " + Hex(bookformat::kFormatMark, 2) + " expected)").c_str());
  }
  if (book.hasCount) {
    std::printf("header count %u (word %s%s)\n", book.Count(), Hex(book.countWord, 4).c_str(),
                (book.countWord & ~bookformat::kCountMask) != 0 ? ", bits 12-15 ignored" : "");
  }
}

// dump's lines for entry `k` as stored.
void DumpEntry(const RawBook &book, const std::vector<long> &byId, size_t k) {
  const RawEntry &entry = book.entries[k];
  std::printf("entry %zu at offset %zu: ID %u, %s", k + 1, entry.offset, entry.id,
              entry.group ? "group" : "person");
  if ((entry.idWord & bookformat::kSpareBits) != 0) {
    std::printf(" (ID word %s, bits 12-14 ignored)", Hex(entry.idWord, 4).c_str());
  }
  std::printf("\n");
  size_t offset = SortOffset(entry.name);
  std::printf("  name     %s", Quoted(entry.name).c_str());
  std::string display = DisplayName(entry.name);
  if (display != entry.name) std::printf(", shown as %s", Quoted(display).c_str());
  std::printf(", sort word %s\n", Quoted(display.substr(offset)).c_str());
  if (entry.group) {
    std::printf("  members  %zu", entry.members.size());
    for (size_t j = 0; j < entry.members.size(); ++j) {
      uint16_t member = entry.members[j];
      std::printf("%s %u", j == 0 ? ":" : ",", member);
      if (member >= kIdCount || byId[member] < 0) {
        std::printf(" (names no entry)");
      } else {
        std::printf(
            " %s",
            Quoted(DisplayName(book.entries[static_cast<size_t>(byId[member])].name)).c_str());
      }
    }
    std::printf("\n");
  } else {
    std::printf("  address  %s\n", Quoted(entry.address).c_str());
  }
  std::printf("  comment  %s\n", Quoted(entry.comment).c_str());
}

}  // namespace

int RunDump(const Command &command) {
  std::string path = BookFilePath(command.directory);
  RawBook book = ReadRawBook(path);
  if (book.status == RawBook::kMissing) {
    std::printf("%s: no such file (an empty book)\n", ShownPath(path).c_str());
    return kExitOk;
  }
  if (book.status == RawBook::kUnreadable) {
    Error("cannot read %s: %s", ShownPath(path).c_str(), book.error.c_str());
    return kExitIo;
  }
  DumpHeader(ShownPath(path), book);
  std::vector<long> byId = IdIndex(book);
  for (size_t k = 0; k < book.entries.size(); ++k) DumpEntry(book, byId, k);
  if (book.truncated) {
    std::printf("%s\n", TruncationText(book).c_str());
    return kExitFailed;
  }
  if (!book.MarkOk()) return kExitFailed;
  if (book.end < book.bytes.size()) {
    std::printf("%s%zu bytes after the last entry, from offset %zu (ignored)\n",
                book.oversized ? "over " : "", book.bytes.size() - book.end, book.end);
  } else {
    std::printf("end of the entries at offset %zu\n", book.end);
  }
  return kExitOk;
}

int RunCheck(const Command &command) {
  std::string path = BookFilePath(command.directory);
  RawBook book = ReadRawBook(path);
  if (book.status == RawBook::kMissing) {
    std::printf("%s: no such file; an empty book is sound\n", ShownPath(path).c_str());
    return kExitOk;
  }
  if (book.status == RawBook::kUnreadable) {
    Error("cannot read %s: %s", ShownPath(path).c_str(), book.error.c_str());
    return kExitIo;
  }
  std::vector<std::string> problems;
  if (book.hasMark && !book.MarkOk()) {
    problems.push_back("wrong format mark " + Hex(book.Mark(), 2) + " at offset 0 (" +
                       Hex(bookformat::kFormatMark, 2) + " expected)");
  }
  if (book.hasCount && (book.countWord & ~bookformat::kCountMask) != 0) {
    problems.push_back("header count word " + Hex(book.countWord, 4) +
                       " has bits 12-15 set; only " + std::to_string(book.Count()) +
                       " entries are read");
  }
  if (book.truncated) problems.push_back("truncated: " + TruncationText(book));
  if (book.MarkOk() && !book.truncated) {
    if (book.end < book.bytes.size()) {
      problems.push_back(
          (book.oversized ? "over " : "") + std::to_string(book.bytes.size() - book.end) +
          " trailing bytes after the last entry, from offset " + std::to_string(book.end));
    }
    std::vector<long> byId = IdIndex(book);
    for (size_t k = 0; k < book.entries.size(); ++k) {
      const RawEntry &entry = book.entries[k];
      if (entry.id != k + 1) {
        problems.push_back(Label(book, k) + " has ID " + std::to_string(entry.id) + ", not " +
                           std::to_string(k + 1) + " (IDs must be 1..N in file order)");
      }
      for (uint16_t member : entry.members) {
        if (member >= kIdCount || byId[member] < 0) {
          problems.push_back(Label(book, k) + " has member ID " + std::to_string(member) +
                             ", which names no entry");
        }
      }
      FindOddText(book, k, &problems);
    }
    FindCycles(book, &problems);
    FindDisorder(book, command.directory, &problems);
  }
  for (const std::string &problem : problems) std::printf("%s\n", problem.c_str());
  if (!problems.empty()) return kExitFailed;
  std::printf("%s: sound, %zu entries\n", ShownPath(path).c_str(), book.entries.size());
  return kExitOk;
}

}  // namespace abmtool

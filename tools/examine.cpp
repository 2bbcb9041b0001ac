// dump and check: the book file as stored, read by the tool's own reader.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cli.h"
#include "rawbook.h"

namespace abmtool {

namespace {

std::string Escaped(const std::string &text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

std::string Label(const RawBook &book, size_t k) {
  const RawEntry &entry = book.entries[k];
  return std::string(entry.group ? "group " : "person ") + Escaped(entry.name) + " (entry " +
         std::to_string(k + 1) + ", offset " + std::to_string(entry.offset) + ")";
}

std::string TruncationText(const RawBook &book) {
  std::string where = "the file ends at offset " + std::to_string(book.truncatedAt);
  if (book.truncatedEntry == 0) return where + " inside its header (" + book.truncatedField + ")";
  return where + " inside entry " + std::to_string(book.truncatedEntry) + " of " +
         std::to_string(book.Count()) + " (" + book.truncatedField + ")";
}

// Index of the first entry of each ID, -1 for none.
std::vector<long> IdIndex(const RawBook &book) {
  std::vector<long> index(4096, -1);
  for (size_t k = 0; k < book.entries.size(); ++k) {
    if (index[book.entries[k].id] < 0) index[book.entries[k].id] = static_cast<long>(k);
  }
  return index;
}

// One line for each group that contains itself, with the path that leads
// back to it.
void FindCycles(const RawBook &book, std::vector<std::string> *problems) {
  std::vector<long> byId = IdIndex(book);
  size_t n = book.entries.size();
  std::vector<std::vector<size_t>> edges(n);
  for (size_t k = 0; k < n; ++k) {
    if (!book.entries[k].group) continue;
    for (uint16_t member : book.entries[k].members) {
      if (member >= 4096 || byId[member] < 0) continue;
      size_t target = static_cast<size_t>(byId[member]);
      if (book.entries[target].group) edges[k].push_back(target);
    }
  }
  // Strongly connected components (Tarjan); a group is on a cycle when its
  // component has another group or it names itself.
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
  std::vector<size_t> size;
  for (size_t v = 0; v < n; ++v) {
    if (book.entries[v].group && order[v] < 0) visit(v);
  }
  size.assign(static_cast<size_t>(components), 0);
  for (size_t v = 0; v < n; ++v) {
    if (component[v] >= 0) ++size[static_cast<size_t>(component[v])];
  }
  int paths = 0;
  for (size_t v = 0; v < n; ++v) {
    if (component[v] < 0) continue;
    bool self = false;
    for (size_t w : edges[v]) self = self || w == v;
    if (!self && size[static_cast<size_t>(component[v])] < 2) continue;
    std::string line = Label(book, v) + " contains itself";
    // The shortest way back, through groups of the same component.
    if (paths++ < 64) {
      std::vector<long> parent(n, -2);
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
      line += ": ";
      line += Escaped(DisplayName(book.entries[v].name));
      for (auto it = path.rbegin(); it != path.rend(); ++it) {
        line += " > " + Escaped(DisplayName(book.entries[*it].name));
      }
    }
    problems->push_back(line);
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
  using Key = std::tuple<bool, std::string, std::string, std::string>;
  std::map<Key, std::vector<size_t>> positions;
  for (size_t k = loaded.size(); k-- > 0;) {
    const Entry &e = loaded[k];
    positions[Key{e.group, e.name, e.group ? "" : e.address, e.comment}].push_back(k);
  }
  std::vector<size_t> position(book.entries.size());
  for (size_t k = 0; k < book.entries.size(); ++k) {
    const RawEntry &e = book.entries[k];
    auto found =
        positions.find(Key{e.group, DisplayName(e.name), e.group ? "" : e.address, e.comment});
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

int RunDump(const Command &command) {
  std::string path = BookFilePath(command.directory);
  RawBook book = ReadRawBook(path);
  if (book.status == RawBook::kMissing) {
    std::printf("%s: no such file (an empty book)\n", path.c_str());
    return kExitOk;
  }
  if (book.status == RawBook::kUnreadable) {
    Error("cannot read %s: %s", path.c_str(), book.error.c_str());
    return kExitIo;
  }
  std::printf("%s: %zu bytes\n", path.c_str(), book.bytes.size());
  if (book.hasMark) {
    std::printf("format mark %s%s\n", Hex(book.Mark(), 2).c_str(),
                book.MarkOk() ? "" : " (not an address book: 0x02 expected)");
  }
  if (book.hasCount) {
    std::printf("header count %u (word %s%s)\n", book.Count(), Hex(book.countWord, 4).c_str(),
                (book.countWord & 0xF000) != 0 ? ", bits 12-15 ignored" : "");
  }
  std::vector<long> byId = IdIndex(book);
  for (size_t k = 0; k < book.entries.size(); ++k) {
    const RawEntry &entry = book.entries[k];
    std::printf("entry %zu at offset %zu: ID %u, %s", k + 1, entry.offset, entry.id,
                entry.group ? "group" : "person");
    if ((entry.idWord & 0x7000) != 0) {
      std::printf(" (ID word %s, bits 12-14 ignored)", Hex(entry.idWord, 4).c_str());
    }
    std::printf("\n");
    size_t offset = SortWordOffset(entry.name);
    std::printf("  name     %s", Escaped(entry.name).c_str());
    std::string display = DisplayName(entry.name);
    if (display != entry.name) std::printf(", shown as %s", Escaped(display).c_str());
    std::printf(", sort word %s\n", Escaped(display.substr(offset)).c_str());
    if (entry.group) {
      std::printf("  members  %zu", entry.members.size());
      for (size_t j = 0; j < entry.members.size(); ++j) {
        uint16_t member = entry.members[j];
        std::printf("%s %u", j == 0 ? ":" : ",", member);
        if (member >= 4096 || byId[member] < 0) {
          std::printf(" (names no entry)");
        } else {
          std::printf(" %s", Escaped(DisplayName(book.entries[byId[member]].name)).c_str());
        }
      }
      std::printf("\n");
    } else {
      std::printf("  address  %s\n", Escaped(entry.address).c_str());
    }
    std::printf("  comment  %s\n", Escaped(entry.comment).c_str());
  }
  if (book.truncated) {
    std::printf("%s\n", TruncationText(book).c_str());
    return kExitFailed;
  }
  if (!book.MarkOk()) return kExitFailed;
  if (book.end < book.bytes.size()) {
    std::printf("%zu bytes after the last entry, from offset %zu (ignored)\n",
                book.bytes.size() - book.end, book.end);
  } else {
    std::printf("end of the entries at offset %zu\n", book.end);
  }
  return kExitOk;
}

int RunCheck(const Command &command) {
  std::string path = BookFilePath(command.directory);
  RawBook book = ReadRawBook(path);
  if (book.status == RawBook::kMissing) {
    std::printf("%s: no such file; an empty book is sound\n", path.c_str());
    return kExitOk;
  }
  if (book.status == RawBook::kUnreadable) {
    Error("cannot read %s: %s", path.c_str(), book.error.c_str());
    return kExitIo;
  }
  std::vector<std::string> problems;
  if (book.hasMark && !book.MarkOk()) {
    problems.push_back("wrong format mark " + Hex(book.Mark(), 2) + " at offset 0 (0x02 expected)");
  }
  if (book.hasCount && (book.countWord & 0xF000) != 0) {
    problems.push_back("header count word " + Hex(book.countWord, 4) +
                       " has bits 12-15 set; only " + std::to_string(book.Count()) +
                       " entries are read");
  }
  if (book.truncated) problems.push_back("truncated: " + TruncationText(book));
  if (book.MarkOk() && !book.truncated) {
    if (book.end < book.bytes.size()) {
      problems.push_back(std::to_string(book.bytes.size() - book.end) +
                         " trailing bytes after the last entry, from offset " +
                         std::to_string(book.end));
    }
    std::vector<long> byId = IdIndex(book);
    for (size_t k = 0; k < book.entries.size(); ++k) {
      const RawEntry &entry = book.entries[k];
      if (entry.id != k + 1) {
        problems.push_back(Label(book, k) + " has ID " + std::to_string(entry.id) + ", not " +
                           std::to_string(k + 1) + " (IDs must be 1..N in file order)");
      }
      for (uint16_t member : entry.members) {
        if (member >= 4096 || byId[member] < 0) {
          problems.push_back(Label(book, k) + " has member ID " + std::to_string(member) +
                             ", which names no entry");
        }
      }
    }
    FindCycles(book, &problems);
    FindDisorder(book, command.directory, &problems);
  }
  for (const std::string &problem : problems) std::printf("%s\n", problem.c_str());
  if (!problems.empty()) return kExitFailed;
  std::printf("%s: sound, %zu entries\n", path.c_str(), book.entries.size());
  return kExitOk;
}

}  // namespace abmtool

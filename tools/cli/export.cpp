// export: the book through the library into one of the export formats.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/shared.h"
#include "exchange/entry.h"
#include "exchange/formats.h"
#include "exchange/output.h"
#include "exchange/text_index.h"
#include "exchange/writers.h"
#include "system/system.h"
#include "text/text.h"

namespace abmtool {

namespace {

// Every entry with, for groups, the entries its members are.  Members come
// from ABMExpandGroup, which names no IDs, so each is matched to the first
// entry with the same kind and strings (identical entries are one person to
// a reader of the export).
bool CollectBook(ABMInstance *instance, std::vector<Exported> *out) {
  // A view held over the whole walk keeps the book loaded, so that each
  // group's expansion looks at the file's stamp instead of reading it.
  ABMViewHandle held = ABMInitView(instance, 1);
  std::vector<Entry> entries;
  if (held == nullptr || !ReadEntries(instance, true, &entries)) {
    if (held != nullptr) ABMFreeView(held);
    return false;
  }
  auto hashOf = [](const Entry &e) {
    return HashText(e.comment, HashText(e.address, HashText(e.name, HashNumber(e.group ? 1 : 0))));
  };
  auto same = [](const Entry &a, const Entry &b) {
    return a.group == b.group && a.name == b.name && a.address == b.address &&
           a.comment == b.comment;
  };
  TextIndex byContent;  // the first entry of each content
  ReserveIndex(&byContent, entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    uint64_t hash = hashOf(entries[k]);
    if (FindInIndex(byContent, hash, [&](size_t j) { return same(entries[j], entries[k]); }) < 0) {
      AddToIndex(&byContent, hash, k);
    }
  }
  std::vector<size_t> groups;  // the groups met so far
  out->resize(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    Exported &exported = (*out)[k];
    if (entries[k].group) {
      bool shadowed = false;
      for (size_t j : groups) shadowed = shadowed || SameName(entries[j].name, entries[k].name);
      groups.push_back(k);
      if (shadowed) {
        // The library finds groups by name, and an earlier one has it.
        Warning("group %s has the name of an earlier group; its members are not exported",
                Quoted(entries[k].name).c_str());
      } else {
        ABMGroupItem *first = ABMExpandGroup(instance, entries[k].name.c_str(), 0);
        for (ABMGroupItem *item = first; item != nullptr; item = item->next) {
          Entry member = EntryOf(*item);
          long found = FindInIndex(byContent, hashOf(member),
                                   [&](size_t j) { return same(entries[j], member); });
          if (found >= 0) exported.members.push_back(static_cast<size_t>(found));
        }
        ABMFreeGroup(first);
      }
    }
  }
  ABMFreeView(held);
  for (size_t k = 0; k < entries.size(); ++k) (*out)[k].entry = std::move(entries[k]);
  return true;
}

// Standard output, or the file of -o through a temporary file.
bool WriteAll(const std::string &path, const std::string &text, std::string *error) {
  if (!path.empty()) return WriteOutputFile(path, text, error);
  // The formats bring their own line ends.
  BinaryStandardOutput();
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!(std::fflush(stdout) == 0 && ok)) {
    *error = std::string("cannot write the output: ") + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

}  // namespace

int RunExport(const Command &command) {
  std::string format = command.Has("--format") ? command.Value("--format") : "vcard";
  Book book(command.directory);
  std::vector<Exported> entries;
  if (book.instance == nullptr || !CollectBook(book.instance, &entries)) {
    Error("%s", DescribeUnreadable(book).c_str());
    return kExitIo;
  }
  // Every format is UTF-8, which has no character for the bytes that
  // Windows-1252 leaves undefined.
  for (const Exported &e : entries) {
    for (const std::string *text : {&e.entry.name, &e.entry.address, &e.entry.comment}) {
      for (char c : *text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80 || u >= 0xA0 || !IsUndefinedByte(u)) continue;
        Error(
            "cannot export %s %s: it holds byte 0x%02X, which Windows-1252 leaves undefined "
            "(see 'abm check'); nothing written",
            e.entry.group ? "group" : "person", Quoted(e.entry.name).c_str(),
            static_cast<unsigned char>(c));
        return kExitFailed;
      }
    }
  }
  ExportNotes notes;
  std::string text = format == "vcard"  ? ExportVcard(entries, &notes)
                     : format == "csv"  ? ExportCsv(entries)
                     : format == "mutt" ? ExportMutt(entries, &notes)
                                        : ExportJson(entries);
  for (const std::string &warning : notes.warnings) Warning("%s", warning.c_str());
  for (const std::string &leftOut : notes.leftOut) Warning("%s", leftOut.c_str());
  std::string output = command.Value("--output");
  std::string error;
  if (!WriteAll(output, text, &error)) {
    Error("%s", error.c_str());
    return kExitIo;
  }
  // The rest is written; what was left out makes the export a partial one.
  return notes.leftOut.empty() ? kExitOk : kExitFailed;
}

}  // namespace abmtool

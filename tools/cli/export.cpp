// export: the book through the library into one of the export formats.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "exchange/entry.h"
#include "exchange/formats.h"
#include "exchange/output.h"
#include "exchange/writers.h"
#include "system/system.h"
#include "system/text.h"

namespace abmtool {

namespace {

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
  std::vector<std::string> warnings;
  std::string text = format == "vcard"  ? ExportVcard(entries)
                     : format == "csv"  ? ExportCsv(entries)
                     : format == "mutt" ? ExportMutt(entries, &warnings)
                                        : ExportJson(entries);
  for (const std::string &warning : warnings) Warning("%s", warning.c_str());
  std::string output = command.Value("--output");
  std::string error;
  if (!WriteAll(output, text, &error)) {
    Error("%s", error.c_str());
    return kExitIo;
  }
  return kExitOk;
}

}  // namespace abmtool

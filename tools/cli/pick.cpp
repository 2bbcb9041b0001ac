#include "cli/pick.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/internal.h"
#include "exchange/formats.h"
#include "sync/sync.h"
#include "system/system.h"

namespace abmtool {

namespace {

// The base letters of Windows-1252's accented letters, 0xC0-0xFF; "" keeps
// the byte (× and ÷).
const char *const kUnaccentedHigh[64] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I",  "I",
    "D", "N", "O", "O", "O", "O", "O",  "",  "O", "U", "U", "U", "U", "Y", "TH", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "y"};

// The letters Windows-1252 keeps in 0x80-0x9F: Š Œ Ž š œ ž Ÿ.
const char *Unaccented(unsigned char c) {
  if (c >= 0xC0) return kUnaccentedHigh[c - 0xC0];
  switch (c) {
    case 0x8A:
      return "S";
    case 0x8C:
      return "OE";
    case 0x8E:
      return "Z";
    case 0x9A:
      return "s";
    case 0x9C:
      return "oe";
    case 0x9E:
      return "z";
    case 0x9F:
      return "Y";
    default:
      return "";
  }
}

const char kNumbersHeader[] = "abm numbers 1";
// The digest place of a number no listing has shown yet.
const std::string kUnseen(16, '-');
// A book's numbers: one digest of 16 hex digits and a newline an entry.
const size_t kNumbersLimit = 64 + 17 * static_cast<size_t>(ABM_MAX_ENTRIES);

// Where the user's last listing of a book is kept: in the user's state
// directory, not beside the book, so that each user's numbers are their
// own and a book nobody may write to still has them.  "" when there is no
// home.
std::string NumbersDirectory() {
  std::string state = Environment("XDG_STATE_HOME").value_or("");
  // A relative XDG_STATE_HOME is to be ignored.
  bool absolute = !state.empty() && (state[0] == '/' || (state.size() > 1 && state[1] == ':'));
  std::string home = absolute ? state : StateHomeFallback();
  if (home.empty()) return "";
  return home + SeparatorAfter(home) + "abm";
}

// The file of one book's numbers, named by the digest of its directory's
// full path.
std::string NumbersName(const std::string &directory) {
  std::error_code failure;
  std::filesystem::path path =
      std::filesystem::absolute(FileSystemPath(directory.empty() ? "." : directory), failure);
  std::u8string normal = path.lexically_normal().generic_u8string();
  std::string full = failure ? directory : std::string(normal.begin(), normal.end());
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  char name[40];
  std::snprintf(name, sizeof name, "numbers-%016llx", static_cast<unsigned long long>(Fnv64(full)));
  return name;
}

std::string NumbersPath(const std::string &directory) {
  std::string home = NumbersDirectory();
  if (home.empty()) return "";
  return home + SeparatorAfter(home) + NumbersName(directory);
}

std::string DigestOf(const Entry &entry) {
  uint64_t digest =
      EntryDigest(BookView{entry.group, entry.StoredName(), entry.address, entry.comment});
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  return text;
}

// The numbers file as it stands; "" when there is none, or one too long
// to be one.
std::string NumbersFileText(const std::string &directory) {
  std::string path = NumbersPath(directory);
  FILE *file = path.empty() ? nullptr : std::fopen(SystemPath(path).c_str(), "rb");
  if (file == nullptr) return "";
  std::string text;
  char buffer[4096];
  size_t got = 0;
  while (text.size() <= kNumbersLimit && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
  }
  std::fclose(file);
  return text.size() > kNumbersLimit ? "" : text;
}

// The digests the last listing showed, in its order; empty when none is
// remembered or the file is not whole.
std::vector<std::string> RememberedDigests(const std::string &directory) {
  std::vector<std::string> digests;
  std::string text = NumbersFileText(directory);
  std::string header = std::string(kNumbersHeader) + "\n";
  if (text.compare(0, header.size(), header) != 0) return digests;
  size_t at = header.size();
  while (at + 17 <= text.size() && text[at + 16] == '\n') {
    digests.push_back(text.substr(at, 16));
    at += 17;
  }
  // A file cut short by a crash or a second listing writing it at once
  // ends without "end": then nothing is remembered.
  if (text.compare(at, std::string::npos, "end\n") != 0) digests.clear();
  return digests;
}

}  // namespace

// `argument` as typed, quoted for a message: the user's own text, not its
// stored form.
std::string Typed(const std::string &argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string SearchFolded(const std::string &book) {
  std::string folded;
  folded.reserve(book.size());
  for (char c : book) {
    unsigned char byte = static_cast<unsigned char>(c);
    const char *base = byte >= 0x80 ? Unaccented(byte) : "";
    if (*base == 0) {
      folded.push_back(static_cast<char>(TextFoldByte(byte)));
      continue;
    }
    for (const char *letter = base; *letter != 0; ++letter) {
      folded.push_back(static_cast<char>(TextFoldByte(static_cast<unsigned char>(*letter))));
    }
  }
  return folded;
}

bool SearchMatches(const Entry &entry, const std::string &term) {
  if (term.empty()) return true;
  std::string folded = SearchFolded(term);
  for (const std::string *text : {&entry.name, &entry.address, &entry.comment}) {
    if (SearchFolded(*text).find(folded) != std::string::npos) return true;
  }
  return false;
}

bool NamesMatch(const std::string &name, const std::string &typed) {
  return SameName(name, typed) || SearchFolded(name) == SearchFolded(typed);
}

std::vector<SetEntry> NumberEntries(const std::vector<Entry> &entries) {
  std::vector<SetEntry> numbered(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    numbered[k].entry = entries[k];
    numbered[k].number = static_cast<long>(k + 1);
  }
  return numbered;
}

void RememberNumbers(const std::string &directory, const std::vector<SetEntry> &entries,
                     const std::vector<const SetEntry *> &shown) {
  std::string home = NumbersDirectory(), error;
  if (home.empty() ||
      (StatDirectory(home) != kDirectoryPresent && !MakeDirectories(home, &error))) {
    return;
  }
  // Each number keeps what the user last saw with it: a listing of some
  // entries leaves the others' numbers as an earlier listing showed them.
  std::vector<std::string> digests;
  if (shown.size() < entries.size()) digests = RememberedDigests(directory);
  if (digests.size() < entries.size()) digests.resize(entries.size(), kUnseen);
  for (const SetEntry *entry : shown) {
    size_t at = static_cast<size_t>(entry->number - 1);
    if (entry->number >= 1 && at < digests.size()) digests[at] = DigestOf(entry->entry);
  }
  std::string text = std::string(kNumbersHeader) + "\n";
  for (const std::string &digest : digests) text += digest + "\n";
  text += "end\n";
  // The same listing again writes nothing.
  if (NumbersFileText(directory) == text) return;
  // Through a temporary file and a rename, so that a reader sees the old
  // numbers or the new, never a mixture.
  WriteFileAtomically(home, NumbersName(directory), text, &error);
}

std::string StaleNumber(const std::string &directory, const std::vector<SetEntry> &entries,
                        long index) {
  std::vector<std::string> digests = RememberedDigests(directory);
  const SetEntry *now = Numbered(entries, index);
  if (now == nullptr || digests.empty()) return "";
  size_t at = static_cast<size_t>(index - 1);
  // A number no listing showed tells nothing but itself.
  if (at >= digests.size() || digests[at] == kUnseen || digests[at] == DigestOf(now->entry)) {
    return "";
  }
  return "number " + std::to_string(index) + " is " + Quoted(now->entry.name) +
         " now, not the entry the last 'abm list' showed with that number (the book has "
         "changed since); list again, or give the name";
}

std::string NumbersText(const std::vector<const SetEntry *> &found) {
  std::string text = found.size() == 1 ? "number " : "numbers ";
  for (size_t k = 0; k < found.size(); ++k) {
    if (k > 0) text += k + 1 == found.size() ? " and " : ", ";
    text += std::to_string(found[k]->number);
  }
  return text;
}

std::vector<const SetEntry *> Pick(const std::vector<SetEntry> &entries,
                                   const std::vector<const SetEntry *> &among,
                                   const std::string &argument, const PickRules &rules,
                                   std::string *why) {
  long index = 0;
  bool digits = !argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    const SetEntry *entry = ParseIndex(argument, &index) ? Numbered(entries, index) : nullptr;
    if (entry == nullptr) {
      *why = "bad index " + argument + ": the book has " + CountText(entries);
      return {};
    }
    *why = StaleNumber(rules.directory, entries, index);
    if (!why->empty()) return {};
    return {entry};
  }
  std::string name, problem;
  if (!ArgumentToBook(argument, &name, &problem)) {
    *why = "cannot take the name " + Typed(argument) + ": " + problem;
    return {};
  }
  // The exact name first, so that "Muller" names Muller beside Müller.
  std::vector<const SetEntry *> found;
  for (const SetEntry *entry : among) {
    if (SameName(entry->entry.name, name)) found.push_back(entry);
  }
  bool exact = !found.empty();
  for (const SetEntry *entry : among) {
    if (!exact && NamesMatch(entry->entry.name, name)) found.push_back(entry);
  }
  bool searched = found.empty() && rules.bySearch;
  for (const SetEntry *entry : among) {
    if (searched && SearchMatches(entry->entry, name)) found.push_back(entry);
  }
  if (found.size() == 1 || (exact && rules.allSameName)) return found;
  if (found.empty()) {
    *why = "no entry named " + Typed(argument) + (rules.bySearch ? ", and none holds it" : "") +
           " (see 'abm list')";
    return {};
  }
  // The numbers in the message are the ones to type next.
  RememberNumbers(rules.directory, entries, found);
  *why = Typed(argument) + (searched ? " matches " : " names ") + std::to_string(found.size()) +
         " entries (" + NumbersText(found) + " of 'abm list'); give the number instead";
  return {};
}

const SetEntry *PickArgument(const Command &command, const std::vector<SetEntry> &entries) {
  std::vector<const SetEntry *> everyone;
  for (const SetEntry &entry : entries) everyone.push_back(&entry);
  PickRules rules;
  rules.directory = command.directory;
  rules.bySearch = true;
  std::string why;
  std::vector<const SetEntry *> found = Pick(entries, everyone, command.args[0], rules, &why);
  if (found.empty()) Error("%s", why.c_str());
  return found.empty() ? nullptr : found[0];
}

}  // namespace abmtool

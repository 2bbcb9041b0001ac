#include "cli/pick.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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

const char kNumbersHeader[] = "abm numbers 1\n";
const size_t kNumbersHeaderSize = sizeof kNumbersHeader - 1;
const char kNumbersEnd[] = "end\n";
const size_t kNumbersEndSize = sizeof kNumbersEnd - 1;
// The digest place of a number no listing has shown yet.
const char kUnseen[] = "----------------";
// A book's numbers: one digest of 16 hex digits and a newline an entry.
const size_t kDigestLine = 17;
const size_t kNumbersLimit = 64 + kDigestLine * static_cast<size_t>(ABM_MAX_ENTRIES);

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

// The 16 hex digits of a digest as the numbers file holds it.
void DigestText(uint64_t digest, char text[16]) {
  static const char kHexDigits[] = "0123456789abcdef";
  for (int k = 15; k >= 0; --k) {
    text[k] = kHexDigits[digest & 0xF];
    digest >>= 4;
  }
}

uint64_t DigestOf(const Entry &entry) {
  return EntryDigest(entry.group, entry.name.c_str(), entry.sortOffset, entry.address.c_str(),
                     entry.comment.c_str());
}

// The numbers file as it stands, and the digests the last listing showed
// in it.
struct RememberedNumbers {
  std::string text;  // "" when there is none, or one too long to be one
  size_t count = 0;  // digests, at kNumbersHeaderSize + kDigestLine * k; 0 when not whole

  const char *Digest(size_t k) const { return text.data() + kNumbersHeaderSize + kDigestLine * k; }
};

RememberedNumbers ReadRememberedNumbers(const std::string &path) {
  RememberedNumbers numbers;
  FILE *file = path.empty() ? nullptr : std::fopen(SystemPath(path).c_str(), "rb");
  if (file == nullptr) return numbers;
  // One read past the limit tells a file too long to be one.
  std::string &text = numbers.text;
  size_t got = 0, read = 0;
  text.resize(kNumbersLimit + 1);
  while (got < text.size() && (read = std::fread(&text[got], 1, text.size() - got, file)) > 0) {
    got += read;
  }
  std::fclose(file);
  text.resize(got > kNumbersLimit ? 0 : got);
  if (text.compare(0, kNumbersHeaderSize, kNumbersHeader) != 0) return numbers;
  size_t at = kNumbersHeaderSize, count = 0;
  while (at + kDigestLine <= text.size() && text[at + kDigestLine - 1] == '\n') {
    at += kDigestLine;
    ++count;
  }
  // A file cut short by a crash or a second listing writing it at once
  // ends without "end": then nothing is remembered.
  if (text.compare(at, std::string::npos, kNumbersEnd) == 0) numbers.count = count;
  return numbers;
}

}  // namespace

// The numbers file a listing leaves, written as the listing goes: compared
// with the file as it stands, and built anew only from the first byte
// that differs, so that the same listing again costs one read and writes
// nothing.
struct NumbersRecord::Writer {
  RememberedNumbers old;
  std::string fresh;  // the whole new text once it differs from the old
  size_t length = 0;  // bytes of the new text so far
  bool differs = false;

  void Put(const char *bytes, size_t size) {
    if (!differs) {
      if (length + size <= old.text.size() &&
          std::memcmp(old.text.data() + length, bytes, size) == 0) {
        length += size;
        return;
      }
      differs = true;
      fresh.reserve(kNumbersHeaderSize + kDigestLine * (old.count + 1) + kNumbersEndSize);
      fresh.assign(old.text, 0, length);
    }
    fresh.append(bytes, size);
    length += size;
  }
  void PutDigest(const char digest[16]) {
    char line[kDigestLine];
    std::memcpy(line, digest, 16);
    line[16] = '\n';
    Put(line, kDigestLine);
  }
};

NumbersRecord::NumbersRecord(const std::string &directory, size_t entries) : entryCount(entries) {
  stateHome = NumbersDirectory();
  std::string error;
  if (stateHome.empty() ||
      (StatDirectory(stateHome) != kDirectoryPresent && !MakeDirectories(stateHome, &error))) {
    return;
  }
  fileName = NumbersName(directory);
  writer = std::make_unique<Writer>();
  writer->old = ReadRememberedNumbers(stateHome + SeparatorAfter(stateHome) + fileName);
  writer->Put(kNumbersHeader, kNumbersHeaderSize);
}

NumbersRecord::~NumbersRecord() = default;

void NumbersRecord::Next(const uint64_t *digest) {
  if (writer == nullptr || passed >= entryCount) return;
  // Each number keeps what the user last saw with it: a listing of some
  // entries leaves the others' numbers as an earlier listing showed them.
  char text[16];
  if (digest != nullptr) {
    DigestText(*digest, text);
    ++shownCount;
  } else if (passed < writer->old.count) {
    std::memcpy(text, writer->old.Digest(passed), 16);
  } else {
    std::memcpy(text, kUnseen, 16);
  }
  writer->PutDigest(text);
  ++passed;
}

void NumbersRecord::Finish() {
  if (writer == nullptr) return;
  while (passed < entryCount) Next(nullptr);
  // A listing of some entries keeps the numbers the earlier one showed
  // past the book's end too.
  for (size_t k = entryCount; shownCount < entryCount && k < writer->old.count; ++k) {
    writer->PutDigest(writer->old.Digest(k));
  }
  writer->Put(kNumbersEnd, kNumbersEndSize);
  bool same = !writer->differs && writer->length == writer->old.text.size();
  std::string error;
  // Through a temporary file and a rename, so that a reader sees the old
  // numbers or the new, never a mixture.
  if (!same) WriteFileAtomically(stateHome, fileName, writer->fresh, &error);
  writer.reset();
}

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

namespace {

// What each byte of book text folds to for searching: one or two bytes.
struct SearchFolds {
  char text[256][2];
  unsigned char length[256];
};

const SearchFolds &SearchFoldTable() {
  static const SearchFolds table = [] {
    SearchFolds folds = {};
    for (unsigned byte = 0; byte < 256; ++byte) {
      const char *base = byte >= 0x80 ? Unaccented(static_cast<unsigned char>(byte)) : "";
      if (*base == 0) {
        folds.text[byte][0] = static_cast<char>(TextFoldByte(static_cast<unsigned char>(byte)));
        folds.length[byte] = 1;
        continue;
      }
      for (const char *letter = base; *letter != 0; ++letter) {
        folds.text[byte][folds.length[byte]++] =
            static_cast<char>(TextFoldByte(static_cast<unsigned char>(*letter)));
      }
    }
    return folds;
  }();
  return table;
}

void AppendSearchFolded(const char *text, size_t size, std::string *out) {
  // The table is built at the first text to fold: a listing without a
  // term never needs it.
  if (size == 0) return;
  const SearchFolds &folds = SearchFoldTable();
  for (size_t k = 0; k < size; ++k) {
    unsigned char byte = static_cast<unsigned char>(text[k]);
    out->append(folds.text[byte], folds.length[byte]);
  }
}

}  // namespace

std::string SearchFolded(const std::string &book) {
  std::string folded;
  folded.reserve(book.size());
  AppendSearchFolded(book.data(), book.size(), &folded);
  return folded;
}

SearchTerm::SearchTerm(const std::string &term) : folded(SearchFolded(term)) {}

bool SearchTerm::FoundIn(const char *text) const {
  if (folded.empty()) return true;
  scratch.clear();
  AppendSearchFolded(text, std::strlen(text), &scratch);
  return scratch.find(folded) != std::string::npos;
}

bool SearchMatches(const Entry &entry, const std::string &term) {
  if (term.empty()) return true;
  SearchTerm search(term);
  return search.FoundIn(entry.name.c_str()) || search.FoundIn(entry.address.c_str()) ||
         search.FoundIn(entry.comment.c_str());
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
  std::vector<const SetEntry *> byNumber(entries.size(), nullptr);
  for (const SetEntry *entry : shown) {
    size_t at = static_cast<size_t>(entry->number - 1);
    if (entry->number >= 1 && at < byNumber.size()) byNumber[at] = entry;
  }
  NumbersRecord record(directory, entries.size());
  for (const SetEntry *entry : byNumber) {
    uint64_t digest = entry != nullptr ? DigestOf(entry->entry) : 0;
    record.Next(entry != nullptr ? &digest : nullptr);
  }
  record.Finish();
}

std::string StaleNumber(const std::string &directory, const std::vector<SetEntry> &entries,
                        long index) {
  std::string home = NumbersDirectory();
  if (home.empty()) return "";
  RememberedNumbers remembered =
      ReadRememberedNumbers(home + SeparatorAfter(home) + NumbersName(directory));
  const SetEntry *now = Numbered(entries, index);
  if (now == nullptr || remembered.count == 0) return "";
  size_t at = static_cast<size_t>(index - 1);
  // A number no listing showed tells nothing but itself.
  if (at >= remembered.count) return "";
  const char *digest = remembered.Digest(at);
  char current[16];
  DigestText(DigestOf(now->entry), current);
  if (std::memcmp(digest, kUnseen, 16) == 0 || std::memcmp(digest, current, 16) == 0) return "";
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

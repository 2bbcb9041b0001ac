#include "cli/pick.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/internal.h"
#include "cli/shared.h"
#include "exchange/formats.h"
#include "sync/sync.h"
#include "system/files.h"
#include "system/system.h"
#include "text/text.h"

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
// full path with every link resolved: "-C booklink" and "-C book" are one
// book, and so share their numbers.
std::string NumbersName(const std::string &directory) {
  std::error_code failure;
  std::filesystem::path given = FileSystemPath(directory.empty() ? "." : directory);
  std::filesystem::path path = std::filesystem::weakly_canonical(given, failure);
  if (failure) path = std::filesystem::absolute(given, failure).lexically_normal();
  std::u8string normal = path.generic_u8string();
  std::string full = failure ? directory : std::string(normal.begin(), normal.end());
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  char name[40];
  std::snprintf(name, sizeof name, "numbers-%016llx", static_cast<unsigned long long>(Fnv64(full)));
  return name;
}

// Where one book's numbers are kept; `problem` says why they cannot be
// ("" when they can): no home, a state directory that cannot be made, is
// not a directory, is another user's or may not be written.
struct NumbersPlace {
  std::string directory, name, problem;
  std::string Path() const { return directory + SeparatorAfter(directory) + name; }
};

NumbersPlace FindNumbersPlace(const std::string &book) {
  NumbersPlace place;
  place.directory = NumbersDirectory();
  if (place.directory.empty()) {
    place.problem = "there is no home directory to keep them in";
    return place;
  }
  std::string error;
  if (StatDirectory(place.directory) == kDirectoryMissing &&
      !MakeDirectories(place.directory, &error)) {
    place.problem = ShownPath(error);
    return place;
  }
  std::string why = OwnDirectoryProblem(place.directory);
  if (!why.empty()) {
    place.problem = ShownPath(place.directory) + ": " + why;
    return place;
  }
  place.name = NumbersName(book);
  return place;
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

// The numbers kept at `place`; *problem says why the file there cannot be
// read as the user's own ("" when it can, or when there is none).  A FIFO,
// a link or another user's file is never opened for reading.
RememberedNumbers ReadRememberedNumbers(const NumbersPlace &place, std::string *problem) {
  RememberedNumbers numbers;
  std::string &text = numbers.text;
  FileRead read = ReadOwnFile(place.Path(), kNumbersLimit, &text);
  std::string shown = ShownPath(place.Path());
  switch (read.outcome) {
    case kReadOk:
    case kReadMissing:
      break;
    case kReadNotRegular:
    case kReadLink:  // ReadOwnFile gives kReadNotRegular for a link
      *problem = shown + " is not a regular file";
      break;
    case kReadNotOwned:
      *problem = shown + " belongs to another user";
      break;
    case kReadTooLarge:
      *problem = shown + " is too large to be a listing's";
      break;
    case kReadFailed:
      *problem = shown + ": " + read.reason;
      break;
  }
  if (read.outcome != kReadOk) text.clear();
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

namespace {

// Says once a run that the numbers shown cannot be kept, so that the user
// knows a later command must name the entry.
void WarnNumbersNotKept(const std::string &problem) {
  static bool warned = false;
  if (warned) return;
  warned = true;
  Warning(
      "the numbers shown cannot be kept (%s): give a later command the entry's name, not its "
      "number",
      problem.c_str());
}

}  // namespace

NumbersRecord::NumbersRecord(const std::string &directory, size_t entries) : entryCount(entries) {
  NumbersPlace place = FindNumbersPlace(directory);
  if (!place.problem.empty()) {
    WarnNumbersNotKept(place.problem);
    return;
  }
  stateHome = place.directory;
  fileName = place.name;
  writer = std::make_unique<Writer>();
  // A file that cannot be read as the user's own is replaced, never read.
  std::string unreadable;
  writer->old = ReadRememberedNumbers(place, &unreadable);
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
  if (!same && !WriteFileAtomically(stateHome, fileName, writer->fresh, &error)) {
    // The old numbers must not outlive a listing that showed others.
    std::string ignored;
    RemoveName(stateHome + SeparatorAfter(stateHome) + fileName, &ignored);
    WarnNumbersNotKept(ShownPath(error));
  }
  writer.reset();
}

// `argument` as typed, quoted for a message: the user's own text, not its
// stored form.
std::string Typed(const std::string &argument) { return TerminalText(argument, true); }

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
  NumbersPlace place = FindNumbersPlace(directory);
  std::string problem = place.problem;
  RememberedNumbers remembered;
  if (problem.empty()) remembered = ReadRememberedNumbers(place, &problem);
  // Numbers that cannot be checked are not taken: the book may have
  // changed since the listing.
  if (!problem.empty()) {
    return "cannot take number " + std::to_string(index) + ": the numbers the last listing " +
           "showed cannot be read (" + problem + "); give the entry's name instead";
  }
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

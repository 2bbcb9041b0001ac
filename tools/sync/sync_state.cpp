// What abm sync remembers: the vdir's state file, the book's edit journal,
// digests, UIDs and atomic file replacement.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sync/sync.h"

#include "api/internal.h"
#include "system/files.h"
#include "system/system.h"

namespace abmtool {

namespace {

// Version 1 had no group names and no cards apart; it is read still.
const char kStateMagic[] = "abm sync state 2";
const char kStateMagicBefore[] = "abm sync state 1";
const char kJournalName[] = "ADDRBOOK.EDITS";
const char kTemporarySuffix[] = ".abm-new";

// What a sync reads at most.  A state of a full book with its groups takes
// a few megabytes, and the edits between two syncs a few kilobytes; more
// is a damaged or a planted file, refused before it is read.
const uint64_t kStateLimit = uint64_t{32} << 20;
const uint64_t kJournalLimit = uint64_t{16} << 20;

std::string Megabytes(uint64_t bytes) {
  return std::to_string((bytes + (uint64_t{1} << 20) - 1) >> 20) + " MB";
}

std::string JoinPath(const std::string &directory, const std::string &name) {
  if (directory.empty()) return name;
  char last = directory.back();
  return last == '/' || last == '\\' ? directory + name
                                     : directory + SeparatorAfter(directory) + name;
}

// Tabs and line ends would break the state's lines, and "/" the items of a
// list; "%" escapes them.
std::string Escaped(const std::string &text, bool inList = false) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r' || (inList && c == '/')) {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
      out += code;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Unescaped(const std::string &text) {
  std::string out;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '%' && k + 2 < text.size()) {
      out.push_back(static_cast<char>(std::strtol(text.substr(k + 1, 2).c_str(), nullptr, 16)));
      k += 2;
    } else {
      out.push_back(text[k]);
    }
  }
  return out;
}

std::string DigestText(uint64_t digest) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  return text;
}

bool ParseDigest(const std::string &text, uint64_t *digest) {
  if (text.size() != 16) return false;
  uint64_t value = 0;
  for (char c : text) {
    int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (nibble < 0) return false;
    value = (value << 4) | static_cast<uint64_t>(nibble);
  }
  *digest = value;
  return true;
}

std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

}  // namespace

uint64_t EntryDigest(const BookView &view) {
  std::string fields = view.group ? "g" : "p";
  fields += '\0' + view.storedName + '\0' + (view.group ? "" : view.address) + '\0' + view.comment;
  return Fnv64(fields);
}

uint64_t EntryDigest(bool group, const char *displayName, size_t sortOffset, const char *address,
                     const char *comment) {
  uint64_t digest = Fnv64Byte(group ? 'g' : 'p', kFnvOffsetBasis);
  digest = Fnv64Byte(0, digest);
  for (size_t k = 0; displayName[k] != 0; ++k) {
    char c = k >= sortOffset && displayName[k] == ' ' ? '%' : displayName[k];
    digest = Fnv64Byte(static_cast<unsigned char>(c), digest);
  }
  digest = Fnv64Byte(0, digest);
  if (!group) digest = Fnv64Bytes(address, std::strlen(address), digest);
  digest = Fnv64Byte(0, digest);
  return Fnv64Bytes(comment, std::strlen(comment), digest);
}

std::string EditJournalPath(const std::string &bookDirectory) {
  return JoinPath(bookDirectory.empty() ? "." : bookDirectory, kJournalName);
}

bool AppendEditJournal(const std::string &bookDirectory, const BookView &before,
                       const BookView &after, JournalMark *mark) {
  std::string line = DigestText(EntryDigest(before)) + " " + DigestText(EntryDigest(after)) + "\n";
  std::string path = EditJournalPath(bookDirectory);
  std::string ignored;
  uint64_t size = 0;
  if (!AppendToRegularFile(path, line, &size, &ignored)) return false;
  if (mark != nullptr && !mark->set) *mark = {path, size, true};
  return true;
}

void WithdrawEditJournal(const JournalMark &mark) {
  std::string ignored;
  if (mark.set) TruncateRegularFile(mark.path, mark.size, &ignored);
}

bool ReadEditJournal(const std::string &bookDirectory, uint64_t from,
                     std::vector<JournalEdit> *edits, uint64_t *size, std::string *error) {
  std::string path = EditJournalPath(bookDirectory);
  std::string text;
  FileRead read = ReadRegularFile(path, from, kJournalLimit, &text, kRefuseLinks);
  *size = read.size;
  if (read.outcome == kReadMissing) return true;
  if (read.outcome != kReadOk) {
    *error = ReadFailureText(path, read, kJournalLimit, "edits not yet synced") +
             "; abm sync can do without it: move it aside (mv " + path + " " + path +
             ".old) and sync again; an entry edited since the last sync is then taken for a "
             "new contact, its old card for one deleted in the book";
    return false;
  }
  // One line per edit, "OLD NEW"; a line cut short by a crash is no edit.
  const size_t lineSize = 33;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    JournalEdit edit;
    if (end - at == lineSize && text[at + 16] == ' ' &&
        ParseDigest(text.substr(at, 16), &edit.before) &&
        ParseDigest(text.substr(at + 17, 16), &edit.after)) {
      edits->push_back(edit);
    }
    at = end + 1;
  }
  return true;
}

std::string StatePath(const std::string &vdir) { return JoinPath(vdir, kStateFileName); }

bool IsCardFileName(const std::string &name) {
  const std::string suffix = ".vcf";
  return name.size() > suffix.size() && name[0] != '.' &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         name.find_first_of("\t\r\n") == std::string::npos && IsOneComponent(name);
}

bool IsLeftOverTemporary(const std::string &name) {
  const std::string suffix = kTemporarySuffix;
  if (name.size() <= suffix.size() + 1 || name[0] != '.' ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::string replaced = name.substr(1, name.size() - 1 - suffix.size());
  return replaced == kStateFileName || IsCardFileName(replaced);
}

namespace {

std::string ListText(const std::vector<std::string> &items) {
  std::string out;
  for (size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += Escaped(items[k], true);
  }
  return out;
}

std::vector<std::string> ListOf(const std::string &text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  for (const std::string &item : Split(text, '/')) items.push_back(Unescaped(item));
  return items;
}

}  // namespace

std::string StateText(const SyncState &state) {
  std::string out =
      std::string(kStateMagic) + "\njournal " + std::to_string(state.journalRead) + "\n";
  for (const SyncRecord &record : state.records) {
    out += Escaped(record.file) + "\t" + Escaped(record.uid) + "\t" + (record.group ? "g" : "p") +
           "\t" + DigestText(record.entryDigest) + "\t" + DigestText(record.fileDigest) + "\t" +
           ListText(record.members) + "\t" + ListText(record.names) + "\t" +
           ListText(record.apart) + "\n";
  }
  return out;
}

namespace {

// One record of the state, or the reason it is damaged; `fieldCount` is the
// version's.
std::string ParseRecord(const std::string &line, size_t fieldCount, SyncRecord *record) {
  std::vector<std::string> fields = Split(line, '\t');
  bool ok = fields.size() == fieldCount && (fields[2] == "p" || fields[2] == "g") &&
            ParseDigest(fields[3], &record->entryDigest) &&
            ParseDigest(fields[4], &record->fileDigest);
  if (!ok) return "is damaged";
  record->file = Unescaped(fields[0]);
  record->uid = Unescaped(fields[1]);
  record->group = fields[2] == "g";
  record->members = ListOf(fields[5]);
  if (fieldCount > 6) {
    record->names = ListOf(fields[6]);
    record->apart = ListOf(fields[7]);
  }
  // The names come back as paths in the vdir: anything but a card's own
  // file name would reach outside it.
  std::vector<std::string> files = record->members;
  files.insert(files.end(), record->apart.begin(), record->apart.end());
  files.push_back(record->file);
  for (const std::string &name : files) {
    if (!IsCardFileName(name)) {
      return "names \"" + Escaped(name) +
             "\", which is no card file of the vdir (one file name ending in .vcf)";
    }
  }
  return "";
}

}  // namespace

namespace {

// What a user can do about a state that is refused.
std::string StateAdvice(const std::string &path) {
  return "; abm sync can start afresh without it: move it aside (mv " + path + " " + path +
         ".old) and sync again: the book's entries and the vdir's cards that show the same "
         "contact are paired by their content, so nothing in step is duplicated";
}

}  // namespace

bool ReadState(const std::string &vdir, SyncState *state, std::string *error) {
  std::string path = StatePath(vdir);
  std::string text;
  FileRead read = ReadRegularFile(path, 0, kStateLimit, &text);
  if (read.outcome == kReadMissing) return true;
  if (read.outcome != kReadOk) {
    *error = ReadFailureText(path, read, kStateLimit, "a state") + "; not a state abm sync wrote" +
             StateAdvice(path);
    return false;
  }
  size_t at = 0;
  size_t number = 0;
  std::string line;
  auto nextLine = [&]() {
    if (at >= text.size()) return false;
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    line.assign(text, at, end - at);
    at = end + 1;
    ++number;
    return true;
  };
  size_t fieldCount = 0;
  if (nextLine()) fieldCount = line == kStateMagic ? 8 : line == kStateMagicBefore ? 6 : 0;
  bool headed = fieldCount > 0 && nextLine() && line.compare(0, 8, "journal ") == 0;
  if (!headed) {
    *error = path + " is not a state abm sync wrote" + StateAdvice(path);
    return false;
  }
  state->journalRead = std::strtoull(line.c_str() + 8, nullptr, 10);
  std::map<std::string, size_t> lineOfFile;
  while (nextLine()) {
    SyncRecord record;
    std::string damage = ParseRecord(line, fieldCount, &record);
    // Two records of one card would make two entries of one contact.
    auto [first, fresh] = lineOfFile.emplace(record.file, number);
    if (damage.empty() && !fresh) {
      damage = "records " + Escaped(record.file) + " again, as line " +
               std::to_string(first->second) + " does";
    }
    if (!damage.empty()) {
      *error = path + ": line " + std::to_string(number) + " " + damage +
               "; not a state abm sync wrote" + StateAdvice(path);
      return false;
    }
    state->records.push_back(std::move(record));
  }
  return true;
}

bool ReadWholeFile(const std::string &path, std::string *bytes) {
  return ReadRegularFile(path, 0, kStateLimit, bytes).outcome == kReadOk;
}

std::string ReadFailureText(const std::string &path, const FileRead &read, uint64_t limit,
                            const std::string &what) {
  switch (read.outcome) {
    case kReadNotRegular:
      return path + " is not a regular file";
    case kReadLink:
      return path + " is a symbolic link, which abm never writes through";
    case kReadTooLarge:
      return path + " holds " + Megabytes(read.size - read.from) + " of " + what +
             ", more than abm reads (" + Megabytes(limit) + ")";
    default:
      return "cannot read " + path + ": " + read.reason;
  }
}

namespace {

std::string TemporaryName(const std::string &name) { return "." + name + kTemporarySuffix; }

}  // namespace

bool WriteFileAtomically(const std::string &directory, const std::string &name,
                         const std::string &bytes, std::string *error) {
  std::string temporary = JoinPath(directory, TemporaryName(name));
  // A file or link left in the temporary's place goes: never written through.
  if (!WriteNewFile(temporary, bytes, true, error)) return false;
  if (!RenameFile(temporary, JoinPath(directory, name), error)) {
    std::string ignored;
    RemoveName(temporary, &ignored);
    return false;
  }
  return true;
}

bool WriteFilesAtomically(const std::string &directory, const std::vector<FileWrite> &files,
                          std::string *error) {
  std::vector<std::string> temporaries;
  auto removeFrom = [&](size_t first) {
    std::string ignored;
    for (size_t k = first; k < temporaries.size(); ++k) RemoveName(temporaries[k], &ignored);
  };
  for (const FileWrite &file : files) {
    std::string temporary = JoinPath(directory, TemporaryName(file.name));
    if (!WriteNewFile(temporary, file.bytes, false, error)) {
      removeFrom(0);
      return false;
    }
    temporaries.push_back(temporary);
  }
  // Every file complete on the disk before any takes a card's name.
  if (!FlushFiles(directory, temporaries, error)) {
    removeFrom(0);
    return false;
  }
  for (size_t k = 0; k < files.size(); ++k) {
    if (!RenameFile(temporaries[k], JoinPath(directory, files[k].name), error)) {
      removeFrom(k);
      return false;
    }
  }
  return true;
}

std::string NewUid() {
  unsigned char bytes[16];
  // One call to the system's random source per UID; the standard library's
  // device, opened anew each time, costs more than the rest of a card.
  if (!SystemRandom(bytes, sizeof bytes)) {
    std::random_device source;
    for (size_t k = 0; k < sizeof bytes; k += 4) {
      uint32_t word = source();
      std::memcpy(bytes + k, &word, 4);
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC variant
  std::string out;
  for (size_t k = 0; k < sizeof bytes; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out.push_back('-');
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", bytes[k]);
    out += pair;
  }
  return out;
}

std::string NameUid(const std::string &name) {
  std::string folded = "category";
  folded.push_back('\0');
  for (char c : name) {
    folded.push_back(static_cast<char>(TextFoldByte(static_cast<unsigned char>(c))));
  }
  uint64_t high = Fnv64(folded);
  uint64_t low = Fnv64(folded + DigestText(high));
  return Version8Uuid(high, low);
}

std::string UidKey(const std::string &uid) {
  std::string key = uid;
  if (key.size() >= 9 && SameAsciiNoCase(key.substr(0, 9), "urn:uuid:")) key = key.substr(9);
  for (char &c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string MemberValue(const std::string &uid) {
  const std::string urn = "urn:uuid:";
  bool named = uid.size() >= urn.size() && SameAsciiNoCase(uid.substr(0, urn.size()), urn);
  return named ? uid : urn + uid;
}

}  // namespace abmtool

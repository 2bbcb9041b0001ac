// What abm sync remembers: the vdir's state file, the book's edit journal,
// digests, UIDs and atomic file replacement.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "sync/sync.h"

#include "api/internal.h"
#include "system/system.h"

namespace abmtool {

namespace {

const char kStateMagic[] = "abm sync state 1";
const char kJournalName[] = "ADDRBOOK.EDITS";

std::string JoinPath(const std::string &directory, const std::string &name) {
  if (directory.empty()) return name;
  char last = directory.back();
  return last == '/' || last == '\\' ? directory + name
                                     : directory + SeparatorAfter(directory) + name;
}

// Tabs and line ends would break the state's lines; "%" escapes them.
std::string Escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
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

std::string EditJournalPath(const std::string &bookDirectory) {
  return JoinPath(bookDirectory.empty() ? "." : bookDirectory, kJournalName);
}

bool AppendEditJournal(const std::string &bookDirectory, const BookView &before,
                       const BookView &after) {
  FILE *file = std::fopen(SystemPath(EditJournalPath(bookDirectory)).c_str(), "ab");
  if (file == nullptr) return false;
  std::string line = DigestText(EntryDigest(before)) + " " + DigestText(EntryDigest(after)) + "\n";
  bool ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  return std::fclose(file) == 0 && ok;
}

bool ReadEditJournal(const std::string &bookDirectory, uint64_t from,
                     std::vector<JournalEdit> *edits, uint64_t *size) {
  std::string text;
  std::error_code missing;
  if (!std::filesystem::exists(FileSystemPath(EditJournalPath(bookDirectory)), missing)) {
    *size = 0;
    return true;
  }
  if (!ReadWholeFile(EditJournalPath(bookDirectory), &text)) return false;
  *size = text.size();
  size_t at = from <= text.size() ? static_cast<size_t>(from) : 0;
  // A line cut short by a crash is no edit.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    JournalEdit edit;
    if (line.size() == 33 && line[16] == ' ' && ParseDigest(line.substr(0, 16), &edit.before) &&
        ParseDigest(line.substr(17), &edit.after)) {
      edits->push_back(edit);
    }
  }
  return true;
}

std::string StatePath(const std::string &vdir) { return JoinPath(vdir, kStateFileName); }

std::string StateText(const SyncState &state) {
  std::string out =
      std::string(kStateMagic) + "\njournal " + std::to_string(state.journalRead) + "\n";
  for (const SyncRecord &record : state.records) {
    std::string members;
    for (size_t k = 0; k < record.members.size(); ++k) {
      if (k > 0) members.push_back('/');
      members += Escaped(record.members[k]);
    }
    out += Escaped(record.file) + "\t" + Escaped(record.uid) + "\t" + (record.group ? "g" : "p") +
           "\t" + DigestText(record.entryDigest) + "\t" + DigestText(record.fileDigest) + "\t" +
           members + "\n";
  }
  return out;
}

bool ReadState(const std::string &vdir, SyncState *state, std::string *error) {
  std::string path = StatePath(vdir);
  std::error_code missing;
  if (!std::filesystem::exists(FileSystemPath(path), missing)) return true;
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    *error = "cannot read " + path;
    return false;
  }
  std::vector<std::string> lines = Split(text, '\n');
  if (lines.back().empty()) lines.pop_back();
  if (lines.size() < 2 || lines[0] != kStateMagic || lines[1].compare(0, 8, "journal ") != 0) {
    *error = path + " is not a state abm sync wrote";
    return false;
  }
  state->journalRead = std::strtoull(lines[1].c_str() + 8, nullptr, 10);
  for (size_t k = 2; k < lines.size(); ++k) {
    std::vector<std::string> fields = Split(lines[k], '\t');
    SyncRecord record;
    bool ok = fields.size() == 6 && (fields[2] == "p" || fields[2] == "g") &&
              ParseDigest(fields[3], &record.entryDigest) &&
              ParseDigest(fields[4], &record.fileDigest);
    if (!ok) {
      *error = path + ": line " + std::to_string(k + 1) + " is damaged";
      return false;
    }
    record.file = Unescaped(fields[0]);
    record.uid = Unescaped(fields[1]);
    record.group = fields[2] == "g";
    if (!fields[5].empty()) {
      for (const std::string &member : Split(fields[5], '/')) {
        record.members.push_back(Unescaped(member));
      }
    }
    state->records.push_back(std::move(record));
  }
  return true;
}

bool ReadWholeFile(const std::string &path, std::string *bytes) {
  FILE *file = std::fopen(SystemPath(path).c_str(), "rb");
  if (file == nullptr) return false;
  char chunk[65536];
  size_t got = 0;
  bytes->clear();
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes->append(chunk, got);
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

bool WriteFileAtomically(const std::string &directory, const std::string &name,
                         const std::string &bytes, std::string *error) {
  // A dot name without the vdir's suffix: vdirsyncer never lists it.
  std::string temporary = JoinPath(directory, "." + name + ".abm-new");
  std::string target = JoinPath(directory, name);
  FILE *file = std::fopen(SystemPath(temporary).c_str(), "wb");
  if (file == nullptr) {
    *error = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = std::fflush(file) == 0 && ok;
  ok = ok && SyncFileToDisk(file);
  int savedErrno = errno;
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    *error = "cannot write " + temporary + ": " + std::strerror(savedErrno);
    std::remove(SystemPath(temporary).c_str());
    return false;
  }
  std::error_code failure;
  std::filesystem::rename(FileSystemPath(temporary), FileSystemPath(target), failure);
  if (failure) {
    *error = "cannot rename " + temporary + " to " + name + ": " + failure.message();
    std::remove(SystemPath(temporary).c_str());
    return false;
  }
  return true;
}

std::string NewUid() {
  std::random_device source;
  unsigned char bytes[16];
  for (size_t k = 0; k < sizeof bytes; k += 4) {
    uint32_t word = source();
    std::memcpy(bytes + k, &word, 4);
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

}  // namespace abmtool

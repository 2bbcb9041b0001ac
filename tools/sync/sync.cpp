// abm sync VDIR: the vdir's edges of a run, reading its cards before the
// plan and writing the plan's cards and state after the book (docs/sync.md).
// The vdir is a directory that other programs write too: nothing in it may
// make a run hang, read without bound or write outside it.
#include "sync/run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "sync/sync.h"
#include "system/files.h"
#include "system/system.h"

namespace abmtool {

namespace {

// A card is text of a few kilobytes, a photo with it some hundreds; more
// is kept out of the book without being read.
const uint64_t kCardLimit = uint64_t{16} << 20;

// The card of a vdir file, or why the book cannot hold it; false with
// `error` when the file cannot be read at all.
bool ReadCardFile(const std::string &vdir, const std::string &name, VdirCard *card,
                  std::string *error) {
  std::string path = PathOf(vdir, name);
  std::string bytes;
  FileRead read = ReadRegularFile(path, 0, kCardLimit, &bytes);
  if (read.outcome == kReadTooLarge || read.outcome == kReadNotRegular) {
    // Never read, so known by its size: a card that changes size is
    // changed, one that stays too large stays as it was.
    card->file = name;
    card->digest = Fnv64("unread " + std::to_string(read.size));
    card->refusal =
        read.outcome == kReadNotRegular
            ? std::string("not a regular file")
            : "larger than " + std::to_string(kCardLimit >> 20) + " MB, more than a card abm reads";
    return true;
  }
  if (read.outcome != kReadOk) {
    *error = ReadFailureText(path, read, kCardLimit, "card");
    return false;
  }
  *card = CardOfFile(name, bytes);
  return true;
}

}  // namespace

bool ReadVdir(SyncInput *input, std::string *error) {
  if (StatDirectory(input->vdir) == kDirectoryMissing && !MakeDirectories(input->vdir, error)) {
    *error = "cannot make the vdir " + input->vdir + ": " + *error;
    return false;
  }
  if (StatDirectory(input->vdir) != kDirectoryPresent) {
    *error = input->vdir + " is not a directory";
    return false;
  }
  std::error_code failure;
  std::vector<std::string> names;
  for (const auto &item : std::filesystem::directory_iterator(input->vdir, failure)) {
    std::string name = item.path().filename().string();
    // A run cut short leaves its temporary files; nothing else takes their names.
    if (IsLeftOverTemporary(name)) {
      std::string refused;
      if (!RemoveName(PathOf(input->vdir, name), &refused)) input->notes.push_back(refused);
      continue;
    }
    // vdirsyncer's files: NAME.vcf; dot files are its own and ours.
    std::error_code unknown;
    if (name.empty() || name[0] == '.' || name.size() < 5 ||
        name.compare(name.size() - 4, 4, ".vcf") != 0 || !item.is_regular_file(unknown)) {
      continue;
    }
    input->fileNames.insert(name);
    if (!IsCardFileName(name)) {
      input->notes.push_back(PathOf(input->vdir, name) +
                             ": a file name with a tab or line break; skipped");
      continue;
    }
    names.push_back(name);
  }
  if (failure) {
    *error = "cannot list " + input->vdir + ": " + failure.message();
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    VdirCard card;
    if (!ReadCardFile(input->vdir, name, &card, error)) return false;
    input->cards.push_back(std::move(card));
  }
  return true;
}

bool WriteVdir(const std::string &vdir, const SyncPlan &plan, int *written, int *removed,
               std::string *error) {
  // All cards written, then made durable together, then renamed.
  std::vector<FileWrite> files;
  for (const CardWrite &write : plan.writes) files.push_back({write.file, write.text});
  if (!WriteFilesAtomically(vdir, files, error)) return false;
  *written = static_cast<int>(files.size());
  for (const std::string &file : plan.removals) {
    if (!RemoveName(PathOf(vdir, file), error)) return false;
    ++*removed;
  }
  if (*written + *removed > 0) FlushDirectory(vdir);
  std::string stateText = StateText(plan.next);
  std::string oldState;
  if (!ReadWholeFile(StatePath(vdir), &oldState) || stateText != oldState) {
    if (!WriteFileAtomically(vdir, kStateFileName, stateText, error)) return false;
    FlushDirectory(vdir);
  }
  return true;
}

}  // namespace abmtool

// abm sync VDIR: the reading of the vdir, a directory that other programs
// write too, so that nothing in it makes a run hang, read without bound or
// write outside it.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "sync/run.h"
#include "sync/sync.h"
#include "system/files.h"
#include "system/system.h"

namespace abmtool {

namespace {

// A card is text of a few kilobytes, a photo with it some hundreds; more
// is kept out of the book without being read.
const uint64_t kCardLimit = uint64_t{16} << 20;

// The file's bytes into the card, or why the book cannot hold it; false
// with `error` when the file cannot be read at all.
bool ReadCardFile(const std::string &path, VdirCard *card, std::string *error) {
  FileRead read = ReadRegularFile(path, 0, kCardLimit, &card->bytes);
  if (read.outcome == kReadTooLarge || read.outcome == kReadNotRegular) {
    // Never read, so known by its size: a card that changes size is
    // changed, one that keeps it too large stays as it was.
    card->digest = Fnv64("unread " + std::to_string(read.size));
    card->refusal =
        read.outcome == kReadTooLarge
            ? "larger than " + std::to_string(kCardLimit >> 20) + " MB, more than a card abm reads"
            : std::string("not a regular file");
    return true;
  }
  if (read.outcome != kReadOk) {
    *error = ReadFailureText(path, read, kCardLimit, "card");
    return false;
  }
  card->digest = Fnv64(card->bytes);
  std::string unreadable;
  if (!ReadCard(card->bytes, &card->card, &unreadable)) {
    card->refusal = "not a vCard: " + unreadable;
  } else {
    card->view = ViewOfCard(card->card);
    card->refusal = card->view.refusal;
  }
  return true;
}

}  // namespace

bool ReadVdir(Run *run, std::string *error) {
  if (StatDirectory(run->vdir) == kDirectoryMissing && !MakeDirectories(run->vdir, error)) {
    *error = "cannot make the vdir " + run->vdir + ": " + *error;
    return false;
  }
  if (StatDirectory(run->vdir) != kDirectoryPresent) {
    *error = run->vdir + " is not a directory";
    return false;
  }
  std::error_code failure;
  std::vector<std::string> names;
  for (const auto &item : std::filesystem::directory_iterator(run->vdir, failure)) {
    std::string name = item.path().filename().string();
    // A run cut short leaves its temporary files; nothing else takes their names.
    if (IsLeftOverTemporary(name)) {
      std::string ignored;
      if (!RemoveName(PathOf(*run, name), &ignored)) run->notes.push_back(ignored);
      continue;
    }
    // vdirsyncer's files: NAME.vcf; dot files are its own and ours.
    std::error_code unknown;
    if (name.empty() || name[0] == '.' || name.size() < 5 ||
        name.compare(name.size() - 4, 4, ".vcf") != 0 || !item.is_regular_file(unknown)) {
      continue;
    }
    run->fileNames.insert(name);
    if (!IsCardFileName(name)) {
      run->notes.push_back(PathOf(*run, name) + ": a file name with a tab or line break; skipped");
      continue;
    }
    names.push_back(name);
  }
  if (failure) {
    *error = "cannot list " + run->vdir + ": " + failure.message();
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    VdirCard card;
    card.file = name;
    if (!ReadCardFile(PathOf(*run, name), &card, error)) return false;
    run->cards.push_back(std::move(card));
  }
  return true;
}

}  // namespace abmtool

// abm sync VDIR: the vdir's edges of a run, reading its cards before the
// plan and writing the plan's cards and state after the book (docs/sync.md).
// The vdir is a directory that other programs write too: nothing in it may
// make a run hang, read without bound or write outside it.
#include "sync/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sync/sync.h"
#include "system/files.h"
#include "system/system.h"

namespace abmtool {

namespace {

// A card is text of a few kilobytes, a photo with it some hundreds; more
// is kept out of the book without being read.
const uint64_t kCardLimit = uint64_t{16} << 20;

// The card of a vdir file, or why the book cannot hold it; false when the
// file went since the vdir was listed.
bool ReadCardFile(const std::string &vdir, const std::string &name, VdirCard *card) {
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
  if (read.outcome == kReadMissing) return false;
  if (read.outcome != kReadOk) {
    // Kept out as a card too large is: the others sync, this one waits.
    card->file = name;
    card->digest = Fnv64("unreadable");
    card->refusal = "cannot be read: " + read.reason;
    return true;
  }
  *card = CardOfFile(name, bytes);
  return true;
}

}  // namespace

double VdirLockWait() {
  std::string chosen = Environment("ABM_SYNC_WAIT").value_or("");
  char *end = nullptr;
  double seconds = std::strtod(chosen.c_str(), &end);
  return !chosen.empty() && *end == 0 && seconds >= 0 && seconds <= 86400 ? seconds : 30;
}

bool LockVdir(const std::string &vdir, double waitSeconds, FileLock *lock, std::string *error) {
  if (StatDirectory(vdir) == kDirectoryMissing && !MakeDirectories(vdir, error)) {
    *error = "cannot make the vdir " + vdir + ": " + *error;
    return false;
  }
  if (StatDirectory(vdir) != kDirectoryPresent) {
    *error = vdir + " is not a directory";
    return false;
  }
  std::string path = PathOf(vdir, kLockFileName);
  auto start = std::chrono::steady_clock::now();
  unsigned long holder = 0;
  for (;;) {
    LockOutcome outcome = TryFileLock(path, lock, &holder, error);
    if (outcome == kLockTaken) return true;
    if (outcome == kLockFailed) return false;
    std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    if (waited.count() >= waitSeconds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  char waited[32];
  std::snprintf(waited, sizeof waited, "%g", waitSeconds);
  *error = "cannot sync " + vdir + ": another run syncs it and holds its lock " + path +
           (holder != 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
           "; waited " + waited + " s (ABM_SYNC_WAIT sets how long); try again once it has ended";
  return false;
}

bool ReadVdir(SyncInput *input, std::string *error) {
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
    *error = "cannot list " + input->vdir + ": " + ErrorCodeText(failure);
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    VdirCard card;
    if (ReadCardFile(input->vdir, name, &card)) input->cards.push_back(std::move(card));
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

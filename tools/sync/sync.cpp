// abm sync VDIR: the vdir's edges of a run, reading its cards before the
// plan and writing the plan's cards and state after the book (docs/sync.md).
#include "sync/run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "sync/sync.h"
#include "system/system.h"

namespace abmtool {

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
    // vdirsyncer's files: NAME.vcf; dot files are its own and ours.
    if (name.empty() || name[0] == '.' || name.size() < 5 ||
        name.compare(name.size() - 4, 4, ".vcf") != 0 || !item.is_regular_file()) {
      continue;
    }
    input->fileNames.insert(name);
    if (name.find_first_of("\t\r\n/") != std::string::npos) {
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
    std::string bytes;
    if (!ReadWholeFile(PathOf(input->vdir, name), &bytes)) {
      *error = "cannot read " + PathOf(input->vdir, name);
      return false;
    }
    input->cards.push_back(CardOfFile(name, bytes));
  }
  return true;
}

bool WriteVdir(const std::string &vdir, const SyncPlan &plan, int *written, int *removed,
               std::string *error) {
  for (const CardWrite &write : plan.writes) {
    if (!WriteFileAtomically(vdir, write.file, write.text, error)) return false;
    ++*written;
  }
  for (const std::string &file : plan.removals) {
    if (std::remove(PathOf(vdir, file).c_str()) != 0) {
      *error = "cannot remove " + PathOf(vdir, file);
      return false;
    }
    ++*removed;
  }
  if (*written + *removed > 0) FlushDirectory(vdir);
  std::string stateText = StateText(plan.next);
  std::string oldState;
  if (!ReadWholeFile(StatePath(vdir), &oldState) || stateText != oldState) {
    if (!WriteFileAtomically(vdir, ".abm-sync", stateText, error)) return false;
    FlushDirectory(vdir);
  }
  return true;
}

}  // namespace abmtool

#include "exchange/output.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "system/system.h"

namespace abmtool {

namespace {

namespace fs = std::filesystem;

std::string Reason(int error) { return std::strerror(error != 0 ? error : EIO); }

// Writes all of `bytes` and closes the file; false with the system's
// reason.
bool WriteAndClose(FILE *file, const std::string &bytes, bool toDisk, std::string *reason) {
  errno = 0;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = ok && std::fflush(file) == 0;
  ok = ok && (!toDisk || SyncFileToDisk(file));
  int saved = errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) *reason = Reason(saved);
  return ok;
}

// A new file of a name no other holds, beside `target` (the tool's text):
// created exclusively, so that no file or link already there is written
// through.
FILE *CreateTemporary(const std::string &target, std::string *name) {
  size_t slash = target.find_last_of("/\\");
  std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // One call to the system's random source per name.
    uint32_t random = 0;
    if (!SystemRandom(&random, sizeof random))
      random = static_cast<uint32_t>(attempt) * 2654435761u;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random));
    *name = directory + "." + file + ".abm-" + suffix;
    errno = 0;
    FILE *created = CreateNewFile(*name);
    if (created != nullptr || errno != EEXIST) return created;
  }
  errno = EEXIST;
  return nullptr;
}

}  // namespace

bool WriteOutputFile(const std::string &path, const std::string &bytes, std::string *error) {
  std::error_code failure;
  std::string target = path;
  // A link is followed: the file it names is the one replaced.
  if (fs::is_symlink(FileSystemPath(target), failure)) {
    fs::path resolved = fs::weakly_canonical(FileSystemPath(target), failure);
    if (!failure) target = resolved.string();
  }
  fs::file_status status = fs::status(FileSystemPath(target), failure);
  std::string reason;
  if (fs::is_directory(status)) {
    *error = "cannot write " + path + ": " + Reason(EISDIR);
    return false;
  }
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    // A device or a pipe cannot be replaced: it is written as it is.
    errno = 0;
    FILE *file = OpenFile(target, "wb");
    if (file == nullptr || !WriteAndClose(file, bytes, false, &reason)) {
      *error = "cannot write " + path + ": " + (file == nullptr ? Reason(errno) : reason);
      return false;
    }
    return true;
  }
  std::string temporary;
  FILE *file = CreateTemporary(target, &temporary);
  if (file == nullptr) {
    *error = "cannot write " + path + ": " + Reason(errno);
    return false;
  }
  bool ok = WriteAndClose(file, bytes, true, &reason);
  if (ok && fs::exists(status)) {
    fs::permissions(FileSystemPath(temporary), status.permissions(), failure);
  }
  if (ok) {
    fs::rename(FileSystemPath(temporary), FileSystemPath(target), failure);
    if (failure) {
      ok = false;
      reason = ErrorCodeText(failure);
    }
  }
  if (!ok) {
    RemoveFile(temporary);
    *error = "cannot write " + path + ": " + reason;
  }
  return ok;
}

}  // namespace abmtool

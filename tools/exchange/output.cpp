#include "exchange/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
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
  ok = ok && (!toDisk || FlushFileToDisk(file));
  int saved = errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) *reason = Reason(saved);
  return ok;
}

// A new file of a name no other holds, beside `target`: created
// exclusively, so that no file or link already there is written through.
FILE *CreateTemporary(const fs::path &target, std::string *name) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    fs::path temporary = target;
    temporary.replace_filename("." + target.filename().string() + ".abm-" + suffix);
    errno = 0;
    FILE *file = CreateNewFile(temporary.string());
    if (file != nullptr || errno != EEXIST) {
      *name = temporary.string();
      return file;
    }
  }
  errno = EEXIST;
  return nullptr;
}

}  // namespace

bool WriteOutputFile(const std::string &path, const std::string &bytes, std::string *error) {
  std::error_code failure;
  fs::path target = path;
  // A link is followed: the file it names is the one replaced.
  if (fs::is_symlink(target, failure)) {
    fs::path resolved = fs::weakly_canonical(target, failure);
    if (!failure) target = resolved;
  }
  fs::file_status status = fs::status(target, failure);
  std::string reason;
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
    errno = 0;
    FILE *file = std::fopen(target.string().c_str(), "wb");
    if (file == nullptr) {
      *error = "cannot write " + path + ": " + Reason(errno);
      return false;
    }
    if (!WriteAndClose(file, bytes, false, &reason)) {
      *error = "cannot write " + path + ": " + reason;
      return false;
    }
    return true;
  }
  if (fs::is_directory(status)) {
    *error = "cannot write " + path + ": " + Reason(EISDIR);
    return false;
  }
  std::string temporary;
  FILE *file = CreateTemporary(target, &temporary);
  if (file == nullptr) {
    *error = "cannot write " + path + ": " + Reason(errno);
    return false;
  }
  bool ok = WriteAndClose(file, bytes, true, &reason);
  if (ok && fs::exists(status)) {
    fs::permissions(temporary, status.permissions(), failure);
  }
  if (ok) {
    fs::rename(temporary, target, failure);
    if (failure) {
      ok = false;
      reason = failure.message();
    }
  }
  if (!ok) {
    std::remove(temporary.c_str());
    *error = "cannot write " + path + ": " + reason;
  }
  return ok;
}

}  // namespace abmtool

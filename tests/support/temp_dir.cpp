#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace abmtest {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path().string()) {}

TempDir::TempDir(const std::string &where) {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path base = where;
  for (;;) {
    fs::path candidate = base / ("abm-test-" + std::to_string(device()) + "-" +
                                 std::to_string(stamp) + "-" + std::to_string(counter++));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      path = candidate.generic_string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code error;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
  fs::remove_all(path, error);
}

std::string TempDir::BookPath() const { return Join("ADDRBOOK.DAT"); }

std::string TempDir::Join(const std::string &name) const { return path + "/" + name; }

bool WriteFile(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

Bytes ReadFile(const std::string &path, bool *exists) {
  std::ifstream in(path, std::ios::binary);
  if (exists != nullptr) *exists = static_cast<bool>(in);
  if (!in) return {};
  // In blocks rather than by character: some suites read thousands of
  // files, in Debug builds.
  Bytes bytes;
  char block[16384];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    bytes.insert(bytes.end(), block, block + in.gcount());
  }
  return bytes;
}

bool FileExists(const std::string &path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace abmtest

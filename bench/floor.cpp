#include "floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

size_t FloorRead(const std::string &path, std::vector<uint8_t> *buffer) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  struct stat info;
  fstat(fd, &info);
  buffer->resize(static_cast<size_t>(info.st_size));
  ssize_t got = read(fd, buffer->data(), buffer->size());
  close(fd);
  if (got != static_cast<ssize_t>(buffer->size())) throw std::runtime_error("read " + path);
  return buffer->size();
}

void FloorReplace(const std::string &directory, const std::string &path, const uint8_t *bytes,
                  size_t size, bool flushDirectory) {
  std::string temp = directory + "/FLOOR.TMP";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("create " + temp);
  bool ok = write(fd, bytes, size) == static_cast<ssize_t>(size);
  ok = fsync(fd) == 0 && ok;
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) throw std::runtime_error("replace " + path);
  if (flushDirectory) {
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fsync(dir);
    close(dir);
  }
}

}  // namespace bench

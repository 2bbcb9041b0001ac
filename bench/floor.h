// The least the file system lets a whole-file store do: read the image with
// one open/read/close, and replace it by writing a temporary file, flushing
// it and renaming it over the old one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Reads the whole file into `buffer` (resized); returns the byte count.
size_t FloorRead(const std::string &path, std::vector<uint8_t> *buffer);
// Writes `bytes` to directory/TMP, flushes, renames it to `path`; with
// `flushDirectory` the directory is flushed too, as abm's save does.
void FloorReplace(const std::string &directory, const std::string &path, const uint8_t *bytes,
                  size_t size, bool flushDirectory);

}  // namespace bench

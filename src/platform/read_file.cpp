// Reading a whole file, on either build: the system's open and reads are
// the platform file's (PlatOpenRead, PlatReadParts).
#include <cstdint>

#include "platform/platform.h"
#include "platform/shared.h"

PlatReadResult PlatReadFile(const char *path, size_t limit, uint8_t **data, size_t *size,
                            PlatFileStamp *stamp, PlatFailure *why) {
  *data = nullptr;
  *size = 0;
  PlatReadHandle handle = -1;
  size_t capacity = 0;
  PlatReadResult result = PlatOpenRead(path, limit, &handle, &capacity, stamp, why);
  if (result != kPlatReadOk) return result;
  uint8_t *buffer = static_cast<uint8_t *>(PlatWorkAlloc(capacity));
  if (buffer == nullptr) {
    PlatNoteNoMemory(why);
    PlatCloseRead(handle);
    return kPlatReadNoMemory;
  }
  PlatRoom whole = {buffer, capacity};
  size_t filled = 0;
  bool read = PlatReadParts(handle, &whole, 1, &filled, why);
  PlatCloseRead(handle);
  if (!read) {
    PlatWorkFree(buffer);
    // A stamp of a file that was not read would vouch for bytes nobody has.
    if (stamp != nullptr) *stamp = {};
    return kPlatReadFailed;
  }
  *data = buffer;
  *size = filled;
  return kPlatReadOk;
}

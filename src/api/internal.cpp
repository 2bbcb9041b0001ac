#include "api/internal.h"

#include <cstring>

#include "api/api.h"
#include "memory/memory.h"
#include "platform/platform.h"
#include "store/entries.h"

BookFailure LastBookFailure(ABMInstance *instance) {
  ABMBook *book = BeginInstanceCall(instance);
  if (book == nullptr) return {};
  BookFailure failure = book->lastFailure;
  EndInstanceCall(instance);
  return failure;
}

size_t NameSortOffset(const char *storedName) { return SortKeyOffset(storedName); }

bool NameDisplayForm(const char *storedName, char *out, size_t capacity) {
  // The display form is built by the store, from the memory service, so the
  // process is attached for the length of the call.
  if (!MemAttach()) return false;
  char *display = MakeDisplayName(storedName);
  bool fits = display != nullptr && strlen(display) < capacity;
  if (fits) memcpy(out, display, strlen(display) + 1);
  MemFree(display);
  MemDetach();
  return fits;
}

int TextCompareNoCase(const char *a, const char *b) { return PlatCompareNoCase(a, b); }

unsigned char TextFoldByte(unsigned char c) {
  static unsigned char folds[256];
  static bool built = false;
  if (!built) {
    // Each byte folds to the smallest byte it compares equal to.
    for (unsigned byte = 0; byte < 256; ++byte) {
      folds[byte] = static_cast<unsigned char>(byte);
      char one[2] = {static_cast<char>(byte), 0};
      for (unsigned smaller = 1; smaller < byte; ++smaller) {
        char other[2] = {static_cast<char>(smaller), 0};
        if (PlatCompareNoCase(one, other) == 0) {
          folds[byte] = static_cast<unsigned char>(smaller);
          break;
        }
      }
    }
    built = true;
  }
  return folds[c];
}

FileReadResult ReadRegularFile(const char *path, size_t limit, uint8_t **data, size_t *size,
                               PlatFailure *why) {
  return static_cast<FileReadResult>(PlatReadFile(path, limit, data, size, nullptr, why));
}

void FreeFileImage(uint8_t *data) { PlatWorkFree(data); }

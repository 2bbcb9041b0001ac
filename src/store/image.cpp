#include "store/image.h"

#include <cstring>

#include "memory/memory.h"

namespace {

// The largest chunk that, header included, fits a memory-service block.
constexpr size_t kChunkBytes = 65535 - sizeof(ImageChunk);

uint8_t *ChunkBytes(ImageChunk *chunk) { return reinterpret_cast<uint8_t *>(chunk + 1); }
const uint8_t *ChunkBytes(const ImageChunk *chunk) {
  return reinterpret_cast<const uint8_t *>(chunk + 1);
}

void FreeChunks(ImageChunk *chunk) {
  while (chunk != nullptr) {
    ImageChunk *next = chunk->next;
    MemFree(chunk);
    chunk = next;
  }
}

}  // namespace

bool RememberBookImage(BookImage *out, const uint8_t *data, size_t size) {
  ImageChunk *first = nullptr;
  ImageChunk **tail = &first;
  for (size_t done = 0; done < size;) {
    size_t part = size - done < kChunkBytes ? size - done : kChunkBytes;
    ImageChunk *chunk = static_cast<ImageChunk *>(MemAlloc(sizeof(ImageChunk) + part));
    if (chunk == nullptr) {
      FreeChunks(first);
      return false;
    }
    chunk->size = static_cast<uint32_t>(part);
    memcpy(ChunkBytes(chunk), data + done, part);
    *tail = chunk;
    tail = &chunk->next;
    done += part;
  }
  *out = {};
  out->first = first;
  out->size = size;
  out->state = kImagePresent;
  return true;
}

bool BookImageMatches(const BookImage *image, const uint8_t *data, size_t size) {
  if (image->state != kImagePresent || image->size != size) return false;
  size_t done = 0;
  for (const ImageChunk *chunk = image->first; chunk != nullptr; chunk = chunk->next) {
    if (memcmp(ChunkBytes(chunk), data + done, chunk->size) != 0) return false;
    done += chunk->size;
  }
  return done == size;
}

void ForgetBookImage(BookImage *image) {
  FreeChunks(image->first);
  *image = {};
}

#include "store/image.h"

#include <cstring>

#include "memory/memory.h"
#include "store/format.h"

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

uint64_t NewSerial() {
  static uint64_t last = 0;
  return __atomic_add_fetch(&last, 1, __ATOMIC_RELAXED);
}

static_assert(bookformat::kMaxFileSize / (kChunkBytes - kImageRoom) + 1 <= kMaxImageChunks,
              "the largest image fits the parts a save writes");

}  // namespace

void StartImage(BookImage *into, ImageWriter *writer) {
  into->size = 0;
  into->state = kImageNone;
  into->stamp = {};
  into->serial = NewSerial();
  *writer = {into, &into->first, nullptr, nullptr, nullptr, 0};
}

uint8_t *ImageRoom(ImageWriter *writer, size_t need) {
  if (static_cast<size_t>(writer->end - writer->at) >= need) return writer->at;
  if (writer->chunk != nullptr) {
    writer->chunk->size = static_cast<uint32_t>(writer->at - ChunkBytes(writer->chunk));
    writer->link = &writer->chunk->next;
  }
  // A kept chunk serves when it is a whole one; a remembered image's chunks
  // are cut to its size.
  ImageChunk *chunk = *writer->link;
  if (chunk != nullptr && chunk->capacity < kChunkBytes) {
    *writer->link = chunk->next;
    MemFree(chunk);
    chunk = nullptr;
  }
  if (chunk == nullptr) {
    chunk = static_cast<ImageChunk *>(MemAllocUncleared(sizeof(ImageChunk) + kChunkBytes));
    if (chunk == nullptr) return nullptr;
    chunk->capacity = kChunkBytes;
    chunk->next = *writer->link;
    *writer->link = chunk;
  }
  chunk->size = 0;
  writer->chunk = chunk;
  writer->at = ChunkBytes(chunk);
  writer->end = writer->at + chunk->capacity;
  return writer->at;
}

void MoveImage(ImageWriter *writer, uint8_t *end) {
  writer->total += static_cast<size_t>(end - writer->at);
  writer->at = end;
}

void FinishImage(ImageWriter *writer) {
  ImageChunk **rest = writer->link;
  if (writer->chunk != nullptr) {
    writer->chunk->size = static_cast<uint32_t>(writer->at - ChunkBytes(writer->chunk));
    rest = &writer->chunk->next;
  }
  FreeChunks(*rest);
  *rest = nullptr;
  writer->into->size = writer->total;
  writer->into->state = kImagePresent;
}

size_t ImageParts(const BookImage *image, PlatBytes *parts, size_t capacity) {
  size_t count = 0;
  for (const ImageChunk *chunk = image->first; chunk != nullptr && count < capacity;
       chunk = chunk->next) {
    parts[count++] = {ChunkBytes(chunk), chunk->size};
  }
  return count;
}

bool MakeImage(BookImage *out, size_t size) {
  ImageChunk *first = nullptr;
  ImageChunk **tail = &first;
  for (size_t done = 0; done < size;) {
    size_t part = size - done < kChunkBytes ? size - done : kChunkBytes;
    ImageChunk *chunk = static_cast<ImageChunk *>(MemAllocUncleared(sizeof(ImageChunk) + part));
    if (chunk == nullptr) {
      FreeChunks(first);
      return false;
    }
    chunk->next = nullptr;
    chunk->size = static_cast<uint32_t>(part);
    chunk->capacity = static_cast<uint32_t>(part);
    *tail = chunk;
    tail = &chunk->next;
    done += part;
  }
  *out = {};
  out->first = first;
  out->size = size;
  out->state = kImagePresent;
  out->serial = NewSerial();
  return true;
}

bool MakeImageFrom(BookImage *spare, BookImage *out, size_t size, bool *taken) {
  *taken = false;
  size_t room = 0;
  for (const ImageChunk *chunk = spare->first; chunk != nullptr && room < size;
       chunk = chunk->next) {
    if (chunk->capacity != kChunkBytes) return MakeImage(out, size);
    room += chunk->capacity;
  }
  if (spare->first == nullptr || room < size) return MakeImage(out, size);
  *out = {};
  out->first = spare->first;
  out->size = size;
  out->state = kImagePresent;
  out->serial = NewSerial();
  *spare = {};
  *taken = true;
  // The chunks are filled one after another; those not needed go.
  ImageChunk **link = &out->first;
  for (size_t left = size; left > 0; link = &(*link)->next) {
    (*link)->size = static_cast<uint32_t>(left < kChunkBytes ? left : kChunkBytes);
    left -= (*link)->size;
  }
  FreeChunks(*link);
  *link = nullptr;
  return true;
}

void GiveBackImage(BookImage *image, BookImage *spare, bool taken) {
  if (!taken || spare->first != nullptr) {
    ForgetBookImage(image);
    return;
  }
  *spare = *image;
  spare->state = kImageNone;
  spare->serial = 0;
  *image = {};
}

size_t ImageRooms(BookImage *image, PlatRoom *parts, size_t capacity) {
  size_t count = 0;
  for (ImageChunk *chunk = image->first; chunk != nullptr && count < capacity;
       chunk = chunk->next) {
    parts[count++] = {ChunkBytes(chunk), chunk->size};
  }
  return count;
}

void CutImage(BookImage *image, size_t size) {
  if (size >= image->size) return;
  image->size = size;
  image->serial = NewSerial();
  ImageChunk **link = &image->first;
  for (; *link != nullptr && size > 0; link = &(*link)->next) {
    if ((*link)->size > size) (*link)->size = static_cast<uint32_t>(size);
    size -= (*link)->size;
  }
  FreeChunks(*link);
  *link = nullptr;
}

bool SameImages(const BookImage *a, const BookImage *b) {
  if (a->state != kImagePresent || b->state != kImagePresent || a->size != b->size) return false;
  ImageReader x, y;
  StartReading(a, &x);
  StartReading(b, &y);
  for (size_t left = a->size; left > 0;) {
    size_t run = ContiguousBytes(&x);
    size_t other = ContiguousBytes(&y);
    if (other < run) run = other;
    if (run == 0 || memcmp(x.at, y.at, run) != 0) return false;
    x.at += run;
    y.at += run;
    left -= run;
  }
  return true;
}

void ForgetBookImage(BookImage *image) {
  FreeChunks(image->first);
  *image = {};
}

void StartReading(const BookImage *image, ImageReader *reader) {
  const ImageChunk *chunk = image->state == kImagePresent ? image->first : nullptr;
  *reader = {chunk, nullptr, nullptr};
  if (chunk != nullptr) {
    reader->at = ChunkBytes(chunk);
    reader->end = reader->at + chunk->size;
  }
}

size_t ContiguousBytes(ImageReader *reader) {
  while (reader->at == reader->end && reader->chunk != nullptr) {
    reader->chunk = reader->chunk->next;
    reader->at = reader->chunk == nullptr ? nullptr : ChunkBytes(reader->chunk);
    reader->end = reader->chunk == nullptr ? nullptr : reader->at + reader->chunk->size;
  }
  return static_cast<size_t>(reader->end - reader->at);
}

bool PeekImageByte(const ImageReader *reader, size_t ahead, uint8_t *out) {
  const ImageChunk *chunk = reader->chunk;
  const uint8_t *at = reader->at;
  const uint8_t *end = reader->end;
  while (chunk != nullptr) {
    size_t here = static_cast<size_t>(end - at);
    if (ahead < here) {
      *out = at[ahead];
      return true;
    }
    ahead -= here;
    chunk = chunk->next;
    if (chunk != nullptr) {
      at = ChunkBytes(chunk);
      end = at + chunk->size;
    }
  }
  return false;
}

bool TakeImageBytes(ImageReader *reader, uint8_t *out, size_t size) {
  while (size > 0) {
    size_t here = ContiguousBytes(reader);
    if (here == 0) return false;
    size_t part = size < here ? size : here;
    if (out != nullptr) {
      memcpy(out, reader->at, part);
      out += part;
    }
    reader->at += part;
    size -= part;
  }
  return true;
}

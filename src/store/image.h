// The remembered image: the bytes of ADDRBOOK.DAT as the book last read or
// wrote them, kept so that the next read can tell, by comparing bytes,
// whether another program saved in between.  A memory-service block holds
// at most 65535 bytes, so the image is a chain of chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "store/book.h"

struct ImageChunk {
  ImageChunk *next;
  uint32_t size;      // bytes that follow the header
  uint32_t capacity;  // bytes the block has room for
};

// Writes an image into the chunks of `into`, reusing them (a new image
// costs no allocation once the chunks are there), each entry whole in one
// chunk so that it can be written with plain stores.
struct ImageWriter {
  BookImage *into;
  ImageChunk **link;  // where the chunk being filled hangs
  ImageChunk *chunk;
  uint8_t *at;
  uint8_t *end;
  size_t total;
};
void StartImage(BookImage *into, ImageWriter *writer);
// Room for `need` bytes (at most kImageRoom) at the writer's place; null
// when a chunk cannot be allocated.  Then MoveImage to the end of what was
// written there.
uint8_t *ImageRoom(ImageWriter *writer, size_t need);
void MoveImage(ImageWriter *writer, uint8_t *end);
// Ends the image (state kImagePresent, stamp unknown); chunks not needed
// are released.
void FinishImage(ImageWriter *writer);
constexpr size_t kImageRoom = 2048;
// The pieces of an entry: a 16-bit word, little-endian; a counted string of
// `length` bytes (at most 255, the caller has checked), a null text being
// empty.  Each returns where the next byte goes.
inline uint8_t *PutImageWord(uint8_t *out, uint16_t word) {
  out[0] = static_cast<uint8_t>(word & 0xFF);
  out[1] = static_cast<uint8_t>(word >> 8);
  return out + 2;
}
inline uint8_t *PutImageText(uint8_t *out, const char *text, size_t length) {
  *out++ = static_cast<uint8_t>(length);
  if (length != 0) memcpy(out, text, length);
  return out + length;
}
inline size_t ImageTextLength(const char *text) { return text == nullptr ? 0 : strlen(text); }
// The chunks as parts to write; returns how many (at most `capacity`).
size_t ImageParts(const BookImage *image, PlatBytes *parts, size_t capacity);
// The most chunks an image of the largest file can take.
constexpr size_t kMaxImageChunks = 80;

// Reads an image front to back across its chunks.  `at`..`end` is what is
// left of the current chunk.
struct ImageReader {
  const ImageChunk *chunk;
  const uint8_t *at;
  const uint8_t *end;
};
void StartReading(const BookImage *image, ImageReader *reader);
// Bytes that follow at `at` without a chunk's end between, moving to the
// next chunk first when the current one is used up; 0 at the image's end.
size_t ContiguousBytes(ImageReader *reader);
// The byte `ahead` bytes on, across chunks; false past the image's end.
bool PeekImageByte(const ImageReader *reader, size_t ahead, uint8_t *out);
// Copies the next `size` bytes to `out` (null: skips them); false, with the
// reader at the end, when the image holds fewer.
bool TakeImageBytes(ImageReader *reader, uint8_t *out, size_t size);

// A new image with room for `size` bytes in *out (state kImagePresent,
// stamp unknown), to read a file into; false, with nothing allocated, when
// memory ran out.  ImageRooms gives its chunks as parts to fill; CutImage
// keeps its first `size` bytes (a file that came shorter than it was).
bool MakeImage(BookImage *out, size_t size);
// The same, from the whole chunks of *spare when they hold `size` bytes
// (they move to *out, *spare is left empty and *taken says so): a read then
// takes no new blocks, and gives them back with GiveBackImage when the image
// is not kept.
bool MakeImageFrom(BookImage *spare, BookImage *out, size_t size, bool *taken);
// Releases an image that is not kept: back to *spare when `taken` from it.
void GiveBackImage(BookImage *image, BookImage *spare, bool taken);
size_t ImageRooms(BookImage *image, PlatRoom *parts, size_t capacity);
void CutImage(BookImage *image, size_t size);
// True when the two images hold the same bytes.
bool SameImages(const BookImage *a, const BookImage *b);
// The bytes of a chunk.
inline const uint8_t *ImageChunkBytes(const ImageChunk *chunk) {
  return reinterpret_cast<const uint8_t *>(chunk + 1);
}
// Releases the chunks; the image is then kImageNone.
void ForgetBookImage(BookImage *image);

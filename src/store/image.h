// The remembered image: the bytes of ADDRBOOK.DAT as the book last read or
// wrote them, kept so that the next read can tell, by comparing bytes,
// whether another program saved in between.  A memory-service block holds
// at most 65535 bytes, so the image is a chain of chunks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/book.h"

struct ImageChunk {
  ImageChunk *next;
  uint32_t size;  // bytes that follow the header
};

// A new image of `size` bytes from `data` in *out (state kImagePresent,
// stamp unknown); false, with nothing allocated, when memory ran out.
bool RememberBookImage(BookImage *out, const uint8_t *data, size_t size);
// True when the image holds exactly these bytes.
bool BookImageMatches(const BookImage *image, const uint8_t *data, size_t size);
// Releases the chunks; the image is then kImageNone.
void ForgetBookImage(BookImage *image);

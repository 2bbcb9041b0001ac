#include "exchange/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "system/system.h"

namespace abmtool {

InputStream::~InputStream() {
  if (owned && file != nullptr) std::fclose(file);
}

bool InputStream::Fill() {
  if (ended || !error.empty()) return false;
  if (memory != nullptr) {
    size_ = std::min(sizeof buffer_, memory->size() - memoryAt_);
    std::memcpy(buffer_, memory->data() + memoryAt_, size_);
    memoryAt_ += size_;
  } else {
    size_ = std::fread(buffer_, 1, sizeof buffer_, file);
  }
  at_ = 0;
  if (!started_) {
    started_ = true;
    if (size_ >= 3 && std::memcmp(buffer_, "\xEF\xBB\xBF", 3) == 0) at_ = 3;
    utf16 = size_ >= 2 &&
            (std::memcmp(buffer_, "\xFF\xFE", 2) == 0 || std::memcmp(buffer_, "\xFE\xFF", 2) == 0);
  }
  if (at_ < size_) return true;
  if (size_ > 0) return Fill();
  if (file != nullptr && std::ferror(file))
    error = std::string("cannot read: ") + std::strerror(errno);
  ended = true;
  return false;
}

int InputStream::Peek() {
  // A line taken by PeekLine is given out again byte by byte, with its end.
  if (hasPending_) {
    return pendingAt_ < pending_.size() ? static_cast<unsigned char>(pending_[pendingAt_]) : '\n';
  }
  if (at_ >= size_ && !Fill()) return -1;
  return static_cast<unsigned char>(buffer_[at_]);
}

int InputStream::Get() {
  int c = Peek();
  if (c < 0) return c;
  if (hasPending_) {
    if (pendingAt_++ == pending_.size()) {
      hasPending_ = false;
      ++line;
    }
    return c;
  }
  ++at_;
  if (c == '\n') ++line;
  return c;
}

bool InputStream::PeekLine(std::string *text) {
  if (!hasPending_) {
    if (!ReadLine(&pending_)) return false;
    hasPending_ = true;
    pendingAt_ = 0;
    --line;
  }
  text->assign(pending_, pendingAt_);
  return true;
}

bool InputStream::ReadLine(std::string *text) {
  if (hasPending_) {
    // The pending line is not looked at again: its string can be handed over.
    if (pendingAt_ == 0) {
      text->swap(pending_);
    } else {
      text->assign(pending_, pendingAt_);
    }
    hasPending_ = false;
    ++line;
    return true;
  }
  text->clear();
  if (Peek() < 0) return false;
  for (;;) {
    if (at_ >= size_ && !Fill()) return error.empty();
    // The rest of the buffer up to the line end in one step.
    const char *start = buffer_ + at_;
    const char *end = static_cast<const char *>(std::memchr(start, '\n', size_ - at_));
    size_t count = end != nullptr ? static_cast<size_t>(end - start) : size_ - at_;
    if (text->size() + count > kMaxLineBytes) {
      Fail("the line is longer than " + std::to_string(kMaxLineBytes) +
           " bytes, which no address book export holds");
      return false;
    }
    text->append(start, count);
    at_ += count;
    if (end != nullptr) {
      ++at_;
      ++line;
      if (!text->empty() && text->back() == '\r') text->pop_back();
      return true;
    }
  }
}

bool InputStream::RefuseUtf16() {
  if (Peek() < 0 || !utf16) return false;
  Fail("the file is UTF-16; save it as UTF-8 and import that");
  return true;
}

void InputStream::Fail(const std::string &message) {
  if (error.empty()) error = "line " + std::to_string(line) + ": " + message;
  ended = true;
}

bool OpenInput(const std::string &path, InputStream *in, std::string *error) {
  in->name = path;
  if (path == "-") {
    in->name = "standard input";
    BinaryStandardInput();
    in->file = stdin;
    return true;
  }
  errno = 0;
  in->file = OpenFile(path, "rb");
  if (in->file == nullptr) {
    *error = "cannot read " + path + ": " + std::strerror(errno != 0 ? errno : ENOENT);
    return false;
  }
  in->owned = true;
  return true;
}

void OpenMemoryInput(const std::string &bytes, InputStream *in) {
  in->name = "input";
  in->memory = &bytes;
}

}  // namespace abmtool

// An import file read as a stream: buffered, with line numbers, and with a
// bound on what one line may hold, so that any input (a huge file, an
// endless device) is read in bounded memory and ends with a clear error.
// A UTF-8 byte order mark at the start is skipped.
#pragma once

#include <cstdio>
#include <string>

namespace abmtool {

// No line of an address book export comes near this; an input that does is
// not one.
constexpr size_t kMaxLineBytes = 1 << 20;
// Nor this many lines (or, in JSON, blanks) in a row that hold no record:
// an input that does is no export either, however it goes on.
constexpr long kMaxSkippedLines = 1 << 20;

struct InputStream {
  FILE *file = nullptr;
  const std::string *memory = nullptr;  // read instead of `file` when set
  bool owned = false;                   // closed when the stream goes
  std::string name;                     // for messages
  int line = 1;                         // line of the next byte
  std::string error;                    // set once reading failed or met an over-long line
  bool ended = false;
  bool utf16 = false;  // the input starts with a UTF-16 byte order mark

  InputStream() = default;
  InputStream(const InputStream &) = delete;
  InputStream &operator=(const InputStream &) = delete;
  ~InputStream();

  // The next byte, or -1 at the end or after an error.
  int Get();
  int Peek();
  // The next line without its line end (LF or CR LF); false at the end or
  // on an error.  A line over kMaxLineBytes sets `error`.
  bool ReadLine(std::string *text);
  // The next line without taking it: the next ReadLine gives it again.
  bool PeekLine(std::string *text);
  // True, failing the stream, when the input is UTF-16, which no reader
  // takes.
  bool RefuseUtf16();
  // Stops the stream with a message about the current line.
  void Fail(const std::string &message);

 private:
  bool Fill();
  char buffer_[1 << 16];
  size_t at_ = 0, size_ = 0;
  size_t memoryAt_ = 0;
  bool started_ = false;
  bool hasPending_ = false;
  std::string pending_;
  size_t pendingAt_ = 0;  // bytes of the pending line given out by Get
};

// Opens FILE, or standard input for "-"; false with *error when it cannot.
bool OpenInput(const std::string &path, InputStream *in, std::string *error);
// A stream over bytes in memory, which must outlive it (for the fuzzer).
void OpenMemoryInput(const std::string &bytes, InputStream *in);

}  // namespace abmtool
